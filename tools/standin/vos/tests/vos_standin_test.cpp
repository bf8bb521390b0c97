// The media-server stand-in over real loopback sockets: two members of one channel, one sending
// numbered video packets, the other counting what the relay hands it under each impairment.
#include "vos/vos_standin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "wire_test_util.h"
#include "../../report/tests/standin_test_util.h"
#include "call_engine/vos_protocol.h"
#include "common/packer.h"

namespace tavro {
namespace standin {
namespace {

namespace p = rtc::protocol;
using testing::TempDir;
using testing::UdpPeer;
using rtc::testing::decodeAs;
using rtc::testing::frameOf;
using rtc::testing::uriOf;

constexpr uint32_t kCid = 10;

class RelayImpairment : public ::testing::Test {
 protected:
  RelayImpairment() : key(TicketKey::generate()) {}

  // Starts a stand-in with hooks and logs members 1 (sender) and 2 (receiver) in.
  void startWith(const VosStandinHooks& hooks) {
    VosStandinConfig config;
    config.ticketKey = key;
    config.logPath = dir.file("vos.log");
    config.hooks = hooks;
    vos.reset(new VosStandin(config));
    ASSERT_EQ(vos->start(), 0);
    sender.reset(new UdpPeer());
    receiver.reset(new UdpPeer());
    login(*sender, 1);
    login(*receiver, 2);
  }

  void login(UdpPeer& peer, uint32_t uid) {
    TicketClaims c;
    c.joinInfoId = 5;
    c.cid = kCid;
    c.uid = uid;
    c.issued = 1;
    c.vosPort = vos->port();
    c.channelName = "ch";
    p::PLoginVos_v7 l;
    l.cid = kCid;
    l.uid = uid;
    l.ticket = issueTicket(key, c);
    ASSERT_TRUE(peer.sendTo(vos->port(), frameOf(l)));
    std::string answer = peer.receive();
    ASSERT_EQ(uriOf(answer), p::PLoginVosRes_v3::URI);
    ASSERT_EQ(decodeAs<p::PLoginVosRes_v3>(answer).result, 0u);
  }

  void sendVideo(uint16_t count) {
    for (uint16_t seq = 0; seq < count; ++seq) {
      p::PVideoData3 v;
      v.cid = kCid;
      v.uid = 1;
      v.seq = seq;
      v.payload = "frame";
      ASSERT_TRUE(sender->sendTo(vos->port(), frameOf(v)));
    }
  }

  // The sequence numbers of relayed video reaching the receiver, in arrival order, until `count`
  // have come (or 20 s of nothing).
  std::vector<uint16_t> receiveVideo(size_t count) {
    std::vector<uint16_t> seqs;
    while (seqs.size() < count) {
      std::string bytes = receiver->receive();
      if (bytes.empty()) break;
      if (uriOf(bytes) == p::PVideoData3::URI) seqs.push_back(decodeAs<p::PVideoData3>(bytes).seq);
    }
    return seqs;
  }

  // Runs one stand-in with hooks over `count` packets and returns what arrived.
  std::vector<uint16_t> run(const VosStandinHooks& hooks, uint16_t count) {
    startWith(hooks);
    sendVideo(count);
    // The relay has decided every packet's fate once the stand-in has seen them all.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (vos->count(p::PVideoData3::URI) < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(vos->count(p::PVideoData3::URI), count);
    std::vector<uint16_t> seqs = receiveVideo(count - vos->relayLost());
    vos->stop();
    return seqs;
  }

  TempDir dir;
  TicketKey key;
  std::unique_ptr<VosStandin> vos;
  std::unique_ptr<UdpPeer> sender;
  std::unique_ptr<UdpPeer> receiver;
};

TEST_F(RelayImpairment, ReorderShufflesWithinWindowsAndFlushesTheTail) {
  VosStandinHooks hooks;
  hooks.reorderWindow = 5;
  hooks.reorderFlushMs = 500;  // long enough that a slow sender still fills whole windows
  hooks.seed = 7;
  const uint16_t kCount = 23;  // four full windows and a tail of three
  std::vector<uint16_t> first = run(hooks, kCount);
  ASSERT_EQ(first.size(), kCount);
  for (size_t w = 0; w * 5 < kCount; ++w) {
    std::set<uint16_t> window(first.begin() + w * 5, first.begin() + std::min<size_t>(kCount, w * 5 + 5));
    std::set<uint16_t> expected;
    for (size_t s = w * 5; s < std::min<size_t>(kCount, w * 5 + 5); ++s) expected.insert(static_cast<uint16_t>(s));
    EXPECT_EQ(window, expected) << "window " << w;
  }
  EXPECT_FALSE(std::is_sorted(first.begin(), first.end()));

  EXPECT_EQ(run(hooks, kCount), first) << "one seed, one order";
  hooks.seed = 8;
  EXPECT_NE(run(hooks, kCount), first);
}

TEST_F(RelayImpairment, JitterDelaysMediaOnTheTimerQueueWithoutHoldingAnswers) {
  VosStandinHooks hooks;
  hooks.jitterMs = 2000;
  startWith(hooks);
  const uint16_t kCount = 30;
  sendVideo(kCount);
  // A ping sent after the media is answered while most of the media still waits.
  p::PPing1_v5 ping;
  ping.cid = kCid;
  ping.uid = 1;
  ping.seq = 1;
  ASSERT_TRUE(sender->sendTo(vos->port(), frameOf(ping)));
  std::string pong = sender->receive();
  ASSERT_EQ(uriOf(pong), p::PPong1_v5::URI);
  size_t early = 0;
  for (std::string b = receiver->receiveNow(); !b.empty(); b = receiver->receiveNow()) {
    early += uriOf(b) == p::PVideoData3::URI;
  }
  EXPECT_LT(early, kCount / 2);

  std::vector<uint16_t> seqs = receiveVideo(kCount - early);
  ASSERT_EQ(seqs.size(), kCount - early);
  EXPECT_FALSE(std::is_sorted(seqs.begin(), seqs.end()));
}

// A member's last media and then its signalling (a quit broadcast): the receiver gets every media
// packet before the broadcast, however the media was shuffled and delayed.
TEST_F(RelayImpairment, SignallingDoesNotOvertakeHeldMedia) {
  VosStandinHooks hooks;
  hooks.reorderWindow = 5;
  hooks.reorderFlushMs = 200;
  hooks.jitterMs = 300;
  startWith(hooks);
  const uint16_t kCount = 13;  // two full windows and a tail waiting for its flush
  sendVideo(kCount);
  p::PBroadcastPacket quit;
  quit.cid = kCid;
  quit.uid = 1;
  quit.payload = "quit";
  ASSERT_TRUE(sender->sendTo(vos->port(), frameOf(quit)));
  size_t video = 0;
  for (;;) {
    std::string bytes = receiver->receive();
    ASSERT_FALSE(bytes.empty()) << "the broadcast never came";
    if (uriOf(bytes) == p::PVideoData3::URI) ++video;
    if (uriOf(bytes) == p::PBroadcastPacket::URI) break;
  }
  EXPECT_EQ(video, kCount);
}

TEST_F(RelayImpairment, LossDropsAboutTheShareAskedTheSameForOneSeed) {
  VosStandinHooks hooks;
  hooks.lossPercent = 30;
  hooks.seed = 3;
  const uint16_t kCount = 150;
  std::vector<uint16_t> first = run(hooks, kCount);
  size_t lost = kCount - first.size();
  EXPECT_GT(lost, kCount * 15 / 100);
  EXPECT_LT(lost, kCount * 45 / 100);
  EXPECT_TRUE(std::is_sorted(first.begin(), first.end())) << "loss alone keeps the order";
  EXPECT_EQ(run(hooks, kCount), first);

  hooks.lossPercent = 0;
  EXPECT_EQ(run(hooks, kCount).size(), kCount);
}

}  // namespace
}  // namespace standin
}  // namespace tavro
