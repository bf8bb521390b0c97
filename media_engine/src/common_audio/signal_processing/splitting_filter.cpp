// Two-band QMF analysis and synthesis with all-pass polyphase filters.
#include "common_audio/signal_processing/include/signal_processing_library.h"
#include "common_audio/signal_processing/spl_internal.h"

using TavroRTC::spl::AddW32;
using TavroRTC::spl::MulW32;
using TavroRTC::spl::SatW32ToW16;
using TavroRTC::spl::ScaleQ16;
using TavroRTC::spl::ShiftLeftW32;
using TavroRTC::spl::SubW32;

namespace {

const int kBandLength = 160;  // samples per band; the full band has twice as many

// All-pass coefficients in Q16 of the two polyphase branches.
const uint16_t kAllPassFilter1[3] = {6418, 36982, 57261};
const uint16_t kAllPassFilter2[3] = {21333, 49062, 63010};

// One first-order all-pass section from x to y with coefficient c and two states.
void AllPassSection(const int32_t* x, int length, int32_t* y, uint16_t c, int32_t* state) {
  // The first output has no predecessor in the arrays, so the previous input and output come from
  // the state, which makes consecutive calls act as one long signal.
  y[0] = AddW32(state[0], ScaleQ16(c, SubW32(x[0], state[1])));
  for (int k = 1; k < length; ++k) y[k] = AddW32(x[k - 1], ScaleQ16(c, SubW32(x[k], y[k - 1])));
  // Indexing by length - 1 requires at least one sample.
  state[0] = x[length - 1];
  state[1] = y[length - 1];
}

}  // namespace

extern "C" {

// The three sections pass the data back and forth between the two buffers, so the result ends in
// out_data and in_data is destroyed. The buffers must be distinct, and filter_state needs six
// cells, a last input and a last output per section.
void TavroRtcSpl_AllPassQMF(int32_t* in_data, int data_length, int32_t* out_data,
                            const uint16_t* filter_coefficients, int32_t* filter_state) {
  if (data_length <= 0) return;
  AllPassSection(in_data, data_length, out_data, filter_coefficients[0], filter_state);
  AllPassSection(out_data, data_length, in_data, filter_coefficients[1], filter_state + 2);
  AllPassSection(in_data, data_length, out_data, filter_coefficients[2], filter_state + 4);
}

void TavroRtcSpl_AnalysisQMF(const int16_t* in_data, int16_t* low_band, int16_t* high_band,
                             int32_t* filter_state1, int32_t* filter_state2) {
  int32_t half_in1[kBandLength], half_in2[kBandLength];
  int32_t filter1[kBandLength], filter2[kBandLength];
  for (int i = 0; i < kBandLength; ++i) {
    // Ten extra fraction bits preserve precision in the filters; a full-scale sample reaches only
    // 2^25, leaving headroom in 32 bits.
    half_in2[i] = ShiftLeftW32(in_data[2 * i], 10);
    half_in1[i] = ShiftLeftW32(in_data[2 * i + 1], 10);
  }
  TavroRtcSpl_AllPassQMF(half_in1, kBandLength, filter1, kAllPassFilter1, filter_state1);
  TavroRtcSpl_AllPassQMF(half_in2, kBandLength, filter2, kAllPassFilter2, filter_state2);
  for (int i = 0; i < kBandLength; ++i) {
    // Shifting by 11 removes the ten fraction bits and halves the sum. Two branch values of 102400
    // give low (204800 + 1024) >> 11 = 100 and high 1024 >> 11 = 0.
    low_band[i] = SatW32ToW16(AddW32(AddW32(filter1[i], filter2[i]), 1024) >> 11);
    high_band[i] = SatW32ToW16(AddW32(SubW32(filter1[i], filter2[i]), 1024) >> 11);
  }
}

void TavroRtcSpl_SynthesisQMF(const int16_t* low_band, const int16_t* high_band, int16_t* out_data,
                              int32_t* filter_state1, int32_t* filter_state2) {
  int32_t half_in1[kBandLength], half_in2[kBandLength];
  int32_t filter1[kBandLength], filter2[kBandLength];
  for (int i = 0; i < kBandLength; ++i) {
    // Sum and difference undo the band split: the sum recovers the odd-sample branch of the
    // analysis, the difference the even one.
    half_in1[i] = ShiftLeftW32(static_cast<int32_t>(low_band[i]) + high_band[i], 10);
    half_in2[i] = ShiftLeftW32(static_cast<int32_t>(low_band[i]) - high_band[i], 10);
  }
  // The coefficient sets are swapped against the analysis, so each branch passes through both
  // filters once in total and the two stay aligned in phase.
  TavroRtcSpl_AllPassQMF(half_in1, kBandLength, filter1, kAllPassFilter2, filter_state1);
  TavroRtcSpl_AllPassQMF(half_in2, kBandLength, filter2, kAllPassFilter1, filter_state2);
  for (int i = 0; i < kBandLength; ++i) {
    // Only ten bits are removed, since the analysis already did the halving.
    out_data[2 * i] = SatW32ToW16(AddW32(filter2[i], 512) >> 10);
    out_data[2 * i + 1] = SatW32ToW16(AddW32(filter1[i], 512) >> 10);
  }
}

}  // extern "C"
