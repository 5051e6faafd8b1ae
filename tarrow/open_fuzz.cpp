// A database file can come from anywhere: an uploaded backup, a copy made
// while a node joins, a disk that lost pages. Opening any bytes must end in
// a database or an error; the consistency check must finish on any file,
// and a file it passes must be readable and writable without harm.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/testing/fuzz.h"
#include "tarrow/db.h"

namespace {

using quarn::Error;
using quarn::tarrow::Bucket;
using quarn::tarrow::DB;
using quarn::tarrow::Options;
using quarn::tarrow::Tx;

const std::string& Path() {
  static const std::string path = [] {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir != nullptr ? dir : "/tmp") + "/quarn-tarrow-fuzz-" + std::to_string(::getpid()) + ".db";
  }();
  return path;
}

bool WriteFile(const uint8_t* data, size_t size) {
  ::unlink(Path().c_str());
  const int fd = ::open(Path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = ::write(fd, data, size) == static_cast<ssize_t>(size);
  ::close(fd);
  return ok;
}

// Reads every entry of `b` and of the buckets nested in it.
Error Walk(Bucket& b, int depth) {
  if (depth > 64) return Error();
  return b.ForEach([&](std::string_view key, std::optional<std::string_view> value) -> Error {
    if (value) return Error();
    Bucket* nested = b.NestedBucket(key);
    return nested != nullptr ? Walk(*nested, depth + 1) : Error();
  });
}

// Opens the file; a clean check lets the reads and a commit go on.
void Exercise(bool read_only) {
  Options options;
  options.ReadOnly = read_only;
  options.NoSync = true;
  options.NoGrowSync = true;
  options.MaxSize = 64 << 20;  // a hostile page count must not map the machine
  auto db = DB::Open(Path(), 0600, &options);
  if (!db.ok()) return;
  bool clean = false;
  (void)(*db)->View([&](Tx& tx) {
    clean = tx.Check().empty();
    if (clean) {
      (void)tx.ForEach([&](std::string_view, Bucket& b) { return Walk(b, 0); });
    }
    return Error();
  });
  if (clean && !read_only) {
    const Error err = (*db)->Update([](Tx& tx) {
      auto b = tx.CreateBucketIfNotExists("fuzz");
      if (!b.ok()) return b.error();
      return (*b)->Put("key", std::string(100, 'v'));
    });
    (void)err;
    (void)(*db)->View([&](Tx& tx) {
      QUARN_FUZZ_CHECK(tx.Check().empty());
      return Error();
    });
  }
  (void)(*db)->Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 20)) return 0;
  if (!WriteFile(data, size)) return 0;
  Exercise(true);
  Exercise(false);
  ::unlink(Path().c_str());
  return 0;
}

std::vector<std::string> QuarnFuzzSeeds() {
  // A small file with nested buckets, an overflow value and a free list.
  ::unlink(Path().c_str());
  Options options;
  options.PageSize = 4096;
  options.NoSync = true;
  auto db = DB::Open(Path(), 0600, &options);
  if (!db.ok()) return {};
  (void)(*db)->Update([](Tx& tx) {
    auto a = tx.CreateBucket("a");
    if (!a.ok()) return a.error();
    for (int i = 0; i < 40; ++i) (void)(*a)->Put("k" + std::to_string(i), std::string(50, 'x'));
    auto nested = (*a)->CreateBucket("nested");
    if (nested.ok()) (void)(*nested)->Put("n", "v");
    auto big = tx.CreateBucket("big");
    if (big.ok()) (void)(*big)->Put("overflow", std::string(9000, 'o'));
    return Error();
  });
  (void)(*db)->Update([](Tx& tx) {
    Bucket* a = tx.Bucket("a");
    if (a != nullptr) (void)a->Delete("k3");
    return Error();
  });
  (void)(*db)->Close();
  std::string bytes;
  if (FILE* f = std::fopen(Path().c_str(), "rb")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) bytes.append(buf, n);
    std::fclose(f);
  }
  ::unlink(Path().c_str());
  return {bytes};
}
