// The RTP receive road: the first input byte picks the RTP header parser (with extensions
// bound), the H.264 payload depacketiser, the VP8 descriptor parse, the SPS size reader, or
// the whole road of the video engine's standard mode (parser, receive statistics, payload
// registry, ULPFEC/RED receiver, RTP receiver) over a sequence of packets, each written as
// a 16-bit big-endian length and its bytes. The rest is the input.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "modules/rtp_rtcp/interface/fec_receiver.h"
#include "modules/rtp_rtcp/interface/receive_statistics.h"
#include "modules/rtp_rtcp/interface/rtp_header_parser.h"
#include "modules/rtp_rtcp/interface/rtp_payload_registry.h"
#include "modules/rtp_rtcp/interface/rtp_receiver.h"
#include "modules/rtp_rtcp/source/forward_error_correction.h"
#include "modules/rtp_rtcp/source/producer_fec.h"
#include "modules/rtp_rtcp/source/rtp_format_h264.h"
#include "modules/rtp_rtcp/source/rtp_format_vp8.h"
#include "modules/rtp_rtcp/source/rtp_utility.h"
#include "system_wrappers/interface/bitbuffer.h"
#include "system_wrappers/interface/clock.h"

namespace {

using namespace TavroRTC;

// The Road constructor registers these numbers and the seeds stamp them on their packets, so
// changing one here keeps both sides in step. Written as a literal elsewhere, a seed could end in
// Deliver at the payload lookup.
const uint8_t kH264Type = 107;
const uint8_t kVp8Type = 100;
const uint8_t kRedType = 116;
const uint8_t kUlpfecType = 117;

// A do-nothing sink that reads every delivered byte, so that a range past a buffer shows.
class ReadingSink : public RtpData, public RtpFeedback {
 public:
  int32_t OnPayloadData(const uint8_t* payload, uint16_t length, const TavroRtcRTPHeader*) override {
    // Adding to a member gives each read a use. The counter has the same 16-bit type as length and
    // stops below it, so 65535 bytes still end the loop.
    for (uint16_t i = 0; i < length; ++i) checksum_ += payload[i];
    return 0;
  }
  // Defined after Road, because the body uses its members and Road is only forward-declared here.
  bool OnRecovered(const uint8_t* packet, int length) override;
  int32_t OnDecoderInit(int32_t, int8_t, const char[kRtpPayloadNameSize], int, uint8_t, uint32_t) override {
    return 0;
  }
  void OnSsrcChanged(int32_t, uint32_t) override {}
  void OnCsrcChanged(int32_t, uint32_t, bool) override {}
  void OnResetStatistics(uint32_t) override {}

  // Not owned: the Road that contains this sink sets it in its constructor. OnRecovered
  // dereferences it, so a sink used for FEC must have it set.
  struct Road* road = nullptr;
  uint32_t checksum_ = 0;
};

// The video engine's standard receive road for one stream.
struct Road {
  // Members are initialised in declaration order, so the clock exists before statistics takes its
  // address.
  Road()
      : clock(1000000),
        parser(RtpHeaderParser::Create()),
        registry(0, RTPPayloadStrategy::CreateStrategy(false)),
        statistics(ReceiveStatistics::Create(&clock)) {
    sink.road = this;
    // The sink serves as both data and feedback callback. The receiver gets the same registry that
    // Receive and Deliver query, so the types registered through it below can be found there.
    receiver.reset(RtpReceiver::CreateVideoReceiver(0, &clock, &sink, &sink, &registry));
    fec.reset(FecReceiver::Create(0, &sink));
    // The identifiers 1 to 4 are what a packet's extension elements must carry to be recognised.
    // The first seed uses 1, 4 and 3.
    parser->RegisterExtension(kRtpExtensionTransmissionTimeOffset, 1);
    parser->RegisterExtension(kRtpExtensionAudioLevel, 2);
    parser->RegisterExtension(kRtpExtensionAbsoluteSendTime, 3);
    parser->RegisterExtension(kRtpExtensionVideoRotation, 4);
    receiver->RegisterReceivePayload("H264", kH264Type, 90000, 0, 0);
    receiver->RegisterReceivePayload("VP8", kVp8Type, 90000, 0, 0);
    receiver->RegisterReceivePayload("red", kRedType, 90000, 0, 0);
    receiver->RegisterReceivePayload("ulpfec", kUlpfecType, 90000, 0, 0);
  }

  // Parses one packet, updates the statistics and hands it to Deliver. A false result means that a
  // stage refused the packet, and the fuzz loop carries on regardless.
  bool Receive(const uint8_t* packet, size_t length) {
    RTPHeader header;
    if (!parser->Parse(packet, static_cast<int>(length), &header)) return false;
    header.payloadClockRate = 90000;
    StreamStatistician* statistician = statistics->Statistician(header.ssrc);
    // Asked before AddPacket, which records this very sequence number and would change the answer.
    // A source with no statistician yet, as on its first packet, counts as in order.
    const bool in_order = statistician == nullptr || statistician->InOrder(header.sequenceNumber);
    const bool retransmitted =
        statistician != nullptr && !in_order && statistician->IsRetransmitOfOldPacket(header, 0);
    statistics->AddPacket(header, length, retransmitted);
    registry.SetIncomingPayloadType(header);
    // Each parsed packet arrives 1 ms after the one before. Packets rebuilt by FEC skip this step
    // and share the time of the packet that released them.
    clock.AdvanceMs(1);
    return Deliver(packet, length, header, in_order);
  }

  // Shared by packets from the input and packets coming out of FEC. A RED packet goes to the FEC
  // receiver, whose callback OnRecovered enters this method again with the inner packet; other
  // registered types go straight to the RTP receiver.
  bool Deliver(const uint8_t* packet, size_t length, const RTPHeader& header, bool in_order) {
    if (registry.IsRed(header)) {
      // RED wraps media and FEC blocks alike, so the receiver must be told which inner type number
      // means ULPFEC.
      if (fec->AddReceivedRedPacket(header, packet, static_cast<int>(length), kUlpfecType) != 0) {
        return false;
      }
      return fec->ProcessReceivedFec() == 0;
    }
    PayloadUnion specifics;
    if (!registry.PayloadSpecifics(header.payloadType, &specifics)) return false;
    // Both subtractions below are unsigned: a 20-byte header in a 12-byte packet would otherwise
    // wrap to a huge payload length.
    if (header.headerLength > length) return false;
    return receiver->IncomingRtpPacket(header, packet + header.headerLength,
                                       static_cast<int>(length - header.headerLength), specifics,
                                       in_order, clock.NowMs(), format_version);
  }

  // The clock, the sink and the registry stand before the objects that keep pointers to them.
  // Members are destroyed in reverse order, so those users go first.
  ManualClock clock;
  ReadingSink sink;
  std::unique_ptr<RtpHeaderParser> parser;
  RTPPayloadRegistry registry;
  std::unique_ptr<ReceiveStatistics> statistics;
  std::unique_ptr<RtpReceiver> receiver;
  std::unique_ptr<FecReceiver> fec;
  // Set by the fuzz loop before each Receive and passed through to the RTP receiver. Packets
  // recovered during that call use the same value.
  uint8_t format_version = 10;
};

bool ReadingSink::OnRecovered(const uint8_t* packet, int length) {
  // A rebuilt packet fits a packet buffer.
  if (length < 0 || static_cast<size_t>(length) > ForwardErrorCorrection::kMaxPacketLength) {
    __builtin_trap();
  }
  RTPHeader header;
  // The rebuilt packet has an RTP header of its own, so it is parsed afresh instead of taking over
  // the fields of the RED packet.
  if (!road->parser->Parse(packet, length, &header)) return false;
  header.payloadClockRate = 90000;
  // Rebuilt packets bypass the statistics, so no order is known for them and they are passed as in
  // order.
  return road->Deliver(packet, static_cast<size_t>(length), header, true);
}

// Writes the framing that case 4 of the fuzz entry reads back. A packet of 300 bytes gets the
// prefix 0x01 0x2C; sizes must stay within 65535, as only 16 bits are kept.
std::string Framed(const std::vector<std::vector<uint8_t>>& packets) {
  std::string out;
  for (const std::vector<uint8_t>& packet : packets) {
    out.push_back(static_cast<char>(packet.size() >> 8));
    out.push_back(static_cast<char>(packet.size()));
    out.append(packet.begin(), packet.end());
  }
  return out;
}

std::vector<uint8_t> RtpPacket(uint8_t type, bool marker, uint16_t seq, uint32_t timestamp,
                               const std::vector<uint8_t>& payload) {
  // A 12-byte header: version 2, no extension, no CSRCs, SSRC 0x12345678. The marker is the top
  // bit of the second byte, so type 107 (0x6B) becomes 0xEB. The zeros are filled in below.
  std::vector<uint8_t> packet = {0x80, static_cast<uint8_t>(type | (marker ? 0x80 : 0)), 0, 0,
                                 0, 0, 0, 0, 0x12, 0x34, 0x56, 0x78};
  RtpUtility::AssignUWord16ToBuffer(&packet[2], seq);
  RtpUtility::AssignUWord32ToBuffer(&packet[4], timestamp);
  packet.insert(packet.end(), payload.begin(), payload.end());
  return packet;
}

}  // namespace

// Seeds: a header with extension elements, H.264 payloads of each packet kind, a VP8 key
// frame descriptor, a 1280x720 SPS, and a short RED/ULPFEC stream of H.264 with one loss.
std::vector<std::string> tavroFuzzSeeds() {
  std::vector<std::string> seeds;
  std::vector<uint8_t> header = RtpPacket(kH264Type, true, 7, 9000, {});
  // Sets the extension bit, turning 0x80 into 0x90; without it the bytes added next would count as
  // payload.
  header[0] |= 0x10;
  // 0xBEDE announces one-byte element headers and 0x0003 three words, that is 12 bytes. They hold
  // 0x12 (id 1, 3 bytes), 0x40 (id 4, 1 byte), a padding zero, 0x32 (id 3, 3 bytes) and another
  // padding zero. The last two bytes, 0x41 0x01, are payload.
  header.insert(header.end(), {0xBE, 0xDE, 0x00, 0x03, 0x12, 0x80, 0x00, 0x01, 0x40, 0x03, 0x00,
                               0x32, 0x01, 0x02, 0x03, 0x00, 0x41, 0x01});
  seeds.push_back(std::string(1, '\0') + std::string(header.begin(), header.end()));
  // The low five bits of the first byte give the kind: 0x78 is 24, 0x7C is 28, 0x41 is 1. In the
  // STAP-A each unit follows a 16-bit size, here 2 and 2.
  const std::vector<std::vector<uint8_t>> h264 = {
      {0x78, 0x00, 0x02, 0x67, 0x42, 0x00, 0x02, 0x68, 0xCE},  // STAP-A
      {0x7C, 0x85, 0xAA, 0xBB},                                // FU-A start of an IDR
      {0x41, 0x9A, 0x01}};                                     // single NAL unit
  for (const std::vector<uint8_t>& payload : h264) {
    seeds.push_back(std::string(1, '\1') + std::string(payload.begin(), payload.end()));
  }
  // 0x90 says that extensions follow and 0xE0 which ones: the picture id 0x80 0x05 (15-bit form,
  // value 5), 0x22, then 0x60 for the temporal layer. After these six bytes comes the frame: a
  // three-byte tag, the start code 9D 01 2A, and 640 x 480 in little-endian order.
  const std::vector<uint8_t> vp8 = {0x90, 0xE0, 0x80, 0x05, 0x22, 0x60, 0x00, 0x00, 0x00, 0x9D, 0x01,
                                    0x2A, 0x80, 0x02, 0xE0, 0x01};
  seeds.push_back(std::string(1, '\2') + std::string(vp8.begin(), vp8.end()));
  // A high-profile SPS of 1280x720 (80 x 45 macroblocks), behind its NAL header.
  uint8_t sps[32] = {};
  // The bytes given to SpsSizeReader begin with profile_idc; nothing is written before it.
  BitWriter writer(sps, sizeof(sps));
  writer.PutUInt8(100);  // profile_idc
  writer.PutUInt8(0);
  writer.PutUInt8(31);
  for (uint32_t value : {0u, 1u, 0u, 0u}) writer.PutExponentialGolomb(value);  // id, chroma, depths
  writer.PutBits(0, 2);  // transform bypass, no scaling matrix
  for (uint32_t value : {0u, 0u, 2u, 1u}) writer.PutExponentialGolomb(value);  // frame num, POC, refs
  writer.PutBits(0, 1);
  // The field holds the count less one: 79 stands for 80 macroblock columns, 80 * 16 = 1280
  // pixels.
  writer.PutExponentialGolomb(79);
  writer.PutExponentialGolomb(44);
  writer.PutBits(0x6, 4);  // frame_mbs_only, direct_8x8, no cropping, no VUI
  writer.PutBits(1, 1);    // stop bit
  size_t sps_bytes = 0, sps_bits = 0;
  writer.CurrentOffset(&sps_bytes, &sps_bits);
  // A partly filled last byte counts as a whole one. The fields above take 70 bits, which is 8
  // bytes and 6 bits, so 9 bytes are kept.
  seeds.push_back(std::string(1, '\3') +
                  std::string(reinterpret_cast<const char*>(sps), sps_bytes + (sps_bits ? 1 : 0)));

  ForwardErrorCorrection fec(0);
  ProducerFec producer(&fec);
  FecProtectionParams params;
  params.fec_rate = 128;
  params.max_fec_frames = 1;
  producer.SetFecParameters(&params, 0);
  std::vector<std::vector<uint8_t>> road;
  // Starts close to the wrap: if frame 0 yields one FEC packet, the media of frame 1 are numbered
  // 65534, 65535 and 0.
  uint16_t seq = 65530;
  for (int frame = 0; frame < 2; ++frame) {
    for (int i = 0; i < 3; ++i) {
      std::vector<uint8_t> payload = {static_cast<uint8_t>(i == 0 ? 0x65 : 0x41)};
      // Payloads of 41, 51 and 61 bytes with differing contents, so FEC has to recover the length
      // as well as the bytes.
      for (int k = 0; k < 40 + 10 * i; ++k) payload.push_back(static_cast<uint8_t>(k * 13 + frame));
      const std::vector<uint8_t> media = RtpPacket(kH264Type, i == 2, seq, 3000 * frame, payload);
      std::unique_ptr<RedPacket> red(producer.BuildRedPacket(media.data(), payload.size(), 12, kRedType));
      // The middle packet of frame 1 is left out of the stream but still goes into the FEC below
      // and still uses up a number. The receiver sees a gap that the FEC packets cover.
      if (!(frame == 1 && i == 1)) road.emplace_back(red->data(), red->data() + red->length());
      producer.AddRtpPacketAndGenerateFec(media.data(), payload.size(), 12);
      ++seq;
    }
    // FEC packets take the numbers after the frame's media, and seq moves on with them so the next
    // frame follows without a clash. The caller owns the packets and deletes them.
    for (RedPacket* red : producer.GetFecPackets(kRedType, kUlpfecType, seq, 12)) {
      road.emplace_back(red->data(), red->data() + red->length());
      ++seq;
      delete red;
    }
  }
  seeds.push_back(std::string(1, '\4') + Framed(road));
  return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One selector byte leaves at most 65535 bytes, so the casts of lengths to int below lose
  // nothing.
  if (size < 1 || size > 65536) return 0;
  // An exactly sized, writable copy: the depacketiser rebuilds a NAL header in place.
  std::unique_ptr<uint8_t[]> input(new uint8_t[size - 1 > 0 ? size - 1 : 1]);
  memcpy(input.get(), data + 1, size - 1);
  const size_t length = size - 1;
  switch (data[0] % 5) {
    case 0: {
      // Built once, kept for the whole run and shared by all inputs, unlike the Road of case 4.
      static RtpHeaderParser* parser = [] {
        RtpHeaderParser* p = RtpHeaderParser::Create();
        p->RegisterExtension(kRtpExtensionTransmissionTimeOffset, 1);
        p->RegisterExtension(kRtpExtensionAudioLevel, 2);
        p->RegisterExtension(kRtpExtensionAbsoluteSendTime, 3);
        p->RegisterExtension(kRtpExtensionVideoRotation, 4);
        return p;
      }();
      RTPHeader header;
      if (parser->Parse(input.get(), static_cast<int>(length), &header)) {
        // A valid header lies within the packet, padding within the payload.
        if (header.headerLength > length || header.paddingLength > length - header.headerLength) {
          __builtin_trap();
        }
      }
      break;
    }
    case 1: {
      RtpDepacketizerH264 depacketizer;
      RtpDepacketizer::ParsedPayload parsed;
      if (depacketizer.Parse(&parsed, input.get(), length)) {
        if (parsed.payload < input.get() || parsed.payload + parsed.payload_length > input.get() + length) {
          __builtin_trap();
        }
      }
      break;
    }
    case 2: {
      RtpDepacketizer::ParsedPayload parsed;
      if (ParseVp8PayloadDescriptor(input.get(), length, &parsed)) {
        // Only the front is stripped, so the payload must end exactly where the input ends. For
        // the seed, 6 of 16 bytes go and 10 remain.
        if (parsed.payload + parsed.payload_length != input.get() + length) __builtin_trap();
      }
      break;
    }
    case 3: {
      SpsSizeReader reader(input.get(), length);
      // Any result will do; this case only exercises the reads over an exactly sized buffer.
      reader.Read();
      break;
    }
    case 4: {
      // A fresh Road for each input, so that no statistics or FEC state carry over and a failing
      // input repeats by itself.
      Road road;
      size_t position = 0;
      // Position never passes length, so the subtraction below cannot wrap. With 00 02 AA BB CC,
      // one packet of two bytes is read, position becomes 4, and the lone last byte is ignored.
      while (position + 2 <= length) {
        const size_t packet_length = (input[position] << 8) | input[position + 1];
        position += 2;
        if (packet_length > length - position) break;
        // Each packet in a buffer of its own size.
        std::unique_ptr<uint8_t[]> packet(new uint8_t[packet_length > 0 ? packet_length : 1]);
        memcpy(packet.get(), input.get() + position, packet_length);
        // The parity of the length makes the choice, so no input byte is spent on it.
        road.format_version = (packet_length & 1) ? 1 : 10;
        road.Receive(packet.get(), packet_length);
        position += packet_length;
      }
      break;
    }
  }
  return 0;
}
