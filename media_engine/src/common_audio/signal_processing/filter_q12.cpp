// All-pole and moving-average filters with Q12 coefficients.
#include "common_audio/signal_processing/include/signal_processing_library.h"
#include "common_audio/signal_processing/spl_internal.h"
#include "system_wrappers/interface/checks.h"

using TavroRTC::spl::AddW32;
using TavroRTC::spl::MulW32;
using TavroRTC::spl::SatQ12;
using TavroRTC::spl::ShiftLeftW32;
using TavroRTC::spl::SubW32;

extern "C" {

// Each output is c[0] times the input minus the weighted earlier outputs, taken out of Q12. Those
// are read at data_out[i - j], so coefficients_length - 1 past outputs must lie directly before
// data_out. With coefficients 4096 and -2048, input 100 and previous output 40, the sum is 409600
// + 81920 = 491520, or 120.
void TavroRtcSpl_FilterARFastQ12(const int16_t* data_in, int16_t* data_out,
                                 const int16_t* coefficients, int coefficients_length,
                                 int data_length) {
  TAVRO_CHECK(data_length > 0);
  TAVRO_CHECK(coefficients_length > 1);
  if (coefficients_length <= 16) {
    // Short filters (the usual case): the coefficients in locals, so that the stores to
    // data_out, which may alias them as far as the compiler knows, do not force reloads.
    int32_t c[16];
    for (int j = 0; j < coefficients_length; ++j) c[j] = coefficients[j];
    for (int i = 0; i < data_length; ++i) {
      int32_t feedback = 0;
      for (int j = coefficients_length - 1; j > 0; --j) {
        feedback = AddW32(feedback, MulW32(c[j], data_out[i - j]));
      }
      data_out[i] = SatQ12(SubW32(MulW32(c[0], data_in[i]), feedback));
    }
    return;
  }
  for (int i = 0; i < data_length; ++i) {
    int32_t feedback = 0;
    for (int j = coefficients_length - 1; j > 0; --j) {
      feedback = AddW32(feedback, MulW32(coefficients[j], data_out[i - j]));
    }
    data_out[i] = SatQ12(SubW32(MulW32(coefficients[0], data_in[i]), feedback));
  }
}

// Reads in[i - j], so B_length - 1 earlier samples must precede in. Filtering in place would feed
// already filtered values into later sums.
void TavroRtcSpl_FilterMAFastQ12(const int16_t* in, int16_t* out, const int16_t* B,
                                 int16_t B_length, int16_t length) {
  for (int i = 0; i < length; ++i) {
    int32_t sum = 0;
    for (int j = 0; j < B_length; ++j) sum = AddW32(sum, MulW32(B[j], in[i - j]));
    out[i] = SatQ12(sum);
  }
}

// Carries each output as a rounded sample plus its Q12 remainder, so rounding error does not build
// up in the feedback. a[0] is never read and counts as 4096, that is 1.0. state_low must be as
// long as state, since both are indexed by state_length.
int TavroRtcSpl_FilterAR(const int16_t* a, int a_length, const int16_t* x, int x_length,
                         int16_t* state, int state_length, int16_t* state_low, int state_low_length,
                         int16_t* filtered, int16_t* filtered_low) {
  (void)state_low_length;
  // The feedback reaches a_length - 1 samples back, into the state where the new outputs stop.
  TAVRO_CHECK(state_length >= a_length - 1);
  for (int i = 0; i < x_length; ++i) {
    int32_t o = ShiftLeftW32(x[i], 12);
    int32_t o_low = 0;
    // Feedback comes from this call's outputs as far as they reach, then from the end of the
    // state. With a_length 4 and i = 1, j = 1 uses filtered[0] and j = 2 and 3 use the last two
    // state entries.
    const int from_output = i + 1 < a_length ? i + 1 : a_length;
    for (int j = 1; j < from_output; ++j) {
      o = SubW32(o, MulW32(a[j], filtered[i - j]));
      o_low = SubW32(o_low, MulW32(a[j], filtered_low[i - j]));
    }
    for (int j = i + 1; j < a_length; ++j) {
      const int k = state_length - 1 - (j - i - 1);
      o = SubW32(o, MulW32(a[j], state[k]));
      o_low = SubW32(o_low, MulW32(a[j], state_low[k]));
    }
    // Products with the remainders carry 12 more fractional bits than o, so they are shifted down
    // before joining it.
    o = AddW32(o, o_low >> 12);
    filtered[i] = static_cast<int16_t>(AddW32(o, 2048) >> 12);
    // For o = 5000 the rounded sample is 1 and the remainder 904.
    filtered_low[i] = static_cast<int16_t>(SubW32(o, ShiftLeftW32(filtered[i], 12)));
  }

  // The state keeps the most recent outputs at its end.
  if (x_length >= state_length) {
    TavroRtcSpl_CopyFromEndW16(filtered, x_length, state_length, state);
    TavroRtcSpl_CopyFromEndW16(filtered_low, x_length, state_length, state_low);
  } else if (x_length > 0) {
    // Moves the surviving history towards the front; rising order reads each entry before it is
    // overwritten.
    for (int k = 0; k < state_length - x_length; ++k) {
      state[k] = state[k + x_length];
      state_low[k] = state_low[k + x_length];
    }
    for (int k = 0; k < x_length; ++k) {
      state[state_length - x_length + k] = filtered[k];
      state_low[state_length - x_length + k] = filtered_low[k];
    }
  }
  return x_length;
}

}  // extern "C"
