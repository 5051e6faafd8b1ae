// Encrypt, Decrypt and the MAC of the key package against the bare OpenSSL
// calls that the ciphertext format needs (a random seed and nonce, one
// subkey derivation, one AEAD with a fresh key), in the same run.
#include <benchmark/benchmark.h>

#include <openssl/core_names.h>
#include <openssl/rand.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "internal/base/openssl.h"
#include "internal/crypto/hchacha20.h"
#include "key/hmac_key.h"
#include "key/secret_key.h"

namespace quarn::key {
namespace {

// Measures encryption, decryption and HMAC of the key package beside hand-written OpenSSL
// sequences for the same work. The bare functions share the algorithm handles held by B(), derive
// a subkey for each message with BareSubkey, and then run the AEAD. Sealed bytes are laid out as
// ciphertext, tag, seed, nonce, and BareOpen takes apart what the key package's Encrypt produced.
// The first benchmark argument picks the key type and the second the plaintext length; main
// registers the pairs before running them.
SecretKey Key(SecretKeyType type) {
  std::vector<uint8_t> bytes(32, 7);
  return *NewSecretKey(type, bytes);
}

// On a shared machine the fastest repetition is the steadiest figure.
double Min(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

void BM_Encrypt(benchmark::State& state) {
  const SecretKey key = Key(static_cast<SecretKeyType>(state.range(0)));
  std::vector<uint8_t> pt(static_cast<size_t>(state.range(1)), 1);
  const std::vector<uint8_t> ad = {'e', 'n', 'c'};
  for (auto _ : state) {
    Result<std::vector<uint8_t>> ct = key.Encrypt(pt, ad);
    benchmark::DoNotOptimize(ct);
  }
  // Counts plaintext only; the associated data and the 44 bytes that sealing adds are left out.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(1));
}

void BM_Decrypt(benchmark::State& state) {
  const SecretKey key = Key(static_cast<SecretKeyType>(state.range(0)));
  std::vector<uint8_t> pt(static_cast<size_t>(state.range(1)), 1);
  const std::vector<uint8_t> ad = {'e', 'n', 'c'};
  // Sealed once before the loop, so that only decryption is timed; each iteration opens the same
  // ciphertext.
  const std::vector<uint8_t> ct = *key.Encrypt(pt, ad);
  for (auto _ : state) {
    Result<SecretBuffer> out = key.Decrypt(ct, ad);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(1));
}

void BM_MAC(benchmark::State& state) {
  const HMACKey key = *NewHMACKey(Hash::kSHA256, std::vector<uint8_t>(32, 9));
  std::vector<uint8_t> msg(static_cast<size_t>(state.range(0)), 1);
  for (auto _ : state) {
    auto sum = key.Sum(msg);
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// --- The bare sequences: what any implementation of the format must call.

struct Bare {
  EVP_MAC* hmac;
  EVP_CIPHER* gcm;
  EVP_CIPHER* chacha;
  Bare() {
    // The library is initialised before the first fetch. The algorithms are fetched once here
    // because a fetch looks up a provider's implementation, a cost that would otherwise fall on
    // each message.
    InitOpenSSL();
    hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    gcm = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  }
};
const Bare& B() {
  // Built on first use. Initialisation of a local static is thread-safe, so the eight-thread runs
  // share one set of handles.
  static const Bare b;
  return b;
}

// Writes the 32-byte HMAC-SHA256 of n message bytes to out. The key must be 32 bytes long, and out
// must have room for 32. A context is made and freed on each call, so that cost is part of the
// figure.
void BareHMAC(const uint8_t* key, const uint8_t* msg, size_t n, uint8_t* out) {
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(B().hmac);
  // A writable array because the parameter constructor takes a non-const pointer; the length 0
  // passed with it means the string ends at its terminator.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  size_t len = 0;
  EVP_MAC_init(ctx, key, 32, params);
  EVP_MAC_update(ctx, msg, n);
  EVP_MAC_final(ctx, out, &len, 32);
  EVP_MAC_CTX_free(ctx);
}

// The ciphertext's subkey from the key and its 16-byte seed: HMAC-SHA256
// for AES-256-GCM, HChaCha20 for ChaCha20-Poly1305.
void BareSubkey(bool aes, const uint8_t* key, const uint8_t* seed, uint8_t* subkey) {
  if (aes) {
    BareHMAC(key, seed, 16, subkey);
  } else {
    crypto::HChaCha20(std::span<const uint8_t, 32>(key, 32), std::span<const uint8_t, 16>(seed, 16),
                      std::span<uint8_t, 32>(subkey, 32));
  }
}

void BM_BareSeal(benchmark::State& state) {
  const bool aes = state.range(0) == 1;
  std::vector<uint8_t> key(32, 7);
  std::vector<uint8_t> pt(static_cast<size_t>(state.range(1)), 1);
  const std::vector<uint8_t> ad = {'e', 'n', 'c'};
  for (auto _ : state) {
    // The 44 extra bytes are a 16-byte tag, a 16-byte seed and a 12-byte nonce. A 32-byte
    // plaintext gives 76 bytes: ciphertext at 0, tag at 32, seed at 48, nonce at 64.
    std::vector<uint8_t> out(pt.size() + 44);
    uint8_t* tag = out.data() + pt.size();
    uint8_t* seed = tag + 16;
    uint8_t* nonce = seed + 16;
    // Seed and nonce are adjacent, so one call fills both: 16 + 12 = 28 bytes.
    RAND_bytes(seed, 28);
    uint8_t subkey[32];
    BareSubkey(aes, key.data(), seed, subkey);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_EncryptInit_ex2(ctx, aes ? B().gcm : B().chacha, subkey, nonce, nullptr);
    // A null output marks the input as associated data, which must go in before the plaintext.
    EVP_EncryptUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size()));
    EVP_EncryptUpdate(ctx, out.data(), &len, pt.data(), static_cast<int>(pt.size()));
    // These AEAD ciphers put out no bytes at this step, so the tag area only serves as a valid
    // pointer. The tag can be fetched only after it.
    EVP_EncryptFinal_ex(ctx, tag, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag);
    EVP_CIPHER_CTX_free(ctx);
    OPENSSL_cleanse(subkey, sizeof subkey);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(1));
}

template <bool kWipe>
void BareOpen(benchmark::State& state) {
  const bool aes = state.range(0) == 1;
  std::vector<uint8_t> key(32, 7);
  // Holds the same 32 bytes as the vector above. If the two differed, the subkey would differ and
  // the tag would not match.
  const SecretKey k = Key(static_cast<SecretKeyType>(state.range(0)));
  std::vector<uint8_t> pt(static_cast<size_t>(state.range(1)), 1);
  const std::vector<uint8_t> ad = {'e', 'n', 'c'};
  const std::vector<uint8_t> ct = *k.Encrypt(pt, ad);
  const size_t n = pt.size();
  for (auto _ : state) {
    std::vector<uint8_t> out(n);
    const uint8_t* tag = ct.data() + n;
    const uint8_t* seed = tag + 16;
    const uint8_t* nonce = seed + 16;
    uint8_t subkey[32];
    BareSubkey(aes, key.data(), seed, subkey);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    uint8_t fin[16];
    EVP_DecryptInit_ex2(ctx, aes ? B().gcm : B().chacha, subkey, nonce, nullptr);
    // The expected tag has to be set before the final step, which compares it. The cast is there
    // because the control call takes a non-const pointer.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<uint8_t*>(tag));
    EVP_DecryptUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size()));
    EVP_DecryptUpdate(ctx, out.data(), &len, ct.data(), static_cast<int>(n));
    // Returns 1 only if the tag matches the associated data and the ciphertext.
    int ok = EVP_DecryptFinal_ex(ctx, fin, &len);
    EVP_CIPHER_CTX_free(ctx);
    OPENSSL_cleanse(subkey, sizeof subkey);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(out);
    if (kWipe) OPENSSL_cleanse(out.data(), out.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(1));
}

void BM_BareOpen(benchmark::State& state) { BareOpen<false>(state); }
// The same plus the wipe of the plaintext that Decrypt's SecretBuffer does.
void BM_BareOpenWiped(benchmark::State& state) { BareOpen<true>(state); }

void BM_BareMAC(benchmark::State& state) {
  std::vector<uint8_t> key(32, 9);
  std::vector<uint8_t> msg(static_cast<size_t>(state.range(0)), 1);
  for (auto _ : state) {
    uint8_t out[32];
    BareHMAC(key.data(), msg.data(), msg.size(), out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// Each measurement sits right beside its bare counterpart, so that both see
// the same load on a shared machine.
void RegisterPairs() {
  using Fn = void (*)(benchmark::State&);
  struct Group {
    std::vector<std::pair<const char*, Fn>> members;
  } groups[] = {
      {{{"BM_Encrypt", BM_Encrypt}, {"BM_BareSeal", BM_BareSeal}}},
      {{{"BM_Decrypt", BM_Decrypt}, {"BM_BareOpen", BM_BareOpen}, {"BM_BareOpenWiped", BM_BareOpenWiped}}},
  };
  // The members form the innermost loop, so for type 1, 32 bytes and one thread BM_Encrypt is
  // followed at once by BM_BareSeal. Each member gets 2 types x 3 sizes x 2 thread counts = 12
  // settings.
  for (const Group& g : groups) {
    for (int type : {1, 2}) {
      for (int n : {32, 1024, 65536}) {
        for (int threads : {1, 8}) {
          for (auto [name, fn] : g.members) {
            benchmark::RegisterBenchmark(name, fn)
                ->Args({type, n})
                ->Threads(threads)
                ->UseRealTime()
                ->ComputeStatistics("min", Min);
          }
        }
      }
    }
  }
  for (int n : {32, 1024, 65536}) {
    for (int threads : {1, 8}) {
      for (auto [name, fn] : {std::pair<const char*, Fn>{"BM_MAC", BM_MAC}, std::pair<const char*, Fn>{"BM_BareMAC", BM_BareMAC}}) {
        benchmark::RegisterBenchmark(name, fn)->Arg(n)->Threads(threads)->UseRealTime()->ComputeStatistics("min", Min);
      }
    }
  }
}

}  // namespace
}  // namespace quarn::key

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Has to come before the run, which sees only benchmarks registered by then.
  quarn::key::RegisterPairs();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
