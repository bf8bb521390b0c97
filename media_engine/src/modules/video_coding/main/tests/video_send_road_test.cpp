// The send road in the custom codec mode end to end: frames into a sending module, H.264 out
// through the RTP video sender as video FEC packets, back through a FEC decoder into a
// receiving module. The recording sink gets every sent unit, FFmpeg decodes those units, and
// the receiving module's pictures are the same pictures.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "modules/rtp_rtcp/interface/rtp_sender_transport.h"
#include "modules/rtp_rtcp/source/rtp_sender.h"
#include "modules/vbfec/interface/bc_manager.h"
#include "modules/vbfec/interface/fec_decoder.h"
#include "modules/vbfec/interface/vbfec_interfaces.h"
#include "modules/video_coding/main/interface/video_coding.h"
#include "modules/video_coding/main/source/generic_encoder.h"
#include "modules/video_coding/main/tests/video_coding_test_rig.h"
#include "system_wrappers/interface/clock.h"
#include "system_wrappers/tests/test_helpers.h"
#include "test_support/ffmpeg_md5.h"
#include "test_support/x264_clip.h"

namespace TavroRTC {
namespace {

const uint32_t kRoadReceiverUid = 5150;

// The video engine's packetisation callback: every encoded image into the RTP video sender.
class RtpSenderPacketizer : public VCMPacketizationCallback {
 public:
  explicit RtpSenderPacketizer(RTPSender* sender) : sender_(sender) {}
  int32_t SendData(FrameType frameType, uint8_t payloadType, uint32_t timestamp,
                   int64_t captureTimeMs, const uint8_t* data, uint32_t size,
                   const RTPFragmentationHeader* fragmentation, const RTPVideoHeader* header,
                   uint32_t uniqueFrameIndex, int32_t streamIndex) override {
    // The encoder's unique frame index is the frame number on the wire: the receiver's
    // reference check matches it with the indices the encoder's SEI names.
    return sender_->SendOutgoingData(frameType, static_cast<int8_t>(payloadType), timestamp,
                                     captureTimeMs, data, size, fragmentation, nullptr,
                                     header != nullptr ? &header->codecHeader : nullptr,
                                     uniqueFrameIndex, static_cast<uint32_t>(streamIndex));
  }

 private:
  RTPSender* sender_;
};

// The network: every packet straight into the receiving user's FEC decoder, in order.
class FecDecoderTransport : public Transport {
 public:
  explicit FecDecoderTransport(FecDecoder* decoder) : decoder_(decoder) {}
  int SendPacket(int, const RtpPacketDescriptor& packet) override {
    ++packets;
    decoder_->IncomingPacket(packet.packet, static_cast<int32_t>(packet.length), true);
    return packet.length;
  }
  int SendMessage(uint32_t, const uint8_t*, uint16_t length) override { return length; }
  std::atomic<int> packets{0};

 private:
  FecDecoder* decoder_;
};

class ReceivingUnpacker : public FecFrameSink {
 public:
  explicit ReceivingUnpacker(VideoCodingModule* module) : module_(module) {}
  int32_t DeliverUserPayload(uint32_t, const uint8_t* payload, uint32_t length,
                             const TavroRtcRTPHeader& header, int32_t) override {
    const int32_t result = module_->IncomingPacket(payload, length, header, 0);
    if (result != 0) ++failures;
    ++delivered;
    return result;
  }
  std::atomic<int> delivered{0};
  std::atomic<int> failures{0};

 private:
  VideoCodingModule* module_;
};

class SentUnitSink : public VCMVideoFileCallback {
 public:
  int32_t writeVideoFrame(uint32_t, uint8_t, const uint8_t*, int, VideoFileFrameInfo) override {
    return 0;
  }
  int32_t writeSentVideoFrame(uint32_t, uint8_t, const uint8_t* data, int length,
                              VideoFileFrameInfo info) override {
    std::lock_guard<std::mutex> lock(mutex_);
    units.emplace_back(data, data + length);
    infos.push_back(info);
    return 0;
  }
  int32_t flushVideo() override { return 0; }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return units.size();
  }
  std::vector<std::vector<uint8_t>> units;
  std::vector<VideoFileFrameInfo> infos;

 private:
  std::mutex mutex_;
};

bool IsIdr(const std::vector<uint8_t>& unit) {
  for (const test::NalUnitSpan& nal : test::FindNalUnits(unit.data(), unit.size())) {
    if ((unit[nal.offset] & 0x1f) == 5) return true;
  }
  return false;
}

TEST(VideoSendRoad, H264FromAddVideoFrameToTheReceivingModuleAndTheSink) {
  SetVideoFecFrameMode(true);
  test::VcmParameters parameters;
  // The FEC decoder's thread and the encode thread read the clock: the system clock, which
  // the test never moves (a gap in the frame numbers is given up in real time).
  Clock* clock = Clock::GetSystemClock();

  // Receiving side: a module fed by a FEC decoder.
  test::PictureCollector pictures;
  std::unique_ptr<VideoCodingModule> receiver(
      VideoCodingModule::Create(parameters.config(), kRoadReceiverUid));
  ASSERT_EQ(receiver->InitializeReceiver(), 0);
  ASSERT_EQ(receiver->RegisterReceiveCallback(&pictures), 0);
  VideoCodec h264;
  ASSERT_EQ(VideoCodingModule::DefaultCodecSettings(kVideoCodecH264, &h264, &parameters.config()), 0);
  ASSERT_EQ(receiver->RegisterReceiveCodec(&h264, 1, false), 0);
  ReceivingUnpacker unpacker(receiver.get());
  FecDecoder decoder(kRoadReceiverUid, clock);
  decoder.SetUnpacker(&unpacker);

  // Sending side: module -> RTP video sender (custom codec mode: video FEC packets).
  FecDecoderTransport network(&decoder);
  BcManager manager(nullptr, clock);
  RTPSender rtp(0, false, clock, &network, nullptr, nullptr, &manager);
  ASSERT_EQ(rtp.RegisterPayload("H264", 107, 90000, 0, 0), 0);
  RtpSenderPacketizer packetizer(&rtp);
  SentUnitSink sink;
  std::unique_ptr<VideoCodingModule> sender(
      VideoCodingModule::Create(parameters.config(), 1));
  sender->RegisterVideoFileCallback(&sink);
  ASSERT_EQ(sender->RegisterTransportCallback(&packetizer), 0);
  VideoCodec codec = h264;
  codec.width = 640;
  codec.height = 360;
  codec.maxFramerate = 15;
  codec.startBitrate = 500;
  codec.maxBitrate = 500;
  ASSERT_EQ(sender->RegisterSendCodec(&codec, 2, 1200), 0);

  const int kFrames = 300;
  I420VideoFrame frame;
  for (int i = 0; i < kFrames; ++i) {
    frame.CreateEmptyFrame(640, 360, 640, 320, 320);
    test::FillSyntheticPicture(i, 640, 360, frame.buffer(kYPlane), 640, frame.buffer(kUPlane), 320,
                               frame.buffer(kVPlane), 320);
    frame.set_timestamp(static_cast<uint32_t>(90000 + i * 6000));  // 15 fps
    frame.set_render_time_ms(1000 + i * 67);
    ASSERT_EQ(sender->AddVideoFrame(frame, nullptr, nullptr), 0);
    // One frame in flight at a time: the queue of five never overflows.
    // (The stream's first frame number is the encoder's first unique index, 1: the FEC decoder
    // gives up waiting for a frame 0 once the next frames show the jump, so deliveries may
    // lag the sink by a frame or two.)
    ASSERT_TRUE(test::WaitUntil([&] { return sink.Count() >= static_cast<size_t>(i + 1); }, 120000))
        << i;
  }
  ASSERT_TRUE(test::WaitUntil([&] { return unpacker.delivered.load() >= kFrames; }, 120000));
  sender.reset();
  decoder.StopDecodeThread();

  ASSERT_EQ(sink.units.size(), static_cast<size_t>(kFrames));
  EXPECT_EQ(unpacker.failures.load(), 0);
  for (size_t i = 0; i < sink.units.size(); ++i) {
    EXPECT_EQ(sink.infos[i].frame_type == 2, IsIdr(sink.units[i])) << i;
    EXPECT_EQ(sink.infos[i].width, 640);
    EXPECT_EQ(sink.infos[i].height, 360);
  }
  EXPECT_EQ(sink.infos[0].frame_type, 2);
  const std::vector<test::DecodedPicture> reference = test::DecodeAll(sink.units);
  const std::vector<test::RenderedPicture> received = pictures.Pictures();
  ASSERT_EQ(received.size(), reference.size());
  ASSERT_EQ(reference.size(), static_cast<size_t>(kFrames));
  for (size_t i = 0; i < reference.size(); ++i) {
    EXPECT_EQ(received[i].md5, reference[i].md5) << i;
  }
}

}  // namespace
}  // namespace TavroRTC
