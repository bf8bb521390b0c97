/*
 * Buffers 10 ms chunks and passes them to the VAD in one call, then writes the single decision
 * into one entry per chunk. AddAudio advances the write index and GetActivity resets it after a
 * successful classification, so a failed call keeps the audio.
 */
#include "modules/audio_processing/vad/standalone_vad.h"

#include <cstring>

namespace TavroRTC {
namespace {
constexpr int kStandaloneVadMode = 3;
constexpr double kSpeechActivity = 0.5;
constexpr double kNonSpeechActivity = 0.01;
}  // namespace

std::unique_ptr<StandaloneVad> StandaloneVad::Create() {
  VadInst* vad = nullptr;
  if (TavroRtcVad_Create(&vad) < 0) return nullptr;
  // The wrapper takes ownership before initialisation, so its destructor frees the instance if a
  // later step fails.
  std::unique_ptr<StandaloneVad> result(new StandaloneVad(vad));
  if (TavroRtcVad_Init(vad) != 0 || TavroRtcVad_set_mode(vad, kStandaloneVadMode) != 0) {
    return nullptr;
  }
  return result;
}

StandaloneVad::StandaloneVad(VadInst* vad) : vad_(vad) {}

StandaloneVad::~StandaloneVad() { TavroRtcVad_Free(vad_); }

int StandaloneVad::AddAudio(const int16_t* data, size_t length) {
  if (length != kChunkSamples) return -1;
  // Three chunks fill 480 samples; a fourth without GetActivity in between drops them and is
  // stored at 0.
  if (index_ + length > kChunkSamples * kMaxChunks) index_ = 0;
  memcpy(&buffer_[index_], data, length * sizeof(int16_t));
  index_ += length;
  return 0;
}

int StandaloneVad::GetActivity(double* p, size_t length) {
  if (index_ == 0) return -1;
  const size_t chunks = index_ / kChunkSamples;
  if (p == nullptr || chunks > length) return -1;
  const int activity = TavroRtcVad_Process(vad_, 16000, buffer_, static_cast<int>(index_));
  if (activity < 0) return -1;
  for (size_t i = 0; i < chunks; ++i) p[i] = activity ? kSpeechActivity : kNonSpeechActivity;
  index_ = 0;
  return activity;
}

int StandaloneVad::set_mode(int mode) {
  if (mode < 0 || mode > 3) return -1;
  if (TavroRtcVad_set_mode(vad_, mode) != 0) return -1;
  mode_ = mode;
  return 0;
}

}  // namespace TavroRTC
