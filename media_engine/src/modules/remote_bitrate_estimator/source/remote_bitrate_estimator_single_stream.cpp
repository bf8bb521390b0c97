/*
 * Estimates one receive bitrate for all incoming streams together. Each SSRC has its own over-use
 * detector, while the incoming-rate window and the rate control are shared. IncomingPacket feeds
 * both the window and the detector, and runs UpdateEstimate at once on over-use; otherwise Process
 * runs it periodically. UpdateEstimate drops silent streams, gives the worst state to the rate
 * control, reports a valid result to the observer and returns the rate control's region to the
 * detectors. Public methods call one another with the lock held, so it has to be recursive.
 */
#include "modules/remote_bitrate_estimator/source/remote_bitrate_estimator_single_stream.h"

#include <algorithm>
#include <limits>

#include "system_wrappers/interface/checks.h"
#include "system_wrappers/interface/clock.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {

// Old entries go first, so the sum covers just the window ending at now_ms.
uint32_t BitRateStats::BitRate(int64_t now_ms) {
  DropOld(now_ms);
  const float rate = sum_bytes_ * 8.0f * 1000.0f / kWindowMs + 0.5f;
  // As a float the limit rounds up to 4294967296, so this test catches every rate the cast below
  // could not represent.
  if (rate >= static_cast<float>(std::numeric_limits<uint32_t>::max())) {
    return std::numeric_limits<uint32_t>::max();
  }
  return static_cast<uint32_t>(rate);
}

RemoteBitrateEstimatorSingleStream::RemoteBitrateEstimatorSingleStream(
    RemoteBitrateObserver* observer, Clock* clock)
    : clock_(clock),
      observer_(observer),
      lock_(CriticalSectionWrapper::Create()),
      last_process_ms_(-1) {
  TAVRO_CHECK(observer_) << "observer_";
  Trace::Add(kTraceMemory, kTraceRtpRtcp, -1, "%s created", "RemoteBitrateEstimatorSingleStream");
}

RemoteBitrateEstimatorSingleStream::~RemoteBitrateEstimatorSingleStream() {
  Trace::Add(kTraceMemory, kTraceRtpRtcp, -1, "%s deleted", "RemoteBitrateEstimatorSingleStream");
}

int32_t RemoteBitrateEstimatorSingleStream::SetConfiguredBitRates(uint32_t min_bps,
                                                                  uint32_t max_bps) {
  CriticalSectionScoped cs(lock_.get());
  return rate_control_.SetConfiguredBitRates(min_bps, max_bps);
}

// Arrival times are later compared with clock_ when Process looks for silent streams, so both must
// share one time base.
void RemoteBitrateEstimatorSingleStream::IncomingPacket(int64_t arrival_time_ms, int payload_size,
                                                        const RTPHeader& header) {
  const uint32_t ssrc = header.ssrc;
  // The addition is modulo 2^32, so a negative offset works through the cast: timestamp 3000 with
  // offset -90 gives 2910.
  const uint32_t rtp_timestamp =
      header.timestamp + static_cast<uint32_t>(header.extension.transmissionTimeOffset);
  // The receive path hands over packets of at most a datagram; anything else is no RTP payload
  // size.
  const uint32_t size = payload_size < 0 ? 0 : static_cast<uint32_t>(payload_size);
  CriticalSectionScoped cs(lock_.get());
  // Consecutive packets of one stream skip the map lookup. Both places that erase detectors clear
  // this pointer, which would otherwise dangle.
  OveruseDetector* detector = last_detector_;
  if (detector == nullptr || last_ssrc_ != ssrc) {
    DetectorMap::iterator it = detectors_.find(ssrc);
    if (it == detectors_.end()) {
      // Packets of further streams are dropped before they reach the rate window, while streams
      // already held carry on. A place frees up through RemoveStream or the silence time-out.
      if (detectors_.size() >= kMaxStreams) {
        if (stream_drops_.Count(DropCounter::MonotonicMs())) {
          Trace::Add(kTraceWarning, kTraceRtpRtcp, -1,
                     "Remote bitrate estimator: %d streams held, dropped %llu packets of further "
                     "streams (%llu in all)",
                     static_cast<int>(kMaxStreams),
                     static_cast<unsigned long long>(stream_drops_.SinceLastLine()),
                     static_cast<unsigned long long>(stream_drops_.Total()));
        }
        return;
      }
      it = detectors_.insert(std::make_pair(ssrc, OveruseDetector(OverUseDetectorOptions()))).first;
    }
    detector = &it->second;
    last_ssrc_ = ssrc;
    last_detector_ = detector;
  }
  // Counted before the detector runs, so the rate read on over-use includes this packet.
  incoming_rate_.Update(size, arrival_time_ms);
  // Read before Update, to tell a fresh over-use from a continuing one.
  const BandwidthUsage prior_state = detector->State();
  detector->Update(static_cast<uint16_t>(size), -1, rtp_timestamp, arrival_time_ms);
  if (detector->State() == kBwOverusing) {
    const uint32_t incoming_bps = incoming_rate_.BitRate(arrival_time_ms);
    if (prior_state != kBwOverusing ||
        rate_control_.TimeToReduceFurther(arrival_time_ms, incoming_bps)) {
      // A fresh over-use, or one that goes on while the target is still far above what
      // arrives, changes the estimate now instead of at the next Process.
      UpdateEstimate(arrival_time_ms);
    }
  }
}

// An early call does nothing. Estimates triggered by IncomingPacket leave last_process_ms_ alone,
// so the periodic run keeps its own rhythm.
int32_t RemoteBitrateEstimatorSingleStream::Process() {
  CriticalSectionScoped cs(lock_.get());
  if (TimeUntilNextProcess() > 0) return 0;
  UpdateEstimate(clock_->NowMs());
  last_process_ms_ = clock_->NowMs();
  return 0;
}

// Zero before the first Process, negative when a run is overdue.
int32_t RemoteBitrateEstimatorSingleStream::TimeUntilNextProcess() {
  CriticalSectionScoped cs(lock_.get());
  if (last_process_ms_ < 0) return 0;
  const int64_t wait = last_process_ms_ + kProcessIntervalMs - clock_->NowMs();
  // Clamped in 64 bits first, so a clock jump cannot wrap the narrowed result.
  return static_cast<int32_t>(std::max<int64_t>(std::min<int64_t>(wait, INT32_MAX), INT32_MIN));
}

void RemoteBitrateEstimatorSingleStream::UpdateEstimate(int64_t now_ms) {
  CriticalSectionScoped cs(lock_.get());
  BandwidthUsage worst_state = kBwNormal;
  double noise_var_sum = 0.0;
  DetectorMap::iterator it = detectors_.begin();
  while (it != detectors_.end()) {
    const int64_t last_packet_ms = it->second.last_packet_ms();
    if (last_packet_ms >= 0 && now_ms - last_packet_ms > kStreamTimeOutMs) {
      // Silent for longer than the time-out: the stream has gone.
      detectors_.erase(it++);
      last_detector_ = nullptr;
    } else {
      noise_var_sum += it->second.NoiseVar();
      // The worst state of any stream decides.
      if (it->second.State() > worst_state) worst_state = it->second.State();
      ++it;
    }
  }
  // No stream is left to estimate from: start over.
  if (detectors_.empty()) {
    // The observer is not told. The early return also keeps the mean below from dividing by zero.
    rate_control_.Reset();
    return;
  }
  const double noise_var_mean = noise_var_sum / static_cast<double>(detectors_.size());
  RateControlInput input;
  input.bwState = worst_state;
  input.incomingBitRate = incoming_rate_.BitRate(now_ms);
  input.noiseVar = noise_var_mean;
  // Update has to take in the new input before UpdateBandwidthEstimate computes the target from
  // it.
  const RateControlRegion region = rate_control_.Update(&input, now_ms);
  const unsigned int target_bps = rate_control_.UpdateBandwidthEstimate(now_ms);
  if (rate_control_.ValidEstimate()) {
    std::vector<unsigned int> ssrcs;
    GetSsrcs(&ssrcs);
    observer_->OnReceiveBitrateChanged(ssrcs, target_bps);
  }
  // Done even without a valid estimate. It takes effect from each stream's next frame comparison,
  // and also restores the region threshold of a detector that has reset itself.
  for (it = detectors_.begin(); it != detectors_.end(); ++it) {
    it->second.SetRateControlRegion(region);
  }
}

void RemoteBitrateEstimatorSingleStream::OnRttUpdate(uint32_t rtt) {
  CriticalSectionScoped cs(lock_.get());
  rate_control_.SetRtt(rtt);
}

// An unknown SSRC erases nothing. The cached pointer is cleared even if it belongs to another
// stream, which costs one lookup. Removing the last stream leaves the rate control as it is until
// the next UpdateEstimate resets it.
void RemoteBitrateEstimatorSingleStream::RemoveStream(unsigned int ssrc) {
  CriticalSectionScoped cs(lock_.get());
  detectors_.erase(ssrc);
  last_detector_ = nullptr;
}

bool RemoteBitrateEstimatorSingleStream::LatestEstimate(std::vector<unsigned int>* ssrcs,
                                                        unsigned int* bitrate_bps) const {
  CriticalSectionScoped cs(lock_.get());
  TAVRO_CHECK(bitrate_bps) << "bitrate_bps";
  // Both outputs stay untouched in this case.
  if (!rate_control_.ValidEstimate()) return false;
  GetSsrcs(ssrcs);
  // Happens when RemoveStream took the last stream and UpdateEstimate has not run since: the call
  // succeeds with a bitrate of 0.
  if (ssrcs->empty()) {
    *bitrate_bps = 0;
  } else {
    *bitrate_bps = rate_control_.LatestEstimate();
  }
  return true;
}

bool RemoteBitrateEstimatorSingleStream::GetStats(ReceiveBandwidthEstimatorStats*) const {
  // This estimator keeps no statistics.
  return false;
}

// Replaces whatever the vector held. The caller must hold the lock, since this method takes none.
void RemoteBitrateEstimatorSingleStream::GetSsrcs(std::vector<unsigned int>* ssrcs) const {
  TAVRO_CHECK(ssrcs) << "ssrcs";
  ssrcs->resize(detectors_.size());
  int i = 0;
  for (DetectorMap::const_iterator it = detectors_.begin(); it != detectors_.end(); ++it, ++i) {
    (*ssrcs)[i] = it->first;
  }
}

uint64_t RemoteBitrateEstimatorSingleStream::dropped_stream_packets() const {
  CriticalSectionScoped cs(lock_.get());
  return stream_drops_.Total();
}

// The count lives in the detector, so a stream that was removed or timed out starts again from 0,
// as does an unknown SSRC.
int RemoteBitrateEstimatorSingleStream::detector_resets(unsigned int ssrc) const {
  CriticalSectionScoped cs(lock_.get());
  DetectorMap::const_iterator it = detectors_.find(ssrc);
  return it == detectors_.end() ? 0 : it->second.resets();
}

namespace {

// Shared by both four-argument factories. The minimum is set before the caller gets the pointer,
// so no packet is handled under the default range.
RemoteBitrateEstimator* CreateSingleStream(RemoteBitrateObserver* observer, Clock* clock,
                                           RateControlType control_type, uint32_t min_bitrate_bps) {
  TAVRO_CHECK_EQ(control_type, kMimdControl);
  RemoteBitrateEstimatorSingleStream* estimator =
      new RemoteBitrateEstimatorSingleStream(observer, clock);
  estimator->SetConfiguredBitRates(min_bitrate_bps, RemoteRateControl::kDefaultMaxBitrateBps);
  return estimator;
}

}  // namespace

RemoteBitrateEstimator* RemoteBitrateEstimatorFactory::Create(RemoteBitrateObserver* observer,
                                                              Clock* clock) {
  // Without a SetConfiguredBitRates call the rate control keeps the range it was constructed with.
  return new RemoteBitrateEstimatorSingleStream(observer, clock);
}

RemoteBitrateEstimator* RemoteBitrateEstimatorFactory::Create(RemoteBitrateObserver* observer,
                                                              Clock* clock,
                                                              RateControlType control_type,
                                                              uint32_t min_bitrate_bps) {
  return CreateSingleStream(observer, clock, control_type, min_bitrate_bps);
}

RemoteBitrateEstimator* AbsoluteSendTimeRemoteBitrateEstimatorFactory::Create(
    RemoteBitrateObserver* observer, Clock* clock) {
  return new RemoteBitrateEstimatorSingleStream(observer, clock);
}

RemoteBitrateEstimator* AbsoluteSendTimeRemoteBitrateEstimatorFactory::Create(
    RemoteBitrateObserver* observer, Clock* clock, RateControlType control_type,
    uint32_t min_bitrate_bps) {
  return CreateSingleStream(observer, clock, control_type, min_bitrate_bps);
}

}  // namespace TavroRTC
