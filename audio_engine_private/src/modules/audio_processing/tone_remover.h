// Finds steady tones in the capture signal and notches them out of channel 0's low band.
//
// Analyze takes one magnitude spectrum per chunk (the noise suppressor's noise estimate): a bin
// that is a dominant peak in each of the last 256 chunks (2.56 s) gets a cascade of two notch
// sections at its interpolated frequency, removed again after 256 chunks in which the bin never
// reached the presence level. Tones in harmonic relation for 256 chunks in a row add a fixed
// low-pass section and silence the upper bands of channel 0.
//
// Single-threaded: the processing module creates a new one at every initialisation and calls
// Analyze then Process once per capture chunk under its own lock.
#pragma once

#include <bitset>
#include <cstdint>
#include <map>
#include <vector>

namespace TavroRTC {

class AudioBuffer;
class AudioProcessingOwner;

class ToneRemover {
 public:
  // History depth in chunks.
  static constexpr int kHistoryChunks = 256;
  // Table key of the low-pass entry.
  static constexpr int kLowPassKey = 1023;

  explicit ToneRemover(AudioProcessingOwner* owner);
  ~ToneRemover();

  ToneRemover(const ToneRemover&) = delete;
  ToneRemover& operator=(const ToneRemover&) = delete;

  // spectrum: magnitudes in the noise suppressor's units; its length is fixed by the first call
  // (a later spectrum of another length is ignored). Always 0.
  int Analyze(const std::vector<float>& spectrum);
  // Filters channel 0's low band in place (at most 256 samples); always 0.
  int Process(AudioBuffer* audio);

  // Keys of the table: tone bins in ascending order, the low-pass entry last.
  std::vector<int> Keys() const;
  // Frequency the tone of bin key was first found at; 0 without such an entry.
  float ToneFrequency(int key) const;

 private:
  struct Section {
    float x2 = 0.f, x1 = 0.f, y2 = 0.f, y1 = 0.f;
  };
  // An entry's stored layout: frequency, the four coefficients and three spare slots held at
  // 1.0; the sections read only g, a1, a2 and b1.
  struct ToneFilter {
    float frequency = 0.f;
    float g = 1.f;
    float spare_gain0 = 1.f;
    float a1 = 0.f;
    float a2 = 0.f;
    float spare_gain1 = 1.f;
    float b1 = 0.f;
    float spare_gain2 = 1.f;
    std::vector<Section> sections;
  };
  typedef std::bitset<kHistoryChunks> History;

  static void DesignNotch(float frequency, ToneFilter* filter);
  bool HarmonicTones() const;

  AudioProcessingOwner* const owner_;
  int bins_ = 0;
  History harmonic_history_;
  std::vector<History> peak_history_;
  std::vector<History> presence_history_;
  int chunk_counter_ = 0;
  std::map<int, ToneFilter> tones_;
};

}  // namespace TavroRTC
