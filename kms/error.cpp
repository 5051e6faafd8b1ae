/*
 * Defines the errors that replies are compared with and turns failed HTTP replies into APIError
 * values. ReadError takes code and message from a reply; AsAPIError and IsAPIError look for a
 * status or a known error inside wrapped and joined ones. An error rebuilt from a reply is a new
 * value, so it is recognized by status and message, and changing a text below changes what
 * matches.
 */
#include "kms/error.h"

#include "internal/base/format.h"
#include "key/secret_key.h"
#include "kms/protobuf/codec.h"
#include "kms/protobuf/json.h"
#include "kms/protobuf/response.pb.h"

namespace quarn::kms {

const Error kErrAccessDenied = Error::WithStatus(403, "access denied: insufficient permissions");
const Error kErrEnclaveAlreadyExists = Error::WithStatus(409, "enclave already exists");
const Error kErrEnclaveMissing = Error::WithStatus(404, "enclave does not exist");
const Error kErrKeyAlreadyExists = Error::WithStatus(409, "key already exists");
const Error kErrKeyMissing = Error::WithStatus(404, "key does not exist");
const Error kErrPolicyMissing = Error::WithStatus(404, "policy does not exist");
const Error kErrIdentityMissing = Error::WithStatus(404, "identity does not exist");
// One value with the key package's, so Is() matches a decryption failure.
const Error kErrCiphertextInvalid = key::ErrCiphertextInvalid();
const Error kErrContentLengthNegative =
    Error::WithStatus(411, "request content length is negative");
const Error kErrResponseTooLarge = Error::New("kms: response body too large");

namespace {

// Searches err, then its joined errors, then its cause, depth first. An empty error ends the
// recursion.
bool Matches(const Error& err, const Error& target) {
  if (!err) return false;
  if (err == target) return true;
  // Status 0 means that the target has none; such a target matches only through the equality
  // above, never by its text.
  if (target.status() != 0 && err.status() == target.status() &&
      err.message() == target.message()) {
    return true;
  }
  for (const Error& j : err.joined()) {
    if (Matches(j, target)) return true;
  }
  return Matches(err.cause(), target);
}

}  // namespace

std::optional<APIError> AsAPIError(const Error& err) {
  Error found = FindStatus(err);
  if (!found) return std::nullopt;
  return APIError{found.status(), found.message()};
}

bool IsAPIError(const Error& err, const Error& target) {
  // An empty target asks whether there was no error at all.
  if (!target) return !err;
  return Matches(err, target);
}

std::string HostError::Text() const {
  if (host.empty()) return err.message();
  std::string_view h = host;
  if (h.starts_with("https://")) h.remove_prefix(8);
  return Format("%q: %s", h, err.message());
}

APIError ReadError(HttpReply& reply) {
  APIError out;
  out.code = reply.StatusCode();
  int64_t limit = reply.ContentLength();
  // A length that is zero, negative or above the cap is replaced by the cap, so a reply cannot
  // make the client read more than kMaxErrorBody.
  if (limit <= 0 || limit > kMaxErrorBody) limit = kMaxErrorBody;

  Result<std::string> body = ReadAtMost(reply.Body(), static_cast<size_t>(limit));
  if (!body.ok()) {
    // The status code is kept, and the read error stands in for the message.
    out.message = body.error().message();
    return out;
  }
  const std::string type = reply.Header("Content-Type");
  // The type is compared as a whole, so a value with parameters, such as a charset, takes the
  // plain text path below.
  const bool binary = type == "application/octet-stream";
  if (!binary && type != "application/json") {
    out.message = std::move(*body);
    return out;
  }
  zorva::kms::ErrResponse msg;
  Error err = binary ? protobuf::ParseBinary(std::span<const uint8_t>(
                                                 reinterpret_cast<const uint8_t*>(body->data()),
                                                 body->size()),
                                             &msg)
                     : protobuf::UnmarshalJSON(*body, &msg);
  // A body that does not parse gives the parser's error as the message, under the same code.
  out.message = err ? err.message() : msg.message();
  return out;
}

}  // namespace quarn::kms
