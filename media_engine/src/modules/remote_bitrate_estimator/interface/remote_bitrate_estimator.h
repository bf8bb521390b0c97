// Receive-side, delay-based bandwidth estimation: from the arrival times of received RTP
// packets, how much the path from each sender carries, reported to an observer that passes it
// back to the sender (REMB).
//
// Threads: IncomingPacket comes from the video receive thread, Process from the process thread,
// OnRttUpdate and LatestEstimate from the channel group. All go through the estimator's one
// recursive lock, which also guards its detectors, its rate control and its incoming-rate
// window; the observer is called with that lock held. The owner destroys the estimator after
// deregistering it from its process thread and stopping the receive thread.
#pragma once

#include <cstdint>
#include <vector>

#include "modules/interface/module_common_types.h"
#include "system_wrappers/interface/module.h"

namespace TavroRTC {

class Clock;

enum BandwidthUsage {
  kBwNormal = 0,
  kBwUnderusing = 1,
  kBwOverusing = 2,
};

enum RateControlState {
  kRcHold = 0,
  kRcIncrease = 1,
  kRcDecrease = 2,
};

enum RateControlRegion {
  kRcNearMax = 0,
  kRcAboveMax = 1,
  kRcMaxUnknown = 2,
};

// The only rate control the estimator has: multiplicative increase, multiplicative decrease.
enum RateControlType {
  kMimdControl = 1,
};

struct RateControlInput {
  BandwidthUsage bwState = kBwNormal;
  uint32_t incomingBitRate = 0;  // bit/s
  double noiseVar = 1.0;
};

// The starting point of an over-use detector's filter.
struct OverUseDetectorOptions {
  double initial_slope = 8.0 / 512.0;
  double initial_offset = 0;
  double initial_e[2][2] = {{100, 0}, {0, 1e-1}};
  double initial_process_noise[2] = {1e-10, 1e-2};
  double initial_avg_noise = 0.0;
  double initial_var_noise = 50.0;
  double initial_threshold = 25.0;
};

// Implemented by the channel group.
class RemoteBitrateObserver {
 public:
  // Called with the estimator's lock held.
  virtual void OnReceiveBitrateChanged(const std::vector<unsigned int>& ssrcs,
                                       unsigned int bitrate) = 0;
  virtual ~RemoteBitrateObserver() {}
};

// Nothing is reported through it by this estimator.
struct ReceiveBandwidthEstimatorStats {
  std::vector<int> recent_propagation_time_delta_ms;
  std::vector<int64_t> recent_arrival_time_ms;
  int total_propagation_time_delta_ms = 0;
};

class RemoteBitrateEstimator : public Module {
 public:
  virtual void OnRttUpdate(uint32_t rtt) = 0;
  ~RemoteBitrateEstimator() override {}
  // One received RTP packet of a stream; payload_size in bytes.
  virtual void IncomingPacket(int64_t arrival_time_ms, int payload_size,
                              const RTPHeader& header) = 0;
  virtual void RemoveStream(unsigned int ssrc) = 0;
  // False while there is no valid estimate; else the SSRCs (ascending) and the bitrate.
  virtual bool LatestEstimate(std::vector<unsigned int>* ssrcs, unsigned int* bitrate_bps) const = 0;
  // Always false: this estimator keeps no statistics.
  virtual bool GetStats(ReceiveBandwidthEstimatorStats* output) const = 0;
};

// Both factories make the same estimator; the channel group picks one by whether the packets
// carry the absolute-send-time extension, so a switch restarts the estimation. The caller owns
// the result; observer and clock must outlive it.
struct RemoteBitrateEstimatorFactory {
  // Configured range 30000..30000000 bit/s.
  static RemoteBitrateEstimator* Create(RemoteBitrateObserver* observer, Clock* clock);
  // Configured range min_bitrate_bps..30000000 bit/s.
  static RemoteBitrateEstimator* Create(RemoteBitrateObserver* observer, Clock* clock,
                                        RateControlType control_type, uint32_t min_bitrate_bps);
};

struct AbsoluteSendTimeRemoteBitrateEstimatorFactory {
  static RemoteBitrateEstimator* Create(RemoteBitrateObserver* observer, Clock* clock);
  static RemoteBitrateEstimator* Create(RemoteBitrateObserver* observer, Clock* clock,
                                        RateControlType control_type, uint32_t min_bitrate_bps);
};

}  // namespace TavroRTC
