// A manager's reader-writer lock: users of an item found through the manager hold it shared
// (ViEManagerScopedBase) so that the item stays alive, and destruction of an item holds it
// exclusive (ViEManagerWriteScoped). Not recursive: a thread that holds a read scope must not
// destroy an item.
#pragma once

#include <memory>

#include "system_wrappers/interface/rw_lock_wrapper.h"

namespace TavroRTC {

class ViEManagerBase {
 public:
  ViEManagerBase() : instanceLock_(RWLockWrapper::Create()) {}
  virtual ~ViEManagerBase() {}

 private:
  friend class ViEManagerScopedBase;
  friend class ViEManagerWriteScoped;
  void ReadLockManager() { instanceLock_->AcquireShared(); }
  void ReleaseLockManager() { instanceLock_->ReleaseShared(); }
  void WriteLockManager() { instanceLock_->AcquireExclusive(); }
  void ReleaseWriteLockManager() { instanceLock_->ReleaseExclusive(); }

  std::unique_ptr<RWLockWrapper> instanceLock_;
};

class ViEManagerScopedBase {
 public:
  explicit ViEManagerScopedBase(const ViEManagerBase& manager);
  ~ViEManagerScopedBase();
  ViEManagerScopedBase(const ViEManagerScopedBase&) = delete;
  ViEManagerScopedBase& operator=(const ViEManagerScopedBase&) = delete;

 protected:
  ViEManagerBase* manager_;
  int refCount_ = 0;

 private:
  friend class ManagerItemScope;
};

// Counts one user of the read scope for as long as it lives.
class ManagerItemScope {
 public:
  explicit ManagerItemScope(ViEManagerScopedBase* scope) : scope_(scope) {
    ++scope_->refCount_;
  }
  ~ManagerItemScope() { --scope_->refCount_; }

 private:
  ViEManagerScopedBase* scope_;
};

class ViEManagerWriteScoped {
 public:
  explicit ViEManagerWriteScoped(ViEManagerBase* manager);
  ~ViEManagerWriteScoped();
  ViEManagerWriteScoped(const ViEManagerWriteScoped&) = delete;
  ViEManagerWriteScoped& operator=(const ViEManagerWriteScoped&) = delete;

 private:
  ViEManagerBase* manager_;
};

}  // namespace TavroRTC
