// The binary forms of the key types: their stored message in the standard
// Protocol Buffers encoding. Key bytes are copied out of the message into
// wiped buffers, and the message's own copies are wiped before it goes.
#ifndef QUARN_KEY_BINARY_H_
#define QUARN_KEY_BINARY_H_

#include <climits>
#include <span>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/base/secret.h"
#include "internal/protobuf/db.pb.h"

namespace quarn::key {

// Overwrites the key bytes a message holds.
void WipeMessage(zorvasrv::kms::SecretKey* msg);
void WipeMessage(zorvasrv::kms::HMACKey* msg);
void WipeMessage(zorvasrv::kms::SecretKeyVersion* msg);

// Wipes the message when it goes out of scope.
template <typename Msg>
class WipedMessage {
 public:
  WipedMessage() = default;
  WipedMessage(const WipedMessage&) = delete;
  WipedMessage& operator=(const WipedMessage&) = delete;
  ~WipedMessage() { WipeMessage(&msg_); }
  Msg* get() { return &msg_; }
  Msg& operator*() { return msg_; }

 private:
  Msg msg_;
};

template <typename Msg, typename T>
Result<SecretBuffer> MarshalBinaryOf(const T& value) {
  WipedMessage<Msg> msg;
  QUARN_RETURN_IF_ERROR(value.MarshalPB(msg.get()));
  SecretBuffer out((*msg).ByteSizeLong());
  if (!(*msg).SerializeToArray(out.data(), static_cast<int>(out.size()))) {
    return Error::New("proto: cannot marshal " + Msg::descriptor()->full_name());
  }
  return out;
}

template <typename Msg, typename T>
Error UnmarshalBinaryOf(T& value, std::span<const uint8_t> data) {
  WipedMessage<Msg> msg;
  if (data.size() > static_cast<size_t>(INT_MAX) ||
      !(*msg).ParseFromArray(data.data(), static_cast<int>(data.size()))) {
    return Error::New("proto: cannot parse invalid wire-format data as " + Msg::descriptor()->full_name());
  }
  return value.UnmarshalPB(msg.get());
}

}  // namespace quarn::key

#endif  // QUARN_KEY_BINARY_H_
