// Frame classifier over the VAD interface in its most aggressive mode: it collects up to three
// 10 ms chunks at 16 kHz and classifies them together, giving 0.5 (speech) or 0.01 to each.
// Single-threaded; the creator owns it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common_audio/vad/vad.h"

namespace TavroRTC {

class StandaloneVad {
 public:
  static constexpr size_t kChunkSamples = 160;
  static constexpr size_t kMaxChunks = 3;

  // Null when the VAD instance cannot be created, initialised or set to mode 3.
  static std::unique_ptr<StandaloneVad> Create();
  ~StandaloneVad();

  // 160 samples only (else -1); a full buffer starts again from its beginning.
  int AddAudio(const int16_t* data, size_t length);
  // -1 with nothing buffered, with room for fewer entries than buffered chunks, or when the
  // classifier fails; else its decision, with 0.5 or 0.01 in p[0 .. chunks - 1]. Empties the
  // buffer.
  int GetActivity(double* p, size_t length);
  // 0..3, else -1.
  int set_mode(int mode);

 private:
  explicit StandaloneVad(VadInst* vad);

  VadInst* vad_;
  int16_t buffer_[kChunkSamples * kMaxChunks] = {};
  size_t index_ = 0;
  int mode_ = 3;
};

}  // namespace TavroRTC
