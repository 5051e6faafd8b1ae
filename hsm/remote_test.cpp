#include "hsm/remote.h"

#include <gtest/gtest.h>

namespace quarn::hsm {
namespace {

TEST(RemoteJSON, FieldsMatchWithoutCaseExactFirst) {
  Result<Json> j = DecodeJSON(R"({"Data":1,"data":2,"CipherText":"x","list":[1]})");
  ASSERT_TRUE(j.ok());
  EXPECT_EQ(*Field(*j, "data"), 2);
  EXPECT_EQ(*Field(*j, "DATA"), 1);
  EXPECT_EQ(*Field(*j, "ciphertext"), "x");
  EXPECT_EQ(Field(*j, "missing"), nullptr);
  EXPECT_EQ(Field(Json::array(), "data"), nullptr);

  std::string s = "keep";
  EXPECT_FALSE(GetString(*j, "missing", &s));
  EXPECT_EQ(s, "");
  EXPECT_EQ(GetString(*j, "list", &s).message(), "json: cannot unmarshal array into field \"list\" of type string");
  uint32_t u = 7;
  EXPECT_EQ(GetUint32(*DecodeJSON(R"({"v":4294967296})"), "v", &u).message(),
            "json: cannot unmarshal number 4294967296 into field \"v\" of type uint32");
  EXPECT_FALSE(GetUint32(*DecodeJSON(R"({"v":null})"), "v", &u));
  EXPECT_EQ(u, 0u);
  SecretBuffer b;
  EXPECT_FALSE(GetBytes(*DecodeJSON(R"({"b":"AQID"})"), "b", &b));
  EXPECT_EQ(b.size(), 3u);
  EXPECT_TRUE(GetBytes(*DecodeJSON(R"({"b":"AQI"})"), "b", &b));
  // Line breaks of a MIME encoder are skipped; nothing else is.
  EXPECT_FALSE(GetBytes(*DecodeJSON(R"({"b":"AQID\r\nBAUG\n"})"), "b", &b));
  EXPECT_EQ(b.size(), 6u);
  EXPECT_TRUE(GetBytes(*DecodeJSON(R"({"b":"AQID BAUG"})"), "b", &b));
  EXPECT_TRUE(GetBytes(*DecodeJSON(R"({"b":"AQID\tBAUG"})"), "b", &b));
}

TEST(RemoteJSON, BadInput) {
  EXPECT_EQ(DecodeJSON("").error().message(), "unexpected end of JSON input");
  EXPECT_EQ(DecodeJSON("{\"a\":").error().message(), "invalid JSON at byte 6");
  // A body cut at a size limit fails like any other malformed reply.
  HttpResponse r;
  r.body = R"({"plaintext":"AAAA"})";
  EXPECT_FALSE(DecodeJSON(Limited(r, 10)).ok());
  // A byte that is not UTF-8 reads as U+FFFD inside a string and stays a
  // syntax error outside one.
  Result<Json> latin1 = DecodeJSON("{\"description\":\"cl\xe9\",\"data\":\"AQID\"}");
  ASSERT_TRUE(latin1.ok()) << latin1.error().message();
  EXPECT_EQ((*latin1)["description"], "cl\xef\xbf\xbd");
  EXPECT_EQ((*latin1)["data"], "AQID");
  EXPECT_FALSE(DecodeJSON("{\"a\":1}\xff").ok());
  EXPECT_FALSE(DecodeJSON("\xc3").ok());
  // Text that is not UTF-8 is encoded, not thrown on.
  Json j = Json::object();
  j["username"] = std::string("admin\xff\xfe", 7);
  EXPECT_EQ(EncodeJSON(j), "{\"username\":\"admin\xef\xbf\xbd\xef\xbf\xbd\"}");
}

TEST(Remote, TrimSpace) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {" \t id \r\n", "id"},
      {"\xc2\xa0id\xe3\x80\x80", "id"},                 // no-break and ideographic space
      {"\xe2\x80\x8aid\xe2\x80\xa8\xc2\x85", "id"},     // hair space, line separator, NEL
      {"\xe2\x80\x8bid", "\xe2\x80\x8bid"},             // a zero-width space is no white space
      {"id\xc2", "id\xc2"},                             // a cut sequence stays
      {"\xa0id\xa0", "\xa0id\xa0"},                     // so do stray continuation bytes
      {" \xc2\xa0 ", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

TEST(Remote, SharedPieces) {
  EXPECT_EQ(CipherAssociatedData(1), (std::array<uint8_t, 4>{1, 0, 0, 0}));
  EXPECT_EQ(CipherAssociatedData(0x01020304), (std::array<uint8_t, 4>{4, 3, 2, 1}));
  const uint8_t ctx[] = {'x'};
  std::vector<uint8_t> m = DerivationMessage(ctx);
  EXPECT_EQ(std::string(m.begin(), m.end()), "zorva:v2:api_key:x");
  EXPECT_EQ(DerivationMessage({}).size(), 17u);
  SecretBytes<32> a = NewDataKey(), b = NewDataKey();
  EXPECT_FALSE(a.Equal(b));
  Result<std::vector<uint8_t>> sealed = SealWithDataKey(a.span(), std::vector<uint8_t>{1, 2, 3});
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ(sealed->size(), 3u + 44u);
  Result<SecretBuffer> opened = OpenWithDataKey(a.span(), *sealed);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->size(), 3u);
  EXPECT_EQ(OpenWithDataKey(b.span(), *sealed).error().message(), "hsm: failed to decrypt ciphertext: invalid ciphertext");
}

}  // namespace
}  // namespace quarn::hsm
