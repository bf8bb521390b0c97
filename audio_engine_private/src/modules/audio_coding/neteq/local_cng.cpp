/*
 * Learns the power spectrum of the background in decoded audio and plays back random-phase noise
 * with that spectrum. Update feeds samples through the input rings to Analyze, which maintains the
 * estimate current_ points at; FillCng and AddToExpand go through GenerateIfReady to Generate,
 * which reads that pointer and tops up the output rings. Both sides share fs_, so the rate of the
 * latest Update also decides how noise is synthesised. Init has to succeed before audio is fed.
 */
#include "modules/audio_coding/neteq/local_cng.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common_audio/signal_processing/include/signal_processing_library.h"
#include "modules/audio_coding/neteq/dsp_helper.h"
#include "modules/audio_processing/aec/aec_rdft.h"

namespace TavroRTC {

namespace {

const double kPi = 3.14159265358979323846;
const size_t kInputRingLength = 224;
// Holds the largest request plus one block: Generate adds 64 samples only while fewer than the
// target are stored, so the fill peaks at 639 + 64 = 703.
const size_t kOutputRingLength = 704;

// Clamps before the cast, because converting an out-of-range float to int16_t is undefined; values
// in range are truncated towards zero.
int16_t SaturateToInt16(float value) {
  if (value >= 32767.f) return 32767;
  if (value <= -32768.f) return -32768;
  return static_cast<int16_t>(value);
}

}  // namespace

LocalCng::LocalCng() {
  std::memset(analysis_low_, 0, sizeof(analysis_low_));
  std::memset(analysis_high_, 0, sizeof(analysis_high_));
  std::memset(psd_, 0, sizeof(psd_));
  std::memset(overlap_, 0, sizeof(overlap_));
  for (int k = 0; k < kBins; ++k) {
    // The tracked minimum starts far too high so that it can fall onto the real background, while
    // the startup estimate begins low and climbs, keeping early noise quiet.
    noise_[k] = 100000.f;
    initial_noise_[k] = 100.f;
  }
  current_ = initial_noise_;
  for (int n = 0; n < kFftLength; ++n) {
    // Applied at synthesis only. Where two blocks overlap, the squared weights add up to 1 (0.707
    // and 0.707 at n = 32 and 96), so independent random-phase blocks sum to constant power.
    window_[n] = static_cast<float>(std::sin(kPi * n / kFftLength));
  }
  std::memset(band_low_, 0, sizeof(band_low_));
  std::memset(band_high_, 0, sizeof(band_high_));
  std::memset(analysis_state1_, 0, sizeof(analysis_state1_));
  std::memset(analysis_state2_, 0, sizeof(analysis_state2_));
  std::memset(synthesis_state1_, 0, sizeof(synthesis_state1_));
  std::memset(synthesis_state2_, 0, sizeof(synthesis_state2_));
  std::memset(noise_buffer_, 0, sizeof(noise_buffer_));
}

LocalCng::~LocalCng() { FreeBuffers(); }

void LocalCng::FreeBuffers() {
  TavroRtc_FreeBuffer(input_low_);
  TavroRtc_FreeBuffer(input_high_);
  TavroRtc_FreeBuffer(output_low_);
  TavroRtc_FreeBuffer(output_high_);
  // Cleared so that a repeated Init, or the destructor after a failed one, does not free the same
  // rings twice.
  input_low_ = input_high_ = output_low_ = output_high_ = nullptr;
}

int LocalCng::Init() {
  FreeBuffers();
  input_low_ = TavroRtc_CreateBuffer(kInputRingLength, sizeof(int16_t));
  input_high_ = TavroRtc_CreateBuffer(kInputRingLength, sizeof(int16_t));
  output_low_ = TavroRtc_CreateBuffer(kOutputRingLength, sizeof(int16_t));
  output_high_ = TavroRtc_CreateBuffer(kOutputRingLength, sizeof(int16_t));
  if (input_low_ == nullptr || input_high_ == nullptr || output_low_ == nullptr ||
      output_high_ == nullptr) {
    FreeBuffers();
    return -1;
  }
  std::memset(analysis_low_, 0, sizeof(analysis_low_));
  std::memset(analysis_high_, 0, sizeof(analysis_high_));
  std::memset(overlap_, 0, sizeof(overlap_));
  std::memset(psd_, 0, sizeof(psd_));
  for (int k = 0; k < kBins; ++k) {
    noise_[k] = 100000.f;
    initial_noise_[k] = 100.f;
  }
  current_ = initial_noise_;
  frame_count_ = 0;
  noise_frames_ = 0;
  seed_ = 777;
  int result = TavroRtc_InitBuffer(input_low_);
  result += TavroRtc_InitBuffer(input_high_);
  result += TavroRtc_InitBuffer(output_low_);
  result += TavroRtc_InitBuffer(output_high_);
  aec_rdft_init();
  first_ = true;
  gain_ = 16384;
  return result;
}

// Keeps the learned spectrum and any synthesised samples still in the output rings; only the
// cross-fade and the fade-out gain start over.
void LocalCng::Reset() {
  first_ = true;
  gain_ = 16384;
}

int LocalCng::Update(const int16_t* signal, int length, int fs) {
  if (!enabled_) return 0;
  if (signal == nullptr) return -1;
  if (fs != fs_) {
    fs_ = fs;
    fs_mult_ = fs / 8000;
  }
  if (fs_ < 32000) {
    // Only whole 80-sample chunks are analysed; a remainder is dropped, so 200 samples give two
    // chunks and lose 40.
    const int16_t chunks = static_cast<int16_t>(length / kFeedChunk);
    for (int i = 0; i < chunks; ++i) FeedBlock(&signal[i * kFeedChunk], nullptr);
    return 0;
  }
  if (fs_ > 32000) return 0;  // not analysed at 48 kHz
  if (length < 320) return -1;
  // The lower band of the first 10 ms.
  TavroRtcSpl_AnalysisQMF(signal, band_low_, band_high_, analysis_state1_, analysis_state2_);
  FeedBlock(band_low_, band_high_);
  FeedBlock(&band_low_[kFeedChunk], &band_high_[kFeedChunk]);
  return 0;
}

// Chunks of 80 do not line up with blocks of 64, so the ring carries the rest over: four chunks
// make five blocks. The upper band is written first because Analyze reads both rings in the same
// pass.
void LocalCng::FeedBlock(const int16_t* lower, const int16_t* upper) {
  TavroRtc_WriteBuffer(input_low_, lower, kFeedChunk);
  if (fs_ == 32000 && upper != nullptr) TavroRtc_WriteBuffer(input_high_, upper, kFeedChunk);
  while (TavroRtc_available_read(input_low_) > static_cast<size_t>(kBlock - 1)) Analyze();
}

void LocalCng::Analyze() {
  int16_t block[kBlock];
  if (fs_ == 32000) {
    const size_t read = TavroRtc_ReadBuffer(input_high_, nullptr, block, kBlock);
    for (int i = 0; i < kBlock; ++i) {
      analysis_high_[kBlock + i] = i < static_cast<int>(read) ? block[i] : 0.f;
    }
  }
  // New samples fill the second half; the first half still holds the previous block, moved there
  // at the end of the last pass.
  const size_t read = TavroRtc_ReadBuffer(input_low_, nullptr, block, kBlock);
  for (int i = 0; i < kBlock; ++i) {
    analysis_low_[kBlock + i] = i < static_cast<int>(read) ? block[i] : 0.f;
  }

  float fft[kFftLength];
  std::memcpy(fft, analysis_low_, sizeof(fft));
  aec_rdft_forward_128(fft);
  float real[kBins];
  float imag[kBins];
  // The transform packs its result: entry 0 is the real DC bin, entry 1 the real Nyquist bin, and
  // pairs of real and imaginary parts follow.
  real[0] = fft[0];
  imag[0] = 0.f;
  real[kBins - 1] = fft[1];
  imag[kBins - 1] = 0.f;
  for (int k = 1; k < kBins - 1; ++k) {
    real[k] = fft[2 * k];
    imag[k] = fft[2 * k + 1];
  }

  // Smoothing by the detector's class: slow during speech, fast while the noise is new.
  float weight, memory, tracking, rise;
  // The rise factor sets how fast the floor can climb: it doubles in about 3500 blocks during
  // speech, 14 while the noise is new and 350 afterwards. Only non-speech blocks advance
  // noise_frames_.
  if (mode_ < 1) {
    weight = 0.1f, memory = 0.9f, tracking = 0.1f, rise = 1.0002f;
  } else if (noise_frames_ < 100) {
    ++noise_frames_;
    weight = 0.6f, memory = 0.4f, tracking = 0.05f, rise = 1.05f;
  } else {
    weight = 0.24f, memory = 0.76f, tracking = 0.1f, rise = 1.002f;
  }
  for (int k = 0; k < kBins; ++k) {
    psd_[k] = psd_[k] * memory + (real[k] * real[k] + imag[k] * imag[k]) * weight;
  }
  if (frame_count_ > 50) {
    // Minimum statistics: follow the smoothed spectrum down quickly, drift up slowly.
    for (int k = 0; k < kBins; ++k) {
      if (psd_[k] < noise_[k]) {
        // With a tracking of 0.1, a floor of 100000 over a smoothed power of 1000 drops to about
        // 10900 in one block.
        noise_[k] = ((1.f - tracking) * psd_[k] + tracking * noise_[k]) * 1.0002f;
      } else {
        noise_[k] *= rise;
      }
    }
  }
  // About four seconds at each of 8, 16 and 32 kHz, since the blocks at 32 kHz hold lower-band
  // samples at 16 kHz: 1000 * 64 / 16000 = 4.
  const int startup_blocks = fs_ == 32000 ? 1000 : 500 * fs_mult_;
  if (frame_count_ < startup_blocks) {
    for (int k = 0; k < kBins; ++k) {
      if (initial_noise_[k] < noise_[k]) {
        // Creeps upwards by a thousandth of the gap, from 100 to 199.9 in the first block, but
        // takes over a lower floor at once.
        initial_noise_[k] = 0.999f * initial_noise_[k] + 0.001f * noise_[k];
      } else {
        initial_noise_[k] = noise_[k];
      }
    }
    current_ = initial_noise_;
  } else {
    current_ = noise_;
  }
  if (frame_count_ < 2000) ++frame_count_;
  std::memcpy(analysis_low_, &analysis_low_[kBlock], kBlock * sizeof(float));
  std::memcpy(analysis_high_, &analysis_high_[kBlock], kBlock * sizeof(float));
}

void LocalCng::NoiseSpectrum(float* real, float* imag) {
  int16_t random[kBlock];
  TavroRtcSpl_RandUArray(random, kBlock, &seed_);
  real[0] = 0.f;
  imag[0] = 0.f;
  for (int k = 1; k < kBins; ++k) {
    // Maps 0..32767 to one turn, so 8192 is a quarter turn. The seed advances with every call,
    // which keeps successive blocks different.
    const double phase = 2.0 * kPi * (random[k - 1] / 32768.0);
    const double magnitude = std::sqrt(static_cast<double>(current_[k]));
    real[k] = static_cast<float>(magnitude * std::cos(phase));
    imag[k] = static_cast<float>(-magnitude * std::sin(phase));
  }
}

void LocalCng::Generate(int16_t* output, int length) {
  if (!enabled_ || fs_ > 32000 || fs_ < 8000 || output_low_ == nullptr) {
    std::memset(output, 0, sizeof(int16_t) * static_cast<size_t>(std::max(length, 0)));
    return;
  }
  const int block = fs_ / 100;
  // Rounds up to whole 10 ms units: 100 samples at 8 kHz become 160. What is not read stays in the
  // ring for the next call.
  int target = block * ((length + block - 1) / block);
  if (fs_ == 32000) target /= 2;  // lower-band samples

  while (TavroRtc_available_read(output_low_) < static_cast<size_t>(target)) {
    float real[kBins];
    float imag[kBins];
    NoiseSpectrum(real, imag);
    float x[kFftLength];
    x[0] = real[0];
    x[1] = real[kBins - 1];
    for (int k = 1; k < kBins - 1; ++k) {
      x[2 * k] = real[k];
      // Cancels the minus sign from NoiseSpectrum, so the packed entry is magnitude * sin(phase).
      x[2 * k + 1] = -imag[k];
    }
    aec_rdft_inverse_128(x);
    int16_t samples[kBlock];
    for (int i = 0; i < kBlock; ++i) {
      // The inverse transform is unscaled; 2 / 128 = 1 / 64 restores the amplitude.
      const float y = x[i] * (1.f / 64.f) * window_[i] + overlap_[i];
      samples[i] = SaturateToInt16(y);
      overlap_[i] = x[kBlock + i] * (1.f / 64.f) * window_[kBlock + i];
    }
    // A full ring accepts nothing, and without this exit the loop would not end.
    if (TavroRtc_WriteBuffer(output_low_, samples, kBlock) == 0) break;
    if (fs_ == 32000) {
      // The noise has no upper band.
      const int16_t zeros[kBlock] = {0};
      TavroRtc_WriteBuffer(output_high_, zeros, kBlock);
    }
  }

  if (fs_ < 32000) {
    const size_t read = TavroRtc_ReadBuffer(output_low_, nullptr, output, length);
    if (read < static_cast<size_t>(length)) {
      std::memset(&output[read], 0, sizeof(int16_t) * (length - read));
    }
    return;
  }
  int written = 0;
  while (written < length) {
    int16_t low[160] = {0};
    int16_t high[160] = {0};
    TavroRtc_ReadBuffer(output_low_, nullptr, low, 160);
    TavroRtc_ReadBuffer(output_high_, nullptr, high, 160);
    int16_t joined[320];
    TavroRtcSpl_SynthesisQMF(low, high, joined, synthesis_state1_, synthesis_state2_);
    // Each round joins 320 samples, so a request for 330 takes two rounds and uses 10 samples of
    // the second.
    const int take = std::min(320, length - written);
    std::memcpy(&output[written], joined, sizeof(int16_t) * static_cast<size_t>(take));
    written += take;
  }
}

void LocalCng::GenerateIfReady(int16_t* output, int length) {
  // At 16 kHz this asks for 50 analysed blocks (200 ms), of which 10 are non-speech; until then
  // the result is silence.
  if (frame_count_ < 25 * fs_mult_ || noise_frames_ < 5 * fs_mult_) {
    // Not enough of the background observed yet.
    std::memset(output, 0, sizeof(int16_t) * static_cast<size_t>(std::max(length, 0)));
    return;
  }
  Generate(output, length);
}

void LocalCng::FadeNoise(int16_t* noise, int length) {
  // The Q14 gain falls by 4, 3 or 1 per sample at 8, 16 or 32 kHz, reaching zero after 4096, 5462
  // or 16384 samples. It persists across calls until Reset or Init.
  const int step = std::max(5 - fs_mult_, 1);
  int gain = gain_;
  for (int i = 0; i < length; ++i) {
    noise[i] = static_cast<int16_t>((noise[i] * gain + 8192) >> 14);
    gain = std::max(gain - step, 0);
  }
  gain_ = static_cast<int16_t>(gain);
}

int LocalCng::FillCng(size_t length, size_t overlap, AudioMultiVector* output,
                      SyncBuffer* sync_buffer) {
  if (output == nullptr || sync_buffer == nullptr) return -1;
  const size_t n = first_ ? length + overlap : length;
  output->AssertSize(n);
  AudioVector& channel = (*output)[0];
  if (n <= static_cast<size_t>(kMaxRequest)) {
    GenerateIfReady(noise_buffer_, static_cast<int>(n));
    channel.OverwriteAt(noise_buffer_, n, 0);
  } else {
    for (size_t i = 0; i < n; ++i) channel[i] = 0;
  }
  if (fade_) FadeNoise(&channel[0], static_cast<int>(n));

  if (first_ && overlap > 0) {
    // Fade the end of the sync buffer into the noise.
    const int rate = fs_ > 32000 ? 48000 : fs_;
    DspHelper::OverlapWindows windows = DspHelper::Windows(rate);
    AudioVector& sync = sync_buffer->Channel(0);
    const size_t count = std::min(overlap, sync.Size());
    const size_t start = sync.Size() - count;
    // The rate's windows span 5 samples per 8 kHz; a longer overlap (the pre-emptive path asks
    // for up to four times that) would run them past zero and wrap. Such an overlap gets the
    // same linear cross-fade stretched over its whole length.
    if (count > static_cast<size_t>(5 * (rate / 8000))) {
      // The two weights add up to 32768 at every sample. For 20 samples the step is 1560: the old
      // audio falls from 31208 to 1568 while the noise rises from 1560 to 31200.
      const int16_t step = static_cast<int16_t>(32768 / (count + 1));
      windows = {static_cast<int16_t>(32768 - step), static_cast<int16_t>(-step), step, step};
    }
    int16_t mute = windows.mute_start;
    int16_t unmute = windows.unmute_start;
    for (size_t i = 0; i < count; ++i) {
      sync[start + i] =
          static_cast<int16_t>((sync[start + i] * mute + channel[i] * unmute + 16384) >> 15);
      mute = static_cast<int16_t>(mute + windows.mute_increment);
      unmute = static_cast<int16_t>(unmute + windows.unmute_increment);
    }
    // These samples are already blended into the sync buffer, so leaving them here would play them
    // twice.
    output->PopFront(overlap);
  }
  first_ = false;
  if (output->Size() > n) output->PopBack(output->Size() - n);
  return 0;
}

int LocalCng::AddToExpand(size_t length, size_t overlap, AudioMultiVector* output,
                          SyncBuffer* sync_buffer) {
  if (output == nullptr || sync_buffer == nullptr) return -1;
  output->AssertSize(length);
  // A longer period is not silenced as in FillCng; its samples beyond the cap simply get no noise
  // added.
  const size_t n = std::min(first_ ? length + overlap : length, static_cast<size_t>(kMaxRequest));
  GenerateIfReady(noise_buffer_, static_cast<int>(n));
  if (fade_) FadeNoise(noise_buffer_, static_cast<int>(n));
  AudioVector& channel = (*output)[0];
  // The first call generates the overlap too but drops it: with length 160 and overlap 10, noise
  // samples 10 to 169 land on output samples 0 to 159.
  const size_t skip = first_ ? std::min(overlap, n) : 0;
  for (size_t i = skip; i < n && i - skip < channel.Size(); ++i) {
    channel[i - skip] = static_cast<int16_t>(channel[i - skip] + noise_buffer_[i]);
  }
  first_ = false;
  return 0;
}

}  // namespace TavroRTC
