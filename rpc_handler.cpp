/*
 * Answers the calls of peer nodes. An operation first checks the caller, then decodes its message
 * where it has one, and passes it to the cluster state, whose Error becomes the reply. checkPeer
 * and readMessage have already replied when they return false, so the operation must return at
 * once and not answer again.
 */
#include "rpc_handler.h"

#include <memory>
#include <string>

#include "internal/api/error.h"
#include "internal/base/format.h"
#include "internal/cluster/state.h"
#include "internal/db/change.h"
#include "internal/log/logger.h"
#include "internal/protobuf/rpc.pb.h"
#include "kms/error.h"
#include "kms/protobuf/response.pb.h"

namespace quarn {

namespace {

std::string trailer(const api::Request& req) {
  return Format(" [ method=%s path=%s ip=%v identity=%v ]", req.method(), req.path(),
                req.remote_address(), req.identity.String());
}

void answer(api::Request& req, const Error& err) {
  if (err) {
    (void)req.Error(err);
  } else {
    (void)req.Reply(200, "");
  }
}

}  // namespace

bool rpcHandler::checkPeer(api::Request& req) const {
  // An empty callback admits nobody; calling it would throw.
  if (is_peer_ && is_peer_(req.identity)) return true;
  (void)req.Error(kms::kErrAccessDenied);
  return false;
}

bool rpcHandler::readMessage(api::Request& req, google::protobuf::Message* msg,
                             bool log_api_error) const {
  Error err = req.ReadMessage(msg);
  if (!err) return true;
  // An API error goes to the caller as it is. Any other failure is logged with the request's
  // details, and the caller gets a general 400.
  if (Error api_err = api::IsError(err)) {
    if (log_api_error) log::Error(err.message());
    (void)req.Error(api_err);
    return false;
  }
  log::Errorf("%v%s", err, trailer(req));
  (void)req.FailText(400, "failed to decode request body");
  return false;
}

void rpcHandler::Replicate(api::Request& req) const {
  if (!checkPeer(req)) return;
  zorvasrv::kms::rpc::ReplicateRequest msg;
  if (!readMessage(req, &msg, false)) return;
  Error err = env_.State().Replicate(msg);
  answer(req, err);
  // Only a commit that succeeded and carries a membership may signal; a rejected one has changed
  // nothing to report.
  if (err || msg.cluster().empty()) return;
  // A membership that changed with this commit reaches the server's
  // callbacks, as it does on the leader.
  if (msg.type() == db::kChangeRemoveNode) env_.Signal(kSignalNodeRemoved);
  if (msg.type() == db::kChangeAddNode) env_.Signal(kSignalNodeAdded);
}

void rpcHandler::Vote(api::Request& req) const {
  if (!checkPeer(req)) return;
  zorvasrv::kms::rpc::VoteRequest msg;
  if (!readMessage(req, &msg, true)) return;
  answer(req, env_.State().Vote(msg));
}

void rpcHandler::Forward(api::Request& req) const {
  if (!checkPeer(req)) return;
  zorvasrv::kms::rpc::ForwardRequest msg;
  if (!readMessage(req, &msg, false)) return;
  // The type selects the empty change that the bytes are parsed into, so it is resolved first. An
  // unknown type, such as 99, gives null and a 400.
  std::unique_ptr<db::Change> change = db::changeTypeOf(msg.type());
  if (change == nullptr) {
    (void)req.FailText(400, Format("change type '%d' is unknown", msg.type()));
    return;
  }
  if (!change->ProtoReflect().ParseFromString(msg.change())) {
    (void)req.FailText(400, Format("failed to decode change: %v",
                                   "proto: cannot parse invalid wire-format data"));
    return;
  }
  // The node that forwarded the write is passed along with the change.
  answer(req, env_.State().Apply(*change, static_cast<int>(msg.nodeid())));
}

void rpcHandler::Status(api::Request& req) const {
  if (!checkPeer(req)) return;
  Result<zorva::kms::ServerStatusResponse> status = env_.Status();
  if (!status.ok()) {
    log::Errorf("%v%s", status.error(), trailer(req));
    (void)req.FailText(500, "failed to read server status");
    return;
  }
  (void)req.ReplyMessage(200, &*status);
}

void rpcHandler::Restart(api::Request& req) const {
  if (!checkPeer(req)) return;
  (void)req.FailText(501, "restarting the server process not supported on linux");
}

}  // namespace quarn
