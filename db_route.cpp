#include "db_route.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <thread>

#include "gzip_writer.h"
#include "internal/base/format.h"
#include "internal/base/thread_annotations.h"
#include "internal/cluster/database.h"
#include "internal/cluster/state.h"
#include "internal/db/db.h"
#include "internal/log/logger.h"
#include "internal/pool/pool.h"
#include "internal/sys/file.h"
#include "kms/error.h"
#include "server.h"
#include "tarrow/tarrow.h"

namespace quarn {

namespace {

constexpr int kBackupLevel = 9;
constexpr size_t kCopyBuffer = 524288;
constexpr Duration kVerifyTimeout = Duration::Seconds(3);

std::string joinPath(const std::string& dir, std::string_view name) {
  return (std::filesystem::path(dir) / std::string(name)).string();
}

// Whether one Accept line (taken whole) asks for compression.
bool acceptsGzip(const http::Header& h) {
  for (std::string_view v : h.Values("Accept")) {
    if (v == "*/*" || v == "gzip") return true;
  }
  return false;
}

Error removeIfPresent(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Error::FromErrno("remove", path, errno);
  return Error();
}

// The upload's file: created exclusively, without following a link left
// at its name; closed and removed on every way out.
class RestoreFile {
 public:
  explicit RestoreFile(std::string path) : path_(std::move(path)) {}
  ~RestoreFile() {
    (void)Close();
    (void)removeIfPresent(path_);
  }
  RestoreFile(const RestoreFile&) = delete;
  RestoreFile& operator=(const RestoreFile&) = delete;

  Error Create() {
    // A file left by a restore that never finished is ours to replace;
    // unlink removes a link itself, never its target.
    QUARN_RETURN_IF_ERROR(removeIfPresent(path_));
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd_ < 0) return Error::FromErrno("open", path_, errno);
    return Error();
  }
  Error Write(std::span<const uint8_t> data) {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Error::FromErrno("write", path_, errno);
      }
      data = data.subspan(static_cast<size_t>(n));
    }
    return Error();
  }
  Error Sync() {
    if (::fsync(fd_) != 0) return Error::FromErrno("fsync", path_, errno);
    return Error();
  }
  Error Close() {
    if (fd_ < 0) return Error();
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) return Error::FromErrno("close", path_, errno);
    return Error();
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
};

// Walks every page of the file at `path`, read-only: a damaged or hostile
// file is refused here before anything opens it for writing.
Error checkStore(const std::string& path) {
  tarrow::Options o;
  o.Timeout = kVerifyTimeout;
  o.ReadOnly = true;
  o.OpenFile = [](const std::string& name, int flags, uint32_t mode) {
    return sys::OpenFile(name, flags & ~sys::kCreate, mode);
  };
  Result<std::unique_ptr<tarrow::DB>> store = tarrow::DB::Open(path, 0640, &o);
  if (!store.ok()) return store.error();
  Error err = (*store)->View([](tarrow::Tx& tx) -> Error {
    std::vector<Error> found = tx.Check();
    if (found.empty()) return Error();
    if (found.size() > 3) found.resize(3);
    return Error::Join(std::move(found));
  });
  Error close_err = (*store)->Close();
  return err ? err : close_err;
}

enum class Outcome {
  kRestored,
  kRefused,     // 400: the upload is no usable database; nothing changed
  kFailed,      // 500: the old database serves on
  kCloseServer  // 500: no database is open; the server must stop
};

// Opens the database at its usual place again, with whichever file is
// there, after a step that closed the one in use; false when none opens.
bool reopen(Server& srv, cluster::State& state) REQUIRES(state.lock()) {
  std::unique_ptr<db::DB> opened;
  if (Error err = srv.openDB(Context::Background(), &opened)) {
    log::Errorf("failed to recover by re-opening existing database: %v", err);
    state.db.reset();
    srv.setDatabase(nullptr);
    return false;
  }
  srv.setDatabase(opened.get());
  state.db = cluster::WrapDB(std::move(opened));
  return true;
}

// The restore itself, under the state's write lock.
Outcome restore(api::Request& req, Server& srv, cluster::State& state) REQUIRES(state.lock()) {
  const std::string dir = state.dir;
  const std::string db_path = joinPath(dir, dbHandler::kDBFile);
  const std::string previous = joinPath(dir, dbHandler::kPreviousFile);
  RestoreFile file(joinPath(dir, dbHandler::kRestoreFile));

  if (Error err = file.Create()) {
    log::Errorf("failed to open database: %v", err);
    return Outcome::kFailed;
  }
  {
    pool::ScopedBuffer buf(static_cast<int64_t>(kCopyBuffer));
    buf->resize(kCopyBuffer);
    for (;;) {
      Result<size_t> n = req.Read(reinterpret_cast<char*>(buf->data()), buf->size());
      if (!n.ok()) {
        log::Errorf("failed to copy request body to database: %v", n.error());
        return Outcome::kFailed;
      }
      if (*n == 0) break;
      if (Error err = file.Write(std::span<const uint8_t>(buf->data(), *n))) {
        log::Errorf("failed to copy request body to database: %v", err);
        return Outcome::kFailed;
      }
    }
  }
  if (Error err = file.Sync()) {
    log::Errorf("failed to fsync database: %v", err);
    return Outcome::kFailed;
  }
  if (Error err = file.Close()) {
    log::Errorf("failed to close database: %v", err);
    return Outcome::kFailed;
  }

  // The upload must be a sound state database before anything opens it
  // for writing, and must unseal with this node's backends before the
  // database in use is given up.
  if (Error err = db::Verify(file.path())) {
    log::Errorf("failed to verify database snapshot: %v", err);
    return Outcome::kRefused;
  }
  if (Error err = checkStore(file.path())) {
    log::Errorf("failed to verify database snapshot: %v", err);
    return Outcome::kRefused;
  }
  {
    db::DBOptions opts;
    opts.HSMs = srv.HSMs;
    Result<std::unique_ptr<db::DB>> trial = db::DB::Open(req.context(), file.path(), &opts);
    if (!trial.ok()) {
      log::Errorf("failed to open restored database: %v", trial.error());
      return Outcome::kFailed;
    }
    if (Error err = (*trial)->Close()) {
      log::Errorf("failed to open restored database: %v", err);
      return Outcome::kFailed;
    }
  }

  if (state.db) {
    if (Error err = state.db->Close()) {
      log::Errorf("failed to close database: %v", err);
      return reopen(srv, state) ? Outcome::kFailed : Outcome::kCloseServer;
    }
  }
  state.db.reset();
  srv.setDatabase(nullptr);

  // The old file keeps a second name until the new one has opened.
  Error err = removeIfPresent(previous);
  if (!err && ::link(db_path.c_str(), previous.c_str()) != 0) err = Error::FromErrno("link", previous, errno);
  if (!err && ::rename(file.path().c_str(), db_path.c_str()) != 0) {
    err = Error::FromErrno("rename", db_path, errno);
    (void)removeIfPresent(previous);
  }
  if (!err) err = sys::SyncParentDir(db_path);
  if (err) {
    log::Errorf("failed to replace database: %v", err);
    if (::access(previous.c_str(), F_OK) == 0) (void)::rename(previous.c_str(), db_path.c_str());
    return reopen(srv, state) ? Outcome::kFailed : Outcome::kCloseServer;
  }

  std::unique_ptr<db::DB> opened;
  if (Error open_err = srv.openDB(req.context(), &opened)) {
    log::Errorf("failed to open restored database: %v", open_err);
    if (::rename(previous.c_str(), db_path.c_str()) != 0) {
      log::Errorf("failed to replace database: %v", Error::FromErrno("rename", db_path, errno));
      return Outcome::kCloseServer;
    }
    (void)sys::SyncParentDir(db_path);
    return reopen(srv, state) ? Outcome::kFailed : Outcome::kCloseServer;
  }
  srv.setDatabase(opened.get());
  state.db = cluster::WrapDB(std::move(opened));
  if (Error rm = removeIfPresent(previous)) log::Warnf("failed to remove the replaced database: %v", rm);
  (void)sys::SyncParentDir(db_path);
  return Outcome::kRestored;
}

}  // namespace

void dbHandler::ServeAPI(api::Request& req) const {
  const std::string& m = req.method();
  if (m == "GET") {
    if (req.identity != srv_.admin()) {
      (void)req.Error(kms::kErrAccessDenied);
      return;
    }
    return read(req);
  }
  if (m == "PUT") {
    if (req.identity != srv_.admin() && !srv_.isPeer(req.identity)) {
      (void)req.Error(kms::kErrAccessDenied);
      return;
    }
    return write(req);
  }
  req.response().header().Set("Allow", "GET, PUT");
  (void)req.Failf(405, "invalid HTTP method '%s' for route", m);
}

void dbHandler::read(api::Request& req) const {
  metrics::ResponseWriter& w = req.response();
  w.header().Set("Content-Type", "application/octet-stream");
  std::unique_ptr<GzipWriter> gz;
  if (acceptsGzip(req.header())) {
    w.header().Set("Content-Encoding", "gzip");
    gz = std::make_unique<GzipWriter>([&w](std::string_view data) { return w.Write(data); }, kBackupLevel);
  }
  Error err;
  {
    cluster::State& state = srv_.state();
    cluster::StateReadLock l(&state.lock());
    if (!state.db) {
      err = Error::New("no database is open");
    } else {
      Result<uint64_t> n = state.db->WriteTo([&](std::span<const uint8_t> p) -> Error {
        std::string_view data(reinterpret_cast<const char*>(p.data()), p.size());
        return gz ? gz->Write(data) : w.Write(data);
      });
      if (!n.ok()) err = n.error();
    }
  }
  if (!err && gz) err = gz->Close();
  if (err) {
    log::Errorf("failed to generate database snapshot: %v", err);
    // The copy stopped midway: the client must see a failed transfer, not
    // a short file that ends like a complete one.
    w.Abort();
  }
}

void dbHandler::write(api::Request& req) const {
  cluster::State& state = srv_.state();
  Outcome outcome = Outcome::kFailed;
  {
    cluster::StateWriteLock l(&state.lock());
    if (state.cluster.size() > 1) {
      (void)req.FailText(422, "only single-node clusters accept state to restore");
      return;
    }
    outcome = restore(req, srv_, state);
  }

  switch (outcome) {
    case Outcome::kRestored:
      (void)req.Reply(200, {});
      return;
    case Outcome::kRefused:
      (void)req.FailText(400, "failed to restore state: not a valid database file");
      return;
    case Outcome::kFailed:
      (void)req.FailText(500, "failed to restore state");
      return;
    case Outcome::kCloseServer:
      (void)req.FailText(500, "failed to restore state");
      // Closing waits for the requests in flight, this one included: it
      // runs beside the handler, after the state's lock is released.
      std::thread([srv = &srv_] { (void)srv->Close(); }).detach();
      return;
  }
}

}  // namespace quarn
