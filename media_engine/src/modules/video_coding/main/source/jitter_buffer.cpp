/*
 * Gathers RTP packets into frames and gives the frames to the decoder in decoding order.
 * InsertPacket finds or takes a frame, adds the packet and files the frame as incomplete or
 * decodable, waking the decoder when a complete one can follow what came before. The decoder asks
 * for a timestamp, passes it to ExtractAndSetDecode and gives the frame back through ReleaseFrame,
 * which returns it to the pool. Both sides share the lists, the NACK data and last_decoded_state_
 * under crit_sect_; that state decides which packets are old and which frames are continuous.
 * Timestamps are handed out between Start and Stop.
 */
#include "modules/video_coding/main/source/jitter_buffer.h"

#include <algorithm>
#include <cmath>

#include "modules/video_coding/main/source/frame_buffer.h"
#include "modules/video_coding/main/source/packet.h"
#include "system_wrappers/interface/checks.h"
#include "system_wrappers/interface/clock.h"
#include "system_wrappers/interface/critical_section_wrapper.h"
#include "system_wrappers/interface/event_wrapper.h"
#include "system_wrappers/interface/logging.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {

// ---------------------------------------------------------------------------------------------
// VCMJitterBuffer

VCMJitterBuffer::VCMJitterBuffer(Clock* clock, EventFactory* eventFactory, int32_t vcmId,
                                 int32_t receiverId, bool master)
    : vcm_id_(vcmId),
      receiver_id_(receiverId),
      clock_(clock),
      running_(false),
      crit_sect_(CriticalSectionWrapper::Create()),
      master_(master),
      frame_event_(eventFactory->CreateEvent()),
      packet_event_(eventFactory->CreateEvent()),
      max_number_of_frames_(kStartNumberOfFrames),
      frame_buffers_(),
      first_packet_since_reset_(true),
      receive_statistics_(),
      incoming_frame_rate_(0),
      incoming_frame_count_(0),
      time_last_incoming_frame_count_(0),
      incoming_bit_count_(0),
      incoming_bit_rate_(0),
      drop_count_(0),
      num_dropped_complete_frames_(0),
      num_consecutive_old_packets_(0),
      num_discarded_packets_(0),
      jitter_estimate_(vcmId, receiverId),
      inter_frame_delay_(clock_->NowMs()),
      waiting_for_completion_{0, 0, -1},
      rtt_ms_(kDefaultRttMs),
      nack_mode_(kNoNack),
      low_rtt_nack_threshold_ms_(-1),
      high_rtt_nack_threshold_ms_(-1),
      latest_received_sequence_number_(0),
      max_nack_list_size_(0),
      max_packet_age_to_nack_(0),
      max_incomplete_time_ms_(0),
      decode_error_mode_(kNoErrors),
      average_packets_per_frame_(0.0f),
      frame_counter_(0),
      num_complete_insertions_(0),
      h264_continuity_override_(false),
      last_stream_id_(-1),
      wait_interrupted_(false),
      waits_released_(false),
      frames_dropped_for_memory_(0),
      memory_limit_burst_(false),
      frame_memory_limit_(kMaxJitterBufferBytes) {
  TAVRO_CHECK(frame_event_ != nullptr && packet_event_ != nullptr) << "no event for the jitter buffer";
  // The pool starts small; the remaining slots of frame_buffers_ stay null, which the loops over
  // kMaxNumberOfFrames have to allow for.
  for (int i = 0; i < kStartNumberOfFrames; ++i) {
    frame_buffers_[i] = new VCMFrameBuffer();
    free_frames_.push_back(frame_buffers_[i]);
  }
}

VCMJitterBuffer::~VCMJitterBuffer() {
  // Stop comes first because it clears running_ and wakes a waiting decoder while the events and
  // the lock still exist.
  Stop();
  for (int i = 0; i < kMaxNumberOfFrames; ++i) delete frame_buffers_[i];
  frame_event_.reset();
  packet_event_.reset();
  delete crit_sect_;
}

// Makes this buffer a deep copy of the source's state and frames, with both locks held throughout.
// No caller may still hold a frame of this buffer, since its old frames are deleted here.
void VCMJitterBuffer::CopyFrom(const VCMJitterBuffer& rhs) {
  if (this == &rhs) return;
  CriticalSectionScoped lock(crit_sect_);
  CriticalSectionScoped rhsLock(rhs.crit_sect_);
  vcm_id_ = rhs.vcm_id_;
  receiver_id_ = rhs.receiver_id_;
  running_ = rhs.running_;
  // The copy takes the opposite role to its source, so just one of the two writes the
  // complete-frame trace in InsertPacket.
  master_ = !rhs.master_;
  max_number_of_frames_ = rhs.max_number_of_frames_;
  incoming_frame_rate_ = rhs.incoming_frame_rate_;
  incoming_frame_count_ = rhs.incoming_frame_count_;
  time_last_incoming_frame_count_ = rhs.time_last_incoming_frame_count_;
  incoming_bit_count_ = rhs.incoming_bit_count_;
  incoming_bit_rate_ = rhs.incoming_bit_rate_;
  drop_count_ = rhs.drop_count_;
  num_dropped_complete_frames_ = rhs.num_dropped_complete_frames_;
  h264_continuity_override_ = rhs.h264_continuity_override_;
  num_complete_insertions_ = rhs.num_complete_insertions_;
  num_consecutive_old_packets_ = rhs.num_consecutive_old_packets_;
  num_discarded_packets_ = rhs.num_discarded_packets_;
  jitter_estimate_ = rhs.jitter_estimate_;
  inter_frame_delay_ = rhs.inter_frame_delay_;
  waiting_for_completion_ = rhs.waiting_for_completion_;
  rtt_ms_ = rhs.rtt_ms_;
  first_packet_since_reset_ = rhs.first_packet_since_reset_;
  last_decoded_state_ = rhs.last_decoded_state_;
  decode_error_mode_ = rhs.decode_error_mode_;
  for (int i = 0; i < 4; ++i) receive_statistics_[i] = rhs.receive_statistics_[i];
  missing_sequence_numbers_ = rhs.missing_sequence_numbers_;
  average_packets_per_frame_ = rhs.average_packets_per_frame_;
  latest_received_sequence_number_ = rhs.latest_received_sequence_number_;
  // The NACK limits are checked and not copied: both buffers must have been given the same
  // settings beforehand.
  TAVRO_CHECK(max_nack_list_size_ == rhs.max_nack_list_size_)
      << "max_nack_list_size_ == rhs.max_nack_list_size_";
  TAVRO_CHECK(max_packet_age_to_nack_ == rhs.max_packet_age_to_nack_)
      << "max_packet_age_to_nack_ == rhs.max_packet_age_to_nack_";
  TAVRO_CHECK(max_incomplete_time_ms_ == rhs.max_incomplete_time_ms_)
      << "max_incomplete_time_ms_ == rhs.max_incomplete_time_ms_";
  // Only the size is taken over, not the sequence numbers.
  nack_seq_nums_.resize(rhs.nack_seq_nums_.size());
  for (int i = 0; i < kMaxNumberOfFrames; ++i) {
    delete frame_buffers_[i];
    frame_buffers_[i] = nullptr;
  }
  free_frames_.clear();
  decodable_frames_.clear();
  incomplete_frames_.clear();
  // i runs on through the three loops as the next slot to fill. A source with 3 free, 1 decodable,
  // 1 incomplete and 1 handed-out frame fills slots 0 to 4, so the pool here counts 5.
  int i = 0;
  for (size_t n = 0; n < rhs.free_frames_.size() && i < kMaxNumberOfFrames; ++n, ++i) {
    frame_buffers_[i] = new VCMFrameBuffer();
    free_frames_.push_back(frame_buffers_[i]);
  }
  for (const auto& entry : rhs.decodable_frames_) {
    if (i >= kMaxNumberOfFrames) break;
    frame_buffers_[i] = new VCMFrameBuffer(*entry.second);
    decodable_frames_.InsertFrame(frame_buffers_[i++]);
  }
  for (const auto& entry : rhs.incomplete_frames_) {
    if (i >= kMaxNumberOfFrames) break;
    frame_buffers_[i] = new VCMFrameBuffer(*entry.second);
    incomplete_frames_.InsertFrame(frame_buffers_[i++]);
  }
  // Frames the source had handed out are not copied; the pool counts what exists here.
  max_number_of_frames_ = i;
}

void VCMJitterBuffer::Start() {
  CriticalSectionScoped lock(crit_sect_);
  running_ = true;
  incoming_frame_count_ = 0;
  incoming_frame_rate_ = 0;
  incoming_bit_count_ = 0;
  incoming_bit_rate_ = 0;
  // The rate window opens now, so the first rate is measured from Start and not from the time the
  // buffer was built.
  time_last_incoming_frame_count_ = clock_->NowMs();
  for (int i = 0; i < 4; ++i) receive_statistics_[i] = 0;
  num_consecutive_old_packets_ = 0;
  num_discarded_packets_ = 0;
  frame_event_->Reset();
  packet_event_->Reset();
  // A latest_packet_time of -1 means that no sample is waiting; 0 would pass for a real time in
  // the checks for >= 0.
  waiting_for_completion_ = {0, 0, -1};
  first_packet_since_reset_ = true;
  rtt_ms_ = kDefaultRttMs;
  last_decoded_state_.Reset();
  Trace::Add(kTraceDebug, kTraceVideoCoding, TraceId(), "JB(0x%x): Jitter buffer: start",
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(this)));
}

// Ends delivery and returns the buffer to an empty state. The lock is taken by hand so that it can
// be released before the events are set.
void VCMJitterBuffer::Stop() {
  crit_sect_->Enter();
  running_ = false;
  last_decoded_state_.Reset();
  free_frames_.clear();
  decodable_frames_.clear();
  incomplete_frames_.clear();
  // The pool is refilled from the slots and not from the lists, which also reaches frames that had
  // been handed out. Slots not yet in use are null.
  for (int i = 0; i < kMaxNumberOfFrames; ++i) {
    if (frame_buffers_[i] != nullptr) {
      frame_buffers_[i]->Reset();
      free_frames_.push_back(frame_buffers_[i]);
    }
  }
  Trace::Add(kTraceDebug, kTraceVideoCoding, TraceId(), "JB(0x%x): Jitter buffer: stop",
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(this)));
  // A woken decoder needs this lock to see that running_ is false and return, so it is released
  // before the wake-up.
  crit_sect_->Leave();
  // Wake a waiting decoder.
  frame_event_->Set();
  packet_event_->Set();
}

bool VCMJitterBuffer::Running() const {
  CriticalSectionScoped lock(crit_sect_);
  return running_;
}

void VCMJitterBuffer::Flush() {
  CriticalSectionScoped lock(crit_sect_);
  FlushLocked();
}

// The caller must hold crit_sect_: Flush takes it, and GetFrame runs under InsertPacket's lock.
// Frames in both lists go back to the pool, while running_ and the rate counters stay as they are.
void VCMJitterBuffer::FlushLocked() {
  decodable_frames_.Reset(&free_frames_);
  incomplete_frames_.Reset(&free_frames_);
  last_decoded_state_.Reset();
  frame_event_->Reset();
  packet_event_->Reset();
  num_consecutive_old_packets_ = 0;
  jitter_estimate_.Reset();
  inter_frame_delay_.Reset(clock_->NowMs());
  waiting_for_completion_ = {0, 0, -1};
  // The next packet then sets the starting sequence number. Without this the jump from the old
  // number would go through UpdateNackList as if packets had been lost.
  first_packet_since_reset_ = true;
  missing_sequence_numbers_.clear();
  Trace::Add(kTraceDebug, kTraceVideoCoding, TraceId(), "JB(0x%x): Jitter buffer: flush",
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(this)));
}

// The counters hold key, delta, golden and alt-ref frames in slots 0 to 3. Golden frames are
// reported as key frames and alt-ref frames as delta frames, counted since Start.
void VCMJitterBuffer::FrameStatistics(uint32_t* receivedDeltaFrames,
                                      uint32_t* receivedKeyFrames) const {
  TAVRO_CHECK(receivedDeltaFrames != nullptr) << "received_delta_frames";
  TAVRO_CHECK(receivedKeyFrames != nullptr) << "received_key_frames";
  CriticalSectionScoped lock(crit_sect_);
  *receivedDeltaFrames = receive_statistics_[1] + receive_statistics_[3];
  *receivedKeyFrames = receive_statistics_[0] + receive_statistics_[2];
}

int VCMJitterBuffer::num_discarded_packets() const {
  CriticalSectionScoped lock(crit_sect_);
  return num_discarded_packets_;
}

// Inside the window the stored rates are repeated. Otherwise the frames and bits counted since the
// last measurement become new rates and the window restarts; if no frame came, both rates drop to
// 0. The frame rate given out is the mean of the stored and the new one, but the new one is what
// gets stored.
void VCMJitterBuffer::IncomingRateStatistics(unsigned int* framerate, unsigned int* bitrate) {
  TAVRO_CHECK(framerate != nullptr) << "framerate";
  TAVRO_CHECK(bitrate != nullptr) << "bitrate";
  CriticalSectionScoped lock(crit_sect_);
  const int64_t now = clock_->NowMs();
  const int64_t diff = now - time_last_incoming_frame_count_;
  if (diff < kRateCalculationWindowMs && incoming_frame_rate_ > 0 && incoming_bit_rate_ > 0) {
    *framerate = incoming_frame_rate_;
    *bitrate = incoming_bit_rate_;
  } else if (incoming_frame_count_ != 0) {
    double rate = 0.0;
    // Guards the division when two calls fall in the same millisecond. With 30 frames in 1000 ms
    // and a stored rate of 20, rate is 30 and 25 is reported.
    if (diff >= 1) {
      rate = std::max(1.0, std::floor(incoming_frame_count_ * 1000.0 / diff + 0.5));
    }
    *framerate = (incoming_frame_rate_ + static_cast<unsigned int>(rate)) / 2;
    incoming_frame_rate_ = static_cast<unsigned int>(rate);
    if (incoming_bit_count_ == 0 || diff < 1) {
      *bitrate = 0;
    } else {
      *bitrate = 10 * static_cast<unsigned int>((100.0 * incoming_bit_count_) / diff);
    }
    incoming_bit_rate_ = *bitrate;
    incoming_frame_count_ = 0;
    incoming_bit_count_ = 0;
    time_last_incoming_frame_count_ = now;
  } else {
    time_last_incoming_frame_count_ = now;
    *framerate = 0;
    *bitrate = 0;
    incoming_frame_rate_ = 0;
    incoming_bit_rate_ = 0;
  }
}

// Reading and clearing happen under one lock, so an insertion on the packet thread is counted in
// exactly one reading.
void VCMJitterBuffer::ReadAndClearFrameCounters(uint32_t* completeInsertions,
                                                uint32_t* droppedCompleteFrames) {
  CriticalSectionScoped lock(crit_sect_);
  *completeInsertions = num_complete_insertions_;
  *droppedCompleteFrames = num_dropped_complete_frames_;
  num_complete_insertions_ = 0;
  num_dropped_complete_frames_ = 0;
}

void VCMJitterBuffer::SetH264ContinuityOverride(bool enable) {
  // Read by InsertPacket on the packet thread.
  CriticalSectionScoped lock(crit_sect_);
  h264_continuity_override_ = enable;
}

// With decodable frames present, the oldest of them must be complete. With none, the answer is
// true while at most one frame is incomplete, as that one may just be arriving.
bool VCMJitterBuffer::CompleteSequenceWithNextFrame() {
  CriticalSectionScoped lock(crit_sect_);
  CleanUpOldOrEmptyFrames();
  if (!decodable_frames_.empty()) return decodable_frames_.Front()->GetState() == kStateComplete;
  return incomplete_frames_.size() <= 1;
}

// A release for good stays set through Start and Flush and ends later waits too. The other kind is
// used up by one wait; if nobody waits now, the next call that finds no complete frame returns
// without sleeping.
void VCMJitterBuffer::InterruptWait(bool forGood) {
  {
    CriticalSectionScoped lock(crit_sect_);
    if (forGood) {
      waits_released_ = true;
    } else {
      wait_interrupted_ = true;
    }
  }
  // The flag is set before the event, so the woken decoder finds it at the top of its loop.
  frame_event_->Set();
}

// Waits until the oldest decodable frame is complete and gives its timestamp; the frame stays in
// the list until ExtractAndSetDecode. Returns false when stopped, interrupted or out of time. A
// wait of 0 only looks at what is there.
bool VCMJitterBuffer::NextCompleteTimestamp(uint32_t maxWaitTimeMs, uint32_t* timestamp) {
  crit_sect_->Enter();
  if (!running_) {
    crit_sect_->Leave();
    return false;
  }
  CleanUpOldOrEmptyFrames();
  if (decodable_frames_.empty() || decodable_frames_.Front()->GetState() != kStateComplete) {
    // Without a deadline the decode thread sleeps until a frame completes (the frame event) or
    // it is interrupted; it does not poll.
    const bool withoutDeadline = maxWaitTimeMs == kWaitWithoutDeadline;
    const int64_t endWaitTimeMs = clock_->NowMs() + maxWaitTimeMs;
    int64_t waitTimeMs = maxWaitTimeMs;
    // A wake-up without a complete frame goes round again with the time left: after 40 of 100 ms
    // the next wait is 60 ms. Without a deadline waitTimeMs keeps its value, and the loop ends by
    // a break or return.
    while (waitTimeMs > 0) {
      if (waits_released_) break;
      if (wait_interrupted_) {
        wait_interrupted_ = false;
        break;
      }
      // The lock must be free during the wait, or InsertPacket could not add the frame being
      // waited for.
      crit_sect_->Leave();
      const EventWaitResult ret =
          frame_event_->Wait(withoutDeadline ? kEventInfinite : static_cast<uint64_t>(waitTimeMs));
      crit_sect_->Enter();
      if (ret != kEventSignaled) break;
      // Stop sets the same event, so running_ has to be read again after the lock is retaken.
      if (!running_) {
        crit_sect_->Leave();
        return false;
      }
      // A signal may be left over from a frame that has since been taken or grown old, so the list
      // is cleaned and tested afresh.
      CleanUpOldOrEmptyFrames();
      if (decodable_frames_.empty() || decodable_frames_.Front()->GetState() != kStateComplete) {
        if (!withoutDeadline) waitTimeMs = endWaitTimeMs - clock_->NowMs();
      } else {
        break;
      }
    }
  } else {
    // A frame is already there; clearing its signal keeps the next wait from waking for nothing.
    frame_event_->Reset();
  }
  // The loop also ends on a timeout or an interrupt, so the frame is tested once more before its
  // timestamp is read.
  if (decodable_frames_.empty() || decodable_frames_.Front()->GetState() != kStateComplete) {
    crit_sect_->Leave();
    return false;
  }
  *timestamp = decodable_frames_.Front()->TimeStamp();
  crit_sect_->Leave();
  return true;
}

// Gives the oldest decodable frame even if packets are missing, without waiting. It has nothing to
// offer in kNoErrors mode, where incomplete frames are not to be decoded.
bool VCMJitterBuffer::NextMaybeIncompleteTimestamp(uint32_t* timestamp) {
  CriticalSectionScoped lock(crit_sect_);
  if (!running_ || decode_error_mode_ == kNoErrors) return false;
  CleanUpOldOrEmptyFrames();
  if (decodable_frames_.empty()) return false;
  VCMFrameBuffer* oldestFrame = decodable_frames_.Front();
  // A lone incomplete frame may still be completed.
  if (decodable_frames_.size() == 1 && incomplete_frames_.empty() &&
      oldestFrame->GetState() != kStateComplete) {
    return false;
  }
  *timestamp = oldestFrame->TimeStamp();
  return true;
}

// Takes the frame out of its list and moves the decoding state on to it. The caller holds the
// frame until ReleaseFrame; until then its buffer is missing from the pool. Null means stopped or
// no frame with that timestamp.
VCMEncodedFrame* VCMJitterBuffer::ExtractAndSetDecode(uint32_t timestamp) {
  CriticalSectionScoped lock(crit_sect_);
  if (!running_) return nullptr;
  VCMFrameBuffer* frame = decodable_frames_.PopFrame(timestamp);
  // Frames enter the decodable list as continuous, so the test is needed just for one taken from
  // the incomplete list.
  bool continuous = true;
  if (frame == nullptr) {
    frame = incomplete_frames_.PopFrame(timestamp);
    if (frame == nullptr) return nullptr;
    continuous = last_decoded_state_.ContinuousFrame(frame);
  }
  // A frame that needed retransmission arrived late because of the round trip, which would distort
  // the jitter estimate, so it is reported as nacked and its delay is not measured.
  if (frame->GetNackCount() > 0) {
    jitter_estimate_.FrameNacked();
  } else if (frame->Length() > 0) {
    // The older sample has to be fed before this frame's: CalculateDelay gives no delay for a
    // timestamp that lies before its reference.
    if (waiting_for_completion_.latest_packet_time >= 0) {
      UpdateJitterEstimate(waiting_for_completion_, true);
      waiting_for_completion_ = {0, 0, -1};
    }
    if (frame->GetState() == kStateComplete) {
      UpdateJitterEstimate(*frame, false);
    } else {
      // An incomplete frame is not measured yet. Its size and time are kept, and InsertPacket or
      // the next extraction feeds them to the estimator.
      waiting_for_completion_ = {frame->TimeStamp(), frame->Length(), frame->LatestPacketTimeMs()};
    }
  }
  frame->PrepareForDecode(continuous);
  // A frame without packets has a high sequence number of -1 and must not move the decoding state.
  if (frame->GetHighSeqNum() >= 0) {
    last_decoded_state_.SetState(frame);
    DropPacketsFromNackList(last_decoded_state_.sequence_num());
  }
  if (frame->IsSessionComplete()) UpdateAveragePacketsPerFrame(frame->NumPackets());
  return frame;
}

// Null is ignored. The frame must be one that this buffer handed out, since it goes straight into
// this buffer's pool.
void VCMJitterBuffer::ReleaseFrame(VCMEncodedFrame* frame) {
  CriticalSectionScoped lock(crit_sect_);
  VCMFrameBuffer* frameBuffer = static_cast<VCMFrameBuffer*>(frame);
  if (frameBuffer != nullptr) FrameList::ReturnToPool(frameBuffer, &free_frames_);
}

// frame must not be null. It counts as retransmitted once a packet of it was found on the missing
// list.
int64_t VCMJitterBuffer::LastPacketTime(const VCMEncodedFrame* frame, bool* retransmitted) const {
  TAVRO_CHECK(retransmitted != nullptr) << "retransmitted";
  CriticalSectionScoped lock(crit_sect_);
  const VCMFrameBuffer* frameBuffer = static_cast<const VCMFrameBuffer*>(frame);
  *retransmitted = frameBuffer->GetNackCount() > 0;
  return frameBuffer->LatestPacketTimeMs();
}

// Finds the frame a packet belongs to, or takes an empty one from the pool; crit_sect_ must be
// held. InsertPacket goes on whenever a frame is set, even if the result is kFlushIndicator
// because recycling found no key frame.
VCMFrameBufferEnum VCMJitterBuffer::GetFrame(const VCMPacket& packet, VCMFrameBuffer** frame) {
  if (last_decoded_state_.IsOldPacket(&packet)) {
    // Packets without payload, such as padding, do not count as discarded and do not bring the
    // flush nearer.
    if (packet.sizeBytes > 0) {
      ++num_discarded_packets_;
      ++num_consecutive_old_packets_;
    }
    last_decoded_state_.UpdateOldPacket(&packet);
    DropPacketsFromNackList(last_decoded_state_.sequence_num());
    // A long unbroken run of old packets suggests that the sender restarted its numbering. The
    // flush resets the decoding state, which would otherwise go on refusing them as old. A packet
    // that is not old sets the run back to 0.
    if (num_consecutive_old_packets_ > kMaxConsecutiveOldPackets) {
      FlushLocked();
      return kFlushIndicator;
    }
    return kOldPacket;
  }
  num_consecutive_old_packets_ = 0;

  FrameList::iterator it = incomplete_frames_.find(packet.timestamp);
  if (it != incomplete_frames_.end()) {
    *frame = it->second;
    return kNoError;
  }
  // A decodable frame can still lack packets, so late ones must find it here and not open a second
  // frame with the same timestamp.
  it = decodable_frames_.find(packet.timestamp);
  if (it != decodable_frames_.end()) {
    *frame = it->second;
    return kNoError;
  }
  *frame = GetEmptyFrame();
  if (*frame != nullptr) return kNoError;
  TAVRO_LOG(LS_TERSE) << "GetFrame: Unable to get empty frame; Recycling.";
  // The pool is exhausted, so waiting frames are given up to free a buffer, and the pool is then
  // tried a second time.
  const bool foundKeyFrame = RecycleFramesUntilKeyFrame();
  *frame = GetEmptyFrame();
  if (*frame == nullptr) return kGeneralError;
  return foundKeyFrame ? kNoError : kFlushIndicator;
}

// Adds one packet and files its frame by the outcome. kFlushIndicator tells the caller that a key
// frame is needed. retransmitted is written only when the frame is decodable or complete, so the
// caller must set it beforehand.
VCMFrameBufferEnum VCMJitterBuffer::InsertPacket(const VCMPacket& packet, bool* retransmitted) {
  CriticalSectionScoped lock(crit_sect_);
  VCMFrameBuffer* frame = nullptr;
  const VCMFrameBufferEnum errorCode = GetFrame(packet, &frame);
  if (errorCode != kNoError && frame == nullptr) return errorCode;

  const int64_t nowMs = clock_->NowMs();
  if (first_packet_since_reset_) inter_frame_delay_.Reset(nowMs);

  if (packet.frameType != kFrameEmpty) {
    // A packet with the waiting sample's timestamp adds to its size and moves its arrival time, so
    // the delay is measured up to the last packet seen.
    if (waiting_for_completion_.timestamp == packet.timestamp) {
      waiting_for_completion_.frame_size += packet.sizeBytes;
      waiting_for_completion_.latest_packet_time = nowMs;
    } else if (waiting_for_completion_.latest_packet_time >= 0 &&
               waiting_for_completion_.latest_packet_time + kWaitingSampleTimeoutMs <= nowMs) {
      // The frame will not be completed: measure what arrived.
      UpdateJitterEstimate(waiting_for_completion_, true);
      waiting_for_completion_ = {0, 0, -1};
    }
  }

  // Both values must be read before the packet goes in, as inserting it changes the state and the
  // high sequence number. A high number of -1 marks a frame fresh from the pool, which is in
  // neither list yet.
  const VCMFrameBufferStateEnum previousState = frame->GetState();
  const bool isNewFrame = frame->GetHighSeqNum() == -1;

  // The packet's bytes must fit the jitter buffer's frame memory; older frames make room.
  bool keyFrameNeeded = false;
  const int64_t growth = frame->AllocationGrowthFor(packet);
  if (growth > 0 && !MakeRoomForFrameBytes(static_cast<size_t>(growth), frame, &keyFrameNeeded)) {
    ++frames_dropped_for_memory_;
    DropRefusedFrame(frame, isNewFrame, packet.timestamp);
    return kSizeError;
  }
  if (packet.frameType == kVideoFrameKey || frame->FrameTypeOf() == kVideoFrameKey) {
    keyFrameNeeded = false;  // this frame is the one to go on from
  }
  const FrameData frameData = {static_cast<int32_t>(rtt_ms_), average_packets_per_frame_};
  VCMFrameBufferEnum bufferReturn =
      frame->InsertPacket(packet, nowMs, decode_error_mode_, frameData);
  VCMFrameBufferEnum ret = bufferReturn;

  // Positive results mean that the packet was taken. Bytes become bits by the shift: 1200 bytes
  // add 9600.
  if (bufferReturn > 0) {
    incoming_bit_count_ += packet.sizeBytes << 3;
    // Nothing is known about numbers before the first packet, so it sets the starting point and no
    // gap is looked for.
    if (first_packet_since_reset_) {
      latest_received_sequence_number_ = packet.seqNum;
      first_packet_since_reset_ = false;
    } else {
      // This looks the number up in the missing list, so it has to run before UpdateNackList works
      // on that list.
      if (IsPacketRetransmitted(packet)) frame->IncrementNackCount();
      if (!UpdateNackList(packet.seqNum)) {
        TAVRO_LOG(LS_TERSE) << "InsertPacket: Requesting key frame due to flushed NACK list.";
        ret = kFlushIndicator;
      }
      latest_received_sequence_number_ =
          LatestSequenceNumber(latest_received_sequence_number_, packet.seqNum);
    }
    // Recycling for the NACK list may have taken this very frame back to the pool. A frame
    // that is still here goes on below even when the list was flushed: after a long loss the
    // packet may be the key frame to go on from (a delta frame waits to be recycled).
    if (!isNewFrame) {
      FrameList::iterator inIncomplete = incomplete_frames_.find(packet.timestamp);
      FrameList::iterator inDecodable = decodable_frames_.find(packet.timestamp);
      // The pointer is compared as well as the timestamp: what counts is that this very buffer is
      // still listed, not that some frame has the same timestamp.
      const bool listed = (inIncomplete != incomplete_frames_.end() && inIncomplete->second == frame) ||
                          (inDecodable != decodable_frames_.end() && inDecodable->second == frame);
      if (!listed) return ret == kFlushIndicator ? ret : kNoError;
    }
  }

  // Frames dropped for memory without a key frame to go on from: the sender must send one.
  if (keyFrameNeeded && bufferReturn > 0) ret = kFlushIndicator;

  // True when this packet is what made the frame usable. It keeps a frame that goes from decodable
  // to complete from being counted or put into the decodable list a second time.
  const bool updateDecodableList =
      previousState != kStateComplete && previousState != kStateDecodable;
  bool continuous = IsContinuous(*frame);
  // With the override, H.264 frames go to the decoder as soon as they are usable, even if frames
  // before them are missing.
  if (frame->CodecSpecific()->codecType == kVideoCodecH264 && h264_continuity_override_) {
    continuous = true;
  }
  switch (bufferReturn) {
    case kCompleteSession:
      if (updateDecodableList) {
        if (master_) {
          Trace::Add(kTraceDebug, kTraceVideoCoding, TraceId(),
                     "JB(0x%x) FB(0x%x): Complete frame added to jitterbuffer, size:%d type %d",
                     static_cast<unsigned>(reinterpret_cast<uintptr_t>(this)),
                     static_cast<unsigned>(reinterpret_cast<uintptr_t>(frame)), frame->Length(),
                     static_cast<int>(frame->FrameTypeOf()));
        }
        // CountFrame reads the counted flag, so the flag is set afterwards; the other way round
        // the frame would be left out of the frame rate.
        CountFrame(*frame);
        frame->SetCountedFrame(true);
        // A complete frame that is not continuous cannot be decoded yet and wakes nobody. The
        // event is set before the frame is listed, but the decoder needs crit_sect_ to look, and
        // that is held until this method returns.
        if (continuous) frame_event_->Set();
      } else if (previousState == kStateDecodable) {
        // A frame already among the decodable ones completed: a waiting decoder may take it now
        // (it would otherwise sleep until the next frame completes).
        frame_event_->Set();
      }
      // Fall through.
    case kDecodableSession: {
      // Counts insertions and not frames: one that becomes decodable and later complete adds 2.
      ++num_complete_insertions_;
      *retransmitted = frame->GetNackCount() > 0;
      packet_event_->Set();
      if (updateDecodableList) {
        if (continuous) {
          // The frame leaves the incomplete list first, so that it is held by one list at a time.
          if (!isNewFrame) incomplete_frames_.PopFrame(packet.timestamp);
          if (frame->StreamId() != last_stream_id_) {
            Trace::Add(kTraceInfo, static_cast<TraceModule>(19), 0,
                       "Assembled 1st frame from stream %d.\n", frame->StreamId());
            last_stream_id_ = frame->StreamId();
          }
          decodable_frames_.InsertFrame(frame);
          // The new frame may be the one that later frames were waiting for.
          FindAndInsertContinuousFrames(*frame);
        } else if (isNewFrame) {
          incomplete_frames_.InsertFrame(frame);
        }
      }
      return ret;
    }
    case kIncomplete:
      // A frame made of empty packets has nothing to decode. If the decoding state can step over
      // it, it goes back to the pool, and a pending key frame request is still passed on.
      if (frame->GetState() == kStateEmpty && last_decoded_state_.UpdateEmptyFrame(frame)) {
        if (!isNewFrame) incomplete_frames_.PopFrame(packet.timestamp);
        frame->Reset();
        FrameList::ReturnToPool(frame, &free_frames_);
        return ret == kFlushIndicator ? ret : kNoError;
      }
      if (isNewFrame) incomplete_frames_.InsertFrame(frame);
      packet_event_->Set();
      return ret;
    case kGeneralError:
    case kTimeStampError:
    case kSizeError:
      // Nothing of the packet was written. A frame taken from the pool for it goes back; a
      // listed frame is dropped from its list as well, so that no list keeps a reset frame.
      DropRefusedFrame(frame, isNewFrame, packet.timestamp);
      return ret;
    case kFlushIndicator:
    case kOutOfBoundsPacket:
    case kNoError:
    case kDuplicatePacket:
      return ret;
    default:
      TAVRO_CHECK(false) << "false && \"JitterBuffer::InsertPacket: Undefined value\"";
  }
  return ret;
}

// An incomplete frame is not continuous whatever the state says, so it cannot reach the decodable
// list by this test.
bool VCMJitterBuffer::IsContinuousInState(const VCMFrameBuffer& frame,
                                          const VCMDecodingState& state) const {
  return (frame.GetState() == kStateComplete || frame.GetState() == kStateDecodable) &&
         state.ContinuousFrame(&frame);
}

// Tells whether the frame can follow the last decoded one or a frame already in the decodable
// list. In kWithErrors mode gaps are accepted and the answer is true.
bool VCMJitterBuffer::IsContinuous(const VCMFrameBuffer& frame) const {
  if (decode_error_mode_ == kWithErrors) return true;
  if (IsContinuousInState(frame, last_decoded_state_)) return true;
  // The walk below tries the state after each decodable frame up to the frame asked about. A frame
  // that follows all of them (the usual case) is most often continuous with the state after the
  // last one, which the walk reaches only after seconds of frames at a recorder's delay; when that
  // last frame sets the sync on its own, its state is known without the walk (the map holds its
  // frames in wrap order, so no earlier one is newer than the frame either).
  if (decodable_frames_.size() >= 2) {
    const VCMFrameBuffer* last = decodable_frames_.rbegin()->second;
    VCMDecodingState tail;
    if (!IsNewerTimestamp(last->TimeStamp(), frame.TimeStamp()) && tail.SetStateFromSyncFrame(last) &&
        IsContinuousInState(frame, tail)) {
      return true;
    }
  }
  // The walk advances a copy, since last_decoded_state_ must change only when a frame is really
  // taken.
  VCMDecodingState decodingState;
  decodingState.CopyFrom(last_decoded_state_);
  for (const auto& entry : decodable_frames_) {
    VCMFrameBuffer* decodableFrame = entry.second;
    // A frame cannot follow a newer one. With 3000, 6000 and 12000 in the list and 9000 asked
    // about, the states after 3000 and 6000 are tried and the walk stops at 12000.
    if (IsNewerTimestamp(decodableFrame->TimeStamp(), frame.TimeStamp())) break;
    decodingState.SetState(decodableFrame);
    if (IsContinuousInState(frame, decodingState)) return true;
  }
  return false;
}

// Moves waiting frames that the new one makes continuous to the decodable list. If frames 3 and 4
// are complete and frame 2 arrives, 3 follows 2 and then 4 follows 3, so both move in one pass.
void VCMJitterBuffer::FindAndInsertContinuousFrames(const VCMFrameBuffer& newFrame) {
  VCMDecodingState decodingState;
  decodingState.CopyFrom(last_decoded_state_);
  decodingState.SetState(&newFrame);
  for (FrameList::iterator it = incomplete_frames_.begin(); it != incomplete_frames_.end();) {
    VCMFrameBuffer* frame = it->second;
    if (IsNewerTimestamp(newFrame.TimeStamp(), frame->TimeStamp())) {
      ++it;
      continue;
    }
    if (IsContinuousInState(*frame, decodingState) || decode_error_mode_ == kWithErrors) {
      decodable_frames_.InsertFrame(frame);
      // The iterator is advanced before the erase, which makes the erased position invalid.
      incomplete_frames_.erase(it++);
      decodingState.SetState(frame);
    } else if (frame->TemporalId() <= 0) {
      break;
    } else {
      ++it;
    }
  }
}

uint32_t VCMJitterBuffer::EstimatedJitterMs() {
  CriticalSectionScoped lock(crit_sect_);
  return EstimatedJitterMsLocked();
}

// The caller must hold crit_sect_. A threshold of -1 means none is set. With a threshold of 100,
// an RTT of 99 gives a multiplier of 1.0 and an RTT of 100 gives 0.0.
uint32_t VCMJitterBuffer::EstimatedJitterMsLocked() {
  double rttMult = 1.0;
  if (low_rtt_nack_threshold_ms_ >= 0 &&
      static_cast<int64_t>(rtt_ms_) >= low_rtt_nack_threshold_ms_) {
    rttMult = 0.0;
  }
  return jitter_estimate_.GetJitterEstimate(rttMult);
}

void VCMJitterBuffer::UpdateRtt(uint32_t rttMs) {
  CriticalSectionScoped lock(crit_sect_);
  rtt_ms_ = rttMs;
  jitter_estimate_.UpdateRtt(rttMs);
}

// Span in 90 kHz ticks from the newest decodable frame, or the oldest incomplete one if there is
// none, to the newest incomplete frame. The unsigned subtraction holds across a wrap: 4294967000
// to 2704 is 3000.
int VCMJitterBuffer::NonContinuousOrIncompleteDuration() {
  if (incomplete_frames_.empty()) return 0;
  uint32_t startTimestamp = incomplete_frames_.Front()->TimeStamp();
  if (!decodable_frames_.empty()) startTimestamp = decodable_frames_.Back()->TimeStamp();
  return static_cast<int>(incomplete_frames_.Back()->TimeStamp() - startTimestamp);
}

int VCMJitterBuffer::NonDecodableDurationMs() {
  CriticalSectionScoped lock(crit_sect_);
  const int ticks = NonContinuousOrIncompleteDuration();
  // 9000 ticks are 100 ms. The span is negative when the newest incomplete frame is older than the
  // newest decodable one, and then counts as 0.
  return ticks > 0 ? ticks / 90 : 0;
}

void VCMJitterBuffer::CountFrame(const VCMFrameBuffer& frame) {
  // The flag keeps a frame from raising the frame rate twice, while the per-type counters below
  // take complete frames only.
  if (!frame.GetCountedFrame()) ++incoming_frame_count_;
  if (!frame.IsSessionComplete()) return;
  switch (frame.FrameTypeOf()) {
    case kVideoFrameKey:
      ++receive_statistics_[0];
      break;
    case kVideoFrameDelta:
      ++receive_statistics_[1];
      break;
    case kVideoFrameGolden:
      ++receive_statistics_[2];
      break;
    case kVideoFrameAltRef:
      ++receive_statistics_[3];
      break;
    default:
      // The depacketisers give video frames only; count anything else as delta rather than
      // let a packet's word stop the process.
      ++receive_statistics_[1];
      break;
  }
}

// Running mean that settles quickly: the first frame sets it, the next five weigh 0.4 and later
// ones 0.2. After 10 packets and then 20 it stands at 14.
void VCMJitterBuffer::UpdateAveragePacketsPerFrame(int currentNumberPackets) {
  if (frame_counter_ > 5) {
    average_packets_per_frame_ = average_packets_per_frame_ * 0.8f + currentNumberPackets * 0.2f;
  } else if (frame_counter_ > 0) {
    average_packets_per_frame_ = average_packets_per_frame_ * 0.6f + currentNumberPackets * 0.4f;
    ++frame_counter_;
  } else {
    average_packets_per_frame_ = static_cast<float>(currentNumberPackets);
    frame_counter_ = 1;
  }
}

// Drops frames the decoding state has passed or that hold nothing, so that callers can trust the
// front of the list. crit_sect_ must be held.
void VCMJitterBuffer::CleanUpOldOrEmptyFrames() {
  drop_count_ += decodable_frames_.CleanUpOldOrEmptyFrames(&last_decoded_state_, &free_frames_,
                                                           &num_dropped_complete_frames_);
  drop_count_ += incomplete_frames_.CleanUpOldOrEmptyFrames(&last_decoded_state_, &free_frames_,
                                                            &num_dropped_complete_frames_);
  // In the initial state no frame has been decoded, so there is no sequence number to clear the
  // NACK list up to.
  if (!last_decoded_state_.in_initial_state()) {
    DropPacketsFromNackList(last_decoded_state_.sequence_num());
  }
}

// Goes by the missing list alone, so a packet that was merely reordered counts too if its number
// had been listed.
bool VCMJitterBuffer::IsPacketRetransmitted(const VCMPacket& packet) const {
  return missing_sequence_numbers_.find(packet.seqNum) != missing_sequence_numbers_.end();
}

void VCMJitterBuffer::UpdateJitterEstimate(const VCMFrameBuffer& frame, bool incompleteFrame) {
  if (frame.LatestPacketTimeMs() == -1) return;
  // The estimate is read before this frame is fed in, so the trace shows the value it is about to
  // change.
  Trace::Add(kTraceDebug, kTraceVideoCoding, TraceId(),
             incompleteFrame ? "Received incomplete frame timestamp %u frame type %d frame size "
                               "%u at time %u, jitter estimate was %u"
                             : "Received complete frame timestamp %u frame type %d frame size %u "
                               "at time %u, jitter estimate was %u",
             frame.TimeStamp(), static_cast<int>(frame.FrameTypeOf()), frame.Length(),
             static_cast<uint32_t>(frame.LatestPacketTimeMs()), EstimatedJitterMsLocked());
  FeedJitterEstimator(frame.TimeStamp(), frame.Length(), frame.LatestPacketTimeMs(),
                      incompleteFrame);
}

// Works from the stored copy, because the frame itself may have gone back to the pool and been
// reused by now.
void VCMJitterBuffer::UpdateJitterEstimate(const WaitingSample& sample, bool incompleteFrame) {
  if (sample.latest_packet_time == -1) return;
  Trace::Add(kTraceDebug, kTraceVideoCoding, TraceId(),
             incompleteFrame ? "Received incomplete frame timestamp %u frame size %u at time %u"
                             : "Received complete frame timestamp %u frame size %u at time %u",
             sample.timestamp, sample.frame_size, static_cast<uint32_t>(sample.latest_packet_time));
  FeedJitterEstimator(sample.timestamp, sample.frame_size, sample.latest_packet_time,
                      incompleteFrame);
}

void VCMJitterBuffer::FeedJitterEstimator(uint32_t timestamp, uint32_t frameSize,
                                          int64_t latestPacketTimeMs, bool incompleteFrame) {
  if (latestPacketTimeMs == -1) return;
  Trace::Add(kTraceDebug, kTraceVideoCoding, TraceId(),
             "Packet received and sent to jitter estimate with: timestamp=%u wall_clock=%u",
             timestamp, static_cast<uint32_t>(latestPacketTimeMs));
  int64_t frameDelay = 0;
  // A reordered frame yields no delay and leaves the estimate as it was.
  if (inter_frame_delay_.CalculateDelay(timestamp, &frameDelay, latestPacketTimeMs)) {
    jitter_estimate_.UpdateEstimate(frameDelay, frameSize, incompleteFrame);
  }
}

// Gives the timestamps of the oldest and newest decodable frames, or 0 and 0 if there are none.
void VCMJitterBuffer::RenderBufferSize(uint32_t* timestampStart, uint32_t* timestampEnd) {
  CriticalSectionScoped lock(crit_sect_);
  CleanUpOldOrEmptyFrames();
  *timestampStart = 0;
  *timestampEnd = 0;
  if (decodable_frames_.empty()) return;
  *timestampStart = decodable_frames_.Front()->TimeStamp();
  *timestampEnd = decodable_frames_.Back()->TimeStamp();
}

uint32_t VCMJitterBuffer::LastDecodedTimestamp() const {
  CriticalSectionScoped lock(crit_sect_);
  return last_decoded_state_.time_stamp();
}

// The mode applies to later insertions and queries; frames already listed are not sorted again
// here.
void VCMJitterBuffer::SetDecodeErrorMode(VCMDecodeErrorMode errorMode) {
  CriticalSectionScoped lock(crit_sect_);
  decode_error_mode_ = errorMode;
}

}  // namespace TavroRTC
