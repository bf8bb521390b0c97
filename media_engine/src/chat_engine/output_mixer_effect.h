// One effect or one binaurally placed remote user of the output mixer: where it sits (pan),
// how loud (gain), and the filter state of its head-related placement. No file decoder is part
// of this engine, so only binaural users are ever made; effects stay empty.
#pragma once

#include <cstdint>
#include <memory>

namespace TavroRTC {

struct EffectPanningObject {
  bool loop = false;
  float pitch = 1.0f;      // 0.5 .. 2.0
  float effectPan = 0.0f;  // -1 left .. 1 right
  float gain = 1.0f;
  bool paused = false;
  bool preloaded = false;
  int position = 0;  // next sample of the preloaded samples
  std::unique_ptr<int16_t[]> hrirHistory;  // the previous call's last 24 input samples
  int binauralMode = 1;                    // 1 head-related filtering, 0 amplitude panning
};

}  // namespace TavroRTC
