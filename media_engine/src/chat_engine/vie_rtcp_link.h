// The unpacker's view of the RTP/RTCP module (ViERtcpLink) over a real module: the remote SSRC
// goes to the module, and the smallest round-trip time is the module's minimum RTT for that
// SSRC, 0 while no report block of it is known.
#pragma once

#include <cstdint>

#include "chat_engine/video_unpacker.h"
#include "modules/rtp_rtcp/interface/rtp_rtcp.h"

namespace TavroRTC {

class RtpRtcpViELink : public ViERtcpLink {
 public:
  // module is borrowed and must outlive the link.
  explicit RtpRtcpViELink(RtpRtcp* module) : module_(module) {}
  ~RtpRtcpViELink() override {}

  void SetRemoteSSRC(uint32_t ssrc) override { module_->SetRemoteSSRC(ssrc); }
  int64_t MinRttMs(uint32_t ssrc) override {
    uint16_t min_rtt = 0;
    if (module_->RTT(ssrc, nullptr, nullptr, &min_rtt, nullptr) != 0) return 0;
    return min_rtt;
  }

 private:
  RtpRtcp* const module_;
};

}  // namespace TavroRTC
