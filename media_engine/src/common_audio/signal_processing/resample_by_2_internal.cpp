// Polyphase all-pass half-band filters: the building blocks of the fixed-ratio resamplers.
#include "common_audio/signal_processing/include/signal_processing_library.h"
#include "common_audio/signal_processing/spl_internal.h"

using TavroRTC::spl::AddW32;
using TavroRTC::spl::MulW32;
using TavroRTC::spl::SatQ15ToW16;
using TavroRTC::spl::ShiftLeftW32;
using TavroRTC::spl::SubW32;

namespace {

// All-pass coefficients in Q14 of the two chains.
const int16_t kChainA[3] = {3050, 9368, 15063};
const int16_t kChainB[3] = {821, 6110, 12382};

// d >> 14 moved one step toward zero when negative.
inline int32_t Trunc14(int32_t d) {
  int32_t t = d >> 14;
  if (t < 0) t += 1;
  return t;
}

// The four cells of a chain of three first-order all-pass sections, held in locals while a
// call runs (the callers' state may alias nothing the compiler can see, but it cannot tell).
struct Cells {
  int32_t s0, s1, s2, s3;

  explicit Cells(const int32_t* state) : s0(state[0]), s1(state[1]), s2(state[2]), s3(state[3]) {}
  void Store(int32_t* state) const {
    state[0] = s0;
    state[1] = s1;
    state[2] = s2;
    state[3] = s3;
  }
  // One input value through the chain; returns its output.
  inline int32_t Step(const int16_t* c, int32_t v) {
    const int32_t t1 = AddW32(s0, MulW32(AddW32(SubW32(v, s1), 8192) >> 14, c[0]));
    s0 = v;
    const int32_t t0 = AddW32(s1, MulW32(Trunc14(SubW32(t1, s2)), c[1]));
    s1 = t1;
    s3 = AddW32(s2, MulW32(Trunc14(SubW32(t0, s3)), c[2]));
    s2 = t0;
    return s3;
  }
};

// An int16 sample in Q15 with the rounding offset.
inline int32_t FromShort(int16_t x) { return AddW32(ShiftLeftW32(x, 15), 16384); }

inline int32_t Entry(int16_t x) { return FromShort(x); }
inline int32_t Entry(int32_t x) { return x; }

// Half-band low-pass at the input rate: y[n] from chain B on x[n] and chain A on x[n - 1], both
// per parity of n. Even outputs: A (cells 0..3) on the odd inputs delayed by one pair and B
// (cells 4..7) on the even inputs; odd outputs: A (cells 8..11) on the even inputs and B
// (cells 12..15) on the odd ones. Cell 12, that B chain's last input, is the delayed input of
// the even outputs' A chain.
template <typename In>
void Lowpass2(const In* in, int32_t len, int32_t* out, int32_t* state) {
  Cells a_even(state), b_even(state + 4), a_odd(state + 8), b_odd(state + 12);
  for (int32_t i = 0; i < len / 2; ++i) {
    const int32_t even = Entry(in[2 * i]);
    const int32_t odd = Entry(in[2 * i + 1]);
    const int32_t delayed = b_odd.s0;
    const int32_t y0 = AddW32(a_even.Step(kChainA, delayed) >> 1, b_even.Step(kChainB, even) >> 1);
    const int32_t y1 = AddW32(a_odd.Step(kChainA, even) >> 1, b_odd.Step(kChainB, odd) >> 1);
    out[2 * i] = y0 >> 15;
    out[2 * i + 1] = y1 >> 15;
  }
  a_even.Store(state);
  b_even.Store(state + 4);
  a_odd.Store(state + 8);
  b_odd.Store(state + 12);
}

}  // namespace

extern "C" {

void TavroRtcSpl_AllpassDown2ShortToInt(const int16_t* in, int32_t len, int32_t* out,
                                        int32_t* state) {
  Cells a(state), b(state + 4);
  for (int32_t i = 0; i < len / 2; ++i) {
    const int32_t ya = a.Step(kChainA, FromShort(in[2 * i]));
    const int32_t yb = b.Step(kChainB, FromShort(in[2 * i + 1]));
    out[i] = AddW32(ya >> 1, yb >> 1);
  }
  a.Store(state);
  b.Store(state + 4);
}

void TavroRtcSpl_AllpassDown2IntToShort(int32_t* in, int32_t len, int16_t* out, int32_t* state) {
  // The halved branch outputs go back over the input and are then combined in pairs.
  Cells a(state), b(state + 4);
  for (int32_t i = 0; i < len / 2; ++i) {
    const int32_t ya = a.Step(kChainA, in[2 * i]) >> 1;
    const int32_t yb = b.Step(kChainB, in[2 * i + 1]) >> 1;
    in[2 * i] = ya;
    in[2 * i + 1] = yb;
    out[i] = SatQ15ToW16(AddW32(ya, yb));
  }
  a.Store(state);
  b.Store(state + 4);
}

void TavroRtcSpl_AllpassUp2ShortToInt(const int16_t* in, int32_t len, int32_t* out,
                                      int32_t* state) {
  Cells a(state), b(state + 4);
  for (int32_t i = 0; i < len; ++i) {
    const int32_t v = FromShort(in[i]);
    out[2 * i] = b.Step(kChainB, v) >> 15;
    out[2 * i + 1] = a.Step(kChainA, v) >> 15;
  }
  a.Store(state);
  b.Store(state + 4);
}

void TavroRtcSpl_AllpassUp2IntToInt(const int32_t* in, int32_t len, int32_t* out, int32_t* state) {
  Cells a(state), b(state + 4);
  for (int32_t i = 0; i < len; ++i) {
    const int32_t v = in[i];
    out[2 * i] = b.Step(kChainB, v);
    out[2 * i + 1] = a.Step(kChainA, v);
  }
  a.Store(state);
  b.Store(state + 4);
}

void TavroRtcSpl_AllpassUp2IntToShort(const int32_t* in, int32_t len, int16_t* out,
                                      int32_t* state) {
  Cells a(state), b(state + 4);
  for (int32_t i = 0; i < len; ++i) {
    const int32_t v = in[i];
    out[2 * i] = SatQ15ToW16(b.Step(kChainB, v));
    out[2 * i + 1] = SatQ15ToW16(a.Step(kChainA, v));
  }
  a.Store(state);
  b.Store(state + 4);
}

void TavroRtcSpl_AllpassLowpass2ShortToInt(const int16_t* in, int32_t len, int32_t* out,
                                           int32_t* state) {
  Lowpass2(in, len, out, state);
}

void TavroRtcSpl_AllpassLowpass2IntToInt(const int32_t* in, int32_t len, int32_t* out,
                                         int32_t* state) {
  Lowpass2(in, len, out, state);
}

}  // extern "C"
