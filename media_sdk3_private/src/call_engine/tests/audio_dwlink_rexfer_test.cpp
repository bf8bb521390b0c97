/*
 * Exercises the audio retransmission tracker on a fake call context, with sequence numbers, clock,
 * channel profile and last video time all set by the test. Packets go in through feed(), stamped
 * with the context's current time; advance() then moves the clock, and the requests the tracker
 * sent are read back from ctx.audioRequests. A gap alone therefore shows nothing until time has
 * been advanced. The placement test skips the filter and calls the window's own methods, so it can
 * check base, next number and slots directly.
 */
#include "call_engine/audio_dwlink_rexfer.h"

#include <gtest/gtest.h>

#include "call_engine/call_interfaces.h"
#include "fake_peer_call_context.h"

namespace tavro {
namespace rtc {
namespace {

using testing::FakePeerCallContext;

// Answers only the last video time.
class VideoTickPeers : public IPeerManager {
 public:
  int onFilterAudioPacket(audio_packet_t&) override { return 0; }
  int onFilterVideoPacket(video_packet_t&) override { return 0; }
  int onFilterBroadcastPacket(broadcast_packet_t&) override { return 0; }
  int onFilterDataStreamPacket(data_stream_packet_t&) override { return 0; }
  int onFilterDataStreamRexferredPacket(data_stream_rexferred_packet_t&) override { return 0; }
  int getPeerCount() const override { return 0; }
  int getPeerExpectedVideoStreamType(unsigned, int&) const override { return 0; }
  void setPeerQuit(unsigned, int) override {}
  int setPeerRemoteMuteAudioState(unsigned, bool) override { return 0; }
  int setPeerRemoteMuteVideoState(unsigned, bool) override { return 0; }
  void updatePeerState(unsigned, unsigned) override {}
  void updatePeerHeartbeat(unsigned) override {}
  int getAllPeerStates(std::vector<protocol::PPeerState_v2>&) const override { return 1; }
  bool getAllPeerStreamSubscriptions(std::unordered_map<unsigned, unsigned>&) const override { return false; }
  uint64_t getLastVideoTick() const override { return tick; }
  // Zero stands for no video seen so far; a test raises it to simulate the first video packet.
  uint64_t tick = 0;
};

class AudioDLinkRexferTest : public ::testing::Test {
 protected:
  AudioDLinkRexferTest() { ctx.peers = &peers; }
  // Returns the filter's verdict. With extra left at 0 the packet carries no echoed request time,
  // so it is an ordinary packet rather than an answer to a request.
  int feed(AudioDLinkRexfer& r, uint32_t seq, int32_t extra = 0) {
    audio_packet_t p;
    p.uid = 42;
    p.seq = seq;
    p.recvTs = static_cast<int64_t>(ctx.now);
    p.extra = extra;
    return r.onFilterPacket(p);
  }
  FakePeerCallContext ctx;
  VideoTickPeers peers;
};

// The 128 numbers 65500 to 65627 fill the window exactly, so nothing slides out and both gaps stay
// inside it. Sequence 10 is really 65546, hence newer than 65530 and listed first.
TEST_F(AudioDLinkRexferTest, MissingPacketIsRequestedAtMostFiveTimesBeforeAnyVideo) {
  ctx.profile = 1;
  AudioDLinkRexfer r(ctx, 42, 128);
  feed(r, 65500);
  for (uint32_t seq = 65501; seq < 65536 + 92; ++seq) {
    if (seq != 65530 && seq != 65536 + 10) feed(r, seq % 65536);
  }
  EXPECT_EQ(65500, r.baseSeq());  // the window spans the wrap
  ctx.advance(50);
  ASSERT_EQ(1u, ctx.audioRequests.size());
  EXPECT_EQ((std::vector<uint16_t>{10, 65530}), ctx.audioRequests[0].seqs);  // newest first
  ctx.advance(5000);
  EXPECT_EQ(5u, ctx.audioRequests.size());
}

TEST_F(AudioDLinkRexferTest, InactiveInCommunicationProfileOrOnceVideoWasSeen) {
  for (int profile : {0, 2}) {
    ctx.profile = profile;
    ctx.audioRequests.clear();
    AudioDLinkRexfer r(ctx, 42, 128);
    EXPECT_EQ(0, feed(r, 1));
    EXPECT_EQ(0, feed(r, 1));  // unexamined: not even a duplicate is stopped
    EXPECT_FALSE(r.active());
    ctx.advance(500);
    EXPECT_TRUE(ctx.audioRequests.empty());
  }
  ctx.profile = 1;
  AudioDLinkRexfer r(ctx, 42, 128);
  feed(r, 1);
  feed(r, 3);
  // The gap at 2 is already open, but the clock has not moved, so no request was due before video
  // appears.
  peers.tick = 5;
  feed(r, 4);
  peers.tick = 0;  // once seen, kept
  feed(r, 6);
  EXPECT_EQ(5u, r.videoTick());
  EXPECT_FALSE(r.active());
  ctx.advance(500);
  EXPECT_TRUE(ctx.audioRequests.empty());
}

TEST_F(AudioDLinkRexferTest, StoppedTrackerStaysSilentWhenTheProfileAllowsRequestsAgain) {
  ctx.profile = 0;
  AudioDLinkRexfer r(ctx, 42, 128);
  feed(r, 1);
  EXPECT_FALSE(r.active());
  ctx.profile = 1;
  feed(r, 2);
  feed(r, 4);  // a gap opens in the window the tracker still keeps
  r.setVosRtt(300);
  ctx.advance(500);
  EXPECT_TRUE(ctx.audioRequests.empty());
}

// The 65 repeats of 102 make the tracker drop its window, shown by a base of -1, and the gap at
// 101 goes with it. The later request names only 501.
TEST_F(AudioDLinkRexferTest, AfterAResetNothingIsRequestedUntilAPacketIsAccepted) {
  ctx.profile = 1;
  AudioDLinkRexfer r(ctx, 42, 128);
  feed(r, 100);
  feed(r, 102);
  for (int i = 0; i < 65; ++i) feed(r, 102);
  EXPECT_EQ(-1, r.baseSeq());
  ctx.advance(500);
  EXPECT_TRUE(ctx.audioRequests.empty());
  feed(r, 500);
  feed(r, 502);
  ctx.advance(50);
  ASSERT_EQ(1u, ctx.audioRequests.size());
  EXPECT_EQ(std::vector<uint16_t>{501}, ctx.audioRequests[0].seqs);
}

TEST_F(AudioDLinkRexferTest, LateAndNewPlacements) {
  AudioDLinkRexfer r(ctx, 42, 128);
  const int64_t t = static_cast<int64_t>(ctx.now);
  EXPECT_TRUE(r.normalPacket(t, 100, false));  // opens the empty window
  EXPECT_EQ(100, r.baseSeq());
  EXPECT_TRUE(r.advancePacket(t, 103, false));
  EXPECT_EQ(104, r.nextSeq());
  EXPECT_TRUE(r.normalPacket(t + 5, 101, true));
  EXPECT_EQ(1, r.slot(1).received);
  EXPECT_EQ(t + 5, r.slot(1).ts);
  EXPECT_FALSE(r.normalPacket(t, 101, false));  // duplicate
  EXPECT_EQ(0, r.slot(2).received);
  // With base 100 the window ends at 227; 230 lies 3 beyond, so the base moves to 103 and 100
  // becomes too old.
  EXPECT_TRUE(r.advancePacket(t, 100 + 128 + 2, false));  // slides by 3
  EXPECT_EQ(103, r.baseSeq());
  EXPECT_FALSE(r.normalPacket(t, 100, false));  // now older than the window
}

TEST_F(AudioDLinkRexferTest, EchoedRequestTimeUpdatesTheDelayEstimate) {
  ctx.profile = 1;
  AudioDLinkRexfer r(ctx, 42, 128);
  feed(r, 1);
  feed(r, 2, static_cast<int32_t>(ctx.now - 100));
  // One 100 ms sample gives 190, so a sample is not adopted outright; the 12000 ms one leaves the
  // estimate untouched.
  EXPECT_EQ(190, r.rexferRtt());
  feed(r, 3, static_cast<int32_t>(ctx.now - 12000));
  EXPECT_EQ(190, r.rexferRtt());
}

}  // namespace
}  // namespace rtc
}  // namespace tavro
