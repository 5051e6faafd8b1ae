#include "key/fatal.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace quarn::key {

void Fatal(std::string_view message) {
  std::string line(message);
  line += '\n';
  // One write, so that concurrent output does not split the line.
  ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
  std::abort();
}

}  // namespace quarn::key
