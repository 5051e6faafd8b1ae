/*
 * Checks address parsing and comparison, the ID and duplicate rules of Cluster, and the membership
 * file from its exact bytes to the start-up decisions of Init. The address and cluster tests work
 * in memory, while the file tests share a fixture that gives each test its own temporary
 * directory. Error texts are compared literally in many places, so rewording a message breaks
 * tests here. An Error converts to true when it holds a failure, which is why success is asserted
 * with ASSERT_FALSE.
 */
#include "internal/cluster/cluster.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/protobuf/cluster.pb.h"
#include "internal/protobuf/db.pb.h"

namespace quarn::cluster {
namespace {

// Shortens the literals in the tests. A text that does not parse fails the test without aborting
// it, and an empty Addr stands in for the result.
Addr A(std::string_view text) {
  auto a = ParseAddr(text);
  EXPECT_TRUE(a.ok()) << text << ": " << a.error().message();
  return a.ok() ? *a : Addr();
}

TEST(AddrTest, Parse) {
  struct Case {
    std::string text, host, port, err;
  } cases[] = {
      {"127.0.0.1:7373", "127.0.0.1", "7373", ""},
      {"https://127.0.0.1:7373", "127.0.0.1", "7373", ""},
      {"[::1]:7373", "::1", "7373", ""},
      {"https://[::1]:7373", "::1", "7373", ""},
      {"node-1:ab c", "node-1", "ab c", ""},
      {"http://127.0.0.1:7373", "", "", "cluster: invalid addr: address http://127.0.0.1:7373: too many colons in address"},
      {":7373", "", "", "cluster: invalid addr: host is empty"},
      {"127.0.0.1", "", "", "cluster: invalid addr: address 127.0.0.1: missing port in address"},
      {"[::1:7373", "", "", "cluster: invalid addr: address [::1:7373: missing ']' in address"},
      {"::1:7373", "", "", "cluster: invalid addr: address ::1:7373: too many colons in address"},
  };
  for (const auto& c : cases) {
    auto a = ParseAddr(c.text);
    // A non-empty `err` marks a text that must be refused with exactly this message; host and port
    // are then not looked at.
    if (!c.err.empty()) {
      ASSERT_FALSE(a.ok()) << c.text;
      EXPECT_EQ(a.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(a.ok()) << c.text << ": " << a.error().message();
    EXPECT_EQ(a->Host(), c.host);
    EXPECT_EQ(a->Port(), c.port);
  }
  // String() puts the brackets back around an IPv6 host and leaves the scheme out, so its result
  // can be parsed again.
  EXPECT_EQ(A("[::1]:7373").String(), "[::1]:7373");
  EXPECT_EQ(A("https://localhost:7373").String(), "localhost:7373");
  EXPECT_EQ(*A("[::1]:7373").URL({"/v1/rpc/vote"}), "https://[::1]:7373/v1/rpc/vote");
  EXPECT_EQ(*A("h:1").URL(), "https://h:1");
  // ParseAddr accepts the port "x"; it is URL() that refuses it.
  EXPECT_FALSE(A("h:x").URL({"/v1/db"}).ok());
  EXPECT_EQ(A("h:1").Network(), "tcp");
}

TEST(AddrTest, Equal) {
  struct Case {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"localhost:7373", "127.0.0.1:7373", true},
      {"localhost:7373", "[::1]:7373", true},
      {"127.0.0.1:7373", "[::1]:7373", true},
      {"127.0.0.2:7373", "[::ffff:127.0.0.1]:7373", true},
      {"localhost:7373", "localhost:7374", false},
      {"node1:7373", "Node1:7373", false},
      {"127.0.0.1:7373", "127.0.0.1:07373", false},
      {"LOCALHOST:7373", "127.0.0.1:7373", false},
      {"10.0.0.1:7373", "10.0.0.1:7373", true},
      {"10.0.0.1:7373", "127.0.0.1:7373", false},
  };
  // Both orders are tried because Equal must be symmetric; the duplicate checks and Find depend on
  // it whichever side the member is on.
  for (const auto& c : cases) {
    EXPECT_EQ(A(c.a).Equal(A(c.b)), c.equal) << c.a << " " << c.b;
    EXPECT_EQ(A(c.b).Equal(A(c.a)), c.equal) << c.b << " " << c.a;
  }
}

// The message carries the port as a number, so text that ParseAddr let through can fail here.
// 65536 is one above the largest 16-bit port.
TEST(AddrTest, MarshalPB) {
  zorvasrv::kms::Addr msg;
  ASSERT_FALSE(A("h:7373").MarshalPB(&msg));
  EXPECT_EQ(msg.host(), "h");
  EXPECT_EQ(msg.port(), 7373u);
  Addr back;
  back.UnmarshalPB(msg);
  EXPECT_EQ(back.String(), "h:7373");

  zorvasrv::kms::Addr untouched;
  EXPECT_EQ(A("h:65536").MarshalPB(&untouched).message(),
            "strconv.ParseUint: parsing \"65536\": value out of range");
  EXPECT_EQ(A("h:x1").MarshalPB(&untouched).message(),
            "strconv.ParseUint: parsing \"x1\": invalid syntax");
  // The host "h" was valid in both failed calls, yet it must not show up: a failure writes nothing
  // into the message.
  EXPECT_TRUE(untouched.host().empty());
}

// Covers a gap (IDs 0 and 2 give 1), an address Equal to a member under another spelling (the old
// ID and false), no gap (IDs 0 and 1 give 2) and an empty membership (0).
TEST(ClusterTest, Add) {
  Cluster c(Cluster::Map{{0, A("a:1")}, {2, A("c:1")}});
  EXPECT_EQ(c.Add(A("d:1")), std::make_pair(1, true));
  Cluster c2(Cluster::Map{{0, A("a:1")}, {1, A("127.0.0.1:1")}});
  EXPECT_EQ(c2.Add(A("localhost:1")), std::make_pair(1, false));
  EXPECT_EQ(c2.size(), 2u);
  EXPECT_EQ(c2.Add(A("e:1")), std::make_pair(2, true));
  Cluster empty;
  EXPECT_EQ(empty.Add(A("a:1")), std::make_pair(0, true));
}

TEST(ClusterTest, MarshalRefusesEqualAddresses) {
  Cluster c(Cluster::Map{{0, A("127.0.0.1:7373")}, {1, A("localhost:7373")}});
  zorvasrv::kms::Cluster msg;
  EXPECT_EQ(c.MarshalPB(&msg).message(),
            "cluster: IDs '0' and '1' refer to the same address '127.0.0.1:7373'");
  // The refused MarshalPB left the message empty, so the same conflict is entered by hand to test
  // the opposite direction.
  msg.mutable_nodes()->insert({0, "127.0.0.1:7373"});
  msg.mutable_nodes()->insert({1, "localhost:7373"});
  Cluster back;
  EXPECT_EQ(back.UnmarshalPB(msg).message(),
            "cluster: IDs '0' and '1' refer to the same address 'localhost:7373'");
}

// Gives each test a fresh directory and the path of a cluster.json in it that does not exist until
// something writes it.
class ClusterFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array.
    char tmpl[] = "/tmp/cluster_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/cluster.json";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // next read.
  void Write(const std::string& text) { std::ofstream(path_) << text; }
  std::string Read() {
    std::ifstream in(path_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string dir_, path_;
};

TEST_F(ClusterFileTest, WriteLayoutAndMode) {
  // The ID 10 is there for the order: sorted as text it would come before 2.
  Cluster c(Cluster::Map{{10, A("127.0.0.1:7375")}, {0, A("127.0.0.1:7373")}, {2, A("[::2]:7374")}});
  ASSERT_FALSE(WriteCluster(path_, c));
  EXPECT_EQ(Read(),
            "{\n"
            "    \"nodes\": {\n"
            "        \"0\": \"127.0.0.1:7373\",\n"
            "        \"2\": \"[::2]:7374\",\n"
            "        \"10\": \"127.0.0.1:7375\"\n"
            "    }\n"
            "}\n");
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  // The mask drops the file type bits that stat reports along with the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  auto back = ReadCluster(path_);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_TRUE(*back == c);
}

// An address that is no valid UTF-8 is an error, not an exception, and the
// old file stays.
TEST_F(ClusterFileTest, WriteRefusesInvalidText) {
  Write("{}");
  // The constructor takes host and port as given, which lets a byte past ParseAddr that JSON text
  // can't hold.
  Cluster c(Cluster::Map{{0, Addr("h\xff", "1")}});
  EXPECT_TRUE(WriteCluster(path_, c));
  EXPECT_EQ(Read(), "{}");
}

// The cases fail at different stages: the repeated key in the scan before protobuf, the unknown
// field, the key "x" and the cut-off text in the protobuf parser, and the empty host and the equal
// addresses in UnmarshalMap.
TEST_F(ClusterFileTest, ReadIsStrict) {
  struct Case {
    std::string text;
    std::string err;  // empty: accepted; else a part of the message
  } cases[] = {
      {R"({"nodes":{"0":"a:1"}})", ""},
      {R"({"Nodes":{"0":"a:1"}})", ""},
      {R"({"nodes":{"0":"a:1"},"extra":1})", "extra"},
      {R"({"nodes":{"0":"a:1","0":"b:1"}})", "duplicate map key \"0\""},
      {R"({"nodes":{"0":"127.0.0.1:7373","1":"localhost:7373"}})",
       "cluster: IDs '0' and '1' refer to the same address 'localhost:7373'"},
      {R"({"nodes":{"0":":7373"}})", "cluster: invalid addr: host is empty"},
      {R"({"nodes":{"x":"a:1"}})", "proto:"},
      {R"({"nodes":)", "proto:"},
  };
  for (const auto& c : cases) {
    Write(c.text);
    auto got = ReadCluster(path_);
    if (c.err.empty()) {
      EXPECT_TRUE(got.ok()) << c.text << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got.ok()) << c.text;
      // Only a part is compared, since the messages of the first two stages contain the file's
      // path, which changes with every run.
      EXPECT_NE(got.error().message().find(c.err), std::string::npos) << got.error().message();
    }
  }
}

// The steps share one path, and each later step overwrites the file to set up its own starting
// state.
TEST_F(ClusterFileTest, Init) {
  const Addr self = A("127.0.0.1:7373");
  // A new directory gets the file with the node alone.
  auto c = Init(path_, self);
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->size(), 1u);
  EXPECT_EQ(c->Find(self), 0);

  // A membership that holds the node is kept as it is.
  Write(R"({"nodes":{"3":"localhost:7373","5":"b:1"}})");
  c = Init(path_, self);
  ASSERT_TRUE(c.ok());
  // The entry reads localhost:7373, so finding it under ID 3 shows that Init matches with Equal
  // and does not renumber.
  EXPECT_EQ(c->Find(self), 3);
  EXPECT_EQ(c->size(), 2u);

  // A single foreign entry gives way to the node.
  Write(R"({"nodes":{"4":"other:1"}})");
  c = Init(path_, self);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->size(), 1u);
  // The ID changes from 4 to 0 because the file is written anew and the old entry is not edited.
  EXPECT_EQ(c->Find(self), 0);

  // Two members without the node: refused, and the file stays.
  const std::string two = R"({"nodes":{"0":"a:1","1":"b:1"}})";
  Write(two);
  c = Init(path_, self);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "server 127.0.0.1:7373 not part of cluster [a:1 b:1]");
  EXPECT_EQ(Read(), two);

  // A damaged file is reported, not replaced.
  Write("{");
  // The file exists, so the error carries no ENOENT and Init must not treat the node as new.
  EXPECT_FALSE(Init(path_, self).ok());
  EXPECT_EQ(Read(), "{");
}

}  // namespace
}  // namespace quarn::cluster
