// Spreads retransmitted video over time. The caller queues packet descriptors (it keeps the
// packets), the pacer grants sending from a byte budget that refills with elapsed time at a target
// rate, and drops queued retransmissions the requester no longer needs. The caller is told through
// Callback when to send or drop each one; it is only ever offered or told to drop the first
// descriptor of a list, so a caller that keeps its packets in queuing order finds the one meant at
// the front of its own queue.
//
// Stream types: only 0 and 1 have an oldest-number mark and request counts. A descriptor whose low
// byte names another type is sent without the drop rule; OnRecvRexferReq and updateOldestRexfer
// with another type are ignored.
//
// Threads: no lock. Every operation, and every callback the pacer makes (from inside Process),
// runs on the owner's event-loop thread ("RtcEngineThread"). The owner destroys it there.
#pragma once

#include <cstdint>
#include <functional>
#include <deque>
#include <map>

#include "paced_sender/seq_set.h"

namespace tavro {
namespace pacing {

// Wrap-around order of 16-bit sequence numbers: a is older than b when (b - a) mod 65536 lies in
// 1 to 32767.
struct CompareSeqNumber {
  bool operator()(uint16_t a, uint16_t b) const {
    uint16_t d = static_cast<uint16_t>(b - a);
    return d != 0 && d < 0x8000;
  }
};

struct PacketDescriptor {
  uint32_t ssrc = 0;
  uint32_t sequence_number = 0;
  int64_t capture_time_ms = 0;  // wall-clock ms
  int bytes = 0;
};

// A FIFO of descriptors; a sequence number is at most once in one list.
class PacketList {
 public:
  bool empty() const { return list_.empty(); }
  size_t size() const { return list_.size(); }
  bool contains(uint32_t seq) const { return seqs_.contains(seq); }
  // False (nothing changes) when the number is already queued.
  bool push(const PacketDescriptor& d);
  const PacketDescriptor& front() const { return list_.front(); }
  void pop();

 private:
  std::deque<PacketDescriptor> list_;
  SeqSet seqs_;
};

class PacedSender {
 public:
  enum Priority { kHighPriority = 0, kNormalPriority = 2, kLowPriority = 3 };

  class Callback {
   public:
    // Send the packet now; false leaves the descriptor queued.
    virtual bool TimeToSendPacket(uint32_t ssrc, uint32_t sequence_number,
                                  int64_t capture_time_ms) = 0;
    // The requester no longer needs the packet: discard it.
    virtual bool DropRexferPacket(uint32_t) { return true; }
    virtual ~Callback() = default;
  };

  using Clock = std::function<int64_t()>;

  static constexpr int kMaxIntervalMs = 30;
  static constexpr int kMaxDebtMs = 100;
  static constexpr int kMinSendGapMs = 30;
  static constexpr size_t kMaxRexferCounts = 512;
  static constexpr int kDropRequestsAbove = 4;

  // steady: elapsed times (refill, send gap); wall: capture times.
  PacedSender(Callback* callback, int bitrate_kbps, float pace_multiplier, Clock steady = Clock(),
              Clock wall = Clock());
  virtual ~PacedSender();
  PacedSender(const PacedSender&) = delete;
  PacedSender& operator=(const PacedSender&) = delete;

  // True when the pacer is off (the caller sends itself, nothing queued); else queues and returns
  // false. priority must be one of the three above.
  virtual bool SendPacket(Priority priority, uint32_t ssrc, uint32_t sequence_number,
                          int64_t capture_time_ms, int bytes);
  // Wall-clock ms since the oldest capture time among the three lists' first descriptors; 0 when
  // all are empty.
  virtual uint32_t QueueInMs() const;

  // The pacing step (every 20 ms); always 0.
  int Process();
  void UpdateBitrate(int bitrate_kbps, int, int);
  void OnRecvRexferReq(uint8_t stream_type, uint16_t sequence_number);
  void updateOldestRexfer(uint8_t stream_type, uint16_t sequence_number);
  bool Enabled() const { return enabled_; }
  void SetStatus(bool enabled) { enabled_ = enabled; }
  void Pause() { paused_ = true; }
  void Resume() { paused_ = false; }

  // Inspection.
  int targetRateKbps() const { return target_rate_kbps_; }
  int bytesRemaining() const { return bytes_remaining_; }
  size_t queued() const { return high_.size() + normal_.size() + low_.size(); }
  // Request count of a number; -1 when it has none.
  int rexferCount(uint8_t stream_type, uint16_t seq) const;
  size_t rexferCountSize(uint8_t stream_type) const {
    return stream_type < 2 ? rexfer_counts_[stream_type].size() : 0;
  }

 private:
  using CountMap = std::map<uint16_t, int, CompareSeqNumber>;

  void UpdateBytesPerInterval(int64_t ms);
  void UpdateMediaBytesSent(int bytes);
  PacketList* ShouldSendNextPacket();
  // The list's first descriptor (it stays queued until sent); its bytes are taken from the budget.
  PacketDescriptor GetNextPacketFromList(const PacketList& list);
  PacketList* listFor(Priority priority);

  Callback* callback_;
  const float pace_multiplier_;
  Clock steady_;
  Clock wall_;
  bool enabled_ = true;
  bool paused_ = false;
  uint16_t oldest_rexfer_[2] = {0, 0};
  int target_rate_kbps_ = 0;
  int bytes_remaining_ = 0;
  int64_t time_last_update_ = 0;
  int64_t time_last_send_ = 0;
  PacketList high_;
  PacketList normal_;
  PacketList low_;
  CountMap rexfer_counts_[2];
};

}  // namespace pacing
}  // namespace tavro
