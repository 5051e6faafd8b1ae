/*
 * Pins down the generated message classes: how many types each schema file declares, what the
 * messages look like in binary and JSON, and which fields two messages must agree on. Most cases
 * make a round trip, filling a message, encoding it and comparing what a fresh message reads back.
 * The last test swaps the process-wide library log sink and puts the dropping one back before it
 * ends.
 */
#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include "kms/protobuf/log.pb.h"
#include "kms/protobuf/log_handler.h"
#include "kms/protobuf/request.pb.h"
#include "kms/protobuf/response.pb.h"
#include "kms/protobuf/rule.pb.h"

namespace zorva::kms {
namespace {

using google::protobuf::util::JsonParseOptions;
using google::protobuf::util::JsonPrintOptions;
using google::protobuf::util::JsonStringToMessage;
using google::protobuf::util::MessageToJsonString;

std::string ToJson(const google::protobuf::Message& m, bool declared_names) {
  JsonPrintOptions opts;
  opts.preserve_proto_field_names = declared_names;
  std::string out;
  // EXPECT and not ASSERT, since ASSERT cannot be used in a function that returns a value; on
  // failure the text so far is still returned.
  EXPECT_TRUE(MessageToJsonString(m, &out, opts).ok());
  return out;
}

int CountTypes(const google::protobuf::Descriptor* d) {
  int n = 1;
  // Map fields count too, because the library gives each one a generated nested entry type.
  // RuleSet with its rules map therefore adds two to its file's total, not one.
  for (int i = 0; i < d->nested_type_count(); ++i) n += CountTypes(d->nested_type(i));
  return n;
}

int CountFileTypes(const google::protobuf::FileDescriptor* f) {
  int n = 0;
  for (int i = 0; i < f->message_type_count(); ++i) n += CountTypes(f->message_type(i));
  return n;
}

TEST(Schema, FilesDeclareTheirTypes) {
  // LogRecord itself and its nested StackFrame make the two.
  EXPECT_EQ(CountFileTypes(LogRecord::descriptor()->file()), 2);
  EXPECT_EQ(CountFileTypes(RuleSet::descriptor()->file()), 3);
  EXPECT_EQ(CountFileTypes(ListRequest::descriptor()->file()), 31);
  EXPECT_EQ(CountFileTypes(ErrResponse::descriptor()->file()), 24);
  EXPECT_EQ(LogRecord::descriptor()->file()->name(), "kms/protobuf/log.proto");
  EXPECT_EQ(LogRecord::StackFrame::descriptor()->full_name(), "zorva.kms.LogRecord.StackFrame");
}

TEST(Schema, EmptyMessagesEncodeToNothing) {
  ClusterStatusRequest req;
  Rule rule;
  // Fields at their default value are not written, so a message with nothing set takes zero bytes,
  // and reading zero bytes gives it back.
  EXPECT_EQ(req.SerializeAsString(), "");
  EXPECT_EQ(rule.SerializeAsString(), "");
  EXPECT_EQ(ToJson(req, true), "{}");
  EXPECT_EQ(ToJson(rule, false), "{}");
}

TEST(Schema, RuleSetKeepsNamesWithEmptyRules) {
  RuleSet set;
  (*set.mutable_rules())["key-*"];
  (*set.mutable_rules())["my-key"];
  RuleSet back;
  ASSERT_TRUE(back.ParseFromString(set.SerializeAsString()));
  // A map entry is written even when its value is an empty Rule, because the key alone carries
  // meaning. Treating empty rules as absent would give 0 here and lose both names.
  EXPECT_EQ(back.rules_size(), 2);
  for (bool declared : {true, false}) {
    RuleSet json_back;
    ASSERT_TRUE(JsonStringToMessage(ToJson(set, declared), &json_back).ok());
    EXPECT_EQ(json_back.rules_size(), 2);
    EXPECT_TRUE(json_back.rules().contains("key-*"));
  }
}

TEST(Schema, PolicyStatusUsesFieldsFourAndFive) {
  PolicyResponse full;
  full.set_name("p");
  (*full.mutable_allow())["KEY:ENCRYPT"];
  full.mutable_createdat()->set_seconds(100);
  full.set_createdby("h1:x");
  PolicyStatusResponse status;
  // Binary parsing goes by field number, not by name, so the status message can read a full
  // policy's bytes only while name, creation time and creator keep the same numbers in both
  // messages. Renumbering them in one message alone breaks this.
  ASSERT_TRUE(status.ParseFromString(full.SerializeAsString()));
  EXPECT_EQ(status.name(), "p");
  EXPECT_EQ(status.createdat().seconds(), 100);
  EXPECT_EQ(status.createdby(), "h1:x");
  // The Allow map arrives in field 2, unknown to the status message.
  EXPECT_FALSE(status.GetReflection()->GetUnknownFields(status).empty());
}

TEST(Schema, JsonAcceptsBothNamingsAndRefusesUnknownKeys) {
  ListKeysResponse a, b, c;
  ASSERT_TRUE(JsonStringToMessage(R"({"continue_at":"k2"})", &a).ok());
  ASSERT_TRUE(JsonStringToMessage(R"({"ContinueAt":"k2"})", &b).ok());
  EXPECT_EQ(a.continueat(), "k2");
  EXPECT_EQ(b.continueat(), "k2");
  // With the default parse options a key that the message does not declare fails the whole parse
  // instead of being skipped.
  EXPECT_FALSE(JsonStringToMessage(R"({"continueAt":"k2","bogus":1})", &c).ok());

  ServerStatusResponse s;
  s.set_id(3);
  s.set_os("linux");
  s.add_hsms("hsm:zorva:soft");
  // The two namings need not resemble each other: ID becomes node_id, OS becomes sys_os, and the
  // plural HSMs becomes hsm. Neither can be derived from the other by changing case, so both are
  // checked as exact text.
  EXPECT_EQ(ToJson(s, false), R"({"node_id":3,"sys_os":"linux","hsm":["hsm:zorva:soft"]})");
  EXPECT_EQ(ToJson(s, true), R"({"ID":3,"OS":"linux","HSMs":["hsm:zorva:soft"]})");
}

TEST(Schema, SignedFieldsKeepNegativeValues) {
  LogRequest req;
  req.set_level(-4);
  req.set_tracelevel(-8);
  ServerStatusResponse status;
  status.set_leaderid(-1);
  LogRecord rec;
  rec.set_level(-4);

  LogRequest req2;
  ServerStatusResponse status2;
  LogRecord rec2;
  ASSERT_TRUE(req2.ParseFromString(req.SerializeAsString()));
  ASSERT_TRUE(status2.ParseFromString(status.SerializeAsString()));
  ASSERT_TRUE(rec2.ParseFromString(rec.SerializeAsString()));
  EXPECT_EQ(req2.level(), -4);
  EXPECT_EQ(req2.tracelevel(), -8);
  EXPECT_EQ(status2.leaderid(), -1);
  EXPECT_EQ(rec2.level(), -4);

  // Text and binary encode negative numbers by different paths, so the values make the trip
  // through JSON as well, in both namings.
  for (bool declared : {true, false}) {
    LogRequest j1;
    ServerStatusResponse j2;
    ASSERT_TRUE(JsonStringToMessage(ToJson(req, declared), &j1).ok());
    ASSERT_TRUE(JsonStringToMessage(ToJson(status, declared), &j2).ok());
    EXPECT_EQ(j1.tracelevel(), -8);
    EXPECT_EQ(j2.leaderid(), -1);
  }
}

TEST(Schema, LogHandlerSilencesLibrary) {
  int calls = 0;
  quarn::kms::protobuf::InstallLogHandler(
      [&](quarn::kms::protobuf::LibraryLogLevel, std::string_view, int, std::string_view) {
        ++calls;
      });
  // A required-field-free message cannot fail to parse noisily, so provoke
  // the library's own warning path through a bad UTF-8 string.
  MACRequest m;
  m.set_name(std::string("\xff\xfe", 2));
  std::string out = m.SerializeAsString();
  // At least one, because how many messages the library logs for one bad string is its own affair.
  EXPECT_GE(calls, 1);
  // The sink holds a reference to the local calls, so it must be replaced before this function
  // returns; otherwise the next library message would write to a dead variable.
  quarn::kms::protobuf::InstallLogHandler();
}

}  // namespace
}  // namespace zorva::kms
