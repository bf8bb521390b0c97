// The parameter helper's reads of the real video engine: the summary line of a user whose video
// arrived, and the video statistics report.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "chat_engine/chat_engine_parameter_helper.h"
#include "chat_engine/media_engine_context.h"
#include "chat_engine/media_engine_parameter_collection.h"
#include "chat_engine/participant_manager.h"
#include "chat_engine/video_engine_impl.h"
#include "chat_engine_api.h"
#include "main/rtc_parameters.h"
#include "media_sources/media_sources.h"
#include "system_wrappers/tests/test_helpers.h"
#include "talker_packets.h"
#include "video_test_support.h"

namespace tavro {
namespace media {
namespace {

constexpr uint32_t kHelperVideoUid = 42;

class HelperVideoListener : public NullVideoListener {
 public:
  void onRemoteFirstFrameDecoded(unsigned int uid, int, int) override {
    if (uid == kHelperVideoUid) ++firstDecoded;
  }
  std::atomic<int> firstDecoded{0};
};

TEST(ParameterHelperVideoTest, UserSummaryAfterVideoAndStatisticsReport) {
  std::unique_ptr<rtc::RtcParameters> configEngine(rtc::createConfigEngine());
  MediaEngineParameterCollection* collection = createParameterCollection(configEngine.get());
  ASSERT_NE(nullptr, collection);
  MediaEngineContext context;
  context.parameters = collection;
  video_test::FakeFiles files;
  setFileObserver(&files);
  HelperVideoListener listener;
  std::unique_ptr<VideoEngineImpl> engine(
      static_cast<VideoEngineImpl*>(createVideoEngine(&context, nullptr, nullptr)));
  ASSERT_NE(nullptr, engine);
  engine->registerVideoListener(&listener);
  ASSERT_EQ(0, engine->init());
  // The participant table is process-wide: start without the uid.
  ParticipantManager::Instance().DeleteParticipant(kHelperVideoUid);
  ChatEngineParameterHelper helper(nullptr, engine.get(), collection);
  std::string answer = "untouched";

  // Nothing has come from the user yet.
  EXPECT_EQ(-22, helper.getParameter("che.video.user.params", "42", answer));

  // A key frame and a few more from uid 42 on the engine's own road.
  tavro::talker::VideoPacketizerConfig config;
  config.codec = tavro::talker::VideoCodec::kH264;
  config.customRoad = true;
  config.fecLevel = 3;
  tavro::talker::VideoPacketizer packetizer(config);
  tavro::media_sources::H264Source source(640, 360, 30);
  for (int i = 0; i < 5; ++i) {
    const auto unit = source.next();
    std::vector<tavro::rtc::video_packet_t> packets;
    ASSERT_EQ(0, packetizer.Packetize(unit.bytes.data(), unit.bytes.size(), unit.frame_type == 2,
                                      static_cast<uint32_t>(i * 6000), &packets));
    for (const auto& p : packets) engine->receiveNetPacket(kHelperVideoUid, video_test::InfoOf(p));
  }
  ASSERT_TRUE(TavroRTC::test::WaitUntil([&] { return listener.firstDecoded.load() > 0; }));

  ASSERT_EQ(0, helper.getParameter("che.video.user.params", "42", answer));
  // The engine's summary line of that user, as one JSON string.
  EXPECT_EQ(0u, answer.find("\" size ")) << answer;
  EXPECT_NE(std::string::npos, answer.find(" uid 42 connected 1 \"")) << answer;
  // "%d" reads a leading number; anything else names no user.
  EXPECT_EQ(0, helper.getParameter("che.video.user.params", "42 and more", answer));
  answer = "untouched";
  for (const char* args : {"41", "x42", "", "-42", "99999999999999999999"}) {
    SCOPED_TRACE(args);
    EXPECT_EQ(-22, helper.getParameter("che.video.user.params", args, answer));
  }
  EXPECT_EQ(-22, helper.getParameter("che.video.user.params", nullptr, answer));
  EXPECT_EQ("untouched", answer);

  // The statistics report as one JSON string.
  ASSERT_EQ(0, helper.getParameter("che.jtag.data", nullptr, answer));
  EXPECT_EQ(0u, answer.find("\"Period: ")) << answer;
  EXPECT_EQ('"', answer.back());

  engine->deregisterVideoListener();
  engine->terminate();
  engine.reset();
  ParticipantManager::Instance().DeleteParticipant(kHelperVideoUid);
  setFileObserver(nullptr);
  collection->release();
}

}  // namespace
}  // namespace media
}  // namespace tavro
