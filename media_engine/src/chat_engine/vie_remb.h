// Receive-side rate feedback: VieRemb collects the receive-bandwidth estimates and sends them as
// REMB through an RTP/RTCP module, at most every 200 ms unless the estimate drops; the wrapping
// estimator picks the remote bitrate estimator by the header extensions that arrive; the channel
// group bundles them with a bitrate controller.
//
// Threads: estimates come on the receive and process threads; modules are added and removed on
// the engine's API thread. VieRemb's list lock guards its lists and rates; SetREMBData is called
// after leaving it. The wrapping estimator's lock guards its current estimator, which the
// observer is called from (with that lock held).
// Who may destroy: the owner (engine or channel group), after every module was removed and the
// estimator deregistered from its process thread.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <set>
#include <vector>

#include "modules/remote_bitrate_estimator/interface/remote_bitrate_estimator.h"

namespace TavroRTC {

class BitrateController;
class Clock;
class Config;
class CriticalSectionWrapper;
class ProcessThread;
class RtpRtcp;

class VieRemb : public RemoteBitrateObserver {
 public:
  static constexpr int64_t kRembSendIntervalMs = 200;
  // A new estimate this far (percent) below the last sent one is sent at once.
  static constexpr uint32_t kSendThresholdPercent = 97;

  // clock: null for the render clock (monotonic).
  explicit VieRemb(Clock* clock = nullptr);
  ~VieRemb() override;

  void AddReceiveChannel(RtpRtcp* module);
  void RemoveReceiveChannel(RtpRtcp* module);
  void AddRembSender(RtpRtcp* module);
  void RemoveRembSender(RtpRtcp* module);
  bool InUse();

  void OnReceiveBitrateChanged(const std::vector<unsigned int>& ssrcs, unsigned int bitrate) override;

 private:
  Clock* const clock_;
  std::unique_ptr<CriticalSectionWrapper> list_lock_;
  int64_t last_remb_time_;
  uint32_t last_send_bitrate_ = 0;
  uint32_t bitrate_ = 0;
  std::list<RtpRtcp*> receive_modules_;
  std::list<RtpRtcp*> rtcp_sender_;
};

class WrappingBitrateEstimator : public RemoteBitrateEstimator {
 public:
  // Packets without the absolute-send-time extension after which the estimator goes back.
  static constexpr int kTimeOffsetSwitchThreshold = 30;

  // traceSwitches: the engine's own instance switches without a trace.
  WrappingBitrateEstimator(int engineId, RemoteBitrateObserver* observer, Clock* clock,
                           uint32_t minBitrateBps, bool traceSwitches = true);
  ~WrappingBitrateEstimator() override;

  void OnRttUpdate(uint32_t rtt) override;
  void IncomingPacket(int64_t arrivalTimeMs, int payloadSize, const RTPHeader& header) override;
  void RemoveStream(unsigned int ssrc) override;
  bool LatestEstimate(std::vector<unsigned int>* ssrcs, unsigned int* bitrateBps) const override;
  bool GetStats(ReceiveBandwidthEstimatorStats* output) const override;
  int32_t ChangeId(const int32_t) override { return 0; }
  int32_t TimeUntilNextProcess() override;
  int32_t Process() override;

  // Rebuilds the estimator with rate-control type 1 unless it already has it.
  void SetRateControlType(RateControlType type);
  bool UsingAbsoluteSendTime() const;

 private:
  void PickEstimatorLocked();

  RemoteBitrateObserver* const observer_;
  Clock* const clock_;
  std::unique_ptr<CriticalSectionWrapper> lock_;
  const int engine_id_;
  const uint32_t min_bitrate_bps_;
  const bool trace_switches_;
  RateControlType rate_control_type_ = kMimdControl;
  std::unique_ptr<RemoteBitrateEstimator> estimator_;
  bool using_absolute_send_time_ = false;
  int packets_since_absolute_send_time_ = 0;
};

class ChannelGroup {
 public:
  static constexpr uint32_t kMinBitrateBps = 30000;

  // config: null makes the group its own.
  ChannelGroup(int engineId, ProcessThread* processThread, Config* config);
  ~ChannelGroup();

  void AddChannel(int channelId);
  void RemoveChannel(int channelId, unsigned int ssrc);
  bool HasChannel(int channelId);
  bool Empty();
  BitrateController* GetBitrateController();
  RemoteBitrateEstimator* GetRemoteBitrateEstimator();
  VieRemb* remb() { return remb_.get(); }
  void SetRateControlType(RateControlType type);

 private:
  std::unique_ptr<VieRemb> remb_;
  std::unique_ptr<BitrateController> bitrate_controller_;
  std::unique_ptr<WrappingBitrateEstimator> remote_bitrate_estimator_;
  std::set<int> channels_;
  std::unique_ptr<Config> own_config_;
  Config* config_;
  ProcessThread* const process_thread_;
};

}  // namespace TavroRTC
