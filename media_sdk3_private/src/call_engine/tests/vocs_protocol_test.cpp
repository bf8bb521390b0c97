/*
 * Checks how VOCS packets, address lists and login tickets turn into bytes and back. The
 * fillRecord overloads and VocsTraits feed packetCases, which makes one PacketCase per packet
 * type; the parameterised tests then put each through a round trip, truncation and random input.
 * Fixed byte strings pin the layout itself, which a round trip cannot do, since packing and
 * unpacking could change together and still agree. The ticket tests build Base64 text with
 * joinInfo5 and ticketOf, then expect readJoinInfoId to give an id for a version 5 record and to
 * report failure with zero otherwise.
 */
#include "call_engine/vocs_protocol.h"

#include <gtest/gtest.h>

#include <string>

#include "common/sys_utils.h"
#include "packet_cases.h"
#include "wire_test_util.h"

namespace tavro {
namespace rtc {
namespace protocol {

void fillRecord(testing::filler& f, vos_ipv4_address& r) {
  f(r.ip);
  f(r.port);
}
void fillRecord(testing::filler& f, vos_address_info_v2& r) {
  f(r.reserved);
  f(r.ip);
  f(r.port);
  f(r.ticket);
}

}  // namespace protocol
}  // namespace rtc

namespace commons {
// Placed in commons so that argument-dependent lookup can find it from a template when the record
// type belongs to that namespace.
void fillRecord(rtc::testing::filler& f, address_info_v2& r) {
  f(r.ip);
  f(r.ports);
}
}  // namespace commons

namespace rtc {
namespace testing {
namespace {

using namespace protocol;

// P cannot be deduced from the default null, so a call without out must name the packet type.
template <typename P>
bool receiveVocs(const std::string& frame, P* out = nullptr) {
  return receiveFrame(frame, out);
}

struct VocsTraits {
  template <typename P>
  static void fill(filler& f, P& p) {
    f.fillFields(p);
  }
  template <typename P>
  static bool same(P& a, P& b) {
    // Equality reaches only as far as tiedFields does; a field it omits can differ unnoticed here.
    return tiedFields(a) == tiedFields(b);
  }
};

class VocsPacket : public ::testing::TestWithParam<PacketCase> {};

// A packet type added to this list gets every TEST_P of the suite.
INSTANTIATE_TEST_SUITE_P(Packets, VocsPacket,
                         ::testing::ValuesIn(packetCases<VocsTraits, PGetVos_v1, PGetVos_v2, PGetVos_Res_v1,
                                                         PGetVos_Res_v2, PCreateChannelAndGetAddrs_v5,
                                                         PCreateChannelAndGetAddrs_Res_v5, vocs_join_info5,
                                                         vocs_join_info7>()),
                         packetCaseName);

TEST_P(VocsPacket, MarshallPackUnpackGivesAnEqualPacket) {
  const PacketCase& c = GetParam();
  const std::string frame = c.filledFrame();
  // An assertion rather than an expectation, because the header reads below need these bytes to
  // exist.
  ASSERT_GE(frame.size(), 6u);
  EXPECT_EQ(commons::frame_header::read(frame.data()).length, frame.size());
  EXPECT_EQ(commons::frame_header::read(frame.data()).uri, c.uri);
  PacketCase::Decoded got;
  ASSERT_TRUE(c.decode(frame, &got));
  EXPECT_EQ(got.serverType, c.freshIds().first);
  EXPECT_TRUE(got.same);
  // Comparing bytes also catches differences in fields that tiedFields does not list.
  EXPECT_EQ(got.again, frame);
}

TEST_P(VocsPacket, EveryTruncationReachesNoHandler) { expectTruncationsReachNoHandler(GetParam()); }

TEST_P(VocsPacket, RandomBuffersReadNothingPastTheirEnd) { decodeRandomBuffers(GetParam()); }

TEST(VocsPacket, RequestsCarryServerTypeZeroAndJoinInfosOne) {
  EXPECT_EQ(PGetVos_v1().server_type, 0);
  EXPECT_EQ(PCreateChannelAndGetAddrs_v5().server_type, 0);
  EXPECT_EQ(PCreateChannelAndGetAddrs_Res_v5().server_type, 0);
  EXPECT_EQ(vocs_join_info5().server_type, 1);
  EXPECT_EQ(vocs_join_info7().server_type, 1);
}

TEST(PCreateChannelAndGetAddrs_v5, EmptyInfoAndDetailsStillTakeTheirCountWords) {
  PCreateChannelAndGetAddrs_v5 req;
  req.ts = 1;
  req.key = "k";
  req.channel_name = "c";
  req.uid = 0x0A0B0C0D;
  // The first word, 0x1C, is 28: the length counts the whole frame, itself included. Numbers go
  // low byte first, so the uid ends as 0D 0C 0B 0A, and strings follow a two-byte length, as in 01
  // 00 6B for "k".
  EXPECT_EQ(hexOf(frameOf(req)),
            "1C 00 00 00 2A 00 01 00 00 00 00 00 00 00 01 00 6B 01 00 63 00 00 00 00 0D 0C 0B 0A");
}

TEST(PGetVos_Res_v1, AddressBytesAreTheDottedFormInOrder) {
  std::string frame = bytes("12 00 00 00 1D 00 00 00 00 00 01 00 0A 00 00 01 28 23");
  PGetVos_Res_v1 res;
  ASSERT_TRUE(receiveVocs(frame, &res));
  ASSERT_EQ(res.vos.size(), 1u);
  EXPECT_EQ(res.vos[0].ipText(), "10.0.0.1");
  EXPECT_EQ(res.vos[0].port, 0x2328);
}

TEST(VosAddressInfo, ItemsOfOtherAddressLengthsAreSkippedInPlace) {
  std::vector<vos_address_info_v2> items(4);
  items[0].ip = bytes("C0 A8 01 02");
  items[0].port = 4000;
  items[0].ticket = "t0";
  // Six bytes fit neither address form, so this item is dropped and the IPv6 one moves up to index
  // 1.
  items[1].ip = bytes("01 02 03 04 05 06");
  items[2].ip = bytes("20 01 0D B8 00 00 00 00 00 00 00 00 00 00 00 01");
  items[2].port = 4001;
  items[3].ip = std::string(4, '\0');
  vos_address_list list = toVosAddressList(items);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].ip, "192.168.1.2");
  EXPECT_EQ(list[0].port, 4000);
  EXPECT_EQ(list[0].ticket, "t0");
  EXPECT_EQ(list[1].ip, "2001:db8::1");
  EXPECT_EQ(list[1].port, 4001);
  EXPECT_EQ(list[2].ip, "");  // all-zero address
}

// The packer's leading length word is cut off, so the Base64 covers just the two length-prefixed
// strings.
std::string ticketOf(const std::string& joinInfo, const std::string& signature) {
  commons::packer p;
  p << joinInfo << signature;
  p.finish();
  return commons::ZBase64::Encode(reinterpret_cast<const unsigned char*>(p.buffer() + 2),
                                  p.length() - 2);
}

std::string joinInfo5(uint32_t id) {
  vocs_join_info5 record;
  record.join_info_id = id;
  record.reserved2 = {1, 2};
  record.reserved5 = "x";
  std::string frame = frameOf(record);
  // Without the length word the record starts at its server type, followed by the version.
  return frame.substr(2);
}

TEST(LoginTicket, OnlyAVersionFiveRecordGivesTheJoinInfoId) {
  uint32_t id = 99;
  EXPECT_TRUE(readJoinInfoId(ticketOf(joinInfo5(0xDEADBEEF), "sig"), id));
  EXPECT_EQ(id, 0xDEADBEEFu);

  // The client's own tickets carry version 7: the reader learns nothing from them.
  std::string own = makeLoginTicket(1234, "channel");
  // Reset to a nonzero value so that the zero below proves the failed read wrote to id.
  id = 99;
  EXPECT_FALSE(readJoinInfoId(own, id));
  EXPECT_EQ(id, 0u);
  int count = 0;
  std::string packed = commons::ZBase64::Decode(own.data(), static_cast<int>(own.size()), count);
  commons::unpacker u(packed.data(), static_cast<uint16_t>(packed.size()));
  login_vos_signed_ticket t;
  u >> t;
  ASSERT_FALSE(u.failed());
  // Nothing may follow the two strings.
  EXPECT_EQ(u.remaining(), 0u);
  EXPECT_TRUE(t.signature.empty());
  // After server type 1 and version 7, D2 04 00 00 is 1234 low byte first; the closing 07 00 is
  // the length of "channel".
  EXPECT_EQ(
      hexOf(t.join_info),
      "01 00 07 00 D2 04 00 00 00 00 00 00 00 00 00 00 00 00 00 00 07 00 63 68 61 6E 6E 65 6C");
}

TEST(LoginTicket, ShortOrMalformedTicketsGiveNoId) {
  std::string good = ticketOf(joinInfo5(5), "");
  const std::string cases[] = {
      "",                                        // nothing
      "!!!!",                                    // not Base64
      good.substr(0, good.size() - 1),           // not whole groups
      ticketOf("", ""),                          // no record
      ticketOf(bytes("01 00 05"), ""),           // shorter than the record's header
      ticketOf(bytes("01 00 05 00 01 00"), ""),  // header, body cut short
      ticketOf(joinInfo5(5), "").substr(0, 8),   // the strings overrun the bytes
  };
  for (const auto& text : cases) {
    uint32_t id = 77;
    EXPECT_FALSE(decodeExact(text, [&](const char* d, size_t n) {
      return readJoinInfoId(std::string(d, n), id);
    })) << text;
    EXPECT_EQ(id, 0u);
  }
  // Every cut of the decoded ticket.
  int count = 0;
  // The signature is empty, so raw ends with its two-byte length. The last two cuts therefore keep
  // the whole join info and must still fail, because that length is incomplete.
  std::string raw = commons::ZBase64::Decode(good.data(), static_cast<int>(good.size()), count);
  for (size_t n = 0; n < raw.size(); ++n) {
    std::string cut = commons::ZBase64::Encode(reinterpret_cast<const unsigned char*>(raw.data()),
                                               static_cast<int>(n));
    uint32_t id = 1;
    EXPECT_FALSE(readJoinInfoId(cut, id)) << n;
  }
  random_inputs inputs(good);
  for (int i = 0; i < kRandomBuffers; ++i) {
    // Neither the result nor id is checked, as random input has no known answer; the loop only
    // exercises the reader.
    uint32_t id;
    decodeExact(inputs.next(),
                [&](const char* d, size_t n) { return readJoinInfoId(std::string(d, n), id); });
  }
}

}  // namespace
}  // namespace testing
}  // namespace rtc
}  // namespace tavro
