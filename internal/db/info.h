// Info is the cluster information record, written once when a database
// file is created and stored under "info" of bucket "cluster", encrypted
// with the root key.
#ifndef QUARN_INTERNAL_DB_INFO_H_
#define QUARN_INTERNAL_DB_INFO_H_

#include <string>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace zorvasrv::kms {
class Info;
}  // namespace zorvasrv::kms

namespace quarn::db {

struct Info {
  // A random version-4 UUID, lower-case 8-4-4-4-12 hexadecimal.
  std::string ID;
  // Build version and commit of the program that created the database.
  std::string Version;
  std::string CommitID;
  Time InitAt;
  // Whether the creating process ran in FIPS 140-3 mode.
  bool FIPS140 = false;

  void MarshalPB(zorvasrv::kms::Info* msg) const;
  Error UnmarshalPB(const zorvasrv::kms::Info& msg);
};

}  // namespace quarn::db

#endif  // QUARN_INTERNAL_DB_INFO_H_
