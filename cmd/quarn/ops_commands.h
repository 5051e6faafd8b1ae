// The operator's commands beside administration: data keys and decryption
// from the command line, database backup and restore, the live server log,
// runtime profiling and the release notes. Each follows the shape of every
// handler (commands.h).
#ifndef QUARN_CMD_QUARN_OPS_COMMANDS_H_
#define QUARN_CMD_QUARN_OPS_COMMANDS_H_

#include <cstdint>
#include <map>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/base/time.h"
#include "internal/log/log_record.h"
#include "kms/stream.h"

namespace quarn::cli {

void generateKey(const std::string& name, const std::vector<std::string>& args);  // keygen
void decryptKey(const std::string& name, const std::vector<std::string>& args);   // decrypt
void backup(const std::string& name, const std::vector<std::string>& args);
void restore(const std::string& name, const std::vector<std::string>& args);
void logs(const std::string& name, const std::vector<std::string>& args);
void pprof(const std::string& name, const std::vector<std::string>& args);
void changelog(const std::string& name, const std::vector<std::string>& args);

// The text form of a ciphertext made by key version `version`: "v3:BASE64".
std::string VersionedCiphertext(int64_t version, std::string_view ciphertext);

// The version and ciphertext bytes of such a text; errors name the text.
struct ParsedCiphertext {
  int64_t version = 0;
  std::string ciphertext;
};
Result<ParsedCiphertext> ParseVersionedCiphertext(std::string_view data);

// The pieces of logs: the least level ("info", "warn", "debug", "error" in
// any case, or a number), the trace level (also "NEVER" and "ALWAYS"), the
// starting point ("today", "5 min ago", "1h30m ago", "2024-01-01", ...) and
// the text form of one record.
Result<int64_t> ParseLogLevel(std::string_view text);
Result<int64_t> ParseTraceLevel(std::string_view text);
Result<Time> ParseSince(std::string_view text, Time now);
std::string FormatLogRecord(const log::LogRecord& record, bool short_form);

// Writes each file of a server's profile archive into `dir` under the
// entry's name; an entry whose name is not a plain file name ends it with
// an error, before anything of it is written.
Error WriteProfileArchive(kms::ProfileResponse& archive, const std::string& dir);

// The release notes: files by name ("RELEASE.<tag>.man" and "latest.man").
using ChangelogFolder = std::map<std::string, std::string_view, std::less<>>;
// The notes the executable carries.
ChangelogFolder EmbeddedChangelog();

// One release: its tag ("RELEASE.<time stamp>", or empty for the notes of
// a build without build information), its heading and the changes.
struct changelogEntry {
  std::string tag;
  std::string heading;
  std::string body;
};

// The heading (the first line) and the body (the rest, without its leading
// line ends) of one file.
Result<std::pair<std::string, std::string>> readChangelogFile(const ChangelogFolder& folder, const std::string& name);
// Every release in ascending tag order, with the release of this build
// (the changes of "latest.man") last unless it is a listed release.
Result<std::vector<changelogEntry>> readChangelog(const ChangelogFolder& folder, const std::string& version);
Result<changelogEntry> findEntry(const std::vector<changelogEntry>& entries, const std::string& name);
// The text of all releases (none given), of one, or of those after a first
// and up to a second, newest first.
Result<std::string> renderChangelog(const ChangelogFolder& folder, const std::string& version,
                                    std::vector<std::string> releases);

}  // namespace quarn::cli

#endif  // QUARN_CMD_QUARN_OPS_COMMANDS_H_
