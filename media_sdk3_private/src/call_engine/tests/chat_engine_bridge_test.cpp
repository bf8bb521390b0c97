// The media-engine bridge inside a running engine, against the recording media engine.
#include "call_engine/chat_engine_bridge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "IPacketObserver.h"
#include "call_engine/chat_engine_binding.h"
#include "call_engine/che_trace_stats.h"
#include "call_engine/call_signals.h"
#include "che_test_engine.h"
#include "eventually.h"
#include "fake_media_engine.h"
#include "log_capture.h"
#include "main/rtc_object_makers.h"
#include "common/async_queue.h"

namespace tavro {
namespace rtc {
namespace {

using commons::testing::eventually;
using testing::CheEngine;
using testing::FakeMediaEngine;
using testing::hasThread;

// The fake engine is one shared instance for the whole program, so its records and switches
// outlive a test. That is why the fixture, and each round of a loop that builds a new engine,
// resets it first.
FakeMediaEngine& fake() { return FakeMediaEngine::instance(); }

// Looks the two receive workers up by thread name, so it is true only when neither exists. After a
// stop it is often polled through eventually(), as a thread may take a moment to disappear.
bool noWorkers() { return !hasThread("RtcAudioThread") && !hasThread("RtcVideoThread"); }

// The timestamp follows from the sequence number, 960 per packet: seq 5 gives 4800, which the
// first test checks at the engine. The length is cut to 16 bits, so a payload must stay below
// 65536 bytes.
audio_packet_t audioPacket(uint32_t uid, const std::string& payload, uint32_t seq) {
  audio_packet_t p;
  p.uid = uid;
  p.seq = seq;
  p.codec = 122;
  p.timestamp = 960 * seq;
  p.media = 1;
  p.payload = payload;
  p.payloadLength = static_cast<uint16_t>(payload.size());
  return p;
}

// Codec and desc5 are arguments because together they decide whether a received packet switches
// the decoder. The other fields are fixed fillers.
video_packet_t videoPacket(uint32_t uid, const std::string& payload, uint8_t codec, uint8_t desc5) {
  video_packet_t p;
  p.uid = uid;
  p.payload = payload;
  p.payloadLength = static_cast<uint16_t>(payload.size());
  p.frameNumber = 0x123456;
  p.desc1 = 1;
  p.desc2 = 2;
  p.codec = codec;
  p.frameType = 3;
  p.streamType = video_packet_t::VIDEO_STREAM_LOW;
  p.desc4 = 4;
  p.desc5 = desc5;
  return p;
}

// A host packet observer: writes down the thread of every receive slot, drops payload "drop".
class Observer : public IPacketObserver {
 public:
  bool onSendAudioPacket(Packet&) override { return true; }
  bool onSendVideoPacket(Packet&) override { return true; }
  bool onReceiveAudioPacket(Packet& p) override { return note("audio", p); }
  bool onReceiveVideoPacket(Packet& p) override { return note("video", p); }
  // Returns a copy made under the lock, because both workers may still be appending while the test
  // thread looks.
  std::vector<std::string> seen() {
    std::lock_guard<std::mutex> g(m_);
    return seen_;
  }

 private:
  // The packet is noted before the verdict is given, so a dropped payload still shows up in seen()
  // although it never reaches the fake engine. Returning false is what drops it.
  bool note(const std::string& kind, Packet& p) {
    std::string payload(reinterpret_cast<const char*>(p.buffer), p.size);
    std::lock_guard<std::mutex> g(m_);
    seen_.push_back(kind + " " + payload + " " + testing::currentThreadName());
    return payload != "drop";
  }
  std::mutex m_;
  std::vector<std::string> seen_;
};

class ChatEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The records are emptied before the fake is bound, so an engine built in the test body starts
    // from a clean count.
    fake().reset();
    che::setChatEngineBinding(&fake());
  }
  // Runs after the test body, whose local CheEngine has been destroyed by then, so no engine of
  // the test is still using the binding when it is taken away.
  void TearDown() override { che::setChatEngineBinding(nullptr); }

  // Captures the log for the whole test body. The shutdown tests use log lines as their signal
  // that the stop has reached a certain point.
  commons::testing::log_capture log_;
};

// ---- Lifecycle and receive paths -------------------------------------------------------------------

TEST_F(ChatEngineTest, WithoutFilteringAudioEntersTheEngineInPlaceOnTheRtcThread) {
  CheEngine e;
  ASSERT_TRUE(e.started);
  ASSERT_EQ(0, e.join());
  EXPECT_TRUE(e.host.waitForLine("onMediaEngineLoadSuccess()"));
  EXPECT_TRUE(e.host.waitForLine("onMediaEngineStartCallSuccess()"));
  // No packet observer was given, so there is nothing to filter and neither worker is started,
  // even though the call is up.
  EXPECT_TRUE(noWorkers());

  int engineResult = 0;
  // The task runs on the engine's own thread and has finished when run() returns, so the captured
  // result can be read right after it without a lock.
  e.run([&](CallContext& c) {
    audio_packet_t p = audioPacket(42, "opus-frame", 5);
    c.callManager()->onRecvAudioPacket(p);
    engineResult = p.engineResult;
  });
  EXPECT_EQ(17, engineResult);  // the engine's own answer
  {
    // The fake's records are read under its lock. The scope ends before the bridge is used again,
    // so the lock is not held while the engine calls into the fake.
    std::lock_guard<std::mutex> g(fake().lock());
    ASSERT_EQ(1u, fake().audio.size());
    const testing::FakeAudioPacket& a = fake().audio[0];
    EXPECT_EQ("RtcEngineThread", a.thread);
    EXPECT_EQ(42u, a.uid);
    EXPECT_EQ("opus-frame", a.payload);
    EXPECT_EQ(122, a.codec);
    EXPECT_EQ(4800u, a.timestamp);
    EXPECT_EQ(5, a.seq);
  }
  EXPECT_TRUE(noWorkers());
  e.withBridge([](che::ChatEngine& b, CallContext&) {
    EXPECT_TRUE(b.hasStatsTimer());
    EXPECT_FALSE(b.hasAudioWorker());
  });
  ASSERT_EQ(0, e.leave());
  EXPECT_TRUE(noWorkers());
  // Leaving must release the media engine exactly once: zero would be a leak, two a double
  // release.
  EXPECT_EQ(1, fake().count("release"));
}

TEST_F(ChatEngineTest, WithAPacketObserverTheFilterRunsOnTheWorkersAndMayDrop) {
  Observer observer;
  CheEngine e(&observer);
  ASSERT_TRUE(e.started);
  // Video is enabled before the join, as this test needs the video worker next to the audio
  // worker.
  ASSERT_EQ(0, e.set("{\"rtc.video.enabled\":true}"));
  ASSERT_EQ(0, e.join());
  ASSERT_TRUE(eventually([] { return hasThread("RtcAudioThread") && hasThread("RtcVideoThread"); }));

  std::vector<int> results;
  e.run([&](CallContext& c) {
    for (const char* payload : {"keep", "drop"}) {
      audio_packet_t p = audioPacket(42, payload, 1);
      // A value that neither the engine nor the queue would give. Reading back 0 proves that the
      // receive path wrote the result itself and did not just leave the field alone.
      p.engineResult = 99;
      c.callManager()->onRecvAudioPacket(p);
      results.push_back(p.engineResult);
    }
    video_packet_t v = videoPacket(42, "frame", 1, 1);
    c.callManager()->onRecvVideoPacket(v);
  });
  EXPECT_EQ((std::vector<int>{0, 0}), results);  // queued: the caller never sees the engine's answer
  // One audio packet is enough although two were queued: "drop" is refused by the observer and
  // must not arrive. Both lists are checked under one lock so that they belong to the same moment.
  ASSERT_TRUE(eventually([] {
    std::lock_guard<std::mutex> g(fake().lock());
    return fake().audio.size() == 1 && fake().video.size() == 1;
  }));
  // The dropped packet leaves no trace in the fake engine, so the observer's own count of three
  // shows that the filter has seen everything.
  ASSERT_TRUE(eventually([&] { return observer.seen().size() == 3; }));
  std::vector<std::string> seen = observer.seen();
  // Audio and video are noted by two threads whose order is not fixed. Sorting makes the
  // comparison independent of which one came first.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ((std::vector<std::string>{"audio drop RtcAudioThread", "audio keep RtcAudioThread",
                                      "video frame RtcVideoThread"}),
            seen);
  {
    std::lock_guard<std::mutex> g(fake().lock());
    EXPECT_EQ("keep", fake().audio[0].payload);
    EXPECT_EQ("RtcAudioThread", fake().audio[0].thread);
    EXPECT_EQ("RtcVideoThread", fake().video[0].thread);
  }
  ASSERT_EQ(0, e.leave());
  EXPECT_TRUE(eventually(noWorkers));
}

TEST_F(ChatEngineTest, AStuckWorkerIsDetachedAndItsTaskEndsCleanlyAfterTheBridgeIsGone) {
  Observer observer;
  CheEngine e(&observer);
  ASSERT_TRUE(e.started);
  ASSERT_EQ(0, e.join());
  // Set before the packet is sent, so the audio worker gets stuck inside the engine call and not
  // in the filter.
  fake().switches().holdNextAudio = true;
  e.run([](CallContext& c) {
    audio_packet_t p = audioPacket(42, "slow", 1);
    c.callManager()->onRecvAudioPacket(p);
  });
  // The stop must meet a worker that is really busy. Without this wait the packet might still be
  // queued when stopCall() begins, and the worker would end normally.
  ASSERT_TRUE(eventually([] { return fake().holding.load(); }));

  // The task stays stuck until the stop has given up on its worker, however slow the machine.
  std::thread releaser([this] {
    EXPECT_TRUE(eventually([this] { return log_.contains("DEAD LOCKED"); }, 60000));
    fake().releaseHeldAudio();
  });
  auto begin = std::chrono::steady_clock::now();
  bool bridgeGone = false;
  // Stopping and looking at the bridge happen in one task on the engine thread, so no other task
  // can run in between and change the answer.
  EXPECT_EQ(0, e.runInt([&](CallContext& c) {
    int r = c.stopCall();
    bridgeGone = c.mediaEngine() == nullptr;
    return r;
  }));
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
  // Joined before the checks below, because the thread uses this test's log capture and releases
  // the held packet.
  releaser.join();
  EXPECT_TRUE(bridgeGone);
  // Shows that the stop really waited for its worker before giving up. The bound is a little under
  // the 2 s wait, to leave room for clock and timer rounding.
  EXPECT_GE(took.count(), 1900);
  EXPECT_TRUE(log_.contains("DEAD LOCKED"));
  EXPECT_EQ(1, fake().count("release"));
  // The held packet still reaches the engine call that was running, and nothing after it.
  ASSERT_TRUE(eventually([] { return !fake().holding.load(); }));
  EXPECT_TRUE(eventually(noWorkers));
  std::lock_guard<std::mutex> g(fake().lock());
  EXPECT_EQ(1u, fake().audio.size());
}

// A host packet observer whose receive or send audio slot holds its thread until released.
class HoldingObserver : public IPacketObserver {
 public:
  // Chooses the slot that blocks: true holds the sending thread, false the receiving one. The
  // other slot lets its packets through at once.
  explicit HoldingObserver(bool holdSend) : holdSend_(holdSend) {}
  bool onSendAudioPacket(Packet&) override { return holdSend_ ? hold() : true; }
  bool onSendVideoPacket(Packet&) override { return true; }
  bool onReceiveAudioPacket(Packet&) override { return holdSend_ ? true : hold(); }
  bool onReceiveVideoPacket(Packet&) override { return true; }
  // The flag is set under the mutex, so the change cannot fall between the waiter's check and its
  // sleep. It stays set, so later packets no longer block.
  void release() {
    std::lock_guard<std::mutex> g(m_);
    released_ = true;
    cv_.notify_all();
  }
  // Atomic because the test thread polls it without taking the mutex.
  std::atomic<bool> inside{false};

 private:
  bool hold() {
    std::unique_lock<std::mutex> g(m_);
    inside = true;
    // The predicate guards against spurious wakeups and against a release that came first. The 60
    // s limit lets a failing test end instead of hanging; the packet is passed on in either case.
    cv_.wait_for(g, std::chrono::seconds(60), [this] { return released_; });
    return true;
  }
  const bool holdSend_;
  std::mutex m_;
  std::condition_variable cv_;
  bool released_ = false;
};

// The call manager that handed the packet filter out may go while a thread is inside the filter:
// a receive worker is detached after its 2 s stop, and a media thread is waited for only when its
// engine ends, after the call manager. The filter stays until that thread has left it.
TEST_F(ChatEngineTest, AThreadInsideThePacketFilterKeepsItWhileTheCallEnds) {
  for (bool send : {false, true}) {
    SCOPED_TRACE(send ? "send, on a media thread" : "receive, on the worker");
    fake().reset();
    // Without this, the "delRef of media engine" line of the first round would satisfy the second
    // round's releaser at once, and the filter would be let go before the call had ended.
    log_.clear();
    // Declared before the engine, so it is destroyed after it. The engine holds a plain pointer to
    // the observer.
    HoldingObserver observer(send);
    CheEngine e(&observer);
    ASSERT_TRUE(e.started);
    ASSERT_EQ(0, e.join());
    std::atomic<bool> sent{false};
    std::thread sender;
    if (send) {
      media::IAudioTransport* t = nullptr;
      {
        std::lock_guard<std::mutex> g(fake().lock());
        t = fake().transport;
      }
      ASSERT_NE(nullptr, t);
      // As a real engine does, the chat engine's end waits for its media threads.
      fake().terminateHook = [&sent] { EXPECT_TRUE(eventually([&sent] { return sent.load(); }, 60000)); };
      // Sending needs its own thread: the call blocks inside the observer until released, while
      // the test thread has to go on to leave().
      sender = std::thread([t, &sent] {
        const uint8_t bytes[3] = {1, 2, 3};
        t->sendAudioPacket(bytes, 3, 122, 1, 960, 1);
        // Set only once the send call has come back through the filter. The terminate hook waits
        // for this, so the engine's end cannot overtake a thread that is still inside.
        sent = true;
      });
    } else {
      e.run([](CallContext& c) {
        audio_packet_t p = audioPacket(42, "held", 1);
        c.callManager()->onRecvAudioPacket(p);
      });
    }
    // The call may end only once a thread is known to be inside the filter; otherwise the round
    // would pass without testing anything.
    ASSERT_TRUE(eventually([&observer] { return observer.inside.load(); }));
    // The filter's thread goes on once the call manager is gone (the engine's reference goes next).
    std::thread releaser([this, &observer] {
      EXPECT_TRUE(eventually([this] { return log_.contains("delRef of media engine"); }, 60000));
      observer.release();
    });
    // In the send round this call blocks in the terminate hook until the sender is back, so the
    // release has to come from the separate releaser thread.
    EXPECT_EQ(0, e.leave());
    releaser.join();
    // Only the send round started this thread, and joining a thread that was never started would
    // throw.
    if (sender.joinable()) sender.join();
    EXPECT_TRUE(eventually(noWorkers));
  }
}

// ---- Error paths -------------------------------------------------------------------------------------

struct ErrorCase {
  const char* name;
  // Sets the fake's switches before the engine is built, so that they already apply while the
  // engine is created and the call starts.
  std::function<void(FakeMediaEngine::Switches&)> arrange;
  // Whether a packet observer is passed in. With one, a normal start would bring up the receive
  // workers.
  bool observer;
  // Handed to join(); false leaves the link down, which the -3 case needs.
  bool connect;
  std::function<void(CheEngine&)> check;
};

// Each row gets a reset fake and an engine of its own, so a failure arranged for one case cannot
// reach the next.
TEST_F(ChatEngineTest, ErrorPaths) {
  const std::vector<ErrorCase> cases = {
      {"engine not made: error 1001 once, operations -7",
       [](FakeMediaEngine::Switches& s) { s.createReturnsNull = true; }, false, true,
       [](CheEngine& e) {
         EXPECT_TRUE(e.host.waitForLine("onError(1001,load chat engine error)"));
         std::vector<std::string> lines = e.host.lines();
         // Counted after the line has been waited for, so the result is one report and not merely
         // none so far.
         EXPECT_EQ(1, std::count(lines.begin(), lines.end(), "onError(1001,load chat engine error)"));
         // The bridge itself exists although the media engine could not be made; its operations
         // have to answer with an error instead of using a null engine.
         EXPECT_TRUE(e.withBridge([](che::ChatEngine& b, CallContext&) {
           EXPECT_EQ(-7, b.startCall());
           EXPECT_EQ(-7, b.stopCall());
           EXPECT_EQ(-7, b.setAudioCodec("opus"));
           EXPECT_EQ(-7, b.disableVideo());
           EXPECT_EQ(-7, b.startVideoRenderer(3));
         }));
       }},
      {"refused start: error 1002, no timer, no worker",
       [](FakeMediaEngine::Switches& s) { s.startCallResult = -1; }, true, true,
       [](CheEngine& e) {
         EXPECT_TRUE(e.host.waitForLine("onError(1002,start call error)"));
         EXPECT_TRUE(e.withBridge([](che::ChatEngine& b, CallContext&) {
           // This case passes an observer, so a successful start would have had a worker. Its
           // absence shows that the refused start brought nothing up.
           EXPECT_FALSE(b.hasStatsTimer());
           EXPECT_FALSE(b.hasAudioWorker());
         }));
         EXPECT_TRUE(noWorkers());
       }},
      {"audio from the engine before the link is up: -3", [](FakeMediaEngine::Switches&) {}, false, false,
       [](CheEngine& e) {
         media::IAudioTransport* t = nullptr;
         {
           std::lock_guard<std::mutex> g(fake().lock());
           t = fake().transport;
         }
         ASSERT_NE(nullptr, t);
         const uint8_t bytes[3] = {1, 2, 3};
         EXPECT_EQ(-3, t->sendAudioPacket(bytes, 3, 122, 1, 960, 1));
         // A refused packet must not count as sent, so the time of the last audio send keeps its
         // initial 0.
         e.withBridge([](che::ChatEngine& b, CallContext&) { EXPECT_EQ(0u, b.lastAudioSendMs()); });
       }},
      {"engine error 1016 is a warning, 1017 an error", [](FakeMediaEngine::Switches&) {}, false, true,
       [](CheEngine& e) {
         media::IChatEngineObserver* o = nullptr;
         {
           std::lock_guard<std::mutex> g(fake().lock());
           o = fake().observer;
         }
         ASSERT_NE(nullptr, o);
         // The same number can travel both ways: error 1016 is lowered to a warning, error 1017
         // stays an error, and a warning 1017 stays a warning.
         o->OnChatEngineError(1016);
         o->OnChatEngineError(1017);
         o->OnChatEngineWarning(1017);
         EXPECT_TRUE(e.host.waitForLine("onWarning(1016,null)"));
         EXPECT_TRUE(e.host.waitForLine("onError(1017,null)"));
         EXPECT_TRUE(e.host.waitForLine("onWarning(1017,null)"));
         // Checked last on purpose. Once the later 1017 lines have arrived, a wrongly reported
         // 1016 error would be expected in the list too, so its absence means something.
         EXPECT_FALSE(e.host.contains("onError(1016,null)"));
       }},
      {"engine's own codec switches the decoder to index 6 exactly once", [](FakeMediaEngine::Switches&) {},
       false, true,
       [](CheEngine& e) {
         ASSERT_EQ(0, e.set("{\"rtc.video.enabled\":true}"));
         e.withBridge([](che::ChatEngine&, CallContext& c) { c.signals().enableVideoSignal.emit(true); });
         {
           std::lock_guard<std::mutex> g(fake().lock());
           // Enabling video may itself choose a codec. Those switches are cleared, so that the
           // list holds only what the received packets cause.
           fake().codecSwitches.clear();
         }
         e.run([](CallContext& c) {
           // The first packet with codec 3 and desc5 0 switches the decoder to 6; the two that
           // follow find it already there and must not switch again.
           for (int i = 0; i < 3; ++i) {
             video_packet_t v = videoPacket(42, "f", 3, 0);
             c.callManager()->onRecvVideoPacket(v);
           }
           video_packet_t other = videoPacket(42, "f", 3, 1);  // desc5 set: not the engine's own stream
           c.callManager()->onRecvVideoPacket(other);
         });
         std::lock_guard<std::mutex> g(fake().lock());
         EXPECT_EQ(std::vector<int>{6}, fake().codecSwitches);
         // The switch is only a side effect: the three packets and the one with desc5 set are all
         // delivered to the engine.
         EXPECT_EQ(4u, fake().video.size());
       }},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The reset comes before arrange(), so it cannot undo the switches the case sets.
    fake().reset();
    {
      std::lock_guard<std::mutex> g(fake().lock());
      c.arrange(fake().switches());
    }
    Observer observer;
    CheEngine e(c.observer ? &observer : nullptr);
    ASSERT_TRUE(e.started);
    ASSERT_EQ(0, e.join(c.connect));
    c.check(e);
    e.leave();
  }
}

// ---- Engine mode ---------------------------------------------------------------------------------------

TEST_F(ChatEngineTest, EngineModeFollowsABroadcasterAloneOrWithPeersAndStaysForTheAudience) {
  struct Case {
    int role;
    // Role 1 goes from 2 to 1 when a peer joins and back to 2 when it leaves; role 2 keeps 3
    // throughout.
    std::vector<int> modes;  // after join, after a peer joined, after it left
  };
  for (const Case& k : {Case{1, {2, 1, 2}}, Case{2, {3, 3, 3}}}) {
    SCOPED_TRACE(k.role);
    fake().reset();
    CheEngine e;
    ASSERT_TRUE(e.started);
    ASSERT_EQ(0, e.set("{\"rtc.channel_profile\":1}"));
    e.run([&](CallContext& c) { c.onClientRoleChanged(k.role); });
    ASSERT_EQ(0, e.join());
    std::vector<int> modes;
    auto mode = [&] { e.withBridge([&](che::ChatEngine& b, CallContext&) { modes.push_back(b.engineMode()); }); };
    mode();
    // The peer count is changed before the signal is emitted, so a handler that reads the count
    // while handling the signal sees the new one.
    e.setPeers(1);
    e.run([](CallContext& c) { c.signals().peerJoinedSignal.emit(42, 10); });
    mode();
    e.setPeers(0);
    e.run([](CallContext& c) { c.signals().peerOfflineSignal.emit(42, 0); });
    mode();
    EXPECT_EQ(k.modes, modes);
    // The engine heard of each change once.
    std::vector<int> changes(k.modes.begin(), k.modes.end());
    // Removes only neighbouring repeats: {2, 1, 2} stays as it is, while {3, 3, 3} becomes {3}.
    // The engine must therefore not be told again about a mode it already has.
    changes.erase(std::unique(changes.begin(), changes.end()), changes.end());
    std::lock_guard<std::mutex> g(fake().lock());
    EXPECT_EQ(changes, fake().engineModes);
    EXPECT_EQ(0, fake().peerCount);
  }
}

// ---- Media control and send paths ---------------------------------------------------------------------

TEST_F(ChatEngineTest, VideoSettingsReachTheEngine) {
  CheEngine e;
  ASSERT_TRUE(e.started);
  ASSERT_EQ(0, e.set("{\"rtc.video.enabled\":true}"));
  ASSERT_EQ(0, e.join());
  e.withBridge([](che::ChatEngine& b, CallContext&) {
    struct Name {
      const char* name;
      int result;
      int index;  // -1: no switch
    };
    // Names are matched by exact case: "h264" selects index 1, "H264" is refused with -2.
    // "default" and "evp" both mean index 6, and the second is still passed to the engine although
    // nothing changes.
    for (const Name& n : {Name{"default", 0, 6}, Name{"evp", 0, 6}, Name{"vp8", 0, 0}, Name{"h264", 0, 1},
                          Name{"e264", 0, 7}, Name{"H264", -2, -1}, Name{"", -2, -1}, Name{nullptr, -2, -1}}) {
      SCOPED_TRACE(n.name ? n.name : "null");
      {
        std::lock_guard<std::mutex> g(fake().lock());
        // Cleared for each name, so the list shows this one call. A refused name must leave it
        // empty, not merely return an error.
        fake().codecSwitches.clear();
      }
      EXPECT_EQ(n.result, b.setVideoCodec(n.name));
      std::lock_guard<std::mutex> g(fake().lock());
      EXPECT_EQ(n.index < 0 ? std::vector<int>{} : std::vector<int>{n.index}, fake().codecSwitches);
    }

    // Only the low-bitrate flag: the low stream's numbering jumps by 4096 and one parameter is set.
    uint16_t before = b.lowStreamSeq();
    size_t parameters = 0;
    {
      std::lock_guard<std::mutex> g(fake().lock());
      parameters = fake().parameters.size();
    }
    VideoNetOptions o;
    o.more[3] = 1;
    EXPECT_EQ(0, b.setVideoNetOptions(o));
    // The numbering is 16 bits wide and wraps, so the expected value is cut the same way: 65000 +
    // 4096 gives 3560.
    EXPECT_EQ(static_cast<uint16_t>(before + 4096), b.lowStreamSeq());
    std::lock_guard<std::mutex> g(fake().lock());
    ASSERT_EQ(parameters + 1, fake().parameters.size());
    EXPECT_EQ("che.video.enableLowBitRateStream=1", fake().parameters.back());
  });

  // Nothing running: no "video disabled" event, and the codec memo goes back to none.
  e.host.clear();
  e.withBridge([](che::ChatEngine& b, CallContext&) {
    {
      std::lock_guard<std::mutex> g(fake().lock());
      // Makes the fake report that neither capture nor remote rendering is running, so disabling
      // video has nothing to stop and no event to send.
      fake().capturing = false;
      fake().remoteRendering = false;
    }
    EXPECT_EQ(0, b.disableVideo());
    EXPECT_EQ(99, b.videoCodecMemo());
  });
  EXPECT_FALSE(e.host.contains("onVideoStopped"));
  EXPECT_FALSE(e.host.contains("onEvent(1007)"));
  e.withBridge([](che::ChatEngine& b, CallContext& c) {
    // Capture switched off: neither capture nor render starts.
    c.parameters().video.capture.value = false;
    // The counts are compared with their values just before the call, because joining with video
    // enabled may already have started capture or rendering.
    int captures = fake().count("startCapture");
    int renders = fake().count("startLocalRender");
    EXPECT_EQ(0, b.startLocalVideo());
    EXPECT_EQ(captures, fake().count("startCapture"));
    EXPECT_EQ(renders, fake().count("startLocalRender"));
  });
}

// "che." values the host set before the media engine existed (the recorder's settings before its
// join) reach the engine's own observers once its keys exist, and hold.
TEST_F(ChatEngineTest, CheValuesSetBeforeTheEngineReachItsObservers) {
  CheEngine e;
  ASSERT_TRUE(e.started);
  // Held by the registry until the keys exist.
  ASSERT_EQ(RtcParameters::kPending, e.runInt([](CallContext& c) {
    return c.rtcContext().parameters().onSetParameters(
        "{\"che.video.set_send_fec_level\":3,\"che.video.enableAutoVideoResize\":true}", true, true);
  }));
  ASSERT_EQ(0, e.join());
  {
    std::lock_guard<std::mutex> g(fake().lock());
    const std::vector<std::string>& seen = fake().parameters;
    // The engine receives each value as one "name=value" string, with a boolean written as a word.
    EXPECT_NE(std::find(seen.begin(), seen.end(), "che.video.set_send_fec_level=3"), seen.end());
    EXPECT_NE(std::find(seen.begin(), seen.end(), "che.video.enableAutoVideoResize=true"), seen.end());
  }
  // Starts at -1, so a missing key or a failed read fails the final check instead of passing by
  // chance.
  int level = -1;
  e.run([&](CallContext& c) {
    config::AnyValue v;
    config::IParameter* p = c.rtcContext().parameters().getParameter("che.video.set_send_fec_level");
    if (p && p->getValue(v)) level = v.value.intValue;
  });
  EXPECT_EQ(3, level);
}

TEST_F(ChatEngineTest, SentVideoIsNumberedPerStreamAndMutedVideoSendsNothing) {
  CheEngine e;
  ASSERT_TRUE(e.started);
  ASSERT_EQ(0, e.set("{\"rtc.video.enabled\":true}"));
  ASSERT_EQ(0, e.join());
  media::IVideoListener* listener = nullptr;
  {
    std::lock_guard<std::mutex> g(fake().lock());
    listener = fake().listener;
  }
  ASSERT_NE(nullptr, listener);
  const uint8_t bytes[4] = {1, 2, 3, 4};
  // Value-initialised, so the fields not set here are zero. The payload points at the local array,
  // which outlives the calls.
  auto info = [&](int stream) {
    media::IVideoListener::PacketInfo i{};
    i.payload = bytes;
    i.length = sizeof(bytes);
    i.streamType = stream;
    return i;
  };
  uint16_t high = 0, low = 0;
  e.withBridge([&](che::ChatEngine& b, CallContext&) {
    high = b.highStreamSeq();
    low = b.lowStreamSeq();
  });
  // Two packets on stream 0 move the high numbering by 2 and one on stream 1 moves the low
  // numbering by 1. The packet on stream 2 is accepted with 0 but moves neither.
  for (int stream : {0, 0, 1, 2}) EXPECT_EQ(0, listener->sendVideoPacket(info(stream)));
  e.withBridge([&](che::ChatEngine& b, CallContext&) {
    EXPECT_EQ(static_cast<uint16_t>(high + 2), b.highStreamSeq());
    EXPECT_EQ(static_cast<uint16_t>(low + 1), b.lowStreamSeq());
  });
  ASSERT_EQ(0, e.set("{\"rtc.video.mute_me\":true}"));
  e.withBridge([](che::ChatEngine& b, CallContext&) { b.onTimer(); });  // the timer refreshes what media threads read
  // A muted packet is not an error to the engine: the answer is still 0, and only the unchanged
  // number below shows that nothing was sent.
  EXPECT_EQ(0, listener->sendVideoPacket(info(0)));
  e.withBridge([&](che::ChatEngine& b, CallContext&) { EXPECT_EQ(static_cast<uint16_t>(high + 2), b.highStreamSeq()); });
  // An empty packet is no packet.
  media::IVideoListener::PacketInfo empty{};
  EXPECT_EQ(0, listener->sendVideoPacket(empty));
}

// ---- Events and statistics -------------------------------------------------------------------------------

// A call reporter that writes its counters down.
class CountingReporter : public ICallReporter {
 public:
  void incEventCounter(int id, int n) override {
    std::lock_guard<std::mutex> g(m);
    incs.push_back({id, n});
  }
  void setEventCounter(int id, int v) override {
    std::lock_guard<std::mutex> g(m);
    sets.push_back({id, v});
  }
  int sendWebAgentVideoStats(const protocol::CmdWebAgentVideoStats&) override { return 0; }
  int sendExternalWexilCounters(const protocol::CmdReportWexilCounters&) override { return 0; }
  // Joined into one string so that a whole call can be compared at once. The order is that of the
  // arguments, which the final check relies on.
  int sendDeviceStatChange(const std::string& a, const std::string& b, int type, int state) override {
    std::lock_guard<std::mutex> g(m);
    devices.push_back(a + "|" + b + "|" + std::to_string(type) + "|" + std::to_string(state));
    return 0;
  }
  int sendCameraInfo(const std::vector<media::IChatEngineObserver::_tagCameraInfo>&) override { return 0; }

  // Static because the engine builds the reporter through a maker and the test reads the figures
  // after leaving, when that object may be gone. The mutex covers writers on other threads.
  static std::mutex m;
  static std::vector<std::pair<int, int>> incs;
  static std::vector<std::pair<int, int>> sets;
  static std::vector<std::string> devices;
};
std::mutex CountingReporter::m;
std::vector<std::pair<int, int>> CountingReporter::incs;
std::vector<std::pair<int, int>> CountingReporter::sets;
std::vector<std::string> CountingReporter::devices;

class SignalCounter : public sigslot::has_slots<sigslot::thread::st> {
 public:
  int audioReports = 0;
};

TEST_F(ChatEngineTest, EngineReportsReachTheHostTheReporterAndTheCall) {
  CheEngine e;
  ASSERT_TRUE(e.started);
  {
    // Static lists keep what an earlier run in the same process left behind, so they are emptied
    // before the engine can report.
    std::lock_guard<std::mutex> g(CountingReporter::m);
    CountingReporter::incs.clear();
    CountingReporter::sets.clear();
    CountingReporter::devices.clear();
  }
  // Installed before the join, so that the call is built with this reporter.
  rtcObjectMakers().callReporter = [](CallContext&) { return new CountingReporter(); };
  ASSERT_EQ(0, e.join());
  SignalCounter counter;
  e.run([&](CallContext& c) {
    c.signals().audioStatSignal.connect(&counter, [&counter](const protocol::PAudioReport_v4&,
                                                             const signal::AudioReportData2&) { ++counter.audioReports; });
  });

  media::IJitterStatistics* jitter = nullptr;
  media::IChatEngineObserver* observer = nullptr;
  media::IVideoListener* listener = nullptr;
  media::IAudioVolumeChangeNotify* volume = nullptr;
  // The interfaces are fetched on the engine thread but called from the test thread below, much as
  // a media engine calls them from threads of its own.
  ASSERT_TRUE(e.withBridge([&](che::ChatEngine& b, CallContext&) {
    jitter = b.jitterStatistics();
    observer = b.chatEngineObserver();
    listener = b.videoListener();
    volume = b.volumeChangeNotify();
  }));

  // Jitter statistics without a third word are not used, and post nothing.
  media::IJitterStatistics::JitterStatistics js{};
  // The all-zero record is accepted with 0 but must lead to no audio report; the counter is
  // checked after leaving.
  EXPECT_EQ(0, jitter->GetJitterStatistics(42, &js));
  // With no speaker list the last argument decides: 0 gives -2, while 30 is still a usable report
  // and gives 0.
  EXPECT_EQ(-2, jitter->GetSpeakersReport(nullptr, 0, 0));
  EXPECT_EQ(0, jitter->GetSpeakersReport(nullptr, 0, 30));
  EXPECT_EQ(-2, jitter->GetRecapStatistics(nullptr, 4));
  EXPECT_EQ(0, jitter->GetActiveSpeakerUid(42));
  EXPECT_TRUE(e.host.waitForLine("onActiveSpeaker(42)"));

  // Volumes and devices.
  EXPECT_EQ(0, volume->onRecordingDeviceVolumeChanged(30, true));
  EXPECT_EQ(0, volume->onPlayoutDeviceVolumeChanged(40, false));
  observer->OnAudioCurrentDeviceChange("id-1", "name-1", 2);
  // A change with an empty id is not passed on, so the reporter ends up with one device entry, not
  // two.
  observer->OnAudioCurrentDeviceChange("", "name-2", 2);
  observer->OnChatEngineEvent(9);
  EXPECT_TRUE(e.host.waitForLine("onMediaEngineEvent(9)"));
  EXPECT_TRUE(eventually([&] {
    std::vector<std::string> lines = e.host.lines();
    int seen = 0;
    for (const std::string& l : lines) {
      // rfind with position 0 is a starts-with test. Recording is device type 1 and playout type
      // 0; the end of the line is left open, and both lines must be there exactly once.
      seen += l.rfind("onAudioDeviceVolumeChanged(1,30,", 0) == 0 || l.rfind("onAudioDeviceVolumeChanged(0,40,", 0) == 0;
    }
    return seen == 2;
  }));

  // SEI outside a live channel: -1 and the outputs untouched.
  char marker = 'x';
  // Points at a known local character, so the later check can tell whether the call replaced the
  // pointer.
  char* data = &marker;
  int length = 77;
  EXPECT_EQ(-1, listener->onEncodeVideoSEI(&data, &length));
  EXPECT_EQ(&marker, data);
  EXPECT_EQ(77, length);

  // No local audio for 2.5 s while not muted: one tick counts event 2 once; the collection of
  // inbound counters hands over the largest send gaps.
  std::vector<std::pair<int, int>> tick;
  e.withBridge([&tick](che::ChatEngine& b, CallContext& c) {
    b.setLastAudioSendMs(commons::steady_now_ms() - 2500);
    // Earlier ticks may already have counted events. Remembering the size lets the test cut out
    // just what this one tick adds.
    size_t before = 0;
    {
      std::lock_guard<std::mutex> g(CountingReporter::m);
      before = CountingReporter::incs.size();
    }
    // Called with the reporter's mutex free. onTimer() enters incEventCounter(), which takes the
    // same non-recursive mutex and would deadlock otherwise.
    b.onTimer();
    {
      std::lock_guard<std::mutex> g(CountingReporter::m);
      tick.assign(CountingReporter::incs.begin() + static_cast<long>(before), CountingReporter::incs.end());
    }
    commons::perf_counter_data d;
    // Collecting the inbound counters is what makes the bridge set counter 26, looked for at the
    // end.
    c.signals().collectInboundPerfCountersSignal.emit(d);
  });
  e.run([](CallContext&) {});  // the device change posted to the RTC queue has run by now
  EXPECT_TRUE(eventually([] {
    std::lock_guard<std::mutex> g(CountingReporter::m);
    return !CountingReporter::devices.empty();
  }));
  e.leave();
  EXPECT_EQ(0, counter.audioReports);
  std::lock_guard<std::mutex> g(CountingReporter::m);
  EXPECT_EQ((std::vector<std::pair<int, int>>{{2, 1}}), tick);
  EXPECT_NE(CountingReporter::sets.end(),
            std::find_if(CountingReporter::sets.begin(), CountingReporter::sets.end(),
                         [](const std::pair<int, int>& s) { return s.first == 26; }));
  // The observer is given the id first and the name second, but the reporter receives the name
  // first.
  EXPECT_EQ((std::vector<std::string>{"name-1|id-1|2|0"}), CountingReporter::devices);
}

// The call statistics' blocks of one video statistics record: the local figures as amounts of the
// period, the remote counts summed over the users with a uid (an entry without one counts nowhere,
// not even as the last entry), the period of the last entry as the sample count.
TEST(VideoTraceBlocks, LocalAmountsOfThePeriodAndRemoteTotalsOfTheUsers) {
  protocol::PVideoStats stats;
  protocol::PLocalVideoStat& l = stats.local;
  l.value1 = 640;
  l.value2 = 360;
  // Over the 2000 ms period this is 200 × 2000 / 8 = 50000 bytes, the amount expected in slot 8.
  l.value4 = 200;  // kbit/s
  l.value5 = 15;   // frames/s
  l.value21 = 2000;
  l.value24 = 31;
  l.value26 = 30;
  l.value20 = 120;  // encode ms
  // By the same sum this would be 500000 bytes, which does not fit, so slot 11 must stop at 0xFFFF
  // instead of wrapping.
  l.value11 = 2000;  // a low stream too fast for its 16 bits
  auto entry = [](uint32_t uid, int packets, int bytes, int decoded, int flags, int period) {
    protocol::PRemoteVideoStat e;
    e.uid = uid;
    e.value25 = static_cast<uint16_t>(packets);
    e.value2 = bytes;
    e.value26 = static_cast<uint16_t>(decoded);
    // Three times the decoded count, to tell the two sums apart: 30 and 20 add up to 50 in slot 2,
    // and 90 and 60 to 150 in slot 5.
    e.value14 = decoded * 3;
    e.value10 = flags;
    e.value20 = static_cast<uint16_t>(period);
    return e;
  };
  // The entry without a uid comes last and carries large figures, so a sum or a "last entry" that
  // wrongly included it would show at once.
  stats.remotes = {entry(5, 100, 25000, 30, 1, 2000), entry(6, 50, 12500, 20, 0, 1990), entry(0, 999, 999, 999, 1, 7)};
  che::LocalVideoStats local;
  che::RemoteVideoStats remote;
  che::videoTraceBlocks(stats, local, remote);
  EXPECT_EQ(640, local.values[0]);
  EXPECT_EQ(360, local.values[1]);
  EXPECT_EQ(30, local.values[2]);      // 15 frames/s over 2 s
  EXPECT_EQ(31, local.values[3]);
  EXPECT_EQ(30, local.values[4]);
  EXPECT_EQ(120, local.values[7]);
  EXPECT_EQ(50000, local.values[8]);  // 200 kbit/s over 2 s, in bytes
  EXPECT_EQ(0xFFFF, local.values[11]);
  EXPECT_EQ(2000u, local.samples);
  EXPECT_EQ(150, remote.values[0]);
  // 25000 + 12500 bytes are 37500 bytes, or 300 kbit.
  EXPECT_EQ(300, remote.values[1]);  // kbit
  EXPECT_EQ(50, remote.values[2]);
  EXPECT_EQ(150, remote.values[5]);
  // The first user and the entry without a uid both carry 1, but the last entry with a uid carries
  // 0.
  EXPECT_EQ(0, remote.flag);
  // The period of uid 6, the last user that counts; the 7 of the entry without a uid is passed
  // over.
  EXPECT_EQ(1990u, remote.samples);
}

}  // namespace
}  // namespace rtc
}  // namespace tavro
