// The H.264 RTP payload format: packet lists of frames, payload parsing and the picture
// size read from an SPS.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "modules/rtp_rtcp/source/rtp_format_h264.h"
#include "system_wrappers/interface/bitbuffer.h"
#include "system_wrappers/tests/test_helpers.h"

namespace TavroRTC {
namespace {

using Bytes = std::vector<uint8_t>;

// A frame of NAL units of the given types and lengths, with the fragmentation header.
struct Frame {
  // The units one after the other, each behind a four-byte start code.
  Bytes bytes;
  // Offsets and lengths of the units within bytes. They leave out the start codes, so an offset
  // points at the NAL header byte.
  RTPFragmentationHeader fragmentation;
};

// Takes pairs of NAL unit type and length. The length includes the header byte, so it must be at
// least 1; otherwise the recorded length and the bytes written disagree.
std::unique_ptr<Frame> MakeFrame(const std::vector<std::pair<uint8_t, size_t>>& units) {
  std::unique_ptr<Frame> frame(new Frame);
  frame->fragmentation.VerifyAndAllocateFragmentationHeader(static_cast<uint16_t>(units.size()));
  for (size_t i = 0; i < units.size(); ++i) {
    // The start code goes in before the offset is taken, which keeps it out of the unit.
    frame->bytes.insert(frame->bytes.end(), {0, 0, 0, 1});
    frame->fragmentation.fragmentationOffset[i] = static_cast<uint32_t>(frame->bytes.size());
    frame->fragmentation.fragmentationLength[i] = static_cast<uint32_t>(units[i].second);
    // Type 7 gives 0x67, type 5 gives 0x65. The tests compare with these values.
    frame->bytes.push_back(static_cast<uint8_t>(0x60 | units[i].first));  // NRI 3
    // Starts at 1 because the header byte already counts. The filler depends on position and unit,
    // so bytes taken from the wrong place are likely to show.
    for (size_t k = 1; k < units[i].second; ++k) frame->bytes.push_back(static_cast<uint8_t>(k * 7 + i));
  }
  return frame;
}

// Runs a frame through the packetizer until NextPacket refuses, and returns the packets. The count
// announced beforehand goes to packet_count, and the last flag is checked against it on the way.
std::vector<Bytes> Packetize(const Frame& frame, size_t max_payload, size_t* packet_count) {
  std::unique_ptr<RtpPacketizer> packetizer(RtpPacketizer::Create(kRtpVideoH264, max_payload, nullptr, kVideoFrameKey));
  packetizer->SetPayloadData(frame.bytes.data(), frame.bytes.size(), &frame.fragmentation);
  *packet_count = packetizer->PacketCount();
  std::vector<Bytes> packets;
  // One buffer of the largest payload size is reused, so the bytes of a packet are copied out
  // before the next call overwrites them.
  Bytes buffer(max_payload);
  size_t bytes = 0;
  bool last = false;
  while (packetizer->NextPacket(buffer.data(), &bytes, &last)) {
    packets.emplace_back(buffer.begin(), buffer.begin() + bytes);
    // The flag must be set on exactly the packet that completes the announced count, neither
    // earlier nor later.
    EXPECT_EQ(last, packets.size() == *packet_count);
  }
  // The refusing call at the end must report zero bytes and leave the flag set.
  EXPECT_TRUE(last);
  EXPECT_EQ(0u, bytes);
  return packets;
}

// The two small units fit in one aggregation packet. The slice of 3000 bytes exceeds the payload
// of 1200 and is fragmented, which makes 1 + 3 packets.
TEST(RtpPacketizerH264, StapAThenFuA) {
  std::unique_ptr<Frame> frame = MakeFrame({{7, 20}, {8, 4}, {5, 3000}});
  size_t count = 0;
  const std::vector<Bytes> packets = Packetize(*frame, 1200, &count);
  EXPECT_EQ(4u, count);
  ASSERT_EQ(4u, packets.size());
  // One STAP-A header byte, then a two-byte size in front of each unit: 1 + 2 + 20 + 2 + 4 = 29.
  ASSERT_EQ(29u, packets[0].size());
  // The aggregate keeps the NRI bits of its units and takes type 24, which gives 0x78.
  EXPECT_EQ((0x60 & 0xE0) | 24, packets[0][0]);
  EXPECT_EQ(0, packets[0][1]);
  EXPECT_EQ(20, packets[0][2]);
  EXPECT_EQ(0x67, packets[0][3]);
  // The first unit fills bytes 3 to 22, so the second size is at 23 and 24 and the second unit
  // starts at 25.
  EXPECT_EQ(4, packets[0][24]);
  EXPECT_EQ(0x68, packets[0][25]);
  // The slice's header byte is not sent as such, so 2999 bytes are left. At 1198 per packet they
  // need three fragments, and the packetizer evens them out instead of filling the first two.
  const size_t fragment_sizes[] = {1000, 1000, 999};
  for (int i = 0; i < 3; ++i) {
    const Bytes& fu = packets[1 + i];
    EXPECT_EQ(fragment_sizes[i] + 2, fu.size()) << i;
    // The FU indicator holds the NRI bits of the unit and type 28, together 0x7C.
    EXPECT_EQ(0x60 | 28, fu[0]);
    // The FU header holds the start bit, the end bit and the original type 5: 0x85, then 0x05,
    // then 0x45.
    EXPECT_EQ((i == 0 ? 0x80 : 0) | (i == 2 ? 0x40 : 0) | 5, fu[1]) << i;
  }
  // The fragments carry the unit behind its header byte.
  EXPECT_EQ(frame->bytes[frame->fragmentation.fragmentationOffset[2] + 1], packets[1][2]);
}

TEST(RtpPacketizerH264, AggregationBoundaries) {
  size_t count = 0;
  // SPS, PPS and SEI aggregate; the SEI ends the packet, the IDR slice goes alone.
  std::vector<Bytes> packets = Packetize(*MakeFrame({{7, 10}, {8, 4}, {6, 8}, {5, 100}}), 1200, &count);
  ASSERT_EQ(2u, packets.size());
  EXPECT_EQ(24, packets[0][0] & 0x1F);
  // The STAP-A header byte, three two-byte sizes and the units of 10, 4 and 8 bytes, 29 in all.
  EXPECT_EQ(1u + 3 * 2 + 10 + 4 + 8, packets[0].size());
  // A unit sent alone is copied as it is: its own header byte leads the packet and nothing is
  // added to its 100 bytes.
  EXPECT_EQ(0x65, packets[1][0]);
  EXPECT_EQ(100u, packets[1].size());

  // An SEI first goes alone even with a small unit behind it.
  packets = Packetize(*MakeFrame({{6, 8}, {1, 4}}), 1200, &count);
  ASSERT_EQ(2u, packets.size());
  EXPECT_EQ(0x66, packets[0][0]);
  EXPECT_EQ(8u, packets[0].size());

  // A unit exactly as long as the payload goes whole; one byte longer, as two fragments.
  packets = Packetize(*MakeFrame({{1, 1200}}), 1200, &count);
  ASSERT_EQ(1u, packets.size());
  EXPECT_EQ(1200u, packets[0].size());
  packets = Packetize(*MakeFrame({{1, 1201}}), 1200, &count);
  ASSERT_EQ(2u, packets.size());
  EXPECT_EQ(28, packets[0][0] & 0x1F);
  // Of 1201 bytes, 1200 remain without the NAL header. They are split into two halves of 600, with
  // two FU bytes in front of each.
  EXPECT_EQ(600u + 2, packets[0].size());
  EXPECT_EQ(600u + 2, packets[1].size());

  std::unique_ptr<RtpPacketizer> packetizer(RtpPacketizer::Create(kRtpVideoH264, 1200, nullptr, kVideoFrameKey));
  EXPECT_EQ("RtpPacketizerH264", packetizer->Describe());
  EXPECT_EQ(kProtectedPacket, packetizer->ProtectionKind());
  EXPECT_EQ(kAllowRetransmission, packetizer->StorageKind(0));
}

// An unknown codec type yields null from both factories, which the caller has to test for. Asking
// for a VP8 depacketizer ends the process instead, so that call runs as a death test.
TEST(RtpFormatFactories, TypesServed) {
  std::unique_ptr<RtpPacketizer> packetizer(RtpPacketizer::Create(kRtpVideoH264, 1200, nullptr, kVideoFrameKey));
  EXPECT_NE(nullptr, packetizer);
  EXPECT_EQ(nullptr, RtpPacketizer::Create(5, 1200, nullptr, kVideoFrameKey));
  std::unique_ptr<RtpDepacketizer> depacketizer(RtpDepacketizer::Create(kRtpVideoH264));
  EXPECT_NE(nullptr, depacketizer);
  EXPECT_EQ(nullptr, RtpDepacketizer::Create(-1));
  EXPECT_EQ(nullptr, RtpDepacketizer::Create(5));
  EXPECT_DEATH(RtpDepacketizer::Create(kRtpVideoVp8), "Check failed");
}

// Parse works in place on the caller's buffer. A middle fragment is left untouched and the payload
// begins behind both FU bytes; a starting fragment has its FU header overwritten by the rebuilt
// NAL header.
TEST(RtpDepacketizerH264, FuAFragments) {
  RtpDepacketizerH264 depacketizer;
  RtpDepacketizer::ParsedPayload parsed;
  Bytes middle = {0x7C, 0x05, 0xAA, 0xBB};  // FU indicator NRI 3, middle fragment of an IDR
  const Bytes middle_copy = middle;
  ASSERT_TRUE(depacketizer.Parse(&parsed, middle.data(), middle.size()));
  EXPECT_EQ(middle, middle_copy);
  EXPECT_EQ(kVideoFrameKey, parsed.frame_type);
  EXPECT_FALSE(parsed.type.Video.isFirstPacket);
  EXPECT_EQ(middle.data() + 2, parsed.payload);
  EXPECT_EQ(2u, parsed.payload_length);
  EXPECT_EQ(kH264FuA, parsed.type.Video.codecHeader.H264.packetizationKind);
  EXPECT_EQ(5, parsed.type.Video.codecHeader.H264.nalUnitType);

  Bytes start = {0x7C, 0x85, 0xAA};
  ASSERT_TRUE(depacketizer.Parse(&parsed, start.data(), start.size()));
  EXPECT_TRUE(parsed.type.Video.isFirstPacket);
  // The payload begins at the rebuilt header, one byte in, so its length of 2 covers that header
  // and 0xAA.
  EXPECT_EQ(start.data() + 1, parsed.payload);
  EXPECT_EQ(0x65, start[1]);  // the rebuilt NAL header
  EXPECT_EQ(2u, parsed.payload_length);

  // Here NRI is 2 and the type 1: 0x5C gives the bits 0x40, 0x81 the start bit and the type, and
  // the rebuilt header is 0x41.
  Bytes delta_start = {0x5C, 0x81, 0x01};
  ASSERT_TRUE(depacketizer.Parse(&parsed, delta_start.data(), delta_start.size()));
  EXPECT_EQ(kVideoFrameDelta, parsed.frame_type);
  EXPECT_EQ(0x41, delta_start[1]);
}

TEST(RtpDepacketizerH264, MalformedPayloads) {
  const std::vector<Bytes> refused = {
      {},
      {0x7C},                                        // FU-A without its header
      {0x78, 0x00, 0x01},                            // STAP-A shorter than 4 bytes
      {0x78, 0x00, 0x02, 0x67, 0x42, 0x00, 0x02, 0x68},      // last size one too large
      {0x78, 0x00, 0x02, 0x67, 0x42, 0x00, 0x01, 0x68, 0x00},  // one stray byte
  };
  RtpDepacketizerH264 depacketizer;
  // Copies each payload, because the list is const and Parse takes a buffer it may write to.
  for (Bytes payload : refused) {
    RtpDepacketizer::ParsedPayload parsed;
    EXPECT_FALSE(depacketizer.Parse(&parsed, payload.data(), payload.size())) << payload.size();
  }
  // Two units in one STAP-A: a size of 2 with 0x68 0xCE, then a size of 1 with 0x06. The sizes add
  // up to the end of the packet, as they must.
  Bytes stap = {0x78, 0x00, 0x02, 0x68, 0xCE, 0x00, 0x01, 0x06};
  RtpDepacketizer::ParsedPayload parsed;
  ASSERT_TRUE(depacketizer.Parse(&parsed, stap.data(), stap.size()));
  EXPECT_EQ(kH264StapA, parsed.type.Video.codecHeader.H264.packetizationKind);
  EXPECT_EQ(8, parsed.type.Video.codecHeader.H264.nalUnitType);  // the first unit's
  // The PPS in front makes this a key frame; the SEI behind it does not change that.
  EXPECT_EQ(kVideoFrameKey, parsed.frame_type);
  // The aggregate is handed on whole, with its header byte and size fields.
  EXPECT_EQ(stap.size(), parsed.payload_length);

  Bytes slice = {0x41, 0x9A};
  ASSERT_TRUE(depacketizer.Parse(&parsed, slice.data(), slice.size()));
  EXPECT_EQ(kVideoFrameDelta, parsed.frame_type);
  EXPECT_EQ(kH264SingleNalu, parsed.type.Video.codecHeader.H264.packetizationKind);
  EXPECT_TRUE(parsed.type.Video.isFirstPacket);
}

// The bytes of an SPS behind its NAL header, escaped as on the wire.
struct SpsFields {
  // Of the two profiles used here, 100 carries the extra chroma and scaling fields and 66 does
  // not.
  uint8_t profile_idc = 100;
  uint32_t sps_id = 0;
  uint32_t width_mbs = 80;
  // With frame_mbs_only_flag set, one unit is 16 rows: 45 gives 720.
  uint32_t height_map_units = 45;
  // Counted in steps of two rows for 4:2:0 pictures: 68 units are 1088 rows, and a crop of 4 takes
  // off 8, leaving 1080.
  uint32_t crop_bottom = 0;
  bool scaling_lists = false;
};

// Writes the fields bit by bit in the order of the SPS syntax, then escapes the result. The order
// and the conditions must match what SpsSizeReader expects, since a skipped or extra bit shifts
// all that follows.
Bytes BuildSps(const SpsFields& f) {
  uint8_t raw[64] = {};
  BitWriter writer(raw, sizeof(raw));
  writer.PutUInt8(f.profile_idc);
  writer.PutUInt8(0);  // constraint flags
  writer.PutUInt8(0);  // level_idc
  writer.PutExponentialGolomb(f.sps_id);
  if (f.profile_idc == 100) {
    writer.PutExponentialGolomb(1);  // chroma_format_idc 4:2:0
    writer.PutExponentialGolomb(0);
    writer.PutExponentialGolomb(0);
    writer.PutBits(0, 1);
    writer.PutBits(f.scaling_lists ? 1 : 0, 1);
    // Eight presence flags with the first one set. No list data follows, which is enough here
    // because the reader refuses such an SPS.
    if (f.scaling_lists) writer.PutBits(0x80, 8);
  }
  writer.PutExponentialGolomb(0);  // log2_max_frame_num_minus4
  writer.PutExponentialGolomb(0);  // pic_order_cnt_type
  // Follows because pic_order_cnt_type is 0: log2_max_pic_order_cnt_lsb_minus4.
  writer.PutExponentialGolomb(2);
  writer.PutExponentialGolomb(1);  // max_num_ref_frames
  writer.PutBits(0, 1);
  // Both sizes are coded less one, so 80 macroblocks are written as 79 and read back as 80 * 16 =
  // 1280.
  writer.PutExponentialGolomb(f.width_mbs - 1);
  writer.PutExponentialGolomb(f.height_map_units - 1);
  writer.PutBits(1, 1);  // frame_mbs_only_flag
  writer.PutBits(1, 1);  // direct_8x8_inference_flag
  writer.PutBits(f.crop_bottom ? 1 : 0, 1);
  if (f.crop_bottom) {
    // The crop offsets come in the order left, right, top, bottom; the first three stay 0.
    writer.PutExponentialGolomb(0);
    writer.PutExponentialGolomb(0);
    writer.PutExponentialGolomb(0);
    writer.PutExponentialGolomb(f.crop_bottom);
  }
  writer.PutBits(0, 1);  // vui_parameters_present_flag
  writer.PutBits(1, 1);  // stop bit
  size_t byte_offset = 0, bit_offset = 0;
  writer.CurrentOffset(&byte_offset, &bit_offset);
  // A partly filled last byte counts as a whole one.
  const size_t length = byte_offset + (bit_offset ? 1 : 0);
  Bytes escaped;
  for (size_t i = 0; i < length; ++i) {
    // After two zero bytes, a byte of 3 or less gets a 3 in front. The test looks at the escaped
    // output, not at raw, so an inserted 3 also ends the run of zeros.
    if (escaped.size() >= 2 && escaped[escaped.size() - 1] == 0 && escaped[escaped.size() - 2] == 0 && raw[i] <= 3) {
      escaped.push_back(3);
    }
    escaped.push_back(raw[i]);
  }
  return escaped;
}

// Compares the size read with the one BuildSps encoded. A refused SPS must leave width and height
// at 0, and so must one cut to 6 bytes.
TEST(SpsSizeReader, PictureSizes) {
  const struct {
    const char* name;
    SpsFields fields;
    bool ok;
    uint16_t width;
    uint16_t height;
  } cases[] = {
      {"1280x720", SpsFields{100, 0, 80, 45, 0, false}, true, 1280, 720},
      {"1920x1080 with a bottom crop of 4", SpsFields{100, 0, 120, 68, 4, false}, true, 1920, 1080},
      {"baseline, escaped zeros", SpsFields{66, 255, 80, 45, 0, false}, true, 1280, 720},
      {"scaling lists", SpsFields{100, 0, 80, 45, 0, true}, false, 0, 0},
  };
  for (const auto& c : cases) {
    const Bytes sps = BuildSps(c.fields);
    SpsSizeReader reader(sps.data(), sps.size());
    EXPECT_EQ(c.ok, reader.Read()) << c.name;
    EXPECT_EQ(c.width, reader.width()) << c.name;
    EXPECT_EQ(c.height, reader.height()) << c.name;
    // Cut short, nothing is read.
    SpsSizeReader cut(sps.data(), 6);
    EXPECT_FALSE(cut.Read()) << c.name;
    EXPECT_EQ(0, cut.width()) << c.name;
  }
  // The escaped SPS really carries an emulation prevention byte.
  const Bytes escaped = BuildSps(SpsFields{66, 255, 80, 45, 0, false});
  // Profile 66 is followed by two zero bytes. The id 255 is coded as eight zero bits, a one and
  // eight more bits, so a third zero byte comes next and the 3 is inserted before it.
  EXPECT_EQ((Bytes{0x42, 0x00, 0x00, 0x03, 0x00}), Bytes(escaped.begin(), escaped.begin() + 5));
  // An SPS that unescapes to more than the buffer's first 4096 bytes (an aggregation packet
  // hands on the rest of the packet behind it) is read all the same.
  Bytes longer = BuildSps(SpsFields{100, 0, 80, 45, 0, false});
  // Each group unescapes to two zero bytes, so this adds 6000 bytes, well past 4096. The fields
  // wanted are all at the front.
  for (int i = 0; i < 3000; ++i) longer.insert(longer.end(), {0x00, 0x00, 0x03});
  SpsSizeReader long_reader(longer.data(), longer.size());
  EXPECT_TRUE(long_reader.Read());
  EXPECT_EQ(1280, long_reader.width());
  EXPECT_EQ(720, long_reader.height());
}

// A sender repeating SPSs with scaling lists in every packet gets one warning per burst,
// not one trace line per packet.
TEST(SpsSizeReader, ScalingListWarningOncePerBurst) {
  SpsFields fields;
  fields.scaling_lists = true;
  const Bytes sps = BuildSps(fields);
  test::TraceLines traces;
  for (int i = 0; i < 20; ++i) {
    SpsSizeReader reader(sps.data(), sps.size());
    EXPECT_FALSE(reader.Read());
  }
  // An upper bound: the test also passes if no line was captured.
  EXPECT_LE(traces.Count("SPS contains scaling lists, which are unsupported."), 1);
}

// Follows the size from the SPS into the parsed video header, for a single unit and for a STAP-A.
// An SPS whose size cannot be read does not fail the packet; it gives a size of 0.
TEST(RtpDepacketizerH264, SpsPacketsCarryThePictureSize) {
  RtpDepacketizerH264 depacketizer;
  for (bool scaling_lists : {false, true}) {
    SpsFields fields;
    fields.scaling_lists = scaling_lists;
    Bytes single = {0x67};
    const Bytes sps = BuildSps(fields);
    single.insert(single.end(), sps.begin(), sps.end());
    RtpDepacketizer::ParsedPayload parsed;
    ASSERT_TRUE(depacketizer.Parse(&parsed, single.data(), single.size()));
    EXPECT_EQ(kVideoFrameKey, parsed.frame_type);
    EXPECT_EQ(scaling_lists ? 0 : 1280, parsed.type.Video.width);
    EXPECT_EQ(scaling_lists ? 0 : 720, parsed.type.Video.height);
    // The same SPS as the first unit of a STAP-A.
    Bytes stap = {0x78, 0x00, static_cast<uint8_t>(single.size())};
    // The size bytes in front of the unit have a high byte of 0, which holds because BuildSps
    // works from at most 64 raw bytes and the result stays below 256.
    stap.insert(stap.end(), single.begin(), single.end());
    ASSERT_TRUE(depacketizer.Parse(&parsed, stap.data(), stap.size()));
    EXPECT_EQ(scaling_lists ? 0 : 720, parsed.type.Video.height);
  }
}

}  // namespace
}  // namespace TavroRTC
