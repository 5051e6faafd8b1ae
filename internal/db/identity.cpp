/*
 * Stores identities as encrypted records in a nested bucket of their enclave and keeps service
 * accounts linked both ways: the creator lists the account, and the account names its creator.
 * Creation and lookup first turn the caller's text into a canonical storage key, then decrypt the
 * enclave key with the root key and use it to open or seal records. Changes to linked records take
 * several writes, and nothing here undoes an earlier write when a later one fails. A caller that
 * gets an error from a change must therefore discard the transaction.
 */
#include "internal/db/identity.h"

#include <algorithm>
#include <optional>

#include "internal/base/format.h"
#include "internal/db/record.h"
#include "key/secret_key.h"
#include "kms/error.h"
#include "mtls/identity.h"
#include "tarrow/tx.h"

namespace quarn::db {

namespace {

// The values 0 and 1 have names too, but they describe creators and never a stored identity, so
// only 2 and 3 pass. The check runs before a record is written and again before a stored one
// decides access.
bool IsKnownPrivilege(uint32_t privilege) {
  return privilege == kPrivilegeAdmin || privilege == kPrivilegeUser;
}

// The canonical text of the identity `text` names: its storage key. Texts
// that are not identities, and the empty identity, name nothing that can be
// stored.
std::optional<std::string> canonicalIdentity(std::string_view text) {
  // The parsed identity is printed again instead of using `text` itself, so the key depends on the
  // identity and not on how the caller wrote it.
  Result<mtls::Identity> id = mtls::ParseIdentity(text);
  if (!id.ok() || id->IsZero()) return std::nullopt;
  return id->String();
}

Error invalidIdentity(std::string_view field, std::string_view text) {
  return dbError(Error::WithStatus(400, Format("db: invalid %s '%s'", field, text)));
}

// A text that cannot be a key is reported as missing, not as malformed: looking up "h1:nonsense"
// gives the same 404 as an identity that was never stored. Creation answers 400 for the same text.
Result<std::string> lookupKey(std::string_view text) {
  std::optional<std::string> id = canonicalIdentity(text);
  if (!id) return kms::kErrIdentityMissing;
  return *id;
}

// Reads identity `id` of bucket `identities` into `out`; errors name the
// record as `noun`. False when there is no such entry.
Result<bool> loadIdentity(tarrow::Bucket& identities, std::string_view enclave, std::string_view id,
                          const key::SecretKey& enclave_key, std::string_view noun,
                          zorvasrv::kms::Identity* out) {
  std::string_view value;
  // Absence is a plain false, while an entry that is present but does not open is an error.
  // Callers rely on the difference to handle a creator that is gone.
  if (!getValue(identities, id, &value)) return false;
  QUARN_RETURN_IF_ERROR(openRecord(enclave_key, value, identityAD(enclave, id), out, noun, id));
  return true;
}

// Replaces an entry already stored under `id`, which is how a creator's list is updated. A caller
// that must not overwrite has to check for the entry first. `id` is used as given, so it must
// already be canonical.
Error storeIdentity(tarrow::Bucket& identities, std::string_view enclave, std::string_view id,
                    const zorvasrv::kms::Identity& record, const key::SecretKey& enclave_key,
                    std::string_view noun) {
  QUARN_ASSIGN_OR_RETURN(std::vector<uint8_t> sealed,
                         sealRecord(enclave_key, record, identityAD(enclave, id), noun, id));
  return putRecord(identities, id, sealed, noun, id);
}

const Error kErrIdentityExists = Error::WithStatus(409, "identity already exists");

}  // namespace

// Sealing and opening must pass the same enclave and id, so a sealed value moved to another key or
// enclave does not open. Changing the form of this text would make the records already stored
// unreadable.
std::string identityAD(std::string_view enclave, std::string_view id) {
  return join({kEnclaveBucket, enclave, kIdentityBucket, id});
}

Result<OpenedIdentity> openIdentity(tarrow::Bucket& enclave_bucket, std::string_view enclave,
                                    std::string_view id_text, const key::SecretKey& root_key) {
  OpenedIdentity out;
  QUARN_ASSIGN_OR_RETURN(out.id, lookupKey(id_text));
  out.identities = enclave_bucket.NestedBucket(kIdentityBucket);
  std::string_view value;
  // The nested bucket is made when the first identity is created, so a null bucket means the same
  // as a missing entry. Both are reported before the enclave key is decrypted.
  if (out.identities == nullptr || !getValue(*out.identities, out.id, &value))
    return missing(*enclave_bucket.tx(), kms::kErrIdentityMissing);
  // The key is kept in the result so that callers can open related records, such as a creator or a
  // policy, without decrypting it again.
  QUARN_ASSIGN_OR_RETURN(out.enclave_key, decryptEnclaveKey(enclave_bucket, enclave, root_key));
  QUARN_RETURN_IF_ERROR(openRecord(out.enclave_key, value, identityAD(enclave, out.id), &out.record,
                                   "identity", out.id));
  return out;
}

// Rules that need only the arguments run before the store is touched, and their order decides the
// error: privilege 1 requested by a User gives 422, not 403, because the SysAdmin rule comes
// first.
Error createIdentity(tarrow::Tx& tx, std::string_view enclave, std::string_view id_text,
                     uint32_t parent_privilege, const zorvasrv::kms::Identity& identity,
                     const key::SecretKey& root_key) {
  // A change never makes a service account with service accounts of its
  // own; one that does is refused rather than trusted.
  if (identity.isserviceaccount() && identity.serviceaccounts_size() > 0) {
    return dbError(Error::WithStatus(400, "db: service account cannot own service accounts"));
  }
  if (identity.privilege() == kPrivilegeSysAdmin) {
    return Error::WithStatus(422, "cannot create sysadmin within enclave");
  }
  // A SysAdmin may still create ordinary Admins and Users. A parent privilege of 0 passes here,
  // but its service account needs a stored creator below.
  if (parent_privilege == kPrivilegeSysAdmin && identity.isserviceaccount()) {
    return Error::WithStatus(422, "cannot create sysadmin service account within enclave");
  }
  // A User can create nothing but service accounts of User privilege: an ordinary identity, or a
  // service account with privilege 2, is denied.
  if (parent_privilege == kPrivilegeUser &&
      (!identity.isserviceaccount() || identity.privilege() != kPrivilegeUser)) {
    return kms::kErrAccessDenied;
  }
  // Only the defined privileges exist: an identity with any other value
  // would have access that nobody decided on.
  if (!IsKnownPrivilege(identity.privilege()) || parent_privilege > kPrivilegeUser) {
    return kms::kErrAccessDenied;
  }
  const std::optional<std::string> canonical = canonicalIdentity(id_text);
  if (!canonical) return invalidIdentity("identity", id_text);
  const std::string& id = *canonical;
  // An ordinary identity keeps its creator as canonical text, empty for the
  // empty identity; a service account's creator is checked against the
  // store below.
  std::string created_by;
  if (!identity.isserviceaccount()) {
    // The empty identity is accepted as creator here, unlike in canonicalIdentity, and the creator
    // is not looked up in the store.
    Result<mtls::Identity> creator = mtls::ParseIdentity(identity.createdby());
    if (!creator.ok()) return invalidIdentity("identity creator", identity.createdby());
    created_by = creator->String();
  }

  QUARN_ASSIGN_OR_RETURN(tarrow::Bucket * bucket, findEnclave(tx, enclave));
  QUARN_ASSIGN_OR_RETURN(key::SecretKey enclave_key, decryptEnclaveKey(*bucket, enclave, root_key));
  Result<tarrow::Bucket*> created = bucket->CreateBucketIfNotExists(kIdentityBucket);
  if (!created.ok()) {
    return dbError(Errorf("db: failed to create bucket %s: %w", kIdentityBucket, created.error()));
  }
  tarrow::Bucket& identities = **created;
  std::string_view existing;
  // This has to come before the creator's list is changed, so that a repeated creation leaves the
  // list alone. The entry is not decrypted, so even an unreadable one counts as existing.
  if (getValue(identities, id, &existing)) return kErrIdentityExists;

  zorvasrv::kms::Identity record = identity;
  // A list supplied by the caller is dropped; it grows only when service accounts are created with
  // this identity as their creator.
  record.clear_serviceaccounts();
  if (!record.isserviceaccount()) {
    record.set_createdby(created_by);
  } else {
    const std::optional<std::string> parent = canonicalIdentity(identity.createdby());
    if (!parent) return kms::kErrAccessDenied;
    zorvasrv::kms::Identity creator;
    QUARN_ASSIGN_OR_RETURN(
        bool found, loadIdentity(identities, enclave, *parent, enclave_key, "identity", &creator));
    // A service account cannot be a creator, which keeps ownership one level deep and lets
    // deletion work without recursion.
    if (!found || creator.isserviceaccount()) return kms::kErrAccessDenied;
    // A User may leave the account's policy empty or repeat its own: with creator policy "p", both
    // "" and "p" pass and "q" is denied.
    if (parent_privilege == kPrivilegeUser && !record.policy().empty() &&
        record.policy() != creator.policy()) {
      return kms::kErrAccessDenied;
    }
    const auto& listed = creator.serviceaccounts();
    // The list can still name `id` although no entry is stored under it, so the name is added only
    // when absent.
    if (std::find(listed.begin(), listed.end(), id) == listed.end()) {
      creator.add_serviceaccounts(id);
      QUARN_RETURN_IF_ERROR(
          storeIdentity(identities, enclave, *parent, creator, enclave_key, "identity"));
    }
    record.set_createdby(*parent);
  }
  return storeIdentity(identities, enclave, id, record, enclave_key, "identity");
}

// Decrypts and decodes in separate steps because damage at either step still leads to deletion,
// while a readable record of the wrong kind stops the run. Accounts deleted before such a stop
// stay deleted within the transaction.
Error deleteServiceAccounts(tarrow::Bucket& identities, std::string_view enclave,
                            const std::vector<std::string>& accounts,
                            const key::SecretKey& enclave_key) {
  for (const std::string& account : accounts) {
    std::string_view value;
    // A listed name without an entry counts as already deleted.
    if (!getValue(identities, account, &value)) continue;
    const std::string ad = identityAD(enclave, account);
    Result<SecretBuffer> plain = enclave_key.Decrypt(asBytes(value), ad);
    if (!plain.ok()) {
      if (Error err = identities.Delete(account)) {
        return dbError(
            Errorf("db: failed to delete service account %s that could not be decrypted: %w",
                   account, err));
      }
      continue;
    }
    zorvasrv::kms::Identity record;
    if (!record.ParseFromArray(plain->data(), static_cast<int>(plain->size()))) {
      if (Error err = identities.Delete(account)) {
        return dbError(
            Errorf("db: failed to delete service account %s that could not be unmarshaled: %w",
                   account, err));
      }
      continue;
    }
    // An account with a list of its own is refused as well, since deleting it would leave the
    // accounts it lists without their creator.
    if (!record.isserviceaccount() || record.serviceaccounts_size() > 0) {
      return dbError(Errorf(
          "db: failed to delete service account %s: identity is not a service account", account));
    }
    if (Error err = identities.Delete(account)) {
      return dbError(Errorf("db: failed to delete service account %s: %w", account, err));
    }
  }
  return {};
}

Error deleteIdentity(tarrow::Tx& tx, std::string_view enclave, std::string_view id_text,
                     const key::SecretKey& root_key) {
  QUARN_ASSIGN_OR_RETURN(tarrow::Bucket * bucket, findEnclave(tx, enclave));
  QUARN_ASSIGN_OR_RETURN(OpenedIdentity opened, openIdentity(*bucket, enclave, id_text, root_key));
  const std::string& id = opened.id;
  tarrow::Bucket* identities = opened.identities;
  const key::SecretKey& enclave_key = opened.enclave_key;
  const zorvasrv::kms::Identity& record = opened.record;

  if (record.isserviceaccount()) {
    const std::string& parent = record.createdby();
    zorvasrv::kms::Identity creator;
    // An account without a creator, or whose creator is gone, can still be deleted. A creator that
    // is stored but cannot be opened stops the deletion.
    Result<bool> found = parent.empty() ? Result<bool>(false)
                                        : loadIdentity(*identities, enclave, parent, enclave_key,
                                                       "parent identity", &creator);
    if (!found.ok()) return found.error();
    if (*found) {
      auto* list = creator.mutable_serviceaccounts();
      // Every occurrence of `id` is removed, and the creator is written back even if there was
      // none.
      list->erase(std::remove(list->begin(), list->end(), id), list->end());
      QUARN_RETURN_IF_ERROR(
          storeIdentity(*identities, enclave, parent, creator, enclave_key, "parent identity"));
    }
  } else {
    std::vector<std::string> accounts(record.serviceaccounts().begin(),
                                      record.serviceaccounts().end());
    QUARN_RETURN_IF_ERROR(deleteServiceAccounts(*identities, enclave, accounts, enclave_key));
  }
  // The identity goes last, after its links have been dealt with.
  return identities->Delete(id);
}

// Does not check the privilege, so a record holding an unknown value can still be read here while
// readIdentityAndPolicy denies it.
Result<zorvasrv::kms::Identity> readIdentity(tarrow::Tx& tx, std::string_view enclave,
                                             std::string_view id, const key::SecretKey& root_key) {
  QUARN_ASSIGN_OR_RETURN(tarrow::Bucket * bucket, findEnclave(tx, enclave));
  QUARN_ASSIGN_OR_RETURN(OpenedIdentity opened, openIdentity(*bucket, enclave, id, root_key));
  return std::move(opened.record);
}

Result<IdentityAndPolicy> readIdentityAndPolicy(tarrow::Tx& tx, std::string_view enclave,
                                                std::string_view id,
                                                const key::SecretKey& root_key) {
  QUARN_ASSIGN_OR_RETURN(tarrow::Bucket * bucket, findEnclave(tx, enclave));
  QUARN_ASSIGN_OR_RETURN(OpenedIdentity opened, openIdentity(*bucket, enclave, id, root_key));
  IdentityAndPolicy out;
  out.identity = std::move(opened.record);
  // Access is decided by privilege; a stored value that names no privilege
  // gets none rather than passing for one that is not evaluated.
  if (!IsKnownPrivilege(out.identity.privilege())) return kms::kErrAccessDenied;
  // An Admin returns before the policy lookup, so a policy name left on its record cannot cause a
  // 404.
  if (out.identity.privilege() == kPrivilegeAdmin || out.identity.policy().empty()) return out;

  const std::string& name = out.identity.policy();
  tarrow::Bucket* policies = bucket->NestedBucket(kPolicyBucket);
  std::string_view value;
  if (policies == nullptr || !getValue(*policies, name, &value))
    return missing(tx, kms::kErrPolicyMissing);
  zorvasrv::kms::Policy policy;
  // Policies are sealed with the same enclave key but under a path through the policy bucket, so
  // an identity's sealed bytes cannot be opened as a policy.
  QUARN_RETURN_IF_ERROR(openRecord(opened.enclave_key, value,
                                   join({kEnclaveBucket, enclave, kPolicyBucket, name}), &policy,
                                   "policy", name));
  out.policy = std::move(policy);
  return out;
}

// One local entry is refilled for the items of a run, so the consumer must copy what it wants to
// keep. On an error it receives a null entry.
void listIdentities(tarrow::Tx& tx, std::string_view enclave, std::string_view start,
                    const key::SecretKey& root_key,
                    const Consumer<zorvasrv::kms::Identity>& consume) {
  Entry<zorvasrv::kms::Identity> entry;
  listItems(tx, enclave, kIdentityBucket, "identity", start, root_key, &entry.Value, &entry.Key,
            [&](const Error& err) { return err ? consume(nullptr, err) : consume(&entry, err); });
}

}  // namespace quarn::db
