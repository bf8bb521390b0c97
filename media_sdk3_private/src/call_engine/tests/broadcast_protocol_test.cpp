// Wire layouts of the broadcast sub-packets and the video billing report.
#include "call_engine/broadcast_protocol.h"

#include <gtest/gtest.h>

#include <string>

namespace tavro {
namespace rtc {
namespace protocol {
namespace {

namespace bc = broadcast;

// Appending value by value keeps embedded zero bytes, which a C string literal would end at.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

// Reports success only if no read failed and no byte is left over, so a layout that is too short
// is caught as well as one that is too long.
template <typename P>
P decode(const std::string& frame, bool* ok) {
  commons::unpacker u(frame.data(), static_cast<uint16_t>(frame.size()), 2);
  P p;
  p.unmarshall(u);
  *ok = !u.failed() && u.remaining() == 0;
  return p;
}

// A notice has no body: a little-endian 16-bit length of 6 that counts itself, then the 32-bit
// key.
TEST(BroadcastProtocol, NoticesAreSixByteHeaders) {
  EXPECT_EQ(bytes({6, 0, 1, 0, 0, 0}), bc::packFrame(bc::PMuteAudio()));
  EXPECT_EQ(bytes({6, 0, 4, 0, 0, 0}), bc::packFrame(bc::PMuteVideo()));
  EXPECT_EQ(bytes({6, 0, 5, 0, 0, 0}), bc::packFrame(bc::PQuit()));
  EXPECT_EQ(bytes({6, 0, 6, 0, 0, 0}), bc::packFrame(bc::PUnmuteAudio()));
  EXPECT_EQ(bytes({6, 0, 7, 0, 0, 0}), bc::packFrame(bc::PUnmuteVideo()));
}

// The length is 6 header bytes, 4 of flags and 2 of network type. The key's second argument fills
// its upper 16 bits: key(0, 2) is 0x20000, sent as 0, 0, 2, 0.
TEST(BroadcastProtocol, PeerStateIsTwelveBytesUnderKey0x20000) {
  bc::PPeerState s;
  s.flags = 0x113;
  s.networkType = 2;
  std::string f = bc::packFrame(s);
  EXPECT_EQ(bytes({12, 0, 0, 0, 2, 0, 0x13, 1, 0, 0, 2, 0}), f);
  EXPECT_EQ(uint32_t(bc::kKeyPeerState), bc::key(0, 2));
  bool ok = false;
  bc::PPeerState back = decode<bc::PPeerState>(f, &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(0x113u, back.flags);
  EXPECT_EQ(2, back.networkType);
}

TEST(BroadcastProtocol, BodiesRoundTripAndShortBodiesFail) {
  bc::PVideoRtcp rtcp;
  rtcp.targetUid = 9;
  rtcp.rtcp = "abc";
  std::string f = bc::packFrame(rtcp);
  EXPECT_EQ(bytes({15, 0, 3, 0, 0, 0, 9, 0, 0, 0, 3, 0, 'a', 'b', 'c'}), f);
  bool ok = false;
  EXPECT_EQ("abc", decode<bc::PVideoRtcp>(f, &ok).rtcp);
  EXPECT_TRUE(ok);
  // The text still announces 3 bytes but only 2 follow, so the read must fail instead of returning
  // a shorter text.
  decode<bc::PVideoRtcp>(f.substr(0, f.size() - 1), &ok);
  EXPECT_FALSE(ok);

  bc::PUnsupportedAudioCodec codecs;
  codecs.codecs = {120, 85};
  f = bc::packFrame(codecs);
  EXPECT_EQ(bytes({10, 0, 10, 0, 0, 0, 2, 0, 120, 85}), f);
  decode<bc::PUnsupportedAudioCodec>(f.substr(0, 9), &ok);
  EXPECT_FALSE(ok);
}

// The field counts the bytes that follow it: 1 + 4 + 2 fixed ones plus the 3 of payload, which is
// 10. It sits at offset 18, after 6 + 4 + 4 + 2 + 2.
TEST(BroadcastProtocol, AudioDataLengthFieldIsPayloadPlusSeven) {
  PAudioData_v2 a;
  a.payload = "xyz";
  a.size = static_cast<uint16_t>(a.payload.size() + PAudioData_v2::kSizeOverhead);
  std::string f = bc::packFrame(a);
  EXPECT_EQ(6u + 4 + 4 + 2 + 2 + 2 + 1 + 4 + 2 + 3, f.size());
  EXPECT_EQ(uint32_t(bc::kKeyAudioData), bc::key(1, 25));
  EXPECT_EQ(10, static_cast<unsigned char>(f[18]));
}

TEST(BroadcastProtocol, BillingReportWithoutPeersEndsWithCountZero) {
  PVideoBilling_v3 r;
  r.cid = 1;
  r.uid = 2;
  r.profile = -1;
  r.flags = 3;
  r.width = 640;
  r.height = 360;
  std::string f = bc::packFrame(r);
  ASSERT_EQ(6u + 4 + 4 + 4 + 4 + 2 + 2 + 2, f.size());
  EXPECT_EQ(bytes({0, 0}), f.substr(f.size() - 2));
  // The peer count is always on the wire, so adding one peer grows the frame by just that peer's
  // 14 bytes.
  r.peers.push_back({5, 6, 7, 8, 9});
  EXPECT_EQ(f.size() + 14, bc::packFrame(r).size());
  bool ok = false;
  PVideoBilling_v3 back = decode<PVideoBilling_v3>(bc::packFrame(r), &ok);
  EXPECT_TRUE(ok);
  ASSERT_EQ(1u, back.peers.size());
  EXPECT_EQ(9, back.peers[0].frameRate);
}

}  // namespace
}  // namespace protocol
}  // namespace rtc
}  // namespace tavro
