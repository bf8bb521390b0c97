// Converts 10 ms blocks of interleaved 16-bit audio between two rates, keeping the channel
// count; one sinc resampler per channel, fed block by block. Equal rates copy. The output of a
// rate change starts late by the resampler's kernel (a few ms of silence at the start).
// Not thread-safe: its owner locks around it.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace TavroRTC {

class SincResampler;

class FrameResampler {
 public:
  FrameResampler();
  ~FrameResampler();
  FrameResampler(const FrameResampler&) = delete;
  FrameResampler& operator=(const FrameResampler&) = delete;

  // 0, or -1 for rates outside 8000..192000 or channels outside 1..2. A repeat of the current
  // format keeps the resampler's state.
  int Initialize(int sourceRate, int destinationRate, int channels);
  // One 10 ms block (sourceRate / 100 x channels values) into destination; the values written
  // (destinationRate / 100 x channels), or -1 for a wrong length or too small a destination.
  int Resample(const int16_t* source, int sourceLength, int16_t* destination,
               int destinationCapacity);

 private:
  class Channel;
  int sourceRate_ = 0;
  int destinationRate_ = 0;
  int channels_ = 0;
  std::vector<std::unique_ptr<Channel>> resamplers_;
};

}  // namespace TavroRTC
