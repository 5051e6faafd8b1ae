// A single-node server started by the real executable for the tests of the
// administration commands: a private home (so ~/.quarn and its self-signed
// certificate are the test's own), a software HSM key, and the
// administrator's API key that the HSM key derives. One node serves a whole
// test suite; tests use names of their own so they do not meet.
#ifndef QUARN_CMD_QUARN_NODE_TEST_UTIL_H_
#define QUARN_CMD_QUARN_NODE_TEST_UTIL_H_

#include <signal.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/quarn/run_test_util.h"

namespace quarn::cli::testing {

class TestNode {
 public:
  // Starts the node; ok() tells whether it came up. A node given `first`
  // shares its HSM key and home (and so its certificate) and starts as a
  // fresh node that can join first's cluster.
  explicit TestNode(const TestNode* first = nullptr) {
    if (first != nullptr) {
      hsm_key_ = first->hsm_key_;
      admin_key_ = first->admin_key_;
      admin_identity_ = first->admin_identity_;
      home_path_ = first->home_path_;
    } else {
      home_path_ = home_.path();
      RunResult key = RunQuarn({"--soft-hsm"});
      if (key.status != 0) return;
      hsm_key_ = key.out;
      RunResult admin = RunQuarn({"identity", "--json", hsm_key_});
      if (admin.status != 0) return;
      nlohmann::json j = nlohmann::json::parse(admin.out, nullptr, false);
      if (!j.is_object() || !j.contains("key")) return;
      admin_key_ = j["key"].get<std::string>();
      admin_identity_ = j["identity"].get<std::string>();
    }
    addr_ = "127.0.0.1:" + std::to_string(FreePort());
    server_ = std::make_unique<Child>(
        std::vector<std::string>{"server", "--address", addr_, "--host", addr_, data_.Path("node")},
        RunOptions{.env = {{"HOME", home_path_}, {"ZORVA_KMS_HSM_KEY", hsm_key_}}});
    up_ = server_->WaitFor("=> Server is up and running...");
  }
  ~TestNode() { Stop(); }
  TestNode(const TestNode&) = delete;
  TestNode& operator=(const TestNode&) = delete;

  bool ok() const { return up_; }
  void Stop() {
    if (server_ == nullptr) return;
    server_->Signal(SIGINT);
    server_->Wait();
    server_.reset();
  }

  const std::string& addr() const { return addr_; }
  const std::string& admin_key() const { return admin_key_; }
  const std::string& admin_identity() const { return admin_identity_; }
  const std::string& hsm_key() const { return hsm_key_; }
  std::string DataDir() const { return data_.Path("node"); }

  // The environment of a command run against this node as administrator.
  RunOptions Env() const {
    return {.env = {{"HOME", home_path_}, {"ZORVA_KMS_SERVER", addr_}, {"ZORVA_KMS_API_KEY", admin_key_}}};
  }
  // Runs a command against this node.
  RunResult Run(const std::vector<std::string>& args) const { return RunQuarn(args, Env()); }
  RunResult Run(const std::vector<std::string>& args, const RunOptions& opts) const { return RunQuarn(args, opts); }

 private:
  TempDir home_, data_;
  std::string home_path_, hsm_key_, admin_key_, admin_identity_, addr_;
  std::unique_ptr<Child> server_;
  bool up_ = false;
};

using test_support::SilentListener;

// A test suite that shares one node.
class NodeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { node_ = new TestNode; }
  static void TearDownTestSuite() {
    delete node_;
    node_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(node_->ok()) << "the test server did not start"; }

  static RunResult Run(const std::vector<std::string>& args) { return node_->Run(args); }

  static inline TestNode* node_ = nullptr;
};

}  // namespace quarn::cli::testing

#endif  // QUARN_CMD_QUARN_NODE_TEST_UTIL_H_
