// RTCP from outside through the RTP/RTCP module's IncomingRtcpPacket, as a peer would send it:
// the whole input is one buffer. The module sends video with packets stored, so NACKs resend
// and TMMBR, REMB and report blocks reach the bandwidth observer. The parser is also walked on
// its own, with and without reduced-size RTCP. Must hold: answers -1 or 0; every element lies in
// the buffer; a CNAME is printable, at most 255 characters and one whole item of the buffer;
// a resent packet equals the one first sent; the remote-SSRC records and TMMBR sets stay
// within their bounds.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "modules/rtp_rtcp/interface/rtp_header_parser.h"
#include "modules/rtp_rtcp/source/rtcp_utility.h"
#include "modules/rtp_rtcp/source/rtp_rtcp_impl.h"
#include "modules/rtp_rtcp/source/rtp_sender_video.h"
#include "rtcp_testing.h"
#include "rtp_sender_testing.h"
#include "system_wrappers/interface/clock.h"

namespace {

using namespace TavroRTC;

// Both are fixed so that seeds can aim feedback at the module's own stream and a NACK can name
// packets that were really sent.
const uint32_t kRtcpFuzzSsrc = 0x11223344;
const uint16_t kRtcpFuzzFirstSeq = 1000;
const int kRtcpFuzzFrames = 20;

class CountingBandwidth : public RtcpBandwidthObserver {
 public:
  void OnReceivedEstimatedBitrate(uint32_t) override { ++estimates; }
  void OnReceivedRtcpReceiverReport(const ReportBlockList& blocks, uint16_t, int64_t) override {
    // An RTCP report block takes 24 bytes, so 65535 bytes hold at most 2730 of them. The limit
    // works out to 84650, a loose ceiling on one callback.
    FUZZ_CHECK(blocks.size() <= 31u * 65536u / 24u, "%zu blocks", blocks.size());
  }
  uint64_t estimates = 0;
};

// Built once and kept for the whole run, so receiver state carries over from one input to the
// next. The module is given raw pointers to the clock and the transport; both are declared before
// it and so outlive it on destruction.
struct RtcpFuzzFixture {
  RtcpFuzzFixture() : clock(1000000 * 1000) {
    RtpRtcp::Configuration config;
    config.id = 0;
    config.clock = &clock;
    config.outgoing_transport = &transport;
    config.bandwidth_callback = new CountingBandwidth();
    module.reset(static_cast<ModuleRtpRtcpImpl*>(RtpRtcp::CreateRtpRtcp(config)));
    module->rtp_sender()->video_sender()->SetCustomCodecMode(false);
    VideoCodec codec;
    strcpy(codec.payloadName, "I420");
    codec.payloadType = 96;
    module->RegisterSendPayload(codec);
    module->SetSSRC(kRtcpFuzzSsrc);
    module->SetSequenceNumber(kRtcpFuzzFirstSeq);
    // Storage has to be on before the frames below go out, since a NACK is answered from stored
    // packets.
    module->SetStorePacketsStatus(true, 600);
    module->SetTargetSendBitrate({2000000});
    module->SetRTCPStatus(kRtcpCompound);
    module->SetSendingStatus(true);
    module->SetTMMBRStatus(true);
    for (int n = 0; n < kRtcpFuzzFrames; ++n) {
      std::vector<uint8_t> frame(300 + n);
      // Length and content both depend on n, so a resend of the wrong frame cannot pass for the
      // right one: frame 3 is 303 bytes long and starts 3, 4, 5.
      for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(n + i);
      RTPVideoHeader header;
      module->SendOutgoingData(kVideoFrameDelta, 96, n * 3000, clock.NowMs(), frame.data(),
                               static_cast<uint32_t>(frame.size()), nullptr, &header, n, 0);
      clock.AdvanceMs(33);
    }
    std::unique_ptr<RtpHeaderParser> parser(RtpHeaderParser::Create());
    // The sent bytes, keyed by sequence number, become the reference for later resends, so they
    // are copied before the transport is cleared.
    for (const test::CapturedPacket& packet : transport.Packets()) {
      RTPHeader header;
      if (parser->Parse(packet.bytes.data(), static_cast<int>(packet.bytes.size()), &header))
        originals[header.sequenceNumber] = packet.bytes;
    }
    transport.Clear();
  }

  ManualClock clock;
  test::CapturingTransport transport;
  std::unique_ptr<ModuleRtpRtcpImpl> module;
  std::map<uint16_t, std::vector<uint8_t>> originals;
};

RtcpFuzzFixture* g_rtcp_fixture = nullptr;

// Begin delivers the first element and Iterate each following one until kRtcpNotValidCode; the
// checks run on the element just delivered.
void WalkRtcpParser(const uint8_t* data, size_t size, bool reduced_size) {
  RTCPUtility::RTCPParserV2 parser(data, size, reduced_size);
  int guard = 0;
  for (RTCPUtility::RTCPPacketTypes t = parser.Begin(); t != RTCPUtility::kRtcpNotValidCode;
       t = parser.Iterate()) {
    FUZZ_CHECK(parser.LengthLeft() >= 0 && static_cast<size_t>(parser.LengthLeft()) <= size,
               "left %td of %zu", parser.LengthLeft(), size);
    const RTCPUtility::RTCPPacket& p = parser.Packet();
    if (t == RTCPUtility::kRtcpSdesChunkCode) {
      // strnlen stays within the array even without a terminator. 255 is the most a one-byte item
      // length can state, which also keeps the cast below lossless.
      const size_t length = strnlen(p.CName.CName, RTCPUtility::kCnameSize);
      FUZZ_CHECK(length <= 255, "cname of %zu", length);
      for (size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(p.CName.CName[i]);
        // This is narrower than printable ASCII: '%', '\', '|', '}' and '~' are out, so the seed
        // name "a%b" must not surface as a CNAME.
        FUZZ_CHECK(c >= 0x20 && c <= 0x7B && c != '%' && c != '\\', "cname byte %u", c);
      }
      // Only whole items: the element's text is one CNAME item of the buffer (tag, length, text).
      std::vector<uint8_t> item{1, static_cast<uint8_t>(length)};
      // For the name "ok" the bytes searched for are 01 02 6F 6B, so the text has to match
      // together with its tag and length.
      item.insert(item.end(), p.CName.CName, p.CName.CName + length);
      FUZZ_CHECK(std::search(data, data + size, item.begin(), item.end()) != data + size,
                 "cname \"%s\" is no item of the buffer", p.CName.CName);
    }
    if (t == RTCPUtility::kRtcpAppItemCode) FUZZ_CHECK(p.APP.Size <= 128, "app %u", p.APP.Size);
    if (t == RTCPUtility::kRtcpPsfbRpsiCode)
      FUZZ_CHECK(p.RPSI.NumberOfValidBits <= 240, "rpsi %u", p.RPSI.NumberOfValidBits);
    // Catches a parser that stops advancing, which would otherwise loop forever: 8 bytes may yield
    // at most 8 elements.
    FUZZ_CHECK(++guard <= static_cast<int>(size), "more elements than bytes");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_rtcp_fixture = new RtcpFuzzFixture();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // libFuzzer calls the initializer itself; under a driver that does not, the first input builds
  // the fixture.
  if (g_rtcp_fixture == nullptr) LLVMFuzzerInitialize(nullptr, nullptr);
  // The size is passed on as uint16_t, where 65536 would wrap to 0.
  if (size > 0xFFFF) return 0;
  // An exact-size heap copy, so a read past the buffer is seen.
  std::unique_ptr<uint8_t[]> copy(new uint8_t[size == 0 ? 1 : size]);
  // An empty input still gets a valid one-byte allocation, and the copy is skipped because data
  // may be null.
  if (size != 0) memcpy(copy.get(), data, size);
  WalkRtcpParser(copy.get(), size, true);
  WalkRtcpParser(copy.get(), size, false);

  RtcpFuzzFixture& f = *g_rtcp_fixture;
  const int32_t result = f.module->IncomingRtcpPacket(copy.get(), static_cast<uint16_t>(size));
  FUZZ_CHECK(result == 0 || result == -1, "result %d", result);
  // Fake time moves on before Process, so timed work can fall due as inputs go by.
  f.clock.AdvanceMs(10);
  f.module->Process();

  std::unique_ptr<RtpHeaderParser> parser(RtpHeaderParser::Create());
  for (const test::CapturedPacket& packet : f.transport.Packets()) {
    RTPHeader header;
    if (!parser->Parse(packet.bytes.data(), static_cast<int>(packet.bytes.size()), &header))
      continue;  // an intra request
    // No new media is sent after the constructor, so an unknown sequence number fails just as
    // changed bytes do.
    auto it = f.originals.find(header.sequenceNumber);
    FUZZ_CHECK(it != f.originals.end() && it->second == packet.bytes, "resent %u differs",
               header.sequenceNumber);
  }
  // Otherwise this input's packets would be checked again with the next one and pile up.
  f.transport.Clear();
  RTCPReceiver* receiver = f.module->rtcp_receiver();
  // No set is passed to fill, so only the returned count matters. The limit must hold over the
  // whole run, as the receiver is shared by all inputs.
  FUZZ_CHECK(receiver->TMMBRReceived(0, 0, nullptr) <=
                 static_cast<int32_t>(RTCPReceiver::kMaxRemoteSsrcs * RTCPHelp::kMaxTmmbrEntries),
             "tmmbr entries");
  std::vector<RTCPReportBlock> blocks;
  receiver->StatisticsReceived(&blocks);
  FUZZ_CHECK(blocks.size() <= RTCPReceiver::kMaxRemoteSsrcs, "%zu report blocks", blocks.size());
  return 0;
}

std::vector<std::string> tavroFuzzSeeds() {
  using namespace TavroRTC::rtcp_testing;
  auto str = [](const Bytes& b) { return std::string(b.begin(), b.end()); };
  Bytes app_data(200, 0x5A);
  Bytes pli_extra = Join({Pli(0x77, kRtcpFuzzSsrc), {0, 0, 0, 0}});
  Bytes bad_length = Rr(0x77);
  // The length field counts 32-bit words minus one: 0x3FFF means 16384 * 4 = 65536 bytes, more
  // than an input can have.
  bad_length[2] = 0x3F;
  bad_length[3] = 0xFF;
  Bytes short_sr = Sr(0x77, 1, 2, 3, 4, 5);
  // A sender report without blocks needs 28 bytes. Here the length field, (5 + 1) * 4 = 24, agrees
  // with the cut size, so only the sender info is too short.
  short_sr.resize(24);
  short_sr[3] = 5;
  Bytes tmmbn_items;
  // Each of the 220 entries has its own SSRC, 0x1000 to 0x10DB, so merging duplicates cannot
  // shrink the list.
  for (int i = 0; i < 220; ++i) PutTmmbItem(&tmmbn_items, 0x1000 + i, 2, 50000 + i, 40);
  Bytes voip_body;
  Put32(&voip_body, 0x77);
  // Block type 7 with a length of 8 words, 32 bytes: the SSRC's 4 and the 28 filled in below.
  voip_body.insert(voip_body.end(), {7, 0, 0, 8});
  Put32(&voip_body, kRtcpFuzzSsrc);
  voip_body.resize(voip_body.size() + 28, 3);
  // A whole chunk, then one whose CNAME is followed by a refused one.
  Bytes later_refused;
  Put32(&later_refused, 0x77);
  later_refused.insert(later_refused.end(), {1, 4, 'g', 'o', 'o', 'd', 0, 0});
  Put32(&later_refused, 0x78);
  // "next" passes the character rule and "ba%" breaks it, both within one chunk; the final 0 ends
  // the items and pads the chunk to a 32-bit boundary.
  later_refused.insert(later_refused.end(), {1, 4, 'n', 'e', 'x', 't', 1, 3, 'b', 'a', '%', 0});
  // The NACK seed asks for 1000 and, through mask 0x0005 (bits 0 and 2), for 1001 and 1003.
  return {
      str(Join({Sr(0x77, 3000, 0x80000000u, 90000, 7, 7000, {{kRtcpFuzzSsrc, 12, 3, 1010, 5, 0, 0}}),
                SdesCname(0x77, "peer@host")})),
      str(Rr(0x77)),
      str(Join({Rr(0x77, {{kRtcpFuzzSsrc, 64, 10, 1019, 9, 0x12345678, 0x00018000}}),
                Nack(0x77, kRtcpFuzzSsrc, kRtcpFuzzFirstSeq, 0x0005)})),
      str(Join({Rr(0x77), Pli(0x77, kRtcpFuzzSsrc)})),
      str(Join({pli_extra, Rr(0x78)})),
      str(Join({Rr(0x77), Tmmbr(0x77, 0, kRtcpFuzzSsrc, 3, 125000, 40)})),
      str(Join({Rr(0x77), Feedback(205, 4, 0x77, 0, tmmbn_items)})),
      str(Remb(0x77, 2, 250000, 2, {kRtcpFuzzSsrc, 5})),
      str(Join({Remb(0x77, 2, 250000, 2, {kRtcpFuzzSsrc}), Rr(0x78)})),
      str(App(3, 0x77, 0x41424344, app_data)),
      str(Join({Rr(0x77), bad_length, Rr(0x78)})),
      str(Join({Rr(0x77), short_sr, Rr(0x78)})),
      str(Join({RawPacket(4, 206, {0, 0, 0, 1}), Rr(0x77), Fir(0x77, kRtcpFuzzSsrc, 7)})),
      str(Join({SdesCname(0x77, "a%b"), SdesCname(0x78, "ok"), Rr(0x79)})),
      str(Join({Rr(0x77), RawPacket(0, 207, voip_body)})),
      str(Join({Rr(0x77), Feedback(205, 5, 0x77, kRtcpFuzzSsrc),
                Feedback(206, 2, 0x77, kRtcpFuzzSsrc, {0x12, 0x34, 0x56, 0x78}),
                Feedback(206, 3, 0x77, kRtcpFuzzSsrc, {0, 96, 0x81, 0x02}),
                RawPacket(1, 195, {0, 0, 0, 9}), RawPacket(1, 203, {0, 0, 0, 0x77})})),
      str(Join({Rr(0x77), RawPacket(2, 202, later_refused)})),
      str(Join({Rr(0x77), RawPacket(2, 202, later_refused), RawPacket(0, 204, {0, 0, 0, 0})})),
  };
}
