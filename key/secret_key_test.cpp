/*
 * Pins down the behaviour of SecretKey from sealing to storage: fixed vectors hold the ciphertext
 * layout byte for byte, while round trips, damaged input, shared use and misuse cover the rest.
 * The tests build their keys mostly through MakeKey over the same 32 bytes, so two such keys of
 * different type differ in cipher alone. FIPS mode is state outside the keys that some tests
 * override; the fixture clears it after its tests, and the death test, which has no fixture,
 * clears it itself.
 */
#include "key/secret_key.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "internal/crypto/test_util.h"
#include "internal/protobuf/db.pb.h"
#include "internal/sys/cpu.h"

namespace quarn::key {
namespace {

using crypto::testing::Bytes;
using crypto::testing::FromHex;
using crypto::testing::ToHex;

// Byte 31 is 0x1f; the tampering test flips its top bit, giving 0x9f, to get a key that differs in
// one bit.
const std::vector<uint8_t> kKeyBytes =
    FromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");

// ASSERT macros need a void function, so a failure here is only recorded and the empty key is
// returned; using that key afterwards is fatal. Type numbers outside the enum pass as well, which
// the tests with types 7 and 9 rely on.
SecretKey MakeKey(SecretKeyType type, const std::vector<uint8_t>& bytes = kKeyBytes) {
  Result<SecretKey> k = NewSecretKey(type, bytes);
  EXPECT_TRUE(k.ok()) << k.error().message();
  return k.ok() ? *k : SecretKey();
}

// Seed 40..4f and nonce 50..5b.
crypto::RandomSource FixedRandom() {
  // The bytes depend on the position within one span, so the known vectors match only while
  // Encrypt draws seed and nonce in a single 28-byte call. With two calls the nonce would start at
  // 40 again.
  return [](std::span<uint8_t> out) {
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(0x40 + i);
    return Error();
  };
}

class SecretKeyTest : public ::testing::Test {
 protected:
  // Clears the override instead of choosing a mode. It also runs after a failed ASSERT, so a test
  // that stops early does not leave FIPS mode on for the next one.
  void TearDown() override { sys::SetFIPS140ForTesting(std::nullopt); }
};

// The ciphertext format is stored: these vectors were computed with another
// library's AES-GCM, ChaCha20 and ChaCha20-Poly1305 (HMAC-SHA256 and
// HChaCha20 subkeys) and must decrypt in every later build.
TEST_F(SecretKeyTest, KnownCiphertexts) {
  // In the first two rows the literal is split where the random part begins: 19 plaintext bytes
  // and a 16-byte tag make 35 bytes, then seed and nonce add 28, in all 19 + 44 = 63. An empty
  // plaintext leaves 44 bytes, starting with the tag.
  struct Case {
    SecretKeyType type;
    std::string plaintext;
    std::string aad;
    std::string ciphertext;
  } cases[] = {
      {SecretKeyType::kAES256, "quarn stored format", "enclave/E/key/K",
       "f894af3c506fa50efc21d1170354f8fb3dda33232649786ea0b4e603ec7232cc6eee8d"
       "404142434445464748494a4b4c4d4e4f505152535455565758595a5b"},
      {SecretKeyType::kChaCha20, "quarn stored format", "enclave/E/key/K",
       "70a3222046a117bd3752987ac99ecb49fbd29d9ddc73f38d8df2701d7b8813a05356dd"
       "404142434445464748494a4b4c4d4e4f505152535455565758595a5b"},
      {SecretKeyType::kAES256, "", "",
       "d6a4bfbc98f65588f1bf6ea6f6ec71f9404142434445464748494a4b4c4d4e4f505152535455565758595a5b"},
      {SecretKeyType::kChaCha20, "", "",
       "f7c162a7abad4ab35aefb7a4c298a200404142434445464748494a4b4c4d4e4f505152535455565758595a5b"},
  };
  for (const Case& c : cases) {
    SecretKey k = MakeKey(c.type);
    Result<std::vector<uint8_t>> ct = k.Encrypt(Bytes(c.plaintext), Bytes(c.aad), FixedRandom());
    ASSERT_TRUE(ct.ok()) << ct.error().message();
    EXPECT_EQ(ToHex(*ct), c.ciphertext) << String(c.type);

    // Decrypts the literal and not the fresh output, so a change made to both Encrypt and Decrypt
    // alike would still be caught.
    Result<SecretBuffer> pt = k.Decrypt(FromHex(c.ciphertext), c.aad);
    ASSERT_TRUE(pt.ok()) << String(c.type) << ": " << pt.error().message();
    EXPECT_EQ(std::string(pt->span().begin(), pt->span().end()), c.plaintext);
  }
}

TEST_F(SecretKeyTest, RoundTripAndFreshRandomness) {
  for (SecretKeyType type : {SecretKeyType::kAES256, SecretKeyType::kChaCha20}) {
    Result<SecretKey> k = GenerateSecretKey(type);
    ASSERT_TRUE(k.ok());
    EXPECT_EQ(k->Type(), type);
    // Zero gives a ciphertext without AEAD output, 16 is exactly one AES block, and 70000 goes
    // past 64 KiB.
    for (size_t n : {size_t{0}, size_t{1}, size_t{16}, size_t{1000}, size_t{70000}}) {
      std::vector<uint8_t> pt(n);
      for (size_t i = 0; i < n; ++i) pt[i] = static_cast<uint8_t>(i * 31);
      Result<std::vector<uint8_t>> a = k->Encrypt(pt, Bytes("ad"));
      Result<std::vector<uint8_t>> b = k->Encrypt(pt, Bytes("ad"));
      ASSERT_TRUE(a.ok() && b.ok());
      EXPECT_EQ(a->size(), n + SecretKey::Overhead());
      // Holds for n = 0 too, because the random seed and nonce are part of the output.
      EXPECT_NE(*a, *b);
      for (const auto* ct : {&*a, &*b}) {
        Result<SecretBuffer> got = k->Decrypt(*ct, Bytes("ad"));
        ASSERT_TRUE(got.ok()) << String(type) << " n=" << n;
        EXPECT_TRUE(std::equal(pt.begin(), pt.end(), got->span().begin(), got->span().end()));
      }
    }
  }
}

// A failed ASSERT leaves only this helper, so the loops that call it go on to their next case;
// `what` names the case that failed.
void ExpectInvalid(const Result<SecretBuffer>& r, const std::string& what) {
  ASSERT_FALSE(r.ok()) << what;
  EXPECT_TRUE(Is(r.error(), kErrCiphertextInvalid)) << what << ": " << r.error().message();
  EXPECT_EQ(r.error().message(), "invalid ciphertext");
  EXPECT_EQ(FindStatus(r.error()).status(), 400);
  EXPECT_TRUE(Is(r.error(), ErrCiphertextInvalid()));
}

TEST_F(SecretKeyTest, TamperedOrShortCiphertextIsInvalid) {
  for (SecretKeyType type : {SecretKeyType::kAES256, SecretKeyType::kChaCha20}) {
    SecretKey k = MakeKey(type);
    const std::string name = String(type);
    Result<std::vector<uint8_t>> ct = k.Encrypt(Bytes("payload"), Bytes("ad"));
    ASSERT_TRUE(ct.ok());

    // Every length below the overhead, including those that hold a seed and
    // nonce but no complete tag.
    for (size_t n = 0; n < SecretKey::Overhead(); ++n) {
      // Takes the last n bytes, so n = 28 is a whole seed and nonce with no tag, and n = 43 still
      // lacks one byte of the tag.
      std::vector<uint8_t> shortened(ct->end() - static_cast<ptrdiff_t>(n), ct->end());
      ExpectInvalid(k.Decrypt(shortened, Bytes("ad")), name + " length " + std::to_string(n));
    }
    // Any changed bit: ciphertext, tag, seed or nonce.
    for (size_t i = 0; i < ct->size(); ++i) {
      // "payload" gives 51 bytes: output 0 to 6, tag 7 to 22, seed 23 to 38, nonce 39 to 50. A
      // flip in the seed leads to another subkey, so the tag no longer matches.
      std::vector<uint8_t> changed = *ct;
      changed[i] ^= 0x01;
      ExpectInvalid(k.Decrypt(changed, Bytes("ad")), name + " byte " + std::to_string(i));
    }
    // Associated data is not in the ciphertext, so a mismatch can show only through the tag.
    ExpectInvalid(k.Decrypt(*ct, Bytes("other")), name + " associated data");
    ExpectInvalid(k.Decrypt(*ct, Bytes("")), name + " missing associated data");

    std::vector<uint8_t> other_bytes = kKeyBytes;
    other_bytes[31] ^= 0x80;
    ExpectInvalid(MakeKey(type, other_bytes).Decrypt(*ct, Bytes("ad")), name + " other key");
    SecretKeyType other_type =
        type == SecretKeyType::kAES256 ? SecretKeyType::kChaCha20 : SecretKeyType::kAES256;
    ExpectInvalid(MakeKey(other_type).Decrypt(*ct, Bytes("ad")), name + " other cipher, same bytes");
  }
}

// One key shared by many threads: every call builds its own cipher state.
TEST_F(SecretKeyTest, ConcurrentUse) {
  const SecretKey aes = MakeKey(SecretKeyType::kAES256);
  const SecretKey chacha = MakeKey(SecretKeyType::kChaCha20);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const SecretKey& k = t % 2 == 0 ? aes : chacha;
      // Length and fill value both differ by thread, 100 to 107 bytes of value t, so a result
      // mixed up between threads fails the comparison.
      std::vector<uint8_t> pt(static_cast<size_t>(100 + t), static_cast<uint8_t>(t));
      for (int i = 0; i < 200; ++i) {
        Result<std::vector<uint8_t>> ct = k.Encrypt(pt, Bytes("ad"));
        // An encryption error is carried into `back`, so one check below counts failures of either
        // step.
        Result<SecretBuffer> back = ct.ok() ? k.Decrypt(*ct, Bytes("ad")) : Result<SecretBuffer>(ct.error());
        if (!back.ok() || !std::equal(pt.begin(), pt.end(), back->span().begin(), back->span().end())) {
          failures.fetch_add(1);
        }
      }
    });
  }
  // The threads hold references to the locals above, and destroying a joinable std::thread ends
  // the process, so they are joined before the count is read.
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(SecretKeyTest, Construction) {
  // 16 bytes would do for AES-128, but a key here is 32 bytes whatever its type.
  Result<SecretKey> k = NewSecretKey(SecretKeyType::kAES256, std::vector<uint8_t>(16));
  ASSERT_FALSE(k.ok());
  EXPECT_EQ(k.error().message(), "key: invalid key length '16' for 'AES256'");
  k = NewSecretKey(SecretKeyType::kChaCha20, std::vector<uint8_t>(33));
  ASSERT_FALSE(k.ok());
  EXPECT_EQ(k.error().message(), "key: invalid key length '33' for 'ChaCha20'");

  const Error failure = Error::New("entropy exhausted");
  auto failing = [&](std::span<uint8_t>) { return failure; };
  // The error of the random source has to come back as it is, not replaced by one of the key
  // package.
  k = GenerateSecretKey(SecretKeyType::kAES256, failing);
  ASSERT_FALSE(k.ok());
  EXPECT_EQ(k.error(), failure);
  // Without its random seed and nonce nothing is sealed.
  Result<std::vector<uint8_t>> ct = MakeKey(SecretKeyType::kChaCha20).Encrypt(Bytes("x"), {}, failing);
  ASSERT_FALSE(ct.ok());
  EXPECT_EQ(ct.error(), failure);

  SecretKey a = MakeKey(SecretKeyType::kAES256);
  EXPECT_TRUE(a.Equal(MakeKey(SecretKeyType::kAES256)));
  EXPECT_FALSE(a.Equal(MakeKey(SecretKeyType::kChaCha20)));
}

TEST_F(SecretKeyTest, FIPSModeAllowsOnlyAES256) {
  // Key and ciphertext are made before FIPS mode goes on, since NewSecretKey would refuse ChaCha20
  // afterwards. As the ciphertext is genuine, the failure of Decrypt below comes from the mode and
  // not from the input.
  SecretKey chacha = MakeKey(SecretKeyType::kChaCha20);
  Result<std::vector<uint8_t>> ct = chacha.Encrypt(Bytes("x"), {});
  ASSERT_TRUE(ct.ok());

  sys::SetFIPS140ForTesting(true);
  // The FIPS check comes before the length check.
  Result<SecretKey> k = NewSecretKey(SecretKeyType::kChaCha20, std::vector<uint8_t>(16));
  ASSERT_FALSE(k.ok());
  EXPECT_TRUE(Is(k.error(), kErrFIPSCipher));
  EXPECT_EQ(k.error().message(), "key: cipher not available in FIPS mode");

  Result<std::vector<uint8_t>> enc = chacha.Encrypt(Bytes("x"), {});
  ASSERT_FALSE(enc.ok());
  EXPECT_TRUE(Is(enc.error(), kErrFIPSCipher));
  Result<SecretBuffer> dec = chacha.Decrypt(*ct);
  ASSERT_FALSE(dec.ok());
  EXPECT_TRUE(Is(dec.error(), kErrFIPSCipher));

  // A stored ChaCha20 key still loads.
  Result<SecretBuffer> stored = chacha.MarshalBinary();
  ASSERT_TRUE(stored.ok());
  SecretKey loaded;
  // An Error is true when it holds a failure, so EXPECT_FALSE here means that loading succeeded.
  EXPECT_FALSE(loaded.UnmarshalBinary(stored->span()));
  EXPECT_EQ(loaded.Type(), SecretKeyType::kChaCha20);

  EXPECT_TRUE(NewSecretKey(SecretKeyType::kAES256, kKeyBytes).ok());
}

TEST_F(SecretKeyTest, StoredForm) {
  SecretKey k = MakeKey(SecretKeyType::kChaCha20);
  zorvasrv::kms::SecretKey msg;
  ASSERT_FALSE(k.MarshalPB(&msg));
  // The number is part of the stored form; renumbering the enum would make stored keys load under
  // another type or not at all.
  EXPECT_EQ(msg.type(), 2u);
  EXPECT_EQ(msg.key(), std::string(kKeyBytes.begin(), kKeyBytes.end()));

  Result<SecretBuffer> bin = k.MarshalBinary();
  ASSERT_TRUE(bin.ok());
  SecretKey back;
  ASSERT_FALSE(back.UnmarshalBinary(bin->span()));
  EXPECT_TRUE(back.Equal(k));

  EXPECT_EQ(SecretKey().MarshalPB(&msg).message(), "key: secret key is not initialized");
  // Construction lets type 7 through, so marshalling is where it is stopped before it could be
  // stored.
  EXPECT_EQ(MakeKey(static_cast<SecretKeyType>(7)).MarshalPB(&msg).message(),
            "key: invalid secret key type '7'");

  struct Case {
    std::string key;
    uint32_t type;
    std::string want;
  } cases[] = {
      {std::string(31, 'k'), 1, "key: invalid secret key length '31'"},
      {"", 0, "key: invalid secret key length '0'"},
      {std::string(32, 'k'), 0, "key: invalid secret key type '0'"},
      {std::string(32, 'k'), 3, "key: invalid secret key type '3'"},
  };
  for (const Case& c : cases) {
    zorvasrv::kms::SecretKey m;
    m.set_key(c.key);
    m.set_type(c.type);
    // Starts as a copy of a valid key, so that a conversion which wrote one field before failing
    // would show up in Equal.
    SecretKey target = k;
    EXPECT_EQ(target.UnmarshalPB(&m).message(), c.want);
    EXPECT_TRUE(target.Equal(k)) << "a failed conversion changed the key";
  }
  SecretKey from_null;
  EXPECT_EQ(from_null.UnmarshalPB(nullptr).message(), "key: invalid secret key length '0'");

  // Every byte has the varint continuation bit set, so the first field tag never ends and no
  // protobuf message can be parsed.
  const uint8_t garbage[] = {0xff, 0xff, 0xff};
  EXPECT_TRUE(back.UnmarshalBinary(garbage));
}

TEST_F(SecretKeyTest, TypeNames) {
  EXPECT_EQ(String(SecretKeyType::kAES256), "AES256");
  EXPECT_EQ(String(SecretKeyType::kChaCha20), "ChaCha20");
  // An unknown value still gets a name with its number in it, so String can be used in error texts
  // without a check first.
  EXPECT_EQ(String(SecretKeyType::kUnset), "!INVALID:0");
  EXPECT_EQ(String(static_cast<SecretKeyType>(7)), "!INVALID:7");
  EXPECT_EQ(String(Hash::kSHA256), "SHA256");
  EXPECT_EQ(String(static_cast<Hash>(2)), "!INVALID:2");
}

TEST(SecretKeyDeathTest, MisuseIsFatal) {
  EXPECT_DEATH((void)SecretKey().Encrypt(Bytes("x"), {}), "key: usage of empty or uninitialized secret key");
  // 50 bytes is more than the overhead of 44, so a length check cannot answer before the misuse is
  // noticed.
  EXPECT_DEATH((void)SecretKey().Decrypt(std::vector<uint8_t>(50)), "key: usage of empty or uninitialized secret key");
  SecretKey odd = MakeKey(static_cast<SecretKeyType>(9));
  // Fixes the mode, so the outcome does not depend on the machine's own setting.
  sys::SetFIPS140ForTesting(false);
  EXPECT_DEATH((void)odd.Encrypt(Bytes("x"), {}), "key: unknown secret key cipher '9'");
  EXPECT_DEATH((void)odd.Decrypt(std::vector<uint8_t>(50)), "key: unknown secret key type '9'");
  sys::SetFIPS140ForTesting(std::nullopt);
}

}  // namespace
}  // namespace quarn::key
