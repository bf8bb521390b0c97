/*
 * Checks the per-user and local video counters by feeding the static VideoStatistics calls and
 * reading the numbers back out of the text that printReport returns. The state is shared by the
 * whole process: a report restarts the counters but leaves slot owners and sizes in place. A test
 * therefore has to take its values from one kept report string, and the fixture has to give back
 * the slots its uids took. The last tests drive slots through ParticipantManager, where creating
 * and destroying a participant takes and frees them, and through the disabled state.
 */
#include "chat_engine/video_statistics.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "chat_engine/participant_manager.h"

namespace tavro {
namespace media {
namespace {

// Builds a zeroed packet whose first byte marks RTP version 2 and whose bytes 2 and 3 hold the
// sequence number, high byte first: 65535 becomes FF FF. The length must be at least 4, or the
// writes run past the vector.
std::vector<uint8_t> RtpPacket(uint16_t sequence, int length = 100) {
  std::vector<uint8_t> packet(length, 0);
  packet[0] = 0x80;
  packet[2] = static_cast<uint8_t>(sequence >> 8);
  packet[3] = static_cast<uint8_t>(sequence);
  return packet;
}

// "<prefix>...lost=N..." of the section that follows the header line.
std::string SectionOf(const std::string& report, const std::string& header) {
  // The newline is part of the match, so a search for uid=200 cannot stop at uid=2001.
  const size_t at = report.find(header + "\n");
  if (at == std::string::npos) return "";
  const size_t start = at + header.size() + 1;
  // On a last line without a newline, find gives npos and the count stays huge, so substr runs to
  // the end of the text.
  return report.substr(start, report.find('\n', start) - start);
}

// The number after " name=" in line, or -999.
int Field(const std::string& line, const std::string& name) {
  // The leading space keeps "TxMaster" from matching inside "sdkTxMaster" or "willTxMaster".
  const std::string key = " " + name + "=";
  const size_t at = line.find(key);
  if (at == std::string::npos) return -999;
  return std::stoi(line.substr(at + key.size()));
}

// Every value of " name=" in text.
std::vector<int> Values(const std::string& text, const std::string& name) {
  std::vector<int> values;
  const std::string key = " " + name + "=";
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
    values.push_back(std::stoi(text.substr(at + key.size())));
  }
  return values;
}

// Uids counted in a test are noted with Use, which itself takes no slot. TearDown releases them,
// because a slot left behind would shift which user is the first to land in the shared slot in a
// later test.
class VideoStatisticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VideoStatistics::enable();
    VideoStatistics::printReport();  // counters start at 0
  }
  void TearDown() override {
    for (unsigned int uid : uids_) VideoStatistics::releaseUserSlot(uid);
  }
  void Use(unsigned int uid) { uids_.push_back(uid); }
  std::vector<unsigned int> uids_;
};

// Loss is the gap between neighbouring sequence numbers less one: 10 then 13 gives 2, and 65535
// then 0 is a step of 1 modulo 65536, so 0. A backward step such as 20 to 18 adds no loss. The 15
// and 16 byte cases pin the shortest length that counts.
TEST_F(VideoStatisticsTest, LostPacketsFromSequenceNumbers) {
  struct Case {
    unsigned int uid;
    std::vector<uint16_t> sequences;
    int length;
    int received, lost;
  } cases[] = {
      {1001, {10, 13}, 100, 2, 2},
      {1002, {10, 11}, 100, 2, 0},
      {1003, {65535, 0}, 100, 2, 0},  // wrap
      {1004, {5, 9}, 15, 0, 0},       // too short to be counted
      {1005, {5, 9}, 16, 2, 3},
      {1006, {20, 18}, 100, 2, 0},  // reordered
  };
  for (const Case& c : cases) {
    Use(c.uid);
    for (uint16_t s : c.sequences) {
      const std::vector<uint8_t> packet = RtpPacket(s, c.length);
      VideoStatistics::countReceivedPacket(c.uid, packet.data(), c.length, false);
    }
  }
  const std::string report = VideoStatistics::printReport();
  for (const Case& c : cases) {
    const std::string line = SectionOf(report, "++++++++Remote: uid=" + std::to_string(c.uid));
    if (c.received == 0) {
      EXPECT_EQ("", line) << "uid " << c.uid << " got a slot";
      continue;
    }
    EXPECT_EQ(c.received, Field(line, "Rx")) << c.uid;
    EXPECT_EQ(c.lost, Field(line, "lost")) << c.uid;
  }
}

// Uids 2001 to 2039 fill the 39 slots of their own, so 2040 and 2041 are added up in the last one.
// One decoded frame from each makes decInFrms 2 there, which needs all slots to be free at the
// start.
TEST_F(VideoStatisticsTest, UsersBeyondThirtyNineShareLastSlot) {
  for (unsigned int i = 1; i <= 41; ++i) {
    Use(2000 + i);
    VideoStatistics::countDecodedFrame(2000 + i);
  }
  VideoStatistics::countDecoderOutput(2040);
  VideoStatistics::countDecoderOutput(2041);
  VideoStatistics::countRenderedFrame(2041, 640, 360);
  const std::string first = VideoStatistics::printReport();
  EXPECT_NE(std::string::npos, first.find("++++++++Remote: uid=2039\n"));
  EXPECT_EQ(std::string::npos, first.find("uid=2040\n"));
  EXPECT_EQ(std::string::npos, first.find("uid=2041\n"));
  const std::string shared = SectionOf(first, "++++++++Remote: merge all unknown users");
  EXPECT_EQ(2, Field(shared, "decInFrms"));
  EXPECT_EQ(2, Field(shared, "decOutFrms"));
  EXPECT_EQ(1, Field(shared, "renderInFrms"));
  EXPECT_NE(std::string::npos, shared.find("renderOutSize=640x360"));

  // Counters restart; values (sizes, slot owners) stay.
  const std::string second = VideoStatistics::printReport();
  EXPECT_NE(std::string::npos, second.find("++++++++Remote: uid=2001\n"));
  int counters = 0;
  for (const char* name :
       {"sdkRxBig", "sdkRxSmall", "Rx", "lost", "decInFrms", "decOutFrms", "renderInFrms",
        "camOutFrms", "encInFrms", "encOutFrmsMaster", "encOutFrmsSmall", "willTxMaster",
        "willTxSmall", "TxMaster", "TxSmall", "sdkTxMaster", "sdkTxSmall"}) {
    for (int value : Values(second, name)) {
      EXPECT_EQ(0, value) << name;
      ++counters;
    }
  }
  // Seven of the names appear per slot and ten only in the local section, whose renderInFrms is
  // the extra one: 291 in all. Without this total, a name missing from the report would pass the
  // loop above unnoticed.
  EXPECT_EQ(40 * 7 + 10 + 1, counters);  // 40 slot lines, the local counters
  EXPECT_NE(std::string::npos,
            SectionOf(second, "++++++++Remote: merge all unknown users").find("640x360"));
  // The first report is the caller's own: the second did not change it.
  EXPECT_EQ(2, Field(SectionOf(first, "++++++++Remote: merge all unknown users"), "decInFrms"));
}

// Sizes are packed with the width in the upper 16 bits and the height in the lower. Preprocess
// times of 10 and 30 average 20 ms, printed as 50.0fps. Uid 0 and the preview uid both count as
// local rendering, hence renderInFrms=2 with the later size, 176x144.
TEST_F(VideoStatisticsTest, ReportLayoutAndLocalSection) {
  VideoStatistics::setItem(VideoStatistics::kReqCameraSize, (640 << 16) | 480);
  VideoStatistics::setItem(VideoStatistics::kReqCameraFps, 15);
  VideoStatistics::setItem(VideoStatistics::kCameraSize, (320 << 16) | 240);
  VideoStatistics::setItem(VideoStatistics::kNoListener, 1);
  VideoStatistics::countItem(VideoStatistics::kCamOutFrames);
  VideoStatistics::countItem(VideoStatistics::kEncInFrames);
  VideoStatistics::countVosTimeout();
  VideoStatistics::addPreprocessTime(10);
  VideoStatistics::addPreprocessTime(30);
  VideoStatistics::countRenderedFrame(0, 160, 120);
  VideoStatistics::countRenderedFrame(VideoStatistics::kLocalPreviewUid, 176, 144);
  VideoStatistics::countSdkSentPacket(77, true);
  VideoStatistics::countSdkReceivedPacket(3001, true);
  VideoStatistics::countSdkReceivedPacket(3001, false);
  Use(3001);
  const std::string report = VideoStatistics::printReport();
  ASSERT_EQ(0u, report.find("Period: ")) << report;
  const size_t second_line = report.find('\n') + 1;
  // The difference is 0 only when the text starts exactly at the second line; a later match or
  // npos gives another value.
  EXPECT_EQ(0u, report.find("uid: 77 vosTimeout: 1\n", second_line) - second_line) << report;
  EXPECT_NE(std::string::npos,
            report.find("++++++++local:\n  setCam=640x480@15fps camOut=320x240 videoMuted=0 "
                        "stopVidSent=0 camOutFrms=1\n  encInFrms=1 encOutFrmsMaster=0 "
                        "encOutFrmsSmall=0 willTxMaster=0 willTxSmall=0 TxMaster=0 TxSmall=0 "
                        "sdkTxMaster=0 sdkTxSmall=1\n  renderInFrms=2 renderOutSize=176x144 "
                        "prp=50.0fps\nnolistener=1\n"))
      << report;
  const std::string user = SectionOf(report, "++++++++Remote: uid=3001");
  EXPECT_EQ(1, Field(user, "sdkRxBig"));
  EXPECT_EQ(1, Field(user, "sdkRxSmall"));
  EXPECT_EQ(std::string::npos, report.find("uid=0\n"));  // the local user has no slot
  EXPECT_EQ(std::string::npos, report.find("uid=4097\n"));
}

TEST_F(VideoStatisticsTest, ParticipantsHoldSlotsForTheirLifetime) {
  ParticipantManager manager;
  manager.CreateParticipant(4001);
  // The slot shows up though nothing was counted for the uid, so creating the participant is
  // enough to take it.
  EXPECT_NE(std::string::npos, VideoStatistics::printReport().find("uid=4001\n"));
  manager.DeleteParticipant(4001);
  EXPECT_EQ(std::string::npos, VideoStatistics::printReport().find("uid=4001\n"));
}

// A record leaves the table before it is destroyed (outside the table lock); a uid made again in
// between keeps the slot its new record was given.
TEST_F(VideoStatisticsTest, AUidMadeAgainBeforeItsOldRecordDiesKeepsItsSlot) {
  ParticipantManager manager;
  manager.CreateParticipant(4002);
  // Ownership moves to the test, so the old record outlives its table entry until reset below.
  std::unique_ptr<Participant> old = manager.TakeParticipant(4002);
  manager.CreateParticipant(4002);
  // A release that went by uid alone would free the new record's slot here.
  old.reset();
  EXPECT_NE(std::string::npos, VideoStatistics::printReport().find("uid=4002\n"));
  manager.DeleteParticipant(4002);
  EXPECT_EQ(std::string::npos, VideoStatistics::printReport().find("uid=4002\n"));
}

TEST_F(VideoStatisticsTest, NothingIsCountedWhileDisabled) {
  VideoStatistics::disable();
  Use(5001);
  VideoStatistics::countDecodedFrame(5001);
  VideoStatistics::countItem(VideoStatistics::kEncInFrames);
  const std::string report = VideoStatistics::printReport();  // switches it on again
  EXPECT_EQ(std::string::npos, report.find("uid=5001\n"));
  EXPECT_NE(std::string::npos, report.find("encInFrms=0 "));
  // No enable call is needed before this count, since the report above already resumed counting.
  VideoStatistics::countDecodedFrame(5001);
  EXPECT_NE(std::string::npos, VideoStatistics::printReport().find("uid=5001\n"));
}

}  // namespace
}  // namespace media
}  // namespace tavro
