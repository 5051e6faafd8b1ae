#include "kms_handler.h"

#include <string>

namespace quarn {

namespace {

constexpr size_t kMaxNameLength = 80;
constexpr size_t kMaxTags = 32;
constexpr size_t kMaxTagKeyLength = 64;
constexpr size_t kMaxTagValueLength = 256;

bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isTagChar(char c) { return isAlnum(c) || c == '-' || c == '.' || c == '/' || c == '_'; }

bool allTagChars(std::string_view s) {
  for (char c : s) {
    if (!isTagChar(c)) return false;
  }
  return true;
}

}  // namespace

std::string CommandCall::LogTrailer() const {
  std::string out;
  out.reserve(64 + method.size() + path.size() + remote_addr.size());
  out += " [ method=";
  out += method;
  out += " path=";
  out += path;
  out += " ip=";
  out += remote_addr;
  out += " identity=";
  out += identity.String();
  out += " ]";
  return out;
}

bool validName(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameLength || name == "_") return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (isAlnum(c)) continue;
    if (c == '-' && i != 0 && i != name.size() - 1) continue;
    if ((c == '_' || c == ':') && name.size() > 1) continue;
    return false;  // any other byte, every non-ASCII one included
  }
  return true;
}

Error verifyTags(const std::map<std::string, std::string>& tags) {
  if (tags.empty()) return Error();
  if (tags.size() > kMaxTags) return Error::New("too many tags");
  for (const auto& [k, v] : tags) {
    if (k.empty()) return Error::New("tags contain an empty key");
    if (k.size() > kMaxTagKeyLength) return Error::New("tag " + k + " is too long");
    if (v.empty()) return Error::New("value for tag " + k + " is empty");
    if (v.size() > kMaxTagValueLength) return Error::New("tag value " + v + " is too long");
    if (!allTagChars(k)) return Error::New("tag " + k + " contains invalid characters");
    if (!allTagChars(v)) return Error::New("tag value " + v + " contains invalid characters");
  }
  return Error();
}

}  // namespace quarn
