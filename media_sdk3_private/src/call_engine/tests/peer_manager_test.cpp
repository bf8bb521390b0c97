#include "call_engine/peer_manager.h"

#include <gtest/gtest.h>

#include <memory>

#include "common/json_wrapper.h"
#include "fake_peer_call_context.h"
#include "log_lines.h"

namespace tavro {
namespace rtc {
namespace {

using commons::cjson::JsonWrapper;
using testing::FakePeerCallContext;

JsonWrapper json(const char* text) { return JsonWrapper(text); }

// A call with its engine-long offline store, a peer table made as at a join, and the user events
// it raised, in order.
class PeerManagerTest : public ::testing::Test {
 protected:
  PeerManagerTest() : offline(ctx) {
    auto& s = ctx.signalBus;
    s.peerJoinedSignal.connect(&slots, [this](uint32_t uid, int) { events.push_back("joined " + std::to_string(uid)); });
    s.peerOfflineSignal.connect(&slots, [this](uint32_t uid, int reason) {
      events.push_back("offline " + std::to_string(uid) + " " + std::to_string(reason));
    });
    s.peerEnableVideoSignal.connect(&slots, [this](uint32_t uid, bool on) {
      events.push_back("video " + std::to_string(uid) + (on ? " enabled" : " disabled"));
    });
    s.peerMuteVideoSignal.connect(&slots, [this](uint32_t uid, bool on) {
      events.push_back("mute video " + std::to_string(uid) + (on ? " on" : " off"));
    });
    startCall();
  }
  void startCall() {
    ctx.peers = nullptr;
    ctx.peersImpl = nullptr;
    pm.reset();
    pm = std::make_unique<PeerManager>(ctx, offline);
    ctx.peers = pm.get();
    ctx.peersImpl = pm.get();
    ctx.signalBus.joinSuccessSignal.emit(0);
  }
  audio_packet_t audio(uint32_t uid, uint32_t seq) {
    audio_packet_t p;
    p.uid = uid;
    p.seq = seq;
    p.recvTs = static_cast<int64_t>(ctx.now);
    return p;
  }
  video_packet_t video(uint32_t uid, uint32_t seq) {
    video_packet_t p;
    p.uid = uid;
    p.seq = seq;
    p.recvTs = static_cast<int64_t>(ctx.now);
    return p;
  }
  int feedAudio(uint32_t uid, uint32_t seq) {
    auto p = audio(uid, seq);
    return pm->onFilterAudioPacket(p);
  }
  int feedVideo(uint32_t uid, uint32_t seq) {
    auto p = video(uid, seq);
    return pm->onFilterVideoPacket(p);
  }

  FakePeerCallContext ctx;
  OfflinePeerStateManager offline;
  std::unique_ptr<PeerManager> pm;
  sigslot::has_slots<sigslot::thread::st> slots;
  std::vector<std::string> events;
};

TEST_F(PeerManagerTest, FirstPacketJoinsOnceAndSilenceDropsAtTheFirstTickPastThePeriod) {
  EXPECT_EQ(1, feedAudio(0, 1));  // uid 0 never joins
  EXPECT_EQ(0, feedAudio(42, 1));
  EXPECT_EQ(0, feedAudio(42, 2));
  EXPECT_EQ(std::vector<std::string>{"joined 42"}, events);
  uint64_t heard = ctx.now;
  // Ticks run every 1000 ms from the join; the last one at or before heard + 20000 keeps it.
  ctx.advanceTo(heard + 20000);
  EXPECT_TRUE(pm->isPeerOnline(42));
  ctx.advanceTo(heard + 21000);
  EXPECT_FALSE(pm->isPeerOnline(42));
  EXPECT_EQ((std::vector<std::string>{"joined 42", "offline 42 1"}), events);
}

TEST_F(PeerManagerTest, OfflineAtExactly20001Ms) {
  feedAudio(42, 1);
  Peer* peer = pm->findPeer(42);
  ASSERT_NE(nullptr, peer);
  uint64_t now = ctx.now + 50000;
  peer->state().heartbeatMs = now - 20000;
  pm->onListenerStat(now);
  EXPECT_TRUE(pm->isPeerOnline(42));
  peer->state().heartbeatMs = now - 20001;
  pm->onListenerStat(now);
  EXPECT_FALSE(pm->isPeerOnline(42));
}

TEST_F(PeerManagerTest, NoTimeoutWhileTheLinkIsDownOrThePeriodIsNotPositive) {
  feedAudio(42, 1);
  ctx.link = false;
  ctx.advance(60000);
  EXPECT_TRUE(pm->isPeerOnline(42));
  ctx.link = true;
  ctx.offlinePeriod = 0;
  ctx.advance(60000);
  EXPECT_TRUE(pm->isPeerOnline(42));
  ctx.offlinePeriod = 20000;
  ctx.advance(1000);
  EXPECT_FALSE(pm->isPeerOnline(42));
}

// A sender that cycles uids leaves one state behind per departed uid: the store keeps as many as
// the peer table, the oldest going first, and what survives still holds its choices.
TEST_F(PeerManagerTest, OfflineStoreIsBoundedOldestOutFirst) {
  offline.onMutePeerVideo(json(R"({"uid": 1000, "mute": true})"));
  const uint32_t cycled = OfflinePeerStateManager::kMaxStates + 40;
  for (uint32_t uid = 1001; uid <= 1000 + cycled; ++uid) {
    feedAudio(uid, 1);
    pm->setPeerQuit(uid, PeerManager::kReasonQuit);
  }
  EXPECT_EQ(OfflinePeerStateManager::kMaxStates, offline.size());
  EXPECT_EQ(nullptr, offline.getPeer(1000, false));  // the oldest choice went first
  EXPECT_EQ(nullptr, offline.getPeer(1040, false));
  EXPECT_NE(nullptr, offline.getPeer(1041, false));
  EXPECT_NE(nullptr, offline.getPeer(1000 + cycled, false));
  // A state taken out leaves room without pushing out another.
  EXPECT_EQ(1, offline.erasePeer(1041));
  offline.onMutePeerAudio(json(R"({"uid": 7, "mute": true})"));
  EXPECT_EQ(OfflinePeerStateManager::kMaxStates, offline.size());
  EXPECT_NE(nullptr, offline.getPeer(1042, false));
}

TEST_F(PeerManagerTest, QuitAndRejoinGuardRestoreTheStoredChoices) {
  testing::log_lines log;
  offline.onMutePeerVideo(json(R"({"uid": 42, "mute": true})"));  // during the call: online or not
  feedAudio(42, 1);
  ASSERT_TRUE(pm->findPeer(42)->state().flags.test(PeerState::LocalMuteVideo));
  pm->setPeerQuit(42, PeerManager::kReasonQuit);
  EXPECT_EQ("offline 42 0", events.back());
  uint64_t left = ctx.now;
  ctx.now = left + 999;
  EXPECT_EQ(1, feedAudio(42, 2));
  EXPECT_EQ(1u, log.with("[pm] recv packet from peer 42 too quickly, drop it").size());
  EXPECT_FALSE(pm->isPeerOnline(42));
  ctx.now = left + 1000;
  EXPECT_EQ(1, feedVideo(42, 1));  // admitted, and its video stays muted from the first packet
  EXPECT_TRUE(pm->isPeerOnline(42));
  EXPECT_EQ(2, static_cast<int>(std::count(events.begin(), events.end(), "joined 42")));
  EXPECT_EQ(0u, offline.size());

  pm->setPeerQuit(99, 0);  // unknown: nothing
  EXPECT_EQ("video 42 enabled", events.back());
}

TEST_F(PeerManagerTest, FirstAudioFrameIsReportedAgainAfterAReturn) {
  feedAudio(42, 1);
  pm->setPeerQuit(42, 0);
  ctx.now += 1000;
  feedAudio(42, 1);
  EXPECT_EQ(2u, ctx.firstAudio.size());
}

TEST_F(PeerManagerTest, ChoicesMadeBeforeTheCallAreInForceFromTheFirstPacket) {
  ctx.peers = nullptr;
  ctx.peersImpl = nullptr;
  pm.reset();
  int version = ctx.version;
  offline.onMutePeerVideo(json(R"({"uid": 7000, "mute": true})"));
  offline.onMutePeerAudio(json(R"({"uid": 7000, "mute": 1})"));  // not a boolean: ignored
  offline.onMutePeerAudio(json(R"({"uid": 0, "mute": true})"));  // uid 0: ignored
  EXPECT_EQ(version, ctx.version);  // no peer table: nothing bumped
  ASSERT_NE(nullptr, offline.getPeer(7000, false));
  EXPECT_FALSE(offline.getPeer(7000, false)->flags.test(PeerState::LocalMuteAudio));
  startCall();
  EXPECT_EQ(1, feedVideo(7000, 1));
  EXPECT_EQ(0, feedAudio(7000, 1));
}

TEST_F(PeerManagerTest, StreamTypeChoiceTable) {
  testing::log_lines log;
  ctx.peers = nullptr;
  ctx.peersImpl = nullptr;
  pm.reset();
  offline.onSetVideoStreamType(json(R"({"uid": 8, "stream": 4})"));
  offline.onSetVideoStreamType(json(R"({"uid": 8})"));
  offline.onSetVideoStreamType(json(R"({"uid": 7, "stream": 1})"));  // the local user
  EXPECT_EQ(0u, offline.size());
  offline.onSetVideoStreamType(json(R"({"uid": 8, "stream": 2})"));
  EXPECT_EQ(2u, offline.getPeer(8, false)->expectedStreamType);
  EXPECT_EQ(1u, log.with("[pm] switch video stream type peer 8 type 2").size());
}

TEST_F(PeerManagerTest, SwitchingTheExpectedTypeBumpsTheVersionOncePerChange) {
  ctx.mask = 1 | 4;
  feedAudio(42, 1);
  unsigned bits = 0;
  ASSERT_TRUE(pm->getPeerStreamSubscriptions(42, bits));
  EXPECT_EQ(1u | 4u, bits);
  int v = ctx.version;
  pm->onSwitchVideoStream(42, 1);
  pm->getPeerStreamSubscriptions(42, bits);
  EXPECT_EQ(1u | 2u, bits);
  EXPECT_EQ(v + 1, ctx.version);
  pm->onSwitchVideoStream(42, 1);
  EXPECT_EQ(v + 1, ctx.version);
  ctx.signalBus.switchPeerVideoStreamSignal.emit(42, 0);
  EXPECT_EQ(v + 2, ctx.version);

  // An absent user: a stored state is made under the updater.
  testing::log_lines log;
  pm->onSwitchVideoStream(500, 1);
  EXPECT_EQ(v + 3, ctx.version);  // 0 -> 1 | 2 for a fresh state
  EXPECT_EQ(1u, log.with("[pm] cannot find peer 500").size());
}

TEST_F(PeerManagerTest, MoreThanFiftyUsersBumpAdmissionsAndListOnlyOnlineUsers) {
  for (uint32_t uid = 1000; uid < 1030; ++uid) offline.getPeer(uid, true);
  for (uint32_t uid = 1; uid <= 20; ++uid) feedAudio(uid, 1);
  int v = ctx.version;
  std::unordered_map<unsigned, unsigned> listed;
  pm->getAllPeerStreamSubscriptions(listed);
  EXPECT_EQ(50u, listed.size());
  feedAudio(21, 1);  // 21 online + 30 stored
  EXPECT_EQ(v + 1, ctx.version);
  listed.clear();
  EXPECT_TRUE(pm->getAllPeerStreamSubscriptions(listed));
  EXPECT_EQ(21u, listed.size());
  EXPECT_EQ(0u, listed.count(1000));
}

TEST_F(PeerManagerTest, BroadcastsRemoteStatesAndVideoEvents) {
  broadcast_packet_t quit;
  quit.uid = 42;
  quit.sendFlag = 1;
  EXPECT_EQ(1, pm->onFilterBroadcastPacket(quit));
  broadcast_packet_t rtcp;
  rtcp.uid = 42;
  rtcp.spare = 1;
  EXPECT_EQ(0, pm->onFilterBroadcastPacket(rtcp));
  EXPECT_FALSE(pm->isPeerOnline(42));
  EXPECT_TRUE(events.empty());

  feedVideo(42, 1);
  feedVideo(42, 2);
  EXPECT_EQ((std::vector<std::string>{"joined 42", "video 42 enabled"}), events);
  ctx.videoOn = false;
  pm->updatePeerState(42, 0x2);  // mute bit ignored while video is off; bit 4 clear disables
  EXPECT_EQ("video 42 disabled", events.back());
  bool muted = true;
  pm->getPeerRemoteMuteVideoState(42, muted);
  EXPECT_FALSE(muted);
  ctx.videoOn = true;
  pm->updatePeerState(42, 0x2 | 0x20);
  EXPECT_EQ("mute video 42 on", events.back());
  EXPECT_EQ(1, ctx.communicationChecks);
  EXPECT_EQ(ctx.now, pm->getLastVideoTick());

  // Mute broadcasts: 1 for an online user (an unchanged state raises nothing), 0 for an unknown one.
  const size_t before = events.size();
  EXPECT_EQ(1, pm->setPeerRemoteMuteVideoState(42, true));
  EXPECT_EQ(before, events.size());
  EXPECT_EQ(1, pm->setPeerRemoteMuteAudioState(42, true));
  muted = false;
  pm->getPeerRemoteMuteAudioState(42, muted);
  EXPECT_TRUE(muted);
  EXPECT_EQ(0, pm->setPeerRemoteMuteAudioState(7, true));
  EXPECT_EQ(0, pm->setPeerRemoteMuteVideoState(7, true));
  EXPECT_EQ(before, events.size());
}

TEST_F(PeerManagerTest, UsersStreamListAdmitsUnlessLocalOrEarlierThanTheDeparture) {
  testing::log_lines log;
  feedAudio(42, 1);
  pm->setPeerQuit(42, 0);
  uint64_t left = ctx.now;
  ctx.now = left + 5000;
  protocol::PUsersStreamInfoRes res;
  const uint64_t serverTs = 900000;  // the server clock at the last pong
  const uint64_t pingTs = left;      // that pong's ping, local clock
  res.users.push_back({7, 1, serverTs});                 // the local user
  res.users.push_back({42, 1, serverTs + 999});          // moved to the local clock: departure + 999
  pm->updateUsersStreamInfo(res, serverTs, pingTs);
  EXPECT_FALSE(pm->isPeerOnline(7));
  EXPECT_FALSE(pm->isPeerOnline(42));
  EXPECT_EQ(1u, log.with("[pm] stream data of peer 42 is earlier than quit, ignore it").size());
  res.users = {{42, 1, serverTs + 1000}};
  pm->updateUsersStreamInfo(res, serverTs, pingTs);
  EXPECT_TRUE(pm->isPeerOnline(42));
  EXPECT_EQ(ctx.now, pm->findPeer(42)->state().heartbeatMs);
}

// The roster after a login again: a user the list names stays, one heard at or after the login
// stays, the others go offline as dropped and keep their choices for a later return.
TEST_F(PeerManagerTest, UsersNotListedAfterALoginAgainAndNotHeardSinceGoOffline) {
  testing::log_lines log;
  feedAudio(41, 1);  // listed
  feedAudio(42, 1);  // left while the link was away
  feedAudio(43, 1);  // heard again after the login
  offline.onMutePeerVideo(json(R"({"uid": 42, "mute": true})"));
  ctx.advance(5000);
  const uint64_t login = ctx.now;
  feedAudio(43, 2);
  events.clear();
  protocol::PUsersStreamInfoRes res;
  res.users.push_back({41, 1, 0});
  res.users.push_back({7, 1, 0});  // the local user
  pm->dropUsersNotListed(res, login);
  EXPECT_EQ(std::vector<std::string>{"offline 42 1"}, events);
  EXPECT_TRUE(pm->isPeerOnline(41));
  EXPECT_FALSE(pm->isPeerOnline(42));
  EXPECT_TRUE(pm->isPeerOnline(43));
  EXPECT_EQ(1u, log.with("[pm] peer 42 is not in the users list after the login").size());
  PeerState* stored = offline.getPeer(42, false);
  ASSERT_NE(nullptr, stored);
  EXPECT_TRUE(stored->flags.test(PeerState::LocalMuteVideo));
  // An empty list after a login in a channel nobody else is in.
  pm->dropUsersNotListed(protocol::PUsersStreamInfoRes(), ctx.now + 1);
  EXPECT_EQ(0, pm->getPeerCount());
}

TEST_F(PeerManagerTest, ReliableStreamNakThenErrorThenBufferedMessage) {
  sigslot::has_slots<sigslot::thread::st> local;
  std::vector<signal::DataStreamEventData> errors;
  ctx.signalBus.streamMessageErrorSignal.connect(&local, [&](const signal::DataStreamEventData& e) {
    errors.push_back(e);
    events.push_back("error");
  });
  data_stream_packet_t m;
  m.uid = 42;
  m.streamId = 0x8001;
  m.seq = 1;
  m.recvTs = static_cast<int64_t>(ctx.now);
  m.setPayload(std::string("one"));
  EXPECT_EQ(0, pm->onFilterDataStreamPacket(m));
  EXPECT_TRUE(ctx.ticker.running()) << "the tick watches a data stream";
  m.seq = 3;
  m.setPayload(std::string("three"));
  EXPECT_EQ(1, pm->onFilterDataStreamPacket(m));
  uint64_t found = ctx.now;
  ctx.advance(50);
  ASSERT_EQ(1u, ctx.naks.size());
  EXPECT_EQ(std::vector<uint32_t>{2}, ctx.naks[0].seqs);
  ctx.advanceTo(found + 4999);
  EXPECT_TRUE(errors.empty());
  for (size_t i = 1; i < ctx.naks.size(); ++i) EXPECT_GE(ctx.naks[i].nak_ts - ctx.naks[i - 1].nak_ts, 100u);
  EXPECT_GE(ctx.naks.size(), 40u);
  ctx.advanceTo(found + 5050);
  ASSERT_EQ(1u, errors.size());
  EXPECT_EQ(1, errors[0].missed);
  EXPECT_EQ(1, errors[0].cached);
  ASSERT_EQ(1u, ctx.messages.size());
  EXPECT_EQ("three", ctx.messages[0].data);
  EXPECT_EQ(0u, pm->findPeer(42)->dataStreamCount());
  ctx.advance(50);
  EXPECT_FALSE(ctx.ticker.running()) << "no data stream left to watch";
}

// The table holds at most kMaxPeers users: packets of further new uids are dropped without a
// peer, counted, and logged once per burst; the admitted users go on, and a departure makes room.
TEST_F(PeerManagerTest, TableAdmitsAtMostItsBoundAndCountsTheRefused) {
  testing::log_lines logs;
  const uint32_t bound = static_cast<uint32_t>(PeerManager::kMaxPeers);
  for (uint32_t uid = 1; uid <= bound + 100; ++uid) EXPECT_EQ(uid <= bound ? 0 : 1, feedAudio(uid, 1)) << uid;
  EXPECT_EQ(static_cast<int>(bound), pm->getPeerCount());
  EXPECT_FALSE(pm->isPeerOnline(bound + 1));
  EXPECT_EQ(100u, pm->refusedAdmissions());
  EXPECT_EQ(1u, logs.with("peer table full").size());
  EXPECT_EQ(0, feedAudio(1, 2));
  pm->setPeerQuit(1, PeerManager::kReasonQuit);
  EXPECT_EQ(0, feedAudio(bound + 1, 2));
  EXPECT_TRUE(pm->isPeerOnline(bound + 1));
  // A later burst gets a line of its own.
  ctx.now += 60000;
  EXPECT_EQ(1, feedAudio(bound + 2, 1));
  EXPECT_EQ(101u, pm->refusedAdmissions());
  EXPECT_EQ(2u, logs.with("peer table full").size());
}

TEST_F(PeerManagerTest, ListenerStat2ReportsHalfTheRoundTripPlusThePeerDelay) {
  ctx.callRtt = 120;
  EXPECT_EQ(0, pm->setPeerDelay(42, 30));  // not online yet: ignored
  feedAudio(42, 1);
  EXPECT_EQ(1, pm->setPeerDelay(42, 30));
  ListenerStat2 stat(ctx);
  for (uint32_t seq = 1; seq <= 200; ++seq) {
    data_stream_packet_t p;
    p.seq = seq;
    p.sentTs = seq * 20;
    p.recvTs = static_cast<int64_t>(ctx.now + seq * 20);
    p.setPayload(std::string("0123456789"));
    stat.onFilterPacket(p);
  }
  protocol::simple_receive_stat_data out;
  ASSERT_TRUE(stat.onListenerStat(ctx.now + 20000, 42, out));
  EXPECT_EQ(90, out.delay);
}

TEST_F(PeerManagerTest, QueriesOnAnEmptyTableAndTheAudioResendSwitch) {
  std::vector<protocol::PPeerState_v2> states;
  EXPECT_EQ(1, pm->getAllPeerStates(states));
  EXPECT_TRUE(states.empty());
  uint16_t value = 77;
  EXPECT_EQ(0, pm->getPeerLostRate(5, value));
  EXPECT_EQ(77, value);
  EXPECT_EQ(0u, pm->getVideoReceivedBytes(5));

  feedAudio(42, 100);
  auto next = audio(42, 103);
  std::set<uint16_t> out;
  ctx.resendOn = false;
  EXPECT_FALSE(pm->getAudioResendList(next, 100, out));
  ctx.resendOn = true;
  EXPECT_TRUE(pm->getAudioResendList(next, 100, out));
  EXPECT_EQ((std::set<uint16_t>{101, 102}), out);

  pm->findPeer(42)->state().flags.set(PeerState::LocalMuteAudio);
  pm->getAllPeerStates(states);
  ASSERT_EQ(1u, states.size());
  EXPECT_EQ(1u, states[0].state);
}

TEST_F(PeerManagerTest, DestroyingTheTableStopsEveryTimer) {
  ctx.profile = 1;
  feedAudio(42, 1);
  feedAudio(42, 3);  // a gap: the retransmission tick runs too
  feedVideo(42, 1);
  EXPECT_TRUE(ctx.ticker.running());
  EXPECT_GT(ctx.liveTimers(), 2);
  ctx.peers = nullptr;
  ctx.peersImpl = nullptr;
  pm.reset();
  EXPECT_EQ(0, ctx.liveTimers());
}

}  // namespace
}  // namespace rtc
}  // namespace tavro
