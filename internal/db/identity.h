// Identities and service accounts of an enclave.
//
// An identity is stored in the "identity" bucket of its enclave under its
// canonical identity text ("h1:" and 43 characters), as an Identity record
// encrypted with the enclave key under enclave/<enclave>/identity/<text>.
// A service account belongs to the identity that created it: its creator
// lists it, it inherits the creator's policy assignments and is deleted
// with it. No identity stored in an enclave is a SysAdmin.
//
// All operations run inside a store transaction that the caller owns.
#ifndef QUARN_INTERNAL_DB_IDENTITY_H_
#define QUARN_INTERNAL_DB_IDENTITY_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/db/enclave.h"
#include "internal/protobuf/db.pb.h"
#include "key/secret_key.h"

namespace quarn::db {

// Privilege values of identities.
inline constexpr uint32_t kPrivilegeNone = 0;  // the system administrator as creator
inline constexpr uint32_t kPrivilegeSysAdmin = 1;
inline constexpr uint32_t kPrivilegeAdmin = 2;
inline constexpr uint32_t kPrivilegeUser = 3;

// Stores `identity` under the identity text `id`, following the creation
// rules for the creator's privilege `parent_privilege` (0 for the system
// administrator). For a service account, the creator named in CreatedBy
// lists it afterwards.
Error createIdentity(tarrow::Tx& tx, std::string_view enclave, std::string_view id,
                     uint32_t parent_privilege, const zorvasrv::kms::Identity& identity,
                     const key::SecretKey& root_key);

// Deletes identity `id`, with its service accounts, or, for a service
// account, takes it off its creator's list.
Error deleteIdentity(tarrow::Tx& tx, std::string_view enclave, std::string_view id,
                     const key::SecretKey& root_key);

// Deletes the service accounts `accounts` of bucket `identities` (the
// "identity" bucket of `enclave`). Accounts that no longer decrypt or decode
// are deleted all the same; an ordinary identity in the list fails it.
Error deleteServiceAccounts(tarrow::Bucket& identities, std::string_view enclave,
                            const std::vector<std::string>& accounts,
                            const key::SecretKey& enclave_key);

// Reads and decrypts identity `id`.
Result<zorvasrv::kms::Identity> readIdentity(tarrow::Tx& tx, std::string_view enclave,
                                             std::string_view id, const key::SecretKey& root_key);

// An identity with the policy that decides its access: no policy for an
// Admin or for an identity without one.
struct IdentityAndPolicy {
  zorvasrv::kms::Identity identity;
  std::optional<zorvasrv::kms::Policy> policy;
};

// Reads identity `id` and its assigned policy. A policy name that names no
// stored policy gives 404 "policy does not exist"; a stored privilege other
// than Admin or User gives 403, so that it grants nothing.
Result<IdentityAndPolicy> readIdentityAndPolicy(tarrow::Tx& tx, std::string_view enclave,
                                                std::string_view id,
                                                const key::SecretKey& root_key);

// One run of the identity listing of `enclave` inside the read transaction
// `tx`, from the first identity text at or after `start`. The caller begins
// and rolls back `tx`.
void listIdentities(tarrow::Tx& tx, std::string_view enclave, std::string_view start,
                    const key::SecretKey& root_key,
                    const Consumer<zorvasrv::kms::Identity>& consume);

// Helpers that the operations on identities and on policy assignments
// share.

// The associated data of the record of identity `id` in `enclave`.
std::string identityAD(std::string_view enclave, std::string_view id);

// A stored identity, opened to read or change it.
struct OpenedIdentity {
  std::string id;                        // its canonical text: the storage key
  tarrow::Bucket* identities = nullptr;  // the enclave's "identity" bucket
  key::SecretKey enclave_key;
  zorvasrv::kms::Identity record;
};

// Opens the identity that `id_text` names in the enclave `enclave`, whose
// bucket is `enclave_bucket`: 404 "identity does not exist" when the text
// names no identity or none is stored under it.
Result<OpenedIdentity> openIdentity(tarrow::Bucket& enclave_bucket, std::string_view enclave,
                                    std::string_view id_text, const key::SecretKey& root_key);

}  // namespace quarn::db

#endif  // QUARN_INTERNAL_DB_IDENTITY_H_
