/*
 * Turns RTCP feedback into a bitrate for each registered encoder. The RTCP observer boils a
 * report's blocks down to one weighted loss and packet count and hands them, like receiver
 * estimates, to the controller. The controller updates its estimation under the lock, reads the
 * result back and, when it differs from the last notice, shares it out among the encoders. Process
 * takes the same path on a timer, so the estimate also moves between reports. Sharing at or below
 * the sum of the minima writes back into the estimation, so the next update starts from what was
 * handed out.
 */
#include "modules/bitrate_controller/source/bitrate_controller_impl.h"

#include <algorithm>

#include "system_wrappers/interface/clock.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {

// ---- RtcpBandwidthObserverImpl ----

void RtcpBandwidthObserverImpl::OnReceivedEstimatedBitrate(uint32_t bitrate) {
  controller_->OnReceivedEstimatedBitrate(bitrate);
}

// The difference is taken unsigned and then read as signed, so a counter that wraps still counts
// right: 0xFFFFFFFE followed by 3 gives 5. A number that goes back gives a negative count, 140
// then 130 giving -10, and still becomes the base for the next block.
int32_t RtcpBandwidthObserverImpl::PacketsSinceLastBlock(const RTCPReportBlock& block) {
  auto known = highest_seq_by_source_.find(block.sourceSSRC);
  if (known != highest_seq_by_source_.end()) {
    const uint32_t previous = known->second;
    known->second = block.extendedHighSeqNum;
    return static_cast<int32_t>(block.extendedHighSeqNum - previous);
  }
  // Sources are never evicted. Once the map is full, those already in it keep being counted and
  // further ones yield 0 packets every time.
  if (highest_seq_by_source_.size() < kMaxSources) {
    highest_seq_by_source_.emplace(block.sourceSSRC, block.extendedHighSeqNum);
  } else if (unremembered_blocks_.Count(DropCounter::MonotonicMs())) {
    Trace::Add(kTraceWarning, kTraceRtpRtcp, -1,
               "Bitrate controller: %d report sources held, %llu blocks of further sources "
               "not remembered (%llu in all)",
               static_cast<int>(kMaxSources),
               static_cast<unsigned long long>(unremembered_blocks_.SinceLastLine()),
               static_cast<unsigned long long>(unremembered_blocks_.Total()));
  }
  return 0;
}

void RtcpBandwidthObserverImpl::OnReceivedRtcpReceiverReport(const ReportBlockList& report_blocks,
                                                             uint16_t rtt, int64_t now_ms) {
  if (report_blocks.empty()) return;
  // Each block's loss weighs by the packets it covers. The sums wrap as signed 32-bit values
  // (done in unsigned, so a reporter's made-up numbers are no undefined behaviour); the mean is
  // taken in 64 bits, where INT32_MIN / -1 cannot trap.
  uint32_t lost_q8 = 0;
  uint32_t packets = 0;
  for (const RTCPReportBlock& block : report_blocks) {
    const uint32_t covered = static_cast<uint32_t>(PacketsSinceLastBlock(block));
    // The product is packets times 1/256 loss: 3 packets at 10 and 1 at 20 add up to 50 over 4
    // packets.
    lost_q8 += covered * block.fractionLost;
    packets += covered;
  }
  const int32_t signed_lost = static_cast<int32_t>(lost_q8);
  const int32_t signed_packets = static_cast<int32_t>(packets);
  int64_t mean = 0;
  // With a total of 0, as when every source is new, the report still goes on with loss 0 and 0
  // packets. The estimation then keeps its loss but takes the round trip and runs an update.
  if (signed_packets != 0) {
    // Adding half the divisor rounds to nearest for positive totals: (50 + 2) / 4 = 13 for an
    // exact 12.5.
    mean = (static_cast<int64_t>(signed_lost) + signed_packets / 2) / signed_packets;
  }
  // Only a sequence number that went back or a made-up report gets outside 0..255.
  if (mean < 0 || mean > 255) return;
  controller_->OnReceivedRtcpReceiverReport(static_cast<uint8_t>(mean), rtt, signed_packets,
                                            static_cast<uint32_t>(now_ms));
}

// ---- BitrateControllerImpl ----

BitrateController* BitrateController::CreateBitrateController(Clock* clock,
                                                              bool enforce_min_bitrate) {
  return new BitrateControllerImpl(clock, enforce_min_bitrate);
}

BitrateControllerImpl::BitrateControllerImpl(Clock* clock, bool enforce_min_bitrate)
    : clock_(clock),
      // Due at once, so the encoders hear the start bitrate on the first run.
      last_process_ms_(clock->NowMs() - kProcessPeriodMs),
      lock_(CriticalSectionWrapper::Create()),
      enforce_minimum_(enforce_min_bitrate),
      reserved_bps_(0) {
  Trace::Add(kTraceMemory, kTraceRtpRtcp, -1, "%s created", "BitrateControllerImpl");
}

BitrateControllerImpl::~BitrateControllerImpl() {
  Trace::Add(kTraceMemory, kTraceRtpRtcp, -1, "%s deleted", "BitrateControllerImpl");
}

RtcpBandwidthObserver* BitrateControllerImpl::CreateRtcpBandwidthObserver() {
  return new RtcpBandwidthObserverImpl(this);
}

// Call with the lock held. The pointer goes into encoders_ and holds only until that vector is
// next changed.
BitrateControllerImpl::Encoder* BitrateControllerImpl::FindEncoder(
    const BitrateObserver* observer) {
  for (Encoder& encoder : encoders_) {
    if (encoder.observer == observer) return &encoder;
  }
  return nullptr;
}

void BitrateControllerImpl::SetBitrateObserver(BitrateObserver* observer, uint32_t start_bitrate,
                                               uint32_t min_bitrate, uint32_t max_bitrate) {
  CriticalSectionScoped cs(lock_.get());
  const Encoder updated{observer, start_bitrate, min_bitrate, max_bitrate};
  // A known observer is overwritten in place and so keeps its rank in registration order, which
  // decides who is served first when the minima are not enforced.
  if (Encoder* known = FindEncoder(observer)) {
    *known = updated;
  } else {
    encoders_.push_back(updated);
  }
  uint32_t start_sum = 0, min_sum = 0, max_sum = 0;
  for (const Encoder& encoder : encoders_) {
    start_sum += encoder.start_bps;
    min_sum += encoder.min_bps;
    max_sum += encoder.max_bps;
  }
  // A start bitrate only means something before there is an estimate to adapt; with more than
  // one encoder the estimate is already running.
  if (encoders_.size() == 1) estimation_.SetSendBitrate(start_sum);
  // This only stores the bounds; the estimate is fitted to them at the next estimation update that
  // applies them.
  estimation_.SetMinMaxBitrate(min_sum, max_sum);
}

// Callbacks run under this same lock, so once a call from another thread returns, the observer
// hears nothing more. An unknown observer changes nothing.
void BitrateControllerImpl::RemoveBitrateObserver(BitrateObserver* observer) {
  CriticalSectionScoped cs(lock_.get());
  encoders_.erase(std::remove_if(encoders_.begin(), encoders_.end(),
                                 [observer](const Encoder& e) { return e.observer == observer; }),
                  encoders_.end());
}

bool BitrateControllerImpl::AvailableBandwidth(uint32_t* bandwidth) const {
  CriticalSectionScoped cs(lock_.get());
  uint32_t bps = 0;
  uint8_t loss = 0;
  uint32_t rtt = 0;
  estimation_.CurrentEstimate(&bps, &loss, &rtt);
  // On false, *bandwidth is left untouched.
  if (bps == 0) return false;
  *bandwidth = bps - std::min(bps, reserved_bps_);
  return true;
}

// With the last run at 1000 ms, a clock at 1010 gives 15, at 1040 gives 0, and one set back to 900
// gives 25 instead of 125.
int32_t BitrateControllerImpl::TimeUntilNextProcess() {
  CriticalSectionScoped cs(lock_.get());
  const int64_t wait = last_process_ms_ + kProcessPeriodMs - clock_->NowMs();
  // Never more than one period, even when the clock went back.
  return static_cast<int32_t>(std::clamp<int64_t>(wait, 0, kProcessPeriodMs));
}

int32_t BitrateControllerImpl::Process() {
  if (TimeUntilNextProcess() > 0) return 0;
  CriticalSectionScoped cs(lock_.get());
  estimation_.UpdateEstimate(static_cast<uint32_t>(clock_->NowMs()));
  MaybeTriggerOnNetworkChanged();
  // Taken after the work, so the period counts from the end of a run and missed periods are not
  // made up.
  last_process_ms_ = clock_->NowMs();
  return 0;
}

void BitrateControllerImpl::OnReceivedEstimatedBitrate(uint32_t bitrate) {
  CriticalSectionScoped cs(lock_.get());
  estimation_.UpdateReceiverEstimate(bitrate);
  MaybeTriggerOnNetworkChanged();
}

void BitrateControllerImpl::OnReceivedRtcpReceiverReport(uint8_t fraction_loss, uint32_t rtt,
                                                         int number_of_packets, uint32_t now_ms) {
  CriticalSectionScoped cs(lock_.get());
  estimation_.UpdateReceiverBlock(fraction_loss, static_cast<uint16_t>(rtt), number_of_packets,
                                  now_ms);
  // Even when too few packets have gathered to judge loss, the round trip may have changed, and
  // that alone is enough for a new notice.
  MaybeTriggerOnNetworkChanged();
}

void BitrateControllerImpl::MaybeTriggerOnNetworkChanged() {
  Notice now{0, 0, 0, enforce_minimum_, reserved_bps_};
  estimation_.CurrentEstimate(&now.bitrate_bps, &now.loss, &now.rtt_ms);
  now.bitrate_bps -= std::min(now.bitrate_bps, reserved_bps_);
  // Bitrate, loss and round trip must all match for the notice to be dropped, so encoders also
  // hear of a loss change at a steady bitrate.
  if (last_notice_ && *last_notice_ == now) return;
  last_notice_ = now;
  OnNetworkChanged(now.bitrate_bps, now.loss, now.rtt_ms);
}

void BitrateControllerImpl::OnNetworkChanged(uint32_t bitrate, uint8_t fraction_loss,
                                             uint32_t rtt) {
  // Also keeps ShareAboveMinima from dividing by zero encoders. Observers must not register or
  // remove encoders from within their callback: the recursive lock would let them in while the
  // loops below walk encoders_.
  if (encoders_.empty()) return;
  uint32_t minima_bps = 0;
  for (const Encoder& encoder : encoders_) minima_bps += encoder.min_bps;
  if (bitrate > minima_bps) {
    ShareAboveMinima(bitrate, fraction_loss, rtt, minima_bps);
  } else {
    ShareAtOrBelowMinima(bitrate, fraction_loss, rtt, minima_bps);
  }
}

void BitrateControllerImpl::ShareAboveMinima(uint32_t bitrate, uint8_t fraction_loss, uint32_t rtt,
                                             uint32_t minima_bps) {
  // Serving the smallest maxima first lets what they cannot use go to the encoders after them.
  std::vector<const Encoder*> by_max;
  by_max.reserve(encoders_.size());
  for (const Encoder& encoder : encoders_) by_max.push_back(&encoder);
  // Sorts pointers, leaving encoders_ in registration order; encoders with equal maxima keep that
  // order too.
  std::stable_sort(by_max.begin(), by_max.end(),
                   [](const Encoder* a, const Encoder* b) { return a->max_bps < b->max_bps; });

  uint32_t still_to_serve = static_cast<uint32_t>(by_max.size());
  // With 600000 to share, minima of 0 and maxima of 100000, 300000 and 1000000, each is first
  // offered 200000. The first takes 100000, its unused 100000 raises the share of the other two by
  // 50000, and both get 250000. Division remainders, a few bit/s, go to nobody.
  uint32_t extra_each = (bitrate - minima_bps) / still_to_serve;
  for (const Encoder* encoder : by_max) {
    --still_to_serve;
    const uint32_t offer = encoder->min_bps + extra_each;
    uint32_t given = offer;
    if (encoder->max_bps < offer) {
      given = encoder->max_bps;
      // The check avoids a division by zero at the last encoder; what that one cannot use stays
      // unassigned.
      if (still_to_serve != 0) extra_each += (offer - given) / still_to_serve;
    }
    encoder->observer->OnNetworkChanged(given, fraction_loss, rtt);
  }
}

void BitrateControllerImpl::ShareAtOrBelowMinima(uint32_t bitrate, uint8_t fraction_loss,
                                                 uint32_t rtt, uint32_t minima_bps) {
  if (enforce_minimum_) {
    // Everyone keeps a working minimum; the estimate restarts from what that costs.
    for (const Encoder& encoder : encoders_) {
      encoder.observer->OnNetworkChanged(encoder.min_bps, fraction_loss, rtt);
    }
    // Minima of 100000, 200000 and 300000 at a bitrate of 450000 put the estimate at 600000, the
    // rate the encoders were just told to send.
    estimation_.SetSendBitrate(minima_bps);
    return;
  }
  // First come, first served: later encoders may get less than their minimum, or nothing.
  uint32_t left = bitrate;
  for (const Encoder& encoder : encoders_) {
    // At 450000 with those same minima the encoders get 100000, 200000 and the remaining 150000.
    // Taking the smaller value keeps left from wrapping below zero.
    const uint32_t given = std::min(left, encoder.min_bps);
    encoder.observer->OnNetworkChanged(given, fraction_loss, rtt);
    left -= given;
  }
  // Besides setting the rate, this clears the estimation's recent lows, so the next increase
  // builds on this bitrate.
  estimation_.SetSendBitrate(bitrate);
}

}  // namespace TavroRTC
