// Fixtures for the tests of enclave contents.
//
// StoreTest runs the operations on enclaves, key rings, identities and
// policies directly in transactions of a store file of its own, with a root
// key of its own, so that each operation's own checks and errors are seen
// and stored values can be altered on purpose. The change-record path
// through DB::Apply is tested with the DB itself.
#ifndef QUARN_INTERNAL_DB_ENCLAVE_TESTING_H_
#define QUARN_INTERNAL_DB_ENCLAVE_TESTING_H_

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "internal/db/enclave.h"
#include "internal/db/identity.h"
#include "internal/db/key_ring.h"
#include "internal/db/policy.h"
#include "internal/protobuf/db.pb.h"
#include "key/hmac_key.h"
#include "key/key_version.h"
#include "key/secret_key.h"
#include "mtls/identity.h"
#include "tarrow/db.h"
#include "tarrow/tx.h"

namespace quarn::db::testing {

// A fresh directory, removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the trailing X characters in place, so it needs a writable string, and it
    // creates the directory. On failure `path_` stays empty, which SetUp asserts against and the
    // destructor skips.
    std::string tmpl = (std::filesystem::temp_directory_path() / "quarn-db-XXXXXX").string();
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    // The overload with an error code does not throw for file system errors, which matters in a
    // destructor.
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  // Two copies would both remove the same directory.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A distinct, valid identity per seed; its text sorts by seed for seeds
// below 64.
inline mtls::Identity IdValue(uint8_t seed) {
  // Every byte is the seed, so IdValue(1) is 32 bytes of 0x01, and equal seeds give equal
  // identities.
  std::array<uint8_t, 32> raw{};
  raw.fill(seed);
  return mtls::Identity(raw);
}
// The text form, which serves as the bucket key of an identity and as the creator named in
// records.
inline std::string Id(uint8_t seed) { return IdValue(seed).String(); }

// A version with newly generated keys but a fixed time and creator, so two results differ in their
// key material and, if asked for, in the imported flag.
inline zorvasrv::kms::SecretKeyVersion NewVersion(bool imported = false) {
  key::SecretKeyVersion v;
  v.key = *key::GenerateSecretKey(key::SecretKeyType::kAES256);
  v.hmac_key = *key::GenerateHMACKey(key::Hash::kSHA256);
  v.created_at = Time::Unix(1700000000);
  v.created_by = IdValue(42);
  v.is_imported = imported;
  zorvasrv::kms::SecretKeyVersion pb;
  // The function returns a value, so a failure can only be recorded here, not end the test as an
  // ASSERT would.
  EXPECT_TRUE(v.MarshalPB(&pb).ok());
  return pb;
}

// The enclave key is generated anew per call, which lets tests tell two enclaves of the same name
// apart by their keys. Time and creator are fixed; CreateReadDelete expects Id(42).
inline zorvasrv::kms::Enclave NewEnclave() {
  zorvasrv::kms::Enclave e;
  key::SecretKey k = *key::GenerateSecretKey(key::SecretKeyType::kAES256);
  EXPECT_TRUE(k.MarshalPB(e.mutable_key()).ok());
  e.mutable_createdat()->set_seconds(1700000000);
  e.set_createdby(Id(42));
  return e;
}

// Checks that `err` is or wraps the API error with `status` and `message`.
inline void ExpectAPIError(const Error& err, int status, std::string_view message) {
  // FindStatus looks through the wrapping, so `message` is the API error's own text, without any
  // "db: ..." prefix. The full text of `err` is printed when a check fails.
  Error api = FindStatus(err);
  EXPECT_EQ(api.status(), status) << err.message();
  EXPECT_EQ(api.message(), message) << err.message();
}

// The helpers run whole transactions, so what one of them commits the next one sees. They share
// the store file and the root key, and a test builds its state by calling them in order.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes googletest skip the test body, so the tests can count on the
    // directory.
    ASSERT_FALSE(dir_.path().empty());
    // Generated here and not in OpenStore, so the key stays the same across ReopenStore and
    // records written before it can still be decrypted.
    root_ = *key::GenerateSecretKey(key::SecretKeyType::kAES256);
    OpenStore();
  }

  void OpenStore() {
    Result<std::unique_ptr<tarrow::DB>> store =
        tarrow::DB::Open((dir_.path() / "store.db").string(), 0600, nullptr);
    ASSERT_TRUE(store.ok()) << store.error().message();
    // The path is the same on every call, so a reopened store has the contents of the closed one.
    store_ = std::move(*store);
  }

  void ReopenStore() {
    // Close is called explicitly so that its error is checked. The old object is then dropped
    // before the file is opened again, so two stores never have it open at once.
    ASSERT_TRUE(store_->Close().ok());
    store_.reset();
    OpenStore();
  }

  // The error that `fn` returns comes back from the call, which is how tests see the errors of the
  // operations.
  Error Update(const std::function<Error(tarrow::Tx&)>& fn) { return store_->Update(fn); }
  Error View(const std::function<Error(tarrow::Tx&)>& fn) { return store_->View(fn); }

  // The stored bytes under a bucket path (enclave, E, then the rest).
  std::string Raw(std::initializer_list<std::string_view> path, std::string_view key) {
    // Filled by copying while the transaction is open, so the returned bytes do not depend on it.
    // If a bucket or the key is missing, the test is marked as failed and the result is an empty
    // string.
    std::string out;
    EXPECT_TRUE(View([&](tarrow::Tx& tx) {
                  // `path` must have at least one element, as the first is read without a check.
                  tarrow::Bucket* b = tx.Bucket(*path.begin());
                  // Goes down one nested bucket per element and ends at the first that is missing:
                  // {"enclave", "a", "key"} leads to the key rings of enclave "a".
                  for (auto it = path.begin() + 1; b != nullptr && it != path.end(); ++it) {
                    b = b->NestedBucket(*it);
                  }
                  if (b == nullptr) return Error::New("no such bucket");
                  auto v = b->Get(key);
                  if (!v) return Error::New("no such key");
                  out.assign(*v);
                  return Error();
                }).ok());
    return out;
  }
  // Writes the bytes as they are, with no encryption or check. Buckets on the path are not
  // created, so a test first stores an item of the same kind through the normal operation.
  Error PutRaw(std::initializer_list<std::string_view> path, std::string_view key,
               std::string_view value) {
    return Update([&](tarrow::Tx& tx) -> Error {
      tarrow::Bucket* b = tx.Bucket(*path.begin());
      for (auto it = path.begin() + 1; b != nullptr && it != path.end(); ++it) {
        b = b->NestedBucket(*it);
      }
      if (b == nullptr) return Error::New("no such bucket");
      return b->Put(key, value);
    });
  }

  // The key of enclave `enclave`, read back from its metadata.
  key::SecretKey EnclaveKey(std::string_view enclave) {
    // If the metadata cannot be read, the test is marked as failed and this default key is
    // returned.
    key::SecretKey k;
    Result<zorvasrv::kms::Enclave> meta = GetEnclave(enclave);
    EXPECT_TRUE(meta.ok()) << meta.error().message();
    if (meta.ok()) {
      EXPECT_TRUE(k.UnmarshalPB(&meta->key()).ok());
    }
    return k;
  }

  // Stores `plaintext` or `msg` encrypted with the enclave key, at its own
  // place enclave/E/<kind>/<key>, bypassing the operations' checks.
  Error PutSealed(std::string_view enclave, std::string_view kind, std::string_view key,
                  std::string_view plaintext) {
    // Gives, for example, enclave/a/policy/x. It has to equal the associated data that the
    // operations use, or a read would fail at decryption and not reach the check that the test is
    // after.
    const std::string ad = std::string(kEnclaveBucket) + "/" + std::string(enclave) + "/" +
                           std::string(kind) + "/" + std::string(key);
    // EnclaveKey reads in a transaction of its own, which has ended before PutRaw begins the
    // write.
    Result<std::vector<uint8_t>> sealed = EnclaveKey(enclave).Encrypt(plaintext, ad);
    if (!sealed.ok()) return sealed.error();
    // The bucket of `kind` must exist already, since PutRaw does not create it.
    return PutRaw({kEnclaveBucket, enclave, kind}, key, asText(*sealed));
  }
  Error PutSealed(std::string_view enclave, std::string_view kind, std::string_view key,
                  const google::protobuf::MessageLite& msg) {
    // The serialized string is a temporary that lives until the call returns, so the view passed
    // on stays valid throughout.
    return PutSealed(enclave, kind, key, msg.SerializeAsString());
  }

  // The operations, each in its own write transaction.
  Error CreateEnclave(std::string_view name) {
    // Built anew per call, so a repeated create for the same name offers a different key.
    zorvasrv::kms::Enclave e = NewEnclave();
    return Update([&](tarrow::Tx& tx) { return createEnclave(tx, name, &e, root_); });
  }
  Error DeleteEnclave(std::string_view name) {
    return Update([&](tarrow::Tx& tx) { return deleteEnclave(tx, name); });
  }
  Error CreateKey(std::string_view enclave, std::string_view name, bool must_not_exist = false) {
    // New key material per call, so versions added to one ring by several calls can be told apart.
    zorvasrv::kms::SecretKeyVersion v = NewVersion();
    return Update([&](tarrow::Tx& tx) {
      return createSecretKey(tx, enclave, name, &v, must_not_exist, root_);
    });
  }
  Error ImportRing(std::string_view enclave, std::string_view name,
                   const std::vector<uint32_t>& numbers) {
    google::protobuf::Map<uint32_t, zorvasrv::kms::SecretKeyVersion> versions;
    // The numbers become the version numbers of the ring. They are map keys, so a number given
    // twice yields one version: {1, 1, 3} makes versions 1 and 3.
    for (uint32_t n : numbers) versions[n] = NewVersion(true);
    return Update(
        [&](tarrow::Tx& tx) { return createSecretKeyRing(tx, enclave, name, versions, root_); });
  }
  Error DeleteKey(std::string_view enclave, std::string_view name, uint32_t version) {
    // Takes the root key, unlike DeleteRing: the versions of a ring share one encrypted record,
    // which has to be opened to remove one of them.
    return Update(
        [&](tarrow::Tx& tx) { return deleteSecretKey(tx, enclave, name, version, root_); });
  }
  Error DeleteRing(std::string_view enclave, std::string_view name) {
    return Update([&](tarrow::Tx& tx) { return deleteSecretKeyRing(tx, enclave, name); });
  }
  Error CreateIdentity(std::string_view enclave, const std::string& id, uint32_t privilege,
                       uint32_t parent_privilege, bool service_account = false,
                       const std::string& created_by = "") {
    // The identity itself and the parent's privilege are not part of this record; createIdentity
    // receives them as separate arguments.
    zorvasrv::kms::Identity record;
    record.set_privilege(privilege);
    record.set_isserviceaccount(service_account);
    record.set_createdby(created_by);
    // Fixed time and tag, so a test can compare them after a read.
    record.mutable_createdat()->set_seconds(1700000000);
    (*record.mutable_tags())["team"] = "storage";
    return Update([&](tarrow::Tx& tx) {
      return createIdentity(tx, enclave, id, parent_privilege, record, root_);
    });
  }
  Error DeleteIdentity(std::string_view enclave, const std::string& id) {
    return Update([&](tarrow::Tx& tx) { return deleteIdentity(tx, enclave, id, root_); });
  }
  Error CreatePolicy(std::string_view enclave, std::string_view name,
                     const zorvasrv::kms::Policy& policy) {
    return Update([&](tarrow::Tx& tx) { return createPolicy(tx, enclave, name, policy, root_); });
  }
  Error CreatePolicy(std::string_view enclave, std::string_view name, std::string_view command,
                     std::string_view pattern) {
    // The operator[] calls below insert what they do not find, so naming the command and the
    // pattern is enough to create an allow entry with a default rule: "KEY:ENCRYPT" and "*" give
    // one command with the single pattern "*".
    zorvasrv::kms::Policy p;
    (*(*p.mutable_allow())[std::string(command)].mutable_rules())[std::string(pattern)];
    return CreatePolicy(enclave, name, p);
  }
  Error DeletePolicy(std::string_view enclave, std::string_view name) {
    return Update([&](tarrow::Tx& tx) { return deletePolicy(tx, enclave, name); });
  }
  Error AssignPolicy(std::string_view enclave, std::string_view name, const std::string& id) {
    return Update([&](tarrow::Tx& tx) { return assignPolicy(tx, enclave, name, root_, id); });
  }

  // The reads, each in its own read transaction.
  template <typename T, typename Fn>
  Result<T> ReadIn(const Fn& fn) {
    // The callback of View can return an Error only, so the result is carried out through this
    // variable. It is optional because there is no result until `fn` has run.
    std::optional<Result<T>> out;
    Error err = View([&](tarrow::Tx& tx) {
      out.emplace(fn(tx));
      // Success even if `fn` failed: that failure is inside `out` and reaches the caller from
      // there, so an error of View means the transaction itself.
      return Error();
    });
    if (err) return err;
    // Handed out after the transaction has ended, so T has to own its data.
    return std::move(*out);
  }
  Result<zorvasrv::kms::Enclave> GetEnclave(std::string_view name) {
    return ReadIn<zorvasrv::kms::Enclave>(
        [&](tarrow::Tx& tx) { return readEnclave(tx, name, root_); });
  }
  Result<zorvasrv::kms::SecretKeyRing> GetRing(std::string_view enclave, std::string_view name) {
    return ReadIn<zorvasrv::kms::SecretKeyRing>(
        [&](tarrow::Tx& tx) { return readSecretKeyRing(tx, enclave, name, root_); });
  }
  Result<zorvasrv::kms::Identity> GetIdentity(std::string_view enclave, const std::string& id) {
    return ReadIn<zorvasrv::kms::Identity>(
        [&](tarrow::Tx& tx) { return readIdentity(tx, enclave, id, root_); });
  }
  Result<IdentityAndPolicy> GetIdentityAndPolicy(std::string_view enclave, const std::string& id) {
    return ReadIn<IdentityAndPolicy>(
        [&](tarrow::Tx& tx) { return readIdentityAndPolicy(tx, enclave, id, root_); });
  }
  Result<zorvasrv::kms::Policy> GetPolicy(std::string_view enclave, std::string_view name) {
    return ReadIn<zorvasrv::kms::Policy>(
        [&](tarrow::Tx& tx) { return readPolicy(tx, enclave, name, root_); });
  }

  // The keys of one listing run, stopping at the first error (kept in
  // `err`).
  template <typename T, typename List>
  std::vector<std::string> Keys(const List& list, Error* err = nullptr) {
    // When a run fails, the keys gathered before the error are still returned. Without `err` a
    // failure of the listing goes unnoticed, so a test that expects one, or wants to rule it out,
    // passes `err`.
    std::vector<std::string> keys;
    Error view_err = View([&](tarrow::Tx& tx) {
      list(tx, [&](const Entry<T>* e, const Error& failure) {
        // Has to be checked first, because the entry is null when the run fails.
        if (failure) {
          if (err != nullptr) *err = failure;
          return false;
        }
        // Copies the key, since the listing refills the same Entry for the next item.
        keys.push_back(e->Key);
        return true;
      });
      // A listing reports its failure to the consumer, so the transaction counts as successful
      // here.
      return Error();
    });
    // The read transaction itself fails only on a damaged file.
    if (view_err && err != nullptr && err->ok()) *err = view_err;
    // With no `err` to receive it, a failed transaction fails the test.
    EXPECT_TRUE(view_err.ok() || err != nullptr) << view_err.message();
    return keys;
  }
  std::vector<std::string> Enclaves(std::string_view start = "", Error* err = nullptr) {
    // The record type is spelled out because it cannot be deduced from a lambda.
    return Keys<zorvasrv::kms::Enclave>(
        [&](tarrow::Tx& tx, const Consumer<zorvasrv::kms::Enclave>& c) {
          listEnclaves(tx, start, root_, c);
        },
        err);
  }
  std::vector<std::string> KeyNames(std::string_view enclave, std::string_view start = "",
                                    Error* err = nullptr) {
    // The record type is deduced from the signature of the listing function, here and in the two
    // helpers below.
    return ItemKeys(listSecretKeys, enclave, start, err);
  }
  std::vector<std::string> IdentityNames(std::string_view enclave, std::string_view start = "",
                                         Error* err = nullptr) {
    return ItemKeys(listIdentities, enclave, start, err);
  }
  std::vector<std::string> PolicyNames(std::string_view enclave, std::string_view start = "",
                                       Error* err = nullptr) {
    return ItemKeys(listPolicies, enclave, start, err);
  }
  // Keys of the listing `list` of one kind of item of `enclave`.
  template <typename T>
  std::vector<std::string> ItemKeys(void (*list)(tarrow::Tx&, std::string_view, std::string_view,
                                                 const key::SecretKey&, const Consumer<T>&),
                                    std::string_view enclave, std::string_view start, Error* err) {
    // Adapts a listing with its enclave, start and root key to the form that Keys calls, with just
    // a transaction and a consumer.
    return Keys<T>([&](tarrow::Tx& tx, const Consumer<T>& c) { list(tx, enclave, start, root_, c); },
                   err);
  }

  // Declared first and so destroyed last: the store is gone before its directory is removed.
  TempDir dir_;
  // Encrypts the metadata of the enclaves; the items inside them are encrypted under the enclave
  // keys, which are reached through it.
  key::SecretKey root_;
  std::unique_ptr<tarrow::DB> store_;
};

}  // namespace quarn::db::testing

#endif  // QUARN_INTERNAL_DB_ENCLAVE_TESTING_H_
