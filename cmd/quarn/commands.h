// The command table of the tool and what every command handler shares: the
// resolution of the first argument to a command, the option helpers, and
// the watch that cancels a command's context on an interrupt.
//
// A handler gets the full command name and the arguments after the command
// word. It parses its own options, prints its manual page on "--help"
// (command_flags.h gives the usual start), checks its arguments, does its
// work and prints the result; it ends the process through Exit or Exitf on
// failure and returns on success.
#ifndef QUARN_CMD_QUARN_COMMANDS_H_
#define QUARN_CMD_QUARN_COMMANDS_H_

#include <csignal>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/quarn/flags.h"
#include "internal/base/context.h"
#include "internal/base/result.h"

namespace quarn::cli {

using Handler = void (*)(const std::string& name, const std::vector<std::string>& args);
using CommandTable = std::map<std::string, Handler, std::less<>>;

// The result of resolving the first argument.
struct command {
  std::string Name;               // the full name, also when a prefix was typed
  std::vector<std::string> Args;  // the arguments after the command word
  Handler Func = nullptr;
};

// The 38 commands.
CommandTable NewCommandTable();

// Resolves args[0] (args is not empty) by its full name or by a prefix that
// only one name begins with.
Result<command> parseCommands(const std::vector<std::string>& args, const CommandTable& table);

// The tool's usage text.
extern const std::string_view kUsage;

// Parses a handler's options: on a help request ("-h") the set's usage
// printer has run and the result is true, so the handler returns; any other
// parse error ends the process through Exit.
bool ParseFlags(FlagSet* flags, const std::vector<std::string>& args);

// Sets the short usage printer of a set: the text goes to standard output.
void SetShortUsage(FlagSet* flags, std::string usage);

// The shared options.
void flagsInsecureSkipVerify(FlagSet* flags, bool* target);  // -k, --insecure
void flagsOutputJSON(FlagSet* flags, bool* target);          // --json
void flagsAPIKey(FlagSet* flags, std::string* target);       // -a, --api-key, default $ZORVA_KMS_API_KEY
void flagsEnclave(FlagSet* flags, std::string* target);      // -e, --enclave, default $ZORVA_KMS_ENCLAVE

// A context that the given signals cancel, for as long as the watch lives
// or until Stop. After the first signal the signals get their default
// action back, so a second one ends the process.
class InterruptWatch {
 public:
  explicit InterruptWatch(std::vector<int> signals = {SIGINT});
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  const Context& ctx() const { return ctx_; }
  // Gives the signals their default action back.
  void Stop();

 private:
  std::vector<int> signals_;
  Context ctx_;
  CancelFunc cancel_;
  bool stopped_ = false;
};

// Ends the process after a failed call: quietly with status 2 when an
// interrupt cancelled `ctx` (the user asked for it), else through Exit.
[[noreturn]] void ExitCallFailed(const Context& ctx, const Error& err);

// The process arguments as main received them (argv[0] first), for a
// server that runs itself anew on a restart.
void SetProcessArgs(std::vector<std::string> args);
const std::vector<std::string>& ProcessArgs();

// The command handlers.
void server(const std::string& name, const std::vector<std::string>& args);
void help(const std::string& name, const std::vector<std::string>& args);
void env(const std::string& name, const std::vector<std::string>& args);
void identity(const std::string& name, const std::vector<std::string>& args);

}  // namespace quarn::cli

#endif  // QUARN_CMD_QUARN_COMMANDS_H_
