// Post-processing of freshly decoded audio before it enters the sync buffer: after a
// concealment period the new audio fades in from one more concealment period and its level is
// raised from the concealment's; after RFC 3389 comfort noise it fades in from the noise; a
// muted output is raised back to full level.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "modules/audio_coding/neteq/audio_multi_vector.h"
#include "modules/audio_coding/neteq/background_noise.h"
#include "modules/audio_coding/neteq/decoder_database.h"
#include "modules/audio_coding/neteq/defines.h"
#include "modules/audio_coding/neteq/expand.h"

namespace TavroRTC {

class Normal {
 public:
  Normal(int fs_hz, DecoderDatabase* decoder_database, const BackgroundNoise& background_noise,
         Expand* expand);
  virtual ~Normal();
  Normal(const Normal&) = delete;
  Normal& operator=(const Normal&) = delete;

  // input: length interleaved samples; external_mute_factor_array: one Q14 factor per channel,
  // read and updated; output: an empty vector that receives the processed audio. Returns
  // length.
  int Process(const int16_t* input, size_t length, Modes last_mode,
              int16_t* external_mute_factor_array, AudioMultiVector* output);

 private:
  int fs_hz_;
  DecoderDatabase* decoder_database_;
  const BackgroundNoise& background_noise_;
  Expand* expand_;
  std::unique_ptr<AudioMultiVector> expanded_;  // the period faded from after concealment
};

}  // namespace TavroRTC
