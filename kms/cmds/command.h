// Command names one operation that a client can put into a request batch: a
// 16-bit code that travels in each frame header, with a fixed text form
// ("KEY:ENCRYPT") that policies, error texts and the command line use.
#ifndef QUARN_KMS_CMDS_COMMAND_H_
#define QUARN_KMS_CMDS_COMMAND_H_

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace quarn::kms::cmds {

class Command {
 public:
  constexpr Command() = default;
  constexpr explicit Command(uint16_t code) : code_(code) {}

  constexpr uint16_t code() const { return code_; }

  // Parses a name in any letter case (Unicode upper-casing, no trimming).
  // Fails with "kms: invalid cmd '<text>'" quoting the text as given.
  static Result<Command> Parse(std::string_view text);

  // The name of a valid code, else "!INVALID:<code>".
  std::string String() const;
  // The name; fails with "kms: invalid cmd '<code>'" for an invalid code.
  Result<std::string> MarshalText() const;
  // Appends the name to `buf`; on failure `buf` is left as it was.
  Error AppendText(std::vector<uint8_t>* buf) const;
  // Parses `text` like Parse and stores the code only on success.
  Error UnmarshalText(std::string_view text);

  // Whether the code is one of the 31 defined commands.
  bool IsValid() const;
  // Commands that change the state.
  bool IsWrite() const;
  // Commands that act on the cluster or on whole enclaves, not on one.
  bool IsCluster() const;

  friend constexpr auto operator<=>(Command a, Command b) = default;

 private:
  uint16_t code_ = 0;
};

inline constexpr Command kClusterAddNode{1};
inline constexpr Command kClusterRemoveNode{2};
inline constexpr Command kClusterStatus{3};
inline constexpr Command kClusterEdit{4};
inline constexpr Command kClusterAddHSM{5};
inline constexpr Command kClusterRemoveHSM{6};
inline constexpr Command kEnclaveCreate{101};
inline constexpr Command kEnclaveDelete{102};
inline constexpr Command kEnclaveStatus{103};
inline constexpr Command kEnclaveList{104};
inline constexpr Command kKeyCreate{201};
inline constexpr Command kKeyDelete{202};
inline constexpr Command kKeyImport{203};
inline constexpr Command kKeyStatus{204};
inline constexpr Command kKeyEncrypt{205};
inline constexpr Command kKeyDecrypt{206};
inline constexpr Command kKeyGenerate{207};
inline constexpr Command kKeyList{208};
inline constexpr Command kKeyListVersions{209};
inline constexpr Command kKeyMAC{210};
inline constexpr Command kKeyImportRing{211};
inline constexpr Command kPolicyCreate{301};
inline constexpr Command kPolicyDelete{302};
inline constexpr Command kPolicyAssign{303};
inline constexpr Command kPolicyGet{304};
inline constexpr Command kPolicyStatus{305};
inline constexpr Command kPolicyList{306};
inline constexpr Command kIdentityCreate{401};
inline constexpr Command kIdentityDelete{402};
inline constexpr Command kIdentityStatus{403};
inline constexpr Command kIdentityList{404};

// Every defined command, in declaration order.
std::span<const Command> AllCommands();

}  // namespace quarn::kms::cmds

template <>
struct std::hash<quarn::kms::cmds::Command> {
  size_t operator()(quarn::kms::cmds::Command c) const noexcept { return c.code(); }
};

#endif  // QUARN_KMS_CMDS_COMMAND_H_
