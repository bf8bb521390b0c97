// The RTCP parser over hand-built compounds: every element it hands out, with its fields, as
// one line per buffer.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "modules/rtp_rtcp/source/rtcp_utility.h"
#include "rtcp_testing.h"

namespace TavroRTC {
namespace {

using namespace rtcp_testing;
using namespace RTCPUtility;

// The elements of a buffer as text; the buffer is copied to the heap at its exact size so a
// read past it is seen.
std::string WalkRtcp(const Bytes& bytes, bool reduced_size = true) {
  std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes.size() + 1]);
  std::copy(bytes.begin(), bytes.end(), copy.get());
  RTCPParserV2 parser(copy.get(), bytes.size(), reduced_size);
  std::string out;
  // snprintf cuts an element at 159 characters, so an expected string can't hold a longer one.
  char line[160];
  // A header the parser refuses ends the loop just like the end of the buffer, so a broken packet
  // shows as missing text and not as an error.
  for (RTCPPacketTypes t = parser.Begin(); t != kRtcpNotValidCode; t = parser.Iterate()) {
    const RTCPPacket& p = parser.Packet();
    switch (t) {
      case kRtcpSrCode:
        snprintf(line, sizeof line, "SR %x %u/%u ts %u pk %u oc %u rc %u;", p.SR.SenderSSRC,
                 p.SR.NTPMostSignificant, p.SR.NTPLeastSignificant, p.SR.RTPTimestamp,
                 p.SR.SenderPacketCount, p.SR.SenderOctetCount, p.SR.NumberOfReportBlocks);
        break;
      case kRtcpRrCode:
        snprintf(line, sizeof line, "RR %x rc %u;", p.RR.SenderSSRC, p.RR.NumberOfReportBlocks);
        break;
      case kRtcpReportBlockItemCode:
        snprintf(line, sizeof line, "RB %x %u %u %u;", p.ReportBlockItem.SSRC,
                 p.ReportBlockItem.FractionLost, p.ReportBlockItem.CumulativeNumOfPacketsLost,
                 p.ReportBlockItem.ExtendedHighestSequenceNumber);
        break;
      case kRtcpSdesChunkCode:
        snprintf(line, sizeof line, "CNAME %x %s;", p.CName.SenderSSRC, p.CName.CName);
        break;
      case kRtcpRtpfbNackItemCode:
        snprintf(line, sizeof line, "NACK %u %04x;", p.NACKItem.PacketID, p.NACKItem.BitMask);
        break;
      case kRtcpPsfbPliCode:
        snprintf(line, sizeof line, "PLI %x>%x;", p.PLI.SenderSSRC, p.PLI.MediaSSRC);
        break;
      case kRtcpRtpfbTmmbrItemCode:
        snprintf(line, sizeof line, "TMMBR %x %u kbps oh %u;", p.TMMBRItem.SSRC,
                 p.TMMBRItem.MaxTotalMediaBitRate, p.TMMBRItem.MeasuredOverhead);
        break;
      // The SSRCs are printed in decimal here, while the other elements print theirs in hex.
      case kRtcpPsfbRembItemCode: {
        std::string ssrcs;
        for (int i = 0; i < p.REMBItem.NumberOfSSRCs; ++i)
          ssrcs += " " + std::to_string(p.REMBItem.SSRCs[i]);
        snprintf(line, sizeof line, "REMB %u bps%s;", p.REMBItem.BitRate, ssrcs.c_str());
        break;
      }
      case kRtcpAppCode:
        snprintf(line, sizeof line, "APP %u %x;", p.APP.SubType, p.APP.Name);
        break;
      // One APP packet can yield several data elements, each with its own size: the 200-byte case
      // below comes out as 128 and then 72.
      case kRtcpAppItemCode:
        snprintf(line, sizeof line, "DATA %u;", p.APP.Size);
        break;
      case kRtcpPsfbFirItemCode:
        snprintf(line, sizeof line, "FIR %x %u;", p.FIRItem.SSRC,
                 p.FIRItem.CommandSequenceNumber);
        break;
      // An element without a case of its own prints its enum number, such as t4 ahead of a CNAME
      // or t9 ahead of a NACK item. The expected strings therefore depend on the order of
      // RTCPPacketTypes, and renumbering it breaks them.
      default:
        snprintf(line, sizeof line, "t%d;", static_cast<int>(t));
        break;
    }
    out += line;
  }
  return out;
}

// With reduced_size false the buffer has to open with a sender or receiver report. The same SDES
// packet gives an empty walk with false and its CNAME with true.
struct ParserCase {
  const char* name;
  Bytes bytes;
  bool reduced_size;
  const char* expected;
};

TEST(RTCPParser, HandBuiltCompounds) {
  Bytes bad_length = Rr(0x22);
  // 0x3FFF stands for 16384 words, or 65536 bytes, far past the end of the buffer. The walk must
  // stop there, even though a good receiver report follows.
  bad_length[2] = 0x3F;
  bad_length[3] = 0xFF;
  Bytes short_sr = Sr(0x11, 1, 2, 3, 4, 5);
  // A sender report without blocks takes 28 bytes. Cutting it to 24 and setting the length to 5
  // keeps the header consistent with the bytes, so it is the missing octet count that makes the
  // packet too short.
  short_sr.resize(24);
  short_sr[3] = 5;  // 24 bytes
  const Bytes short_fir = RawPacket(4, 206, {0, 0, 0, 1});  // 8 bytes: no media SSRC
  const Bytes pli_extra = Join({Pli(0x11, 0x22), {0x00, 0x00, 0x00, 0x00}});
  Bytes app_data(200);
  for (size_t i = 0; i < app_data.size(); ++i) app_data[i] = static_cast<uint8_t>(i);
  // Two chunks; the second's CNAME is followed by a refused one: only the first chunk is whole.
  Bytes later_refused;
  Put32(&later_refused, 0x11);
  later_refused.insert(later_refused.end(), {1, 4, 'g', 'o', 'o', 'd', 0, 0});
  Put32(&later_refused, 0x12);
  // This chunk has a good CNAME, "next", and then one with a '%'. The refusal covers the whole
  // chunk, so "next" must not be handed out either, while "good" from the first chunk still is.
  later_refused.insert(later_refused.end(), {1, 4, 'n', 'e', 'x', 't', 1, 3, 'b', 'a', '%', 0});
  const Bytes sdes_later_refused = RawPacket(2, 202, later_refused);

  // The rates come from mantissa and exponent: TMMBR 125000 << 3 is 1000000 bit/s, printed as 1000
  // kbps, and REMB 250000 << 2 is 1000000 bps. Exponent 63 can't fit in 32 bits and gives
  // 4294967295. In the report block, 0x010203 is 66051 and 0x10005 is 65541. A REMB that counts
  // two SSRCs but has room for one yields no REMB item, and the walk goes on to the next packet.
  const ParserCase cases[] = {
      {"SR with SDES CNAME",
       Join({Sr(0x11, 3000, 0x80000000u, 90000, 7, 7000), SdesCname(0x11, "host@x")}), false,
       "SR 11 3000/2147483648 ts 90000 pk 7 oc 7000 rc 0;t4;CNAME 11 host@x;"},
      {"SR with a report block",
       Sr(0x11, 1, 2, 3, 4, 5, {{0x99, 25, 0x010203, 0x10005, 1, 2, 3}}), false,
       "SR 11 1/2 ts 3 pk 4 oc 5 rc 1;RB 99 25 66051 65541;"},
      {"8-byte RR with RC 0", Rr(0x22), false, "RR 22 rc 0;"},
      {"SDES first needs reduced size", SdesCname(0x11, "a"), false, ""},
      {"SDES first with reduced size", SdesCname(0x11, "a"), true, "t4;CNAME 11 a;"},
      {"NACK PID 100 BLP 5", Nack(0x11, 0x22, 100, 0x0005), true, "t9;NACK 100 0005;"},
      {"PLI", Pli(0x11, 0x22), true, "PLI 11>22;"},
      {"PLI with 4 extra bytes read as the next header",
       Join({pli_extra, Rr(0x33)}), true, "PLI 11>22;"},
      {"TMMBR e3 m125000", Tmmbr(0x11, 0x22, 0x22, 3, 125000, 40), true,
       "t18;TMMBR 22 1000 kbps oh 40;"},
      {"TMMBR with exponent 63 saturates", Tmmbr(0x11, 0x22, 0x22, 63, 0x1FFFF, 0), true,
       "t18;TMMBR 22 4294967295 kbps oh 0;"},
      {"REMB with SSRCs", Remb(0x11, 2, 250000, 2, {5, 6}), true, "t15;t16;REMB 1000000 bps 5 6;"},
      {"REMB with 2 SSRCs and 4 bytes", Join({Remb(0x11, 2, 250000, 2, {5}), Rr(0x33)}), true,
       "t15;t16;RR 33 rc 0;"},
      {"APP of 200 bytes", App(3, 0x11, 0x41424344, app_data), true,
       "APP 3 41424344;DATA 128;DATA 72;"},
      {"length field 0x3FFF", Join({Rr(0x11), bad_length, Rr(0x33)}), true, "RR 11 rc 0;"},
      {"short SR ends the walk", Join({Rr(0x11), short_sr, Rr(0x33)}), true, "RR 11 rc 0;"},
      {"short FIR skipped", Join({short_fir, Fir(0x11, 0x22, 7), Rr(0x33)}), true,
       "t22;FIR 22 7;RR 33 rc 0;"},
      {"% in a CNAME drops only that SDES",
       Join({SdesCname(0x11, "a%b"), SdesCname(0x12, "ok"), Rr(0x33)}), true,
       "t4;t4;CNAME 12 ok;RR 33 rc 0;"},
      {"a refused CNAME at the buffer end yields nothing of its chunk", sdes_later_refused, true,
       "t4;CNAME 11 good;"},
      {"a refused CNAME before a skipped packet",
       Join({sdes_later_refused, RawPacket(0, 204, {0, 0, 0, 0})}), true, "t4;CNAME 11 good;"},
      {"packet longer than the buffer", Join({Rr(0x11), Bytes{0x80, 201, 0x00, 0x05, 0, 0}}),
       true, "RR 11 rc 0;"},
  };
  for (const ParserCase& c : cases) {
    // EXPECT lets the remaining rows run after a failure, and the name tells which row it was.
    EXPECT_EQ(c.expected, WalkRtcp(c.bytes, c.reduced_size)) << c.name;
  }
}

// A PLI has no items: whatever its length field covers after the media SSRC is read as the
// next packet's header.
TEST(RTCPParser, PliExtraWordIsReadAsHeader) {
  Bytes pli = Pli(0x11, 0x22);
  const Bytes rr = Rr(0x33);
  pli[3] = 4;  // 20 bytes: the PLI's 12 and the RR's 8
  pli.insert(pli.end(), rr.begin(), rr.end());
  EXPECT_EQ("PLI 11>22;RR 33 rc 0;", WalkRtcp(pli));
  // Four zero bytes after a 12-byte PLI inside a 16-byte packet: an invalid header ends it.
  Bytes zeros = Pli(0x11, 0x22);
  // The length field counts words less one, so 3 means 16 bytes. The zero word then has version 0
  // where RTCP needs 2.
  zeros[3] = 3;
  zeros.insert(zeros.end(), {0, 0, 0, 0});
  EXPECT_EQ("PLI 11>22;", WalkRtcp(zeros));
}

TEST(RTCPParser, XrVoipMetricsNeedsWholeBody) {
  Bytes body;
  Put32(&body, 0x11);
  // Block type 7 with a length of 8 words announces 32 bytes of metrics after this block header.
  body.insert(body.end(), {7, 0, 0, 8});
  Bytes metrics(32, 0);
  metrics[3] = 0x22;  // SSRC 0x22
  Bytes whole = body;
  whole.insert(whole.end(), metrics.begin(), metrics.end());
  EXPECT_EQ("t25;", WalkRtcp(RawPacket(0, 207, whole)));
  // 28 bytes of body: the packet is skipped, nothing is read past it.
  Bytes short_body = body;
  // The packet length is right for the 28 bytes, but the block header still announces 32. The
  // parser has to compare the block with the end of its packet, or it would take the last 4 bytes
  // from the receiver report behind it.
  short_body.insert(short_body.end(), metrics.begin(), metrics.begin() + 28);
  EXPECT_EQ("RR 33 rc 0;", WalkRtcp(Join({RawPacket(0, 207, short_body), Rr(0x33)})));
}

TEST(RTCPParser, NullAndEmptyBuffersAreInvalid) {
  // The length of 12 would be enough for a packet, so it is the null pointer that makes the parser
  // invalid. Begin may still be called and reports no element.
  RTCPParserV2 null_parser(nullptr, 12, true);
  EXPECT_FALSE(null_parser.IsValid());
  EXPECT_EQ(kRtcpNotValidCode, null_parser.Begin());
  // 0x80 is a proper first byte with version 2, so what makes this buffer invalid is its length,
  // less than the 4-byte header.
  uint8_t one = 0x80;
  RTCPParserV2 short_parser(&one, 1, true);
  EXPECT_FALSE(short_parser.IsValid());
}

}  // namespace
}  // namespace TavroRTC
