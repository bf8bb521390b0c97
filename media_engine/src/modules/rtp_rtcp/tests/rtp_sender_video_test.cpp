// The RTP video sender end to end: the custom codec path through a real feedback manager, the
// paced sender and the video FEC decoder; the standard paths through the receive chain the
// video engine's unpacker uses.
#include "modules/rtp_rtcp/source/rtp_sender_video.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "modules/pacing/interface/paced_sender.h"
#include "modules/rtp_rtcp/interface/rtp_header_parser.h"
#include "modules/rtp_rtcp/source/rtp_sender.h"
#include "modules/vbfec/interface/bc_manager.h"
#include "modules/vbfec/interface/fec_decoder.h"
#include "modules/vbfec/interface/fec_packet.h"
#include "rtp_sender_testing.h"
#include "rtp_stream_testing.h"
#include "test_support/ffmpeg_md5.h"
#include "system_wrappers/interface/clock.h"
#include "system_wrappers/interface/tick_util.h"
#include "test_support/vp8_clip.h"
#include "test_support/x264_clip.h"

namespace TavroRTC {
namespace {

using VideoBytes = std::vector<uint8_t>;

// One encoded picture, with the flag that decides whether it is sent as a key or a delta frame.
struct VideoClipFrame {
  VideoBytes bytes;
  bool key;
};

std::vector<VideoClipFrame> H264ClipFrames(int count) {
  test::X264Config config;
  config.width = 320;
  config.height = 180;
  std::vector<VideoClipFrame> frames;
  for (const test::EncodedUnit& u : test::EncodeClip(config, count)) {
    // An IDR picture is the H.264 frame that decoding can start from, so it alone counts as a key
    // frame here.
    frames.push_back({u.bytes, u.type == test::PictureType::kIdr});
  }
  return frames;
}

std::vector<VideoClipFrame> Vp8ClipFrames(int count) {
  test::Vp8Config config;
  config.width = 320;
  config.height = 180;
  std::vector<VideoClipFrame> frames;
  for (const test::Vp8Frame& f : test::EncodeVp8Clip(config, count)) frames.push_back({f.bytes, f.key});
  return frames;
}

// The unpacker's side of the FEC decoder: keeps every whole frame.
class CustomFrameCollector : public FecFrameSink {
 public:
  int32_t DeliverUserPayload(uint32_t /*uid*/, const uint8_t* payload, uint32_t length,
                             const TavroRtcRTPHeader& /*header*/, int32_t /*small*/) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // The bytes are copied because the payload pointer belongs to the caller. The lock is needed
    // since frames arrive from the decoder's thread while the test waits or reads.
    frames_.emplace_back(payload, payload + length);
    cv_.notify_all();
    return 0;
  }
  bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is checked under the lock before any wait, so frames delivered earlier are
    // counted. After 60 seconds without enough frames it returns false, so a lost frame fails the
    // test instead of hanging it.
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return frames_.size() >= count; });
  }
  std::vector<VideoBytes> Frames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<VideoBytes> frames_;
};

// A video sender in the custom codec mode with pacing on, as the video engine wires it.
struct CustomPathRig {
  CustomPathRig()
      : clock(5000000000LL),
        pacer(&pacer_callback, 2000, 1.0f),
        manager(nullptr, &clock),
        sender(0, false, &clock, &transport, nullptr, &pacer, &manager) {
    // The pacer was built with the callback before the sender existed, so the pointer can be
    // filled in only here, once all members are ready.
    pacer_callback.Bind(&sender);
    sender.SetStorePacketsStatus(true, 600);
    EXPECT_EQ(0, sender.SetPacingStatus(true));
    EXPECT_EQ(0, sender.RegisterPayload("H264", 107, 90000, 0, 0));
    EXPECT_EQ(0, sender.RegisterPayload("VP8", 100, 90000, 0, 0));
  }
  // This body runs before any member is destroyed, so the callback has let go of the sender by the
  // time the sender goes away.
  ~CustomPathRig() { pacer_callback.Bind(nullptr); }

  int32_t Send(const VideoClipFrame& frame, int8_t payload_type, uint32_t frame_number,
               uint32_t stream) {
    // The manager hears of each frame before the sender gets it, under the same frame number.
    manager.OnEncodedFrame(500, frame_number, !frame.key, 0);
    return sender.SendOutgoingData(frame.key ? kVideoFrameKey : kVideoFrameDelta, payload_type,
                                   frame_number * 3000, clock.NowMs(), frame.bytes.data(),
                                   static_cast<uint32_t>(frame.bytes.size()), nullptr, nullptr,
                                   nullptr, frame_number, stream);
  }
  // 5 ms passes until the pacer has been quiet for a second; returns the bytes sent.
  size_t Drain(int max_passes) {
    // quiet counts passes in a row without a new packet, and any packet sets it back to 0. 200
    // passes of 5 ms are the quiet second that ends the loop; max_passes ends it earlier if the
    // pacer keeps sending.
    size_t quiet = 0, last = transport.PacketCount();
    for (int i = 0; i < max_passes && quiet < 200; ++i) {
      // Both clocks move in step: the pacer runs on TickTime, the sender and the manager on the
      // rig's own clock.
      TickTime::AdvanceFakeClock(5);
      clock.AdvanceMs(5);
      pacer.Process();
      const size_t now = transport.PacketCount();
      quiet = now == last ? quiet + 1 : 0;
      last = now;
    }
    // The sum covers everything the transport holds, including packets sent before this call.
    size_t bytes = 0;
    for (const test::CapturedPacket& p : transport.Packets()) bytes += p.bytes.size();
    return bytes;
  }

  // Declaration order is construction order: whatever takes an address comes after the thing it
  // points to. In reverse, the sender is destroyed first and the clock last.
  ManualClock clock;
  test::CapturingTransport transport;
  test::PacerToSender pacer_callback;
  PacedSender pacer;
  BcManager manager;
  RTPSender sender;
};

TEST(RtpSenderVideoCustom, ClipsThroughPacingAndLossComeBackWhole) {
  TickTime::UseFakeClock(777000);
  const struct {
    int8_t payload_type;
    uint8_t wire_code;
    bool vp8;
  } cases[] = {{107, kFecCodeH264, false}, {100, kFecCodeVp8, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload_type);
    const std::vector<VideoClipFrame> clip = c.vp8 ? Vp8ClipFrames(40) : H264ClipFrames(40);
    CustomPathRig rig;
    // CSRCs and an extension must not reach the video FEC header behind the first 12 bytes.
    const uint32_t csrcs[2] = {0xC1C1C1C1, 0xC2C2C2C2};
    rig.sender.SetCSRCs(csrcs, 2);
    ASSERT_EQ(0, rig.sender.RegisterExtension(kRtpExtensionAbsoluteSendTime, 3));
    const uint16_t first_seq = rig.sender.SequenceNumber();
    for (size_t f = 0; f < clip.size(); ++f) {
      // All 40 frames are queued before any time passes, so the transport stays empty until the
      // first drain.
      ASSERT_EQ(0, rig.Send(clip[f], c.payload_type, static_cast<uint32_t>(f), 0));
      if (f == 0) {
        // Stored as "never retransmit": a NACK neither resends nor takes it from the pacer.
        rig.sender.OnReceivedNACK(&first_seq, 1, 10);
        EXPECT_EQ(0u, rig.transport.PacketCount());
      }
    }
    // No target from the manager: the pacer runs at 200 kbit/s, 25 bytes per ms, and over
    // budget lets one packet through every 31 ms; at its initial 2000 kbit/s a second would
    // carry ten times as much.
    const size_t first_second = rig.Drain(200);
    EXPECT_GT(first_second, 20000u);
    EXPECT_LT(first_second, 25000u + 33 * kFecMaxPacketLength);
    // The cap is far above what the queue needs, so this drain is meant to end through its quiet
    // second, with everything sent.
    rig.Drain(100000);

    const std::vector<test::CapturedPacket> wire = rig.transport.Packets();
    std::map<uint32_t, std::vector<VideoBytes>> by_frame;
    for (size_t i = 0; i < wire.size(); ++i) {
      const VideoBytes& p = wire[i].bytes;
      FecPacketHeader h;
      ASSERT_TRUE(ParseFecPacketHeader(p.data(), p.size(), &h)) << i;
      EXPECT_EQ(c.wire_code, h.type_byte);
      // In this format the marker is set on a frame's first packet and on no other, unlike the
      // usual RTP video marker on the last.
      EXPECT_EQ(h.packet_index == 0, h.marker);
      // Packet i on the wire must have number first_seq + i, which shows that the pacer kept the
      // order and lost nothing. The cast keeps this true across the wrap from 65535 to 0.
      EXPECT_EQ(static_cast<uint16_t>(first_seq + i), h.sequence_number);
      EXPECT_EQ(rig.sender.SSRC(), h.ssrc);
      EXPECT_EQ(wire[i].metadata.frame_number, h.frame_number);
      EXPECT_EQ(wire[i].metadata.packet_index, h.packet_index);
      EXPECT_EQ(wire[i].metadata.packet_count, h.media_count + h.parity_count);
      EXPECT_GE(h.parity_count, 1);  // level 1 from the first key frame
      // Media and parity packets are grouped together. The map is ordered by frame number, so the
      // decoder later gets the frames in sending order.
      by_frame[h.frame_number].push_back(p);
    }
    ASSERT_EQ(clip.size(), by_frame.size());

    // Up to n losses per frame, shuffled: the FEC decoder gives every frame back.
    CustomFrameCollector collector;
    FecDecoder decoder(9, nullptr);
    decoder.SetUnpacker(&collector);
    // The fixed seed repeats the same shuffles and losses in each run with the same standard
    // library.
    std::mt19937 rng(86);
    for (auto& entry : by_frame) {
      std::vector<VideoBytes>& packets = entry.second;
      // The parity count is the number of packets a frame can lose. A frame with 10 media and 2
      // parity packets loses 0, 1 or 2 of its 12, so at least 10 remain.
      const int parity = packets[0][17];
      std::shuffle(packets.begin(), packets.end(), rng);
      // Cutting the tail after the shuffle removes packets picked at random, media and parity
      // alike.
      packets.resize(packets.size() - std::uniform_int_distribution<int>(0, parity)(rng));
      for (const VideoBytes& p : packets) {
        ASSERT_GE(decoder.IncomingPacket(p.data(), static_cast<int32_t>(p.size()), true), 0);
      }
    }
    // Decoding runs on its own thread, so the frames are awaited before it is stopped. WaitFor is
    // content with more than enough; the exact count checked afterwards catches a frame delivered
    // twice.
    ASSERT_TRUE(collector.WaitFor(clip.size()));
    decoder.StopDecodeThread();
    const std::vector<VideoBytes> frames = collector.Frames();
    ASSERT_EQ(clip.size(), frames.size());
    // Each frame comes back followed only by the zero bytes that fill its last packet.
    for (size_t f = 0; f < clip.size(); ++f) {
      const VideoBytes& original = clip[f].bytes;
      ASSERT_GE(frames[f].size(), original.size()) << f;
      ASSERT_TRUE(std::equal(original.begin(), original.end(), frames[f].begin())) << f;
      ASSERT_TRUE(std::all_of(frames[f].begin() + original.size(), frames[f].end(),
                              [](uint8_t b) { return b == 0; }))
          << f;
    }
  }
}

TEST(RtpSenderVideoCustom, SecondH264StreamHasNoParityAndKeyFrameRequestsReachTheTransport) {
  TickTime::UseFakeClock(888000);
  CustomPathRig rig;
  const std::vector<VideoClipFrame> clip = H264ClipFrames(2);
  // The last argument selects the second stream. No drain follows although the rig has pacing on,
  // so whatever the transport holds was sent inside this call.
  ASSERT_EQ(0, rig.Send(clip[0], 107, 0, 1));
  // Not paced: the second stream goes straight out.
  const std::vector<test::CapturedPacket> wire = rig.transport.Packets();
  ASSERT_FALSE(wire.empty());
  for (const test::CapturedPacket& p : wire) {
    FecPacketHeader h;
    ASSERT_TRUE(ParseFecPacketHeader(p.bytes.data(), p.bytes.size(), &h));
    EXPECT_EQ(0, h.parity_count);
    EXPECT_EQ(kFecCodeH264, h.type_byte);
    EXPECT_EQ(1, p.metadata.stream_index);
  }
  // The manager was built without the transport, which only the sender has, so the request has to
  // pass through the sender to get there. A result above 0 means that it was sent.
  ASSERT_GT(rig.manager.RequestKeyFrame(77), 0);
  const std::vector<test::CapturedMessage> messages = rig.transport.Messages();
  ASSERT_EQ(1u, messages.size());
  EXPECT_EQ(77u, messages[0].uid);
  EXPECT_EQ((VideoBytes{0xAA, 0xAA, 0x03, 0x00, 0x00}), messages[0].bytes);
}

// The standard codec mode: the sender's RTP packets, RED/ULPFEC-protected, through the receive
// chain of the video engine's unpacker with one loss per FEC group and windows shuffled.
struct StandardCase {
  const char* name;
  RtpVideoCodecTypes codec;
  bool web_interop;
  int8_t payload_type;       // registered
  uint8_t wire_type;         // inside the RED block
  uint8_t format_version;    // what the media server tells the receiver
};

// The fixture holds nothing; each case builds its own clock, transport and sender in the test
// body.
class RtpSenderVideoStandard : public ::testing::TestWithParam<StandardCase> {};

// Sends 60 frames with one parity group per frame and checks each packet's layout as it is
// captured. The whole stream is then thinned, reordered and fed to the receive chain, and the
// assembled frames are compared with the clip.
TEST_P(RtpSenderVideoStandard, ProtectedFramesSurviveLossAndDecodeAsSent) {
  const StandardCase c = GetParam();
  const bool vp8 = c.codec == kRtpVideoVp8;
  const std::vector<VideoClipFrame> clip = vp8 ? Vp8ClipFrames(60) : H264ClipFrames(60);
  ManualClock clock(5000000000LL);
  test::CapturingTransport transport;
  RTPSender sender(0, false, &clock, &transport, nullptr, nullptr, nullptr);
  sender.video_sender()->SetCustomCodecMode(false);
  sender.video_sender()->SetH264WebInterop(c.web_interop);
  sender.SetStorePacketsStatus(true, 600);
  // 236 numbers are left before the wrap, 65300 to 65535, so code below that compares sequence
  // numbers must work modulo 65536.
  sender.SetSequenceNumber(65300);  // wraps within the stream
  ASSERT_EQ(0, sender.RegisterPayload(vp8 ? "VP8" : "H264", c.payload_type, 90000, 0, 0));
  ASSERT_EQ(0, sender.video_sender()->SetGenericFECStatus(true, test::kRedPayloadType,
                                                          test::kUlpfecPayloadType));
  FecProtectionParams params;
  params.fec_rate = 100;
  // Parity covers one frame at a time, which is why the frame index can serve as the FEC group
  // below.
  params.max_fec_frames = 1;
  ASSERT_EQ(0, sender.video_sender()->SetFecParameters(&params, &params));

  std::vector<test::WirePacket> wire;
  test::FrameAssembler assembler(c.web_interop ? test::FrameAssembler::Format::kH264RtpFormat
                                               : test::FrameAssembler::Format::kConcatenate);
  std::vector<uint16_t> base_layer_seqs, upper_layer_seqs;
  for (size_t f = 0; f < clip.size(); ++f) {
    const VideoBytes& bytes = clip[f].bytes;
    RTPVideoTypeHeader type_header;
    RTPFragmentationHeader fragmentation;
    if (vp8) {
      type_header.VP8.InitRTPVideoHeaderVP8();
      type_header.VP8.pictureId = static_cast<int16_t>(f);
      // Even frames form the base layer and odd ones the upper layer, and two neighbours share a
      // base index. Frame 4 has layer 0 and index 2; frame 5 has layer 1, index 2 and the sync
      // flag.
      type_header.VP8.temporalIdx = static_cast<uint8_t>(f % 2);  // two temporal layers
      type_header.VP8.layerSync = f % 2 == 1;
      type_header.VP8.tl0PicIdx = static_cast<int16_t>(f / 2);
    } else {
      const std::vector<test::NalUnitSpan> nals = test::FindNalUnits(bytes.data(), bytes.size());
      // The arrays are allocated for the number of NAL units first and filled after that. For VP8
      // the header stays as constructed and is passed on without entries.
      fragmentation.VerifyAndAllocateFragmentationHeader(static_cast<uint16_t>(nals.size()));
      for (size_t i = 0; i < nals.size(); ++i) {
        fragmentation.fragmentationOffset[i] = nals[i].offset;
        fragmentation.fragmentationLength[i] = nals[i].length;
      }
    }
    // No pacer is attached, so the send call puts all of the frame's packets into the transport;
    // those from this index on belong to the frame, media and parity.
    const size_t before = transport.PacketCount();
    ASSERT_EQ(0, sender.SendOutgoingData(clip[f].key ? kVideoFrameKey : kVideoFrameDelta,
                                         c.payload_type, static_cast<uint32_t>(f * 3000),
                                         clock.NowMs(), bytes.data(),
                                         static_cast<uint32_t>(bytes.size()), &fragmentation,
                                         nullptr, &type_header, static_cast<uint32_t>(f), 0));
    clock.AdvanceMs(33);
    const std::vector<test::CapturedPacket> sent = transport.Packets();
    int media = 0;
    uint16_t first_seq = 0;
    for (size_t i = before; i < sent.size(); ++i) {
      const VideoBytes& p = sent[i].bytes;
      test::WirePacket w;
      w.bytes = p;
      w.seq = static_cast<uint16_t>(p[2] << 8 | p[3]);
      w.timestamp = static_cast<uint32_t>(p[4] << 24 | p[5] << 16 | p[6] << 8 | p[7]);
      w.frame_number = sent[i].metadata.frame_number;
      EXPECT_EQ(f, w.frame_number);
      // The mask removes the marker bit from byte 1. With no CSRCs or extensions the header is 12
      // bytes, so byte 12 starts the RED block, and its low 7 bits name the type carried inside.
      EXPECT_EQ(test::kRedPayloadType, p[1] & 0x7F);
      w.is_fec = (p[12] & 0x7F) == test::kUlpfecPayloadType;
      if (i == before) first_seq = w.seq;
      // The narrowing makes the index survive the wrap. With a first number of 65534, the packet
      // numbered 1 gives -65533, which is 3 as a byte: 65534, 65535, 0, 1.
      w.packet_index = static_cast<uint8_t>(w.seq - first_seq);
      EXPECT_EQ(w.packet_index, sent[i].metadata.packet_index) << f;  // FEC after the media
      w.group = static_cast<int>(f);
      if (!w.is_fec) {
        EXPECT_EQ(c.wire_type, p[12] & 0x7F);
        ++media;
        // Only media packets are recorded, so the last entry of each list can be NACKed later as a
        // media packet of that layer.
        if (vp8) (f % 2 == 0 ? base_layer_seqs : upper_layer_seqs).push_back(w.seq);
        if (!vp8 && !c.web_interop) {
          // Generic header byte: key bit on key frames, first-packet bit on the first.
          EXPECT_EQ((clip[f].key ? 1 : 0) | (i == before ? 2 : 0), p[13]) << f;
        }
      }
      EXPECT_EQ(static_cast<int>(sent[i].metadata.packet_count),
                static_cast<int>(sent.size() - before)) << f;
      wire.push_back(w);
    }
    ASSERT_GT(static_cast<int>(sent.size() - before), media) << "every frame carries parity";
    // 48 packets is the most that ULPFEC's long mask can cover, so a larger frame would not fit
    // one parity group.
    ASSERT_LE(media, 48);
    // This frame's packets were the last ones appended, so stepping back by their number finds its
    // first packet. The assembler is told the media count alone; parity is not part of a frame.
    assembler.ExpectFrame(wire[wire.size() - (sent.size() - before)].timestamp, first_seq, media);
  }
  const int dropped = test::DropAndReorder(&wire, 86);
  // If nothing had been dropped, the frames would come through without any recovery and the test
  // would prove little.
  EXPECT_GT(dropped, 0);
  // Generic H.264 with format version 1 uses the fixed H.264 type. Web interop, with version 10,
  // uses its registered 107, and VP8 uses 100.
  test::ReceiveChain chain(&clock, &assembler, vp8 ? kRtpVideoVp8 : kRtpVideoH264,
                           c.format_version > 9 || vp8 ? static_cast<uint8_t>(c.payload_type)
                                                       : test::kH264PayloadType);
  for (const test::WirePacket& w : wire) {
    chain.ReceivePacket(w.bytes.data(), w.bytes.size(), w.frame_number, w.packet_index,
                        c.format_version);
    clock.AdvanceMs(2);
  }
  EXPECT_EQ(0, assembler.mismatched_duplicates());
  ASSERT_EQ(clip.size(), assembler.frames().size());
  // Web interop frames are judged by their decoded pictures, one MD5 each, and not by their bytes.
  // The other two formats must give back exactly the bytes that were sent.
  if (c.web_interop) {
    std::vector<VideoBytes> originals;
    for (const VideoClipFrame& f : clip) originals.push_back(f.bytes);
    const std::vector<test::DecodedPicture> expected = test::DecodeAll(originals);
    const std::vector<test::DecodedPicture> got = test::DecodeAll(assembler.frames());
    ASSERT_EQ(expected.size(), got.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(expected[i].md5, got[i].md5) << i;
      EXPECT_FALSE(got[i].corrupt) << i;
    }
  } else {
    for (size_t f = 0; f < clip.size(); ++f) EXPECT_TRUE(clip[f].bytes == assembler.frames()[f]) << f;
  }
  if (vp8) {
    for (size_t f = 0; f < clip.size(); ++f) {
      EXPECT_EQ(f % 2, assembler.first_headers()[f].type.Video.codecHeader.VP8.temporalIdx);
    }
    // Base layer stored for retransmission, the upper layer never resent.
    transport.Clear();
    // The newest packet of each layer is requested, from frames 59 and 58. The upper one is asked
    // for first, so the count of 0 cannot be blurred by the base layer's answer.
    sender.OnReceivedNACK(&upper_layer_seqs.back(), 1, 0);
    EXPECT_EQ(0u, transport.PacketCount());
    sender.OnReceivedNACK(&base_layer_seqs.back(), 1, 0);
    EXPECT_EQ(1u, transport.PacketCount());
  }
}

// The generic H.264 case is the one whose type inside RED, 127, differs from the registered 107.
// The last argument turns each case's name into the test's suffix; gtest allows only letters,
// digits and underscores there.
INSTANTIATE_TEST_SUITE_P(
    Formats, RtpSenderVideoStandard,
    ::testing::Values(StandardCase{"H264WebInterop", kRtpVideoH264, true, 107, 107, 10},
                      StandardCase{"H264Generic", kRtpVideoH264, false, 107, 127, 1},
                      StandardCase{"Vp8TwoLayers", kRtpVideoVp8, false, 100, 100, 10}),
    [](const ::testing::TestParamInfo<StandardCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace TavroRTC

namespace TavroRTC {
namespace {

// Frames, pacer callbacks, NACKs and feedback messages from four threads at once, as the encoder
// thread, the process thread, the RTCP path and the decoders' feedback reach one sender.
TEST(RtpSenderThreads, SendPaceNackAndFeedbackOnFourThreads) {
  // The pacer's time is moved by the process thread alone, as fast as it can loop, while the
  // sender and the manager run on the real system clock.
  TickTime::UseFakeClock(999000);
  Clock* clock = Clock::GetSystemClock();
  test::CapturingTransport transport;
  test::PacerToSender pacer_callback;
  PacedSender pacer(&pacer_callback, 2000, 1.6f);
  BcManager manager(nullptr, clock);
  std::unique_ptr<RTPSender> sender(
      new RTPSender(0, false, clock, &transport, nullptr, &pacer, &manager));
  pacer_callback.Bind(sender.get());
  sender->video_sender()->SetCustomCodecMode(false);
  sender->SetStorePacketsStatus(true, 600);
  sender->SetTargetSendBitrate(2000000);
  ASSERT_EQ(0, sender->SetPacingStatus(true));
  ASSERT_EQ(0, sender->RegisterPayload("I420", 96, 90000, 0, 0));
  ASSERT_EQ(0, sender->video_sender()->SetGenericFECStatus(true, 116, 117));

  std::atomic<bool> done(false);
  std::atomic<int> requests(0);
  std::thread encoder([&] {
    std::vector<uint8_t> frame(3000, 0x42);
    for (uint32_t f = 0; f < 300; ++f) {
      sender->SendOutgoingData(f % 30 == 0 ? kVideoFrameKey : kVideoFrameDelta, 96, f * 3000,
                               clock->NowMs(), frame.data(), static_cast<uint32_t>(frame.size()),
                               nullptr, nullptr, nullptr, f, 0);
    }
    // Set after the last frame has been handed over; the other three loops run until they see it.
    done = true;
  });
  std::thread process([&] {
    auto step = [&] {
      TickTime::AdvanceFakeClock(5);
      pacer.Process();
      // SequenceNumber gives the next number to be used, so this asks for a packet that may not
      // exist yet while the encoder thread is creating it.
      sender->TimeToSendPacket(sender->SequenceNumber(), -1);
    };
    while (!done) step();
    // The encoder may have queued every frame before this thread ran at all: the queue is sent
    // to its end (the oldest packets, gone from the sender's history by then, go as nothing),
    // however the threads were scheduled. After a step the clock is past every capture time, so
    // no age means no packet.
    for (int i = 0; i < 5000; ++i) {
      // The bound is 5000 steps of 5 ms, 25 seconds of pacer time, so a queue that never empties
      // cannot hang the test.
      step();
      if (pacer.QueueInMs() == 0) break;
    }
  });
  std::thread nacks([&] {
    while (!done) {
      const uint16_t newest = sender->SequenceNumber();
      // The casts keep the subtraction within 16 bits: with a newest number of 3, newest - 7
      // becomes 65532, a valid number from before the wrap.
      const uint16_t list[3] = {static_cast<uint16_t>(newest - 1), static_cast<uint16_t>(newest - 7),
                                static_cast<uint16_t>(newest - 30)};
      sender->OnReceivedNACK(list, 3, 20);
      std::this_thread::yield();
    }
  });
  std::thread feedback([&] {
    while (!done) {
      // Only requests that the manager reports as sent are counted, so the total can be matched
      // with the captured messages at the end.
      if (manager.RequestKeyFrame(5) > 0) ++requests;
      std::this_thread::yield();
    }
  });
  encoder.join();
  process.join();
  nacks.join();
  feedback.join();
  // Runs after all four joins, so no thread can still reach the sender. Pacing goes off and the
  // callback lets go before the sender is destroyed, and the pacer, manager and transport outlive
  // it.
  ASSERT_EQ(0, sender->SetPacingStatus(false));
  pacer_callback.Bind(nullptr);
  sender.reset();
  EXPECT_GT(transport.PacketCount(), 0u);
  for (const test::CapturedMessage& m : transport.Messages()) {
    EXPECT_EQ((VideoBytes{0xAA, 0xAA, 0x03, 0x00, 0x00}), m.bytes);
  }
  // Each successful request must have produced exactly one message: none lost and none doubled
  // between the threads.
  EXPECT_EQ(static_cast<size_t>(requests.load()), transport.Messages().size());
}

}  // namespace
}  // namespace TavroRTC

namespace TavroRTC {
namespace {

// ULPFEC rates above 86 (of 255) are stored as 86: a sender told 100 or 255 sends exactly what
// one told 86 sends.
TEST(RtpSenderVideoFec, RatesAbove86AreStoredAs86) {
  const std::vector<VideoClipFrame> clip = H264ClipFrames(6);
  std::vector<std::vector<test::CapturedPacket>> outputs;
  // The first rate is the reference that the other two are compared with. The clock, transport and
  // sender are new for each rate, so nothing carries over between runs.
  for (int rate : {86, 100, 255}) {
    ManualClock clock(5000000000LL);
    test::CapturingTransport transport;
    RTPSender sender(0, false, &clock, &transport, nullptr, nullptr, nullptr);
    sender.video_sender()->SetCustomCodecMode(false);
    // SSRC, first sequence number and start timestamp are fixed because they appear in the
    // packets; values that differed between senders would break the byte comparison for reasons
    // unrelated to the rate.
    sender.SetSSRC(0x1234);
    sender.SetSequenceNumber(100);
    sender.SetStartTimestamp(0, true);
    ASSERT_EQ(0, sender.RegisterPayload("H264", 107, 90000, 0, 0));
    ASSERT_EQ(0, sender.video_sender()->SetGenericFECStatus(true, 116, 117));
    FecProtectionParams params;
    params.fec_rate = rate;
    params.max_fec_frames = 1;
    ASSERT_EQ(0, sender.video_sender()->SetFecParameters(&params, &params));
    for (size_t f = 0; f < clip.size(); ++f) {
      ASSERT_EQ(0, sender.SendOutgoingData(clip[f].key ? kVideoFrameKey : kVideoFrameDelta, 107,
                                           static_cast<uint32_t>(f * 3000), clock.NowMs(),
                                           clip[f].bytes.data(),
                                           static_cast<uint32_t>(clip[f].bytes.size()), nullptr,
                                           nullptr, nullptr, static_cast<uint32_t>(f), 0));
    }
    outputs.push_back(transport.Packets());
  }
  // Guards the comparison: three empty outputs would be equal too.
  ASSERT_FALSE(outputs[0].empty());
  for (size_t o = 1; o < outputs.size(); ++o) {
    // Equal packet counts come first, both because a higher parity rate would show there and
    // because the loop below indexes both lists with the same i.
    ASSERT_EQ(outputs[0].size(), outputs[o].size()) << o;
    for (size_t i = 0; i < outputs[0].size(); ++i) {
      EXPECT_EQ(outputs[0][i].bytes, outputs[o][i].bytes) << o << " " << i;
    }
  }
}

}  // namespace
}  // namespace TavroRTC
