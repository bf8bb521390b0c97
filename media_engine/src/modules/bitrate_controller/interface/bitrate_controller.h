// Send-side rate decisions: the estimate steered by receiver reports and REMB/TMMBR values,
// shared out among the registered encoders.
//
// Threads: Process runs on the process thread, the RTCP observer's calls come from the RTCP
// receiver's thread, encoders register from the video engine's threads. Every operation takes
// the controller's one recursive lock, which guards the estimation, the observer list and the
// last values passed on; BitrateObserver::OnNetworkChanged is called with that lock held. The
// owner destroys the controller after deregistering it from its process thread and after the
// RTCP observers it created are gone.
#pragma once

#include <cstdint>

#include "modules/rtp_rtcp/interface/rtp_rtcp_defines.h"
#include "system_wrappers/interface/module.h"

namespace TavroRTC {

class Clock;

// Implemented by the video engine's encoders.
class BitrateObserver {
 public:
  // bitrate in bit/s, fraction_loss in 1/256, rtt in ms; called with the controller's lock held.
  virtual void OnNetworkChanged(uint32_t bitrate, uint8_t fraction_loss, uint32_t rtt) = 0;
  virtual ~BitrateObserver() {}
};

class BitrateController : public Module {
 public:
  // enforce_min_bitrate: at or below the sum of the minima every observer gets its minimum;
  // otherwise the minima are served in registration order from what there is. The caller owns
  // the result; clock must outlive it.
  static BitrateController* CreateBitrateController(Clock* clock, bool enforce_min_bitrate);

  ~BitrateController() override {}

  // An observer bound to this controller, owned by the caller, destroyed before it.
  virtual RtcpBandwidthObserver* CreateRtcpBandwidthObserver() = 0;
  // False while there is no estimate.
  virtual bool AvailableBandwidth(uint32_t* bandwidth) const = 0;
  // Registers observer or changes its configuration (bit/s).
  virtual void SetBitrateObserver(BitrateObserver* observer, uint32_t start_bitrate,
                                  uint32_t min_bitrate, uint32_t max_bitrate) = 0;
  virtual void RemoveBitrateObserver(BitrateObserver* observer) = 0;
  // Accepted and ignored: the behaviour is the creation argument's.
  virtual void EnforceMinBitrate(bool enforce_min_bitrate) = 0;
  // Accepted and ignored: the reserved bitrate stays 0.
  virtual void SetReservedBitrate(uint32_t reserved_bitrate_bps) = 0;
};

}  // namespace TavroRTC
