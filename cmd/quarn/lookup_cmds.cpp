// The policy and identity lookups: get-policy and get-identity fetch all
// named objects in one batch and print them in order; set-policy assigns a
// policy to an identity.
#include <algorithm>
#include <string>
#include <vector>

#include "cmd/quarn/admin_commands.h"
#include "cmd/quarn/command_flags.h"
#include "cmd/quarn/policy_file.h"
#include "internal/base/format.h"
#include "kms/privilege.h"

namespace quarn::cli {

namespace {

// Implements three commands that reach the server through a client built from the shared command
// flags. Each one parses its flags, returns early if help was asked for, checks its argument count
// and makes one call under a context tied to interrupts. Failures leave through the Exit
// functions, which do not return, so the code after a check can use the result directly. The
// lookups print their replies one after another as text blocks or JSON, while a successful
// assignment prints nothing.
constexpr std::string_view kGetPolicyUsage =
    "Usage:\n    quarn get-policy [-k] [--json] [-a KEY] [-e NAME] NAME...\n\nOptions:\n" QUARN_USAGE_API_KEY
    "    -e, --enclave ENCLAVE       Fetch policy within ENCLAVE.\n" QUARN_USAGE_JSON QUARN_USAGE_INSECURE;
constexpr std::string_view kGetIdentityUsage =
    "Usage:\n    quarn get-identity [-k] [--json] [-a KEY] [-e NAME] IDENTITY...\n\nOptions:\n" QUARN_USAGE_API_KEY
    "    -e, --enclave ENCLAVE       Fetch identity within ENCLAVE.\n" QUARN_USAGE_JSON QUARN_USAGE_INSECURE;
constexpr std::string_view kSetPolicyUsage =
    "Usage:\n    quarn set-policy [-k] [-a KEY] [-e NAME] POLICY IDENTITY\n\nOptions:\n" QUARN_USAGE_API_KEY
    "    -e, --enclave ENCLAVE       Assign the POLICY to the IDENTITY within ENCLAVE.\n" QUARN_USAGE_INSECURE;

// Callers pass labels already padded to 12 characters, and the space added here makes 13, so
// values start in the same column. The padding is part of the text because escape codes would
// upset a computed width.
std::string Label(std::string_view label) { return Dim(label) + " "; }

// Builds the text block for one identity. Fields that are empty or zero lose their whole line, so
// an identity without a policy has no Policy line instead of a blank one.
std::string IdentityText(const kms::IdentityResponse& r) {
  std::string out = Blue("Identity     " + r.identity.String()) + "\n";
  out += Label("Privilege   ") + kms::String(r.privilege) + (r.is_service_account ? " [service account]" : "") + "\n";
  if (!r.policy.empty()) out += Label("Policy      ") + r.policy + "\n";
  if (!r.created_at.IsZero()) out += Label("Date        ") + LocalDateTime(r.created_at) + "\n";
  if (!r.created_by.IsZero()) out += Label("Owner       ") + r.created_by.String() + "\n";
  if (!r.service_accounts.empty()) {
    out += Label("SubAccounts ") + std::to_string(r.service_accounts.size()) + "\n";
  }
  // A first pass over the tags finds the longest key, so that the colons line up. With the keys a
  // and team the width is 4, and a gets three spaces.
  size_t width = 0;
  for (const auto& [k, v] : r.tags) width = std::max(width, k.size());
  bool first = true;
  for (const auto& [k, v] : r.tags) {
    std::string key = k;
    // The subtraction is unsigned but can't wrap, because width is at least as large as the size
    // of each key.
    key.append(width - k.size(), ' ');
    // Only the first row carries the label; later rows begin with 13 blanks, the width of the
    // label and its space.
    out += (first ? Label("Tags        ") : std::string(13, ' ')) + key + " : " + v + "\n";
    first = false;
  }
  return out;
}

}  // namespace

void getPolicy(const std::string& name, const std::vector<std::string>& args) {
  ClientCommandFlags flags(name, kGetPolicyUsage, kEnclaveFlag | kJSONFlag);
  // A true result means that help has been dealt with. Returning here keeps a plain -h from
  // failing the argument check below.
  if (flags.ParseOrHelp(args)) return;
  if (flags.NArg() == 0) Exit("no policy name specified");

  InterruptWatch watch;
  auto client = flags.NewClient();
  std::vector<kms::PolicyRequest> reqs;
  for (const std::string& n : flags.Args()) reqs.push_back({.name = n});
  Result<std::vector<kms::PolicyResponse>> replies = client->GetPolicy(watch.ctx(), flags.enclave, reqs);
  // Nothing has been printed yet at this point, so a failed batch leaves standard output empty.
  // The context is passed along so that the handler can take an interrupt into account.
  if (!replies.ok()) ExitCallFailed(watch.ctx(), replies.error());
  for (size_t i = 0; i < replies->size(); ++i) {
    const kms::PolicyResponse& p = (*replies)[i];
    // Both output forms use this same JSON text of the rules, and --json only leaves out the
    // header lines. The text comes without a final line end, which is why one is added in either
    // branch.
    Result<std::string> rules = FormatPolicy({.Allow = p.allow, .Deny = p.deny});
    if (!rules.ok()) Exitf("failed to encode policy: %v", rules.error());
    std::string out;
    if (flags.json) {
      out = *rules + "\n";
    } else {
      // The Owner line stays even when the creator is zero and then has an empty value, unlike in
      // the identity text, where the line is dropped.
      out = Blue("Name    ") + " " + Blue(p.name) + "\n" + Dim("Date    ") + " " + LocalDateTime(p.created_at) +
            "\n" + Dim("Owner   ") + " " + (p.created_by.IsZero() ? "" : p.created_by.String()) + "\n" + *rules +
            "\n";
      // The blank line goes between blocks only, so the output does not end with one.
      if (i + 1 < replies->size()) out += "\n";
    }
    (void)termOut().Write(out);
  }
}

void getIdentity(const std::string& name, const std::vector<std::string>& args) {
  ClientCommandFlags flags(name, kGetIdentityUsage, kEnclaveFlag | kJSONFlag);
  if (flags.ParseOrHelp(args)) return;
  if (flags.NArg() == 0) Exit("no identity specified");

  auto client = flags.NewClient();
  InterruptWatch watch;
  std::vector<kms::IdentityRequest> reqs;
  // All arguments are parsed before the request is made, so one malformed identity stops the
  // command with nothing looked up.
  for (const std::string& arg : flags.Args()) {
    Result<mtls::Identity> id = mtls::ParseIdentity(arg);
    // Someone may paste an API key where an identity belongs, so the argument goes through Redact
    // before it is shown. An ordinary mistake such as h1:nope still appears as typed.
    if (!id.ok()) Exitf("identity %s: %v", Redact(arg), id.error());
    reqs.push_back({.identity = *id});
  }
  Result<std::vector<kms::IdentityResponse>> replies = client->GetIdentity(watch.ctx(), flags.enclave, reqs);
  if (!replies.ok()) ExitCallFailed(watch.ctx(), replies.error());
  for (size_t i = 0; i < replies->size(); ++i) {
    const bool more = i + 1 < replies->size();
    if (flags.json) {
      // Each reply is written as a JSON document of its own with a line end after it, the last one
      // included; the replies are not wrapped in an array.
      if (Error err = FprintJSON(termOut(), (*replies)[i])) Exit(err);
      (void)termOut().Write("\n");
      continue;
    }
    std::string out = IdentityText((*replies)[i]);
    if (more) out += "\n";
    (void)termOut().Write(out);
  }
}

void setPolicy(const std::string& name, const std::vector<std::string>& args) {
  ClientCommandFlags flags(name, kSetPolicyUsage, kEnclaveFlag);
  if (flags.ParseOrHelp(args)) return;
  // The counts are told apart so that the message names what is missing. The policy comes first,
  // so a single argument means that the identity is absent.
  if (flags.NArg() == 0) Exit("no policy provided");
  if (flags.NArg() == 1) Exit("no identity provided");
  if (flags.NArg() > 2) Exit("too many arguments");
  // The identity is parsed before the client is built, so a malformed one is reported without an
  // API key or a server.
  Result<mtls::Identity> id = mtls::ParseIdentity(flags.Args()[1]);
  if (!id.ok()) Exit(id.error());

  auto client = flags.NewClient();
  InterruptWatch watch;
  const std::string& policy = flags.Args()[0];
  if (Error err = client->AssignPolicy(watch.ctx(), flags.enclave, {.policy = policy, .identity = *id})) {
    ExitCallFailedf(watch.ctx(), "failed to assign policy '%s': %v", policy, err);
  }
}

}  // namespace quarn::cli
