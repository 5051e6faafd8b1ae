/*
 * Wraps a pthread reader/writer lock: blocking acquisitions assert that the call succeeded, while
 * the try forms turn any error code into false.
 */
#include "internal/cluster/state_lock.h"

#include "internal/assert/assert.h"

namespace quarn::cluster {

StateLock::StateLock() {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  // The non-recursive kind is needed because glibc still lets readers overtake a waiting writer
  // under plain PTHREAD_RWLOCK_PREFER_WRITER_NP.
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  int rc = pthread_rwlock_init(&rw_, &attr);
  pthread_rwlockattr_destroy(&attr);
  assert::Always(rc == 0);
}

StateLock::~StateLock() { pthread_rwlock_destroy(&rw_); }

void StateLock::Lock() { assert::Always(pthread_rwlock_wrlock(&rw_) == 0); }
void StateLock::Unlock() { pthread_rwlock_unlock(&rw_); }
void StateLock::RLock() { assert::Always(pthread_rwlock_rdlock(&rw_) == 0); }
void StateLock::RUnlock() { pthread_rwlock_unlock(&rw_); }
bool StateLock::TryLock() { return pthread_rwlock_trywrlock(&rw_) == 0; }
bool StateLock::TryRLock() { return pthread_rwlock_tryrdlock(&rw_) == 0; }

}  // namespace quarn::cluster
