// The bitrate controller and its RTCP observer. Lock rules are those of BitrateController; the
// RTCP observer's SSRC map is touched only from OnReceivedRtcpReceiverReport, on the RTCP
// receiver's one thread, and has no lock of its own.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "modules/bitrate_controller/interface/bitrate_controller.h"
#include "modules/bitrate_controller/source/send_side_bandwidth_estimation.h"
#include "system_wrappers/interface/critical_section_wrapper.h"
#include "system_wrappers/interface/drop_counter.h"

namespace TavroRTC {

class BitrateControllerImpl : public BitrateController {
 public:
  static constexpr int64_t kProcessIntervalMs = 25;

  BitrateControllerImpl(Clock* clock, bool enforce_min_bitrate);
  ~BitrateControllerImpl() override;

  int32_t ChangeId(const int32_t) override { return 0; }
  int32_t TimeUntilNextProcess() override;
  int32_t Process() override;

  RtcpBandwidthObserver* CreateRtcpBandwidthObserver() override;
  bool AvailableBandwidth(uint32_t* bandwidth) const override;
  void SetBitrateObserver(BitrateObserver* observer, uint32_t start_bitrate, uint32_t min_bitrate,
                          uint32_t max_bitrate) override;
  void RemoveBitrateObserver(BitrateObserver* observer) override;
  void EnforceMinBitrate(bool) override {}
  void SetReservedBitrate(uint32_t) override {}

  // From the RTCP observer.
  void OnReceivedEstimatedBitrate(uint32_t bitrate);
  void OnReceivedRtcpReceiverReport(uint8_t fraction_loss, uint32_t rtt, int number_of_packets,
                                    uint32_t now_ms);

 private:
  friend class BitrateControllerPeer;
  struct BitrateConfiguration {
    uint32_t start_bitrate;
    uint32_t min_bitrate;
    uint32_t max_bitrate;
  };
  typedef std::vector<std::pair<BitrateObserver*, BitrateConfiguration> > BitrateObserverConfList;

  void MaybeTriggerOnNetworkChanged();
  void OnNetworkChanged(uint32_t bitrate, uint8_t fraction_loss, uint32_t rtt);
  void NormalRateAllocation(uint32_t bitrate, uint8_t fraction_loss, uint32_t rtt,
                            uint32_t sum_min_bitrates);
  void LowRateAllocation(uint32_t bitrate, uint8_t fraction_loss, uint32_t rtt,
                         uint32_t sum_min_bitrates);
  BitrateObserverConfList::iterator FindObserverConfigurationPair(const BitrateObserver* observer);

  Clock* clock_;
  int64_t last_update_ms_;
  std::unique_ptr<CriticalSectionWrapper> critsect_;
  SendSideBandwidthEstimation bandwidth_estimation_;
  BitrateObserverConfList bitrate_observers_;
  const bool enforce_min_bitrate_;
  uint32_t reserved_bitrate_bps_;

  bool notified_;  // false until the first notification, which always goes out
  uint32_t last_bitrate_bps_;
  uint8_t last_fraction_loss_;
  uint32_t last_rtt_ms_;
  bool last_enforce_min_bitrate_;
  uint32_t last_reserved_bitrate_bps_;
};

class RtcpBandwidthObserverImpl : public RtcpBandwidthObserver {
 public:
  // A reporter cannot make the observer remember more sources than this; blocks of further
  // sources count as first seen (0 packets) and are counted as dropped.
  static constexpr size_t kMaxSources = 256;

  explicit RtcpBandwidthObserverImpl(BitrateControllerImpl* owner) : owner_(owner) {}

  void OnReceivedEstimatedBitrate(uint32_t bitrate) override;
  void OnReceivedRtcpReceiverReport(const ReportBlockList& report_blocks, uint16_t rtt,
                                    int64_t now_ms) override;

  uint64_t dropped_sources() const { return source_drops_.Total(); }

 private:
  BitrateControllerImpl* owner_;
  std::map<uint32_t, uint32_t> ssrc_to_last_received_extended_high_seq_num_;
  DropCounter source_drops_;
};

}  // namespace TavroRTC
