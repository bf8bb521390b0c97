#include "modules/video_coding/main/source/vcm_parameters.h"

#include "chat_engine/audio_engine.h"
#include "chat_engine/media_engine_context.h"
#include "chat_engine/media_engine_parameter_collection.h"

namespace TavroRTC {
namespace vcm {
namespace {

using tavro::media::MediaEngineParameterCollection;

MediaEngineParameterCollection* Parameters(const Config* config) {
  if (config == nullptr || config->context() == nullptr) return nullptr;
  return config->context()->parameters;
}

}  // namespace

bool RecordingMode(const Config* config) {
  MediaEngineParameterCollection* parameters = Parameters(config);
  bool recording = false;
  if (parameters != nullptr) {
    MediaEngineParameterCollection::readBool(
        MediaEngineParameterCollection::parameterOf(parameters->video_recording), recording);
  }
  return recording;
}

int EngineModeClass(const Config* config) {
  MediaEngineParameterCollection* parameters = Parameters(config);
  return parameters != nullptr ? parameters->applicationMode.load() : 0;
}

int32_t KeyFrameIntervalSetting(const Config* config) {
  MediaEngineParameterCollection* parameters = Parameters(config);
  int interval = 0;
  if (parameters != nullptr &&
      !MediaEngineParameterCollection::readInt(
          MediaEngineParameterCollection::parameterOf(parameters->video_keyFrameInterval),
          interval)) {
    interval = 0;
  }
  return interval;
}

bool HardwareEncodeWanted(const Config* config) {
  MediaEngineParameterCollection* parameters = Parameters(config);
  return parameters != nullptr && parameters->isHardwareEncodeWanted();
}

bool HardwareDecodeWanted(const Config* config) {
  MediaEngineParameterCollection* parameters = Parameters(config);
  return parameters != nullptr && parameters->isHardwareDecodeWanted();
}

}  // namespace vcm
}  // namespace TavroRTC
