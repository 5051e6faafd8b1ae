// The store's error values, compared with Is().
#ifndef QUARN_TARROW_ERRORS_H_
#define QUARN_TARROW_ERRORS_H_

#include "tarrow/internal/common/errors.h"

namespace quarn::tarrow {

using common::kErrBucketExists;
using common::kErrBucketNameRequired;
using common::kErrBucketNotFound;
using common::kErrChecksum;
using common::kErrDatabaseNotOpen;
using common::kErrDatabaseOpen;
using common::kErrDatabaseReadOnly;
using common::kErrFailed;
using common::kErrIncompatibleValue;
using common::kErrInvalid;
using common::kErrInvalidMapping;
using common::kErrKeyRequired;
using common::kErrKeyTooLarge;
using common::kErrMaxSizeReached;
using common::kErrOutOfMemory;
using common::kErrTimeout;
using common::kErrTxClosed;
using common::kErrTxNotWritable;
using common::kErrValueTooLarge;
using common::kErrVersionMismatch;

}  // namespace quarn::tarrow

#endif  // QUARN_TARROW_ERRORS_H_
