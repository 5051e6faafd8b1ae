/*
 * Adapts a db::DB to the Database interface, so that code holding a Database does not depend on
 * the concrete store. WrapDB is the way in: it moves the store into a DBDatabase and returns it as
 * a shared Database. From then on each call goes straight to the store, and its result or error
 * comes back unchanged.
 */
#include "internal/cluster/database.h"

#include "key/secret_key.h"

namespace quarn::cluster {
namespace {

// Adds no lock, cache or check of its own, so what the store guarantees about concurrent calls and
// about use after Close is what callers get. A new method of Database needs a matching forwarder
// here.
class DBDatabase final : public Database {
 public:
  explicit DBDatabase(std::unique_ptr<db::DB> d) : db_(std::move(d)) {}

  Error Apply(const db::Change& change) override { return db_->Apply(change); }
  // Closes the store but keeps the object, so db_ is still set afterwards; the memory goes with
  // the last shared owner.
  Error Close() override { return db_->Close(); }
  db::Commit Commit() const override { return db_->Commit(); }
  Result<zorvasrv::kms::Enclave> GetEnclave(std::string_view enclave) const override {
    return db_->GetEnclave(enclave);
  }
  Result<zorvasrv::kms::Identity> GetIdentity(std::string_view enclave,
                                              const mtls::Identity& identity) const override {
    return db_->GetIdentity(enclave, identity);
  }
  Result<db::IdentityAndPolicy> GetIdentityAndPolicy(std::string_view enclave,
                                                     const mtls::Identity& identity) const override {
    return db_->GetIdentityAndPolicy(enclave, identity);
  }
  Result<zorvasrv::kms::Policy> GetPolicy(std::string_view enclave, std::string_view name) const override {
    return db_->GetPolicy(enclave, name);
  }
  Result<zorvasrv::kms::SecretKeyRing> GetSecretKeyRing(std::string_view enclave,
                                                        std::string_view name) const override {
    return db_->GetSecretKeyRing(enclave, name);
  }
  db::Info Info() const override { return db_->Info(); }
  db::Seq<zorvasrv::kms::Enclave> ListEnclaves(std::string_view start) const override {
    return db_->ListEnclaves(start);
  }
  Result<std::vector<std::string>> ListHSMs() const override { return db_->ListHSMs(); }
  db::Seq<zorvasrv::kms::Identity> ListIdentities(std::string_view enclave,
                                                  std::string_view start) const override {
    return db_->ListIdentities(enclave, start);
  }
  db::Seq<zorvasrv::kms::Policy> ListPolicies(std::string_view enclave,
                                              std::string_view start) const override {
    return db_->ListPolicies(enclave, start);
  }
  db::Seq<zorvasrv::kms::SecretKeyRing> ListSecretKeys(std::string_view enclave,
                                                       std::string_view start) const override {
    return db_->ListSecretKeys(enclave, start);
  }
  key::SecretKey RootKey() const override { return db_->RootKey(); }
  Result<db::SnapshotStream> Snapshot() const override { return db_->Snapshot(); }
  Result<uint64_t> WriteTo(const db::Writer& w) const override { return db_->WriteTo(w); }

 private:
  // The sole owner of the store. It must not be null, since the methods dereference it unchecked.
  // Their const covers the pointer and not the DB behind it.
  std::unique_ptr<db::DB> db_;
};

}  // namespace

// Takes the store over, leaving the caller's pointer empty. The store is destroyed when the last
// copy of the returned pointer goes away.
std::shared_ptr<Database> WrapDB(std::unique_ptr<db::DB> d) {
  return std::make_shared<DBDatabase>(std::move(d));
}

}  // namespace quarn::cluster
