/*
 * Checks how API messages pass between C++ objects and their JSON and binary forms. The JSON cases
 * print a message in both namings, compare the exact text and read it back. The binary cases go
 * through ParseBinary, and through MarshalAs and UnmarshalAs with a small record defined here. The
 * tests share no messages, so their order does not matter.
 */
#include "kms/protobuf/json.h"

#include <gtest/gtest.h>

#include "kms/protobuf/codec.h"
#include "kms/protobuf/request.pb.h"
#include "kms/protobuf/response.pb.h"

namespace quarn::kms::protobuf {
namespace {

TEST(JSON, TwoNamings) {
  zorva::kms::IdentityResponse msg;
  msg.set_isserviceaccount(true);
  msg.mutable_createdat()->set_seconds(-62135596800);  // the zero time
  msg.set_privilege(2);
  Result<std::string> declared = MarshalJSON(msg, JsonNaming::kDeclared);
  Result<std::string> names = MarshalJSON(msg, JsonNaming::kJsonNames);
  ASSERT_TRUE(declared.ok() && names.ok());
  // The text follows the schema's order and not that of the setter calls: Privilege is set last
  // and printed first.
  EXPECT_EQ(*declared,
            R"({"Privilege":2,"CreatedAt":"0001-01-01T00:00:00Z","IsServiceAccount":true})");
  EXPECT_EQ(*names,
            R"({"privilege":2,"created_at":"0001-01-01T00:00:00Z","is_service_account":true})");
  for (const std::string& text : {*declared, *names}) {
    zorva::kms::IdentityResponse back;
    ASSERT_TRUE(UnmarshalJSON(text, &back).ok()) << text;
    EXPECT_EQ(back.createdat().seconds(), -62135596800);
    EXPECT_TRUE(back.isserviceaccount());
  }

  zorva::kms::CreateIdentityRequest req;
  req.set_isserviceaccount(true);
  // The same accessor name has another JSON name here, service_account against is_service_account
  // above, because json_name belongs to each message's own field.
  EXPECT_EQ(*MarshalJSON(req, JsonNaming::kJsonNames), R"({"service_account":true})");
}

TEST(JSON, ReadingRefusesUnknownKeysAndReplacesTheMessage) {
  zorva::kms::ErrResponse msg;
  msg.set_message("stale");
  EXPECT_FALSE(UnmarshalJSON(R"({"error":"x"})", &msg).ok());
  EXPECT_FALSE(UnmarshalJSON("not json", &msg).ok());
  ASSERT_TRUE(UnmarshalJSON("{}", &msg).ok());
  // The parse succeeded without naming the field, so "stale" must be gone; merging into the old
  // message would have kept it.
  EXPECT_EQ(msg.message(), "");
}

TEST(Binary, InvalidUTF8IsADecodeErrorNotACrash) {
  // Field 1 (Name) holding the bytes FF FE.
  const uint8_t bytes[] = {0x0A, 0x02, 0xFF, 0xFE};
  zorva::kms::KeyStatusRequest msg;
  Error err = ParseBinary(bytes, &msg);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(),
            "proto: cannot parse invalid wire-format data into zorva.kms.KeyStatusRequest");
}

// A record of the pointer-taking kind, as other packages write them.
struct PointerRecord {
  std::string name;
  Error MarshalPB(zorva::kms::PolicyRequest* m) const {
    m->set_name(name);
    return Error();
  }
  // Takes the message by pointer, where the records in request.cpp take a reference, so this test
  // covers the pointer form of UnmarshalAs.
  Error UnmarshalPB(const zorva::kms::PolicyRequest* m) {
    name = m->name();
    return Error();
  }
};

TEST(Binary, MarshalAsAndUnmarshalAs) {
  Result<std::string> bytes = MarshalAs<zorva::kms::PolicyRequest>(PointerRecord{"p1"});
  ASSERT_TRUE(bytes.ok());
  PointerRecord back;
  ASSERT_TRUE(UnmarshalAs<zorva::kms::PolicyRequest>(
                  std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes->data()),
                                           bytes->size()),
                  &back)
                  .ok());
  EXPECT_EQ(back.name, "p1");
}

}  // namespace
}  // namespace quarn::kms::protobuf
