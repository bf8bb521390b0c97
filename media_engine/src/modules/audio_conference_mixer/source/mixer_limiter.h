// What the mixer uses of the audio processing module, which it runs only as a limiter on the
// half-level sum. CreateMixerLimiter gives one over a module of its own; its AGC manager is on
// by default, so after about a second of mixed speech the compression gain follows the manager
// rather than the mixer's 0 dB. Per-user frames never pass through it.
#pragma once

#include <cstdint>
#include <memory>

#include "modules/interface/module_common_types.h"

namespace tavro {
namespace media {
struct MediaEngineContext;
}  // namespace media
}  // namespace tavro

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
  // Whether the module's AGC manager steers the compression gain (on unless switched off).
  virtual void EnableAgcManager(bool) {}
  // The compression gain in force, dB; -1 when it cannot be read.
  virtual int compression_gain_db() const { return -1; }
};

// Null when the processing module cannot be made. context may be null; not owned.
std::unique_ptr<MixerLimiter> CreateMixerLimiter(tavro::media::MediaEngineContext* context,
                                                 int32_t id);

}  // namespace TavroRTC
