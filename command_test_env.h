// A CommandEnv over a real database in a temporary directory, for the
// command handler tests: Apply commits the change locally, as the leader of
// a one-node cluster does, and the key ring comes straight from the
// database. A call builder fills the CommandCall of one command.
#ifndef QUARN_COMMAND_TEST_ENV_H_
#define QUARN_COMMAND_TEST_ENV_H_

#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command_env.h"
#include "enclave_cmds.h"
#include "internal/base/context.h"
#include "internal/db/change.h"
#include "internal/db/db.h"
#include "internal/db/db_test_util.h"
#include "key/key_version.h"
#include "kms/cmds/command.h"
#include "kms/cmds/frame.h"
#include "kms/error.h"
#include "kms/protobuf/response.pb.h"
#include "kms/request.h"
#include "kms_handler.h"
#include "mtls/identity.h"

namespace quarn::testing {

// The handler tests live in this namespace and write the command codes and
// the reply messages through these.
namespace cmds = kms::cmds;
namespace pb = ::zorva::kms;

class TestEnv final : public CommandEnv {
 public:
  TestEnv() {
    hsm_ = std::make_shared<db::dbtest::FakeHSM>("hsm:zorva:soft");
    db::DBOptions opts;
    opts.HSMs = {hsm_};
    auto opened = db::DB::Open(Context::Background(), dir_.File("kms.db"), &opts);
    EXPECT_TRUE(opened.ok()) << opened.error().message();
    db_ = std::move(*opened);
    admin_ = Identity(0xad);
  }
  ~TestEnv() override { (void)db_->Close(); }

  void RLock() override {
    mu_.lock_shared();
    ++rlocks;
  }
  void RUnlock() override { mu_.unlock_shared(); }
  const db::DB& DB() override { return *db_; }
  Error Apply(const db::Change& change) override {
    ++applies;
    if (fail_apply) return fail_apply;
    return db_->Apply(change);
  }
  mtls::Identity Admin() override { return admin_; }
  Result<std::shared_ptr<const key::SecretKeyRing>> SecretKeyRing(const CommandCall& call,
                                                                  std::string_view name) override {
    auto stored = db_->GetSecretKeyRing(call.enclave, name);
    if (!stored.ok()) return stored.error();
    auto ring = std::make_shared<key::SecretKeyRing>();
    if (Error err = ring->UnmarshalPB(&*stored)) return err;
    return std::shared_ptr<const key::SecretKeyRing>(std::move(ring));
  }

  db::DB& db() { return *db_; }
  // Whether the read lock is free for a writer now.
  bool Unlocked() {
    if (!mu_.try_lock()) return false;
    mu_.unlock();
    return true;
  }

  // An identity of 32 equal bytes.
  static mtls::Identity Identity(uint8_t b) {
    std::array<uint8_t, 32> bytes;
    bytes.fill(b);
    return mtls::Identity(bytes);
  }

  int applies = 0;
  int rlocks = 0;
  Error fail_apply;

 private:
  db::dbtest::TempDir dir_;
  std::shared_ptr<db::dbtest::FakeHSM> hsm_;
  std::unique_ptr<db::DB> db_;
  mtls::Identity admin_;
  std::shared_mutex mu_;
};

// The parts of one CommandCall, kept alive beside it.
struct Caller {
  explicit Caller(mtls::Identity id, std::string enclave_name = "e",
                  kms::Privilege privilege = kms::Privilege::kNone)
      : identity(id), enclave(std::move(enclave_name)) {
    access.privilege = privilege;
  }
  // The call refers to these members; it lives no longer than the Caller.
  CommandCall Call() const {
    path = "/v1/kms/" + enclave;
    return CommandCall{ctx, enclave, identity, access, "POST", path, "127.0.0.1:1"};
  }
  Context ctx = Context::Background();
  mtls::Identity identity;
  std::string enclave;
  accessInfo access;
  mutable std::string path;
};

// Decodes the one frame of `cmd` that `reply` must hold.
template <typename Msg>
Msg OneFrame(const std::vector<uint8_t>& reply, kms::cmds::Command cmd) {
  Msg msg;
  auto rest = kms::cmds::DecodePB(reply, cmd, &msg);
  EXPECT_TRUE(rest.ok()) << rest.error().message();
  if (rest.ok()) {
    EXPECT_TRUE(rest->empty()) << "more than one frame";
  }
  return msg;
}

// Runs `handler` for `by`, which answers with one frame of `cmd`, and
// decodes that frame.
template <typename Msg, typename Handler, typename Request>
Result<Msg> OneReply(Handler handler, CommandEnv& env, const Caller& by, const Request& req,
                     kms::cmds::Command cmd) {
  std::vector<uint8_t> reply;
  if (Error err = handler(env, by.Call(), req, &reply)) return err;
  return OneFrame<Msg>(reply, cmd);
}

// The request for one page of a listing: the names that begin with
// `prefix`, from `continue_at` on, at most `limit` of them (0: the handler's
// own page size).
inline kms::ListRequest ListPage(const std::string& prefix, const std::string& continue_at = "",
                                 int64_t limit = 0) {
  kms::ListRequest req;
  req.prefix = prefix;
  req.continue_at = continue_at;
  req.limit = limit;
  return req;
}

// Creates the enclave `name` as `admin`, as most handler tests need first.
inline Error CreateEnclave(CommandEnv& env, const Caller& admin, const std::string& name) {
  kms::CreateEnclaveRequest req;
  req.name = name;
  return createEnclave(env, admin.Call(), req);
}

inline void ExpectAPIError(const Error& err, int status, std::string_view message) {
  ASSERT_TRUE(err) << "no error, want " << status << " " << message;
  auto api = kms::AsAPIError(err);
  ASSERT_TRUE(api.has_value()) << "not an API error: " << err.message();
  EXPECT_EQ(api->code, status) << api->message;
  EXPECT_EQ(api->message, message);
}

}  // namespace quarn::testing

#endif  // QUARN_COMMAND_TEST_ENV_H_
