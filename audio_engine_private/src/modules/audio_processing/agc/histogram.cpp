/*
 * Accumulates speech probability, not plain counts, into loudness bins and derives a mean level
 * from them. In windowed use, Update first subtracts the entry about to be overwritten, then
 * stores the new weight and bin in two parallel rings so that they can be taken back later. Bins
 * and total change together, which lets MeanRms divide one by the other.
 */
#include "modules/audio_processing/agc/histogram.h"

#include <limits.h>

#include <cmath>

#include "modules/audio_processing/agc/histogram_tables.h"

namespace TavroRTC {

namespace {

constexpr double kHistLogDomainStepSizeInverse = 5.81954605750359;
constexpr double kHistLogDomainOffset = 2.57752062648587;
constexpr double kHistLoudnessScale = 5.8195460575138;
constexpr double kHistDbPerLoudness = 8.6858896380803;
constexpr int kLowActivityThresholdQ10 = 204;  // about 0.2: no speech
constexpr int kTransientWidthThreshold = 7;     // high-probability runs up to 7 are transients

}  // namespace

Histogram* Histogram::Create() { return new Histogram(); }

Histogram* Histogram::Create(int window_size) {
  if (window_size < 0) return nullptr;
  return new Histogram(window_size);
}

Histogram::Histogram() : len_circular_buffer_(0) {}

Histogram::Histogram(int window_size)
    : activity_ring_(window_size > 0 ? new int32_t[window_size] : nullptr),
      bin_index_ring_(window_size > 0 ? new int32_t[window_size] : nullptr),
      len_circular_buffer_(window_size) {}

Histogram::~Histogram() = default;

void Histogram::Update(double rms, double activity_probability) {
  if (len_circular_buffer_ > 0) RemoveOldestEntryAndUpdate();
  const int bin = BinIndexOf(rms);
  // Q10 weight, rounded down: 0.5 becomes 512, and 0.2 becomes 204, which AddNewestEntryAndUpdate
  // still treats as no speech.
  const int weight =
      static_cast<int16_t>(static_cast<int>(std::floor(activity_probability * 1024)));
  AddNewestEntryAndUpdate(weight, bin);
}

void Histogram::RemoveOldestEntryAndUpdate() {
  // Before the ring has wrapped, the slot at ring_position_ holds no counted entry, and new rings
  // start uninitialised.
  if (!ring_full_) return;
  const int oldest = ring_position_;
  bin_activity_q10_[bin_index_ring_[oldest]] -= activity_ring_[oldest];
  total_activity_q10_ -= activity_ring_[oldest];
}

void Histogram::RemoveTransient() {
  // Walks back from the newest entry over the burst. Each weight is cleared in the ring too, or it
  // would be subtracted again when its slot becomes the oldest.
  int index = ring_position_ > 0 ? ring_position_ - 1 : len_circular_buffer_ - 1;
  while (len_high_activity_ > 0) {
    bin_activity_q10_[bin_index_ring_[index]] -= activity_ring_[index];
    total_activity_q10_ -= activity_ring_[index];
    activity_ring_[index] = 0;
    index = index > 0 ? index - 1 : len_circular_buffer_ - 1;
    len_high_activity_--;
  }
}

void Histogram::AddNewestEntryAndUpdate(int activity_prob_q10, int hist_index) {
  if (len_circular_buffer_ > 0) {
    if (activity_prob_q10 <= kLowActivityThresholdQ10) {
      activity_prob_q10 = 0;
      // A short burst that ended: take it out.
      if (len_high_activity_ <= kTransientWidthThreshold) RemoveTransient();
      len_high_activity_ = 0;
    } else if (len_high_activity_ <= kTransientWidthThreshold) {
      // Stops at 8, which marks the run as too long for a transient: a run of 7 is removed when it
      // ends, one of 8 stays.
      len_high_activity_++;
    }
    activity_ring_[ring_position_] = activity_prob_q10;
    bin_index_ring_[ring_position_] = hist_index;
    ring_position_++;
    if (ring_position_ >= len_circular_buffer_) {
      ring_position_ = 0;
      ring_full_ = 1;
    }
  }
  if (update_count_ < INT_MAX) update_count_++;
  bin_activity_q10_[hist_index] += activity_prob_q10;
  total_activity_q10_ += activity_prob_q10;
}

void Histogram::Reset() {
  for (int64_t& b : bin_activity_q10_) b = 0;
  total_activity_q10_ = 0;
  update_count_ = 0;
  // The rings keep their old contents; with ring_full_ cleared, a slot is rewritten before it is
  // read.
  ring_position_ = 0;
  ring_full_ = 0;
  len_high_activity_ = 0;
}

int Histogram::BinIndexOf(double rms) {
  if (rms <= kBinCenters[0]) return 0;
  if (rms >= kBinCenters[kNumBins - 1]) return kNumBins - 1;
  // For rms 100 this gives j = 41. The centres 41 and 42 are about 87.2 and 103.5, their midpoint
  // is 95.3, so the result is 42.
  const int j = static_cast<int>(
      std::floor((std::log(rms) + kHistLogDomainOffset) * kHistLogDomainStepSizeInverse));
  // The step and the log rounding may put j one off at a bin edge; it is checked below.
  const int lower = j < 0 ? 0 : (j > kNumBins - 2 ? kNumBins - 2 : j);
  return rms > 0.5 * (kBinCenters[lower] + kBinCenters[lower + 1]) ? lower + 1
                                                                                     : lower;
}

double Histogram::MeanRms() const {
  if (total_activity_q10_ <= 0) return kBinCenters[0];
  const double q = 1.0 / static_cast<double>(total_activity_q10_);
  double mean = 0.0;
  for (int i = 0; i < kNumBins; ++i) {
    mean += (static_cast<double>(bin_activity_q10_[i]) * q) * kBinCenters[i];
  }
  return mean;
}

double Histogram::TotalActivity() const {
  return std::ldexp(static_cast<double>(total_activity_q10_), -10);
}

double Histogram::LinearToLoudness(double rms) {
  // The logarithm of zero is not finite; -15 is the loudness of the first bin centre.
  if (rms == 0) return -15.0;
  return kHistLoudnessScale * std::log(rms);
}

double Histogram::LoudnessToDb(double loudness) {
  return loudness * kHistDbPerLoudness / kHistLoudnessScale;
}

double Histogram::DbfsToLoudness(double dbfs) {
  // The offset puts -90 dBFS at loudness 0, an rms of 1; 0 dBFS gives about 60.3.
  return (dbfs + 90) * kHistLoudnessScale / kHistDbPerLoudness;
}

}  // namespace TavroRTC
