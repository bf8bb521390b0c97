#include "chat_engine/video_manager_base.h"

#include "system_wrappers/interface/checks.h"

namespace TavroRTC {

ViEManagerScopedBase::ViEManagerScopedBase(const ViEManagerBase& manager)
    : manager_(const_cast<ViEManagerBase*>(&manager)) {
  manager_->ReadLockManager();
}

ViEManagerScopedBase::~ViEManagerScopedBase() {
  // An item still in use past its scope is a programming error.
  TAVRO_CHECK(refCount_ == 0);
  manager_->ReleaseLockManager();
}

ViEManagerWriteScoped::ViEManagerWriteScoped(ViEManagerBase* manager) : manager_(manager) {
  manager_->WriteLockManager();
}

ViEManagerWriteScoped::~ViEManagerWriteScoped() { manager_->ReleaseWriteLockManager(); }

}  // namespace TavroRTC
