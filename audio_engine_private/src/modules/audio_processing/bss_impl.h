// The blind source separation component: one two-microphone separation instance
// (bss/bss_core.h) that turns a stereo capture into one enhanced channel, written to channel 0
// and copied to channel 1. Any other channel count passes through, and so does an 8 kHz
// capture (the separator works on 160-sample bands only).
//
// Every setter holds the module's lock; is_output_weak and the processing call run inside the
// module's locked pipelines. The module owns the component and calls Destroy before deleting it.
#pragma once

#include <cstdint>

#include "modules/audio_processing/interface/bss.h"
#include "modules/audio_processing/processing_component.h"

namespace TavroRTC {

class AudioBuffer;

class BssImpl : public Bss, public ProcessingComponent {
 public:
  explicit BssImpl(AudioProcessingOwner* apm);
  ~BssImpl() override;

  int ProcessCaptureAudio(AudioBuffer* audio);

  // Bss.
  int Enable(bool enable) override;
  bool is_enabled() const override;
  int set_mode(int mode) override;
  int mode() const override;
  int is_output_weak() override;
  int set_target_angle(float degrees) override;
  int set_mic_spacing(float centimetres) override;
  int enable_doa_tracking(int enable) override;

 protected:
  void* CreateHandle() const override;
  int InitializeHandle(void* handle) const override;
  int ConfigureHandle(void* handle) const override;
  void DestroyHandle(void* handle) const override;
  int num_handles_required() const override;
  int GetHandleError(void* handle) const override;

 private:
  int mode_ = 1;
  int16_t output_weak_ = 0;
  // An 8 kHz capture was met and traced (once per component).
  bool narrowband_reported_ = false;
};

}  // namespace TavroRTC
