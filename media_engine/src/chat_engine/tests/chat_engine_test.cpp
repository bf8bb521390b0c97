/*
 * Tests the chat engine at two levels: the exported functions, bound by name or called directly,
 * and the engine object that createChatEngine returns. That object runs over the real audio
 * wrapper, with fake modules beneath it and a fake video engine that logs its calls as strings, so
 * order is checked by comparing lists. Parameters set as JSON on the configuration engine reach
 * the audio handlers while the wrapper lives, which shows in the collected traces. Registered
 * pointers and the event block belong to the whole process, so tests have to reset them. An engine
 * must be deleted before its collection is released.
 */
#include "chat_engine/chat_engine.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "IChatEngine.h"
#include "IConfigEngine.h"
#include "ITraceService.h"
#include "chat_engine/audio_engine_wrapper.h"
#include "chat_engine/media_engine_globals.h"
#include "chat_engine/media_engine_parameter_collection.h"
#include "chat_engine/streaming_module.h"
#include "chat_engine_api.h"
#include "fake_audio_modules.h"
#include "fake_media_engines.h"
#include "main/rtc_parameters.h"
#include "trace_collector.h"
#include "system_wrappers/tests/test_helpers.h"

namespace tavro {
namespace {

using media::ChatEngineEventData;
using media::IChatEngine;
using media::MediaEngineParameterCollection;
using test::fakeEngines;

// The exports as the RTC layer's loader binds them: by name, from the running program.
TEST(ChatEngineExports, BindByNameAsTheLoaderDoes) {
  // A null file name opens the running program itself. Lookup then succeeds only for functions
  // that are exported under their plain, unmangled names, which a direct call would not prove.
  void* self = dlopen(nullptr, RTLD_NOW);
  ASSERT_NE(self, nullptr);
  auto bind = [self](const char* name) {
    void* symbol = dlsym(self, name);
    EXPECT_NE(symbol, nullptr) << name;
    return symbol;
  };
  // dlsym returns an untyped pointer, so nothing checks these hand-written signatures against the
  // real ones. The casts below that use decltype follow the declarations by themselves.
  auto versionEx = reinterpret_cast<const char* (*)(int*)>(bind("getChatEngineVersionEx"));
  auto version = reinterpret_cast<const char* (*)()>(bind("getChatEngineVersion"));
  auto sourceVersion = reinterpret_cast<const char* (*)()>(bind("getChatEngineSourceVersion"));
  auto create = reinterpret_cast<decltype(&createChatEngine)>(bind("createChatEngine"));
  auto createCollection =
      reinterpret_cast<decltype(&createParameterCollection)>(bind("createParameterCollection"));
  auto createTrace = reinterpret_cast<decltype(&createTraceService)>(bind("createTraceService"));
  auto findProfile =
      reinterpret_cast<decltype(&findChatEngineProfile)>(bind("findChatEngineProfile"));
  auto push = reinterpret_cast<decltype(&pushAudioFrame)>(bind("pushAudioFrame"));
  auto registerAudio =
      reinterpret_cast<decltype(&registerAudioFrameObserver)>(bind("registerAudioFrameObserver"));
  auto validate =
      reinterpret_cast<decltype(&validateVideoParameters)>(bind("validateVideoParameters"));
  // bind only records a failed lookup and carries on, so the test has to stop here before it calls
  // through a null pointer.
  ASSERT_TRUE(versionEx && version && sourceVersion && create && createCollection &&
              createTrace && findProfile && push && registerAudio && validate);
  // The loader's pointers are the functions themselves.
  EXPECT_EQ(reinterpret_cast<void*>(versionEx), reinterpret_cast<void*>(&getChatEngineVersionEx));

  int build = 0;
  EXPECT_STREQ(versionEx(&build), "2.6.1715dd5a59608587f6e44d63130103c7b016cfad6f");
  EXPECT_EQ(build, 157);
  EXPECT_STREQ(version(), "2.6.1715dd5a59608587f6e44d63130103c7b016cfad6f");
  // The full version text above ends with this source version, so the expectations have to change
  // together.
  EXPECT_STREQ(sourceVersion(), "15dd5a59608587f6e44d63130103c7b016cfad6f");
  EXPECT_EQ(create(nullptr, 0, nullptr), nullptr);
  EXPECT_EQ(createCollection(nullptr), nullptr);
  EXPECT_EQ(findProfile("default"), nullptr);
  EXPECT_EQ(findProfile(""), nullptr);
  media::ITraceService* trace = createTrace();
  ASSERT_NE(trace, nullptr);
  trace->release();

  int16_t samples[320] = {};
  // 160 samples for each of two channels fill the 320 values; the mono frames further down need
  // only 160.
  media::IAudioFrameObserver::AudioFrame frame{0, 160, 2, 2, 16000, samples, 0};
  // Source 2 is answered with -2, which keeps it apart from the -1 given for a missing buffer or
  // frame.
  EXPECT_EQ(push(static_cast<media::MEDIA_SOURCE_TYPE>(2), &frame, false), -2);
  // No recording-side buffer exists yet; nor without a frame.
  EXPECT_EQ(push(media::AUDIO_RECORDING_SOURCE, &frame, false), -1);
  EXPECT_EQ(push(media::AUDIO_RECORDING_SOURCE, nullptr, false), -1);
  EXPECT_EQ(pushRecordAudioFrame(&frame, true), -1);
  EXPECT_EQ(registerAudio(nullptr), 0);
  dlclose(self);
}

// Registrations replace the process-wide pointer and are read anew at each use.
TEST(ChatEngineExports, RegistrationsReplaceTheProcessWidePointer) {
  // Keeps the flag as well as the count, to show that noOverwrite is passed through and not just
  // that the push arrived.
  struct Sink : media::ExternalAudioFrameBuffer {
    int pushes = 0;
    bool lastNoOverwrite = false;
    int pushAudioFrame(const media::IAudioFrameObserver::AudioFrame&, bool noOverwrite) override {
      ++pushes;
      lastNoOverwrite = noOverwrite;
      return 0;
    }
  } recording;
  media::setRecordingAudioBuffer(&recording);
  int16_t samples[160] = {};
  media::IAudioFrameObserver::AudioFrame frame{0, 160, 2, 1, 16000, samples, 0};
  EXPECT_EQ(pushAudioFrame(media::AUDIO_RECORDING_SOURCE, &frame, true), 0);
  EXPECT_EQ(recording.pushes, 1);
  EXPECT_TRUE(recording.lastNoOverwrite);
  // The sink is a local object, so the process-wide pointer must be cleared before the test
  // returns; a later push would otherwise reach a dead object.
  media::setRecordingAudioBuffer(nullptr);

  // Only the address matters here. The frame is no real observer, so nothing may call through this
  // pointer while it is registered.
  auto* observer = reinterpret_cast<TavroRTC::ICMFileObserver*>(&frame);
  EXPECT_EQ(RegisterICMFileObserver(observer), 0);
  EXPECT_EQ(media::fileObserver(), observer);
  EXPECT_EQ(RegisterICMFileObserver(nullptr), 0);
  EXPECT_EQ(media::fileObserver(), nullptr);
}

// Counts playback frames only. The counter is atomic because the media thread raises it while the
// test thread reads it.
struct CountingObserver : media::IAudioFrameObserver {
  std::atomic<int> playback{0};
  bool deliverRecordedFrame(AudioFrame&) override { return true; }
  bool deliverPlaybackFrame(AudioFrame&) override {
    ++playback;
    return true;
  }
  bool deliverMixedFrame(AudioFrame&) override { return true; }
  bool deliverUserPlaybackFrame(unsigned int, AudioFrame&) override { return true; }
};


// A media thread reads the registered observer anew for every frame: after a replacement every
// later frame goes to the new one, and null stops delivery.
TEST(ChatEngineExports, AudioObserverReplacedWhileFramesFlow) {
  CountingObserver first, second;
  std::atomic<bool> stop{false};
  std::atomic<int> frames{0};
  std::thread media([&] {
    int16_t samples[160] = {};
    media::IAudioFrameObserver::AudioFrame frame{0, 160, 2, 1, 16000, samples, 0};
    while (!stop) {
      // One read into a local serves both the null check and the call. Reading the pointer twice
      // could let a registration of null slip in between them.
      if (media::IAudioFrameObserver* observer = media::audioFrameObserver()) {
        observer->deliverPlaybackFrame(frame);
      }
      ++frames;
      std::this_thread::yield();
    }
  });
  EXPECT_EQ(registerAudioFrameObserver(&first), 0);
  // More than ten deliveries show that the thread is running and using the first observer before
  // it is replaced.
  EXPECT_TRUE(TavroRTC::test::WaitUntil([&] { return first.playback > 10; }));
  EXPECT_EQ(registerAudioFrameObserver(&second), 0);
  // One frame may already have taken the old pointer.
  int firstAtSwap = first.playback + 1;
  EXPECT_TRUE(TavroRTC::test::WaitUntil([&] { return second.playback > 10; }));
  EXPECT_LE(first.playback, firstAtSwap);
  EXPECT_EQ(registerAudioFrameObserver(nullptr), 0);
  int secondAtStop = second.playback + 1;
  int framesAtStop = frames;
  // frames rises on every turn, with or without an observer, so it shows that the loop went on for
  // more than ten turns after delivery was stopped.
  EXPECT_TRUE(TavroRTC::test::WaitUntil([&] { return frames > framesAtStop + 10; }));
  EXPECT_LE(second.playback, secondAtStop);
  // The thread uses locals of this test by reference, so it must be joined before they go. The
  // checks above are EXPECT for that reason: a fatal one would return with the thread still
  // joinable, which ends the program.
  stop = true;
  media.join();
}

TEST(ChatEngineExports, ProfileLookupFindsNothingAndSaysSo) {
  test::TraceCollector trace;
  EXPECT_EQ(findChatEngineProfile("Recorder Device"), nullptr);
  // The collector has to exist before the lookup, as the trace naming the requested profile is the
  // only sign of the failed search besides the null result.
  EXPECT_EQ(trace.Count("found 'NULL' device: 'Recorder Device'"), 1);
  EXPECT_EQ(findChatEngineProfile(nullptr), nullptr);
}

TEST(ValidateVideoParameters, ClampsAndReportsCorrections) {
  struct Case {
    int width, height, frameRate, bitrate;
    bool low;
    int wantWidth, wantHeight, wantFrameRate, wantBitrate;  // -1: not checked
    // The returned mask has a pair of bits for each value: 0x01 and 0x02 for a width lowered or
    // raised, 0x04 and 0x08 for the height, 0x10 and 0x20 for the frame rate, 0x40 and 0x80 for
    // the bitrate. Bits named in neither field are not checked, so most size rows say nothing
    // about the bitrate bits.
    int wantBitsSet;
    int wantBitsClear;
  };
  // 200000 x 9^0.75, truncated: the base of 1920 x 1080 at 15 fps.
  const int base1080 = 1039230;
  // A bitrate of 0 becomes twice the base, or the base itself when low is set, and anything above
  // six times the base is cut to that; three times the base passes with no bit set. At 640 x 360
  // and 15 fps the base is 200000, so -1, taken as very large, ends at 6 x 200000 = 1200000. Sizes
  // are rounded up to multiples of 4 without a report: 641 x 362 becomes 644 x 364 and the size
  // bits stay clear.
  const Case cases[] = {
      {1920, 1080, 15, 0, false, 1920, 1080, 15, 2 * base1080, 0x80, 0x7F},
      {1920, 1080, 15, 0, true, 1920, 1080, 15, base1080, 0x80, 0x7F},
      {1920, 1080, 15, 100000000, false, 1920, 1080, 15, 6 * base1080, 0x40, 0xBF},
      {1920, 1080, 15, 3 * base1080, false, 1920, 1080, 15, 3 * base1080, 0, 0xFF},
      {5000, 100, 15, 500000, false, 4096, 100, 15, -1, 0x01, 0x0E},
      {30, 100, 15, 500000, false, 64, 100, 15, -1, 0x02, 0x01},
      {100, 30, 15, 500000, false, 100, 64, 15, -1, 0x08, 0x04},
      {100, 5000, 15, 500000, false, 100, 4096, 15, -1, 0x04, 0x0B},
      // Portrait: the width is held to the short side.
      {3000, 4000, 15, 500000, false, 2160, 4000, 15, -1, 0x01, 0x0E},
      {641, 362, 15, 500000, false, 644, 364, 15, -1, 0, 0x0F},
      {640, 360, 0, 500000, false, 640, 360, 1, -1, 0x20, 0x10},
      {640, 360, 100, 500000, false, 640, 360, 60, -1, 0x10, 0x20},
      // Negative values count as very large.
      {-5, 100, 15, 500000, false, 2160, 100, 15, -1, 0x01, 0x02},
      {640, 360, -1, 500000, false, 640, 360, 60, -1, 0x10, 0x20},
      {640, 360, 15, -1, false, 640, 360, 15, 1200000, 0x40, 0x80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + "@" +
                 std::to_string(c.frameRate) + " " + std::to_string(c.bitrate));
    // The function writes its corrections back into its arguments, so it gets copies and the table
    // row stays as it was.
    int w = c.width, h = c.height, f = c.frameRate, b = c.bitrate;
    int bits = validateVideoParameters(w, h, f, b, c.low);
    EXPECT_EQ(w, c.wantWidth);
    EXPECT_EQ(h, c.wantHeight);
    EXPECT_EQ(f, c.wantFrameRate);
    if (c.wantBitrate >= 0) {
      EXPECT_EQ(b, c.wantBitrate);
    }
    EXPECT_EQ(bits & c.wantBitsSet, c.wantBitsSet);
    EXPECT_EQ(bits & c.wantBitsClear, 0);
  }
}

// The chat-engine object over the real audio engine wrapper and audio engine (module doubles
// beneath) and the fake video engine.
class ChatEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake engines' call log and the event block outlive a single test, so both are cleared
    // before anything is built.
    test::resetFakeEngines();
    media::engineEventData().clear();
    configEngine_.reset(rtc::createConfigEngine());
    collection_ = createParameterCollection(configEngine_.get());
    ASSERT_NE(collection_, nullptr);
  }
  void TearDown() override {
    // The engine detaches itself from the collection when it is destroyed, so it has to go first.
    // Deleting null is harmless, which covers tests that have already deleted their engine.
    delete engine_;
    engine_ = nullptr;
    collection_->release();
  }
  // Keeps the engine in engine_ so that TearDown deletes it. A test that deletes it itself must
  // set engine_ to null, and a second call in one test would lose the first engine.
  IChatEngine* makeEngine() {
    engine_ = createChatEngine(collection_, 0, nullptr);
    return engine_;
  }
  std::vector<std::string>& calls() { return fakeEngines().calls; }

  TavroRTC::test::FakeModuleFactory modules_;
  test::TraceCollector traces_;
  std::unique_ptr<rtc::RtcParameters> configEngine_;
  MediaEngineParameterCollection* collection_ = nullptr;
  IChatEngine* engine_ = nullptr;
};

// Counts the packets that leave the wrapper.
class CountingTransport : public media::IAudioTransport {
 public:
  int sendAudioPacket(const uint8_t*, uint16_t, int, int, uint32_t, uint16_t) override {
    // The running count doubles as the result, so a caller that gets 1 knows its packet was the
    // first to arrive.
    return ++packets;
  }
  int packets = 0;
};

TEST_F(ChatEngineTest, AttachesToItsCollectionAndDetachesAtItsEnd) {
  IChatEngine* engine = makeEngine();
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(collection_->chatEngine, engine);
  ASSERT_EQ(engine->initialize(nullptr), 0);
  ASSERT_EQ(engine->initVideo(), 0);
  delete engine;
  engine_ = nullptr;
  EXPECT_EQ(collection_->chatEngine, nullptr);
  // Taking the last two entries needs a log of at least two, which the creation and initialization
  // of the video engine already provide.
  const std::vector<std::string> tail(calls().end() - 2, calls().end());
  EXPECT_EQ(tail, (std::vector<std::string>{"video.terminate", "video.delete"}));
  // The wrapper went with its key bindings: a set reaches no handler.
  const int before = traces_.Count("setMuteStatus, muted: On");
  ASSERT_EQ(configEngine_->setParameters("{\"che.audio.mute_me\":true}"), 0);
  EXPECT_EQ(traces_.Count("setMuteStatus, muted: On"), before);
}

TEST_F(ChatEngineTest, InitializeCreatesTheWrapperOnce) {
  IChatEngine* engine = makeEngine();
  EXPECT_EQ(engine->getAudioEngine(), nullptr);
  // Without a device module the engine cannot come up; the wrapper stays for another try.
  modules_.failDevice = true;
  EXPECT_EQ(engine->initialize(nullptr), -1);
  media::AudioEngineWrapper* wrapper = engine->getAudioEngine();
  ASSERT_NE(wrapper, nullptr);
  EXPECT_EQ(traces_.Count("Audio Engine Init success"), 0);
  modules_.failDevice = false;
  // The wrapper left by the failed start is terminated before the retry, and the same object then
  // comes up.
  wrapper->terminate();
  EXPECT_EQ(engine->initialize(nullptr), 0);
  EXPECT_EQ(engine->getAudioEngine(), wrapper);
  EXPECT_EQ(traces_.Count("Audio Engine Init success"), 1);
  // Repeating a successful initialize returns 0 without starting the wrapper again, so the trace
  // count stays at 1.
  EXPECT_EQ(engine->initialize(nullptr), 0);
  EXPECT_EQ(traces_.Count("Audio Engine Init success"), 1);
}

TEST_F(ChatEngineTest, InitVideoRunsOnceInOrder) {
  IChatEngine* engine = makeEngine();
  ASSERT_EQ(engine->initialize(nullptr), 0);
  // Drops whatever initialize logged, so that the comparison below covers initVideo alone.
  calls().clear();
  // An arbitrary non-zero code, to show that the video engine's own result is passed on. The
  // engine is kept in spite of it, and the next initVideo is refused without a call to it.
  fakeEngines().videoInitResult = 7;
  EXPECT_EQ(engine->initVideo(), 7);
  EXPECT_EQ(calls(), (std::vector<std::string>{"video.create", "video.init"}));
  media::VideoEngine* video = engine->getVideoEngine();
  ASSERT_NE(video, nullptr);
  calls().clear();
  EXPECT_EQ(engine->initVideo(), -1);
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(engine->getVideoEngine(), video);
}

TEST_F(ChatEngineTest, RefusedVideoEngineIsNotRetried) {
  IChatEngine* engine = makeEngine();
  ASSERT_EQ(engine->initialize(nullptr), 0);
  fakeEngines().videoCreateFails = true;
  EXPECT_EQ(engine->initVideo(), -2);
  EXPECT_EQ(engine->getVideoEngine(), nullptr);
  fakeEngines().videoCreateFails = false;
  // The failed creation has used up the only attempt: the answer is now -1 instead of -2, and the
  // log still holds one video.create although creation would work again.
  EXPECT_EQ(engine->initVideo(), -1);
  EXPECT_EQ(fakeEngines().count("video.create"), 1);
}

TEST_F(ChatEngineTest, TerminateOfAnEngineThatNeverStartedOnlyStopsStreaming) {
  // The cast to the concrete class is there to reach the streaming module, whose state is checked
  // below.
  auto* engine = static_cast<media::ChatEngine*>(makeEngine());
  EXPECT_EQ(engine->terminate(), 0);
  EXPECT_TRUE(calls().empty());
  EXPECT_FALSE(engine->streamingModule()->workerRunning());
  EXPECT_FALSE(engine->streamingModule()->largeGroupCall());
}

// With "che.audio.bssOn" the wrapper is brought up again in place: the RTC layer keeps the
// pointer it registered its transport on, and each key stays bound once.
TEST_F(ChatEngineTest, BssRestartKeepsTheWrapperTheRtcLayerHolds) {
  ASSERT_EQ(configEngine_->setParameters("{\"che.audio.bssOn\":true}"), 0);
  IChatEngine* engine = makeEngine();
  ASSERT_EQ(engine->initialize(nullptr), 0);
  media::AudioEngineWrapper* held = engine->getAudioEngine();
  CountingTransport transport;
  held->registerTransport(&transport);
  EXPECT_EQ(engine->initVideo(), 0);
  EXPECT_EQ(engine->getAudioEngine(), held);
  // One success comes from initialize and the other from the restart inside initVideo; the
  // unchanged pointer shows that the same wrapper went through both.
  EXPECT_EQ(traces_.Count("Audio Engine Init success"), 2);
  const uint8_t payload[3] = {1, 2, 3};
  // The 1 is the transport's own count, so the packet went out through the registration made
  // before the restart.
  EXPECT_EQ(held->sendAudioPacket(payload, 3, 0, 1, 0, 0), 1);
  const int before = traces_.Count("setMuteStatus, muted: On");
  ASSERT_EQ(configEngine_->setParameters("{\"che.audio.mute_me\":true}"), 0);
  // Exactly one more trace: none would mean that the restart lost the key's binding, and two that
  // it had bound the key again.
  EXPECT_EQ(traces_.Count("setMuteStatus, muted: On"), before + 1);
}

TEST_F(ChatEngineTest, BssRestartThatFailsIsReported) {
  ASSERT_EQ(configEngine_->setParameters("{\"che.audio.bssOn\":true}"), 0);
  IChatEngine* engine = makeEngine();
  ASSERT_EQ(engine->initialize(nullptr), 0);
  // Set only after initialize has succeeded, so the failure hits the restart in initVideo. That
  // restart comes before the video engine is created, which is why no video.create may be logged.
  modules_.failDevice = true;
  EXPECT_EQ(engine->initVideo(), -1);
  EXPECT_FALSE(fakeEngines().called("video.create"));
}

TEST_F(ChatEngineTest, CallControlNeedsTheWrapper) {
  IChatEngine* engine = makeEngine();
  EXPECT_EQ(engine->startCall(), -1);
  EXPECT_EQ(engine->stopCall(), -1);
  EXPECT_FALSE(engine->isCalling());
  ASSERT_EQ(engine->initialize(nullptr), 0);
  EXPECT_EQ(engine->startCall(), 0);
  EXPECT_TRUE(engine->isCalling());
  // A start during a call and a stop without one are both refused with -1 and leave the calling
  // state as it is.
  EXPECT_EQ(engine->startCall(), -1);
  // Set-up ran first: the application-mode logic reported communication mode.
  EXPECT_EQ(traces_.Count("Set Application Mode in RTC Engine to No. 0"), 1);
  EXPECT_EQ(engine->stopCall(), 0);
  EXPECT_FALSE(engine->isCalling());
  EXPECT_EQ(engine->stopCall(), -1);
}

TEST_F(ChatEngineTest, UnsupportedOperationsAnswerWithoutEffect) {
  IChatEngine* engine = makeEngine();
  EXPECT_EQ(engine->reservedOperation(), -1);
  // Even a key that works through the configuration engine is refused here; other tests switch
  // che.audio.mute_me on with setParameters.
  EXPECT_EQ(engine->setBoolParameter("che.audio.mute_me", true), -22);
  EXPECT_EQ(engine->setIntParameter("che.audio.config", 3), -22);
  EXPECT_EQ(engine->setNumberParameter("che.audio.targetAngle", 1.0), -22);
  EXPECT_EQ(engine->setStringParameter("che.audio.codec.name", "x"), -22);
  EXPECT_EQ(engine->setObjectParameter("che.engine_mode", "{}"), -22);
  char buffer[16] = {};
  // The length goes in as the buffer's size and must come back as 0, so a caller that overlooks
  // the -1 still finds no bytes to read.
  size_t length = sizeof(buffer);
  EXPECT_EQ(engine->getParameters("[]", buffer, &length), -1);
  EXPECT_EQ(length, 0u);
  util::IString* result = nullptr;
  EXPECT_EQ(engine->getParameter("che.audio.codec.name", nullptr, &result), -22);
  EXPECT_EQ(result, nullptr);
  EXPECT_TRUE(calls().empty());
}

TEST_F(ChatEngineTest, NotificationsReachVideoThenAudio) {
  IChatEngine* engine = makeEngine();
  // Sent before initialize, when there is neither a wrapper nor a video engine: the call must pass
  // quietly and log nothing.
  engine->notifyPeerCount(3);
  EXPECT_TRUE(calls().empty());
  ASSERT_EQ(configEngine_->setParameters("{\"che.enable.unified.comm\":true}"), 0);
  ASSERT_EQ(engine->initialize(nullptr), 0);
  ASSERT_EQ(engine->initVideo(), 0);
  // Switched on by hand first, so that the 0 read at the end proves a change and cannot be a value
  // that was there from the start.
  ASSERT_EQ(modules_.nearEnd()->Configure(TavroRTC::che::kApmPitchSmoother, 1, 0), 0);
  calls().clear();
  engine->notifyWebPeerJoined(true);
  engine->notifyPeerCount(3);
  EXPECT_EQ(calls(), (std::vector<std::string>{"video.webPeerJoined", "video.peerCount 3"}));
  // Three peers switch the near-end pitch smoother off.
  int smoother = -1;
  int unused = 0;
  ASSERT_EQ(modules_.nearEnd()->Read(TavroRTC::che::kApmPitchSmoother, &smoother, &unused), 0);
  EXPECT_EQ(smoother, 0);
}

TEST_F(ChatEngineTest, EngineEventsAreCopiedAsOneBlock) {
  IChatEngine* engine = makeEngine();
  media::engineEventData().store(ChatEngineEventData::kStateFlags, 0x430);
  media::engineEventData().store(ChatEngineEventData::kSentPackets, 41);
  media::engineEventData().store(ChatEngineEventData::kProcessingDelay, 210);
  ChatEngineEventData out;
  // Fills the struct with a non-zero pattern, so a field that the copy leaves out cannot look like
  // a zero.
  std::memset(&out, 0x5a, sizeof(out));
  EXPECT_EQ(engine->getEngineEvents(out), 0);
  EXPECT_EQ(out.stateFlags, 0x430);
  EXPECT_EQ(out.sentPackets, 41);
  EXPECT_EQ(out.processingDelay, 210);
  // These fields were not stored, so their zeros must come from the block that SetUp cleared and
  // replace the pattern.
  EXPECT_EQ(out.reserved0, 0);
  EXPECT_EQ(out.reserved11, 0);
  EXPECT_EQ(out.receivedPackets, 0);
}

TEST(ResultString, HandsOutItsText) {
  util::IString* text = new media::ResultString("{\"a\":1}");
  EXPECT_FALSE(text->empty());
  EXPECT_STREQ(text->c_str(), "{\"a\":1}");
  // Seven characters, with the terminating zero not counted.
  EXPECT_EQ(text->length(), 7u);
  text->release();
  util::IString* empty = new media::ResultString("");
  EXPECT_TRUE(empty->empty());
  empty->release();
}

}  // namespace
}  // namespace tavro
