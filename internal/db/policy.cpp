/*
 * Stores, reads, lists and deletes the encrypted policies of an enclave, and assigns them to
 * identities. Policies are sealed with the enclave key, which the root key unlocks. An identity's
 * record holds only the policy's name, so an assignment rewrites the identity and its service
 * accounts and leaves the policy itself alone. All of it runs in the caller's transaction, which
 * should be rolled back on error, since some records may already be written.
 */
#include "internal/db/policy.h"

#include "internal/base/format.h"
#include "internal/db/identity.h"
#include "internal/db/record.h"
#include "key/secret_key.h"
#include "kms/error.h"
#include "tarrow/tx.h"

namespace quarn::db {

namespace {

// Sealing and opening must both use this string. It contains the bucket as well as the name, so a
// record moved to another policy name, bucket or enclave does not decrypt.
std::string policyAD(std::string_view enclave, std::string_view name) {
  return join({kEnclaveBucket, enclave, kPolicyBucket, name});
}

// Accepts a null bucket, so an enclave that has no policy bucket yet is treated like one that
// lacks the policy.
bool hasValue(tarrow::Bucket* bucket, std::string_view key) {
  std::string_view value;
  return bucket != nullptr && getValue(*bucket, key, &value);
}

const Error kErrAssignAdmin =
    Error::WithStatus(409, "cannot assign policy to identity with admin privileges");
const Error kErrAssignServiceAccount =
    Error::WithStatus(409, "cannot assign policy to service account identity");

}  // namespace

Error createPolicy(tarrow::Tx& tx, std::string_view enclave, std::string_view name,
                   const zorvasrv::kms::Policy& policy, const key::SecretKey& root_key) {
  if (name.empty()) {
    return Error::WithStatus(
        400, Format("policy name '%s' is empty, too long or contains invalid characters", name));
  }
  QUARN_ASSIGN_OR_RETURN(tarrow::Bucket * bucket, findEnclave(tx, enclave));
  QUARN_ASSIGN_OR_RETURN(key::SecretKey enclave_key, decryptEnclaveKey(*bucket, enclave, root_key));
  Result<tarrow::Bucket*> policies = bucket->CreateBucketIfNotExists(kPolicyBucket);
  if (!policies.ok()) {
    return dbError(Errorf("db: failed to create bucket %s: %w", kPolicyBucket, policies.error()));
  }
  QUARN_ASSIGN_OR_RETURN(std::vector<uint8_t> sealed,
                         sealRecord(enclave_key, policy, policyAD(enclave, name), "policy", name));
  // No check for an existing policy is made, so a policy already stored under this name is
  // replaced.
  return putRecord(**policies, name, sealed, "policy", name);
}

Error deletePolicy(tarrow::Tx& tx, std::string_view enclave, std::string_view name) {
  QUARN_ASSIGN_OR_RETURN(tarrow::Bucket * bucket, findEnclave(tx, enclave));
  tarrow::Bucket* policies = bucket->NestedBucket(kPolicyBucket);
  // Only the policy's own record is removed; identities that carry its name are not visited.
  if (!hasValue(policies, name)) return missing(tx, kms::kErrPolicyMissing);
  return policies->Delete(name);
}

Error assignPolicy(tarrow::Tx& tx, std::string_view enclave, std::string_view name,
                   const key::SecretKey& root_key, std::string_view id_text) {
  QUARN_ASSIGN_OR_RETURN(tarrow::Bucket * bucket, findEnclave(tx, enclave));
  // The policy has to exist at this point, so that an identity is not given a name with nothing
  // behind it.
  if (!hasValue(bucket->NestedBucket(kPolicyBucket), name))
    return missing(tx, kms::kErrPolicyMissing);

  QUARN_ASSIGN_OR_RETURN(OpenedIdentity opened, openIdentity(*bucket, enclave, id_text, root_key));
  const std::string& id = opened.id;
  tarrow::Bucket* identities = opened.identities;
  const key::SecretKey& enclave_key = opened.enclave_key;
  zorvasrv::kms::Identity& record = opened.record;
  // Both refusals come before the first write. A service account takes its policy from the
  // identity that lists it, through the loop below, and cannot be assigned one directly.
  if (record.privilege() == kPrivilegeAdmin) return kErrAssignAdmin;
  if (record.isserviceaccount()) return kErrAssignServiceAccount;
  record.set_policy(std::string(name));

  for (const std::string& account : record.serviceaccounts()) {
    std::string_view stored;
    // A listed account without a stored record is skipped, so a stale entry does not block the
    // assignment.
    if (!getValue(*identities, account, &stored)) continue;
    // The decoded copy is ours; the bytes the store handed out are only
    // read, and the new record is written as a new value.
    zorvasrv::kms::Identity sa;
    QUARN_RETURN_IF_ERROR(openRecord(enclave_key, stored, identityAD(enclave, account), &sa,
                                     "service account", account));
    // A listed record that is not marked as a service account keeps its policy; it is sealed and
    // stored again with its contents unchanged.
    if (sa.isserviceaccount()) sa.set_policy(std::string(name));
    QUARN_ASSIGN_OR_RETURN(
        std::vector<uint8_t> sealed,
        sealRecord(enclave_key, sa, identityAD(enclave, account), "service account", account));
    QUARN_RETURN_IF_ERROR(putRecord(*identities, account, sealed, "service account", account));
  }

  // The identity's own record is written last, after all its accounts. The associated data and the
  // storage key both use the id returned by openIdentity, not the caller's id_text.
  QUARN_ASSIGN_OR_RETURN(std::vector<uint8_t> sealed,
                         sealRecord(enclave_key, record, identityAD(enclave, id), "identity", id));
  return putRecord(*identities, id, sealed, "identity", id);
}

Result<zorvasrv::kms::Policy> readPolicy(tarrow::Tx& tx, std::string_view enclave,
                                         std::string_view name, const key::SecretKey& root_key) {
  QUARN_ASSIGN_OR_RETURN(tarrow::Bucket * bucket, findEnclave(tx, enclave));
  tarrow::Bucket* policies = bucket->NestedBucket(kPolicyBucket);
  std::string_view value;
  if (policies == nullptr || !getValue(*policies, name, &value))
    return missing(tx, kms::kErrPolicyMissing);
  QUARN_ASSIGN_OR_RETURN(key::SecretKey enclave_key, decryptEnclaveKey(*bucket, enclave, root_key));
  zorvasrv::kms::Policy policy;
  // A stored policy that does not decrypt is damage, not a client's bad
  // ciphertext: it is reported as an internal error.
  QUARN_RETURN_IF_ERROR(
      openRecord(enclave_key, value, policyAD(enclave, name), &policy, "policy", name));
  return policy;
}

void listPolicies(tarrow::Tx& tx, std::string_view enclave, std::string_view start,
                  const key::SecretKey& root_key, const Consumer<zorvasrv::kms::Policy>& consume) {
  Entry<zorvasrv::kms::Policy> entry;
  // One entry is reused for the whole listing, so the pointer given to the consumer holds the
  // current policy only until the next one is decoded. On an error the consumer gets a null
  // pointer instead.
  listItems(tx, enclave, kPolicyBucket, "policy", start, root_key, &entry.Value, &entry.Key,
            [&](const Error& err) { return err ? consume(nullptr, err) : consume(&entry, err); });
}

}  // namespace quarn::db
