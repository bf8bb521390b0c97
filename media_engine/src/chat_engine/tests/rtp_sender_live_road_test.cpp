// The media engine's own RTP video sender feeding the recorder's live road: H.264 frames sent in
// the standard mode with RED/ULPFEC (rate 100, used as 86) by TavroRTC::RTPSender, carried with
// the per-packet values its transport gets, lost and shuffled, and received by the real video
// engine into the recording sink.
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
#include "modules/rtp_rtcp/interface/rtp_sender_transport.h"
#include "modules/rtp_rtcp/source/rtp_sender.h"
#include "modules/rtp_rtcp/source/rtp_sender_video.h"
#include "modules/video_coding/main/interface/video_coding_defines.h"
#include "system_wrappers/interface/clock.h"
#include "system_wrappers/interface/tick_util.h"
#include "system_wrappers/tests/test_helpers.h"
#include "talker_packets.h"
#include "test_support/ffmpeg_md5.h"
#include "test_support/x264_clip.h"
#include "live_road_support.h"
#include "video_test_support.h"

namespace tavro {
namespace media {
namespace {

using SenderPackets = std::vector<tavro::rtc::video_packet_t>;

constexpr uint32_t kSenderRoadUid = 43;
// Divides 90000 evenly, giving 6000 RTP ticks a frame, but not 1000: the millisecond steps below
// truncate to 66.
constexpr int kSenderRoadFps = 15;

struct SenderRoadFormat {
  bool webInterop;
  // The test expects this type in each packet that isn't ULPFEC; a mismatch means the sender
  // packed the frame in the other format.
  uint8_t wireType;  // inside the RED block
  uint8_t version;
  const char* name;
};

// The video engine's packer, as far as these records go: each RTP packet with the sender's
// per-packet values in the descriptor the media server forwards.
class RecordingPacker : public TavroRTC::Transport {
 public:
  explicit RecordingPacker(uint8_t version) : version_(version) {}
  // Copies the payload out of the descriptor, so a recorded packet outlives the call. Returning
  // the full length tells the sender that the whole packet went out.
  int SendPacket(int, const TavroRTC::RtpPacketDescriptor& d) override {
    tavro::rtc::video_packet_t p;
    p.setPayload(std::string(reinterpret_cast<const char*>(d.packet), d.length));
    p.frameNumber = d.frame_number & 0xFFFFFFu;
    p.frameType = d.frame_type == TavroRTC::kVideoFrameKey ? tavro::talker::kDescFrameKey
                                                           : tavro::talker::kDescFrameDelta;
    p.streamType = tavro::rtc::video_packet_t::VIDEO_STREAM_HIGH;
    p.desc1 = d.packet_count;
    p.desc2 = d.packet_index;
    // FEC packets of the whole frame, not an index; the test subtracts it from the packet total to
    // get the media packets.
    p.desc3 = static_cast<uint8_t>(d.fec_count);
    p.codec = static_cast<uint8_t>(static_cast<int>(tavro::talker::VideoCodec::kH264) + 1);
    p.desc4 = tavro::talker::kDescFlagNoLowStream | tavro::talker::kDescFlagStandard;
    p.desc5 = version_;
    packets.push_back(p);
    return d.length;
  }
  // Messages are reported as sent but not recorded, so the replay carries RTP packets only.
  int SendMessage(uint32_t, const uint8_t*, uint16_t length) override { return length; }
  SenderPackets packets;

 private:
  const uint8_t version_;
};

using RtpSenderLiveRoad = LiveRoadEngineTest<SenderRoadFormat>;

// Runs in three steps: record the packets of 90 frames on a manual clock, lose and shuffle them,
// then replay them in real time. The check compares decoded pictures, so the recorded bytes
// themselves may differ from the sent ones.
TEST_P(RtpSenderLiveRoad, EveryFrameIsRecordedOnceAndDecodesAsSent) {
  const SenderRoadFormat format = GetParam();
  TavroRTC::ManualClock clock(5000000000LL);
  RecordingPacker packer(format.version);
  TavroRTC::RTPSender sender(0, false, &clock, &packer, nullptr, nullptr, nullptr);
  sender.video_sender()->SetCustomCodecMode(false);
  sender.video_sender()->SetH264WebInterop(format.webInterop);
  // Only 136 numbers remain before the 16-bit sequence number wraps to 0, so a longer run also
  // takes the receiver across the wrap.
  sender.SetSequenceNumber(65400);
  ASSERT_EQ(0, sender.RegisterPayload("H264", 107, 90000, 0, 0));
  ASSERT_EQ(0, sender.video_sender()->SetGenericFECStatus(true, tavro::talker::kRedPayloadType,
                                                          tavro::talker::kUlpfecPayloadType));
  TavroRTC::FecProtectionParams params;
  params.fec_rate = 100;
  // FEC is built over one frame at a time, so repairing a frame doesn't depend on packets of the
  // next one.
  params.max_fec_frames = 1;
  // The same protection is passed for both parameter sets, so key and delta frames are covered
  // alike.
  ASSERT_EQ(0, sender.video_sender()->SetFecParameters(&params, &params));

  tavro::media_sources::H264SourceConfig sourceConfig;
  sourceConfig.keyint = 60;
  sourceConfig.fps = kSenderRoadFps;
  sourceConfig.bitrate_kbps = 600;
  tavro::media_sources::H264Source source(sourceConfig);
  std::vector<std::vector<uint8_t>> units;
  std::vector<SenderPackets> frames;
  for (int i = 0; i < 6 * kSenderRoadFps; ++i) {
    auto unit = source.next();
    TavroRTC::RTPFragmentationHeader fragmentation;
    const std::vector<TavroRTC::test::NalUnitSpan> nals =
        TavroRTC::test::FindNalUnits(unit.bytes.data(), unit.bytes.size());
    fragmentation.VerifyAndAllocateFragmentationHeader(static_cast<uint16_t>(nals.size()));
    for (size_t n = 0; n < nals.size(); ++n) {
      // Offsets count from the start of unit.bytes, the same buffer handed to SendOutgoingData
      // below.
      fragmentation.fragmentationOffset[n] = nals[n].offset;
      fragmentation.fragmentationLength[n] = nals[n].length;
    }
    // The packer keeps appending, so without this each entry in frames would also hold the packets
    // of all earlier frames.
    packer.packets.clear();
    // Frame 1 gets timestamp 6000 and frame 89 gets 534000. The frame's packets must have reached
    // the packer when this returns, since they are read right after.
    ASSERT_EQ(0, sender.SendOutgoingData(
                     unit.frame_type == 2 ? TavroRTC::kVideoFrameKey : TavroRTC::kVideoFrameDelta,
                     107, static_cast<uint32_t>(i * 90000 / kSenderRoadFps), clock.NowMs(),
                     unit.bytes.data(), static_cast<uint32_t>(unit.bytes.size()), &fragmentation,
                     nullptr, nullptr, static_cast<uint32_t>(i), 0));
    clock.AdvanceMs(1000 / kSenderRoadFps);
    // A ULPFEC mask covers at most 48 media packets. With 20 packets recorded and desc3 at 9, for
    // example, 11 count against that limit.
    ASSERT_LE(packer.packets.size() - packer.packets[0].desc3, 48u) << i;
    for (const auto& p : packer.packets) {
      // Byte 12 follows the fixed 12-byte RTP header; the mask drops RED's top bit, which tells
      // whether another block header follows.
      const uint8_t block = p.payload[12] & 0x7F;  // the RED block's type
      if (block != tavro::talker::kUlpfecPayloadType) EXPECT_EQ(format.wireType, block);
    }
    units.push_back(unit.bytes);
    frames.push_back(packer.packets);
  }
  // A fixed seed makes the generator yield the same sequence on each run.
  std::mt19937 random(86);
  int lost = 0;
  const std::vector<SenderPackets> ticks = LoseAndShuffleLive(frames, &random, &lost);
  // Without a lost packet the test could pass while never exercising recovery.
  EXPECT_GT(lost, 0);

  engine_.reset(static_cast<VideoEngineImpl*>(createVideoEngine(&context_, nullptr, nullptr)));
  ASSERT_NE(nullptr, engine_);
  ASSERT_EQ(0, engine_->init());
  for (const SenderPackets& packets : ticks) {
    for (const auto& p : packets) {
      // This buffer lasts for one iteration only, so the pointer given to InfoOf is good just for
      // the receiveNetPacket call.
      std::vector<uint8_t> bytes(p.payload.begin(), p.payload.end());
      EXPECT_EQ(0, engine_->receiveNetPacket(kSenderRoadUid, video_test::InfoOf(p, bytes.data())));
    }
    // A real sleep, because the engine is not given the manual clock that paced the sender.
    TavroRTC::SleepMs(1000 / kSenderRoadFps);
  }
  // The wait also ends on a surplus of frames, which the exact count below then rejects.
  ASSERT_TRUE(TavroRTC::test::WaitUntil([&] { return files_.file.written().size() >= units.size(); }))
      << files_.file.written().size() << " of " << units.size() << " written, " << lost << " lost";
  const auto written = files_.file.written();
  ASSERT_EQ(units.size(), written.size());
  std::vector<std::vector<uint8_t>> writtenUnits;
  for (const auto& w : written) writtenUnits.push_back(w.bytes);
  // Both streams are decoded whole and in order, since delta frames need their predecessors. The
  // size checks make index i mean the same frame in both lists.
  const auto expected = TavroRTC::test::DecodeAll(units);
  const auto got = TavroRTC::test::DecodeAll(writtenUnits);
  ASSERT_EQ(units.size(), expected.size());
  ASSERT_EQ(expected.size(), got.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(expected[i].md5, got[i].md5) << i;
    EXPECT_FALSE(got[i].corrupt) << i;
  }
}

// 107 is the type H264 was registered with, so the web interop case expects it unchanged inside
// RED, while the generic case expects 127. The names become test name suffixes, so they must be
// unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Formats, RtpSenderLiveRoad,
    ::testing::Values(SenderRoadFormat{false, 127, tavro::talker::kFormatVersion, "generic"},
                      SenderRoadFormat{true, 107, tavro::talker::kFormatVersionWebInterop, "h264_rtp"}),
    [](const ::testing::TestParamInfo<SenderRoadFormat>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace media
}  // namespace tavro
