// Real streams through the whole receive road: x264 H.264 in both payload formats and
// libvpx VP8, protected by ULPFEC, reordered and thinned on the way, and a long run of
// damaged packets. Parser -> receive statistics -> registry -> ULPFEC receiver or RTP
// receiver -> the unpacker's payload callback -> the video coding module's jitter buffer for
// H.264 (a frame assembler for the others); FFmpeg judges the H.264 that comes out.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "modules/video_coding/main/interface/event_factory.h"
#include "modules/video_coding/main/source/encoded_frame.h"
#include "modules/video_coding/main/source/jitter_buffer.h"
#include "modules/video_coding/main/source/packet.h"
#include "rtp_stream_testing.h"
#include "system_wrappers/interface/clock.h"
#include "test_support/ffmpeg_md5.h"
#include "test_support/vp8_clip.h"
#include "test_support/x264_clip.h"

namespace TavroRTC {
namespace test {
namespace {

// Encoded clips become RTP packets in a StreamSender, pass through a ReceiveChain one at a time,
// and come out at a PayloadSink that the test inspects. The H.264 test drops and reorders packets
// and compares decoded pictures with the encoder's own, the VP8 test compares frame bytes on a
// lossless path, and the last test feeds mutated packets and counts refusals and payloads. A
// ManualClock drives each chain and moves only when a test advances it. Starting at 65000 leaves
// 536 sequence numbers before the wrap to 0.
const uint16_t kFirstSeq = 65000;
// Ten seconds at 30 fps with an IDR picture every two seconds.
const int kFrames = 300;
// The encoder's output and, as the reference, the MD5 of each picture decoded straight from it.
struct H264Clip {
  std::vector<EncodedUnit> units;
  std::vector<std::string> md5s;
};

// The static local is built on the first call and kept until the process ends, so both format runs
// share one encode and the returned reference stays valid.
const H264Clip& Clip720p() {
  static H264Clip* clip = [] {
    H264Clip* c = new H264Clip;
    X264Config config;
    config.width = 1280;
    config.height = 720;
    config.keyint = 60;
    config.bitrate_kbps = 2000;
    c->units = EncodeClip(config, kFrames);
    std::vector<std::vector<uint8_t>> bytes;
    for (const EncodedUnit& unit : c->units) bytes.push_back(unit.bytes);
    // These MD5s come from units that never crossed the network, so a later mismatch points at the
    // receive road and not at the encoder.
    for (const DecodedPicture& picture : DecodeAll(bytes)) c->md5s.push_back(picture.md5);
    return c;
  }();
  return *clip;
}

// The packets go into a real jitter buffer as the video receiver hands them over; every
// complete frame at the front is taken out at once, as a decoding thread would.
class JitterBufferSink : public PayloadSink {
 public:
  explicit JitterBufferSink(Clock* clock) : jitter_buffer_(clock, &events_, 0, 1, true) {
    jitter_buffer_.Start();
  }

  // Inserts one packet, then drains the buffer in a loop, because a single late or recovered
  // packet can complete a frame that was holding back others behind it.
  void OnPayload(const uint8_t* payload, size_t length, const TavroRtcRTPHeader& header) override {
    bool retransmitted = false;
    const VCMFrameBufferEnum ret = jitter_buffer_.InsertPacket(
        VCMPacket(payload, static_cast<uint32_t>(length), header), &retransmitted);
    // Old and duplicate packets are sorted out before the sign check, so neither can end up in
    // errors_, which the H.264 test requires to be 0.
    if (ret == kOldPacket) {
      ++late_;  // a recovered copy of a packet whose frame has left
    } else if (ret == kDuplicatePacket) {
      ++duplicates_;
    } else if (ret < 0) {
      ++errors_;
    }
    uint32_t timestamp = 0;
    while (jitter_buffer_.NextCompleteTimestamp(0, &timestamp)) {
      VCMEncodedFrame* frame = jitter_buffer_.ExtractAndSetDecode(timestamp);
      if (frame == nullptr) break;
      // The bytes and fields are copied while the frame is still held; ReleaseFrame below gives it
      // back to the jitter buffer.
      frames_.emplace_back(frame->Buffer(), frame->Buffer() + frame->Length());
      timestamps_.push_back(frame->TimeStamp());
      key_frames_.push_back(frame->FrameType() == kKeyFrame);
      sizes_.emplace_back(frame->EncodedWidth(), frame->EncodedHeight());
      if (frame->MissingFrame() || !frame->Complete()) ++damaged_;
      jitter_buffer_.ReleaseFrame(frame);
    }
  }

  const std::vector<std::vector<uint8_t>>& frames() const { return frames_; }
  const std::vector<uint32_t>& timestamps() const { return timestamps_; }
  const std::vector<bool>& key_frames() const { return key_frames_; }
  const std::vector<std::pair<uint32_t, uint32_t>>& sizes() const { return sizes_; }
  int errors() const { return errors_; }
  int damaged() const { return damaged_; }

 private:
  // Must stay declared before jitter_buffer_, which receives its address: members are built in
  // declaration order and destroyed in reverse.
  EventFactoryImpl events_;
  VCMJitterBuffer jitter_buffer_;
  // This vector and the next three grow together, one entry per extracted frame, so one index
  // means the same frame in all of them.
  std::vector<std::vector<uint8_t>> frames_;
  std::vector<uint32_t> timestamps_;
  std::vector<bool> key_frames_;
  std::vector<std::pair<uint32_t, uint32_t>> sizes_;
  int errors_ = 0;
  int damaged_ = 0;
  int late_ = 0;
  int duplicates_ = 0;
};

class H264ReceiveRoad : public ::testing::TestWithParam<uint8_t> {};

TEST_P(H264ReceiveRoad, FramesComeOutWholeAndDecodeAsSent) {
  const uint8_t format_version = GetParam();
  const H264Clip& clip = Clip720p();
  ASSERT_EQ(static_cast<size_t>(kFrames), clip.md5s.size());

  SenderConfig config;
  config.format_version = format_version;
  config.first_seq = kFirstSeq;
  StreamSender sender(config);
  std::vector<WirePacket> wire;
  std::vector<uint32_t> sent_timestamps;
  for (const EncodedUnit& unit : clip.units) {
    const size_t before = wire.size();
    sender.SendH264(unit.bytes, unit.type == PictureType::kIdr, &wire);
    // The first packet appended for a unit sits at index before, so SendH264 has to append at
    // least one packet per unit.
    sent_timestamps.push_back(wire[before].timestamp);
  }
  // Taken before DropAndReorder thins the vector, since the report checks at the end need the
  // number of packets sent.
  const size_t total_packets = wire.size();
  // Needs at least 537 packets: 65000 + 537 - 1 = 65536, the first number past the wrap.
  ASSERT_GT(kFirstSeq + total_packets - 1, 65535u) << "the stream must wrap";
  const int dropped = DropAndReorder(&wire, 17 + format_version);
  // The floor is 2 %, well under the expected loss: of 2000 packets, more than 40 must be gone.
  ASSERT_GT(dropped, static_cast<int>(total_packets / 50)) << "about 5 % should be lost";

  ManualClock clock(10000000);
  JitterBufferSink sink(&clock);
  ReceiveChain chain(&clock, &sink, kRtpVideoH264, kH264PayloadType);
  for (const WirePacket& packet : wire) {
    EXPECT_TRUE(chain.ReceivePacket(packet.bytes.data(), packet.bytes.size(), packet.frame_number,
                                    packet.packet_index, format_version))
        << packet.seq;
    clock.AdvanceMs(2);
  }

  // Every frame whole, continuous and in order, FFmpeg's pictures those of the original.
  EXPECT_EQ(0, sink.errors());
  EXPECT_EQ(0, sink.damaged());
  // Fatal on a mismatch, because the loop below uses frame indexes and the MD5 lists should pair
  // up one to one.
  ASSERT_EQ(clip.units.size(), sink.frames().size());
  EXPECT_EQ(sent_timestamps, sink.timestamps());
  std::vector<std::string> md5s;
  for (const DecodedPicture& picture : DecodeAll(sink.frames())) {
    EXPECT_FALSE(picture.corrupt);
    md5s.push_back(picture.md5);
  }
  EXPECT_EQ(clip.md5s, md5s);
  // The step equals config.keyint in Clip720p, so this visits frames 0, 60, 120, 180 and 240;
  // change both together.
  for (size_t i = 0; i < sink.frames().size(); i += 60) {
    EXPECT_TRUE(sink.key_frames()[i]) << i;
    if (format_version > 9) {
      // The first packet of an IDR picture carries the SPS.
      EXPECT_EQ(1280u, sink.sizes()[i].first) << i;
      EXPECT_EQ(720u, sink.sizes()[i].second) << i;
    }
  }

  // The final report counts exactly what the network dropped.
  StreamStatistician* statistician = chain.statistics()->Statistician(config.ssrc);
  ASSERT_NE(nullptr, statistician);
  ReportBlockStats report;
  // Passing true makes a new report; false would only return one made earlier, and this test has
  // made none.
  ASSERT_TRUE(statistician->ReportStatistics(&report, true));
  // Packets rebuilt by FEC still count as lost here: all frames came out whole, yet the figure
  // equals the number dropped.
  EXPECT_EQ(static_cast<uint32_t>(dropped), report.cumulative_lost);
  // Holds only if the last packet sent survives DropAndReorder, as the highest number received
  // must be the highest one sent.
  EXPECT_EQ(kFirstSeq + total_packets - 1, report.extended_max_sequence_number);
  EXPECT_EQ(1u, report.extended_max_sequence_number >> 16);
}

INSTANTIATE_TEST_SUITE_P(FormatVersions, H264ReceiveRoad, ::testing::Values(10, 1),
                         [](const ::testing::TestParamInfo<uint8_t>& info) {
                           return info.param > 9 ? std::string("H264RtpFormat")
                                                 : std::string("GenericFormat");
                         });

TEST(Vp8ReceiveRoad, FramesConcatenateAndKeyFramesTellTheirSize) {
  Vp8Config vp8_config;
  const std::vector<Vp8Frame> frames = EncodeVp8Clip(vp8_config, 70);
  ASSERT_EQ(70u, frames.size());

  SenderConfig config;
  config.payload_type = kVp8PayloadType;
  StreamSender sender(config);
  FrameAssembler assembler(FrameAssembler::Format::kConcatenate);
  std::vector<WirePacket> wire;
  for (size_t i = 0; i < frames.size(); ++i) {
    const size_t before = wire.size();
    sender.SendVp8(frames[i].bytes, static_cast<int16_t>(100 + i), &wire);
    int media = 0;
    // FEC packets are left out because the assembler waits for media payloads only: five packets
    // with one FEC among them give an expected count of 4.
    for (size_t k = before; k < wire.size(); ++k) media += wire[k].is_fec ? 0 : 1;
    assembler.ExpectFrame(wire[before].timestamp, wire[before].seq, media);
  }
  ManualClock clock(10000000);
  ReceiveChain chain(&clock, &assembler, kRtpVideoVp8, kVp8PayloadType);
  for (const WirePacket& packet : wire) {
    ASSERT_TRUE(chain.ReceivePacket(packet.bytes.data(), packet.bytes.size(), packet.frame_number,
                                    packet.packet_index, 10));
    clock.AdvanceMs(2);
  }
  ASSERT_EQ(frames.size(), assembler.frames().size());
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].bytes, assembler.frames()[i]) << i;
    const TavroRtcRTPHeader& header = assembler.first_headers()[i];
    EXPECT_EQ(kRtpVideoVp8, header.type.Video.codec);
    EXPECT_EQ(static_cast<int16_t>(100 + i), header.type.Video.codecHeader.VP8.pictureId) << i;
    EXPECT_TRUE(header.type.Video.isFirstPacket);
    EXPECT_EQ(frames[i].key ? kVideoFrameKey : kVideoFrameDelta, header.frameType) << i;
    // A VP8 bitstream states its size only in key frames, so delta frames are expected to report
    // 0.
    EXPECT_EQ(frames[i].key ? 640 : 0, header.type.Video.width) << i;
    EXPECT_EQ(frames[i].key ? 360 : 0, header.type.Video.height) << i;
  }
  EXPECT_TRUE(frames[0].key);
  // A second key frame in mid-stream makes the size and frame type checks above cover more than
  // the start.
  EXPECT_TRUE(frames[30].key);
}

// Damage of the kinds the network and hostile peers produce.
std::vector<uint8_t> Mutate(const WirePacket& packet, std::mt19937* rng) {
  // Gives 0 to n - 1. The zero case is handled apart because n - 1 would wrap round to the largest
  // size_t.
  auto pick = [rng](size_t n) { return n == 0 ? size_t{0} : std::uniform_int_distribution<size_t>(0, n - 1)(*rng); };
  std::vector<uint8_t> out = packet.bytes;
  switch (pick(8)) {
    case 0:  // cut short
      // The new length runs from 0 to the full size, so the result may be empty or unchanged.
      out.resize(pick(out.size() + 1));
      break;
    case 1: {  // bit flips, mostly in the headers
      const size_t flips = 1 + pick(8);
      for (size_t i = 0; i < flips && !out.empty(); ++i) {
        // Packets under 40 bytes are hit anywhere. In longer ones about half the flips are
        // confined to the first 40 bytes and the rest fall anywhere.
        out[pick(out.size() < 40 || pick(2) == 0 ? out.size() : 40)] ^= static_cast<uint8_t>(1u << pick(8));
      }
      break;
    }
    case 2: {  // an extension block of any declared length with random elements
      if (out.size() < 12) break;
      out[0] |= 0x10;
      // A quarter of the blocks declare any 16-bit length, the others 0 to 7 words. The 0 to 34
      // bytes that follow are chosen independently: 7 words promise 28 bytes, but 3 may follow.
      const uint16_t words = static_cast<uint16_t>(pick(4) == 0 ? pick(65536) : pick(8));
      std::vector<uint8_t> block = {0xBE, 0xDE, static_cast<uint8_t>(words >> 8), static_cast<uint8_t>(words)};
      const size_t element_bytes = pick(4 * 8 + 3);
      for (size_t i = 0; i < element_bytes; ++i) block.push_back(static_cast<uint8_t>(pick(4) == 0 ? 0 : pick(256)));
      // The block goes after the 12-byte fixed header and the CSRC list, so two CSRCs put it at
      // 20. The cap keeps the insert position inside the packet when the count claims more than is
      // there.
      const size_t csrc_end = std::min(out.size(), size_t{12} + 4 * (out[0] & 0x0F));
      out.insert(out.begin() + csrc_end, block.begin(), block.end());
      break;
    }
    case 3:  // padding counts
      if (out.empty()) break;
      out[0] |= 0x20;
      // With the padding bit set, the last byte is the padding count, which can be 0 or exceed the
      // whole packet.
      out.back() = static_cast<uint8_t>(pick(3) == 0 ? 0 : pick(256));
      break;
    case 4:  // RED headers with F set
      if (out.size() > 16) {
        out[12] |= 0x80;
        for (int i = 13; i < 17; ++i) out[i] = static_cast<uint8_t>(pick(256));
        // Clearing these two bytes zeroes the RED timestamp offset and the top two length bits,
        // leaving a block length of at most 255.
        if (pick(2)) out[13] = out[14] = 0;
      }
      break;
    case 5:  // FEC packets with odd masks, levels and lengths
      if (packet.is_fec && out.size() > 13 + 18) {
        // Skips the 12-byte RTP header and the one-byte RED header. From here, bytes 2 and 8
        // belong to the sequence base and length recovery, 10 and 11 hold the protection length,
        // and 12 to 17 the mask.
        uint8_t* fec = out.data() + 13;
        fec[0] ^= static_cast<uint8_t>(pick(2) << 6);  // L bit
        for (int i = 12; i < 18; ++i) fec[i] = static_cast<uint8_t>(pick(3) == 0 ? 0 : pick(256));
        fec[10] = static_cast<uint8_t>(pick(256));
        fec[11] = static_cast<uint8_t>(pick(256));
        fec[8] = static_cast<uint8_t>(pick(256));
        fec[2] = static_cast<uint8_t>(pick(256));
        // Kept last because resize may move the storage and leave fec dangling. The new size of 13
        // to 42 bytes can cut into the FEC headers or add zeros.
        if (pick(2)) out.resize(13 + pick(30));
      }
      break;
    case 6:  // CSRC counts
      // Keeps version, padding and extension bits; a count of 15 claims 60 bytes of CSRCs.
      if (!out.empty()) out[0] = static_cast<uint8_t>((out[0] & 0xF0) | pick(16));
      break;
    default:  // payload types, known and not
      if (out.size() > 12) {
        static const uint8_t kTypes[] = {kRedPayloadType, kUlpfecPayloadType, kH264PayloadType,
                                         kVp8PayloadType, 127, 0, 99};
        // The marker bit survives. The index range 7 has to match the number of entries in kTypes.
        out[1] = static_cast<uint8_t>((out[1] & 0x80) | kTypes[pick(7)]);
        if (out[1] & 0x7F) out[12] = static_cast<uint8_t>(kTypes[pick(7)] | (pick(2) << 7));
      }
      break;
  }
  return out;
}

// Adding the bytes into a member gives the reads a result; no test compares the sum.
class CountingSink : public PayloadSink {
 public:
  void OnPayload(const uint8_t* payload, size_t length, const TavroRtcRTPHeader&) override {
    // Touch every byte so that the sanitizers see each delivered range.
    for (size_t i = 0; i < length; ++i) checksum += payload[i];
    ++payloads;
  }
  uint64_t checksum = 0;
  int payloads = 0;
};

TEST(ReceiveRoadFuzz, DamagedPacketsGiveOnlyRefusals) {
  std::vector<WirePacket> corpus;
  {
    X264Config config;
    config.width = 320;
    config.height = 240;
    config.keyint = 10;
    const std::vector<EncodedUnit> units = EncodeClip(config, 20);
    for (uint8_t version : {uint8_t{10}, uint8_t{1}}) {
      SenderConfig sender_config;
      sender_config.format_version = version;
      sender_config.max_payload = 300;  // many fragments and aggregates
      sender_config.fec_rate = 255;
      StreamSender sender(sender_config);
      for (const EncodedUnit& unit : units) sender.SendH264(unit.bytes, unit.type == PictureType::kIdr, &corpus);
    }
    Vp8Config vp8_config;
    vp8_config.width = 320;
    vp8_config.height = 240;
    SenderConfig vp8_sender_config;
    vp8_sender_config.payload_type = kVp8PayloadType;
    vp8_sender_config.max_payload = 300;
    StreamSender vp8_sender(vp8_sender_config);
    const std::vector<Vp8Frame> frames = EncodeVp8Clip(vp8_config, 10);
    // Picture IDs run from 0 to 360 in steps of 40, falling on both sides of 127, the largest
    // 7-bit ID.
    for (size_t i = 0; i < frames.size(); ++i) vp8_sender.SendVp8(frames[i].bytes, static_cast<int16_t>(i * 40), &corpus);
  }
  ASSERT_GT(corpus.size(), 200u);

  ManualClock clock(10000000);
  CountingSink sink;
  ReceiveChain h264_chain(&clock, &sink, kRtpVideoH264, kH264PayloadType);
  ReceiveChain vp8_chain(&clock, &sink, kRtpVideoVp8, kVp8PayloadType);
  for (ReceiveChain* chain : {&h264_chain, &vp8_chain}) {
    // With IDs 1 to 3 registered, random elements from Mutate can match a known extension and
    // reach its parsing, not just be skipped as unknown.
    chain->parser()->RegisterExtension(kRtpExtensionTransmissionTimeOffset, 1);
    chain->parser()->RegisterExtension(kRtpExtensionAbsoluteSendTime, 3);
    chain->parser()->RegisterExtension(kRtpExtensionAudioLevel, 2);
  }
  // The fixed seed makes a failing run repeatable with the same standard library.
  std::mt19937 rng(20240611);
  int refused = 0;
  const int kPackets = 100000;
  for (int i = 0; i < kPackets; ++i) {
    const WirePacket& packet = corpus[std::uniform_int_distribution<size_t>(0, corpus.size() - 1)(rng)];
    // Mostly damaged packets, with whole ones among them to keep the state moving.
    std::vector<uint8_t> bytes = (i % 4 == 0) ? packet.bytes : Mutate(packet, &rng);
    // Chain and version follow the loop index and not the packet, so each chain also meets packets
    // of the other codec and format.
    ReceiveChain* chain = (i % 3 == 0) ? &vp8_chain : &h264_chain;
    const uint8_t version = (i % 2 == 0) ? 10 : 1;
    // An exactly sized copy, so that any read past the end is caught.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size() + (bytes.empty() ? 1 : 0)]);
    std::copy(bytes.begin(), bytes.end(), exact.get());
    if (!chain->ReceivePacket(exact.get(), bytes.size(), packet.frame_number, packet.packet_index, version)) {
      ++refused;
    }
    clock.AdvanceMs(1);
  }
  // Both floors are 10000 of 100000 packets. They keep the test from passing when nearly
  // everything is accepted or when nearly nothing reaches the sink.
  EXPECT_GT(refused, kPackets / 10);
  EXPECT_GT(sink.payloads, kPackets / 10);
}

}  // namespace
}  // namespace test
}  // namespace TavroRTC
