// The operations of the backends whose service signs a client in for a
// bearer token and wraps a fresh data key under AES-GCM, answering with the
// wrapped key, its IV and its tag and a reference to the key it used
// (Thales CipherTrust Manager, Fortanix DSM). Each backend keeps its own
// exchanges; these run them in one order with one set of errors:
//
//   struct Wrapped;  // what encrypt returns and decrypt takes; has `iv`, `tag`
//   Result<DialResult> dialClient(const Context&) const;
//   Result<std::string> login(ctx, client, base) const;
//   Result<Wrapped> encrypt(ctx, client, base, token, plaintext, associated_data) const;
//   Result<SecretBuffer> decrypt(ctx, client, base, token, wrapped, associated_data) const;
//   Result<Json> do_(ctx, client, base, token, op, body) const;
//
// The token is wiped as soon as the last exchange that needs it is done.
#ifndef QUARN_HSM_WRAPPED_KEY_H_
#define QUARN_HSM_WRAPPED_KEY_H_

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hsm/dialer.h"
#include "hsm/http_client.h"
#include "hsm/logged_error.h"
#include "hsm/remote.h"
#include "internal/base/context.h"
#include "internal/base/format.h"
#include "internal/base/result.h"
#include "internal/base/secret.h"

namespace quarn::hsm {

// The JSON object of a crypto exchange's reply, its body wiped once read:
// "failed to send request: %w", the error `read_error` makes of a status
// other than 200, or "failed to read response body: %w".
Result<Json> ReadCryptoReply(Result<HttpResponse> resp, Error (*read_error)(const HttpResponse&));

// Seals `plaintext` locally under a fresh data key that the service wraps;
// `store(wrapped, &msg)` records the wrapped key and the reference to the
// service's key in the sealed message, which also keeps the IV and tag.
template <typename Sealed, typename Backend, typename Store>
Result<std::string> SealWrapped(const Context& ctx, const Backend& backend, std::span<const uint8_t> plaintext,
                                const Store& store) {
  const std::array<uint8_t, 4> ad = CipherAssociatedData(kCipherAES256);
  SecretBytes<32> data_key = NewDataKey();
  QUARN_ASSIGN_OR_RETURN(DialResult d, backend.dialClient(ctx));
  IdleCloser closer(d.client.get());
  QUARN_ASSIGN_OR_RETURN(std::string token, backend.login(ctx, d.client.get(), d.base));
  Result<typename Backend::Wrapped> w = backend.encrypt(ctx, d.client.get(), d.base, token, data_key.span(), ad);
  Wipe(&token);
  if (!w.ok()) return w.error();
  QUARN_ASSIGN_OR_RETURN(std::vector<uint8_t> local, SealWithDataKey(data_key.span(), plaintext));
  Sealed msg;
  msg.set_cipher(kCipherAES256);
  store(*w, &msg);
  msg.set_iv(w->iv.data(), w->iv.size());
  msg.set_tag(w->tag.data(), w->tag.size());
  msg.set_ciphertext(local.data(), local.size());
  return EncodeSealed(msg);
}

// The reverse: the stored message is read before any request is sent, and
// `load(msg)` gives back the wrapped key and the key reference; the IV and
// tag are added to them.
template <typename Sealed, typename Backend, typename Load>
Result<SecretBuffer> UnsealWrapped(const Context& ctx, const Backend& backend, std::span<const uint8_t> ciphertext,
                                   const Load& load) {
  Sealed msg;
  QUARN_RETURN_IF_ERROR(DecodeSealed(ciphertext, &msg));
  const std::array<uint8_t, 4> ad = CipherAssociatedData(msg.cipher());
  Result<DialResult> d = backend.dialClient(ctx);
  if (!d.ok()) return Errorf("hsm: failed to unseal: %w", d.error());
  IdleCloser closer(d->client.get());
  Result<std::string> token = backend.login(ctx, d->client.get(), d->base);
  if (!token.ok()) return Errorf("hsm: failed to unseal: %w", token.error());
  typename Backend::Wrapped w = load(msg);
  w.iv = SecretBuffer(AsBytes(msg.iv()));
  w.tag = SecretBuffer(AsBytes(msg.tag()));
  Result<SecretBuffer> data_key = backend.decrypt(ctx, d->client.get(), d->base, *token, w, ad);
  Wipe(&*token);
  if (!data_key.ok()) return Errorf("hsm: failed to unseal: %w", data_key.error());
  return OpenWithDataKey(data_key->span(), AsBytes(msg.ciphertext()));
}

// The private-key seed: the service encrypts a fixed block as `body` asks,
// and the reply's `field`, which must hold `size` bytes, is derived under
// `label`. `name` ("thales", "fortanix") starts the errors.
template <typename Backend>
Result<SecretBytes<32>> SeedFromEncryptedBlock(const Context& ctx, const Backend& backend, std::string_view name,
                                               const Json& body, std::string_view field, size_t size,
                                               std::string_view label, std::span<const uint8_t> context) {
  Result<DialResult> d = backend.dialClient(ctx);
  if (!d.ok()) return Errorf("%s: failed to generate private key: %w", name, d.error());
  IdleCloser closer(d->client.get());
  Result<std::string> token = backend.login(ctx, d->client.get(), d->base);
  if (!token.ok()) return LoggedErrorf("%s: failed to generate private key: %w", name, token.error());
  Result<Json> reply = backend.do_(ctx, d->client.get(), d->base, *token, "encrypt", body);
  Wipe(&*token);
  if (!reply.ok()) return LoggedErrorf("%s: failed to generate private key: %w", name, reply.error());
  SecretBuffer cipher;
  if (Error e = GetBytes(*reply, field, &cipher)) {
    return LoggedErrorf("%s: failed to generate private key: %w", name, Errorf("failed to read response body: %w", e));
  }
  if (cipher.size() != size) return LoggedErrorf("%s: invalid ciphertext length %d", name, cipher.size());
  return DeriveSeed(cipher.span(), label, context);
}

}  // namespace quarn::hsm

#endif  // QUARN_HSM_WRAPPED_KEY_H_
