/*
 * Implements the reader-writer lock over a pthread rwlock, building it in two steps so that a
 * failed initialisation comes back from the factory as null.
 */
#include "system_wrappers/source/rw_lock_posix.h"

namespace TavroRTC {

RWLockWrapper* RWLockWrapper::Create() { return RWLockPosix::Create(); }

RWLockPosix* RWLockPosix::Create() {
  RWLockPosix* lock = new RWLockPosix();
  if (!lock->Init()) {
    delete lock;
    return nullptr;
  }
  return lock;
}

RWLockPosix::RWLockPosix() : lock_(), initialised_(false) {}

bool RWLockPosix::Init() {
  initialised_ = pthread_rwlock_init(&lock_, nullptr) == 0;
  return initialised_;
}

RWLockPosix::~RWLockPosix() {
  // Create also deletes a lock whose Init failed, and destroying an uninitialised rwlock is
  // undefined.
  if (initialised_) pthread_rwlock_destroy(&lock_);
}

void RWLockPosix::AcquireExclusive() { pthread_rwlock_wrlock(&lock_); }

void RWLockPosix::ReleaseExclusive() { pthread_rwlock_unlock(&lock_); }

void RWLockPosix::AcquireShared() { pthread_rwlock_rdlock(&lock_); }

void RWLockPosix::ReleaseShared() { pthread_rwlock_unlock(&lock_); }

}  // namespace TavroRTC
