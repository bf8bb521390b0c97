/*
 * Drives the media engine's parameter collection through a real RTC configuration engine: JSON
 * sets go in, and the outcome is read from the collection's members, from collected traces and
 * from calls recorded by fake engines. Fixture tests start with a new configuration engine and
 * collection, and attach a chat engine only where a handler's answer depends on one. The key lists
 * are macros that apply a macro given by the test to their entries, so registration, defaults and
 * removal are checked from the same table. On the way down the chat engine goes first, then the
 * collection, then the configuration engine.
 */
#include "chat_engine/media_engine_parameter_collection.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "IChatEngine.h"
#include "chat_engine/che_parameter_keys.h"
#include "chat_engine/json_node.h"
#include "chat_engine_api.h"
#include "chat_engine_result.h"
#include "common/json_wrapper.h"
#include "fake_audio_modules.h"
#include "fake_media_engines.h"
#include "main/config_parameter_helper.h"
#include "main/rtc_parameters.h"
#include "trace_collector.h"

namespace tavro {
namespace media {
namespace {

using commons::cjson::JsonWrapper;
using test::fakeEngines;

// The defaults of the key table, as the test reads them.
struct NoDefault {};
// A tag type, so overload resolution picks the check for a default at compile time: NONE checks
// nothing, null wants the key absent from the answer.
struct JsonNull {};
constexpr NoDefault NONE{};
constexpr JsonNull null{};

// kUnknown has no kKind constant below, so a parameter that matches no helper class fails the
// comparison in CHECK_KEY.
enum Kind { kPlain, kObserver, kTrigger, kFilter, kUnknown };
// CHECK_KEY pastes "kKind" onto the kind column of the key table, so these suffixes must match the
// words used there.
constexpr Kind kKindPlain = kPlain;
constexpr Kind kKindObserver = kObserver;
constexpr Kind kKindTrigger = kTrigger;
constexpr Kind kKindFilter = kFilter;

// T must be the key's value type: a helper instantiated for another type fails these casts and
// gives kUnknown, so a wrong type shows up as a wrong kind.
template <typename T>
Kind kindOf(config::IParameter* p) {
  // dynamic_cast also succeeds for a base class, so the order counts: the specific helpers are
  // tried first and the general ParameterHelper last, or a derived helper could be reported as
  // plain.
  if (dynamic_cast<rtc::TriggerParameterHelperWithExternalObserver<T>*>(p)) return kTrigger;
  if (dynamic_cast<rtc::ParameterHelperWithExternalObserver<T>*>(p)) return kObserver;
  if (dynamic_cast<rtc::ParameterHelperWithExternalFilter<T>*>(p)) return kFilter;
  if (dynamic_cast<rtc::ParameterHelper<T>*>(p)) return kPlain;
  return kUnknown;
}
using ValueOf_Bool = bool;
using ValueOf_Int = int;
using ValueOf_UInt = unsigned int;
using ValueOf_Double = double;
using ValueOf_String = std::string;
using ValueOf_Json = JsonWrapper;

// A get answers the default: checks the member of the answer object.
void expectDefault(const cJSON*, const char*, NoDefault) {}
// An explicit JSON null would still be an item in the object; nullptr means the answer has no such
// member at all.
void expectDefault(const cJSON* answer, const char* key, JsonNull) {
  EXPECT_EQ(cJSON_GetObjectItem(answer, key), nullptr) << key;
}
// An absent key gives a null item, which cJSON_IsBool answers with false, so the ASSERT stops
// before the value is read. It leaves only this helper, and the keys after it are still checked.
void expectDefault(const cJSON* answer, const char* key, bool value) {
  const cJSON* item = cJSON_GetObjectItem(answer, key);
  ASSERT_TRUE(cJSON_IsBool(item)) << key;
  EXPECT_EQ(cJSON_IsTrue(item) != 0, value) << key;
}
void expectDefault(const cJSON* answer, const char* key, double value) {
  const cJSON* item = cJSON_GetObjectItem(answer, key);
  ASSERT_TRUE(cJSON_IsNumber(item)) << key;
  EXPECT_DOUBLE_EQ(item->valuedouble, value) << key;
}
// Needed for plain integer defaults: int converts equally well to bool and to double, so without
// this overload the call would be ambiguous.
void expectDefault(const cJSON* answer, const char* key, int value) {
  expectDefault(answer, key, static_cast<double>(value));
}
// Without this overload a string literal would convert to bool and be checked as true.
void expectDefault(const cJSON* answer, const char* key, const char* value) {
  const cJSON* item = cJSON_GetObjectItem(answer, key);
  ASSERT_TRUE(cJSON_IsString(item)) << key;
  EXPECT_STREQ(item->valuestring, value) << key;
}

class ParameterCollectionTest : public ::testing::Test {
 protected:
  // The fakes are shared between tests, so their state is cleared before anything here can record
  // a call. A failed ASSERT skips the test body but TearDown still runs, hence its null check on
  // the collection.
  void SetUp() override {
    test::resetFakeEngines();
    configEngine_.reset(rtc::createConfigEngine());
    collection_ = createParameterCollection(configEngine_.get());
    ASSERT_NE(collection_, nullptr);
  }
  // The chat engine was created over the collection, so it is deleted first. Either pointer may be
  // null, as after ReleaseLeavesNoKeyBehind hands them back itself. The configuration engine
  // outlives both, since it is destroyed with the fixture.
  void TearDown() override {
    delete chatEngine_;
    if (collection_) collection_->release();
  }
  int set(const std::string& json) { return configEngine_->setParameters(json.c_str()); }
  // A failed read is recorded as a test failure and gives false, so a caller expecting false still
  // sees the test fail.
  bool readBool(config::IParameter* p) {
    bool v = false;
    EXPECT_TRUE(MediaEngineParameterCollection::readBool(p, v));
    return v;
  }
  int readInt(config::IParameter* p) {
    int v = 0;
    EXPECT_TRUE(MediaEngineParameterCollection::readInt(p, v));
    return v;
  }
  // The pointer is stored before the ASSERT, so TearDown deletes the engine even when initialize
  // fails.
  void attachChatEngine() {
    chatEngine_ = createChatEngine(collection_, 0, nullptr);
    ASSERT_EQ(chatEngine_->initialize(nullptr), 0);
  }

  // The chat engine's audio engine comes up over module doubles.
  TavroRTC::test::FakeModuleFactory modules_;
  // Count also matches part of a line: "Set Application Mode in RTC Engine to No." counts the line
  // that ends in "No. 6".
  test::TraceCollector trace_;
  std::unique_ptr<rtc::RtcParameters> configEngine_;
  MediaEngineParameterCollection* collection_ = nullptr;
  IChatEngine* chatEngine_ = nullptr;
};

TEST_F(ParameterCollectionTest, RegistersEveryKeyWithItsTypeKindAndDefault) {
  auto* c = collection_;
  int keys = 0;
  std::vector<std::string> names;
// Looks a key up by name and compares it with the parameter behind the collection's member, so a
// key wired to the wrong member fails. Triggers are kept out of names because they store no value
// that a get could answer.
#define CHECK_KEY(member, key, kind, type, def)                                         \
  {                                                                                     \
    ++keys;                                                                             \
    config::IParameter* p = configEngine_->getParameter(key);                           \
    ASSERT_NE(p, nullptr) << key;                                                       \
    EXPECT_EQ(MediaEngineParameterCollection::parameterOf(c->member), p) << key;        \
    EXPECT_EQ(kindOf<ValueOf_##type>(p), kKind##kind) << key;                           \
    if (kKind##kind != kTrigger) names.push_back(key);                                  \
  }
  // Together the four lists must reach kKeyCount, so a list added to the collection but not
  // expanded here is noticed.
  CHE_AUDIO_KEYS(CHECK_KEY)
  CHE_VIDEO_KEYS(CHECK_KEY)
  CHE_MODE_KEYS(CHECK_KEY)
  CHE_AUDIO_DEVICE_KEYS(CHECK_KEY)
#undef CHECK_KEY
  EXPECT_EQ(keys, MediaEngineParameterCollection::kKeyCount);

  // One get of every key that stores a value answers its default.
  JsonWrapper request;
  // Parsing "[]" makes the root an array, which the names can then be appended to; the array takes
  // ownership of the added strings.
  request.parse("[]");
  for (const auto& name : names) cJSON_AddItemToArray(request.node(), cJSON_CreateString(name.c_str()));
  // The text is allocated by cJSON and belongs to the caller, so it is given back with cJSON_free
  // once the get has used it.
  char* text = cJSON_PrintUnformatted(request.node());
  JsonWrapper answer;
  ASSERT_EQ(configEngine_->onGetParameters(text, answer), 0);
  cJSON_free(text);
  ASSERT_TRUE(answer.isValid());
#define CHECK_DEFAULT(member, key, kind, type, def) expectDefault(answer.node(), key, def);
  CHE_AUDIO_KEYS(CHECK_DEFAULT)
  CHE_VIDEO_KEYS(CHECK_DEFAULT)
  CHE_MODE_KEYS(CHECK_DEFAULT)
  CHE_AUDIO_DEVICE_KEYS(CHECK_DEFAULT)
#undef CHECK_DEFAULT

  // No handler ran while the collection was made.
  EXPECT_EQ(trace_.Count("Set audio"), 0);
  EXPECT_EQ(trace_.Count("applyMediaEngineMode"), 0);
  EXPECT_EQ(trace_.Count("do.setmode"), 0);
  EXPECT_FALSE(readBool(c->audio_override_apm));
  EXPECT_FALSE(readBool(c->audio_stereo_codec));
  EXPECT_EQ(c->applicationMode, 0);
  EXPECT_FALSE(c->soloBroadcaster);
  // The collection's own eleven handlers and the note that a sample rate was set.
  EXPECT_EQ(c->connectedCount(), 12u);
  // Having a default does not count as setting the rate; the flag turns true when a set reaches
  // the handler, as the next test shows.
  EXPECT_FALSE(c->audioSampleRateSet);
}

TEST_F(ParameterCollectionTest, RecorderSettingsAreStoredWithTheirTypes) {
  auto* c = collection_;
  // One object carries many keys, and the set answers 0 when they are accepted together.
  EXPECT_EQ(set("{\"che.audio.external_device\":true,\"che.audio.audioSampleRate\":48000,"
                "\"che.video.recording\":true,\"che.audienceMode\":true,"
                "\"che.audio.set_capture_raw_audio_format\":{\"sampleRate\":48000,\"channelCnt\":1,"
                "\"mode\":1,\"samplesPerCall\":480},"
                "\"che.audio.set_render_raw_audio_format\":{\"sampleRate\":48000,\"channelCnt\":1,"
                "\"mode\":0,\"samplesPerCall\":480},"
                "\"che.audio.mute_me\":true,\"che.video.local.send\":false,"
                "\"che.video.local.camera_index\":1024,\"che.audio.specify.codec\":\"AACLC\","
                "\"che.video.server_mode\":true,"
                "\"che.video.setstream\":{\"uid\":7,\"stream\":1}}"),
            0);
  EXPECT_TRUE(readBool(c->audio_external_device.parameter));
  EXPECT_EQ(readInt(c->audio_audioSampleRate.parameter), 48000);
  EXPECT_TRUE(c->audioSampleRateSet);
  EXPECT_TRUE(readBool(c->video_recording));
  EXPECT_TRUE(readBool(c->audienceMode));
  EXPECT_TRUE(readBool(c->audio_mute_me.parameter));
  EXPECT_FALSE(readBool(c->video_local_send.parameter));
  EXPECT_EQ(readInt(c->video_local_camera_index.parameter), 1024);
  EXPECT_TRUE(readBool(c->video_server_mode.parameter));
  std::string text;
  EXPECT_TRUE(MediaEngineParameterCollection::readString(c->audio_specify_codec.parameter, text));
  EXPECT_EQ(text, "AACLC");
  EXPECT_TRUE(MediaEngineParameterCollection::readJsonText(
      c->audio_set_capture_raw_audio_format.parameter, text));
  // JSON parameters are read back as text and parsed again. The fallbacks passed here (0 and -1)
  // differ from the expected values, so an absent field cannot pass.
  JsonNode format(text.c_str());
  EXPECT_EQ(format.getIntValue("samplesPerCall", 0), 480);
  EXPECT_EQ(format.getIntValue("mode", -1), 1);
  EXPECT_TRUE(MediaEngineParameterCollection::readJsonText(c->video_setstream.parameter, text));
  EXPECT_EQ(JsonNode(text.c_str()).getIntValue("uid", 0), 7);

  // The media engine registers nothing under "che.audio.dump".
  EXPECT_EQ(configEngine_->getParameter("che.audio.dump"), nullptr);
  EXPECT_EQ(set("{\"che.audio.dump\":true}"), rtc::RtcParameters::kNoHandler);
  // A value of the wrong type keeps the stored one.
  set("{\"che.audio.audioSampleRate\":\"fast\"}");
  // "fast" is a string given to an integer key, so the 48000 from the first set must survive.
  EXPECT_EQ(readInt(c->audio_audioSampleRate.parameter), 48000);
}

TEST_F(ParameterCollectionTest, EngineModeUnderTheChatRoomScenarioIsInteractive) {
  auto* c = collection_;
  set("{\"che.audio.scenario\":1}");
  EXPECT_EQ(trace_.Count("Set audio scenario to: 1"), 1);
  set("{\"che.engine_mode\":{\"mode\":3,\"videoEnabled\":true}}");
  // Mode 3 normally makes the user an audience member, as the table in the next test shows. Under
  // scenario 1 it still selects the live application mode, but audienceMode stays false.
  EXPECT_EQ(c->applicationMode, MediaEngineParameterCollection::kApplicationModeLive);
  EXPECT_FALSE(readBool(c->audienceMode));
  EXPECT_FALSE(c->soloBroadcaster);
  EXPECT_EQ(trace_.Count("Scenario CHATROOM or Simulator mode, only has interactive mode"), 1);
  EXPECT_EQ(trace_.Count("ChatEngineParameterHelper::applyMediaEngineMode: "
                         "{\"mode\":3,\"videoEnabled\":true}"),
            1);
  EXPECT_TRUE(readBool(c->video_standardVP8));
}

TEST_F(ParameterCollectionTest, EngineModeTable) {
  auto* c = collection_;
  struct Case {
    int scenario;
    const char* mode;
    int result;
    int applicationMode;
    bool solo;
    bool audience;
    bool standardVP8;
  };
  // The rows share one collection and build on each other, so their order matters. Modes 1 to 3
  // give application mode 1, mode 4 gives 2 and mode 0 gives 0. The rows answering -22 repeat the
  // state left by the scenario 2 row, which proves that a refused mode changes nothing; a mode
  // that is absent or a string is refused like one out of range.
  const Case cases[] = {
      {-1, "{\"mode\":0}", 0, 0, false, false, false},
      {-1, "{\"mode\":1}", 0, 1, false, false, true},
      {-1, "{\"mode\":2}", 0, 1, true, false, true},
      {-1, "{\"mode\":3}", 0, 1, false, true, true},
      {-1, "{\"mode\":4}", 0, 2, false, true, false},  // audience as the mode 3 left it
      {2, "{\"mode\":2}", 0, 1, false, false, true},   // scenario 2: the only broadcaster is one of many
      {-1, "{\"mode\":6}", -22, 1, false, false, true},  // out of range: nothing changes
      {-1, "{\"mode\":-1}", -22, 1, false, false, true},
      {-1, "{\"videoEnabled\":true}", -22, 1, false, false, true},
      {-1, "{\"mode\":\"1\"}", -22, 1, false, false, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.mode);
    // The scenario is stored directly because applyMediaEngineMode reads it at the moment of the
    // call; it has to be in place first.
    MediaEngineParameterCollection::storeInt(c->audio_scenario.parameter, k.scenario);
    JsonNode mode(k.mode);
    EXPECT_EQ(c->applyMediaEngineMode(mode.item()), k.result);
    EXPECT_EQ(c->applicationMode, k.applicationMode);
    EXPECT_EQ(c->soloBroadcaster, k.solo);
    EXPECT_EQ(readBool(c->audienceMode), k.audience);
    EXPECT_EQ(readBool(c->video_standardVP8), k.standardVP8);
  }
  EXPECT_EQ(c->applyMediaEngineMode(nullptr), -22);

  // Scenario 4 stores the bypass switch, even for a mode out of range.
  MediaEngineParameterCollection::storeInt(c->audio_scenario.parameter, 4);
  // The switch follows the requested mode, not the result: mode 9 is refused yet turns the bypass
  // on, and mode 1 turns it off again.
  EXPECT_EQ(c->applyMediaEngineMode(JsonNode("{\"mode\":9}").item()), -22);
  EXPECT_TRUE(readBool(c->audio_bypass_apm));
  EXPECT_EQ(c->applyMediaEngineMode(JsonNode("{\"mode\":1}").item()), 0);
  EXPECT_FALSE(readBool(c->audio_bypass_apm));
  // On a simulator scenario 4 still stores the switch, from the mode the simulator left.
  MediaEngineParameterCollection::storeBool(c->android_simulator, true);
  EXPECT_EQ(c->applyMediaEngineMode(JsonNode("{\"mode\":0}").item()), 0);
  EXPECT_TRUE(readBool(c->audio_bypass_apm));
  // The simulator makes mode 3 interactive, so the bypass goes off as it did for mode 1, and
  // audienceMode stays false.
  EXPECT_EQ(c->applyMediaEngineMode(JsonNode("{\"mode\":3}").item()), 0);
  EXPECT_FALSE(readBool(c->audio_bypass_apm));
  EXPECT_FALSE(readBool(c->audienceMode));
  // The simulator flag and scenario 4 are both undone so that they cannot influence the mode 5
  // check.
  MediaEngineParameterCollection::storeBool(c->android_simulator, false);

  // Unified communication.
  MediaEngineParameterCollection::storeInt(c->audio_scenario.parameter, -1);
  EXPECT_EQ(c->applyMediaEngineMode(JsonNode("{\"mode\":5}").item()), 0);
  EXPECT_EQ(readInt(c->hardware_encoding), 0);
  EXPECT_EQ(readInt(c->hardware_decoding), 0);
  EXPECT_FALSE(readBool(c->video_keep_prerotation));
  EXPECT_TRUE(readBool(c->audio_live_for_comm));
  EXPECT_TRUE(readBool(c->enable_unified_comm));
}

TEST_F(ParameterCollectionTest, EngineModeReachesTheWrapperThenTheVideoEngine) {
  attachChatEngine();
  auto* c = collection_;
  fakeEngines().calls.clear();
  // A first mode is applied before video exists and before the call starts; the calls it causes
  // are cleared below, leaving only those of the second mode to compare.
  EXPECT_EQ(c->applyMediaEngineMode(JsonNode("{\"mode\":1,\"videoEnabled\":true}").item()), 0);
  ASSERT_EQ(chatEngine_->initVideo(), 0);
  // In a call the wrapper's role change runs the application-mode logic again.
  ASSERT_EQ(chatEngine_->startCall(), 0);
  // Earlier steps may already have logged this text, so the test compares the growth and not the
  // total.
  const int before = trace_.Count("Set Application Mode in RTC Engine to No.");
  fakeEngines().calls.clear();
  // The fake video engine answers 4, and applyMediaEngineMode must hand that same value back to
  // its caller.
  fakeEngines().clientRoleResult = 4;
  // Here "videoEnabled" is the number 1, not a JSON boolean, and so counts as off: the recorded
  // call says "novideo".
  EXPECT_EQ(c->applyMediaEngineMode(JsonNode("{\"mode\":3,\"videoEnabled\":1}").item()), 4);
  EXPECT_EQ(fakeEngines().calls, (std::vector<std::string>{"video.role 3 novideo"}));
  EXPECT_EQ(trace_.Count("Set Application Mode in RTC Engine to No. 6"), 1);
  EXPECT_EQ(trace_.Count("Set Application Mode in RTC Engine to No."), before + 1);
}

TEST_F(ParameterCollectionTest, HardwareCodingIsWantedOnlyLive) {
  auto* c = collection_;
  // Both switches are on, yet the answer is false while the application mode is still 0: a switch
  // counts only in live mode.
  MediaEngineParameterCollection::storeInt(c->hardware_encoding, 1);
  MediaEngineParameterCollection::storeInt(c->hardware_decoding, 1);
  EXPECT_FALSE(c->isHardwareEncodeWanted());
  EXPECT_FALSE(c->isHardwareDecodeWanted());
  c->applicationMode = MediaEngineParameterCollection::kApplicationModeLive;
  EXPECT_TRUE(c->isHardwareEncodeWanted());
  EXPECT_TRUE(c->isHardwareDecodeWanted());
  // A reported encoder fault overrules the encoding switch even in live mode.
  MediaEngineParameterCollection::storeBool(c->audio_faultHwEncoder, true);
  EXPECT_FALSE(c->isHardwareEncodeWanted());
  // A negative switch value does not count as on.
  MediaEngineParameterCollection::storeInt(c->hardware_decoding, -1);
  EXPECT_FALSE(c->isHardwareDecodeWanted());
}

TEST_F(ParameterCollectionTest, CodecQualityAndProfile) {
  auto* c = collection_;
  // "fullBitrate" is absent, so the whole object is refused and even the valid "fullband" is not
  // stored.
  EXPECT_EQ(c->applyCodecQuality(JsonNode("{\"fullband\":true,\"stereo\":true}").item()), -22);
  EXPECT_FALSE(readBool(c->audio_fullband_codec));
  // With the three fields present the object is accepted. "stereo" is the number 1, not a boolean,
  // so it is taken as false.
  EXPECT_EQ(c->applyCodecQuality(
                JsonNode("{\"fullband\":true,\"stereo\":1,\"fullBitrate\":false}").item()),
            0);
  EXPECT_TRUE(readBool(c->audio_fullband_codec));
  EXPECT_FALSE(readBool(c->audio_stereo_codec));

  // Profile: stored silently, so the config and scenario handlers do not log.
  set("{\"che.audio.profile\":{\"config\":5,\"scenario\":3}}");
  EXPECT_EQ(readInt(c->audio_config.parameter), 5);
  EXPECT_EQ(readInt(c->audio_scenario.parameter), 3);
  // The quality object above left stereo off; config 5 of the profile has turned it on.
  EXPECT_TRUE(readBool(c->audio_stereo_codec));
  EXPECT_EQ(trace_.Count("Set audio profile to: (config = 5, scenario = 3)"), 1);
  EXPECT_EQ(trace_.Count("Set audio config to"), 0);
  EXPECT_EQ(trace_.Count("Set audio scenario to"), 0);
  EXPECT_EQ(c->applyAudioProfile(JsonNode("{\"config\":1}").item()), -22);

  // While the wrapper's call runs both refuse and store nothing.
  attachChatEngine();
  // The refusal depends on a running call, so attaching the engine is not enough. The objects
  // below have their required fields, so -1 comes from the call and not from the argument check,
  // and their values differ from the stored ones so that a store would show.
  ASSERT_EQ(chatEngine_->startCall(), 0);
  EXPECT_EQ(c->applyCodecQuality(
                JsonNode("{\"fullband\":false,\"stereo\":false,\"fullBitrate\":true}").item()),
            -1);
  EXPECT_TRUE(readBool(c->audio_fullband_codec));
  EXPECT_EQ(c->applyAudioProfile(JsonNode("{\"config\":1,\"scenario\":1}").item()), -1);
  EXPECT_EQ(readInt(c->audio_config.parameter), 5);
}

TEST_F(ParameterCollectionTest, ConfigAndProcessingSwitches) {
  auto* c = collection_;
  set("{\"che.audio.config\":3}");
  EXPECT_EQ(trace_.Count("Set audio config to: 3"), 1);
  EXPECT_TRUE(readBool(c->audio_stereo_codec));

  // Without a wrapper the switch still marks the override.
  set("{\"che.audio.enable.aec\":false}");
  EXPECT_TRUE(readBool(c->audio_override_apm));
  // From here the switches have an audio engine to act on, and applying them is what writes the
  // traces counted below.
  attachChatEngine();
  set("{\"che.audio.agcOn\":false,\"che.audio.enable.ns\":true}");
  // Two keys in one set are applied one after the other, with a trace for each: after agcOn the
  // line still says ns 0, after enable.ns it says ns 1. The aec 0 comes from the set made before
  // the engine was attached.
  EXPECT_EQ(trace_.Count("APM is overrided, aec 0, ns 0, agc 0"), 1);
  EXPECT_EQ(trace_.Count("APM is overrided, aec 0, ns 1, agc 0"), 1);
  set("{\"che.audio.do.setmode\":true}");
  EXPECT_EQ(trace_.Count("do.setmode is not supported on current platform"), 1);
}

// A set answers what the key's handler answered, for trigger and observer keys alike.
TEST_F(ParameterCollectionTest, SetAnswersTheHandlersResult) {
  struct Case {
    const char* json;
    int result;
  } cases[] = {
      {"{\"che.engine_mode\":{}}", kChatEngineInvalidArgument},  // no "mode"
      {"{\"che.engine_mode\":{\"mode\":0}}", kChatEngineOk},
      {"{\"che.audio.codec.hq\":{\"fullband\":true}}", kChatEngineInvalidArgument},
      {"{\"che.audio.enable.aec\":false}", kChatEngineFailed},  // no audio engine to switch
  };
  // These rows run without a chat engine, which is why the echo canceller switch fails; the same
  // set succeeds once one is attached.
  for (const Case& c : cases) EXPECT_EQ(set(c.json), c.result) << c.json;
  attachChatEngine();
  EXPECT_EQ(set("{\"che.audio.enable.aec\":false}"), kChatEngineOk);
}

// A trigger set while nobody listens is delivered once, when a handler connects with notifyNow.
TEST_F(ParameterCollectionTest, PendingTriggerIsDeliveredOnce) {
  auto* c = collection_;
  EXPECT_EQ(set("{\"che.audio.restart\":true}"), 0);
  // Declared outside the holder's block, so deliveries can still be counted after the holder is
  // gone.
  std::vector<bool> seen;
  {
    ParameterSlotHolder holder;
    EXPECT_TRUE(c->audio_restart.connect(
        &holder, [&seen](const bool& v) { seen.push_back(v); return 0; }, nullptr, true));
    EXPECT_EQ(seen, std::vector<bool>{true});
    // The pending value was used up by the first connect, so this one delivers nothing. The set
    // that follows adds a single entry, which shows that the two connects do not leave two
    // handlers listening.
    c->audio_restart.connect(
        &holder, [&seen](const bool& v) { seen.push_back(v); return 0; }, nullptr, true);
    EXPECT_EQ(seen.size(), 1u);
    set("{\"che.audio.restart\":false}");
    EXPECT_EQ(seen, (std::vector<bool>{true, false}));
  }
  // The holder's end disconnected it.
  set("{\"che.audio.restart\":true}");
  EXPECT_EQ(seen.size(), 2u);
}

TEST_F(ParameterCollectionTest, FilterAndGetterSlots) {
  auto* c = collection_;
  // The holder ends with the test body, before TearDown releases the collection, so it disconnects
  // while the slots still exist.
  ParameterSlotHolder holder;
  std::vector<int> seen;
  ASSERT_TRUE(c->video_live_default_min_delay.connect(
      &holder,
      [&seen](const int& v) {
        // The value is recorded before it is judged, so seen also holds values that the filter
        // turns down.
        seen.push_back(v);
        return v >= 200 && v <= 10000 ? 0 : -1;
      },
      [](int& v) { v = 321; return 0; }, false));
  set("{\"che.video.live.default_min_delay\":150}");
  EXPECT_EQ(seen, std::vector<int>{150});
  // The filter answered -1 for 150, which is below 200, so the parameter does not take it; 300
  // lies in range and is stored.
  EXPECT_EQ(readInt(c->video_live_default_min_delay.parameter), 200);
  set("{\"che.video.live.default_min_delay\":300}");
  EXPECT_EQ(readInt(c->video_live_default_min_delay.parameter), 300);
  // A get asks the getter first.
  JsonWrapper answer;
  configEngine_->onGetParameters("[\"che.video.live.default_min_delay\"]", answer);
  // The stored value is 300, so 321 can only have come from the getter.
  EXPECT_EQ(cJSON_GetObjectItem(answer.node(), "che.video.live.default_min_delay")->valueint, 321);
}

// Strings are read on media threads while the RTC thread sets them: the reader holds a copy
// that the set cannot free.
TEST_F(ParameterCollectionTest, StringReadsAreCopiesSafeAgainstConcurrentSets) {
  auto* c = collection_;
  config::IParameter* name = c->audio_codec_name.parameter;
  std::atomic<bool> stop{false};
  std::thread setter([&] {
    const std::string a(100, 'a');
    const std::string b(300, 'b');
    // Odd rounds write 100 letters and even rounds 300, so the length changes with each set and a
    // read that mixed two values would be noticed. The loop ends after 20000 rounds or when the
    // reader raises stop.
    for (int i = 0; !stop && i < 20000; ++i) {
      config::AnyValue v;
      v.setString((i & 1) ? a.c_str() : b.c_str());
      name->setValue(v, true);
    }
  });
  int reads = 0;
  for (; reads < 20000; ++reads) {
    std::string copy;
    ASSERT_TRUE(MediaEngineParameterCollection::readString(name, copy));
    // "PESK" is what the key holds until the setter's first write; after that only the two whole
    // strings are valid.
    ASSERT_TRUE(copy == "PESK" || copy == std::string(100, 'a') || copy == std::string(300, 'b'));
  }
  stop = true;
  // The thread uses stop and name by reference, so it must finish before they go out of scope.
  setter.join();
}

TEST_F(ParameterCollectionTest, ReleaseLeavesNoKeyBehind) {
  attachChatEngine();
  // Released by hand in the same order as TearDown, with both pointers cleared so that TearDown
  // does not free them again.
  delete chatEngine_;
  chatEngine_ = nullptr;
  collection_->release();
  collection_ = nullptr;
#define CHECK_GONE(member, key, kind, type, def) \
  EXPECT_EQ(configEngine_->getParameter(key), nullptr) << key;
  CHE_AUDIO_KEYS(CHECK_GONE)
  CHE_VIDEO_KEYS(CHECK_GONE)
  CHE_MODE_KEYS(CHECK_GONE)
  CHE_AUDIO_DEVICE_KEYS(CHECK_GONE)
#undef CHECK_GONE
  EXPECT_EQ(set("{\"che.audio.mute_me\":true}"), rtc::RtcParameters::kNoHandler);
  // A new collection can register them again.
  collection_ = createParameterCollection(configEngine_.get());
  // The new collection is kept in collection_, so TearDown releases it; one key is enough to show
  // that registering works again.
  EXPECT_NE(configEngine_->getParameter("che.engine_mode"), nullptr);
}

// A key someone else registered first leaves a null entry that every reader skips.
TEST(ParameterCollection, RefusedKeyLeavesANullEntry) {
  // Made without the fixture because the foreign parameter has to be registered before the
  // collection exists.
  std::unique_ptr<rtc::RtcParameters> engine(rtc::createConfigEngine());
  config::IParameter* first =
      engine->createParameter("che.audio.config", config::AnyValue::TYPE_INT,
                              config::IConfigEngine::PARAMETER_PLAIN);
  ASSERT_NE(first, nullptr);
  MediaEngineParameterCollection* c = createParameterCollection(engine.get());
  EXPECT_EQ(c->audio_config.parameter, nullptr);
  EXPECT_FALSE(c->audio_config.connect(nullptr, [](const int&) { return 0; }, nullptr, true));
  // A value that no read would produce by accident: a failed read must leave the caller's variable
  // at 9.
  int v = 9;
  EXPECT_FALSE(MediaEngineParameterCollection::readInt(c->audio_config.parameter, v));
  // The profile is still accepted: the null config entry is passed over without an error.
  EXPECT_EQ(c->applyAudioProfile(JsonNode("{\"config\":3,\"scenario\":1}").item()), 0);
  EXPECT_EQ(v, 9);
  releaseParameterCollection(c);
  // The first owner's parameter stays.
  EXPECT_EQ(engine->getParameter("che.audio.config"), first);
  // Whoever created the parameter releases it, and does so before the configuration engine is
  // destroyed at the end of the test.
  first->release();
}

}  // namespace
}  // namespace media
}  // namespace tavro
