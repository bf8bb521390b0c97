// Ring buffer of doubles with a running sum, so that the mean of the stored values costs
// nothing. The pitch-based voice-activity estimator keeps its voicing probabilities in one and
// uses the mean as its prior. Single-threaded; the creator owns and deletes it.
#ifndef MODULES_AUDIO_PROCESSING_VAD_RING_MEAN_BUFFER_H_
#define MODULES_AUDIO_PROCESSING_VAD_RING_MEAN_BUFFER_H_

#include <memory>

namespace tavro_apm {

class RingMeanBuffer {
 public:
  // Null for size <= 0.
  static std::unique_ptr<RingMeanBuffer> Create(int size);
  ~RingMeanBuffer();
  RingMeanBuffer(const RingMeanBuffer&) = delete;
  RingMeanBuffer& operator=(const RingMeanBuffer&) = delete;

  void Reset();
  void Insert(double value);
  // sum / size when full, sum / count while filling, 0 when empty.
  double Mean() const;
  // The value at the write index when full (the next to leave), else the first value.
  double Oldest() const;
  // Number of stored values.
  int Level() const;
  // age 0 is the newest. 0, or -1 for an age outside the stored values.
  int Get(int age, double* out) const;
  int Set(int age, double value);
  // Clears a burst of at most `width` values at or above `threshold` that ends with the newest
  // value (see the .cpp); 0, or -1 when an access fails.
  int SuppressShortPeak(int width, double threshold);

 private:
  explicit RingMeanBuffer(int size);
  // Array position of a value `age` inserts old, or -1.
  int PositionOf(int age) const;

  double* values_;
  int index_ = 0;
  bool full_ = false;
  int size_;
  double sum_ = 0.0;
};

}  // namespace tavro_apm

#endif  // MODULES_AUDIO_PROCESSING_VAD_RING_MEAN_BUFFER_H_
