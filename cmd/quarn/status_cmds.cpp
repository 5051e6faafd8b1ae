// The status commands: the state of every node of the cluster, and the
// metadata of enclaves, keys and policies, as text or as JSON.
#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "cmd/quarn/admin_commands.h"
#include "cmd/quarn/command_flags.h"
#include "internal/base/format.h"
#include "kms/key_type.h"
#include "mem/size.h"

namespace quarn::cli {

namespace {

// Each command here parses its flags, makes one client call for its whole argument list and prints
// the reply as text or JSON. The usage strings feed the flag parser, the text functions turn one
// metadata record into a block, and PrintRecords joins the blocks. The cluster status has its own
// layout because its reply is a single value holding both reachable and unreachable nodes.
constexpr std::string_view kStatUsage =
    "Usage:\n    quarn stat [-k] [--json] [-a KEY]\n\nOptions:\n" QUARN_USAGE_API_KEY QUARN_USAGE_INSECURE
        QUARN_USAGE_JSON;
constexpr std::string_view kStatEnclaveUsage =
    "Usage:\n    quarn stat-enclave [-k] [--json] [-a KEY] NAME...\n\nOptions:\n" QUARN_USAGE_API_KEY
        QUARN_USAGE_INSECURE QUARN_USAGE_JSON;
constexpr std::string_view kStatKeyUsage =
    "Usage:\n    quarn stat-key [-k] [--json] [-a KEY] [-e NAME] [-v VERSION] NAME...\n\nOptions:\n" QUARN_USAGE_API_KEY
    "    -e, --enclave ENCLAVE       Fetch metadata from key within ENCLAVE.\n"
    "    -v, --version VERSION       Fetch metadata for VERSION. Defaults to latest\n"
    "                                currently used key version.\n" QUARN_USAGE_JSON QUARN_USAGE_INSECURE;
constexpr std::string_view kStatPolicyUsage =
    "Usage:\n    quarn stat-policy [-k] [--json] [-a KEY] [-e NAME] NAME...\n\nOptions:\n" QUARN_USAGE_API_KEY
    "    -e, --enclave ENCLAVE       Fetch metadata from policy within ENCLAVE.\n" QUARN_USAGE_JSON
        QUARN_USAGE_INSECURE;

// Cuts toward zero and never rounds up: with a unit of 1s, 90.7s becomes 90s. The unit must not be
// zero, since it is the divisor.
Duration Truncate(Duration d, Duration unit) { return Duration::Nanoseconds(d.nanos() - d.nanos() % unit.nanos()); }

// A zero identity gives an empty string, so the Owner line is still printed, with nothing after
// its label.
std::string Owner(const mtls::Identity& id) { return id.IsZero() ? "" : id.String(); }

std::string UTCDateTime(Time t) {
  Time::Civil c = t.UTC();
  return Format("%04d-%02d-%02d %02d:%02d:%02d %s", c.year, c.month, c.day, c.hour, c.minute, c.second, "UTC");
}

// Prints one record per reply: text blocks separated by an empty line, JSON
// values by one line end, each written as soon as it is formatted.
template <typename Record>
void PrintRecords(const std::vector<Record>& records, bool json,
                  std::string (*text)(const Record&)) {
  // An empty list prints nothing in either mode.
  for (size_t i = 0; i < records.size(); ++i) {
    const bool last = i + 1 == records.size();
    if (json) {
      // A failed JSON write ends the command, while the results of the plain writes are ignored.
      if (Error err = FprintJSON(termOut(), records[i])) Exit(err);
      if (!last) (void)termOut().Write("\n");
      continue;
    }
    std::string out = text(records[i]);
    // Each text block already ends in a line end, so this second one makes the empty line between
    // records. The last block goes without it.
    if (!last) out += '\n';
    (void)termOut().Write(out);
  }
}

// The date is given in UTC and says so. Key and policy records show local time with no zone, so
// the same instant can read differently between them.
std::string EnclaveText(const kms::EnclaveStatusResponse& e) {
  return Blue("Name   ") + " " + Blue(e.name) + "\n" + Dim("Date   ") + " " + UTCDateTime(e.created_at) + "\n" +
         Dim("Owner  ") + " " + Owner(e.created_by) + "\n";
}

std::string KeyText(const kms::KeyStatusResponse& k) {
  return Blue("Name    ") + " " + Blue(k.name) + "\n" + Dim("Version ") + " " + std::to_string(k.version) + "\n" +
         Dim("Type    ") + " " + key::String(k.type) + "\n" + Dim("Date    ") + " " + LocalDateTime(k.created_at) +
         "\n" + Dim("Owner   ") + " " + Owner(k.created_by) + "\n";
}

std::string PolicyText(const kms::PolicyStatusResponse& p) {
  return Blue("Name   ") + " " + Blue(p.name) + "\n" + Dim("Date   ") + " " + LocalDateTime(p.created_at) + "\n" +
         Dim("Owner  ") + " " + Owner(p.created_by) + "\n";
}

}  // namespace

// Converts with the time zone of the running process and prints no zone name. It sits outside the
// unnamed namespace, so other source files can link to it.
std::string LocalDateTime(Time t) {
  const time_t sec = static_cast<time_t>(t.UnixSeconds());
  struct tm tm = {};
  localtime_r(&sec, &tm);
  // struct tm counts years from 1900 and months from 0: tm_year 125 with tm_mon 0 prints as
  // 2025-01.
  return Format("%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_sec);
}

void stat(const std::string& name, const std::vector<std::string>& args) {
  ClientCommandFlags flags(name, kStatUsage, kJSONFlag);
  if (flags.ParseOrHelp(args)) return;
  if (flags.NArg() > 0) Exit("too many arguments");

  InterruptWatch watch;
  auto client = flags.NewClient();
  // The steady clock keeps the measured time right even if the wall clock is changed during the
  // call. Starting it after the client is made leaves that setup out of the figure.
  const auto start = std::chrono::steady_clock::now();
  Result<kms::ClusterStatusResponse> status = client->ClusterStatus(watch.ctx());
  const Duration took = Duration::Nanoseconds(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
  if (!status.ok()) ExitCallFailed(watch.ctx(), status.error());
  // JSON output is the whole reply and leaves out the timing and the up/down summary, which exist
  // only as text.
  if (flags.json) {
    if (Error err = FprintJSON(termOut(), *status)) Exit(err);
    return;
  }

  std::string out;
  for (const auto& [id, s] : status->nodes_up) {
    out += Green("●") + " " + Blue(Format(" Node %d", s.id)) + " at " + Blue(s.host) + "\n";
    out += "   Version     " + s.version + "\n";
    out += "   Uptime      " + Truncate(s.up_time, Duration::Seconds(1)).String() + "\n";
    out += "   HSMs        " + std::to_string(s.hsms.size()) + "\n";
    out += "   Commit      " + std::to_string(s.commit) + "\n";
    out += "   State       " + s.role + "\n";
    // Only a negative leader id means that there is no leader; 0 is a valid node number.
    out += s.leader_id < 0 ? std::string("   Leader      none\n")
                           : "   Leader      Node " + std::to_string(s.leader_id) + "\n";
    out += "   Heartbeat   " + Truncate(s.last_heartbeat, Duration::Milliseconds(1)).String() + " ago\n";
    out += "   System\n";
    out += "      OS       " + s.os + "\n";
    out += "      CPUs     " + std::to_string(s.cpus) + " " + s.cpu_arch + "\n";
    // This is the heap and stack in use as the node reports them, added together, not the memory
    // installed in the machine.
    out += "      Memory   " +
           mem::FormatSize(mem::Size(static_cast<int64_t>(s.heap_mem_in_use + s.stack_mem_in_use)), 'B', 2) + "\n";
    out += "\n";
  }
  // For a node that is down, only its id and address are known, so it gets one line instead of a
  // block.
  for (const auto& [id, addr] : status->nodes_down) out += Red(Format("● Node %d at %s", id, addr)) + "\n";
  if (!status->nodes_down.empty()) out += "\n";
  const size_t up = status->nodes_up.size(), down = status->nodes_down.size(), total = up + down;
  out += Format("Fetched status information for %d nodes in %s\n", total,
                Truncate(took, Duration::Milliseconds(1)).String());
  // With three nodes and one of them down, this reads 2/3 up and 1/3 down.
  if (down > 0) {
    out += Format("Currently, %d/%d nodes are up and %d/%d nodes are down or not reachable\n", up, total, down, total);
  } else {
    // Nothing is down on this path, so up equals the total and can stand on both sides of the
    // slash.
    out += Format("All [%d/%d] nodes are up ✔\n", up, up);
  }
  (void)termOut().Write(out);
}

void statEnclave(const std::string& name, const std::vector<std::string>& args) {
  ClientCommandFlags flags(name, kStatEnclaveUsage, kJSONFlag);
  if (flags.ParseOrHelp(args)) return;
  if (flags.NArg() == 0) Exit("no enclave name specified");

  InterruptWatch watch;
  auto client = flags.NewClient();
  std::vector<kms::EnclaveStatusRequest> reqs;
  for (const std::string& n : flags.Args()) reqs.push_back({.name = n});
  Result<std::vector<kms::EnclaveStatusResponse>> replies = client->EnclaveStatus(watch.ctx(), reqs);
  // An error ends the command before anything is printed, so there is no partial list of records.
  if (!replies.ok()) Exit(replies.error());
  PrintRecords(*replies, flags.json, &EnclaveText);
}

void statKey(const std::string& name, const std::vector<std::string>& args) {
  // Stays 0 when no version flag is given and is sent that way; the usage text promises the latest
  // version in that case.
  int64_t version = 0;
  ClientCommandFlags flags(name, kStatKeyUsage, kJSONFlag | kEnclaveFlag);
  flags.Int(&version, "version", 'v', "Fetch metadata for VERSION");
  if (flags.ParseOrHelp(args)) return;
  if (flags.NArg() == 0) Exit("no key name specified");

  InterruptWatch watch;
  auto client = flags.NewClient();
  std::vector<kms::KeyStatusRequest> reqs;
  // The one version applies to every name on the command line, so different versions of two keys
  // need two runs.
  for (const std::string& n : flags.Args()) reqs.push_back({.name = n, .version = version});
  Result<std::vector<kms::KeyStatusResponse>> replies = client->KeyStatus(watch.ctx(), flags.enclave, reqs);
  if (!replies.ok()) Exit(replies.error());
  PrintRecords(*replies, flags.json, &KeyText);
}

void statPolicy(const std::string& name, const std::vector<std::string>& args) {
  ClientCommandFlags flags(name, kStatPolicyUsage, kJSONFlag | kEnclaveFlag);
  if (flags.ParseOrHelp(args)) return;
  if (flags.NArg() == 0) Exit("no policy name specified");

  auto client = flags.NewClient();
  InterruptWatch watch;
  std::vector<kms::PolicyRequest> reqs;
  // Names are sent in the order given, and a repeated name is requested again.
  for (const std::string& n : flags.Args()) reqs.push_back({.name = n});
  Result<std::vector<kms::PolicyStatusResponse>> replies = client->PolicyStatus(watch.ctx(), flags.enclave, reqs);
  if (!replies.ok()) Exit(replies.error());
  PrintRecords(*replies, flags.json, &PolicyText);
}

}  // namespace quarn::cli
