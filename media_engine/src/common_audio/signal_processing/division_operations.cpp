// Divisions with a defined result for a zero divisor.
#include <climits>

#include "common_audio/signal_processing/include/signal_processing_library.h"
#include "common_audio/signal_processing/spl_internal.h"

using TavroRTC::spl::AddW32;
using TavroRTC::spl::MulW32;
using TavroRTC::spl::ShiftLeftW32;
using TavroRTC::spl::SubW32;

extern "C" {

uint32_t TavroRtcSpl_DivU32U16(uint32_t num, uint16_t den) {
  return den != 0 ? num / den : 0xFFFFFFFFu;
}

int32_t TavroRtcSpl_DivW32W16(int32_t num, int16_t den) {
  if (den == 0) return INT32_MAX;
  // The one quotient that does not fit (and would trap) saturates like a zero divisor.
  if (num == INT32_MIN && den == -1) return INT32_MAX;
  return num / den;
}

int16_t TavroRtcSpl_DivW32W16ResW16(int32_t num, int16_t den) {
  if (den == 0) return INT16_MAX;
  // Dividing in 64 bits keeps INT32_MIN / -1 representable. The quotient is then cut to 16 bits,
  // not saturated: 100000 / 1 returns -31072.
  return static_cast<int16_t>(static_cast<int64_t>(num) / den);
}

// Long division on magnitudes, one quotient bit per round. It needs |num| < |den| <= 2^30, so that
// the doubled remainder still fits. For 1 / 2 the first round sets a bit and the other 30 shift it
// to 0x40000000, which is 0.5 in Q31.
int32_t TavroRtcSpl_DivResultInQ31(int32_t num, int32_t den) {
  if (num == 0) return 0;
  int change_sign = 0;
  int32_t l_num = num;
  int32_t l_den = den;
  if (num < 0) {
    ++change_sign;
    l_num = SubW32(0, num);
  }
  if (den < 0) {
    ++change_sign;
    l_den = SubW32(0, den);
  }
  int32_t div = 0;
  for (int k = 0; k < 31; ++k) {
    div = ShiftLeftW32(div, 1);
    l_num = ShiftLeftW32(l_num, 1);
    if (l_num >= l_den) {
      l_num = SubW32(l_num, l_den);
      ++div;
    }
  }
  return change_sign == 1 ? SubW32(0, div) : div;
}

// The divisor is split as den_hi * 65536 + den_low * 2. It must be normalised, with den_hi at
// least 16384, or the Q14 first guess does not fit in int16.
int32_t TavroRtcSpl_DivW32HiLow(int32_t num, int16_t den_hi, int16_t den_low) {
  // Newton-style refinement of 1/den from a 16-bit first guess, then num x (1/den).
  const int16_t approx =
      den_hi == 0 ? static_cast<int16_t>(-1) : static_cast<int16_t>(536870911 / den_hi);
  int32_t t = AddW32(ShiftLeftW32(MulW32(approx, den_hi), 1),
                     ShiftLeftW32(MulW32(approx, den_low) >> 15, 1));
  t = SubW32(INT32_MAX, t);  // 2 - den x approx, in Q30
  // Splits t into its upper 16 bits and the next 15, so that each partial product fits in 32 bits.
  const int16_t t_low = static_cast<int16_t>(SubW32(t, ShiftLeftW32(t >> 16, 16)) >> 1);
  t = AddW32(MulW32(t_low, approx) >> 15, MulW32(t >> 16, approx));
  const int32_t t2 = ShiftLeftW32(t, 1);
  const int16_t hi = static_cast<int16_t>(t2 >> 16);
  const int16_t lo = static_cast<int16_t>(SubW32(t2, ShiftLeftW32(hi, 16)) >> 1);

  const int32_t num_hi = num >> 16;
  const int32_t num_low_half = (num & 0xFFFF) >> 1;
  int32_t result = AddW32(MulW32(lo, num_hi) >> 15, MulW32(hi, num_hi));
  result = AddW32(result, MulW32(num_low_half, hi) >> 15);
  // The reciprocal's upper half is Q13 and num_hi is Q15, so the sum is Q28 and three shifts bring
  // it to Q31.
  return ShiftLeftW32(result, 3);
}

}  // extern "C"
