// What the video engine's local-side files (capture, send road, send codec) share: the source
// names and the parameter reads and writes they make. Internal to the video engine library.
#pragma once

#include <string>

#include "chat_engine/media_engine_parameter_collection.h"

namespace tavro {
namespace media {
namespace local_side {

constexpr char kSendNotInit[] = "%s: VideoEngine haven't init";
constexpr char kCapInvalid[] = "TavroCapInvalid";
constexpr char kCapExternal[] = "TavroCapExternalDevice";
constexpr char kCapExternalPush[] = "TavroCapExternalPushDevice";
constexpr char kCapScreen[] = "TavroCapScreenShare";
constexpr char kCapWindow[] = "TavroCapWindowShare";

// The value of a boolean key, fallback without a collection or an entry.
template <typename Entry>
bool sendReadBool(MediaEngineParameterCollection* p, const Entry& entry, bool fallback) {
  bool value = fallback;
  if (p) MediaEngineParameterCollection::readBool(MediaEngineParameterCollection::parameterOf(entry), value);
  return value;
}

// Writes a text key (its handler is told).
template <typename Entry>
void sendWriteString(MediaEngineParameterCollection* p, const Entry& entry, const std::string& value) {
  if (!p) return;
  if (config::IParameter* parameter = MediaEngineParameterCollection::parameterOf(entry)) {
    config::AnyValue any;
    any.setString(value.c_str());
    parameter->setValue(any, false);
  }
}

// Writes a boolean key (its handler is told).
template <typename Entry>
void sendWriteBool(MediaEngineParameterCollection* p, const Entry& entry, bool value) {
  if (!p) return;
  if (config::IParameter* parameter = MediaEngineParameterCollection::parameterOf(entry)) {
    config::AnyValue any;
    any.setBool(value);
    parameter->setValue(any, false);
  }
}

}  // namespace local_side
}  // namespace media
}  // namespace tavro
