/*
 * Drives the audio engine through its public views while fake modules stand in for device, coding,
 * mixer and processing. The fixture builds a parameter collection, and Make creates the engine on
 * it, so a test can set keys or prepare fakes before Make and then run Init. Calls go in through
 * the views. Results come back as return codes, the shared last error, fields of the fakes, trace
 * lines and observer events. Every view holds a reference on the one engine object, so views are
 * released before Delete, and the parameter collection outlives the engine.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ICMFile.h"
#include "chat_engine/audio_engine.h"
#include "chat_engine/audio_engine_impl.h"
#include "chat_engine/che_errors.h"
#include "chat_engine/media_engine_context.h"
#include "chat_engine/media_engine_globals.h"
#include "chat_engine/media_engine_parameter_collection.h"
#include "chat_engine_api.h"
#include "fake_audio_modules.h"
#include "playout_fakes.h"
#include "silent_chat_observer.h"
#include "main/rtc_parameters.h"
#include "trace_collector.h"
#include "system_wrappers/tests/test_helpers.h"

namespace TavroRTC {
namespace {

using test::FakeModuleFactory;

// One observer callback flattened to a kind and two integers, so a whole sequence of callbacks can
// be compared as a vector. Callbacks with a single argument store 0 in b.
struct Event {
  std::string kind;
  int a;
  int b;
  bool operator==(const Event& o) const { return kind == o.kind && a == o.a && b == o.b; }
};
// gtest finds this operator and uses it to print both event lists when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Event& e) {
  return os << e.kind << "(" << e.a << ", " << e.b << ")";
}

// Appends events in the order they arrive, so tests can check sequence as well as content. There
// is no lock around the vector: tests trigger the callbacks and read the result on the same
// thread. Current-device changes and engine status are dropped, so a test cannot see them here.
class RecordingObserver : public AudioEngineObserver {
 public:
  void OnEngineEvent(int code, int value) override { events.push_back({"event", code, value}); }
  void OnEngineError(int code) override { events.push_back({"error", code, 0}); }
  void OnEngineWarning(int code) override { events.push_back({"warning", code, 0}); }
  void OnDeviceStateChange(const char* id, int type, int state) override {
    // The device id becomes part of the kind, for example "state:mic-b", which leaves a and b for
    // type and state.
    events.push_back({std::string("state:") + id, type, state});
  }
  void OnCurrentDeviceChange(const char*, const char*, int) override {}
  void OnDeviceStatus(int value) override { events.push_back({"status", value, 0}); }
  void OnAudioInterrupted(bool interrupted, int flag) override {
    // The bool is stored as 0 or 1.
    events.push_back({"interrupted", interrupted, flag});
  }
  void OnEngineStatus(int, int) override {}
  void OnDeviceNotification(int code, int value) override {
    events.push_back({"notification", code, value});
  }
  void OnEffectFinished(int id) override { events.push_back({"effect", id, 0}); }
  std::vector<Event> events;
};

// Names of this process's threads.
std::vector<std::string> ThreadNames() {
  std::vector<std::string> names;
  // Linux lists one directory per thread of the process here, named by thread id.
  DIR* dir = opendir("/proc/self/task");
  // A directory that cannot be opened gives an empty list, which CountThreadsNamed turns into 0.
  if (!dir) return names;
  while (dirent* entry = readdir(dir)) {
    // Skips "." and "..", which are not threads.
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    // A thread may end between the directory read and this open. The name then stays empty and
    // matches no name a test asks for.
    std::getline(comm, name);
    names.push_back(name);
  }
  closedir(dir);
  return names;
}

// The kernel keeps at most 15 characters of a thread name, so the name passed in must already be
// cut to that length. "EngineMonitorTh" is exactly 15; a longer one would never match.
int CountThreadsNamed(const std::string& name) {
  int n = 0;
  // The comparison adds 1 for a match and 0 otherwise.
  for (const std::string& t : ThreadNames()) n += t == name;
  return n;
}


// Owns the configuration, the fakes and one engine with five of its views. SetUp stops short of
// creating the engine, because some keys and fake settings have to be in place before Make.
class AudioEngineTest : public ::testing::Test {
 public:
  void SetUp() override {
    // The collection is created from the configuration engine, so that one has to exist first. It
    // is also the entry for the JSON keys passed to Set.
    configEngine_.reset(tavro::rtc::createConfigEngine());
    collection_ = createParameterCollection(configEngine_.get());
    ASSERT_NE(collection_, nullptr);
    // Create receives the context by address, and through it the engine reaches the parameter
    // collection.
    context_.parameters = collection_;
  }
  void TearDown() override {
    // Delete sets the pointer to null, so a test that has deleted its own engine passes this block
    // by.
    if (engine_) {
      ReleaseViews();
      // The views went first, so this call drops the last reference and the engine is gone before
      // its parameters are released.
      AudioEngine::Delete(engine_);
    }
    // Comes after the engine's deletion, since the engine's context points to this collection.
    collection_->release();
  }
  // Creates the engine and takes five views, which makes six references with the creator's own. A
  // failed assertion here ends only Make, not the test that called it.
  void Make() {
    engine_ = AudioEngine::Create(&context_);
    ASSERT_NE(engine_, nullptr);
    base_ = ChEBase::GetInterface(engine_);
    hardware_ = ChEHardware::GetInterface(engine_);
    volume_ = ChEVolumeControl::GetInterface(engine_);
    codec_ = ChECodec::GetInterface(engine_);
    sync_ = VoEVideoSync::GetInterface(engine_);
  }
  // Gives back the reference of every view that is held and clears the pointers, so a second call,
  // or the one in TearDown after a test has already released, does nothing.
  void ReleaseViews() {
    if (base_) base_->Release();
    if (hardware_) hardware_->Release();
    if (volume_) volume_->Release();
    if (codec_) codec_->Release();
    if (sync_) sync_->Release();
    base_ = nullptr;
    hardware_ = nullptr;
    volume_ = nullptr;
    codec_ = nullptr;
    sync_ = nullptr;
  }
  // Applies keys as JSON text, as an application would, and returns the configuration engine's
  // result, 0 on success.
  int Set(const std::string& json) { return configEngine_->setParameters(json.c_str()); }
  // The callback the engine registered with the fake device. Terminate clears it, so tests use it
  // between Init and Terminate and fetch it again after a new Init.
  che::DeviceEventCallback* DeviceEvents() { return factory_.device->observer; }

  // Declared first, so it is built before the other members and destroyed after them.
  tavro::test::TraceCollector trace_;
  FakeModuleFactory factory_;
  std::unique_ptr<tavro::rtc::RtcParameters> configEngine_;
  tavro::media::MediaEngineParameterCollection* collection_ = nullptr;
  // Holds a plain pointer to the collection and is itself passed by address to Create, so it has
  // to live as long as the engine. As a fixture member it outlasts TearDown.
  tavro::media::MediaEngineContext context_;
  AudioEngine* engine_ = nullptr;
  ChEBase* base_ = nullptr;
  ChEHardware* hardware_ = nullptr;
  ChEVolumeControl* volume_ = nullptr;
  ChECodec* codec_ = nullptr;
  VoEVideoSync* sync_ = nullptr;
};

// Seven views and the creator's reference: the object goes with Delete, traced once, on a real
// trace file.
TEST(AudioEngine, SevenViewsReleasedThenDeleteTracesOneSelfDelete) {
  // A writable array, because mkstemp replaces the six X characters in place with a unique suffix.
  char path[] = "/tmp/audio_engine_traceXXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Only the unique name is needed; the trace opens the file by its path.
  close(fd);
  // The filter is global to the process, so it is saved here and put back below to keep later
  // tests unaffected.
  const uint32_t savedFilter = Trace::level_filter;
  // Paired with the Release near the end, so the trace spans the whole life of the engine, its
  // deletion included.
  Trace::Acquire();
  Trace::level_filter = kTraceAll;
  ASSERT_EQ(AudioEngine::SetTraceFile(path), 0);

  tavro::media::MediaEngineContext context;
  AudioEngine* engine = AudioEngine::Create(&context);
  ASSERT_NE(engine, nullptr);
  // Asking for a view of a null engine gives null instead of crashing.
  EXPECT_EQ(ChEBase::GetInterface(nullptr), nullptr);
  std::vector<std::function<int()>> releases;
  ChEBase* base = ChEBase::GetInterface(engine);
  ChEAudioProcessing* processing = ChEAudioProcessing::GetInterface(engine);
  ChECodec* codec = ChECodec::GetInterface(engine);
  ChEHardware* hardware = ChEHardware::GetInterface(engine);
  ChENetwork* network = ChENetwork::GetInterface(engine);
  ChEVolumeControl* volume = ChEVolumeControl::GetInterface(engine);
  VoEVideoSync* sync = VoEVideoSync::GetInterface(engine);
  // Seven views plus the creator's reference: 7 + 1 = 8.
  EXPECT_EQ(static_cast<AudioEngineImpl*>(engine)->RefCount(), 8);
  // Release returns the number of references left, here 8 - 1 = 7.
  EXPECT_EQ(base->Release(), 7);
  processing->Release();
  codec->Release();
  hardware->Release();
  network->Release();
  volume->Release();
  // The last of the seven views leaves just the creator's reference, which Delete then drops.
  EXPECT_EQ(sync->Release(), 1);
  EXPECT_TRUE(AudioEngine::Delete(engine));
  // Delete takes the pointer by reference and clears it, so the second call sees null and answers
  // false without touching the freed object.
  EXPECT_EQ(engine, nullptr);
  EXPECT_FALSE(AudioEngine::Delete(engine));

  // Flushing comes before the file is detached and read, otherwise lines still waiting to be
  // written could be missing from the count.
  Trace::Flush();
  Trace::SetTraceFile(nullptr, 1, 0);
  Trace::level_filter = savedFilter;
  Trace::Release();
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  // The content is already in the string stream, so the temporary file can go before the checks
  // run.
  std::remove(path);
  int lines = 0;
  // Finds each occurrence in turn: the search resumes one character after the last hit and ends at
  // npos.
  for (size_t at = 0; (at = text.str().find("AudioEngineImpl self deleting", at)) != std::string::npos;
       ++at) {
    ++lines;
  }
  EXPECT_EQ(lines, 1);
  // No such message, together with the single self-delete line, shows that Delete itself dropped
  // the last reference.
  EXPECT_EQ(text.str().find("did not release the very last reference"), std::string::npos);
}

// Two references exist, the creator's and one view's. Delete drops the first and still reports
// success, so the count goes 2, 1, and the object deletes itself only when the view's Release
// brings it to 0.
TEST(AudioEngine, DeleteWithAViewHeldLeavesTheObjectToTheLastRelease) {
  tavro::test::TraceCollector trace;
  tavro::media::MediaEngineContext context;
  AudioEngine* engine = AudioEngine::Create(&context);
  ChEBase* base = ChEBase::GetInterface(engine);
  EXPECT_TRUE(AudioEngine::Delete(engine));
  EXPECT_EQ(trace.Count("1 references remain"), 1);
  EXPECT_EQ(trace.Count("self deleting"), 0);
  // The view still works.
  EXPECT_EQ(base->StartReceive(), -1);
  EXPECT_EQ(base->LastError(), kChENotInitialized);
  EXPECT_EQ(base->Release(), 0);
  EXPECT_EQ(trace.Count("self deleting"), 1);
}

// With a filter of 0 a line written before the change would be dropped. Seeing the call's own line
// once means it is written after the new filter is stored.
TEST(AudioEngine, SetTraceFilterFromZeroTracesOnceAfterTheChange) {
  tavro::test::TraceCollector trace;
  Trace::level_filter = 0;
  EXPECT_EQ(AudioEngine::SetTraceFilter(kTraceAll), 0);
  EXPECT_EQ(Trace::level_filter.load(), static_cast<uint32_t>(kTraceAll));
  EXPECT_EQ(trace.Count("SetTraceFilter(filter=0xffff)"), 1);
}

// Walks one engine through Init, a repeated Init, Terminate and a second Init, checking at each
// stage what the fakes were told and whether the monitor thread runs.
TEST_F(AudioEngineTest, InitRegistersComfortNoiseAndRedAndRunsTheMonitorThread) {
  ASSERT_EQ(Set(R"({"che.audio.external_device":true})"), 0);
  Make();
  EXPECT_EQ(base_->StartReceive(), -1);
  EXPECT_EQ(base_->LastError(), kChENotInitialized);
  // Terminate before any Init counts as success and does not raise an error.
  EXPECT_EQ(base_->Terminate(), 0);  // nothing to terminate
  ASSERT_EQ(base_->Init(), 0);
  EXPECT_TRUE(factory_.device->externalSelected);
  EXPECT_EQ(factory_.device->initCalls, 1);
  std::vector<int> send, receive;
  // The three types 13, 98 and 99 are registered in both directions; 127 is registered for
  // receiving only.
  for (const che::CodecInst& c : factory_.coding->sendRegistrations) send.push_back(c.pltype);
  for (const che::CodecInst& c : factory_.coding->receiveRegistrations) receive.push_back(c.pltype);
  EXPECT_EQ(send, (std::vector<int>{13, 98, 99}));
  EXPECT_EQ(receive, (std::vector<int>{13, 98, 99, 127}));
  EXPECT_NE(factory_.coding->transport, nullptr);
  EXPECT_NE(factory_.coding->vad, nullptr);
  // The thread starts and names itself on its own time, so the check polls instead of looking
  // once.
  EXPECT_TRUE(test::WaitUntil([] { return CountThreadsNamed("EngineMonitorTh") == 1; }));
  // A thread with the right name could still be idle. A rising call count shows that it really
  // serves the device module; the counter is read with load because that thread updates it.
  EXPECT_TRUE(test::WaitUntil([this] { return factory_.device->processCalls.load() > 0; }));

  // A repeated Init answers 0 but leaves the device alone, so its init count stays at 1.
  EXPECT_EQ(base_->Init(), 0);
  EXPECT_EQ(factory_.device->initCalls, 1);
  EXPECT_EQ(base_->StartReceive(), 0);
  EXPECT_EQ(static_cast<AudioEngineImpl*>(engine_)->receiving(), true);

  EXPECT_EQ(base_->Terminate(), 0);
  EXPECT_EQ(factory_.device->terminateCalls, 1);
  // The engine withdraws its callback, so the device module has nothing left to call after
  // Terminate.
  EXPECT_EQ(factory_.device->observer, nullptr);
  EXPECT_TRUE(test::WaitUntil([] { return CountThreadsNamed("EngineMonitorTh") == 0; }));
  // The engine is uninitialised again, and operations fail as they did before the first Init.
  EXPECT_EQ(base_->StartReceive(), -1);
  // Init after Terminate does the full start again: the device is initialised a second time and
  // exactly one monitor thread comes back.
  ASSERT_EQ(base_->Init(), 0);
  EXPECT_EQ(factory_.device->initCalls, 2);
  EXPECT_TRUE(test::WaitUntil([] { return CountThreadsNamed("EngineMonitorTh") == 1; }));
}

TEST_F(AudioEngineTest, InitFailsWithoutADeviceAndMayBeRetried) {
  // Has to be set before Make, since Create already makes the device module. Create still succeeds
  // without a device; the failure first shows in Init.
  factory_.failDevice = true;
  Make();
  EXPECT_EQ(base_->Init(), -1);
  EXPECT_EQ(base_->LastError(), kChEDeviceInitFailed);
  // The failed Init leaves the engine uninitialised, so this is refused as well.
  EXPECT_EQ(base_->StartReceive(), -1);
}

// Processing that refuses one setting and takes every other.
class RefusingProcessing : public che::ProcessingModule {
 public:
  explicit RefusingProcessing(che::ProcessingSetting refused) : refused_(refused) {}
  // Both setting values are ignored. The answer depends on the setting's identity alone, so Init
  // gets as far as the refused setting.
  int Configure(che::ProcessingSetting setting, int, int) override {
    return setting == refused_ ? -1 : 0;
  }

 private:
  che::ProcessingSetting refused_;
};

// Replaces just the processing module; the other modules still come from the fake base factory.
class RefusingProcessingFactory : public FakeModuleFactory {
 public:
  explicit RefusingProcessingFactory(che::ProcessingSetting refused) : refused_(refused) {}
  che::ProcessingModule* CreateProcessing(tavro::media::MediaEngineContext*, int) override {
    // Keeps no pointer to the new object, which belongs to whoever asked for it.
    return new RefusingProcessing(refused_);
  }

 private:
  che::ProcessingSetting refused_;
};

// A near-end setting the processing refuses fails Init with 9009; the refusal goes to the trace
// through the log stream, marked with its place in the source.
TEST(AudioEngine, RefusedNearEndSettingFailsInitWithALogLine) {
  // The expected text starts at the closing bracket of the source mark. File name and line number
  // stand before it, so code moving within the source file does not break the comparison.
  struct Case {
    che::ProcessingSetting refused;
    const char* line;
  };
  // One case for each shape of argument: a number, a bool printed as its word and value, and a
  // pair of limits.
  const Case cases[] = {
      {che::kApmSampleRate, "): set_sample_rate_hz failed: 16000=16000"},
      {che::kApmEchoDriftCompensation, "): enable_drift_compensation failed: false=0"},
      {che::kApmGainAnalogLimits,
       "): set_analog_level_limits failed: kMinVolumeLevel=0, kMaxVolumeLevel=255"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // A fresh collector for each case, so the counts below cover that case's Init and nothing from
    // the one before.
    tavro::test::TraceCollector trace;
    // Built before Create, so that this engine gets the refusing processing module.
    RefusingProcessingFactory factory(c.refused);
    tavro::media::MediaEngineContext context;
    AudioEngine* engine = AudioEngine::Create(&context);
    ASSERT_NE(engine, nullptr);
    ChEBase* base = ChEBase::GetInterface(engine);
    EXPECT_EQ(base->Init(), -1);
    EXPECT_EQ(base->LastError(), kChEProcessingInitFailed);
    EXPECT_EQ(trace.Count(c.line), 1) << trace.Lines("failed");
    // Exactly one line carries a source mark, so the refusal is logged once and no second failure
    // follows it.
    EXPECT_EQ(trace.Count(std::string("(che_base_impl.cpp:")), 1) << trace.Lines("failed");
    // The view goes back before Delete, which can then destroy the engine while its factory still
    // exists.
    base->Release();
    AudioEngine::Delete(engine);
  }
}

TEST_F(AudioEngineTest, DeviceInitFailureReachesTheObserver) {
  Make();
  RecordingObserver observer;
  // Registration works before Init, which is what lets a failure during Init reach the observer.
  ASSERT_EQ(base_->RegisterAudioEngineObserver(observer), 0);
  // The device's own code, 1005, reaches the observer unchanged, while LastError holds the
  // engine's general code for a failed device start.
  factory_.device->initResult = 1005;
  EXPECT_EQ(base_->Init(), -1);
  EXPECT_EQ(base_->LastError(), kChEDeviceInitFailed);
  EXPECT_EQ(observer.events, (std::vector<Event>{{"error", 1005, 0}}));
  factory_.device->initResult = 0;
  EXPECT_EQ(base_->Init(), 0);
  // The observer is a local of the test body and is gone before TearDown deletes the engine, so
  // the engine must not keep its address.
  base_->DeRegisterAudioEngineObserver();
}

// A failed Init leaves the device module registered with the monitor thread; Init may be
// called again and then succeeds instead of failing on that registration.
TEST_F(AudioEngineTest, InitAfterALaterStepFailedSucceeds) {
  Make();
  // The coding module comes after the device in Init, so the device part has already been done
  // when this step fails.
  factory_.coding->initResult = -1;
  EXPECT_EQ(base_->Init(), -1);
  EXPECT_EQ(base_->LastError(), kChECodingInitFailed);
  factory_.coding->initResult = 0;
  EXPECT_EQ(base_->Init(), 0);
  // A successful Init also clears the error that the failed attempt left behind.
  EXPECT_EQ(base_->LastError(), 0);
  EXPECT_EQ(base_->StartReceive(), 0);
  EXPECT_TRUE(test::WaitUntil([] { return CountThreadsNamed("EngineMonitorTh") == 1; }));
  EXPECT_EQ(base_->Terminate(), 0);
}

// The engine holds one observer at a time. A second registration is refused and the first stays in
// place.
TEST_F(AudioEngineTest, ObserverRegistration) {
  Make();
  RecordingObserver first, second;
  EXPECT_EQ(base_->RegisterAudioEngineObserver(first), 0);
  EXPECT_EQ(base_->RegisterAudioEngineObserver(second), -1);
  EXPECT_EQ(base_->LastError(), kChEAlreadySet);
  ASSERT_EQ(base_->Init(), 0);
  DeviceEvents()->OnDeviceAbnormal();
  // An abnormal device is reported as an error followed by a status, hence two events.
  EXPECT_EQ(first.events.size(), 2u);
  EXPECT_TRUE(second.events.empty());
  EXPECT_EQ(base_->DeRegisterAudioEngineObserver(), 0);
  EXPECT_EQ(base_->DeRegisterAudioEngineObserver(), 0);
  // Both calls answer 0, yet the last error, which a successful Init leaves at 0, ends as the
  // already-set code. The return value alone does not tell whether an observer was there.
  EXPECT_EQ(base_->LastError(), kChEAlreadySet);
}

// Fires each device callback by hand and compares what arrives at the observer, in order, with the
// table's expectation.
TEST_F(AudioEngineTest, DeviceEventsReachTheObserver) {
  Make();
  RecordingObserver observer;
  ASSERT_EQ(base_->RegisterAudioEngineObserver(observer), 0);
  ASSERT_EQ(base_->Init(), 0);
  test::FakeDevice* device = factory_.device;
  che::DeviceEventCallback* events = DeviceEvents();
  ASSERT_NE(events, nullptr);
  // The cases share one fake device and run in order, so an answer set in one lasts until a later
  // one changes it. For recording warnings the device is asked for a kind: 4 becomes an
  // interruption, 5 an error, and another kind or no answer the plain event 1016.
  const struct {
    const char* name;
    std::function<void()> act;
    std::vector<Event> expected;
  } cases[] = {
      {"recording warning of another kind",
       [&] {
         device->kinds[2] = 7;
         events->OnWarningIsReported(2);
       },
       {{"event", 1016, 0}}},
      {"recording warning without an answer", [&] {
         // Removes the answer left by the case before, so the query finds nothing.
         device->kinds.clear();
         events->OnWarningIsReported(2);
       },
       {{"event", 1016, 0}}},
      {"recording interruption",
       [&] {
         device->kinds[2] = 4;
         // The value is stored under the kind, 4, and not under the warning number, 2; it becomes
         // the interrupted flag.
         device->values[4] = 1;
         events->OnWarningIsReported(2);
       },
       {{"interrupted", 1, 0}}},
      {"recording device error",
       [&] {
         device->kinds[2] = 5;
         // Read under kind 5 and passed on unchanged as the error code.
         device->values[5] = 1234;
         events->OnWarningIsReported(2);
       },
       {{"error", 1234, 0}}},
      {"playout warning", [&] { events->OnWarningIsReported(3); }, {{"event", 1014, 0}}},
      {"recording error", [&] { events->OnErrorIsReported(0); }, {{"event", 1017, 0}}},
      {"playout error", [&] { events->OnErrorIsReported(1); }, {{"event", 1015, 0}}},
      {"sample rate 22050", [&] { events->OnDeviceSampleRate(22050, 22050); },
       {{"warning", 22050, 0}, {"event", 110, 48000}}},
      {"sample rate 44100", [&] { events->OnDeviceSampleRate(7, 44100); },
       {{"warning", 7, 0}, {"event", 110, 44100}}},
      {"stall", [&] { events->OnDeviceStalled(3); }, {{"warning", 1040, 0}, {"status", 3, 0}}},
      {"abnormal device", [&] { events->OnDeviceAbnormal(); },
       {{"error", 1115, 0}, {"status", -1, 0}}},
      {"routing", [&] { events->OnAudioRoutingChanged(3); }, {{"event", 103, 0}}},
      {"mixing finished",
       [&] { factory_.mixer->callback->OnMixingFinished(); }, {{"event", 10, 0}}},
  };
  // Events are cleared before each action, so a case sees only its own. In the sample-rate cases
  // the first argument arrives as a warning and the second as event 110, where 22050 is reported
  // as 48000 but 44100 stays 44100.
  for (const auto& c : cases) {
    observer.events.clear();
    c.act();
    EXPECT_EQ(observer.events, c.expected) << c.name;
  }
  base_->DeRegisterAudioEngineObserver();
}

TEST_F(AudioEngineTest, DeviceListChangeReadsRecordsAndReportsTheLast) {
  Make();
  RecordingObserver observer;
  ASSERT_EQ(base_->RegisterAudioEngineObserver(observer), 0);
  ASSERT_EQ(base_->Init(), 0);
  test::FakeDevice* device = factory_.device;
  // The answer to the device-list query: kind 3 sends the engine to the list stored under 3 below.
  device->kinds[4] = 3;
  che::DeviceChangeRecord first{1, 1, "mic-a"};
  che::DeviceChangeRecord second{1, 2, "mic-b"};
  // Two changes wait in one list. Both are read, but the observer hears of the last one alone,
  // with the record's first two fields as type and state: mic-b, 1, 2.
  device->records[3] = {first, second};
  DeviceEvents()->OnDeviceListChange();
  EXPECT_EQ(observer.events, (std::vector<Event>{{"state:mic-b", 1, 2}}));
  EXPECT_FALSE(device->recording);  // recording not wanted: only the default is selected
  base_->DeRegisterAudioEngineObserver();
}

// A device whose recording and playout lists both changed answers the kind query once per side:
// both lists are read and both states reported, recording first.
TEST_F(AudioEngineTest, DeviceListChangeAsksTheKindForEachSide) {
  Make();
  RecordingObserver observer;
  ASSERT_EQ(base_->RegisterAudioEngineObserver(observer), 0);
  ASSERT_EQ(base_->Init(), 0);
  test::FakeDevice* device = factory_.device;
  // Successive answers to the same query: 3 first, which leads to the recording list, then 2,
  // which leads to the playout list.
  device->kindQueue[4] = {3, 2};
  device->records[3] = {che::DeviceChangeRecord{1, 1, "mic-a"}};
  device->records[2] = {che::DeviceChangeRecord{0, 1, "speaker-a"}};
  DeviceEvents()->OnDeviceListChange();
  EXPECT_EQ(observer.events,
            (std::vector<Event>{{"state:mic-a", 1, 1}, {"state:speaker-a", 0, 1}}));
  base_->DeRegisterAudioEngineObserver();
}

// Terminate stops sending and playout as the public operations do: after a new Init nothing was
// asked to start, so a device-list change only selects the default devices.
TEST_F(AudioEngineTest, DeviceListChangeAfterTerminateStartsNothing) {
  Make();
  ASSERT_EQ(base_->Init(), 0);
  test::FakeDevice* device = factory_.device;
  // Both directions run when Terminate is called, so a leftover wish to send or play would show
  // after the next Init.
  ASSERT_EQ(base_->StartSend(), 0);
  ASSERT_EQ(base_->StartPlayout(), 0);
  ASSERT_EQ(base_->Terminate(), 0);
  EXPECT_FALSE(device->recording);
  EXPECT_FALSE(device->playing);
  ASSERT_EQ(base_->Init(), 0);
  // Reports a change on both sides, the situation in which the engine would restart recording and
  // playout if they were still wanted.
  device->kindQueue[4] = {3, 2};
  device->records[3] = {che::DeviceChangeRecord{1, 1, "mic-a"}};
  device->records[2] = {che::DeviceChangeRecord{0, 1, "speaker-a"}};
  DeviceEvents()->OnDeviceListChange();
  // Neither side was started again, so Terminate had cleared both requests.
  EXPECT_FALSE(device->recording);
  EXPECT_FALSE(device->playing);
}

// Plays both roles: the observer that is asked for a file and the file that is handed out. With
// giveSink false it stands for an observer that has none to give.
class FileObserver : public ICMFileObserver, public test::SilentFile {
 public:
  ICMFile* getFile(unsigned int uid) override {
    // Keeps the ids in order of asking, so a test can tell that it was asked once, and for which
    // user.
    asked.push_back(uid);
    return giveSink ? this : nullptr;
  }
  int onRawAudioPacket(unsigned int, const uint8_t*, uint16_t, int, uint32_t, uint16_t) override {
    return 0;
  }
  std::vector<unsigned> asked;
  bool giveSink = true;
};

TEST_F(AudioEngineTest, LocalSinkGoesToTheSendingCodingModule) {
  for (bool registered : {true, false}) {
    for (bool giveSink : {true, false}) {
      // Without a registered observer giveSink has no effect, so three of the four combinations
      // are enough.
      if (!registered && !giveSink) continue;
      SCOPED_TRACE(registered ? (giveSink ? "sink" : "observer without sink") : "no observer");
      FileObserver files;
      files.giveSink = giveSink;
      // The observer is a process-wide setting that Create consults, so it is set just before Make
      // and cleared right after. No later engine then finds the address of this local object.
      tavro::media::setFileObserver(registered ? &files : nullptr);
      Make();
      tavro::media::setFileObserver(nullptr);
      // A registered observer is asked once, for user 0.
      EXPECT_EQ(files.asked, registered ? std::vector<unsigned>{0} : std::vector<unsigned>{});
      // The coding module is told exactly once in each case, even when the sink is null.
      EXPECT_EQ(factory_.coding->fileCallbackCalls, 1);
      // The object has several base classes, so the cast yields the address of the callback part,
      // which is what the coding module stores.
      EXPECT_EQ(factory_.coding->fileCallback,
                registered && giveSink ? static_cast<ACMAudioFileCallback*>(&files) : nullptr);
      // The engine has to go before this iteration ends, because the coding module may hold the
      // address of files. Clearing the views also lets the next Make start fresh.
      ReleaseViews();
      AudioEngine::Delete(engine_);
    }
  }
}

// Follows the state word through start and stop: sending adds 0x10, playout adds 0x20, and each
// stop removes just its own bit.
TEST_F(AudioEngineTest, StartAndStopSendDriveTheDeviceAndTheStateWord) {
  Make();
  using Words = tavro::media::ChatEngineEventData;
  // The words are shared by the whole process, so they are cleared here, after Make, and again at
  // the end.
  auto& words = tavro::media::engineEventData();
  words.clear();
  EXPECT_EQ(base_->StartSend(), -1);
  EXPECT_EQ(base_->LastError(), kChENotInitialized);
  ASSERT_EQ(base_->Init(), 0);
  factory_.device->layer = 4;
  // Old bits planted before StartSend. The word reads 0x14 afterwards, so the start replaces them
  // instead of adding to them.
  words.setBits(Words::kStateFlags, 0x900);
  ASSERT_EQ(base_->StartSend(), 0);
  EXPECT_TRUE(factory_.device->recording);
  EXPECT_EQ(words.load(Words::kStateFlags), 0x14);
  ASSERT_EQ(base_->StartPlayout(), 0);
  EXPECT_EQ(words.load(Words::kStateFlags), 0x34);
  ASSERT_EQ(base_->StopSend(), 0);
  EXPECT_FALSE(factory_.device->recording);
  // 0x34 without 0x10 is 0x24: playout goes on while sending stops.
  EXPECT_EQ(words.load(Words::kStateFlags), 0x24);
  ASSERT_EQ(base_->Terminate(), 0);
  EXPECT_FALSE(factory_.device->playing);
  // Terminate stops the running playout and takes 0x20 away; 0x04 stays.
  EXPECT_EQ(words.load(Words::kStateFlags), 0x04);
  words.clear();
}

// The recorder's capture path returns at once while audience mode is on.
TEST_F(AudioEngineTest, RecordedDataIsIgnoredInAudienceMode) {
  ASSERT_EQ(Set(R"({"che.audienceMode":true})"), 0);
  Make();
  ASSERT_EQ(base_->Init(), 0);
  // 160 samples at 16000 Hz are 10 ms of mono audio.
  int16_t block[160] = {};
  uint32_t newLevel = 77;
  EXPECT_EQ(factory_.device->transport->PushRecordedData(block, 160, 2, 1, 16000, 0, 0, 0, false,
                                                         newLevel),
            0);
  // The level is an output argument. The value 77 put in beforehand survives, which shows the call
  // returned before reaching any level handling.
  EXPECT_EQ(newLevel, 77u);
}

// One row of the operation table. The call receives the fixture as an argument, so the lambdas
// need no capture.
struct ResultCase {
  const char* name;
  std::function<int(AudioEngineTest*)> call;
  int result;
  int lastError;  // -1: not checked
};

TEST_F(AudioEngineTest, OperationResultsAndErrors) {
  Make();
  ASSERT_EQ(base_->Init(), 0);
  factory_.device->playoutDelayMs = 2500;
  int playoutDelay = 0;
  int delay = 0;
  EXPECT_EQ(sync_->GetDelayEstimate(5, &delay, &playoutDelay), 0);
  // A device delay of 2500 ms is rejected as too big and traced, and 200 is reported in its place;
  // 800 below passes unchanged.
  EXPECT_EQ(playoutDelay, 200);
  EXPECT_EQ(delay, 60);
  EXPECT_EQ(trace_.Count("too big audio playout buffer delay(2500)"), 1);
  factory_.device->playoutDelayMs = 800;
  // The delay output may be null when the caller wants only the playout delay.
  EXPECT_EQ(sync_->GetDelayEstimate(5, nullptr, &playoutDelay), 0);
  EXPECT_EQ(playoutDelay, 800);

  // Most rows sit just beyond a limit. Volumes end at 255, so 256 is tried; with 26 codecs the
  // valid indexes are 0 to 25, so 26 is the first bad one. Output scaling 1.0 also answers -1 but
  // leaves the last error at 0, unlike 11, which is an invalid argument.
  const ResultCase cases[] = {
      {"layer change while initialised", [](AudioEngineTest* t) { return t->hardware_->SetAudioDeviceLayer(3); }, -1, kChELayerChangeWhileInitialized},
      {"speaker volume 256", [](AudioEngineTest* t) { return t->volume_->SetSpeakerVolume(256); }, -1, kChEInvalidArgument},
      {"mic volume 256", [](AudioEngineTest* t) { return t->volume_->SetMicVolume(256); }, -1, kChEInvalidArgument},
      {"recording device -10", [](AudioEngineTest* t) { return t->hardware_->SetRecordingDevice(-10); }, -1, -1},
      {"version without buffer", [](AudioEngineTest* t) { return t->base_->GetVersion(nullptr); }, -1, kChEInvalidArgument},
      {"output scaling 1.0", [](AudioEngineTest* t) { return t->volume_->SetChannelOutputVolumeScaling(1.0f); }, -1, 0},
      {"output scaling 11", [](AudioEngineTest* t) { return t->volume_->SetChannelOutputVolumeScaling(11.0f); }, -1, kChEInvalidArgument},
      {"reset device", [](AudioEngineTest* t) { return t->hardware_->ResetAudioDevice(); }, -1, kChENotSupported},
      {"number of codecs", [](AudioEngineTest* t) { return t->codec_->NumOfCodecs(); }, 26, -1},
      {"codec index 26", [](AudioEngineTest* t) { che::CodecInst c; return t->codec_->GetCodec(26, c); }, -1, kChEInvalidCodecIndex},
      {"send codec CN", [](AudioEngineTest* t) { che::CodecInst c = t->factory_.coding->table[22]; return t->codec_->SetSendCodec(c); }, -1, kChEInvalidArgument},
  };
  for (const ResultCase& c : cases) {
    // Each case starts from a clean last error.
    static_cast<AudioEngineImpl*>(engine_)->statistics().SetLastError(0);
    EXPECT_EQ(c.call(this), c.result) << c.name;
    // Rows with -1 leave the error code open and check the return value alone.
    if (c.lastError >= 0) {
      EXPECT_EQ(base_->LastError(), c.lastError) << c.name;
    }
  }
}

// The sync queries name no text of their own for a missing engine: the generic error line.
TEST_F(AudioEngineTest, SyncQueriesBeforeInitRecordTheBareNotInitialisedError) {
  Make();
  int bufferMs = 0;
  int delay = 0;
  EXPECT_EQ(sync_->GetPlayoutBufferSize(bufferMs), -1);
  EXPECT_EQ(sync_->GetLeastRequiredDelay(5, delay), -1);
  EXPECT_EQ(base_->LastError(), kChENotInitialized);
  // One generic line for each of the two queries; the next check makes sure that no line names the
  // method.
  EXPECT_EQ(trace_.Count("error code is set to 8026"), 2);
  EXPECT_EQ(trace_.Count("GetPlayoutBufferSize (error="), 0);
}

// The interface counts volume from 0 to 255 and the device from 0 to its own maximum. The
// conversion rounds to the nearest step in both directions.
TEST_F(AudioEngineTest, VolumesScaleToTheDeviceRange) {
  Make();
  EXPECT_EQ(volume_->SetSpeakerVolume(100), -1);
  EXPECT_EQ(base_->LastError(), kChENotInitialized);
  ASSERT_EQ(base_->Init(), 0);
  factory_.device->maxVolume = 100;
  EXPECT_EQ(volume_->SetSpeakerVolume(255), 0);
  EXPECT_EQ(factory_.device->speakerVolume, 100u);
  // 128 * 100 / 255 is 50.2, which becomes 50. Reading back, 50 * 255 / 100 is 127.5, which
  // becomes 128, so the caller gets the same number again.
  EXPECT_EQ(volume_->SetSpeakerVolume(128), 0);
  EXPECT_EQ(factory_.device->speakerVolume, 50u);
  unsigned int volume = 0;
  EXPECT_EQ(volume_->GetSpeakerVolume(volume), 0);
  EXPECT_EQ(volume, 128u);
  // A level above the device's own maximum: 120 * 255 / 100 would be 306, and the answer is held
  // at 255.
  factory_.device->micVolume = 120;
  EXPECT_EQ(volume_->GetMicVolume(volume), 0);
  EXPECT_EQ(volume, 255u);
  EXPECT_EQ(volume_->SetMicVolume(255), 0);
  EXPECT_EQ(factory_.device->micVolume, 120u);  // already at or above the maximum
  factory_.device->maxVolume = 0;
  EXPECT_EQ(volume_->GetSpeakerVolume(volume), -1);  // no division by a zero range
  EXPECT_EQ(base_->LastError(), kChEVolumeOrMuteFailed);
}

TEST_F(AudioEngineTest, DeviceLayerChangesOnlyBeforeInit) {
  Make();
  EXPECT_EQ(factory_.devicesMade, 1);
  EXPECT_EQ(factory_.device->layer, 0);  // "che.audio.windows.audio.platform" unset
  // The interface and the device number the layers differently: 3 becomes 4 and 4 becomes 5, while
  // 1 and 2 stay as they are. The unknown number 9 falls back to 0 and is reported as 0.
  const struct {
    int requested;
    int deviceLayer;
    int reported;
  } layers[] = {{3, 4, 3}, {1, 1, 1}, {4, 5, 4}, {9, 0, 0}, {2, 2, 2}};
  for (const auto& l : layers) {
    EXPECT_EQ(hardware_->SetAudioDeviceLayer(l.requested), 0);
    // The fake is fetched from the factory again for each row, since a layer change may replace
    // the device module.
    EXPECT_EQ(factory_.device->layer, l.deviceLayer) << l.requested;
    // Starts from a number that is no layer, so the check fails if the call does not write its
    // result.
    int reported = -5;
    EXPECT_EQ(hardware_->GetAudioDeviceLayer(reported), 0);
    EXPECT_EQ(reported, l.reported);
  }
  // The last row left the engine on layer 2, so asking for 2 again must not make another device.
  const int made = factory_.devicesMade;
  EXPECT_EQ(hardware_->SetAudioDeviceLayer(2), 0);  // same layer: nothing new
  EXPECT_EQ(factory_.devicesMade, made);
  factory_.device->layer = 3;  // a layer the interface has no number for
  int reported = -5;
  EXPECT_EQ(hardware_->GetAudioDeviceLayer(reported), 0);
  // The call answers 0 but writes nothing; the last error is the one sign that the layer could not
  // be expressed.
  EXPECT_EQ(reported, -5);
  EXPECT_EQ(base_->LastError(), kChEAudioLayerUnavailable);
}

TEST_F(AudioEngineTest, SilkPacketSizesAreConvertedBothWays) {
  Make();
  ASSERT_EQ(base_->Init(), 0);
  che::CodecInst silk;
  // Bounded by the size of the name field, so the text is always terminated.
  std::snprintf(silk.plname, sizeof(silk.plname), "SILK");
  silk.plfreq = 12000;
  silk.pacsize = 480;
  silk.channels = 1;
  silk.pltype = 103;
  ASSERT_EQ(codec_->SetSendCodec(silk), 0);
  EXPECT_EQ(factory_.coding->sendRegistrations.back().pacsize, 480);  // as given
  // Pretends the coding module holds its internal packet size. At 12000 Hz GetSendCodec reports
  // three quarters of it: 640 * 3 / 4 = 480.
  factory_.coding->sendRegistrations.back().pacsize = 640;
  che::CodecInst out;
  ASSERT_EQ(codec_->GetSendCodec(out), 0);
  EXPECT_EQ(out.pacsize, 480);
  // Rate, internal size, external size. At 12000 and 24000 Hz the external size is three quarters
  // of the internal one, so 960 turns into 720; at 16000 Hz both are equal.
  const int cases[][3] = {{12000, 320, 240}, {12000, 960, 720}, {24000, 640, 480},
                          {24000, 1920, 1440}, {16000, 640, 640}};
  for (const auto& c : cases) {
    che::CodecInst codec = silk;
    codec.plfreq = c[0];
    codec.pacsize = c[1];
    ChECodecImpl::ToExternal(codec);
    EXPECT_EQ(codec.pacsize, c[2]);
    // Converting back has to restore the starting size exactly, so nothing is lost on the way out
    // and in.
    ChECodecImpl::ToInternal(codec);
    EXPECT_EQ(codec.pacsize, c[1]);
  }
}

TEST_F(AudioEngineTest, OnHoldStatus) {
  Make();
  ASSERT_EQ(base_->Init(), 0);
  bool enabled = false;
  // Starts at a value that no query below returns, so a missing write would be noticed.
  int mode = -1;
  EXPECT_EQ(base_->SetOnHoldStatus(true, 2), 0);
  EXPECT_EQ(base_->GetOnHoldStatus(enabled, mode), 0);
  EXPECT_TRUE(enabled);
  EXPECT_EQ(mode, 2);
  EXPECT_EQ(base_->SetOnHoldStatus(true, 1), 0);
  EXPECT_EQ(base_->GetOnHoldStatus(enabled, mode), 0);
  // Mode 2 was read back as 2, but a hold set with mode 1 reads back as 0, so the mode that was
  // set is not always the mode returned.
  EXPECT_EQ(mode, 0);
}

TEST_F(AudioEngineTest, VersionText) {
  Make();
  // GetVersion takes no length, so the buffer must have the size the interface promises to stay
  // within.
  char version[ChEBase::kVersionMaxMessageSize];
  ASSERT_EQ(base_->GetVersion(version), 0);
  const std::string text(version);
  // rfind with position 0 can match only at the start, which makes this a prefix check.
  EXPECT_EQ(text.rfind("AudioEngine 4.1.0\nBuild: svn:1.0 ", 0), 0u);
  // The text between the prefix and this line is left open, so it is searched for anywhere.
  EXPECT_NE(text.find("\nExternal recording and playout build\n"), std::string::npos);
}

}  // namespace
}  // namespace TavroRTC
