// Counts how each 10 ms output frame of the receiver was produced. No lock of its own: the
// receiver calls it under its lock.
#pragma once

#include <cstdint>

#include "modules/interface/module_common_types.h"

namespace TavroRTC {

struct AudioDecodingCallStats {
  int32_t calls_to_silence_generator = 0;  // frames of silence while buffering an initial delay
  int32_t calls_to_neteq = 0;
  int32_t decoded_normal = 0;
  int32_t decoded_plc = 0;
  int32_t decoded_cng = 0;
  int32_t decoded_plc_cng = 0;
};

namespace acm2 {

class CallStatistics {
 public:
  CallStatistics() {}
  ~CallStatistics() {}

  // kUndefined is a programming error (fatal check).
  void DecodedByNetEq(AudioFrame::SpeechType speech_type);
  void DecodedBySilenceGenerator();
  const AudioDecodingCallStats& GetDecodingStatistics() const { return decoding_stat_; }

 private:
  AudioDecodingCallStats decoding_stat_;
};

}  // namespace acm2
}  // namespace TavroRTC
