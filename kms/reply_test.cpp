/*
 * Runs the reply readers against a fake HTTP reply whose body, announced length and headers each
 * test chooses. Frames builds valid framed bodies with the real encoder, and the failure cases
 * then damage the body or misstate its length. Error texts are compared in full, host prefix
 * included, because callers see them as they are. Each read uses up its reply's body, so every
 * attempt gets a FakeReply of its own.
 */
#include "kms/reply.h"

#include <gtest/gtest.h>

#include "kms/cmds/frame.h"
#include "kms/fake_http_reply.h"
#include "kms/internal/pool/pool.h"
#include "kms/protobuf/response.pb.h"
#include "kms/response.h"

namespace quarn::kms {
namespace {

// Appears in quotes at the front of each error text expected from the framed readers.
constexpr std::string_view kHost = "127.0.0.1:7373";

std::string Frames(std::initializer_list<std::pair<cmds::Command, const google::protobuf::Message*>>
                       frames) {
  std::vector<uint8_t> buf;
  // EncodePB appends to buf, so the frames lie back to back in the order of the list. The messages
  // are passed by pointer and need to live only until this call returns.
  for (const auto& [cmd, msg] : frames) EXPECT_TRUE(cmds::EncodePB(&buf, cmd, msg).ok());
  return std::string(buf.begin(), buf.end());
}

pb::MACResponse Mac(uint32_t version) {
  pb::MACResponse m;
  m.set_version(version);
  // The version doubles as the fill byte of the 32-byte MAC, so records of different versions also
  // differ in their MAC and a mix-up shows.
  m.set_mac(std::string(32, static_cast<char>(version)));
  return m;
}

TEST(DecodeResponse, FramesInOrder) {
  pb::MACResponse a = Mac(1), b = Mac(2);
  FakeReply reply(200, Frames({{cmds::kKeyMAC, &a}, {cmds::kKeyMAC, &b}}));
  Result<std::vector<MACResponse>> got = DecodeResponse<MACResponse>(reply, kHost, cmds::kKeyMAC);
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].version, 1);
  EXPECT_EQ((*got)[1].version, 2);
  // Comparing the second MAC as well shows that the bytes came from the second frame, not just the
  // version number.
  EXPECT_EQ((*got)[1].mac, b.mac());
}

TEST(DecodeResponse, EmptyBodyGivesNoRecords) {
  FakeReply reply(200, "");
  Result<std::vector<MACResponse>> got = DecodeResponse<MACResponse>(reply, kHost, cmds::kKeyMAC);
  // A length of 0 is valid, unlike a negative one: the decode loop never runs, and an empty list
  // is a success.
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->empty());
}

TEST(DecodeResponse, CountMustMatchWhenPairedByPosition) {
  pb::MACResponse a = Mac(1);
  FakeReply reply(200, Frames({{cmds::kKeyMAC, &a}}));
  // One frame against two expected requests. Without the count, the same body would decode without
  // error and the second request would have no record.
  auto got = DecodeResponse<MACResponse>(reply, kHost, cmds::kKeyMAC, 2);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "\"127.0.0.1:7373\": kms: invalid response: 1 results for 2 requests");
  // The first reply's body has been read to its end, so the matching count needs a new one.
  FakeReply again(200, Frames({{cmds::kKeyMAC, &a}}));
  EXPECT_TRUE((DecodeResponse<MACResponse>(again, kHost, cmds::kKeyMAC, 1)).ok());
}

TEST(DecodeResponse, Failures) {
  pb::MACResponse a = Mac(1);
  pb::DecryptResponse dec;
  dec.set_plaintext("secret");
  const std::string two = Frames({{cmds::kKeyMAC, &a}, {cmds::kKeyMAC, &a}});
  struct Case {
    const char* name;
    std::string body;
    // What the reply announces, which may differ from the body's real size. -2 stands for the real
    // size; -1 could not serve for that, being itself the unknown length under test.
    int64_t length;
    std::string want;
    int status;  // of the error found by FindStatus, 0 for none
  };
  // A MACResponse of version 1 takes 36 bytes: 2 for the version and 34 for the 32-byte MAC with
  // its tag and length. With the 6-byte header shown in the texts a frame is 42 bytes, and `two`
  // is 84. "short body" thus announces 85 bytes, and "cut frame" leaves 83, whose second frame
  // still promises 36 bytes but has 35. "too large" announces 2^24 + 1 over the same small body,
  // so only the announcement can cause the refusal.
  const Case cases[] = {
      {"other command", Frames({{cmds::kKeyMAC, &a}, {cmds::kKeyDecrypt, &dec}}), -2,
       "\"127.0.0.1:7373\": cmds: failed to decode command KEY:MAC with [0 206 0 0 0 8] into "
       "value of type *protobuf.MACResponse: received command KEY:DECRYPT",
       0},
      {"unknown length", two, -1, "\"127.0.0.1:7373\": request content length is negative", 411},
      {"too large", two, 16777217, "\"127.0.0.1:7373\": kms: response body too large", 0},
      {"short body", two, static_cast<int64_t>(two.size()) + 1,
       "\"127.0.0.1:7373\": unexpected EOF", 0},
      {"cut frame", two.substr(0, two.size() - 1), -2,
       "\"127.0.0.1:7373\": cmds: failed to decode command KEY:MAC with [0 210 0 0 0 36] into "
       "value of type *protobuf.MACResponse: invalid length for received arguments",
       0},
  };
  for (const Case& c : cases) {
    int64_t length = c.length == -2 ? static_cast<int64_t>(c.body.size()) : c.length;
    FakeReply reply(200, c.body, length);
    auto got = DecodeResponse<MACResponse>(reply, kHost, cmds::kKeyMAC);
    // In "other command" and "cut frame" the first frame is good, yet the whole call fails:
    // records already decoded are not handed out.
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().message(), c.want) << c.name;
    EXPECT_EQ(FindStatus(got.error()).status(), c.status) << c.name;
  }
}

TEST(DecodeResponse, TooLargeIsRefusedBeforeReading) {
  // The braces make the shift 64 bits wide; shifting a plain int by 40 would be undefined. The
  // result is 2^40 bytes, far more than the one byte present.
  FakeReply reply(200, "x", int64_t{1} << 40);
  auto got = DecodeResponse<MACResponse>(reply, kHost, cmds::kKeyMAC);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(Is(got.error(), kErrResponseTooLarge));
  // Nothing was taken from the body, so the refusal rests on the announced length alone.
  EXPECT_EQ(reply.Body().read(), 0u);
}

TEST(DecodeResponse, BodyFailureIsWrapped) {
  pb::MACResponse a = Mac(1);
  FakeReply reply(200, Frames({{cmds::kKeyMAC, &a}}));
  Error reset = Error::New("connection reset");
  // Three bytes in is still inside the first frame's 6-byte header, so there is no complete frame
  // to decode.
  reply.Body().FailAt(3, reset);
  auto got = DecodeResponse<MACResponse>(reply, kHost, cmds::kKeyMAC);
  ASSERT_FALSE(got.ok());
  // Wrapping must keep the cause reachable: callers look for the original error with Is, not by
  // its text.
  EXPECT_TRUE(Is(got.error(), reset));
  EXPECT_EQ(got.error().message(), "\"127.0.0.1:7373\": connection reset");
}

TEST(DecodeResponse, LargeBatchIsSplitWithoutCopies) {
  // About 1 MB of frames: the split walks views of one buffer.
  std::vector<uint8_t> buf;
  pb::MACResponse m = Mac(7);
  // Each frame is 42 bytes, since version 7 still fits in one byte, so 25000 of them make
  // 1,050,000 bytes.
  for (int i = 0; i < 25000; ++i) ASSERT_TRUE(cmds::EncodePB(&buf, cmds::kKeyMAC, &m).ok());
  FakeReply reply(200, std::string(buf.begin(), buf.end()));
  reply.Body().Piece(1 << 16);
  auto got = DecodeResponse<MACResponse>(reply, kHost, cmds::kKeyMAC, 25000);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->back().version, 7);
}

TEST(DecodeResponse, PooledBufferGoesBackWiped) {
  pb::DecryptResponse dec;
  dec.set_plaintext("data-key-plaintext");
  const std::string body = Frames({{cmds::kKeyDecrypt, &dec}});
  FakeReply reply(200, body);
  // By the time this returns, ForEachFrame has ended and given its buffer back; the plaintext
  // should live on only in the decoded record.
  auto got = DecodeResponse<DecryptResponse>(reply, kHost, cmds::kKeyDecrypt);
  ASSERT_TRUE(got.ok()) << got.error().message();
  // The free set hands back the buffer just returned, bytes and all.
  pool::BufferPtr reused = pool::Get(static_cast<int64_t>(body.size()));
  const std::string seen(reused->begin(), reused->end());
  // Searches for the plaintext instead of expecting zeros, so the test does not depend on what the
  // wipe writes.
  EXPECT_EQ(seen.find("data-key-plaintext"), std::string::npos);
  pool::Put(std::move(reused));
}

TEST(DecodeResponseMessage, OneFrameExactly) {
  pb::ListKeysResponse list;
  list.add_keys()->set_name("k");
  std::string body = Frames({{cmds::kKeyList, &list}});
  {
    FakeReply reply(200, body);
    pb::ListKeysResponse got;
    ASSERT_TRUE(DecodeResponseMessage(reply, kHost, cmds::kKeyList, &got).ok());
    EXPECT_EQ(got.keys(0).name(), "k");
  }
  {
    // A single stray byte after a complete frame is enough to fail, even though the message before
    // it decoded.
    FakeReply reply(200, body + "x");
    pb::ListKeysResponse got;
    EXPECT_EQ(DecodeResponseMessage(reply, kHost, cmds::kKeyList, &got).message(),
              "\"127.0.0.1:7373\": kms: response body contains additional data");
  }
  {
    FakeReply reply(200, body, -1);
    pb::ListKeysResponse got;
    Error err = DecodeResponseMessage(reply, kHost, cmds::kKeyList, &got);
    EXPECT_EQ(err.message(), "\"127.0.0.1:7373\": request content length is negative");
    EXPECT_EQ(FindStatus(err).status(), 411);
  }
  {
    FakeReply reply(200, body, 16777217);
    pb::ListKeysResponse got;
    Error err = DecodeResponseMessage(reply, kHost, cmds::kKeyList, &got);
    EXPECT_TRUE(Is(err, kErrResponseTooLarge));
    EXPECT_EQ(reply.Body().read(), 0u);
  }
  {
    FakeReply reply(200, body);
    pb::ListKeysResponse got;
    // The body holds a KEY:LIST frame and the caller asks for another command; the command in the
    // frame must match, or the bytes would be read as the wrong kind of list.
    Error err = DecodeResponseMessage(reply, kHost, cmds::kEnclaveList, &got);
    EXPECT_NE(err.message().find("received command KEY:LIST"), std::string::npos);
  }
}

TEST(ReadProtoResponse, BinaryOrJSON) {
  pb::ProfileStatusResponse msg;
  msg.set_cpu(true);
  msg.set_blockrate(3);
  const std::string binary = msg.SerializeAsString();
  {
    FakeReply reply(200, binary);
    reply.AddHeader("Content-Type", "application/octet-stream");
    ProfileStatusResponse got;
    ASSERT_TRUE(ReadResponse(reply, &got).ok());
    EXPECT_TRUE(got.cpu);
    EXPECT_EQ(got.block_rate, 3);
    // The message carries no start time, and the record then holds the Unix epoch rather than an
    // unset value.
    EXPECT_EQ(got.started, Time::Unix(0, 0));
  }
  {
    // With a parameter the type is not the binary one: read as JSON, fails.
    FakeReply reply(200, binary);
    reply.AddHeader("Content-Type", "application/octet-stream; charset=binary");
    pb::ProfileStatusResponse got;
    EXPECT_FALSE(ReadProtoResponse(reply, &got).ok());
  }
  // Servers may use the declared or the JSON names, and both must fill the same fields.
  for (std::string_view json : {R"({"CPU":true,"BlockRate":3})", R"({"cpu":true,"block_rate":3})"}) {
    FakeReply reply(200, std::string(json));
    reply.AddHeader("Content-Type", "application/json");
    pb::ProfileStatusResponse got;
    ASSERT_TRUE(ReadProtoResponse(reply, &got).ok()) << json;
    EXPECT_TRUE(got.cpu());
    EXPECT_EQ(got.blockrate(), 3u);
  }
  {
    // No Content-Type is set here, so the body is read as JSON; the undeclared key then fails it.
    FakeReply reply(200, R"({"cpu":true,"extra":1})");
    pb::ProfileStatusResponse got;
    EXPECT_FALSE(ReadProtoResponse(reply, &got).ok());
  }
  {
    FakeReply reply(200, binary, -1);
    pb::ProfileStatusResponse got;
    Error err = ReadProtoResponse(reply, &got);
    EXPECT_TRUE(Is(err, kErrContentLengthNegative));
    // The text has no host in front, unlike the framed readers' errors for the same cause.
    EXPECT_EQ(err.message(), "request content length is negative");
  }
  {
    FakeReply reply(200, binary, 16777217);
    pb::ProfileStatusResponse got;
    // The binary body is never parsed as JSON despite the missing Content-Type, because the length
    // check comes first.
    EXPECT_TRUE(Is(ReadProtoResponse(reply, &got), kErrResponseTooLarge));
  }
}

}  // namespace
}  // namespace quarn::kms
