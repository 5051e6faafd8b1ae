// The store's fixed error values. Callers compare them with Is(), also
// through wrapping.
#ifndef QUARN_TARROW_INTERNAL_COMMON_ERRORS_H_
#define QUARN_TARROW_INTERNAL_COMMON_ERRORS_H_

#include "internal/base/error.h"

namespace quarn::tarrow::common {

// Opening and the file.
extern const Error& kErrTimeout;  // "timeout": the file lock was not free in time
extern const Error kErrDatabaseNotOpen;
extern const Error kErrDatabaseOpen;
extern const Error kErrInvalid;           // "invalid database"
extern const Error kErrInvalidMapping;    // "database isn't correctly mapped"
extern const Error kErrVersionMismatch;
extern const Error kErrChecksum;
extern const Error kErrDatabaseReadOnly;  // "database is in read-only mode"
extern const Error kErrMaxSizeReached;    // "database reached maximum size"
extern const Error kErrFailed;            // a commit failed to reach the disk; reopen
extern const Error kErrOutOfMemory;       // an allocation failed; the operation was undone

// Transactions.
extern const Error kErrTxNotWritable;
extern const Error kErrTxClosed;

// Buckets and keys.
extern const Error kErrBucketNotFound;
extern const Error kErrBucketExists;
extern const Error kErrBucketNameRequired;
extern const Error kErrKeyRequired;
extern const Error kErrKeyTooLarge;
extern const Error kErrValueTooLarge;
extern const Error kErrIncompatibleValue;

}  // namespace quarn::tarrow::common

#endif  // QUARN_TARROW_INTERNAL_COMMON_ERRORS_H_
