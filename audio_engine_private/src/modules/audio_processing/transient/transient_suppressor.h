// Removes key clicks and similar transients from the capture signal. While key presses are
// reported, each channel's overlapping windowed spectra are compared with their long-term mean
// and peaks above it are pulled back toward it, as strongly as the transient detector's smoothed
// value says. Output is delayed by analysis length - chunk length samples (96 at 16 kHz).
//
// Everything runs on the caller's thread (the capture path, under the processing module's lock);
// no lock of its own. The processing module owns it and destroys it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "modules/audio_processing/transient/transient_detector.h"

namespace TavroRTC {

class AudioBuffer;
class AudioProcessingOwner;

class TransientSuppressor {
 public:
  // The capture hook's work copies: one 10 ms chunk at up to 48 kHz.
  static constexpr size_t kMaxCaptureChunk = 480;

  explicit TransientSuppressor(AudioProcessingOwner* owner);
  ~TransientSuppressor();

  TransientSuppressor(const TransientSuppressor&) = delete;
  TransientSuppressor& operator=(const TransientSuppressor&) = delete;

  // 0, or -1 for a rate outside 8, 16, 32 and 48 kHz or num_channels <= 0. Starts afresh.
  int Initialize(int sample_rate_hz, int detection_rate_hz, int num_channels);

  // One chunk per channel (channel-major in data), replaced in place by the delayed, possibly
  // suppressed chunk. detection_data: detection_length samples at the detection rate, or null to
  // detect on channel 0 (only when both rates are the same). reference_data may be null. -1 with
  // data untouched for null data, sizes other than Initialize's, missing detection data at a
  // detection rate of its own or a voice probability outside [0, 1].
  int Process(float* data, size_t data_length, int num_channels, const float* detection_data,
               size_t detection_length, const float* reference_data, size_t reference_length,
               float voice_probability, bool key_pressed);

  // The processing module's per-chunk hook on channel 0; always 0. Does nothing unless active,
  // the owner's routing is the speakerphone and the suppressor is enabled.
  int ProcessCaptureBuffer(AudioBuffer* audio, bool active, bool key_pressed,
                           float voice_probability);

  void set_enabled(bool enabled) { enabled_ = enabled; }
  bool enabled() const { return enabled_; }
  bool detection_enabled() const { return detection_enabled_; }
  bool suppression_enabled() const { return suppression_enabled_; }
  size_t delay() const { return analysis_length_ - data_length_; }

 private:
  void Suppress(float* in_ptr, float* spectral_mean, float* out_ptr);
  void UpdateKeypress(bool key_pressed);
  void UpdateRestoration(float voice_probability);
  void UpdateBuffers(float* data);
  void HardRestoration(float* spectral_mean);
  void SoftRestoration(float* spectral_mean);

  std::unique_ptr<TransientDetector> detector_;
  AudioProcessingOwner* const owner_;
  bool enabled_ = false;

  size_t data_length_ = 0;
  size_t detection_length_ = 0;
  size_t analysis_length_ = 0;
  size_t buffer_delay_ = 0;
  size_t complex_analysis_length_ = 0;
  int num_channels_ = 0;

  float full_band_copy_[kMaxCaptureChunk] = {};
  float low_band_copy_[kMaxCaptureChunk] = {};

  const float* window_ = nullptr;
  std::unique_ptr<float[]> in_buffer_;
  std::unique_ptr<float[]> out_buffer_;
  std::unique_ptr<size_t[]> ip_;
  std::unique_ptr<float[]> wfft_;
  std::unique_ptr<float[]> spectral_mean_;
  std::unique_ptr<float[]> fft_buffer_;
  std::unique_ptr<float[]> magnitudes_;
  std::unique_ptr<float[]> mean_factor_;

  float detector_smoothed_ = 0.f;
  int keypress_counter_ = 0;
  int chunks_since_keypress_ = 0;
  bool detection_enabled_ = false;
  bool suppression_enabled_ = false;
  bool use_hard_restoration_ = false;
  int chunks_since_voice_change_ = 0;
  uint32_t seed_ = 182;
  bool using_reference_ = false;
};

}  // namespace TavroRTC
