/*
 * Builds a command's option set in two layers, help for every command and the connection options
 * for those that need a client, and turns the parsed values into that client.
 */
#include "cmd/quarn/command_flags.h"

#include "cmd/quarn/client.h"
#include "cmd/quarn/commands.h"
#include "cmd/quarn/help.h"

namespace quarn::cli {

CommandFlags::CommandFlags(const std::string& name, std::string_view usage) : FlagSet(name), usage_(usage) {
  SetShortUsage(this, std::string(usage));
  Bool(&help_, "help", 0, "Print command line options");
}

bool CommandFlags::ParseOrHelp(const std::vector<std::string>& args) {
  // True here means "-h", whose text is already printed; "--help" only sets help_.
  if (ParseFlags(this, args)) return true;
  if (!help_) return false;
  printCommandPage(name(), usage_);
  return true;
}

ClientCommandFlags::ClientCommandFlags(const std::string& name, std::string_view usage, unsigned shared)
    : CommandFlags(name, usage) {
  flagsAPIKey(this, &api_key);
  flagsInsecureSkipVerify(this, &insecure);
  if (shared & kEnclaveFlag) flagsEnclave(this, &enclave);
  if (shared & kJSONFlag) flagsOutputJSON(this, &json);
}

std::unique_ptr<kms::Client> ClientCommandFlags::NewClient(std::vector<std::string> endpoints) const {
  // Without "cli::" the name would find this member function instead of the free one.
  return cli::NewClient({.Endpoints = std::move(endpoints), .Insecure = insecure, .APIKey = api_key});
}

}  // namespace quarn::cli
