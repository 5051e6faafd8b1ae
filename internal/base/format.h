// Printf-style formatting with the verbs the system's messages use:
//
//   %s text, %d decimal, %q double-quoted text with escapes, %v default text
//   of a value or error, %w the text of an error (Errorf keeps it as cause),
//   %T the argument's type name, %x/%X hex (of numbers or of bytes), %t
//   true/false, %c a character, %f/%g floating point, %% a percent sign.
//   Flags '-', '0', '+', ' ' and a width and precision are honoured.
//
// Arguments: texts, integers, floating point, bool, Error, byte vectors and
// any type with a `std::string String() const` member.
#ifndef QUARN_INTERNAL_BASE_FORMAT_H_
#define QUARN_INTERNAL_BASE_FORMAT_H_

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/base/error.h"

namespace quarn {

class FormatArg {
 public:
  enum class Kind { kString, kInt, kUint, kDouble, kBool, kError, kBytes, kPointer };

  FormatArg(std::string_view s) : kind_(Kind::kString), str_(s) {}       // NOLINT
  FormatArg(const char* s) : kind_(Kind::kString), str_(s ? s : "") {}  // NOLINT
  FormatArg(const std::string& s) : kind_(Kind::kString), str_(s) {}    // NOLINT
  FormatArg(bool b) : kind_(Kind::kBool), u_(b) {}                      // NOLINT
  FormatArg(double d) : kind_(Kind::kDouble), d_(d) {}                  // NOLINT
  FormatArg(float d) : kind_(Kind::kDouble), d_(d) {}                   // NOLINT
  FormatArg(const Error& e) : kind_(Kind::kError), err_(&e) {}          // NOLINT
  FormatArg(std::span<const uint8_t> b) : kind_(Kind::kBytes), bytes_(b) {}  // NOLINT
  FormatArg(const std::vector<uint8_t>& b) : kind_(Kind::kBytes), bytes_(b) {}  // NOLINT
  FormatArg(const void* p) : kind_(Kind::kPointer), u_(reinterpret_cast<uintptr_t>(p)) {}  // NOLINT
  FormatArg(char c) : kind_(Kind::kInt), i_(c), type_("int32") {}      // NOLINT

  template <typename T, std::enable_if_t<std::is_integral_v<T> && std::is_signed_v<T> &&
                                             !std::is_same_v<T, bool> && !std::is_same_v<T, char>,
                                         int> = 0>
  FormatArg(T v) : kind_(Kind::kInt), i_(v), type_(SignedName(sizeof(T))) {}  // NOLINT
  template <typename T, std::enable_if_t<std::is_integral_v<T> && std::is_unsigned_v<T> &&
                                             !std::is_same_v<T, bool>,
                                         int> = 0>
  FormatArg(T v) : kind_(Kind::kUint), u_(v), type_(UnsignedName(sizeof(T))) {}  // NOLINT
  template <typename T, std::enable_if_t<std::is_enum_v<T>, int> = 0>
  FormatArg(T v) : FormatArg(static_cast<std::underlying_type_t<T>>(v)) {}  // NOLINT

  // Types with a String() member are formatted as their text.
  template <typename T, typename = decltype(std::declval<const T&>().String()),
            std::enable_if_t<!std::is_convertible_v<const T&, std::string_view>, int> = 0>
  FormatArg(const T& v)  // NOLINT
      : kind_(Kind::kString), type_("stringer"), owns_(true), owned_(v.String()) {
    str_ = owned_;
  }

  FormatArg(const FormatArg& o) { *this = o; }
  FormatArg& operator=(const FormatArg& o) {
    kind_ = o.kind_;
    i_ = o.i_;
    u_ = o.u_;
    d_ = o.d_;
    err_ = o.err_;
    bytes_ = o.bytes_;
    type_ = o.type_;
    owns_ = o.owns_;
    owned_ = o.owned_;
    str_ = owns_ ? std::string_view(owned_) : o.str_;
    return *this;
  }

  Kind kind() const { return kind_; }
  std::string_view str() const { return str_; }
  int64_t i() const { return i_; }
  uint64_t u() const { return u_; }
  double d() const { return d_; }
  const Error& err() const { return *err_; }
  std::span<const uint8_t> bytes() const { return bytes_; }
  const char* type_name() const;

 private:
  static const char* SignedName(size_t n) {
    return n == 1 ? "int8" : n == 2 ? "int16" : n == 4 ? "int" : "int64";
  }
  static const char* UnsignedName(size_t n) {
    return n == 1 ? "uint8" : n == 2 ? "uint16" : n == 4 ? "uint32" : "uint64";
  }

  Kind kind_ = Kind::kString;
  std::string_view str_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double d_ = 0;
  const Error* err_ = nullptr;
  std::span<const uint8_t> bytes_;
  const char* type_ = nullptr;
  bool owns_ = false;
  std::string owned_;
};

// Formats `fmt` with `args`.
std::string FormatArgs(std::string_view fmt, std::initializer_list<FormatArg> args);

template <typename... Args>
std::string Format(std::string_view fmt, const Args&... args) {
  return FormatArgs(fmt, {FormatArg(args)...});
}

// Makes an error with the formatted text; the first %w argument becomes the
// cause that Is() finds.
Error ErrorfArgs(std::string_view fmt, std::initializer_list<FormatArg> args);

template <typename... Args>
Error Errorf(std::string_view fmt, const Args&... args) {
  return ErrorfArgs(fmt, {FormatArg(args)...});
}

// Go's quoting of a text: double quotes; \a \b \f \n \r \t \v \\ \" escapes;
// other non-printable runes as \xNN, \uNNNN or \UNNNNNNNN; bytes that are not
// valid UTF-8 as \xNN.
std::string Quote(std::string_view s);

}  // namespace quarn

#endif  // QUARN_INTERNAL_BASE_FORMAT_H_
