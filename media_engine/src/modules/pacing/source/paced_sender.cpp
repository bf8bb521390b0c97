#include "modules/pacing/interface/paced_sender.h"

#include <algorithm>

#include "system_wrappers/interface/critical_section_wrapper.h"
#include "system_wrappers/interface/tick_util.h"

namespace TavroRTC {

namespace {

const int kPacerIntervalMs = 5;
// A disabled pacer holds no packets and its pass does nothing: it asks not to be called for an
// hour (enabling it wakes its process thread through the wake-up hook).
const int kPacerIdleMs = 3600 * 1000;
// A longer gap between two passes is credited as this much.
const int kPacerMaxIntervalMs = 30;
// With no media budget left the high and normal lists may still send one packet this often.
const int64_t kPacerMaxQueueLengthMs = 30;
// At most this much of the target rate may be spent ahead.
const int kPacerMaxDebtMs = 100;

int64_t PacerNowMs() { return TickTime::MillisecondTimestamp(); }

}  // namespace

namespace paced_sender {

namespace {
// A number is one packet's only within its SSRC: a retransmission's RTX copy has numbers of
// its own.
uint64_t PacketKey(const Packet& packet) {
  return (static_cast<uint64_t>(packet.ssrc) << 16) | packet.sequence_number;
}
}  // namespace

void PacketList::pop_front() {
  sequence_numbers_.erase(PacketKey(packets_.front()));
  packets_.pop_front();
}

bool PacketList::push_back(const Packet& packet) {
  if (!sequence_numbers_.insert(PacketKey(packet)).second) return false;
  packets_.push_back(packet);
  return true;
}

void PacketList::clear() {
  packets_.clear();
  sequence_numbers_.clear();
}

void IntervalBudget::IncreaseBudget(int delta_time_ms) {
  const int bytes = target_rate_kbps_ * delta_time_ms / 8;
  if (bytes_remaining_ < 0) {
    bytes_remaining_ += bytes;
  } else {
    bytes_remaining_ = bytes;
  }
}

void IntervalBudget::UseBudget(int bytes) {
  bytes_remaining_ = std::max(bytes_remaining_ - bytes, -kPacerMaxDebtMs * target_rate_kbps_ / 8);
}

}  // namespace paced_sender

PacedSender::PacedSender(Callback* callback, int target_bitrate_kbps, float pace_multiplier)
    : callback_(callback),
      pace_multiplier_(pace_multiplier),
      enabled_(false),
      paused_(false),
      lock_(CriticalSectionWrapper::Create()),
      media_budget_(static_cast<int>(target_bitrate_kbps * pace_multiplier)),
      padding_budget_(0),
      pad_up_to_bitrate_budget_(0),
      time_last_update_ns_(TickTime::Now()),
      time_last_send_ns_(0) {
  UpdateBytesPerInterval(kPacerIntervalMs);
}

PacedSender::~PacedSender() {}

void PacedSender::Pause() {
  CriticalSectionScoped cs(lock_.get());
  paused_ = true;
}

void PacedSender::Resume() {
  CriticalSectionScoped cs(lock_.get());
  paused_ = false;
}

void PacedSender::SetStatus(bool enable) {
  bool woken = false;
  {
    CriticalSectionScoped cs(lock_.get());
    // The passes skipped while disabled give no budget: it starts from one interval, as when
    // every pass ran.
    if (enable && !enabled_) {
      time_last_update_ns_ = TickTime::Now();
      woken = true;
    }
    enabled_ = enable;
    if (!enable) {
      high_priority_packets_.clear();
      normal_priority_packets_.clear();
      low_priority_packets_.clear();
    }
  }
  if (woken && wake_up_) wake_up_();
}

bool PacedSender::Enabled() const {
  CriticalSectionScoped cs(lock_.get());
  return enabled_;
}

void PacedSender::UpdateBitrate(int target_bitrate_kbps, int max_padding_bitrate_kbps,
                                int pad_up_to_bitrate_kbps) {
  CriticalSectionScoped cs(lock_.get());
  media_budget_.set_target_rate_kbps(static_cast<int>(target_bitrate_kbps * pace_multiplier_));
  padding_budget_.set_target_rate_kbps(max_padding_bitrate_kbps);
  pad_up_to_bitrate_budget_.set_target_rate_kbps(pad_up_to_bitrate_kbps);
}

bool PacedSender::SendPacket(Priority priority, uint32_t ssrc, uint16_t sequence_number,
                             int64_t capture_time_ms, int bytes) {
  CriticalSectionScoped cs(lock_.get());
  if (!enabled_) return true;  // the caller sends at once, no budget charged
  if (capture_time_ms < 0) capture_time_ms = PacerNowMs();
  paced_sender::PacketList* list = &normal_priority_packets_;
  if (priority == kHighPriority) {
    list = &high_priority_packets_;
  } else if (priority == kLowPriority) {
    list = &low_priority_packets_;
  }
  list->push_back(paced_sender::Packet{ssrc, sequence_number, capture_time_ms, bytes});
  return false;
}

int PacedSender::QueueInMs() const {
  CriticalSectionScoped cs(lock_.get());
  int64_t oldest = -1;
  for (const paced_sender::PacketList* list :
       {&high_priority_packets_, &normal_priority_packets_, &low_priority_packets_}) {
    if (list->empty()) continue;
    const int64_t t = list->front().capture_time_ms;
    if (oldest < 0 || t < oldest) oldest = t;
  }
  if (oldest < 0) return 0;
  return static_cast<int>(PacerNowMs() - oldest);
}

int32_t PacedSender::TimeUntilNextProcess() {
  CriticalSectionScoped cs(lock_.get());
  if (!enabled_) return kPacerIdleMs;
  const int64_t elapsed_ms = (TickTime::Now() - time_last_update_ns_) / 1000000;
  if (elapsed_ms <= 0) return kPacerIntervalMs;
  if (elapsed_ms < kPacerIntervalMs) return static_cast<int32_t>(kPacerIntervalMs - elapsed_ms);
  return 0;
}

int32_t PacedSender::Process() {
  const int64_t now_ns = TickTime::Now();
  CriticalSectionScoped cs(lock_.get());
  const int64_t elapsed_ms = (now_ns - time_last_update_ns_) / 1000000;
  time_last_update_ns_ = now_ns;
  if (!enabled_ || paused_) return 0;
  if (elapsed_ms > 0) {
    UpdateBytesPerInterval(static_cast<int>(std::min<int64_t>(kPacerMaxIntervalMs, elapsed_ms)));
  }
  while (paced_sender::PacketList* list = ShouldSendNextPacket(now_ns)) {
    const paced_sender::Packet packet = list->front();
    UpdateMediaBytesSent(packet.bytes, now_ns);
    lock_->Leave();
    const bool sent =
        callback_->TimeToSendPacket(packet.ssrc, packet.sequence_number, packet.capture_time_ms);
    lock_->Enter();
    // A refusal keeps the packet first in line for the next pass.
    if (!sent) return 0;
    // A callback may have disabled pacing, which emptied the list.
    if (!list->empty() && list->front().sequence_number == packet.sequence_number) {
      list->pop_front();
    }
  }
  if (high_priority_packets_.empty() && normal_priority_packets_.empty() &&
      low_priority_packets_.empty() && padding_budget_.bytes_remaining() > 0 &&
      pad_up_to_bitrate_budget_.bytes_remaining() > 0) {
    const int padding_needed =
        std::min(padding_budget_.bytes_remaining(), pad_up_to_bitrate_budget_.bytes_remaining());
    lock_->Leave();
    const int bytes_sent = callback_->TimeToSendPadding(padding_needed);
    lock_->Enter();
    media_budget_.UseBudget(bytes_sent);
    padding_budget_.UseBudget(bytes_sent);
    pad_up_to_bitrate_budget_.UseBudget(bytes_sent);
  }
  return 0;
}

paced_sender::PacketList* PacedSender::ShouldSendNextPacket(int64_t now_ns) {
  if (media_budget_.bytes_remaining() <= 0) {
    // Over budget: keep the high and normal lists from stalling, one packet per 31 ms; low
    // priority waits for a positive budget.
    if ((now_ns - time_last_send_ns_) / 1000000 > kPacerMaxQueueLengthMs) {
      if (!high_priority_packets_.empty()) return &high_priority_packets_;
      if (!normal_priority_packets_.empty()) return &normal_priority_packets_;
    }
    return nullptr;
  }
  if (!high_priority_packets_.empty()) return &high_priority_packets_;
  if (!normal_priority_packets_.empty()) return &normal_priority_packets_;
  if (!low_priority_packets_.empty()) return &low_priority_packets_;
  return nullptr;
}

void PacedSender::UpdateBytesPerInterval(int delta_time_ms) {
  media_budget_.IncreaseBudget(delta_time_ms);
  padding_budget_.IncreaseBudget(delta_time_ms);
  pad_up_to_bitrate_budget_.IncreaseBudget(delta_time_ms);
}

void PacedSender::UpdateMediaBytesSent(int num_bytes, int64_t now_ns) {
  time_last_send_ns_ = now_ns;
  media_budget_.UseBudget(num_bytes);
  pad_up_to_bitrate_budget_.UseBudget(num_bytes);
}

}  // namespace TavroRTC
