/*
 * Turns a commit to and from its protobuf message and stores the latest one encrypted. writeCommit
 * puts it under one fixed key, so each commit replaces the one before it.
 */
#include "internal/db/commit.h"

#include "internal/base/secret.h"

#include "internal/db/dblog.h"
#include "internal/db/record.h"
#include "internal/db/sealed.h"
#include "internal/protobuf/db.pb.h"
#include "key/secret_key.h"
#include "tarrow/tarrow.h"

namespace quarn::db {

// The custom deleter does the wiping. The string is created non-const, which is what makes the
// const_cast legal.
std::shared_ptr<const std::string> sharedChange(std::string bytes) {
  return std::shared_ptr<const std::string>(new std::string(std::move(bytes)), [](const std::string* s) {
    SecureWipe(const_cast<char*>(s->data()), s->size());
    delete s;
  });
}

void Commit::MarshalPB(zorvasrv::kms::Commit* msg) const {
  msg->set_num(N);
  msg->set_type(Type);
  // A null Change is written as an empty string.
  msg->set_change(Change ? *Change : std::string());
}

Error Commit::UnmarshalPB(const zorvasrv::kms::Commit& msg) {
  N = msg.num();
  Type = msg.type();
  Change = sharedChange(msg.change());
  return Error();
}

Error writeCommit(tarrow::Tx& tx, const Commit& commit, const key::SecretKey& root_key) {
  auto cluster = tx.CreateBucketIfNotExists(kClusterBucket);
  if (!cluster.ok()) {
    return newError("db: failed to create bucket %s: %w", kClusterBucket, cluster.error());
  }
  zorvasrv::kms::Commit msg;
  commit.MarshalPB(&msg);
  std::string plain;
  if (!msg.SerializeToString(&plain)) {
    return newError("db: failed to marshal commit: %w", Error::New("proto: cannot encode message"));
  }
  // Bucket and key name are bound to the ciphertext, so readCommit must pass the same pair to
  // decrypt it.
  auto sealed = root_key.Encrypt(plain, join({kClusterBucket, kCommitKey}));
  // The commit may carry key material in the clear; wipe the plaintext.
  SecureWipe(plain.data(), plain.size());
  msg.Clear();
  // Checked only after the wipe, so that a failed encryption leaves no plaintext behind either.
  if (!sealed.ok()) return newError("db: failed to encrypt commit: %w", sealed.error());
  Error err = (*cluster)->Put(
      kCommitKey, std::string_view(reinterpret_cast<const char*>(sealed->data()), sealed->size()));
  if (err) return newError("db: failed to store commit: %w", err);
  return Error();
}

}  // namespace quarn::db
