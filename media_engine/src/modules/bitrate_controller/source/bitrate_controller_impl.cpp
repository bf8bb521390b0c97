#include "modules/bitrate_controller/source/bitrate_controller_impl.h"

#include <algorithm>

#include "system_wrappers/interface/clock.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {

void RtcpBandwidthObserverImpl::OnReceivedEstimatedBitrate(uint32_t bitrate) {
  owner_->OnReceivedEstimatedBitrate(bitrate);
}

void RtcpBandwidthObserverImpl::OnReceivedRtcpReceiverReport(const ReportBlockList& report_blocks,
                                                             uint16_t rtt, int64_t now_ms) {
  if (report_blocks.empty()) return;
  // Sums in 32-bit signed arithmetic as the reports count; the mean is taken in 64 bits, so
  // sums a reporter made up cannot overflow the division.
  int32_t fraction_lost_aggregate = 0;
  int32_t total_number_of_packets = 0;
  // Compute the a weighted average of the fraction loss from all report blocks.
  for (ReportBlockList::const_iterator it = report_blocks.begin(); it != report_blocks.end();
       ++it) {
    std::map<uint32_t, uint32_t>::iterator seq_num_it =
        ssrc_to_last_received_extended_high_seq_num_.find(it->sourceSSRC);
    int32_t number_of_packets = 0;
    if (seq_num_it != ssrc_to_last_received_extended_high_seq_num_.end()) {
      number_of_packets = static_cast<int32_t>(it->extendedHighSeqNum - seq_num_it->second);
      seq_num_it->second = it->extendedHighSeqNum;
    } else if (ssrc_to_last_received_extended_high_seq_num_.size() < kMaxSources) {
      ssrc_to_last_received_extended_high_seq_num_[it->sourceSSRC] = it->extendedHighSeqNum;
    } else if (source_drops_.Count(DropCounter::MonotonicMs())) {
      Trace::Add(kTraceWarning, kTraceRtpRtcp, -1,
                 "Bitrate controller: %d report sources held, %llu blocks of further sources "
                 "not remembered (%llu in all)",
                 static_cast<int>(kMaxSources),
                 static_cast<unsigned long long>(source_drops_.SinceLastLine()),
                 static_cast<unsigned long long>(source_drops_.Total()));
    }
    fraction_lost_aggregate = static_cast<int32_t>(
        static_cast<uint32_t>(fraction_lost_aggregate) +
        static_cast<uint32_t>(number_of_packets) * it->fractionLost);
    total_number_of_packets = static_cast<int32_t>(static_cast<uint32_t>(total_number_of_packets) +
                                                   static_cast<uint32_t>(number_of_packets));
  }
  int64_t fraction_lost = 0;
  if (total_number_of_packets != 0) {
    fraction_lost = (static_cast<int64_t>(fraction_lost_aggregate) + total_number_of_packets / 2) /
                    total_number_of_packets;
  }
  // A mean outside 0..255 comes from sequence numbers that went back or a made-up report.
  if (fraction_lost > 255 || fraction_lost < 0) return;
  owner_->OnReceivedRtcpReceiverReport(static_cast<uint8_t>(fraction_lost), rtt,
                                       total_number_of_packets,
                                       static_cast<uint32_t>(now_ms));
}

BitrateController* BitrateController::CreateBitrateController(Clock* clock,
                                                              bool enforce_min_bitrate) {
  return new BitrateControllerImpl(clock, enforce_min_bitrate);
}

BitrateControllerImpl::BitrateControllerImpl(Clock* clock, bool enforce_min_bitrate)
    : clock_(clock),
      // The first Process runs at once.
      last_update_ms_(clock->NowMs() - kProcessIntervalMs),
      critsect_(CriticalSectionWrapper::Create()),
      enforce_min_bitrate_(enforce_min_bitrate),
      reserved_bitrate_bps_(0),
      notified_(false),
      last_bitrate_bps_(0),
      last_fraction_loss_(0),
      last_rtt_ms_(0),
      last_enforce_min_bitrate_(!enforce_min_bitrate),
      last_reserved_bitrate_bps_(0) {
  Trace::Add(kTraceMemory, kTraceRtpRtcp, -1, "%s created", "BitrateControllerImpl");
}

BitrateControllerImpl::~BitrateControllerImpl() {
  Trace::Add(kTraceMemory, kTraceRtpRtcp, -1, "%s deleted", "BitrateControllerImpl");
}

RtcpBandwidthObserver* BitrateControllerImpl::CreateRtcpBandwidthObserver() {
  return new RtcpBandwidthObserverImpl(this);
}

BitrateControllerImpl::BitrateObserverConfList::iterator
BitrateControllerImpl::FindObserverConfigurationPair(const BitrateObserver* observer) {
  for (BitrateObserverConfList::iterator it = bitrate_observers_.begin();
       it != bitrate_observers_.end(); ++it) {
    if (it->first == observer) return it;
  }
  return bitrate_observers_.end();
}

void BitrateControllerImpl::SetBitrateObserver(BitrateObserver* observer, uint32_t start_bitrate,
                                               uint32_t min_bitrate, uint32_t max_bitrate) {
  CriticalSectionScoped cs(critsect_.get());
  BitrateObserverConfList::iterator it = FindObserverConfigurationPair(observer);
  if (it != bitrate_observers_.end()) {
    // Update current configuration.
    it->second.start_bitrate = start_bitrate;
    it->second.min_bitrate = min_bitrate;
    it->second.max_bitrate = max_bitrate;
  } else {
    // Add new settings.
    bitrate_observers_.push_back(
        std::make_pair(observer, BitrateConfiguration{start_bitrate, min_bitrate, max_bitrate}));
  }
  uint32_t sum_start_bitrate = 0;
  uint32_t sum_min_bitrate = 0;
  uint32_t sum_max_bitrate = 0;
  // Summarize all configurations.
  for (it = bitrate_observers_.begin(); it != bitrate_observers_.end(); ++it) {
    sum_start_bitrate += it->second.start_bitrate;
    sum_min_bitrate += it->second.min_bitrate;
    sum_max_bitrate += it->second.max_bitrate;
  }
  // Only change start bitrate if we have exactly one observer. By definition you can only have
  // one start bitrate, once we have our first estimate we will adapt from there.
  if (bitrate_observers_.size() == 1) bandwidth_estimation_.SetSendBitrate(sum_start_bitrate);
  bandwidth_estimation_.SetMinMaxBitrate(sum_min_bitrate, sum_max_bitrate);
}

void BitrateControllerImpl::RemoveBitrateObserver(BitrateObserver* observer) {
  CriticalSectionScoped cs(critsect_.get());
  BitrateObserverConfList::iterator it = FindObserverConfigurationPair(observer);
  if (it != bitrate_observers_.end()) bitrate_observers_.erase(it);
}

void BitrateControllerImpl::OnReceivedEstimatedBitrate(uint32_t bitrate) {
  CriticalSectionScoped cs(critsect_.get());
  bandwidth_estimation_.UpdateReceiverEstimate(bitrate);
  MaybeTriggerOnNetworkChanged();
}

int32_t BitrateControllerImpl::TimeUntilNextProcess() {
  CriticalSectionScoped cs(critsect_.get());
  const int64_t wait = last_update_ms_ + kProcessIntervalMs - clock_->NowMs();
  return static_cast<int32_t>(std::max<int64_t>(0, std::min<int64_t>(wait, kProcessIntervalMs)));
}

int32_t BitrateControllerImpl::Process() {
  if (TimeUntilNextProcess() > 0) return 0;
  {
    CriticalSectionScoped cs(critsect_.get());
    bandwidth_estimation_.UpdateEstimate(static_cast<uint32_t>(clock_->NowMs()));
    MaybeTriggerOnNetworkChanged();
  }
  CriticalSectionScoped cs(critsect_.get());
  last_update_ms_ = clock_->NowMs();
  return 0;
}

void BitrateControllerImpl::OnReceivedRtcpReceiverReport(uint8_t fraction_loss, uint32_t rtt,
                                                         int number_of_packets, uint32_t now_ms) {
  CriticalSectionScoped cs(critsect_.get());
  bandwidth_estimation_.UpdateReceiverBlock(fraction_loss, static_cast<uint16_t>(rtt),
                                            number_of_packets, now_ms);
  MaybeTriggerOnNetworkChanged();
}

void BitrateControllerImpl::MaybeTriggerOnNetworkChanged() {
  uint32_t bitrate = 0;
  uint8_t fraction_loss = 0;
  uint32_t rtt = 0;
  bandwidth_estimation_.CurrentEstimate(&bitrate, &fraction_loss, &rtt);
  bitrate -= std::min(bitrate, reserved_bitrate_bps_);
  if (!notified_ || bitrate != last_bitrate_bps_ || fraction_loss != last_fraction_loss_ ||
      rtt != last_rtt_ms_ || last_enforce_min_bitrate_ != enforce_min_bitrate_ ||
      last_reserved_bitrate_bps_ != reserved_bitrate_bps_) {
    notified_ = true;
    last_bitrate_bps_ = bitrate;
    last_fraction_loss_ = fraction_loss;
    last_rtt_ms_ = rtt;
    last_enforce_min_bitrate_ = enforce_min_bitrate_;
    last_reserved_bitrate_bps_ = reserved_bitrate_bps_;
    OnNetworkChanged(bitrate, fraction_loss, rtt);
  }
}

void BitrateControllerImpl::OnNetworkChanged(uint32_t bitrate, uint8_t fraction_loss,
                                             uint32_t rtt) {
  // Sanity check.
  if (bitrate_observers_.empty()) return;
  uint32_t sum_min_bitrates = 0;
  for (BitrateObserverConfList::const_iterator it = bitrate_observers_.begin();
       it != bitrate_observers_.end(); ++it) {
    sum_min_bitrates += it->second.min_bitrate;
  }
  if (bitrate <= sum_min_bitrates) {
    LowRateAllocation(bitrate, fraction_loss, rtt, sum_min_bitrates);
  } else {
    NormalRateAllocation(bitrate, fraction_loss, rtt, sum_min_bitrates);
  }
}

void BitrateControllerImpl::NormalRateAllocation(uint32_t bitrate, uint8_t fraction_loss,
                                                 uint32_t rtt, uint32_t sum_min_bitrates) {
  uint32_t number_of_observers = static_cast<uint32_t>(bitrate_observers_.size());
  uint32_t bitrate_per_observer = (bitrate - sum_min_bitrates) / number_of_observers;
  // Ascending maximum; observers of equal maximum keep their registration order.
  std::vector<const std::pair<BitrateObserver*, BitrateConfiguration>*> by_max;
  for (const auto& entry : bitrate_observers_) by_max.push_back(&entry);
  std::stable_sort(by_max.begin(), by_max.end(), [](const auto* a, const auto* b) {
    return a->second.max_bitrate < b->second.max_bitrate;
  });
  for (const auto* entry : by_max) {
    number_of_observers--;
    const uint32_t observer_allowance = entry->second.min_bitrate + bitrate_per_observer;
    if (entry->second.max_bitrate < observer_allowance) {
      // We have more than enough for this observer. Carry the remainder forward to the
      // remaining observers.
      if (number_of_observers != 0) {
        bitrate_per_observer +=
            (observer_allowance - entry->second.max_bitrate) / number_of_observers;
      }
      entry->first->OnNetworkChanged(entry->second.max_bitrate, fraction_loss, rtt);
    } else {
      entry->first->OnNetworkChanged(observer_allowance, fraction_loss, rtt);
    }
  }
}

void BitrateControllerImpl::LowRateAllocation(uint32_t bitrate, uint8_t fraction_loss,
                                              uint32_t rtt, uint32_t sum_min_bitrates) {
  if (enforce_min_bitrate_) {
    // Min bitrate to all observers.
    for (BitrateObserverConfList::iterator it = bitrate_observers_.begin();
         it != bitrate_observers_.end(); ++it) {
      it->first->OnNetworkChanged(it->second.min_bitrate, fraction_loss, rtt);
    }
    // Set sum of min to current send bitrate.
    bandwidth_estimation_.SetSendBitrate(sum_min_bitrates);
  } else {
    // Allocate up to |min_bitrate| to one observer at a time, until |bitrate| is depleted.
    uint32_t remainder = bitrate;
    for (BitrateObserverConfList::iterator it = bitrate_observers_.begin();
         it != bitrate_observers_.end(); ++it) {
      const uint32_t allocation = std::min(remainder, it->second.min_bitrate);
      it->first->OnNetworkChanged(allocation, fraction_loss, rtt);
      remainder -= allocation;
    }
    // Set |bitrate| to current send bitrate.
    bandwidth_estimation_.SetSendBitrate(bitrate);
  }
}

bool BitrateControllerImpl::AvailableBandwidth(uint32_t* bandwidth) const {
  CriticalSectionScoped cs(critsect_.get());
  uint32_t bitrate = 0;
  uint8_t fraction_loss = 0;
  uint32_t rtt = 0;
  bandwidth_estimation_.CurrentEstimate(&bitrate, &fraction_loss, &rtt);
  if (bitrate == 0) return false;
  *bandwidth = bitrate - std::min(bitrate, reserved_bitrate_bps_);
  return true;
}

}  // namespace TavroRTC
