// The input limiter of the encoders' frame-rate regulation: the last 72 arrivals, each with
// the interval it was credited (0 for a dropped picture), decide whether the next picture is
// encoded at the target rate. Used by the AVC encoder functions and by the VP8 encoder's
// custom codec mode. No lock: it belongs to its encoder's thread.
#pragma once

#include <cstdint>

namespace TavroRTC {

struct AvcArrival {
  uint32_t time;    // ms
  uint32_t credit;  // interval credited, 0 for a dropped picture
};

const int kAvcArrivalCount = 72;

class AvcFrameRateLimiter {
 public:
  // Whether a picture arriving at now (ms, wrapping) is encoded at targetFrameRate;
  // measuredFrameRate is the input rate seen (1 or less: unknown). A requested key picture is
  // always kept.
  bool Keeps(uint32_t now, float targetFrameRate, float measuredFrameRate,
             bool keyRequested) const;
  void Record(uint32_t now, uint32_t credit);
  const AvcArrival& arrival(int i) const { return arrivals_[i]; }
  void Reset() { *this = AvcFrameRateLimiter(); }

 private:
  AvcArrival arrivals_[kAvcArrivalCount] = {};
};

}  // namespace TavroRTC
