/* Gain processing of the HALC core encoder: lower the gains of strongly periodic frames, limit
 * them from below against overload, quantise them, settle the offset type of voiced frames
 * and set the quantiser's rate-distortion weight. */
#include "modules/audio_coding/codecs/halc/interface/halc_encoder_analysis.h"
#include "modules/audio_coding/codecs/halc/interface/halc_fixed_point.h"
#include "modules/audio_coding/codecs/halc/interface/halc_main.h"
#include "modules/audio_coding/codecs/halc/interface/halc_sigproc.h"
#include "modules/audio_coding/codecs/halc/interface/halc_tables.h"

void HALC_process_gains_FIX(HALC_encoder_state* st, HALC_encoder_control* ctrl) {
  const int voiced = ctrl->signal_type == HALC_SIGNAL_VOICED;

  /* Periodic frames need less gain: up to half as the LTP coding gain rises past 12 dB. */
  if (voiced) {
    int32_t s_Q16 = -HALC_sigm_Q15(RSHIFT_ROUND(ctrl->ltp_pred_gain_Q7 - 1536, 4));
    for (int k = 0; k < HALC_NB_SUBFR; k++) {
      ctrl->subframe_gain_Q16[k] = SMLAWB(ctrl->subframe_gain_Q16[k], ctrl->subframe_gain_Q16[k], s_Q16);
    }
  }

  /* Lower limit of each gain, from the residual energy (70 dB below, scaled by the SNR). */
  int32_t inv_max_sqr_Q16 = HALC_log2lin(SMULWB(8960 - ctrl->current_snr_Q7, 21627)) / st->subframe_len;
  for (int k = 0; k < HALC_NB_SUBFR; k++) {
    int32_t part = SMULWW(ctrl->res_energy[k], inv_max_sqr_Q16);
    int32_t q = ctrl->res_energy_q[k];
    if (q > 0) {
      part = q < 32 ? RSHIFT_ROUND(part, q) : 0;
    } else if (q < 0) {
      if (-q >= 31) {
        part = part > 0 ? INT32_MAX : 0;
      } else {
        part = part > (INT32_MAX >> -q) ? INT32_MAX : part << -q;
      }
    }
    int32_t g = ctrl->subframe_gain_Q16[k];
    int32_t gg = ADD_SAT32(part, SMMUL(g, g));
    if (gg < 32767) {
      gg = SMLAWW(part << 16, g, g);
      ctrl->subframe_gain_Q16[k] = gg <= 0 ? 0 : SQRT_APPROX(gg) << 8;
    } else {
      ctrl->subframe_gain_Q16[k] = LSHIFT_SAT32(SQRT_APPROX(gg), 16);
    }
  }

  HALC_gains_quant(ctrl->gain_indices, ctrl->subframe_gain_Q16, &st->shape.last_gain_index,
                   st->frames_in_packet_so_far);

  if (voiced) {
    ctrl->offset_type = ctrl->ltp_pred_gain_Q7 + (ctrl->input_tilt_Q15 >> 8) > 128 ? 0 : 1;
  }

  int32_t offset_Q10 = HALC_Quantization_Offsets_Q10[ctrl->signal_type][ctrl->offset_type];
  ctrl->rd_lambda_Q10 = 1229 - 50 * st->decision_states +
                        SMULWB(-78642, st->speech_activity_Q8) +
                        SMULWB(-818, ctrl->input_quality_Q14) +
                        SMULWB(-409, ctrl->coding_quality_Q14) + offset_Q10 + (offset_Q10 >> 1);
}
