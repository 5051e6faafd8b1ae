// The tar writer against Python's tarfile reader and GNU tar, and the gzip
// writer against zlib: members, sizes, modes, times with their fraction,
// padding, and the refusals that keep an archive well-formed.
#include "tar_writer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "debug_routes_testing.h"
#include "gzip_writer.h"

namespace quarn {
namespace {

using servertest::TempDir;

// Covers a plain member, one with a fractional time and an empty one, so that each header after
// the first depends on the padding before it.
TEST(TarWriter, PythonAndGNUTarReadTheArchive) {
  std::string archive;
  TarWriter tw([&archive](std::string_view d) {
    archive.append(d);
    return Error();
  });
  const Time t = Time::Unix(1700000000, 250000000);
  ASSERT_TRUE(tw.WriteHeader({.name = "plain.txt", .size = 5, .mode = 0644, .mtime = Time::Unix(1700000000)}).ok());
  ASSERT_TRUE(tw.Write("he").ok());
  ASSERT_TRUE(tw.Write("llo").ok());
  // 1000 bytes are no multiple of 512: without 24 bytes of padding the next header would start off
  // a block boundary.
  const std::string big(1000, 'b');
  ASSERT_TRUE(tw.WriteHeader({.name = "pax.bin", .size = 1000, .mode = 0644, .mtime = t, .pax = true}).ok());
  ASSERT_TRUE(tw.Write(big).ok());
  // A member of size 0 owes nothing, so Close may follow its header directly.
  ASSERT_TRUE(tw.WriteHeader({.name = "empty", .size = 0, .mode = 0600, .mtime = t, .pax = true}).ok());
  ASSERT_TRUE(tw.Close().ok());
  EXPECT_EQ(archive.size() % 512, 0u);

  TempDir dir;
  const std::string path = (dir.path() / "a.tar").string();
  std::ofstream(path, std::ios::binary) << archive;
  auto [out, rc] = servertest::Run(
      "python3 -c 'import tarfile,sys\n"
      "for m in tarfile.open(sys.argv[1]):\n"
      "  print(m.name, m.size, oct(m.mode), repr(m.mtime), m.isreg())' " +
      path);
  ASSERT_EQ(rc, 0) << out;
  // The plain member prints a whole number; the extended record makes the reader report a float
  // with the quarter second.
  EXPECT_EQ(out,
            "plain.txt 5 0o644 1700000000 True\n"
            "pax.bin 1000 0o644 1700000000.25 True\n"
            "empty 0 0o600 1700000000.25 True\n");
  std::tie(out, rc) = servertest::Run("tar -xOf " + path + " plain.txt pax.bin");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out, "hello" + big);
}

TEST(TarWriter, RefusesWhatWouldBreakTheArchive) {
  std::string archive;
  TarWriter tw([&archive](std::string_view d) {
    archive.append(d);
    return Error();
  });
  // One byte over the name limit. Neither this refusal nor the next is sticky, which lets the
  // header after them succeed.
  EXPECT_FALSE(tw.WriteHeader({.name = std::string(101, 'n'), .size = 1}).ok());
  EXPECT_FALSE(tw.WriteHeader({.name = "", .size = 1}).ok());
  ASSERT_TRUE(tw.WriteHeader({.name = "a", .size = 2}).ok());
  EXPECT_FALSE(tw.Write("abc").ok());  // longer than declared
  // The refused three bytes were not counted, so one of the two declared bytes is still owed at
  // Close.
  ASSERT_TRUE(tw.Write("a").ok());
  EXPECT_FALSE(tw.Close().ok());  // one byte short
}

TEST(TarWriter, SinkFailureIsSticky) {
  int calls = 0;
  TarWriter tw([&calls](std::string_view) {
    ++calls;
    return Error::New("broken pipe");
  });
  EXPECT_FALSE(tw.WriteHeader({.name = "a", .size = 1}).ok());
  EXPECT_FALSE(tw.Write("a").ok());
  EXPECT_FALSE(tw.Close().ok());
  // The header block reached the sink once; Write and Close returned the stored error without
  // calling it again.
  EXPECT_EQ(calls, 1);
}

TEST(GzipWriter, OnlyCloseEndsTheStream) {
  std::string out;
  GzipWriter gz(
      [&out](std::string_view d) {
        out.append(d);
        return Error();
      },
      9);
  std::string data;
  // The product peaks at 99999 * 7919 = 791892081, which fits a 32-bit int.
  for (int i = 0; i < 100000; ++i) data += std::to_string(i * 7919 % 1000003);
  ASSERT_TRUE(gz.Write(data).ok());
  EXPECT_FALSE(servertest::Gunzip(out).has_value());  // no trailer yet
  ASSERT_TRUE(gz.Close().ok());
  std::optional<std::string> back = servertest::Gunzip(out);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(*back == data);
  // Ten digit symbols need about 3.3 bits apiece instead of 8, so coding them well gets below half
  // the size.
  EXPECT_LT(out.size(), data.size() / 2);
}

}  // namespace
}  // namespace quarn
