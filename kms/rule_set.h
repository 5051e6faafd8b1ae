// RuleSet: the set of names (patterns) that one allow or deny rule of a
// policy applies to, with its message form and a compact JSON form for
// policy documents: "[]" when empty, a string for one name, an array from
// two names on.
#ifndef QUARN_KMS_RULE_SET_H_
#define QUARN_KMS_RULE_SET_H_

#include <cstddef>
#include <initializer_list>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/result.h"
#include "kms/protobuf/rule.pb.h"

namespace quarn::kms {

class RuleSet {
 public:
  using Message = zorva::kms::RuleSet;

  RuleSet() = default;
  RuleSet(std::initializer_list<std::string> names) : names_(names) {}

  void Add(std::string name) { names_.insert(std::move(name)); }
  void Merge(const RuleSet& other) { names_.insert(other.names_.begin(), other.names_.end()); }
  bool Contains(std::string_view name) const { return names_.find(name) != names_.end(); }
  size_t size() const { return names_.size(); }
  bool empty() const { return names_.empty(); }
  const std::set<std::string, std::less<>>& names() const { return names_; }
  auto begin() const { return names_.begin(); }
  auto end() const { return names_.end(); }

  // One entry per non-empty name, each with an empty Rule. Never fails.
  Error MarshalPB(Message* msg) const;
  // Every non-empty key of the message's map. Never fails.
  Error UnmarshalPB(const Message& msg);

  // The compact JSON form; names of equal length in byte order, shorter
  // names first. The empty name is written like any other.
  Result<std::string> MarshalJSON() const;
  // Reads a JSON string, an array of strings, or an object whose keys are
  // the names (null: the empty set). Drops the empty name. On failure the
  // set is left unchanged.
  Error UnmarshalJSON(std::string_view json);
  // The same for a value that a document reader has parsed already, so that
  // it need not be written out and parsed again (writing out a deeply nested
  // value would recurse without bound).
  Error UnmarshalJSONValue(const nlohmann::json& value);

  friend bool operator==(const RuleSet&, const RuleSet&) = default;

 private:
  std::set<std::string, std::less<>> names_;
};

}  // namespace quarn::kms

#endif  // QUARN_KMS_RULE_SET_H_
