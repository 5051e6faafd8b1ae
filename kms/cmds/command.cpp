/*
 * Keeps the lookup tables behind Command. Two parallel arrays give code and name by position; on
 * first use the Tables constructor joins them into a map for each direction and fills the write
 * and cluster sets. Parse folds the case of its input and goes from name to code, while the text
 * methods go from code to name. A code missing from the tables counts as invalid.
 */
#include "kms/cmds/command.h"

#include <array>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "internal/base/format.h"

namespace quarn::kms::cmds {
namespace {

// Entry i pairs with kNames[i], so both arrays must change together. The order is not numeric:
// kKeyImportRing (211) stands between kKeyImport (203) and kKeyStatus (204).
constexpr std::array<Command, 31> kCodes = {
    kClusterAddNode, kClusterRemoveNode, kClusterStatus,  kClusterEdit,     kClusterAddHSM,
    kClusterRemoveHSM, kEnclaveCreate,   kEnclaveDelete,  kEnclaveStatus,   kEnclaveList,
    kKeyCreate,        kKeyDelete,       kKeyImport,      kKeyImportRing,   kKeyStatus,
    kKeyEncrypt,       kKeyDecrypt,      kKeyGenerate,    kKeyList,         kKeyListVersions,
    kKeyMAC,           kPolicyCreate,    kPolicyDelete,   kPolicyAssign,    kPolicyGet,
    kPolicyStatus,     kPolicyList,      kIdentityCreate, kIdentityDelete,  kIdentityStatus,
    kIdentityList,
};

// An initialiser that is too short still compiles and leaves empty names at the end, so a new
// command needs its name here as well as the larger size.
constexpr std::array<std::string_view, 31> kNames = {
    "CLUSTER:ADDNODE", "CLUSTER:REMOVENODE", "CLUSTER:STATUS",  "CLUSTER:EDIT",
    "CLUSTER:ADDHSM",  "CLUSTER:REMOVEHSM",  "ENCLAVE:CREATE",  "ENCLAVE:DELETE",
    "ENCLAVE:STATUS",  "ENCLAVE:LIST",       "KEY:CREATE",      "KEY:DELETE",
    "KEY:IMPORT",      "KEY:IMPORTRING",     "KEY:STATUS",      "KEY:ENCRYPT",
    "KEY:DECRYPT",     "KEY:GENERATE",       "KEY:LIST",        "KEY:LISTVERSIONS",
    "KEY:MAC",         "POLICY:CREATE",      "POLICY:DELETE",   "POLICY:ASSIGN",
    "POLICY:GET",      "POLICY:STATUS",      "POLICY:LIST",     "IDENTITY:CREATE",
    "IDENTITY:DELETE", "IDENTITY:STATUS",    "IDENTITY:LIST",
};

// The string_view keys and values point into string literals, which live as long as the program.
struct Tables {
  std::unordered_map<uint16_t, std::string_view> names;
  std::unordered_map<std::string_view, Command> codes;
  std::unordered_set<uint16_t> writes;
  std::unordered_set<uint16_t> cluster;

  Tables() {
    for (size_t i = 0; i < kCodes.size(); ++i) {
      names.emplace(kCodes[i].code(), kNames[i]);
      codes.emplace(kNames[i], kCodes[i]);
    }
    // Membership is listed by hand: a state-changing command left out here would be reported as a
    // read.
    for (Command c : {kClusterAddNode, kClusterRemoveNode, kClusterEdit, kClusterAddHSM,
                      kClusterRemoveHSM, kEnclaveCreate, kEnclaveDelete, kKeyCreate, kKeyDelete,
                      kKeyImport, kKeyImportRing, kPolicyCreate, kPolicyDelete, kPolicyAssign,
                      kIdentityCreate, kIdentityDelete}) {
      writes.insert(c.code());
    }
    // Unlike the write set, this one includes the status and list commands.
    for (Command c : {kClusterAddNode, kClusterRemoveNode, kClusterStatus, kClusterEdit,
                      kClusterAddHSM, kClusterRemoveHSM, kEnclaveCreate, kEnclaveDelete,
                      kEnclaveStatus, kEnclaveList}) {
      cluster.insert(c.code());
    }
  }
};

// Built on first use (thread-safe static initialisation) and never changed.
const Tables& T() {
  // Never deleted, so lookups keep working while other static objects are destroyed at exit.
  static const Tables* tables = new Tables();
  return *tables;
}

// Upper-cases `text` for the name lookup. Every name is ASCII, so only the
// code points whose upper case is ASCII matter: a-z, the dotless i (U+0131)
// and the long s (U+017F). Any other non-ASCII code point cannot match, so
// the result is simply marked as a miss.
bool UpperForLookup(std::string_view text, std::string* out) {
  out->clear();
  out->reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out->push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c));
      continue;
    }
    // U+0131 is the byte pair C4 B1 in UTF-8. The bounds check keeps a trailing C4 from reading
    // past the end, and the extra increment skips the second byte.
    if (c == 0xC4 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xB1) {
      out->push_back('I');
      ++i;
      continue;
    }
    if (c == 0xC5 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xBF) {
      out->push_back('S');
      ++i;
      continue;
    }
    // `out` holds a partial result here, so callers must not use it after false.
    return false;
  }
  return true;
}

Error InvalidCode(uint16_t code) { return Errorf("kms: invalid cmd '%d'", code); }

}  // namespace

std::span<const Command> AllCommands() { return kCodes; }

// Text that cannot be folded and text that matches no name end in the same error, which quotes the
// input and not its folded form.
Result<Command> Command::Parse(std::string_view text) {
  std::string upper;
  if (UpperForLookup(text, &upper)) {
    auto it = T().codes.find(upper);
    if (it != T().codes.end()) return it->second;
  }
  return Error::New("kms: invalid cmd '" + std::string(text) + "'");
}

bool Command::IsValid() const { return T().names.contains(code_); }

std::string Command::String() const {
  auto it = T().names.find(code_);
  if (it == T().names.end()) return "!INVALID:" + std::to_string(code_);
  return std::string(it->second);
}

Result<std::string> Command::MarshalText() const {
  auto it = T().names.find(code_);
  if (it == T().names.end()) return InvalidCode(code_);
  return std::string(it->second);
}

// The lookup comes before the insert, so an invalid code never touches `buf`.
Error Command::AppendText(std::vector<uint8_t>* buf) const {
  auto it = T().names.find(code_);
  if (it == T().names.end()) return InvalidCode(code_);
  buf->insert(buf->end(), it->second.begin(), it->second.end());
  return Error();
}

Error Command::UnmarshalText(std::string_view text) {
  // Returns early on a parse failure, before the assignment can overwrite the current code.
  QUARN_ASSIGN_OR_RETURN(Command c, Parse(text));
  *this = c;
  return Error();
}

// Both sets hold only defined codes, so an unknown code such as 0 is neither a write nor a cluster
// command.
bool Command::IsWrite() const { return T().writes.contains(code_); }
bool Command::IsCluster() const { return T().cluster.contains(code_); }

}  // namespace quarn::kms::cmds
