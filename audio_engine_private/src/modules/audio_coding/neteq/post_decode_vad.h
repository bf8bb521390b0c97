// Voice activity detection over every decoded block. Its decision gates the background-noise
// estimation, and it sorts each block into active speech (0), speech-flagged but very quiet
// audio (1) or non-speech (2) for the local comfort-noise generator and NetEqImpl.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common_audio/vad/vad.h"
#include "modules/audio_coding/neteq/audio_decoder.h"

namespace TavroRTC {

class PostDecodeVad {
 public:
  PostDecodeVad() = default;
  virtual ~PostDecodeVad();
  PostDecodeVad(const PostDecodeVad&) = delete;
  PostDecodeVad& operator=(const PostDecodeVad&) = delete;

  // Creates the detector when there is none; without one the detector stays disabled.
  void Enable();
  void Disable();
  // Re-initialises the detector for a rate (aggressiveness 2).
  void Start(int sample_rate);
  // speech_type as the decoder reported it (2 = comfort noise); sid_frame when the block came
  // from an RFC 3389 SID packet.
  void Classify(const int16_t* signal, int length, int speech_type, bool sid_frame, int fs_hz);

  bool enabled() const { return enabled_; }
  bool running() const { return running_; }
  bool active_speech() const { return active_speech_; }
  int signal_class() const { return signal_class_; }

 private:
  static constexpr int kVadMode = 2;
  static constexpr int kVadAutoEnable = 3000;  // blocks without the detector before it restarts
  static constexpr int kComfortNoiseSpeechType = 2;

  bool enabled_ = false;
  bool running_ = false;
  bool active_speech_ = true;
  int sid_interval_counter_ = 0;
  VadInst* vad_instance_ = nullptr;
  int signal_class_ = 0;
  int sample_rate_ = 32000;
};

}  // namespace TavroRTC
