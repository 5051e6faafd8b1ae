/*
 * Finds the handler for a command line and holds what the handlers share: option parsing, defaults
 * from the environment and the reaction to signals. parseCommands looks the first word up in the
 * table and hands the remaining words on for the handler to parse. A handler that wants to be
 * interruptible creates an InterruptWatch and passes its context to its calls. A signal then
 * travels from OnSignal through a pipe to the thread in WatchLoop, which cancels that context, and
 * ExitCallFailed turns the cancelled call into its own exit status. The signal state is shared by
 * the whole process and holds one watch at a time.
 */
#include "cmd/quarn/commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "cmd/quarn/admin_commands.h"
#include "cmd/quarn/help.h"
#include "cmd/quarn/ops_commands.h"
#include "cmd/quarn/term.h"

namespace quarn::cli {

const std::string_view kUsage =
    "Usage:\n"
    "    quarn [options] <command>\n"
    "\n"
    "Commands:\n"
    "    server            Start a KMS server.\n"
    "    restart           Restart a KMS server.\n"
    "    env               Print KMS environment variables.\n"
    "    logs              Print KMS server logs.\n"
    "    identity          Generate or re-compute an identity.\n"
    "\n"
    "    add               Add a node to a cluster.\n"
    "    rm                Remove a node from a cluster.\n"
    "    ls                List cluster nodes.\n"
    "    stat              Print cluster status information.\n"
    "    edit              Edit the cluster configuration.\n"
    "    backup            Backup the cluster state.\n"
    "    restore           Restore the cluster state from a backup.\n"
    "\n"
    "    keygen            Generate a new data key.\n"
    "    decrypt           Decrypt an encrypted message.\n"
    "\n"
    "Options:\n"
    "    -v, --version     Print version information.\n"
    "        --soft-hsm    Generate a new software HSM key.\n"
    "                      The HSM unseals the root key of a cluster.\n"
    "\n"
    "Use \"quarn help <command>\" or \"quarn help <topic>\" for more\n"
    "information about a command or topic. Use \"quarn help all\" for\n"
    "information about all commands and topics.\n";

CommandTable NewCommandTable() {
  return CommandTable{
      {"server", server},
      {"help", help},
      {"env", env},
      {"identity", identity},
      {"changelog", changelog},
      {"pprof", pprof},
      {"logs", logs},
      {"restart", restart},
      {"add", add},
      {"rm", rm},
      {"stat", stat},
      {"edit", edit},
      {"ls", ls},
      {"backup", backup},
      {"restore", restore},
      {"get-policy", getPolicy},
      {"get-identity", getIdentity},
      {"keygen", generateKey},
      {"decrypt", decryptKey},
      {"add-hsm", addHSM},
      {"add-enclave", addEnclave},
      {"add-key", addKey},
      {"add-policy", addPolicy},
      {"add-identity", addIdentity},
      {"rm-hsm", rmHSM},
      {"rm-enclave", rmEnclave},
      {"rm-key", rmKey},
      {"rm-policy", rmPolicy},
      {"rm-identity", rmIdentity},
      {"stat-enclave", statEnclave},
      {"stat-key", statKey},
      {"stat-policy", statPolicy},
      {"ls-hsm", lsHSMs},
      {"ls-enclave", lsEnclaves},
      {"ls-key", lsKeys},
      {"ls-policy", lsPolicies},
      {"ls-identity", lsIdentities},
      {"set-policy", setPolicy},
  };
}

// args must not be empty. An exact name wins before beginnings are compared, so "add" works
// although "add-hsm" and others start with it. Otherwise a beginning is enough if it fits one
// entry: "dec" runs decrypt, while "rest" fits restart and restore and is an error.
Result<command> parseCommands(const std::vector<std::string>& args, const CommandTable& table) {
  const std::string& first = args.front();
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (auto it = table.find(first); it != table.end()) return command{first, std::move(rest), it->second};

  // Points into the table, which must stay unchanged while the candidates are used.
  std::vector<const CommandTable::value_type*> candidates;
  for (const auto& entry : table) {
    if (entry.first.size() >= first.size() && entry.first.compare(0, first.size(), first) == 0) {
      candidates.push_back(&entry);
    }
  }
  if (candidates.size() == 1) return command{candidates[0]->first, std::move(rest), candidates[0]->second};
  // A word that fits no command can be any text, so it goes through Redact. In the ambiguous case
  // below it is the beginning of known names and is shown as typed.
  if (candidates.empty()) return Error::New("'" + Redact(first) + "' is not a sub-command");
  std::string list = "[";
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (i > 0) list += ' ';
    list += candidates[i]->first;
  }
  list += ']';
  return Error::New("'" + first + "' is ambiguous. command candidates: " + list);
}

bool ParseFlags(FlagSet* flags, const std::vector<std::string>& args) {
  Result<FlagSet::Outcome> outcome = flags->Parse(args);
  // Exit does not return, so the outcome is read only after a successful parse.
  if (!outcome.ok()) Exit(outcome.error());
  return *outcome == FlagSet::Outcome::kHelp;
}

void SetShortUsage(FlagSet* flags, std::string usage) {
  flags->SetUsage([usage = std::move(usage)] { (void)termOut().Write(usage); });
}

void flagsInsecureSkipVerify(FlagSet* flags, bool* target) {
  flags->Bool(target, "insecure", 'k', "Skip server certificate verification");
}

void flagsOutputJSON(FlagSet* flags, bool* target) { flags->Bool(target, "json", 0, "Print output in JSON format"); }

void flagsAPIKey(FlagSet* flags, std::string* target) {
  // The variable is stored before the options are parsed, so a "-a" on the command line replaces
  // it. With neither, the target is empty.
  const char* v = std::getenv("ZORVA_KMS_API_KEY");
  *target = v != nullptr ? v : "";
  flags->String(target, "api-key", 'a', "API key to authenticate to the KMS cluster");
}

void flagsEnclave(FlagSet* flags, std::string* target) {
  const char* v = std::getenv("ZORVA_KMS_ENCLAVE");
  *target = v != nullptr ? v : "";
  flags->String(target, "enclave", 'e', "Operate within an enclave");
}

namespace {
std::vector<std::string>& ProcessArgsStore() {
  // Allocated once and never freed, so the reference from ProcessArgs stays valid until the
  // process ends. No lock guards it: set the arguments before another thread can read them.
  static std::vector<std::string>* args = new std::vector<std::string>;
  return *args;
}
}  // namespace

void SetProcessArgs(std::vector<std::string> args) { ProcessArgsStore() = std::move(args); }
const std::vector<std::string>& ProcessArgs() { return ProcessArgsStore(); }

void ExitCallFailed(const Context& ctx, const Error& err) {
  // Only a cancelled context gives status 2. A context that ended for another reason, such as a
  // deadline, is reported like any other failure.
  if (ctx.Done() && Is(ctx.Err(), kErrCanceled)) ExitProcess(2);
  Exit(err);
}

// --- Interrupts ---------------------------------------------------------------

namespace {

// A signal handler may only write to a pipe; one detached thread reads it
// and cancels the watch that is current.
struct SignalState {
  std::once_flag started;
  // -1 until the pipe is open; the constructor takes a negative pipe_w to mean that signals cannot
  // be watched.
  int pipe_r = -1;
  int pipe_w = -1;
  // Guards cancel, signals and armed. OnSignal must not take it, since the interrupted thread may
  // be holding it; it uses only pipe_w.
  std::mutex mu;
  CancelFunc cancel;                 // of the current watch
  std::vector<int> signals;          // of the current watch
  // True from the construction of a watch until its first signal or its Stop.
  bool armed = false;
};

SignalState& Signals() {
  static SignalState* s = new SignalState;  // never destroyed: the thread outlives main
  return *s;
}

// Installed only after Signals() has run and the pipe is open, so nothing is allocated in here.
void OnSignal(int) {
  // write may change errno, and the interrupted code may be just about to read it.
  const int saved = errno;
  const char b = 1;
  (void)!::write(Signals().pipe_w, &b, 1);
  errno = saved;
}

void RestoreDefaults(const std::vector<int>& sigs) {
  for (int sig : sigs) std::signal(sig, SIG_DFL);
}

void WatchLoop() {
  SignalState& s = Signals();
  for (;;) {
    char b;
    ssize_t n = ::read(s.pipe_r, &b, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    std::lock_guard<std::mutex> lock(s.mu);
    // The watch was stopped or has already fired, so the byte has nothing to cancel.
    if (!s.armed) continue;
    s.armed = false;
    // The defaults come back before the cancel, so a second Ctrl-C ends the process even if the
    // command is slow to react to its context.
    RestoreDefaults(s.signals);
    // Runs with the mutex held: nothing that it calls directly may create or stop a watch, or this
    // thread would block on itself.
    s.cancel();
  }
}

}  // namespace

InterruptWatch::InterruptWatch(std::vector<int> signals) : signals_(std::move(signals)) {
  std::tie(ctx_, cancel_) = Context::WithCancel(Context::Background());
  SignalState& s = Signals();
  std::call_once(s.started, [&s] {
    int fds[2];
    // Returning normally counts as done for call_once, so a failed pipe is not tried again by
    // later watches.
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    s.pipe_r = fds[0];
    s.pipe_w = fds[1];
    std::thread(WatchLoop).detach();
  });
  if (s.pipe_w < 0) return;  // no watch: the signals keep their default action
  std::lock_guard<std::mutex> lock(s.mu);
  // Replaces the previous watch, whose context signals no longer cancel. The lock is held until
  // the handlers are installed, so WatchLoop does not see a half-set watch.
  s.cancel = cancel_;
  s.signals = signals_;
  s.armed = true;
  struct sigaction sa = {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  // Lets interrupted system calls resume where the system allows it, so the command learns of the
  // signal through its context and not through EINTR.
  sa.sa_flags = SA_RESTART;
  for (int sig : signals_) ::sigaction(sig, &sa, nullptr);
}

InterruptWatch::~InterruptWatch() { Stop(); }

void InterruptWatch::Stop() {
  // The destructor calls Stop again after an explicit call, which must then do nothing.
  if (stopped_) return;
  stopped_ = true;
  SignalState& s = Signals();
  std::lock_guard<std::mutex> lock(s.mu);
  // After a signal armed is already false and WatchLoop has restored the defaults. Stop itself
  // does not cancel the context.
  if (s.armed && s.signals == signals_) {
    s.armed = false;
    RestoreDefaults(signals_);
  }
}

}  // namespace quarn::cli
