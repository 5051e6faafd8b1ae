#include "mtls/identity.h"

#include "internal/base/base64.h"
#include "internal/base/format.h"
#include "internal/base/openssl.h"

#include <openssl/sha.h>

namespace quarn::mtls {

namespace {

constexpr std::string_view kPrefix = "h1:";

}  // namespace

const Error kErrPeerIdentity = Error::New("mtls: peer identity mismatch");

Identity::Identity(std::span<const uint8_t, kSize> hash) {
  std::memcpy(hash_.data(), hash.data(), kSize);
}

Identity Identity::FromSubjectPublicKeyInfo(std::span<const uint8_t> der) {
  std::array<uint8_t, kSize> h;
  SHA256(der.data(), der.size(), h.data());
  return Identity(h);
}

bool Identity::IsZero() const {
  uint8_t acc = 0;
  for (uint8_t b : hash_) acc |= b;
  return acc == 0;
}

std::string Identity::String() const { return IsZero() ? std::string() : MarshalText(); }

std::string Identity::MarshalText() const {
  return std::string(kPrefix) + base64::EncodeRawURL(std::span<const uint8_t>(hash_));
}

Error Identity::UnmarshalText(std::string_view text) {
  if (text.size() < kPrefix.size() || text.substr(0, kPrefix.size()) != kPrefix) {
    return Error::New("mtls: invalid identity");
  }
  std::string_view rest = text.substr(kPrefix.size());
  size_t n = rest.size() * 6 / 8;
  if (n != kSize) return Errorf("mtls: invalid identity length %d", n);
  Result<std::vector<uint8_t>> decoded = base64::DecodeRawURL(rest);
  if (!decoded.ok()) return decoded.error();
  if (decoded->size() < kSize) return Errorf("mtls: invalid identity length %d", decoded->size());
  std::memcpy(hash_.data(), decoded->data(), kSize);
  return Error();
}

std::vector<uint8_t> Identity::MarshalBinary() const {
  std::vector<uint8_t> out(kPrefix.size() + kSize);
  std::memcpy(out.data(), kPrefix.data(), kPrefix.size());
  std::memcpy(out.data() + kPrefix.size(), hash_.data(), kSize);
  return out;
}

Error Identity::UnmarshalBinary(std::span<const uint8_t> data) {
  if (data.size() < kPrefix.size() ||
      std::memcmp(data.data(), kPrefix.data(), kPrefix.size()) != 0) {
    return Error::New("mtls: invalid identity");
  }
  if (data.size() != kPrefix.size() + kSize) {
    return Errorf("mtls: invalid identity length %d", data.size() - kPrefix.size());
  }
  std::memcpy(hash_.data(), data.data() + kPrefix.size(), kSize);
  return Error();
}

Result<Identity> ParseIdentity(std::string_view text) {
  Identity id;
  if (text.empty()) return id;
  QUARN_RETURN_IF_ERROR(id.UnmarshalText(text));
  return id;
}

std::string IdentityError::Message() const {
  if (peer_identity.IsZero()) return "mtls: no certificate provided by peer";
  if (identity.IsZero()) return "mtls: peer identity " + peer_identity.String() + " doesn't match";
  return "mtls: peer identity " + peer_identity.String() + " doesn't match " + identity.String();
}

Error IdentityError::ToError() const { return Error::Wrap(Message(), kErrPeerIdentity); }

}  // namespace quarn::mtls
