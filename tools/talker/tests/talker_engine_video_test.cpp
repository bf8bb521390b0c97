// The talker's engine video road against its own packetiser: for the same x264/libvpx units the
// media engine's packer sends the same packets (count, records, framing and payload bytes; the
// RTP sequence numbers, time-stamp base and SSRC are each sender's own draw).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "media_sources/media_sources.h"
#include "modules/video_coding/main/interface/video_coding_defines.h"
#include "talker_engine_video.h"
#include "talker_packets.h"

namespace tavro {
namespace talker {
namespace {

struct EngineRoadCase {
  bool vp8;
  bool customRoad;
};

TEST(EngineVideoSender, PacketsMatchTheTalkersOwnPacketiser) {
  constexpr int kFrames = 8;
  for (const EngineRoadCase& c : {EngineRoadCase{false, true}, EngineRoadCase{true, true},
                                  EngineRoadCase{false, false}, EngineRoadCase{true, false}}) {
    SCOPED_TRACE(std::string(c.vp8 ? "vp8" : "h264") + (c.customRoad ? " own framing" : " standard road"));
    std::unique_ptr<EngineVideoSender> engine = makeMediaEngineVideoSender();
    EngineVideoSender::Config config;
    config.vp8 = c.vp8;
    config.customRoad = c.customRoad;
    std::string error;
    ASSERT_TRUE(engine->start(config, &error)) << error;
    VideoPacketizerConfig own;
    own.codec = c.vp8 ? VideoCodec::kVp8 : VideoCodec::kH264;
    own.customRoad = c.customRoad;
    own.fecLevel = 0;  // the engine's redundancy before any loss report
    VideoPacketizer packetizer(own);
    media_sources::H264Source h264(640, 360, kFrames);
    media_sources::Vp8Source vp8(640, 360);
    for (int i = 0; i < kFrames; ++i) {
      const media_sources::AccessUnit unit = c.vp8 ? vp8.next(i == 0) : h264.next();
      const bool key = unit.frame_type == 2;
      const uint32_t timestamp = static_cast<uint32_t>(i * 6000);
      std::vector<rtc::video_packet_t> expected;
      ASSERT_EQ(0, packetizer.Packetize(unit.bytes.data(), unit.bytes.size(), key, timestamp, &expected));
      const std::vector<rtc::video_packet_t> got =
          engine->send(unit.bytes.data(), unit.bytes.size(), key, static_cast<uint32_t>(i), timestamp);
      ASSERT_EQ(expected.size(), got.size()) << "frame " << i;
      for (size_t p = 0; p < got.size(); ++p) {
        const rtc::video_packet_t& e = expected[p];
        const rtc::video_packet_t& g = got[p];
        EXPECT_EQ(e.frameNumber, g.frameNumber);
        EXPECT_EQ(e.frameType, g.frameType);
        EXPECT_EQ(e.streamType, g.streamType);
        EXPECT_EQ(e.seq, g.seq);
        EXPECT_EQ(e.desc1, g.desc1);
        EXPECT_EQ(e.desc2, g.desc2);
        EXPECT_EQ(e.desc3, g.desc3);
        EXPECT_EQ(e.codec, g.codec);
        EXPECT_EQ(e.desc4, g.desc4);
        EXPECT_EQ(e.desc5, g.desc5);
        ASSERT_EQ(e.payload.size(), g.payload.size()) << "frame " << i << " packet " << p;
        // Version, marker and payload type (with the rotation quadrant in the own framing).
        EXPECT_EQ(e.payload.substr(0, 2), g.payload.substr(0, 2)) << "frame " << i << " packet " << p;
        // Behind the fixed header: the video FEC header or the orientation extension and payload.
        EXPECT_TRUE(e.payload.compare(12, std::string::npos, g.payload, 12, std::string::npos) == 0)
            << "frame " << i << " packet " << p;
        if (c.customRoad) {
          // The own framing starts its time stamps at 0.
          EXPECT_EQ(e.payload.substr(4, 4), g.payload.substr(4, 4));
        }
      }
    }
  }
  // The engine's frame-transport switch is the process's: back to its default for the suites after.
  TavroRTC::SetVideoFecFrameMode(true);
}

}  // namespace
}  // namespace talker
}  // namespace tavro
