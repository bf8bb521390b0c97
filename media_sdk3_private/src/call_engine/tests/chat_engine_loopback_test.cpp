// The bridge at the end of the receive road on loopback: the talker sends real Opus and H.264
// through the loopback lookup and media servers; the RTC stack's own lookup client, server
// selector and media-server link receive it as the other member; every record the link hands to
// its call goes, in arrival order, through a running engine's call manager (peer table first,
// then the bridge) into the recording media engine.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "call_engine/chat_engine_binding.h"
#include "call_engine/tests/fake_vocs_call_context.h"
#include "call_engine/tests/fake_vos_call_context.h"
#include "call_engine/vocs_client.h"
#include "call_engine/vos_client.h"
#include "call_engine/vos_selector.h"
#include "che_test_engine.h"
#include "common/log.h"
#include "common/tests/loop_runner.h"
#include "fake_media_engine.h"
#include "talker.h"
#include "tests/talker_test_config.h"
#include "vocs/tests/standin_pair.h"
#include "vocs/vocs_standin.h"
#include "vos/vos_standin.h"

namespace tavro {
namespace rtc {
namespace {

using commons::testing::run_until;
using standin::testing::StandIns;
using testing::FakeMediaEngine;

constexpr int kDeadlineMs = 30000;
constexpr char kChannel[] = "che-loopback";

// The receiving member: lookup, selector and link of the RTC stack.
class Member : public sigslot::has_slots<sigslot::thread::st> {
 public:
  bool join(const StandIns& s) {
    lookupCall.vocs = {"127.0.0.1"};
    lookupCall.vocsPortValue = s.vocs->port();
    lookupCall.channel = kChannel;
    lookupCall.usePortAllocator();
    signals.vocsEventSignal.connect(this, [this](const signal::VocsEventData& e) { answers.push_back(e); });
    IVocsClient::Context context;
    context.join_channel = &signals.joinChannelSignal;
    context.vocs_event = &signals.vocsEventSignal;
    lookup.reset(new VocsClient(lookupCall, std::move(context)));
    protocol::CmdJoinChannel cmd;
    cmd.channelKey = "member-key";
    cmd.channelName = kChannel;
    signals.joinChannelSignal.emit(cmd);
    if (!run_until(lookupCall.engine, [&] { return !answers.empty(); }, kDeadlineMs)) return false;
    if (answers[0].code != 0) return false;
    VosSelector selector;
    selector.updateVosList(answers[0].vos_list);
    commons::ip::sockaddr_t server;
    std::string ticket;
    if (!selector.select(server, ticket, true)) return false;
    call.cidValue = answers[0].cid;
    call.uidValue = answers[0].uid;
    call.cfg.channelProfile = 0;
    call.cfg.clientRole = 1;
    link.reset(new VosClient(call, call.controller, 0));
    if (link->join(server, ticket, 3) != 0) return false;
    return run_until(call.engine, [&] { return link->joined(); }, kDeadlineMs);
  }

  testing::FakeVocsCallContext lookupCall;
  CallSignalCollection signals;
  std::unique_ptr<VocsClient> lookup;
  std::vector<signal::VocsEventData> answers;
  testing::FakeVosCallContext call;
  std::unique_ptr<VosClient> link;
};

// What the talker sent, kept for the checks after its thread ended.
class Sent : public talker::TalkerObserver {
 public:
  void onJoined(uint32_t, uint32_t u) override { uid = u; }
  void onAudioSent(const audio_packet_t& p) override { audio.push_back(p); }
  void onVideoFrameSent(const std::vector<uint8_t>&, bool, uint32_t, const std::vector<video_packet_t>& packets) override {
    video.insert(video.end(), packets.begin(), packets.end());
  }
  uint32_t uid = 0;
  std::vector<audio_packet_t> audio;
  std::vector<video_packet_t> video;
};

TEST(ChatEngineLoopback, TheTalkersPacketsReachTheEngineIntactAndInOrder) {
  FakeMediaEngine& fake = FakeMediaEngine::instance();
  fake.reset();
  che::setChatEngineBinding(&fake);
  commons::log_config::set_log_filters(0x0C);

  StandIns s;
  Member member;
  ASSERT_TRUE(member.join(s));

  talker::TalkerConfig config = talker::testing::LoopbackTalkerConfig(s, kChannel);
  Sent sent;
  std::atomic<bool> done{false};
  int result = -1;
  {
    talker::Talker t(config, &sent);
    std::thread runner([&] {
      result = t.run();
      done = true;
    });
    bool finished = run_until(member.call.engine, [&] { return done.load(); }, kDeadlineMs + config.durationMs);
    if (!finished) t.stop();
    runner.join();
    ASSERT_TRUE(finished);
  }
  ASSERT_EQ(talker::Talker::kOk, result);
  // Let the last datagrams arrive.
  run_until(member.call.engine, [&] { return member.call.manager.audio.size() >= sent.audio.size(); }, 5000);
  ASSERT_FALSE(sent.audio.empty());
  ASSERT_FALSE(sent.video.empty());

  // The recorder's engine: the media engine bridge behind the call manager's receive chain.
  testing::CheEngine e;
  ASSERT_TRUE(e.started);
  ASSERT_EQ(0, e.set("{\"rtc.video.enabled\":true}"));
  ASSERT_EQ(0, e.join());
  std::vector<audio_packet_t> audio = member.call.manager.audio;
  std::vector<video_packet_t> video = member.call.manager.video;
  e.run([&](CallContext& c) {
    for (audio_packet_t& p : audio) c.callManager()->onRecvAudioPacket(p);
    for (video_packet_t& p : video) c.callManager()->onRecvVideoPacket(p);
  });
  e.leave();
  che::setChatEngineBinding(nullptr);

  std::lock_guard<std::mutex> g(fake.lock());
  ASSERT_EQ(sent.audio.size(), fake.audio.size());
  for (size_t i = 0; i < sent.audio.size(); ++i) {
    SCOPED_TRACE(i);
    const testing::FakeAudioPacket& got = fake.audio[i];
    const audio_packet_t& want = sent.audio[i];
    EXPECT_EQ(sent.uid, got.uid);
    EXPECT_EQ(want.payload, got.payload);
    EXPECT_EQ(122, got.codec);
    EXPECT_EQ(want.timestamp, got.timestamp);
    EXPECT_EQ(static_cast<uint16_t>(want.seq), got.seq);
  }
  ASSERT_EQ(sent.video.size(), fake.video.size());
  for (size_t i = 0; i < sent.video.size(); ++i) {
    SCOPED_TRACE(i);
    const testing::FakeVideoPacket& got = fake.video[i];
    const video_packet_t& want = sent.video[i];
    EXPECT_EQ(sent.uid, got.uid);
    EXPECT_EQ(want.payload, got.payload);
    EXPECT_EQ(want.frameNumber, got.frameNumber);
    EXPECT_EQ(want.desc1, got.desc1);
    EXPECT_EQ(want.desc2, got.desc2);
    EXPECT_EQ(want.codec, got.codec);
    EXPECT_EQ(want.frameType, got.frameType);
    EXPECT_EQ(want.streamType, got.streamType);
    EXPECT_EQ(want.desc4, got.desc4);
    EXPECT_EQ(want.desc5, got.desc5);
  }
}

}  // namespace
}  // namespace rtc
}  // namespace tavro
