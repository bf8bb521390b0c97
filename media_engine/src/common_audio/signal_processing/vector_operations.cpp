// Element-wise vector arithmetic, windowing and affine maps, cross-correlation and the Q12
// decimating FIR.
#include "common_audio/signal_processing/include/signal_processing_library.h"
#include "common_audio/signal_processing/spl_internal.h"

using TavroRTC::spl::AddW32;
using TavroRTC::spl::MulW32;
using TavroRTC::spl::SatW32ToW16;
using TavroRTC::spl::ShiftW32;

extern "C" {

void TavroRtcSpl_CrossCorrelationC(int32_t* cross_correlation, const int16_t* seq1,
                                   const int16_t* seq2, int dim_seq, int dim_cross_correlation,
                                   int right_shifts, int step_seq2) {
  for (int i = 0; i < dim_cross_correlation; ++i) {
    // A negative step_seq2 walks backwards: with step -1, lag 3 starts at seq2 - 3. The caller
    // must keep every such range readable.
    const int16_t* s2 = seq2 + i * step_seq2;
    int32_t sum = 0;
    // Each product is shifted before it is added, to leave room for the sum. With no shift, two
    // products of -32768 by -32768 already reach 2^31 and wrap.
    for (int j = 0; j < dim_seq; ++j) sum = AddW32(sum, MulW32(seq1[j], s2[j]) >> right_shifts);
    cross_correlation[i] = sum;
  }
}

int TavroRtcSpl_DownsampleFastC(const int16_t* data_in, int data_in_length, int16_t* data_out,
                                int data_out_length, const int16_t* coefficients,
                                int coefficients_length, int factor, int delay) {
  // A factor of 0 would never advance.
  if (data_out_length <= 0 || coefficients_length <= 0 || factor <= 0) return -1;
  // One past the newest input sample needed, computed in 64 bits so that a large factor cannot
  // overflow. Delay 3, factor 2 and 5 outputs need 3 + 8 + 1 = 12 samples.
  const int64_t end =
      static_cast<int64_t>(delay) + static_cast<int64_t>(factor) * (data_out_length - 1) + 1;
  if (data_in_length < end) return -1;
  for (int i = delay, k = 0; k < data_out_length; i += factor, ++k) {
    int32_t sum = 2048;  // rounding of the Q12 result
    for (int j = 0; j < coefficients_length; ++j) {
      // The filter looks back from i, so coefficients beyond delay + 1 read in front of data_in.
      // With delay 0 and 4 coefficients, the first output uses data_in[-3..0], which the caller
      // must provide as history.
      sum = AddW32(sum, MulW32(coefficients[j], data_in[i - j]));
    }
    data_out[k] = SatW32ToW16(sum >> 12);
  }
  return 0;
}

int TavroRtcSpl_ScaleAndAddVectorsWithRoundC(const int16_t* in_vector1, int16_t in_vector1_scale,
                                             const int16_t* in_vector2, int16_t in_vector2_scale,
                                             int right_shifts, int16_t* out_vector, int length) {
  if (in_vector1 == nullptr || in_vector2 == nullptr || out_vector == nullptr || length <= 0 ||
      right_shifts < 0) {
    return -1;
  }
  // Half of the final unit, for example 4 for a shift of 3. A shift of 0 is handled apart because
  // it would make the shift count negative.
  const int32_t round_value = right_shifts > 0 ? (1 << (right_shifts - 1)) : 0;
  for (int i = 0; i < length; ++i) {
    int32_t v =
        AddW32(MulW32(in_vector1[i], in_vector1_scale), MulW32(in_vector2[i], in_vector2_scale));
    v = AddW32(v, round_value);
    // The cast keeps the low 16 bits without saturating, so gains and shift must be chosen to fit.
    out_vector[i] = static_cast<int16_t>(v >> right_shifts);
  }
  return 0;
}

void TavroRtcSpl_VectorBitShiftW16(int16_t* out_vector, int length, const int16_t* in_vector,
                                   int right_shifts) {
  for (int i = 0; i < length; ++i) {
    // A negative right_shifts shifts left, and bits above 16 are dropped: 20000 with -1 becomes
    // 40000, stored as -25536.
    out_vector[i] = static_cast<int16_t>(ShiftW32(in_vector[i], right_shifts));
  }
}

void TavroRtcSpl_VectorBitShiftW32(int32_t* out_vector, int length, const int32_t* in_vector,
                                   int right_shifts) {
  for (int i = 0; i < length; ++i) out_vector[i] = ShiftW32(in_vector[i], right_shifts);
}

void TavroRtcSpl_VectorBitShiftW32ToW16(int16_t* out_vector, int length, const int32_t* in_vector,
                                        int right_shifts) {
  for (int i = 0; i < length; ++i) {
    const int32_t v = ShiftW32(in_vector[i], right_shifts);
    // Saturation follows the shift: 70000 shifted right by 1 is 35000 and is stored as 32767. A
    // left shift has already wrapped in 32 bits by then.
    out_vector[i] = SatW32ToW16(v);
  }
}

void TavroRtcSpl_ScaleVector(const int16_t* in_vector, int16_t* out_vector, int16_t gain,
                             int length, int right_shifts) {
  for (int i = 0; i < length; ++i) {
    // The shift sets the gain's scale: 8192 with a shift of 14 halves the input.
    out_vector[i] = static_cast<int16_t>(MulW32(in_vector[i], gain) >> right_shifts);
  }
}

void TavroRtcSpl_ScaleVectorWithSat(const int16_t* in_vector, int16_t* out_vector, int16_t gain,
                                    int length, int right_shifts) {
  for (int i = 0; i < length; ++i) {
    // Here 30000 with gain 16384 and shift 13 gives 60000, which is clamped to 32767.
    out_vector[i] = SatW32ToW16(MulW32(in_vector[i], gain) >> right_shifts);
  }
}

void TavroRtcSpl_ScaleAndAddVectors(const int16_t* in1, int16_t gain1, int shift1,
                                    const int16_t* in2, int16_t gain2, int shift2, int16_t* out,
                                    int length) {
  for (int i = 0; i < length; ++i) {
    // Separate shifts allow gains of different scales, but each product is floored alone: products
    // 3 and 3, both shifted by 1, add up to 2 rather than 3.
    out[i] = static_cast<int16_t>(
        AddW32(MulW32(gain1, in1[i]) >> shift1, MulW32(gain2, in2[i]) >> shift2));
  }
}

int32_t TavroRtcSpl_DotProductWithScale(const int16_t* vector1, const int16_t* vector2, int length,
                                        int scaling) {
  int32_t sum = 0;
  // Scaling each term protects the 32-bit sum at the cost of the low bits of every product.
  for (int i = 0; i < length; ++i) sum = AddW32(sum, MulW32(vector1[i], vector2[i]) >> scaling);
  return sum;
}

void TavroRtcSpl_AddSatW16(int16_t* a, const int16_t* b, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    a[i] = SatW32ToW16(static_cast<int32_t>(a[i]) + b[i]);
  }
}

void TavroRtcSpl_ElementwiseVectorMult(int16_t* out, const int16_t* in, const int16_t* win,
                                       int16_t length, int right_shifts) {
  for (int i = 0; i < length; ++i) {
    out[i] = static_cast<int16_t>(MulW32(in[i], win[i]) >> right_shifts);
  }
}

void TavroRtcSpl_ReverseWindowMult(int16_t* out, const int16_t* in, const int16_t* win,
                                   int16_t length, int right_shifts) {
  for (int i = 0; i < length; ++i) {
    // win must point at the last window element in use, as it is read downwards to win[1 -
    // length].
    out[i] = static_cast<int16_t>(MulW32(in[i], win[-i]) >> right_shifts);
  }
}

void TavroRtcSpl_AddTwoVectorsShift(int16_t* out, const int16_t* in1, const int16_t* in2,
                                    int16_t length, int right_shifts) {
  for (int i = 0; i < length; ++i) {
    // The sum is formed in 32 bits, so 30000 + 30000 shifted by 1 gives 30000.
    out[i] = static_cast<int16_t>((static_cast<int32_t>(in1[i]) + in2[i]) >> right_shifts);
  }
}

void TavroRtcSpl_AffineTransformVector(int16_t* out, const int16_t* in, int16_t gain,
                                       int32_t add_constant, int right_shifts, int length) {
  for (int i = 0; i < length; ++i) {
    // add_constant is added before the shift and so has the scale of the product; it can carry the
    // rounding. Gain 3, input 5, constant 4 and shift 3 give 19 >> 3 = 2.
    out[i] = static_cast<int16_t>(AddW32(add_constant, MulW32(gain, in[i])) >> right_shifts);
  }
}

void TavroRtcSpl_AccumulateAffineVector(int16_t* out, const int16_t* in, int16_t gain,
                                        int32_t add_constant, int right_shifts, int length) {
  for (int i = 0; i < length; ++i) {
    // Only the new term is shifted, the old out value is not: the same numbers added to 10 give
    // 12. out must hold valid values on entry.
    out[i] =
        static_cast<int16_t>(out[i] + (AddW32(add_constant, MulW32(gain, in[i])) >> right_shifts));
  }
}

}  // extern "C"
