// Commit is the record of the latest applied change: its sequence number,
// its type code and its encoding. The file keeps only the latest one, under
// "commit" of bucket "cluster", encrypted with the root key.
#ifndef QUARN_INTERNAL_DB_COMMIT_H_
#define QUARN_INTERNAL_DB_COMMIT_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace zorvasrv::kms {
class Commit;
}  // namespace zorvasrv::kms

namespace quarn::tarrow {
class Tx;
}  // namespace quarn::tarrow

namespace quarn::key {
class SecretKey;
}  // namespace quarn::key

namespace quarn::db {

// Shares `bytes` as a commit's change; the bytes are wiped when the last
// copy goes, since a change may carry key material in the clear.
std::shared_ptr<const std::string> sharedChange(std::string bytes);

struct Commit {
  // 0: no change applied yet; the first change gets 1.
  uint64_t N = 0;
  uint32_t Type = 0;
  // The change's encoding, shared by every copy of the commit; never null.
  std::shared_ptr<const std::string> Change = sharedChange(std::string());

  std::string_view change() const { return *Change; }

  void MarshalPB(zorvasrv::kms::Commit* msg) const;
  // Never fails; an empty Change decodes as the empty string.
  Error UnmarshalPB(const zorvasrv::kms::Commit& msg);
};

// Stores `commit` in the write transaction `tx`, encrypted with `root_key`.
Error writeCommit(tarrow::Tx& tx, const Commit& commit, const key::SecretKey& root_key);

}  // namespace quarn::db

#endif  // QUARN_INTERNAL_DB_COMMIT_H_
