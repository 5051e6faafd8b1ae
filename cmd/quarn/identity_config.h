// The configuration mode of the identity command: the API key that each
// sealing backend of a server configuration file derives.
#ifndef QUARN_CMD_QUARN_IDENTITY_CONFIG_H_
#define QUARN_CMD_QUARN_IDENTITY_CONFIG_H_

#include <string>
#include <vector>

namespace quarn::cli {

struct IdentityOfHSM {
  std::string hsm;       // the backend's name
  std::string key;       // the API key text
  std::string identity;  // its identity text
};

// Reads the file and derives every backend's administrator API key, in
// ascending order of backend name; ends the process on any failure,
// before anything is printed.
std::vector<IdentityOfHSM> ConfiguredHSMKeys(const std::string& config_path);

}  // namespace quarn::cli

#endif  // QUARN_CMD_QUARN_IDENTITY_CONFIG_H_
