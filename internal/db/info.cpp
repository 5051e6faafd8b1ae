/*
 * Copies the cluster record to and from its protobuf message field by field, with the creation
 * time split into whole seconds and nanoseconds.
 */
#include "internal/db/info.h"

#include "internal/protobuf/db.pb.h"

namespace quarn::db {

void Info::MarshalPB(zorvasrv::kms::Info* msg) const {
  msg->set_id(ID);
  msg->set_version(Version);
  msg->set_commitid(CommitID);
  msg->mutable_initat()->set_seconds(InitAt.UnixSeconds());
  msg->mutable_initat()->set_nanos(InitAt.Nanosecond());
  msg->set_fips140(FIPS140);
}

Error Info::UnmarshalPB(const zorvasrv::kms::Info& msg) {
  ID = msg.id();
  Version = msg.version();
  CommitID = msg.commitid();
  int64_t nanos = msg.initat().nanos();
  // A nanosecond count outside 0 to 999999999 becomes 0 instead of carrying, so 1000000000 leaves
  // the seconds unchanged.
  if (nanos < 0 || nanos >= 1000000000) nanos = 0;
  InitAt = Time::Unix(msg.initat().seconds(), nanos);
  FIPS140 = msg.fips140();
  return Error();
}

}  // namespace quarn::db
