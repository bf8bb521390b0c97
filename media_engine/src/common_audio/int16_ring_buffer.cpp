/*
 * Both modes share size_ and read_index_, while write_index_ places samples only in ring mode.
 * Append picks the mode's routine and makes room before it copies; Read and Consume check the
 * count and then leave the bookkeeping to Advance. The mode never changes, so only one of the two
 * storage pointers is ever set.
 */
#include "common_audio/int16_ring_buffer.h"

#include <cstring>

#include "system_wrappers/interface/checks.h"

namespace TavroRTC {

const uint32_t Int16RingBuffer::kGrowthMargin;

Int16RingBuffer::Int16RingBuffer(uint32_t capacity, bool ring_mode)
    : capacity_(capacity), ring_mode_(ring_mode) {
  // A zero capacity still allocates one element, but capacity_ stays 0, so the first non-empty
  // append grows the storage.
  int16_t* storage = new int16_t[capacity > 0 ? capacity : 1];
  if (ring_mode_) {
    ring_storage_ = storage;
  } else {
    linear_storage_ = storage;
  }
}

Int16RingBuffer::~Int16RingBuffer() {
  delete[] ring_storage_;
  delete[] linear_storage_;
}

void Int16RingBuffer::Append(const int16_t* src, uint32_t count) {
  if (ring_mode_) {
    AppendRing(src, count);
  } else {
    AppendLinear(src, count);
  }
}

void Int16RingBuffer::AppendRing(const int16_t* src, uint32_t count) {
  // The sum is taken in 64 bits so that it cannot wrap before the capacity comparison.
  const uint64_t needed = static_cast<uint64_t>(size_) + count;
  if (needed > capacity_) {
    // Grow geometrically, or to the need plus a margin when doubling is not enough.
    const uint64_t doubled = 2 * static_cast<uint64_t>(capacity_);
    const uint64_t with_margin = needed + kGrowthMargin;
    // A full ring of 480 that takes 160 more needs 640; 1600 with the margin beats 960, so it
    // grows to 1600. A full ring of 4800 doubles to 9600 instead.
    const uint64_t new_capacity = with_margin < doubled ? doubled : with_margin;
    TAVRO_CHECK_LE(new_capacity, 0xFFFFFFFFu);
    int16_t* grown = new int16_t[new_capacity];
    // The stored samples in order: from the read position to the end, then the wrapped part.
    const uint32_t first = capacity_ - read_index_ < size_ ? capacity_ - read_index_ : size_;
    if (first > 0) memcpy(grown, ring_storage_ + read_index_, first * sizeof(int16_t));
    if (size_ > first) memcpy(grown + first, ring_storage_, (size_ - first) * sizeof(int16_t));
    delete[] ring_storage_;
    ring_storage_ = grown;
    capacity_ = static_cast<uint32_t>(new_capacity);
    read_index_ = 0;
    // Growth has unwrapped the samples to the front, so writing continues right behind them.
    write_index_ = size_;
  }
  // Copy at the write position, splitting at the end of the storage.
  const uint32_t first = capacity_ - write_index_ < count ? capacity_ - write_index_ : count;
  // With capacity 1000, write index 900 and 250 samples, 100 go to the end and 150 to the start,
  // leaving the write index at 150.
  if (first > 0) memcpy(ring_storage_ + write_index_, src, first * sizeof(int16_t));
  if (count > first) memcpy(ring_storage_, src + first, (count - first) * sizeof(int16_t));
  size_ += count;
  write_index_ += count;
  // One subtraction is enough, because count never exceeds the capacity here.
  if (write_index_ >= capacity_) write_index_ -= capacity_;
}

void Int16RingBuffer::AppendLinear(const int16_t* src, uint32_t count) {
  const uint64_t needed = static_cast<uint64_t>(size_) + count;
  if (needed > capacity_) {
    // Twice the need, not twice the old capacity: 300 stored plus 200 new gives 1000.
    const uint64_t new_capacity = 2 * needed;
    TAVRO_CHECK_LE(new_capacity, 0xFFFFFFFFu);
    int16_t* grown = new int16_t[new_capacity];
    if (size_ > 0) memcpy(grown, linear_storage_ + read_index_, size_ * sizeof(int16_t));
    delete[] linear_storage_;
    linear_storage_ = grown;
    capacity_ = static_cast<uint32_t>(new_capacity);
  } else if (read_index_ != 0 && size_ > 0) {
    // The old and new ranges may overlap, hence memmove. This shift, like a reallocation,
    // invalidates what an earlier Data() pointer referred to.
    memmove(linear_storage_, linear_storage_ + read_index_, size_ * sizeof(int16_t));
  }
  if (count > 0) memcpy(linear_storage_ + size_, src, count * sizeof(int16_t));
  size_ += count;
  read_index_ = 0;
}

void Int16RingBuffer::Read(int16_t* dst, int count) {
  TAVRO_CHECK_GE(count, 0);
  const uint32_t n = static_cast<uint32_t>(count);
  TAVRO_CHECK_LE(n, size_);
  if (ring_mode_) {
    const uint32_t first = capacity_ - read_index_ < n ? capacity_ - read_index_ : n;
    if (first > 0) memcpy(dst, ring_storage_ + read_index_, first * sizeof(int16_t));
    if (n > first) memcpy(dst + first, ring_storage_, (n - first) * sizeof(int16_t));
  } else if (n > 0) {
    memcpy(dst, linear_storage_ + read_index_, n * sizeof(int16_t));
  }
  Advance(n);
}

void Int16RingBuffer::Consume(uint32_t count) {
  TAVRO_CHECK_LE(count, size_);
  Advance(count);
}

void Int16RingBuffer::Advance(uint32_t count) {
  size_ -= count;
  read_index_ += count;
  // In linear mode the read index just moves on; the next append brings it back to 0.
  if (ring_mode_ && read_index_ >= capacity_) read_index_ -= capacity_;
}

void Int16RingBuffer::Clear() {
  size_ = 0;
  read_index_ = 0;
  write_index_ = 0;
}

const int16_t* Int16RingBuffer::Data() const {
  // In ring mode only the samples up to the end of the storage are contiguous from here.
  return ring_mode_ ? ring_storage_ + read_index_ : linear_storage_ + read_index_;
}

}  // namespace TavroRTC
