// The recorder's own per-user video files over the real media engine: x264 and libvpx access
// units, packetised as a sending engine puts them on its own FEC road, enter through the video
// engine's receive entry; recording is on, so each unit goes undecoded to the event handler (the
// registered file observer), which writes the user's MP4 or WebM.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ICMFile.h"
#include "chat_engine/media_engine_context.h"
#include "chat_engine/media_engine_globals.h"
#include "chat_engine/media_engine_parameter_collection.h"
#include "chat_engine/tests/video_test_support.h"
#include "chat_engine/video_engine_impl.h"
#include "chat_engine_api.h"
#include "corvane/event_handler.h"
#include "corvane/media_file.h"
#include "modules/vbfec/interface/bc_manager.h"
#include "main/rtc_parameters.h"
#include "system_wrappers/interface/tick_util.h"
#include "system_wrappers/tests/test_helpers.h"
#include "talker_packets.h"
#include "media_engine_recorder.h"
#include "test_support.h"

namespace corvane_test {
namespace {

using tavro::recording::event_handler;

using tavro::media::video_test::InfoOf;

struct Case {
  tavro::talker::VideoCodec codec;
  const char* extension;
  const char* codecName;
};

TEST(MediaEngineVideo, OwnRoadUnitsBecomeTheUsersVideoFile) {
  const int kUnits = 45;  // 3 s at 15 fps, key frame every 30
  for (const Case& c : {Case{tavro::talker::VideoCodec::kH264, ".mp4", "h264"},
                        Case{tavro::talker::VideoCodec::kVp8, ".webm", "vp8"}}) {
    SCOPED_TRACE(c.codecName);
    RecorderOverEngine r;
    HandlerFiles files(*r.handler);
    tavro::media::setFileObserver(&files);

    ASSERT_NE(r.collection, nullptr);
    // As the recorder sets it for per-user files: units are recorded, not decoded.
    ASSERT_EQ(r.config->setParameters("{\"che.video.recording\":true}"), 0);
    std::unique_ptr<tavro::media::VideoEngine> engine(
        tavro::media::createVideoEngine(&r.context, nullptr, nullptr));
    ASSERT_NE(engine, nullptr);
    ASSERT_EQ(engine->init(), 0);

    tavro::talker::VideoPacketizerConfig packetizerConfig;
    packetizerConfig.codec = c.codec;
    packetizerConfig.customRoad = true;
    packetizerConfig.webInterop = c.codec == tavro::talker::VideoCodec::kVp8;
    packetizerConfig.fecLevel = 3;
    tavro::talker::VideoPacketizer packetizer(packetizerConfig);
    std::unique_ptr<H264Source> h264;
    std::unique_ptr<Vp8Source> vp8;
    if (c.codec == tavro::talker::VideoCodec::kH264) {
      h264.reset(new H264Source(640, 360, 30));
    } else {
      vp8.reset(new Vp8Source(tavro::media_sources::Vp8SourceConfig{640, 360, 15, 500, 30}));
    }
    for (int i = 0; i < kUnits; ++i) {
      const AccessUnit unit = h264 ? h264->next() : vp8->next(i == 0);
      std::vector<tavro::rtc::video_packet_t> packets;
      ASSERT_EQ(0, packetizer.Packetize(unit.bytes.data(), unit.bytes.size(), unit.frame_type == 2,
                                        static_cast<uint32_t>(i * 6000), &packets));
      for (const auto& p : packets) {
        std::vector<uint8_t> bytes(p.payload.begin(), p.payload.end());
        engine->receiveNetPacket(1, InfoOf(p, bytes.data()));
      }
      TavroRTC::SleepMs(1000 / 15);
    }
    // Every unit is in the user's file before the engine goes.
    ASSERT_TRUE(TavroRTC::test::WaitUntil([&] { return files.of(1).units.load() >= kUnits; }));
    engine->terminate();
    engine.reset();
    tavro::media::setFileObserver(nullptr);
    r.finish();  // closes the files

    const std::vector<std::string> names = listFiles(r.dir.path(), c.extension);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(isMediaFileName(names[0], "1", c.extension)) << names[0];
    const std::string path = r.dir.file(names[0]);
    auto stream = probeStream(path, "v:0", "codec_name,width,height");
    EXPECT_EQ(stream["codec_name"], c.codecName);
    EXPECT_EQ(stream["width"], "640");
    EXPECT_EQ(stream["height"], "360");
    std::vector<PacketInfo> filePackets;
    std::vector<StreamInfo> streams;
    ASSERT_TRUE(readPackets(path, &filePackets, &streams));
    EXPECT_EQ(static_cast<int>(filePackets.size()), kUnits);
    EXPECT_EQ(probeDecodedFrames(path, "v:0"), kUnits);
    // Any error in decoding ends ffmpeg with a failure status.
    const ProgramResult decoded = runProgram({TAVRO_FFMPEG_PROGRAM, "-v", "error", "-xerror",
                                              "-err_detect", "explode", "-i", path, "-f",
                                              "null", "-"});
    EXPECT_EQ(decoded.status, 0);
    std::vector<DecodedPicture> pictures;
    ASSERT_TRUE(decodeVideoFrames(path, &pictures));
    EXPECT_EQ(static_cast<int>(pictures.size()), kUnits);
  }
}

// The feedback a receiver sends its sender: whether a key-frame request was among it.
class KeyFrameRequests : public TavroRTC::FeedbackSender {
 public:
  int32_t SendFeedbackMessage(uint32_t uid, const uint8_t* bytes, uint16_t length) override {
    const uint8_t request[] = {0xAA, 0xAA, 0x03, 0x00, 0x00};
    std::lock_guard<std::mutex> lock(mutex_);
    if (length >= sizeof(request) && std::equal(request, request + sizeof(request), bytes)) {
      uids_.push_back(uid);
    }
    return 0;
  }
  bool sawFor(uint32_t uid) {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::find(uids_.begin(), uids_.end(), uid) != uids_.end();
  }

 private:
  std::mutex mutex_;
  std::vector<uint32_t> uids_;
};

// A sender whose x264 keeps three reference frames loses a P frame beyond repair. The recorder
// runs no decoder, and its reference check cannot follow three references: the user's MP4 holds
// the frames before the loss and then nothing until the next IDR picture (40 frames on; frame_num
// comes round modulo 16 on the way), decodes without an error, and the sender was asked for a key
// frame meanwhile. The frames from the loss to the IDR come slowly enough that more than the
// 2000 ms that the first request waits pass.
TEST(MediaEngineVideo, NothingBetweenALostReferenceAndTheNextIdrReachesTheFile) {
  const int kUnits = 45;
  const int kKeyint = 40;
  const int kLost = 3;
  KeyFrameRequests feedback;  // outlives the engine
  RecorderOverEngine r;
  HandlerFiles files(*r.handler);
  tavro::media::setFileObserver(&files);
  ASSERT_NE(r.collection, nullptr);
  ASSERT_EQ(r.config->setParameters("{\"che.video.recording\":true}"), 0);
  std::unique_ptr<tavro::media::VideoEngine> engine(
      tavro::media::createVideoEngine(&r.context, nullptr, nullptr));
  ASSERT_NE(engine, nullptr);
  ASSERT_EQ(engine->init(), 0);
  TavroRTC::BcManager* manager =
      static_cast<tavro::media::VideoEngineImpl*>(engine.get())->fecManager();
  manager->SetRtpSenderVideo(&feedback);

  tavro::talker::VideoPacketizerConfig packetizerConfig;
  packetizerConfig.codec = tavro::talker::VideoCodec::kH264;
  packetizerConfig.customRoad = true;
  packetizerConfig.fecLevel = 3;
  tavro::talker::VideoPacketizer packetizer(packetizerConfig);
  tavro::media_sources::H264SourceConfig sourceConfig;
  sourceConfig.keyint = kKeyint;
  sourceConfig.refs = 3;
  H264Source h264(sourceConfig);
  for (int i = 0; i < kUnits; ++i) {
    const AccessUnit unit = h264.next();
    ASSERT_EQ(unit.frame_type == 2, i == 0 || i == kKeyint) << i;
    std::vector<tavro::rtc::video_packet_t> packets;
    ASSERT_EQ(0, packetizer.Packetize(unit.bytes.data(), unit.bytes.size(), unit.frame_type == 2,
                                      static_cast<uint32_t>(i * 6000), &packets));
    if (i != kLost) {
      for (const auto& p : packets) {
        std::vector<uint8_t> bytes(p.payload.begin(), p.payload.end());
        engine->receiveNetPacket(1, InfoOf(p, bytes.data()));
      }
    }
    TavroRTC::SleepMs(i >= kLost && i < kKeyint ? 100 : 1000 / 15);
  }
  const int kWritten = kLost + (kUnits - kKeyint);
  ASSERT_TRUE(TavroRTC::test::WaitUntil([&] { return files.of(1).units.load() >= kWritten; }));
  TavroRTC::SleepMs(200);  // nothing more may come
  EXPECT_EQ(files.of(1).units.load(), kWritten);
  EXPECT_TRUE(feedback.sawFor(1));
  manager->SetRtpSenderVideo(nullptr);
  engine->terminate();
  engine.reset();
  tavro::media::setFileObserver(nullptr);
  r.finish();  // closes the files

  const std::vector<std::string> names = listFiles(r.dir.path(), ".mp4");
  ASSERT_EQ(names.size(), 1u);
  const std::string path = r.dir.file(names[0]);
  std::vector<PacketInfo> filePackets;
  std::vector<StreamInfo> streams;
  ASSERT_TRUE(readPackets(path, &filePackets, &streams));
  ASSERT_EQ(static_cast<int>(filePackets.size()), kWritten);
  // The frames before the loss, then the IDR picture at once.
  for (int i = 0; i < kWritten; ++i) EXPECT_EQ(filePackets[i].key, i == 0 || i == kLost) << i;
  const ProgramResult decoded =
      runProgram({TAVRO_FFMPEG_PROGRAM, "-v", "error", "-xerror", "-err_detect", "explode", "-i",
                  path, "-f", "null", "-"});
  EXPECT_EQ(decoded.status, 0);
  std::vector<DecodedPicture> pictures;
  ASSERT_TRUE(decodeVideoFrames(path, &pictures));
  EXPECT_EQ(static_cast<int>(pictures.size()), kWritten);
}

}  // namespace
}  // namespace corvane_test
