// backup and restore against a real single-node server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <zlib.h>

#include "cmd/quarn/node_test_util.h"

namespace quarn::cli::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

// The casts matter where char is signed: 0x8b would then be a negative value and never equal the
// constant.
bool IsGzipText(const std::string& s) { return s.size() > 10 && uint8_t(s[0]) == 0x1f && uint8_t(s[1]) == 0x8b; }

std::string Gunzip(const std::string& in) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of its own
  // format.
  EXPECT_EQ(inflateInit2(&zs, 16 + MAX_WBITS), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[16384];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    // avail_out is the room left over, so the difference is what this round produced.
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  // A cut-off input ends the loop with a code other than Z_STREAM_END, so this also proves that
  // the stream is complete.
  EXPECT_EQ(rc, Z_STREAM_END);
  inflateEnd(&zs);
  return out;
}

// Hidden names are kept on purpose: a leftover ".out.db.tmp-..." has to show up in the
// comparisons. The order is whatever readdir gives, and a folder that cannot be opened yields an
// empty list.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    }
    ::closedir(d);
  }
  return names;
}

class BackupTest : public NodeTest {
 protected:
  // Runs the command inside `dir` with the node's environment, so the relative file names in the
  // tests land in the temporary folder.
  RunOptions In(const TempDir& dir) const {
    RunOptions o = node_->Env();
    o.dir = dir.path();
    return o;
  }
};

TEST_F(BackupTest, BackupNeverClobbersAndRestoresEitherForm) {
  TempDir dir;
  RunResult first = RunQuarn({"backup", "out.db"}, In(dir));
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "Successfully created database backup: 'out.db'\n");
  EXPECT_EQ(first.err, "");  // no progress off the terminal
  const std::string zipped = ReadFile(dir.Path("out.db"));
  ASSERT_TRUE(IsGzipText(zipped));
  struct stat st;
  ASSERT_EQ(::stat(dir.Path("out.db").c_str(), &st), 0);
  // The temporary file starts out with mode 0600, so this checks that the mode was widened before
  // the rename.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // An existing file stays as it was without --force.
  WriteFile(dir.Path("out.db"), "keep me");
  RunResult again = RunQuarn({"backup", "out.db"}, In(dir));
  EXPECT_EQ(again.status, 1);
  EXPECT_THAT(again.err, StartsWith("Error: failed to create database backup: "));
  // Comes from the system's text for EEXIST.
  EXPECT_THAT(again.err, HasSubstr("exists"));
  EXPECT_EQ(ReadFile(dir.Path("out.db")), "keep me");

  RunResult forced = RunQuarn({"backup", "--force", "--compress", "off", "out.db"}, In(dir));
  ASSERT_EQ(forced.status, 0) << forced.err;
  const std::string plain = ReadFile(dir.Path("out.db"));
  EXPECT_FALSE(IsGzipText(plain));
  // The two files come from separate downloads, and only their lengths are compared.
  EXPECT_EQ(Gunzip(zipped).size(), plain.size());
  EXPECT_THAT(Names(dir.path()), ::testing::ElementsAre("out.db"));  // no temporary file left

  // Both forms restore; success prints nothing.
  WriteFile(dir.Path("z.db.gz"), zipped);
  // By now out.db holds the plain form, so the loop covers one compressed and one uncompressed
  // upload.
  for (const char* f : {"z.db.gz", "out.db"}) {
    RunResult r = RunQuarn({"restore", node_->addr(), f}, In(dir));
    EXPECT_EQ(r.status, 0) << f << ": " << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
  // The node serves on after the restores.
  RunResult after = RunQuarn({"backup", "after.db"}, In(dir));
  EXPECT_EQ(after.status, 0) << after.err;
}

TEST_F(BackupTest, DefaultNames) {
  TempDir dir;
  RunResult zipped = RunQuarn({"backup"}, In(dir));
  ASSERT_EQ(zipped.status, 0) << zipped.err;
  RunResult plain = RunQuarn({"backup", "--compress", "off"}, In(dir));
  ASSERT_EQ(plain.status, 0) << plain.err;
  std::vector<std::string> names = Names(dir.path());
  // The two runs cannot collide even within the same second, because only the first name ends in
  // ".gz".
  ASSERT_EQ(names.size(), 2u);
  // The plain backup first, whichever second each name carries.
  if (names[0].ends_with(".gz")) std::swap(names[0], names[1]);
  const std::string stamp = "[0-9]{4}-[0-9]{2}-[0-9]{2}_[0-9]{6}_kms\\.db";
  // MatchesRegex has to match the whole string, so this pattern rejects the ".gz" name.
  EXPECT_THAT(names[0], MatchesRegex(stamp));
  EXPECT_THAT(names[1], MatchesRegex(stamp + "\\.gz"));
  EXPECT_TRUE(IsGzipText(ReadFile(dir.Path(names[1]))));
}

// A transfer that breaks midway, here because the file may not grow, leaves
// the earlier file of that name untouched, also with --force.
TEST_F(BackupTest, BrokenTransferKeepsTheTarget) {
  TempDir dir;
  WriteFile(dir.Path("out.db"), "the earlier backup");
  struct rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  struct rlimit small = old;
  // Only the soft limit is lowered; the hard limit stays, so the process may raise it back
  // afterwards. The earlier file is written before the limit applies.
  small.rlim_cur = 512;
  // Without this the signal's default action would kill the child before it could report an error.
  // An ignored signal stays ignored across exec, and so does the resource limit.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);  // writes fail with EFBIG in the child
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The first write stops short at 512 bytes, and WriteAll's next attempt fails with EFBIG.
  // Uncompressed data fails inside the copy loop, which adds the prefix expected below; errors
  // from closing the gzip stream or from Commit are printed without it.
  RunResult r = RunQuarn({"backup", "--force", "--compress", "off", "out.db"}, In(dir));
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, StartsWith("Error: failed to create database backup: write "));
  EXPECT_EQ(ReadFile(dir.Path("out.db")), "the earlier backup");
  // The failed run must also have removed its temporary file, which lay in this same folder.
  EXPECT_THAT(Names(dir.path()), ::testing::ElementsAre("out.db"));
}

TEST_F(BackupTest, ProgressOnlyOnATerminal) {
  TempDir dir;
  RunOptions term = In(dir);
  term.terminal = true;
  RunResult r = RunQuarn({"backup", "out.db"}, term);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("Downloading "));
  EXPECT_THAT(r.out, HasSubstr("/s"));
  EXPECT_THAT(r.out, HasSubstr("Successfully created database backup: 'out.db'\n"));

  // Uploads the file that the first run left in the folder, so this part depends on that backup
  // having succeeded.
  RunResult up = RunQuarn({"restore", node_->addr(), "out.db"}, term);
  EXPECT_EQ(up.status, 0) << up.out;
  EXPECT_THAT(up.out, HasSubstr("Uploading "));
}

TEST_F(BackupTest, Errors) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"backup", "a", "b"}, "Error: too many arguments\n"},
      {{"backup", "--compress", "GZIP"}, "Error: compression type 'GZIP' is not supported\n"},
      {{"restore"}, "Error: no host provided\n"},
      {{"restore", node_->addr()}, "Error: no snapshot provided\n"},
      {{"restore", node_->addr(), "a", "b"}, "Error: too many arguments\n"},
      {{"restore", node_->addr(), "missing.db"}, "Error: open missing.db: "},
  };
  for (const Case& c : cases) {
    RunResult r = RunQuarn(c.args, In(dir));
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_THAT(r.err, StartsWith(c.err));
  }
  // None of the cases above may leave a file behind, not even the backup calls with bad arguments.
  EXPECT_TRUE(Names(dir.path()).empty());

  // A refused download creates no file.
  RunOptions bad = In(dir);
  // Nothing is expected to listen on this port, so the client is created but its request fails.
  bad.env["ZORVA_KMS_SERVER"] = "127.0.0.1:" + std::to_string(FreePort());
  RunResult r = RunQuarn({"backup", "out.db"}, bad);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, StartsWith("Error: failed to download database backup: "));
  EXPECT_TRUE(Names(dir.path()).empty());

  // A file that is no database is the server's to refuse.
  WriteFile(dir.Path("junk"), "not a database");
  // The content has no gzip header, so it is uploaded unchanged and the refusal comes back through
  // WriteDB.
  RunResult junk = RunQuarn({"restore", node_->addr(), "junk"}, In(dir));
  EXPECT_EQ(junk.status, 1);
  EXPECT_THAT(junk.err, StartsWith("Error: failed to restore database backup: "));
}

}  // namespace
}  // namespace quarn::cli::testing
