#include "modules/remote_bitrate_estimator/source/remote_bitrate_estimator_single_stream.h"

#include <algorithm>
#include <limits>

#include "system_wrappers/interface/checks.h"
#include "system_wrappers/interface/clock.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {

uint32_t BitRateStats::BitRate(int64_t now_ms) {
  EraseOld(now_ms);
  const float rate = accumulated_bytes_ * 8.0f * 1000.0f / kWindowMs + 0.5f;
  if (rate >= static_cast<float>(std::numeric_limits<uint32_t>::max())) {
    return std::numeric_limits<uint32_t>::max();
  }
  return static_cast<uint32_t>(rate);
}

RemoteBitrateEstimatorSingleStream::RemoteBitrateEstimatorSingleStream(
    RemoteBitrateObserver* observer, Clock* clock)
    : clock_(clock),
      observer_(observer),
      crit_sect_(CriticalSectionWrapper::Create()),
      last_process_time_(-1) {
  TAVRO_CHECK(observer_) << "observer_";
  Trace::Add(kTraceMemory, kTraceRtpRtcp, -1, "%s created", "RemoteBitrateEstimatorSingleStream");
}

RemoteBitrateEstimatorSingleStream::~RemoteBitrateEstimatorSingleStream() {
  Trace::Add(kTraceMemory, kTraceRtpRtcp, -1, "%s deleted", "RemoteBitrateEstimatorSingleStream");
}

int32_t RemoteBitrateEstimatorSingleStream::SetConfiguredBitRates(uint32_t min_bps,
                                                                  uint32_t max_bps) {
  CriticalSectionScoped cs(crit_sect_.get());
  return remote_rate_.SetConfiguredBitRates(min_bps, max_bps);
}

void RemoteBitrateEstimatorSingleStream::IncomingPacket(int64_t arrival_time_ms, int payload_size,
                                                        const RTPHeader& header) {
  const uint32_t ssrc = header.ssrc;
  const uint32_t rtp_timestamp =
      header.timestamp + static_cast<uint32_t>(header.extension.transmissionTimeOffset);
  // The receive path hands over packets of at most a datagram; anything else is no RTP payload
  // size.
  const uint32_t size = payload_size < 0 ? 0 : static_cast<uint32_t>(payload_size);
  CriticalSectionScoped cs(crit_sect_.get());
  OveruseDetector* overuse_detector = last_detector_;
  if (overuse_detector == nullptr || last_ssrc_ != ssrc) {
    SsrcOveruseDetectorMap::iterator it = overuse_detectors_.find(ssrc);
    if (it == overuse_detectors_.end()) {
      if (overuse_detectors_.size() >= kMaxStreams) {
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
      it =
          overuse_detectors_.insert(std::make_pair(ssrc, OveruseDetector(OverUseDetectorOptions())))
              .first;
    }
    overuse_detector = &it->second;
    last_ssrc_ = ssrc;
    last_detector_ = overuse_detector;
  }
  incoming_bitrate_.Update(size, arrival_time_ms);
  const BandwidthUsage prior_state = overuse_detector->State();
  overuse_detector->Update(static_cast<uint16_t>(size), -1, rtp_timestamp, arrival_time_ms);
  if (overuse_detector->State() == kBwOverusing) {
    const uint32_t incoming_bitrate = incoming_bitrate_.BitRate(arrival_time_ms);
    if (prior_state != kBwOverusing ||
        remote_rate_.TimeToReduceFurther(arrival_time_ms, incoming_bitrate)) {
      // A fresh over-use, or one that goes on while the target is still far above what
      // arrives, changes the estimate now instead of at the next Process.
      UpdateEstimate(arrival_time_ms);
    }
  }
}

int32_t RemoteBitrateEstimatorSingleStream::Process() {
  CriticalSectionScoped cs(crit_sect_.get());
  if (TimeUntilNextProcess() > 0) return 0;
  UpdateEstimate(clock_->NowMs());
  last_process_time_ = clock_->NowMs();
  return 0;
}

int32_t RemoteBitrateEstimatorSingleStream::TimeUntilNextProcess() {
  CriticalSectionScoped cs(crit_sect_.get());
  if (last_process_time_ < 0) return 0;
  const int64_t wait = last_process_time_ + kProcessIntervalMs - clock_->NowMs();
  return static_cast<int32_t>(std::max<int64_t>(std::min<int64_t>(wait, INT32_MAX), INT32_MIN));
}

void RemoteBitrateEstimatorSingleStream::UpdateEstimate(int64_t time_now) {
  CriticalSectionScoped cs(crit_sect_.get());
  BandwidthUsage bw_state = kBwNormal;
  double sum_noise_var = 0.0;
  SsrcOveruseDetectorMap::iterator it = overuse_detectors_.begin();
  while (it != overuse_detectors_.end()) {
    const int64_t time_of_last_received_packet = it->second.time_of_last_received_packet();
    if (time_of_last_received_packet >= 0 &&
        time_now - time_of_last_received_packet > kStreamTimeOutMs) {
      // Silent for longer than the time-out: the stream has gone.
      overuse_detectors_.erase(it++);
      last_detector_ = nullptr;
    } else {
      sum_noise_var += it->second.NoiseVar();
      // The worst state of any stream decides.
      if (it->second.State() > bw_state) bw_state = it->second.State();
      ++it;
    }
  }
  // No stream is left to estimate from: start over.
  if (overuse_detectors_.empty()) {
    remote_rate_.Reset();
    return;
  }
  const double mean_noise_var = sum_noise_var / static_cast<double>(overuse_detectors_.size());
  RateControlInput input;
  input.bwState = bw_state;
  input.incomingBitRate = incoming_bitrate_.BitRate(time_now);
  input.noiseVar = mean_noise_var;
  const RateControlRegion region = remote_rate_.Update(&input, time_now);
  const unsigned int target_bitrate = remote_rate_.UpdateBandwidthEstimate(time_now);
  if (remote_rate_.ValidEstimate()) {
    std::vector<unsigned int> ssrcs;
    GetSsrcs(&ssrcs);
    observer_->OnReceiveBitrateChanged(ssrcs, target_bitrate);
  }
  for (it = overuse_detectors_.begin(); it != overuse_detectors_.end(); ++it) {
    it->second.SetRateControlRegion(region);
  }
}

void RemoteBitrateEstimatorSingleStream::OnRttUpdate(uint32_t rtt) {
  CriticalSectionScoped cs(crit_sect_.get());
  remote_rate_.SetRtt(rtt);
}

void RemoteBitrateEstimatorSingleStream::RemoveStream(unsigned int ssrc) {
  CriticalSectionScoped cs(crit_sect_.get());
  overuse_detectors_.erase(ssrc);
  last_detector_ = nullptr;
}

bool RemoteBitrateEstimatorSingleStream::LatestEstimate(std::vector<unsigned int>* ssrcs,
                                                        unsigned int* bitrate_bps) const {
  CriticalSectionScoped cs(crit_sect_.get());
  TAVRO_CHECK(bitrate_bps) << "bitrate_bps";
  if (!remote_rate_.ValidEstimate()) return false;
  GetSsrcs(ssrcs);
  if (ssrcs->empty()) {
    *bitrate_bps = 0;
  } else {
    *bitrate_bps = remote_rate_.LatestEstimate();
  }
  return true;
}

bool RemoteBitrateEstimatorSingleStream::GetStats(ReceiveBandwidthEstimatorStats*) const {
  // This estimator keeps no statistics.
  return false;
}

void RemoteBitrateEstimatorSingleStream::GetSsrcs(std::vector<unsigned int>* ssrcs) const {
  TAVRO_CHECK(ssrcs) << "ssrcs";
  ssrcs->resize(overuse_detectors_.size());
  int i = 0;
  for (SsrcOveruseDetectorMap::const_iterator it = overuse_detectors_.begin();
       it != overuse_detectors_.end(); ++it, ++i) {
    (*ssrcs)[i] = it->first;
  }
}

uint64_t RemoteBitrateEstimatorSingleStream::dropped_stream_packets() const {
  CriticalSectionScoped cs(crit_sect_.get());
  return stream_drops_.Total();
}

int RemoteBitrateEstimatorSingleStream::detector_resets(unsigned int ssrc) const {
  CriticalSectionScoped cs(crit_sect_.get());
  SsrcOveruseDetectorMap::const_iterator it = overuse_detectors_.find(ssrc);
  return it == overuse_detectors_.end() ? 0 : it->second.resets();
}

namespace {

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
