// An in-memory HttpReply for tests: a fixed status, header lines and body,
// read in small pieces, optionally failing after some bytes, and recording
// how much was read and whether the body was closed.
#ifndef QUARN_KMS_FAKE_HTTP_REPLY_H_
#define QUARN_KMS_FAKE_HTTP_REPLY_H_

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "kms/http_reply.h"

namespace quarn::kms {

class FakeBody : public BodyStream {
 public:
  FakeBody() = default;
  explicit FakeBody(std::string data) : data_(std::move(data)) {}

  // Each Read hands out at most this many bytes.
  FakeBody& Piece(size_t n) {
    piece_ = n;
    return *this;
  }
  // After `at` bytes, Read fails with `err`.
  FakeBody& FailAt(size_t at, Error err) {
    fail_at_ = at;
    fail_ = std::move(err);
    return *this;
  }
  FakeBody& CloseError(Error err) {
    close_error_ = std::move(err);
    return *this;
  }

  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (closed_) return Error::New("read on closed body");
    if (buf.empty()) return size_t{0};
    if (fail_ && pos_ >= fail_at_) return fail_;
    size_t end = data_.size();
    if (fail_) end = std::min(end, fail_at_);
    if (pos_ >= end) return kErrEOF;
    size_t n = std::min({buf.size(), end - pos_, piece_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  Error Close() override {
    ++closes_;
    closed_ = true;
    return close_error_;
  }

  size_t read() const { return pos_; }
  int closes() const { return closes_; }

 private:
  std::string data_;
  size_t pos_ = 0;
  size_t piece_ = 7;
  size_t fail_at_ = 0;
  Error fail_;
  Error close_error_;
  bool closed_ = false;
  int closes_ = 0;
};

class FakeReply : public HttpReply {
 public:
  FakeReply(int status, std::string body, int64_t content_length)
      : status_(status), content_length_(content_length), body_(std::move(body)) {}
  // A reply whose length is announced and true.
  FakeReply(int status, std::string body)
      : FakeReply(status, body, static_cast<int64_t>(body.size())) {}

  FakeReply& AddHeader(std::string name, std::string value) {
    headers_.emplace_back(std::move(name), std::move(value));
    return *this;
  }

  int StatusCode() const override { return status_; }
  std::vector<std::string> HeaderValues(std::string_view name) const override {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers_) {
      if (k.size() == name.size() &&
          std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) ==
                   std::tolower(static_cast<unsigned char>(b));
          })) {
        out.push_back(v);
      }
    }
    return out;
  }
  int64_t ContentLength() const override { return content_length_; }
  FakeBody& Body() override { return body_; }

 private:
  int status_;
  int64_t content_length_;
  std::vector<std::pair<std::string, std::string>> headers_;
  FakeBody body_;
};

}  // namespace quarn::kms

#endif  // QUARN_KMS_FAKE_HTTP_REPLY_H_
