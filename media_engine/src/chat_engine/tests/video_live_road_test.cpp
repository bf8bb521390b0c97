// The live road under loss: a live channel's H.264 stream on the standard road, protected by
// RED/ULPFEC as the sender sends it, through the real video engine into the recorder's sink.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "chat_engine/media_engine_context.h"
#include "chat_engine/media_engine_globals.h"
#include "chat_engine/media_engine_parameter_collection.h"
#include "chat_engine/video_engine_impl.h"
#include "chat_engine_api.h"
#include "main/rtc_parameters.h"
#include "media_sources/media_sources.h"
#include "modules/video_coding/main/interface/video_coding_defines.h"
#include "system_wrappers/interface/tick_util.h"
#include "system_wrappers/tests/test_helpers.h"
#include "talker_packets.h"
#include "test_support/ffmpeg_md5.h"
#include "live_road_support.h"
#include "video_test_support.h"

namespace tavro {
namespace media {
namespace {

using Packets = std::vector<tavro::rtc::video_packet_t>;

constexpr uint32_t kLiveUid = 42;
constexpr int kFps = 15;

struct Format {
  bool webInterop;
  uint8_t payloadType;  // on the wire
  uint8_t version;
  const char* name;
};

struct LiveStream {
  std::vector<std::vector<uint8_t>> units;
  std::vector<Packets> frames;  // the packets of each unit, media then FEC
};

// 6 s of x264 640x360 at 15 fps and 600 kbit/s, RED/ULPFEC-protected, the RTP sequence numbers
// wrapping early. At this rate a key frame fits one FEC group (at most 48 media packets).
LiveStream EncodeLive(const Format& format, int count) {
  tavro::talker::VideoPacketizerConfig config;
  config.codec = tavro::talker::VideoCodec::kH264;
  config.customRoad = false;
  config.webInterop = format.webInterop;
  config.redUlpfec = true;
  config.firstSequence = 65400;
  tavro::talker::VideoPacketizer packetizer(config);
  tavro::media_sources::H264SourceConfig sourceConfig;
  sourceConfig.keyint = 60;
  sourceConfig.fps = kFps;
  sourceConfig.bitrate_kbps = 600;
  tavro::media_sources::H264Source source(sourceConfig);
  LiveStream out;
  for (int i = 0; i < count; ++i) {
    auto unit = source.next();
    Packets packets;
    EXPECT_EQ(0, packetizer.Packetize(unit.bytes.data(), unit.bytes.size(), unit.frame_type == 2,
                                      static_cast<uint32_t>(i * 90000 / kFps), &packets));
    EXPECT_LE(packets.size() - packets[0].desc3, 48u) << i;
    out.units.push_back(unit.bytes);
    out.frames.push_back(packets);
  }
  return out;
}

using VideoEngineLiveRoad = LiveRoadEngineTest<Format>;

// Every unit reaches the recorder's sink once, in order, as payload type 107, and the written
// units decode to the same pictures as the sent ones.
TEST_P(VideoEngineLiveRoad, RedUlpfecRepairsLossAndEveryUnitIsRecordedInOrder) {
  const Format format = GetParam();
  const LiveStream stream = EncodeLive(format, 6 * kFps);
  const uint8_t* first = reinterpret_cast<const uint8_t*>(stream.frames[0][0].payload.data());
  ASSERT_GT(static_cast<int>(first[2] << 8 | first[3]) + 200, 0xFFFF);  // wraps within the stream
  std::mt19937 random(48);
  int lost = 0;
  const std::vector<Packets> ticks = LoseAndShuffleLive(stream.frames, &random, &lost);
  size_t sent = 0;
  for (const Packets& packets : stream.frames) sent += packets.size();
  ASSERT_GE(lost, static_cast<int>(sent / 40));  // no less than 2.5% lost
  for (const Packets& packets : stream.frames) {
    EXPECT_EQ(format.payloadType, packets[0].payload[12 + 8] & 0x7F);  // the RED block's type
    EXPECT_EQ(format.version, packets[0].desc5);
  }

  engine_.reset(static_cast<VideoEngineImpl*>(createVideoEngine(&context_, nullptr, nullptr)));
  ASSERT_NE(nullptr, engine_);
  ASSERT_EQ(0, engine_->init());
  for (const Packets& packets : ticks) {
    for (const auto& p : packets) {
      std::vector<uint8_t> bytes(p.payload.begin(), p.payload.end());
      EXPECT_EQ(0, engine_->receiveNetPacket(kLiveUid, video_test::InfoOf(p, bytes.data())));
    }
    TavroRTC::SleepMs(1000 / kFps);
  }
  ASSERT_TRUE(TavroRTC::test::WaitUntil([&] { return files_.file.written().size() >= stream.units.size(); }))
      << files_.file.written().size() << " of " << stream.units.size() << " written, " << lost << " lost";
  const auto written = files_.file.written();
  ASSERT_EQ(stream.units.size(), written.size());
  std::vector<std::vector<uint8_t>> writtenUnits;
  for (const auto& w : written) {
    EXPECT_EQ(107, w.payloadType);
    writtenUnits.push_back(w.bytes);
  }
  const auto expected = TavroRTC::test::DecodeAll(stream.units);
  const auto got = TavroRTC::test::DecodeAll(writtenUnits);
  ASSERT_EQ(stream.units.size(), expected.size());
  ASSERT_EQ(expected.size(), got.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(expected[i].md5, got[i].md5) << i;
    EXPECT_FALSE(got[i].corrupt) << i;
  }
  EXPECT_EQ(1, files_.requestsOf(kLiveUid));
  EXPECT_EQ(1, files_.file.enabled.load());
}

INSTANTIATE_TEST_SUITE_P(Formats, VideoEngineLiveRoad,
                         ::testing::Values(Format{false, 127, 1, "generic"}, Format{true, 107, 10, "h264_rtp"}),
                         [](const ::testing::TestParamInfo<Format>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace media
}  // namespace tavro
