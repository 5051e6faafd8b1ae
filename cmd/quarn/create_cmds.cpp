// The commands that create and remove sealed root-key entries, enclaves,
// keys, policies and identities. Each makes one call per object and prints
// nothing on success, except add-identity when it generates an API key.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cmd/quarn/admin_commands.h"
#include "cmd/quarn/command_flags.h"
#include "cmd/quarn/policy_file.h"
#include "cmd/quarn/whole_file.h"
#include "internal/base/base64.h"
#include "internal/base/openssl.h"
#include "internal/db/db.h"
#include "internal/db/sealed.h"
#include "kms/key_type.h"
#include "mtls/private_key.h"

namespace quarn::cli {

namespace {

// The QUARN_USAGE_ macros sit between string literals and are joined to them by the compiler, so
// each must expand to a literal; a constexpr variable could not stand in their place.
constexpr std::string_view kAddHSMUsage =
    "Usage:\n"
    "    quarn add-hsm [-k] [-f] [-a KEY] NAME\n"
    "\n"
    "Options:\n" QUARN_USAGE_API_KEY
    "    -f, --force                 Overwrite any existing entry for the HSM.\n" QUARN_USAGE_INSECURE;

constexpr std::string_view kAddEnclaveUsage =
    "Usage:\n"
    "    quarn add-enclave [-k] [-a KEY] NAME\n"
    "\n"
    "Options:\n" QUARN_USAGE_API_KEY QUARN_USAGE_INSECURE;

constexpr std::string_view kAddKeyUsage =
    "Usage:\n"
    "    quarn add-key [-k] [-a KEY] [-e NAME] [--type TYPE] [--version] [--import KEY] NAME\n"
    "\n"
    "Options:\n" QUARN_USAGE_API_KEY
    "    -e, --enclave ENCLAVE       Create key within ENCLAVE.\n"
    "        --version               Add a new key version to an existing key.\n"
    "        --type TYPE             Create a key of the given TYPE. If omitted, the server\n"
    "                                selects the key type.\n"
    "        --import KEY            Import KEY instead of generating one at the KMS server.\n"
    "                                The KEY must be base64 encoded.\n" QUARN_USAGE_INSECURE;

constexpr std::string_view kAddPolicyUsage =
    "Usage:\n"
    "    quarn add-policy [-k] [-a KEY] [-e NAME] NAME FILE\n"
    "\n"
    "Options:\n" QUARN_USAGE_API_KEY
    "    -e, --enclave ENCLAVE       Create policy within ENCLAVE.\n" QUARN_USAGE_INSECURE;

constexpr std::string_view kAddIdentityUsage =
    "Usage:\n"
    "    quarn add-identity [-k] [-a KEY] [-e NAME] [--admin] [--service] [--no-pqc] [IDENTITY]...\n"
    "\n"
    "Options:\n" QUARN_USAGE_API_KEY
    "    -e, --enclave ENCLAVE       Create identity within ENCLAVE.\n"
    "        --admin                 Create identity with enclave admin privileges.\n"
    "        --service               Create identity as service account.\n"
    "        --no-pqc                Generate an ECDSA P-384 API key instead of an\n"
    "                                ML-DSA-44 API key. Temporary: a future release\n"
    "                                removes this flag.\n" QUARN_USAGE_INSECURE;

// The two forms reach different targets: with NAME alone the request goes to a server, with FILE
// the entry is taken out of the database file directly.
constexpr std::string_view kRmHSMUsage =
    "Usage:\n"
    "    quarn rm-hsm [-k] [-a KEY] NAME\n"
    "    quarn rm-hsm NAME FILE\n"
    "\n"
    "Options:\n" QUARN_USAGE_API_KEY QUARN_USAGE_INSECURE;

constexpr std::string_view kRmEnclaveUsage =
    "Usage:\n"
    "    quarn rm-enclave [-k] [-a KEY] NAME...\n"
    "\n"
    "Options:\n" QUARN_USAGE_API_KEY QUARN_USAGE_INSECURE;

// create_cmds_test.cpp compares the "-h" output of rm-key with this text in full, so a change here
// needs the same change there.
constexpr std::string_view kRmKeyUsage =
    "Usage:\n"
    "    quarn rm-key [-k] [-a KEY] [-e NAME] [-v VERSION] [--all] NAME\n"
    "\n"
    "Options:\n" QUARN_USAGE_API_KEY
    "    -e, --enclave ENCLAVE       Delete key within ENCLAVE.\n"
    "    -v, --version VERSION       Remove the given key version. Defaults to latest\n"
    "                                currently used key version. There is no undo.\n"
    "        --all                   Delete the entire key and all its versions. There\n"
    "                                is no undo.\n" QUARN_USAGE_INSECURE;

constexpr std::string_view kRmPolicyUsage =
    "Usage:\n"
    "    quarn rm-policy [-k] [-a KEY] [-e NAME] NAME\n"
    "\n"
    "Options:\n" QUARN_USAGE_API_KEY
    "    -e, --enclave ENCLAVE       Delete policy within ENCLAVE.\n" QUARN_USAGE_INSECURE;

constexpr std::string_view kRmIdentityUsage =
    "Usage:\n"
    "    quarn rm-identity [-k] [-a KEY] [-e NAME] NAME...\n"
    "\n"
    "Options:\n" QUARN_USAGE_API_KEY
    "    -e, --enclave ENCLAVE       Delete identity within ENCLAVE.\n" QUARN_USAGE_INSECURE;

// Copies the marshalled key out of its SecretBuffer into an ordinary string, so that it can be
// joined with other text. The caller has to wipe that string itself, as addIdentity does. A key
// that cannot be marshalled ends the process.
std::string KeyText(const mtls::PrivateKey& key) {
  Result<SecretBuffer> text = key.MarshalText();
  if (!text.ok()) Exit(text.error());
  return std::string(reinterpret_cast<const char*>(text->data()), text->size());
}

}  // namespace

// Returns only when the path exists and is not a directory. rmHSM calls it before the database
// code sees the path, so these two mistakes get a message about opening the file. stat follows
// symbolic links, so a link to a database file passes.
void CheckDatabasePath(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    Exitf("failed to open database: %v", Error::FromErrno("stat", path, errno));
  }
  if (S_ISDIR(st.st_mode)) Exitf("failed to open database: %s is a directory", path);
}

// The order of steps is the pattern of the handlers here: parse, check the arguments, then start
// the watch, then make the client. An argument fault is therefore reported even when no API key is
// set, and a help request returns before any check.
void addHSM(const std::string& name, const std::vector<std::string>& args) {
  bool force = false;
  ClientCommandFlags flags(name, kAddHSMUsage);
  flags.Bool(&force, "force", 'f', "Overwrite any existing entry for the HSM");
  if (flags.ParseOrHelp(args)) return;
  if (flags.NArg() == 0) Exit("no HSM name provided");
  if (flags.NArg() > 1) Exit("too many arguments");

  // The watch must outlive the request, because its context is cancelled by an interrupt only
  // while the watch exists.
  InterruptWatch watch;
  auto client = flags.NewClient();
  // An Error tests true when it holds a failure, so the body runs only then. Without --force the
  // request carries overwrite = false, and the answer for an existing entry is left to the server.
  if (Error err = client->AddHSM(watch.ctx(), {.name = flags.Args()[0], .overwrite = force})) {
    ExitCallFailedf(watch.ctx(), "failed to add HSM: %v", err);
  }
}

// Takes exactly one name, whereas rmEnclave accepts a list. The name is repeated in the failure
// message.
void addEnclave(const std::string& name, const std::vector<std::string>& args) {
  ClientCommandFlags flags(name, kAddEnclaveUsage);
  if (flags.ParseOrHelp(args)) return;
  if (flags.NArg() == 0) Exit("no enclave name provided");
  if (flags.NArg() > 1) Exit("too many arguments");

  InterruptWatch watch;
  auto client = flags.NewClient();
  const std::string& enclave = flags.Args()[0];
  if (Error err = client->CreateEnclave(watch.ctx(), {.name = enclave})) {
    ExitCallFailedf(watch.ctx(), "failed to create enclave '%s': %v", enclave, err);
  }
}

// Two requests share this command: --import sends key bytes supplied by the user, and without it
// the server is asked to create the key or, with --version, a further version of it. The type
// applies to both.
void addKey(const std::string& name, const std::vector<std::string>& args) {
  bool add_version = false;
  std::string type_name, import;
  ClientCommandFlags flags(name, kAddKeyUsage, kEnclaveFlag);
  // A switch without a value here; in rmKey the option of the same name takes a number. The 0 in
  // place of a letter means that there is no short form.
  flags.Bool(&add_version, "version", 0, "Add a new key version to an existing key");
  flags.String(&type_name, "type", 0, "Create a key of the given TYPE");
  flags.String(&import, "import", 0, "Import KEY instead of generating one at the KMS server");
  if (flags.ParseOrHelp(args)) return;
  if (flags.NArg() == 0) Exit("no key name provided");
  // Comes before the check for too many arguments, and the tests rely on that: "--version --import
  // AAAA a b" has both faults and must report this one. The import request has no field for a new
  // version.
  if (add_version && !import.empty()) Exit("cannot import key as new version");
  if (flags.NArg() > 1) Exit("too many arguments");
  // kUnset stays in the request when --type is missing, which leaves the choice to the server. A
  // given name is parsed before connecting and its case matters: "AES256" is accepted, "aes256" is
  // refused.
  kms::SecretKeyType type = kms::SecretKeyType::kUnset;
  if (!type_name.empty()) {
    Result<kms::SecretKeyType> parsed = kms::ParseSecretKeyType(type_name);
    if (!parsed.ok()) Exit(parsed.error());
    type = *parsed;
  }

  InterruptWatch watch;
  auto client = flags.NewClient();
  const std::string& key_name = flags.Args()[0];
  Error err;
  if (!import.empty()) {
    kms::ImportKeyRequest req{.name = key_name, .type = type};
    // Expects standard base64 with its padding. A 32-byte key is 44 characters including the final
    // "="; the same text cut to 43 characters is refused as an invalid key format.
    Result<std::vector<uint8_t>> raw = base64::DecodeStd(import);
    // Wiped before the result is looked at, because Exitf does not return and a later wipe would
    // be skipped for malformed input.
    OPENSSL_cleanse(import.data(), import.size());
    if (!raw.ok()) Exitf("invalid key format: %v", raw.error());
    // The buffer gets the decoded length first, so the memcpy below fills it exactly. The decoded
    // vector is wiped right after the copy, and the request goes on with the SecretBuffer.
    req.key = SecretBuffer(raw->size());
    std::memcpy(req.key.data(), raw->data(), raw->size());
    OPENSSL_cleanse(raw->data(), raw->size());
    err = client->ImportKey(watch.ctx(), flags.enclave, req);
  } else {
    err = client->CreateKey(watch.ctx(), flags.enclave, {.name = key_name, .type = type, .add_version = add_version});
  }
  // Serves both branches. No text is put in front of the error, so the user sees the client's own
  // message, which starts with the quoted server address when the server refuses.
  if (err) ExitCallFailed(watch.ctx(), err);
}

// The file is read and parsed before the client is made, so an unreadable or malformed policy ends
// the command without a request. A name without a file has its own message instead of a general
// one about the argument count.
void addPolicy(const std::string& name, const std::vector<std::string>& args) {
  ClientCommandFlags flags(name, kAddPolicyUsage, kEnclaveFlag);
  if (flags.ParseOrHelp(args)) return;
  if (flags.NArg() == 0) Exit("no policy name provided");
  if (flags.NArg() == 1) Exit("no policy file provided");
  if (flags.NArg() > 2) Exit("too many arguments");
  Result<std::string> text = ReadWholeFile(flags.Args()[1], flags.Args()[1]);
  if (!text.ok()) Exitf("failed to read policy: %v", text.error());
  // Field and API names are matched without regard to case, and unknown fields are ignored: the
  // test file with "Allow", "key:encrypt" and an extra "x" is accepted. An unknown API name or
  // broken JSON is an error.
  Result<Policy> policy = ParsePolicy(*text);
  if (!policy.ok()) Exitf("invalid policy: %v", policy.error());

  InterruptWatch watch;
  auto client = flags.NewClient();
  // Nothing asks whether the name is taken: adding a policy under an existing name replaces it.
  kms::CreatePolicyRequest req{.name = flags.Args()[0], .allow = policy->Allow, .deny = policy->Deny};
  if (Error err = client->CreatePolicy(watch.ctx(), flags.enclave, req)) ExitCallFailed(watch.ctx(), err);
}

// Works in two ways. With arguments it registers the identities given, and prints nothing. Without
// arguments it generates an API key, registers the identity of that key and then prints both.
// Privilege and tags are worked out first because both ways use them.
void addIdentity(const std::string& name, const std::vector<std::string>& args) {
  bool admin = false, service = false, no_pqc = false;
  std::vector<std::string> tag_entries;
  ClientCommandFlags flags(name, kAddIdentityUsage, kEnclaveFlag);
  flags.Bool(&admin, "admin", 0, "Create identity with enclave admin privileges");
  flags.Bool(&service, "service", 0, "Create identity as service account");
  flags.Bool(&no_pqc, "no-pqc", 0, "Generate an ECDSA P-384 API key instead of an ML-DSA-44 API key");
  // One value may hold several tags separated by commas: "team:blue,env:dev" arrives as two
  // entries.
  flags.StringList(&tag_entries, "tag", 0, "Tag the identity with KEY:VALUE");
  if (flags.ParseOrHelp(args)) return;
  if (no_pqc && flags.NArg() > 0) Exit("'--no-pqc' only applies when the command generates a new API key");
  if (admin && service) {
    Exitf("'--admin' and '--service' are incompatible. Service accounts always inherit the privileges of the "
          "identity creating them");
  }
  // The check above has ruled out admin together with service, so the order of the two conditions
  // does not matter. A service account is sent with kNone because it inherits the privileges of
  // its creator; with neither option the identity is an ordinary user.
  const kms::Privilege privilege = admin ? kms::Privilege::kAdmin
                                   : service ? kms::Privilege::kNone
                                             : kms::Privilege::kUser;
  std::map<std::string, std::string> tags;
  for (const std::string& entry : tag_entries) {
    // Splits at the first colon, so "path:a:b" gives the key "path" and the value "a:b". "team:"
    // passes with an empty value, since only a missing colon is an error. When a key is repeated,
    // the later value replaces the earlier one.
    const size_t colon = entry.find(':');
    if (colon == std::string::npos) Exitf("invalid tag %s: missing tag value", entry);
    tags[entry.substr(0, colon)] = entry.substr(colon + 1);
  }

  InterruptWatch watch;
  auto client = flags.NewClient();

  if (flags.NArg() > 0) {
    // Every argument is checked before the first request; an API key is
    // replaced by its identity at once, so the key itself is never sent
    // or echoed.
    std::vector<std::string> ids;
    for (const std::string& arg : flags.Args()) {
      // substr cuts at the end of a shorter argument instead of throwing, so an argument of one or
      // two characters simply matches no prefix and is refused below.
      const std::string_view prefix = std::string_view(arg).substr(0, 3);
      if (prefix == "k1:" || prefix == "k2:" || prefix == "k4:") {
        Result<mtls::PrivateKey> key = mtls::ParsePrivateKey(arg);
        // The text started like an API key, so it is redacted before it goes into the message. The
        // parser's own error is not shown.
        if (!key.ok()) Exitf("'%s' does not seem to be an identity", Redact(arg));
        ids.push_back(key->identity().String());
      } else if (prefix == "h1:") {
        ids.push_back(arg);
      } else {
        Exitf("'%s' does not seem to be an identity", Redact(arg));
      }
    }
    // One request per identity, in argument order and with the same privilege and tags. A failure
    // ends the process there: identities already sent stay created, later ones are not sent.
    // Messages can show the text in full because keys were replaced by identities above.
    for (const std::string& text : ids) {
      Result<mtls::Identity> id = mtls::ParseIdentity(text);
      if (!id.ok()) Exitf("failed to create identity '%s': %v", text, id.error());
      kms::CreateIdentityRequest req{
          .identity = *id, .privilege = privilege, .is_service_account = service, .tags = tags};
      if (Error err = client->CreateIdentity(watch.ctx(), flags.enclave, req)) {
        ExitCallFailedf(watch.ctx(), "failed to create identity '%s': %v", text, err);
      }
    }
    return;
  }

  mtls::PrivateKey key;
  if (no_pqc) {
    // For "EC" the function takes the curve name as its further argument. It returns null on
    // failure, which has to be checked before the key is handed on.
    EvpPkeyPtr ec(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"));
    if (ec == nullptr) Exitf("failed to generate API key: %v", OpenSSLErrorText("ECDSA key generation failed"));
    Result<mtls::PrivateKey> made = mtls::NewPrivateKey(ec.get());
    if (!made.ok()) Exitf("failed to generate API key: %v", made.error());
    // Moves the key out of the result instead of copying it.
    key = *std::move(made);
  } else {
    Result<mtls::PrivateKey> made = mtls::GenerateKey();
    if (!made.ok()) Exitf("failed to generate API key: %v", made.error());
    key = *std::move(made);
  }
  // Carries the identity derived from the key and not the key itself, so the printed text below is
  // the user's sole source for the key.
  kms::CreateIdentityRequest req{
      .identity = key.identity(), .privilege = privilege, .is_service_account = service, .tags = tags};
  if (Error err = client->CreateIdentity(watch.ctx(), flags.enclave, req)) {
    ExitCallFailedf(watch.ctx(), "failed to create identity: %v", err);
  }

  // The key is shown only now that the server holds its identity.
  std::string key_text = KeyText(key);
  const std::string id = key.identity().String();
  // The key stands in this text twice, once alone and once in the sample command, so the whole
  // string is as secret as key_text.
  std::string out = "\nYour API key:\n\n   " + Bold(key_text) +
                    "\n\nThis is the only time it is shown. Keep it secret and secure!\n"
                    "\nYour API key's identity:\n\n   " + Bold(id) +
                    "\n\nThe identity is not a secret and can be shared securely.\n"
                    "Peers need your identity in order to verify your API key.\n"
                    "\nThis identity can be re-computed again via:\n\n"
                    "  $ quarn identity " + key_text + "\n"
                    "\nAdded identity to server successfully.\n";
  (void)termOut().Write(out);
  // Both strings are wiped after the write, since freeing a string does not clear its memory.
  OPENSSL_cleanse(out.data(), out.size());
  OPENSSL_cleanse(key_text.data(), key_text.size());
}

// The number of arguments picks the way: one asks the server, two edit a database file. The file
// branch returns or exits before a client is made, so it needs neither an API key nor a running
// server.
void rmHSM(const std::string& name, const std::vector<std::string>& args) {
  ClientCommandFlags flags(name, kRmHSMUsage);
  if (flags.ParseOrHelp(args)) return;
  if (flags.NArg() == 0) Exit("no HSM specified");
  if (flags.NArg() > 2) Exit("too many arguments");
  const std::string& hsm = flags.Args()[0];

  if (flags.NArg() == 2) {
    const std::string& path = flags.Args()[1];
    CheckDatabasePath(path);
    Error err = db::RemoveSealedKey(path, hsm);
    // Success must return here; otherwise control would go on to the server request below.
    if (!err) return;
    // The two expected refusals get wording of their own, and other errors keep their detail.
    // Removing the last entry is refused because the database could not be unsealed afterwards.
    if (Is(err, db::kErrNoSealedKeyEntry)) Exit("failed to remove HSM: no such HSM found");
    if (Is(err, db::kErrLastSealedKeyEntry)) {
      Exitf("cannot remove last HSM entry: database could no longer be unsealed");
    }
    Exitf("failed to remove HSM: %v", err);
  }

  InterruptWatch watch;
  auto client = flags.NewClient();
  if (Error err = client->RemoveHSM(watch.ctx(), {.name = hsm})) {
    ExitCallFailedf(watch.ctx(), "failed to remove HSM: %v", err);
  }
}

// Deletes in argument order and stops at the first failure. For "e1 missing e2", e1 is gone, the
// error names "missing", and e2 stays.
void rmEnclave(const std::string& name, const std::vector<std::string>& args) {
  ClientCommandFlags flags(name, kRmEnclaveUsage);
  if (flags.ParseOrHelp(args)) return;
  if (flags.NArg() == 0) Exit("no enclave specified");

  // One watch covers the whole loop, so an interrupt cancels the context that all the requests
  // share, whichever of them is running.
  InterruptWatch watch;
  auto client = flags.NewClient();
  for (const std::string& enclave : flags.Args()) {
    if (Error err = client->DeleteEnclave(watch.ctx(), {.name = enclave})) {
      ExitCallFailedf(watch.ctx(), "failed to delete enclave '%s': %v", enclave, err);
    }
  }
}

void rmKey(const std::string& name, const std::vector<std::string>& args) {
  // Zero means that no version was named, and the server then takes the latest one. "-v 0" is thus
  // the same as leaving the option out.
  int64_t version = 0;
  bool all = false;
  ClientCommandFlags flags(name, kRmKeyUsage, kEnclaveFlag);
  flags.Int(&version, "version", 'v', "Remove the given key version");
  flags.Bool(&all, "all", 0, "Delete the entire key and all its versions");
  if (flags.ParseOrHelp(args)) return;
  if (flags.NArg() == 0) Exit("no key specified");
  if (flags.NArg() > 1) Exit("too many arguments");
  // Compares with 0 and not with whether the option was typed, so "-v 0 --all" is accepted while
  // "-v 2 --all" is refused.
  if (version != 0 && all) Exit("'--version' and '--all' are mutually exclusive");
  // A negative version would travel as 0 and remove the latest version.
  if (version < 0) Exitf("invalid key version %d: must not be negative", version);

  InterruptWatch watch;
  auto client = flags.NewClient();
  // With --all the version is 0, as checked above. Without it, 0 selects the latest version and a
  // positive number selects that one.
  kms::DeleteKeyRequest req{.name = flags.Args()[0], .version = version, .all_versions = all};
  if (Error err = client->DeleteKey(watch.ctx(), flags.enclave, req)) ExitCallFailed(watch.ctx(), err);
}

// Unlike rmKey, the failure message names the object, in front of the client's error.
void rmPolicy(const std::string& name, const std::vector<std::string>& args) {
  ClientCommandFlags flags(name, kRmPolicyUsage, kEnclaveFlag);
  if (flags.ParseOrHelp(args)) return;
  if (flags.NArg() == 0) Exit("no policy specified");
  if (flags.NArg() > 1) Exit("too many arguments");

  InterruptWatch watch;
  auto client = flags.NewClient();
  const std::string& policy = flags.Args()[0];
  if (Error err = client->DeletePolicy(watch.ctx(), flags.enclave, {.name = policy})) {
    ExitCallFailedf(watch.ctx(), "failed to delete policy '%s': %v", policy, err);
  }
}

// Parses and deletes one argument at a time, where addIdentity looks through its list first. A
// malformed second argument is therefore found after the first identity has been deleted.
void rmIdentity(const std::string& name, const std::vector<std::string>& args) {
  ClientCommandFlags flags(name, kRmIdentityUsage, kEnclaveFlag);
  if (flags.ParseOrHelp(args)) return;
  if (flags.NArg() == 0) Exit("no identity specified");

  InterruptWatch watch;
  auto client = flags.NewClient();
  for (const std::string& arg : flags.Args()) {
    Result<mtls::Identity> id = mtls::ParseIdentity(arg);
    // The argument is redacted here because text that is no identity might be an API key. Once it
    // has parsed as an identity it can be shown, as the next message does.
    if (!id.ok()) Exitf("failed to delete identity %s: %v", Redact(arg), id.error());
    if (Error err = client->DeleteIdentity(watch.ctx(), flags.enclave, {.identity = *id})) {
      ExitCallFailedf(watch.ctx(), "failed to delete identity %s: %v", arg, err);
    }
  }
}

}  // namespace quarn::cli
