// Reader/writer lock (not recursive) and guards for shared and exclusive blocks.
#pragma once

namespace TavroRTC {

class RWLockWrapper {
 public:
  // Null when the platform refuses to initialise the lock; the caller owns the result.
  static RWLockWrapper* Create();

  virtual ~RWLockWrapper() {}
  virtual void AcquireExclusive() = 0;
  virtual void ReleaseExclusive() = 0;
  virtual void AcquireShared() = 0;
  virtual void ReleaseShared() = 0;
};

class ReadLockScoped {
 public:
  explicit ReadLockScoped(RWLockWrapper& lock) : lock_(lock) { lock_.AcquireShared(); }
  ~ReadLockScoped() { lock_.ReleaseShared(); }

  ReadLockScoped(const ReadLockScoped&) = delete;
  ReadLockScoped& operator=(const ReadLockScoped&) = delete;

 private:
  RWLockWrapper& lock_;
};

class WriteLockScoped {
 public:
  explicit WriteLockScoped(RWLockWrapper& lock) : lock_(lock) { lock_.AcquireExclusive(); }
  ~WriteLockScoped() { lock_.ReleaseExclusive(); }

  WriteLockScoped(const WriteLockScoped&) = delete;
  WriteLockScoped& operator=(const WriteLockScoped&) = delete;

 private:
  RWLockWrapper& lock_;
};

}  // namespace TavroRTC
