/*
 * Implements envelope sealing with a key that stays in another cluster. Seal obtains a new data
 * key in plain and wrapped form, encrypts locally with the plain form and stores the wrapped form
 * beside the result. Unseal sends the wrapped form back and decrypts locally with the answer.
 * PrivateKey instead turns a remote MAC into a key seed, so nothing about it has to be stored.
 * Each of them builds a client first or soon after parsing, and prefixes failures with the
 * operation's name.
 */
#include "hsm/quarn.h"

#include <utility>

#include "hsm/remote.h"
#include "internal/base/format.h"
#include "internal/base/secret.h"
#include "internal/protobuf/hsm.pb.h"
#include "key/secret_key.h"
#include "kms/client.h"
#include "kms/protobuf/codec.h"

namespace quarn::hsm {

namespace {

// Seal and Unseal must send the same bytes here, or the remote side cannot unwrap the data key.
std::string AssociatedData() {
  std::array<uint8_t, 4> ad = CipherAssociatedData(kCipherAES256);
  return std::string(ad.begin(), ad.end());
}

}  // namespace

Result<std::unique_ptr<kms::Client>> Quarn::NewClient() const {
  kms::ClientConfig cfg;
  cfg.endpoints = Endpoints;
  // An empty key is left out of the configuration, so that making the client reports missing
  // credentials.
  if (!APIKey.empty()) cfg.api_key = APIKey;
  cfg.tls = TLS;
  return kms::NewClient(std::move(cfg));
}

Result<std::string> Quarn::Seal(const Context& ctx, std::span<const uint8_t> plaintext) {
  auto client = NewClient();
  if (!client.ok()) return Errorf("hsm: failed to seal: %w", client.error());
  kms::GenerateKeyRequest req;
  req.name = Key;
  req.version = 0;  // the key's latest version
  req.length = 32;
  req.associated_data = AssociatedData();
  // The reply is counted: exactly one record answers the one request.
  auto keys = (*client)->GenerateKey(ctx, Enclave, {req});
  if (!keys.ok()) return Errorf("hsm: failed to seal: %w", keys.error());
  kms::GenerateKeyResponse& dek = keys->front();

  auto sealing_key = key::NewSecretKey(key::SecretKeyType::kAES256, dek.plaintext.span());
  if (!sealing_key.ok()) return Errorf("hsm: failed to create sealing key: %w", sealing_key.error());
  auto sealed = sealing_key->Encrypt(plaintext);
  if (!sealed.ok()) return Errorf("hsm: failed to seal: %w", sealed.error());

  zorvasrv::kms::QuarnHSMCiphertext msg;
  msg.set_cipher(kCipherAES256);
  // The request asked for version 0, so only the reply tells which version wrapped the key. Unseal
  // depends on this number after a rotation.
  msg.set_version(static_cast<uint32_t>(dek.version));
  msg.set_datakey(dek.ciphertext);
  msg.set_ciphertext(sealed->data(), sealed->size());
  return EncodeSealed(msg);
}

Result<SecretBuffer> Quarn::Unseal(const Context& ctx, std::span<const uint8_t> ciphertext) {
  zorvasrv::kms::QuarnHSMCiphertext msg;
  // Parsing comes before the client is made, so damaged input is reported as such even when the
  // configuration is unusable.
  Error err = kms::protobuf::ParseBinary(ciphertext, &msg);
  if (err) return Errorf("hsm: failed to unseal: %w", err);
  auto client = NewClient();
  if (!client.ok()) return Errorf("hsm: failed to unseal: %w", client.error());
  // Checked before the request, so a cipher id such as 0 or 2 costs no round trip.
  if (msg.cipher() != kCipherAES256) return Error::New("hsm: invalid ciphertext: cipher not supported");

  kms::DecryptRequest req;
  req.name = Key;
  // The data key is unwrapped with the version that wrapped it, also after
  // the key gained newer versions.
  req.version = msg.version();
  req.ciphertext = msg.datakey();
  req.associated_data = AssociatedData();
  auto keys = (*client)->Decrypt(ctx, Enclave, {req});
  if (!keys.ok()) return Errorf("hsm: failed to unseal: %w", keys.error());

  // The plain data key is used directly from the reply; one of the wrong length is refused here.
  auto sealing_key = key::NewSecretKey(key::SecretKeyType::kAES256, keys->front().plaintext.span());
  if (!sealing_key.ok()) return Errorf("hsm: failed to create sealing key: %w", sealing_key.error());
  auto plaintext = sealing_key->Decrypt(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(msg.ciphertext().data()), msg.ciphertext().size()));
  if (!plaintext.ok()) return Errorf("hsm: failed to unseal: %w", plaintext.error());
  return std::move(*plaintext);
}

// The result is deterministic: the same context under the same key version gives the same private
// key, and a new version of the remote key changes it.
Result<mtls::PrivateKey> Quarn::PrivateKey(const Context& ctx, std::span<const uint8_t> context) {
  auto client = NewClient();
  if (!client.ok()) return Errorf("hsm: failed to generate private key: %w", client.error());
  std::vector<uint8_t> message = DerivationMessage(context);
  kms::MACRequest req;
  req.name = Key;
  req.version = 0;  // the key's latest version
  req.message.assign(message.begin(), message.end());
  auto macs = (*client)->MAC(ctx, Enclave, {req});
  if (!macs.ok()) return Errorf("hsm: failed to generate private key: %w", macs.error());
  // The MAC is the seed of the private key: wipe it once the key is made.
  std::string& mac = macs->front().mac;
  auto key = newPrivateKey(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(mac.data()), mac.size()));
  // The result is returned unchecked, so the wipe also runs when making the key failed.
  SecureWipe(mac.data(), mac.size());
  return key;
}

}  // namespace quarn::hsm
