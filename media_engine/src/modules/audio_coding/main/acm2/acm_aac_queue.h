// The AAC send codecs' input queue: packet frames (960 or 1920 samples per channel) go in,
// whole access units (1024 or 2048) come out. Its storage is sized once, at encoder
// initialisation, for one access unit plus one packet frame of every channel, the most it can
// hold between two reads.
#pragma once

#include <cstdint>
#include <vector>

namespace TavroRTC {
namespace acm2 {

class AacSampleQueue {
 public:
  void Reset(size_t capacity) {
    buffer_.assign(capacity, 0);
    read_ = 0;
    size_ = 0;
  }
  void Clear() {
    read_ = 0;
    size_ = 0;
  }
  size_t size() const { return size_; }
  // False (nothing written) when the samples do not fit.
  bool Write(const int16_t* samples, size_t count) {
    if (count > buffer_.size() - size_) return false;
    for (size_t i = 0; i < count; ++i) buffer_[(read_ + size_ + i) % buffer_.size()] = samples[i];
    size_ += count;
    return true;
  }
  // False (nothing read) when fewer than count samples are queued.
  bool Read(int16_t* out, size_t count) {
    if (count > size_) return false;
    for (size_t i = 0; i < count; ++i) out[i] = buffer_[(read_ + i) % buffer_.size()];
    read_ = (read_ + count) % buffer_.size();
    size_ -= count;
    return true;
  }

 private:
  std::vector<int16_t> buffer_;
  size_t read_ = 0;
  size_t size_ = 0;
};

}  // namespace acm2
}  // namespace TavroRTC
