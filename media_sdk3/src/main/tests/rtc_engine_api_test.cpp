// The engine's API calls through the C exports, with doubles of the lookup and media-server links
// in the maker table: the recorder's start-up, the checks of the operation table, data streams,
// awaited calls, layouts and the small direct calls.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "IRtcEngine.h"
#include "call_doubles.h"
#include "call_engine/call_context.h"
#include "call_engine/cmd_sei_layout.h"
#include "call_engine/sei_encoder.h"
#include "common/json_wrapper.h"
#include "common/log.h"
#include "common/ip.h"
#include "log_capture.h"
#include "main/rtc_context.h"
#include "main/rtc_engine_impl.h"
#include "main/video_profile.h"
#include "recording_host.h"
#include "sei_layout.h"
#include "eventually.h"
#include "temp_dir.h"
#include "wire_test_util.h"

namespace tavro {
namespace rtc {
namespace {

using commons::cjson::JsonWrapper;
using commons::testing::log_capture;
using commons::testing::temp_dir;
using testing::CallWorld;
using testing::RecordingHost;

using testing::kAppId;
// Searched for in the captured log at the end of the start-up test, so the text has to be
// distinctive enough not to turn up there by chance.
const char kSecret[] = "s3cr3t-Master-Key";

// Holds copies of the packet's fields, so a test can look at them after the send has returned.
struct StreamSend {
  uint16_t streamId;
  uint32_t seq;
  std::string payload;
};

// The media-server links that also write down the stream messages they are asked to send.
class StreamVos : public testing::VosDouble {
 public:
  // Both references point into the fixture, which therefore has to outlive the links made with
  // them.
  StreamVos(CallContext& c, CallWorld& w, std::mutex& m, std::vector<StreamSend>& sent)
      : VosDouble(c, w), m_(m), sent_(sent) {}
  int sendStreamMessage(data_stream_packet_t& p) override {
    // The test thread reads the same list through sent(), so the write takes the lock they share.
    std::lock_guard<std::mutex> g(m_);
    // The packet is recorded here and reported as sent with 0; it is not handed on to VosDouble.
    sent_.push_back({p.streamId, p.seq, p.payload});
    return 0;
  }

 private:
  std::mutex& m_;
  std::vector<StreamSend>& sent_;
};

using commons::testing::eventually;

int64_t msSince(std::chrono::steady_clock::time_point t) {
  // The steady clock is unaffected by changes of the system time; fractions of a millisecond are
  // cut off.
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

// Builds the text that RecordingHost writes for this callback: "rtc.api.rate" with 4 gives
// "onApiCallExecuted(rtc.api.rate,4)". A change of format in add() has to be repeated here, or the
// waits run into their timeout.
std::string api(const std::string& name, int code) {
  return "onApiCallExecuted(" + name + "," + std::to_string(code) + ")";
}

// Puts the doubles in place before a test makes its engine and releases the engine before the
// doubles and the members it works with go away. Tests begin with start(), then post calls and
// wait for their results as lines in host_, or poll the log and the recorded sends.
class RtcEngineApiTest : public ::testing::Test {
 protected:
  RtcEngineApiTest() {
    testing::installDoubles(world_);
    // Assigned after installDoubles() so that this maker is the one left in the table. It captures
    // the fixture, which is why the destructor clears the table.
    rtcObjectMakers().vosController = [this](CallContext& c) { return new StreamVos(c, world_, sentLock_, sent_); };
  }
  ~RtcEngineApiTest() override {
    // The engine holds a pointer to host_ and its links refer to world_, so it has to go first. A
    // test that releases the engine itself sets the pointer to null to prevent a second release
    // here.
    if (engine_) engine_->release(true);
    testing::clearDoubles();
  }

  // The flag has to agree with the handler's real type: true for a RecordingHost, which implements
  // the extended interface, and false for a plain handler.
  RtcEngineContextEx context(IRtcEngineEventHandler* handler, bool ex) {
    RtcEngineContextEx ctx;
    ctx.eventHandler = handler;
    ctx.isExHandler = ex;
    ctx.appId = kAppId;
    ctx.configDir = config_.path();
    ctx.dataDir = data_.path() + "/";
    ctx.pluginDir = config_.path();
    return ctx;
  }

  IRtcEngineEx* start() {
    // The factory returns the base interface, while the tests also need the slots of the extended
    // one.
    engine_ = static_cast<IRtcEngineEx*>(createTavroRtcEngine());
    // EXPECT rather than ASSERT, because googletest's fatal checks return without a value and this
    // function has to return the engine.
    EXPECT_EQ(0, engine_->initializeEx(context(&host_, true)));
    // Start-up finishes after initializeEx has returned; its result arrives as a callback, so
    // tests go on once that line is there.
    EXPECT_TRUE(host_.waitForLine(api("rtc.api.start_engine", 0)));
    return engine_;
  }

  // Runs fn with the call context on "RtcEngineThread" and waits for it.
  bool onCall(const std::function<void(CallContext&)>& fn) {
    return testing::runOnCallContext(engine_, fn);
  }

  // joinChannel returning 0 means the request was accepted; the line from the host tells that the
  // join itself succeeded.
  bool joinAndWait() {
    return engine_->joinChannel(nullptr, "c1", nullptr, 0) == 0 &&
           host_.waitForLine(api("rtc.api.join_channel", 0));
  }

  // Returns a copy, so a test can poll and compare it while further messages are being recorded.
  std::vector<StreamSend> sent() {
    std::lock_guard<std::mutex> g(sentLock_);
    return sent_;
  }

  log_capture log_;
  temp_dir config_;
  temp_dir data_;
  CallWorld world_;
  std::mutex sentLock_;
  std::vector<StreamSend> sent_;
  RecordingHost host_;
  // Ended through release(), not delete. Null means that no engine was started or that the test
  // has already released it.
  IRtcEngineEx* engine_ = nullptr;
};

// ---- The recorder's start-up ------------------------------------------------------------------

TEST_F(RtcEngineApiTest, RecorderStartUpRunsAgainstTheEngine) {
  IRtcEngine* created = createTavroRtcEngine();
  ASSERT_NE(nullptr, created);
  // Stored before the first check that can leave the test, so the destructor still releases the
  // engine if one fails.
  engine_ = static_cast<IRtcEngineEx*>(created);
  const std::string recordingDir = data_.path() + "/";
  RtcEngineContextEx ctx = context(&host_, true);
  ctx.dataDir = recordingDir;
  ASSERT_EQ(0, engine_->initializeEx(ctx));
  ASSERT_TRUE(host_.waitForLine(api("rtc.api.start_engine", 0)));
  EXPECT_EQ(0, engine_->setLogCallback(true));

  void* a = nullptr;
  void* b = nullptr;
  // The two parameter objects stand side by side, as settings below go through both. They are
  // released separately at the end, before the engine.
  ASSERT_EQ(0, engine_->queryInterface(INTERFACE_ID_RTC_ENGINE_PARAMETER, &a));
  ASSERT_EQ(0, engine_->queryInterface(INTERFACE_ID_RTC_ENGINE_PARAMETER, &b));
  EXPECT_NE(a, b) << "a new object on every call";
  auto* A = static_cast<IRtcEngineParameter*>(a);
  auto* B = static_cast<IRtcEngineParameter*>(b);

  // Rows 1 to 23 of the recorder's settings for a live channel on ports 40000-40010, decoding video.
  engine_->setParameters("{\"rtc.client_type\": 3}");
  engine_->setParameters("{\"rtc.udp_port_range\":[40000,40010]}");
  engine_->setChannelProfile(CHANNEL_PROFILE_LIVE_BROADCASTING);
  engine_->setClientRole(CLIENT_ROLE_AUDIENCE, nullptr);
  A->setBool("che.audio.external_device", true);
  A->setInt("che.audio.audioSampleRate", 48000);
  A->setBool("che.video.recording", true);
  A->setBool("che.audienceMode", true);
  B->setObject("che.audio.set_capture_raw_audio_format",
               "{\"sampleRate\":48000,\"channelCnt\":1,\"mode\":1,\"samplesPerCall\":480}");
  B->setObject("che.audio.set_render_raw_audio_format",
               "{\"sampleRate\":48000,\"channelCnt\":1,\"mode\":0,\"samplesPerCall\":480}");
  // Names a new log file in the data directory; current_file() is compared with this path below.
  B->setString("rtc.log_file", (recordingDir + "recording_0.log").c_str());
  B->setParameters("{\"rtc.audio.mute_me\":true,\"che.audio.mute_me\":true}");
  B->setParameters("{\"rtc.video.mute_me\":true,\"che.video.local.send\":false}");
  B->setInt("rtc.video.set_remote_default_video_stream_type", 1);
  // Given in capitals and read back below in small letters, so the mode's name is matched without
  // regard to case.
  engine_->setEncryptionMode("AES-128-XTS");
  engine_->setEncryptionSecret(kSecret);
  engine_->setEncryptionMode("aes-128-cbc");  // not one of the three offered modes: the mode stays
  engine_->setVideoProfileEx(360, 640, 15, 500);
  engine_->enableVideo();
  A->setInt("che.video.local.camera_index", 1024);

  JsonWrapper answer;
  // Waits for the answer, which then shows the settings posted above. One read covers several
  // settings, each under its own name.
  ASSERT_EQ(0, engine_->getParameters("[\"rtc.client_type\",\"rtc.udp_port_range\",\"rtc.channel_profile\","
                                      "\"rtc.client_role\",\"rtc.audio.mute_me\",\"rtc.video.mute_me\","
                                      "\"rtc.encryption.mode\"]",
                                      answer));
  EXPECT_EQ(3, answer.getIntValue("rtc.client_type", -1));
  EXPECT_EQ("[40000,40010]", answer.getArray("rtc.udp_port_range").toString(false));
  EXPECT_EQ(1, answer.getIntValue("rtc.channel_profile", -1));
  // The audience role reads back as 2, and the null passed as second argument of setClientRole
  // comes back as an empty string.
  EXPECT_EQ("[2,\"\"]", answer.getArray("rtc.client_role").toString(false));
  EXPECT_TRUE(answer.getBooleanValue("rtc.audio.mute_me", false));
  EXPECT_TRUE(answer.getBooleanValue("rtc.video.mute_me", false));
  // Covers two calls: the accepted mode was stored in small letters, and the refused one after it
  // changed nothing.
  EXPECT_STREQ("aes-128-xts", answer.getStringValue("rtc.encryption.mode", ""));
  EXPECT_EQ(recordingDir + "recording_0.log", log_.current_file());
  // A get that answers the secret is logged with the value hidden.
  JsonWrapper key;
  ASSERT_EQ(0, engine_->getParameters("[\"rtc.encryption.master_key\"]", key));
  EXPECT_STREQ(kSecret, key.getStringValue("rtc.encryption.master_key", ""));
  EXPECT_TRUE(log_.contains("[rp] res: "));

  ASSERT_EQ(0, engine_->joinChannel(nullptr, "c1", nullptr, 0));
  ASSERT_TRUE(host_.waitForLine(api("rtc.api.join_channel", 0)));
  A->setInt("che.audio.audioSampleRate", 48000);
  // Parallel arrays: the value at an index belongs to the id at the same index, and the count
  // passed is 2.
  int ids[] = {3212, 3213};
  int values[] = {0, 40000};
  EXPECT_EQ(0, engine_->reportWexilCounters(ids, values, 2, 0));
  // The call has no reporter: the recorder's periodic counters say so once, and not as an error.
  EXPECT_EQ(0, engine_->reportWexilCounters(ids, values, 2, 0));
  // The report returns 0 before the worker has looked for a reporter, so the log line has to be
  // polled for.
  ASSERT_TRUE(eventually([&] { return log_.contains("counters not sent: no call reporter"); }));
  EXPECT_EQ(0, engine_->reportWexilCounters(ids, values, 2, 0));
  {
    std::lock_guard<std::mutex> g(world_.m);
    ASSERT_EQ(1u, world_.joins.size());
    EXPECT_EQ(kAppId, world_.joins[0].channelKey) << "a null key becomes the app ID";
    EXPECT_EQ("c1", world_.joins[0].channelName);
  }
  EXPECT_EQ(0, engine_->leaveChannel());
  // Waiting for the leave makes the count below final, since the three reports were queued ahead
  // of it.
  EXPECT_TRUE(host_.waitForLine(api("rtc.api.leave_channel", 0)));
  // The leave ran after the three reports.
  EXPECT_EQ(1u, log_.count("counters not sent"));
  for (const auto& line : log_.lines()) {
    if (line.text.find("counters not sent") != std::string::npos) EXPECT_EQ(int{commons::log_info}, line.level);
  }
  A->release();
  B->release();
  engine_->release(false);
  // Keeps the fixture's destructor from releasing the engine a second time.
  engine_ = nullptr;

  EXPECT_TRUE(log_.contains("API call to setEncryptionSecret"));
  EXPECT_TRUE(log_.contains("API call to setVideoProfileEx 360x640 15 fps 500 kbps"));
  // Placed after the release so that lines logged while stopping are searched too. The app ID must
  // be absent even though it served as the channel key of this join.
  for (const auto& line : log_.lines()) {
    EXPECT_EQ(std::string::npos, line.text.find(kSecret)) << line.text;
    EXPECT_EQ(std::string::npos, line.text.find(kAppId)) << line.text;
  }
}

// ---- Checks of the operation table ------------------------------------------------------------

TEST_F(RtcEngineApiTest, ChannelNamesAreCheckedOnTheCallersThread) {
  start();
  // The results are joinChannel's own return values, not callbacks. A name may have 64 characters
  // but not 65; "null" is refused in exactly that spelling; quotes, slash, backslash, star, tab
  // and the non-ASCII byte 0x80 are refused. The last row holds punctuation that is accepted.
  const struct {
    std::string name;
    int result;
  } cases[] = {
      {std::string(64, 'a'), 0},
      {std::string(65, 'a'), -102},
      {"null", -102},
      {"Null", 0},
      {"", -102},
      {"a/b", -102},
      {"a*b", -102},
      {"a\x80z", -102},
      {"a\"b", -102},
      {"a'b", -102},
      {"a\\b", -102},
      {"a\tb", -102},
      {" !#$%&()+,-.:;<=>?@[]^_`{|}~", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(c.result, engine_->joinChannel("key", c.name.c_str(), nullptr, 1)) << c.name;
  // Tested outside the table because a std::string cannot hold a null pointer.
  EXPECT_EQ(-102, engine_->joinChannel("key", nullptr, nullptr, 1));
  EXPECT_TRUE(log_.contains("API call to join: Invalid channel name"));
}

// Every slot of the three interfaces, called on an engine in the given state.
std::vector<std::pair<std::string, int>> callEverySlot(IRtcEngineEx* e) {
  // The uid is 5 because setupRemoteVideo answers -2 for uid 0, and here the engine's state should
  // be what decides the result.
  VideoCanvas canvas{nullptr, 0, 5, nullptr};
  // Width and height are above zero for the same reason: a region of width 0 is refused with -2 on
  // a running engine.
  VideoCompositingLayout::Region region{7, 0, 0, 0.5, 0.5, 0, 1, 0};
  VideoCompositingLayout layout{640, 360, nullptr, &region, 1, nullptr, 0};
  protocol::CmdSeiLayout sei;
  JsonWrapper json;
  util::AutoPtr<util::IString> text;
  VideoNetOptions options;
  WebAgentVideoStats stats{1, 2, 3, 4, 5};
  int ids[] = {1};
  int values[] = {2};
  int streamId = 0;
  void* out = nullptr;
  // Elements of a braced list are evaluated from left to right, so the calls run in the order
  // written and each result is stored with its slot's name.
  return {
      {"queryInterface", e->queryInterface(INTERFACE_ID_RTC_ENGINE_PARAMETER, &out)},
      {"joinChannel", e->joinChannel(nullptr, "c", nullptr, 1)},
      {"leaveChannel", e->leaveChannel()},
      {"renewChannelKey", e->renewChannelKey("k")},
      {"setChannelProfile", e->setChannelProfile(CHANNEL_PROFILE_COMMUNICATION)},
      {"setClientRole", e->setClientRole(CLIENT_ROLE_AUDIENCE, nullptr)},
      {"startEchoTest", e->startEchoTest()},
      {"stopEchoTest", e->stopEchoTest()},
      {"enableLastmileTest", e->enableLastmileTest()},
      {"disableLastmileTest", e->disableLastmileTest()},
      {"enableVideo", e->enableVideo()},
      {"disableVideo", e->disableVideo()},
      {"startPreview", e->startPreview()},
      {"stopPreview", e->stopPreview()},
      {"setVideoProfile", e->setVideoProfile(static_cast<VIDEO_PROFILE_TYPE>(30), false)},
      {"setupRemoteVideo", e->setupRemoteVideo(canvas)},
      {"setupLocalVideo", e->setupLocalVideo(canvas)},
      {"enableAudio", e->enableAudio()},
      {"disableAudio", e->disableAudio()},
      {"setAudioProfile", e->setAudioProfile(static_cast<AUDIO_PROFILE_TYPE>(1), static_cast<AUDIO_SCENARIO_TYPE>(1))},
      {"getCallId", e->getCallId(text)},
      {"rate", e->rate("id", 5, nullptr)},
      {"complain", e->complain("id", nullptr)},
      {"registerPacketObserver", e->registerPacketObserver(nullptr)},
      {"setEncryptionMode", e->setEncryptionMode("aes-128-xts")},
      {"setEncryptionSecret", e->setEncryptionSecret("s")},
      {"createDataStream", e->createDataStream(&streamId, false, false)},
      {"sendStreamMessage", e->sendStreamMessage(1, "x", 1)},
      {"setVideoCompositingLayout", e->setVideoCompositingLayout(layout)},
      {"clearVideoCompositingLayout", e->clearVideoCompositingLayout()},
      {"setVideoProfileEx", e->setVideoProfileEx(1, 1, 1, 1)},
      {"setVideoCanvas", e->setVideoCanvas(canvas)},
      {"setParameters", e->setParameters("{}")},
      {"getParameters", e->getParameters("[]", json)},
      {"setProfile", e->setProfile("{}", true)},
      {"getProfile", e->getProfile(json)},
      {"notifyNetworkChange", e->notifyNetworkChange(commons::network::network_info_t())},
      {"sendReportMessage", e->sendReportMessage("x", 1, 0)},
      {"getOptionsByVideoProfile", e->getOptionsByVideoProfile(30, options)},
      {"setLogCallback", e->setLogCallback(true)},
      {"makeQualityReportUrl", e->makeQualityReportUrl("c", 1, 0, QUALITY_REPORT_JSON, text)},
      {"reportWebAgentVideoStats", e->reportWebAgentVideoStats(stats)},
      {"runOnWorkerThread", e->runOnWorkerThread([] {})},
      {"reportWexilCounters", e->reportWexilCounters(ids, values, 1, 0)},
      {"setVideoCompositingLayout2", e->setVideoCompositingLayout2(sei)},
      {"panic", e->panic(nullptr)},
  };
}

void expectNotInitialisedEverywhere(IRtcEngineEx* e) {
  // The slot's name is printed on failure, since the number alone would not tell which call
  // answered differently.
  for (const auto& r : callEverySlot(e)) EXPECT_EQ(-7, r.second) << r.first;
  // The calls that work in every state.
  EXPECT_EQ(0, e->setApiCallMode(-1));
  EXPECT_EQ(0, e->printLog(1, "any state"));
  int build = 0;
  // Version text, build number and source version are literals, so they have to be changed
  // together with the engine's.
  EXPECT_STREQ("2.0.0", e->getVersion(&build));
  EXPECT_EQ(210, build);
  EXPECT_NE(nullptr, e->getErrorDescription(2));
  EXPECT_STREQ("8da4107", e->getSourceVersion());
}

TEST_F(RtcEngineApiTest, EveryCheckedSlotAnswersMinusSevenBeforeStartAndDuringRelease) {
  {
    SCOPED_TRACE("before initializeEx");
    // Kept out of engine_, so the destructor does not know it and the test releases it itself.
    IRtcEngineEx* fresh = static_cast<IRtcEngineEx*>(createTavroRtcEngine());
    expectNotInitialisedEverywhere(fresh);
    fresh->release(true);
  }
  start();
  // A task still on the worker while release runs sees the engine as released.
  std::atomic<bool> started{false};
  // Written on the worker thread and read on the test thread, hence atomic.
  std::atomic<bool> checked{false};
  IRtcEngineEx* e = engine_;
  ASSERT_EQ(0, e->runOnWorkerThread([&] {
    started = true;
    // Polls until a call is refused with -7, the sign that release has begun on the test thread.
    // Checking earlier would find a running engine.
    eventually([&] { return e->runOnWorkerThread([] {}) == -7; });
    // googletest keeps traces per thread, so this one has to be set inside the task to show up in
    // its failures.
    SCOPED_TRACE("after release began");
    expectNotInitialisedEverywhere(e);
    checked = true;
  }));
  // The release must not start before the task is running, or the task might not get its turn at
  // all.
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  engine_->release(false);
  engine_ = nullptr;
  // True straight after release returned, which shows that release waits for the task already
  // running on the worker.
  EXPECT_TRUE(checked.load());
}

TEST_F(RtcEngineApiTest, ArgumentChecksComeFirstWhereTheTableSaysSo) {
  start();
  // The remote view needs a uid other than 0, so this canvas is the invalid one.
  VideoCanvas remote{nullptr, 0, 0, nullptr};
  // The engine calls run while the array is being filled; the loop below then compares their
  // results, with the text naming the case.
  const struct {
    const char* what;
    int result;
  } cases[] = {
      {"setClientRole 3", engine_->setClientRole(static_cast<CLIENT_ROLE_TYPE>(3), nullptr)},
      {"setChannelProfile 3", engine_->setChannelProfile(static_cast<CHANNEL_PROFILE_TYPE>(3))},
      {"renewChannelKey null", engine_->renewChannelKey(nullptr)},
      {"setVideoProfile -1", engine_->setVideoProfile(static_cast<VIDEO_PROFILE_TYPE>(-1), false)},
      {"setupRemoteVideo uid 0", engine_->setupRemoteVideo(remote)},
      {"setAudioProfile 6", engine_->setAudioProfile(static_cast<AUDIO_PROFILE_TYPE>(6), static_cast<AUDIO_SCENARIO_TYPE>(0))},
      {"setAudioProfile scenario 5", engine_->setAudioProfile(static_cast<AUDIO_PROFILE_TYPE>(0), static_cast<AUDIO_SCENARIO_TYPE>(5))},
      {"rate empty id", engine_->rate("", 5, nullptr)},
      {"setVideoProfileEx 0 kbps", engine_->setVideoProfileEx(640, 360, 15, 0)},
      {"setParameters null", engine_->setParameters(nullptr)},
      {"printLog level 3", engine_->printLog(3, "x")},
      {"printLog null", engine_->printLog(1, nullptr)},
      {"reportWexilCounters 0", engine_->reportWexilCounters(nullptr, nullptr, 0, 0)},
      {"createDataStream null", engine_->createDataStream(nullptr, false, false)},
  };
  for (const auto& c : cases) EXPECT_EQ(-2, c.result) << c.what;
  // The refused role leaves no call line, so its argument is checked before the call is logged. A
  // refused rate(), by contrast, writes a line with the reason.
  EXPECT_FALSE(log_.contains("API call to setClientRole 3"));
  EXPECT_TRUE(log_.contains("API call failed rate() due to callId is invalid"));
}

// ---- Data streams -----------------------------------------------------------------------------

TEST_F(RtcEngineApiTest, DataStreamIdsAndMessageChecks) {
  start();
  int id = -1;
  ASSERT_EQ(0, engine_->createDataStream(&id, false, false));
  EXPECT_EQ(1, id);
  ASSERT_EQ(0, engine_->createDataStream(&id, true, true));
  // The second stream has number 2 in the low bits, and with both flags true the bits 0x8000 and
  // 0x4000 are set as well: 0xC000 + 2.
  EXPECT_EQ(0xC002, id);
  // The two flags have to be equal. The mixed calls answer -4 and use up no stream, as the three
  // creations that follow still succeed.
  EXPECT_EQ(-4, engine_->createDataStream(&id, true, false));
  EXPECT_EQ(-4, engine_->createDataStream(&id, false, true));
  // Brings the number of streams to five, which is the limit; the next request answers -116.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(0, engine_->createDataStream(&id, false, false));
  // Reset to a value that is no stream id, so that a write by the failing call would be noticed.
  id = -1;
  EXPECT_EQ(-116, engine_->createDataStream(&id, false, false));
  EXPECT_EQ(-1, id) << "no id written";
  EXPECT_TRUE(log_.contains("failed to allocate stream id"));

  std::string full(1024, 'x');
  EXPECT_EQ(0, engine_->sendStreamMessage(1, full.data(), full.size()));
  // 1024 bytes is the largest message; one more byte gets its own code, -114, not the -2 of a bad
  // argument.
  EXPECT_EQ(-114, engine_->sendStreamMessage(1, full.data(), full.size() + 1));
  // Stream numbers run from 1 to 5, so 0 and 6 are outside. 0x4001 carries the number of an
  // existing stream but only one of the two flag bits, which no created stream has.
  for (int bad : {0, 6, 0x4006, 0x4001}) EXPECT_EQ(-2, engine_->sendStreamMessage(bad, "x", 1)) << bad;
  EXPECT_EQ(-2, engine_->sendStreamMessage(1, nullptr, 1));
  EXPECT_EQ(-2, engine_->sendStreamMessage(1, "x", 0));
  // Outside a call the worker drops the message and says so.
  EXPECT_TRUE(host_.waitForLine(api("rtc.api.send_stream_message", 113)));
}

TEST_F(RtcEngineApiTest, StreamMessagesReachTheLinkInSequenceAndStreamsEndWithTheCall) {
  start();
  // Messages sent outside a call are dropped with 113, so the join has to be complete first.
  ASSERT_TRUE(joinAndWait());
  int a = 0;
  int b = 0;
  ASSERT_EQ(0, engine_->createDataStream(&a, false, false));
  ASSERT_EQ(0, engine_->createDataStream(&b, true, true));
  EXPECT_EQ(0, engine_->sendStreamMessage(a, "one", 3));
  EXPECT_EQ(0, engine_->sendStreamMessage(b, "other", 5));
  // Refused before it takes a sequence number: the next message on this stream, "two", still gets
  // 2.
  EXPECT_EQ(-114, engine_->sendStreamMessage(a, std::string(1025, 'x').data(), 1025));
  EXPECT_EQ(0, engine_->sendStreamMessage(a, "two", 3));
  EXPECT_EQ(0, engine_->sendStreamMessage(a, "three", 5));
  // Three messages on the first stream and one on the second; the oversized one does not get to
  // the link.
  ASSERT_TRUE(eventually([&] { return sent().size() == 4; }));
  std::vector<StreamSend> s = sent();
  std::vector<std::string> onA;
  for (const auto& m : s) {
    // Numbers are counted per stream, so "other", sent between "one" and "two" on the second
    // stream, leaves no gap here.
    if (m.streamId == a) onA.push_back(std::to_string(m.seq) + " " + m.payload);
  }
  EXPECT_EQ((std::vector<std::string>{"1 one", "2 two", "3 three"}), onA);
  EXPECT_FALSE(host_.contains(api("rtc.api.send_stream_message", 113)));

  ASSERT_EQ(0, engine_->leaveChannel());
  // The streams end when the leave runs, not when leaveChannel returns, so the next send has to
  // come after this line.
  ASSERT_TRUE(host_.waitForLine(api("rtc.api.leave_channel", 0)));
  EXPECT_EQ(-2, engine_->sendStreamMessage(a, "gone", 4)) << "the call's streams ended with it";
  int again = 0;
  ASSERT_EQ(0, engine_->createDataStream(&again, false, false));
  // Numbering starts again at 1, with none of the earlier call's streams left over.
  EXPECT_EQ(1, again);
}

// ---- Awaited calls ----------------------------------------------------------------------------

TEST_F(RtcEngineApiTest, AwaitedCallsGetTheirOwnResults) {
  start();
  ASSERT_TRUE(joinAndWait());
  // From here on calls wait up to 500 ms for their result, and -110 is the answer if none arrives
  // in that time.
  EXPECT_EQ(0, engine_->setApiCallMode(500));
  auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(-110, engine_->leaveChannel()) << "the leave task delivers no result";
  // Leaves 50 ms of slack below the 500 ms wait for timer inaccuracy.
  EXPECT_GE(msSince(before), 450);
  EXPECT_TRUE(host_.waitForLine(api("rtc.api.leave_channel", 0))) << "the leave happened";

  // Neither the unanswered wait before nor a refused request keeps the next caller waiting.
  JsonWrapper answer;
  // One clock runs over the next four reads together. A single one waiting for its full limit of
  // 10 s would break the bound of 9 s below.
  before = std::chrono::steady_clock::now();
  EXPECT_EQ(0, engine_->getParameters("[\"rtc.channel_profile\"]", answer));
  EXPECT_TRUE(answer.hasNode("rtc.channel_profile"));
  // Starts with a node of its own, to show that a refused request leaves the caller's object as it
  // was.
  JsonWrapper untouched("{\"keep\":1}");
  // The request has to be a JSON array of names; an object, the bare string below and empty text
  // are refused with -2.
  EXPECT_EQ(-2, engine_->getParameters("{}", untouched));
  EXPECT_EQ(-2, engine_->getParameters("\"rtc.channel_profile\"", untouched));
  EXPECT_TRUE(untouched.hasNode("keep"));
  EXPECT_EQ(0, engine_->getParameters("[\"rtc.client_type\"]", answer));
  EXPECT_LT(msSince(before), 9000) << "no call waited for the 10 s limit";
  EXPECT_EQ(-2, engine_->getParameters("", answer));

  EXPECT_EQ(0, engine_->setApiCallMode(-1));
  EXPECT_EQ(0, engine_->setProfile("{\"a\":{\"b\":1}}", false));
  // With true the new profile is merged into the old one, nested objects included: "a" ends up
  // with both b and c. Replacing it would lose b.
  EXPECT_EQ(0, engine_->setProfile("{\"a\":{\"c\":2}}", true));
  EXPECT_TRUE(host_.waitForLine(api("rtc.api.set_profile", 0)));
  JsonWrapper profile;
  ASSERT_EQ(0, engine_->getProfile(profile));
  EXPECT_EQ(1, profile.getObject("a").getIntValue("b", 0));
  EXPECT_EQ(2, profile.getObject("a").getIntValue("c", 0));

  util::AutoPtr<util::IString> callId;
  EXPECT_EQ(-1, engine_->getCallId(callId)) << "no call, no id";
  ASSERT_TRUE(joinAndWait());
  ASSERT_EQ(0, engine_->getCallId(callId));
  EXPECT_EQ(32u, callId->length());
}

// ---- Layouts ----------------------------------------------------------------------------------

TEST_F(RtcEngineApiTest, CompositingLayoutsAreCheckedAndReachTheCallsEncoder) {
  start();
  // The fourth number of a region is its width, so the region of uid 9 is the invalid one.
  VideoCompositingLayout::Region regions[2] = {{7, 0.0, 0.0, 0.5, 1.0, 1, 1.0, 0}, {9, 0.5, 0.0, 0.0, 1.0, 2, 1.0, 0}};
  VideoCompositingLayout layout{640, 360, "#000000", regions, 2, "app", 3};
  EXPECT_EQ(-2, engine_->setVideoCompositingLayout(layout)) << "second region has width 0";
  // The valid first region is still there, so this refusal comes from the count of 0 alone; the
  // next one comes from the null list with a count of 1.
  layout.regionCount = 0;
  EXPECT_EQ(-2, engine_->setVideoCompositingLayout(layout));
  layout.regionCount = 1;
  layout.regions = nullptr;
  EXPECT_EQ(-2, engine_->setVideoCompositingLayout(layout));
  EXPECT_TRUE(log_.contains("API call to setVideoCompositingLayout: user list cannot be empty"));

  // Fetches what the call's encoder would send now. An empty result means that there is no encoder
  // or that it has no layout.
  auto encoded = [&] {
    std::vector<uint8_t> payload;
    // The lambda may write to the local vector by reference because onCall() waits until it has
    // run.
    EXPECT_TRUE(onCall([&](CallContext& c) {
      if (c.seiEncoder()) c.seiEncoder()->encode(payload);
    }));
    return payload;
  };
  EXPECT_TRUE(encoded().empty()) << "no layout set yet";

  layout.regions = regions;
  // With a count of 1 the region of width 0 lies outside the list and no longer causes a refusal.
  layout.regionCount = 1;
  ASSERT_EQ(0, engine_->setVideoCompositingLayout(layout));
  std::vector<uint8_t> payload = encoded();
  layout_info info;
  ASSERT_TRUE(decode_sei_layout(payload.data(), static_cast<unsigned>(payload.size()), &info));
  EXPECT_EQ(640, info.width);
  ASSERT_EQ(1, info.region_count);
  EXPECT_EQ(7u, info.regions[0].uid);

  // Unlike 0, which is refused above, a negative count is accepted although the pointer still
  // leads to regions; none of them reaches the payload.
  layout.regionCount = -1;
  ASSERT_EQ(0, engine_->setVideoCompositingLayout(layout)) << "a negative count posts a layout without regions";
  payload = encoded();
  ASSERT_TRUE(decode_sei_layout(payload.data(), static_cast<unsigned>(payload.size()), &info));
  EXPECT_EQ(0, info.region_count);

  EXPECT_EQ(0, engine_->clearVideoCompositingLayout());
  // Polled for, unlike the layouts set above, because the removal may take effect after the call
  // has returned.
  EXPECT_TRUE(eventually([&] { return encoded().empty(); })) << "the clear parameter removes the layout";
}

TEST(CmdSeiLayoutBody, OneRegionAddsFiftyTwoLittleEndianBytes) {
  protocol::CmdSeiLayout empty;
  std::string frame = testing::frameOf(empty);
  // The 6 bytes in front of the body, then 14 bytes of fixed body that are present even without
  // regions.
  ASSERT_EQ(6u + 14u, frame.size());
  protocol::CmdSeiLayout one;
  // The sizes add up to 52: uid 4, four doubles 32, zOrder 4, alpha 8, renderMode 4. The differing
  // values make swapped fields visible.
  one.regions.push_back({0x01020304, 0.5, 0.25, 1.0, -2.0, 5, 0.75, 1});
  frame = testing::frameOf(one);
  ASSERT_EQ(6u + 14u + 52u, frame.size());
  // Bytes run from lowest to highest: uid 0x01020304 appears as 04 03 02 01, and the double 0.5,
  // 0x3FE0000000000000, ends in E0 3F. The cut at 6 + 12 leaves the last 2 bytes of the fixed
  // body, the region count, and then the region.
  EXPECT_EQ(
      "01 00 "                    // region count
      "04 03 02 01 "              // uid
      "00 00 00 00 00 00 E0 3F "  // x 0.5
      "00 00 00 00 00 00 D0 3F "  // y 0.25
      "00 00 00 00 00 00 F0 3F "  // width 1.0
      "00 00 00 00 00 00 00 C0 "  // height -2.0
      "05 00 00 00 "              // zOrder
      "00 00 00 00 00 00 E8 3F "  // alpha 0.75
      "01 00 00 00",              // renderMode
      testing::hexOf(frame.substr(6 + 12)));
}

// ---- Small direct calls -----------------------------------------------------------------------

TEST_F(RtcEngineApiTest, QualityReportUrlEncodesTheChannelName) {
  start();
  util::AutoPtr<util::IString> url;
  // The name holds an ampersand, which would start a new query field if left as it is; it has to
  // come out as %26 and the space as a plus sign. The speaker uid 0 leaves the speaker field out.
  ASSERT_EQ(0, engine_->makeQualityReportUrl("a&b c", 5, 0, QUALITY_REPORT_HTML, url));
  std::string text = url->c_str();
  EXPECT_EQ(0u, text.find("http://"));
  EXPECT_NE(std::string::npos, text.find("/trelm/public/report?listener=5&venderID="));
  EXPECT_NE(std::string::npos, text.find("&channelName=a%26b+c&needHtml=1"));
  // "&needHtml=1" is 11 characters long, so finding it at size minus 11 means that the address
  // ends with it.
  EXPECT_EQ(text.size() - 11, text.rfind("&needHtml=1"));
  // A speaker uid other than 0 is written in front of the listener, and the JSON form carries no
  // needHtml field.
  ASSERT_EQ(0, engine_->makeQualityReportUrl("c", 5, 6, QUALITY_REPORT_JSON, url));
  text = url->c_str();
  EXPECT_NE(std::string::npos, text.find("report?speaker=6&listener=5&"));
  EXPECT_EQ(std::string::npos, text.find("needHtml"));
  // The listener's uid must not be 0, whereas a speaker uid of 0 was accepted above.
  EXPECT_EQ(-2, engine_->makeQualityReportUrl("c", 0, 6, QUALITY_REPORT_JSON, url));
  EXPECT_EQ(-2, engine_->makeQualityReportUrl(nullptr, 5, 6, QUALITY_REPORT_JSON, url));
  EXPECT_TRUE(log_.contains("Invalid parameters to make report url"));
}

TEST_F(RtcEngineApiTest, SmallCallsLogTextVerbatimAndReportMissingServices) {
  start();
  // Text used as a format string would look for an argument that was not passed; the log has to
  // hold these two characters unchanged.
  EXPECT_EQ(0, engine_->printLog(4, "%s"));
  bool verbatim = false;
  for (const auto& line : log_.lines()) verbatim |= line.text == "%s";
  EXPECT_TRUE(verbatim);

  std::string report(1200, 'r');
  EXPECT_EQ(0, engine_->sendReportMessage(report.data(), report.size(), 0));
  // 1200 bytes is the largest report; the byte beyond it is refused at once with -2.
  EXPECT_EQ(-2, engine_->sendReportMessage(report.data(), 1201, 0));
  EXPECT_EQ(-2, engine_->sendReportMessage(nullptr, 5, 0));
  // The call itself returned 0, so the missing service shows up later, as code 4 in the callback.
  // The rating below ends the same way.
  EXPECT_TRUE(host_.waitForLine(api("rtc.api.send_report_message", 4))) << "no report service in this program";
  EXPECT_EQ(0, engine_->rate("call", 4, nullptr));
  EXPECT_TRUE(host_.waitForLine(api("rtc.api.rate", 4)));

  EXPECT_EQ(0, engine_->renewChannelKey("renewed-key-1234"));
  EXPECT_EQ(0, engine_->setVideoCanvas(VideoCanvas{nullptr, 1, 3, nullptr}));
  EXPECT_TRUE(host_.waitForLine(api("rtc.api.set_video_canvas", 0)));
  EXPECT_EQ(0, engine_->setVideoProfileEx(640, 360, 15, 400));
  // The media engine is not in this program: the call checks the profile itself.
  EXPECT_TRUE(host_.waitForLine(api("rtc.api.set_video_profile_ex", 0)));
  EXPECT_EQ(0, engine_->startEchoTest());
  EXPECT_TRUE(host_.waitForLine(api("rtc.api.start_echo_test", 0)));
  EXPECT_EQ(0, engine_->stopEchoTest());
  EXPECT_TRUE(host_.waitForLine(api("rtc.api.stop_echo_test", 0)));
  EXPECT_TRUE(log_.contains("API call to renewChannelKey"));
  // Looks for the beginning of the key, so a line holding a shortened key would fail too.
  for (const auto& line : log_.lines()) EXPECT_EQ(std::string::npos, line.text.find("renewed-key")) << line.text;
}

// Without the media engine an explicit profile is still checked against the sizes, frame rate and
// bitrate range, corrected where it lies outside them, and kept as the custom profile that the send
// side reads.
TEST_F(RtcEngineApiTest, ExplicitVideoProfileIsCheckedAndKeptForTheSendSide) {
  start();
  VideoNetOptions options;
  EXPECT_EQ(0, engine_->setVideoProfileEx(640, 360, 15, 400));
  ASSERT_TRUE(host_.waitForLine(api("rtc.api.set_video_profile_ex", 0)));
  // Profile number -1 stands for the custom profile, here the one just set; its sizes come back
  // unchanged because they lie within the limits.
  ASSERT_EQ(0, engine_->getOptionsByVideoProfile(-1, options));
  EXPECT_EQ(std::make_tuple(640, 360, 15, 400),
            std::make_tuple(options.width, options.height, options.frameRate, options.bitrate));
  JsonWrapper profile;
  ASSERT_EQ(0, engine_->getParameters("[\"rtc.video.profile\"]", profile));
  EXPECT_EQ("[-1,false]", profile.getArray("rtc.video.profile").toString(false));

  // Width 30 becomes 64, height 362 is rounded up to 364, 100 fps becomes 60, and 1 kbps is raised
  // to the bottom of the communication range for 64 x 364 at 60 fps (82388 bit/s).
  host_.clear();
  EXPECT_EQ(0, engine_->setVideoProfileEx(30, 362, 100, 1));
  ASSERT_TRUE(host_.waitForLine(api("rtc.api.set_video_profile_ex", 0)));
  ASSERT_EQ(0, engine_->getOptionsByVideoProfile(-1, options));
  // The range is kept in bit/s and the option in whole kbps: 82388 / 1000 is cut off to 82.
  EXPECT_EQ(std::make_tuple(64, 364, 60, 82),
            std::make_tuple(options.width, options.height, options.frameRate, options.bitrate));

  // A bitrate whose bit/s do not fit 32 bits is lowered to the top of the range, not wrapped.
  host_.clear();
  // 4294968 kbps is 4294968000 bit/s, 704 past 2^32. Wrapped to 32 bits it would be 704 bit/s and
  // be raised to the bottom of the range instead of lowered to the top.
  EXPECT_EQ(0, engine_->setVideoProfileEx(640, 360, 15, 4294968));
  ASSERT_TRUE(host_.waitForLine(api("rtc.api.set_video_profile_ex", 0)));
  ASSERT_EQ(0, engine_->getOptionsByVideoProfile(-1, options));
  EXPECT_EQ(600, options.bitrate);
}

TEST_F(RtcEngineApiTest, LogCallbackNeedsAnExtendedHandler) {
  // Overrides nothing, as the interface has defaults for its callbacks. Declared before the engine
  // is made, so it is still alive when the engine is released.
  struct PlainHost : IRtcEngineEventHandler {
  } plain;
  IRtcEngineEx* e = static_cast<IRtcEngineEx*>(createTavroRtcEngine());
  ASSERT_EQ(0, e->initializeEx(context(&plain, false)));
  EXPECT_EQ(-2, e->setLogCallback(true));
  // Switching the log callback off needs no extended handler, so the plain one is accepted here.
  EXPECT_EQ(0, e->setLogCallback(false));
  // This engine is not stored in the fixture, so the test has to release it.
  e->release(true);
}

}  // namespace
}  // namespace rtc
}  // namespace tavro
