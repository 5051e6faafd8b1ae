// The profiling route on a node over HTTPS: who may call it, the start
// options, the status record, the archive (each profile opened by Google's
// pprof tool), the temporary CPU file, and starts and stops that race.
#include "pprof_route.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "debug_routes_testing.h"
#include "internal/pprof/pprof.h"
#include "kms/protobuf/response.pb.h"
#include "server_testing.h"

namespace quarn {
namespace {

using servertest::Node;
using servertest::TempDir;

// openWithPprof runs this binary through a shell, so the tests that open profiles fail where it is
// not installed at this path.
constexpr const char* kPprofTool = "/opt/quarn-deps/bin/pprof";

// CPU files go to a folder of the test's own.
class PprofRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    // temp_directory_path reads TMPDIR at each start of CPU profiling, and the node runs inside
    // the test process, so setting it here redirects its CPU files.
    setenv("TMPDIR", tmp_.path().c_str(), 1);
    ASSERT_TRUE(n_.Start().ok());
  }
  void TearDown() override {
    n_.Stop();
    unsetenv("TMPDIR");
  }

  std::vector<std::string> cpuFiles() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(tmp_.path())) {
      std::string name = e.path().filename().string();
      // The handler's own name pattern; the "check-" copies that openWithPprof puts in the same
      // folder do not match.
      if (name.starts_with("quarn-cpu-profile-") && name.ends_with(".pprof")) out.push_back(name);
    }
    return out;
  }

  // Stops profiling; the archive's members, checked for their headers.
  std::vector<servertest::TarMember> stop(http::Client& c) {
    Node::Reply r = n_.Do(c, "DELETE", "/v1/debug/pprof");
    EXPECT_EQ(r.status, 200) << Node::Message(r);
    EXPECT_EQ(r.header.Get("Content-Encoding"), "gzip");
    EXPECT_EQ(r.header.Get("Content-Type"), "application/octet-stream");
    std::optional<std::string> tar = servertest::Gunzip(r.body);
    EXPECT_TRUE(tar.has_value());
    // The EXPECT above lets the function go on, so an empty optional has to be caught before it is
    // read.
    if (!tar) return {};
    std::optional<std::vector<servertest::TarMember>> all = servertest::ReadTar(*tar);
    EXPECT_TRUE(all.has_value());
    if (!all) return {};
    std::vector<servertest::TarMember> files;
    for (size_t i = 0; i < all->size(); ++i) {
      const servertest::TarMember& m = (*all)[i];
      if (m.type == 'x') {
        EXPECT_NE(m.name, "cpu.pprof");
        // Type 'x' is a PAX extended header, with records such as "30 mtime=1700000000.123456789",
        // where 30 is the length of the whole record, newline included. The leading space in the
        // search matches the one after that length.
        EXPECT_TRUE(m.data.find(" mtime=") != std::string::npos) << m.data;
        continue;
      }
      EXPECT_EQ(m.type, '0');
      // The mode field of a tar header starts at byte 100; seven octal digits are compared,
      // without the terminator.
      EXPECT_EQ(m.header.substr(100, 7), "0000644");
      // Every profile but the CPU one comes after its extended record.
      const bool after_pax = i > 0 && (*all)[i - 1].type == 'x';
      EXPECT_EQ(after_pax, m.name != "cpu.pprof") << m.name;
      files.push_back(m);
    }
    return files;
  }

  static std::vector<std::string> names(const std::vector<servertest::TarMember>& ms) {
    std::vector<std::string> out;
    for (const auto& m : ms) out.push_back(m.name);
    return out;
  }

  // Google's pprof tool reads every profile.
  void openWithPprof(const std::vector<servertest::TarMember>& ms) {
    for (const auto& m : ms) {
      std::string path = (tmp_.path() / ("check-" + m.name)).string();
      std::ofstream(path, std::ios::binary) << m.data;
      // -top makes the tool parse the profile and print a table; its error output is joined in so
      // that a failure shows the reason.
      auto [out, rc] = servertest::Run(std::string(kPprofTool) + " -top " + path + " 2>&1");
      EXPECT_EQ(rc, 0) << m.name << ": " << out;
    }
  }

  TempDir tmp_;
  Node n_;
};

TEST_F(PprofRoute, OnlyTheAdministratorWithItsMethods) {
  http::Client& other = n_.client(servertest::TestIdentity::New().cert);
  // PUT is refused with 403 as well, because the identity is checked before the method.
  for (const char* m : {"GET", "POST", "DELETE", "PUT"}) {
    Node::Reply r = n_.Do(other, m, "/v1/debug/pprof");
    EXPECT_EQ(r.status, 403) << m;
    EXPECT_EQ(Node::Message(r), "access denied: insufficient permissions");
  }
  EXPECT_FALSE(pprof::CPUProfileRunning());
  Node::Reply r = n_.Do(n_.admin(), "PUT", "/v1/debug/pprof");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.header.Get("Allow"), "GET, POST, DELETE");
  EXPECT_EQ(Node::Message(r), "invalid HTTP method 'PUT' for route");
}

TEST_F(PprofRoute, StartStatusAndStop) {
  http::Client& admin = n_.admin();
  Node::Reply r = n_.Do(admin, "GET", "/v1/debug/pprof");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(Node::Message(r), "profiling not enabled");

  ASSERT_EQ(n_.Do(admin, "POST", "/v1/debug/pprof").status, 200);
  EXPECT_TRUE(pprof::CPUProfileRunning());
  EXPECT_EQ(cpuFiles().size(), 1u);
  r = n_.Do(admin, "POST", "/v1/debug/pprof");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(Node::Message(r), "profiling already enabled");

  r = n_.Do(admin, "GET", "/v1/debug/pprof");
  ASSERT_EQ(r.status, 200);
  zorva::kms::ProfileStatusResponse st;
  ASSERT_TRUE(st.ParseFromString(r.body));
  EXPECT_TRUE(st.cpu());
  EXPECT_TRUE(st.heap());
  EXPECT_TRUE(st.goroutine());
  EXPECT_FALSE(st.thread());
  EXPECT_EQ(st.blockrate(), 0u);
  EXPECT_EQ(st.mutexfraction(), 0u);
  EXPECT_GT(st.started().seconds(), 0);

  // Some work for the CPU profile to see.
  for (int i = 0; i < 20; ++i) (void)n_.Do(admin, "GET", "/v1/debug/pprof");
  std::vector<servertest::TarMember> files = stop(admin);
  EXPECT_EQ(names(files), (std::vector<std::string>{"cpu.pprof", "heap_base.pprof", "heap.pprof",
                                                    "tasks_base.pprof", "tasks.pprof"}));
  openWithPprof(files);
  EXPECT_FALSE(pprof::CPUProfileRunning());
  EXPECT_TRUE(cpuFiles().empty());

  r = n_.Do(admin, "DELETE", "/v1/debug/pprof");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(Node::Message(r), "profiling not enabled");
  EXPECT_EQ(n_.Do(admin, "GET", "/v1/debug/pprof").status, 409);
}

TEST_F(PprofRoute, QueryChoosesTheProfiles) {
  http::Client& admin = n_.admin();
  // In the first case "os" turns off the tasks that are on by default. The second mixes upper and
  // lower case, which the words allow, and asks for block and mutex, which give one file each
  // rather than a pair.
  struct Case {
    std::string query;
    std::vector<std::string> members;
  } cases[] = {
      {"?thread=os&heap=false&cpu=false", {"thread_base.pprof", "thread.pprof"}},
      {"?cpu=FALSE&heap=False&thread=ALL&block=1&mutex=1",
       {"tasks_base.pprof", "tasks.pprof", "thread_base.pprof", "thread.pprof", "block.pprof", "mutex.pprof"}},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(n_.Do(admin, "POST", "/v1/debug/pprof" + c.query).status, 200) << c.query;
    EXPECT_TRUE(cpuFiles().empty());
    Node::Reply r = n_.Do(admin, "GET", "/v1/debug/pprof");
    zorva::kms::ProfileStatusResponse st;
    ASSERT_TRUE(st.ParseFromString(r.body));
    EXPECT_FALSE(st.cpu());
    if (c.query.find("block=1") != std::string::npos) {
      EXPECT_EQ(st.blockrate(), 1u);
      EXPECT_EQ(st.mutexfraction(), 1u);
      // Some contention for the two profiles.
      std::vector<std::thread> ts;
      for (int i = 0; i < 4; ++i) ts.emplace_back([&] {
        for (int k = 0; k < 5; ++k) (void)n_.Do(admin, "GET", "/v1/debug/pprof");
      });
      for (auto& t : ts) t.join();
    }
    std::vector<servertest::TarMember> files = stop(admin);
    EXPECT_EQ(names(files), c.members) << c.query;
    openWithPprof(files);
  }
  // The second case set the fraction to 1; the stop has to put it back to 0.
  EXPECT_EQ(pprof::SetMutexProfileFraction(-1), 0);
}

TEST_F(PprofRoute, BadQueryValuesAreRefused) {
  // An empty value counts as given and is neither true nor false. 4294967296 is one above the
  // 32-bit maximum, and "-1" and "0x10" fail on a character that is not a digit.
  struct Case {
    std::string query, value, name;
  } cases[] = {
      {"cpu=yes", "yes", "cpu"},     {"heap=", "", "heap"},
      {"thread=go", "go", "thread"}, {"block=-1", "-1", "block"},
      {"mutex=4294967296", "4294967296", "mutex"}, {"block=0x10", "0x10", "block"},
  };
  for (const Case& c : cases) {
    Node::Reply r = n_.Do(n_.admin(), "POST", "/v1/debug/pprof?" + c.query);
    EXPECT_EQ(r.status, 400) << c.query;
    EXPECT_EQ(Node::Message(r), "invalid argument '" + c.value + "' for '" + c.name + "' query parameter");
  }
  EXPECT_FALSE(pprof::CPUProfileRunning());
  EXPECT_EQ(n_.Do(n_.admin(), "GET", "/v1/debug/pprof").status, 409);
  // The largest 32-bit value is fine.
  EXPECT_EQ(n_.Do(n_.admin(), "POST", "/v1/debug/pprof?cpu=false&mutex=4294967295").status, 200);
  EXPECT_EQ(stop(n_.admin()).size(), 5u);  // heap and tasks twice, mutex
}

// Starts and stops from many callers at once never leave a profiler
// running that no stop can reach.
TEST_F(PprofRoute, RacingStartsAndStops) {
  http::Client& admin = n_.admin();
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // Odd and even threads begin with opposite methods and then alternate, so the 40 requests
        // hold 20 of each. The query also goes with DELETE, where the handler does not read it.
        Node::Reply r = n_.Do(admin, (i + t) % 2 ? "DELETE" : "POST", "/v1/debug/pprof?heap=false&thread=os");
        // A 409 is the normal answer to a start during a run or a stop without one; a 500 could
        // mean that a start met a CPU profiler left running or that a stop could not read its
        // file.
        EXPECT_TRUE(r.status == 200 || r.status == 409) << r.status << " " << Node::Message(r);
      }
    });
  }
  for (auto& t : ts) t.join();
  (void)n_.Do(admin, "DELETE", "/v1/debug/pprof");
  // The DELETE above clears whatever the race left, which may be nothing, so its status is
  // ignored.
  EXPECT_EQ(n_.Do(admin, "GET", "/v1/debug/pprof").status, 409);
  EXPECT_FALSE(pprof::CPUProfileRunning());
  EXPECT_TRUE(cpuFiles().empty());
}

TEST(PprofRouteOutside, CurlOverHTTP1AndHTTP2) {
  TempDir tmp;
  setenv("TMPDIR", tmp.path().c_str(), 1);
  servertest::CurlAdmin admin;
  Node n;
  // The node's administrator has to be curl's identity, set before Start, so this test builds its
  // own node instead of using the fixture.
  n.srv.Admin = admin.id();
  ASSERT_TRUE(n.Start().ok());
  admin.WriteFiles(n.cert().pem);
  // Both versions use one node, so the second start also shows that the first stop ended its run.
  for (const char* version : {"--http1.1", "--http2"}) {
    // The body is thrown away and -w prints just the status, so out is exactly "200".
    auto [out, rc] = admin.Curl(std::string(version) + " -X POST -o /dev/null -w '%{http_code}' " +
                                n.url("/v1/debug/pprof?heap=false"));
    EXPECT_EQ(out, "200") << version;
    const std::string archive = (tmp.path() / "profiles.tar.gz").string();
    std::tie(out, rc) = admin.Curl(std::string(version) + " -X DELETE -o " + archive + " -w '%{http_code}' " +
                                   n.url("/v1/debug/pprof"));
    EXPECT_EQ(out, "200") << version;
    // Listing with -z reads the whole stream, so a truncated gzip or tar makes the command fail.
    std::tie(out, rc) = servertest::Run("tar -tzf " + archive);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, "cpu.pprof\ntasks_base.pprof\ntasks.pprof\n") << version;
  }
  n.Stop();
  unsetenv("TMPDIR");
}

}  // namespace
}  // namespace quarn
