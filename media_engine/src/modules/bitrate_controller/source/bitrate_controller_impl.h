// The bitrate controller and its RTCP observer. Lock rules are those of BitrateController; the
// RTCP observer's source map is touched only from OnReceivedRtcpReceiverReport, on the RTCP
// receiver's one thread, and has no lock of its own.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "modules/bitrate_controller/interface/bitrate_controller.h"
#include "modules/bitrate_controller/source/send_side_bandwidth_estimation.h"
#include "system_wrappers/interface/critical_section_wrapper.h"
#include "system_wrappers/interface/drop_counter.h"

namespace TavroRTC {

class BitrateControllerImpl : public BitrateController {
 public:
  static constexpr int64_t kProcessPeriodMs = 25;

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

  struct Encoder {
    BitrateObserver* observer;
    uint32_t start_bps;
    uint32_t min_bps;
    uint32_t max_bps;
  };
  // What the observers were last told, and under which settings.
  struct Notice {
    uint32_t bitrate_bps;
    uint8_t loss;
    uint32_t rtt_ms;
    bool enforce_minimum;
    uint32_t reserved_bps;
    bool operator==(const Notice& o) const {
      return bitrate_bps == o.bitrate_bps && loss == o.loss && rtt_ms == o.rtt_ms &&
             enforce_minimum == o.enforce_minimum && reserved_bps == o.reserved_bps;
    }
  };

  void MaybeTriggerOnNetworkChanged();
  void OnNetworkChanged(uint32_t bitrate, uint8_t fraction_loss, uint32_t rtt);
  void ShareAboveMinima(uint32_t bitrate, uint8_t fraction_loss, uint32_t rtt, uint32_t minima_bps);
  void ShareAtOrBelowMinima(uint32_t bitrate, uint8_t fraction_loss, uint32_t rtt,
                            uint32_t minima_bps);
  Encoder* FindEncoder(const BitrateObserver* observer);

  Clock* const clock_;
  // last_process_ms_ and everything below lock_ are guarded by lock_.
  int64_t last_process_ms_;
  std::unique_ptr<CriticalSectionWrapper> lock_;
  SendSideBandwidthEstimation estimation_;
  std::vector<Encoder> encoders_;  // registration order
  const bool enforce_minimum_;
  const uint32_t reserved_bps_;
  std::optional<Notice> last_notice_;  // empty until the first notice, which always goes out
};

class RtcpBandwidthObserverImpl : public RtcpBandwidthObserver {
 public:
  // A reporter cannot make the observer remember more sources than this; blocks of further
  // sources count as first seen (0 packets) and are counted as dropped.
  static constexpr size_t kMaxSources = 256;

  explicit RtcpBandwidthObserverImpl(BitrateControllerImpl* controller) : controller_(controller) {}

  void OnReceivedEstimatedBitrate(uint32_t bitrate) override;
  void OnReceivedRtcpReceiverReport(const ReportBlockList& report_blocks, uint16_t rtt,
                                    int64_t now_ms) override;

  uint64_t dropped_sources() const { return unremembered_blocks_.Total(); }

 private:
  // Packets the block covers since the last block of its source; 0 for a source not yet seen.
  int32_t PacketsSinceLastBlock(const RTCPReportBlock& block);

  BitrateControllerImpl* const controller_;
  std::map<uint32_t, uint32_t> highest_seq_by_source_;  // source SSRC -> extended highest seq
  DropCounter unremembered_blocks_;
};

}  // namespace TavroRTC
