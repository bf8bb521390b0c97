/*
 * Splits 480-sample blocks into two half-rate bands and joins them again with all-pass filters.
 * The split high-passes the input, separates odd and even samples into two channels, and takes
 * half their sum and half their difference as low and high band. It does so twice from the same
 * high-passed block: once with a backward pass before the forward one, and once forward only.
 * Filter memory lives in the caller's state, which has to be zeroed before the first block and
 * carried from block to block in order.
 */
#include "modules/audio_processing/vad/half_band_split.h"

#include <string.h>

namespace {

// The composite factors are those of A and B together. A channel filtered backwards with both and
// forwards with one keeps the reversed phase of the other; the join then applies that other one
// forwards and cancels it.
constexpr float kHbComposite[4] = {0.0347f, 0.1544f, 0.3826f, 0.7440f};
constexpr float kHbFactorsA[2] = {0.1544f, 0.7440f};
constexpr float kHbFactorsB[2] = {0.0347f, 0.3826f};
constexpr float kHbM1[8] = {-0.0017068604f, 0.0013678011f,   -0.0011273653f, 0.00091257057f,
                            0.0010309428f,  -0.00082615076f, 0.00068092754f, -0.00055119168f};
constexpr float kHbM2[8] = {-0.0015867851f, 0.0012715781f,  -0.0010480568f, 0.00084837247f,
                            0.0013446799f,  -0.0010775655f, 0.00088814792f, -0.00071893074f};

constexpr int kHbHalf = TAVRO_HALF_BAND_OUT;
constexpr int kHbLa = TAVRO_HALF_BAND_DELAY;

// Backward pass of one polyphase channel (odd samples for channel 0, even for channel 1).
// Fills buffer[0 .. 263]; returns the composite states after the block in `saved`.
void HbBackward(const float* y, int first, float* lookahead, float* buffer, float* saved) {
  // The backward pass starts at the newest sample with nothing known beyond it, so its states
  // start at zero in each block.
  float states[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  float reversed[kHbHalf];
  for (int k = 0; k < kHbHalf; ++k) {
    reversed[k] = y[first - 2 * k];  // y[479], y[477], ... (or y[478], ...)
  }
  TavroRtcPitch_AllpassCascade(reversed, kHbComposite, kHbHalf, 4, states);
  for (int k = 0; k < kHbHalf; ++k) {
    buffer[kHbLa + k] = reversed[kHbHalf - 1 - k];
  }
  // Saved before the states run on into the previous block's samples, because the caller needs
  // them as they stand at the start of this block.
  memcpy(saved, states, sizeof(states));
  // In reversed time the last 24 inputs of the previous block follow this block's oldest sample,
  // so the same states continue through them. The results fill buffer[0 .. 23], in front of the
  // 240 new ones.
  float la[kHbLa];
  memcpy(la, lookahead, sizeof(la));
  TavroRtcPitch_AllpassCascade(la, kHbComposite, kHbLa, 4, states);
  for (int k = 0; k < kHbLa; ++k) {
    buffer[k] = la[kHbLa - 1 - k];
  }
  for (int k = 0; k < kHbLa; ++k) {
    lookahead[k] = y[first - 2 * k];
  }
}

}  // namespace

void TavroRtcPitch_InitSplitState(HalfBandSplitState* state) { memset(state, 0, sizeof(*state)); }

void TavroRtcPitch_InitJoinState(HalfBandJoinState* state) { memset(state, 0, sizeof(*state)); }

// Each section needs one state, and states carry over, so successive calls filter one continuous
// signal. For a factor of 0.5 and a zero state, the input 1, 0, 0 gives 0.5, 0.75, -0.375.
void TavroRtcPitch_AllpassCascade(float* data, const float* factors, int length, int sections,
                                  float* states) {
  // Sample by sample through all sections: the same arithmetic as one section at a time over
  // the whole vector, but the sections' recursions overlap in the processor.
  if (sections == 2) {
    const float f0 = factors[0], f1 = factors[1];
    float s0 = states[0], s1 = states[1];
    for (int n = 0; n < length; ++n) {
      const float x0 = data[n];
      const float y0 = f0 * x0 + s0;
      s0 = x0 - f0 * y0;
      const float y1 = f1 * y0 + s1;
      s1 = y0 - f1 * y1;
      data[n] = y1;
    }
    states[0] = s0;
    states[1] = s1;
    return;
  }
  for (int n = 0; n < length; ++n) {
    float x = data[n];
    for (int j = 0; j < sections; ++j) {
      const float y = factors[j] * x + states[j];
      states[j] = x - factors[j] * y;
      x = y;
    }
    data[n] = x;
  }
}

void TavroRtcPitch_HalfBandSplit(const float* in, float* low, float* high, double* low_la,
                                 double* high_la, HalfBandSplitState* state) {
  float y[TAVRO_HALF_BAND_IN];
  float s0 = state->highpass[0];
  float s1 = state->highpass[1];
  for (int n = 0; n < TAVRO_HALF_BAND_IN; ++n) {
    const float x = in[n];
    // Both lines read the old s0 and s1, so the states move on only after them. A constant input
    // settles at about 0.025 of its size.
    y[n] = x - 0.05101826f * s0 + 0.05015484f * s1;
    const float w = x + 1.9489596f * s0 - 0.94984514f * s1;
    s1 = s0;
    s0 = w;
  }
  state->highpass[0] = s0;
  state->highpass[1] = s1;

  float ch1[kHbHalf + kHbLa];
  float ch2[kHbHalf + kHbLa];
  float f1[4];
  float f2[4];
  HbBackward(y, TAVRO_HALF_BAND_IN - 1, state->lookahead[0], ch1, f1);
  HbBackward(y, TAVRO_HALF_BAND_IN - 2, state->lookahead[1], ch2, f2);

  for (int m = 0; m < 2; ++m) {
    for (int l = 0; l < 4; ++l) {
      state->channel_state[0][m] += f1[l] * kHbM2[2 * m + l];
      state->channel_state[1][m] += f2[l] * kHbM1[2 * m + l];
    }
  }
  // Forward filtering covers the first 240 of 264 entries, which makes this pair 24 samples late.
  // The newest 24 had too little signal after them for the backward pass; they return through the
  // look-ahead buffer in the next block.
  TavroRtcPitch_AllpassCascade(ch1, kHbFactorsB, kHbHalf, 2, state->channel_state[0]);
  TavroRtcPitch_AllpassCascade(ch2, kHbFactorsA, kHbHalf, 2, state->channel_state[1]);
  for (int k = 0; k < kHbHalf; ++k) {
    low[k] = 0.5f * (ch1[k] + ch2[k]);
    high[k] = 0.5f * (ch1[k] - ch2[k]);
  }

  // ch1 and ch2 can be reused once low and high are written. This path has its own states and no
  // backward pass, so low_la runs 24 samples, 3 ms at 8 kHz, ahead of low.
  for (int k = 0; k < kHbHalf; ++k) {
    ch1[k] = y[2 * k + 1];
    ch2[k] = y[2 * k];
  }
  TavroRtcPitch_AllpassCascade(ch1, kHbFactorsB, kHbHalf, 2, state->lookahead_state[0]);
  TavroRtcPitch_AllpassCascade(ch2, kHbFactorsA, kHbHalf, 2, state->lookahead_state[1]);
  for (int k = 0; k < kHbHalf; ++k) {
    low_la[k] = 0.5f * (ch1[k] + ch2[k]);
    high_la[k] = 0.5f * (ch1[k] - ch2[k]);
  }
}

void TavroRtcPitch_HalfBandJoin(const float* low, const float* high, float* out,
                                HalfBandJoinState* state) {
  float diff[kHbHalf];
  float sum[kHbHalf];
  for (int k = 0; k < kHbHalf; ++k) {
    // The difference gives back the even channel and the sum the odd one. Each now gets the
    // factors it did not get in the forward pass of the split, so both have passed through A and B
    // before they are interleaved.
    diff[k] = low[k] - high[k];
    sum[k] = low[k] + high[k];
  }
  TavroRtcPitch_AllpassCascade(diff, kHbFactorsB, kHbHalf, 2, state->channel_state[0]);
  TavroRtcPitch_AllpassCascade(sum, kHbFactorsA, kHbHalf, 2, state->channel_state[1]);
  for (int k = 0; k < kHbHalf; ++k) {
    out[2 * k] = diff[k];
    out[2 * k + 1] = sum[k];
  }
  float s0 = state->biquad[0][0];
  float s1 = state->biquad[0][1];
  for (int n = 0; n < TAVRO_HALF_BAND_IN; ++n) {
    const float x = out[n];
    out[n] = x + 0.017010493f * s0 - 0.017042045f * s1;
    const float w = x + 1.9970105f * s0 - 0.997142f * s1;
    s1 = s0;
    s0 = w;
  }
  state->biquad[0][0] = s0;
  state->biquad[0][1] = s1;
  // The second section filters the output of the first in place and has its own states.
  s0 = state->biquad[1][0];
  s1 = state->biquad[1][1];
  for (int n = 0; n < TAVRO_HALF_BAND_IN; ++n) {
    const float x = out[n];
    out[n] = x + 0.006452945f * s0 - 0.0066243554f * s1;
    const float w = x + 1.9864529f * s0 - 0.9867244f * s1;
    s1 = s0;
    s0 = w;
  }
  state->biquad[1][0] = s0;
  state->biquad[1][1] = s1;
}
