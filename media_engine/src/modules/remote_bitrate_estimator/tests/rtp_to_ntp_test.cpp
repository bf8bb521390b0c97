// RTP timestamps to NTP milliseconds through two sender-report measurements.
#include <gtest/gtest.h>

#include "modules/remote_bitrate_estimator/interface/rtp_to_ntp.h"

namespace TavroRTC {
namespace synchronization {
namespace {

// NTP time of whole milliseconds.
RtcpMeasurement At(uint32_t ntp_secs, uint32_t ms, uint32_t rtp) {
  return RtcpMeasurement(ntp_secs, static_cast<uint32_t>(ms * 4294967.296 + 0.5), rtp);
}

TEST(RtpToNtpMs, ConvertsAcrossA32BitWrap) {
  RtcpList list;
  // 90 kHz: one second apart, the newer report's timestamp past the wrap.
  list.push_front(At(1000, 0, 0xFFFFFFFFu - 44999));  // older
  list.push_front(At(1001, 0, 45000));                // newer
  int64_t ms = 0;
  ASSERT_TRUE(RtpToNtpMs(45000 + 9000, list, &ms));
  EXPECT_EQ(1001100, ms);
  ASSERT_TRUE(RtpToNtpMs(0xFFFFFFFFu - 44999 + 900, list, &ms));
  EXPECT_EQ(1000010, ms);
}

TEST(RtpToNtpMs, RefusesWhatHasNoLine) {
  struct Case {
    const char* name;
    RtcpMeasurement newer, older;
    int64_t rtp;
  };
  const Case cases[] = {
      {"equal NTP times", At(1000, 0, 90000), At(1000, 0, 0), 1000},
      {"NTP going back", At(999, 0, 90000), At(1000, 0, 0), 1000},
      {"reordered reports", At(1001, 0, 0), At(1000, 0, 90000), 1000},
      // The same timestamp in both reports: no clock rate to divide by.
      {"equal RTP timestamps", At(1001, 0, 5000), At(1000, 0, 5000), 5000},
      {"timestamp before the older report", At(1001, 0, 90000), At(1000, 0, 0), 0xFFFFFF00u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RtcpList list{c.newer, c.older};
    int64_t ms = -42;
    EXPECT_FALSE(RtpToNtpMs(c.rtp, list, &ms));
    EXPECT_EQ(-42, ms);
  }
}

TEST(CompensateForWrapAround, ForwardWrapAndReordering) {
  int64_t out = 0;
  ASSERT_TRUE(CompensateForWrapAround(10, 0xFFFFFFF0u, &out));
  EXPECT_EQ((int64_t{1} << 32) + 10, out);
  ASSERT_TRUE(CompensateForWrapAround(200, 100, &out));
  EXPECT_EQ(200, out);
  // An older timestamp within half the range is no reordering: it unwraps as it is.
  ASSERT_TRUE(CompensateForWrapAround(100, 200, &out));
  EXPECT_EQ(100, out);
  out = 7;
  EXPECT_FALSE(CompensateForWrapAround(0xFFFFFFF0u, 10, &out));
  EXPECT_EQ(7, out);
}

}  // namespace
}  // namespace synchronization
}  // namespace TavroRTC
