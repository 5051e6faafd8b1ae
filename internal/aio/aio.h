// Atomic replacement of small files: a reader sees the complete old or the
// complete new content, never a mixture, and after a successful return the
// new content and its directory entry are on stable storage.
#ifndef QUARN_INTERNAL_AIO_AIO_H_
#define QUARN_INTERNAL_AIO_AIO_H_

#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "internal/base/error.h"

namespace quarn::aio {

// Writes `data` to path+".tmp", syncs it, renames it over `path` and syncs
// the directory. `mode` applies to the new file. All calls of the process
// run one after another.
Error WriteFile(const std::string& path, std::span<const uint8_t> data, mode_t mode);
Error WriteFile(const std::string& path, std::string_view data, mode_t mode);

}  // namespace quarn::aio

#endif  // QUARN_INTERNAL_AIO_AIO_H_
