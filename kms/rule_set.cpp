/*
 * Converts a set of rule names to and from its protobuf map and its JSON text. Both readers
 * collect into a local set and move it into names_ at the end, so a successful read replaces the
 * old names instead of adding to them. Exceptions from the JSON library are caught here and
 * returned as errors.
 */
#include "kms/rule_set.h"

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

namespace quarn::kms {
namespace {

using nlohmann::json;

Error JSONError(const std::exception& e) { return Error::New(std::string("json: ") + e.what()); }

}  // namespace

Error RuleSet::MarshalPB(Message* msg) const {
  auto* rules = msg->mutable_rules();
  // A reused message may hold earlier names; without the clear they would be sent along.
  rules->clear();
  for (const std::string& name : names_) {
    // operator[] alone creates the entry, with a default Rule as its value.
    if (!name.empty()) (*rules)[name];
  }
  return Error();
}

Error RuleSet::UnmarshalPB(const Message& msg) {
  std::set<std::string, std::less<>> names;
  for (const auto& [name, rule] : msg.rules()) {
    if (!name.empty()) names.insert(name);
  }
  names_ = std::move(names);
  return Error();
}

Result<std::string> RuleSet::MarshalJSON() const {
  // dump() throws on a name that is not valid UTF-8.
  try {
    if (names_.empty()) return std::string("[]");
    if (names_.size() == 1) return json(*names_.begin()).dump();
    // The set iterates in byte order, as "a", "aa", "b", and has to be sorted again to give
    // ["a","b","aa"].
    std::vector<std::string> sorted(names_.begin(), names_.end());
    std::stable_sort(sorted.begin(), sorted.end(), [](const std::string& a, const std::string& b) {
      if (a.size() != b.size()) return a.size() < b.size();
      return a < b;
    });
    return json(sorted).dump();
  } catch (const std::exception& e) {
    return JSONError(e);
  }
}

Error RuleSet::UnmarshalJSON(std::string_view text) {
  json doc;
  try {
    // The parser keeps its own stack, so deep nesting cannot exhaust ours.
    doc = json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return JSONError(e);
  }
  return UnmarshalJSONValue(doc);
}

// A parsed string or array is exactly a text that begins and ends with a
// double quote or with brackets; everything else reads as an object.
Error RuleSet::UnmarshalJSONValue(const json& doc) {
  std::set<std::string, std::less<>> names;
  try {
    if (doc.is_string()) {
      std::string name = doc.get<std::string>();
      if (!name.empty()) names.insert(std::move(name));
    } else if (doc.is_array()) {
      for (const json& e : doc) {
        if (e.is_null()) continue;  // reads as the empty name, which is dropped
        // get throws on an element that is not a string, so ["a", 1] fails as a whole.
        std::string name = e.get<std::string>();
        if (!name.empty()) names.insert(std::move(name));
      }
    } else if (!doc.is_null()) {
      if (!doc.is_object()) {
        return Error::New("json: cannot unmarshal " + std::string(doc.type_name()) +
                          " into a rule set");
      }
      for (const auto& [name, value] : doc.items()) {
        // {"a": null, "b": {}} yields both names, while {"a": 1} is refused. The check comes
        // before the empty name is dropped, so {"": 1} is refused too.
        if (!value.is_null() && !value.is_object()) {
          return Error::New("json: cannot unmarshal " + std::string(value.type_name()) +
                            " into a rule of " + json(name).dump());
        }
        if (!name.empty()) names.insert(name);
      }
    }
  } catch (const std::exception& e) {
    return JSONError(e);
  }
  names_ = std::move(names);
  return Error();
}

}  // namespace quarn::kms
