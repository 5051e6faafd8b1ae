/*
 * Pins the spelling of privileges and secret key types in both directions. Unknown codes still
 * print, as !INVALID with their number, while parsing accepts exact names only and quotes the
 * refused text in its error.
 */
#include <gtest/gtest.h>

#include "kms/key_type.h"
#include "kms/privilege.h"

namespace quarn::kms {
namespace {

TEST(Names, Privileges) {
  EXPECT_EQ(String(Privilege::kSysAdmin), "SysAdmin");
  EXPECT_EQ(String(Privilege::kAdmin), "Admin");
  EXPECT_EQ(String(Privilege::kUser), "User");
  // Printing and parsing are not inverse for kNone: it prints as !INVALID:0, but it is the empty
  // text that parses to it.
  EXPECT_EQ(String(Privilege::kNone), "!INVALID:0");
  EXPECT_EQ(String(static_cast<Privilege>(4)), "!INVALID:4");

  Result<Privilege> none = ParsePrivilege("");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, Privilege::kNone);
  Result<Privilege> user = ParsePrivilege("User");
  ASSERT_TRUE(user.ok());
  EXPECT_EQ(*user, Privilege::kUser);
  // Wrong case, a trailing space and a numeric code are each refused; nothing is trimmed or
  // folded.
  for (std::string_view bad : {"admin", "ADMIN", "Admin ", "1"}) {
    Result<Privilege> got = ParsePrivilege(bad);
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_EQ(got.error().message(), "kms: invalid privilege '" + std::string(bad) + "'");
  }
}

TEST(Names, KeyTypes) {
  EXPECT_EQ(key::String(SecretKeyType::kUnset), "!INVALID:0");
  Result<SecretKeyType> aes = ParseSecretKeyType("AES256");
  ASSERT_TRUE(aes.ok());
  EXPECT_EQ(*aes, SecretKeyType::kAES256);
  Result<SecretKeyType> chacha = ParseSecretKeyType("ChaCha20");
  ASSERT_TRUE(chacha.ok());
  EXPECT_EQ(*chacha, SecretKeyType::kChaCha20);
  // The empty text is an error here, unlike for privileges.
  for (std::string_view bad : {"aes256", "", "CHACHA20"}) {
    Result<SecretKeyType> got = ParseSecretKeyType(bad);
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_EQ(got.error().message(), "kms: key type '" + std::string(bad) + "' is not supported");
  }
}

}  // namespace
}  // namespace quarn::kms
