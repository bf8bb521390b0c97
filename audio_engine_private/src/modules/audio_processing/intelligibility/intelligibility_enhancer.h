// Makes far-end (render) speech easier to hear in local noise: the lower the ratio of clear
// render speech power to capture noise power, the higher the compression ratio of a compressor
// that the processing module applies to the full-band render signal.
//
// The render spectrum comes from an analysis-only lapped transform (the render samples are not
// altered here); clear-speech power is updated only while the render side carries speech. Noise
// estimates come from the capture path through a five-slot swap queue (a sixth estimate posted
// before the render side takes them is dropped).
//
// Threads: SetNoiseEstimate runs on the capture path, everything else on the render path; the
// processing module runs both under its own lock, so the enhancer takes none. The module owns it.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common_audio/lapped_transform.h"
#include "modules/audio_processing/compressor.h"
#include "modules/audio_processing/vad/voice_activity_detector.h"

namespace TavroRTC {

// Exponentially smoothed power of a spectrum (real magnitudes or complex bins), with a faster
// decay over its first updates.
class PowerEstimator {
 public:
  PowerEstimator(size_t num_freqs, float decay, float initial_decay);
  void Step(const float* data);
  void Step(const std::complex<float>* data);
  const std::vector<float>& power() const { return power_; }

 private:
  static constexpr int kInitialUpdates = 100;
  float NextDecay();

  std::vector<float> power_;
  const float decay_;
  const float initial_decay_;
  int updates_ = 0;
};

// Fixed-capacity queue whose items move by exchanging vector storage with the caller.
class SwapQueue {
 public:
  SwapQueue(size_t capacity, size_t item_size);
  // Exchanges *input with a free slot; false (nothing exchanged) when full.
  bool Insert(std::vector<float>* input);
  // Exchanges *output with the oldest item; false when empty.
  bool Remove(std::vector<float>* output);

 private:
  bool queue_item_verifier_(const std::vector<float>& item) const {
    return item.capacity() >= item_size_;
  }

  const size_t item_size_;
  std::vector<std::vector<float>> queue_;
  size_t next_write_index_ = 0;
  size_t next_read_index_ = 0;
  size_t num_elements_ = 0;
};

class IntelligibilityEnhancer : public SpectrumCallback {
 public:
  // The processing module uses 16000 Hz, one channel and the noise suppressor's bin count.
  IntelligibilityEnhancer(int sample_rate_hz, size_t num_render_channels, size_t num_noise_bins);
  ~IntelligibilityEnhancer() override;

  IntelligibilityEnhancer(const IntelligibilityEnhancer&) = delete;
  IntelligibilityEnhancer& operator=(const IntelligibilityEnhancer&) = delete;

  // Capture side. noise must hold num_noise_bins values (fatal otherwise); it is exchanged with
  // a queue slot, so the caller gets back an earlier vector. Nothing while disabled.
  void SetNoiseEstimate(std::vector<float>* noise);
  // Render side: one 10 ms chunk per channel, floats in the int16 range; left unchanged. A rate
  // or channel count other than the construction's is reported and the chunk ignored.
  void ProcessRenderAudio(float* const* audio, int sample_rate_hz, size_t num_channels);
  // Applies the compressor in place (at most 480 samples).
  void CompressFullBand(int16_t* samples, int count);

  void OnSpectrum(const std::complex<float>* const* in_block, size_t num_in_channels, size_t frames,
                  size_t num_out_channels, std::complex<float>* const* out_block) override;

  void set_enabled(bool enabled) { enabled_ = enabled; }
  bool enabled() const { return enabled_; }
  float compression_ratio() const { return compression_ratio_; }
  float snr() const { return snr_; }
  const std::vector<float>& noise_power() const { return noise_power_.power(); }
  const std::vector<float>& clear_power() const { return clear_power_.power(); }
  size_t num_freqs() const { return freqs_; }

  // The compression ratio the smoothed ratio moves toward: 16 / sqrt(snr) - 0.4 within [1, 8]
  // while the noise power exceeds 1e9, else 1.
  static float TargetRatio(float snr, float noise_power);

 private:
  bool enabled_ = false;
  const size_t freqs_;
  const size_t num_noise_bins_;
  const size_t chunk_length_;
  const int sample_rate_hz_;
  const size_t num_render_channels_;
  PowerEstimator clear_power_;
  PowerEstimator noise_power_;
  VoiceActivityDetector vad_;
  std::vector<int16_t> audio_s16_;
  int chunks_since_voice_ = 10;
  bool is_speech_ = false;
  float snr_ = 128.f;
  Compressor compressor_;
  float compression_ratio_ = 1.f;
  std::vector<float> noise_buffer_;
  SwapQueue noise_queue_;
  std::unique_ptr<LappedTransform> render_mangler_;
};

}  // namespace TavroRTC
