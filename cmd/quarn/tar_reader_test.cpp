// TarReader against archives of our own tar writer and of GNU tar.
#include "cmd/quarn/tar_reader.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "cmd/quarn/run_test_util.h"
#include "tar_writer.h"

namespace quarn::cli {
namespace {

// The returned source keeps a reference to data and the pointer pos, so both must outlive it. Once
// pos reaches the end it returns 0, which the reader takes as the end of the stream.
TarReader::Source FromString(const std::string& data, size_t* pos) {
  return [&data, pos](std::span<uint8_t> buf) -> Result<size_t> {
    const size_t n = std::min(buf.size(), data.size() - *pos);
    std::memcpy(buf.data(), data.data() + *pos, n);
    *pos += n;
    return n;
  };
}

// On failure err is set and the entries completed so far are returned. An entry is added only
// after its content has been read to the end, so one that is cut off does not appear.
std::vector<std::pair<std::string, std::string>> ReadAll(const std::string& archive, Error* err) {
  size_t pos = 0;
  TarReader tar(FromString(archive, &pos));
  std::vector<std::pair<std::string, std::string>> out;
  for (;;) {
    auto e = tar.Next();
    if (!e.ok()) {
      *err = e.error();
      return out;
    }
    if (!*e) return out;
    std::string content;
    uint8_t buf[7];  // small, so reads cross block boundaries
    for (;;) {
      auto n = tar.Read(buf);
      if (!n.ok()) {
        *err = n.error();
        return out;
      }
      if (*n == 0) break;
      content.append(reinterpret_cast<char*>(buf), *n);
    }
    out.emplace_back((*e)->name, content);
  }
}

TEST(TarReaderTest, ReadsOurArchives) {
  std::string archive;
  TarWriter w([&](std::string_view d) {
    archive.append(d);
    return Error();
  });
  // 1500 bytes span three blocks and leave 36 bytes of padding, so the next header is found only
  // if the padding is skipped.
  const std::string big(1500, 'x');
  ASSERT_FALSE(w.WriteHeader({.name = "cpu.pprof", .size = static_cast<int64_t>(big.size()), .mtime = Time::Now()}));
  ASSERT_FALSE(w.Write(big));
  ASSERT_FALSE(w.WriteHeader({.name = "empty", .size = 0, .mtime = Time::Now(), .pax = true}));
  ASSERT_FALSE(w.WriteHeader({.name = "../evil", .size = 3, .mtime = Time::Now()}));
  ASSERT_FALSE(w.Write("abc"));
  ASSERT_FALSE(w.Close());

  Error err;
  auto entries = ReadAll(archive, &err);
  EXPECT_FALSE(err) << err.message();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0], std::make_pair(std::string("cpu.pprof"), big));
  EXPECT_EQ(entries[1], std::make_pair(std::string("empty"), std::string()));
  // Names come as they are; the caller decides what it writes.
  EXPECT_EQ(entries[2], std::make_pair(std::string("../evil"), std::string("abc")));

  // Cut inside the content, or a header with a wrong checksum.
  Error cut;
  // 700 bytes hold the 512-byte header and only 188 of the 1500 content bytes.
  ReadAll(archive.substr(0, 700), &cut);
  EXPECT_EQ(cut.message(), "tar: unexpected end of archive");
  std::string bad = archive;
  // Changing the first byte of the name lowers the byte sum by 11, while the stored checksum stays
  // the same.
  bad[0] = 'X';
  Error sum;
  EXPECT_TRUE(ReadAll(bad, &sum).empty());
  EXPECT_EQ(sum.message(), "tar: invalid header checksum");
}

TEST(TarReaderTest, ReadsGNUTarLongNames) {
  testing::TempDir dir;
  // 150 characters do not fit the 100-byte name field, so GNU tar puts the name in an "L" record
  // before the entry.
  const std::string name(150, 'n');
  testing::WriteFile(dir.Path(name), "long");
  const std::string cmd = "cd " + dir.path() + " && tar --format=gnu -cf a.tar " + name + " 2>/dev/null";
  // A failing command skips the test, as a system may lack a tar that knows --format=gnu.
  if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "no GNU tar";
  Error err;
  auto entries = ReadAll(testing::ReadFile(dir.Path("a.tar")), &err);
  EXPECT_FALSE(err) << err.message();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].first, name);
  EXPECT_EQ(entries[0].second, "long");
}

}  // namespace
}  // namespace quarn::cli
