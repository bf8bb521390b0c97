// The remote bitrate estimator: one over-use detector per incoming stream and one rate
// control for them all. Thread and lock rules are those of RemoteBitrateEstimator.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "modules/remote_bitrate_estimator/interface/remote_bitrate_estimator.h"
#include "modules/remote_bitrate_estimator/source/overuse_detector.h"
#include "modules/remote_bitrate_estimator/source/remote_rate_control.h"
#include "system_wrappers/interface/critical_section_wrapper.h"
#include "system_wrappers/interface/drop_counter.h"

namespace TavroRTC {

// Bytes received in the last 500 ms as a rate. Samples of one millisecond are merged (and a
// time that steps back counts as the newest), so at most 501 samples are held whatever the
// packet rate: they live in a fixed ring, nothing is allocated per packet.
class BitRateStats {
 public:
  static constexpr int64_t kWindowMs = 500;

  void Update(uint32_t bytes, int64_t now_ms);
  uint32_t BitRate(int64_t now_ms);
  size_t samples() const { return count_; }

 private:
  struct Sample {
    uint32_t size_bytes;
    int64_t time_ms;
  };
  static constexpr size_t kCapacity = 512;  // > kWindowMs + 1
  void DropOld(int64_t now_ms);

  Sample samples_[kCapacity] = {};
  size_t first_ = 0;
  size_t count_ = 0;
  uint32_t sum_bytes_ = 0;
};

inline void BitRateStats::Update(uint32_t bytes, int64_t now_ms) {
  if (count_ > 0) {
    Sample& newest = samples_[(first_ + count_ - 1) % kCapacity];
    if (now_ms <= newest.time_ms) {
      newest.size_bytes += bytes;
      sum_bytes_ += bytes;
      DropOld(now_ms);
      return;
    }
  }
  DropOld(now_ms);
  // After the erase every sample is within the window of distinct milliseconds, so a full
  // ring can only mean times that jumped; the oldest then goes.
  if (count_ == kCapacity) {
    sum_bytes_ -= samples_[first_].size_bytes;
    first_ = (first_ + 1) % kCapacity;
    --count_;
  }
  samples_[(first_ + count_) % kCapacity] = Sample{bytes, now_ms};
  ++count_;
  sum_bytes_ += bytes;
}

inline void BitRateStats::DropOld(int64_t now_ms) {
  while (count_ > 0 && now_ms - samples_[first_].time_ms > kWindowMs) {
    sum_bytes_ -= samples_[first_].size_bytes;
    first_ = (first_ + 1) % kCapacity;
    --count_;
  }
}

class RemoteBitrateEstimatorSingleStream : public RemoteBitrateEstimator {
 public:
  // A sender cannot make the estimator keep more streams than this: packets of further SSRCs
  // are counted and dropped until a stream goes.
  static constexpr size_t kMaxStreams = 64;
  static constexpr int64_t kStreamTimeOutMs = 2000;
  static constexpr int64_t kProcessIntervalMs = 1000;

  // observer must not be null (a programming error).
  RemoteBitrateEstimatorSingleStream(RemoteBitrateObserver* observer, Clock* clock);
  ~RemoteBitrateEstimatorSingleStream() override;

  // The configured range of the rate control (the overloaded factories).
  int32_t SetConfiguredBitRates(uint32_t min_bps, uint32_t max_bps);

  void IncomingPacket(int64_t arrival_time_ms, int payload_size,
                      const RTPHeader& header) override;
  int32_t Process() override;
  int32_t TimeUntilNextProcess() override;
  int32_t ChangeId(const int32_t) override { return 0; }
  void OnRttUpdate(uint32_t rtt) override;
  void RemoveStream(unsigned int ssrc) override;
  bool LatestEstimate(std::vector<unsigned int>* ssrcs, unsigned int* bitrate_bps) const override;
  bool GetStats(ReceiveBandwidthEstimatorStats* output) const override;

  // Packets dropped because kMaxStreams streams were held.
  uint64_t dropped_stream_packets() const;
  // Detector resets (lost covariance) of the streams held now.
  int detector_resets(unsigned int ssrc) const;

 private:
  friend class RemoteBitrateEstimatorPeer;
  typedef std::map<unsigned int, OveruseDetector> DetectorMap;

  // Runs the rate control on the detectors' states; may erase stale detectors.
  void UpdateEstimate(int64_t now_ms);
  void GetSsrcs(std::vector<unsigned int>* ssrcs) const;

  Clock* clock_;
  DetectorMap detectors_;
  BitRateStats incoming_rate_;
  RemoteRateControl rate_control_;
  RemoteBitrateObserver* observer_;
  std::unique_ptr<CriticalSectionWrapper> lock_;
  int64_t last_process_ms_;
  DropCounter stream_drops_;  // guarded by lock_
  // The detector of the last packet's stream; null after any erase. Guarded by lock_.
  unsigned int last_ssrc_ = 0;
  OveruseDetector* last_detector_ = nullptr;
};

}  // namespace TavroRTC
