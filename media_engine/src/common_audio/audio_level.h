// Speech level meter of a stream: about ten times a second (every eleventh 10 ms frame) it
// publishes a level 0..9 from the loudest sample seen, which then decays.
#pragma once

#include <cstdint>
#include <memory>

#include "modules/interface/module_common_types.h"
#include "system_wrappers/interface/critical_section_wrapper.h"

namespace TavroRTC {

class AudioLevel {
 public:
  AudioLevel();
  virtual ~AudioLevel();

  AudioLevel(const AudioLevel&) = delete;
  AudioLevel& operator=(const AudioLevel&) = delete;

  // Updates the meter from the frame's samples_per_channel_ x num_channels_ samples.
  void ComputeLevel(const AudioFrame& frame);
  // The published level, 0..9.
  int8_t Level() const;
  void Clear();

 private:
  const std::unique_ptr<CriticalSectionWrapper> lock_;
  int16_t abs_max_ = 0;
  int16_t count_ = 0;
  uint8_t level_ = 0;
};

}  // namespace TavroRTC
