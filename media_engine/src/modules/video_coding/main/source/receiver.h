// Wraps one jitter buffer with the timing and decides when a buffered frame goes to the
// decoder: inserts packets, picks the next frame, computes its render time, keeps the stream's
// delay within bounds, waits until the frame is due and hands it out.
//
// Threads: packets are inserted on the thread that delivers RTP video, frames are selected on
// the decoding thread, and the video receiver changes a dual receiver's state from either.
// crit_sect_ guards state_, max_video_delay_ms_, frames_handed_out_, complete_key_frames_ and
// last_complete_frame_timestamp_; the jitter buffer has its own lock. The waits (the jitter
// buffer's frame event, the render wait event) are made without either lock held.
// The owner destroys a receiver from any thread: destruction wakes a decoding thread waiting in
// a frame selection and returns once it has left.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "modules/video_coding/main/interface/event_factory.h"
#include "modules/video_coding/main/source/jitter_buffer.h"
#include "modules/video_coding/main/source/packet.h"
#include "modules/video_coding/main/source/timing.h"
#include "modules/video_coding/main/source/trace_id.h"

namespace TavroRTC {

class Clock;
class CriticalSectionWrapper;
class VCMEncodedFrame;

enum VCMReceiverState {
  kReceiving = 0,
  kPassive = 1,
  kWaitForPrimaryDecode = 2,
};

struct VCMFrameCount {
  uint32_t numKeyFrames;
  uint32_t numDeltaFrames;
};

class VCMReceiver {
 public:
  // InsertPacket results.
  static constexpr int32_t kOk = 0;
  static constexpr int32_t kFlushedNeedKeyFrame = 4;
  static constexpr int32_t kInsertError = -9;
  // NackList results.
  static constexpr int32_t kNackOk = 0;
  static constexpr int32_t kNackNeedMoreMemory = 1;
  static constexpr int32_t kNackKeyFrameRequest = 2;

  VCMReceiver(VCMTiming* timing, Clock* clock, EventFactory* eventFactory, int32_t vcmId,
              int32_t receiverId, bool master);
  ~VCMReceiver();
  VCMReceiver(const VCMReceiver&) = delete;
  VCMReceiver& operator=(const VCMReceiver&) = delete;

  void Reset();
  int32_t Initialize();
  void UpdateRtt(uint32_t rtt);
  int32_t InsertPacket(const VCMPacket& packet, uint16_t frameWidth, uint16_t frameHeight);
  // maxWaitTimeMs kVcmWaitForFrame (video_coding.h): sleep until a frame is ready, with no
  // deadline.
  // allowIncomplete false: only a complete frame is handed out, even when none came in time.
  VCMEncodedFrame* FrameForDecoding(uint16_t maxWaitTimeMs, int64_t& nextRenderTimeMs,
                                    bool renderTiming = true, VCMReceiver* dualReceiver = nullptr,
                                    bool allowIncomplete = true);
  // The feedback road's selection: complete frames only, the first one after a reset at once.
  // A frame due more than 50 ms later stays in the buffer: the call sleeps until it is due (or
  // for the wait allowed, when that is shorter) and returns null, and the next call hands it out.
  VCMEncodedFrame* FrameForFeedbackRoad(uint16_t maxWaitTimeMs, int64_t& nextRenderTimeMs);
  // Ends a frame selection's wait in progress, or the next one: once (InterruptDecodeWait, the
  // decode thread has other work) or for good (ReleaseDecodeWaits, the decode thread stops).
  void InterruptDecodeWait();
  void ReleaseDecodeWaits();
  // The next complete, continuous frame at once, whatever its render time; null when there is
  // none. For draining a buffer no decode thread reads any more.
  VCMEncodedFrame* CompleteFrameNow();
  void ReleaseFrame(VCMEncodedFrame* frame);
  void ReceiveStatistics(uint32_t* bitrate, uint32_t* framerate);
  void ReceivedFrameCount(VCMFrameCount* frameCount) const;
  uint32_t DiscardedPackets() const;
  // The jitter buffer's time (ms) of frames waiting behind one that cannot be decoded yet.
  int NonDecodableDurationMs();

  void SetNackMode(VCMNackMode nackMode, int lowRttNackThresholdMs, int highRttNackThresholdMs);
  void SetNackSettings(size_t maxNackListSize, int maxPacketAgeToNack, int maxIncompleteTimeMs);
  VCMNackMode NackMode() const;
  int32_t NackList(uint16_t* nackList, uint16_t size, uint16_t* nackListLength);

  bool DualDecoderCaughtUp(VCMEncodedFrame* dualFrame, VCMReceiver& dualReceiver) const;
  void CopyJitterBufferStateFromReceiver(const VCMReceiver& receiver);
  VCMReceiverState State() const;
  void UpdateState(VCMReceiverState newState);

  void SetDecodeErrorMode(VCMDecodeErrorMode decodeErrorMode);
  VCMDecodeErrorMode DecodeErrorMode() const;
  int SetMinReceiverDelay(int desiredDelayMs);
  int RenderBufferSizeMs();
  int32_t UpdateDelayHints(int32_t networkDelayMs, int32_t jitterMs);
  void SetH264ContinuityOverride(bool enable);
  void ReadAndClearFrameCounters(uint32_t* completeInsertions, uint32_t* droppedCompleteFrames);

  VCMJitterBuffer* jitter_buffer() { return &jitter_buffer_; }

 private:
  // Picks the next frame's timestamp and render time and applies the delay bounds; false
  // when none is due or the bounds flushed the buffer.
  bool SelectFrame(uint16_t maxWaitTimeMs, bool allowIncomplete, VCMReceiver* dualReceiver,
                   uint32_t* timestamp, int64_t* nowMs, int64_t* renderTimeMs);
  void UpdateState(const VCMEncodedFrame& frame);
  void FeedIncompleteFrameTiming(const VCMEncodedFrame* frame);
  int32_t TraceId() const { return VcmTraceId(vcm_id_, receiver_id_); }

  std::unique_ptr<CriticalSectionWrapper> crit_sect_;
  int32_t vcm_id_;
  Clock* clock_;
  int32_t receiver_id_;
  bool master_;
  VCMJitterBuffer jitter_buffer_;
  VCMTiming* timing_;
  std::unique_ptr<EventWrapper> render_wait_event_;
  VCMReceiverState state_;   // crit_sect_
  int max_video_delay_ms_;   // crit_sect_
  int frames_handed_out_;    // crit_sect_
  // Callers inside a frame selection: destruction wakes them and waits until they have left.
  std::atomic<int> waiters_;
  std::atomic<bool> destroying_;
  std::atomic<bool> waits_released_;
  int complete_key_frames_;                 // crit_sect_
  uint32_t last_complete_frame_timestamp_;  // crit_sect_
};

}  // namespace TavroRTC
