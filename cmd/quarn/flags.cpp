/*
 * Turns command-line words into typed values written straight through the target pointers that a
 * command registers. Defining an option makes one Flag record, and the long, short and alias
 * lookups all point to that record. Parse walks the words once from left to right, finds the
 * record and hands the value to Set, which converts it by kind and marks the option as given.
 * Options must therefore be defined before Parse runs, and the targets must live until it has
 * returned.
 */
#include "cmd/quarn/flags.h"

#include <charconv>
#include <limits>

namespace quarn::cli {

namespace {

bool ParseBool(std::string_view v, bool* out) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") {
    *out = true;
    return true;
  }
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") {
    *out = false;
    return true;
  }
  return false;
}

// Takes the whole text as a decimal number or fails, leaving the target as it was. "3x" stops at
// the x and is refused, as are a leading blank or plus, a value out of range, and "-1" for an
// unsigned target.
template <typename T>
bool ParseNumber(std::string_view v, T* out) {
  if (v.empty()) return false;
  T n{};
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size()) return false;
  *out = n;
  return true;
}

// Splits at each comma and keeps empty entries: "x,y" adds x and y, "a," adds a and an empty
// entry, and an empty value adds one empty entry.
void AppendList(std::vector<std::string>* list, std::string_view value) {
  for (;;) {
    size_t comma = value.find(',');
    list->emplace_back(value.substr(0, comma));
    if (comma == std::string_view::npos) return;
    value.remove_prefix(comma + 1);
  }
}

}  // namespace

void FlagSet::Define(Kind kind, void* target, std::string_view long_name, char short_name) {
  // The record lives on the heap, so the raw pointers in both maps stay valid when flags_ grows or
  // the whole set is moved.
  auto f = std::make_unique<Flag>(Flag{kind, std::string(long_name), target});
  by_long_[std::string(long_name)] = f.get();
  if (short_name != 0) by_short_[short_name] = f.get();
  flags_.push_back(std::move(f));
}

void FlagSet::Bool(bool* t, std::string_view l, char s, std::string_view) { Define(Kind::kBool, t, l, s); }
void FlagSet::String(std::string* t, std::string_view l, char s, std::string_view) { Define(Kind::kString, t, l, s); }
void FlagSet::Int(int64_t* t, std::string_view l, char s, std::string_view) { Define(Kind::kInt, t, l, s); }
void FlagSet::Uint(uint64_t* t, std::string_view l, char s, std::string_view) { Define(Kind::kUint, t, l, s); }
void FlagSet::StringList(std::vector<std::string>* t, std::string_view l, char s, std::string_view) {
  Define(Kind::kList, t, l, s);
}

// The alias shares the record, so Changed reports the option however it was spelled. An unknown
// long_name adds nothing, hence the option has to be defined first.
void FlagSet::Alias(std::string_view alias, std::string_view long_name) {
  auto it = by_long_.find(long_name);
  if (it != by_long_.end()) by_long_[std::string(alias)] = it->second;
}

bool FlagSet::Changed(std::string_view long_name) const {
  auto it = by_long_.find(long_name);
  return it != by_long_.end() && it->second->changed;
}

// The casts rely on kind matching the type of the target, which the typed defining methods ensure.
// `spelled` is the option as the user wrote it, for the error text.
Error FlagSet::Set(Flag* f, std::string_view value, std::string_view spelled) {
  bool ok = true;
  switch (f->kind) {
    case Kind::kBool:
      ok = ParseBool(value, static_cast<bool*>(f->target));
      break;
    case Kind::kString:
      *static_cast<std::string*>(f->target) = std::string(value);
      break;
    case Kind::kInt:
      ok = ParseNumber(value, static_cast<int64_t*>(f->target));
      break;
    case Kind::kUint:
      ok = ParseNumber(value, static_cast<uint64_t*>(f->target));
      break;
    case Kind::kList: {
      auto* list = static_cast<std::vector<std::string>*>(f->target);
      if (!f->changed) list->clear();  // the first use replaces the default
      AppendList(list, value);
      break;
    }
  }
  if (!ok) {
    const char* what = f->kind == Kind::kBool ? "a truth value" : "a number";
    return Error::New("invalid argument for flag " + std::string(spelled) + ": not " + what);
  }
  // Marked only after the value is stored: the list case above reads this mark to tell the first
  // use from later ones.
  f->changed = true;
  return Error();
}

Result<FlagSet::Outcome> FlagSet::Help() {
  if (usage_) usage_();
  return Outcome::kHelp;
}

Result<FlagSet::Outcome> FlagSet::Parse(const std::vector<std::string>& args) {
  args_.clear();
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // An empty word and a lone "-" count as plain arguments.
    if (arg.size() < 2 || arg[0] != '-') {
      args_.push_back(arg);
      continue;
    }
    if (arg == "--") {
      args_.insert(args_.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (arg[1] == '-') {
      std::string_view body = std::string_view(arg).substr(2);
      // Only the first '=' splits, so a value may itself contain one: "--name=a=b" gives "a=b".
      const size_t eq = body.find('=');
      const std::string_view name = body.substr(0, eq);
      auto it = by_long_.find(name);
      if (it == by_long_.end()) {
        // Tested after the lookup, so that a set can define a "help" option of its own.
        if (name == "help") return Help();
        return Error::New("unknown flag: --" + std::string(name));
      }
      Flag* f = it->second;
      const std::string spelled = "--" + std::string(name);
      if (eq != std::string_view::npos) {
        QUARN_RETURN_IF_ERROR(Set(f, body.substr(eq + 1), spelled));
      } else if (f->kind == Kind::kBool) {
        // A truth value does not take the next word: in "--json false", "false" becomes a plain
        // argument.
        QUARN_RETURN_IF_ERROR(Set(f, "true", spelled));
      } else if (i + 1 < args.size()) {
        // The next word is the value even when it starts with '-'.
        QUARN_RETURN_IF_ERROR(Set(f, args[++i], spelled));
      } else {
        return Error::New("flag needs an argument: " + spelled);
      }
      continue;
    }
    // Short options, possibly grouped.
    std::string_view shorts = std::string_view(arg).substr(1);
    // In "-kn 7", k is a truth value and the loop goes on to n, which finds nothing left in the
    // word and takes "7". In "-n3" the rest of the word, "3", is the value.
    while (!shorts.empty()) {
      const char c = shorts[0];
      shorts.remove_prefix(1);
      auto it = by_short_.find(c);
      if (it == by_short_.end()) {
        if (c == 'h') return Help();
        return Error::New(std::string("unknown shorthand flag: '") + c + "'");
      }
      Flag* f = it->second;
      const std::string spelled = std::string("-") + c;
      if (!shorts.empty() && shorts[0] == '=') {
        QUARN_RETURN_IF_ERROR(Set(f, shorts.substr(1), spelled));
        break;
      }
      if (f->kind == Kind::kBool) {
        QUARN_RETURN_IF_ERROR(Set(f, "true", spelled));
        continue;
      }
      if (!shorts.empty()) {
        QUARN_RETURN_IF_ERROR(Set(f, shorts, spelled));
      } else if (i + 1 < args.size()) {
        QUARN_RETURN_IF_ERROR(Set(f, args[++i], spelled));
      } else {
        return Error::New("flag needs an argument: " + spelled);
      }
      // The option took the rest of the word or the next one, so no letters remain to be read.
      break;
    }
  }
  return Outcome::kOk;
}

}  // namespace quarn::cli
