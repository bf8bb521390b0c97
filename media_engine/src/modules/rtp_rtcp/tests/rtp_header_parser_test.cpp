// The RTP fixed header, its one-byte extension elements and the extension map.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "modules/rtp_rtcp/interface/rtp_header_parser.h"
#include "modules/rtp_rtcp/source/rtp_header_extension.h"
#include "modules/rtp_rtcp/source/rtp_utility.h"
#include "system_wrappers/tests/test_helpers.h"

namespace TavroRTC {
namespace {

using Bytes = std::vector<uint8_t>;

// The smallest RTP header, 12 bytes: payload type 96 with the marker clear, sequence number 1,
// timestamp 2 and SSRC 0x12345678. The first byte holds version, P, X and the CSRC count, which
// the tests vary.
Bytes FixedHeader(uint8_t first_byte = 0x80) {
  return Bytes{first_byte, 0x60, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x12, 0x34, 0x56, 0x78};
}

// A header with X set, profile 0xBEDE and the given element bytes padded to whole words.
Bytes WithExtension(Bytes elements, uint16_t profile = 0xBEDE) {
  // 0x90 is version 2 with the X bit.
  Bytes packet = FixedHeader(0x90);
  while (elements.size() % 4 != 0) elements.push_back(0);
  // The length field counts 32-bit words and leaves out its own four-byte header. Four element
  // bytes give 1, and a packet of 12 + 4 + 4 = 20 bytes.
  const uint16_t words = static_cast<uint16_t>(elements.size() / 4);
  packet.insert(packet.end(), {static_cast<uint8_t>(profile >> 8), static_cast<uint8_t>(profile),
                               static_cast<uint8_t>(words >> 8), static_cast<uint8_t>(words)});
  packet.insert(packet.end(), elements.begin(), elements.end());
  return packet;
}

// The packet without its last byte.
Bytes Cut(Bytes packet) {
  packet.pop_back();
  return packet;
}

bool Parse(const Bytes& packet, RTPHeader* header, RtpHeaderParser* parser) {
  return parser->Parse(packet.data(), static_cast<int>(packet.size()), header);
}

// Valid and refused packets on either side of a limit. The header length is compared for the valid
// ones alone.
TEST(RtpHeaderParser, FixedHeaderVectors) {
  struct Case {
    const char* name;
    Bytes packet;
    bool valid;
    uint16_t header_length;
  };
  // 15 CSRC entries of four bytes behind the 12 fixed ones make 72, so one byte less must be
  // refused.
  Bytes csrc15(72, 0);
  csrc15[0] = 0x8F;
  Bytes csrc15_short(csrc15.begin(), csrc15.end() - 1);
  // 0xA0 is version 2 with the P bit. The packet's last byte then holds the padding count, which
  // includes that byte itself.
  Bytes padded = FixedHeader(0xA0);
  padded.insert(padded.end(), {0xAA, 0x00, 0x00, 0x03});  // one payload byte, 3 padding
  Bytes padding_zero = FixedHeader(0xA0);
  padding_zero.insert(padding_zero.end(), {0xAA, 0x00});  // P set, count 0
  Bytes padding_too_long = FixedHeader(0xA0);
  padding_too_long.insert(padding_too_long.end(), {0xAA, 0x03});  // 3 > 2 payload bytes
  const Case cases[] = {
      {"12 bytes, version 2", FixedHeader(), true, 12},
      {"11 bytes", Cut(FixedHeader()), false, 0},
      {"version 1", FixedHeader(0x40), false, 0},
      {"version 3", FixedHeader(0xC0), false, 0},
      {"CC 15 in 72 bytes", csrc15, true, 72},
      {"CC 15 in 71 bytes", csrc15_short, false, 0},
      {"padding within the payload", padded, true, 12},
      {"P bit with a padding count of 0", padding_zero, false, 0},
      {"padding beyond the payload", padding_too_long, false, 0},
      {"other profile, skipped whole", WithExtension({0x12, 0x80, 0x00, 0x01}, 0x1000), true, 20},
      {"extension longer than the packet", Cut(WithExtension({0x12, 0x80, 0x00, 0x01})), false, 0},
  };
  std::unique_ptr<RtpHeaderParser> parser(RtpHeaderParser::Create());
  for (const Case& c : cases) {
    RTPHeader header;
    EXPECT_EQ(c.valid, Parse(c.packet, &header, parser.get())) << c.name;
    if (c.valid) {
      EXPECT_EQ(c.header_length, header.headerLength) << c.name;
    }
  }
  RTPHeader header;
  ASSERT_TRUE(Parse(FixedHeader(), &header, parser.get()));
  // 0x60 is 96; the top bit of that byte is the marker, which is clear.
  EXPECT_EQ(96, header.payloadType);
  EXPECT_EQ(1, header.sequenceNumber);
  EXPECT_EQ(2u, header.timestamp);
  EXPECT_EQ(0x12345678u, header.ssrc);
  EXPECT_FALSE(header.markerBit);
  ASSERT_TRUE(Parse(padded, &header, parser.get()));
  EXPECT_EQ(3, header.paddingLength);
  ASSERT_TRUE(Parse(csrc15, &header, parser.get()));
  EXPECT_EQ(15, header.numCSRCs);
  // Other profiles carry no values.
  parser->RegisterExtension(kRtpExtensionTransmissionTimeOffset, 1);
  // The same bytes under profile 0xBEDE would be a time offset element. Under 0x1000 they are
  // passed over, although id 1 is now registered.
  ASSERT_TRUE(Parse(WithExtension({0x12, 0x80, 0x00, 0x01}, 0x1000), &header, parser.get()));
  EXPECT_FALSE(header.extension.hasTransmissionTimeOffset);
}

// Every refused packet leaves the debug line, whatever made it invalid.
TEST(RtpHeaderParser, RefusedPacketsAreTraced) {
  std::unique_ptr<RtpHeaderParser> parser(RtpHeaderParser::Create());
  const Bytes short_packet = Cut(FixedHeader());
  const Bytes version_one = FixedHeader(0x40);
  const Bytes valid = FixedHeader();
  // Holds bare pointers, so the vectors above must outlive the loop; that is why they are named
  // variables and not temporaries.
  const struct {
    const char* name;
    const uint8_t* packet;
    int length;
  } cases[] = {
      {"11 bytes", short_packet.data(), static_cast<int>(short_packet.size())},
      {"version 1", version_one.data(), static_cast<int>(version_one.size())},
      {"no packet", nullptr, 12},
      {"negative length", valid.data(), -1},
  };
  test::TraceLines traces;
  int expected = 0;
  for (const auto& c : cases) {
    RTPHeader header;
    // A leftover value, set so that the zeroing can be seen even when the packet is refused.
    header.sequenceNumber = 7;
    EXPECT_FALSE(parser->Parse(c.packet, c.length, &header)) << c.name;
    EXPECT_EQ(0, header.sequenceNumber) << c.name;  // zeroed before anything else
    // The count runs over the whole loop, so each refusal must add exactly one line.
    EXPECT_EQ(++expected, traces.Count("IncomingPacket invalid RTP header")) << c.name;
  }
  RTPHeader header;
  EXPECT_TRUE(parser->Parse(valid.data(), static_cast<int>(valid.size()), &header));
  // The accepted packet must add no line.
  EXPECT_EQ(expected, traces.Count("IncomingPacket invalid RTP header"));
}

// The first byte of an element holds the id in its upper four bits and the data length less one in
// the lower four: 0x12 is id 1 with three data bytes. An element is stored only if its id is
// registered.
TEST(RtpHeaderParser, ExtensionElements) {
  std::unique_ptr<RtpHeaderParser> parser(RtpHeaderParser::Create());
  RTPHeader header;
  const Bytes offset_element = WithExtension({0x12, 0x80, 0x00, 0x01});

  // Not registered: the header is valid and nothing is set.
  ASSERT_TRUE(Parse(offset_element, &header, parser.get()));
  EXPECT_FALSE(header.extension.hasTransmissionTimeOffset);
  EXPECT_EQ(0, header.extension.transmissionTimeOffset);
  // The extension counts toward the header length even when none of its elements is known: 12 + 4
  // + 4.
  EXPECT_EQ(20, header.headerLength);

  ASSERT_TRUE(parser->RegisterExtension(kRtpExtensionTransmissionTimeOffset, 1));
  ASSERT_TRUE(parser->RegisterExtension(kRtpExtensionVideoRotation, 4));
  ASSERT_TRUE(parser->RegisterExtension(kRtpExtensionAbsoluteSendTime, 3));
  ASSERT_TRUE(Parse(offset_element, &header, parser.get()));
  EXPECT_TRUE(header.extension.hasTransmissionTimeOffset);
  // The 24 bits 0x800001 are read as signed: 8388609 - 16777216 = -8388607.
  EXPECT_EQ(-8388607, header.extension.transmissionTimeOffset);

  // 0x40 is id 4 with one data byte, whose value is the rotation 3. The zeros behind it are
  // padding.
  ASSERT_TRUE(Parse(WithExtension({0x40, 0x03, 0x00, 0x00}), &header, parser.get()));
  EXPECT_TRUE(header.extension.hasVideoRotation);
  EXPECT_EQ(3, header.extension.videoRotation);
  // A rotation element with a length field of 1 is refused; the header stays valid.
  ASSERT_TRUE(Parse(WithExtension({0x41, 0x03, 0x00, 0x00}), &header, parser.get()));
  // The previous parse set this flag in the same header object, so it also shows that values do
  // not carry over.
  EXPECT_FALSE(header.extension.hasVideoRotation);

  // Zero bytes between elements are skipped; id 15 ends the list at once.
  ASSERT_TRUE(Parse(WithExtension({0x40, 0x01, 0x00, 0x00, 0x32, 0x01, 0x02, 0x03}), &header, parser.get()));
  EXPECT_TRUE(header.extension.hasVideoRotation);
  EXPECT_TRUE(header.extension.hasAbsoluteSendTime);
  // 0x32 is id 3 with three data bytes, read in big-endian order. It is found behind two zero
  // bytes.
  EXPECT_EQ(0x010203u, header.extension.absoluteSendTime);
  ASSERT_TRUE(Parse(WithExtension({0xF0, 0x40, 0x01}), &header, parser.get()));
  // 0x40 0x01 would be a rotation element, but it stands behind id 15 and is not reached.
  EXPECT_FALSE(header.extension.hasVideoRotation);

  // An element whose data would run past the extension area (here the packet's end)
  // ends the parse there.
  ASSERT_TRUE(Parse(WithExtension({0x40, 0x02, 0x00, 0x12}), &header, parser.get()));
  // What was read before the bad element is kept. 0x12 asks for three data bytes but is the last
  // byte of the area.
  EXPECT_TRUE(header.extension.hasVideoRotation);
  EXPECT_FALSE(header.extension.hasTransmissionTimeOffset);
}

// A sender can put a bad element into every packet: each warning is written once per
// burst, not once per packet, and the headers stay valid.
TEST(RtpHeaderParser, BadElementWarningsOncePerBurst) {
  std::unique_ptr<RtpHeaderParser> parser(RtpHeaderParser::Create());
  ASSERT_TRUE(parser->RegisterExtension(kRtpExtensionTransmissionTimeOffset, 1));
  ASSERT_TRUE(parser->RegisterExtension(kRtpExtensionAbsoluteSendTime, 3));
  ASSERT_TRUE(parser->RegisterExtension(kRtpExtensionVideoRotation, 4));
  const struct {
    // The warnings print the raw length field, one less than the number of data bytes: 0x11 is id
    // 1 with the field 1, that is two bytes where three are expected.
    Bytes elements;
    const char* warning;
  } cases[] = {
      {{0xF0, 0x40, 0x01, 0x00}, "Ext id: 15 encountered, parsing terminated."},
      {{0x11, 0x00, 0x00, 0x00}, "Incorrect transmission time offset len: 1"},
      // A bad length that would also run past the extension area.
      {{0x1F, 0x00, 0x00, 0x00}, "Incorrect transmission time offset len: 15"},
      {{0x31, 0x00, 0x00, 0x00}, "Incorrect absolute send time len: 1"},
      {{0x41, 0x03, 0x00, 0x00}, "Incorrect cvo len: 1"},
  };
  test::TraceLines traces;
  for (const auto& c : cases) {
    for (int i = 0; i < 20; ++i) {
      RTPHeader header;
      ASSERT_TRUE(Parse(WithExtension(c.elements), &header, parser.get())) << c.warning;
    }
    EXPECT_LE(traces.Count(c.warning), 1) << c.warning;
  }
}

// The zeros between elements are counted in eight bits, so 255 is the longest run the parser gets
// across. At 256 and 300 the element behind them is not read, yet the packet stays valid and the
// rotation in front is kept.
TEST(RtpHeaderParser, ZeroRunBetweenElementsCountsInEightBits) {
  std::unique_ptr<RtpHeaderParser> parser(RtpHeaderParser::Create());
  parser->RegisterExtension(kRtpExtensionVideoRotation, 4);
  parser->RegisterExtension(kRtpExtensionTransmissionTimeOffset, 1);
  // rotation, a run of zeros, then a time offset element.
  const struct {
    size_t run;
    bool offset_read;
  } cases[] = {{3, true}, {255, true}, {256, false}, {300, false}};
  for (const auto& c : cases) {
    Bytes elements = {0x40, 0x02};
    elements.insert(elements.end(), c.run, 0x00);
    // Time offset element for id 1 with the value 5; whether it is found shows if the parser got
    // past the zeros.
    elements.insert(elements.end(), {0x12, 0x00, 0x00, 0x05});
    RTPHeader header;
    ASSERT_TRUE(Parse(WithExtension(elements), &header, parser.get())) << c.run;
    EXPECT_TRUE(header.extension.hasVideoRotation) << c.run;
    EXPECT_EQ(c.offset_read, header.extension.hasTransmissionTimeOffset) << c.run;
  }
}

TEST(RtpHeaderParser, LooksLikeRtcp) {
  const uint8_t sender_report[] = {0x80, 0xC8, 0x00, 0x06};
  // 0xC9 is an RTCP type too, so it is the length of three bytes that gets this one refused.
  const uint8_t short_packet[] = {0x80, 0xC9, 0x00};
  const uint8_t rtp[] = {0x80, 0x60, 0x00, 0x01};
  EXPECT_TRUE(RtpHeaderParser::LooksLikeRtcp(sender_report, sizeof(sender_report)));
  EXPECT_FALSE(RtpHeaderParser::LooksLikeRtcp(short_packet, sizeof(short_packet)));
  EXPECT_FALSE(RtpHeaderParser::LooksLikeRtcp(rtp, sizeof(rtp)));
}

TEST(RtpHeaderExtensionMap, RegistrationAndLengths) {
  RtpHeaderExtensionMap map;
  // Ids 0 and 15 are refused because they have a meaning of their own in the one-byte format:
  // padding and the end of the list.
  EXPECT_EQ(-1, map.Register(kRtpExtensionVideoRotation, 0));
  EXPECT_EQ(-1, map.Register(kRtpExtensionVideoRotation, 15));
  EXPECT_EQ(0, map.Register(kRtpExtensionVideoRotation, 3));
  // Registering the same type under the same id again succeeds; another type under an id already
  // taken does not.
  EXPECT_EQ(0, map.Register(kRtpExtensionVideoRotation, 3));
  EXPECT_EQ(-1, map.Register(kRtpExtensionAbsoluteSendTime, 3));
  map.Erase();
  EXPECT_EQ(kRtpExtensionNone, map.First());

  ASSERT_EQ(0, map.Register(kRtpExtensionTransmissionTimeOffset, 2));
  ASSERT_EQ(0, map.Register(kRtpExtensionAbsoluteSendTime, 5));
  ASSERT_EQ(0, map.Register(kRtpExtensionVideoRotation, 9));
  // The four-byte block header, 1 + 3 for the time offset, 1 + 3 for the send time and 1 + 1 for
  // the rotation make 14, rounded up to 16 for whole words.
  EXPECT_EQ(16, map.GetTotalLengthInBytes());
  // Counts from the start of the extension, block header included: 4 + 4 = 8 for the send time,
  // and 8 + 4 = 12 for the rotation. An unregistered type gives -1.
  EXPECT_EQ(8, map.GetLengthUntilBlockStartInBytes(kRtpExtensionAbsoluteSendTime));
  EXPECT_EQ(12, map.GetLengthUntilBlockStartInBytes(kRtpExtensionVideoRotation));
  EXPECT_EQ(-1, map.GetLengthUntilBlockStartInBytes(kRtpExtensionAudioLevel));
  EXPECT_EQ(kRtpExtensionTransmissionTimeOffset, map.First());
  EXPECT_EQ(kRtpExtensionAbsoluteSendTime, map.Next(kRtpExtensionTransmissionTimeOffset));
  // Walking with First and Next ends in kRtpExtensionNone behind the last entry.
  EXPECT_EQ(kRtpExtensionNone, map.Next(kRtpExtensionVideoRotation));
  EXPECT_EQ(3, map.Size());

  RtpHeaderExtensionMap copy;
  map.GetCopy(&copy);
  uint8_t id = 0;
  ASSERT_EQ(0, copy.GetId(kRtpExtensionVideoRotation, &id));
  EXPECT_EQ(9, id);
  EXPECT_EQ(0, copy.Deregister(kRtpExtensionVideoRotation));
  // Removing a type that is no longer there still succeeds, whereas looking up its id then fails.
  EXPECT_EQ(0, copy.Deregister(kRtpExtensionVideoRotation));
  EXPECT_EQ(-1, copy.GetId(kRtpExtensionVideoRotation, &id));

  // Only an audio level registered: no block at all.
  RtpHeaderExtensionMap audio_only;
  audio_only.Register(kRtpExtensionAudioLevel, 1);
  EXPECT_EQ(0, audio_only.GetTotalLengthInBytes());
}

// Values are written and read back through the same byte order helpers, the 24-bit ones using
// three bytes. In the time conversion, 0x80000000 is half of the 32-bit fraction, so 1.5 * 90000 =
// 135000.
TEST(RtpUtility, ByteOrderAndNames) {
  uint8_t buffer[4];
  RtpUtility::AssignUWord32ToBuffer(buffer, 0x01020304);
  EXPECT_EQ(0x01020304u, RtpUtility::BufferToUWord32(buffer));
  RtpUtility::AssignUWord24ToBuffer(buffer, 0xABCDEF);
  EXPECT_EQ(0xABCDEFu, RtpUtility::BufferToUWord24(buffer));
  // Letter case does not matter, and the last argument is the number of characters compared.
  EXPECT_TRUE(RtpUtility::StringCompare("h264", "H264", 4));
  EXPECT_FALSE(RtpUtility::StringCompare("VP8", "VP9", 3));
  // One second and a half at 90 kHz.
  EXPECT_EQ(135000u, RtpUtility::ConvertNTPTimeToRTP(1, 0x80000000u, 90000));
}

}  // namespace
}  // namespace TavroRTC
