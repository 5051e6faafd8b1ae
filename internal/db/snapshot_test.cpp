/*
 * Tests the synchronous pipe and the snapshot reader on top of it. Writes run on a second thread
 * where they have to wait for reads; errors and closing are checked from both ends.
 */
#include "internal/db/snapshot.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace quarn::db {
namespace {

std::span<const uint8_t> bytes(std::string_view s) {
  return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Reads until the 0 bytes that mark a clean end, or until an error. Bytes gathered before an error
// are still returned, and *err is left alone on a clean end.
std::string readAll(Pipe& pipe, size_t chunk, Error* err) {
  std::string out;
  std::vector<uint8_t> buf(chunk);
  for (;;) {
    auto n = pipe.Read(buf);
    if (!n.ok()) {
      *err = n.error();
      return out;
    }
    if (*n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

TEST(PipeTest, WritesArriveWholeInSmallReads) {
  Pipe pipe;
  std::thread writer([&] {
    EXPECT_FALSE(pipe.Write(bytes("hello, ")));
    EXPECT_FALSE(pipe.Write(bytes("world")));
    pipe.CloseWrite();
  });
  Error err;
  // A read does not cross writes: 7 bytes arrive as 3, 3 and 1, then 5 bytes as 3 and 2.
  EXPECT_EQ(readAll(pipe, 3, &err), "hello, world");
  EXPECT_FALSE(err);
  writer.join();
}

TEST(PipeTest, WriteErrorReachesTheReader) {
  Pipe pipe;
  const Error copy_failed = Error::New("copy failed");
  std::thread writer([&] {
    EXPECT_FALSE(pipe.Write(bytes("part")));
    pipe.CloseWrite(copy_failed);
  });
  Error err;
  EXPECT_EQ(readAll(pipe, 64, &err), "part");
  EXPECT_TRUE(Is(err, copy_failed));
  writer.join();
}

TEST(PipeTest, ClosingTheReadEndFailsAWaitingWrite) {
  Pipe pipe;
  Error write_err;
  std::thread writer([&] { write_err = pipe.Write(bytes("never read")); });
  // May run before or after the write begins; both orders give the same error.
  pipe.CloseRead();
  writer.join();
  EXPECT_TRUE(Is(write_err, kErrClosedPipe));
  EXPECT_TRUE(Is(pipe.Write(bytes("later")), kErrClosedPipe));
}

TEST(SnapshotReaderTest, CloseIsIdempotentAndEndsReads) {
  auto pipe = std::make_shared<Pipe>();
  SnapshotReader reader(pipe);
  EXPECT_FALSE(reader.Close());
  EXPECT_FALSE(reader.Close());
  uint8_t buf[4];
  EXPECT_FALSE(reader.Read(buf).ok());
  EXPECT_TRUE(Is(pipe->Write(bytes("x")), kErrClosedPipe));
}

}  // namespace
}  // namespace quarn::db
