/*
 * Raises the compression of playout audio as background noise grows against the speech.
 * SetNoiseEstimate queues noise spectra; ProcessRenderAudio drains them into noise_power_, decides
 * whether the chunk counts as speech and feeds it to the lapped transform, which calls OnSpectrum
 * with the spectrum of a block. OnSpectrum compares speech and noise power and turns the result
 * into a smoothed ratio for compressor_. That ratio takes effect on samples in CompressFullBand.
 */
#include "modules/audio_processing/intelligibility/intelligibility_enhancer.h"

#include <algorithm>
#include <cmath>

#include "common_audio/audio_util.h"
#include "common_audio/real_fourier.h"
#include "common_audio/window_generator.h"
#include "system_wrappers/interface/checks.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {

namespace {

const size_t kNoiseQueueSlots = 5;
const float kKbdAlpha = 1.5f;
const float kClearPowerDecay = 0.995f;
const float kNoisePowerDecay = 0.95f;
const float kInitialPowerDecay = 0.99f;
const float kVoiceProbabilityThreshold = 0.6f;
const int kSpeechHangoverChunks = 10;
const float kSnrSmoothing = 0.92f;
const float kSnrUpdateWeight = 0.08f;
const float kMaxSnr = 1000.f;
const float kMinNoisePower = 1e9f;
const float kRatioSmoothing = 0.992f;
const float kMinRatio = 1.f;
const float kMaxRatio = 8.f;
const float kFloatEpsilon = 1.1920929e-7f;

size_t IeSpectrumBins(int sample_rate_hz) {
  // A 16 ms block.
  return RealFourier::SpectrumLength(
      RealFourier::TransformOrder(static_cast<size_t>(sample_rate_hz) * 16 / 1000));
}

}  // namespace

PowerEstimator::PowerEstimator(size_t num_freqs, float decay, float initial_decay)
    : power_(num_freqs, 0.f), decay_(decay), initial_decay_(initial_decay) {}

// New power enters with weight 1 - decay: 0.01 for the first kInitialUpdates calls, then 0.005 for
// clear_power_ and 0.05 for noise_power_.
float PowerEstimator::NextDecay() {
  const float decay = updates_ < kInitialUpdates ? initial_decay_ : decay_;
  if (updates_ < kInitialUpdates) ++updates_;
  return decay;
}

void PowerEstimator::Step(const float* data) {
  const float decay = NextDecay();
  for (size_t i = 0; i < power_.size(); ++i) {
    power_[i] = decay * power_[i] + (1.f - decay) * data[i] * data[i];
  }
}

void PowerEstimator::Step(const std::complex<float>* data) {
  const float decay = NextDecay();
  for (size_t i = 0; i < power_.size(); ++i) {
    power_[i] = decay * power_[i] + (1.f - decay) * std::norm(data[i]);
  }
}

SwapQueue::SwapQueue(size_t capacity, size_t item_size)
    : item_size_(item_size), queue_(capacity, std::vector<float>(item_size, 0.f)) {}

// The vectors trade storage, so no samples are copied and the caller gets back the slot's old
// buffer. Equal indices can mean full or empty, which is why num_elements_ decides; on false the
// input is untouched.
bool SwapQueue::Insert(std::vector<float>* input) {
  TAVRO_CHECK(queue_item_verifier_(*input));
  if (num_elements_ == queue_.size()) return false;
  input->swap(queue_[next_write_index_]);
  next_write_index_ = (next_write_index_ + 1) % queue_.size();
  ++num_elements_;
  return true;
}

bool SwapQueue::Remove(std::vector<float>* output) {
  TAVRO_CHECK(queue_item_verifier_(*output));
  if (num_elements_ == 0) return false;
  output->swap(queue_[next_read_index_]);
  next_read_index_ = (next_read_index_ + 1) % queue_.size();
  --num_elements_;
  return true;
}

// Members initialise in the order the header declares them, so freqs_, num_noise_bins_ and
// chunk_length_ must stay ahead of the members sized by them.
IntelligibilityEnhancer::IntelligibilityEnhancer(int sample_rate_hz, size_t num_render_channels,
                                                 size_t num_noise_bins)
    : freqs_(IeSpectrumBins(sample_rate_hz)),
      num_noise_bins_(num_noise_bins),
      chunk_length_(static_cast<size_t>(sample_rate_hz / 100)),
      sample_rate_hz_(sample_rate_hz),
      num_render_channels_(num_render_channels),
      clear_power_(freqs_, kClearPowerDecay, kInitialPowerDecay),
      noise_power_(num_noise_bins_, kNoisePowerDecay, kInitialPowerDecay),
      audio_s16_(chunk_length_, 0),
      compressor_(1, 2.0f),
      noise_buffer_(num_noise_bins_, 0.f),
      noise_queue_(kNoiseQueueSlots, num_noise_bins_) {
  // The block whose spectrum has freqs_ bins (256 samples at 16 kHz), hopped by half.
  const size_t block_length = RealFourier::TransformLength(RealFourier::TransformOrder(freqs_));
  std::vector<float> window(block_length);
  WindowGenerator::KaiserBesselDerived(kKbdAlpha, block_length, window.data());
  render_mangler_.reset(new LappedTransform(num_render_channels_, num_render_channels_,
                                            chunk_length_, window.data(), block_length,
                                            block_length / 2, this));
}

IntelligibilityEnhancer::~IntelligibilityEnhancer() {}

// An SNR of 16 gives 16 / 4 - 0.4 = 3.6; an SNR of 1 gives 15.6, cut to 8, and 1000 gives about
// 0.1, raised to 1. At or below kMinNoisePower the target is 1 whatever the SNR.
float IntelligibilityEnhancer::TargetRatio(float snr, float noise_power) {
  if (noise_power <= kMinNoisePower) return kMinRatio;
  const float target = 16.f / std::sqrt(snr) - 0.4f;
  return std::min(kMaxRatio, std::max(kMinRatio, target));
}

void IntelligibilityEnhancer::SetNoiseEstimate(std::vector<float>* estimate) {
  if (!enabled_) return;
  const std::vector<float>& noise = *estimate;
  TAVRO_CHECK_EQ(noise.size(), num_noise_bins_);
  // A full queue drops the newest estimate: the render side has not caught up.
  noise_queue_.Insert(estimate);
}

void IntelligibilityEnhancer::ProcessRenderAudio(float* const* audio, int sample_rate_hz,
                                                 size_t num_channels) {
  if (!enabled_) return;
  if (sample_rate_hz != sample_rate_hz_) {
    Trace::Add(kTraceError, kTraceAudioProcessing, -1,
               "Error in Intelligibility Enhancement, sample_rate_hz_(%d) != sample_rate_hz(%d)",
               sample_rate_hz_, sample_rate_hz);
  }
  if (num_channels != num_render_channels_) {
    Trace::Add(kTraceError, kTraceAudioProcessing, -1,
               "Error in Intelligibility Enhancement, num_render_channels_(%d) != "
               "num_channels(%d)",
               static_cast<int>(num_render_channels_), static_cast<int>(num_channels));
  }
  // A chunk of another layout would be read with the wrong lengths: leave it and the state be.
  if (sample_rate_hz != sample_rate_hz_ || num_channels != num_render_channels_) return;

  while (noise_queue_.Remove(&noise_buffer_)) noise_power_.Step(noise_buffer_.data());

  FloatS16ToS16(audio[0], chunk_length_, audio_s16_.data());
  // No loudness hint: the detector keeps its silence floor.
  vad_.ProcessChunk(audio_s16_.data(), chunk_length_, sample_rate_hz_, 0.0);
  if (vad_.last_voice_probability() > kVoiceProbabilityThreshold) {
    chunks_since_voice_ = 0;
  } else if (chunks_since_voice_ < kSpeechHangoverChunks) {
    // The count stops at 10. After a voiced chunk the next nine unvoiced ones (90 ms) still count
    // as speech and the tenth does not, which bridges short gaps between words.
    ++chunks_since_voice_;
  }
  is_speech_ = chunks_since_voice_ < kSpeechHangoverChunks;

  // Must follow the update of is_speech_, which OnSpectrum reads while this call runs.
  render_mangler_->FeedChunk(audio, audio);
}

// Until OnSpectrum first runs, the ratio is the 2 given in the constructor. This runs whether or
// not enabled_ is set.
void IntelligibilityEnhancer::CompressFullBand(int16_t* samples, int count) {
  compressor_.Process(samples, count);
}

void IntelligibilityEnhancer::OnSpectrum(const std::complex<float>* const* in_block,
                                         size_t num_in_channels, size_t frames,
                                         size_t num_out_channels,
                                         std::complex<float>* const* out_block) {
  (void)num_in_channels;
  (void)num_out_channels;
  (void)out_block;  // analysis only
  TAVRO_CHECK_EQ(freqs_, frames);
  // Pauses leave clear_power_ frozen, so silence does not pull the speech level down.
  if (is_speech_) clear_power_.Step(in_block[0]);

  float clear = 0.f;
  for (float p : clear_power_.power()) clear += p;
  float noise = 0.f;
  const std::vector<float>& noise_power = noise_power_.power();
  // Estimates with fewer bins than the spectrum count what they have.
  const size_t noise_bins = std::min(freqs_, noise_power.size());
  for (size_t i = 0; i < noise_bins; ++i) noise += noise_power[i];

  // With an SNR of 10 and a new quotient of 20 the result is 0.92 * 10 + 0.08 * 20 = 10.8. The
  // epsilon avoids a division by zero before the first noise estimate.
  snr_ = kSnrSmoothing * snr_ + kSnrUpdateWeight * clear / (noise + kFloatEpsilon);
  // Without noise the quotient can be huge; the cap lets the average fall again soon once noise
  // arrives.
  if (snr_ > kMaxSnr) snr_ = kMaxSnr;
  const float target = TargetRatio(snr_, noise);
  // Moves 0.8 percent of the way per block, so the ratio changes gradually: from 1 towards a
  // target of 8 the first step gives 1.056.
  compression_ratio_ = kRatioSmoothing * compression_ratio_ + (1.f - kRatioSmoothing) * target;
  compression_ratio_ = std::min(kMaxRatio, std::max(kMinRatio, compression_ratio_));
  compressor_.SetCompressionRatio(compression_ratio_);
}

}  // namespace TavroRTC
