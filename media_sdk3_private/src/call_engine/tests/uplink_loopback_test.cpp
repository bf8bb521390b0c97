// A live broadcaster's uplink in the real stack: the scripted sender pushes the talker's x264 and
// Opus packets into the bridge, the call sends and caches them, and the loopback media server
// misses chosen numbers and asks for them. The answers come from the sent-packet caches: video
// through the paced sender, audio and data-stream messages at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "call_doubles.h"
#include "call_engine/vos_protocol.h"
#include "common/log.h"
#include "common/tests/eventually.h"
#include "common/tests/log_capture.h"
#include "scripted_sender.h"
#include "vocs/tests/standin_pair.h"

namespace tavro {
namespace rtc {
namespace {

namespace p = protocol;
using commons::testing::eventually;
using standin::testing::StandIns;
using testing::FakeMediaEngine;
using testing::ScriptedEngine;
using testing::ScriptedSender;
using testing::ScriptedSenderConfig;

constexpr int kUplinkDeadlineMs = 30000;
constexpr char kUplinkChannel[] = "uplink-loopback";
constexpr uint32_t kUplinkUid = 4242;

uint32_t wallMs32() {
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

template <typename T>
std::vector<std::pair<uint64_t, T>> receivedAs(const standin::VosStandin& vos) {
  std::vector<std::pair<uint64_t, T>> out;
  for (const auto& r : vos.received()) {
    if (r.uri != T::URI) continue;
    commons::unpacker u(r.bytes.data(), static_cast<uint16_t>(r.bytes.size()), 2);
    T t;
    t.unmarshall(u);
    if (!u.failed()) out.push_back({r.atMs, t});
  }
  return out;
}

std::vector<std::pair<int, int>> sendBitrates() {
  std::lock_guard<std::mutex> g(FakeMediaEngine::instance().lock());
  return FakeMediaEngine::instance().actualSendBitrates;
}

class ScriptedUplink : public ::testing::Test {
 protected:
  void SetUp() override { commons::log_config::set_log_filters(0x0E); }
  void TearDown() override {
    sender.reset();
    if (HasFailure()) {
      for (const auto& l : log_.lines()) {
        if (l.level & (commons::log_warning | commons::log_error | commons::log_fatal)) std::printf("%s\n", l.text.c_str());
      }
    }
  }
  // Joins as a live broadcaster and makes the scripted sender once the bridge's sends exist.
  void joinAndScript(const StandIns& s, ScriptedSenderConfig config) {
    ASSERT_TRUE(engine.start(s.vocs->port(), true));
    ASSERT_TRUE(engine.join(kUplinkChannel, kUplinkUid)) << ::testing::PrintToString(engine.host().lines());
    ASSERT_TRUE(eventually(
        [] {
          FakeMediaEngine& f = FakeMediaEngine::instance();
          std::lock_guard<std::mutex> g(f.lock());
          return f.listener != nullptr && f.transport != nullptr;
        },
        kUplinkDeadlineMs));
    sender.reset(new ScriptedSender(FakeMediaEngine::instance(), config));
  }

  commons::testing::log_capture log_;
  ScriptedEngine engine;
  std::unique_ptr<ScriptedSender> sender;
};

// Sends a frame to every session of the media server, as the server itself would.
void askFromServer(standin::VosStandin& vos, const commons::packet& request) {
  commons::packer k;
  request.pack(k);
  vos.sendToSessions(std::string(k.buffer(), k.length()));
}

// The media server misses 5 and 9 of a burst of real frames and asks for them: the answers come
// from the cache with the bytes and descriptor first sent and the req_ts of the server's request.
// Then the server asks for 26 more numbers twice over: the repeated request, read while the first
// one's answers are pending, queues nothing, so the answers carry the first request's req_ts. They
// are paced at 65 % of the link's estimate (at most 500 kbit/s here, as nothing is sent after the
// burst), so they spread over the time that budget needs, and their rate reaches the bridge as
// setActualSendBitrate(-1, kbps).
TEST_F(ScriptedUplink, MissedVideoIsAnsweredFromTheCachePaced) {
  StandIns s;
  standin::VosStandinHooks hooks;
  hooks.askVideoSeqs = {5, 9};
  s.vos->setHooks(hooks);
  ScriptedSenderConfig config;
  config.audio = false;
  config.bitrateKbps = 300;
  ASSERT_NO_FATAL_FAILURE(joinAndScript(s, config));
  const uint32_t startWall = wallMs32();

  // A burst by hand: about 40 kB, well under the start estimate's one second.
  while (sender->videoPacketCount() < 36) ASSERT_EQ(0, sender->sendVideoFrame());
  const std::vector<testing::ScriptedVideoSend> sent = sender->videoSent();
  std::map<uint16_t, std::vector<p::PVideoRexferRes4>> answered;
  std::vector<std::pair<uint64_t, p::PVideoRexferRes4>> answers;
  auto collect = [&] {
    answers = receivedAs<p::PVideoRexferRes4>(*s.vos);
    answered.clear();
    for (const auto& a : answers) answered[a.second.seq].push_back(a.second);
  };
  ASSERT_TRUE(eventually(
      [&] {
        collect();
        return s.vos->count(p::PVideoData3::URI) >= sent.size() && answered.size() == 2;
      },
      kUplinkDeadlineMs))
      << s.vos->count(p::PVideoData3::URI) << " sent, " << answers.size() << " answers";

  std::map<uint16_t, p::PVideoData3> originals;
  for (const auto& v : receivedAs<p::PVideoData3>(*s.vos)) originals[v.second.seq] = v.second;
  ASSERT_EQ(originals.size(), sent.size());
  ASSERT_EQ(originals.begin()->first, 0);  // the bridge numbers the high stream from 0
  auto checkAnswer = [&](const p::PVideoRexferRes4& a) {
    ASSERT_LT(a.seq, sent.size());
    const testing::ScriptedVideoSend& first = sent[a.seq];
    EXPECT_EQ(a.payload, first.payload) << a.seq;
    EXPECT_EQ(a.payload, originals[a.seq].payload) << a.seq;
    EXPECT_EQ(a.frame_word, first.frameNumber) << a.seq;
    EXPECT_EQ(a.frame_word, originals[a.seq].frame_word) << a.seq;
    EXPECT_EQ(a.media_b0, first.desc1) << a.seq;
    EXPECT_EQ(a.media_b1, first.desc2) << a.seq;
    EXPECT_EQ(a.media_b2, first.codec) << a.seq;
    EXPECT_EQ(a.media_b3, first.desc4) << a.seq;
    EXPECT_EQ(a.media_b4, first.desc5) << a.seq;
    EXPECT_EQ(a.kind, (first.frameType << 4) | first.streamType) << a.seq;
  };
  EXPECT_EQ((std::set<uint16_t>{5, 9}), (std::set<uint16_t>{answered.begin()->first, answered.rbegin()->first}));
  for (const auto& a : answers) {
    checkAnswer(a.second);
    // The server's request time (wall ms, low 32 bits), echoed.
    EXPECT_LE(a.second.req_ts - startWall, wallMs32() - startWall) << a.second.seq;
  }

  // Asked twice over, by hand.
  p::PVideoRexferReq4 request;
  request.peer = kUplinkUid;
  for (uint16_t seq = 10; seq < 36; ++seq) request.seqs.insert(seq);
  request.req_ts = 1111;
  askFromServer(*s.vos, request);
  request.req_ts = 2222;
  askFromServer(*s.vos, request);
  const size_t before = answers.size();
  ASSERT_TRUE(eventually(
      [&] {
        collect();
        for (uint16_t seq : request.seqs) {
          if (answered.count(seq) == 0) return false;
        }
        return true;
      },
      kUplinkDeadlineMs))
      << answered.size() << " numbers answered";
  std::vector<std::pair<uint64_t, p::PVideoRexferRes4>> paced(answers.begin() + static_cast<std::ptrdiff_t>(before),
                                                              answers.end());
  size_t fromFirst = 0;
  uint64_t bytes = 0;
  uint64_t largest = 0;
  for (const auto& a : paced) {
    checkAnswer(a.second);
    if (a.second.req_ts == 1111) ++fromFirst;
    bytes += a.second.payload.size() + 56;
    largest = std::max<uint64_t>(largest, a.second.payload.size() + 56);
  }
  // A pacing step may fall between the two requests and send one answer, which the second then
  // asks for afresh; nothing else is queued twice.
  EXPECT_GE(fromFirst, request.seqs.size() - 1);
  EXPECT_LE(paced.size(), request.seqs.size() + 1);

  // Paced: at 325 kbit/s the answers after the first need at least this long, less the most a
  // step grants ahead (30 ms of budget) and the debt the last answer may leave; one burst would
  // take a few milliseconds.
  const uint64_t span = paced.back().first - paced.front().first;
  const uint64_t afterFirst = bytes - (paced.front().second.payload.size() + 56);
  const uint64_t ahead = 30 * 325 / 8 + largest;
  const uint64_t needMs = (afterFirst > ahead ? afterFirst - ahead : 0) * 8 / 325;
  EXPECT_GT(needMs, 300u) << "too few answers to show the pacing";
  EXPECT_GE(span, needMs) << bytes << " bytes of answers in " << span << " ms";

  // The answers' rate reaches the bridge (kbit/s over the link's one-second window).
  EXPECT_TRUE(eventually(
      [] {
        for (const auto& r : sendBitrates()) {
          if (r.first == -1 && r.second > 0) return true;
        }
        return false;
      },
      kUplinkDeadlineMs))
      << ::testing::PrintToString(sendBitrates());
  for (const auto& r : sendBitrates()) {
    EXPECT_EQ(r.first, -1);
    EXPECT_LE(r.second, 400) << "more than the pacer's 325 kbit/s and a step's slack";
  }
  sender.reset();
  EXPECT_TRUE(engine.leave());
}

// Audio requests and message NAKs are answered at once from the caches, with the bytes sent. A
// video request is answered while the sender's own video is on, and not once it is muted (an
// audio request sent behind it shows that the link has read it).
TEST_F(ScriptedUplink, AudioAndMessagesAreAnsweredAndMutedVideoIsNot) {
  StandIns s;
  standin::VosStandinHooks hooks;
  hooks.askAudioSeqs = {3};
  hooks.askStreamSeqs = {2};
  s.vos->setHooks(hooks);
  ScriptedSenderConfig config;
  config.bitrateKbps = 300;
  ASSERT_NO_FATAL_FAILURE(joinAndScript(s, config));

  while (sender->videoPacketCount() < 8) ASSERT_EQ(0, sender->sendVideoFrame());
  for (int i = 0; i < 6; ++i) ASSERT_EQ(0, sender->sendAudioFrame());
  int stream = 0;
  ASSERT_EQ(0, engine.engine()->createDataStream(&stream, true, true));
  for (int i = 1; i <= 4; ++i) {
    const std::string text = "scripted message " + std::to_string(i);
    ASSERT_EQ(0, engine.engine()->sendStreamMessage(stream, text.data(), text.size()));
  }
  ASSERT_TRUE(eventually(
      [&] {
        return s.vos->count(p::PAudioRexferRes_v2::URI) >= 1 && s.vos->count(p::PStreamMessageRexferred::URI) >= 1;
      },
      kUplinkDeadlineMs));
  const auto audio = receivedAs<p::PAudioRexferRes_v2>(*s.vos);
  ASSERT_EQ(1u, audio.size());
  const std::vector<testing::ScriptedAudioSend> audioSent = sender->audioSent();
  ASSERT_EQ(audioSent.size(), 6u);
  EXPECT_EQ(audio[0].second.seq, 3);
  EXPECT_EQ(audio[0].second.payload, audioSent[3].payload);
  EXPECT_EQ(audio[0].second.codec, audioSent[3].codec);
  EXPECT_EQ(audio[0].second.media_ts, audioSent[3].timestamp);

  std::map<uint32_t, std::string> messages;
  for (const auto& m : receivedAs<p::PStreamMessage>(*s.vos)) messages[m.second.seq] = m.second.payload;
  const auto rexferred = receivedAs<p::PStreamMessageRexferred>(*s.vos);
  ASSERT_EQ(1u, rexferred.size());
  EXPECT_EQ(rexferred[0].second.seq, 2u);
  EXPECT_EQ(rexferred[0].second.payload, messages[2]);
  EXPECT_EQ(rexferred[0].second.payload.rfind("scripted message ", 0), 0u);

  auto ask = [&](const commons::packet& request) { askFromServer(*s.vos, request); };
  p::PVideoRexferReq4 video;
  video.peer = kUplinkUid;
  video.seqs = {5};
  video.req_ts = 1234;
  ask(video);
  ASSERT_TRUE(eventually([&] { return s.vos->count(p::PVideoRexferRes4::URI) == 1; }, kUplinkDeadlineMs));
  EXPECT_EQ(receivedAs<p::PVideoRexferRes4>(*s.vos)[0].second.payload, sender->videoSent()[5].payload);

  ASSERT_EQ(0, engine.engine()->setParameters("{\"rtc.video.mute_me\":true}"));
  bool muted = false;
  ASSERT_TRUE(eventually(
      [&] {
        testing::runOnCallContext(engine.engine(), [&muted](CallContext& c) { muted = c.parameters().video.muteMe.value; });
        return muted;
      },
      kUplinkDeadlineMs));
  video.seqs = {6};
  ask(video);
  p::PAudioRexferReq_v2 marker;
  marker.peer = kUplinkUid;
  marker.seqs = {4};
  ask(marker);
  ASSERT_TRUE(eventually([&] { return s.vos->count(p::PAudioRexferRes_v2::URI) == 2; }, kUplinkDeadlineMs));
  // A queued answer would leave on the pacer's next 20 ms tick: wait two rate windows of ticks.
  const size_t reports = sendBitrates().size();
  ASSERT_TRUE(eventually([&] { return sendBitrates().size() >= reports + 2; }, kUplinkDeadlineMs));
  EXPECT_EQ(1u, s.vos->count(p::PVideoRexferRes4::URI));
  sender.reset();
  EXPECT_TRUE(engine.leave());
}

}  // namespace
}  // namespace rtc
}  // namespace tavro
