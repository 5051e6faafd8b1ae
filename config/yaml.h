// Strict reading of a YAML node tree: every mapping is checked against the
// keys the format defines (an unknown or repeated key is an error that names
// it and its line), and scalars are resolved the way YAML resolves plain
// values, so that a number is not taken for a duration and a quoted text is
// not taken for a number.
#ifndef QUARN_CONFIG_YAML_H_
#define QUARN_CONFIG_YAML_H_

#include "config/node.h"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/base/time.h"

namespace quarn::config::yaml_internal {

// The line of a node, counted from 1.
int Line(const Node& n);

// The kind numbers of the YAML node kinds: 2 sequence, 4 mapping, 8 scalar
// (a null value counts as a scalar), 16 alias.
int KindNumber(const Node& n);

// Whether a node holds a value: false for a missing key and for null.
bool Present(const Node& n);

// The keys of one mapping, taken one by one; Finish refuses the rest.
class Mapping {
 public:
  // `path` names the mapping in errors ("" for the top level, else
  // "hsm.hashicorp.vault"). A null node is an empty mapping; another
  // kind is an error.
  static Result<Mapping> Of(const Node& node, std::string path);

  // The value of `key`: undefined when absent. Each key once.
  Node Get(std::string_view key);
  // Refuses every key that Get has not taken.
  Error Finish() const;
  const std::string& path() const { return path_; }
  std::string Child(std::string_view key) const { return path_.empty() ? std::string(key) : path_ + "." + std::string(key); }

 private:
  Mapping(Node node, std::string path) : node_(std::move(node)), path_(std::move(path)) {}
  Node node_;
  std::string path_;
  std::vector<std::string> taken_;
};

// A text value: any scalar; absent or null gives "".
Result<std::string> Text(const Node& n, std::string_view what);
// A signed integer: a plain scalar that YAML reads as an integer; absent
// or null gives 0.
Result<int64_t> Integer(const Node& n, std::string_view what);
// An unsigned integer.
Result<uint64_t> Unsigned(const Node& n, std::string_view what);
// A duration text ("500ms"); a plain number is refused. Absent or null
// gives zero.
Result<Duration> DurationValue(const Node& n, std::string_view what);
// One text or a sequence of texts; absent or null gives none; another kind
// fails with "unexpected YAML type: %v".
Result<std::vector<std::string>> StringSlice(const Node& n);

}  // namespace quarn::config::yaml_internal

#endif  // QUARN_CONFIG_YAML_H_
