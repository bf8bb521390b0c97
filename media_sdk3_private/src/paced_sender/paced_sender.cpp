/*
 * Queues packet descriptors in three lists and offers them to the callback for as long as the byte
 * budget allows. Process refills the budget from elapsed time, then loops: ShouldSendNextPacket
 * picks a list, dropping outdated normal entries on the way, GetNextPacketFromList charges the
 * budget, and the callback accepts or refuses. Request counts and oldest-number marks, fed by
 * OnRecvRexferReq and updateOldestRexfer, affect only that dropping. The steady clock drives the
 * budget and the send gap, the wall clock only capture times.
 */
#include "paced_sender/paced_sender.h"

#include <algorithm>

#include "common/sys_utils.h"

namespace tavro {
namespace pacing {

constexpr int PacedSender::kMaxIntervalMs;
constexpr int PacedSender::kMaxDebtMs;
constexpr int PacedSender::kMinSendGapMs;
constexpr size_t PacedSender::kMaxRexferCounts;
constexpr int PacedSender::kDropRequestsAbove;

namespace {

int64_t pacerSteadyNow() { return static_cast<int64_t>(commons::steady_now_ms()); }
int64_t pacerWallNow() { return static_cast<int64_t>(commons::wall_now_ms()); }

}  // namespace

// The set and the deque must change together; testing the set first keeps a duplicate out of both.
bool PacketList::push(const PacketDescriptor& d) {
  if (!seqs_.insert(d.sequence_number)) return false;
  list_.push_back(d);
  return true;
}

// The list must not be empty. The number leaves the set first, because it is read from the front
// that pop_front destroys.
void PacketList::pop() {
  seqs_.erase(list_.front().sequence_number);
  list_.pop_front();
}

PacedSender::PacedSender(Callback* callback, int bitrate_kbps, float pace_multiplier, Clock steady,
                         Clock wall)
    : callback_(callback),
      pace_multiplier_(pace_multiplier),
      steady_(steady ? std::move(steady) : Clock(&pacerSteadyNow)),
      wall_(wall ? std::move(wall) : Clock(&pacerWallNow)) {
  target_rate_kbps_ = static_cast<int>(bitrate_kbps * pace_multiplier_);
  time_last_update_ = steady_();
  UpdateBytesPerInterval(5);
}

PacedSender::~PacedSender() = default;

void PacedSender::UpdateBytesPerInterval(int64_t ms) {
  int64_t bytes = static_cast<int64_t>(target_rate_kbps_) * ms / 8;
  // Debt carries over but an unused positive budget does not, so idle time cannot build up a
  // burst. At 100 kbps, 20 ms bring 250 bytes: from -750 the budget becomes -500, from 200 it
  // becomes 250.
  if (bytes_remaining_ < 0) bytes += bytes_remaining_;
  bytes_remaining_ =
      static_cast<int>(std::max<int64_t>(std::min<int64_t>(bytes, INT32_MAX), INT32_MIN));
}

void PacedSender::UpdateMediaBytesSent(int bytes) {
  time_last_send_ = steady_();
  // Debt stops at 100 ms worth of the rate, -1250 bytes at 100 kbps, so one huge packet cannot
  // block sending for long.
  int64_t floor = -static_cast<int64_t>(kMaxDebtMs) * target_rate_kbps_ / 8;
  int64_t left = static_cast<int64_t>(bytes_remaining_) - bytes;
  bytes_remaining_ = static_cast<int>(std::max<int64_t>(std::max(left, floor), INT32_MIN));
}

PacketList* PacedSender::listFor(Priority priority) {
  switch (priority) {
    case kHighPriority:
      return &high_;
    case kNormalPriority:
      return &normal_;
    case kLowPriority:
      return &low_;
  }
  return nullptr;
}

bool PacedSender::SendPacket(Priority priority, uint32_t ssrc, uint32_t sequence_number,
                             int64_t capture_time_ms, int bytes) {
  if (!enabled_) return true;
  PacketList* list = listFor(priority);
  // A priority outside the three is the caller's fault; queue it as normal rather than lose it.
  if (!list) list = &normal_;
  // A negative capture time stands for now.
  if (capture_time_ms < 0) capture_time_ms = wall_();
  PacketDescriptor d;
  d.ssrc = ssrc;
  d.sequence_number = sequence_number;
  d.capture_time_ms = capture_time_ms;
  d.bytes = bytes;
  // A number already in this list is ignored, and the caller gets false just the same.
  list->push(d);
  return false;
}

uint32_t PacedSender::QueueInMs() const {
  bool any = false;
  int64_t oldest = 0;
  for (const PacketList* list : {&high_, &normal_, &low_}) {
    if (list->empty()) continue;
    int64_t t = list->front().capture_time_ms;
    if (!any || t < oldest) oldest = t;
    any = true;
  }
  return any ? static_cast<uint32_t>(wall_() - oldest) : 0;
}

// The new rate counts from the next refill; the present budget or debt is not rescaled.
void PacedSender::UpdateBitrate(int bitrate_kbps, int, int) {
  target_rate_kbps_ = static_cast<int>(bitrate_kbps * pace_multiplier_);
}

void PacedSender::OnRecvRexferReq(uint8_t stream_type, uint16_t sequence_number) {
  if (stream_type > 1) return;
  CountMap& counts = rexfer_counts_[stream_type];
  auto it = counts.find(sequence_number);
  if (it != counts.end()) {
    ++it->second;
    return;
  }
  // The map is ordered by wrap-around age, so begin() is the oldest number. That can be the one
  // just added, if it is older than all those held.
  counts.emplace(sequence_number, 1);
  while (counts.size() > kMaxRexferCounts) counts.erase(counts.begin());
}

void PacedSender::updateOldestRexfer(uint8_t stream_type, uint16_t sequence_number) {
  if (stream_type > 1) return;
  oldest_rexfer_[stream_type] = sequence_number;
}

int PacedSender::rexferCount(uint8_t stream_type, uint16_t seq) const {
  if (stream_type > 1) return -1;
  auto it = rexfer_counts_[stream_type].find(seq);
  return it == rexfer_counts_[stream_type].end() ? -1 : it->second;
}

PacketList* PacedSender::ShouldSendNextPacket() {
  // With the budget spent, one packet may still go once the gap has passed; charging it resets the
  // gap, which ends the loop on the next pass. Low priority waits for a positive budget, and the
  // drop rule is not applied here.
  if (bytes_remaining_ <= 0) {
    if (steady_() - time_last_send_ <= kMinSendGapMs) return nullptr;
    if (!high_.empty()) return &high_;
    if (!normal_.empty()) return &normal_;
    return nullptr;
  }
  if (!high_.empty()) return &high_;
  CompareSeqNumber older;
  while (!normal_.empty()) {
    const PacketDescriptor& d = normal_.front();
    // The low byte of the key is the stream type and the upper 16 bits are the sequence number.
    uint8_t stream = static_cast<uint8_t>(d.sequence_number & 0xFF);
    uint16_t seq = static_cast<uint16_t>(d.sequence_number >> 16);
    if (stream > 1) return &normal_;
    // Only numbers before the mark can be dropped: with the mark at 100, 50 goes on to the count
    // check and 100 is sent.
    if (!older(seq, oldest_rexfer_[stream])) return &normal_;
    // An absent number counts 0 and is sent; it is not inserted so that the map stays bounded by
    // what the requester asked for.
    auto it = rexfer_counts_[stream].find(seq);
    int count = it == rexfer_counts_[stream].end() ? 0 : it->second;
    // One to four requests mean drop; five or more mean the packet is still wanted, so it is sent
    // although old.
    if (count > kDropRequestsAbove || count <= 0) return &normal_;
    // Copied before pop, because d refers to the front element that pop destroys.
    uint32_t dropped = d.sequence_number;
    normal_.pop();
    if (callback_) callback_->DropRexferPacket(dropped);
  }
  if (!low_.empty()) return &low_;
  return nullptr;
}

PacketDescriptor PacedSender::GetNextPacketFromList(const PacketList& list) {
  PacketDescriptor d = list.front();
  // Charged before the callback answers, so a refused packet also uses budget and restarts the
  // send gap.
  UpdateMediaBytesSent(d.bytes);
  return d;
}

int PacedSender::Process() {
  // time_last_update_ stands still here, so the first step after a pause sees the whole pause as
  // elapsed and the 30 ms cap limits its refill.
  if (!enabled_ || paused_) return 0;
  int64_t now = steady_();
  int32_t elapsed = static_cast<int32_t>(now - time_last_update_);
  if (elapsed >= 0) {
    time_last_update_ = now;
    UpdateBytesPerInterval(std::min(elapsed, kMaxIntervalMs));
  }
  for (;;) {
    PacketList* list = ShouldSendNextPacket();
    if (!list) return 0;
    PacketDescriptor d = GetNextPacketFromList(*list);
    // A refusal ends the step with the descriptor still in front, so the order holds and it is
    // offered again later.
    if (!callback_ || !callback_->TimeToSendPacket(d.ssrc, d.sequence_number, d.capture_time_ms)) {
      return 0;
    }
    // The callback may have queued more, but never removed the front: it is still d.
    if (!list->empty() && list->front().sequence_number == d.sequence_number) list->pop();
  }
}

}  // namespace pacing
}  // namespace tavro
