// FlagSet parses the options of one command: long options "--name" and
// "--name=value", short ones "-n", "-n value", "-nvalue" and grouped truth
// values "-ab". Options and plain arguments may be mixed; "--" ends the
// options. A set never exits the process: it reports errors, and a help
// request ("-h", or "--help" where the set does not define it), to the
// caller after calling its usage printer.
//
// Error texts name the option but never its value, which may be a secret.
#ifndef QUARN_CMD_QUARN_FLAGS_H_
#define QUARN_CMD_QUARN_FLAGS_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/result.h"

namespace quarn::cli {

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  const std::string& name() const { return name_; }

  // Each option stores into its target, which keeps its current value as
  // the default. `short_name` is 0 for none.
  void Bool(bool* target, std::string_view long_name, char short_name, std::string_view usage);
  void String(std::string* target, std::string_view long_name, char short_name, std::string_view usage);
  void Int(int64_t* target, std::string_view long_name, char short_name, std::string_view usage);
  void Uint(uint64_t* target, std::string_view long_name, char short_name, std::string_view usage);
  // Each occurrence adds its comma-separated entries.
  void StringList(std::vector<std::string>* target, std::string_view long_name, char short_name,
                  std::string_view usage);
  // A second name of an option already defined.
  void Alias(std::string_view alias, std::string_view long_name);

  // Called on a help request; none prints nothing.
  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }

  enum class Outcome { kOk, kHelp };
  // Parses args (without the command word). On kHelp the usage printer has
  // run. An error leaves the targets partly set.
  Result<Outcome> Parse(const std::vector<std::string>& args);

  // The plain arguments, in order.
  const std::vector<std::string>& Args() const { return args_; }
  size_t NArg() const { return args_.size(); }
  // Whether the option (by its long name) was given.
  bool Changed(std::string_view long_name) const;

 private:
  enum class Kind { kBool, kString, kInt, kUint, kList };
  struct Flag {
    Kind kind;
    std::string name;
    void* target;
    bool changed = false;
  };

  void Define(Kind kind, void* target, std::string_view long_name, char short_name);
  Error Set(Flag* f, std::string_view value, std::string_view spelled);
  Result<Outcome> Help();

  std::string name_;
  std::vector<std::unique_ptr<Flag>> flags_;
  std::map<std::string, Flag*, std::less<>> by_long_;
  std::map<char, Flag*> by_short_;
  std::function<void()> usage_;
  std::vector<std::string> args_;
};

}  // namespace quarn::cli

#endif  // QUARN_CMD_QUARN_FLAGS_H_
