// tarrow: the single-file, memory-mapped, copy-on-write B+tree store with
// nested buckets, one writer and many readers.
#ifndef QUARN_TARROW_TARROW_H_
#define QUARN_TARROW_TARROW_H_

#include "tarrow/bucket.h"
#include "tarrow/cursor.h"
#include "tarrow/db.h"
#include "tarrow/errors.h"
#include "tarrow/options.h"
#include "tarrow/tx.h"

#endif  // QUARN_TARROW_TARROW_H_
