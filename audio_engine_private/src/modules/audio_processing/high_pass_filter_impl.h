// The high-pass filter component: a fixed second-order high-pass (Q13 feedback, Q12 output)
// on the low band of every output channel, one filter state per channel. The 8 kHz
// coefficients serve only an 8000 Hz module; every other rate uses the second set, on the
// 16 kHz low band.
//
// Enable takes the module's lock; ProcessCaptureAudio runs in the module's locked capture
// pipeline.
#pragma once

#include <cstdint>

#include "modules/audio_processing/interface/audio_processing.h"
#include "modules/audio_processing/processing_component.h"

namespace TavroRTC {

class AudioBuffer;

class HighPassFilterImpl : public HighPassFilter, public ProcessingComponent {
 public:
  // One handle: two previous outputs (each a high part and a Q15 low part), two previous
  // inputs and the coefficient set b0, b1, b2, -a1, -a2.
  struct FilterState {
    int16_t y[4];
    int16_t x[2];
    const int16_t* ba;
  };

  explicit HighPassFilterImpl(AudioProcessingOwner* apm);
  ~HighPassFilterImpl() override;

  int ProcessCaptureAudio(AudioBuffer* capture);

  // HighPassFilter.
  int Enable(bool enable) override;
  bool is_enabled() const override;

  // Picks the coefficients for the rate and clears the history; state must not be null.
  static int InitializeFilter(FilterState* state, int sample_rate_hz);
  static void Filter(FilterState* state, int16_t* data, int length);

 private:
  void* CreateHandle() const override;
  int InitializeHandle(void* handle) const override;
  int ConfigureHandle(void* handle) const override;
  void DestroyHandle(void* handle) const override;
  int num_handles_required() const override;
  int GetHandleError(void* handle) const override;
};

}  // namespace TavroRTC
