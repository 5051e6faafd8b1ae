// The env command: the environment variables that configure the tool and
// the server, with their values, for a shell to see, copy or share.
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cmd/quarn/command_flags.h"
#include "cmd/quarn/commands.h"
#include "cmd/quarn/term.h"

namespace quarn::cli {

namespace {

constexpr std::string_view kEnvUsage =
    "Usage:\n"
    "    quarn env [--json] [--share] [NAME]...\n"
    "\n"
    "Options:\n"
    "    --json                      Print output in JSON format.\n"
    "    --share                     Replace sensitive values with '***'.\n"
    "\n"
    "Examples:\n"
    "    1. Print all Zorva KMS environment variables\n"
    "       $ quarn env\n"
    "\n"
    "    2. Print the value of the $ZORVA_KMS_API_KEY variable\n"
    "       $ quarn env ZORVA_KMS_API_KEY\n";

// The order here does not show in the output, since the values pass through a map sorted by name.
// A further variable that holds a secret also has to be named in Sensitive, or --share prints it
// in clear.
constexpr const char* kVariables[] = {"ZORVA_KMS_SERVER", "ZORVA_KMS_ENCLAVE", "ZORVA_KMS_API_KEY",
                                      "ZORVA_KMS_HSM_KEY"};

bool Sensitive(std::string_view name) { return name == "ZORVA_KMS_API_KEY" || name == "ZORVA_KMS_HSM_KEY"; }

}  // namespace

void env(const std::string& name, const std::vector<std::string>& args) {
  CommandFlags flags(name, kEnvUsage);
  bool json = false;
  bool share = false;
  flagsOutputJSON(&flags, &json);
  flags.Bool(&share, "share", 0, "Replace sensitive values with '***'");
  if (flags.ParseOrHelp(args)) return;

  std::map<std::string, std::string> vars;  // ascending by name
  for (const char* var : kVariables) {
    const char* v = std::getenv(var);
    // getenv gives null for an unset variable, and a std::string cannot be built from null. Unset
    // and empty look the same from here on.
    std::string value = v != nullptr ? v : "";
    // An empty secret stays empty, so shared output still tells whether one is set.
    if (share && Sensitive(var) && !value.empty()) value = "***";
    vars[var] = std::move(value);
  }

  const std::vector<std::string>& names = flags.Args();
  if (json) {
    nlohmann::ordered_json obj = nlohmann::ordered_json::object();
    // Walking the map rather than the names gives ascending keys, one entry for a repeated name
    // and none for an unknown one.
    for (const auto& [var, value] : vars) {
      bool keep = names.empty();
      for (const std::string& n : names) keep = keep || n == var;
      if (keep) obj[var] = value;
    }
    std::string text;
    try {
      // The strict handler throws on a value that is not valid UTF-8, which an environment may
      // hold; the command then reports an error instead of printing an altered value.
      text = obj.dump(4, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
    } catch (const nlohmann::json::exception& e) {
      Exitf("failed to encode env as JSON: %v", e.what());
    }
    text += '\n';
    (void)termOut().Write(text);
    return;
  }

  std::string out;
  if (!names.empty()) {
    // Here the names lead: values come in the order asked for, a repeated name prints again, and
    // an unknown one is skipped without a line or an error.
    for (const std::string& n : names) {
      auto it = vars.find(n);
      if (it == vars.end()) continue;
      out += it->second;
      out += '\n';
    }
  } else {
    // The lines sorted as text, which is their names' order here.
    for (const auto& [var, value] : vars) out += var + "='" + value + "'\n";
  }
  (void)termOut().Write(out);
}

}  // namespace quarn::cli
