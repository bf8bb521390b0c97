// The media engine's "che.*" parameters (che_parameter_keys.h): the collection registers all
// 205 keys on the RTC layer's configuration engine with their type, kind and default, keeps the
// parameters as public entries named after their keys ("che.audio.mute_me" -> audio_mute_me),
// binds its own eleven handlers, and owns the application mode that "che.engine_mode" sets.
//
// An entry is a ParameterObserverSlot<T> (observer and trigger keys), a ParameterFilterSlot<int>
// (filter keys) or the bare IParameter* (plain keys); its parameter is null when the
// configuration engine refused the key (taken, or an unknown type), and every reader skips it.
//
// Threads: no thread and no lock of its own. Handlers run on the thread that sets the key (the
// RTC layer's worker for setParameters). The media threads read values through the read
// helpers below: numbers and booleans by getValue, strings and JSON as copies taken under the
// parameter's own lock, so that a set on the RTC thread never frees what a reader holds.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "IConfigEngine.h"
#include "IParameterCollection.h"
#include "chat_engine/che_parameter_keys.h"
#include "chat_engine/parameter_slots.h"

namespace tavro {
namespace media {

class IChatEngine;

namespace che_entry {
template <typename T>
using Plain = config::IParameter*;
template <typename T>
using Observer = ParameterObserverSlot<T>;
template <typename T>
using Trigger = ParameterObserverSlot<T>;
template <typename T>
using Filter = ParameterFilterSlot<T>;
using Bool = bool;
using Int = int;
using UInt = unsigned int;
using Double = double;
using String = const char*;
using Json = const void*;
}  // namespace che_entry

class MediaEngineParameterCollection : public IParameterCollection, public ParameterSlotHolder {
 public:
  // Application modes.
  enum : int {
    kApplicationModeCommunication = 0,
    kApplicationModeLive = 1,  // APPLICATION_MODE_LIVE
    kApplicationModeThird = 2,
  };
  static constexpr int kKeyCount = 205;

  // Only createParameterCollection makes one, over a non-null engine.
  explicit MediaEngineParameterCollection(config::IConfigEngine* engine);
  void release() override;

  // Handlers of "che.engine_mode", "che.audio.codec.hq" and "che.audio.profile" (value: the
  // key's cJSON tree, may be null); 0, -22 for a missing or ill-typed member or a mode out of
  // range, -1 when the wrapper is missing or its call runs.
  int applyMediaEngineMode(const void* json);
  int applyCodecQuality(const void* json);
  int applyAudioProfile(const void* json);
  bool isHardwareEncodeWanted();
  bool isHardwareDecodeWanted();

  // Reads of an entry's value from any thread; false (out unchanged) for a null parameter or a
  // value of another type.
  static bool readBool(config::IParameter* parameter, bool& out);
  static bool readInt(config::IParameter* parameter, int& out);
  static bool readDouble(config::IParameter* parameter, double& out);
  // Copies that a concurrent set cannot free.
  static bool readString(config::IParameter* parameter, std::string& out);
  static bool readJsonText(config::IParameter* parameter, std::string& out);
  template <typename Entry>
  static config::IParameter* parameterOf(const Entry& entry) {
    return entry.parameter;
  }
  static config::IParameter* parameterOf(config::IParameter* parameter) { return parameter; }
  // "Readable and true": the collection exists, the entry's parameter reads, and it is true.
  template <typename Entry>
  static bool isSet(MediaEngineParameterCollection* collection,
                    Entry MediaEngineParameterCollection::*entry) {
    bool value = false;
    return collection != nullptr && readBool(parameterOf(collection->*entry), value) && value;
  }
  // Stores silently: no handler or observer of the key runs.
  static bool storeBool(config::IParameter* parameter, bool value);
  static bool storeInt(config::IParameter* parameter, int value);

  // Set by the chat-engine object made over this collection, cleared at its end; the handlers
  // reach the wrapper and the video engine through it.
  IChatEngine* chatEngine = nullptr;

#define CHE_DECLARE_ENTRY(member, key, kind, type, def) che_entry::kind<che_entry::type> member{};
  CHE_AUDIO_KEYS_TO_SERVER_MODE(CHE_DECLARE_ENTRY)
  // The audio application mode number (0..7), set and read by the audio engine wrapper.
  int audioApplicationMode = 0;
  CHE_AUDIO_KEYS_CONFIG_SCENARIO(CHE_DECLARE_ENTRY)
  // Send-codec choice flags.
  bool codecSpecified = false;
  bool codecOverride = false;
  CHE_AUDIO_KEYS_REST(CHE_DECLARE_ENTRY)
  CHE_VIDEO_KEYS(CHE_DECLARE_ENTRY)
  // Read directly by the video engine, the wrapper, the mixer and audio processing.
  std::atomic<int> applicationMode{kApplicationModeCommunication};
  CHE_MODE_KEYS_SMOOTH(CHE_DECLARE_ENTRY)
  // True only while the engine mode is 2 (the only broadcaster of a live channel).
  std::atomic<bool> soloBroadcaster{false};
  CHE_MODE_KEYS_REST(CHE_DECLARE_ENTRY)
  CHE_AUDIO_DEVICE_KEYS(CHE_DECLARE_ENTRY)
#undef CHE_DECLARE_ENTRY
  // The near-end pitch smoother that the wrapper's processing set-up applies.
  bool pitchSmoother = false;
  // Large-group calls are never made by this system; the streaming module reads the flag.
  bool largeGroupCall = false;
  // "che.audio.audioSampleRate" holds a rate somebody set (the host through the configuration,
  // or the engine's own silent store), not only its registered default: the external device
  // runs at 48000 Hz while it is unset, even though the key reads 16000 then.
  std::atomic<bool> audioSampleRateSet{false};

 private:
  // Releases every parameter (reverse registration order) after disconnecting its handlers.
  ~MediaEngineParameterCollection() override;
  void registerKeys(config::IConfigEngine* engine);
  void connectOwnHandlers();
  int switchAudioProcessing(int component, bool enable);
  bool wrapperCalling();

  // The parameters in registration order, released in reverse order.
  std::vector<config::IParameter*> registered_;
};

}  // namespace media
}  // namespace tavro
