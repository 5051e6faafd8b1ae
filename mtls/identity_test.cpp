#include "mtls/identity.h"

#include <gtest/gtest.h>

#include <string>

namespace quarn::mtls {
namespace {

Identity Sample() {
  std::array<uint8_t, 32> b;
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 7 + 1);
  return Identity(b);
}

TEST(IdentityTest, ZeroIdentity) {
  Identity zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.String(), "");
  EXPECT_EQ(zero.MarshalText(), "h1:" + std::string(43, 'A'));
  EXPECT_FALSE(Sample().IsZero());

  Result<Identity> parsed = ParseIdentity("");
  ASSERT_TRUE(parsed.ok());
  EXPECT_TRUE(parsed->IsZero());
}

TEST(IdentityTest, TextAndBinaryRoundTrip) {
  Identity id = Sample();
  std::string text = id.MarshalText();
  EXPECT_EQ(text.size(), 46u);
  EXPECT_EQ(id.String(), text);
  Result<Identity> parsed = ParseIdentity(text);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  EXPECT_EQ(*parsed, id);

  std::vector<uint8_t> bin = id.MarshalBinary();
  ASSERT_EQ(bin.size(), 35u);
  Identity back;
  ASSERT_FALSE(back.UnmarshalBinary(bin));
  EXPECT_EQ(back, id);
}

TEST(IdentityTest, FromSubjectPublicKeyInfoIsSHA256) {
  // SHA-256("abc").
  const std::string abc = "abc";
  Identity id = Identity::FromSubjectPublicKeyInfo(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(abc.data()), abc.size()));
  EXPECT_EQ(id.MarshalText(), "h1:ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0");
}

TEST(IdentityTest, UnmarshalTextErrors) {
  const std::string body43 = Sample().MarshalText().substr(3);
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"", "mtls: invalid identity"},
      {"h1", "mtls: invalid identity"},
      {"h2:" + body43, "mtls: invalid identity"},
      {"h1:", "mtls: invalid identity length 0"},
      {"h1:" + body43.substr(0, 42), "mtls: invalid identity length 31"},
      {"h1:" + body43 + "A", "mtls: invalid identity length 33"},
      {"h1:" + body43.substr(0, 42) + "=", "illegal base64 data at input byte 42"},
      {"h1:" + body43.substr(0, 42) + "+", "illegal base64 data at input byte 42"},
  };
  for (const Case& c : cases) {
    Identity id = Sample();
    Error err = id.UnmarshalText(c.text);
    ASSERT_TRUE(err) << c.text;
    EXPECT_EQ(err.message(), c.want) << c.text;
    EXPECT_EQ(id, Sample()) << "failed parse changed the value: " << c.text;
  }
}

TEST(IdentityTest, UnmarshalBinaryErrors) {
  struct Case {
    std::string data;
    std::string want;
  } cases[] = {
      {"", "mtls: invalid identity"},
      {"h1", "mtls: invalid identity"},
      {"x1:" + std::string(32, 'a'), "mtls: invalid identity"},
      {"h1:", "mtls: invalid identity length 0"},
      {"h1:" + std::string(33, 'a'), "mtls: invalid identity length 33"},
  };
  for (const Case& c : cases) {
    Identity id;
    Error err = id.UnmarshalBinary(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(c.data.data()), c.data.size()));
    ASSERT_TRUE(err) << c.data;
    EXPECT_EQ(err.message(), c.want);
  }
}

TEST(IdentityTest, IdentityErrorMessages) {
  Identity peer = Sample();
  std::array<uint8_t, 32> other_bytes;
  other_bytes.fill(0xff);
  Identity other(other_bytes);

  EXPECT_EQ((IdentityError{Identity(), Identity()}).Message(),
            "mtls: no certificate provided by peer");
  EXPECT_EQ((IdentityError{peer, Identity()}).Message(),
            "mtls: peer identity " + peer.String() + " doesn't match");
  EXPECT_EQ((IdentityError{peer, other}).Message(),
            "mtls: peer identity " + peer.String() + " doesn't match " + other.String());
  Error err = IdentityError{peer, other}.ToError();
  EXPECT_TRUE(Is(err, kErrPeerIdentity));
  EXPECT_EQ(err.message(), (IdentityError{peer, other}).Message());
}

}  // namespace
}  // namespace quarn::mtls
