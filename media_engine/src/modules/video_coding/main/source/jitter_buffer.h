// Collects one remote stream's RTP video packets into frames, orders the frames by timestamp,
// decides which are complete and continuous enough to decode, hands them out one by one, keeps
// the list of missing sequence numbers to NACK and feeds the jitter estimator. Packets enter on
// the thread that delivers RTP video, frames leave on the decoding thread; one lock guards all.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "modules/video_coding/main/interface/event_factory.h"
#include "modules/video_coding/main/source/decoding_state.h"
#include "modules/video_coding/main/source/inter_frame_delay.h"
#include "modules/video_coding/main/source/jitter_buffer_common.h"
#include "modules/video_coding/main/source/jitter_estimator.h"
#include "modules/video_coding/main/source/trace_id.h"

namespace TavroRTC {

class Clock;
class CriticalSectionWrapper;
class EventWrapper;
class VCMEncodedFrame;
class VCMFrameBuffer;
class VCMPacket;

typedef std::list<VCMFrameBuffer*> UnorderedFrameList;

struct TimestampLessThan {
  bool operator()(uint32_t a, uint32_t b) const { return static_cast<int32_t>(a - b) < 0; }
};

struct SequenceNumberLessThan {
  bool operator()(uint16_t a, uint16_t b) const { return IsNewerSequenceNumber(b, a); }
};

// Frames by RTP timestamp in wrap order, one per timestamp.
class FrameList : public std::map<uint32_t, VCMFrameBuffer*, TimestampLessThan> {
 public:
  void InsertFrame(VCMFrameBuffer* frame);
  VCMFrameBuffer* PopFrame(uint32_t timestamp);
  VCMFrameBuffer* Front() const;
  VCMFrameBuffer* Back() const;
  // Drops frames from the front, at least one, until a key frame leads; how many went.
  int RecycleFramesUntilKeyFrame(iterator* keyFrameIt, UnorderedFrameList* freeFrames);
  // Frames that went as old or absorbed empty frames.
  int CleanUpOldOrEmptyFrames(VCMDecodingState* decodingState, UnorderedFrameList* freeFrames,
                              uint32_t* droppedCompleteFrames);
  void Reset(UnorderedFrameList* freeFrames);
  // Back to the free list; a larger than ordinary allocation is given back on the way.
  static void ReturnToPool(VCMFrameBuffer* frame, UnorderedFrameList* freeFrames);
};

class VCMJitterBuffer {
 public:
  VCMJitterBuffer(Clock* clock, EventFactory* eventFactory, int32_t vcmId, int32_t receiverId,
                  bool master);
  ~VCMJitterBuffer();
  VCMJitterBuffer(const VCMJitterBuffer&) = delete;
  VCMJitterBuffer& operator=(const VCMJitterBuffer&) = delete;

  void CopyFrom(const VCMJitterBuffer& rhs);

  void Start();
  void Stop();
  bool Running() const;
  void Flush();

  void FrameStatistics(uint32_t* receivedDeltaFrames, uint32_t* receivedKeyFrames) const;
  int num_discarded_packets() const;
  void IncomingRateStatistics(unsigned int* framerate, unsigned int* bitrate);
  // Returns both counters and clears them.
  void ReadAndClearFrameCounters(uint32_t* completeInsertions, uint32_t* droppedCompleteFrames);

  bool CompleteSequenceWithNextFrame();
  // Waits on the frame event up to maxWaitTimeMs (kWaitWithoutDeadline: until a complete frame
  // is at the front, with no deadline) for a complete frame at the front of the decodable frames.
  bool NextCompleteTimestamp(uint32_t maxWaitTimeMs, uint32_t* timestamp);
  static constexpr uint32_t kWaitWithoutDeadline = 0xFFFFFFFFu;
  // Ends the wait in NextCompleteTimestamp, or the next one when nobody waits: once (the decode
  // thread has other work, a decoder reset), or for good (the decode thread is stopping; the
  // frames stay for a flush to the recording).
  void InterruptWait(bool forGood);
  bool NextMaybeIncompleteTimestamp(uint32_t* timestamp);
  VCMEncodedFrame* ExtractAndSetDecode(uint32_t timestamp);
  void ReleaseFrame(VCMEncodedFrame* frame);
  int64_t LastPacketTime(const VCMEncodedFrame* frame, bool* retransmitted) const;

  VCMFrameBufferEnum InsertPacket(const VCMPacket& packet, bool* retransmitted);

  uint32_t EstimatedJitterMs();
  void UpdateRtt(uint32_t rttMs);

  void SetNackMode(VCMNackMode mode, int lowRttNackThresholdMs, int highRttNackThresholdMs);
  void SetNackSettings(size_t maxNackListSize, int maxPacketAgeToNack, int maxIncompleteTimeMs);
  VCMNackMode nack_mode() const;
  // The missing sequence numbers in order; valid until the next call. Null with NACK off.
  uint16_t* GetNackList(uint16_t* nackListSize, bool* requestKeyFrame);

  uint16_t EstimatedLowSequenceNumber(const VCMFrameBuffer& frame) const;
  void RenderBufferSize(uint32_t* timestampStart, uint32_t* timestampEnd);
  uint32_t LastDecodedTimestamp() const;
  // How long, in ms of RTP time, frames have piled up behind one that cannot be decoded yet (a
  // frame missing, or still incomplete); 0 when none wait.
  int NonDecodableDurationMs();

  void SetDecodeErrorMode(VCMDecodeErrorMode errorMode);
  VCMDecodeErrorMode decode_error_mode() const { return decode_error_mode_; }
  void SetH264ContinuityOverride(bool enable);

  // For tests: frame buffers in existence and in use, and the bytes they hold allocated.
  int NumberOfFrameBuffers() const;
  size_t AllocatedFrameBytes() const;
  // Frames dropped, and packets refused, to keep the frame memory within its limit.
  uint32_t FramesDroppedForMemory() const;
  // The limit is kMaxJitterBufferBytes; the fuzz target lowers it to reach it with small inputs.
  void SetFrameMemoryLimitForTesting(size_t bytes);

 private:
  class SequenceNumberSet : public std::set<uint16_t, SequenceNumberLessThan> {};

  VCMFrameBufferEnum GetFrame(const VCMPacket& packet, VCMFrameBuffer** frame);
  bool IsContinuousInState(const VCMFrameBuffer& frame, const VCMDecodingState& state) const;
  bool IsContinuous(const VCMFrameBuffer& frame) const;
  void FindAndInsertContinuousFrames(const VCMFrameBuffer& newFrame);
  bool UpdateNackList(uint16_t sequenceNumber);
  bool TooLargeNackList() const;
  bool HandleTooLargeNackList();
  bool MissingTooOldPacket(uint16_t latestSequenceNumber) const;
  bool HandleTooOldPackets(uint16_t latestSequenceNumber);
  void DropPacketsFromNackList(uint16_t lastDecodedSequenceNumber);
  VCMFrameBuffer* GetEmptyFrame();
  bool TryToIncreaseJitterBufferSize();
  bool RecycleFramesUntilKeyFrame();
  // Room for `growth` more bytes of frame memory within the limit: first the pool's
  // spare allocations, then the oldest frames other than `frame`. keyFrameNeeded is set when
  // frames went without a key frame to go on from. False when it still does not fit.
  bool MakeRoomForFrameBytes(size_t growth, VCMFrameBuffer* frame, bool* keyFrameNeeded);
  size_t AllocatedFrameBytesLocked() const;
  // A frame whose packet was refused goes back to the pool, out of its list.
  void DropRefusedFrame(VCMFrameBuffer* frame, bool isNewFrame, uint32_t timestamp);
  void CountFrame(const VCMFrameBuffer& frame);
  void UpdateAveragePacketsPerFrame(int currentNumberPackets);
  void CleanUpOldOrEmptyFrames();
  bool IsPacketRetransmitted(const VCMPacket& packet) const;
  struct WaitingSample;
  void UpdateJitterEstimate(const VCMFrameBuffer& frame, bool incompleteFrame);
  void UpdateJitterEstimate(const WaitingSample& sample, bool incompleteFrame);
  void FeedJitterEstimator(uint32_t timestamp, uint32_t frameSize, int64_t latestPacketTimeMs,
                           bool incompleteFrame);
  bool WaitForRetransmissions();
  int NonContinuousOrIncompleteDuration();
  uint16_t EstimatedLowSequenceNumberLocked(const VCMFrameBuffer& frame) const;
  uint32_t EstimatedJitterMsLocked();
  void FlushLocked();
  int32_t TraceId() const { return VcmTraceId(vcm_id_, receiver_id_); }

  int32_t vcm_id_;
  int32_t receiver_id_;
  Clock* clock_;
  bool running_;
  CriticalSectionWrapper* crit_sect_;
  bool master_;
  std::unique_ptr<EventWrapper> frame_event_;
  std::unique_ptr<EventWrapper> packet_event_;
  int max_number_of_frames_;
  VCMFrameBuffer* frame_buffers_[kMaxNumberOfFrames];
  UnorderedFrameList free_frames_;
  FrameList decodable_frames_;
  FrameList incomplete_frames_;
  VCMDecodingState last_decoded_state_;
  bool first_packet_since_reset_;

  uint32_t receive_statistics_[4];
  unsigned int incoming_frame_rate_;
  unsigned int incoming_frame_count_;
  int64_t time_last_incoming_frame_count_;
  unsigned int incoming_bit_count_;
  unsigned int incoming_bit_rate_;
  unsigned int drop_count_;
  uint32_t num_dropped_complete_frames_;
  int num_consecutive_old_packets_;
  int num_discarded_packets_;

  VCMJitterEstimator jitter_estimate_;
  VCMInterFrameDelay inter_frame_delay_;
  struct WaitingSample {
    uint32_t timestamp;
    uint32_t frame_size;
    int64_t latest_packet_time;
  } waiting_for_completion_;
  uint32_t rtt_ms_;

  VCMNackMode nack_mode_;
  int low_rtt_nack_threshold_ms_;
  int high_rtt_nack_threshold_ms_;
  SequenceNumberSet missing_sequence_numbers_;
  uint16_t latest_received_sequence_number_;
  std::vector<uint16_t> nack_seq_nums_;
  size_t max_nack_list_size_;
  int max_packet_age_to_nack_;
  int max_incomplete_time_ms_;

  VCMDecodeErrorMode decode_error_mode_;
  float average_packets_per_frame_;
  int frame_counter_;
  uint32_t num_complete_insertions_;
  bool h264_continuity_override_;
  int32_t last_stream_id_;
  // InterruptWait: once (consumed by the wait it ends) and for good.
  bool wait_interrupted_;
  bool waits_released_;
  uint32_t frames_dropped_for_memory_;
  bool memory_limit_burst_;  // the limit was hit and logged; cleared once a growth fits again
  size_t frame_memory_limit_;
};

}  // namespace TavroRTC
