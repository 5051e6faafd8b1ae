// The server command: runs a node of a cluster on a data directory.
#include <string>
#include <vector>

#include "cmd/quarn/commands.h"
#include "cmd/quarn/help.h"
#include "cmd/quarn/term.h"

namespace quarn::cli {

namespace {

constexpr std::string_view kServerUsage =
    "Usage:\n"
    "    quarn server [--address [IP]:PORT] [--host HOST] [--config FILE] DIR\n"
    "\n"
    "Options:\n"
    "    --address [IP]:PORT         The network interface the server listens on.\n"
    "                                Defaults to '0.0.0.0:7373', all interfaces.\n"
    "    --host HOST                 The address peers and clients reach this node at.\n"
    "                                Defaults to the first unicast IP address with\n"
    "                                the port of the listen address, else '127.0.0.1'.\n"
    "    --config FILE               Path to the server configuration file.\n"
    "                                Without one, the TLS certificates are taken from\n"
    "                                the folder '.quarn' in the user's home directory.\n";

}  // namespace

void server(const std::string& name, const std::vector<std::string>& args) {
  FlagSet flags(name);
  std::string address, host, config_path;
  bool show_help = false, dev = false;
  flags.String(&address, "address", 0, "The network interface the server listens on");
  flags.Alias("addr", "address");
  flags.String(&host, "host", 0, "The address peers and clients reach this node at");
  flags.String(&config_path, "config", 0, "Path to the server configuration file");
  flags.Bool(&dev, "dev", 0, "");
  flags.Bool(&show_help, "help", 0, "");
  SetShortUsage(&flags, std::string(kServerUsage));
  if (ParseFlags(&flags, args)) return;
  if (show_help) {
    printCommandPage("server", kServerUsage);
    return;
  }
  if (flags.NArg() == 0) Exit("no directory provided. Use 'quarn DIR'");
  if (flags.NArg() > 1) Exit("too many arguments");
  Exit("the 'server' command is not available in this build yet");
}

}  // namespace quarn::cli
