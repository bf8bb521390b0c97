// What the mixer uses of the audio processing module, which it runs only as a limiter on the
// half-level sum. Until that module is part of the engine, CreateMixerLimiter gives a stand-in
// that accepts the configuration and leaves frames unchanged (it says so once in the trace).
// Per-user frames never pass through it.
#pragma once

#include <cstdint>
#include <memory>

#include "modules/interface/module_common_types.h"

namespace TavroRTC {

class MixerLimiter {
 public:
  virtual ~MixerLimiter() {}
  virtual int SetGainControlMode(int mode) = 0;
  virtual int SetTargetLevelDbfs(int level) = 0;
  virtual int SetCompressionGainDb(int gain) = 0;
  virtual int EnableLimiter(bool enable) = 0;
  virtual int Enable(bool enable) = 0;
  virtual int set_sample_rate_hz(int rate) = 0;
  virtual int set_num_channels(int input, int output) = 0;
  virtual int ProcessStream(AudioFrame* frame) = 0;
};

std::unique_ptr<MixerLimiter> CreateMixerLimiter(int32_t id);

}  // namespace TavroRTC
