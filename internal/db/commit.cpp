#include "internal/db/commit.h"

#include "internal/protobuf/db.pb.h"

namespace quarn::db {

void Commit::MarshalPB(zorvasrv::kms::Commit* msg) const {
  msg->set_num(N);
  msg->set_type(Type);
  msg->set_change(Change ? *Change : std::string());
}

Error Commit::UnmarshalPB(const zorvasrv::kms::Commit& msg) {
  N = msg.num();
  Type = msg.type();
  Change = std::make_shared<const std::string>(msg.change());
  return Error();
}

}  // namespace quarn::db
