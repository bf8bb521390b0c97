/*
 * Attenuates short spectral peaks by windowed overlap-add. Process first updates the typing state,
 * then shifts the new chunk into the input history; while detection is on it scores the chunk and
 * runs Suppress on each channel, which transforms, optionally restores, updates the spectral mean
 * and adds the result to the output overlap. The oldest chunk of either the output or the input
 * history is then returned. ProcessCaptureBuffer wraps this for channel 0 with 16-bit samples.
 * Initialize must succeed before Process accepts data, and chunks must come in stream order
 * because all buffers and counters carry over.
 */
#include "modules/audio_processing/transient/transient_suppressor.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common_audio/audio_util.h"
#include "common_audio/rdft.h"
#include "modules/audio_processing/audio_buffer.h"
#include "modules/audio_processing/audio_processing_owner.h"
#include "system_wrappers/interface/logging.h"

namespace TavroRTC {

namespace {

const double kTsPi = 3.14159265358979323846;
const float kMeanIIRCoefficient = 0.5f;
const float kVoiceThreshold = 0.02f;
// Bins of the voice band, [kMinVoiceBin, kMaxVoiceBin).
const size_t kMinVoiceBin = 3;
// Stays below the 65 bins of the shortest analysis, 128 samples at 8 kHz, so the band sum in
// SoftRestoration never leaves the spectrum.
const size_t kMaxVoiceBin = 60;
// One key press leaves the counter at 99, below the threshold, so a single press turns on
// detection but not suppression.
const int kKeypressPenalty = 100;
const int kIsTypingThreshold = 100;
const int kChunksUntilNotTyping = 3;
// The counter must exceed these delays: hard restoration begins after 81 unvoiced chunks in a row
// and ends after 4 voiced ones, counted only while detection is on.
const int kHardRestorationOffsetDelay = 3;
const int kHardRestorationOnsetDelay = 80;

// Analysis windows by analysis length, squared windows overlap-add to 1 at a hop of one chunk.
struct TsWindowTable {
  float w128[128];
  float w256[256];
  float w512[512];
  float w1024[1024];

  // For n = 256 the ramps are 96 samples long, exactly the overlap left by a hop of 160. The
  // falling ramp of one block meets the rising ramp of the next as cosine and sine, whose squares
  // sum to 1.
  static void Flat(float* w, size_t n) {
    const size_t r = 3 * n / 8;
    for (size_t i = 0; i < n; ++i) {
      if (i < r) {
        w[i] = static_cast<float>(std::sin(kTsPi * i / (2.0 * r)));
      } else if (i <= n - r) {
        w[i] = 1.f;
      } else {
        w[i] = static_cast<float>(std::sin(kTsPi * (n - i) / (2.0 * r)));
      }
    }
  }

  TsWindowTable() {
    Flat(w128, 128);
    Flat(w256, 256);
    Flat(w512, 512);
    // A hop of 480 is not matched by the ramps of Flat at this length, so this is a half sine over
    // 960 samples, two hops, with zeros on both sides.
    for (size_t i = 0; i < 1024; ++i) {
      w1024[i] = i >= 32 && i <= 992 ? static_cast<float>(std::sin(kTsPi * (i - 32.0) / 960.0))
                                     : 0.f;
    }
  }
};

// Built on first use and kept until the program ends, so window_ can point into it without owning
// anything.
const TsWindowTable& TsWindows() {
  static const TsWindowTable table;
  return table;
}

bool TsRateAccepted(int rate) {
  return rate == ts::kSampleRate8kHz || rate == ts::kSampleRate16kHz ||
         rate == ts::kSampleRate32kHz || rate == ts::kSampleRate48kHz;
}

}  // namespace

TransientSuppressor::TransientSuppressor(AudioProcessingOwner* owner) : owner_(owner) {}

TransientSuppressor::~TransientSuppressor() {}

int TransientSuppressor::Initialize(int sample_rate_hz, int detection_rate_hz,
                                    int num_channels) {
  // Checked before anything changes, so a refused call leaves an earlier setup working. It also
  // keeps bad rates from the detector's constructor, which would end the process.
  if (!TsRateAccepted(sample_rate_hz) || !TsRateAccepted(detection_rate_hz) ||
      num_channels <= 0) {
    return -1;
  }
  const TsWindowTable& windows = TsWindows();
  switch (sample_rate_hz) {
    case ts::kSampleRate8kHz:
      analysis_length_ = 128;
      window_ = windows.w128;
      break;
    case ts::kSampleRate16kHz:
      analysis_length_ = 256;
      window_ = windows.w256;
      break;
    case ts::kSampleRate32kHz:
      analysis_length_ = 512;
      window_ = windows.w512;
      break;
    default:
      analysis_length_ = 1024;
      window_ = windows.w1024;
      break;
  }

  detector_.reset(new TransientDetector(detection_rate_hz));
  data_length_ = sample_rate_hz / 100;
  detection_length_ = detection_rate_hz / 100;
  buffer_delay_ = analysis_length_ - data_length_;
  complex_analysis_length_ = analysis_length_ / 2 + 1;
  num_channels_ = num_channels;

  in_buffer_.reset(new float[analysis_length_ * num_channels_]());
  out_buffer_.reset(new float[analysis_length_ * num_channels_]());
  // Zeroed, so that the first transform builds its tables.
  ip_.reset(new size_t[static_cast<size_t>(2 + std::sqrt(static_cast<double>(analysis_length_)))]());
  wfft_.reset(new float[analysis_length_ / 2]());
  spectral_mean_.reset(new float[complex_analysis_length_ * num_channels_]());
  fft_buffer_.reset(new float[analysis_length_ + 2]());
  magnitudes_.reset(new float[complex_analysis_length_]());
  mean_factor_.reset(new float[complex_analysis_length_]);
  // Low and high ends of the spectrum need far larger peaks before they count as transient.
  for (size_t i = 0; i < complex_analysis_length_; ++i) {
    // Two logistic steps: about 9.5 at bin 0, 5 at bin 3, almost 0 around bin 16, 5 at bin 60 and
    // nearly 10 from bin 80 on. SoftRestoration uses this times the voice-band mean as an upper
    // limit for the bins it attenuates, so without a reference the middle of the voice band is
    // practically left alone.
    mean_factor_[i] = static_cast<float>(10.0 / (1.0 + std::exp(static_cast<double>(i) - 3.0)) +
                                         10.0 / (1.0 + std::exp(0.3 * (60.0 - i))));
  }

  // Typing and voice state start over, but enabled_ keeps what set_enabled last gave it.
  detector_smoothed_ = 0.f;
  keypress_counter_ = 0;
  chunks_since_keypress_ = 0;
  detection_enabled_ = false;
  suppression_enabled_ = false;
  use_hard_restoration_ = false;
  chunks_since_voice_change_ = 0;
  seed_ = 182;
  using_reference_ = false;
  return 0;
}

int TransientSuppressor::Process(float* data, size_t data_length, int num_channels,
                                  const float* detection_data, size_t detection_length,
                                  const float* reference_data, size_t reference_length,
                                  float voice_probability, bool key_pressed) {
  if (!data || !detector_ || data_length != data_length_ || num_channels != num_channels_ ||
      detection_length != detection_length_ || voice_probability < 0.f ||
      voice_probability > 1.f) {
    return -1;
  }
  // Without detection data the detector reads the newest input chunk, which holds a detection
  // chunk only when both rates are the same; a longer read would run past the history.
  if (!detection_data && detection_length_ != data_length_) return -1;

  // Must come before UpdateBuffers, which shifts the output overlap only when detection is on; a
  // press thus takes effect within its own chunk.
  UpdateKeypress(key_pressed);
  UpdateBuffers(data);

  if (detection_enabled_) {
    UpdateRestoration(voice_probability);

    if (!detection_data) {
      // The newest chunk of channel 0.
      detection_data = &in_buffer_[buffer_delay_];
    }
    const float detector_result =
        detector_->Detect(detection_data, detection_length, reference_data, reference_length);
    // The input history has already moved on at this point, but data still holds the caller's
    // samples.
    if (detector_result < 0.f) return -1;
    using_reference_ = detector_->using_reference();

    // Rises at once, falls slowly; with a reference the fall is quicker to trust.
    const float smooth_factor = using_reference_ ? 0.6f : 0.1f;
    // From 1 with a new result of 0, the value drops to 0.1 without a reference and to 0.6 with
    // one.
    detector_smoothed_ = detector_result >= detector_smoothed_
                             ? detector_result
                             : smooth_factor * detector_smoothed_ +
                                   (1.f - smooth_factor) * detector_result;

    // Also runs while suppression is still off, so the spectral means and the output overlap are
    // being built before the first suppressed chunk is returned.
    for (int i = 0; i < num_channels_; ++i) {
      Suppress(&in_buffer_[i * analysis_length_], &spectral_mean_[i * complex_analysis_length_],
               &out_buffer_[i * analysis_length_]);
    }
  }

  // The start of both buffers holds the same stretch of time, buffer_delay_ samples late, so
  // switching between them does not shift the signal.
  const float* source = suppression_enabled_ ? out_buffer_.get() : in_buffer_.get();
  for (int i = 0; i < num_channels_; ++i) {
    std::memcpy(&data[i * data_length_], &source[i * analysis_length_],
                data_length_ * sizeof(*data));
  }
  return 0;
}

int TransientSuppressor::ProcessCaptureBuffer(AudioBuffer* audio, bool active, bool key_pressed,
                                              float voice_probability) {
  if (!active || owner_ == nullptr || owner_->routing_mode() != kSpeakerphone || !enabled_) {
    return 0;
  }
  const size_t samples = static_cast<size_t>(audio->samples_per_channel());
  const size_t band_samples = static_cast<size_t>(audio->samples_per_split_channel());
  // Larger chunks would overrun the work copies, so they pass through unchanged.
  if (samples > kMaxCaptureChunk || band_samples > kMaxCaptureChunk) return 0;

  const int16_t* full_band = audio->data(0);
  const int16_t* low_band = audio->low_pass_split_data(0);
  for (size_t i = 0; i < samples; ++i) full_band_copy_[i] = S16ToFloat(full_band[i]);
  for (size_t i = 0; i < band_samples; ++i) low_band_copy_[i] = S16ToFloat(low_band[i]);

  // A voiced chunk is not typing, whatever the far-end status says.
  Process(full_band_copy_, samples, 1, low_band_copy_, band_samples, nullptr, 0,
           voice_probability, voice_probability > 0.5f ? false : key_pressed);

  // Process writes its data only on success; after a -1 the copy still holds the input and that is
  // what goes back.
  int16_t* out = audio->data(0);
  for (size_t i = 0; i < samples; ++i) out[i] = FloatToS16(full_band_copy_[i]);
  return 0;
}

void TransientSuppressor::Suppress(float* in_ptr, float* spectral_mean, float* out_ptr) {
  const size_t n = analysis_length_;
  for (size_t i = 0; i < n; ++i) fft_buffer_[i] = in_ptr[i] * window_[i];
  TavroRtc_rdft(n, 1, fft_buffer_.get(), ip_.get(), wfft_.get());
  // The Nyquist term goes behind the last bin so that every bin is a (re, im) pair.
  fft_buffer_[n] = fft_buffer_[1];
  fft_buffer_[n + 1] = 0.f;
  fft_buffer_[1] = 0.f;

  for (size_t i = 0; i < complex_analysis_length_; ++i) {
    // Sum of absolute parts instead of a square root: 3 and 4 give 7, not 5. The means are built
    // from the same measure, so the comparisons stay consistent.
    magnitudes_[i] = std::fabs(fft_buffer_[i * 2]) + std::fabs(fft_buffer_[i * 2 + 1]);
  }
  if (suppression_enabled_) {
    if (use_hard_restoration_) {
      HardRestoration(spectral_mean);
    } else {
      SoftRestoration(spectral_mean);
    }
  }
  // Runs after restoration, which also lowers magnitudes_, so a removed click hardly lifts the
  // mean. With a mean of 10 and a click of 100 fully pulled back, the mean stays 10; unrestored it
  // would become 55.
  for (size_t i = 0; i < complex_analysis_length_; ++i) {
    spectral_mean[i] =
        (1 - kMeanIIRCoefficient) * spectral_mean[i] + kMeanIIRCoefficient * magnitudes_[i];
  }

  // The inverse transform expects the Nyquist term packed in slot 1 again.
  fft_buffer_[1] = fft_buffer_[n];
  TavroRtc_rdft(n, -1, fft_buffer_.get(), ip_.get(), wfft_.get());
  // A forward and an inverse transform together scale by n / 2, which this undoes. The window is
  // applied a second time below because it is the squared windows that sum to 1.
  const float scaling = 2.f / n;
  for (size_t i = 0; i < n; ++i) out_ptr[i] += fft_buffer_[i] * window_[i] * scaling;
}

void TransientSuppressor::UpdateKeypress(bool key_pressed) {
  if (key_pressed) {
    keypress_counter_ += kKeypressPenalty;
    chunks_since_keypress_ = 0;
    detection_enabled_ = true;
  }
  keypress_counter_ = std::max(0, keypress_counter_ - 1);

  // A second press within the next three chunks gets here: 99 falls to 97 over two quiet chunks,
  // then 97 + 100 - 1 = 196 passes the threshold.
  if (keypress_counter_ > kIsTypingThreshold) {
    if (!suppression_enabled_) {
      TAVRO_LOG(LS_TERSE) << "[ts] Transient suppression is now enabled.";
    }
    suppression_enabled_ = true;
    keypress_counter_ = 0;
  }

  // The chunk with the press already counts as 1, so the third chunk after it without another
  // press switches everything off and clears the counter.
  if (detection_enabled_ && ++chunks_since_keypress_ > kChunksUntilNotTyping) {
    if (suppression_enabled_) {
      TAVRO_LOG(LS_TERSE) << "[ts] Transient suppression is now disabled.";
    }
    detection_enabled_ = false;
    suppression_enabled_ = false;
    keypress_counter_ = 0;
  }
}

void TransientSuppressor::UpdateRestoration(float voice_probability) {
  const bool not_voiced = voice_probability < kVoiceThreshold;
  // Agreement with the current mode clears the count, so only an unbroken run of disagreeing
  // chunks can switch it.
  if (not_voiced == use_hard_restoration_) {
    chunks_since_voice_change_ = 0;
  } else {
    ++chunks_since_voice_change_;
    if ((use_hard_restoration_ && chunks_since_voice_change_ > kHardRestorationOffsetDelay) ||
        (!use_hard_restoration_ && chunks_since_voice_change_ > kHardRestorationOnsetDelay)) {
      use_hard_restoration_ = not_voiced;
      chunks_since_voice_change_ = 0;
    }
  }
}

void TransientSuppressor::UpdateBuffers(float* data) {
  const size_t total = analysis_length_ * num_channels_;
  // One move over all channels: each channel's tail is then overwritten by its new chunk.
  std::memmove(in_buffer_.get(), &in_buffer_[data_length_],
               (total - data_length_) * sizeof(in_buffer_[0]));
  for (int i = 0; i < num_channels_; ++i) {
    std::memcpy(&in_buffer_[buffer_delay_ + i * analysis_length_], &data[i * data_length_],
                data_length_ * sizeof(*data));
  }
  if (detection_enabled_) {
    std::memmove(out_buffer_.get(), &out_buffer_[data_length_],
                 (total - data_length_) * sizeof(out_buffer_[0]));
    // Suppress adds into this buffer, so the new tail must start at zero while the part before it
    // keeps the overlap of earlier blocks.
    for (int i = 0; i < num_channels_; ++i) {
      std::memset(&out_buffer_[buffer_delay_ + i * analysis_length_], 0,
                  data_length_ * sizeof(out_buffer_[0]));
    }
  }
}

void TransientSuppressor::HardRestoration(float* spectral_mean) {
  // The power makes even small detector values act strongly: 0.01 becomes about 0.39 without a
  // reference and 0.87 with one, while 0 stays 0.
  const float detector_result =
      1.f - std::pow(1.f - detector_smoothed_, using_reference_ ? 200.f : 50.f);
  for (size_t i = 0; i < complex_analysis_length_; ++i) {
    if (magnitudes_[i] > spectral_mean[i] && magnitudes_[i] > 0) {
      // Noise of the mean's level with a random phase replaces the transient.
      seed_ = (seed_ * 69069u + 1u) & 0x7FFFFFFFu;
      // The 31-bit state shifted by 16 leaves 0 to 32767, which the next line maps onto a full
      // circle. Initialize resets the seed, so runs are repeatable.
      const int r = static_cast<int>(seed_ >> 16);
      const float phase = static_cast<float>(2 * kTsPi * r / 32767.0);
      const float scaled_mean = detector_result * spectral_mean[i];
      fft_buffer_[i * 2] = (1 - detector_result) * fft_buffer_[i * 2] + scaled_mean * std::cos(phase);
      fft_buffer_[i * 2 + 1] =
          (1 - detector_result) * fft_buffer_[i * 2 + 1] + scaled_mean * std::sin(phase);
      // Moves the magnitude by the same share, for the mean update in Suppress: 100 with a mean of
      // 10 and a result of 0.9 becomes 19.
      magnitudes_[i] = magnitudes_[i] - detector_result * (magnitudes_[i] - spectral_mean[i]);
    }
  }
}

void TransientSuppressor::SoftRestoration(float* spectral_mean) {
  float block_frequency_mean = 0.f;
  for (size_t i = kMinVoiceBin; i < kMaxVoiceBin; ++i) block_frequency_mean += magnitudes_[i];
  block_frequency_mean /= (kMaxVoiceBin - kMinVoiceBin);

  for (size_t i = 0; i < complex_analysis_length_; ++i) {
    // The test for above zero protects the division below. With a reference the limit from
    // mean_factor_ is skipped and each bin above its mean is pulled back.
    if (magnitudes_[i] > spectral_mean[i] && magnitudes_[i] > 0 &&
        (using_reference_ || magnitudes_[i] < block_frequency_mean * mean_factor_[i])) {
      const float new_magnitude =
          magnitudes_[i] - detector_smoothed_ * (magnitudes_[i] - spectral_mean[i]);
      // Scaling both parts by one ratio keeps the phase: magnitude 40, mean 10 and a detector
      // value of 0.5 give 25, a ratio of 0.625.
      const float magnitude_ratio = new_magnitude / magnitudes_[i];
      fft_buffer_[i * 2] *= magnitude_ratio;
      fft_buffer_[i * 2 + 1] *= magnitude_ratio;
      magnitudes_[i] = new_magnitude;
    }
  }
}

}  // namespace TavroRTC
