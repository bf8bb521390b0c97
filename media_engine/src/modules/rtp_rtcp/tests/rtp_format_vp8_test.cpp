// The VP8 packetiser (one partition, near-equal packets; the encoder's partitions in the strict
// and aggregate modes with the partition aggregator) and the descriptor parse.
#include <gtest/gtest.h>
#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

#include <vector>

#include "modules/rtp_rtcp/source/rtp_format_vp8.h"
#include "test_support/x264_clip.h"

namespace TavroRTC {
namespace {

using Bytes = std::vector<uint8_t>;

// The starting point for the tests, with the optional fields unset, so the descriptor is one byte
// until a test sets a field.
RTPVideoHeaderVP8 NoFields() {
  RTPVideoHeaderVP8 vp8;
  vp8.InitRTPVideoHeaderVP8();
  return vp8;
}

// Packs a counting pattern without partition information, then checks that the packets, less their
// descriptors, give the frame back. If NextPacket fails midway, the loop ends early and that
// comparison fails.
std::vector<Bytes> Packetize(size_t frame_size, const RTPVideoHeaderVP8& vp8, size_t max_payload) {
  Bytes frame(frame_size);
  for (size_t i = 0; i < frame_size; ++i) frame[i] = static_cast<uint8_t>(i);
  RtpFormatVp8 packetizer(frame.data(), frame.size(), vp8, max_payload);
  std::vector<Bytes> packets;
  Bytes buffer(max_payload);
  size_t bytes = 0;
  bool last = false;
  // Receives the number of packets still to come after the current one, so it is 0 exactly when
  // last is set.
  int remaining = -1;
  while (packetizer.NextPacket(buffer.data(), &bytes, &last, &remaining) >= 0) {
    packets.emplace_back(buffer.begin(), buffer.begin() + bytes);
    EXPECT_EQ(last, remaining == 0);
    if (last) break;
  }
  // Payloads concatenate to the frame.
  Bytes joined;
  // The extra length leaves out the mandatory first byte, hence the 1.
  const size_t descriptor = packetizer.PayloadDescriptorExtraLength() + 1;
  for (const Bytes& packet : packets) joined.insert(joined.end(), packet.begin() + descriptor, packet.end());
  EXPECT_EQ(frame, joined);
  return packets;
}

// The packet count expected here is the frame size divided by 1000, plus one: 2500 and 2000 give
// three packets, 1000 gives two and 999 one. The bytes are then spread so that the sizes differ by
// at most one.
TEST(RtpFormatVp8, NearEqualPacketSizes) {
  const struct {
    size_t frame;
    std::vector<size_t> sizes;
  } cases[] = {
      {2500, {833, 834, 833}}, {2000, {667, 667, 666}}, {1000, {500, 500}}, {999, {999}}, {10, {10}}};
  for (const auto& c : cases) {
    // Room 1000: the one-byte descriptor plus 1000 payload bytes.
    const std::vector<Bytes> packets = Packetize(c.frame, NoFields(), 1001);
    ASSERT_EQ(c.sizes.size(), packets.size()) << c.frame;
    for (size_t i = 0; i < packets.size(); ++i) {
      // The expected sizes are payload only; the 1 is the descriptor byte.
      EXPECT_EQ(c.sizes[i] + 1, packets[i].size()) << c.frame << " packet " << i;
      EXPECT_EQ(i == 0 ? 0x10 : 0x00, packets[i][0]) << "S bit only on the first";
    }
  }
}

TEST(RtpFormatVp8, DescriptorFields) {
  RTPVideoHeaderVP8 vp8 = NoFields();
  vp8.pictureId = 127;
  std::vector<Bytes> packets = Packetize(100, vp8, 1200);
  // 0x90 is the extension bit with the S bit, 0x80 announces a picture id, and 127 is the largest
  // id that fits the one-byte form.
  EXPECT_EQ((Bytes{0x90, 0x80, 0x7F}), Bytes(packets[0].begin(), packets[0].begin() + 3));
  vp8.pictureId = 128;
  packets = Packetize(100, vp8, 1200);
  // 128 needs the two-byte form: the top bit marks it, the upper seven bits of the id are 0 and
  // the low byte is 0x80.
  EXPECT_EQ((Bytes{0x90, 0x80, 0x80, 0x80}), Bytes(packets[0].begin(), packets[0].begin() + 4));

  vp8 = NoFields();
  vp8.keyIdx = 5;
  vp8.nonReference = true;
  packets = Packetize(100, vp8, 1200);
  // 0xB0 adds the non-reference bit 0x20 to 0x90. 0x10 announces the key index, which sits in the
  // low five bits of the last byte.
  EXPECT_EQ((Bytes{0xB0, 0x10, 0x05}), Bytes(packets[0].begin(), packets[0].begin() + 3));

  vp8 = NoFields();
  vp8.pictureId = 5000;
  vp8.tl0PicIdx = 0x122;
  vp8.temporalIdx = 2;
  vp8.layerSync = true;
  packets = Packetize(100, vp8, 1200);
  // 0xE0 announces picture id, TL0PICIDX and temporal index. 5000 is 0x1388, sent as 0x93 0x88; of
  // 0x122 just the low byte 0x22 is sent; 0xA0 is layer 2 in the top two bits plus the sync bit
  // 0x20.
  EXPECT_EQ((Bytes{0x90, 0xE0, 0x80 | (5000 >> 8), 5000 & 0xFF, 0x22, 0xA0}),
            Bytes(packets[0].begin(), packets[0].begin() + 6));

  // No room for payload behind the descriptor.
  Bytes frame(10);
  vp8 = NoFields();
  vp8.pictureId = 1;
  // The first byte, the extension byte and a one-byte picture id take up all 3 bytes, so
  // NextPacket has to fail rather than return an empty packet.
  RtpFormatVp8 packetizer(frame.data(), frame.size(), vp8, 3);
  Bytes buffer(3);
  size_t bytes = 0;
  bool last = false;
  EXPECT_EQ(-1, packetizer.NextPacket(buffer.data(), &bytes, &last));
}

TEST(ParseVp8PayloadDescriptor, Fields) {
  // The descriptor is six bytes long. 0x80 0x05 is picture id 5 in the two-byte form, 0x60 is
  // temporal layer 1 with the sync bit, and the last two bytes are payload.
  const Bytes packet = {0x90, 0xE0, 0x80, 0x05, 0x22, 0x60, 0x01, 0x02};
  RtpDepacketizer::ParsedPayload parsed;
  ASSERT_TRUE(ParseVp8PayloadDescriptor(packet.data(), packet.size(), &parsed));
  const RTPVideoHeaderVP8& vp8 = parsed.type.Video.codecHeader.VP8;
  EXPECT_EQ(5, vp8.pictureId);
  EXPECT_EQ(0x22, vp8.tl0PicIdx);
  EXPECT_EQ(1, vp8.temporalIdx);
  EXPECT_TRUE(vp8.layerSync);
  // No key index was announced, so the field holds -1 as its unset value.
  EXPECT_EQ(-1, vp8.keyIdx);
  EXPECT_EQ(2u, parsed.payload_length);
  EXPECT_EQ(kVideoFrameDelta, parsed.frame_type);  // frame tag bit 0 set

  // The key frame case has a two-byte descriptor, 0x90 0x00, which leaves 8 bytes of frame data;
  // its even first byte marks a key frame, which needs 10.
  const std::vector<Bytes> refused = {
      {0x19, 0x00},                  // partition id 9
      {0x90, 0xE0, 0x80, 0x05, 0x22, 0x60},  // nothing behind the descriptor
      {0x80, 0x80, 0x85},           // 15-bit picture id cut short
      {0x90, 0x00, 0x00, 0x00, 0x9D, 0x01, 0x2A, 0x80, 0x02, 0xE0},  // key frame header shorter than 10 bytes
  };
  for (const Bytes& bad : refused) {
    EXPECT_FALSE(ParseVp8PayloadDescriptor(bad.data(), bad.size(), &parsed)) << bad.size();
  }
  // A one-byte descriptor and the 10-byte key frame header: three tag bytes, the start code 9D 01
  // 2A, then width and height in little-endian order, 0x0280 = 640 and 0x01E0 = 480.
  const Bytes key = {0x10, 0x00, 0x00, 0x00, 0x9D, 0x01, 0x2A, 0x80, 0x02, 0xE0, 0x01};
  ASSERT_TRUE(ParseVp8PayloadDescriptor(key.data(), key.size(), &parsed));
  EXPECT_EQ(kVideoFrameKey, parsed.frame_type);
  EXPECT_TRUE(parsed.type.Video.isFirstPacket);
  EXPECT_EQ(640, parsed.type.Video.width);
  EXPECT_EQ(480, parsed.type.Video.height);
}


// Lays the partitions end to end, so each offset is the sum of the sizes before it: 300, 300, 900
// start at 0, 300 and 600.
void PartitionLayout(const std::vector<size_t>& sizes, RTPFragmentationHeader* fragmentation) {
  fragmentation->VerifyAndAllocateFragmentationHeader(static_cast<uint16_t>(sizes.size()));
  size_t offset = 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    fragmentation->fragmentationOffset[i] = offset;
    fragmentation->fragmentationLength[i] = sizes[i];
    offset += sizes[i];
  }
}

// A configuration names the packet for each partition. For 300, 300, 900 the first two share a
// packet, giving 600 and 900; joining the last two instead would give 300 and 1200, a wider
// spread.
TEST(Vp8PartitionAggregator, FindsTheEvenestPacking) {
  const struct {
    std::vector<size_t> sizes;
    int max_size;
    Vp8PartitionAggregator::ConfigVec expected;
  } cases[] = {{{300, 300, 900}, 1200, {0, 0, 1}}, {{100, 200, 300, 400}, 500, {0, 0, 1, 2}}};
  for (const auto& c : cases) {
    RTPFragmentationHeader fragmentation;
    PartitionLayout(c.sizes, &fragmentation);
    // The partition range is inclusive, hence the size less one.
    Vp8PartitionAggregator aggregator(fragmentation, 0, c.sizes.size() - 1);
    const Vp8PartitionAggregator::ConfigVec config = aggregator.FindOptimalConfiguration(c.max_size, 1);
    EXPECT_EQ(c.expected, config);
    int min_size = -1, max_size = -1;
    aggregator.CalcMinMax(config, &min_size, &max_size);
    if (c.max_size == 1200) {
      EXPECT_EQ(600, min_size);
      EXPECT_EQ(900, max_size);
    }
  }
  // Fragments of a large partition come close to the aggregates' sizes.
  EXPECT_EQ(3, Vp8PartitionAggregator::CalcNumberOfFragments(2500, 1000, 1, -1, -1));
  // Without aggregates (-1, -1), 2500 bytes take three fragments. With aggregates of 600 to 700
  // bytes, three fragments of about 834 would stand out, while four of 625 fall inside the range.
  EXPECT_EQ(4, Vp8PartitionAggregator::CalcNumberOfFragments(2500, 1000, 1, 600, 700));
}

// One VP8 frame as the encoder gives it with output partitions: the bytes and their layout.
struct PartitionedFrame {
  // The partitions joined in the order the encoder gave them.
  std::vector<uint8_t> bytes;
  // Sizes, not offsets; they add up to the length of bytes.
  std::vector<size_t> partitions;
  bool key = false;
};

// Encodes synthetic pictures with libvpx and collects each frame's partitions. The EXPECT checks
// do not stop the function, so the caller has to check the number of frames.
std::vector<PartitionedFrame> EncodePartitionedVp8(int count) {
  const int width = 320, height = 180;
  vpx_codec_enc_cfg_t cfg;
  EXPECT_EQ(VPX_CODEC_OK, vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &cfg, 0));
  cfg.g_w = width;
  cfg.g_h = height;
  cfg.g_timebase.num = 1;
  cfg.g_timebase.den = 30;
  cfg.rc_target_bitrate = 400;
  cfg.g_error_resilient = 1;
  // Without look-ahead the encoder does not hold pictures back, so the loop can collect a frame
  // right after its encode call.
  cfg.g_lag_in_frames = 0;
  cfg.g_threads = 1;
  // Key frames are at most this far apart, so 20 pictures hold more than one.
  cfg.kf_max_dist = 10;
  vpx_codec_ctx_t codec;
  // With this flag the encoder returns one packet for each partition instead of one for the frame.
  EXPECT_EQ(VPX_CODEC_OK, vpx_codec_enc_init(&codec, vpx_codec_vp8_cx(), &cfg,
                                             VPX_CODEC_USE_OUTPUT_PARTITION));
  // Four token partitions and the first partition make the five that the test asserts.
  EXPECT_EQ(VPX_CODEC_OK, vpx_codec_control(&codec, VP8E_SET_TOKEN_PARTITIONS,
                                            static_cast<int>(VP8_FOUR_TOKENPARTITION)));
  vpx_image_t image;
  vpx_img_alloc(&image, VPX_IMG_FMT_I420, width, height, 1);
  std::vector<PartitionedFrame> frames;
  for (int i = 0; i < count; ++i) {
    test::FillSyntheticPicture(i, width, height, image.planes[0], image.stride[0], image.planes[1],
                               image.stride[1], image.planes[2], image.stride[2]);
    EXPECT_EQ(VPX_CODEC_OK, vpx_codec_encode(&codec, &image, i, 1, 0, VPX_DL_REALTIME));
    PartitionedFrame frame;
    // Must be null at the start of each frame's collection; libvpx advances it from packet to
    // packet.
    vpx_codec_iter_t iter = nullptr;
    while (const vpx_codec_cx_pkt_t* pkt = vpx_codec_get_cx_data(&codec, &iter)) {
      if (pkt->kind != VPX_CODEC_CX_FRAME_PKT) continue;
      const uint8_t* data = static_cast<const uint8_t*>(pkt->data.frame.buf);
      // Copied at once, because the encoder's buffer is good only until the next call on the
      // codec.
      frame.bytes.insert(frame.bytes.end(), data, data + pkt->data.frame.sz);
      frame.partitions.push_back(pkt->data.frame.sz);
      frame.key = frame.key || (pkt->data.frame.flags & VPX_FRAME_IS_KEY) != 0;
      // The fragment flag is set while more partitions of the frame follow. Its absence closes the
      // frame, which is stored before a new one is begun.
      if ((pkt->data.frame.flags & VPX_FRAME_IS_FRAGMENT) == 0) {
        frames.push_back(frame);
        frame = PartitionedFrame();
      }
    }
  }
  vpx_img_free(&image);
  vpx_codec_destroy(&codec);
  return frames;
}

// Frames with the first partition and 4 token partitions, cut along them in the strict and the
// aggregate mode, come back byte-exact through the receiver's descriptor parse.
TEST(RtpFormatVp8, PartitionedLibvpxFramesReassembleInStrictAndAggregateModes) {
  const std::vector<PartitionedFrame> frames = EncodePartitionedVp8(20);
  ASSERT_EQ(20u, frames.size());
  for (VP8PacketizerMode mode : {kStrict, kAggregate}) {
    int aggregated_packets = 0;
    for (size_t f = 0; f < frames.size(); ++f) {
      const PartitionedFrame& frame = frames[f];
      ASSERT_EQ(5u, frame.partitions.size()) << f;
      RTPFragmentationHeader fragmentation;
      PartitionLayout(frame.partitions, &fragmentation);
      std::vector<size_t> partition_end;
      size_t end = 0;
      // Running ends: partition p covers the bytes from the end of p - 1 up to its own end. For
      // sizes 300 and 500 the ends are 300 and 800.
      for (size_t size : frame.partitions) partition_end.push_back(end += size);
      RTPVideoHeaderVP8 vp8 = NoFields();
      // Ids from 200 up need the two-byte form, so the descriptor is 4 bytes and leaves 696 of the
      // 700 for payload.
      vp8.pictureId = static_cast<int16_t>(200 + f);
      const size_t max_payload = 700;
      RtpFormatVp8 packetizer(frame.bytes.data(), frame.bytes.size(), vp8, max_payload,
                              fragmentation, mode);
      Bytes buffer(max_payload);
      Bytes joined;
      size_t bytes = 0;
      bool last = false;
      bool first = true;
      while (!last) {
        // Returns the partition in which the packet starts, or a negative value on failure. The
        // assertion keeps a failure from looping forever.
        const int partition = packetizer.NextPacket(buffer.data(), &bytes, &last);
        ASSERT_GE(partition, 0);
        ASSERT_LE(bytes, max_payload);
        RtpDepacketizer::ParsedPayload parsed;
        ASSERT_TRUE(ParseVp8PayloadDescriptor(buffer.data(), bytes, &parsed)) << f;
        const RTPVideoHeaderVP8& header = parsed.type.Video.codecHeader.VP8;
        EXPECT_EQ(partition, header.partitionId);
        EXPECT_EQ(200 + static_cast<int>(f), header.pictureId);
        EXPECT_EQ(first, parsed.type.Video.isFirstPacket);
        // The frame tag that tells key from delta is at the start of the frame, so later packets
        // cannot be checked for it.
        if (first) EXPECT_EQ(frame.key ? kVideoFrameKey : kVideoFrameDelta, parsed.frame_type);
        // The packet starts inside the partition it names.
        const size_t start = joined.size();
        // The bytes joined so far give the packet's position in the frame, which is how its
        // partition id is checked without trusting the packetizer.
        EXPECT_LT(start, partition_end[partition]);
        EXPECT_GE(start, partition == 0 ? 0 : partition_end[partition - 1]);
        const size_t packet_end = start + parsed.payload_length;
        if (mode == kStrict) {
          // Never across a partition boundary.
          EXPECT_LE(packet_end, partition_end[partition]) << f;
        } else if (packet_end > partition_end[partition]) {
          // In aggregate mode a packet may run past the end of the partition it starts in. These
          // are counted, not refused.
          ++aggregated_packets;
        }
        joined.insert(joined.end(), parsed.payload, parsed.payload + parsed.payload_length);
        first = false;
      }
      EXPECT_EQ(frame.bytes, joined) << f;
    }
    // Without this the aggregate round would also pass if no partitions were ever combined.
    if (mode == kAggregate) EXPECT_GT(aggregated_packets, 0);
  }
}

}  // namespace
}  // namespace TavroRTC
