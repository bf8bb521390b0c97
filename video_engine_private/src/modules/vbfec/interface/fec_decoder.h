// Receive side of the video FEC for one remote user. Collects the user's video FEC packets per
// frame, restores lost ones from the Reed-Solomon parity once k packets of a frame are in,
// releases frames in frame-number order (a gap in front of a complete frame is skipped after
// 30 ms), and hands each whole frame to the unpacker on its own thread "videoDecodeThread",
// with the header record the video coding module takes. It reports good/bad frames, loss and
// bandwidth to the sender through the feedback manager and keeps a smoothed loss figure.
//
// Threads: IncomingPacket on the unpacker's receive thread; the decode loop on
// "videoDecodeThread"; OnDecodeResult on the video coding module's decoding thread (normally
// "videoDecodeThread" itself, during the hand-over). Every field is guarded by lock_, which is
// held while feedback is sent (lock order: lock_ -> the manager's sender lock). Assembly and
// the hand-over to the sink run on the decode thread without lock_; the sink may call
// OnDecodeResult (through the manager) from inside the hand-over.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <vector>

#include "modules/interface/module_common_types.h"
#include "modules/vbfec/interface/feedback_message.h"
#include "modules/vbfec/interface/reed_solomon.h"
#include "modules/vbfec/interface/vbfec_interfaces.h"
#include "system_wrappers/interface/drop_counter.h"

namespace TavroRTC {

class BcManager;
class Clock;
class CriticalSectionWrapper;
class EventWrapper;
class ThreadWrapper;
struct FecPacketHeader;

// One frame being collected or waiting for its hand-over; owns its packets.
class RecvRingBuf {
 public:
  struct Packet {
    std::vector<uint8_t> bytes;  // the whole packet, header included
    int length = 0;              // of bytes
    int packet_index = 0;
    uint16_t sequence_number = 0;
  };

  std::list<Packet> packets;  // arrival order
  int64_t completion_ms = -1;
  int32_t frame_number = 0;  // compared as a signed number, as the sender counts
  uint32_t timestamp = 0;
  int media_count = 0;
  int parity_count = 0;
  int32_t small_stream = 0;
  bool media_only = true;
  bool complete = false;
  bool eligible = false;
  int orientation = 0;
  int payload_type = 0;       // from the packet that created the frame
  size_t bytes = 0;           // of all packets
  bool held_as_jump = false;  // counted once as a jump waiting for the stream's confirmation
};

// What the receiver's decode result is told to: the video coding module's answer for the frame
// last handed over (error 0 = success), passed on by the feedback manager.
class DecodeResultInterface {
 public:
  virtual void OnDecodeResult(bool key_frame, int32_t error) = 0;

 protected:
  virtual ~DecodeResultInterface() {}
};

class FecDecoder : public DecodeResultInterface {
 public:
  // Results of IncomingPacket.
  static constexpr int32_t kFrameQueued = 1;
  static constexpr int32_t kPacketStored = 0;
  static constexpr int32_t kPacketRefused = -1;
  static constexpr int32_t kSenderRestarted = -4;

  // Bounds of the queue of frames waiting for the hand-over (a frame past either drops the
  // oldest). The thread stops holding frames back at 180; a well-behaved stream queues about
  // its hold-back delay, and 4096x2160 at 60 fps with full parity is some 10.6 MB a second, so
  // these hold several seconds of the heaviest stream.
  static constexpr size_t kMaxQueuedFrames = 360;
  static constexpr size_t kMaxQueuedBytes = 32000000;
  // A complete frame more than this many frames past the last one released is a jump that the
  // stream must confirm before it is taken: a later frame of the new run has arrived, and no
  // packet near the last released frame has come for kJumpQuietMs. Frames lost in a burst are
  // skipped as before; a real jump this far follows an outage that long.
  static constexpr int64_t kMaxUnconfirmedJump = 30;
  static constexpr int64_t kJumpQuietMs = 500;

  // Starts "videoDecodeThread". clock: borrowed, the system clock when null; every time the
  // decoder reads (arrival, waits, holds) comes from it.
  explicit FecDecoder(uint32_t uid, Clock* clock = nullptr);
  // Stops the thread, detaches from the manager, frees every frame.
  ~FecDecoder();

  FecDecoder(const FecDecoder&) = delete;
  FecDecoder& operator=(const FecDecoder&) = delete;

  // The manager that carries this decoder's feedback (borrowed; may be null). It must outlive
  // the decoder, which detaches itself from it when deleted.
  void SetBcManager(BcManager* manager);
  // Where whole frames go (borrowed; frames wait until one is set).
  void SetUnpacker(FecFrameSink* unpacker);

  // One raw packet of this user. 1 when a frame entered the decode queue, 0 when the packet
  // was stored or ignored, -1 for a refused packet (shorter than 21 or longer than 1500 bytes,
  // an invalid header, counts that differ from its frame's, a frame outside the report window),
  // -4 after a reset caused by a sender restart.
  int32_t IncomingPacket(const uint8_t* packet, int32_t length, bool eligible);

  // The video coding module's result for the frame last handed over (error 0 = success).
  void OnDecodeResult(bool key_frame, int32_t error) override;

  // A key-frame request (feedback type 3) for this user; 0 without a manager.
  int32_t RequestKeyFrame();

  // Hold-back delay before the hand-over; -1 for a negative value.
  int32_t SetDelayMs(int32_t ms);
  int32_t DelayMs() const;

  // 5 for the small stream, 1 otherwise: the bandwidth report multiplier; resets the decoder.
  void SetRemoteStreamType(int32_t multiplier);

  // 1 when the thread is stopped (or there is none), 0 when it did not stop.
  int32_t StopDecodeThread();

  // Smoothed share of packets that stayed lost (0..1).
  double SmoothedLoss() const;

  // Frames waiting for the hand-over, the packet bytes they hold, and frames dropped from the
  // front of the queue to keep it within its bounds.
  size_t QueuedFrames() const;
  size_t QueuedBytes() const;
  uint32_t FramesDroppedFromQueue() const;
  // Complete frames held back as unconfirmed jumps.
  uint32_t HeldJumps() const;
  // Packets refused (-1) and resets for a sender restart (-4), since construction.
  uint64_t RefusedPackets() const;
  uint64_t SenderRestarts() const;

  uint32_t uid() const { return uid_; }

 private:
  static bool DecodeThreadRun(void* object);
  bool DecodeLoop();

  void ResetLocked();
  // Counts a refused packet; the invalid-packet line is written once per burst.
  int32_t RefuseLocked(int64_t now);
  int32_t InsertPacket(const uint8_t* packet, int32_t length, const FecPacketHeader& header,
                       bool eligible, int64_t now, std::unique_ptr<RecvRingBuf>* popped);
  typedef std::list<std::unique_ptr<RecvRingBuf>> FrameQueue;
  std::unique_ptr<RecvRingBuf> Pop(int64_t now);
  // Whether the complete frame at `it` may be taken past a gap: always unless it is a jump
  // beyond kMaxUnconfirmedJump, which the stream must confirm.
  bool JumpConfirmed(FrameQueue::const_iterator it, int64_t now);
  bool IsFarAhead(int64_t frame_number) const;
  bool StreamQuiet(int64_t now) const;
  void OnFramePopped(std::unique_ptr<RecvRingBuf> frame, int64_t now);
  void FeedLossMap(uint16_t sequence_number, int index, int k, int n);
  void MarkRecovered(const RecvRingBuf& frame);
  void SendGoodBadReport(bool repeat);
  void SendFeedbackLocked(const FeedbackMessage& message);
  void EstimateBandwidth(const FecPacketHeader& header, int32_t length, int64_t now);
  void LossAndBurstStep(uint32_t kbps, int64_t drift, int64_t delay_change);
  int32_t AssembleFrame(const RecvRingBuf& frame);
  void BuildHeader(const RecvRingBuf& frame, TavroRtcRTPHeader* header) const;

  BcManager* manager_;
  FecFrameSink* unpacker_;
  const uint32_t uid_;
  Clock* clock_;

  // Loss map over sequence numbers: 0 not received, 1 received, 2 lost but recovered.
  static constexpr int kLossMapSize = 16384;
  std::vector<uint8_t> loss_map_;
  int64_t map_base_;
  int64_t map_end_;
  int64_t received_count_;
  bool rebase_;
  int64_t release_end_;           // map end when the last frame was released
  int64_t previous_release_end_;  // and the one before
  int64_t last_delivered_frame_;  // last frame number handed to the unpacker, -1 none

  // Decode thread only: recovery rows and the assembled frame.
  std::vector<uint8_t> recovery_;
  std::vector<uint8_t> output_;

  // Good/bad reporting to the sender.
  static constexpr int kTableSize = 1024;
  uint8_t table_[kTableSize];
  int64_t table_base_;
  int64_t table_end_;
  int64_t last_reported_end_;
  uint8_t history_[7];  // newest first

  int64_t last_output_;  // frame number, -1 none
  bool waiting_;
  int64_t wait_start_ms_;
  int64_t last_release_ms_;  // -1 none

  // Bandwidth window (receive thread only, under lock_ as well).
  struct Ring {
    int64_t values[10];
    int index = 0;
    int count = 0;
    void Clear() { index = 0; count = 0; }
    void Push(int64_t v) {
      values[index] = v;
      index = (index + 1) % 10;
      if (count < 10) ++count;
    }
    bool Full() const { return count == 10; }
    int64_t Average() const;
  };
  bool window_open_;
  bool ssrc_seen_;
  uint32_t ssrc_;
  int64_t first_arrival_;
  int64_t last_arrival_;
  uint32_t first_timestamp_;
  uint32_t highest_timestamp_;
  uint16_t first_sequence_;
  uint16_t highest_sequence_;
  int64_t window_bytes_;
  int64_t window_packets_;
  Ring recent_arrivals_;
  Ring recent_timestamps_;
  Ring first_arrivals_;
  Ring first_timestamps_;

  int32_t report_multiplier_;
  double smoothed_loss_;
  int32_t frequent_burst_;
  int32_t frequent_burst_count_;

  FrameQueue incomplete_;  // ascending frame number
  FrameQueue decode_queue_;
  size_t queued_bytes_;               // packet bytes of the frames in decode_queue_
  uint32_t frames_dropped_from_queue_;
  bool queue_full_;                   // a burst of drops from the queue runs (logged once)
  int64_t last_near_packet_ms_;       // last packet of a frame near the last output, -1 none
  uint32_t held_jumps_;
  bool jump_held_;                    // a burst of held jumps runs (logged once)
  // One sender can send nothing but broken packets, or frame numbers that read as a restart
  // on every packet: each is counted, and its line written once per burst.
  DropCounter refused_packets_;
  DropCounter sender_restarts_;

  ThreadWrapper* thread_;       // null once stopping: the loop then ends
  ThreadWrapper* thread_owned_;  // the thread object until it has stopped
  std::unique_ptr<EventWrapper> wake_;
  std::unique_ptr<CriticalSectionWrapper> lock_;

  int32_t small_stream_;
  int32_t payload_type_;
  uint32_t delay_ticks_;
  uint32_t last_delivered_timestamp_;
  uint32_t last_queued_timestamp_;
  int64_t hold_start_ms_;

  // Decode thread only.
  RsErasureBlockDecoder block_decoder_;
};

}  // namespace TavroRTC
