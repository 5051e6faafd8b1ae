#include "internal/api/request.h"

#include <climits>
#include <string>

#include "internal/api/body.h"
#include "internal/api/error.h"
#include "internal/base/secret.h"
#include "internal/pool/pool.h"
#include "kms/error.h"
#include "kms/protobuf/codec.h"
#include "kms/protobuf/json.h"
#include "kms/protobuf/response.pb.h"

namespace quarn::api {
namespace {

constexpr std::string_view kOctetStream = "application/octet-stream";
constexpr size_t kReplyBufferSize = 65536;

// Whether one Accept value asks for binary: the exact type, or a wildcard
// such as "application/*" whose part before the '*' is a prefix of it
// ending in '/'. "*/*" does not.
bool AcceptsBinary(std::string_view v) {
  if (v == kOctetStream) return true;
  if (v == "*/*") return false;
  const size_t p = v.find('*');
  if (p == std::string_view::npos || p < 1 || p > kOctetStream.size()) return false;
  if (v[p - 1] != '/') return false;
  return v.substr(0, p) == kOctetStream.substr(0, p);
}

}  // namespace

Encoding NegotiateEncoding(const http::Header& header) {
  if (header.Get("Content-Type") == kOctetStream) return EncodingBinary;
  for (const http::HeaderField& f : header.fields()) {
    if (http::EqualFold(f.name, "Accept") && AcceptsBinary(f.value)) return EncodingBinary;
  }
  return EncodingJSON;
}

Request::Request(http::Request& http, metrics::ResponseWriter& response, metrics::ReadCounter& body)
    : http_(&http), response_(&response), body_(&body), path_(&http.path()) {}

quarn::Error Request::ReadMessage(google::protobuf::Message* msg) {
  const int64_t n = http_->content_length();
  if (n < 0) return kms::kErrContentLengthNegative;
  body_internal::WipedBuffer buf(n);
  QUARN_RETURN_IF_ERROR(body_internal::ReadExactly(
      [this](char* p, size_t len) { return body_->Read(p, len); }, n, buf.get()));
  if (content_type == EncodingBinary) return kms::protobuf::ParseBinary(buf.bytes(), msg);
  std::span<const uint8_t> b = buf.bytes();
  return kms::protobuf::UnmarshalJSON(
      std::string_view(reinterpret_cast<const char*>(b.data()), b.size()), msg);
}

quarn::Error Request::Reply(int status, std::string_view body) {
  response_->header().Set("Content-Length", std::to_string(body.size()));
  response_->WriteHeader(status);
  if (body.empty()) return quarn::Error();
  return response_->Write(body);
}

quarn::Error Request::ReplyMessage(int status, const google::protobuf::Message* msg) {
  if (msg == nullptr) return Reply(status, {});

  if (content_type == EncodingBinary) {
    pool::ScopedBuffer buf(static_cast<int64_t>(kReplyBufferSize));
    const size_t size = msg->ByteSizeLong();
    bool ok = size <= static_cast<size_t>(INT_MAX);
    if (ok) {
      buf->resize(size);
      ok = msg->SerializeToArray(buf->data(), static_cast<int>(size));
    }
    response_->header().Set("Content-Type", kOctetStream);
    if (!ok) {
      zorva::kms::ErrResponse fail;
      fail.set_message(kms::protobuf::SerializeError(*msg).message());
      const std::string body = fail.SerializeAsString();
      return Reply(500, body);
    }
    quarn::Error err = Reply(status, std::string_view(reinterpret_cast<const char*>(buf->data()), buf->size()));
    // A reply may carry key material, and the pooled buffer outlives it.
    SecureWipe(buf->data(), buf->size());
    return err;
  }

  response_->header().Set("Content-Type", "application/json");
  Result<std::string> json = kms::protobuf::MarshalJSON(*msg, kms::protobuf::JsonNaming::kDeclared);
  if (!json.ok()) {
    zorva::kms::ErrResponse fail;
    fail.set_message(json.error().message());
    Result<std::string> body = kms::protobuf::MarshalJSON(fail, kms::protobuf::JsonNaming::kDeclared);
    // The encoder's own text is plain ASCII; should it still fail, a fixed
    // reply keeps the body well-formed.
    return Reply(500, body.ok() ? *body : std::string(R"({"Message":"internal server error"})"));
  }
  return Reply(status, *json);
}

quarn::Error Request::Error(const quarn::Error& err) {
  if (quarn::Error found = IsError(err)) return FailText(found.status(), found.message());
  return FailText(500, err.message());
}

quarn::Error Request::FailText(int status, std::string message) {
  zorva::kms::ErrResponse msg;
  msg.set_message(std::move(message));
  return ReplyMessage(status, &msg);
}

quarn::Error Request::SetTimeout(Duration d) {
  if (d.nanos() <= 0) return quarn::Error();
  const auto deadline = std::chrono::steady_clock::now() + d.chrono();
  if (http_->SetTimeout(d)) {
    return quarn::Error::WithStatus(500, Format("failed to set timeout on route '%s'", *path_));
  }
  deadline_ = deadline;
  return quarn::Error();
}

}  // namespace quarn::api
