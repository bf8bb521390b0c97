// Byte ring of 16-bit PCM through which a user of the media engine injects its own audio
// (pushAudioFrame / pushRecordAudioFrame) and the engine's audio paths read fixed-size frames.
//
// The buffer holds at most `capacity` bytes; a push that does not fit overwrites the oldest
// bytes unless noOverwrite is set. The first read after the format is set keeps only the newest
// 100 ms, so injected audio starts with a bounded latency.
//
// Threads: producers (the user's thread) and consumers (the engine's audio threads) meet only
// under the buffer's recursive lock.
//
// The playout-side buffer is process-wide: the first type-0 push with a frame creates it, a
// type-0 push of null deletes it. Readers take a shared reference (PlayoutAudioBufferEx), so a
// delete never frees a buffer that a reader still uses.
#pragma once

#include <cstdint>
#include <memory>

#include "IMediaFrameObserver.h"
#include "chat_engine/media_engine_globals.h"
#include "system_wrappers/interface/critical_section_wrapper.h"

namespace TavroRTC {

class CAudioBufferEx : public tavro::media::ExternalAudioFrameBuffer {
 public:
  using Frame = tavro::media::IAudioFrameObserver::AudioFrame;

  static constexpr uint32_t kDefaultCapacity = 0x20000;      // 131072 bytes
  static constexpr int kMaxSamplesPerChannel = 3840;         // what one engine frame may hold
  static constexpr int kBytesPerSample = 2;

  CAudioBufferEx();
  virtual ~CAudioBufferEx();

  CAudioBufferEx(const CAudioBufferEx&) = delete;
  CAudioBufferEx& operator=(const CAudioBufferEx&) = delete;

  // Drops all content and allocates n bytes.
  void setCapacity(uint32_t n);
  // 0 when channels is 1 or 2 and the rate is set (not -1); else -1 and the buffer refuses
  // pushes.
  int setFormat(int channels, int sampleRate);
  // 0 written; -10 without a format; -1 for a frame not in the buffer's format (channels,
  // 2 bytes per sample, 1..3840 samples per channel, a buffer) or, with noOverwrite, when it
  // does not fit.
  int pushAudioFrame(const Frame& frame, bool noOverwrite) override;
  // 0 and the frame's buffer filled; -1 when fewer bytes are buffered (frame untouched) or when
  // the frame exceeds the capacity (which then grows to twice the frame and the frame is
  // zero-filled).
  int getAudioFrame(Frame& frame);
  // Keeps only the newest 100 ms of a configured buffer: a send that starts reads from now.
  void trimToLatency();

  uint32_t capacity() const;
  uint32_t available() const;
  uint64_t totalRead() const;
  uint64_t totalWritten() const;

 private:
  void TrimToLatencyLocked();

  std::unique_ptr<uint8_t[]> storage_;
  uint32_t capacity_ = 0;
  // Offsets into the storage; a read position at the very end counts as the start.
  uint32_t readPos_ = 0;
  uint32_t writePos_ = 0;
  // Bytes read and written since the last resize; written - read is what is buffered.
  uint64_t totalRead_ = 0;
  uint64_t totalWritten_ = 0;
  std::unique_ptr<CriticalSectionWrapper> lock_;
  int channels_ = -1;
  int sampleRate_ = -1;
  bool configured_ = false;
  bool latencyTrimmed_ = false;
};

// The playout-side buffer, or null; the reference keeps it alive while it is used.
std::shared_ptr<CAudioBufferEx> PlayoutAudioBufferEx();
// A type-0 push: a frame goes into the playout-side buffer, created with the default capacity on
// first use; null deletes the buffer (0, also when none exists).
int PushPlayoutAudioFrame(const CAudioBufferEx::Frame* frame, bool noOverwrite);

}  // namespace TavroRTC
