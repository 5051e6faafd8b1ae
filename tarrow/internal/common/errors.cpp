/*
 * Defines the store's fixed error values as namespace-scope constants that live as long as the
 * program. The public header re-exports these same objects with using declarations, so the value
 * the store returns and the one a caller passes to Is() share one definition. Messages are plain
 * text without parameters.
 */
#include "tarrow/internal/common/errors.h"

#include "internal/sys/file.h"

namespace quarn::tarrow::common {

// Bound by reference instead of built with Error::New, so the file layer's timeout and the store's
// are one object and need no translation.
const Error& kErrTimeout = sys::kErrTimeout;
const Error kErrDatabaseNotOpen = Error::New("database not open");
const Error kErrDatabaseOpen = Error::New("database already open");
const Error kErrInvalid = Error::New("invalid database");
const Error kErrInvalidMapping = Error::New("database isn't correctly mapped");
const Error kErrVersionMismatch = Error::New("version mismatch");
const Error kErrChecksum = Error::New("checksum error");
const Error kErrDatabaseReadOnly = Error::New("database is in read-only mode");
const Error kErrMaxSizeReached = Error::New("database reached maximum size");
const Error kErrFailed =
    Error::New("database is in a failed state after a commit could not reach the disk; close and reopen it");

const Error kErrOutOfMemory = Error::New("tarrow: out of memory");

const Error kErrTxNotWritable = Error::New("tx not writable");
const Error kErrTxClosed = Error::New("tx closed");

const Error kErrBucketNotFound = Error::New("bucket not found");
const Error kErrBucketExists = Error::New("bucket already exists");
const Error kErrBucketNameRequired = Error::New("bucket name required");
const Error kErrKeyRequired = Error::New("key required");
const Error kErrKeyTooLarge = Error::New("key too large");
const Error kErrValueTooLarge = Error::New("value too large");
const Error kErrIncompatibleValue = Error::New("incompatible value");

}  // namespace quarn::tarrow::common
