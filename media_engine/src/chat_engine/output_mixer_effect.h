// One effect or one binaurally placed remote user of the output mixer: where it sits (pan),
// how loud (gain), and the filter state of its head-related placement. No file decoder is part
// of this engine, so only binaural users are ever made; effects stay empty.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "chat_engine/decoded_audio_source.h"

namespace TavroRTC {

class PushResampler;
class TimeScaleModification;

// A decoded audio file (or a URL beginning with "http") as the far-end file mixing and the
// effects read it. This engine attaches no decoder, so no source is ever made: the mixer's file
// source and every effect's source stay null.
class FarendAudioSource : public DecodedAudioSource {
 public:
  virtual bool Open(const char* path) = 0;
  virtual int64_t DurationMs() const = 0;
  virtual int64_t PositionHandle() = 0;
  virtual void RestorePosition(int64_t handle) = 0;
  virtual int Remaining() = 0;
  virtual void SetPositionMs(int ms) = 0;
};

struct EffectPanningObject {
  EffectPanningObject();
  ~EffectPanningObject();  // closes the source when there is one
  EffectPanningObject(const EffectPanningObject&) = delete;
  EffectPanningObject& operator=(const EffectPanningObject&) = delete;

  std::unique_ptr<FarendAudioSource> source;  // null for binaural users
  bool loop = false;
  float pitch = 1.0f;      // 0.5 .. 2.0
  float effectPan = 0.0f;  // -1 left .. 1 right
  float gain = 1.0f;
  std::unique_ptr<int16_t[]> decode_buffer;      // null for binaural users
  std::unique_ptr<int16_t[]> preloaded_samples;  // null for binaural users
  bool paused = false;  // also set when a non-looping effect ended
  std::unique_ptr<PushResampler> resampler;  // made when needed
  bool preloaded = false;
  // Of the preloaded samples.
  int sample_rate = 0;
  int channels = 0;
  int total_samples = 0;
  int position = 0;  // next sample of the preloaded samples
  std::unique_ptr<TimeScaleModification> pitch_shifters[2];  // made on first use
  std::unique_ptr<int16_t[]> hrir_history;  // the previous call's last 24 input samples
  int binaural_mode = 1;                    // 1 head-related filtering, 0 amplitude panning
};

// The last started far-end file, kept process-wide so that a later mixer can restart it where
// the saved state left it. Written only while a file source exists.
struct FarendFileRestartRecord {
  std::string path;
  int64_t positionHandle = 0;  // 0: nothing saved
  int cycle = 0;
  bool publish = false;
  bool replace = false;
  int positionMs = 0;
  bool paused = false;
};

}  // namespace TavroRTC
