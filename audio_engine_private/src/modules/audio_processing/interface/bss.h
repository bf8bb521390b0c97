// Two-microphone source separation as the module's users see it.
#pragma once

namespace TavroRTC {

class Bss {
 public:
  virtual int Enable(bool enable) = 0;
  virtual bool is_enabled() const = 0;
  // Stored and reported only; -1 is refused.
  virtual int set_mode(int mode) = 0;
  virtual int mode() const = 0;
  // 1 when the separated output has fallen well below its input.
  virtual int is_output_weak() = 0;
  // 0 .. 180 degrees.
  virtual int set_target_angle(float degrees) = 0;
  // Above 3 and up to 30 cm.
  virtual int set_mic_spacing(float centimetres) = 0;
  // The target direction follows the estimated direction.
  virtual int enable_doa_tracking(int enable) = 0;

 protected:
  virtual ~Bss() {}
};

}  // namespace TavroRTC
