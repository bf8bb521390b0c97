#include "common_audio/audio_ring_buffer.h"

#include "common_audio/ring_buffer.h"
#include "system_wrappers/interface/checks.h"

namespace TavroRTC {

AudioRingBuffer::AudioRingBuffer(size_t channels, size_t max_frames) {
  buffers_.reserve(channels);
  for (size_t i = 0; i < channels; ++i) {
    RingBuffer* buffer = TavroRtc_CreateBuffer(max_frames, sizeof(float));
    TAVRO_CHECK(buffer != nullptr);
    TavroRtc_InitBuffer(buffer);
    buffers_.push_back(buffer);
  }
}

AudioRingBuffer::~AudioRingBuffer() {
  for (RingBuffer* buffer : buffers_) TavroRtc_FreeBuffer(buffer);
}

void AudioRingBuffer::Write(const float* const* data, size_t channels, size_t frames) {
  TAVRO_CHECK_EQ(buffers_.size(), channels);
  for (size_t i = 0; i < channels; ++i) {
    const size_t written = TavroRtc_WriteBuffer(buffers_[i], data[i], frames);
    TAVRO_CHECK_EQ(written, frames);
  }
}

void AudioRingBuffer::Read(float* const* data, size_t channels, size_t frames) {
  TAVRO_CHECK_EQ(buffers_.size(), channels);
  for (size_t i = 0; i < channels; ++i) {
    const size_t read = TavroRtc_ReadBuffer(buffers_[i], nullptr, data[i], frames);
    TAVRO_CHECK_EQ(read, frames);
  }
}

size_t AudioRingBuffer::ReadableFrames() const {
  return buffers_.empty() ? 0 : TavroRtc_available_read(buffers_[0]);
}

size_t AudioRingBuffer::WritableFrames() const {
  return buffers_.empty() ? 0 : TavroRtc_available_space(buffers_[0]);
}

void AudioRingBuffer::MoveReadForward(size_t frames) {
  for (RingBuffer* buffer : buffers_) {
    const size_t moved =
        static_cast<size_t>(TavroRtc_MoveReadPosition(buffer, static_cast<int>(frames)));
    TAVRO_CHECK_EQ(moved, frames);
  }
}

void AudioRingBuffer::MoveReadBackward(size_t frames) {
  for (RingBuffer* buffer : buffers_) {
    const size_t moved =
        static_cast<size_t>(-TavroRtc_MoveReadPosition(buffer, -static_cast<int>(frames)));
    TAVRO_CHECK_EQ(moved, frames);
  }
}

}  // namespace TavroRTC
