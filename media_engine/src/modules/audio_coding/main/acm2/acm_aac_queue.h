// The AAC send codecs' input queue: packet frames (960 or 1920 samples per channel) go in,
// whole access units (1024 or 2048) come out. Its storage is sized once, at encoder
// initialisation, for one access unit plus one packet frame of every channel, the most it can
// hold between two reads.
#pragma once

#include <cstdint>
#include <vector>

#include "modules/audio_coding/codecs/aac/interface/aac_interface.h"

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

// Queues one packet frame and, once a whole access unit is queued, encodes that unit into
// bitstream through pcm (room for one unit). The bytes written, 0 while the unit still fills, or
// -1 when the frame does not fit or the encoder fails.
inline int16_t QueueAndEncodeAacUnit(AacSampleQueue* queue, int16_t* pcm,
                                     TavroRtcAacEncInst* encoder, const int16_t* frame,
                                     size_t frame_samples, size_t unit_samples, int16_t max_bytes,
                                     uint8_t* bitstream) {
  if (pcm == nullptr || !queue->Write(frame, frame_samples)) return -1;
  if (queue->size() < unit_samples) return 0;
  queue->Read(pcm, unit_samples);
  const int16_t n =
      TavroRtcFDKAAC_Encode(encoder, pcm, static_cast<int16_t>(unit_samples), max_bytes, bitstream);
  return n < 0 ? -1 : n;
}

}  // namespace acm2
}  // namespace TavroRTC
