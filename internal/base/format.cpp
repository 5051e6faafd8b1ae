/*
 * Turns a format string and type-erased arguments into text. FormatArgs and ErrorfArgs both call
 * Run, which scans the format once, parses each directive, takes the next argument, renders it
 * with FormatOne and pads the result. A bad verb, a missing argument or a surplus one does not
 * fail the call: a "%!" note goes into the output instead. Widths and precisions of text count
 * bytes, not characters. Quote serves %q and can also be called directly.
 */
#include "internal/base/format.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "internal/base/utf8.h"

namespace quarn {

const char* FormatArg::type_name() const {
  // A name set by the constructor wins, so integers report their size; texts, bytes and errors
  // fall back to the name of their kind.
  if (type_ != nullptr) return type_;
  switch (kind_) {
    case Kind::kString: return "string";
    case Kind::kInt: return "int";
    case Kind::kUint: return "uint";
    case Kind::kDouble: return "float64";
    case Kind::kBool: return "bool";
    case Kind::kError: return "error";
    case Kind::kBytes: return "[]uint8";
    case Kind::kPointer: return "pointer";
  }
  return "?";
}

namespace {

struct Directive {
  bool minus = false, plus = false, space = false, zero = false, sharp = false;
  // -1 means not given, which differs from an explicit 0: "%.0f" has to pass its zero on.
  int width = -1;
  int precision = -1;
};

bool IsPrintRune(uint32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;
  if (r == 0xAD || r == 0x2028 || r == 0x2029 || r == 0xFEFF) return false;
  // Ignoring the lowest bit catches the last two code points of every plane, e.g. 0x1FFFF & 0xFFFE
  // is 0xFFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  return true;
}

void AppendHex(std::string* out, uint64_t v, int digits) {
  static const char kHex[] = "0123456789abcdef";
  // Highest digit first, with leading zeros: 0x7 with two digits gives "07".
  for (int k = digits - 1; k >= 0; --k) out->push_back(kHex[(v >> (4 * k)) & 0xF]);
}

void Pad(std::string* out, std::string_view body, const Directive& directive) {
  // Without a width this is negative, so the body goes out as it is. A width is a minimum and does
  // not cut.
  int pad = directive.width - static_cast<int>(body.size());
  if (pad <= 0) {
    out->append(body);
    return;
  }
  if (directive.minus) {
    out->append(body);
    out->append(pad, ' ');
  } else if (directive.zero) {
    // Zero padding goes after a sign.
    size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    // For -42 under %05d pad is 2: "-", then "00", then "42".
    out->append(body.substr(0, sign));
    out->append(pad, '0');
    out->append(body.substr(sign));
  } else {
    out->append(pad, ' ');
    out->append(body);
  }
}

std::string IntText(const FormatArg& a, char verb, const Directive& directive) {
  bool neg = a.kind() == FormatArg::Kind::kInt && a.i() < 0;
  // Negating in unsigned arithmetic also works for the smallest int64, whose magnitude has no
  // signed form.
  uint64_t mag = a.kind() == FormatArg::Kind::kInt
                     ? (neg ? 0 - static_cast<uint64_t>(a.i()) : static_cast<uint64_t>(a.i()))
                     : a.u();
  // Binary is the longest case: 64 digits and the terminator.
  char buf[80];
  switch (verb) {
    case 'x': snprintf(buf, sizeof buf, "%" PRIx64, mag); break;
    case 'X': snprintf(buf, sizeof buf, "%" PRIX64, mag); break;
    case 'o': snprintf(buf, sizeof buf, "%" PRIo64, mag); break;
    case 'b': {
      std::string bits;
      // Runs at least once so that 0 gives "0". The lowest bit comes first, hence the insert at
      // the front: 6 grows as "0", "10", "110".
      do {
        bits.insert(bits.begin(), static_cast<char>('0' + (mag & 1)));
        mag >>= 1;
      } while (mag);
      snprintf(buf, sizeof buf, "%s", bits.c_str());
      break;
    }
    default: snprintf(buf, sizeof buf, "%" PRIu64, mag); break;
  }
  std::string digits = buf;
  // For integers precision is the least number of digits. It is applied before prefix and sign, so
  // -42 under %.4d gives "-0042".
  if (directive.precision >= 0 && static_cast<int>(digits.size()) < directive.precision) {
    digits.insert(0, directive.precision - digits.size(), '0');
  }
  // The prefix goes on before the sign, so -255 under %#x reads "-0xff".
  if (directive.sharp && (verb == 'x' || verb == 'X')) digits.insert(0, verb == 'x' ? "0x" : "0X");
  if (neg) return "-" + digits;
  if (directive.plus) return "+" + digits;
  if (directive.space) return " " + digits;
  return digits;
}

std::string HexOfBytes(std::string_view b, bool upper, bool space) {
  static const char kLower[] = "0123456789abcdef";
  static const char kUpper[] = "0123456789ABCDEF";
  const char* hex = upper ? kUpper : kLower;
  std::string out;
  for (size_t i = 0; i < b.size(); ++i) {
    if (space && i > 0) out.push_back(' ');
    // A plain char may be negative, which would index outside the digit table.
    auto c = static_cast<unsigned char>(b[i]);
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 0xF]);
  }
  return out;
}

std::string BytesView(const FormatArg& a) {
  return std::string(reinterpret_cast<const char*>(a.bytes().data()), a.bytes().size());
}

// The text behind %v, also used inside the "%!" notes, so it has to cover every kind.
std::string DefaultText(const FormatArg& a) {
  switch (a.kind()) {
    case FormatArg::Kind::kString: return std::string(a.str());
    case FormatArg::Kind::kInt: return std::to_string(a.i());
    case FormatArg::Kind::kUint: return std::to_string(a.u());
    case FormatArg::Kind::kBool: return a.u() ? "true" : "false";
    case FormatArg::Kind::kError: return a.err() ? a.err().message() : "<nil>";
    case FormatArg::Kind::kDouble: {
      char buf[64];
      snprintf(buf, sizeof buf, "%g", a.d());
      return buf;
    }
    case FormatArg::Kind::kBytes: {
      std::string out = "[";
      for (size_t i = 0; i < a.bytes().size(); ++i) {
        if (i) out.push_back(' ');
        out += std::to_string(a.bytes()[i]);
      }
      return out + "]";
    }
    case FormatArg::Kind::kPointer: {
      std::string out = "0x";
      char buf[32];
      snprintf(buf, sizeof buf, "%" PRIxPTR, static_cast<uintptr_t>(a.u()));
      return out + buf;
    }
  }
  return "";
}

// Shows verb, type and value in place of the result: %d given "x" becomes "%!d(string=x)".
std::string BadVerb(char verb, const FormatArg& a) {
  return std::string("%!") + verb + "(" + a.type_name() + "=" + DefaultText(a) + ")";
}

std::string FormatOne(char verb, const FormatArg& a, const Directive& directive) {
  using K = FormatArg::Kind;
  switch (verb) {
    case 'v':
    case 'w':
      // %w is %v restricted to errors; recording the cause is Run's job.
      if (verb == 'w' && a.kind() != K::kError) return BadVerb(verb, a);
      // Integers take this path so that sign and precision flags work under %v too.
      if (a.kind() == K::kInt || a.kind() == K::kUint) return IntText(a, 'd', directive);
      return DefaultText(a);
    case 's':
      if (a.kind() == K::kString || a.kind() == K::kError) return DefaultText(a);
      if (a.kind() == K::kBytes) return BytesView(a);
      return BadVerb(verb, a);
    case 'q':
      if (a.kind() == K::kString) return Quote(a.str());
      if (a.kind() == K::kError) return Quote(DefaultText(a));
      if (a.kind() == K::kBytes) return Quote(BytesView(a));
      if (a.kind() == K::kInt || a.kind() == K::kUint) {
        uint32_t r = static_cast<uint32_t>(a.kind() == K::kInt ? a.i() : a.u());
        std::string s;
        if (r < 0x80) s.push_back(static_cast<char>(r));
        std::string q = Quote(s);
        return "'" + q.substr(1, q.size() - 2) + "'";
      }
      return BadVerb(verb, a);
    case 'd':
    case 'o':
    case 'b':
      if (a.kind() == K::kInt || a.kind() == K::kUint) return IntText(a, verb, directive);
      return BadVerb(verb, a);
    case 'x':
    case 'X':
      if (a.kind() == K::kInt || a.kind() == K::kUint) return IntText(a, verb, directive);
      if (a.kind() == K::kString) return HexOfBytes(a.str(), verb == 'X', directive.space);
      if (a.kind() == K::kBytes) return HexOfBytes(BytesView(a), verb == 'X', directive.space);
      if (a.kind() == K::kError) return HexOfBytes(DefaultText(a), verb == 'X', directive.space);
      return BadVerb(verb, a);
    case 't':
      if (a.kind() == K::kBool) return DefaultText(a);
      return BadVerb(verb, a);
    case 'c':
      if (a.kind() == K::kInt || a.kind() == K::kUint) {
        return std::string(1, static_cast<char>(a.kind() == K::kInt ? a.i() : a.u()));
      }
      return BadVerb(verb, a);
    case 'T': return a.type_name();
    case 'f':
    case 'e':
    case 'g':
      if (a.kind() == K::kDouble || a.kind() == K::kInt || a.kind() == K::kUint) {
        double d = a.kind() == K::kDouble ? a.d()
                   : a.kind() == K::kInt  ? static_cast<double>(a.i())
                                          : static_cast<double>(a.u());
        char fmt[16];
        if (directive.precision >= 0) {
          // Builds the inner format at run time: precision 2 and verb f give "%.2f", the doubled
          // percent yielding one.
          snprintf(fmt, sizeof fmt, "%%.%d%c", directive.precision, verb);
        } else {
          snprintf(fmt, sizeof fmt, "%%%c", verb);
        }
        char buf[512];
        snprintf(buf, sizeof buf, fmt, d);
        return buf;
      }
      return BadVerb(verb, a);
    default: return BadVerb(verb, a);
  }
}

// Expands fmt; when cause is not null, it also receives the first non-empty error formatted with
// %w. The arguments hold views and pointers to the caller's values, which must stay alive until
// this returns.
std::string Run(std::string_view fmt, std::initializer_list<FormatArg> args, Error* cause) {
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  const FormatArg* next = args.begin();
  size_t i = 0;
  while (i < fmt.size()) {
    char c = fmt[i];
    if (c != '%') {
      // Copies literal text up to the next percent sign in one piece.
      size_t j = fmt.find('%', i);
      if (j == std::string_view::npos) j = fmt.size();
      out.append(fmt.substr(i, j - i));
      i = j;
      continue;
    }
    ++i;
    if (i >= fmt.size()) {
      out.append("%!(NOVERB)");
      break;
    }
    Directive directive;
    // Flags come before the width, so the 0 of "%05d" is a flag, while in "%10d" the 1 ends this
    // loop and the 0 belongs to the width.
    for (; i < fmt.size(); ++i) {
      char f = fmt[i];
      if (f == '-') directive.minus = true;
      else if (f == '+') directive.plus = true;
      else if (f == ' ') directive.space = true;
      else if (f == '0') directive.zero = !directive.minus;
      else if (f == '#') directive.sharp = true;
      else break;
    }
    while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
      directive.width = (directive.width < 0 ? 0 : directive.width) * 10 + (fmt[i] - '0');
      ++i;
    }
    if (i < fmt.size() && fmt[i] == '.') {
      ++i;
      // A dot without digits means precision 0.
      directive.precision = 0;
      while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
        directive.precision = directive.precision * 10 + (fmt[i] - '0');
        ++i;
      }
    }
    if (i >= fmt.size()) {
      out.append("%!(NOVERB)");
      break;
    }
    char verb = fmt[i++];
    // Handled before an argument is taken, so "%%" uses none up.
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    // Scanning goes on after the note, so later literal text still appears.
    if (next == args.end()) {
      out.append("%!");
      out.push_back(verb);
      out.append("(MISSING)");
      continue;
    }
    const FormatArg& a = *next++;
    // An empty error leaves the slot open for a later %w; once filled, further ones add just their
    // text.
    if (verb == 'w' && cause != nullptr && a.kind() == FormatArg::Kind::kError && !*cause) {
      *cause = a.err();
    }
    std::string body = FormatOne(verb, a, directive);
    // Cuts before padding, so "%5.2s" of "abc" gives three spaces and "ab".
    if (directive.precision >= 0 && (verb == 's' || verb == 'v') && a.kind() == FormatArg::Kind::kString &&
        static_cast<int>(body.size()) > directive.precision) {
      body.resize(directive.precision);
    }
    // Text under %s or %v is padded with spaces even with the 0 flag; hex output keeps its zeros.
    if (verb != 'd' && verb != 'x' && verb != 'X') directive.zero = directive.zero && a.kind() != FormatArg::Kind::kString;
    Pad(&out, body, directive);
  }
  // Reports unused arguments by type and value: format "a" with 1 gives "a%!(EXTRA int=1)".
  if (next != args.end()) {
    out.append("%!(EXTRA ");
    for (bool first = true; next != args.end(); ++next, first = false) {
      if (!first) out.append(", ");
      out.append(next->type_name());
      out.push_back('=');
      out.append(DefaultText(*next));
    }
    out.push_back(')');
  }
  return out;
}

}  // namespace

std::string FormatArgs(std::string_view fmt, std::initializer_list<FormatArg> args) {
  // With no place for a cause, %w merely prints the error.
  return Run(fmt, args, nullptr);
}

Error ErrorfArgs(std::string_view fmt, std::initializer_list<FormatArg> args) {
  Error cause;
  std::string text = Run(fmt, args, &cause);
  // The text already contains the cause's message, and Wrap adds none of its own.
  if (cause) return Error::Wrap(std::move(text), cause);
  return Error::New(std::move(text));
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    uint32_t r;
    // A length of 0 is taken as an invalid byte: that single byte is escaped and decoding resumes
    // at the next one.
    size_t n = DecodeRune(s, i, &r);
    if (n == 0) {
      out.append("\\x");
      AppendHex(&out, static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    switch (r) {
      case '\a': out.append("\\a"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\v': out.append("\\v"); break;
      case '\\': out.append("\\\\"); break;
      case '"': out.append("\\\""); break;
      default:
        if (IsPrintRune(r)) {
          // Copies the source bytes, so printable non-ASCII text stays unescaped.
          out.append(s.substr(i, n));
        } else if (r < 0x80) {
          out.append("\\x");
          AppendHex(&out, r, 2);
        } else if (r < 0x10000) {
          out.append("\\u");
          AppendHex(&out, r, 4);
        } else {
          out.append("\\U");
          AppendHex(&out, r, 8);
        }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

}  // namespace quarn
