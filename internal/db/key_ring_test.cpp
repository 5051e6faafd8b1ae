#include "internal/db/key_ring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "internal/db/enclave_testing.h"
#include "key/key_version.h"
#include "kms/error.h"

namespace quarn::db {
namespace {

using testing::ExpectAPIError;

class KeyRingTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_TRUE(CreateEnclave("e").ok());
  }

  // Total, Latest and the sorted version numbers of a ring.
  struct Shape {
    uint32_t total = 0, latest = 0;
    std::vector<uint32_t> versions;
    friend bool operator==(const Shape&, const Shape&) = default;
  };
  Shape RingShape(std::string_view name) {
    Result<zorvasrv::kms::SecretKeyRing> ring = GetRing("e", name);
    EXPECT_TRUE(ring.ok()) << ring.error().message();
    if (!ring.ok()) return {};
    Shape s{ring->total(), ring->latest(), {}};
    for (const auto& [n, v] : ring->versions()) s.versions.push_back(n);
    std::sort(s.versions.begin(), s.versions.end());
    return s;
  }

  static std::vector<uint32_t> Numbers(uint32_t n) {
    std::vector<uint32_t> out(n);
    for (uint32_t i = 0; i < n; ++i) out[i] = i + 1;
    return out;
  }
};

TEST_F(KeyRingTest, AddAndDeleteVersions) {
  ASSERT_TRUE(CreateKey("e", "k").ok());
  EXPECT_EQ(RingShape("k"), (Shape{1, 1, {1}}));
  ASSERT_TRUE(CreateKey("e", "k").ok());
  ASSERT_TRUE(CreateKey("e", "k").ok());
  EXPECT_EQ(RingShape("k"), (Shape{3, 3, {1, 2, 3}}));

  // Deleting the latest moves Latest down; Total stays, so numbers are not
  // given out again.
  ASSERT_TRUE(DeleteKey("e", "k", 3).ok());
  EXPECT_EQ(RingShape("k"), (Shape{3, 2, {1, 2}}));
  ASSERT_TRUE(CreateKey("e", "k").ok());
  EXPECT_EQ(RingShape("k"), (Shape{4, 4, {1, 2, 4}}));

  // Deleting another version keeps Latest; 0 means the latest.
  ASSERT_TRUE(DeleteKey("e", "k", 1).ok());
  EXPECT_EQ(RingShape("k"), (Shape{4, 4, {2, 4}}));
  ASSERT_TRUE(DeleteKey("e", "k", 0).ok());
  EXPECT_EQ(RingShape("k"), (Shape{4, 2, {2}}));

  ExpectAPIError(DeleteKey("e", "k", 5), 404, "key version does not exist");
  EXPECT_EQ(RingShape("k"), (Shape{4, 2, {2}}));

  // Deleting the only version removes the key; a new one starts at 1.
  ASSERT_TRUE(DeleteKey("e", "k", 2).ok());
  ExpectAPIError(GetRing("e", "k").error(), 404, "key does not exist");
  EXPECT_TRUE(KeyNames("e").empty());
  ASSERT_TRUE(CreateKey("e", "k").ok());
  EXPECT_EQ(RingShape("k"), (Shape{1, 1, {1}}));

  // The stored ring loads as the keys' ring.
  key::SecretKeyRing ring;
  Result<zorvasrv::kms::SecretKeyRing> stored = GetRing("e", "k");
  ASSERT_TRUE(stored.ok());
  ASSERT_TRUE(ring.UnmarshalPB(&*stored).ok());
  EXPECT_EQ(ring.Latest().first, 1u);
  EXPECT_TRUE(ring.Get(0).has_value());
}

TEST_F(KeyRingTest, MustNotExist) {
  ASSERT_TRUE(CreateKey("e", "k", true).ok());
  ExpectAPIError(CreateKey("e", "k", true), 409, "key already exists");
  EXPECT_EQ(RingShape("k"), (Shape{1, 1, {1}}));
  ASSERT_TRUE(CreateKey("e", "k", false).ok());
  EXPECT_EQ(RingShape("k"), (Shape{2, 2, {1, 2}}));
}

TEST_F(KeyRingTest, Missing) {
  ExpectAPIError(DeleteKey("e", "k", 1), 404, "key does not exist");
  ExpectAPIError(DeleteRing("e", "k"), 404, "key does not exist");
  ExpectAPIError(GetRing("e", "k").error(), 404, "key does not exist");
  ExpectAPIError(DeleteKey("x", "k", 1), 404, "enclave does not exist");
  ExpectAPIError(DeleteRing("x", "k"), 404, "enclave does not exist");
  ExpectAPIError(GetRing("x", "k").error(), 404, "enclave does not exist");
  ASSERT_TRUE(CreateKey("e", "other").ok());
  ExpectAPIError(DeleteKey("e", "k", 1), 404, "key does not exist");
  ExpectAPIError(DeleteRing("e", "k"), 404, "key does not exist");
}

TEST_F(KeyRingTest, DeleteWholeRing) {
  ASSERT_TRUE(ImportRing("e", "k", {1, 2, 3}).ok());
  ASSERT_TRUE(ImportRing("e", "damaged", {1}).ok());
  ASSERT_TRUE(DeleteRing("e", "k").ok());
  ExpectAPIError(GetRing("e", "k").error(), 404, "key does not exist");

  // A ring that no longer decrypts can still be deleted whole.
  ASSERT_TRUE(PutRaw({kEnclaveBucket, "e", kKeyBucket}, "damaged", "garbage").ok());
  EXPECT_EQ(GetRing("e", "damaged").error().message(),
            "db: failed to decrypt secret key ring damaged: invalid ciphertext");
  EXPECT_FALSE(DeleteKey("e", "damaged", 1).ok());
  ASSERT_TRUE(DeleteRing("e", "damaged").ok());
  EXPECT_TRUE(KeyNames("e").empty());
}

TEST_F(KeyRingTest, Import) {
  ASSERT_TRUE(ImportRing("e", "k", {5, 7}).ok());
  EXPECT_EQ(RingShape("k"), (Shape{7, 7, {5, 7}}));
  ASSERT_TRUE(CreateKey("e", "k").ok());
  EXPECT_EQ(RingShape("k"), (Shape{8, 8, {5, 7, 8}}));
  EXPECT_TRUE(GetRing("e", "k")->versions().at(5).imported());
  EXPECT_FALSE(GetRing("e", "k")->versions().at(8).imported());

  // An import never merges into a ring.
  ExpectAPIError(ImportRing("e", "k", {9}), 409, "key already exists");
  ExpectAPIError(ImportRing("x", "k2", {1}), 404, "enclave does not exist");
  ASSERT_TRUE(ImportRing("e", "full", Numbers(10000)).ok());
  EXPECT_EQ(RingShape("full").latest, 10000u);
}

TEST_F(KeyRingTest, ImportRefusals) {
  struct Case {
    const char* name;
    std::vector<uint32_t> numbers;
    std::string message;
  };
  const Case cases[] = {
      {"empty", {}, "secret key ring has no key versions"},
      {"too many", Numbers(10001), "too many secret key versions"},
      {"version zero", {0, 1}, "invalid secret key version"},
  };
  for (const Case& c : cases) {
    ExpectAPIError(ImportRing("e", c.name, c.numbers), 400, c.message);
    // Refused before the store is looked at: also in a missing enclave.
    ExpectAPIError(ImportRing("x", c.name, c.numbers), 400, c.message);
  }

  // A version entry without a value.
  google::protobuf::Map<uint32_t, zorvasrv::kms::SecretKeyVersion> versions;
  versions[1];
  ExpectAPIError(
      Update([&](tarrow::Tx& tx) { return createSecretKeyRing(tx, "e", "null", versions, root_); }),
      400, "invalid secret key version");
  EXPECT_TRUE(KeyNames("e").empty());
}

TEST_F(KeyRingTest, VersionLimits) {
  ASSERT_TRUE(ImportRing("e", "full", Numbers(10000)).ok());
  ExpectAPIError(CreateKey("e", "full"), 409, "too many secret key versions");
  // Deleting one makes room again.
  ASSERT_TRUE(DeleteKey("e", "full", 1).ok());
  ASSERT_TRUE(CreateKey("e", "full").ok());
  EXPECT_EQ(RingShape("full").latest, 10001u);

  ASSERT_TRUE(ImportRing("e", "last", {4294967295u}).ok());
  ExpectAPIError(CreateKey("e", "last"), 409,
                 "secret key version limit exceeded: no more secret key versions available");
}

TEST_F(KeyRingTest, Listing) {
  for (const char* name : {"b", "a", "m1", "z"}) ASSERT_TRUE(CreateKey("e", name).ok());
  // A nested bucket inside "key" is no key.
  ASSERT_TRUE(Update([](tarrow::Tx& tx) {
                return tx.Bucket(kEnclaveBucket)
                    ->NestedBucket("e")
                    ->NestedBucket(kKeyBucket)
                    ->CreateBucket("n")
                    .error();
              }).ok());
  EXPECT_EQ(KeyNames("e"), (std::vector<std::string>{"a", "b", "m1", "z"}));
  // The start need not exist.
  EXPECT_EQ(KeyNames("e", "m"), (std::vector<std::string>{"m1", "z"}));
  ExpectAPIError(GetRing("e", "n").error(), 404, "key does not exist");
  ExpectAPIError(DeleteRing("e", "n"), 404, "key does not exist");

  ASSERT_TRUE(CreateEnclave("empty").ok());
  Error err;
  EXPECT_TRUE(KeyNames("empty", "", &err).empty());
  EXPECT_TRUE(err.ok());

  // A value moved to another name does not decrypt; the listing hands the
  // error on once and stops there.
  ASSERT_TRUE(
      PutRaw({kEnclaveBucket, "e", kKeyBucket}, "b", Raw({kEnclaveBucket, "e", kKeyBucket}, "a"))
          .ok());
  EXPECT_EQ(KeyNames("e", "", &err), (std::vector<std::string>{"a"}));
  EXPECT_EQ(err.message(), "db: failed to decrypt secret key ring b: invalid ciphertext");
}

// A damaged page under a lookup is the store's error, never a missing key.
TEST_F(KeyRingTest, DamagedPageIsNoMissingKey) {
  // Enough rings that the "key" bucket lives on pages of its own.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(CreateKey("e", "ring-" + std::to_string(i)).ok());
  const int page_size = store_->PageSize();
  ASSERT_TRUE(store_->Close().ok());
  store_.reset();

  const std::string path = (dir_.path() / "store.db").string();
  std::string file;
  {
    std::ifstream in(path, std::ios::binary);
    file.assign(std::istreambuf_iterator<char>(in), {});
  }
  const size_t at = file.find("ring-17");
  ASSERT_NE(at, std::string::npos);
  const size_t page = at / page_size * page_size;
  file[page + 8] = '\xff';  // the page's type flags
  file[page + 9] = '\xff';
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(file.data(), static_cast<std::streamsize>(file.size()));
  }
  OpenStore();

  Error err = GetRing("e", "ring-17").error();
  EXPECT_FALSE(err.ok());
  EXPECT_FALSE(Is(err, kms::kErrKeyMissing)) << err.message();
  EXPECT_FALSE(Is(DeleteRing("e", "ring-17"), kms::kErrKeyMissing));
  // Nor does a listing end quietly at the damage: its consumer is told.
  Error handed;
  (void)View([&](tarrow::Tx& tx) {
    listSecretKeys(tx, "e", "", root_,
                   [&](const Entry<zorvasrv::kms::SecretKeyRing>*, const Error& failure) {
                     if (failure) handed = failure;
                     return true;
                   });
    return Error();
  });
  EXPECT_FALSE(handed.ok());
}

}  // namespace
}  // namespace quarn::db
