/*
 * Checks node trees and converts them into typed values. Mapping::Of validates the keys of a
 * mapping, Get hands out values while noting which keys were asked for, and Finish, called last,
 * refuses the rest. The converters give an empty or zero value for an absent or null node.
 * Integer, Unsigned and DurationValue let Resolve decide what kind of scalar they have, while Text
 * and StringSlice take the scalar's text as written.
 */
#include "config/yaml.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "config/duration.h"
#include "internal/base/format.h"

namespace quarn::config::yaml_internal {
namespace {

const char* KindName(const Node& n) {
  switch (n.Type()) {
    case NodeType::Map:
      return "!!map";
    case NodeType::Sequence:
      return "!!seq";
    case NodeType::Null:
      return "!!null";
    default:
      return "!!str";
  }
}

bool Quoted(const Node& n) { return n.Tag() == "!"; }

// How YAML reads a plain scalar: "!!int", "!!float", "!!bool", "!!null" or
// "!!str".
std::string_view Resolve(const Node& n) {
  if (n.IsNull()) return "!!null";
  if (!n.IsScalar()) return KindName(n);
  // Quotes settle the matter before the text is looked at, so a quoted "12" or "true" stays a
  // text.
  if (Quoted(n)) return "!!str";
  const std::string& s = n.Scalar();
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return "!!null";
  if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") return "!!bool";
  std::string_view v = s;
  if (!v.empty() && (v[0] == '-' || v[0] == '+')) v.remove_prefix(1);
  auto all = [](std::string_view t, auto pred) { return !t.empty() && std::all_of(t.begin(), t.end(), pred); };
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // Integers are tested before floats because strtod accepts "12" as well.
  if (all(v, digit)) return "!!int";
  // Only the prefix is tested here. Integer checks the digits, so 0x1g resolves to !!int and is
  // refused there.
  if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'o')) return "!!int";
  char* end = nullptr;
  errno = 0;
  (void)std::strtod(s.c_str(), &end);
  // strtod must use up the whole text, so 500ms stays !!str. A digit is required because strtod
  // also accepts words such as inf and nan.
  if (end && *end == '\0' && std::any_of(s.begin(), s.end(), digit)) return "!!float";
  if (v == ".inf" || v == ".Inf" || v == ".INF" || s == ".nan" || s == ".NaN" || s == ".NAN") return "!!float";
  return "!!str";
}

Error TypeError(const Node& n, std::string_view what, std::string_view into) {
  const std::string shown = n.IsScalar() ? Format(" `%s`", n.Scalar()) : "";
  return Errorf("yaml: line %d: cannot unmarshal %s%s into %s (%s)", Line(n), Resolve(n), shown, into, what);
}

}  // namespace

int Line(const Node& n) { return n.Mark().line + 1; }

int KindNumber(const Node& n) {
  switch (n.Type()) {
    case NodeType::Sequence:
      return 2;
    case NodeType::Map:
      return 4;
    default:
      return 8;
  }
}

bool Present(const Node& n) { return n.IsDefined() && !n.IsNull(); }

Result<Mapping> Mapping::Of(const Node& node, std::string path) {
  // An omitted section reads as an empty mapping, so Get on it gives undefined nodes and Finish
  // succeeds.
  if (!node.IsDefined() || node.IsNull()) return Mapping(Node(NodeType::Map), std::move(path));
  if (!node.IsMap()) {
    return Errorf("yaml: line %d: cannot unmarshal %s into a mapping (%s)", Line(node), KindName(node),
                  path.empty() ? std::string("the configuration") : path);
  }
  Mapping m(node, std::move(path));
  std::vector<std::pair<std::string, int>> seen;
  for (auto it = node.begin(); it != node.end(); ++it) {
    const Node key = it->first;
    // Get and Finish compare keys by their scalar text, so a key of another kind must not get past
    // this point. A null key is refused too.
    if (!key.IsScalar()) {
      return Errorf("yaml: line %d: invalid map key in %s", Line(key), m.path_.empty() ? "the configuration" : m.path_);
    }
    const std::string& k = key.Scalar();
    for (const auto& [name, line] : seen) {
      if (name == k) {
        return Errorf("yaml: line %d: mapping key %q already defined at line %d", Line(key), m.Child(k), line);
      }
    }
    seen.emplace_back(k, Line(key));
  }
  return m;
}

Node Mapping::Get(std::string_view key) {
  // Noted even when the key is absent, which does no harm: Finish only looks up keys that the
  // mapping has.
  taken_.emplace_back(key);
  for (auto it = node_.begin(); it != node_.end(); ++it) {
    if (it->first.Scalar() == key) return it->second;
  }
  // Undefined tells a missing key from one that is present with a null value.
  return Node(NodeType::Undefined);
}

// Call this after the last Get. With keys a and b in the document and only Get("a") done, b is
// reported; the first such key in document order ends the check.
Error Mapping::Finish() const {
  for (auto it = node_.begin(); it != node_.end(); ++it) {
    const std::string& k = it->first.Scalar();
    if (std::find(taken_.begin(), taken_.end(), k) == taken_.end()) {
      return Errorf("yaml: line %d: unknown field %q", Line(it->first), Child(k));
    }
  }
  return Error();
}

Result<std::string> Text(const Node& n, std::string_view what) {
  if (!n.IsDefined() || n.IsNull()) return std::string();
  if (!n.IsScalar()) return TypeError(n, what, "a text");
  return n.Scalar();
}

Result<int64_t> Integer(const Node& n, std::string_view what) {
  if (!n.IsDefined() || n.IsNull()) return int64_t{0};
  // An !!int result also means the text is not empty, which the read of v[0] below needs.
  if (Resolve(n) != "!!int") return TypeError(n, what, "an integer");
  const std::string& s = n.Scalar();
  std::string_view v = s;
  bool neg = false;
  if (v[0] == '-' || v[0] == '+') {
    neg = v[0] == '-';
    v.remove_prefix(1);
  }
  int base = 10;
  // A leading zero alone does not change the base: 0o17 gives 15 and 0x1F gives 31, but 017 gives
  // 17. The prefix is cut off because strtoull would stop at the o.
  if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'o')) {
    base = v[1] == 'x' ? 16 : 8;
    v.remove_prefix(2);
  }
  const std::string digits(v);
  char* end = nullptr;
  errno = 0;
  const unsigned long long u = std::strtoull(digits.c_str(), &end, base);
  // A magnitude of 2^63 is allowed only with a minus sign: -9223372036854775808 passes,
  // 9223372036854775808 does not.
  const unsigned long long limit = neg ? (1ull << 63) : (1ull << 63) - 1;
  if (errno != 0 || !end || *end != '\0' || u > limit) return TypeError(n, what, "an integer");
  return neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
}

Result<uint64_t> Unsigned(const Node& n, std::string_view what) {
  if (!n.IsDefined() || n.IsNull()) return uint64_t{0};
  // The sign is tested on the text, so -0 is refused as well. Integer then limits the value to
  // 2^63 - 1.
  if (Resolve(n) != "!!int" || n.Scalar()[0] == '-') return TypeError(n, what, "an unsigned integer");
  QUARN_ASSIGN_OR_RETURN(int64_t v, Integer(n, what));
  return static_cast<uint64_t>(v);
}

Result<Duration> DurationValue(const Node& n, std::string_view what) {
  if (!n.IsDefined() || n.IsNull()) return Duration();
  // A plain 500 or 0 resolves to !!int and stops here; a quoted "500" gets past and fails in
  // ParseDuration for want of a unit.
  if (Resolve(n) != "!!str") return TypeError(n, what, "a duration");
  Result<Duration> d = ParseDuration(n.Scalar());
  if (!d.ok()) return Errorf("yaml: line %d: cannot unmarshal !!str `%s` into a duration (%s): %s", Line(n), n.Scalar(), what, d.error().message());
  return d;
}

Result<std::vector<std::string>> StringSlice(const Node& n) {
  std::vector<std::string> out;
  if (!n.IsDefined() || n.IsNull()) return out;
  if (n.IsScalar()) {
    out.push_back(n.Scalar());
    return out;
  }
  if (!n.IsSequence()) return Errorf("unexpected YAML type: %d", KindNumber(n));
  for (auto it = n.begin(); it != n.end(); ++it) {
    const Node e = *it;
    // A null element becomes an empty text, so the other elements keep their positions.
    if (e.IsNull()) {
      out.emplace_back();
      continue;
    }
    if (!e.IsScalar()) return Errorf("unexpected YAML type: %d", KindNumber(e));
    out.push_back(e.Scalar());
  }
  return out;
}

}  // namespace quarn::config::yaml_internal
