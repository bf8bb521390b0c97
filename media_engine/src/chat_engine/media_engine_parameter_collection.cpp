/*
 * Creates the engine's configuration parameters from key tables, gives them defaults and attaches
 * handlers that turn a set value into engine changes. Simple handlers store or trace; the JSON
 * ones check their members, refuse bad input and then write several other parameters. Those
 * follow-up writes are silent, so handlers do not set each other off. Mode changes end in the
 * audio engine wrapper and the video engine, reached through chatEngine, which may be null. The
 * helpers at the end treat a null parameter or a value of the wrong type as a failed read.
 */
#include "chat_engine/media_engine_parameter_collection.h"

#include <cjson/cJSON.h>

#include <vector>

#include "IChatEngine.h"
#include "chat_engine/audio_engine_wrapper.h"
#include "chat_engine/json_node.h"
#include "chat_engine/video_engine.h"
#include "chat_engine_result.h"
#include "system_wrappers/interface/trace.h"

namespace tavro {
namespace media {

namespace {

using config::AnyValue;
using config::IConfigEngine;
using TavroRTC::Trace;

// Defaults of the key table.
struct NoDefault {};
// Differs from NoDefault: the parameter does receive a value, a null JSON, where NoDefault leaves
// it without one.
struct JsonNull {};
constexpr NoDefault NONE{};
constexpr JsonNull null{};

// CHE_REGISTER builds these names by pasting the key table's type word onto kType, so a rename
// here must be matched in the tables.
constexpr AnyValue::Type kTypeBool = AnyValue::TYPE_BOOL;
constexpr AnyValue::Type kTypeInt = AnyValue::TYPE_INT;
constexpr AnyValue::Type kTypeUInt = AnyValue::TYPE_UINT;
constexpr AnyValue::Type kTypeDouble = AnyValue::TYPE_DOUBLE;
constexpr AnyValue::Type kTypeString = AnyValue::TYPE_STRING;
constexpr AnyValue::Type kTypeJson = AnyValue::TYPE_JSON;

// Pasted together in the same way, from kKind and the table's kind word.
constexpr IConfigEngine::PARAMETER_TYPE kKindPlain = IConfigEngine::PARAMETER_PLAIN;
constexpr IConfigEngine::PARAMETER_TYPE kKindObserver = IConfigEngine::PARAMETER_EXTERNAL_OBSERVER;
constexpr IConfigEngine::PARAMETER_TYPE kKindTrigger =
    IConfigEngine::PARAMETER_TRIGGER_EXTERNAL_OBSERVER;
constexpr IConfigEngine::PARAMETER_TYPE kKindFilter = IConfigEngine::PARAMETER_EXTERNAL_FILTER;

bool makeDefault(AnyValue&, AnyValue::Type, NoDefault) { return false; }
bool makeDefault(AnyValue& out, AnyValue::Type, JsonNull) {
  out.setJson(nullptr);
  return true;
}
bool makeDefault(AnyValue& out, AnyValue::Type, const char* text) {
  out.setString(text);
  return true;
}
bool makeDefault(AnyValue& out, AnyValue::Type, bool value) {
  out.setBool(value);
  return true;
}
// A whole number in the table takes the form its key declares. A default of 1 on a double key is
// stored as 1.0; stored as an int, readDouble would reject it.
bool makeDefault(AnyValue& out, AnyValue::Type type, int value) {
  if (type == AnyValue::TYPE_UINT) {
    out.setUInt(static_cast<uint32_t>(value));
  } else if (type == AnyValue::TYPE_DOUBLE) {
    out.setDouble(value);
  } else {
    out.setInt(value);
  }
  return true;
}
bool makeDefault(AnyValue& out, AnyValue::Type, double value) {
  out.setDouble(value);
  return true;
}

// An entry is either a bare parameter pointer or an object with a parameter member. These two
// overloads let one registration macro fill both.
config::IParameter*& parameterSlot(config::IParameter*& entry) { return entry; }
template <typename Slot>
config::IParameter*& parameterSlot(Slot& entry) {
  return entry.parameter;
}

// The parameters in registration order, for the release in reverse order.
using Registered = std::vector<config::IParameter*>;

template <typename Entry, typename Default>
void registerEntry(IConfigEngine* engine, Registered& registered, Entry& entry, const char* key,
                   AnyValue::Type type, IConfigEngine::PARAMETER_TYPE kind, Default def) {
  // When creation fails the entry stays null and is not listed for release; the read and store
  // helpers answer false for it.
  config::IParameter* parameter = engine->createParameter(key, type, kind);
  parameterSlot(entry) = parameter;
  if (!parameter) return;
  registered.push_back(parameter);
  AnyValue value;
  // Silent: nobody is told (and nobody listens yet).
  if (kind != kKindTrigger && makeDefault(value, type, def)) parameter->setValue(value, true);
}

// The node does not own the JSON, so the tree survives the handler. The const_cast is there
// because JsonNode holds a mutable pointer; the handlers here only read through it.
JsonNode viewOf(const void* json) {
  return JsonNode(const_cast<cJSON*>(static_cast<const cJSON*>(json)), false);
}

// Null without a chat engine, and callers have to check for it.
AudioEngineWrapper* wrapperOf(IChatEngine* chatEngine) {
  return chatEngine ? chatEngine->getAudioEngine() : nullptr;
}

const char* trueFalse(bool b) { return b ? "true" : "false"; }

// Engine modes that "che.engine_mode" carries.
enum EngineMode : int {
  kModeCommunication = 0,
  kModeLiveBroadcaster = 1,
  kModeLiveSoloBroadcaster = 2,
  kModeLiveAudience = 3,
  kModeThirdProfile = 4,
  kModeUnifiedCommunication = 5,
};
// Audio scenarios that change the engine mode.
constexpr int kScenarioChatRoom = 1;
constexpr int kScenarioMusic1 = 2;
constexpr int kScenarioMusic2 = 3;
constexpr int kScenarioBypassApm = 4;

}  // namespace

// Keys come first, because the handlers are connected to the entries that registration fills.
MediaEngineParameterCollection::MediaEngineParameterCollection(config::IConfigEngine* engine) {
  registerKeys(engine);
  connectOwnHandlers();
}

// The collection's handlers capture this, so disconnecting comes before the parameters are
// released.
MediaEngineParameterCollection::~MediaEngineParameterCollection() {
  disconnectAll();
  for (auto it = registered_.rbegin(); it != registered_.rend(); ++it) {
    // Handlers that other parties connected go with the parameter: no set can reach them.
    (*it)->disconnectExternalObserver();
    (*it)->disconnectExternalFilter();
    (*it)->release();
  }
  registered_.clear();
}

// The object must have been created with new, and nothing may touch it after this call.
void MediaEngineParameterCollection::release() { delete this; }

void MediaEngineParameterCollection::registerKeys(config::IConfigEngine* engine) {
#define CHE_REGISTER(member, key, kind, type, def) \
  registerEntry(engine, registered_, member, key, kType##type, kKind##kind, def);
  CHE_AUDIO_KEYS(CHE_REGISTER)
  CHE_VIDEO_KEYS(CHE_REGISTER)
  applicationMode = kApplicationModeCommunication;
  soloBroadcaster = false;
  CHE_MODE_KEYS(CHE_REGISTER)
  CHE_AUDIO_DEVICE_KEYS(CHE_REGISTER)
#undef CHE_REGISTER
}

void MediaEngineParameterCollection::connectOwnHandlers() {
  // Only notes that the rate was set; the value stays where readers find it.
  audio_audioSampleRate.connect(
      this,
      [this](const int&) {
        audioSampleRateSet = true;
        return 0;
      },
      nullptr, false);
  // Setting this key is accepted with 0 and has no further effect in this handler.
  audio_set_preferred_audio_device_frequency.connect(
      this, [](const int&) { return 0; }, nullptr, false);
  audio_postpone_setmode.connect(this, [](const bool&) { return 0; }, nullptr, false);
  audio_do_setmode.connect(
      this,
      [](const bool& on) {
        if (on) {
          Trace::Add(TavroRTC::kTraceWarning, TavroRTC::kTraceChatEngine, -1,
                     "do.setmode is not supported on current platform");
        }
        return 0;
      },
      nullptr, true);
  // Echo cancellation, gain control and noise suppression share switchAudioProcessing and differ
  // only in the component they pass.
  audio_enable_aec.connect(
      this,
      [this](const bool& on) {
        return switchAudioProcessing(kAudioProcessingEchoCancellation, on);
      },
      nullptr, false);
  audio_agcOn.connect(
      this,
      [this](const bool& on) { return switchAudioProcessing(kAudioProcessingGainControl, on); },
      nullptr, false);
  audio_enable_ns.connect(
      this,
      [this](const bool& on) {
        return switchAudioProcessing(kAudioProcessingNoiseSuppression, on);
      },
      nullptr, false);
  audio_codec_hq.connect(
      this, [this](const void* const& json) { return applyCodecQuality(json); }, nullptr, true);
  engine_mode.connect(
      this, [this](const void* const& json) { return applyMediaEngineMode(json); }, nullptr,
      true);
  audio_config.connect(
      this,
      [this](const int& config) {
        Trace::Add(TavroRTC::kTraceInfo, TavroRTC::kTraceChatEngine, -1,
                   "Set audio config to: %d", config);
        // Configs 3 and 5 turn stereo on; any other config leaves the flag as it was.
        if (config == 3 || config == 5) storeBool(audio_stereo_codec, true);
        return 0;
      },
      nullptr, false);
  // The handler only traces. The stored scenario counts when applyMediaEngineMode reads it, so a
  // scenario set after the mode does not change that mode.
  audio_scenario.connect(
      this,
      [](const int& scenario) {
        Trace::Add(TavroRTC::kTraceInfo, TavroRTC::kTraceChatEngine, -1,
                   "Set audio scenario to: %d", scenario);
        return 0;
      },
      nullptr, false);
  audio_profile.connect(
      this, [this](const void* const& json) { return applyAudioProfile(json); }, nullptr, true);
}

// False also when there is no chat engine or wrapper yet, so settings can be applied before the
// engine is complete.
bool MediaEngineParameterCollection::wrapperCalling() {
  AudioEngineWrapper* wrapper = wrapperOf(chatEngine);
  return wrapper && wrapper->isCalling();
}

int MediaEngineParameterCollection::switchAudioProcessing(int component, bool enable) {
  // Set before the wrapper is looked up, so the override stays recorded even when the call then
  // fails for want of a wrapper.
  storeBool(audio_override_apm, true);
  AudioEngineWrapper* wrapper = wrapperOf(chatEngine);
  if (!wrapper) return kChatEngineFailed;
  return wrapper->applyApmOverride(static_cast<AudioProcessingComponent>(component), enable);
}

// Everything is checked before the first store, so a refused call changes neither flag. The
// members may be of any type, but only the true literal switches a flag on: a fullband of 1 stores
// false.
int MediaEngineParameterCollection::applyCodecQuality(const void* json) {
  JsonNode value = viewOf(json);
  const cJSON* fullband = value.getMember("fullband");
  const cJSON* stereo = value.getMember("stereo");
  // Required although unused.
  const cJSON* fullBitrate = value.getMember("fullBitrate");
  if (!fullband || !stereo || !fullBitrate) return kChatEngineInvalidArgument;
  // Codec settings are refused during a call.
  if (wrapperCalling()) return kChatEngineFailed;
  storeBool(audio_fullband_codec, cJSON_IsTrue(fullband) != 0);
  storeBool(audio_stereo_codec, cJSON_IsTrue(stereo) != 0);
  return kChatEngineOk;
}

// Both members must be numbers, and the call is refused as a whole if one is missing or a call is
// running. For example, config 3 with scenario 1 stores both and turns stereo on.
int MediaEngineParameterCollection::applyAudioProfile(const void* json) {
  JsonNode value = viewOf(json);
  int config = 0;
  int scenario = 0;
  if (!value.tryGetIntValue("config", config) || !value.tryGetIntValue("scenario", scenario)) {
    return kChatEngineInvalidArgument;
  }
  if (wrapperCalling()) return kChatEngineFailed;
  Trace::Add(TavroRTC::kTraceInfo, TavroRTC::kTraceChatEngine, -1,
             "Set audio profile to: (config = %d, scenario = %d)", config, scenario);
  // Silent: the config and scenario handlers do not run again.
  storeInt(audio_config.parameter, config);
  storeInt(audio_scenario.parameter, scenario);
  // The silent store above skips the config handler, so its stereo rule is repeated here; change
  // the two together.
  if (config == 3 || config == 5) storeBool(audio_stereo_codec, true);
  return kChatEngineOk;
}

// The order of steps matters. The scenario may first rewrite the requested mode, the result then
// sets applicationMode, the hardware checks read that, and the engines are told last, with the
// rewritten mode.
int MediaEngineParameterCollection::applyMediaEngineMode(const void* json) {
  JsonNode value = viewOf(json);
  Trace::Add(TavroRTC::kTraceInfo, TavroRTC::kTraceChatEngine, -1,
             "ChatEngineParameterHelper::applyMediaEngineMode: %s", value.toString(false).c_str());
  int mode = 0;
  if (!value.tryGetIntValue("mode", mode)) return kChatEngineInvalidArgument;

  // Stays -1 when the scenario cannot be read, which matches none of the scenarios below.
  int scenario = -1;
  readInt(audio_scenario.parameter, scenario);
  bool simulator = false;
  readBool(android_simulator, simulator);
  bool modeSet = false;
  if (scenario == kScenarioChatRoom || simulator) {
    // Solo broadcaster and audience both become plain broadcaster. With scenario 1, a request for
    // mode 3 goes on as mode 1, so audienceMode is stored as false further down.
    if (mode == kModeLiveSoloBroadcaster || mode == kModeLiveAudience) {
      mode = kModeLiveBroadcaster;
      Trace::Add(TavroRTC::kTraceInfo, TavroRTC::kTraceAudioDevice, -1,
                 "Scenario CHATROOM or Simulator mode, only has interactive mode");
    }
  } else if (scenario == kScenarioMusic1 || scenario == kScenarioMusic2) {
    // Here only the solo broadcaster is rewritten, from 2 to 1; an audience request keeps mode 3.
    if (mode == kModeLiveSoloBroadcaster) {
      mode = kModeLiveBroadcaster;
      applicationMode = kApplicationModeLive;
      // The rewritten mode is known to be in range and applicationMode is already set, so the next
      // block can be skipped.
      modeSet = true;
    }
  }
  // The simulator flag does not stand in for the scenario: scenario 4 still sets the bypass,
  // from the mode as the simulator left it.
  if (scenario == kScenarioBypassApm) storeBool(audio_bypass_apm, mode != kModeLiveBroadcaster);

  if (!modeSet) {
    if (mode < kModeCommunication || mode > kModeUnifiedCommunication) {
      return kChatEngineInvalidArgument;
    }
    // Mode 0 maps to communication and 4 to the third profile; 1, 2, 3 and 5 all count as live.
    applicationMode = mode == kModeCommunication ? kApplicationModeCommunication
                      : mode == kModeThirdProfile ? kApplicationModeThird
                                                  : kApplicationModeLive;
  }

  // Both checks answer false outside live mode, so they have to follow the assignment of
  // applicationMode. Their results are only traced here.
  const bool encode = isHardwareEncodeWanted();
  const bool decode = isHardwareDecodeWanted();
  Trace::Add(TavroRTC::kTraceInfo, TavroRTC::kTraceChatEngine, -1,
             "applyMediaEngineMode(): Hardware encoding %s Hardware decoding %s",
             trueFalse(encode), trueFalse(decode));

  switch (mode) {
    case kModeCommunication:
    case kModeThirdProfile:
      storeBool(video_standardVP8, false);
      break;
    default:
      // Reached by modes 1, 2, 3 and 5, since the range check has turned away everything outside
      // 0..5.
      storeBool(video_standardVP8, true);
      storeInt(video_videoCodecIndex, 1);
      applicationMode = kApplicationModeLive;
      // Mode 2 sets soloBroadcaster and mode 3 sets audienceMode; modes 1 and 5 clear both.
      soloBroadcaster = mode == kModeLiveSoloBroadcaster;
      storeBool(audienceMode, mode == kModeLiveAudience);
      if (mode == kModeUnifiedCommunication) {
        // With 0 stored, the two hardware checks answer false from now on, because they ask for
        // exactly 1. The trace above still shows the values from before.
        storeInt(hardware_encoding, 0);
        storeInt(hardware_decoding, 0);
        storeBool(video_keep_prerotation, false);
        storeBool(audio_live_for_comm, true);
        storeBool(enable_unified_comm, true);
      }
      break;
  }

  // Without a wrapper or video engine the mode still succeeds: the parameters stay stored for
  // later readers.
  int result = kChatEngineOk;
  if (AudioEngineWrapper* wrapper = wrapperOf(chatEngine)) {
    result = wrapper->switchMediaEngineMode(mode);
  }
  if (VideoEngine* video = chatEngine ? chatEngine->getVideoEngine() : nullptr) {
    // A missing videoEnabled counts as false, as cJSON_IsTrue accepts a null item.
    bool videoEnabled = cJSON_IsTrue(value.getMember("videoEnabled")) != 0;
    result = video->setClientRole(mode, videoEnabled);
  }
  return result;
}

// True only in live mode, with the encoder not marked faulty and hardware_encoding equal to 1. An
// unreadable fault flag does not block it, while an unreadable hardware_encoding does. The device
// type is read for the trace alone.
bool MediaEngineParameterCollection::isHardwareEncodeWanted() {
  if (applicationMode != kApplicationModeLive) return false;
  int deviceType = 0;
  readInt(audio_magicId, deviceType);
  Trace::Add(TavroRTC::kTraceInfo, TavroRTC::kTraceChatEngine, -1, "Device type: %d",
             deviceType);
  bool faulty = false;
  if (readBool(audio_faultHwEncoder, faulty) && faulty) return false;
  int wanted = -1;
  return readInt(hardware_encoding, wanted) && wanted == 1;
}

// The same test as for encoding, but without a fault flag.
bool MediaEngineParameterCollection::isHardwareDecodeWanted() {
  if (applicationMode != kApplicationModeLive) return false;
  int wanted = -1;
  return readInt(hardware_decoding, wanted) && wanted == 1;
}

// On failure out is left alone, so callers preset it with their fallback. The other typed readers
// below keep the same rule.
bool MediaEngineParameterCollection::readBool(config::IParameter* parameter, bool& out) {
  AnyValue value;
  if (!parameter || !parameter->getValue(value) || value.type != AnyValue::TYPE_BOOL) return false;
  out = value.value.boolValue;
  return true;
}

bool MediaEngineParameterCollection::readInt(config::IParameter* parameter, int& out) {
  AnyValue value;
  if (!parameter || !parameter->getValue(value)) return false;
  if (value.type == AnyValue::TYPE_INT) {
    out = value.value.intValue;
  } else if (value.type == AnyValue::TYPE_UINT) {
    // An unsigned value above 2147483647 turns negative: 4294967295 reads as -1.
    out = static_cast<int>(value.value.uintValue);
  } else {
    return false;
  }
  return true;
}

// No conversion from integers: a parameter holding an int fails here.
bool MediaEngineParameterCollection::readDouble(config::IParameter* parameter, double& out) {
  AnyValue value;
  if (!parameter || !parameter->getValue(value) || value.type != AnyValue::TYPE_DOUBLE) {
    return false;
  }
  out = value.value.doubleValue;
  return true;
}

// Copies the text into the caller's string, so no pointer into the parameter is kept.
bool MediaEngineParameterCollection::readString(config::IParameter* parameter, std::string& out) {
  return parameter && parameter->copyString(out);
}

bool MediaEngineParameterCollection::readJsonText(config::IParameter* parameter,
                                                  std::string& out) {
  return parameter && parameter->copyJsonText(out);
}

// The true argument makes the store silent. Handlers of the target do not run, so a caller that
// needs their effect must produce it itself, as applyAudioProfile does for stereo.
bool MediaEngineParameterCollection::storeBool(config::IParameter* parameter, bool value) {
  if (!parameter) return false;
  AnyValue v;
  v.setBool(value);
  return parameter->setValue(v, true);
}

// Hands over a signed int whatever type the key was registered with, and is silent like storeBool.
bool MediaEngineParameterCollection::storeInt(config::IParameter* parameter, int value) {
  if (!parameter) return false;
  AnyValue v;
  v.setInt(value);
  return parameter->setValue(v, true);
}

}  // namespace media
}  // namespace tavro
