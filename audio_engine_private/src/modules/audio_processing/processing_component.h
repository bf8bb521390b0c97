// The base of every processing component of the audio processing module: it owns the
// component's handles (one instance of the component's engine per channel, or per channel
// pair), creates, initialises, configures and destroys them in a fixed order through the six
// handle operations the component supplies, and keeps the enable state.
//
// Handles are created on the first Initialize that needs them and reused afterwards: a disable
// only skips the component, a re-initialisation re-initialises the existing handles and adds
// the missing ones, and surplus handles stay allocated but unused. The module calls Destroy
// before deleting a component (a component still initialised at destruction is a programming
// error).
//
// No lock of its own: setters and Enable run under the owning module's lock, per-block
// processing inside the module's locked pipelines.
#pragma once

#include <vector>

#include "modules/audio_processing/audio_processing_owner.h"

namespace TavroRTC {

class ProcessingComponent {
 public:
  explicit ProcessingComponent(AudioProcessingOwner* apm);
  virtual ~ProcessingComponent();

  // Creates (when missing), initialises and configures the handles the current configuration
  // needs; 0 at once for a component that was not asked to be enabled. kApmCreationFailedError
  // when a handle cannot be created, the component's mapping of an engine error otherwise.
  virtual int Initialize();
  virtual void ApplyConfig(const ProcessingOptions& options);
  // Destroys every handle, last first.
  virtual int Destroy();

  bool is_component_enabled() const;

 protected:
  // Asked to be enabled: true already while Enable(true) initialises the component.
  bool is_component_requested() const { return enable_requested_; }
  // Configures every handle of an initialised component; 0 before the first Initialize.
  virtual int Configure();
  // Enabling a component not yet asked for initialises it; a failure keeps it disabled.
  int EnableComponent(bool enable);
  // index must be below the handles required at the last Initialize.
  void* handle(int index) const;
  // Handles created and initialised by the last successful Initialize.
  int num_handles() const;

  AudioProcessingOwner* apm() const { return apm_; }

 private:
  virtual void* CreateHandle() const = 0;
  virtual int InitializeHandle(void* handle) const = 0;
  virtual int ConfigureHandle(void* handle) const = 0;
  virtual void DestroyHandle(void* handle) const = 0;
  virtual int num_handles_required() const = 0;
  virtual int GetHandleError(void* handle) const = 0;

  AudioProcessingOwner* const apm_;
  std::vector<void*> handles_;
  bool initialized_ = false;
  bool enable_requested_ = false;
  bool component_enabled_ = false;
  int num_handles_ = 0;
  int num_initialized_handles_ = 0;
};

}  // namespace TavroRTC
