// Follows frame_num (ITU-T H.264 clause 7.4.3) over the access units that the decoder took,
// so that a lost reference picture is seen. libavcodec fills such a gap with a copy of the
// last reference and decodes on without marking the pictures; from a gap until the next IDR
// picture every picture is taken as damaged.
//
// The tracker only judges what the engine's parser reads in full: a unit outside the
// parser's subset, or one it cannot read, gives no verdict and makes the next unit's
// frame_num unknown. No lock: it belongs to its decoder handle.
#pragma once

#include <cstdint>

namespace TavroRTC {

class ParserH264;

class FrameNumTrackerH264 {
 public:
  enum Verdict {
    kNoSlice,   // the unit holds no picture (parameter sets, SEI)
    kUnknown,   // the parser could not read the unit: no verdict
    kIntact,    // continuous with the references before it
    kDamaged,   // a reference picture before it is missing
  };

  // After parser->ParseFrame of one unit gave parseResult; taken is whether the decoder
  // accepted the unit (a refused unit is as good as lost).
  Verdict OnUnit(const ParserH264& parser, int parseResult, bool taken);
  // A reference picture came out damaged: the pictures built on it are too, until an IDR.
  void BreakChain() { broken_ = true; }
  void Reset();

  bool broken() const { return broken_; }

 private:
  int32_t prev_ref_frame_num_ = -1;  // -1: unknown
  bool broken_ = false;
};

}  // namespace TavroRTC
