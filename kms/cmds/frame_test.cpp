/*
 * Exercises the framing of commands: a two-byte command code, a four-byte body length, both
 * big-endian, then that many bytes of protobuf message. EncodePB and DecodePB are driven with
 * messages directly, Encode and Decode with a small record that converts itself through MarshalPB
 * and UnmarshalPB. Encoding appends to the buffer, and decoding returns the bytes behind the frame
 * it read, so the frames of a batch are read by feeding each rest into the next call. The failing
 * cases pin the exact error text and the DecodeError details.
 */
#include "kms/cmds/frame.h"

#include <gtest/gtest.h>

#include "kms/protobuf/request.pb.h"

namespace quarn::kms::cmds {
namespace {

namespace pb = ::zorva::kms;
using Bytes = std::vector<uint8_t>;

// A minimal record for the generic operations.
struct StatusRecord {
  using Message = pb::KeyStatusRequest;
  std::string name;
  int64_t version = 0;
  // Makes MarshalPB fail, so that a test can see what Encode does to the buffer on an error.
  bool refuse = false;

  Error MarshalPB(Message* m) const {
    if (refuse) return Error::New("refused");
    m->set_name(name);
    // The cast keeps the low 32 bits only; the versions used here, 3 and 0, come back unchanged.
    m->set_version(static_cast<uint32_t>(version));
    return Error();
  }
  Error UnmarshalPB(const Message& m) {
    name = m.name();
    version = m.version();
    return Error();
  }
};

// The span points into b, so b has to outlive it.
std::span<const uint8_t> View(const Bytes& b) { return b; }

TEST(Frame, EmptyMessageIsSixBytes) {
  pb::ClusterStatusRequest msg;
  Bytes buf;
  ASSERT_TRUE(EncodePB(&buf, kClusterStatus, &msg).ok());
  // An unset message serializes to no bytes, which leaves the code 3 and a length of 0.
  EXPECT_EQ(buf, (Bytes{0, 3, 0, 0, 0, 0}));
  pb::ClusterStatusRequest back;
  auto rest = DecodePB(View(buf), kClusterStatus, &back);
  ASSERT_TRUE(rest.ok());
  EXPECT_TRUE(rest->empty());

  // A null message is encoded like an empty one, as a header alone.
  Bytes none;
  ASSERT_TRUE(EncodePB(&none, kKeyList, nullptr).ok());
  EXPECT_EQ(none, (Bytes{0, 208, 0, 0, 0, 0}));
}

TEST(Frame, BatchRoundTripsInOrder) {
  Bytes buf;
  ASSERT_TRUE(Encode(&buf, kKeyStatus, StatusRecord{"k1", 3}).ok());
  ASSERT_TRUE(Encode(&buf, kKeyStatus, StatusRecord{"key-two", 0}).ok());
  EXPECT_EQ(buf[0], 0);
  // 0xCC is 204, the code that the malformed frames below give in decimal.
  EXPECT_EQ(buf[1], 0xCC);

  std::span<const uint8_t> rest = buf;
  StatusRecord a, b;
  auto r1 = Decode(rest, kKeyStatus, &a);
  ASSERT_TRUE(r1.ok());
  // The first frame is consumed, so this is the code of the second one.
  EXPECT_EQ(PeekCommand(*r1), kKeyStatus);
  auto r2 = Decode(*r1, kKeyStatus, &b);
  ASSERT_TRUE(r2.ok());
  EXPECT_TRUE(r2->empty());
  EXPECT_EQ(a.name, "k1");
  EXPECT_EQ(a.version, 3);
  EXPECT_EQ(b.name, "key-two");
  // The rest is a view into the caller's buffer, never a copy.
  EXPECT_EQ(r1->data() + r1->size(), buf.data() + buf.size());
}

TEST(Frame, MarshalErrorLeavesBufferAlone) {
  Bytes buf = {1, 2};
  StatusRecord bad;
  bad.refuse = true;
  EXPECT_EQ(Encode(&buf, kKeyStatus, bad).message(), "refused");
  // The two earlier bytes survive, and no header without a body is left behind them.
  EXPECT_EQ(buf, (Bytes{1, 2}));
}

TEST(Frame, MalformedFrames) {
  struct Case {
    const char* name;
    Bytes input;
    // The command the decoder is told to expect. Code 0 has no name, and the error text then
    // leaves the name out.
    Command want;
    // False passes a null message, which fails only if the frame has a body; a null target with
    // length 0 succeeds in TrailingBytesAreTheRest.
    bool target;
    Bytes data;  // DecodeError data
    std::string text;
  };
  // Inputs shorter than the six header bytes are reported whole, longer ones by their header
  // alone.
  const Case cases[] = {
      {"five bytes", {0, 204, 0, 0, 0}, kKeyStatus, true, {0, 204, 0, 0, 0},
       "cmds: failed to decode command KEY:STATUS with [0 204 0 0 0] into value of type "
       "*protobuf.KeyStatusRequest: invalid command format"},
      {"empty", {}, kKeyStatus, true, {},
       "cmds: failed to decode command KEY:STATUS into value of type *protobuf.KeyStatusRequest: "
       "invalid command format"},
      {"empty no code", {}, Command(0), true, {},
       "cmds: failed to decode command into value of type *protobuf.KeyStatusRequest: invalid "
       "command format"},
      {"other command", {0, 206, 0, 0, 0, 0, 9, 9}, kKeyEncrypt, true, {0, 206, 0, 0, 0, 0},
       "cmds: failed to decode command KEY:ENCRYPT with [0 206 0 0 0 0] into value of type "
       "*protobuf.KeyStatusRequest: received command KEY:DECRYPT"},
      // Only the header is reported: the message bytes may be secret.
      {"short body", {0, 204, 0, 0, 0, 10, 1, 2, 3, 4, 5, 6, 7, 8, 9}, kKeyStatus, true,
       {0, 204, 0, 0, 0, 10},
       "cmds: failed to decode command KEY:STATUS with [0 204 0 0 0 10] into value of type "
       "*protobuf.KeyStatusRequest: invalid length for received arguments"},
      // A 32-bit n + 6 would wrap to 5 here and pass.
      {"max length", {0, 204, 255, 255, 255, 255, 1}, kKeyStatus, true,
       {0, 204, 255, 255, 255, 255},
       "cmds: failed to decode command KEY:STATUS with [0 204 255 255 255 255] into value of type "
       "*protobuf.KeyStatusRequest: invalid length for received arguments"},
      {"no target", {0, 204, 0, 0, 0, 1, 0}, kKeyStatus, false, {0, 204, 0, 0, 0, 1},
       "cmds: failed to decode command KEY:STATUS with [0 204 0 0 0 1] into value of type <nil>: "
       "invalid command arguments"},
  };
  for (const Case& c : cases) {
    pb::KeyStatusRequest msg;
    DecodeError detail;
    auto got = DecodePB(c.input, c.want, c.target ? &msg : nullptr, &detail);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().message(), c.text) << c.name;
    EXPECT_EQ(detail.data, c.data) << c.name;
    EXPECT_EQ(detail.cmd, c.want) << c.name;
    // The length stays 0 in each case, even where the header announces 10 bytes.
    EXPECT_EQ(detail.len, 0) << c.name;
  }
}

TEST(Frame, TrailingBytesAreTheRest) {
  Bytes buf = {0, 204, 0, 0, 0, 0, 7, 7, 7};
  pb::KeyStatusRequest msg;
  auto rest = DecodePB(buf, kKeyStatus, &msg);
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(rest->size(), 3u);
  // The body is empty, so the rest starts right behind the six header bytes.
  EXPECT_EQ(rest->data(), buf.data() + 6);

  // The temporary buffer ends with this statement, so only the size of the returned span may be
  // used afterwards.
  auto none = DecodePB(Bytes{0, 3, 0, 0, 0, 0, 1}, kClusterStatus, nullptr);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->size(), 1u);
}

TEST(Frame, BadMessageBytesGiveTheDecoderError) {
  // Field 1 as length-delimited with a length past the end.
  Bytes buf = {0, 204, 0, 0, 0, 2, 0x0A, 0x05};
  pb::KeyStatusRequest msg;
  DecodeError detail;
  // A marker that shows whether DecodePB writes to detail: it is filled for framing errors, not
  // when the message parser rejects the body.
  detail.reason = "untouched";
  auto got = DecodePB(buf, kKeyStatus, &msg, &detail);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(detail.reason, "untouched");
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(got.error().message().rfind("proto: ", 0), 0u) << got.error().message();
}

TEST(Frame, UnknownFieldsAreSkipped) {
  // Field 9 (varint 1), unknown to KeyStatusRequest, then field 1 "a".
  Bytes buf = {0, 204, 0, 0, 0, 5, 0x48, 0x01, 0x0A, 0x01, 'a'};
  StatusRecord rec;
  auto rest = Decode(View(buf), kKeyStatus, &rec);
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(rec.name, "a");
}

}  // namespace
}  // namespace quarn::kms::cmds
