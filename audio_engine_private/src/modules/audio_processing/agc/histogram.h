// Loudness histogram of the gain control's level analyser: short-time RMS values weighted by
// their speech probability in 77 logarithmic bins, optionally over a sliding window of the last
// N updates that also drops short high-probability bursts (transients) once they end.
//
// One analyser owns each histogram and uses it from one thread at a time.
#ifndef MODULES_AUDIO_PROCESSING_AGC_HISTOGRAM_H_
#define MODULES_AUDIO_PROCESSING_AGC_HISTOGRAM_H_

#include <stdint.h>

#include <memory>

namespace TavroRTC {

class Histogram {
 public:
  // Unwindowed: every update stays.
  static Histogram* Create();
  // Windowed over the last `window_size` updates; null for a negative size, and 0 acts as
  // unwindowed.
  static Histogram* Create(int window_size);
  ~Histogram();

  // Adds one RMS value with its speech probability (0..1).
  void Update(double rms, double activity_probability);
  // Clears the counts; the window length stays.
  void Reset();
  // Probability-weighted mean of the bin centres; the first centre when nothing was counted.
  double MeanRms() const;
  // Sum of the counted probabilities.
  double TotalActivity() const;
  int32_t num_updates() const { return update_count_; }

  // Loudness conversions of the analyser.
  static double LinearToLoudness(double rms);
  static double LoudnessToDb(double loudness);
  static double DbfsToLoudness(double dbfs);

  static constexpr int kNumBins = 77;

  // Exposed for the tests.
  int64_t bin_activity_q10(int bin) const { return bin_activity_q10_[bin]; }
  int64_t total_activity_q10() const { return total_activity_q10_; }
  static int BinIndexOf(double rms);

 private:
  Histogram();
  explicit Histogram(int window_size);

  void RemoveOldestEntryAndUpdate();
  void RemoveTransient();
  void AddNewestEntryAndUpdate(int activity_prob_q10, int hist_index);

  int32_t update_count_ = 0;
  int64_t total_activity_q10_ = 0;
  int64_t bin_activity_q10_[kNumBins] = {};
  std::unique_ptr<int32_t[]> activity_ring_;
  std::unique_ptr<int32_t[]> bin_index_ring_;
  int32_t ring_position_ = 0;
  int32_t ring_full_ = 0;
  const int32_t len_circular_buffer_;
  int32_t len_high_activity_ = 0;
};

}  // namespace TavroRTC

#endif  // MODULES_AUDIO_PROCESSING_AGC_HISTOGRAM_H_
