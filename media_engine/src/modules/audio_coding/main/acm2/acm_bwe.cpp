/*
 * Adds a synthetic 4-8 kHz band to speech that was decoded at 8 kHz. Upsample doubles the rate
 * first; BWE_Extention8k_16k then analyses the last two blocks, predicts a wideband envelope,
 * drives it with the mirrored narrowband residual and overlap-adds the result onto the previous
 * block. The helpers in bwe work on the arrays handed to them, while AcmBwe keeps filter memories,
 * overlap tail, smoothed gain and input history between calls. Blocks of one stream must therefore
 * go through one object, in order.
 */
#include "modules/audio_coding/main/acm2/acm_bwe.h"

#include <cmath>
#include <cstring>

#include "common_audio/rdft.h"
#include "system_wrappers/interface/checks.h"

namespace TavroRTC {
namespace acm2 {

namespace {

const int kHalf = kBweNumSamples / 2;

// 8th-order low-pass that removes the images of the zero-stuffed 8 kHz signal.
const float kUpB[9] = {0.028846f, 0.107017f, 0.245541f, 0.382656f, 0.443147f,
                       0.382656f, 0.245541f, 0.107017f, 0.028846f};
const float kUpA[9] = {1.0f,       -1.09233f,  2.734129f, -2.32196f, 2.568825f,
                       -1.557429f, 0.906226f, -0.318686f, 0.075319f};

// 6th-order high-pass that keeps the folded residual above 4 kHz.
const float kHpB[7] = {0.086202f, -0.231016f, 0.426522f, -0.496856f,
                       0.426522f, -0.231016f, 0.086202f};
const float kHpA[7] = {1.0f, 0.615793f, 1.971394f, 1.110457f, 1.239697f, 0.488525f, 0.230147f};

const float kMaxCoefficientSum = 40.0f;     // above it the narrowband filter is not trusted
const float kMinResidualNorm = 0.008f;      // below it the frame gets no high band
const float kMaxGain = 8.0f;
const float kMaxHighBand = 0.15f;           // a louder synthesis is taken as unstable
const float kMaxLevelRatio = 20.0f;
const float kBandwidthExpansion = 0.98f;

// Square root, because the window is applied twice, in AnalysisFrame and at the overlap-add; the
// product is a plain Hamming window, whose values 160 samples apart add to about 1.08. The window
// is symmetric, so half of it is stored.
struct WindowTable {
  float w[kHalf];
  WindowTable() {
    const double kPi = 3.14159265358979323846;
    for (int n = 0; n < kHalf; ++n) {
      w[n] = static_cast<float>(std::sqrt(0.54 - 0.46 * std::cos(2.0 * kPi * n / 319.0)));
    }
  }
};
const WindowTable& Table() {
  static const WindowTable table;
  return table;
}

// |X(k)| for k in [first, last] of a 128-point forward transform in rdft layout.
float InverseMagnitudeSum(const float* spectrum, int first, int last) {
  // spectrum is the transform of an LPC polynomial, so 1 / |X| is the envelope it describes; 1e-6
  // covers a zero bin. first must be at least 1 and last at most 63, because slots 0 and 1 hold
  // bins 0 and 64, both real.
  float sum = 0.0f;
  for (int k = first; k <= last; ++k) {
    const float re = spectrum[2 * k], im = spectrum[2 * k + 1];
    sum += 1.0f / (std::sqrt(re * re + im * im) + 1e-6f);
  }
  return sum;
}

}  // namespace

namespace bwe {

float Window(int n) { return n < kHalf ? Table().w[n] : Table().w[kBweNumSamples - 1 - n]; }

int16_t ToInt16(float v) {
  if (v >= 1.0f) return 32767;
  if (v <= -1.0f) return -32768;
  return static_cast<int16_t>(v > 0 ? v * 32767.0f + 0.5f : v * 32768.0f - 0.5f);
}

void AnalysisFrame(const int16_t previous[160], const int16_t current[160], float x[320]) {
  for (int n = 0; n < kHalf; ++n) {
    x[n] = ToFloat(previous[n]) * Window(n);
    x[kHalf + n] = ToFloat(current[n]) * Window(kHalf + n);
  }
}

void Autocorrelation(const float* x, int length, int order, float* r) {
  for (int lag = 0; lag <= order; ++lag) {
    float sum = 0.0f;
    for (int n = lag; n < length; ++n) sum += x[n] * x[n - lag];
    r[lag] = sum;
  }
}

// order may be at most kWbOrder, the size tmp is built for. Step i lifts the solution of order i -
// 1 to order i through the reflection k. For r = {1, 0.5, 0.25}, step 1 gives k = -0.5 and error
// 0.75, step 2 gives acc = 0.25 - 0.25 = 0, so a = {1, -0.5, 0}.
void LevinsonDurbin(const float* r, int order, float* a) {
  a[0] = 1.0f;
  for (int i = 1; i <= order; ++i) a[i] = 0.0f;
  if (r[0] <= 0.0f) return;
  float tmp[kWbOrder + 1];
  float error = r[0];
  for (int i = 1; i <= order; ++i) {
    float acc = r[i];
    for (int j = 1; j < i; ++j) acc += a[j] * r[i - j];
    const float k = -acc / error;
    for (int j = 1; j < i; ++j) tmp[j] = a[j] + k * a[i - j];
    for (int j = 1; j < i; ++j) a[j] = tmp[j];
    a[i] = k;
    error *= 1.0f - k * k;
    // A reflection of magnitude 1 (or rounding past it) ends the recursion: the rest stays 0.
    if (error <= 0.0f) break;
  }
}

// Each value builds on the earlier ones, so n must rise. With a = {1, -0.5, 0}, c[0] = 0.5 and
// c[1] = -(0.5 x -0.5) / 2 = 0.125.
void LpcToCepstrum(const float* a, int order, float* c) {
  for (int n = 1; n <= order; ++n) {
    float sum = 0.0f;
    for (int k = 1; k < n; ++k) sum += k * c[k - 1] * a[n - k];
    c[n - 1] = -a[n] - sum / n;
  }
}

void NarrowbandAnalysis(const float x[320], float previous_a[kNbOrder + 1],
                        float a[kNbOrder + 1], float c[kNbOrder]) {
  float r[kNbOrder + 1];
  Autocorrelation(x, kBweNumSamples, kNbOrder, r);
  LevinsonDurbin(r, kNbOrder, a);
  float sum = 0.0f;
  for (int k = 0; k <= kNbOrder; ++k) sum += std::fabs(a[k]);
  // The sum includes a[0] = 1. The cepstrum below is taken from whichever filter was kept, so a
  // and c stay a pair.
  if (sum > kMaxCoefficientSum) memcpy(a, previous_a, sizeof(float) * (kNbOrder + 1));
  memcpy(previous_a, a, sizeof(float) * (kNbOrder + 1));
  LpcToCepstrum(a, kNbOrder, c);
}

void CepstrumToLpc(const float c[kWbOrder], float b[kWbOrder + 1], size_t* fft_ip, float* fft_w) {
  float buffer[64] = {};
  for (int n = 1; n <= kWbOrder; ++n) buffer[n] = c[n - 1];
  TavroRtc_rdft(64, 1, buffer, fft_ip, fft_w);
  // log|H| -> |H|^2 on every bin, real; the inverse then gives the autocorrelation.
  buffer[0] = std::exp(2.0f * buffer[0]);
  // Slot 1 is the real value of bin 32, not an imaginary part, so it needs the exponential as
  // well.
  buffer[1] = std::exp(2.0f * buffer[1]);
  for (int k = 1; k < 32; ++k) {
    buffer[2 * k] = std::exp(2.0f * buffer[2 * k]);
    buffer[2 * k + 1] = 0.0f;
  }
  TavroRtc_rdft(64, -1, buffer, fft_ip, fft_w);
  // Undoes the factor 64 / 2 of a forward and inverse pair. An all-zero cepstrum gives 1 on each
  // bin, autocorrelation {1, 0, ...} and b = {1, 0, ...}.
  for (int n = 0; n <= kWbOrder; ++n) buffer[n] *= 1.0f / 32.0f;
  LevinsonDurbin(buffer, kWbOrder, b);
}

void MapCepstrum(const Network& net, const float nb[kNbOrder], float wb[kWbOrder]) {
  float in[kNbOrder];
  for (int i = 0; i < kNbOrder; ++i) {
    // Maps the training range to -1..1; a value outside it goes beyond, without clamping. 1e-6
    // prevents division by zero when min and max are equal.
    in[i] = 2.0f * (nb[i] - net.input_min[i]) / (net.input_max[i] - net.input_min[i] + 1e-6f) -
            1.0f;
  }
  float hidden[kHidden];
  for (int h = 0; h < kHidden; ++h) {
    float u = net.hidden_bias[h];
    for (int i = 0; i < kNbOrder; ++i) u += net.input_weights[h][i] * in[i];
    hidden[h] = 2.0f / (1.0f + std::exp(-2.0f * u)) - 1.0f;
  }
  for (int o = 0; o < kWbOrder; ++o) {
    float y = net.output_bias[o];
    for (int h = 0; h < kHidden; ++h) y += net.output_weights[o][h] * hidden[h];
    wb[o] = (y + 1.0f) * (net.output_max[o] - net.output_min[o] + 1e-6f) / 2.0f +
            net.output_min[o];
  }
}

}  // namespace bwe

AcmBwe::AcmBwe()
    : first_frame_(true),
      alpha_(1.0f),
      beta_(0.5f),
      smoothed_gain_(0.0f),
      gain_band_first_(4),
      gain_band_last_(25) {
  memset(up_x_, 0, sizeof(up_x_));
  memset(up_y_, 0, sizeof(up_y_));
  memset(delayed_input_, 0, sizeof(delayed_input_));
  memset(history_, 0, sizeof(history_));
  memset(overlap_tail_, 0, sizeof(overlap_tail_));
  memset(frame_, 0, sizeof(frame_));
  memset(residual_, 0, sizeof(residual_));
  memset(high_band_, 0, sizeof(high_band_));
  memset(residual_memory_, 0, sizeof(residual_memory_));
  memset(a_, 0, sizeof(a_));
  memset(previous_a_, 0, sizeof(previous_a_));
  // A lone leading 1 is a filter that passes its input unchanged, a usable fallback before the
  // first frame.
  a_[0] = previous_a_[0] = 1.0f;
  memset(nb_cepstrum_, 0, sizeof(nb_cepstrum_));
  memset(wb_cepstrum_, 0, sizeof(wb_cepstrum_));
  memset(b_, 0, sizeof(b_));
  memset(previous_b_, 0, sizeof(previous_b_));
  b_[0] = previous_b_[0] = 1.0f;
  memset(hp_x_, 0, sizeof(hp_x_));
  memset(hp_y_, 0, sizeof(hp_y_));
  memset(synthesis_memory_, 0, sizeof(synthesis_memory_));
  memset(fft_, 0, sizeof(fft_));
  // Both transform sizes build their tables now, so that no call does it later.
  ip64_[0] = 0;
  ip128_[0] = 0;
  float scratch[128] = {};
  TavroRtc_rdft(64, 1, scratch, ip64_, w64_);
  TavroRtc_rdft(128, 1, scratch, ip128_, w128_);
}

AcmBwe::~AcmBwe() {}

// out must not be in: two samples are written for each one read, so writes would overtake reads.
int AcmBwe::Upsample(const int16_t* in, int count, int16_t* out) {
  for (int i = 0; i < 2 * count; ++i) {
    // Zero stuffing with a gain of 2: s / 16384 then 0.
    const float x = (i % 2 == 0) ? in[i / 2] / 16384.0f : 0.0f;
    memmove(up_x_ + 1, up_x_, sizeof(float) * 8);
    up_x_[0] = x;
    float y = 0.0f;
    // The filter's gain at 0 Hz is about 0.99, so a constant 16384 goes in as 1, 0, 1, 0, averages
    // 0.5 and comes out near 16200.
    for (int k = 0; k < 9; ++k) y += kUpB[k] * up_x_[k];
    for (int k = 1; k < 9; ++k) y -= kUpA[k] * up_y_[k - 1];
    y /= kUpA[0];
    memmove(up_y_ + 1, up_y_, sizeof(float) * 7);
    up_y_[0] = y;
    out[i] = bwe::ToInt16(y);
  }
  return 2 * count;
}

int32_t AcmBwe::BWE_Extention8k_16k(int16_t* in, int16_t in_len, int16_t* out) {
  TAVRO_CHECK(in_len == kBweNumSamples / 2) << "in_len == kBweNumSamples/2";

  // 1. The frame: the previous block and this one, windowed.
  memcpy(history_ + kHalf, in, sizeof(int16_t) * kHalf);
  bwe::AnalysisFrame(history_, history_ + kHalf, frame_);

  // 2. Digital silence.
  bool silent = true;
  for (int n = 0; n < kBweNumSamples && silent; ++n) silent = frame_[n] == 0.0f;
  // The window has no zeros, so both blocks are zero here. history_ and delayed_input_ then
  // already hold what the next call needs, and the block due for output, the previous input, is
  // zero too.
  if (silent) {
    memset(out, 0, sizeof(int16_t) * kHalf);
    return 0;
  }

  // 3, 5. Narrowband envelope and its cepstrum.
  bwe::NarrowbandAnalysis(frame_, previous_a_, a_, nb_cepstrum_);

  // 4. Residual, continuing from the end of the previous frame.
  for (int n = 0; n < kBweNumSamples; ++n) {
    float e = 0.0f;
    for (int k = 0; k <= bwe::kNbOrder; ++k) {
      const int m = n - k;
      // m = -1 reads residual_memory_[11], the newest carried sample.
      e += a_[k] * (m >= 0 ? frame_[m] : residual_memory_[bwe::kNbOrder + m]);
    }
    residual_[n] = e;
  }
  memcpy(residual_memory_, frame_ + kBweNumSamples - bwe::kNbOrder, sizeof(residual_memory_));

  // 6, 7. Wideband envelope.
  bwe::MapCepstrum(bwe::kNetwork, nb_cepstrum_, wb_cepstrum_);
  bwe::CepstrumToLpc(wb_cepstrum_, b_, ip64_, w64_);

  // 8. Smoothing over frames, then bandwidth expansion.
  if (first_frame_) {
    memcpy(previous_b_, b_, sizeof(b_));
    first_frame_ = false;
  } else {
    // alpha_ is 1, set in the constructor and nowhere else, so this mix keeps b_ as it is.
    for (int k = 0; k <= bwe::kWbOrder; ++k) b_[k] = alpha_ * b_[k] + (1 - alpha_) * previous_b_[k];
    memcpy(previous_b_, b_, sizeof(b_));
  }
  // Scales b_[k] by 0.98^k (0.98, 0.9604, down to about 0.668 at k = 20), which pulls the poles of
  // 1 / B(z) inwards and widens its peaks. b_[0] stays 1.
  float expansion = 1.0f;
  for (int k = 1; k <= bwe::kWbOrder; ++k) {
    expansion *= kBandwidthExpansion;
    b_[k] *= expansion;
  }

  // 9. Gain: the wideband envelope levelled to the narrowband one over 500-3125 Hz.
  float energy = 0.0f;
  for (int n = 0; n < kBweNumSamples; ++n) energy += residual_[n] * residual_[n];
  // A weak residual leaves 0 here, which still passes through the smoothing: with beta_ = 0.5 a
  // smoothed gain of 2 goes to 1, then 0.5.
  float gain = 0.0f;
  if (std::sqrt(energy) > kMinResidualNorm) {
    // Zero-padding to 128 points samples A(z) every 125 Hz at 16 kHz, so bins 4 to 25 are 500 to
    // 3125 Hz.
    memset(fft_, 0, sizeof(fft_));
    memcpy(fft_, a_, sizeof(a_));
    TavroRtc_rdft(128, 1, fft_, ip128_, w128_);
    const float nb_sum = InverseMagnitudeSum(fft_, gain_band_first_, gain_band_last_);
    memset(fft_, 0, sizeof(fft_));
    memcpy(fft_, b_, sizeof(b_));
    TavroRtc_rdft(128, 1, fft_, ip128_, w128_);
    const float wb_sum = InverseMagnitudeSum(fft_, gain_band_first_, gain_band_last_);
    gain = nb_sum / (wb_sum + 1e-6f);
    // Mixing smoothed_gain_ with itself below leaves it unchanged, so an excessive ratio has no
    // effect.
    if (gain > kMaxGain) gain = smoothed_gain_;
  }
  smoothed_gain_ = beta_ * gain + (1 - beta_) * smoothed_gain_;

  // 10. Excitation: the residual folded about 4 kHz, high-passed and scaled.
  float excitation_sum = 0.0f;
  for (int n = 0; n < kBweNumSamples; ++n) {
    // Flipping the sign of every second sample moves a frequency f to 8000 - f: 1 kHz lands at 7
    // kHz.
    const float folded = (n % 2) ? -residual_[n] : residual_[n];
    memmove(hp_x_ + 1, hp_x_, sizeof(float) * 6);
    hp_x_[0] = folded;
    float v = 0.0f;
    for (int k = 0; k < 7; ++k) v += kHpB[k] * hp_x_[k];
    for (int k = 1; k < 7; ++k) v -= kHpA[k] * hp_y_[k - 1];
    v /= kHpA[0];
    memmove(hp_y_ + 1, hp_y_, sizeof(float) * 5);
    hp_y_[0] = v;
    residual_[n] = v * smoothed_gain_;  // the residual buffer now holds the excitation
    excitation_sum += std::fabs(residual_[n]);
  }

  // 11. Synthesis through 1 / B(z).
  bool unstable = false;
  float level_sum = 0.0f;
  for (int n = 0; n < kBweNumSamples; ++n) {
    float y = residual_[n];
    for (int k = 1; k <= bwe::kWbOrder; ++k) y -= b_[k] * synthesis_memory_[k - 1];
    y /= b_[0];
    memmove(synthesis_memory_ + 1, synthesis_memory_, sizeof(float) * (bwe::kWbOrder - 1));
    synthesis_memory_[0] = y;
    high_band_[n] = y;
    level_sum += std::fabs(y);
    // The finiteness test is needed because a NaN fails the comparison with kMaxHighBand.
    if (std::fabs(y) >= kMaxHighBand || !std::isfinite(y)) unstable = true;
  }
  // One such sample drops the whole frame. The memory is cleared too, or the recursion would carry
  // the value into the next frame; level_sum = 0 keeps the guard below from acting.
  if (unstable) {
    memset(high_band_, 0, sizeof(high_band_));
    memset(synthesis_memory_, 0, sizeof(synthesis_memory_));
    level_sum = 0.0f;
  }

  // 12. Level guard.
  const float ratio = level_sum / (excitation_sum + 1e-6f);
  if (ratio > kMaxLevelRatio) {
    // Brings the level to twice the excitation: a ratio of 25 is scaled by 0.08. The memory holds
    // unscaled outputs, so it is cleared.
    const float scale = 2.0f / ratio;
    for (int n = 0; n < kBweNumSamples; ++n) high_band_[n] *= scale;
    memset(synthesis_memory_, 0, sizeof(synthesis_memory_));
  }

  // 13. Overlap-add of the windowed high band onto the previous block's narrowband signal.
  for (int n = 0; n < kHalf; ++n) {
    // The first half of the frame is the previous block, so its high band belongs to
    // delayed_input_; hence the delay of one block. The tail is the previous frame's second half,
    // for the same 10 ms.
    const float h = high_band_[n] * bwe::Window(n) + overlap_tail_[n];
    const int32_t sum = static_cast<int32_t>(bwe::ToInt16(h)) + delayed_input_[n];
    out[n] = static_cast<int16_t>(sum > 32767 ? 32767 : (sum < -32768 ? -32768 : sum));
  }

  // 14. What the next call carries over.
  // (From the history's copy of the input: out may be the input buffer.)
  memcpy(delayed_input_, history_ + kHalf, sizeof(delayed_input_));
  // Must follow the loop above, which still reads the old tail.
  for (int n = 0; n < kHalf; ++n) overlap_tail_[n] = high_band_[kHalf + n] * bwe::Window(kHalf + n);
  memcpy(history_, history_ + kHalf, sizeof(int16_t) * kHalf);
  return 0;
}

}  // namespace acm2
}  // namespace TavroRTC
