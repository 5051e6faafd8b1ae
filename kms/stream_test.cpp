/*
 * Runs StreamResponse, GzipReadCloser and LogResponse against scripted replies, without a network.
 * ReadAll drains a stream until it ends or fails, while Gzip and LogFrame build the bodies the
 * readers have to decode. A raw pointer to the fake reply, kept after ownership has moved into the
 * reader, lets a test count how often the body was closed and how much of it was read.
 */
#include "kms/stream.h"

#include <zlib.h>

#include <gtest/gtest.h>

#include "kms/fake_http_reply.h"

namespace quarn::kms {
namespace {

// Adding 16 to the 15 window bits makes zlib write a gzip wrapper. The buffer is sized from
// deflateBound, so a single Z_FINISH call has to reach Z_STREAM_END.
std::string Gzip(std::string_view data) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Turns kErrEOF into success and returns other errors as they are, dropping the bytes read so far.
Result<std::string> ReadAll(StreamResponse& s) {
  std::string out;
  uint8_t buf[100];
  for (;;) {
    Result<size_t> n = s.Read(buf);
    if (!n.ok()) {
      if (Is(n.error(), kErrEOF)) return out;
      return n.error();
    }
    out.append(reinterpret_cast<char*>(buf), *n);
  }
}

TEST(StreamResponse, PlainBodyClosesAtTheEnd) {
  auto reply = std::make_unique<FakeReply>(200, "backup bytes");
  FakeReply* raw = reply.get();
  StreamResponse s(std::move(reply));
  Result<std::string> got = ReadAll(s);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "backup bytes");
  // Reading to the end has already closed the body, so the explicit Close below must leave the
  // count at 1.
  EXPECT_EQ(raw->Body().closes(), 1);
  EXPECT_TRUE(s.Close().ok());
  EXPECT_EQ(raw->Body().closes(), 1);
}

TEST(StreamResponse, GzipBodiesAreDecompressed) {
  std::string data;
  // This makes 58,890 bytes, so with its 100-byte buffer ReadAll needs at least 589 reads.
  for (int i = 0; i < 5000; ++i) data += "record " + std::to_string(i) + "\n";
  // Two members back to back decode as one stream.
  auto reply = std::make_unique<FakeReply>(200, Gzip(data) + Gzip("tail"));
  reply->AddHeader("Content-Encoding", "gzip");
  StreamResponse s(std::move(reply));
  Result<std::string> got = ReadAll(s);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, data + "tail");

  // Only the exact value selects decompression.
  auto upper = std::make_unique<FakeReply>(200, "raw");
  upper->AddHeader("Content-Encoding", "GZIP");
  StreamResponse u(std::move(upper));
  EXPECT_EQ(*ReadAll(u), "raw");
}

TEST(StreamResponse, BrokenGzipFails) {
  std::string z = Gzip("some data that is long enough to cut");
  // One body is cut halfway and the other has no gzip header. Neither may end in kErrEOF, which
  // ReadAll would report as success.
  for (std::string body : {z.substr(0, z.size() / 2), std::string("not gzip at all")}) {
    auto reply = std::make_unique<FakeReply>(200, body);
    reply->AddHeader("Content-Encoding", "gzip");
    StreamResponse s(std::move(reply));
    Result<std::string> got = ReadAll(s);
    EXPECT_FALSE(got.ok());
  }
}

TEST(GzipReadCloser, CloseReportsTheBodyFirst) {
  FakeBody body(Gzip("x"));
  Error boom = Error::New("close failed");
  body.CloseError(boom);
  GzipReadCloser z(&body);
  EXPECT_TRUE(Is(z.Close(), boom));
  EXPECT_EQ(body.closes(), 1);
}

// Puts the length before the message in four bytes, highest first: 300 bytes give 0, 0, 1, 44.
std::string LogFrame(const log::LogRecord& r) {
  log::LogRecord::Message msg;
  EXPECT_TRUE(r.MarshalPB(&msg).ok());
  std::string m = msg.SerializeAsString();
  std::string out(4, '\0');
  out[0] = static_cast<char>(m.size() >> 24);
  out[1] = static_cast<char>(m.size() >> 16);
  out[2] = static_cast<char>(m.size() >> 8);
  out[3] = static_cast<char>(m.size());
  return out + m;
}

TEST(LogResponse, ReadsUntilTheEnd) {
  log::LogRecord a;
  a.level = log::Level(-4);
  a.message = "first";
  a.time = Time::Unix(100, 0);
  log::LogRecord b;
  b.message = "second";
  auto reply = std::make_unique<FakeReply>(200, LogFrame(a) + LogFrame(b), -1);
  FakeReply* raw = reply.get();
  LogResponse logs(std::move(reply));
  log::LogRecord got;
  ASSERT_TRUE(logs.Next(&got));
  EXPECT_EQ(got.message, "first");
  EXPECT_EQ(got.level, log::Level(-4));
  ASSERT_TRUE(logs.Next(&got));
  EXPECT_EQ(got.message, "second");
  EXPECT_FALSE(logs.Next(&got));
  EXPECT_TRUE(Is(logs.err(), kErrEOF));
  EXPECT_EQ(raw->Body().closes(), 1);
  // Once the end is reached, another Next must return false without touching the body.
  const size_t read = raw->Body().read();
  EXPECT_FALSE(logs.Next(&got));
  EXPECT_EQ(raw->Body().read(), read);
  EXPECT_TRUE(Is(logs.Close(), kErrEOF));
  EXPECT_EQ(raw->Body().closes(), 1);
}

TEST(LogResponse, CutAndOversizedFrames) {
  {
    // The explicit length keeps the zero bytes, giving two of the four length bytes.
    auto reply = std::make_unique<FakeReply>(200, std::string("\0\0", 2), -1);
    LogResponse logs(std::move(reply));
    log::LogRecord got;
    EXPECT_FALSE(logs.Next(&got));
    EXPECT_TRUE(Is(logs.err(), kErrUnexpectedEOF));
  }
  {
    // The payload is complete, so only the announced size can cause the refusal.
    std::string frame("\0\0\x10\x01", 4);  // 4097 bytes announced
    frame += std::string(4097, 'x');
    auto reply = std::make_unique<FakeReply>(200, frame, -1);
    LogResponse logs(std::move(reply));
    log::LogRecord got;
    EXPECT_FALSE(logs.Next(&got));
    EXPECT_EQ(logs.err().message(), "kms: log record too large");
  }
}

}  // namespace
}  // namespace quarn::kms
