// The commands that change the cluster's membership or restart its
// servers: add, rm, edit (for a cluster that can no longer elect a leader)
// and restart. None prints anything on success.
#include <string>
#include <vector>

#include "cmd/quarn/admin_commands.h"
#include "cmd/quarn/client.h"
#include "cmd/quarn/help.h"
#include "internal/cluster/addr.h"

namespace quarn::cli {

namespace {

#define QUARN_CL_API_KEY                                                          \
  "    -a, --api-key KEY           API key to authenticate to the KMS cluster.\n" \
  "                                Defaults to $ZORVA_KMS_API_KEY.\n"
#define QUARN_CL_INSECURE "    -k, --insecure              Skip server certificate verification.\n"

constexpr std::string_view kAddUsage =
    "Usage:\n    quarn add [-k] [-a KEY] HOST:PORT\n\nOptions:\n" QUARN_CL_API_KEY QUARN_CL_INSECURE;
constexpr std::string_view kRmUsage =
    "Usage:\n    quarn rm [-k] [-a KEY] HOST:PORT\n\nOptions:\n" QUARN_CL_API_KEY QUARN_CL_INSECURE;
constexpr std::string_view kEditUsage =
    "Usage:\n    quarn edit [-k] [-a KEY] [--rm ID]... HOST[:PORT]\n\nOptions:\n" QUARN_CL_API_KEY QUARN_CL_INSECURE
    "        --rm ID                 Remove the node with the given ID from the cluster.\n"
    "                                Repeat to remove multiple nodes.\n";
constexpr std::string_view kRestartUsage =
    "Usage:\n    quarn restart [-k] [-a KEY] [HOST[:PORT]...]\n\nOptions:\n" QUARN_CL_API_KEY QUARN_CL_INSECURE;

struct Options {
  bool help = false;
  bool insecure = false;
  std::string api_key;
};

FlagSet NewFlags(const std::string& name, std::string_view usage, Options* o) {
  FlagSet flags(name);
  SetShortUsage(&flags, std::string(usage));
  flags.Bool(&o->help, "help", 0, "Print command line options");
  flagsAPIKey(&flags, &o->api_key);
  flagsInsecureSkipVerify(&flags, &o->insecure);
  return flags;
}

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
  Options o;
  FlagSet flags = NewFlags(name, kAddUsage, &o);
  if (ParseFlags(&flags, args)) return;
  if (o.help) return printCommandPage(name, kAddUsage);
  const std::string host = OneAddr(flags, "no server address provided").String();

  InterruptWatch watch;
  auto client = NewClient({.Insecure = o.insecure, .APIKey = o.api_key});
  if (Error err = client->AddNode(watch.ctx(), {.host = host})) {
    ExitCallFailedf(watch.ctx(), "failed to add node '%s': %v", host, err);
  }
}

void rm(const std::string& name, const std::vector<std::string>& args) {
  Options o;
  FlagSet flags = NewFlags(name, kRmUsage, &o);
  if (ParseFlags(&flags, args)) return;
  if (o.help) return printCommandPage(name, kRmUsage);
  const std::string host = OneAddr(flags, "no host specified").String();

  InterruptWatch watch;
  auto client = NewClient({.Insecure = o.insecure, .APIKey = o.api_key});
  if (Error err = client->RemoveNode(watch.ctx(), {.host = host, .delete_cluster_on_host = false})) {
    ExitCallFailedf(watch.ctx(), "failed to remove node '%s': %v", host, err);
  }
}

void edit(const std::string& name, const std::vector<std::string>& args) {
  Options o;
  std::vector<std::string> remove_texts;
  FlagSet flags = NewFlags(name, kEditUsage, &o);
  flags.StringList(&remove_texts, "rm", 0, "Remove the node with the given ID from the cluster");
  if (ParseFlags(&flags, args)) return;
  if (o.help) return printCommandPage(name, kEditUsage);
  if (flags.NArg() == 0) Exit("no host provided");
  if (flags.NArg() > 1) Exit("too many arguments");
  std::vector<int64_t> ids;
  for (const std::string& text : remove_texts) {
    // Each entry must be a whole decimal number.
    size_t used = 0;
    int64_t id = 0;
    try {
      id = std::stoll(text, &used, 10);
    } catch (...) {
      used = 0;
    }
    if (text.empty() || used != text.size()) Exitf("invalid argument \"%s\" for \"--rm\" flag", text);
    ids.push_back(id);
  }
  if (ids.empty()) Exit("no nodes to remove provided");

  InterruptWatch watch;
  // The node named is the only server: the change is made there and
  // nowhere else.
  auto client = NewClient({.Endpoints = {flags.Args()[0]}, .Insecure = o.insecure, .APIKey = o.api_key});
  if (Error err = client->EditCluster(watch.ctx(), {.host = kms::EndpointHost(flags.Args()[0]), .remove = ids})) {
    ExitCallFailedf(watch.ctx(), "failed to edit cluster: %v", err);
  }
}

void restart(const std::string& name, const std::vector<std::string>& args) {
  Options o;
  FlagSet flags = NewFlags(name, kRestartUsage, &o);
  if (ParseFlags(&flags, args)) return;
  if (o.help) return printCommandPage(name, kRestartUsage);

  auto client = NewClient({.Insecure = o.insecure, .APIKey = o.api_key});
  std::vector<std::string> hosts;
  for (const std::string& arg : flags.Args()) {
    Result<cluster::Addr> addr = cluster::ParseAddr(arg);
    if (!addr.ok()) Exitf("invalid server '%s': %v", arg, addr.error());
    hosts.push_back(addr->String());
  }
  InterruptWatch watch;
  if (Error err = client->Restart(watch.ctx(), {.hosts = hosts})) Exit(err);
}

}  // namespace quarn::cli
