// cluster.json lives in the data folder, where a crash, a full disk or a
// careless edit can leave anything: reading any bytes must end in a
// membership or an error, and a membership that reads back writes out as a
// file that reads as the same membership.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "internal/cluster/cluster.h"
#include "internal/testing/fuzz.h"

namespace {

const std::string& Path() {
  static const std::string path = [] {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir != nullptr ? dir : "/tmp") + "/quarn-cluster-fuzz-" + std::to_string(::getpid()) + ".json";
  }();
  return path;
}

void Write(std::string_view bytes) {
  std::ofstream(Path(), std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarn::cluster;
  Write(std::string_view(reinterpret_cast<const char*>(data), size));
  quarn::Result<Cluster> c = ReadCluster(Path());
  if (c.ok()) {
    quarn::Result<std::string> text = EncodeClusterJSON(*c);
    QUARN_FUZZ_CHECK(text.ok());
    Write(*text);
    quarn::Result<Cluster> again = ReadCluster(Path());
    QUARN_FUZZ_CHECK(again.ok());
    QUARN_FUZZ_CHECK(*again == *c);
  }
  ::unlink(Path().c_str());
  return 0;
}

std::vector<std::string> QuarnFuzzSeeds() {
  return {
      "{\n    \"nodes\": {\n        \"0\": \"127.0.0.1:7373\",\n        \"1\": \"[::1]:7374\",\n"
      "        \"2\": \"node-2.example:7373\"\n    }\n}\n",
      "{\"nodes\":{\"0\":\"10.0.0.1:7373\",\"0\":\"10.0.0.2:7373\"}}",
      "{\"nodes\":{}}",
  };
}
