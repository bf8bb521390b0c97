// The unpacker's RTCP link over a real RTP/RTCP module.
#include "chat_engine/vie_rtcp_link.h"

#include <gtest/gtest.h>

#include <memory>

#include "modules/rtp_rtcp/source/rtp_rtcp_impl.h"
#include "system_wrappers/interface/clock.h"

namespace TavroRTC {
namespace {

TEST(RtpRtcpViELink, RemoteSsrcReachesTheModuleAndRttIsItsMinimum) {
  ManualClock clock(1000000 * 1000);
  RtpRtcp::Configuration config;
  config.id = 0;
  config.clock = &clock;
  std::unique_ptr<ModuleRtpRtcpImpl> module(
      static_cast<ModuleRtpRtcpImpl*>(RtpRtcp::CreateRtpRtcp(config)));
  RtpRtcpViELink link(module.get());
  link.SetRemoteSSRC(0x4242);
  EXPECT_EQ(0x4242u, module->rtcp_receiver()->RemoteSSRC());
  EXPECT_EQ(0, link.MinRttMs(0x4242));  // no report block of it
  // A receiver report about our stream: known, but no sender report of ours was ever sent, so
  // the round trip stays unknown.
  const uint32_t own = module->SSRC();
  const uint8_t rr[32] = {0x81, 201, 0, 7, 0, 0, 0x42, 0x42,
                          static_cast<uint8_t>(own >> 24), static_cast<uint8_t>(own >> 16),
                          static_cast<uint8_t>(own >> 8), static_cast<uint8_t>(own)};
  EXPECT_EQ(0, module->IncomingRtcpPacket(rr, sizeof rr));
  uint16_t rtt = 1;
  EXPECT_EQ(0, module->RTT(0x4242, &rtt, nullptr, nullptr, nullptr));
  EXPECT_EQ(0, rtt);
  EXPECT_EQ(0, link.MinRttMs(0x4242));
}

}  // namespace
}  // namespace TavroRTC
