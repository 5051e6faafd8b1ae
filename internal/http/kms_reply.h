// KmsReply presents a client response as the API protocol's HttpReply, the
// interface its reply readers read from. Header-only, so that the engine
// and the protocol package do not depend on each other's libraries: the
// user of the adapter links both.
#ifndef QUARN_INTERNAL_HTTP_KMS_REPLY_H_
#define QUARN_INTERNAL_HTTP_KMS_REPLY_H_

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/http/client.h"
#include "kms/http_reply.h"

namespace quarn::http {

class KmsReply final : public kms::HttpReply {
 public:
  explicit KmsReply(std::unique_ptr<ClientResponse> resp) : resp_(std::move(resp)), body_(resp_.get()) {}

  int StatusCode() const override { return resp_->status(); }
  std::vector<std::string> HeaderValues(std::string_view name) const override {
    std::vector<std::string> out;
    for (std::string_view v : resp_->header().Values(name)) out.emplace_back(v);
    return out;
  }
  int64_t ContentLength() const override { return resp_->content_length(); }
  kms::BodyStream& Body() override { return body_; }

  ClientResponse& response() { return *resp_; }

 private:
  class Stream final : public kms::BodyStream {
   public:
    explicit Stream(ClientResponse* resp) : resp_(resp) {}
    Result<size_t> Read(std::span<uint8_t> buf) override {
      if (closed_) return Error::New("http: read on closed response body");
      if (buf.empty()) return size_t{0};
      QUARN_ASSIGN_OR_RETURN(size_t n, resp_->Read(reinterpret_cast<char*>(buf.data()), buf.size()));
      if (n == 0) return kms::kErrEOF;
      return n;
    }
    Error Close() override {
      if (!closed_) resp_->Close();
      closed_ = true;
      return Error();
    }

   private:
    ClientResponse* resp_;
    bool closed_ = false;
  };

  std::unique_ptr<ClientResponse> resp_;
  Stream body_;
};

}  // namespace quarn::http

#endif  // QUARN_INTERNAL_HTTP_KMS_REPLY_H_
