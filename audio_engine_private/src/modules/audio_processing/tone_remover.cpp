/*
 * Finds steady tones in spectra passed to Analyze and removes them from the low band in Process.
 * Analyze keeps a ring of recent verdicts for each bin and turns them into a map of filters, keyed
 * by bin, which Process then runs in cascade. When harmonically related tones persist, a low-pass
 * joins the map under its own key and the upper bands are silenced. Both methods share the map and
 * the filter histories without a lock here.
 */
#include "modules/audio_processing/tone_remover.h"

#include <algorithm>
#include <cmath>

#include "common_audio/audio_util.h"
#include "modules/audio_processing/audio_buffer.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {

namespace {

const double kTrPi = 3.14159265358979323846;
// Frequencies are computed for a 16 kHz spectrum whatever the capture rate.
const float kToneSampleRate = 16000.f;
// A tone must exceed 10000 to be found but only 5000 to be kept, so a level wavering between the
// two doesn't switch its notch on and off.
const float kPeakThreshold = 10000.f;
const float kPeakDominance = 5.0f;
const float kPresenceThreshold = 5000.f;
const float kNotchWidthDivisor = 15.f;
const float kRetuneDistanceHz = 5.0f;
const int kMaxBandSamples = 256;

// Second-order low-pass placed when harmonic tone series persist.
const float kLowPassG = 0.7300275f;
const float kLowPassA1 = 1.3847023f;
const float kLowPassA2 = 0.5471007f;
const float kLowPassB1 = 1.9929653f;

}  // namespace

ToneRemover::ToneRemover(AudioProcessingOwner* owner) : owner_(owner) { (void)owner_; }

ToneRemover::~ToneRemover() {}

// Puts the zeros on the unit circle at the tone, with a width of a fifteenth of its frequency. For
// 1000 Hz, v is 0.125 and the results are about g 0.987, b1 -1.848, a1 -1.824 and a2 0.974. The
// sections' histories aren't touched, so a running filter can be retuned without a restart.
void ToneRemover::DesignNotch(float frequency, ToneFilter* filter) {
  const float v = frequency / (kToneSampleRate / 2);
  const float w = v / kNotchWidthDivisor;
  const float g = static_cast<float>(1.0 / (std::tan(w * kTrPi / 2) + 1.0));
  const float c = static_cast<float>(std::cos(kTrPi * v));
  filter->g = g;
  filter->b1 = -2 * c;
  filter->a1 = -2 * g * c;
  filter->a2 = 2 * g - 1;
}

// Compares bin numbers with the map's first key and looks for a ratio within 0.1 of a whole
// number: 41 / 20 = 2.05 qualifies, 50 / 20 = 2.5 doesn't. The low-pass entry is skipped so that
// it can't keep itself alive.
bool ToneRemover::HarmonicTones() const {
  if (tones_.size() <= 1) return false;
  const int m = tones_.begin()->first;
  if (m <= 0 || m == kLowPassKey) return false;
  for (const auto& entry : tones_) {
    const int n = entry.first;
    if (n == m || n == kLowPassKey) continue;
    const double ratio = static_cast<double>(n) / m;
    const double q = std::floor(ratio + 0.5);
    if (std::fabs(ratio - q) < 0.1) return true;
  }
  return false;
}

// The first non-empty spectrum fixes the bin count. A later one of another size leaves the tones
// as they are, yet still takes a slot in the harmonic history.
int ToneRemover::Analyze(const std::vector<float>& spectrum) {
  if (peak_history_.empty()) {
    bins_ = static_cast<int>(spectrum.size());
    peak_history_.assign(bins_, History());
    presence_history_.assign(bins_, History());
  }
  chunk_counter_ %= kHistoryChunks;
  const int k = chunk_counter_;
  const bool usable = static_cast<int>(spectrum.size()) == bins_;

  if (usable && bins_ > 5) {
    const float* s = spectrum.data();
    // The bounds keep c + 2 inside the spectrum.
    for (int c = 3; c < bins_ - 2; ++c) {
      // Compared with the bin two above, not the direct neighbour, which a tone between two bins
      // also fills.
      peak_history_[c][k] = s[c] > kPeakThreshold && s[c] > kPeakDominance * s[c + 2];
      presence_history_[c][k] = s[c] > kPresenceThreshold;

      if (peak_history_[c].all() && s[c] > s[c - 1] && s[c] > s[c + 1]) {
        // Parabolic interpolation of the peak's position between the bins.
        const float d = s[c - 1] + s[c + 1] - 2 * s[c];
        // With 8000, 12000 and 10000 around bin 20, d is -6000 and p is 20.17. A nearly flat top
        // skips the division.
        const float p = std::fabs(d) < 1e-4f ? c : c - 0.5f * (s[c + 1] - s[c - 1]) / d;
        const float f = (kToneSampleRate / 2) * p / (bins_ - 1);
        auto it = tones_.find(c);
        if (it == tones_.end()) {
          Trace::Add(kTraceInfo, kTraceAudioProcessing, -1,
                     "[Tone] Tone signal found at frequency = %fHz", f);
          ToneFilter filter;
          filter.frequency = f;
          DesignNotch(f, &filter);
          // The notch runs twice in series, which deepens the cut.
          filter.sections.resize(2);
          tones_[c] = filter;
        } else if (std::fabs(it->second.frequency - f) > kRetuneDistanceHz) {
          DesignNotch(f, &it->second);
        }
      }
      // One slot above the presence threshold is enough to keep the notch.
      if (presence_history_[c].none()) {
        auto it = tones_.find(c);
        if (it != tones_.end()) {
          Trace::Add(kTraceInfo, kTraceAudioProcessing, -1,
                     "[Tone] Tone signal collapses at frequency = %fHz", it->second.frequency);
          tones_.erase(it);
        }
      }
    }
  }

  harmonic_history_[k] = HarmonicTones();
  if (harmonic_history_.all() && tones_.count(kLowPassKey) == 0) {
    Trace::Add(kTraceInfo, kTraceAudioProcessing, -1,
               "[Tone] Too many harmonic tones, lowpass filter kicks in");
    ToneFilter filter;
    filter.g = kLowPassG;
    filter.a1 = kLowPassA1;
    filter.a2 = kLowPassA2;
    filter.b1 = kLowPassB1;
    filter.sections.resize(1);
    tones_[kLowPassKey] = filter;
  }
  if (harmonic_history_.none() && tones_.count(kLowPassKey) != 0) {
    Trace::Add(kTraceInfo, kTraceAudioProcessing, -1, "[Tone] Lowpass filter released");
    tones_.erase(kLowPassKey);
  }
  ++chunk_counter_;
  return 0;
}

// Works on channel 0 and leaves bands longer than 256 samples unchanged.
int ToneRemover::Process(AudioBuffer* audio) {
  int16_t* low = audio->low_pass_split_data(0);
  const int n = audio->samples_per_split_channel();
  if (n > kMaxBandSamples) return 0;
  for (auto& entry : tones_) {
    ToneFilter& f = entry.second;
    // Each section filters what the previous one wrote back, already rounded to 16 bits, while its
    // own history keeps the unrounded output.
    for (Section& s : f.sections) {
      for (int i = 0; i < n; ++i) {
        const float x = low[i];
        const float y = f.g * (x + f.b1 * s.x1 + s.x2) - f.a1 * s.y1 - f.a2 * s.y2;
        // The older value must be shifted before the newer one is overwritten.
        s.x2 = s.x1;
        s.x1 = x;
        s.y2 = s.y1;
        s.y1 = y;
        low[i] = FloatS16ToS16(y);
      }
    }
  }
  if (harmonic_history_.all()) {
    Trace::Add(kTraceInfo, kTraceAudioProcessing, -1,
               "Harmonic tones detected, zeros high band components");
    int16_t* high = audio->high_pass_split_data(0);
    int16_t* extra = audio->extra_pass_split_data(0);
    // If a band pointer is the low band itself, zeroing it would wipe the samples just filtered.
    if (high != nullptr && high != low) std::fill(high, high + n, 0);
    if (extra != nullptr && extra != low) std::fill(extra, extra + n, 0);
  }
  return 0;
}

std::vector<int> ToneRemover::Keys() const {
  std::vector<int> keys;
  for (const auto& entry : tones_) keys.push_back(entry.first);
  return keys;
}

float ToneRemover::ToneFrequency(int key) const {
  auto it = tones_.find(key);
  return it == tones_.end() ? 0.f : it->second.frequency;
}

}  // namespace TavroRTC
