// The server's configuration file: YAML, version "v1", with the listen
// address, the administrator identity, the heartbeat interval, the minimum
// write quorum, the TLS files and the sealing backends.
//
//   auto cfg = config::ReadFile("/etc/quarn/config.yml");
//   if (!cfg.ok()) ... "failed to read configuration file: %v"
//
// Nothing is defaulted here: what the file leaves out stays empty, and the
// server command fills in its defaults. Keys that the format does not
// define, and keys given twice, are refused with their line. The file holds
// credentials (API keys, passwords, tokens): none of them is ever logged.
#ifndef QUARN_CONFIG_CONFIG_H_
#define QUARN_CONFIG_CONFIG_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hsm/hsm.h"
#include "internal/base/result.h"
#include "internal/base/time.h"
#include "mtls/identity.h"

namespace quarn::config {

// The variable that holds the software HSM key.
inline constexpr std::string_view kEnvHSMKey = "ZORVA_KMS_HSM_KEY";

// One certificate and its private key, by their file paths.
struct Certificate {
  std::string private_key;  // `key`
  std::string certificate;  // `cert`
  // `password`, deprecated: the caller uses it to open an encrypted key.
  std::string password;
};

struct TLSConfig {
  std::vector<Certificate> certificates;  // in file order
  std::string root_cas;                    // `ca`: a path
};

struct Config {
  std::string addr;              // `address`
  mtls::Identity admin;          // `admin.identity`; zero when absent
  Duration heartbeat;            // zero when absent
  int64_t min_write_quorum = 0;
  std::optional<TLSConfig> tls;  // none without a `tls` section
  // In the order the database tries them: Quarn, Vault, OpenBao,
  // KeyControl, Fortanix DSM, CipherTrust, and the software key from
  // ZORVA_KMS_HSM_KEY last.
  std::vector<std::shared_ptr<hsm::HSM>> hsms;
};

// Reads and parses the file; warns (without failing) when the file can be
// read by its group or by others, as it may hold credentials.
Result<Config> ReadFile(const std::string& path);

// Parses a whole configuration document.
Result<Config> Read(std::string_view data);

}  // namespace quarn::config

#endif  // QUARN_CONFIG_CONFIG_H_
