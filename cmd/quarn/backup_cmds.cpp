// backup and restore: a server's database file downloaded into a local
// file (gzip-compressed by default) and uploaded again to one server.
//
// A backup is written to a temporary file beside its target and renamed
// over it only once the whole stream arrived and the file is synced, so a
// broken transfer never leaves a cut-off backup under the target's name and
// never destroys the file it would have replaced.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "cmd/quarn/command_flags.h"
#include "cmd/quarn/commands.h"
#include "cmd/quarn/ops_commands.h"
#include "cmd/quarn/progress.h"
#include "cmd/quarn/term.h"
#include "gzip_writer.h"
#include "kms/node.h"
#include "kms/stream.h"

namespace quarn::cli {

namespace {

constexpr std::string_view kBackupUsage =
    "Usage:\n"
    "    quarn backup [-k] [-a KEY] [--force] [--compress TYPE] [FILE]\n"
    "\n"
    "Options:\n"
    QUARN_USAGE_API_KEY
    "        --force                 Overwrites the backup file, if it exists.\n"
    "        --compress TYPE         Compress the backup file. Defaults to gzip.\n"
    "                                Use '--compress off' to disable compression.\n"
    QUARN_USAGE_INSECURE;

constexpr std::string_view kRestoreUsage =
    "\n"
    "    quarn restore [-k] [-a KEY] [HOST[:PORT]] [FILE]\n"
    "\n"
    "Options:\n"
    QUARN_USAGE_API_KEY
    QUARN_USAGE_INSECURE;

// zlib's default level.
constexpr int kGzipDefaultLevel = -1;

// Builds the name from local time, with fixed-width fields so that names sort by time. 5 March
// 2026, 07:08:09 gives "2026-03-05_070809_kms.db", plus ".gz" when compressed. tm_year counts from
// 1900 and tm_mon from 0, hence the two additions.
std::string DefaultBackupName(bool gzip) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  std::string name = Format("%04d-%02d-%02d_%02d%02d%02d_kms.db", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                            tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (gzip) name += ".gz";
  return name;
}

// One write may take only part of the data, so the loop drops what was taken and writes the rest.
// Empty data succeeds without a system call. `path` serves only for the error text.
Error WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::FromErrno("write", path, errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

// The temporary file of a backup, removed unless Commit renamed it.
class PendingFile {
 public:
  explicit PendingFile(std::string target) : target_(std::move(target)) {}
  ~PendingFile() { Abandon(); }

  // Creates the file beside the target.
  Error Create() {
    // The temporary file must share the target's folder, because a rename cannot cross file
    // systems. "/var/b/out.db" gives "/var/b/.out.db.tmp-XXXXXX", and a bare "out.db" gives
    // ".out.db.tmp-XXXXXX" in the working directory.
    const size_t slash = target_.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : target_.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? target_ : target_.substr(slash + 1);
    temp_ = dir + "." + base + ".tmp-XXXXXX";
    // mkostemp replaces the X's inside temp_ itself, so from here on temp_ holds the real name
    // that Commit and Abandon use.
    fd_ = ::mkostemp(temp_.data(), O_CLOEXEC);
    if (fd_ < 0) {
      const int saved = errno;
      // No file was created, so the name is cleared to keep Abandon from unlinking anything. errno
      // was saved first because later calls may change it.
      temp_.clear();
      return Error::FromErrno("open", target_, saved);
    }
    // mkostemp creates the file with mode 0600. fchmod is not subject to the umask, so the
    // finished backup has exactly 0644.
    if (::fchmod(fd_, 0644) != 0) return Error::FromErrno("chmod", temp_, errno);
    return Error();
  }
  int fd() const { return fd_; }
  const std::string& temp() const { return temp_; }

  // Syncs, closes and renames the file over the target (without `replace`
  // only when no file of that name has appeared meanwhile).
  Error Commit(bool replace) {
    // The data must reach the disk before the rename. Otherwise a crash could leave the target's
    // name on a file with missing content.
    if (::fsync(fd_) != 0) return Error::FromErrno("sync", temp_, errno);
    const int fd = fd_;
    // Cleared before close, so that a later Abandon cannot close the same descriptor number twice,
    // even when close reports an error.
    fd_ = -1;
    if (::close(fd) != 0) return Error::FromErrno("close", temp_, errno);
    if (replace) {
      if (::rename(temp_.c_str(), target_.c_str()) != 0) return Error::FromErrno("rename", target_, errno);
    } else {
      // Checking and renaming are one atomic step here. A file created under the target's name
      // during the download makes this fail with EEXIST instead of being overwritten.
      if (::renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE) != 0) {
        // A file system without the flag: a hard link refuses an existing
        // name the same way.
        if (errno != EINVAL && errno != ENOSYS) return Error::FromErrno("open", target_, errno);
        // After the link both names refer to the same file, so removing the temporary name leaves
        // the backup under the target's name.
        if (::link(temp_.c_str(), target_.c_str()) != 0) return Error::FromErrno("open", target_, errno);
        ::unlink(temp_.c_str());
      }
    }
    // The temporary name is gone, and clearing it tells the destructor that nothing is left to
    // remove.
    temp_.clear();
    SyncDir();
    return Error();
  }

  // May be called repeatedly, and after a successful Commit it does nothing, since both fields are
  // reset as they are used up.
  void Abandon() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temp_.empty()) ::unlink(temp_.c_str());
    temp_.clear();
  }

 private:
  // So that the rename outlasts a crash; a failure only weakens that.
  void SyncDir() {
    const size_t slash = target_.rfind('/');
    // "out.db" syncs ".", "/out.db" syncs "/", and "/var/b/out.db" syncs "/var/b".
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : target_.substr(0, slash));
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
  }

  std::string target_;
  // Empty whenever there is no temporary file to remove.
  std::string temp_;
  // -1 whenever no descriptor is open.
  int fd_ = -1;
};

// The file's content as it goes out, counted for the progress line.
class CountingBody final : public kms::BodyStream {
 public:
  CountingBody(kms::BodyStream* body, TransferProgress* progress) : body_(body), progress_(progress) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    Result<size_t> n = body_->Read(buf);
    // Only successful reads are counted. The end of the stream comes as an error and passes
    // through unchanged.
    if (n.ok()) progress_->Add(static_cast<int64_t>(*n));
    return n;
  }
  Error Close() override { return body_->Close(); }

 private:
  // Both pointers are borrowed, so the body and the progress object must outlive this wrapper.
  kms::BodyStream* body_;
  TransferProgress* progress_;
};

// Whether the file begins with a gzip header.
Result<bool> IsGzip(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno("open", path, errno);
  uint8_t head[10];
  size_t got = 0;
  // Reads may return fewer bytes than asked for, so the loop goes on until ten have arrived or the
  // file ends.
  while (got < sizeof head) {
    ssize_t n = ::read(fd, head + got, sizeof head - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  // Ten bytes is the fixed part of a gzip header: two magic bytes, then the method, where 8 is
  // deflate. A shorter file counts as not compressed.
  return got == sizeof head && head[0] == 0x1f && head[1] == 0x8b && head[2] == 8;
}

}  // namespace

void backup(const std::string& name, const std::vector<std::string>& args) {
  bool force = false;
  std::string compress = "gzip";
  ClientCommandFlags flags(name, kBackupUsage);
  flags.Bool(&force, "force", 0, "Overwrites the backup file, if it exists");
  flags.String(&compress, "compress", 0, "Compress the backup file");
  if (flags.ParseOrHelp(args)) return;
  if (flags.NArg() > 1) Exit("too many arguments");
  if (compress != "off" && compress != "gzip") Exitf("compression type '%s' is not supported", compress);
  const bool gzip = compress == "gzip";
  const std::string file = flags.NArg() == 1 ? flags.Args()[0] : DefaultBackupName(gzip);

  InterruptWatch watch;
  auto client = flags.NewClient();
  // The download is opened before any local file is touched, so a refused request leaves the
  // folder as it was.
  auto download = client->ReadDB(watch.ctx(), {});
  if (!download.ok()) Exitf("failed to download database backup: %v", download.error());

  struct stat st;
  // An early refusal that spares the whole transfer; Commit tests again at the end. lstat does not
  // follow links, so a dangling symbolic link also counts as existing.
  if (!force && ::lstat(file.c_str(), &st) == 0) {
    Exitf("failed to create database backup: %v", Error::FromErrno("open", file, EEXIST));
  }
  PendingFile out(file);
  if (Error err = out.Create()) Exitf("failed to create database backup: %v", err);

  const int fd = out.fd();
  const std::string& temp = out.temp();
  // Compressed output goes through the same WriteAll as plain output. With compression off the
  // writer is created but gets no data.
  GzipWriter zip([&](std::string_view data) { return WriteAll(fd, data, temp); }, kGzipDefaultLevel);
  TransferProgress progress("Downloading", -1, isTerm());
  std::vector<uint8_t> buf(64 << 10);
  for (;;) {
    Result<size_t> n = (*download)->Read(buf);
    // The end of the stream arrives as kErrEOF, the one error that means success. Any other error
    // drops the partial file.
    if (!n.ok() && Is(n.error(), kms::kErrEOF)) break;
    Error err = n.ok() ? Error() : n.error();
    if (!err) {
      const std::string_view chunk(reinterpret_cast<const char*>(buf.data()), *n);
      err = gzip ? zip.Write(chunk) : WriteAll(fd, chunk, temp);
      // Counts bytes as received, before compression, so the figure can exceed the size of the
      // finished file.
      progress.Add(static_cast<int64_t>(*n));
    }
    if (err) {
      progress.Done();
      // Exitf does not return, so the temporary file is removed explicitly instead of leaving it
      // to the destructor.
      out.Abandon();
      Exitf("failed to create database backup: %v", err);
    }
  }
  progress.Done();
  if (gzip) {
    // Closing writes the remaining compressed data and the gzip trailer to the descriptor, so it
    // has to come before Commit syncs and closes that descriptor.
    if (Error err = zip.Close()) {
      out.Abandon();
      Exit(err);
    }
  }
  // With --force an existing target is replaced; without it Commit refuses one.
  if (Error err = out.Commit(force)) {
    out.Abandon();
    Exit(err);
  }
  if (Error err = termOut().Write(Format("Successfully created database backup: '%s'\n", file))) Exit(err);
  (void)(*download)->Close();
}

void restore(const std::string& name, const std::vector<std::string>& args) {
  ClientCommandFlags flags(name, kRestoreUsage);
  if (flags.ParseOrHelp(args)) return;
  if (flags.NArg() == 0) Exit("no host provided");
  if (flags.NArg() == 1) Exit("no snapshot provided");
  if (flags.NArg() > 2) Exit("too many arguments");
  const std::string& host = flags.Args()[0];
  const std::string& path = flags.Args()[1];

  // The format is decided by content, not by file name. This check and the open below run before a
  // client is made, so a missing file is reported without contacting the server.
  Result<bool> gzip = IsGzip(path);
  if (!gzip.ok()) Exit(gzip.error());
  auto file = kms::FileBody::Open(path);
  if (!file.ok()) Exit(file.error());
  TransferProgress progress("Uploading", (*file)->Size(), isTerm());
  // Counting sits directly on the file, below the decompression. The progress therefore counts
  // bytes of the file on disk and matches the total from Size(), also for a compressed backup.
  CountingBody counted(file->get(), &progress);
  std::unique_ptr<kms::GzipReadCloser> unzip;
  kms::BodyStream* body = &counted;
  if (*gzip) {
    // WriteDB then pulls from unzip, unzip from counted, and counted from the file, so the server
    // receives the plain database in either case.
    unzip = std::make_unique<kms::GzipReadCloser>(&counted);
    body = unzip.get();
  }

  InterruptWatch watch;
  auto client = flags.NewClient();
  Error err = client->WriteDB(watch.ctx(), {.host = host, .body = body});
  // Runs before the error check, so the progress is finished on both outcomes.
  progress.Done();
  if (err) Exitf("failed to restore database backup: %v", err);
  if (unzip) (void)unzip->Close();
  (void)(*file)->Close();
}

}  // namespace quarn::cli
