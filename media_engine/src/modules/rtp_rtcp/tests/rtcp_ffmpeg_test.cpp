// Real sender reports: the RTCP that FFmpeg's RTP muxer writes while it sends an x264 stream
// parses to the muxer's SSRC and to the packet and octet counts of what it had sent.
#include <gtest/gtest.h>

#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "modules/rtp_rtcp/source/rtcp_utility.h"
#include "test_support/x264_clip.h"

namespace TavroRTC {
namespace {

struct MuxedPackets {
  std::vector<std::vector<uint8_t>> packets;
};

// The bytes are copied because the I/O context reuses its buffer once the callback returns.
// Returning size reports the whole packet as written; a negative value would count as an error.
int KeepMuxedPacket(void* opaque, const uint8_t* buf, int size) {
  static_cast<MuxedPackets*>(opaque)->packets.emplace_back(buf, buf + size);
  return size;
}
#if LIBAVFORMAT_VERSION_MAJOR >= 61
// From libavformat 61 on, the write callback takes a const buffer, so each branch declares the
// signature that avio_alloc_context expects.
int KeepMuxedPacketIo(void* opaque, const uint8_t* buf, int size) {
  return KeepMuxedPacket(opaque, buf, size);
}
#else
int KeepMuxedPacketIo(void* opaque, uint8_t* buf, int size) {
  return KeepMuxedPacket(opaque, buf, size);
}
#endif

TEST(RTCPParserFfmpeg, SenderReportsOfTheRtpMuxerParseToItsCounts) {
  test::X264Config config;
  config.width = 320;
  config.height = 240;
  const std::vector<test::EncodedUnit> units = test::EncodeClip(config, 60);
  ASSERT_FALSE(units.empty());

  MuxedPackets muxed;
  AVFormatContext* oc = nullptr;
  ASSERT_GE(avformat_alloc_output_context2(&oc, nullptr, "rtp", nullptr), 0);
  const int kIoBuffer = 1500;
  uint8_t* io_buffer = static_cast<uint8_t*>(av_malloc(kIoBuffer));
  oc->pb = avio_alloc_context(io_buffer, kIoBuffer, 1, &muxed, nullptr, KeepMuxedPacketIo, nullptr);
  // 1200 stays below the 1500-byte I/O buffer, so a full packet fits in it and reaches the
  // callback in one piece.
  oc->pb->max_packet_size = 1200;
  oc->packet_size = 1200;
  AVStream* st = avformat_new_stream(oc, nullptr);
  st->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
  st->codecpar->codec_id = AV_CODEC_ID_H264;
  st->codecpar->width = config.width;
  st->codecpar->height = config.height;
  st->time_base = AVRational{1, 90000};
  AVDictionary* options = nullptr;
  av_dict_set(&options, "rtpflags", "send_bye", 0);  // the trailer then reports the totals
  ASSERT_GE(avformat_write_header(oc, &options), 0);
  av_dict_free(&options);
  AVPacket* pkt = av_packet_alloc();
  for (size_t i = 0; i < units.size(); ++i) {
    // The packet has no AVBufferRef and just borrows the bytes, so av_packet_free leaves them to
    // units.
    pkt->data = const_cast<uint8_t*>(units[i].bytes.data());
    pkt->size = static_cast<int>(units[i].bytes.size());
    pkt->stream_index = 0;
    pkt->pts = pkt->dts = static_cast<int64_t>(i) * 3000;
    ASSERT_GE(av_write_frame(oc, pkt), 0);
  }
  av_write_trailer(oc);  // a last sender report with a BYE
  av_packet_free(&pkt);
  // The buffer is freed through the context because libavformat may have replaced io_buffer;
  // avio_context_free does not release it.
  av_freep(&oc->pb->buffer);
  avio_context_free(&oc->pb);
  avformat_free_context(oc);

  uint32_t rtp_packets = 0, rtp_octets = 0, rtp_ssrc = 0;
  int reports = 0;
  for (const std::vector<uint8_t>& packet : muxed.packets) {
    ASSERT_GE(packet.size(), 8u);
    // The second byte tells RTCP from RTP: an RTP packet has its marker bit and payload type
    // there, and dynamic type 96 gives 96 or, with the marker, 224.
    if (packet[1] >= 200 && packet[1] <= 204) {
      RTCPUtility::RTCPParserV2 parser(packet.data(), packet.size(), false);
      ASSERT_TRUE(parser.IsValid());
      ASSERT_EQ(RTCPUtility::kRtcpSrCode, parser.Begin());
      const auto& sr = parser.Packet().SR;
      // A report covers what was sent before it, so it is compared with the running totals. The
      // first one comes before any RTP packet: both counts are 0 and the SSRC is not known yet.
      EXPECT_EQ(rtp_packets, sr.SenderPacketCount);
      EXPECT_EQ(rtp_octets, sr.SenderOctetCount);
      if (rtp_packets != 0) EXPECT_EQ(rtp_ssrc, sr.SenderSSRC);
      ++reports;
      continue;
    }
    ASSERT_GE(packet.size(), 12u);
    rtp_ssrc = (packet[8] << 24) | (packet[9] << 16) | (packet[10] << 8) | packet[11];
    ++rtp_packets;
    // The sender octet count covers payload alone, so the 12-byte RTP header is taken off.
    rtp_octets += static_cast<uint32_t>(packet.size() - 12);
  }
  EXPECT_GE(reports, 2);  // the first one and the one at the end
  EXPECT_GT(rtp_packets, 60u);
}

}  // namespace
}  // namespace TavroRTC
