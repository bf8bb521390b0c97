// Multi-channel FIFO of float samples, one ring buffer per channel; used by the blocker to
// collect and overlap blocks. Writes beyond the free space and reads or moves beyond what is
// available are programming errors and end the process.
#pragma once

#include <cstddef>
#include <vector>

struct RingBuffer;

namespace TavroRTC {

class AudioRingBuffer {
 public:
  AudioRingBuffer(size_t channels, size_t max_frames);
  ~AudioRingBuffer();

  AudioRingBuffer(const AudioRingBuffer&) = delete;
  AudioRingBuffer& operator=(const AudioRingBuffer&) = delete;

  // data holds one array per channel; channels must be this buffer's channel count.
  void Write(const float* const* data, size_t channels, size_t frames);
  void Read(float* const* data, size_t channels, size_t frames);

  size_t ReadableFrames() const;
  size_t WritableFrames() const;

  void MoveReadForward(size_t frames);
  // Steps back over frames already read, at most the free space.
  void MoveReadBackward(size_t frames);

 private:
  std::vector<RingBuffer*> buffers_;
};

}  // namespace TavroRTC
