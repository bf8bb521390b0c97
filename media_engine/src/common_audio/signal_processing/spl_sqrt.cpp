// Integer square roots: the exact floor and the fast polynomial approximation.
#include "common_audio/signal_processing/include/signal_processing_library.h"
#include "common_audio/signal_processing/spl_internal.h"

using TavroRTC::spl::AddW32;
using TavroRTC::spl::MulW32;
using TavroRTC::spl::ShiftLeftW32;
using TavroRTC::spl::SubW32;

extern "C" {

int32_t TavroRtcSpl_SqrtFloor(int32_t value) {
  if (value <= 0) return 0;
  // Bit by bit from the top, the partial root kept doubled against the remainder.
  uint32_t remainder = static_cast<uint32_t>(value);
  uint32_t root = 0;
  uint32_t bit = 1u << 30;
  while (bit > remainder) bit >>= 2;
  while (bit != 0) {
    if (remainder >= root + bit) {
      remainder -= root + bit;
      root = (root >> 1) + bit;
    } else {
      root >>= 1;
    }
    bit >>= 2;
  }
  return static_cast<int32_t>(root);
}

int32_t TavroRtcSpl_SqrtPolynomial(int32_t in) {
  // sqrt(1 + x) = 1 + y - 0.5 y^2 + 0.5 y^3 - 0.625 y^4 + 0.875 y^5 with x = in - 1, y = x / 2.
  const int16_t h = static_cast<int16_t>(SubW32(in >> 1, 0x40000000) >> 16);  // y in Q15
  int32_t b = AddW32(in >> 1, 0x40000000);
  const int32_t x2 = ShiftLeftW32(MulW32(h, h), 1);
  b = AddW32(b, SubW32(0, x2) >> 1);
  const int16_t neg_x2_hi = static_cast<int16_t>(SubW32(0, x2) >> 16);
  const int32_t q = ShiftLeftW32(MulW32(neg_x2_hi, neg_x2_hi), 1) >> 16;  // y^4
  b = SubW32(b, MulW32(40960, q));
  const int32_t f = ShiftLeftW32(MulW32(h, q), 1) >> 16;  // y^5
  b = AddW32(b, MulW32(57344, f));
  b = AddW32(b, ShiftLeftW32(MulW32(h, x2 >> 16), 1) >> 1);  // y^3
  return AddW32(b, 32768);
}

int32_t TavroRtcSpl_Sqrt(int32_t value) {
  const int16_t kSqrtHalfQ15 = 23170;
  if (value == 0) return 0;
  int32_t a = value == INT32_MIN ? INT32_MAX : (value < 0 ? -value : value);
  const int16_t sh = TavroRtcSpl_NormW32(a);
  a = ShiftLeftW32(a, sh);
  if (a <= 0x7FFF7FFF) {
    a = static_cast<int32_t>(static_cast<uint32_t>(AddW32(a, 32768)) & 0xFFFF0000u);
  } else {
    a = 0x7FFF0000;
  }
  int16_t t = static_cast<int16_t>(TavroRtcSpl_SqrtPolynomial(a) >> 16);
  int32_t r = t;
  if ((sh & 1) == 0) {
    // The normalisation left the root short by sqrt(2): multiply with rounding.
    const int32_t p = AddW32(MulW32(2 * kSqrtHalfQ15, t), 32768);
    r = static_cast<int32_t>(static_cast<uint32_t>(p) & 0x7FFF0000u) >> 15;
  }
  return (r & 0xFFFF) >> (sh / 2);
}

}  // extern "C"
