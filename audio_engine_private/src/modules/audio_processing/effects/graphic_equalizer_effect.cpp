/*
 * Splits each chunk into bands with second-order allpass sections and rebuilds it from the
 * weighted bands. Process runs the bands in order over two work arrays: A carries the input with
 * the bands handled so far notched out, B the output gathered so far, and the last band writes the
 * result back to A. The sample rate selects the coefficient tables, and the user gains times the
 * table's compensation give the weights. Filter state persists between chunks, and one lock covers
 * settings and processing.
 */
#include "modules/audio_processing/effects/graphic_equalizer_effect.h"

#include <algorithm>
#include <cmath>

#include "common_audio/audio_util.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {

namespace {

// Allpass coefficients (multiples of 1/1024) and compensation factors, band 0 first.
const float kEq8kCoefficients[8] = {-0.9755859375f, -0.9521484375f, -0.90625f,   -0.8203125f,
                                    -0.66796875f,   -0.4140625f,    0.f,         0.267578125f};
const float kEq8kCompensation[8] = {1.9885765f,  -3.2857454f, 3.6611984f, -3.6824417f,
                                    3.4492574f,  -2.9512599f, 3.1465495f, -2.3261347f};
// This is the 8 kHz list with one lower band in front, and the 32 kHz list extends this one the
// same way. A coefficient fixes a band's centre as a fraction of the rate: 0 means a quarter of
// it, 2000 Hz at 8 kHz but 4000 Hz here.
const float kEq16kCoefficients[9] = {-0.98828125f, -0.9755859375f, -0.9521484375f,
                                     -0.90625f,     -0.8203125f,    -0.66796875f,
                                     -0.4140625f,   0.f,            0.267578125f};
const float kEq16kCompensation[9] = {1.8531741f,  -3.1596227f, 3.6889894f,
                                     -3.7678974f, 3.7087917f,  -3.4553101f,
                                     2.9524543f,  -3.1467681f, 2.3261886f};
const float kEq32kCoefficients[10] = {-0.994140625f, -0.98828125f, -0.9755859375f, -0.9521484375f,
                                      -0.90625f,     -0.8203125f,  -0.66796875f,   -0.4140625f,
                                      0.f,           0.267578125f};
const float kEq32kCompensation[10] = {1.9330411f,  -3.0789764f, 3.5382757f, -3.7965486f,
                                      3.7948928f,  -3.7153697f, 3.4568162f, -2.9527512f,
                                      3.1468225f,  -2.3262019f};

}  // namespace

GraphicEqualizerEffect::GraphicEqualizerEffect(const std::vector<int8_t>& gains_db,
                                               int sample_rate_hz)
    : lock_(CriticalSectionWrapper::Create()) {
  std::fill(gains_, gains_ + kMaxBands, 1.f);
  SelectTables(sample_rate_hz);
  for (size_t i = 0; i < gains_db.size() && i < static_cast<size_t>(kMaxBands); ++i) {
    gains_[i] = std::pow(10.f, gains_db[i] / 20.f);
  }
  UpdateEffectiveGains();
}

GraphicEqualizerEffect::~GraphicEqualizerEffect() {}

GraphicEqualizerEffect* GraphicEqualizerEffect::Create(const std::vector<int8_t>& gains_db,
                                                       int sample_rate_hz) {
  return new GraphicEqualizerEffect(gains_db, sample_rate_hz);
}

// Takes no lock itself; outside the constructor the caller holds it. An unsupported rate leaves
// the previous tables and band count in force.
bool GraphicEqualizerEffect::SelectTables(int sample_rate_hz) {
  switch (sample_rate_hz) {
    case 8000:
      num_bands_ = 8;
      coefficients_ = kEq8kCoefficients;
      compensation_ = kEq8kCompensation;
      return true;
    case 16000:
      num_bands_ = 9;
      coefficients_ = kEq16kCoefficients;
      compensation_ = kEq16kCompensation;
      return true;
    case 32000:
      num_bands_ = 10;
      coefficients_ = kEq32kCoefficients;
      compensation_ = kEq32kCompensation;
      return true;
    default:
      Trace::Add(kTraceError, kTraceAudioProcessing, -1,
                 "Graphic EQ module only handles 8k, 16k & 32k signal");
      return false;
  }
}

void GraphicEqualizerEffect::UpdateEffectiveGains() {
  for (int i = 0; i < kMaxBands; ++i) {
    // Compensation signs alternate, so odd bands get negative weights: 6 dB in band 1 at 8 kHz is
    // 1.995 * -3.286, about -6.56. Must be rerun after a change of gains or tables.
    effective_gains_[i] = i < num_bands_ ? gains_[i] * compensation_[i] : 0.f;
  }
}

void GraphicEqualizerEffect::SetGains(const std::vector<int8_t>& gains_db) {
  CriticalSectionScoped cs(lock_.get());
  // A short list leaves the remaining bands as they were. Gains past num_bands_ are kept too, and
  // take effect if a later rate has more bands.
  for (size_t i = 0; i < gains_db.size() && i < static_cast<size_t>(kMaxBands); ++i) {
    gains_[i] = std::pow(10.f, gains_db[i] / 20.f);
  }
  UpdateEffectiveGains();
}

int GraphicEqualizerEffect::SetEnable(bool enable) {
  CriticalSectionScoped cs(lock_.get());
  enabled_ = enable;
  return 0;
}

bool GraphicEqualizerEffect::IsEnabled() const {
  CriticalSectionScoped cs(lock_.get());
  return enabled_;
}

int GraphicEqualizerEffect::num_bands() const {
  CriticalSectionScoped cs(lock_.get());
  return num_bands_;
}

float GraphicEqualizerEffect::gain(int band) const {
  CriticalSectionScoped cs(lock_.get());
  return band >= 0 && band < kMaxBands ? gains_[band] : 0.f;
}

float GraphicEqualizerEffect::effective_gain(int band) const {
  CriticalSectionScoped cs(lock_.get());
  return band >= 0 && band < kMaxBands ? effective_gains_[band] : 0.f;
}

int GraphicEqualizerEffect::SetSampleRate(int sample_rate_hz) {
  CriticalSectionScoped cs(lock_.get());
  SelectTables(sample_rate_hz);
  // The state belongs to the old coefficients and rate, so every band restarts from silence.
  std::fill(state_, state_ + kMaxBands * 6, 0.f);
  std::fill(work_a_, work_a_ + kMaxChunk, 0.f);
  std::fill(work_b_, work_b_ + kMaxChunk, 0.f);
  UpdateEffectiveGains();
  return 1;
}

int GraphicEqualizerEffect::Process(int16_t* samples, int count) {
  CriticalSectionScoped cs(lock_.get());
  // At least two bands are needed: the first only starts B and the last only finishes it, so a
  // single band would never get its signal from B back into A.
  if (num_bands_ < 2 || samples == nullptr || count <= 0 || count > kMaxChunk) return 0;
  float* A = work_a_;
  float* B = work_b_;
  for (int i = 0; i < count; ++i) A[i] = S16ToFloat(samples[i]);

  for (int k = 0; k < num_bands_; ++k) {
    const float a = coefficients_[k];
    const float G = effective_gains_[k];
    float* s = &state_[6 * k];
    float s0 = s[0], s1 = s[1], s2 = s[2], s3 = s[3], s4 = s[4], s5 = s[5];
    if (k == 0) {
      for (int i = 0; i < count; ++i) {
        const float u = A[i] / 2;
        // Two first-order allpasses in series, where s0, s1 and s2 are the previous u, m and c.
        // Both lines need the old s1, so the state moves on only at the end of the loop body.
        const float m = a * (u - s1) + s0;
        const float c = a * (m - s2) + s1;
        // At the band's centre c is -u, so the sum cancels there; far from it c is close to u and
        // A passes on nearly unchanged.
        A[i] = u + c;
        // The difference does the opposite and keeps just the band, which G then weights.
        const float o = (c - u) / 2 * G;
        const float r = a * (o - s4) + s3;
        const float d = a * (r - s5) + s4;
        B[i] = d - o;
        s0 = u, s1 = m, s2 = c, s3 = o, s4 = r, s5 = d;
      }
    } else if (k < num_bands_ - 1) {
      for (int i = 0; i < count; ++i) {
        const float u = A[i] / 2;
        const float m = a * (u - s1) + s0;
        const float c = a * (m - s2) + s1;
        A[i] = u + c;
        const float v = B[i] / 2;
        const float o = (c - u) / 2 * G;
        // One allpass pair serves two purposes: v - o + d notches this band out of the earlier
        // output v and adds the newly weighted band, filtered a second time.
        const float t = o + v;
        const float r = a * (t - s4) + s3;
        const float d = a * (r - s5) + s4;
        B[i] = v - o + d;
        s0 = u, s1 = m, s2 = c, s3 = t, s4 = r, s5 = d;
      }
    } else {
      for (int i = 0; i < count; ++i) {
        const float v = B[i] / 2;
        const float u = A[i] / 2;
        const float r = a * (u - s1) + s0;
        const float e = a * (r - s2) + s1;
        const float t = (e - u) / 2 * G;
        const float x = t + v;
        const float y = a * (x - s4) + s3;
        const float d = a * (y - s5) + s4;
        // The output goes to A for the final conversion. What the notches left of the input is
        // dropped here, so the result consists of weighted bands alone.
        A[i] = v - t + d;
        s0 = u, s1 = r, s2 = e, s3 = x, s4 = y, s5 = d;
      }
    }
    // Written back so that the next chunk continues the filters without a break.
    s[0] = s0, s[1] = s1, s[2] = s2, s[3] = s3, s[4] = s4, s[5] = s5;
  }

  for (int i = 0; i < count; ++i) samples[i] = FloatToS16(A[i]);
  return 0;
}

}  // namespace TavroRTC
