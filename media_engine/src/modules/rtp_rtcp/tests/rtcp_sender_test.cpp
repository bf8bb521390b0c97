// The RTCP sender: report timing and the settings it keeps without ever sending.
#include <gtest/gtest.h>

#include <string>

#include "modules/rtp_rtcp/interface/receive_statistics.h"
#include "modules/rtp_rtcp/source/rtcp_sender.h"
#include "system_wrappers/interface/clock.h"

namespace TavroRTC {
namespace {

// The clock starts at 10000 ms. It and the statistics are declared before sender_, which receives
// their addresses.
class RTCPSenderTest : public ::testing::Test {
 protected:
  RTCPSenderTest() : clock_(10000 * 1000), sender_(0, false, &clock_, &statistics_) {}
  ManualClock clock_;
  NullReceiveStatistics statistics_;
  RTCPSender sender_;
};

TEST_F(RTCPSenderTest, ReportTimingOfVideo) {
  EXPECT_FALSE(sender_.TimeToSendRTCPReport(false));  // RTCP off
  // Turning RTCP on at 10000 schedules the first report for 10500. The clock has to be past that
  // time, not equal to it; passing true looks 100 ms ahead, so the answer changes at 10401 instead
  // of 10501.
  sender_.SetRTCPStatus(kRtcpCompound);
  clock_.AdvanceMs(400);
  EXPECT_FALSE(sender_.TimeToSendRTCPReport(true));  // 10400 + 100 is not past 10500
  clock_.AdvanceMs(1);
  EXPECT_TRUE(sender_.TimeToSendRTCPReport(true));
  EXPECT_FALSE(sender_.TimeToSendRTCPReport(false));
  clock_.AdvanceMs(99);
  EXPECT_FALSE(sender_.TimeToSendRTCPReport(false));  // 10500
  clock_.AdvanceMs(1);
  EXPECT_TRUE(sender_.TimeToSendRTCPReport(false));  // 10501
  // Nothing is sent, so the report stays due.
  EXPECT_EQ(0, sender_.SendRTCP(RTCPSender::FeedbackState(), kRtcpReport));
  EXPECT_TRUE(sender_.TimeToSendRTCPReport(false));

  sender_.SetSSRC(1);  // the first SSRC moves nothing
  EXPECT_EQ(10500, sender_.NextTimeToSendRtcpMs());
  sender_.SetSSRC(2);
  // Changing an SSRC that was already set reschedules the report to 100 ms from now.
  EXPECT_EQ(10501 + 100, sender_.NextTimeToSendRtcpMs());
}

TEST_F(RTCPSenderTest, SettingsAreBoundedAndKept) {
  EXPECT_EQ(0, sender_.SetCameraDelay(1000));
  EXPECT_EQ(0, sender_.SetCameraDelay(-1000));
  EXPECT_EQ(-1, sender_.SetCameraDelay(1001));
  // The refused 1001 left the last accepted value in place.
  EXPECT_EQ(-1000, sender_.CameraDelay());

  const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // Application data must be a whole number of 32-bit words, so 6 bytes are refused and 8 are
  // taken.
  EXPECT_EQ(-1, sender_.SetApplicationSpecificData(1, 0x41424344, data, 6));
  EXPECT_FALSE(sender_.SendsApp());
  EXPECT_EQ(0, sender_.SetApplicationSpecificData(1, 0x41424344, data, 8));
  EXPECT_TRUE(sender_.SendsApp());

  for (uint32_t ssrc = 1; ssrc <= 15; ++ssrc) EXPECT_EQ(0, sender_.AddMixedCNAME(ssrc, "mix"));
  EXPECT_EQ(-1, sender_.AddMixedCNAME(16, "mix"));
  EXPECT_EQ(-1, sender_.AddMixedCNAME(3, "again"));  // replacing with 15 stored fails too
  EXPECT_EQ(0, sender_.RemoveMixedCNAME(3));
  EXPECT_EQ(-1, sender_.RemoveMixedCNAME(3));
  EXPECT_EQ(14u, sender_.MixedCnameCount());

  const std::string long_name(300, 'c');
  EXPECT_EQ(-1, sender_.SetCNAME(nullptr));
  EXPECT_EQ(0, sender_.SetCNAME(long_name.c_str()));
  char cname[kRtcpCnameSize];
  EXPECT_EQ(0, sender_.CNAME(cname));
  // The 300 characters are cut to 255, the most that the one-byte SDES length can express.
  EXPECT_EQ(255u, strlen(cname));

  RTCPReportBlock block;
  for (uint32_t ssrc = 0; ssrc < 31; ++ssrc)
    EXPECT_EQ(0, sender_.AddExternalReportBlock(ssrc, &block));
  // 31 is the largest number of blocks that the 5-bit count of a report header can state.
  EXPECT_EQ(-1, sender_.AddExternalReportBlock(31, &block));
  EXPECT_EQ(-1, sender_.AddExternalReportBlock(32, nullptr));

  uint32_t csrcs[20] = {};
  EXPECT_EQ(0, sender_.SetCSRCs(csrcs, 20));  // only 15 are stored

  sender_.SetTargetBitrate(512000);
  EXPECT_EQ(512u, sender_.TargetBitrateKbit());
  // Even with every packet flag set the call returns 0 and leaves the settings alone.
  EXPECT_EQ(0, sender_.SendRTCP(RTCPSender::FeedbackState(), 0xFFFFFFFFu));
  EXPECT_EQ(-1000, sender_.CameraDelay());
  // No sender report went out, so there is no send time to find and the answer is 0.
  EXPECT_EQ(0, sender_.SendTimeOfSendReport(0x12345678));
}

}  // namespace
}  // namespace TavroRTC
