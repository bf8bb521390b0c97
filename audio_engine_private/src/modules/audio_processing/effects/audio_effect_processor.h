// The voice effects the processing module's effect chain (and the output mixer) run on 10 ms
// chunks of mono int16 samples. Each effect guards its state with its own lock: parameters are
// set from the API thread while the capture (or mixer) thread processes. The chain owns them.
#pragma once

#include <cstdint>

namespace TavroRTC {

class AudioEffectProcessor {
 public:
  enum EffectType { kPitchShift = 1, kEcho = 2, kGraphicEqualizer = 3 };

  // Stores the flag; processing does not look at it (the chain decides what runs). 0.
  virtual int SetEnable(bool enable) = 0;
  virtual bool IsEnabled() const = 0;
  virtual int Query() = 0;
  // In place; 0 (-1 only where an effect says so).
  virtual int Process(int16_t* samples, int count) = 0;
  // Re-configures for a new capture rate; 1.
  virtual int SetSampleRate(int sample_rate_hz) = 0;
  virtual void Reset() = 0;
  virtual int Type() const = 0;
  virtual ~AudioEffectProcessor() {}
};

}  // namespace TavroRTC
