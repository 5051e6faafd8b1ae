// The start that the command handlers share: a command's option set with
// --help defined, parsed, and its manual page printed on --help; for a
// command that talks to a cluster also -a and -k (and -e and --json where
// the command has them) and the client that they configure. Each command
// defines its own options on the set before it parses.
//
// The usage-text lines of the shared options come from here as well, so
// that every command words them alike.
#ifndef QUARN_CMD_QUARN_COMMAND_FLAGS_H_
#define QUARN_CMD_QUARN_COMMAND_FLAGS_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/quarn/flags.h"
#include "kms/client.h"

#define QUARN_USAGE_API_KEY                                                       \
  "    -a, --api-key KEY           API key to authenticate to the KMS cluster.\n" \
  "                                Defaults to $ZORVA_KMS_API_KEY.\n"
#define QUARN_USAGE_INSECURE "    -k, --insecure              Skip server certificate verification.\n"
#define QUARN_USAGE_JSON "        --json                  Print output in JSON format.\n"

namespace quarn::cli {

// A command's options: "-h" prints the short usage text, "--help" the
// command's manual page (or that text where it has none).
class CommandFlags : public FlagSet {
 public:
  // `usage` must outlive the set (the usage texts are constants).
  CommandFlags(const std::string& name, std::string_view usage);
  // The options point into the set.
  CommandFlags(const CommandFlags&) = delete;
  CommandFlags& operator=(const CommandFlags&) = delete;

  // Parses the options; a parse error ends the process through Exit. True
  // when the command is done: a help request printed the usage or the page.
  bool ParseOrHelp(const std::vector<std::string>& args);

 private:
  std::string_view usage_;
  bool help_ = false;
};

// The shared options that only some of the commands that talk to a cluster
// have, to be combined with "|".
inline constexpr unsigned kEnclaveFlag = 1;  // -e, --enclave
inline constexpr unsigned kJSONFlag = 2;     // --json

// The options of a command that talks to a cluster.
class ClientCommandFlags : public CommandFlags {
 public:
  // `shared` combines the shared options the command has besides -a and -k.
  ClientCommandFlags(const std::string& name, std::string_view usage, unsigned shared = 0);

  // The client of the parsed -a and -k, for `endpoints` or, when it names
  // none, the default servers (NewClient, client.h).
  std::unique_ptr<kms::Client> NewClient(std::vector<std::string> endpoints = {}) const;

  bool insecure = false;  // -k
  bool json = false;      // --json
  std::string api_key;    // -a
  std::string enclave;    // -e
};

}  // namespace quarn::cli

#endif  // QUARN_CMD_QUARN_COMMAND_FLAGS_H_
