// logs: the live log of one server, printed record by record as it comes,
// in a full form with stack traces, a one-line form, or JSON.
#include <cctype>
#include <charconv>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "cmd/quarn/command_flags.h"
#include "cmd/quarn/commands.h"
#include "cmd/quarn/ops_commands.h"
#include "cmd/quarn/term.h"
#include "config/duration.h"
#include "internal/log/level.h"
#include "kms/stream.h"

namespace quarn::cli {

namespace {

// Turns the command line into one `LogRequest`, opens the server's log stream and prints each
// record as it arrives until the stream ends, the user interrupts or the `-n` count is reached.
// The level and time parsers are plain functions of their text, with `ParseSince` also taking the
// current time, so they don't depend on the stream. `FormatLogRecord` lays out the two text forms,
// and JSON output goes round it. All flag values are parsed before the stream is opened, so a bad
// value ends the command without attaching to a server.
constexpr std::string_view kLogsUsage =
    "Usage:\n"
    "    quarn logs [-k] [-q] [--short] [--json] [-a KEY] [-l LEVEL] [-m MSG]\n"
    "                [--since WHEN] [-n NUM] HOST[:PORT]\n"
    "\n"
    QUARN_USAGE_API_KEY
    "    -l, --level LEVEL           Only show records with this log level.\n"
    "    -m, --message MSG           Only show records containing this message.\n"
    "    -s  --since   WHEN          Show historical records. WHEN may be an\n"
    "                                absolute point in time or relative to the\n"
    "                                current time, like 'today' or '5 min ago'.\n"
    "        --trace LEVEL           Only show stack traces for records with a\n"
    "                                log level >= LEVEL. Defaults to 'ERROR'.\n"
    "        --short                 Only print the timestamp, log level and log\n"
    "                                message as one line.\n"
    "    -n, --records N             Print only the latest N log records.\n"
    "    -q, --quiet                 Suppress all informational messages and only\n"
    "                                show log records.\n"
    QUARN_USAGE_JSON QUARN_USAGE_INSECURE;

// The cast to unsigned char is needed because `std::tolower` is undefined for negative values,
// which bytes above 0x7F can be as plain char.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Returns a view into the caller's text, which must outlive the result.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

template <typename Int>
bool ParseDecimal(std::string_view s, Int* out) {
  // `std::from_chars` accepts a minus but no plus, so one plus is taken off here and a second one
  // is refused.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  // The whole text must be used, so "5x" fails, and a number too large for `Int` fails through
  // `ec`. `*out` has meaning only when the result is true.
  return ec == std::errc() && end == s.data() + s.size();
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  // The length check comes first, because the subtraction would wrap around for a text shorter
  // than the suffix.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Midnight UTC of the UTC date of `t`.
Time MidnightUTC(Time t) {
  const int64_t sec = t.UnixSeconds();
  int64_t day = sec / 86400;
  // Division rounds towards zero, so times before 1970 need a step down: -1 gives day 0 with
  // remainder -1, then day -1, which is -86400. A later time such as 90000 gives day 1, which is
  // 86400.
  if (sec % 86400 < 0) --day;
  return Time::Unix(day * 86400);
}

// Reads `n` digits at `*s` into `*v`.
bool Digits(std::string_view* s, size_t n, int* v) {
  // On failure neither the text nor `*v` is changed; both are set only after all `n` digits have
  // been read.
  if (s->size() < n) return false;
  int x = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = (*s)[i];
    if (c < '0' || c > '9') return false;
    x = x * 10 + (c - '0');
  }
  *v = x;
  s->remove_prefix(n);
  return true;
}
bool Char(std::string_view* s, char c) {
  if (s->empty() || s->front() != c) return false;
  s->remove_prefix(1);
  return true;
}

// "15:04:05" with an optional fraction of a second; consumes the whole text.
bool ClockTime(std::string_view s, int* h, int* m, int* sec, int32_t* nsec) {
  // Each field needs exactly two digits, so "9:05:00" is refused.
  if (!Digits(&s, 2, h) || !Char(&s, ':') || !Digits(&s, 2, m) || !Char(&s, ':') || !Digits(&s, 2, sec)) {
    return false;
  }
  *nsec = 0;
  if (!s.empty() && (s.front() == '.' || s.front() == ',')) {
    s.remove_prefix(1);
    // A separator with nothing after it is no fraction.
    if (s.empty()) return false;
    // The first digit counts tenths of a second in nanoseconds: ".25" adds 200000000 and then
    // 50000000.
    int32_t scale = 100000000;
    while (!s.empty() && s.front() >= '0' && s.front() <= '9') {
      *nsec += (s.front() - '0') * scale;
      // After nine digits the scale is 0, so further digits are consumed but add nothing and can't
      // overflow.
      scale /= 10;
      s.remove_prefix(1);
    }
  }
  // Ranges are checked only here, so the outputs may already be written when the result is false;
  // callers must not use them then.
  return s.empty() && *h < 24 && *m < 60 && *sec < 60;
}
bool Date(std::string_view s, int* y, int* mo, int* d) {
  if (!Digits(&s, 4, y) || !Char(&s, '-') || !Digits(&s, 2, mo) || !Char(&s, '-') || !Digits(&s, 2, d)) return false;
  return s.empty() && *mo >= 1 && *mo <= 12 && *d >= 1 && *d <= 31;
}

Time CivilUTC(int y, int mo, int d, int h, int m, int s, int32_t nsec) {
  std::tm tm{};
  // `std::tm` counts years from 1900 and months from 0. `timegm` reads the fields as UTC, whatever
  // the local zone is.
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  return Time::Unix(::timegm(&tm), nsec);
}

Result<Time> ParseAbsolute(std::string_view v, Time now) {
  int y, mo, d, h, m, s;
  int32_t ns;
  if (ClockTime(v, &h, &m, &s, &ns)) {
    const std::time_t t = static_cast<std::time_t>(now.UnixSeconds());
    std::tm local{};
    ::localtime_r(&t, &local);
    return CivilUTC(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, h, m, s, ns);
  }
  if (Date(v, &y, &mo, &d)) return CivilUTC(y, mo, d, 0, 0, 0, 0);
  // A date takes exactly 10 characters, so in "2024-03-05 14:07:00" the blank is at index 10 and
  // the clock time starts at 11. The size check comes first because it guards both accesses.
  if (v.size() > 11 && v[10] == ' ' && Date(v.substr(0, 10), &y, &mo, &d) &&
      ClockTime(v.substr(11), &h, &m, &s, &ns)) {
    return CivilUTC(y, mo, d, h, m, s, ns);
  }
  // Whatever fits none of the short forms must be a full RFC 3339 time, and its error becomes the
  // caller's.
  return Time::ParseRFC3339(v);
}

}  // namespace

// Names match in any case; other text must be a whole decimal number, which may be negative. Names
// are tried first, so the number parser only sees what is left.
Result<int64_t> ParseLogLevel(std::string_view text) {
  const std::string l = Lower(text);
  if (l == "info") return int64_t{log::kLevelInfo};
  if (l == "warn") return int64_t{log::kLevelWarn};
  if (l == "debug") return int64_t{log::kLevelDebug};
  if (l == "error") return int64_t{log::kLevelError};
  int64_t n;
  if (ParseDecimal(text, &n)) return n;
  return Error::New(Format("invalid level '%s'", text));
}

Result<int64_t> ParseTraceLevel(std::string_view text) {
  const std::string u = Upper(text);
  if (u == "INFO") return int64_t{log::kLevelInfo};
  if (u == "WARN") return int64_t{log::kLevelWarn};
  if (u == "DEBUG") return int64_t{log::kLevelDebug};
  if (u == "ERROR") return int64_t{log::kLevelError};
  // NEVER and ALWAYS are the two ends of the 32-bit range. The trace level is a lower bound, so
  // the highest value keeps out every level below it and the lowest lets every 32-bit level
  // through.
  if (u == "NEVER") return int64_t{2147483647};
  if (u == "ALWAYS") return int64_t{-2147483647 - 1};
  // Parsing into 32 bits makes a larger number an invalid level instead of cutting it down.
  int32_t n;
  if (ParseDecimal(text, &n)) return int64_t{n};
  return Error::New(Format("invalid trace level '%s'", text));
}

Result<Time> ParseSince(std::string_view text, Time now) {
  // Built from the text as given, before lowering, so the message shows the user's own spelling.
  const Error invalid = Error::New(Format("invalid '--since %s'", text));
  const std::string v = Lower(text);
  if (v == "today") return MidnightUTC(now);
  // Steps back 24 hours and then cuts to midnight, so both words mean UTC days, not local ones.
  if (v == "yesterday") return MidnightUTC(now.Add(Duration::Hours(-24)));
  struct Unit {
    const char* one;
    const char* many;
    Duration unit;
  } units[] = {
      {"day ago", "days ago", Duration::Hours(24)},
      {"hour ago", "hours ago", Duration::Hours(1)},
      {"min ago", nullptr, Duration::Minutes(1)},
      {"sec ago", nullptr, Duration::Seconds(1)},
  };
  for (const Unit& u : units) {
    std::string_view rest;
    // The views cut from `v` stay valid because `v` lives until the function returns. "5 min ago"
    // leaves "5 ", which is trimmed to 5 and taken off `now` as five minutes.
    if (u.many != nullptr && EndsWith(v, u.many)) {
      rest = std::string_view(v).substr(0, v.size() - std::strlen(u.many));
    } else if (EndsWith(v, u.one)) {
      rest = std::string_view(v).substr(0, v.size() - std::strlen(u.one));
    } else {
      continue;
    }
    int64_t n;
    // Once a unit matches there is no fall-through: "1.5 hours ago" is invalid, and so is "hours
    // ago" without a count.
    if (!ParseDecimal(Trim(rest), &n)) return invalid;
    return now.Add(Duration::Nanoseconds(0) - u.unit * n);
  }
  // Must come after the unit table, whose endings also end in "ago". What stands before the word,
  // such as "90s" in "90s ago", is left to the duration parser.
  if (EndsWith(v, "ago")) {
    Result<Duration> d = config::ParseDuration(Trim(std::string_view(v).substr(0, v.size() - 3)));
    if (!d.ok()) return invalid;
    return now.Add(Duration::Nanoseconds(0) - *d);
  }
  // Takes the original text, not the lowered copy, so the capital T and Z of an RFC 3339 time are
  // kept.
  Result<Time> t = ParseAbsolute(text, now);
  if (!t.ok()) return invalid;
  return t;
}

// Source paths of the system's own code: relative to its source tree.
bool OwnSource(std::string_view file) {
  static constexpr std::string_view kOwn[] = {"cmd/",  "config/", "hsm/", "internal/", "key/",
                                              "kms/",  "mem/",    "mtls/", "tarrow/"};
  // An absolute path is never counted as own, whatever directories it contains.
  if (file.empty() || file.front() == '/') return false;
  if (file.find('/') == std::string_view::npos) return true;  // the server package at the root
  for (std::string_view p : kOwn) {
    // The directory must open the path: "kms/stream.cpp" matches, "other/kms/stream.cpp" does not.
    if (file.substr(0, p.size()) == p) return true;
  }
  return false;
}

std::string FormatLogRecord(const log::LogRecord& r, bool short_form) {
  std::string out;
  if (r.time.IsZero()) {
    // Blanks as wide as a "2024-03-05 14:07:00" timestamp keep the level column in place for a
    // record without a time.
    out.append(19, ' ');
  } else {
    out += r.time.FormatDateTime();
  }
  out += ' ';
  // Levels between the named ones take the name below them, so one between warn and error prints
  // as WARN, and everything under info prints as DEBUG. The names are padded to five characters
  // inside the colour call.
  if (r.level >= log::kLevelError) {
    out += Red("ERROR");
  } else if (r.level >= log::kLevelWarn) {
    out += Yellow("WARN ");
  } else if (r.level < log::kLevelInfo) {
    out += Blue("DEBUG");
  } else {
    out += Green("INFO ");
  }
  out += ' ';
  out += r.message;
  out += '\n';
  if (short_form) return out;
  for (const log::StackFrame& f : r.trace) {
    std::string_view fn = f.function;
    // Keeps only what follows the last slash or backslash, so "a/b.F" prints as "b.F".
    if (size_t slash = fn.find_last_of("/\\"); slash != std::string_view::npos) fn.remove_prefix(slash + 1);
    const std::string text = Format("%s:%d:%s()", f.file, f.line, fn);
    // 26 is the timestamp's 19, a blank, the level's 5 and another blank, so frames line up under
    // the message.
    out.append(26, ' ');
    // Frames from foreign code are dimmed, which makes the system's own frames stand out.
    out += OwnSource(f.file) ? text : Dim(text);
    out += '\n';
  }
  return out;
}

void logs(const std::string& name, const std::vector<std::string>& args) {
  bool quiet = false, short_form = false;
  // The default level goes through `ParseLogLevel` like a given one.
  std::string level_text = "WARN", message, since_text, trace_text;
  int64_t records = 0;
  ClientCommandFlags flags(name, kLogsUsage, kJSONFlag);
  flags.String(&level_text, "level", 'l', "Only show records with this log level");
  flags.String(&message, "message", 'm', "Only show records containing this message");
  flags.String(&since_text, "since", 's', "Show historical records");
  flags.String(&trace_text, "trace", 0, "Only show stack traces at or above this level");
  flags.Bool(&short_form, "short", 0, "Print one line per record");
  flags.Int(&records, "records", 'n', "Print only N records");
  flags.Bool(&quiet, "quiet", 'q', "Suppress informational messages");
  if (flags.ParseOrHelp(args)) return;
  if (flags.NArg() == 0) Exit("no host specified");
  if (flags.NArg() > 1) Exit("too many arguments");
  const std::string& host = flags.Args()[0];

  auto client = flags.NewClient();
  Result<int64_t> level = ParseLogLevel(level_text);
  if (!level.ok()) Exit(level.error());
  kms::LogRequest req;
  req.host = host;
  req.level = *level;
  req.message = message;
  // Tests whether the flag was given, not whether its text is empty, so an empty `--since` is
  // still parsed and `req.since` is otherwise left at its default.
  if (flags.Changed("since")) {
    Result<Time> since = ParseSince(since_text, Time::Now());
    if (!since.ok()) Exit(since.error());
    req.since = *since;
  }
  req.trace_level = log::kLevelError;
  if (flags.Changed("trace")) {
    Result<int64_t> trace = ParseTraceLevel(trace_text);
    if (!trace.ok()) Exit(trace.error());
    req.trace_level = *trace;
  }

  InterruptWatch watch;
  auto stream = client->Logs(watch.ctx(), req);
  if (!stream.ok()) Exit(stream.error());
  // Under `--json` the greeting is left out even without `-q`, since it goes to the same output
  // and would break a reader of the records.
  if (!quiet && !flags.json) {
    const std::string attach = Format("Successfully attached to '%s'. Log records [>= %s] are printed below.\n\n",
                                      host, log::LevelText(static_cast<log::Level>(req.level)));
    if (Error err = termOut().Write(attach)) Exit(err);
  }
  log::LogRecord record;
  std::string buf;
  int64_t printed = 0;
  while ((*stream)->Next(&record)) {
    // JSON takes precedence over `--short`, which has no effect here.
    if (flags.json) {
      if (Error err = FprintJSON(termOut(), record)) Exit(err);
    } else {
      buf = FormatLogRecord(record, short_form);
      if (Error err = termOut().Write(buf)) Exit(err);
    }
    ++printed;
    // Zero or a negative count means no limit. The check follows the printing, so `-n 3` stops
    // right after the third record without waiting for a fourth.
    if (records > 0 && printed >= records) break;
  }
  Error err = (*stream)->Close();
  // The end of the stream, a cancelled call and an interrupt are normal ways to stop a live log
  // and leave the exit status alone; any other error ends the command as failed.
  if (err && !Is(err, kms::kErrEOF) && !Is(err, kErrCanceled) && !watch.ctx().Done()) {
    Exit(err);
  }
}

}  // namespace quarn::cli
