// Runs the encoder analysis and a noise-shaping quantiser frame by frame and the decoder's
// synthesis on the pulses, for the quantiser suites.
#pragma once

#include <cmath>
#include <cstring>
#include <vector>

#include "halc_analysis_encoder.h"
#include "modules/audio_coding/codecs/halc/interface/halc_encoder.h"
#include "modules/audio_coding/codecs/halc/interface/halc_main.h"

namespace halc_test {

// Selects which of three noise-shaping quantisers turns a frame into pulses, all fed from the same
// encoder control. ResetNsqState prepares the quantiser state once per stream, QuantiseFrame then
// carries it from frame to frame, and DecoderControlOf hands the frame's parameters to the
// decoder's synthesis. The quantisers get the control as non-const, so the decoder's copy belongs
// after QuantiseFrame.
enum class Quantiser { kMode0, kPlain, kDelayed };

inline void ResetNsqState(HALC_nsq_state* nsq) {
  std::memset(nsq, 0, sizeof(*nsq));
  nsq->last_lag = 100;
  // 65536 is 1.0 in Q16. Both fields must follow the memset, which would wipe them.
  nsq->last_inv_gain_Q16 = 65536;
}

inline void QuantiseFrame(Quantiser which, const HALC_encoder_state& st, HALC_encoder_control* c,
                          HALC_nsq_state* nsq, const int16_t* x, int8_t* pulses) {
  switch (which) {
    case Quantiser::kMode0:
      // This quantiser alone also takes shape_analysis_Q13 and harmonic_boost_Q14; the other two
      // share one argument list.
      HALC_NSQ_Mode0(&st, c, nsq, x, pulses, c->nlsf_interp_Q2, c->lpc_coef_Q12, c->ltp_taps_Q14,
                     c->shape_synthesis_Q13, c->harmonic_shape_gain_Q14, c->spectral_tilt_Q14,
                     c->low_freq_shape_Q14, c->shape_analysis_Q13, c->subframe_gain_Q16,
                     c->rd_lambda_Q10, c->ltp_state_scale_Q14, c->harmonic_boost_Q14);
      break;
    case Quantiser::kPlain:
      HALC_NSQ(&st, c, nsq, x, pulses, c->nlsf_interp_Q2, c->lpc_coef_Q12, c->ltp_taps_Q14,
               c->shape_synthesis_Q13, c->harmonic_shape_gain_Q14, c->spectral_tilt_Q14,
               c->low_freq_shape_Q14, c->subframe_gain_Q16, c->rd_lambda_Q10,
               c->ltp_state_scale_Q14);
      break;
    case Quantiser::kDelayed:
      HALC_NSQ_del_dec(&st, c, nsq, x, pulses, c->nlsf_interp_Q2, c->lpc_coef_Q12,
                       c->ltp_taps_Q14, c->shape_synthesis_Q13, c->harmonic_shape_gain_Q14,
                       c->spectral_tilt_Q14, c->low_freq_shape_Q14, c->subframe_gain_Q16,
                       c->rd_lambda_Q10, c->ltp_state_scale_Q14);
      break;
  }
}

// The decoder's control for an encoded frame.
inline HALC_decoder_control DecoderControlOf(const HALC_encoder_control& c) {
  // Value-initialised, so a field that is not copied below reads as zero.
  HALC_decoder_control d{};
  // The sizes come from the destination arrays, so the encoder's arrays must have the same element
  // type and at least the same length.
  std::memcpy(d.pitch_lags, c.pitch_lags, sizeof d.pitch_lags);
  std::memcpy(d.subframe_gain_Q16, c.subframe_gain_Q16, sizeof d.subframe_gain_Q16);
  d.frame_seed = c.frame_seed;
  std::memcpy(d.lpc_coef_Q12, c.lpc_coef_Q12, sizeof d.lpc_coef_Q12);
  std::memcpy(d.ltp_taps_Q14, c.ltp_taps_Q14, sizeof d.ltp_taps_Q14);
  d.ltp_state_scale_Q14 = c.ltp_state_scale_Q14;
  d.offset_type = c.offset_type;
  d.signal_type = c.signal_type;
  d.nlsf_interp_Q2 = c.nlsf_interp_Q2;
  return d;
}

}  // namespace halc_test
