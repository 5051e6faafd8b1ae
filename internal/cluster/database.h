// Database is what the cluster state and the server need of the state
// database. The state itself uses Apply, Commit and Snapshot; the server
// reads through the rest while it holds the state's read lock. The state
// database (db::DB) is the one implementation: OpenDatabase wraps it.
#ifndef QUARN_INTERNAL_CLUSTER_DATABASE_H_
#define QUARN_INTERNAL_CLUSTER_DATABASE_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/db/change.h"
#include "internal/db/db.h"

namespace quarn::cluster {

class Database {
 public:
  virtual ~Database() = default;

  virtual Error Apply(const db::Change& change) = 0;
  virtual Error Close() = 0;
  virtual db::Commit Commit() const = 0;
  virtual Result<zorvasrv::kms::Enclave> GetEnclave(std::string_view enclave) const = 0;
  virtual Result<zorvasrv::kms::Identity> GetIdentity(std::string_view enclave,
                                                      const mtls::Identity& identity) const = 0;
  virtual Result<db::IdentityAndPolicy> GetIdentityAndPolicy(std::string_view enclave,
                                                             const mtls::Identity& identity) const = 0;
  virtual Result<zorvasrv::kms::Policy> GetPolicy(std::string_view enclave, std::string_view name) const = 0;
  virtual Result<zorvasrv::kms::SecretKeyRing> GetSecretKeyRing(std::string_view enclave,
                                                                std::string_view name) const = 0;
  virtual db::Info Info() const = 0;
  virtual db::Seq<zorvasrv::kms::Enclave> ListEnclaves(std::string_view start) const = 0;
  virtual Result<std::vector<std::string>> ListHSMs() const = 0;
  virtual db::Seq<zorvasrv::kms::Identity> ListIdentities(std::string_view enclave,
                                                          std::string_view start) const = 0;
  virtual db::Seq<zorvasrv::kms::Policy> ListPolicies(std::string_view enclave,
                                                      std::string_view start) const = 0;
  virtual db::Seq<zorvasrv::kms::SecretKeyRing> ListSecretKeys(std::string_view enclave,
                                                               std::string_view start) const = 0;
  virtual key::SecretKey RootKey() const = 0;
  virtual Result<db::SnapshotStream> Snapshot() const = 0;
  virtual Result<uint64_t> WriteTo(const db::Writer& w) const = 0;
};

// The Database of an open state database.
std::shared_ptr<Database> WrapDB(std::unique_ptr<db::DB> d);

}  // namespace quarn::cluster

#endif  // QUARN_INTERNAL_CLUSTER_DATABASE_H_
