// The feedback manager: messages it sends, incoming messages it takes or refuses, the good/bad
// table it keeps per user, live-profile reporting, and the sending-side figures.
#include "modules/vbfec/interface/bc_manager.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "modules/interface/network_condition.h"
#include "modules/vbfec/interface/feedback_message.h"
#include "system_wrappers/tests/test_helpers.h"
#include "vbfec_test_helpers.h"

namespace TavroRTC {
namespace {

using test::RecordingSender;
using test::TestClock;
using test::TestEngineView;

typedef std::vector<uint8_t> Bytes;

const uint32_t kUid = 8;

// A good/bad report as a peer sends it.
Bytes GoodBad(uint32_t first, const std::vector<int>& statuses,
              const std::vector<int>& history = std::vector<int>(7, 0)) {
  std::vector<uint8_t> s(statuses.begin(), statuses.end());
  std::vector<uint8_t> h(history.begin(), history.end());
  return BuildGoodBadInfo(first, s.data(), static_cast<int>(s.size()), h.data()).Serialize();
}

int32_t Take(BcManager* manager, const Bytes& message, int32_t final_flag = 0) {
  return manager->IncomingFeedbackPacket(kUid, message.data(), static_cast<uint32_t>(message.size()),
                                         final_flag);
}

std::vector<int32_t> Statuses(const BcManager& manager) {
  RemoteUserFeedback f;
  EXPECT_TRUE(manager.GetRemoteUserFeedback(kUid, &f));
  return f.statuses;
}

TEST(BcManager, KeyFrameRequestIsTheFiveByteMessageUnlessTheUserIsASmallStream) {
  TestClock clock;
  BcManager manager(nullptr, &clock);
  EXPECT_EQ(manager.RequestKeyFrame(kUid), 0) << "no sender: nothing sent";
  RecordingSender sender;
  manager.SetRtpSenderVideo(&sender);
  EXPECT_EQ(manager.RequestKeyFrame(kUid), 5);
  ASSERT_EQ(sender.Messages().size(), 1u);
  EXPECT_EQ(sender.Messages()[0].bytes, (Bytes{0xAA, 0xAA, 0x03, 0x00, 0x00}));
  EXPECT_EQ(sender.Messages()[0].uid, kUid);
  manager.AddRemoteUser(kUid, 1);
  EXPECT_EQ(manager.RequestKeyFrame(kUid), 0);
  EXPECT_EQ(sender.Messages().size(), 1u);
  EXPECT_EQ(manager.SendFeedback(nullptr, kUid), -1);
}

TEST(BcManager, RefusesMalformedMessagesWithoutCreatingAUser) {
  TestClock clock;
  BcManager manager(nullptr, &clock);
  Bytes loss = BuildLossReport(LossReport()).Serialize();
  Bytes good_bad = GoodBad(5, std::vector<int>(20, 1));  // body 5 + ceil(27 / 8) = 9 bytes
  const struct {
    const char* what;
    Bytes bytes;
  } refused[] = {
      {"wrong marker", {0xAB, 0xAA, 0x03, 0x00, 0x00}},
      {"four bytes", {0xAA, 0xAA, 0x03, 0x00}},
      {"type 5", {0xAA, 0xAA, 0x05, 0x00, 0x00}},
      {"type 0", {0xAA, 0xAA, 0x80, 0x00, 0x00}},
      {"loss report of 17 bytes", Bytes(loss.begin(), loss.end() - 1)},
      {"good/bad without its frame number", Bytes(good_bad.begin(), good_bad.begin() + 9)},
      {"good/bad one byte short of its bits", Bytes(good_bad.begin(), good_bad.end() - 1)},
  };
  for (const auto& r : refused) {
    EXPECT_EQ(Take(&manager, r.bytes), 0) << r.what;
    RemoteUserFeedback f;
    EXPECT_FALSE(manager.GetRemoteUserFeedback(kUid, &f)) << r.what;
  }
  EXPECT_EQ(manager.IncomingFeedbackPacket(kUid, nullptr, 5, 0), 0);
  // The length field is not what decides: a longer body is read up to its type's size.
  Bytes padded = loss;
  padded.insert(padded.end(), 30, 0xFF);
  EXPECT_EQ(Take(&manager, padded), 1);
  EXPECT_EQ(Take(&manager, {0xAA, 0xAA, 0x83, 0x00, 0x00}), 1) << "bit 7 is not part of the type";
  RemoteUserFeedback f;
  ASSERT_TRUE(manager.GetRemoteUserFeedback(kUid, &f));
  EXPECT_TRUE(f.active);
  EXPECT_TRUE(f.key_frame_requested);
}

// Feedback comes for uids the channel never admitted too: new users stop at the bound, the
// users already held keep being heard, and a user that goes makes room.
TEST(BcManager, FeedbackOfNewUsersStopsAtTheBound) {
  TestClock clock;
  BcManager manager(nullptr, &clock);
  const Bytes request = BuildKeyFrameRequest().Serialize();
  auto from = [&](uint32_t uid) {
    return manager.IncomingFeedbackPacket(uid, request.data(), static_cast<uint32_t>(request.size()), 0);
  };
  manager.AddRemoteUser(1000, 0);  // a decoder's user counts towards the bound too
  for (uint32_t uid = 1; uid < BcManager::kMaxUsers; ++uid) ASSERT_EQ(from(uid), 1) << uid;
  EXPECT_EQ(from(5000), 0);
  EXPECT_EQ(from(5001), 0);
  EXPECT_EQ(manager.FeedbackUsersRefused(), 2u);
  RemoteUserFeedback f;
  EXPECT_FALSE(manager.GetRemoteUserFeedback(5000, &f));
  EXPECT_EQ(from(7), 1) << "a user already held is still heard";
  EXPECT_EQ(from(1000), 1);
  manager.RemoveRemoteUser(7);
  EXPECT_EQ(from(5000), 1);
  EXPECT_EQ(manager.FeedbackUsersRefused(), 2u);
}

TEST(BcManager, LossReportIsReadBackWithTheDelayChangeNegated) {
  TestClock clock;
  BcManager manager(nullptr, &clock);
  LossReport sent;
  sent.bandwidth = 0x12345;  // low 16 bits travel
  sent.loss_rate = 0.25;
  sent.longest_burst = 300;  // low 8 bits travel
  sent.frequent_burst = 2;
  sent.frequent_burst_count = 7;
  sent.drift_percent = -12;
  sent.delay_change_ms = 40;
  Bytes message = BuildLossReport(sent).Serialize();
  ASSERT_EQ(message.size(), 23u);
  EXPECT_EQ(Bytes(message.begin(), message.begin() + 5), (Bytes{0xAA, 0xAA, 0x84, 18, 0}));
  message[5 + 2] = 0;  // a wrong tag is only noted
  EXPECT_EQ(Take(&manager, message), 1);
  RemoteUserFeedback f;
  ASSERT_TRUE(manager.GetRemoteUserFeedback(kUid, &f));
  ASSERT_TRUE(f.has_loss_report);
  EXPECT_EQ(f.loss_report.bandwidth, 0x2345u);
  EXPECT_DOUBLE_EQ(f.loss_report.loss_rate, 0.25);
  EXPECT_EQ(f.loss_report.longest_burst, 300 & 0xFF);
  EXPECT_EQ(f.loss_report.frequent_burst, 2);
  EXPECT_EQ(f.loss_report.frequent_burst_count, 7);
  EXPECT_EQ(f.loss_report.drift_percent, -12);
  EXPECT_EQ(f.loss_report.delay_change_ms, -40);
  // A loss fraction outside 0..1 is sent as 0.
  sent.loss_rate = 1.5;
  const Bytes out_of_range = BuildLossReport(sent).Serialize();
  EXPECT_EQ(out_of_range[5 + 3], 0);
  EXPECT_EQ(out_of_range[5 + 4], 0);
}

// Any peer can send every message with the same fault: the manager still uses each message
// and acts on it, but writes each line about it once per burst.
TEST(BcManager, LinesAboutWhatAPeerSentAreWrittenOncePerBurst) {
  TestClock clock;
  BcManager manager(nullptr, &clock);
  test::TraceLines traces;
  for (uint32_t i = 1; i <= 20; ++i) {
    LossReport sent;
    sent.bandwidth = i;
    Bytes message = BuildLossReport(sent).Serialize();
    for (int tag : {2, 5, 9}) message[5 + tag] = 0;
    ASSERT_EQ(Take(&manager, message), 1);
    RemoteUserFeedback f;
    ASSERT_TRUE(manager.GetRemoteUserFeedback(kUid, &f));
    EXPECT_EQ(f.loss_report.bandwidth, i) << "the message is used all the same";

    // A report far behind the confirmed frames: the user's received state starts over.
    Take(&manager, GoodBad(100, {1, 1, 1}), 1);
    Take(&manager, GoodBad(10, {1}), 1);
    ASSERT_TRUE(manager.GetRemoteUserFeedback(kUid, &f));
    EXPECT_EQ(f.last_confirmed_frame, -1) << i;
  }
  const struct {
    const char* text;
    int lines;
  } expected[] = {
      {"Should be kPacketLossRate here.", 1},
      {"Should be kPacketLossBurst here.", 1},
      {"Should be kBandwidthIndicate here.", 1},
      {"OnMessage :Received good bad info for previous frames (102/10)", 2},  // and the next
      {"previous frames (102/10), to reset BcManager", 1},
  };
  for (const auto& e : expected) EXPECT_EQ(traces.Count(e.text), e.lines) << e.text;
}

TEST(BcManager, GoodBadReportsFillTheTable) {
  TestClock clock;
  BcManager manager(nullptr, &clock);
  EXPECT_EQ(Take(&manager, GoodBad(100, {1, 0, 1})), 1);
  EXPECT_EQ(Statuses(manager), (std::vector<int32_t>{1, 0, 1}));
  Take(&manager, GoodBad(103, {1}));  // continues exactly
  Take(&manager, GoodBad(101, {1, 1}));  // overlaps: ignored
  EXPECT_EQ(Statuses(manager), (std::vector<int32_t>{1, 0, 1, 1}));
  Take(&manager, GoodBad(106, {1}));  // a gap: frames 104 and 105 count as bad
  EXPECT_EQ(Statuses(manager), (std::vector<int32_t>{1, 0, 1, 1, 0, 0, 1}));
  // History bits (newest first) mark frames good again, never bad.
  Take(&manager, GoodBad(107, {0}, {0, 1, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Statuses(manager), (std::vector<int32_t>{1, 0, 1, 1, 0, 1, 1, 0}));
  RemoteUserFeedback f;
  ASSERT_TRUE(manager.GetRemoteUserFeedback(kUid, &f));
  EXPECT_EQ(f.start_frame_number, 100u);
}

TEST(BcManager, HistoryOfAFirstReportReachesBackBeforeIt) {
  TestClock clock;
  BcManager manager(nullptr, &clock);
  Take(&manager, GoodBad(50, {1, 1}, {1, 0, 1, 0, 0, 0, 0}));
  RemoteUserFeedback f;
  ASSERT_TRUE(manager.GetRemoteUserFeedback(kUid, &f));
  EXPECT_EQ(f.start_frame_number, 47u);
  EXPECT_EQ(f.statuses, (std::vector<int32_t>{1, 0, 1, 1, 1}));
  // A history that would reach below frame 0 is not merged.
  BcManager other(nullptr, &clock);
  Take(&other, GoodBad(1, {1}, {0, 0, 1, 0, 0, 0, 0}));
  EXPECT_EQ(Statuses(other), (std::vector<int32_t>{1}));
}

TEST(BcManager, OversizedGapsResetTheReceivedState) {
  TestClock clock;
  BcManager manager(nullptr, &clock);
  // Filling 1000 frames of gap stays inside the 1024-entry table...
  Take(&manager, GoodBad(0, {1, 1}));
  Take(&manager, GoodBad(1000, {1}));
  EXPECT_EQ(Statuses(manager).size(), 1001u);
  // ...one that would write past it resets instead.
  Take(&manager, GoodBad(1030, {1}));
  EXPECT_TRUE(Statuses(manager).empty());
  // A gap larger than the table, likewise.
  Take(&manager, GoodBad(5000, {1}));
  Take(&manager, GoodBad(7000, {1}));
  EXPECT_TRUE(Statuses(manager).empty());
  Take(&manager, GoodBad(7001, {0}));
  EXPECT_EQ(Statuses(manager), (std::vector<int32_t>{0}));
}

TEST(BcManager, FinalReportsConfirmFramesAndStaleOnesResetTheUser) {
  TestClock clock;
  BcManager manager(nullptr, &clock);
  Take(&manager, GoodBad(100, {1, 1, 1}), 1);
  RemoteUserFeedback f;
  ASSERT_TRUE(manager.GetRemoteUserFeedback(kUid, &f));
  EXPECT_EQ(f.last_confirmed_frame, 102);
  EXPECT_TRUE(f.statuses.empty()) << "a final report closes the table";
  // 45 frames behind the last confirmed one: noted, not taken, no reset.
  Take(&manager, GoodBad(57, {1}), 1);
  ASSERT_TRUE(manager.GetRemoteUserFeedback(kUid, &f));
  EXPECT_NE(f.last_confirmed_frame, -1);
  EXPECT_TRUE(f.statuses.empty());

  // 46 behind: the peer restarted; the user's received state starts over.
  BcManager other(nullptr, &clock);
  Take(&other, GoodBad(100, {1, 1, 1}), 1);
  Take(&other, GoodBad(56, {1}), 1);
  ASSERT_TRUE(other.GetRemoteUserFeedback(kUid, &f));
  EXPECT_EQ(f.last_confirmed_frame, -1);
  Take(&other, GoodBad(56, {1, 0}), 1);
  ASSERT_TRUE(other.GetRemoteUserFeedback(kUid, &f));
  EXPECT_EQ(f.last_confirmed_frame, 57);
}

TEST(BcManager, BadFramesInFinalReportsGiveTheFeedbackDelay) {
  TestClock clock;
  BcManager manager(nullptr, &clock);
  for (uint32_t frame = 0; frame < 16; ++frame) {
    manager.OnEncodedFrame(0, frame + 1, true, 1);
    clock.AdvanceMs(10);
  }
  clock.AdvanceMs(120);
  // Frames 1..16 were sent 280, 270, ..., 130 ms before the reports arrive.
  for (uint32_t frame = 1; frame <= 16; ++frame) Take(&manager, GoodBad(frame, {0}), 1);
  BcSendStatistics statistics;
  manager.GetSendStatistics(&statistics);
  EXPECT_EQ(statistics.max_average_feedback_delay_ms, (280 + 130) / 2);
  manager.GetSendStatistics(&statistics);
  EXPECT_EQ(statistics.max_average_feedback_delay_ms, 0) << "read once";
}

// Live profile with the default mode parameters (enabled, every frame, no minimum time).
class LiveReports : public ::testing::Test {
 protected:
  LiveReports() : engine_(kChannelProfileLiveBroadcasting), manager_(&engine_, &clock_) {
    manager_.SetRtpSenderVideo(&sender_);
    manager_.AddRemoteUser(kUid, 0);
  }

  // The type-8 messages sent so far, as (count, first, bit bytes).
  std::vector<Bytes> Reports() { return sender_.OfType(kFeedbackGoodBadInfo); }

  TestClock clock_;
  TestEngineView engine_;
  RecordingSender sender_;
  BcManager manager_;
};

uint32_t FirstFrame(const Bytes& m) {
  return (static_cast<uint32_t>(m[6]) << 24) | (m[7] << 16) | (m[8] << 8) | m[9];
}

TEST_F(LiveReports, EachDecodeResultGivesOneReportOfOneFrame) {
  manager_.OnDecodingResult(kUid, false, 0, 10);
  manager_.OnDecodingResult(kUid, false, 0, 11);
  manager_.OnDecodingResult(kUid, false, 0, 12);
  manager_.OnDecodingResult(kUid, false, -1, 13);
  const std::vector<Bytes> reports = Reports();
  ASSERT_EQ(reports.size(), 4u);
  // Status bit, then the history of the last reported statuses, newest first.
  const uint8_t bits[] = {0x80, 0xC0, 0xE0, 0x70};
  for (size_t i = 0; i < reports.size(); ++i) {
    ASSERT_EQ(reports[i].size(), 5u + 6u);
    EXPECT_EQ(Bytes(reports[i].begin(), reports[i].begin() + 5),
              (Bytes{0xAA, 0xAA, 0x08, 0x06, 0x00}))
        << "header with the body length, little-endian " << i;
    EXPECT_EQ(reports[i][5], 1) << i;
    EXPECT_EQ(FirstFrame(reports[i]), 10 + i);
    EXPECT_EQ(reports[i][10], bits[i]) << i;
  }
}

TEST_F(LiveReports, ResultMoreThan64FramesLaterRestartsWithoutHistory) {
  manager_.OnDecodingResult(kUid, false, 0, 10);
  manager_.OnDecodingResult(kUid, false, 0, 11);
  // 64 frames on: one window of 64 frames, the ones between without a result read as bad.
  manager_.OnDecodingResult(kUid, false, 0, 75);
  std::vector<Bytes> reports = Reports();
  ASSERT_EQ(reports.size(), 3u);
  const Bytes& window = reports[2];
  EXPECT_EQ(window[5], 64);
  EXPECT_EQ(FirstFrame(window), 12u);
  ASSERT_EQ(window.size(), 5u + 5u + 9u);  // 64 + 7 bits
  for (int i = 10; i < 17; ++i) EXPECT_EQ(window[i], 0) << i;
  EXPECT_EQ(window[17], 0x01) << "frame 75, the last of the window";
  EXPECT_EQ(window[18], 0xC0) << "history: 11 good, 10 good";
  // 65 frames on: a new window of one frame with seven zero history bits.
  manager_.OnDecodingResult(kUid, false, 0, 140);
  reports = Reports();
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_EQ(reports[3][5], 1);
  EXPECT_EQ(FirstFrame(reports[3]), 140u);
  EXPECT_EQ(reports[3][10], 0x80);
  // A result behind the last report restarts too.
  manager_.OnDecodingResult(kUid, false, 0, 100);
  reports = Reports();
  EXPECT_EQ(FirstFrame(reports[4]), 100u);
  EXPECT_EQ(reports[4][10], 0x80);
}

// With more than one frame per report, a window waits for its frames from where it started:
// the first one, and one restarted by a gap (whose waiting statuses are dropped; a frame of
// the new window without a result goes out as bad).
TEST_F(LiveReports, WindowsWaitingForMoreFramesKeepTheirStart) {
  manager_.SetModeParameters(true, 3, 0);
  for (uint32_t f = 5; f <= 7; ++f) manager_.OnDecodingResult(kUid, false, 0, f);
  std::vector<Bytes> reports = Reports();
  ASSERT_EQ(reports.size(), 1u) << "the first window reports once it holds three frames";
  EXPECT_EQ(reports[0][5], 3);
  EXPECT_EQ(FirstFrame(reports[0]), 5u);
  EXPECT_EQ(reports[0][10], 0xE0);

  manager_.OnDecodingResult(kUid, false, 0, 8);
  manager_.OnDecodingResult(kUid, false, 0, 9);    // 8 and 9 wait, both good
  manager_.OnDecodingResult(kUid, false, 0, 100);  // more than 64 on: restart at 100
  manager_.OnDecodingResult(kUid, false, 0, 102);  // 101 had no result
  reports = Reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1][5], 3);
  EXPECT_EQ(FirstFrame(reports[1]), 100u);
  EXPECT_EQ(reports[1][10], 0xA0) << "100 good, 101 bad, 102 good, no history";
  EXPECT_EQ(reports[1][11], 0x00);
}

TEST_F(LiveReports, ModeParametersAndUserAttributesDecideWhatIsSent) {
  manager_.OnDecodingResult(kUid, true, 0, 1);
  EXPECT_EQ(Reports().size(), 2u) << "a key frame's report goes twice";
  sender_.Clear();
  manager_.SetModeParameters(true, 3, 0);
  for (uint32_t f = 2; f <= 7; ++f) manager_.OnDecodingResult(kUid, false, 0, f);
  std::vector<Bytes> reports = Reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0][5], 3);
  EXPECT_EQ(FirstFrame(reports[0]), 2u);
  EXPECT_EQ(FirstFrame(reports[1]), 5u);
  sender_.Clear();
  manager_.SetModeParameters(true, 1, 100);
  manager_.OnDecodingResult(kUid, false, 0, 8);
  clock_.AdvanceMs(50);
  manager_.OnDecodingResult(kUid, false, 0, 9);
  clock_.AdvanceMs(51);
  manager_.OnDecodingResult(kUid, false, 0, 10);
  reports = Reports();
  ASSERT_EQ(reports.size(), 1u) << "100 ms between reports";
  EXPECT_EQ(reports[0][5], 3);
  sender_.Clear();
  manager_.SetModeParameters(false, 1, 0);
  EXPECT_FALSE(manager_.FeedbackEnabled());
  manager_.OnDecodingResult(kUid, false, 0, 11);
  manager_.SetModeParameters(true, 1, 0);
  manager_.AddRemoteUser(kUid, 1);  // a small stream gets no reports
  manager_.OnDecodingResult(kUid, false, 0, 12);
  manager_.OnDecodingResult(kUid + 1, false, 0, 12);  // unknown user
  EXPECT_TRUE(Reports().empty());
}

TEST(BcManager, SendingSideRecordsFramesAndResets) {
  TestClock clock;
  BcManager manager(nullptr, &clock);
  EXPECT_EQ(manager.GetRedundancyLevel(), 0);
  manager.OnEncodedFrame(0, 1, true, 1);
  EXPECT_EQ(manager.GetRedundancyLevel(), 0) << "delta frames of mode 1";
  manager.OnEncodedFrame(0, 2, false, 1);
  EXPECT_EQ(manager.GetRedundancyLevel(), 1) << "a key frame";
  BcSendStatistics statistics;
  manager.GetSendStatistics(&statistics);
  EXPECT_EQ(statistics.level_active, 1);
  manager.Reset();
  EXPECT_EQ(manager.GetRedundancyLevel(), 0);

  // The target is the smaller of the configured bitrate and the users' targets (none known).
  manager.SetSendBitrateKbps(800);
  EXPECT_EQ(manager.GetSendTargetBitrate(), -1);

  // Live profile: the fallback target is averaged and the level stays.
  TestEngineView live(kChannelProfileLiveBroadcasting);
  BcManager live_manager(&live, &clock);
  live_manager.OnEncodedFrame(0, 1, false, 0);
  EXPECT_EQ(live_manager.GetRedundancyLevel(), 0);
}

TEST(BcManager, RemovedUserIsForgotten) {
  TestClock clock;
  BcManager manager(nullptr, &clock);
  manager.AddRemoteUser(kUid, 0);
  EXPECT_EQ(manager.SetRemoteUserAttribute(kUid, 3), 0);
  manager.RemoveRemoteUser(kUid);
  RemoteUserFeedback f;
  EXPECT_FALSE(manager.GetRemoteUserFeedback(kUid, &f));
  EXPECT_EQ(manager.SetRemoteUserAttribute(kUid, 3), -1);
}

TEST(BcManager, NetworkConditionRule) {
  const struct {
    double loss;
    int32_t level;
    int condition_class;
    int quality;
  } rows[] = {
      {0.0, 0, 1, 100},
      {0.01, 0, 1, 100},      // speech concealment hides it
      {0.0199, 0, 1, 95},
      {0.02, 0, 2, 95},
      {0.051, 0, 2, 80},
      {0.052, 0, 2, 79},      // where the audio codec switch turns robust
      {0.0999, 0, 2, 55},
      {0.10, 0, 3, 55},       // no FEC: all of it is residual
      {0.10, 1, 2, 55},       // one parity per packet restores up to half
      {0.29, 1, 2, 0},
      {0.30, 1, 3, 0},        // too much for audio, whatever the video FEC does
      {0.26, 5, 2, 0},        // groups of 5 restore 1/6: 9.3 % left
      {0.27, 5, 3, 0},        // 10.3 % left
      {0.10, 12, 3, 55},      // no such level: no FEC counted
      {0.10, -1, 3, 55},
      {1.9, 0, 3, 0},         // a forged rate above 1 counts as 1
  };
  for (const auto& r : rows) {
    const NetworkConditionValues v = ClassifyNetworkCondition(r.loss, r.level);
    EXPECT_EQ(v.condition_class, r.condition_class) << r.loss << " at level " << r.level;
    EXPECT_EQ(v.quality, r.quality) << r.loss << " at level " << r.level;
  }
}

class NetworkConditionOfReports : public ::testing::Test {
 protected:
  void SetUp() override { Publish(-5, -5); }
  void TearDown() override { Publish(kNetworkConditionUnknown, kNetworkQualityUnknown); }
  static void Publish(int condition_class, int quality) {
    ProcessNetworkCondition().conditionClass = condition_class;
    ProcessNetworkCondition().quality = quality;
  }
  static std::pair<int, int> Published() {
    return {ProcessNetworkCondition().conditionClass.load(),
            ProcessNetworkCondition().quality.load()};
  }
  static Bytes Loss(double rate) {
    LossReport report;
    report.loss_rate = rate;
    return BuildLossReport(report).Serialize();
  }
  int32_t Report(BcManager* manager, uint32_t uid, double rate) {
    const Bytes m = Loss(rate);
    return manager->IncomingFeedbackPacket(uid, m.data(), static_cast<uint32_t>(m.size()), 0);
  }
  TestClock clock_;
};

TEST_F(NetworkConditionOfReports, WorstFreshReportOfAllUsersIsPublished) {
  typedef std::pair<int, int> Values;
  {
    BcManager manager(nullptr, &clock_);
    // Other messages, and a refused loss report, publish nothing.
    EXPECT_EQ(Take(&manager, BuildKeyFrameRequest().Serialize()), 1);
    EXPECT_EQ(Take(&manager, GoodBad(5, {1, 0, 1})), 1);
    const Bytes loss = Loss(0.5);
    EXPECT_EQ(Take(&manager, Bytes(loss.begin(), loss.end() - 1)), 0);
    EXPECT_EQ(Published(), Values(-5, -5));

    ASSERT_EQ(Report(&manager, 8, 0.12), 1);
    EXPECT_EQ(Published(), Values(3, 45));
    clock_.AdvanceMs(1000);
    ASSERT_EQ(Report(&manager, 9, 0.0), 1);
    EXPECT_EQ(Published(), Values(3, 45)) << "user 8 still reports the worse path";
    clock_.AdvanceMs(4001);
    ASSERT_EQ(Report(&manager, 9, 0.0), 1);
    EXPECT_EQ(Published(), Values(1, 100)) << "user 8's report is more than 5 s old";

    // The level the manager gives the encoder counts: after a key frame it is 1.
    manager.OnEncodedFrame(0, 1, false, 0);
    ASSERT_EQ(manager.GetRedundancyLevel(), 1);
    ASSERT_EQ(Report(&manager, 8, 0.12), 1);
    EXPECT_EQ(Published(), Values(2, 45));

    // A user who goes takes its report along; the last one leaves nothing to judge by.
    manager.RemoveRemoteUser(8);
    EXPECT_EQ(Published(), Values(1, 100));
    manager.RemoveRemoteUser(9);
    EXPECT_EQ(Published(), Values(0, -1));
    ASSERT_EQ(Report(&manager, 9, 0.04), 1);
    EXPECT_EQ(Published(), Values(2, 85));
  }
  EXPECT_EQ(Published(), Values(0, -1)) << "a manager that is gone publishes nothing known";
}

}  // namespace
}  // namespace TavroRTC
