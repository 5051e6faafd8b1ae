// StateLock is the reader/writer lock of a node's cluster state. It prefers
// writers: once a writer waits, new readers queue behind it, so that a
// follower's replication and the recording phase of a heartbeat or an
// election never starve behind a stream of reads. (The default POSIX
// reader/writer lock of glibc prefers readers.)
//
// A consequence: a thread that holds the read lock must never take it a
// second time, since a waiting writer would block the second acquisition.
#ifndef QUARN_INTERNAL_CLUSTER_STATE_LOCK_H_
#define QUARN_INTERNAL_CLUSTER_STATE_LOCK_H_

#include <pthread.h>

#include "internal/base/thread_annotations.h"

namespace quarn::cluster {

class CAPABILITY("mutex") StateLock {
 public:
  StateLock();
  ~StateLock();
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;

  void Lock() ACQUIRE();
  void Unlock() RELEASE();
  void RLock() ACQUIRE_SHARED();
  void RUnlock() RELEASE_SHARED();
  bool TryLock() TRY_ACQUIRE(true);
  bool TryRLock() TRY_ACQUIRE_SHARED(true);

 private:
  pthread_rwlock_t rw_;
};

class SCOPED_CAPABILITY StateWriteLock {
 public:
  explicit StateWriteLock(StateLock* mu) ACQUIRE(mu) : mu_(mu) { mu_->Lock(); }
  ~StateWriteLock() RELEASE() { mu_->Unlock(); }
  StateWriteLock(const StateWriteLock&) = delete;
  StateWriteLock& operator=(const StateWriteLock&) = delete;

 private:
  StateLock* const mu_;
};

class SCOPED_CAPABILITY StateReadLock {
 public:
  explicit StateReadLock(StateLock* mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_->RLock(); }
  ~StateReadLock() RELEASE() { mu_->RUnlock(); }
  StateReadLock(const StateReadLock&) = delete;
  StateReadLock& operator=(const StateReadLock&) = delete;

 private:
  StateLock* const mu_;
};

}  // namespace quarn::cluster

#endif  // QUARN_INTERNAL_CLUSTER_STATE_LOCK_H_
