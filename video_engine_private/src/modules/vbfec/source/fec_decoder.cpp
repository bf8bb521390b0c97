/*
 * Turns received forward-error-corrected video packets into whole frames and hands them to a sink.
 * Packets are checked, measured for bandwidth and loss, and grouped by frame number until enough
 * have arrived to rebuild the frame. Complete frames leave in number order, with bounded waits at
 * gaps, into a decode queue. A thread takes at most one queued frame per pass, recovers missing
 * payloads and delivers the result. Feedback on good and bad frames and on loss goes back through
 * the manager. Receive path, thread and setters share their state under one lock, which is
 * released for frame assembly and for the call to the sink.
 */
#include "modules/vbfec/interface/fec_decoder.h"

#include <algorithm>
#include <cstring>

#include "modules/vbfec/interface/bc_manager.h"
#include "modules/vbfec/interface/fec_packet.h"
#include "system_wrappers/interface/clock.h"
#include "system_wrappers/interface/critical_section_wrapper.h"
#include "system_wrappers/interface/event_wrapper.h"
#include "system_wrappers/interface/thread_wrapper.h"
#include "system_wrappers/interface/tick_util.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {

namespace {

// Without a released frame for this long while packets keep coming, the state is stale.
const int64_t kStaleStateMs = 5000;
// A complete frame behind a gap waits this long for the missing frames.
const int64_t kGapWaitMs = 30;
// InsertPacket removes one frame as soon as a seventeenth is stored, so the list is back at this
// size before Pop searches it.
const size_t kMaxIncompleteFrames = 16;
// A restart of the sender's frame numbering: back below this number...
const int64_t kRestartFrameNumber = 100;
// ...by more than this many frames.
const int64_t kRestartDistance = 60;
// The queue length at which the thread stops holding frames back.
const size_t kMaxHeldFrames = 180;
const int64_t kMaxHoldMs = 150;
const int kLoopWaitMs = 10;
// RTP video timestamps run at 90 kHz, so arrival times in milliseconds are multiplied by this to
// be comparable with them.
const int kTicksPerMs = 90;
const int kReportRepeats = 3;
// The largest offset from map_base_ that may be marked in the loss map. A packet beyond it starts
// a new window instead.
const int64_t kMapWindow = 0x3FFF;
const int64_t kSequenceRange = 65536;
const int64_t kHalfSequenceRange = 0x8000;
// Longer bursts are counted as 1023 long, which keeps the index inside the burst_count array.
const int kMaxBurstLength = 1023;
const int kMaxBursts = 1023;
const size_t kOutputBufferSize = 512 * 1024;
const int kRecoveryRowSize = kFecMaxReceivedPacketLength;

}  // namespace

// Each value is divided before it is added, which keeps the sum small, and half the count is added
// first to round. The result is therefore approximate: 10, 11, 12 and 13 each give 3 and return
// 12, while the exact mean is 11.5.
int64_t FecDecoder::Ring::Average() const {
  if (count == 0) return 0;
  int64_t sum = 0;
  for (int i = 0; i < count; ++i) sum += (values[i] + count / 2) / count;
  return sum;
}

FecDecoder::FecDecoder(uint32_t uid, Clock* clock)
    : manager_(nullptr),
      unpacker_(nullptr),
      uid_(uid),
      clock_(clock != nullptr ? clock : Clock::GetSystemClock()),
      loss_map_(kLossMapSize, 0),
      map_base_(0),
      map_end_(0),
      received_count_(0),
      rebase_(true),
      release_end_(0),
      previous_release_end_(0),
      last_delivered_frame_(-1),
      recovery_(static_cast<size_t>(kFecMaxPackets) * kRecoveryRowSize, 0),
      output_(kOutputBufferSize, 0),
      table_base_(0),
      table_end_(0),
      last_reported_end_(0),
      last_output_(-1),
      waiting_(false),
      wait_start_ms_(0),
      last_release_ms_(-1),
      window_open_(false),
      ssrc_seen_(false),
      ssrc_(0),
      first_arrival_(0),
      last_arrival_(0),
      first_timestamp_(0),
      highest_timestamp_(0),
      first_sequence_(0),
      highest_sequence_(0),
      window_bytes_(0),
      window_packets_(0),
      report_multiplier_(3),
      smoothed_loss_(0.0),
      frequent_burst_(0),
      frequent_burst_count_(0),
      queued_bytes_(0),
      frames_dropped_from_queue_(0),
      queue_full_(false),
      last_near_packet_ms_(-1),
      held_jumps_(0),
      jump_held_(false),
      thread_(nullptr),
      thread_owned_(nullptr),
      wake_(EventWrapper::Create()),
      lock_(CriticalSectionWrapper::Create()),
      small_stream_(0),
      payload_type_(kFecPayloadTypeVp8),
      delay_ticks_(0),
      last_delivered_timestamp_(0),
      last_queued_timestamp_(0),
      hold_start_ms_(-1) {
  // Done before the thread exists, because that thread runs the Reed-Solomon recovery.
  rs_generate_gf();
  memset(table_, 0, sizeof(table_));
  memset(history_, 0, sizeof(history_));
  {
    CriticalSectionScoped cs(lock_.get());
    ResetLocked();
  }
  Trace::Add(kTraceMemory, kTraceVideo, static_cast<int32_t>(uid_), "%s created", "FecDecoder");

  ThreadWrapper* thread = ThreadWrapper::CreateThread(DecodeThreadRun, this, kHighestPriority,
                                                      "videoDecodeThread");
  if (thread == nullptr) {
    Trace::Add(kTraceError, kTraceVideo, static_cast<int32_t>(uid_),
               "Could not create video decode thread");
    // The object stays usable without a thread: packets are still accepted, and OnFramePopped
    // keeps the queue within its bounds although nothing empties it.
    return;
  }
  {
    // The loop reads thread_ as soon as it runs.
    CriticalSectionScoped cs(lock_.get());
    thread_ = thread;
    thread_owned_ = thread;
  }
  unsigned int id = 0;
  if (!thread->Start(id)) {
    Trace::Add(kTraceError, kTraceVideo, static_cast<int32_t>(uid_),
               "Could not START video decode thread");
    CriticalSectionScoped cs(lock_.get());
    // Both pointers are cleared so that StopDecodeThread, and with it the destructor, finds
    // nothing left to stop.
    thread_ = nullptr;
    thread_owned_ = nullptr;
    delete thread;
  }
}

FecDecoder::~FecDecoder() {
  // The thread goes first, since it uses the queue, the sink and the buffers that are about to
  // disappear.
  if (StopDecodeThread() == 0) {
    Trace::Add(kTraceError, kTraceVideo, static_cast<int32_t>(uid_),
               "FecDecoder deleted while its decode thread still runs");
  }
  // The pointer is copied out so that the lock is free during the detach. OnDecodeResult takes the
  // same lock, so holding it while waiting for a running result would deadlock.
  BcManager* manager;
  {
    CriticalSectionScoped cs(lock_.get());
    manager = manager_;
  }
  // Waits for a decode result being passed to this decoder.
  if (manager != nullptr) manager->DetachFecDecoder(uid_, this);
  {
    CriticalSectionScoped cs(lock_.get());
    incomplete_.clear();
    decode_queue_.clear();
    queued_bytes_ = 0;
  }
  Trace::Add(kTraceMemory, kTraceVideo, static_cast<int32_t>(uid_), "%s deleted", "FecDecoder");
}

void FecDecoder::SetBcManager(BcManager* manager) {
  CriticalSectionScoped cs(lock_.get());
  manager_ = manager;
}

void FecDecoder::SetUnpacker(FecFrameSink* unpacker) {
  CriticalSectionScoped cs(lock_.get());
  unpacker_ = unpacker;
}

// Returns 1 when no thread is left and 0 when it could not be stopped. In the second case
// thread_owned_ is kept, so a later call can try again. Stop runs without the lock because the
// loop needs the lock to see that thread_ is null.
int32_t FecDecoder::StopDecodeThread() {
  ThreadWrapper* thread;
  {
    CriticalSectionScoped cs(lock_.get());
    thread = thread_owned_;
    if (thread == nullptr) return 1;
    thread_ = nullptr;  // the loop ends at its next pass
  }
  thread->SetNotAlive();
  // Ends a wait in progress, so the loop sees the cleared thread_ without sitting out its timeout.
  if (wake_ != nullptr) wake_->Set();
  if (thread->Stop()) {
    CriticalSectionScoped cs(lock_.get());
    thread_owned_ = nullptr;
    delete thread;
    return 1;
  }
  Trace::Add(kTraceError, kTraceVideo, static_cast<int32_t>(uid_),
             "Could not STOP video decode thread");
  return 0;
}

int32_t FecDecoder::SetDelayMs(int32_t ms) {
  if (ms < 0) return -1;
  // The product is formed in 64 bits and then capped: 50,000,000 ms would be 4,500,000,000 ticks,
  // which is stored as 4,294,967,295 and read back by DelayMs as 47,721,858 ms.
  const uint64_t ticks = static_cast<uint64_t>(ms) * kTicksPerMs;
  CriticalSectionScoped cs(lock_.get());
  delay_ticks_ = ticks > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(ticks);
  return 0;
}

int32_t FecDecoder::DelayMs() const {
  CriticalSectionScoped cs(lock_.get());
  return static_cast<int32_t>(delay_ticks_ / kTicksPerMs);
}

// A change of stream type discards every frame collected or queued so far and restarts the
// bandwidth window. The smoothed loss survives. Any multiplier other than 1 marks the stream as
// small.
void FecDecoder::SetRemoteStreamType(int32_t multiplier) {
  CriticalSectionScoped cs(lock_.get());
  report_multiplier_ = multiplier;
  window_open_ = false;
  ResetLocked();
  small_stream_ = multiplier != 1 ? 1 : 0;
}

double FecDecoder::SmoothedLoss() const {
  CriticalSectionScoped cs(lock_.get());
  return smoothed_loss_;
}

size_t FecDecoder::QueuedFrames() const {
  CriticalSectionScoped cs(lock_.get());
  return decode_queue_.size();
}

size_t FecDecoder::QueuedBytes() const {
  CriticalSectionScoped cs(lock_.get());
  return queued_bytes_;
}

uint32_t FecDecoder::FramesDroppedFromQueue() const {
  CriticalSectionScoped cs(lock_.get());
  return frames_dropped_from_queue_;
}

uint32_t FecDecoder::HeldJumps() const {
  CriticalSectionScoped cs(lock_.get());
  return held_jumps_;
}

// Without a manager nothing is sent and 0 is returned, so 0 does not prove that a request went
// out.
int32_t FecDecoder::RequestKeyFrame() {
  CriticalSectionScoped cs(lock_.get());
  if (manager_ == nullptr) return 0;
  const FeedbackMessage request = BuildKeyFrameRequest();
  return manager_->SendFeedback(&request, uid_);
}

// The caller must hold the lock. With last_output_ at -1, frame 0 is the next in order, and a
// stream that starts at another number is let through after the gap wait, as IsFarAhead is false
// before a first release. Loss statistics, drop counters and last_delivered_frame_ are kept.
void FecDecoder::ResetLocked() {
  last_output_ = -1;
  last_release_ms_ = -1;
  waiting_ = false;
  table_base_ = 0;
  table_end_ = 0;
  last_delivered_timestamp_ = 0;
  last_queued_timestamp_ = 0;
  hold_start_ms_ = -1;
  rebase_ = true;
  memset(table_, 0, sizeof(table_));
  memset(history_, 0, sizeof(history_));
  last_reported_end_ = 0;
  incomplete_.clear();
  decode_queue_.clear();
  queued_bytes_ = 0;
  queue_full_ = false;
  last_near_packet_ms_ = -1;
  jump_held_ = false;
}

void FecDecoder::SendFeedbackLocked(const FeedbackMessage& message) {
  if (manager_ != nullptr) manager_->SendFeedback(&message, uid_);
}

// ---------------------------------------------------------------------------------------------
// Receive path

int32_t FecDecoder::IncomingPacket(const uint8_t* packet, int32_t length, bool eligible) {
  // Refused before anything is copied: a recovery row holds 1500 bytes, and a packet needs at
  // least one payload byte.
  FecPacketHeader header;
  if (packet == nullptr || length < kFecMinReceivedPacketLength ||
      length > kFecMaxReceivedPacketLength ||
      !ParseFecPacketHeader(packet, static_cast<size_t>(length), &header)) {
    CriticalSectionScoped cs(lock_.get());
    return RefuseLocked(clock_->NowMs());
  }

  CriticalSectionScoped cs(lock_.get());
  const int64_t now = clock_->NowMs();
  // Measured before the packet is sorted in, so late and duplicate packets count towards bandwidth
  // too. If this call closes a loss window, the packet itself can already open the next one in
  // FeedLossMap.
  EstimateBandwidth(header, length, now);
  std::unique_ptr<RecvRingBuf> popped;
  const int32_t result = InsertPacket(packet, length, header, eligible, now, &popped);
  // Result 0 covers packets that were stored or ignored without releasing a frame.
  // last_release_ms_ is -1 until the first release, so a stream that has not released anything yet
  // is not reset here. The reset also discards the packet just stored, although the caller is told
  // it was stored.
  if ((result == 0 || result == -3) && last_release_ms_ >= 0 &&
      now - last_release_ms_ > kStaleStateMs) {
    // Packets keep coming but nothing is released: start afresh. This also frees a decoder
    // whose report window was moved past the sender's frames by one stray frame number.
    Trace::Add(kTraceWarning, kTraceVideo, static_cast<int32_t>(uid_),
               "FEC status not updated for 5000 ms, reset");
    ResetLocked();
    return result == 0 ? kPacketStored : RefuseLocked(now);
  }
  if (result == 1) {
    // One packet releases at most one frame. If more frames are ready behind it, the decode thread
    // pops them one per pass.
    OnFramePopped(std::move(popped), now);
    if (wake_ != nullptr) wake_->Set();
    return kFrameQueued;
  }
  if (result == kPacketRefused) return RefuseLocked(now);
  if (result == -3) {
    // The frame lies outside the report window: it is reported bad and the window moves to it.
    SendGoodBadReport(false);
    return RefuseLocked(now);
  }
  return result;
}

// The caller must hold the lock. The refusal is counted each time, but the trace is written only
// when Count returns true.
int32_t FecDecoder::RefuseLocked(int64_t now) {
  if (refused_packets_.Count(now)) {
    Trace::Add(kTraceError, kTraceVideo, static_cast<int32_t>(uid_), "%s: invalid evp packet",
               "GetPacketInfo");
  }
  return kPacketRefused;
}

uint64_t FecDecoder::RefusedPackets() const {
  CriticalSectionScoped cs(lock_.get());
  return refused_packets_.Total();
}

uint64_t FecDecoder::SenderRestarts() const {
  CriticalSectionScoped cs(lock_.get());
  return sender_restarts_.Total();
}

// Returns 1 with the frame in popped, 0 when nothing was released, -3 when the frame lies outside
// the report window, or the refused and restarted codes. The packet is copied into its frame, so
// the caller's buffer is not needed afterwards.
int32_t FecDecoder::InsertPacket(const uint8_t* packet, int32_t length,
                                 const FecPacketHeader& header, bool eligible, int64_t now,
                                 std::unique_ptr<RecvRingBuf>* popped) {
  payload_type_ = FecPayloadType(header.type_byte);
  // Held in 64 bits so that the differences taken below cannot overflow.
  const int64_t frame_number = static_cast<int32_t>(header.frame_number);
  const int k = header.media_count;
  const int n = header.parity_count;
  // Packets around the last released frame show where the stream is.
  if (last_output_ >= 0 && frame_number >= last_output_ - kMaxUnconfirmedJump &&
      !IsFarAhead(frame_number)) {
    last_near_packet_ms_ = now;
  }

  if (frame_number == last_output_) {
    // A late packet of the frame just released: it still counts as received.
    if (!rebase_) FeedLossMap(header.sequence_number, header.packet_index, k, n);
    return 0;
  }
  if (frame_number < last_output_) {
    // Tells a restarted sender from a late packet. After frame 500, number 10 is 490 back and
    // below 100, so everything is reset. After frame 130, number 90 is only 40 back and is
    // ignored. The packet that triggers the reset is not stored.
    if (last_output_ - frame_number > kRestartDistance && frame_number < kRestartFrameNumber) {
      if (sender_restarts_.Count(now)) {
        Trace::Add(kTraceWarning, kTraceVideo, static_cast<int32_t>(uid_),
                   "Fec decoder reset, last output frn %u curr %u",
                   static_cast<uint32_t>(last_output_), header.frame_number);
      }
      ResetLocked();
      return kSenderRestarted;
    }
    return 0;
  }

  // A frame not released yet; it must lie within the report window.
  const int64_t relative = table_base_ != 0 ? frame_number - table_base_ : frame_number;
  // A base of 0 means no window has been placed yet, and then only a negative number fails. With
  // base 1000, frame 990 gives -10: the window shrinks to that single frame, marked bad, and the
  // caller sends the report.
  if ((table_base_ != 0 && relative > kTableSize - 1) || relative < 0) {
    table_[0] = 0;
    table_base_ = frame_number;
    table_end_ = frame_number;
    return -3;
  }

  // The list is kept in ascending frame number. The search stops at the matching frame or at the
  // first higher one, which is exactly where a new frame must be inserted for Pop to see frames in
  // order.
  RecvRingBuf* frame = nullptr;
  auto position = incomplete_.begin();
  for (; position != incomplete_.end(); ++position) {
    if ((*position)->frame_number == frame_number) {
      frame = position->get();
      break;
    }
    if ((*position)->frame_number > frame_number) break;
  }
  if (frame == nullptr) {
    std::unique_ptr<RecvRingBuf> created(new RecvRingBuf);
    created->frame_number = static_cast<int32_t>(frame_number);
    created->timestamp = header.timestamp;
    created->media_count = k;
    created->parity_count = n;
    created->small_stream = small_stream_;
    created->eligible = eligible;
    created->orientation = FecOrientation(header.type_byte);
    created->payload_type = payload_type_;
    frame = created.get();
    incomplete_.insert(position, std::move(created));
  } else {
    // Every packet of a frame must describe the same code: a mixed one could place a packet
    // outside the frame's recovery rows.
    if (frame->media_count != k || frame->parity_count != n) return kPacketRefused;
    // Packets must be distinct, because completeness below is judged by their number alone.
    for (const RecvRingBuf::Packet& p : frame->packets) {
      if (p.packet_index == header.packet_index) return 0;  // duplicate
    }
  }

  frame->packets.emplace_back();
  RecvRingBuf::Packet& stored = frame->packets.back();
  stored.bytes.assign(packet, packet + length);
  stored.length = length;
  frame->bytes += static_cast<size_t>(length);
  stored.packet_index = header.packet_index;
  stored.sequence_number = header.sequence_number;
  // One parity packet is enough to send the frame through the row layout in AssembleFrame, even if
  // all media packets arrive as well.
  if (header.packet_index >= k) frame->media_only = false;

  // Any k distinct packets are enough to rebuild the frame. With 4 media and 2 parity packets,
  // indices 0, 2, 3 and 5 complete it. Further packets are still stored but leave the completion
  // time alone.
  if (static_cast<int>(frame->packets.size()) >= k) {
    frame->complete = true;
    if (frame->completion_ms < 0) frame->completion_ms = now;
    if (frame_number != last_output_ + 1 && !waiting_) {
      waiting_ = true;
      wait_start_ms_ = now;
    }
  }

  FeedLossMap(header.sequence_number, header.packet_index, k, n);

  // The frame removed may be the one just stored, so the frame pointer must not be used after this
  // point.
  if (incomplete_.size() > kMaxIncompleteFrames) {
    // While the stream is still around its last released frame, frames far ahead of it go
    // first: they must not push the stream's own frames out. After a quiet spell the stream may
    // have moved on, and the oldest frames go, as ever.
    if (IsFarAhead(incomplete_.back()->frame_number) && !StreamQuiet(now)) {
      incomplete_.pop_back();
    } else {
      incomplete_.pop_front();
    }
  }

  *popped = Pop(now);
  return *popped ? 1 : 0;
}

// Releases at most one frame, and last_output_ only moves forward here. Say 10 was released last,
// 11 is incomplete and 12 is complete: 12 starts the wait, is released by a call more than 30 ms
// later, and 11 is erased by the next call that reaches it, as its number is now behind.
std::unique_ptr<RecvRingBuf> FecDecoder::Pop(int64_t now) {
  for (auto it = incomplete_.begin(); it != incomplete_.end();) {
    RecvRingBuf* frame = it->get();
    const int64_t number = frame->frame_number;
    if (number == last_output_ + 1 && frame->complete) {
      std::unique_ptr<RecvRingBuf> taken = std::move(*it);
      incomplete_.erase(it);
      last_output_ = number;
      waiting_ = false;
      return taken;
    }
    if (number <= last_output_) {
      it = incomplete_.erase(it);
      continue;
    }
    if (frame->complete) {
      if (!waiting_) {
        waiting_ = true;
        wait_start_ms_ = now;
      } else if (now - wait_start_ms_ > kGapWaitMs && JumpConfirmed(it, now)) {
        // The gap is given up; the wait stays on, so a further gap is skipped at once.
        std::unique_ptr<RecvRingBuf> taken = std::move(*it);
        incomplete_.erase(it);
        last_output_ = number;
        return taken;
      }
    }
    ++it;
  }
  return nullptr;
}

// Counts the frames that would be skipped, so the direct successor gives 0. Before the first
// release there is no reference and no frame is far ahead.
bool FecDecoder::IsFarAhead(int64_t frame_number) const {
  return last_output_ >= 0 && frame_number - last_output_ - 1 > kMaxUnconfirmedJump;
}

// A time of -1 means that no packet near the stream's position was seen since the last reset,
// which counts as quiet.
bool FecDecoder::StreamQuiet(int64_t now) const {
  return last_near_packet_ms_ < 0 || now - last_near_packet_ms_ >= kJumpQuietMs;
}

// A nearby gap needs no confirmation. A far jump needs both a quiet old position and a following
// frame, complete or not, close behind the candidate.
bool FecDecoder::JumpConfirmed(FrameQueue::const_iterator it, int64_t now) {
  RecvRingBuf& frame = **it;
  const int64_t number = frame.frame_number;
  if (!IsFarAhead(number)) return true;
  // A stray or forged frame number stays put: the stream must have left its old place and be
  // running on after this frame.
  const FrameQueue::const_iterator next = std::next(it);
  if (StreamQuiet(now) && next != incomplete_.end() &&
      (*next)->frame_number - number <= kMaxUnconfirmedJump) {
    jump_held_ = false;
    return true;
  }
  // Pop asks again on every pass, so the flag on the frame makes it count once. jump_held_ limits
  // the trace to one line until a jump is confirmed or the state is reset.
  if (!frame.held_as_jump) {
    frame.held_as_jump = true;
    ++held_jumps_;
    if (!jump_held_) {
      jump_held_ = true;
      Trace::Add(kTraceWarning, kTraceVideo, static_cast<int32_t>(uid_),
                 "frame %d is %d frames past the last one released (%d): held until the "
                 "stream confirms the jump (%u held so far)",
                 static_cast<int32_t>(number), static_cast<int32_t>(number - last_output_),
                 static_cast<int32_t>(last_output_), held_jumps_);
    }
  }
  return false;
}

void FecDecoder::OnFramePopped(std::unique_ptr<RecvRingBuf> frame, int64_t now) {
  last_release_ms_ = now;
  // The earlier end is kept because LossAndBurstStep falls back to it when the newest one reaches
  // packets that may still be on their way.
  previous_release_end_ = release_end_;
  release_end_ = map_end_;
  if (frame->parity_count > 0 && !rebase_) MarkRecovered(*frame);
  // Only frame 0 and eligible frames are reported at release. With base 100 and frame 103 the
  // report covers 100 to 103, and entries that were not set to 1 go out as bad.
  if (frame->frame_number == 0 || frame->eligible) {
    const int64_t number = frame->frame_number;
    table_end_ = number;
    int64_t index = number - table_base_;
    if (index > kTableSize - 1 || index < 0 || table_base_ == 0) {
      table_base_ = number;
      index = 0;
    }
    table_[index] = 1;
    SendGoodBadReport(true);
  }
  last_queued_timestamp_ = frame->timestamp;
  queued_bytes_ += frame->bytes;
  decode_queue_.push_back(std::move(frame));
  // Frames are handed over one per pass of the decode thread, and none without a sink or a
  // thread: the oldest go when the queue passes its bounds.
  if (decode_queue_.size() <= kMaxQueuedFrames && queued_bytes_ <= kMaxQueuedBytes) {
    queue_full_ = false;
    return;
  }
  uint32_t dropped = 0;
  // The newest frame stays even if it alone exceeds the byte limit, so the queue is not empty
  // after a push.
  while (decode_queue_.size() > 1 &&
         (decode_queue_.size() > kMaxQueuedFrames || queued_bytes_ > kMaxQueuedBytes)) {
    queued_bytes_ -= decode_queue_.front()->bytes;
    decode_queue_.pop_front();
    ++dropped;
  }
  frames_dropped_from_queue_ += dropped;
  // Traced once per full spell. The flag clears at the first push that fits within both limits.
  if (!queue_full_) {
    queue_full_ = true;
    Trace::Add(kTraceWarning, kTraceVideo, static_cast<int32_t>(uid_),
               "decode queue full (%u frames, %u bytes): the oldest frames are dropped (%u so far)",
               static_cast<uint32_t>(decode_queue_.size()), static_cast<uint32_t>(queued_bytes_),
               frames_dropped_from_queue_);
  }
}

// Marks a packet as received in the loss map, where 0 is missing, 1 received and 2 recovered.
// Sequence numbers are first extended past 65535 so that a window can span the wrap.
void FecDecoder::FeedLossMap(uint16_t sequence_number, int index, int k, int n) {
  int64_t s = sequence_number;
  // With base 65530, sequence number 5 becomes 65541 and lands at offset 11. The second case is a
  // frame that began before the wrap: number 2 at index 5 becomes 65538, which puts its first
  // packet at 65533.
  if (map_base_ - s > kHalfSequenceRange) {
    s += kSequenceRange;
  } else if (s < index) {
    s += kSequenceRange;
  }
  if (rebase_) {
    received_count_ = 0;
    // The new window starts at the frame's first packet, even if another one arrived first. With
    // old base 65530 and first packet 3, the extended 65539 is brought back to 3, and the offset 3
    // - 65530 + 65536 = 9 finds the frame in the old map.
    int64_t first = s - index;
    if (first > kSequenceRange) {
      s -= kSequenceRange;
      first -= kSequenceRange;
    }
    int64_t offset = first - map_base_;
    if (offset < 0) offset += kSequenceRange;
    const int span = k + n;
    if (span <= kFecMaxPackets - 1 && offset >= 0 && offset + span <= kMapWindow) {
      // The frame's entries found so far move to the front of the new window.
      uint8_t kept[kFecMaxPackets];
      memcpy(kept, loss_map_.data() + offset, span);
      std::fill(loss_map_.begin(), loss_map_.end(), 0);
      memcpy(loss_map_.data(), kept, span);
    } else {
      std::fill(loss_map_.begin(), loss_map_.end(), 0);
    }
    map_base_ = first;
    map_end_ = first + span;
    rebase_ = false;
  }
  ++received_count_;
  // The end is one past the frame's last packet, so packets of this frame that have not arrived
  // are inside the window and can be counted as lost.
  map_end_ = std::max(map_end_, s + k + n - index);
  if (s < map_base_ || s - map_base_ > kMapWindow) {
    // The packet does not fit, so it is left unmarked and the next one fed opens a new window.
    rebase_ = true;
  } else {
    loss_map_[s - map_base_] = 1;
  }
}

// Called for a released frame with parity. Its packets that never arrived are set to 2, so they
// still count as lost but not as unrecovered. With first packet 100, 4 media and 2 parity packets,
// and 100, 102, 103 and 105 received, entries 101 and 104 become 2.
void FecDecoder::MarkRecovered(const RecvRingBuf& frame) {
  if (frame.packets.empty()) return;
  const RecvRingBuf::Packet& first_packet = frame.packets.front();
  int64_t first = static_cast<int64_t>(first_packet.sequence_number) - first_packet.packet_index;
  if (first < 0) first += kSequenceRange;
  if (first < map_base_ - kHalfSequenceRange) first += kSequenceRange;
  for (int j = 0; j < frame.media_count + frame.parity_count; ++j) {
    const int64_t at = first + j - map_base_;
    if (at >= 0 && at <= kMapWindow && loss_map_[at] != 1) loss_map_[at] = 2;
  }
}

// Reports the status of frames table_base_ to table_end_, then moves the base past the end. A
// second call does nothing until a new end is set. Repeats are plain copies of one message, sent
// three times when asked for.
void FecDecoder::SendGoodBadReport(bool repeat) {
  if (table_end_ < table_base_) return;
  const int64_t count = table_end_ - table_base_ + 1;
  if (count > 255) {
    Trace::Add(kTraceWarning, kTraceVideo, static_cast<int32_t>(uid_),
               "ERROR too many frames %d start number %u end number %u IDR? %d",
               static_cast<int>(std::min<int64_t>(count, INT32_MAX)),
               static_cast<uint32_t>(table_base_), static_cast<uint32_t>(table_end_),
               repeat ? 1 : 0);
  } else {
    // The history holds the statuses just before this range, so it is valid only if this range
    // follows the last reported one directly.
    if (table_base_ != last_reported_end_ + 1) memset(history_, 0, sizeof(history_));
    last_reported_end_ = table_end_;
    const int c = static_cast<int>(count);
    const FeedbackMessage message =
        BuildGoodBadInfo(static_cast<uint32_t>(table_base_), table_, c, history_);
    // The message above carries the old history, and only now does this range join it, newest
    // first. Statuses 1, 0 turn history a, b, c into 0, 1, a and so on, cut to the fixed length.
    const int pushed = std::min(kGoodBadHistoryLength, c);
    uint8_t history[kGoodBadHistoryLength];
    for (int i = 0; i < kGoodBadHistoryLength; ++i) {
      history[i] = i < pushed ? table_[c - 1 - i] : history_[i - pushed];
    }
    memcpy(history_, history, sizeof(history_));
    if (!(payload_type_ == kFecPayloadTypeH264 && small_stream_ != 0)) {
      const int times = repeat ? kReportRepeats : 1;
      for (int i = 0; i < times; ++i) SendFeedbackLocked(message);
    }
  }
  // Runs even when nothing was sent, so a range that was too long or suppressed is not reported
  // later. Cleared entries mean bad until a frame is marked good.
  table_base_ = table_end_ + 1;
  memset(table_, 0, sizeof(table_));
}

// The result is booked on the frame handed to the sink last. If that frame has already left the
// window its entry is skipped, and whatever range is still open is reported.
void FecDecoder::OnDecodeResult(bool key_frame, int32_t error) {
  CriticalSectionScoped cs(lock_.get());
  const int64_t index = last_delivered_frame_ - table_base_;
  if (last_delivered_frame_ >= 0 && index >= 0 && index <= kTableSize - 1) {
    table_[index] = error == 0 ? 1 : 0;
  }
  SendGoodBadReport(key_frame);
}

// ---------------------------------------------------------------------------------------------
// Bandwidth and loss

void FecDecoder::EstimateBandwidth(const FecPacketHeader& header, int32_t length, int64_t now) {
  const int64_t arrival = now * kTicksPerMs;
  const uint32_t t = header.timestamp;
  const uint16_t q = header.sequence_number;
  auto open_window = [&]() {
    window_open_ = true;
    first_arrival_ = arrival;
    last_arrival_ = arrival;
    first_timestamp_ = t;
    highest_timestamp_ = t;
    first_sequence_ = q;
    highest_sequence_ = q;
    window_bytes_ = 0;
    window_packets_ = 0;
    recent_arrivals_.Push(arrival);
    recent_timestamps_.Push(t);
  };
  // A new source has unrelated timestamps and sequence numbers, so the rings start over together
  // with the window.
  if (!ssrc_seen_ || header.ssrc != ssrc_) {
    ssrc_seen_ = true;
    ssrc_ = header.ssrc;
    recent_arrivals_.Clear();
    recent_timestamps_.Clear();
    first_arrivals_.Clear();
    first_timestamps_.Clear();
    first_arrivals_.Push(arrival);
    first_timestamps_.Push(t);
    open_window();
    return;
  }
  if (!window_open_) {
    open_window();
    return;
  }
  // Unsigned differences tell reordering from wrapping. From highest sequence number 100, number
  // 98 is 2 behind and reordered. From 65535, number 2 is 65533 behind, more than half the range,
  // and counts as progress.
  const uint32_t ts_behind = highest_timestamp_ - t;
  const uint16_t seq_behind = static_cast<uint16_t>(highest_sequence_ - q);
  if ((t < highest_timestamp_ && ts_behind <= 0x80000000u) ||
      (q < highest_sequence_ && seq_behind <= 0x8000)) {
    // Reordered: this window cannot be measured.
    window_open_ = false;
    return;
  }
  highest_timestamp_ = t;
  highest_sequence_ = q;
  last_arrival_ = arrival;
  window_bytes_ += length;
  ++window_packets_;
  // These rings stop when full and keep the start of the stream as a baseline, against which the
  // recent rings show how the delay has changed.
  if (!first_arrivals_.Full()) {
    first_arrivals_.Push(arrival);
    first_timestamps_.Push(t);
  }
  recent_arrivals_.Push(arrival);
  recent_timestamps_.Push(t);

  const uint16_t expected = static_cast<uint16_t>(highest_sequence_ - first_sequence_);
  const int64_t arrival_span = arrival - first_arrival_;
  const int64_t timestamp_span = static_cast<uint32_t>(highest_timestamp_ - first_timestamp_);
  // A window closes after one second of arrivals (90000 ticks) or 90 sequence numbers. Both spans
  // must be nonzero, since timestamp_span is a divisor below.
  if (!((arrival_span > 89999 || expected > 89) && arrival_span != 0 && timestamp_span != 0)) {
    return;
  }
  const int64_t difference = timestamp_span - arrival_span;
  // Negative when packets arrive more slowly than they were stamped: 90000 timestamp ticks
  // received over 99000 arrival ticks give -9000 * 100 / 90000 = -10 percent.
  const int64_t drift = difference * 100 / timestamp_span;
  const int64_t span_ms = arrival_span / kTicksPerMs;
  // Bytes times 8000 over milliseconds is bits per second: 125000 bytes in 1000 ms give 1000 kbps.
  // The packet that opened the window is not in window_bytes_, as it only marks the start.
  const int64_t kbps = span_ms > 0 ? window_bytes_ * 8000 / span_ms / 1000 : 0;
  const int64_t delay_change =
      ((recent_timestamps_.Average() - first_timestamps_.Average()) -
       (recent_arrivals_.Average() - first_arrivals_.Average())) /
      kTicksPerMs;
  LossAndBurstStep(static_cast<uint32_t>(kbps), drift, delay_change);
  window_open_ = false;
}

// Walks the loss map for runs of entries other than 1, updates the smoothed loss and sends the
// report. For the map 1, 0, 2, 1, 0, 1 the runs are 2 and 1 long, which makes 3 lost, 2 of them
// unrecovered, and a longest burst of 2.
void FecDecoder::LossAndBurstStep(uint32_t kbps, int64_t drift, int64_t delay_change) {
  int64_t highest = highest_sequence_;
  if (highest < map_base_ - kHalfSequenceRange) highest += kSequenceRange;
  int64_t end = release_end_;
  // The newest release may have come with packets still under way. The previous end is used then,
  // so that these are not taken for lost.
  if (end >= highest) end = previous_release_end_;
  int64_t span = end - map_base_;
  if (span < 0) span = 0;
  if (span > kLossMapSize) span = kLossMapSize;

  int burst_count[kMaxBurstLength + 1] = {};
  int bursts = 0;
  int64_t lost = 0;
  int64_t unrecovered = 0;
  int longest = 0;
  int run = 0;
  int run_unrecovered = 0;
  // Runs after the 1023rd are left out of the burst counts and the loss totals alike.
  auto close_run = [&]() {
    if (run == 0) return;
    if (bursts < kMaxBursts) {
      ++bursts;
      const int capped = std::min(run, kMaxBurstLength);
      ++burst_count[capped];
      longest = std::max(longest, capped);
      lost += run;
      unrecovered += run_unrecovered;
    }
    run = 0;
    run_unrecovered = 0;
  };
  for (int64_t i = 0; i < span; ++i) {
    const uint8_t entry = loss_map_[i];
    if (entry == 1) {
      close_run();
    } else {
      ++run;
      if (entry == 0) ++run_unrecovered;
    }
  }
  close_run();
  int frequent = 0;
  int frequent_count = 0;
  // Going from long to short with a strict comparison lets the longer burst win a tie.
  for (int length = kMaxBurstLength; length >= 1; --length) {
    if (burst_count[length] > frequent_count) {
      frequent = length;
      frequent_count = burst_count[length];
    }
  }
  frequent_burst_ = frequent;
  frequent_burst_count_ = frequent_count;

  const int64_t total = lost + received_count_;
  const double x = total > 0 ? static_cast<double>(unrecovered) / total : 0.0;
  // Loss rises faster than it falls. From 0.08, a measured 0.16 gives (0.40 + 0.48) / 8 = 0.11,
  // while a measured 0 gives 0.07.
  if (x >= smoothed_loss_) {
    smoothed_loss_ = (5 * smoothed_loss_ + 3 * x) / 8;
  } else {
    smoothed_loss_ = (7 * smoothed_loss_ + x) / 8;
  }

  if (!(payload_type_ == kFecPayloadTypeH264 && small_stream_ != 0)) {
    LossReport report;
    report.bandwidth = kbps * static_cast<uint32_t>(report_multiplier_);
    report.loss_rate = total > 0 ? static_cast<double>(lost) / total : 0.0;
    report.longest_burst = longest;
    report.frequent_burst = frequent;
    report.frequent_burst_count = frequent_count;
    report.drift_percent = drift;
    report.delay_change_ms = delay_change;
    SendFeedbackLocked(BuildLossReport(report));
  }
  // The next packet fed to the map starts a new window and a new received count.
  rebase_ = true;
}

// ---------------------------------------------------------------------------------------------
// Decode thread

bool FecDecoder::DecodeThreadRun(void* object) {
  return static_cast<FecDecoder*>(object)->DecodeLoop();
}

// One pass of the thread. It returns true to be run again and false once thread_ is cleared. The
// wait has a timeout because gap waits and hold times must also expire when no packet arrives to
// set the event.
bool FecDecoder::DecodeLoop() {
  if (wake_ != nullptr) {
    if (wake_->Wait(kLoopWaitMs) == kEventError) return true;
  } else {
    SleepMs(kLoopWaitMs);
  }
  std::unique_ptr<RecvRingBuf> taken;
  {
    CriticalSectionScoped cs(lock_.get());
    if (thread_ == nullptr) return false;
    // Without a sink nothing is popped or taken here, and the frames stay where they are.
    if (unpacker_ == nullptr) return true;
    const int64_t now = clock_->NowMs();
    std::unique_ptr<RecvRingBuf> popped = Pop(now);
    if (popped) OnFramePopped(std::move(popped), now);
    if (!decode_queue_.empty()) {
      bool take = false;
      // A frame is taken once the newest queued timestamp leads the last delivered one by the
      // delay: at 100 ms that is 9000 ticks. The unsigned difference also works across a timestamp
      // wrap, and a delay of 0 lets every frame through. Otherwise a long queue or a hold of more
      // than 150 ms releases it.
      if (static_cast<uint32_t>(last_queued_timestamp_ - last_delivered_timestamp_) >=
          delay_ticks_) {
        take = true;
      } else if (decode_queue_.size() > kMaxHeldFrames) {
        take = true;
      } else if (hold_start_ms_ < 0) {
        hold_start_ms_ = now;
      } else if (now - hold_start_ms_ > kMaxHoldMs) {
        take = true;
      }
      if (take) {
        taken = std::move(decode_queue_.front());
        decode_queue_.pop_front();
        queued_bytes_ -= taken->bytes;
      }
    }
    if (taken) {
      const int64_t number = taken->frame_number;
      // Extends the report range to this frame, so that the decode result for it has an entry to
      // fill in.
      table_end_ = number;
      const int64_t index = number - table_base_;
      if (table_base_ == 0 || index < 0 || index > kTableSize - 1) table_base_ = number;
      hold_start_ms_ = -1;
      last_delivered_timestamp_ = taken->timestamp;
    }
  }
  if (!taken) return true;

  // Assembly runs without the lock, so packets can be received meanwhile. It works on the taken
  // frame, which this thread now owns, and on buffers used only here.
  const int32_t length = AssembleFrame(*taken);
  // A frame that cannot be assembled is dropped, and last_delivered_frame_ keeps naming the one
  // before it.
  if (length <= 0) return true;
  TavroRtcRTPHeader header;
  BuildHeader(*taken, &header);
  FecFrameSink* sink;
  {
    // Booked before the hand-over: the receiver may report its decode result from inside it.
    CriticalSectionScoped cs(lock_.get());
    last_delivered_frame_ = taken->frame_number;
    sink = unpacker_;
  }
  if (sink != nullptr) {
    sink->DeliverUserPayload(uid_, output_.data(), static_cast<uint32_t>(length), header,
                             taken->small_stream);
  }
  return true;
}

// Writes the media payloads back to back into output_ and returns their total length, or -1 if the
// frame cannot be rebuilt. All packets must have the same length, as the payload size is taken
// from the first one and applied to every row.
int32_t FecDecoder::AssembleFrame(const RecvRingBuf& frame) {
  if (frame.packets.empty()) return -1;
  const int packet_length = frame.packets.front().length;
  const int payload = packet_length - kFecHeaderLength;
  if (payload < 1) return -1;
  const int k = frame.media_count;
  const int n = frame.parity_count;
  uint8_t* out = output_.data();

  // The frame was complete without parity, so its k distinct indices are exactly 0 to k - 1. Each
  // payload goes straight to its place, whatever order the packets arrived in.
  if (frame.media_only) {
    for (const RecvRingBuf::Packet& p : frame.packets) {
      if (p.length != packet_length || p.packet_index >= k) return -1;
      memcpy(out + static_cast<size_t>(p.packet_index) * payload, p.bytes.data() + kFecHeaderLength,
             payload);
    }
    return static_cast<int32_t>(frame.packets.size()) * payload;
  }

  // Codeword rows: media packet i in row i, parity packet k+j in row 255-n+j; the rows between
  // are the shortened code's zeros and have no buffer.
  uint8_t* rows[kRsCodewordLength] = {};
  bool present[kRsCodewordLength] = {};
  for (int i = 0; i < k; ++i) rows[i] = recovery_.data() + static_cast<size_t>(i) * kRecoveryRowSize;
  for (int j = 0; j < n; ++j) {
    const int row = kRsCodewordLength - n + j;
    rows[row] = recovery_.data() + static_cast<size_t>(row) * kRecoveryRowSize;
  }
  for (const RecvRingBuf::Packet& p : frame.packets) {
    if (p.length != packet_length) return -1;
    // With 4 media and 2 parity packets, index 2 goes to row 2 and index 5 to row 255 - 2 + 1 =
    // 254.
    const int row = p.packet_index < k ? p.packet_index : kRsCodewordLength - n + (p.packet_index - k);
    memcpy(rows[row], p.bytes.data() + kFecHeaderLength, payload);
    present[row] = true;
  }
  int erasures[kRsCodewordLength];
  int erasure_count = 0;
  bool media_missing = false;
  for (int i = 0; i < k; ++i) {
    if (!present[i]) {
      erasures[erasure_count++] = i;
      media_missing = true;
    }
  }
  // Missing parity rows are erasures as well. With at least k of the k + n packets present, the
  // list holds at most n entries.
  for (int row = kRsCodewordLength - n; row < kRsCodewordLength; ++row) {
    if (!present[row]) erasures[erasure_count++] = row;
  }
  // If only parity is missing, the media rows are already complete and decoding is skipped.
  if (media_missing) {
    // The rows are reused from frame to frame, so missing ones still hold old bytes and must be
    // cleared before decoding.
    for (int i = 0; i < erasure_count; ++i) memset(rows[erasures[i]], 0, payload);
    if (block_decoder_.Prepare(erasures, erasure_count, n, rows) != 0) return -1;
    block_decoder_.Decode(rows, payload, true);
  }
  for (int i = 0; i < k; ++i) memcpy(out + static_cast<size_t>(i) * payload, rows[i], payload);
  return k * payload;
}

// The whole frame is handed over as one payload, hence both the marker bit and the first-packet
// flag. The frame type is set to delta for every frame, so it does not identify key frames. Any
// payload type other than VP8 is described as H264.
void FecDecoder::BuildHeader(const RecvRingBuf& frame, TavroRtcRTPHeader* header) const {
  *header = TavroRtcRTPHeader();
  header->header.markerBit = true;
  header->header.payloadType = static_cast<uint8_t>(frame.payload_type);
  header->header.timestamp = frame.timestamp;
  header->header.extension.hasVideoRotation = true;
  header->header.extension.videoRotation = static_cast<uint8_t>(frame.orientation);
  header->frameType = kVideoFrameDelta;
  RTPVideoHeader& video = header->type.Video;
  video.isFirstPacket = true;
  if (frame.payload_type == kFecPayloadTypeVp8) {
    video.codec = kRtpVideoVp8;
    video.codecHeader.VP8.pictureId = kNoPictureId;
    video.codecHeader.VP8.tl0PicIdx = kNoTl0PicIdx;
    video.codecHeader.VP8.temporalIdx = kNoTemporalIdx;
  } else {
    video.codec = kRtpVideoH264;
    video.codecHeader.H264.frameNumber = frame.frame_number;
  }
  // This is when the frame had enough packets to be rebuilt, not when it was released or
  // delivered, so time spent in waits and the queue does not show in it.
  header->arrivalTimeMs = frame.completion_ms;
}

}  // namespace TavroRTC
