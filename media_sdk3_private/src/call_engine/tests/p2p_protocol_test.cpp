/*
 * Checks the wire format and helper functions of the peer-to-peer call packets. P2PTraits supplies
 * the fill and compare steps from which packetCases builds one PacketCase per listed packet type,
 * and the three parameterized tests run on each of those cases: round trip, truncation and random
 * input. The two plain tests then pin down exact bytes, duplicate option keys, and the string and
 * option helpers with hand-picked values.
 */
#include "call_engine/p2p_protocol.h"

#include <gtest/gtest.h>

#include <string>

#include "call_engine/vos_protocol.h"
#include "common/ip.h"
#include "packet_cases.h"
#include "wire_test_util.h"

namespace tavro {
namespace commons {
// Defined with the lookup packets' suite, which shares this program.
void fillRecord(rtc::testing::filler& f, address_info_v2& r);
}  // namespace commons

namespace rtc {
namespace protocol {

// Sits in the namespace of peer_id so that argument-dependent lookup can find it from templates
// declared elsewhere.
void fillRecord(testing::filler& f, peer_id& r) {
  f(r.id);
  f(r.uid);
}

}  // namespace protocol

namespace testing {
namespace {

using namespace protocol;

struct P2PTraits {
  template <typename P>
  static void fill(filler& f, P& p) {
    f.fillFields(p);
  }
  template <typename P>
  static bool same(P& a, P& b) {
    // server_type and uri are compared separately from the tuple that tiedFields gives.
    return a.server_type == b.server_type && a.uri == b.uri && tiedFields(a) == tiedFields(b);
  }
};

class P2PPacket : public ::testing::TestWithParam<PacketCase> {};

// A packet type gets the three TEST_P checks only if it is listed here.
INSTANTIATE_TEST_SUITE_P(Packets, P2PPacket,
                         ::testing::ValuesIn(packetCases<P2PTraits, p_join_ice3, p_join_ice3_reply, p_ping_ice2,
                                                         p_pong_ice2, p_quit_ice, p_quit_ice_reply, p_stun_request3,
                                                         p_start_stun3, p_peer_change_addr, p_ping_peer2,
                                                         p_pong_peer2, PAudioData_p2p>()),
                         packetCaseName);

TEST_P(P2PPacket, MarshallPackUnpackGivesAnEqualPacket) {
  const PacketCase& c = GetParam();
  const std::string frame = c.filledFrame();
  // Stops the test here if the frame is too short for the six header bytes that the next reads
  // need.
  ASSERT_GE(frame.size(), 6u);
  EXPECT_EQ(commons::frame_header::read(frame.data()).length, frame.size());
  EXPECT_EQ(commons::frame_header::read(frame.data()).uri, c.uri);
  PacketCase::Decoded got;
  ASSERT_TRUE(c.decode(frame, &got));
  EXPECT_TRUE(got.same);
  EXPECT_EQ(got.again, frame);
  // The audio packet expects service 1, URIs 16 and 17 expect 201, and the rest expect 200. A new
  // packet with another service needs its own branch.
  uint16_t service = c.uri == PAudioData_p2p::URI ? 1 : (c.uri == 16 || c.uri == 17) ? 201 : 200;
  EXPECT_EQ(got.serverType, service);
  EXPECT_EQ(c.freshIds(), std::make_pair(service, c.uri));
}

TEST_P(P2PPacket, EveryTruncationReachesNoHandler) { expectTruncationsReachNoHandler(GetParam()); }

TEST_P(P2PPacket, RandomBuffersReadNothingPastTheirEnd) { decodeRandomBuffers(GetParam()); }

TEST(P2PProtocol, OptionMapsAndTheDirectAudioLayout) {
  // An empty option map is the two bytes 00 00 and nothing after it.
  p_stun_request3 req;
  std::string frame = frameOf(req);
  EXPECT_EQ(hexOf(frame.substr(frame.size() - 2)), "00 00");
  // 6 header bytes, three 2-byte and two 4-byte values, and the 2-byte map count make 22.
  EXPECT_EQ(frame.size(), 6u + 3 * 2 + 2 * 4 + 2);

  // A key sent twice keeps its first value (hand-written: a map cannot hold it twice).
  p_start_stun3 base;
  base.rtt = 200;
  std::string dup = frameOf(base);
  // Drops the empty map's count, which ends the frame, so that a count of 2 and two entries for
  // key 1, "3" then "0", can replace it.
  dup.resize(dup.size() - 2);
  dup += bytes("02 00  01 00 00 00 01 00 33  01 00 00 00 01 00 30");
  // Patches only the low byte of the little-endian length, which is enough while the frame stays
  // under 256 bytes.
  dup[0] = static_cast<char>(dup.size());
  p_start_stun3 stun;
  ASSERT_TRUE(receiveFrame(dup, &stun));
  ASSERT_EQ(stun.options.size(), 1u);
  EXPECT_EQ(stun.options[1], "3");

  // flags sits between codec and media_ts.
  PAudioData_p2p audio;
  audio.codec = 0xAA;
  audio.flags = 0x01;
  audio.media_ts = 0x11223344;
  std::string a = frameOf(audio);
  // Skips the 6-byte header and the 14 bytes of fields ahead of codec.
  EXPECT_EQ(hexOf(a.substr(6 + 14, 6)), "AA 01 44 33 22 11");
  // Read as the media server's audio, media_ts is off by one byte.
  PAudioData_v2 misread;
  commons::unpacker u(a.data(), static_cast<uint16_t>(a.size()), 2);
  misread.unmarshall(u);
  EXPECT_NE(misread.media_ts, audio.media_ts);
}

TEST(P2PProtocol, IceListKeysPortsAndMasking) {
  struct Case {
    uint32_t cid;
    const char* key;
    // The expected values fit key cid % 100 + 1 and port 3000 + cid % 4: 1234 gives ice35 and
    // 3002, while 100 wraps round to ice1.
    uint16_t port;
  } cases[] = {{1234, "ice35", 3002}, {0, "ice1", 3000}, {99, "ice100", 3003}, {100, "ice1", 3000}};
  for (const Case& c : cases) {
    EXPECT_EQ(iceListKey(c.cid), c.key) << c.cid;
    EXPECT_EQ(icePort(c.cid), c.port) << c.cid;
  }
  EXPECT_EQ(splitIceList("a,,b"), (std::vector<std::string>{"a", "", "b"}));
  // A trailing comma adds no empty item, though an empty item between two commas is kept.
  EXPECT_EQ(splitIceList("a,b,"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(splitIceList("").empty());
  EXPECT_EQ(maskForLog("0123456789abcdef-chan-nel"), "0123************-chan-nel");
  EXPECT_EQ(maskForLog("abc"), "abc");
  // A "-" before the masked part ends it there: nothing behind it is hidden.
  EXPECT_EQ(maskForLog("ab-channel-x"), "ab-channel-x");

  option_map opts{{1, "3"}, {2, ""}, {3, "x1"}};
  uint32_t v = 77;
  EXPECT_TRUE(readOption(opts, 1, v));
  EXPECT_EQ(v, 3u);
  // Reset so that the last check proves the failed reads (empty, non-numeric, absent) leave the
  // caller's value alone.
  v = 77;
  EXPECT_FALSE(readOption(opts, 2, v));
  EXPECT_FALSE(readOption(opts, 3, v));
  EXPECT_FALSE(readOption(opts, 9, v));
  EXPECT_EQ(v, 77u);
}

}  // namespace
}  // namespace testing
}  // namespace rtc
}  // namespace tavro
