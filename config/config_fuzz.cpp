// A configuration file is an operator's file, but a damaged or hostile one
// must still end in a configuration or an error, never in a crash or a hang.
#include <string_view>

#include "config/config.h"
#include "internal/testing/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;  // the reader's cost grows with nesting, not with what it finds
  (void)quarn::config::Read(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}

std::vector<std::string> QuarnFuzzSeeds() {
  return {
      "version: v1\naddress: 0.0.0.0:7373\nadmin:\n  identity: disabled\n"
      "heartbeat: 250ms\nmin_write_quorum: 2\n",
      "version: v1\ntls:\n  certs:\n    - key: a.key\n      cert: a.crt\n      password: x\n  ca: /etc/ca\n",
      "version: v1\nhsm:\n  hashicorp:\n    vault:\n      server: https://vault.example\n"
      "      transit:\n        path: tp\n        key: tk\n      approle:\n        id: aid\n"
      "        secret: s\n",
      "version: v1\nhsm:\n  fortanix:\n    dsm:\n      server: [https://a, https://b]\n"
      "      key: k\n      api_key: s\n  entrust:\n    keycontrol:\n      server: https://kc\n"
      "      vault: v\n      key: k\n      username: u\n      password: p\n",
      "version: v1\nhsm:\n  thales:\n    ciphertrust_manager:\n      server: [c1]\n      key: k\n"
      "      username: u\n      password: p\n      domain: root\n",
      "version: v1\n  bad: [\n",
      "version: v1\nversion: v1\n",
      "&a [*a]\n",
      // yaml-cpp, which read the file before, allocated on these until the
      // machine ran out of memory.
      ",a \xff*a]\n",
      ",a veo",
  };
}
