// Exponential smoothing shared by the media engine (protection logic, frame dropper, capture
// overuse detection). Owners read `filtered` directly; no lock: each filter belongs to the one
// thread of its owner.
#pragma once

namespace TavroRTC {

class ExpFilter {
 public:
  static constexpr float kValueUndefined = -1.0f;

  explicit ExpFilter(float alpha, float max = kValueUndefined)
      : alpha(alpha), filtered(kValueUndefined), max(max) {}

  // New weight, empty filter; the cap stays.
  void Reset(float newAlpha);
  // New weight only.
  void UpdateBase(float newAlpha) { alpha = newAlpha; }
  // Takes sample with the weight alpha^exponent (the owner chooses the exponent, for example
  // the milliseconds since its last sample) and returns the new value, limited to max when a
  // cap is set. An empty filter takes the sample as it is.
  float Apply(float exponent, float sample);

  float alpha;
  float filtered;  // kValueUndefined while empty
  float max;       // kValueUndefined: no cap
};

}  // namespace TavroRTC
