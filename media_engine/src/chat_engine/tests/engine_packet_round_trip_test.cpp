// The engine's own packets, end to end: real x264/libvpx units handed to the sending engine's
// packer come out at a fake RTC layer, travel as the media-server link carries them, and a
// second engine's receive road (the video FEC decoder in the own framing, the RTP receive road
// in the standard one) writes the very same units to the recording sink.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "IChatEngine.h"
#include "chat_engine/media_engine_context.h"
#include "chat_engine/media_engine_globals.h"
#include "chat_engine/media_engine_parameter_collection.h"
#include "chat_engine/video_engine_impl.h"
#include "main/rtc_parameters.h"
#include "media_sources/media_sources.h"
#include "modules/interface/module_common_types.h"
#include "modules/video_coding/main/interface/video_coding_defines.h"
#include "system_wrappers/interface/tick_util.h"
#include "system_wrappers/tests/test_helpers.h"
#include "video_test_support.h"

namespace tavro {
namespace media {
namespace {

constexpr uint32_t kRoundTripUid = 77;
constexpr int kRoundTripFps = 15;
constexpr int kRoundTripFrames = 2 * kRoundTripFps;
constexpr uint32_t kLowStreamFrame = 1000;
constexpr uint32_t kWebPeerFrame = 2000;

// The RTC layer's side of the sending engine: every packet record it was handed.
class RecordingListener final : public NullVideoListener {
 public:
  int sendVideoPacket(const PacketInfo& info) override {
    std::lock_guard<std::mutex> lock(mutex);
    infos.push_back(info);
    bytes.emplace_back(info.payload, info.payload + info.length);
    infos.back().payload = nullptr;  // the engine's buffer is gone after the call
    return 0;
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return infos.size();
  }
  bool sawLastPacketOf(uint32_t frameNumber) {
    std::lock_guard<std::mutex> lock(mutex);
    for (const PacketInfo& i : infos)
      if (i.frameNumber == frameNumber && i.desc2 + 1 == i.desc1) return true;
    return false;
  }
  std::mutex mutex;
  std::vector<PacketInfo> infos;
  std::vector<std::vector<uint8_t>> bytes;
};

struct RoundTripCase {
  const char* name;
  bool evp;
  bool vp8;
  int codec;        // the record's codec value
  int standardFlag;  // the record's flag 8
};

struct EncodedUnit {
  std::vector<uint8_t> bytes;
  bool key;
};

std::vector<EncodedUnit> EncodeUnits(bool vp8) {
  std::vector<EncodedUnit> units;
  if (vp8) {
    media_sources::Vp8SourceConfig config;
    config.fps = kRoundTripFps;
    config.keyint = kRoundTripFps;
    media_sources::Vp8Source source(config);
    for (int i = 0; i < kRoundTripFrames; ++i) {
      media_sources::AccessUnit unit = source.next(i == 0);
      units.push_back({unit.bytes, unit.frame_type == 2});
    }
  } else {
    media_sources::H264SourceConfig config;
    config.fps = kRoundTripFps;
    config.keyint = kRoundTripFps;
    config.bitrate_kbps = 600;
    media_sources::H264Source source(config);
    for (int i = 0; i < kRoundTripFrames; ++i) {
      media_sources::AccessUnit unit = source.next();
      units.push_back({unit.bytes, unit.frame_type == 2});
    }
  }
  return units;
}

class EnginePacketRoundTrip : public ::testing::TestWithParam<RoundTripCase> {
 protected:
  void SetUp() override {
    configEngine_.reset(rtc::createConfigEngine());
    collection_ = createParameterCollection(configEngine_.get());
    ASSERT_NE(nullptr, collection_);
    context_.parameters = collection_;
    setFileObserver(&files_);
  }
  void TearDown() override {
    engine_.reset();
    setFileObserver(nullptr);
    configEngine_->setParameters(
        "{\"che.video.recording\":false,\"che.video.standardVP8\":false,\"che.video.local.send\":false,"
        "\"che.video.videoCodecIndex\":0}");
    if (collection_) collection_->release();
    TavroRTC::SetVideoFecFrameMode(true);
  }
  void MakeEngine(bool localSend) {
    const RoundTripCase& c = GetParam();
    const std::string settings = std::string("{\"che.video.recording\":true,\"che.video.standardVP8\":") +
                                 (c.evp ? "false" : "true") + ",\"che.video.local.send\":" +
                                 (localSend ? "true" : "false") + ",\"che.video.videoCodecIndex\":" +
                                 (c.vp8 ? "0" : "1") + "}";
    ASSERT_EQ(0, configEngine_->setParameters(settings.c_str()));
    engine_.reset(static_cast<VideoEngineImpl*>(createVideoEngine(&context_, nullptr, nullptr)));
    ASSERT_NE(nullptr, engine_);
  }
  // One unit into the sending engine's packer, as the send coding module hands it over.
  int32_t Send(const EncodedUnit& unit, uint32_t number, int32_t stream) {
    const RoundTripCase& c = GetParam();
    TavroRTC::RTPVideoHeader header;
    header.codec = c.vp8 ? TavroRTC::kRtpVideoVp8 : TavroRTC::kRtpVideoH264;
    if (c.vp8) {
      header.codecHeader.VP8.InitRTPVideoHeaderVP8();
      header.codecHeader.VP8.pictureId = static_cast<int16_t>(number & 0x7FFF);
    }
    return engine_->SendData(unit.key ? TavroRTC::kVideoFrameKey : TavroRTC::kVideoFrameDelta,
                             c.vp8 ? 100 : 107, number * (90000 / kRoundTripFps),
                             TavroRTC::TickTime::MillisecondTimestamp(), unit.bytes.data(),
                             static_cast<uint32_t>(unit.bytes.size()), nullptr, &header, number, stream);
  }

  std::unique_ptr<rtc::RtcParameters> configEngine_;
  MediaEngineParameterCollection* collection_ = nullptr;
  MediaEngineContext context_;
  video_test::FakeFiles files_;
  std::unique_ptr<VideoEngineImpl> engine_;
};

TEST_P(EnginePacketRoundTrip, UnitsComeBackByteExactThroughTheReceiveRoad) {
  const RoundTripCase& c = GetParam();
  const std::vector<EncodedUnit> units = EncodeUnits(c.vp8);
  ASSERT_TRUE(units.front().key);

  // The sender: the recorder's RTC layer stands behind a listener that keeps every record.
  ASSERT_NO_FATAL_FAILURE(MakeEngine(true));
  RecordingListener listener;
  engine_->registerVideoListener(&listener);
  ASSERT_EQ(0, engine_->init());
  for (uint32_t i = 0; i < units.size(); ++i) {
    ASSERT_EQ(0, Send(units[i], i, 0)) << i;
    // Low-stream packets stay back while dual streams are off.
    if (i == 3) ASSERT_EQ(0, Send(units[i], i, 1));
  }
  ASSERT_TRUE(TavroRTC::test::WaitUntil([&] { return listener.sawLastPacketOf(units.size() - 1); }))
      << listener.count() << " packets";
  // With dual streams on, a low-stream unit goes out.
  engine_->setDualStreamEnabled(true);
  ASSERT_EQ(0, Send(units[4], kLowStreamFrame, 1));
  ASSERT_TRUE(TavroRTC::test::WaitUntil([&] { return listener.sawLastPacketOf(kLowStreamFrame); }));
  // A web peer in the channel turns generic FEC off; the records' version follows the web
  // interop switch alone, so it stays 1.
  ASSERT_EQ(0, engine_->notifyWebPeerJoined(true));
  ASSERT_EQ(0, Send(units[5], kWebPeerFrame, 0));
  ASSERT_TRUE(TavroRTC::test::WaitUntil([&] { return listener.sawLastPacketOf(kWebPeerFrame); }));
  // No capture source: the camera's default orientation, a quarter turn.
  const int quadrant = engine_->rotationQuadrant();
  EXPECT_EQ(1, quadrant);
  engine_->registerVideoListener(nullptr);
  engine_.reset();

  // The main stream's packets go on to the receiver; the low stream's are checked here.
  std::vector<IVideoListener::PacketInfo> infos;
  std::vector<std::vector<uint8_t>> bytes;
  size_t lowPackets = 0;
  {
    std::lock_guard<std::mutex> lock(listener.mutex);
    for (size_t i = 0; i < listener.infos.size(); ++i) {
      if (listener.infos[i].streamType != 0) {
        EXPECT_EQ(kLowStreamFrame, listener.infos[i].frameNumber) << "a low-stream packet with dual streams off";
        ++lowPackets;
        continue;
      }
      if (listener.infos[i].frameNumber == kWebPeerFrame) {
        EXPECT_EQ(1, listener.infos[i].desc5);
        continue;
      }
      infos.push_back(listener.infos[i]);
      bytes.push_back(listener.bytes[i]);
    }
  }
  EXPECT_GT(lowPackets, 0u);
  std::vector<int> perFrame(units.size(), 0);
  for (size_t i = 0; i < infos.size(); ++i) {
    const IVideoListener::PacketInfo& info = infos[i];
    EXPECT_EQ(c.codec, info.codec);
    EXPECT_EQ(1, info.desc5);
    EXPECT_EQ(c.standardFlag, info.desc4 & 8);
    ASSERT_LT(info.frameNumber, units.size());
    // The record counts the frame's packets and numbers this one among them.
    EXPECT_LT(info.desc2, info.desc1) << i;
    EXPECT_EQ(units[info.frameNumber].key ? 0 : 1, info.frameType) << i;
    EXPECT_EQ(perFrame[info.frameNumber]++, info.desc2) << i;
    if (c.evp) {
      // The own framing: the rotation quadrant in the low bits of byte 1.
      EXPECT_EQ(quadrant, bytes[i][1] & 0x03);
    } else {
      EXPECT_EQ(c.vp8 ? 100 : 127, bytes[i][1] & 0x7F);  // plain RTP, no FEC framing
    }
  }
  for (size_t f = 0; f < units.size(); ++f) EXPECT_GT(perFrame[f], 0) << f;

  // The receiver: every record as the media-server link delivers it (the send-only byte and the
  // frame number's top byte do not travel).
  ASSERT_NO_FATAL_FAILURE(MakeEngine(false));
  ASSERT_EQ(0, engine_->init());
  files_.file.rotation = -1;
  for (size_t i = 0; i < infos.size(); ++i) {
    IVideoListener::PacketInfo info = infos[i];
    info.payload = bytes[i].data();
    info.desc3 = 0;
    info.frameNumber &= 0xFFFFFFu;
    // The FEC decoder answers 1 when a packet completes a frame.
    EXPECT_LE(0, engine_->receiveNetPacket(kRoundTripUid, info)) << i;
    if (info.desc2 + 1 == info.desc1) TavroRTC::SleepMs(1000 / kRoundTripFps);
  }
  ASSERT_TRUE(TavroRTC::test::WaitUntil([&] { return files_.file.written().size() >= units.size(); }))
      << files_.file.written().size() << " of " << units.size() << " written";
  const std::vector<video_test::Written> written = files_.file.written();
  ASSERT_EQ(units.size(), written.size());
  // The sender's quarter turn reaches the recording on either road.
  EXPECT_EQ(quadrant * 90, files_.file.rotation.load());
  for (size_t i = 0; i < units.size(); ++i) {
    const std::vector<uint8_t>& got = written[i].bytes;
    const std::vector<uint8_t>& sent = units[i].bytes;
    ASSERT_GE(got.size(), sent.size()) << "unit " << i;
    EXPECT_TRUE(std::equal(sent.begin(), sent.end(), got.begin())) << "unit " << i;
    // The own framing cuts a frame into equal packets and carries no length: the frame comes
    // back with the zeros that filled its packets (at most one per packet), which decoders skip.
    const size_t fill = got.size() - sent.size();
    if (c.evp) {
      EXPECT_LE(fill, static_cast<size_t>(perFrame[i])) << "unit " << i;
      EXPECT_TRUE(std::all_of(got.begin() + static_cast<long>(sent.size()), got.end(),
                              [](uint8_t b) { return b == 0; }))
          << "unit " << i;
    } else {
      EXPECT_EQ(0u, fill) << "unit " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Roads, EnginePacketRoundTrip,
                         ::testing::Values(RoundTripCase{"own_framing_h264", true, false, 4, 0},
                                           RoundTripCase{"own_framing_vp8", true, true, 3, 0},
                                           RoundTripCase{"standard_h264", false, false, 2, 8},
                                           RoundTripCase{"standard_vp8", false, true, 1, 8}),
                         [](const ::testing::TestParamInfo<RoundTripCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace media
}  // namespace tavro
