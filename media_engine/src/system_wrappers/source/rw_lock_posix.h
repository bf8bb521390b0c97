/*
 * Declares a reader-writer lock over one pthread rwlock, whose private constructor forces creation
 * through the factory.
 */
#pragma once

#include <pthread.h>

#include "system_wrappers/interface/rw_lock_wrapper.h"

namespace TavroRTC {

class RWLockPosix : public RWLockWrapper {
 public:
  // Null when the lock cannot be initialised.
  static RWLockPosix* Create();
  ~RWLockPosix() override;

  void AcquireExclusive() override;
  void ReleaseExclusive() override;
  void AcquireShared() override;
  void ReleaseShared() override;

 private:
  RWLockPosix();
  bool Init();

  pthread_rwlock_t lock_;
  // True only after pthread_rwlock_init succeeded; the destructor depends on it.
  bool initialised_;
};

}  // namespace TavroRTC
