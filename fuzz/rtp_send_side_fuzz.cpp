// The RTP send side's readers of outside input. The first byte picks:
//   0: the audio receive road (RtpReceiver::CreateAudioReceiver over an audio payload registry)
//      over a sequence of packets, each a 16-bit little-endian length and its bytes: telephone
//      events, comfort noise, RED with one block, speech;
//   1: NACK lists against a filled history: a video RTP sender stores packets of the sizes the
//      input names, then takes NACK lists (count, RTT, numbers) and pacer calls from it. Every
//      packet resent must equal the one first sent.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "modules/rtp_rtcp/interface/rtp_header_parser.h"
#include "modules/rtp_rtcp/interface/rtp_payload_registry.h"
#include "modules/rtp_rtcp/interface/rtp_receiver.h"
#include "modules/rtp_rtcp/interface/rtp_sender_transport.h"
#include "modules/rtp_rtcp/source/rtp_sender.h"
#include "modules/rtp_rtcp/source/rtp_sender_video.h"
#include "system_wrappers/interface/clock.h"

namespace {

using namespace TavroRTC;

// RTP payload types have seven bits, so each fits an int8_t, up to 127. AudioRoad registers the
// first four and the video sender uses the last; the seeds are built with the same constants.
const int8_t kSendFuzzPcmu = 0;
const int8_t kSendFuzzCn = 13;
const int8_t kSendFuzzEvent = 106;
const int8_t kSendFuzzRed = 127;
const int8_t kSendFuzzVideo = 96;

class AudioReadingSink : public RtpData, public RtpFeedback {
 public:
  int32_t OnPayloadData(const uint8_t* payload, uint16_t length, const TavroRtcRTPHeader*) override {
    for (uint16_t i = 0; i < length; ++i) checksum += payload[i];
    return 0;
  }
  // The audio road sets up no FEC receiver, so there is nothing to take back here.
  bool OnRecovered(const uint8_t*, int) override { return false; }
  int32_t OnDecoderInit(int32_t, int8_t, const char[kRtpPayloadNameSize], int, uint8_t, uint32_t) override {
    return 0;
  }
  void OnSsrcChanged(int32_t, uint32_t) override {}
  void OnCsrcChanged(int32_t, uint32_t, bool) override {}
  void OnResetStatistics(uint32_t) override {}
  uint32_t checksum = 0;
};

// Feeds packets to one receiver until the reader is empty. Each pass first takes a length from the
// input, so a skipped packet still moves the reader forward and the loop ends.
void AudioRoad(tavro::fuzz::input_reader* in) {
  ManualClock clock(1000000);
  AudioReadingSink sink;
  // The argument true selects the audio strategy, to match CreateAudioReceiver. The registry,
  // clock and sink are declared before the receiver that points to them and so outlive it.
  RTPPayloadRegistry registry(0, RTPPayloadStrategy::CreateStrategy(true));
  std::unique_ptr<RtpReceiver> receiver(
      RtpReceiver::CreateAudioReceiver(0, &clock, nullptr, &sink, &sink, &registry));
  receiver->RegisterReceivePayload("PCMU", kSendFuzzPcmu, 8000, 1, 64000);
  receiver->RegisterReceivePayload("CN", kSendFuzzCn, 8000, 1, 0);
  receiver->RegisterReceivePayload("telephone-event", kSendFuzzEvent, 8000, 1, 0);
  receiver->RegisterReceivePayload("red", kSendFuzzRed, 8000, 1, 0);
  std::unique_ptr<RtpHeaderParser> parser(RtpHeaderParser::Create());
  while (!in->empty()) {
    const size_t length = in->u16();
    size_t got = 0;
    // The length is only what the input claims; got is what the reader handed over, and every
    // later bound uses got.
    const uint8_t* packet = in->bytes(length, &got);
    RTPHeader header;
    if (!parser->Parse(packet, static_cast<int>(got), &header)) continue;
    // Header and padding must fit together, which also keeps got - headerLength from wrapping. The
    // payload length passed on still includes the padding.
    if (header.headerLength + header.paddingLength > got) continue;
    PayloadUnion specifics;
    if (!registry.PayloadSpecifics(header.payloadType, &specifics)) continue;
    header.payloadClockRate = 8000;
    receiver->IncomingRtpPacket(header, packet + header.headerLength,
                                static_cast<int>(got - header.headerLength), specifics, true,
                                clock.NowMs(), 0);
    // Reached only by packets given to the receiver; the skipped ones leave the time as it was.
    clock.AdvanceMs(10);
  }
  // The array has room for kRtpCsrcSize entries, so a larger returned count would mean that more
  // was reported than fits.
  uint8_t energy[kRtpCsrcSize];
  FUZZ_CHECK(receiver->Energy(energy) <= kRtpCsrcSize, "energy count");
}

class KeepingTransport : public Transport {
 public:
  // Copies the bytes, since they are compared long after this call. Returning the full length
  // reports a successful send.
  int SendPacket(int, const RtpPacketDescriptor& packet) override {
    sent.emplace_back(packet.packet, packet.packet + packet.length);
    return packet.length;
  }
  // Reports success but keeps nothing, so that sent holds RTP packets only and its indices can be
  // used to find what one call produced.
  int SendMessage(uint32_t, const uint8_t*, uint16_t length) override { return length; }
  std::vector<std::vector<uint8_t>> sent;
};

// Works in two phases on one sender: first it sends frames and notes every packet by sequence
// number, then it plays NACK lists and pacer calls and compares the resends with those notes.
void NackAgainstHistory(tavro::fuzz::input_reader* in) {
  ManualClock clock(5000000000LL);
  KeepingTransport transport;
  RTPSender sender(0, false, &clock, &transport, nullptr, nullptr, nullptr);
  sender.video_sender()->SetCustomCodecMode(false);
  sender.RegisterPayload("I420", kSendFuzzVideo, 90000, 0, 0);
  // Gives a history of 1 to 64 packets. Up to 80 frames follow, so a NACK can also name packets
  // that the history no longer has room for.
  sender.SetStorePacketsStatus(true, 1 + in->u8() % 64);
  sender.SetTargetSendBitrate(in->u16() * 100u);
  // The byte is consumed whether or not RTX is turned on, so the fields after it keep their
  // places.
  if (in->u8() & 1) {
    sender.SetRtxStatus(1, true, 0x5EED);
    sender.SetRtxPayloadType(97);
  }
  // Up to 80 frames of one packet each, sizes from the input.
  std::map<uint16_t, std::vector<uint8_t>> originals;
  const int frames = 1 + in->u8() % 80;
  for (int f = 0; f < frames && !in->empty(); ++f) {
    // Sizes run from 1 to 1300: the input value 1000 gives 1001 bytes. Every byte holds the frame
    // number, so a resend with another frame's payload fails the comparison.
    std::vector<uint8_t> payload(1 + in->u16() % 1300, static_cast<uint8_t>(f));
    // Everything from this index on came from the call below, however many packets it sent.
    const size_t before = transport.sent.size();
    sender.SendOutgoingData(kVideoFrameDelta, kSendFuzzVideo, f * 3000, clock.NowMs(),
                            payload.data(), static_cast<uint32_t>(payload.size()), nullptr,
                            nullptr, nullptr, f, 0);
    for (size_t i = before; i < transport.sent.size(); ++i) {
      const std::vector<uint8_t>& p = transport.sent[i];
      // Bytes 2 and 3 of an RTP header hold the big-endian sequence number, which is the key a
      // NACK uses.
      originals[static_cast<uint16_t>(p[2] << 8 | p[3])] = p;
    }
    clock.AdvanceMs(in->u8());
  }
  const uint32_t media_ssrc = sender.SSRC();
  while (!in->empty()) {
    // The top bit selects a pacer call. Otherwise the value modulo 64 is the number of entries:
    // 0x05 gives five, 0x40 an empty list.
    const uint8_t op = in->u8();
    if (op & 0x80) {
      sender.TimeToSendPacket(in->u16(), in->u32());
      continue;
    }
    std::vector<uint16_t> list(op % 64);
    for (uint16_t& seq : list) seq = in->u16();
    const size_t before = transport.sent.size();
    sender.OnReceivedNACK(list.data(), static_cast<int>(list.size()), in->u16());
    for (size_t i = before; i < transport.sent.size(); ++i) {
      const std::vector<uint8_t>& p = transport.sent[i];
      // Must come before the SSRC is read from bytes 8 to 11.
      FUZZ_CHECK(p.size() >= 12, "short resend");
      const uint32_t ssrc = static_cast<uint32_t>(p[8] << 24 | p[9] << 16 | p[10] << 8 | p[11]);
      // A stream with another SSRC has its own sequence numbers, so looking its packets up in
      // originals would mean nothing.
      if (ssrc != media_ssrc) continue;  // an RTX copy
      auto it = originals.find(static_cast<uint16_t>(p[2] << 8 | p[3]));
      FUZZ_CHECK(it != originals.end(), "resent a packet never sent");
      FUZZ_CHECK(it->second == p, "resent packet differs from the original");
    }
    clock.AdvanceMs(in->u8());
  }
}

// Puts the low size byte first, the order in which AudioRoad reads it: a packet of 92 bytes starts
// with 0x5C 0x00.
std::string Record(const std::vector<uint8_t>& packet) {
  std::string out;
  out.push_back(static_cast<char>(packet.size() & 0xFF));
  out.push_back(static_cast<char>(packet.size() >> 8));
  out.append(packet.begin(), packet.end());
  return out;
}

std::vector<uint8_t> AudioPacket(int8_t payload_type, bool marker, uint16_t seq,
                                 const std::vector<uint8_t>& payload) {
  // A 12-byte header whose timestamp equals the sequence number, with SSRC 0x1234. The marker is
  // the top bit beside the type.
  std::vector<uint8_t> p = {0x80, static_cast<uint8_t>(payload_type | (marker ? 0x80 : 0)),
                            static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq), 0, 0,
                            static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq), 0, 0, 0x12,
                            0x34};
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

}  // namespace

std::vector<std::string> tavroFuzzSeeds() {
  std::vector<std::string> seeds;
  // Audio: speech, comfort noise, an event start and end, 12 events, a RED block.
  std::string audio(1, '\0');
  audio += Record(AudioPacket(kSendFuzzPcmu, true, 1, std::vector<uint8_t>(80, 0x55)));
  audio += Record(AudioPacket(kSendFuzzCn, false, 2, {40}));
  // Event 5 at volume 10 with duration 80. The next packet sets the end bit (0x8A is 0x80 plus 10)
  // and has duration 0x0320, which is 800.
  audio += Record(AudioPacket(kSendFuzzEvent, false, 3, {5, 10, 0, 80}));
  audio += Record(AudioPacket(kSendFuzzEvent, false, 4, {5, 0x8A, 3, 0x20}));
  // Each event takes four bytes, so 48 bytes make 12 of them; the six bytes of the next packet are
  // not a whole number of events.
  audio += Record(AudioPacket(kSendFuzzEvent, false, 5, std::vector<uint8_t>(48, 1)));
  audio += Record(AudioPacket(kSendFuzzEvent, false, 6, {1, 2, 3, 4, 5, 6}));
  // The first payload byte is the RED block header: its clear top bit marks the last block, and
  // the rest names PCMU. Ten bytes of speech follow.
  audio += Record(AudioPacket(kSendFuzzRed, false, 7, {kSendFuzzPcmu, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  seeds.push_back(audio);
  // NACKs: 40 frames, then two lists and a pacer call.
  std::string nack(1, '\1');
  // The explicit length is needed because the literal holds zero bytes, at which a plain
  // conversion would stop.
  nack += std::string("\x28\xF4\x01\x00\x27", 5);  // history 41, 50 kbit/s, no RTX, 40 frames
  for (int f = 0; f < 40; ++f) nack += std::string("\xE8\x03\x21", 3);  // 1000 bytes, 33 ms
  // Five numbers, 0 to 4, then an RTT of 100 and a clock step of 10 ms: 1 + 10 + 2 + 1 = 14 bytes.
  nack += std::string("\x05\x00\x00\x01\x00\x02\x00\x03\x00\x04\x00\x64\x00\x0A", 14);
  nack += std::string("\x80\x05\x00\x00\x00\x00\x00", 7);
  seeds.push_back(nack);
  std::string rtx = nack;
  rtx[5] = '\x01';  // RTX on
  seeds.push_back(rtx);
  return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tavro::fuzz::input_reader in(data, size);
  // The road gets the same reader, so it continues right after the selector byte.
  const uint8_t selector = in.u8();
  if (selector % 2 == 0) {
    AudioRoad(&in);
  } else {
    NackAgainstHistory(&in);
  }
  return 0;
}
