// quarn: the key-management server and its command-line tool.
#include <unistd.h>

#include <string>
#include <vector>

#include "cmd/quarn/commands.h"
#include "cmd/quarn/flags.h"
#include "cmd/quarn/term.h"
#include "hsm/soft.h"
#include "internal/base/format.h"
#include "internal/base/openssl.h"
#include "internal/sys/buildinfo.h"
#include "kms/protobuf/log_handler.h"

namespace quarn::cli {
namespace {

// Sorts the process arguments into an option answered on the spot, the usage text, or a command
// that is looked up in the table and run. OpenSSL, the protobuf log handler and the terminal are
// set up before that, and the value Main returns becomes the exit status. Errors are not passed
// back through Main but end the process where they occur. Version and key output adapt to a
// terminal, the first through styling and the second by adding an explanation around the key.
void PrintVersion() {
  Error err;
  const sys::BinaryInfo& info = sys::ReadBinaryInfo(&err);
  if (err) Exit(err);
  std::string compiler = "compiler=" + info.Compiler;
  if (info.FIPS140) compiler += ",crypto=FIPS_140-3";
  std::string out = Format("Version    %-22s %s\n", info.Version, Dim("commit=" + info.CommitID));
  out += Format("Runtime    %-22s %s\n", Format("%s %s/%s", info.Runtime, "linux", "amd64"), Dim(compiler));
  (void)termOut().Write(out);
}

void PrintSoftHSMKey() {
  Result<hsm::Key> key = hsm::GenerateKey();
  if (!key.ok()) Exitf("failed to generate soft HSM key: %v", key.error());
  std::string text = key->String();
  // Standard output alone is tested here, so redirecting standard error does not change which form
  // is printed.
  if (::isatty(1) != 1) {
    (void)termOut().Write(text);  // no line end, so that it can be captured
    return;
  }
  std::string out;
  out += "Your software HSM key:\n";
  out += "\n";
  out += "   " + Bold(text) + "\n";
  out += "\n";
  out += "This is the only time it is shown. Keep it secret and secure!\n";
  out += "\n";
  out += "The HSM protects your KMS cluster as unseal mechanism by decrypting the\n";
  out += "internal root encryption key ring.\n";
  out += "Please store it at a secure location. For example, your password manager.\n";
  out += "Without your HSM key you cannot decrypt any data within your KMS cluster.\n";
  (void)termOut().Write(out);
}

int Main(int argc, char** argv) {
  SetProcessArgs(std::vector<std::string>(argv, argv + argc));
  std::vector<std::string> args(argv + 1, argv + argc);

  // Only the options before the first plain word are parsed here; the rest belongs to the command.
  // For -v server --help, leading holds just -v, so the version is printed and --help is never
  // looked at.
  if (!args.empty() && !args[0].empty() && args[0][0] == '-') {
    std::vector<std::string> leading;
    for (const std::string& a : args) {
      if (a.empty() || a[0] != '-') break;
      leading.push_back(a);
    }
    bool version = false;
    bool soft_hsm = false;
    FlagSet flags(argc > 0 ? argv[0] : "quarn");
    flags.Bool(&version, "version", 'v', "Print version information");
    flags.Bool(&soft_hsm, "soft-hsm", 0, "Generate a new software HSM key");
    SetShortUsage(&flags, std::string(kUsage));
    // As in the commands, true means that help was shown, so the status is 0.
    if (ParseFlags(&flags, leading)) return 0;
    if (version) {
      PrintVersion();
      return 0;
    }
    if (soft_hsm) {
      PrintSoftHSMKey();
      return 0;
    }
  }
  if (args.empty()) {
    (void)termErr().Write(kUsage);
    // A call without arguments counts as a mistake: the usage text goes to standard error with
    // status 2, while -h prints the same text to standard output with status 0.
    return 2;
  }

  const CommandTable table = NewCommandTable();
  // Leading options that parsed but asked for nothing also arrive here, still in args, so
  // --version=false is looked up as a command and refused.
  Result<command> cmd = parseCommands(args, table);
  if (!cmd.ok()) Exit(cmd.error());
  cmd->Func(cmd->Name, cmd->Args);
  // A command that fails ends the process itself, so getting this far means success.
  return 0;
}

}  // namespace
}  // namespace quarn::cli

int main(int argc, char** argv) {
  quarn::InitOpenSSL();
  // The protobuf library must never write to the terminal by itself.
  quarn::kms::protobuf::InstallLogHandler();
  quarn::cli::InitTerm();
  quarn::cli::ExitProcess(quarn::cli::Main(argc, argv));
}
