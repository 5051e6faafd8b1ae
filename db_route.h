// dbHandler serves "/v1/db": GET streams a consistent copy of the node's
// database file (gzip-compressed when the caller accepts it) to the
// administrator; PUT replaces the database of a single-node cluster with
// the uploaded file, for the administrator or a peer node.
//
// A restore never puts the working database at risk: the upload is
// written to "kms.db.restore", checked page by page, and opened with the
// configured sealing backends before the old file is touched; the old
// file stays beside the new one until the new one has opened, and is put
// back when it does not.
#ifndef QUARN_DB_ROUTE_H_
#define QUARN_DB_ROUTE_H_

#include <string_view>

#include "internal/api/request.h"

namespace quarn {

class Server;

class dbHandler final : public api::Handler {
 public:
  explicit dbHandler(Server& srv) : srv_(srv) {}
  void ServeAPI(api::Request& req) const override;

  // The files of a restore in the data directory.
  static constexpr std::string_view kDBFile = "kms.db";
  static constexpr std::string_view kRestoreFile = "kms.db.restore";
  static constexpr std::string_view kPreviousFile = "kms.db.previous";

 private:
  void read(api::Request& req) const;
  void write(api::Request& req) const;

  Server& srv_;
};

}  // namespace quarn

#endif  // QUARN_DB_ROUTE_H_
