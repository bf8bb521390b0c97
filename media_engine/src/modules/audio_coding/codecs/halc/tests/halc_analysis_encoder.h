// An encoder state set up for the analysis suites as the encoder control sets it, by internal
// rate and complexity.
#pragma once

#include <cstring>

#include "modules/audio_coding/codecs/halc/interface/halc_encoder_analysis.h"
#include "modules/audio_coding/codecs/halc/interface/halc_tables.h"

namespace halc_test {

inline void SetUpAnalysisState(HALC_encoder_state* st, int fs_kHz, int complexity) {
  std::memset(st, 0, sizeof(*st));
  st->fs_kHz = fs_kHz;
  st->frame_len = 20 * fs_kHz;
  st->subframe_len = 5 * fs_kHz;
  st->lpc_order = fs_kHz == 8 ? 10 : 16;
  st->complexity = complexity;
  st->la_pitch = 2 * fs_kHz;
  st->pitch_lpc_win_length = 24 * fs_kHz;
  static const int kPitchOrder[3] = {6, 12, 16};
  static const int kPitchThres[3] = {52429, 49152, 45875};
  st->pitch_estimation_lpc_order = kPitchOrder[complexity] < st->lpc_order ? kPitchOrder[complexity] : st->lpc_order;
  st->pitch_estimation_threshold_Q16 = kPitchThres[complexity];
  st->pitch_estimation_complexity = complexity;
  st->shape_lookahead = 5 * fs_kHz;
  st->shape_win_len = 15 * fs_kHz;
  static const int kShapingOrder[3] = {8, 12, 16};
  st->shaping_order = kShapingOrder[complexity];
  st->warp_factor_Q16 = 0;
  st->target_snr_Q7 = 20 * 128;
  static const int kStates[3] = {1, 2, 4};
  st->decision_states = kStates[complexity];
  st->mu_ltp_Q8 = fs_kHz == 8 ? 8 : (fs_kHz == 12 ? 6 : (fs_kHz == 16 ? 5 : 4));
  st->ltp_quant_low_complexity = complexity == 0;
  static const int kSurvivors[3] = {2, 4, 16};
  st->nlsf_msvq_survivors = kSurvivors[complexity];
  st->use_interpolated_nlsfs = complexity == 2;
  st->packet_size_ms = 20;
  st->first_frame_after_reset = 1;
  st->prev_signal_type = 1;
  st->nlsf_cb[0] = st->lpc_order == 10 ? &HALC_NLSF_CB0_10 : &HALC_NLSF_CB0_16;
  st->nlsf_cb[1] = st->lpc_order == 10 ? &HALC_NLSF_CB1_10 : &HALC_NLSF_CB1_16;
  HALC_VAD_Init(&st->vad);
}

}  // namespace halc_test

namespace halc_test {

// Runs the analysis of one frame as the encoder frame does, up to the noise shaping: voice
// activity, pitch search, noise-shape analysis. x points at the frame inside a signal that
// holds a frame before it and 5 ms after it. residual holds la_pitch + 2 frames.
inline void AnalyseFrameToNoiseShape(HALC_encoder_state* st, HALC_encoder_control* ctrl,
                                     int16_t* residual, const int16_t* x) {
  int32_t snr;
  HALC_VAD_GetSA_Q8(&st->vad, &st->speech_activity_Q8, &snr, ctrl->band_quality_Q15,
                    &ctrl->input_tilt_Q15, x, st->frame_len);
  HALC_find_pitch_lags_FIX(st, ctrl, residual, x);
  HALC_noise_shape_analysis_FIX(st, ctrl, residual + st->frame_len, x);
}

// What the encoder frame carries to the next frame after the analysis.
inline void EndAnalysisFrame(HALC_encoder_state* st, const HALC_encoder_control& ctrl) {
  st->prev_signal_type = ctrl.signal_type;
  st->prev_lag = ctrl.signal_type == 0 ? ctrl.pitch_lags[3] : 0;
  st->first_frame_after_reset = 0;
}

}  // namespace halc_test

namespace halc_test {

// Loads frame f of a signal into the encoder's input buffer (previous frame, current frame,
// noise-shaping look-ahead) and runs the whole analysis of Parts up to the gains. Returns the
// current frame's position in the input buffer.
inline void AnalyseWholeFrame(HALC_encoder_state* st, HALC_encoder_control* ctrl, int16_t* residual,
                              const int16_t* signal, int f) {
  const int n = st->frame_len;
  std::memcpy(st->x_buf, signal + (f - 1) * n,
              sizeof(int16_t) * (size_t)(2 * n + st->shape_lookahead));
  AnalyseFrameToNoiseShape(st, ctrl, residual, st->x_buf + n);
  HALC_find_pred_coefs_FIX(st, ctrl, residual);
  HALC_process_gains_FIX(st, ctrl);
}

}  // namespace halc_test
