// FIFO of 16-bit samples between producers and consumers that work in different block sizes.
// Two storage modes, chosen at construction:
//  - ring: the samples wrap around the storage; an append that does not fit grows it (to
//    twice the capacity, or to what is needed plus 960 samples when that is more), so nothing
//    is ever dropped;
//  - linear: after every append the samples start at the beginning of the storage, so that a
//    consumer can read them in place through Data() and then Consume() them.
// Not thread-safe: each owner locks around it.
#pragma once

#include <cstdint>

namespace TavroRTC {

class Int16RingBuffer {
 public:
  Int16RingBuffer(uint32_t capacity, bool ring_mode);
  ~Int16RingBuffer();

  Int16RingBuffer(const Int16RingBuffer&) = delete;
  Int16RingBuffer& operator=(const Int16RingBuffer&) = delete;

  void Append(const int16_t* src, uint32_t count);
  // Removes the count oldest samples into dst. Reading more than is stored is a programming
  // error (ask HasAtLeast first) and ends the process.
  void Read(int16_t* dst, int count);
  // Removes the count oldest samples without copying; same precondition as Read.
  void Consume(uint32_t count);
  // Empties the buffer; capacity and storage are kept.
  void Clear();
  bool HasAtLeast(uint32_t count) const { return size_ >= count; }
  // Linear mode: the oldest stored sample (the others follow it).
  const int16_t* Data() const;

  uint32_t size() const { return size_; }
  uint32_t capacity() const { return capacity_; }
  bool ring_mode() const { return ring_mode_; }

 private:
  // Extra room a growing ring takes beyond what is needed: 10 ms at 48 kHz stereo.
  static const uint32_t kGrowthMargin = 960;

  void AppendRing(const int16_t* src, uint32_t count);
  void AppendLinear(const int16_t* src, uint32_t count);
  void Advance(uint32_t count);

  uint32_t size_ = 0;
  uint32_t read_index_ = 0;
  uint32_t write_index_ = 0;
  uint32_t capacity_;
  int16_t* ring_storage_ = nullptr;
  int16_t* linear_storage_ = nullptr;
  bool ring_mode_;
};

}  // namespace TavroRTC
