/*
 * Takes a component's handles through creation, initialisation and configuration by way of virtual
 * operations that subclasses supply. EnableComponent leads into Initialize, which sizes the handle
 * list, fills empty slots and ends in Configure; error codes travel back the same way. Destroy
 * must run before the destructor once initialisation has succeeded, because it clears the flag the
 * destructor checks.
 */
#include "modules/audio_processing/processing_component.h"

#include "system_wrappers/interface/checks.h"

namespace TavroRTC {

ProcessingComponent::ProcessingComponent(AudioProcessingOwner* apm) : apm_(apm) {}

ProcessingComponent::~ProcessingComponent() { TAVRO_CHECK(!initialized_); }

int ProcessingComponent::Destroy() {
  // A slot can be null when creation failed after the list had grown, so it is popped without
  // DestroyHandle.
  while (!handles_.empty()) {
    if (handles_.back() != nullptr) DestroyHandle(handles_.back());
    handles_.pop_back();
  }
  initialized_ = false;
  return kApmNoError;
}

void ProcessingComponent::ApplyConfig(const ProcessingOptions&) {}

int ProcessingComponent::EnableComponent(bool enable) {
  if (enable && !enable_requested_) {
    // Set before the call because Initialize returns at once without it; a failure takes it back,
    // so a later enable tries again.
    enable_requested_ = true;
    const int err = Initialize();
    if (err != kApmNoError) {
      enable_requested_ = false;
      return err;
    }
    component_enabled_ = true;
    return kApmNoError;
  }
  enable_requested_ = enable;
  component_enabled_ = enable;
  return kApmNoError;
}

bool ProcessingComponent::is_component_enabled() const { return component_enabled_; }

void* ProcessingComponent::handle(int index) const {
  TAVRO_CHECK(index >= 0 && index < num_handles_);
  return handles_[index];
}

int ProcessingComponent::num_handles() const { return num_initialized_handles_; }

int ProcessingComponent::Initialize() {
  if (!enable_requested_) return kApmNoError;

  const int required = num_handles_required();
  num_handles_ = required > 0 ? required : 0;
  // Grows only: handles made for a larger configuration are kept for the next one.
  if (static_cast<int>(handles_.size()) < num_handles_) handles_.resize(num_handles_, nullptr);

  for (int i = 0; i < num_handles_; ++i) {
    if (handles_[i] == nullptr) {
      handles_[i] = CreateHandle();
      if (handles_[i] == nullptr) return kApmCreationFailedError;
    }
    if (InitializeHandle(handles_[i]) != 0) return GetHandleError(handles_[i]);
  }

  // Reached once the loop has passed for all handles, so a failed re-initialisation leaves
  // num_handles() at its former count.
  num_initialized_handles_ = num_handles_;
  initialized_ = true;
  return Configure();
}

int ProcessingComponent::Configure() {
  if (!initialized_) return kApmNoError;
  for (int i = 0; i < num_handles_; ++i) {
    if (ConfigureHandle(handles_[i]) != 0) return GetHandleError(handles_[i]);
  }
  return kApmNoError;
}

}  // namespace TavroRTC
