// Reads a whole file into memory, for the commands that take a file's
// content (a policy, a key or a certificate). What it reads may be a secret:
// the read buffer and, on a failure, the part read so far are wiped.
#ifndef QUARN_CMD_QUARN_WHOLE_FILE_H_
#define QUARN_CMD_QUARN_WHOLE_FILE_H_

#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace quarn::cli {

// The content of the file at `path`. The system's error names the file as
// `shown_path` (the path itself, or its redacted form where the argument
// may have been a mistyped secret).
Result<std::string> ReadWholeFile(const std::string& path, std::string_view shown_path);

}  // namespace quarn::cli

#endif  // QUARN_CMD_QUARN_WHOLE_FILE_H_
