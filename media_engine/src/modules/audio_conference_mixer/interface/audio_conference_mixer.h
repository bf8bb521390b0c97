// Mixes the 10 ms frames of the remote users into one playout frame. Per playout request the
// chat engine's output mixer pushes each user's latest frame (PushParticipantFrame), runs
// Process, fetches the mix (GetMixedFrame) and reads the speaker levels. At most three users
// are mixed, chosen by voice activity and frame energy; users entering or leaving the mix fade
// in or out over 80 samples. The mix runs at the highest rate among the users' frames, and each
// user's frame is resampled to it.
#pragma once

#include <cstdint>

#include "modules/audio_conference_mixer/interface/audio_conference_mixer_defines.h"
#include "system_wrappers/interface/module.h"

namespace tavro {
namespace media {
struct MediaEngineContext;
}
}  // namespace tavro

namespace TavroRTC {

class AudioConferenceMixer : public Module {
 public:
  static const int kMaximumAmountOfMixedParticipants = 3;
  // Entries of the level report.
  static const int kMaximumLevelEntries = 10;

  // Null when the mixer cannot be initialised. context may be null (defaults of the
  // "che.audio.*" mixing parameters apply).
  static AudioConferenceMixer* Create(tavro::media::MediaEngineContext* context, int32_t id);

  virtual int32_t ChangeModuleId(int32_t id) = 0;
  int32_t ChangeId(const int32_t id) override { return ChangeModuleId(id); }
  ~AudioConferenceMixer() override {}

  virtual int32_t SetMixabilityStatus(MixerParticipant& participant, bool mixable) = 0;
  virtual int32_t IsMixable(const MixerParticipant& participant, bool& mixable) = 0;
  virtual int32_t SetAnonymousMixabilityStatus(MixerParticipant& participant, bool anonymous) = 0;
  virtual int32_t IsMixedAnonymously(const MixerParticipant& participant, bool& anonymous) = 0;
  // 8000, 16000, 32000 or -1 (lowest possible); 12000 counts as 16000, 24000 as 32000; any
  // other value is refused with -1.
  virtual int32_t SetMinimumMixingFrequency(int32_t freq) = 0;
  virtual int32_t GetMixedFrame(AudioFrame* frame) = 0;
  virtual int32_t PushParticipantFrame(int32_t id, const AudioFrame& frame) = 0;
  virtual int32_t RemoveParticipant(int32_t id) = 0;
  virtual int32_t GetParticipantLevels(ParticipantLevel* entries, int32_t* count,
                                       int32_t* mixedLevel) = 0;
  // Writes the loudest reported user only when its level exceeds 120.
  virtual int32_t GetLoudestParticipant(int32_t* id, int32_t* level) = 0;
  virtual int32_t SetLevelReportEnabled(bool enable) = 0;
  virtual int32_t SetLevelSmoothing(int32_t weight) = 0;
  virtual int32_t SetCompressionBoost(bool enable) = 0;
};

}  // namespace TavroRTC
