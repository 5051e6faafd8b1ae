// The help command: prints the manual page of a command, concept or guide
// chosen by its name or by a prefix of it.
#include <algorithm>
#include <string>
#include <vector>

#include "cmd/quarn/commands.h"
#include "cmd/quarn/help.h"
#include "cmd/quarn/term.h"

namespace quarn::cli {

namespace {

struct Subject {
  const char* topic;
  const char* subject;
};

// These tables only feed the usage listing. Pages are looked up among the embedded files, so an
// entry here does not create a page, and a page without an entry can still be shown.
constexpr Subject kConcepts[] = {
    {"enclave", "Namespace isolation and multi-tenancy."},
    {"iam", "Identity and access management."},
    {"keys", "Cryptographic keys and data keys."},
    {"hsm", "Hardware security modules."},
    {"tls", "TLS and mutual TLS."},
    {"cluster", "Clustering, consensus and high availability."},
    {"config", "Server configuration file."},
    {"api", "Server HTTP API."},
    {"metrics", "Server metrics and monitoring."},
};

constexpr Subject kGuides[] = {
    {"workflows", "Overview of all workflow guides."},
    {"cluster-deploy", "Install a new cluster."},
    {"cluster-scale", "Add a node or remove a node."},
    {"cluster-repair", "Fix a cluster with a failed node."},
    {"cluster-backup", "Back up and rebuild a cluster."},
    {"cluster-issue", "Find the cause of a cluster problem."},
    {"cluster-upgrade", "Install a new version and restart nodes."},
    {"key-rotation", "Add a new version to a key."},
    {"change-hsm", "Add, remove or replace an HSM."},
    {"renew-cert", "Renew the TLS certificate of a server."},
    {"change-cred", "Replace the SysAdmin, enclave admin or user API key."},
    {"brevane", "Connect Zorva Brevane to Quarn."},
    {"tovik", "Migrate the master keys in TOVIK to Quarn."},
};

void AppendSubjects(std::string* out, const Subject* begin, const Subject* end) {
  for (const Subject* s = begin; s != end; ++s) {
    // Padding to 18 columns lines up the descriptions. resize would also cut a longer name; the
    // longest one here, "cluster-upgrade", has 15 characters.
    std::string name = s->topic;
    name.resize(18, ' ');
    *out += "    " + name + s->subject + "\n";
  }
}

// The tool's usage followed by the topics and guides that help knows.
std::string HelpUsage() {
  std::string out(kUsage);
  out += "\nAvailable help topics:\n\n";
  AppendSubjects(&out, std::begin(kConcepts), std::end(kConcepts));
  out += "\nAvailable workflow guides (see 'quarn help workflows'):\n\n";
  AppendSubjects(&out, std::begin(kGuides), std::end(kGuides));
  return out;
}

}  // namespace

// Looks for a page in two steps, first by exact name and then by prefix: one match prints its
// page, several print a list of names, none is an error.
void help(const std::string& name, const std::vector<std::string>& args) {
  FlagSet flags(name);
  SetShortUsage(&flags, HelpUsage());
  if (ParseFlags(&flags, args)) return;
  // Without a topic the usage goes to standard error with status 2, unlike a help request by
  // option. The access to the first argument below needs this check.
  if (flags.NArg() == 0) {
    (void)termErr().Write(HelpUsage());
    ExitProcess(2);
  }
  const std::string& topic = flags.Args()[0];
  // The exact name goes first because a topic can also begin others: "cluster" would otherwise
  // compete with "cluster-deploy" and end in a list.
  if (std::optional<std::string_view> page = ManPage(topic)) {
    printManPage(*page);
    return;
  }
  std::vector<std::string> matches;
  for (const std::string& t : Topics()) {
    // compare looks at no more than the length of the typed text, so "key" matches "key-rotation",
    // but a topic shorter than the text does not match. An empty argument matches every topic and
    // lists them all.
    if (t.compare(0, topic.size(), topic) == 0) matches.push_back(t);
  }
  if (matches.empty()) Exitf("no help for '%s' available", Redact(topic));
  if (matches.size() == 1) {
    // The page is sure to exist, since Topics and ManPage read the same embedded files by the same
    // rule.
    printManPage(*ManPage(matches[0]));
    return;
  }
  std::sort(matches.begin(), matches.end());
  std::string out = "Help for the following commands and concepts is available:\n\n";
  for (const std::string& m : matches) out += "\t " + m + "\n";
  (void)termOut().Write(out);
}

}  // namespace quarn::cli
