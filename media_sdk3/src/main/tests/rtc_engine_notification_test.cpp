/*
 * Raises events on the engine notification, by direct calls or by emitting on a fake call's
 * signals, and compares the callback lines a recording host collects. The fixture reports a fake
 * call context as created and then starts the call, so the notification is connected to the call's
 * signal bus and reads its fields while events are handled. Callbacks arrive on another thread, so
 * tests post one more event and wait for its line before they look at the rest. The notification
 * thread has to be stopped before the host is destroyed. The later tests build their own
 * notification, with or without a handler, or start a whole engine to see how its task table
 * registers, replaces and deletes contexts.
 */
#include "main/rtc_engine_notification.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "IRtcEngine.h"
#include "common/async_queue.h"
#include "common/sys_utils.h"
#include "log_capture.h"
#include "main/rtc_context.h"
#include "main/task_context.h"
#include "recording_host.h"
#include "temp_dir.h"

extern "C" tavro::rtc::IRtcEngine* createTavroRtcEngine();

namespace tavro {
namespace rtc {
namespace {

using testing::RecordingHost;

// A call as the notification sees it, registered under the task-context id Id.
template <int Id>
class FakeTask : public TaskContextBase<Id>, public ICallContext {
 public:
  // The body runs before the fields are destroyed, so the hook still sees a complete object.
  // Calling an empty std::function would throw, hence the check for fakes that set no hook.
  ~FakeTask() override {
    if (onDelete) onDelete();
  }
  std::function<void()> onDelete;
  bool isJoined = false;
  // The error cases below depend on this number: with 2 a key error during a joined call also asks
  // for a new key, with 3 it does not.
  int connection = 2;
  std::string channel = "room";
  uint32_t localUid = 42;
  // One second in the past on the millisecond clock, cut to 32 bits. Unsigned subtraction still
  // gives the right distance when the clock has wrapped: a time of 4294967796 is kept as 500, the
  // start becomes 4294966796, and 500 minus that is 1000 again.
  uint32_t joinStart = static_cast<uint32_t>(commons::steady_now_ms()) - 1000;
  bool audioIndication = true;
  bool transportIndication = false;
  // Codes in the order they were handed over. Tests compare the whole vector, so it has to be
  // cleared between cases that share one call.
  std::vector<int> cachedErrors;
  // Both the input and a probe: emitting here drives the connected notification, and the size of
  // each signal tells how many connections it holds.
  CallSignalCollection signalBus;

  bool joined() const override { return isJoined; }
  int connectionState() const override { return connection; }
  const std::string& channelName() const override { return channel; }
  uint32_t uid() const override { return localUid; }
  uint32_t joinStartTime() const override { return joinStart; }
  bool audioQualityIndication() const override { return audioIndication; }
  bool transportQualityIndication() const override { return transportIndication; }
  void cacheCallStatError(int code) override { cachedErrors.push_back(code); }
  SignalCollection& signals() override { return signalBus; }
};
using FakeCall = FakeTask<kCallTaskContextId>;

class RtcEngineNotificationTest : public ::testing::Test {
 protected:
  // Reporting the context makes four connections and starting the call adds eleven, 15 in all. The
  // flag true makes the host available through getEventHandler(); with false that call returns
  // null, as the last test shows.
  RtcEngineNotificationTest() : notification(&host, true) {
    notification.onTaskContextCreated(&call);
    notification.onStartCall(&call);
  }
  // The host must outlive the notification thread, as when the engine is released with waiting.
  ~RtcEngineNotificationTest() override { notification.stopAsyncHandler(true); }

  // The callbacks raised since the last look; a final marker shows that nothing is still on its way.
  std::vector<std::string> seen() {
    // This relies on the queue keeping its order: the marker is posted after everything the test
    // raised, so its line comes last.
    notification.onActiveSpeaker(kMarker);
    EXPECT_TRUE(host.waitForLine("onActiveSpeaker(65535)"));
    std::vector<std::string> lines = host.lines();
    // Copying first and clearing second loses nothing, because the test's own thread raises the
    // events and has posted no more after the marker.
    host.clear();
    lines.pop_back();
    return lines;
  }

  // It is 65535 in the decimal line that seen() waits for. A test that raised this speaker itself
  // would end the wait too early.
  static constexpr unsigned kMarker = 0xFFFF;
  RecordingHost host;  // outlives the notification thread
  FakeCall call;       // outlives the notification's connections
  // Members are destroyed in reverse order, so the notification goes first, while the call's
  // signals and the host still exist.
  RtcEngineNotification notification;
};

// compare() shortens the range to the length of s, so a string shorter than the prefix gives false
// instead of an exception. Needed for lines that end in an elapsed time, which differs from run to
// run.
bool startsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// Follows the join state through one call after another. The first success is a join, a success
// after an interruption is a rejoin, a success while already joined raises nothing, and leaving
// makes the next success a plain join again.
TEST_F(RtcEngineNotificationTest, JoinRejoinAndJoinAgain) {
  notification.onJoinedChannel();
  notification.onJoinedChannel();  // already joined: nothing
  std::vector<std::string> lines = seen();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(startsWith(lines[0], "onJoinChannelSuccess(room,42,")) << lines[0];
  // The elapsed time is the last field: rfind finds the comma before it, and stoi stops at the
  // closing bracket, so a tail of "1003)" gives 1003.
  int elapsed = std::stoi(lines[0].substr(lines[0].rfind(',') + 1));
  EXPECT_GE(elapsed, 1000);
  EXPECT_EQ(notification.joinState(), RtcEngineNotification::kJoined);

  notification.onConnectionLost();  // does not change the state
  // This is the call that turns the next success into a rejoin. Without it the state would still
  // be kJoined and both successes below would be dropped.
  notification.onConnectionInterrupted();
  notification.onJoinedChannel();
  notification.onJoinedChannel();
  lines = seen();
  // Four calls give three lines, because the second success finds the call already rejoined.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "onConnectionLost()");
  EXPECT_EQ(lines[1], "onConnectionInterrupted()");
  EXPECT_TRUE(startsWith(lines[2], "onRejoinChannelSuccess(room,42,")) << lines[2];
  EXPECT_EQ(notification.joinState(), RtcEngineNotification::kRejoined);

  // Value-initialised, so each number the host prints after the duration is 0.
  RtcStats stats{};
  stats.duration = 9;
  notification.onLeaveChannel(stats);
  // The state was kRejoined before the leave; the success is still reported as a first join, so
  // leaving has reset it.
  notification.onJoinedChannel();
  lines = seen();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "onLeaveChannel(9 0 0 0 0 0 0 0 0 0 0 0)");
  EXPECT_TRUE(startsWith(lines[1], "onJoinChannelSuccess(room,42,")) << lines[1];

  // An echo test ends in state 0 without a callback; an interruption first makes the next success a
  // rejoin.
  notification.onStopEchoTest();
  EXPECT_EQ(notification.joinState(), RtcEngineNotification::kNotJoined);
  notification.onConnectionInterrupted();
  notification.onJoinedChannel();
  lines = seen();
  // Only the interruption and the rejoin. A callback from the end of the echo test would make it
  // three.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(startsWith(lines[1], "onRejoinChannelSuccess(")) << lines[1];
}

// Checks for each error or warning both the callbacks and the codes cached for the call. Errors
// are cached only while the call is joined, warnings in either case, and 109 or 110 may add a
// request for a new channel key after the error line.
TEST_F(RtcEngineNotificationTest, ErrorsWarningsAndChannelKeyRequests) {
  struct Case {
    const char* name;
    bool joined;
    int connection;
    // Each case carries its own call, so errors and warnings share one loop. A null text appears
    // as "null" in the recorded line.
    std::function<void(RtcEngineNotification&)> raise;
    std::vector<std::string> expected;
    std::vector<int> cached;
  } cases[] = {
      {"key expired during a call", true, 2, [](auto& n) { n.onError(109, nullptr); },
       {"onError(109,null)", "onRequestChannelKey()"}, {109}},
      {"key invalid during a call", true, 2, [](auto& n) { n.onError(110, "bad key"); },
       {"onError(110,bad key)", "onRequestChannelKey()"}, {110}},
      {"key expired after the join was refused", true, 3, [](auto& n) { n.onError(109, nullptr); },
       {"onError(109,null)"}, {109}},
      {"error outside a joined call is not cached", false, 2, [](auto& n) { n.onError(17, nullptr); },
       {"onError(17,null)"}, {}},
      {"warnings are cached joined or not", false, 2, [](auto& n) { n.onWarning(1020, nullptr); },
       {"onWarning(1020,null)"}, {1020}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share the fixture's call, so its state is set anew before the event is raised, and
    // the cache is emptied so that only this case's code can be in it.
    call.isJoined = c.joined;
    call.connection = c.connection;
    call.cachedErrors.clear();
    c.raise(notification);
    EXPECT_EQ(seen(), c.expected);
    EXPECT_EQ(call.cachedErrors, c.cached);
  }
}

// The meaning of a code depends on the signal it comes from: 110 is an error with a key request
// from the lookup signal, but a mere warning from the vos signal. Code 0 raises nothing on either.
TEST_F(RtcEngineNotificationTest, LookupAndVosEventCodes) {
  call.isJoined = true;
  struct Case {
    bool vos;
    uint32_t code;
    std::vector<std::string> expected;
  } cases[] = {
      {false, 0, {}},
      {false, 102, {"onError(102,null)"}},
      {false, 104, {"onWarning(104,null)"}},
      {false, 101, {"onError(101,null)"}},
      {false, 110, {"onError(110,null)", "onRequestChannelKey()"}},
      {true, 0, {}},
      {true, 123, {"onError(123,null)"}},
      {true, 119, {"onError(119,null)"}},
      {true, 110, {"onWarning(110,null)"}},
      {true, 106, {"onWarning(106,null)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.vos ? "vos " : "lookup ") << c.code);
    // Emitted on the call's bus instead of calling the notification, so the connections made when
    // the context was created are tested along with the mapping.
    if (c.vos) {
      signal::VosEventData e;
      e.code = c.code;
      call.signalBus.vosEventSignal.emit(e);
    } else {
      signal::VocsEventData e;
      e.code = c.code;
      call.signalBus.vocsEventSignal.emit(e);
    }
    EXPECT_EQ(seen(), c.expected);
  }
}

// The grade rises in steps with stat7, and the inputs lie on both sides of each step: 10 still
// gives grade 2 and 11 gives 3, 30 gives 3 and 31 gives 4, 50 gives 4 and 51 gives 5.
TEST_F(RtcEngineNotificationTest, AudioQualityGrades) {
  struct Case {
    uint16_t input;
    int grade;
  } cases[] = {{0, 1}, {1, 2}, {10, 2}, {11, 3}, {30, 3}, {31, 4}, {50, 4}, {51, 5}, {65535, 5}};
  for (const Case& c : cases) {
    protocol::PAudioReport_v4 report;
    report.peer = 7;
    // Added to stat6 this is 65538, which wraps at 65536 to 2, the third field of each expected
    // line.
    report.stat5 = 65535;  // the delay is a 16-bit sum
    report.stat6 = 3;
    report.stat7 = c.input;
    notification.onAudioStat(report);
    EXPECT_EQ(seen(), std::vector<std::string>{"onAudioQuality(7," + std::to_string(c.grade) + ",2," +
                                               std::to_string(c.input) + ")"});
  }
  // With the call's switch off a report is dropped altogether, whatever its grade would be.
  call.audioIndication = false;
  notification.onAudioStat(protocol::PAudioReport_v4());
  EXPECT_TRUE(seen().empty());
}

TEST_F(RtcEngineNotificationTest, TransportQualityOnlyWhenIndicated) {
  protocol::simple_receive_stat_data stat;
  stat.bandwidth = 300;
  // Raised as one number together with the delay: 40 + 5 = 45.
  stat.jitter95 = 40;
  stat.delay = 5;
  // Differs from lost below so that the expected line, which ends in 7, shows which of the two is
  // passed on.
  stat.lost800 = 7;
  stat.lost = 9;
  call.signalBus.audioListenerStatSignal.emit(3, stat);
  EXPECT_TRUE(seen().empty());
  // The switch is read at each emission and not when the signal was connected: the same connection
  // is silent before this line and raises the callback after it.
  call.transportIndication = true;
  call.signalBus.audioListenerStatSignal.emit(3, stat);
  call.signalBus.videoListenerStatSignal.emit(4, stat);
  EXPECT_EQ(seen(), (std::vector<std::string>{"onAudioTransportQuality(3,300,45,7)",
                                              "onVideoTransportQuality(4,300,45,7)"}));
}

TEST_F(RtcEngineNotificationTest, ApiCallsReportTheMagnitudeUnlessSuppressed) {
  notification.onApiCallExecuted("rtc.api.join_channel", -7);
  EXPECT_EQ(seen(), std::vector<std::string>{"onApiCallExecuted(rtc.api.join_channel,7)"});
  // The former setting comes back, so a caller can suppress events for a while and then restore
  // what was there, even when calls are nested. Here that is false, and handing it back below
  // turns the events on again.
  bool previous = notification.suppressApiEvents(true);
  EXPECT_FALSE(previous);
  notification.onApiCallExecuted("rtc.api.join_channel", -7);
  EXPECT_TRUE(seen().empty());
  notification.suppressApiEvents(previous);
  notification.onApiCallExecuted("rtc.api.leave_channel", 0);
  EXPECT_EQ(seen(), std::vector<std::string>{"onApiCallExecuted(rtc.api.leave_channel,0)"});
}

TEST_F(RtcEngineNotificationTest, PeerSignals) {
  call.signalBus.peerOfflineSignal.emit(5, 1);  // not joined: nothing
  EXPECT_TRUE(seen().empty());
  // The joined state is looked up per emission, so the same offline signal that was ignored above
  // is now reported.
  call.isJoined = true;
  call.signalBus.peerJoinedSignal.emit(5, 300);
  call.signalBus.peerOfflineSignal.emit(5, 1);
  call.signalBus.peerMuteAudioSignal.emit(6, true);
  call.signalBus.peerMuteVideoSignal.emit(6, false);
  call.signalBus.peerEnableVideoSignal.emit(6, true);
  call.signalBus.peerEnableLocalVideoSignal.emit(6, false);
  // Five different values, so that two swapped arguments would show in the line: uid, stream,
  // code, missed, cached.
  signal::DataStreamEventData broken;
  broken.uid = 8;
  broken.streamId = 2;
  broken.code = 117;
  broken.missed = 3;
  broken.cached = 4;
  call.signalBus.streamMessageErrorSignal.emit(broken);
  // One comparison for the whole batch also fixes the order: callbacks come out in the order of
  // the emissions, with true and false printed as 1 and 0.
  EXPECT_EQ(seen(), (std::vector<std::string>{"onUserJoined(5,300)", "onUserOffline(5,1)", "onUserMuteAudio(6,1)",
                                              "onUserMuteVideo(6,0)", "onUserEnableVideo(6,1)",
                                              "onUserEnableLocalVideo(6,0)", "onStreamMessageError(8,2,117,3,4)"}));
}

// One statistics message fans out into several callbacks, the local one first and then one for
// each remote in vector order.
TEST_F(RtcEngineNotificationTest, VideoStatisticsAndFirstFrames) {
  protocol::PVideoStats stats;
  stats.local.value4 = 800;
  stats.local.value5 = 24;
  protocol::PRemoteVideoStat a;
  a.uid = 3;
  // The callback does not follow the order of the fields: after the uid come value2, value6,
  // value7, value3, value4 and value27, here 11,640,360,22,33,1.
  a.value2 = 11;
  a.value3 = 22;
  a.value4 = 33;
  a.value6 = 640;
  a.value7 = 360;
  a.value27 = 1;
  // Only the uid is set; the zeros expected for it show that the other fields start at 0.
  protocol::PRemoteVideoStat b;
  b.uid = 4;
  stats.remotes = {a, b};
  call.signalBus.videoStatSignal.emit(stats);
  // Has to exist before the first-frame signals are emitted, since it is their log text that is
  // checked at the end.
  commons::testing::log_capture capture;
  // The first argument selects the side. A local frame is raised without its uid, a remote one
  // with the uid in front, while the log names the uid for both.
  call.signalBus.firstVideoFrameSignal.emit(true, 0, 640, 480, 10);
  call.signalBus.firstVideoFrameSignal.emit(false, 9, 320, 240, 20);
  EXPECT_EQ(seen(), (std::vector<std::string>{"onLocalVideoStats(800,24)", "onRemoteVideoStats(3,11,640,360,22,33,1)",
                                              "onRemoteVideoStats(4,0,0,0,0,0,0)", "onFirstLocalVideoFrame(640,480,10)",
                                              "onFirstRemoteVideoFrame(9,320,240,20)"}));
  EXPECT_TRUE(capture.contains("onFirstVideoFrame local 0 resolution 640 * 480, elapsed 10"));
  EXPECT_TRUE(capture.contains("onFirstVideoFrame remote 9 resolution 320 * 240, elapsed 20"));
}

TEST_F(RtcEngineNotificationTest, DirectOperations) {
  notification.onEvent(RTC_EVENT_MEDIA_ENGINE_LOAD_SUCCESS, nullptr);
  notification.onEvent(RTC_EVENT_CAMERA_READY, "ignored");
  notification.onEvent(RTC_EVENT_MEDIA_ENGINE_START_CALL_SUCCESS, nullptr);
  notification.onEvent(RTC_EVENT_VIDEO_STOPPED, nullptr);
  notification.onEvent(RTC_EVENT_CONNECTION_LOST, nullptr);  // not a media-engine event: nothing
  // Code 12 has a callback of its own, while 20 ends up in the general one, which carries the
  // code.
  notification.onChatEngineEvent(12);
  notification.onChatEngineEvent(20);
  notification.onStreamMessage(5, 65535, "abc", 3);
  notification.onSignalStrenth(4);
  notification.onFirstFrameDecoded(6, 16, 9, 30);
  // The negative second argument is raised as 0, so the host is not handed a negative value along
  // with the null array.
  notification.onAudioVolumeIndication(nullptr, -1, 3);
  // Accepted without a callback: the expected list ends with the volume line.
  notification.onLogging(1, "nothing");
  EXPECT_EQ(seen(), (std::vector<std::string>{"onMediaEngineLoadSuccess()", "onCameraReady()",
                                              "onMediaEngineStartCallSuccess()", "onVideoStopped()",
                                              "onMediaEngineEvent12(12)", "onMediaEngineEvent(20)",
                                              "onStreamMessage(5,65535,abc,3)", "onLastmileQuality(4)",
                                              "onFirstRemoteVideoDecoded(6,16,9,30)",
                                              "onAudioVolumeIndication(null,0,3)"}));
}

// onEndCall takes away exactly the eleven connections of onStartCall; the four made when the call
// context was created stay.
TEST_F(RtcEngineNotificationTest, EndCallDisconnectsExactlyTheCallSignals) {
  CallSignalCollection& s = call.signalBus;
  // Counts in a fixed order, so one vector comparison covers all the signals and a failure shows
  // by its position which one is wrong.
  auto callSignalSizes = [&s] {
    return std::vector<size_t>{s.audioStatSignal.size(),         s.videoStatSignal.size(),
                               s.audioListenerStatSignal.size(), s.videoListenerStatSignal.size(),
                               s.peerJoinedSignal.size(),        s.peerOfflineSignal.size(),
                               s.peerMuteAudioSignal.size(),     s.peerMuteVideoSignal.size(),
                               s.peerEnableVideoSignal.size(),   s.peerEnableLocalVideoSignal.size(),
                               s.streamMessageErrorSignal.size()};
  };
  auto contextSignalSizes = [&s] {
    return std::vector<size_t>{s.signalStrengthSignal.size(), s.vocsEventSignal.size(), s.vosEventSignal.size(),
                               s.firstVideoFrameSignal.size()};
  };
  // Round brackets make this eleven ones; with braces it would be the two elements 11 and 1.
  EXPECT_EQ(callSignalSizes(), std::vector<size_t>(11, 1));
  EXPECT_EQ(contextSignalSizes(), std::vector<size_t>(4, 1));
  EXPECT_EQ(notification.connected_signals(), 15u);
  notification.onStartCall(&call);  // again without an end: still one connection each
  EXPECT_EQ(callSignalSizes(), std::vector<size_t>(11, 1));

  notification.onEndCall(&call);
  EXPECT_EQ(callSignalSizes(), std::vector<size_t>(11, 0));
  EXPECT_EQ(contextSignalSizes(), std::vector<size_t>(4, 1));
  EXPECT_EQ(notification.connected_signals(), 4u);
  // Set so that the silence of the next signal can come only from its missing connection and not
  // from a call that is not joined.
  call.isJoined = true;
  call.signalBus.peerJoinedSignal.emit(5, 1);
  call.signalBus.signalStrengthSignal.emit(2);
  EXPECT_EQ(seen(), std::vector<std::string>{"onLastmileQuality(2)"});
}

// A null handler stops the callbacks but not the bookkeeping: the join state moves on and codes
// are still cached for the call. There are no queue counters to read, and stopping still has to
// work.
TEST(RtcEngineNotification, WithoutHandlerEverythingIsAcceptedAndNothingRaised) {
  FakeCall call;
  RtcEngineNotification notification(nullptr, false);
  notification.onTaskContextCreated(&call);
  notification.onStartCall(&call);
  call.isJoined = true;
  notification.onJoinedChannel();
  EXPECT_EQ(notification.joinState(), RtcEngineNotification::kJoined);  // the state moves regardless
  notification.onError(109, nullptr);
  notification.onWarning(5, "w");
  notification.onApiCallExecuted("rtc.api.x", -2);
  call.signalBus.peerJoinedSignal.emit(1, 1);
  notification.onAudioStat(protocol::PAudioReport_v4());
  // 109 is cached because the call is joined by then, and 5 because warnings are cached in any
  // case.
  EXPECT_EQ(call.cachedErrors, (std::vector<int>{109, 5}));
  commons::perf_counter_data d;
  EXPECT_FALSE(notification.getQueuePerfCounters(d));
  EXPECT_EQ(notification.getEventHandler(), nullptr);
  EXPECT_FALSE(notification.isExHandler());
  notification.stopAsyncHandler(true);
}

// Only a call context under id 2 is taken, and only once; the one the table replaces is let go.
TEST(RtcEngineNotification, TaskContextHooksTakeTheCallContextOnly) {
  RecordingHost host;
  RtcEngineNotification n(&host, true);
  FakeTask<3> other;  // a call's face under another id
  n.onTaskContextCreated(&other);
  n.onTaskContextCreated(nullptr);
  EXPECT_EQ(n.connected_signals(), 0u);
  // Declared after n and therefore destroyed before it. The destroyed report further down has cut
  // the connections by then.
  FakeCall call;
  call.isJoined = true;
  n.onTaskContextCreated(&call);
  n.onTaskContextCreated(&call);  // a second report connects nothing more
  EXPECT_EQ(n.connected_signals(), 4u);
  n.onError(109, nullptr);  // with the call: counted, and a new key is asked for
  n.onTaskContextDestroyed(&other);
  n.onTaskContextDestroyed(nullptr);
  EXPECT_EQ(n.connected_signals(), 4u);
  n.onTaskContextDestroyed(&call);
  EXPECT_EQ(n.connected_signals(), 0u);
  n.onError(109, nullptr);  // without it: neither
  signal::VocsEventData lookup;
  lookup.code = 102;
  // No connection is left, so error 102 must be missing from the lines below.
  call.signalBus.vocsEventSignal.emit(lookup);
  // Plays the part of the marker in seen(): once it has arrived, the earlier callbacks have too.
  n.onActiveSpeaker(1);
  ASSERT_TRUE(host.waitForLine("onActiveSpeaker(1)"));
  EXPECT_EQ(host.lines(), (std::vector<std::string>{"onError(109,null)", "onRequestChannelKey()", "onError(109,null)",
                                                     "onActiveSpeaker(1)"}));
  EXPECT_EQ(call.cachedErrors, std::vector<int>{109});
  n.stopAsyncHandler(true);
}

// The engine's task table reports what it registers and what it replaces: the notification
// follows the call context the table holds, and a replaced one is deleted once.
TEST(RtcEngineNotification, TaskTableReportsRegisteredAndReplacedContexts) {
  RecordingHost host;
  commons::testing::temp_dir dir;
  auto* engine = static_cast<IRtcEngineEx*>(createTavroRtcEngine());
  RtcEngineContextEx ctx;
  ctx.eventHandler = &host;
  ctx.isExHandler = true;
  ctx.appId = testing::kAppId;
  ctx.configDir = dir.path();
  ctx.dataDir = dir.path();
  ctx.pluginDir = dir.path();
  ASSERT_EQ(0, engine->initializeEx(ctx));
  ASSERT_TRUE(host.waitForLine(testing::kStartLine));

  // Shared between this function, the worker task and the delete hooks. A failed ASSERT returns
  // early from the test, and the task may still run after that.
  auto deleted = std::make_shared<std::atomic<int>>(0);
  auto registered = std::make_shared<std::promise<std::vector<bool>>>();
  auto answer = registered->get_future();
  ASSERT_EQ(0, engine->runOnWorkerThread([engine, deleted, registered] {
    RtcContext& c = *engine->getRtcContext();
    std::vector<bool> results;
    auto* first = new FakeCall;  // replaces the engine's own call context
    first->onDelete = [deleted] { ++*deleted; };
    // The table takes ownership: the fakes are made with new, and the table deletes them when they
    // are replaced or the engine stops.
    results.push_back(c.resetTaskContext(first));
    signal::VocsEventData lookup;
    lookup.code = 102;
    // Emitted while first is in the table, so error 102 proves that registering it also connected
    // it.
    first->signalBus.vocsEventSignal.emit(lookup);
    auto* second = new FakeCall;
    second->onDelete = [deleted] { ++*deleted; };
    results.push_back(c.resetTaskContext(second));  // first is reported, deleted and let go
    // Counts as success but must not delete the context it is given; the counter checked below
    // would otherwise be 2.
    results.push_back(c.resetTaskContext(second));  // already there: nothing replaced
    // Null is refused and does not empty the slot: the lookup in the next line still finds second.
    results.push_back(c.resetTaskContext(nullptr));
    results.push_back(c.getTaskContext(kCallTaskContextId) == second);
    lookup.code = 104;
    second->signalBus.vocsEventSignal.emit(lookup);
    registered->set_value(results);
  }));
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(answer.get(), (std::vector<bool>{true, true, true, false, true}));
  // Raised after error 102, so once this warning is in, the earlier line has to be there too.
  ASSERT_TRUE(host.waitForLine("onWarning(104,null)"));
  EXPECT_TRUE(host.waitForLine("onError(102,null)"));
  EXPECT_EQ(deleted->load(), 1);
  engine->release(true);
  EXPECT_EQ(deleted->load(), 2);  // the stop task ends the last one
}

TEST(RtcEngineNotification, HandlerAccessAndQueueCounters) {
  RecordingHost host;
  RtcEngineNotification ex(&host, true);
  EXPECT_EQ(ex.getEventHandler(), &host);
  EXPECT_TRUE(ex.isExHandler());
  ex.onActiveSpeaker(1);
  // The counters are read only after the event has come through, so that exactly one is counted.
  ASSERT_TRUE(host.waitFor(1));
  commons::perf_counter_data d;
  EXPECT_TRUE(ex.getQueuePerfCounters(d));
  EXPECT_EQ(d.count, 1);
  commons::testing::log_capture capture;
  ex.stopAsyncHandler(true);
  EXPECT_TRUE(capture.contains("async task worker thread exited gracefully"));

  // The same host without the flag: the handler is not handed out, although it was given.
  RtcEngineNotification plain(&host, false);
  EXPECT_EQ(plain.getEventHandler(), nullptr);
  EXPECT_FALSE(plain.isExHandler());
  plain.stopAsyncHandler(true);
}

}  // namespace
}  // namespace rtc
}  // namespace tavro
