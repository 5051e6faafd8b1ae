// Identity names a party of mutual TLS: the SHA-256 hash of the DER
// SubjectPublicKeyInfo of its public key, so that the hash of a peer's
// certificate key and the hash computed from the matching private key agree.
//
// Text form: "h1:" followed by the unpadded URL-safe Base64 of the 32 bytes.
// The all-zero value is the zero identity and stands for "no identity".
#ifndef QUARN_MTLS_IDENTITY_H_
#define QUARN_MTLS_IDENTITY_H_

#include <array>
#include <compare>
#include <cstring>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/result.h"

namespace quarn::mtls {

class Identity {
 public:
  static constexpr size_t kSize = 32;

  // The zero identity.
  Identity() { hash_.fill(0); }
  explicit Identity(std::span<const uint8_t, kSize> hash);

  // The identity of a DER-encoded SubjectPublicKeyInfo.
  static Identity FromSubjectPublicKeyInfo(std::span<const uint8_t> der);

  bool IsZero() const;
  const std::array<uint8_t, kSize>& bytes() const { return hash_; }

  // The text form, or "" for the zero identity.
  std::string String() const;
  // Always the text form, also for the zero identity ("h1:AAA...").
  std::string MarshalText() const;
  Error UnmarshalText(std::string_view text);
  // "h1:" followed by the 32 raw bytes (35 bytes).
  std::vector<uint8_t> MarshalBinary() const;
  Error UnmarshalBinary(std::span<const uint8_t> data);

  friend bool operator==(const Identity&, const Identity&) = default;
  friend auto operator<=>(const Identity&, const Identity&) = default;

 private:
  std::array<uint8_t, kSize> hash_;
};

// The empty text gives the zero identity; anything else must be a valid
// text form.
Result<Identity> ParseIdentity(std::string_view text);

// The failure of an identity check on a TLS peer: which identity the peer
// presented (zero when none) and which was expected (zero when the peer was
// merely not among the accepted ones).
struct IdentityError {
  Identity peer_identity;
  Identity identity;

  // "mtls: no certificate provided by peer", or
  // "mtls: peer identity <peer> doesn't match[ <expected>]".
  std::string Message() const;
  // The message as an Error that Is() matches against kErrPeerIdentity.
  Error ToError() const;
};

// The cause of every error made by IdentityError::ToError.
extern const Error kErrPeerIdentity;

}  // namespace quarn::mtls

template <>
struct std::hash<quarn::mtls::Identity> {
  size_t operator()(const quarn::mtls::Identity& id) const noexcept {
    size_t h;
    static_assert(sizeof(h) <= quarn::mtls::Identity::kSize);
    std::memcpy(&h, id.bytes().data(), sizeof(h));
    return h;
  }
};

#endif  // QUARN_MTLS_IDENTITY_H_
