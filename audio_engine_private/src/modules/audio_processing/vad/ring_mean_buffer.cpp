/*
 * Keeps a circular array and a running sum in step so that the mean needs no loop. Insert and Set
 * adjust the sum by what enters and leaves, and the other methods rely on that sum, the write
 * index and the full flag agreeing. PositionOf turns an age into an array position for Get and
 * Set, and SuppressShortPeak works through those two.
 */
#include "modules/audio_processing/vad/ring_mean_buffer.h"

#include <new>

namespace tavro_apm {

std::unique_ptr<RingMeanBuffer> RingMeanBuffer::Create(int size) {
  if (size <= 0) {
    return nullptr;
  }
  return std::unique_ptr<RingMeanBuffer>(new RingMeanBuffer(size));
}

RingMeanBuffer::RingMeanBuffer(int size) : values_(new double[size]()), size_(size) {}

RingMeanBuffer::~RingMeanBuffer() { delete[] values_; }

void RingMeanBuffer::Reset() {
  index_ = 0;
  full_ = false;
  sum_ = 0.0;
}

void RingMeanBuffer::Insert(double value) {
  // Once full, the slot at the write index holds the oldest value, so it must leave the sum before
  // being overwritten.
  if (full_) {
    sum_ -= values_[index_];
  }
  sum_ += value;
  values_[index_] = value;
  ++index_;
  if (index_ == size_) {
    index_ = 0;
    full_ = true;
  }
}

double RingMeanBuffer::Mean() const {
  if (full_) {
    return sum_ / size_;
  }
  return index_ > 0 ? sum_ / index_ : 0.0;
}

double RingMeanBuffer::Oldest() const { return full_ ? values_[index_] : values_[0]; }

int RingMeanBuffer::Level() const { return full_ ? size_ : index_; }

int RingMeanBuffer::PositionOf(int age) const {
  if (age < 0 || age >= size_ || (!full_ && age >= index_)) {
    return -1;
  }
  // Ages reaching past position 0 wrap: with size 3 and index 1, age 0 is position 0 and age 1 is
  // 1 + 3 - 1 - 1 = 2.
  return age >= index_ ? index_ + size_ - age - 1 : index_ - age - 1;
}

int RingMeanBuffer::Get(int age, double* out) const {
  const int pos = PositionOf(age);
  if (pos < 0) {
    return -1;
  }
  *out = values_[pos];
  return 0;
}

int RingMeanBuffer::Set(int age, double value) {
  const int pos = PositionOf(age);
  if (pos < 0) {
    return -1;
  }
  sum_ += value - values_[pos];
  values_[pos] = value;
  return 0;
}

int RingMeanBuffer::SuppressShortPeak(int width, double threshold) {
  // The search reaches age width + 1, which needs width + 2 stored values.
  if (!full_ && index_ < width + 2) {
    return 0;
  }
  double newest = 0.0;
  if (Get(0, &newest) < 0) {
    return -1;
  }
  if (!(newest < threshold)) {
    return 0;
  }
  if (Set(0, 0.0) < 0) {
    return -1;
  }
  // Searching from the oldest age finds the longest run to clear.
  for (int n = width + 1; n >= 1; --n) {
    double value = 0.0;
    if (Get(n, &value) < 0) {
      return -1;
    }
    if (value < threshold) {
      for (int age = n; age >= 1; --age) {
        if (Set(age, 0.0) < 0) {
          return -1;
        }
      }
      break;
    }
  }
  return 0;
}

}  // namespace tavro_apm
