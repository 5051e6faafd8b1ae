// Fatal errors of this package: misuse of a key that no input can cause
// (an empty key, an unknown cipher). The process stops with the message.
#ifndef QUARN_KEY_FATAL_H_
#define QUARN_KEY_FATAL_H_

#include <string_view>

namespace quarn::key {

[[noreturn]] void Fatal(std::string_view message);

}  // namespace quarn::key

#endif  // QUARN_KEY_FATAL_H_
