// The low-complexity echo controller as the module's users see it.
#pragma once

#include <cstddef>

#include "modules/audio_processing/interface/audio_processing.h"

namespace TavroRTC {

class EchoControlMobile {
 public:
  // kApmBadParameterError while the echo canceller is enabled.
  virtual int Enable(bool enable) = 0;
  virtual bool is_enabled() const = 0;
  // Each route from quiet earpiece to loud speakerphone doubles the suppression.
  virtual int set_routing_mode(RoutingMode mode) = 0;
  virtual RoutingMode routing_mode() const = 0;
  virtual int enable_comfort_noise(bool enable) = 0;
  virtual bool is_comfort_noise_enabled() const = 0;
  virtual int set_magic_id(int id) = 0;
  // Of the last processed instance in the last capture frame.
  virtual int echo_state() const = 0;
  virtual int GetSuppressionDb() = 0;
  // 130 bytes (65 int16 taps).
  virtual int SetEchoPath(const void* echo_path, size_t size_bytes) = 0;
  virtual int GetEchoPath(void* echo_path, size_t size_bytes) const = 0;

  static size_t echo_path_size_bytes();

 protected:
  virtual ~EchoControlMobile() {}
};

}  // namespace TavroRTC
