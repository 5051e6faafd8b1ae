// Policies of an enclave: named rule sets that say, per command, which
// resource names a User may act on.
//
// A policy is stored in the "policy" bucket of its enclave under its name,
// as a Policy record encrypted with the enclave key under
// enclave/<enclave>/policy/<name>. Identities refer to their policy by name
// only; nothing keeps the two consistent. Evaluation is iam::Policy.
//
// All operations run inside a store transaction that the caller owns.
#ifndef QUARN_INTERNAL_DB_POLICY_H_
#define QUARN_INTERNAL_DB_POLICY_H_

#include <string_view>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/db/enclave.h"
#include "internal/protobuf/db.pb.h"

namespace quarn::db {

// Stores `policy` under `name`, replacing an earlier policy of that name.
Error createPolicy(tarrow::Tx& tx, std::string_view enclave, std::string_view name,
                   const zorvasrv::kms::Policy& policy, const key::SecretKey& root_key);

// Deletes policy `name`. Identities that name it are not changed.
Error deletePolicy(tarrow::Tx& tx, std::string_view enclave, std::string_view name);

// Assigns policy `name` to identity `id` and to its service accounts.
Error assignPolicy(tarrow::Tx& tx, std::string_view enclave, std::string_view name,
                   const key::SecretKey& root_key, std::string_view id);

// Reads and decrypts policy `name`.
Result<zorvasrv::kms::Policy> readPolicy(tarrow::Tx& tx, std::string_view enclave,
                                         std::string_view name, const key::SecretKey& root_key);

// One run of the policy listing of `enclave` inside the read transaction
// `tx`, from the first name at or after `start`. The caller begins and rolls
// back `tx`.
void listPolicies(tarrow::Tx& tx, std::string_view enclave, std::string_view start,
                  const key::SecretKey& root_key, const Consumer<zorvasrv::kms::Policy>& consume);

}  // namespace quarn::db

#endif  // QUARN_INTERNAL_DB_POLICY_H_
