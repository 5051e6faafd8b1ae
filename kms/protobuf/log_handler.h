// The Protocol Buffers library prints its own warnings and errors to the
// terminal unless it is given a handler. InstallLogHandler routes them to a
// sink of the program's choice (or drops them) so that nothing reaches
// standard error behind the logger's back. Call it once at start-up; the
// JSON helpers of kms call it too, so the default is installed anyway.
#ifndef QUARN_KMS_PROTOBUF_LOG_HANDLER_H_
#define QUARN_KMS_PROTOBUF_LOG_HANDLER_H_

#include <functional>
#include <string_view>

namespace quarn::kms::protobuf {

// Severity of a library message, mirroring the library's own levels.
enum class LibraryLogLevel { kInfo, kWarning, kError, kFatal };

// Receives one message of the library: its level, source location and text.
using LibraryLogSink = std::function<void(LibraryLogLevel level, std::string_view file,
                                          int line, std::string_view message)>;

// Installs the handler. With an empty sink the library's messages are
// dropped. Safe to call more than once and from several threads; the last
// sink given wins.
void InstallLogHandler(LibraryLogSink sink = nullptr);

// Installs the dropping handler unless a handler was installed already.
// Cheap after the first call; the codecs call it before using the library.
void EnsureLogHandler();

}  // namespace quarn::kms::protobuf

#endif  // QUARN_KMS_PROTOBUF_LOG_HANDLER_H_
