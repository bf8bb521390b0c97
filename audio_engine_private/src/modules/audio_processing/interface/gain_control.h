// The gain control as the module's users and the newer level controller see it, and the
// microphone-volume callbacks that controller drives.
#pragma once

namespace TavroRTC {

enum AgcModes : int {
  kAgcAdaptiveAnalog = 1,   // proposes a microphone volume every frame
  kAgcAdaptiveDigital = 2,  // virtual microphone: the volume is applied to the samples
  kAgcFixedDigital = 3,     // only the compressor and limiter
};

// AgcModes has a fixed underlying type so that a value outside 1..3 can reach set_mode and be
// refused there.
class GainControl {
 public:
  virtual int Enable(bool enable) = 0;
  virtual bool is_enabled() const = 0;
  // The microphone volume of this capture frame (adaptive analog needs it every frame);
  // kApmBadParameterError outside the analog level limits.
  virtual int set_stream_analog_level(int level) = 0;
  // The volume proposed after the last capture frame.
  virtual int stream_analog_level() = 0;
  // 1..3; anything else kApmBadParameterError with nothing stored.
  virtual int set_mode(AgcModes mode) = 0;
  virtual AgcModes mode() const = 0;
  // dB below full scale, clamped to 0..31.
  virtual int set_target_level_dbfs(int level) = 0;
  virtual int target_level_dbfs() const = 0;
  // 0..90 dB, else kApmBadParameterError.
  virtual int set_compression_gain_db(int gain) = 0;
  virtual int compression_gain_db() const = 0;
  virtual int enable_limiter(bool enable) = 0;
  virtual bool is_limiter_enabled() const = 0;
  // 0 <= minimum <= maximum <= 65535, else kApmBadParameterError.
  virtual int set_analog_level_limits(int minimum, int maximum) = 0;
  virtual int analog_level_minimum() const = 0;
  virtual int analog_level_maximum() const = 0;
  // Whether any instance saturated in the last capture frame.
  virtual bool stream_is_saturated() const = 0;

 protected:
  virtual ~GainControl() {}
};

// The capture device's volume, 0..255 (negative: could not be read).
class VolumeCallbacks {
 public:
  virtual ~VolumeCallbacks() {}
  virtual void SetMicVolume(int volume) = 0;
  virtual int GetMicVolume() = 0;
};

}  // namespace TavroRTC
