// The shared end-of-stream errors of every byte reader in the system: a
// stream that ends cleanly between items gives kErrEOF, one that ends in the
// middle of an item gives kErrUnexpectedEOF.
#ifndef QUARN_INTERNAL_BASE_EOF_H_
#define QUARN_INTERNAL_BASE_EOF_H_

#include "internal/base/error.h"

namespace quarn {

extern const Error kErrEOF;            // "EOF"
extern const Error kErrUnexpectedEOF;  // "unexpected EOF"

}  // namespace quarn

#endif  // QUARN_INTERNAL_BASE_EOF_H_
