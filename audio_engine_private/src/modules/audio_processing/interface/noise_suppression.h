// Noise suppression as the module's users see it.
#pragma once

#include <vector>

namespace TavroRTC {

class NoiseSuppression {
 public:
  enum Level { kLow = 0, kModerate, kHigh, kVeryHigh };

  virtual int Enable(bool enable) = 0;
  virtual bool is_enabled() const = 0;
  virtual int set_level(Level level) = 0;
  virtual Level level() const = 0;
  // Not supported: kApmUnsupportedFunctionError as a float.
  virtual float speech_probability() const = 0;
  // The noise spectrum (num_noise_bins values), averaged over the channels.
  virtual std::vector<float> NoiseEstimate() = 0;
  virtual int num_noise_bins() const = 0;
  // Reporting levels 1 .. 255 of the suppressors' ratio and energy statistics.
  virtual int ratio_level() const = 0;
  virtual int energy_level() const = 0;

 protected:
  virtual ~NoiseSuppression() {}
};

}  // namespace TavroRTC
