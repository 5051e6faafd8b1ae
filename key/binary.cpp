/*
 * Overwrites key bytes held in protobuf messages, reaching those of a version message through its
 * two nested key messages.
 */
#include "key/binary.h"

namespace quarn::key {

namespace {

void WipeString(std::string* s) {
  // Must come before clear(), which resets the length but leaves the old bytes in the buffer.
  SecureWipe(s->data(), s->size());
  s->clear();
}

}  // namespace

void WipeMessage(zorvasrv::kms::SecretKey* msg) {
  if (!msg->key().empty()) WipeString(msg->mutable_key());
}

void WipeMessage(zorvasrv::kms::HMACKey* msg) {
  if (!msg->key().empty()) WipeString(msg->mutable_key());
}

void WipeMessage(zorvasrv::kms::SecretKeyVersion* msg) {
  // The has_ check keeps mutable_key() from creating an absent key message.
  if (msg->has_key()) WipeMessage(msg->mutable_key());
  if (msg->has_hmackey()) WipeMessage(msg->mutable_hmackey());
}

}  // namespace quarn::key
