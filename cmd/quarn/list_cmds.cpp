// The listing commands: the cluster's nodes, its sealing backends (or the
// sealed root-key entries of a database file), and the keys, policies,
// identities and enclaves whose names begin with a prefix, read page by
// page so that a listing of any length holds one page at a time.
#include <algorithm>
#include <ctime>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <openssl/sha.h>

#include "cmd/quarn/admin_commands.h"
#include "cmd/quarn/command_flags.h"
#include "internal/base/format.h"
#include "internal/db/db.h"
#include "kms/iter.h"
#include "kms/key_type.h"
#include "kms/privilege.h"

namespace quarn::cli {

namespace {

// Each command parses its flags, builds plain text rows and writes them to `termOut()`, fitted to
// the terminal by `FitTable` or `FitRow`; a failure leaves through one of the `Exit` calls. `ls`
// and the online `ls-hsm` work from a single cluster status got by `FetchStatus`, while `ls-hsm
// FILE` reads the database itself and makes no client. Keys, policies, identities and enclaves
// share `ListPaged`, which takes the header, the client method and a row formatter from its
// caller. Column widths are agreed only by hand between the header words and the row formats, so
// the two must change together.
constexpr std::string_view kLsUsage =
    "Usage:\n    quarn ls [-k] [-a KEY]\n\nOptions:\n" QUARN_USAGE_API_KEY QUARN_USAGE_INSECURE;
constexpr std::string_view kLsHSMUsage =
    "Usage:\n    quarn ls-hsm [-k] [-a KEY]\n    quarn ls-hsm FILE\n\nOptions:\n" QUARN_USAGE_API_KEY
        QUARN_USAGE_INSECURE;
constexpr std::string_view kLsKeyUsage =
    "Usage:\n    quarn ls-key [-k] [-a KEY] [-e NAME] [PREFIX]\n\nOptions:\n" QUARN_USAGE_API_KEY
    "    -e, --enclave ENCLAVE       List keys within ENCLAVE.\n" QUARN_USAGE_INSECURE;
constexpr std::string_view kLsPolicyUsage =
    "Usage:\n    quarn ls-policy [-k] [-a KEY] [-e NAME] [PREFIX]\n\nOptions:\n" QUARN_USAGE_API_KEY
    "    -e, --enclave ENCLAVE       List policies within ENCLAVE.\n" QUARN_USAGE_INSECURE;
constexpr std::string_view kLsIdentityUsage =
    "Usage:\n    quarn ls-identity [-k] [-a KEY] [-e NAME] [PREFIX]\n\nOptions:\n" QUARN_USAGE_API_KEY
    "    -e, --enclave ENCLAVE       List identities within ENCLAVE.\n" QUARN_USAGE_INSECURE;
constexpr std::string_view kLsEnclaveUsage =
    "Usage:\n    quarn ls-enclave [-k] [-a KEY] [PREFIX]\n\nOptions:\n" QUARN_USAGE_API_KEY QUARN_USAGE_INSECURE;

// Does no padding of its own: callers put the column width into the word, as in "Status ", so the
// underline also covers the blanks.
std::string Header(std::initializer_list<std::string_view> words) {
  std::string out;
  for (std::string_view w : words) {
    if (!out.empty()) out += ' ';
    out += Underline(w);
  }
  return out + "\n";
}

// Counts bytes and leaves longer text uncut. Pad before styling, because the bytes of a style
// would count towards the width.
std::string PadRight(std::string_view s, size_t width) {
  std::string out(s);
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

// Dereferencing the result at the end relies on `ExitCallFailed` not returning, so a caller gets a
// status only from a successful call.
kms::ClusterStatusResponse FetchStatus(const ClientCommandFlags& flags) {
  InterruptWatch watch;
  auto client = flags.NewClient();
  Result<kms::ClusterStatusResponse> status = client->ClusterStatus(watch.ctx());
  if (!status.ok()) ExitCallFailed(watch.ctx(), status.error());
  return *std::move(status);
}

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// "05 Mar 2023 " for a date of an earlier year, else "05 Mar 14:07": both
// 12 characters, the width of the column's header.
std::string ListDate(Time t, int this_year) {
  // Dates are shown in the local time zone, the same one `ThisYear` uses, so both years compared
  // below come from the same calendar.
  const time_t sec = static_cast<time_t>(t.UnixSeconds());
  struct tm tm = {};
  localtime_r(&sec, &tm);
  const char* month = kMonths[tm.tm_mon % 12];
  // The trailing blank brings "05 Mar 2023 " up to the 12 characters of "05 Mar 14:07". Only
  // earlier years take this form; a date in a later year prints with its clock time.
  if (tm.tm_year + 1900 < this_year) return Format("%02d %s %04d ", tm.tm_mday, month, tm.tm_year + 1900);
  return Format("%02d %s %02d:%02d", tm.tm_mday, month, tm.tm_hour, tm.tm_min);
}

int ThisYear() {
  const time_t now = ::time(nullptr);
  struct tm tm = {};
  localtime_r(&now, &tm);
  return tm.tm_year + 1900;
}

// Lists one kind page by page: the header before the first row, the rows
// written out after every 100th, nothing at all for an empty listing.
template <typename Item>
void ListPaged(const std::string& name, const std::vector<std::string>& args, std::string_view usage,
               bool with_enclave, std::string header,
               Result<kms::Page<Item>> (kms::Client::*list)(const Context&, const kms::ListRequest&),
               std::function<std::string(const Item&, int this_year)> row) {
  // The enclave flag is asked for only by kinds that live inside an enclave; `lsEnclaves` passes
  // false, and its request then carries an empty enclave name.
  ClientCommandFlags flags(name, usage, with_enclave ? kEnclaveFlag : 0);
  if (flags.ParseOrHelp(args)) return;
  if (flags.NArg() > 1) Exit("too many arguments");
  const std::string prefix = flags.NArg() == 1 ? flags.Args()[0] : "";

  InterruptWatch watch;
  auto client = flags.NewClient();
  kms::Client* c = client.get();
  // The lambda holds the raw client pointer and the iterator holds the lambda, so `client` must
  // outlive `it`; declaring it first ensures that.
  kms::Iter<Item> it{[c, list](const Context& ctx, const kms::ListRequest& req) { return (c->*list)(ctx, req); }};
  // Read once, so that every row is judged against the same year even if the listing runs past New
  // Year.
  const int this_year = ThisYear();
  std::string buf;
  size_t rows = 0;
  kms::ListRequest req;
  req.enclave = with_enclave ? flags.enclave : "";
  req.prefix = prefix;
  // The loop has no condition: it ends at the iterator's end-of-file error or by exiting on
  // another error.
  for (Result<Item> item = it.SeekTo(watch.ctx(), req);; item = it.Next(watch.ctx())) {
    if (!item.ok()) {
      if (Is(item.error(), kErrEOF)) break;
      // Rows already gathered are written before the error ends the program, so a failure in a
      // later page doesn't swallow them.
      if (!buf.empty()) (void)termOut().Write(buf);
      Exit(item.error());
    }
    // Waiting for the first row keeps the header out of an empty listing and out of one whose
    // first fetch fails.
    if (rows == 0) buf += FitTable(header);
    buf += FitRow(row(*item, this_year), termWidth());
    // With 250 rows, writes happen after rows 100 and 200 and the last 50 are left to the write
    // after the loop. `rows` isn't reset with the buffer, or the header would appear again.
    if (++rows % 100 == 0) {
      (void)termOut().Write(buf);
      buf.clear();
    }
  }
  if (!buf.empty()) (void)termOut().Write(buf);
}

// Shows the SHA-256 of each sealed entry instead of its bytes, so equal entries give equal lines.
// The path is checked first, which separates a bad path from a database that can't be read.
void lsHSMsOffline(const std::string& path) {
  CheckDatabasePath(path);
  Result<std::map<std::string, std::string>> entries = db::ListSealedKeys(path);
  if (!entries.ok()) Exitf("failed to read root encryption keys: %v", entries.error());
  if (entries->empty()) {
    (void)termOut().Write("No HSMs found\n");
    return;
  }
  size_t width = 0;
  for (const auto& [hsm, sealed] : *entries) width = std::max(width, hsm.size());
  // 64 is the length of a 32-byte digest in hexadecimal, two digits a byte.
  std::string out = Underline(PadRight("HSM", width)) + " " + Underline(PadRight("SHA256", 64)) + "\n";
  for (const auto& [hsm, sealed] : *entries) {
    std::vector<uint8_t> sum(SHA256_DIGEST_LENGTH);
    SHA256(reinterpret_cast<const unsigned char*>(sealed.data()), sealed.size(), sum.data());
    out += Format("%s %x\n", PadRight(hsm, width), sum);
  }
  (void)termOut().Write(FitTable(out));
}

}  // namespace

void ls(const std::string& name, const std::vector<std::string>& args) {
  ClientCommandFlags flags(name, kLsUsage);
  if (flags.ParseOrHelp(args)) return;
  if (flags.NArg() > 0) Exit("too many arguments");
  kms::ClusterStatusResponse status = FetchStatus(flags);

  // The set merges live and dead nodes into one ascending order by id, and an id present in both
  // maps gets one row.
  std::set<int64_t> ids;
  for (const auto& [id, s] : status.nodes_up) ids.insert(id);
  for (const auto& [id, a] : status.nodes_down) ids.insert(id);
  std::string out = Header({"Node", "Status ", "Role    ", "Uptime     ", "Host"});
  for (int64_t id : ids) {
    // Looking among the live nodes first makes an id that is in both maps show as up.
    if (auto up = status.nodes_up.find(id); up != status.nodes_up.end()) {
      // The state is padded inside the colour call: `%-7s` around styled text would count the
      // style bytes and shift the columns after it on a terminal.
      out += Format("%4s %s %-8s %-11s %s\n", std::to_string(id), Green("UP     "), up->second.role,
                    up->second.up_time.String(), Blue(up->second.host));
    } else {
      out += Format("%4s %s %-8s %-11s %s\n", std::to_string(id), Red("DOWN   "), "----", "----",
                    Blue(status.nodes_down[id]));
    }
  }
  (void)termOut().Write(FitTable(out));
}

void lsHSMs(const std::string& name, const std::vector<std::string>& args) {
  ClientCommandFlags flags(name, kLsHSMUsage);
  if (flags.ParseOrHelp(args)) return;
  if (flags.NArg() > 1) Exit("too many arguments");
  // Decided before any client is made, so the offline form needs neither a server nor an API key.
  if (flags.NArg() == 1) return lsHSMsOffline(flags.Args()[0]);

  kms::ClusterStatusResponse status = FetchStatus(flags);
  // Only live nodes report backends. The union of both lists keeps a backend that has a sealed key
  // but is no longer configured, or the reverse.
  std::set<std::string> names;
  for (const auto& [id, s] : status.nodes_up) {
    names.insert(s.hsms.begin(), s.hsms.end());
    names.insert(s.configured_hsms.begin(), s.configured_hsms.end());
  }
  if (names.empty()) {
    (void)termOut().Write("No HSMs found\n");
    return;
  }
  size_t width = 0;
  for (const std::string& n : names) width = std::max(width, n.size());
  // Down nodes count here although they report nothing, so with three nodes and one down a backend
  // reaches at most "[2/3]".
  const size_t total = status.nodes_up.size() + status.nodes_down.size();
  auto count_text = [total](size_t n) {
    std::string text = Format("[%d/%d]", n, total);
    // None and all both count as agreement, so "[0/3]" gets OK just as "[3/3]" does, and "[2/3]"
    // stays bare. Padding the count to 7 plus " OK" makes 10 characters, the width of
    // "Configured".
    if (n == 0 || n == total) text = Format("%-7s %s", text, Green("OK"));
    return text;
  };
  std::string out = Underline(PadRight("HSM", width)) + " " + Underline("Configured") + " " +
                    Underline("Sealed Key") + "\n";
  for (const std::string& n : names) {
    // Each node adds at most one to either count, even if it names the backend twice; `hsms` feeds
    // the "Sealed Key" column.
    size_t configured = 0, sealed = 0;
    for (const auto& [id, s] : status.nodes_up) {
      if (std::find(s.configured_hsms.begin(), s.configured_hsms.end(), n) != s.configured_hsms.end()) ++configured;
      if (std::find(s.hsms.begin(), s.hsms.end(), n) != s.hsms.end()) ++sealed;
    }
    out += Format("%s %-10s %s\n", PadRight(n, width), count_text(configured), count_text(sealed));
  }
  (void)termOut().Write(FitTable(out));
}

void lsKeys(const std::string& name, const std::vector<std::string>& args) {
  ListPaged<kms::KeyStatusResponse>(
      name, args, kLsKeyUsage, true, Header({"Type    ", "Date Created", "Name"}), &kms::Client::ListKeys,
      [](const kms::KeyStatusResponse& k, int year) {
        // Eight characters hold "ChaCha20" and match the padded "Type    " header word.
        return Format("%-8s %s %s\n", key::String(k.type), ListDate(k.created_at, year), Blue(k.name));
      });
}

void lsPolicies(const std::string& name, const std::vector<std::string>& args) {
  ListPaged<kms::PolicyStatusResponse>(
      name, args, kLsPolicyUsage, true, Header({"Date Created", "Name"}), &kms::Client::ListPolicies,
      [](const kms::PolicyStatusResponse& p, int year) {
        return Format("%s %s\n", ListDate(p.created_at, year), Blue(p.name));
      });
}

void lsIdentities(const std::string& name, const std::vector<std::string>& args) {
  ListPaged<kms::IdentityResponse>(
      name, args, kLsIdentityUsage, true, Header({"Privilege", "Date Created", "Identity"}),
      &kms::Client::ListIdentities, [](const kms::IdentityResponse& i, int year) {
        // A zero identity leaves its column empty instead of printing the text form of zero.
        const std::string id = i.identity.IsZero() ? "" : i.identity.String();
        return Format("%-9s %s %s\n", kms::String(i.privilege), ListDate(i.created_at, year), Blue(id));
      });
}

void lsEnclaves(const std::string& name, const std::vector<std::string>& args) {
  ListPaged<kms::EnclaveStatusResponse>(
      name, args, kLsEnclaveUsage, false, Header({"Date Created", "Name"}), &kms::Client::ListEnclaves,
      [](const kms::EnclaveStatusResponse& e, int year) {
        return Format("%s %s\n", ListDate(e.created_at, year), Blue(e.name));
      });
}

}  // namespace quarn::cli
