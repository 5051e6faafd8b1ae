// keygen and decrypt: a data key under a named key, printed as plaintext
// and as a versioned ciphertext text that decrypt takes back unchanged.
#include <charconv>
#include <string>
#include <vector>

#include "cmd/quarn/command_flags.h"
#include "cmd/quarn/commands.h"
#include "cmd/quarn/ops_commands.h"
#include "cmd/quarn/term.h"
#include "internal/base/base64.h"

namespace quarn::cli {

namespace {

constexpr std::string_view kKeygenUsage =
    "Usage:\n"
    "    quarn keygen [-k] [--json] [-a KEY] [-e NAME] [-v VERSION] NAME\n"
    "\n"
    "Options:\n"
    QUARN_USAGE_API_KEY
    "    -e, --enclave ENCLAVE       Generate data key from key within ENCLAVE.\n"
    "    -v, --version VERSION       Use key VERSION to generate data key. Defaults\n"
    "                                to latest currently used key version.\n"
    QUARN_USAGE_JSON QUARN_USAGE_INSECURE;

constexpr std::string_view kDecryptUsage =
    "Usage:\n"
    "    quarn decrypt [-k] [--json] [-a KEY] [-e NAME] NAME DATA\n"
    "\n"
    "Options:\n"
    QUARN_USAGE_API_KEY
    "    -e, --enclave ENCLAVE       Decrypt with key within ENCLAVE.\n"
    QUARN_USAGE_JSON QUARN_USAGE_INSECURE;

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or
// code points beyond U+10FFFF).
bool ValidUTF8(std::span<const uint8_t> b) {
  size_t i = 0;
  while (i < b.size()) {
    const uint8_t c = b[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    for (size_t k = 1; k <= n; ++k) {
      if (i + k >= b.size() || (b[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b[i + k] & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

}  // namespace

std::string VersionedCiphertext(int64_t version, std::string_view ciphertext) {
  return "v" + std::to_string(version) + ":" + base64::EncodeStd(ciphertext);
}

Result<ParsedCiphertext> ParseVersionedCiphertext(std::string_view data) {
  const size_t colon = data.find(':');
  if (colon == std::string_view::npos) {
    return Error::New(Format("invalid ciphertext: missing key version prefix in '%s'", data));
  }
  std::string_view prefix = data.substr(0, colon);
  if (prefix.empty() || prefix.front() != 'v') {
    return Error::New(Format("invalid ciphertext: invalid key version prefix in '%s'", data));
  }
  std::string_view number = prefix.substr(1);
  std::string_view digits = number;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  ParsedCiphertext out;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out.version);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
      (number.front() == '+' && digits.front() == '-')) {
    const char* why = ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
    return Error::New(Format("invalid ciphertext: invalid key version prefix in '%s': parsing %q: %s", data,
                             number, why));
  }
  Result<std::vector<uint8_t>> bytes = base64::DecodeStd(data.substr(colon + 1));
  if (!bytes.ok()) return Error::New(Format("invalid ciphertext '%s': %v", data, bytes.error()));
  out.ciphertext.assign(bytes->begin(), bytes->end());
  return out;
}

void generateKey(const std::string& name, const std::vector<std::string>& args) {
  int64_t version = 0;
  ClientCommandFlags flags(name, kKeygenUsage, kEnclaveFlag | kJSONFlag);
  flags.Int(&version, "version", 'v', "Key version to use");
  if (flags.ParseOrHelp(args)) return;
  if (flags.NArg() == 0) Exit("no key name specified");
  if (flags.NArg() > 1) Exit("too many arguments");

  InterruptWatch watch;
  auto client = flags.NewClient();
  auto keys = client->GenerateKey(watch.ctx(), flags.enclave, {kms::GenerateKeyRequest{flags.Args()[0], version}});
  if (!keys.ok()) ExitCallFailed(watch.ctx(), keys.error());
  if (keys->size() != 1) Exit("kms: server sent an unexpected number of replies");
  const kms::GenerateKeyResponse& key = keys->front();
  if (flags.json) {
    if (Error err = FprintJSON(termOut(), key)) Exit(err);
    return;
  }
  SecretBuffer text;
  {
    std::string plain = base64::EncodeStd(key.plaintext.span());
    std::string out = Dim("Plaintext   ") + " " + plain + "\n" + Dim("Ciphertext  ") + " " +
                      VersionedCiphertext(key.version, key.ciphertext) + "\n";
    text = SecretBuffer(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(out.data()), out.size()));
    SecureWipe(out.data(), out.size());
    SecureWipe(plain.data(), plain.size());
  }
  if (Error err = termOut().Write({reinterpret_cast<const char*>(text.data()), text.size()})) Exit(err);
}

void decryptKey(const std::string& name, const std::vector<std::string>& args) {
  ClientCommandFlags flags(name, kDecryptUsage, kEnclaveFlag | kJSONFlag);
  if (flags.ParseOrHelp(args)) return;
  if (flags.NArg() == 0) Exit("no key name specified");
  if (flags.NArg() == 1) Exit("no ciphertext specified");

  InterruptWatch watch;
  auto client = flags.NewClient();
  Result<ParsedCiphertext> data = ParseVersionedCiphertext(flags.Args()[1]);
  if (!data.ok()) Exit(data.error());
  auto plain = client->Decrypt(watch.ctx(), flags.enclave,
                               {kms::DecryptRequest{flags.Args()[0], data->version, data->ciphertext, {}}});
  if (!plain.ok()) ExitCallFailed(watch.ctx(), plain.error());
  if (plain->size() != 1) Exit("kms: server sent an unexpected number of replies");
  const kms::DecryptResponse& reply = plain->front();
  if (flags.json) {
    if (Error err = FprintJSON(termOut(), reply)) Exit(err);
    if (Error err = termOut().Write("\n")) Exit(err);
    return;
  }
  const std::span<const uint8_t> bytes = reply.plaintext.span();
  Error err = ValidUTF8(bytes) ? termOut().Write({reinterpret_cast<const char*>(bytes.data()), bytes.size()})
                               : termOut().Write(base64::EncodeStd(bytes));
  if (err) Exit(err);
}

}  // namespace quarn::cli
