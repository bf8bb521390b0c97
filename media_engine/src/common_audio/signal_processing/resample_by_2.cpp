// Rate halving and doubling with two polyphase branches of three all-pass sections each.
#include "common_audio/signal_processing/include/signal_processing_library.h"
#include "common_audio/signal_processing/spl_internal.h"

using TavroRTC::spl::AddW32;
using TavroRTC::spl::MulW32;
using TavroRTC::spl::SatW32ToW16;
using TavroRTC::spl::ScaleQ16;
using TavroRTC::spl::ShiftLeftW32;
using TavroRTC::spl::SubW32;

namespace {

// All-pass coefficients in Q16 of the two branches.
const uint16_t kResampleAllpassA[3] = {3284, 24441, 49528};
const uint16_t kResampleAllpassB[3] = {12199, 37471, 60255};

// Runs one value (a sample << 10) through a branch with states s[0..3]; returns its output.
inline int32_t Branch(const uint16_t* c, int32_t v, int32_t* s) {
  const int32_t t1 = AddW32(s[0], ScaleQ16(c[0], SubW32(v, s[1])));
  s[0] = v;
  const int32_t t2 = AddW32(s[1], ScaleQ16(c[1], SubW32(t1, s[2])));
  s[1] = t1;
  s[3] = AddW32(s[2], ScaleQ16(c[2], SubW32(t2, s[3])));
  s[2] = t2;
  return s[3];
}

}  // namespace

extern "C" {

void TavroRtcSpl_DownsampleBy2(const int16_t* in, int len, int16_t* out, int32_t* filt_state) {
  for (int i = 0; i < len / 2; ++i) {
    const int32_t b = Branch(kResampleAllpassB, ShiftLeftW32(in[2 * i], 10), filt_state);
    const int32_t a = Branch(kResampleAllpassA, ShiftLeftW32(in[2 * i + 1], 10), filt_state + 4);
    out[i] = SatW32ToW16(AddW32(AddW32(b, a), 1024) >> 11);
  }
}

void TavroRtcSpl_UpsampleBy2(const int16_t* in, int len, int16_t* out, int32_t* filt_state) {
  for (int i = 0; i < len; ++i) {
    const int32_t v = ShiftLeftW32(in[i], 10);
    const int32_t a = Branch(kResampleAllpassA, v, filt_state);
    const int32_t b = Branch(kResampleAllpassB, v, filt_state + 4);
    out[2 * i] = SatW32ToW16(AddW32(a, 512) >> 10);
    out[2 * i + 1] = SatW32ToW16(AddW32(b, 512) >> 10);
  }
}

}  // extern "C"
