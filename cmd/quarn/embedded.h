// The files of the man/ folder, carried inside the executable: the manual
// pages ("<topic>.man") and the release notes ("changelog/...").
#ifndef QUARN_CMD_QUARN_EMBEDDED_H_
#define QUARN_CMD_QUARN_EMBEDDED_H_

#include <cstddef>
#include <span>
#include <string_view>

namespace quarn::cli {

struct EmbeddedFile {
  const char* path;  // relative to man/, with '/' between folders
  const unsigned char* data;
  size_t size;

  std::string_view text() const { return std::string_view(reinterpret_cast<const char*>(data), size); }
};

// Every embedded file, in ascending order of path.
std::span<const EmbeddedFile> EmbeddedFiles();

}  // namespace quarn::cli

#endif  // QUARN_CMD_QUARN_EMBEDDED_H_
