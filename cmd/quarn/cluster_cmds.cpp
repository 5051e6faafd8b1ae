// The commands that change the cluster's membership or restart its
// servers: add, rm, edit (for a cluster that can no longer elect a leader)
// and restart. None prints anything on success.
#include <string>
#include <vector>

#include "cmd/quarn/admin_commands.h"
#include "cmd/quarn/command_flags.h"
#include "internal/cluster/addr.h"

namespace quarn::cli {

namespace {

// The QUARN_USAGE names are macros for string literals, so the compiler joins them with the text
// around them; a string object could not stand in their place.
constexpr std::string_view kAddUsage =
    "Usage:\n    quarn add [-k] [-a KEY] HOST:PORT\n\nOptions:\n" QUARN_USAGE_API_KEY QUARN_USAGE_INSECURE;
constexpr std::string_view kRmUsage =
    "Usage:\n    quarn rm [-k] [-a KEY] HOST:PORT\n\nOptions:\n" QUARN_USAGE_API_KEY QUARN_USAGE_INSECURE;
constexpr std::string_view kEditUsage =
    "Usage:\n    quarn edit [-k] [-a KEY] [--rm ID]... HOST[:PORT]\n\nOptions:\n" QUARN_USAGE_API_KEY
        QUARN_USAGE_INSECURE
    "        --rm ID                 Remove the node with the given ID from the cluster.\n"
    "                                Repeat to remove multiple nodes.\n";
constexpr std::string_view kRestartUsage =
    "Usage:\n    quarn restart [-k] [-a KEY] [HOST[:PORT]...]\n\nOptions:\n" QUARN_USAGE_API_KEY QUARN_USAGE_INSECURE;

// The one address argument of add and rm, parsed before any connection.
cluster::Addr OneAddr(const FlagSet& flags, std::string_view missing) {
  if (flags.NArg() == 0) Exit(missing);
  if (flags.NArg() > 1) Exit("too many arguments");
  Result<cluster::Addr> addr = cluster::ParseAddr(flags.Args()[0]);
  if (!addr.ok()) Exit(addr.error());
  return *std::move(addr);
}

}  // namespace

void add(const std::string& name, const std::vector<std::string>& args) {
  ClientCommandFlags flags(name, kAddUsage);
  if (flags.ParseOrHelp(args)) return;
  // The argument is checked before the client is made, so a wrong address is reported even when no
  // API key is set; NewClient would end the process on the missing key first.
  const std::string host = OneAddr(flags, "no server address provided").String();

  InterruptWatch watch;
  auto client = flags.NewClient();
  if (Error err = client->AddNode(watch.ctx(), {.host = host})) {
    ExitCallFailedf(watch.ctx(), "failed to add node '%s': %v", host, err);
  }
}

void rm(const std::string& name, const std::vector<std::string>& args) {
  ClientCommandFlags flags(name, kRmUsage);
  if (flags.ParseOrHelp(args)) return;
  const std::string host = OneAddr(flags, "no host specified").String();

  InterruptWatch watch;
  // No endpoints are passed, so the request goes to the default servers; the argument only says
  // which node is to leave.
  auto client = flags.NewClient();
  if (Error err = client->RemoveNode(watch.ctx(), {.host = host, .delete_cluster_on_host = false})) {
    ExitCallFailedf(watch.ctx(), "failed to remove node '%s': %v", host, err);
  }
}

void edit(const std::string& name, const std::vector<std::string>& args) {
  std::vector<std::string> remove_texts;
  ClientCommandFlags flags(name, kEditUsage);
  flags.StringList(&remove_texts, "rm", 0, "Remove the node with the given ID from the cluster");
  if (flags.ParseOrHelp(args)) return;
  // OneAddr does not fit here because it insists on a port, which this command lets the user leave
  // out.
  if (flags.NArg() == 0) Exit("no host provided");
  if (flags.NArg() > 1) Exit("too many arguments");
  std::vector<int64_t> ids;
  // "--rm 1,2 --rm 3" arrives here as the entries "1", "2" and "3".
  for (const std::string& text : remove_texts) {
    // Each entry must be a whole decimal number.
    size_t used = 0;
    int64_t id = 0;
    try {
      // stoll stops at the first character it cannot use and stores in used how far it came: "12x"
      // gives 2 of 3 characters and is refused. It throws for "abc" and for a number that does not
      // fit.
      id = std::stoll(text, &used, 10);
    } catch (...) {
      // Zero differs from the size of every non-empty text, so whatever made stoll throw ends in
      // the same message below.
      used = 0;
    }
    if (text.empty() || used != text.size()) Exitf("invalid argument \"%s\" for \"--rm\" flag", text);
    ids.push_back(id);
  }
  if (ids.empty()) Exit("no nodes to remove provided");

  InterruptWatch watch;
  // The node named is the only server: the change is made there and
  // nowhere else.
  auto client = flags.NewClient({flags.Args()[0]});
  if (Error err = client->EditCluster(watch.ctx(), {.host = kms::EndpointHost(flags.Args()[0]), .remove = ids})) {
    ExitCallFailedf(watch.ctx(), "failed to edit cluster: %v", err);
  }
}

void restart(const std::string& name, const std::vector<std::string>& args) {
  ClientCommandFlags flags(name, kRestartUsage);
  if (flags.ParseOrHelp(args)) return;

  auto client = flags.NewClient();
  std::vector<std::string> hosts;
  // All names are parsed before the request is sent, so one bad name among several means that none
  // is restarted. Without arguments the list is sent empty.
  for (const std::string& arg : flags.Args()) {
    Result<cluster::Addr> addr = cluster::ParseAddr(arg);
    if (!addr.ok()) Exitf("invalid server '%s': %v", arg, addr.error());
    hosts.push_back(addr->String());
  }
  InterruptWatch watch;
  if (Error err = client->Restart(watch.ctx(), {.hosts = hosts})) Exit(err);
}

}  // namespace quarn::cli
