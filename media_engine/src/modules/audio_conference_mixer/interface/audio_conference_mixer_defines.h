// Records the conference mixer hands out and the participant it keeps per user.
#pragma once

#include <cstdint>
#include <memory>

#include "common_audio/audio_level.h"
#include "modules/audio_coding/main/acm2/push_resampler.h"
#include "modules/interface/module_common_types.h"

namespace TavroRTC {

// One entry of the speaker report: a mixed, voice-active user and its smoothed level (0..252).
struct ParticipantLevel {
  int32_t id = 0;
  int32_t level = 0;
};

// A user the mixer knows: made by the mixer for the first frame pushed under a new id.
class MixerParticipant {
 public:
  explicit MixerParticipant(int32_t id) : id_(id), mixed_(new bool(false)) {}
  MixerParticipant(const MixerParticipant&) = delete;
  MixerParticipant& operator=(const MixerParticipant&) = delete;

  int32_t id() const { return id_; }
  bool IsMixed() const { return *mixed_; }
  void SetMixed(bool mixed) { *mixed_ = mixed; }

  bool new_frame = false;  // set by each push, cleared when Process uses the frame
  AudioFrame frame;        // copy of the last pushed frame
  int32_t smoothed_level = 0;
  AudioLevel level_meter;
  // Brings this user's frames to the mixing frequency; its filter state runs on from frame to
  // frame, so it belongs to the user.
  PushResampler resampler;
  bool resample_refused = false;  // a refusal was traced; again only after a frame converts

 private:
  const int32_t id_;
  const std::unique_ptr<bool> mixed_;
};

}  // namespace TavroRTC
