/*
 * Answers questions about engine settings by looking them up in the parameter collection reached
 * through a Config's context. Parameters() yields null when a link of that chain is missing, and
 * the readers then fall back to a failed read, false or 0. The H.264 encoders get their settings
 * through an adapter object that keeps just the Config pointer and looks a value up on each call,
 * so a changed parameter shows at the next read.
 */
#include "modules/video_coding/main/source/vcm_parameters.h"

#include "chat_engine/audio_engine.h"
#include "chat_engine/media_engine_context.h"
#include "chat_engine/media_engine_parameter_collection.h"
#include "modules/video_coding/codecs/avcodec/src/av_encoder.h"
#include "modules/video_coding/main/interface/video_coding_defines.h"

namespace TavroRTC {
namespace vcm {
namespace {

using tavro::media::MediaEngineParameterCollection;

// The result is borrowed and can be null even when there is a context, so callers test it before
// use.
MediaEngineParameterCollection* Parameters(const Config* config) {
  if (config == nullptr || config->context() == nullptr) return nullptr;
  return config->context()->parameters;
}

// Holds no copies of the settings and does not own the Config, which must outlive it.
class ConfigH264EncoderParameters : public H264EncoderParameters {
 public:
  explicit ConfigH264EncoderParameters(const Config* config) : config_(config) {}
  bool H264Profile(int32_t* profile) const override {
    return ReadInt(&MediaEngineParameterCollection::video_h264Profile, profile);
  }
  bool RcMethod(int32_t* method) const override {
    return ReadInt(&MediaEngineParameterCollection::video_rcMethod, method);
  }
  bool KeyFrameInterval(int32_t* seconds) const override {
    return ReadInt(&MediaEngineParameterCollection::video_keyFrameInterval, seconds);
  }
  bool VideoContent(int32_t* content) const override {
    return ReadInt(&MediaEngineParameterCollection::video_video_content, content);
  }
  // The source is an audio_ parameter, so that audio setting also changes what the encoders are
  // told.
  bool LiveForCommunication() const override {
    return ReadBool(&MediaEngineParameterCollection::audio_live_for_comm);
  }
  bool PreferFrameRate() const override {
    return ReadBool(&MediaEngineParameterCollection::video_prefer_frame_rate);
  }
  // Comes from the process-wide switch, not from config_, so it has a real answer even with a null
  // Config.
  bool CustomCodecMode() const override { return VideoFecFrameMode(); }
  // The vcm:: is needed: inside the class the plain name finds this method, which takes no
  // argument.
  int32_t EngineModeClass() const override { return vcm::EngineModeClass(config_); }

 private:
  // member points to a field of the collection, so one body serves parameters of different names.
  // *out is written only after a successful read; on false the caller's value stands.
  template <typename Member>
  bool ReadInt(Member member, int32_t* out) const {
    MediaEngineParameterCollection* parameters = Parameters(config_);
    if (parameters == nullptr) return false;
    int value = 0;
    if (!MediaEngineParameterCollection::readInt(
            MediaEngineParameterCollection::parameterOf(parameters->*member), value)) {
      return false;
    }
    *out = value;
    return true;
  }
  // Has no failure signal: a missing collection reads the same as a setting that is off.
  template <typename Member>
  bool ReadBool(Member member) const {
    MediaEngineParameterCollection* parameters = Parameters(config_);
    bool value = false;
    if (parameters != nullptr) {
      MediaEngineParameterCollection::readBool(
          MediaEngineParameterCollection::parameterOf(parameters->*member), value);
    }
    return value;
  }

  const Config* const config_;
};

}  // namespace

std::unique_ptr<H264EncoderParameters> CreateH264EncoderParameters(const Config* config) {
  return std::unique_ptr<H264EncoderParameters>(new ConfigH264EncoderParameters(config));
}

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
