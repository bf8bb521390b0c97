/* The HALC core encoder's analysis of a frame, everything it works out before the excitation is
 * quantised: voice activity and band quality, the pitch search, the noise-shaping filters and
 * gains, the prediction coefficients (LTP taps and full-frame LPC) and the NLSF quantiser.
 *
 * All routines are fixed point, allocate nothing and work on caller-owned state. Pitch lags are
 * never above 18 ms at the internal rate: the quantisers index their histories with them. */
#ifndef HALC_ENCODER_ANALYSIS_H_
#define HALC_ENCODER_ANALYSIS_H_

#include <stdint.h>

#include "modules/audio_coding/codecs/halc/interface/halc_structs.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Voice activity ---- */
int HALC_VAD_Init(HALC_VAD_state* st);
/* x int16[frame_len], frame_len a multiple of 32 up to 640. Returns 0. */
int HALC_VAD_GetSA_Q8(HALC_VAD_state* st, int32_t* sa_Q8, int32_t* snr_dB_Q7,
                      int32_t quality_Q15[HALC_VAD_N_BANDS], int32_t* tilt_Q15, const int16_t* x,
                      int frame_len);
void HALC_VAD_GetNoiseLevels(const int32_t band_energy[HALC_VAD_N_BANDS], HALC_VAD_state* st);
/* Splits n samples into n/2 low and n/2 high; scratch is not used. */
void HALC_ana_filt_bank_1(const int16_t* in, int32_t* state, int16_t* out_low, int16_t* out_high,
                          int32_t* scratch, int n);
/* Sigmoid of a Q5 argument, Q15; 0 and 32767 from |x| >= 192 on. */
int32_t HALC_sigm_Q15(int32_t x_Q5);

/* ---- LPC primitives of the pitch and noise-shape analyses ---- */
/* type 1 rises, type 2 falls; length a multiple of 4 from 16 to 120. */
void HALC_apply_sine_window_new(int16_t* out, const int16_t* in, int type, int length);
/* Autocorrelations of lags 0 .. count - 1 with a common right shift written to *scale. */
void HALC_autocorr(int32_t* results, int* scale, const int16_t* in, int in_len, int count);
int32_t HALC_schur(int16_t* rc_Q15, const int32_t* c, int order);
int32_t HALC_schur64(int32_t* rc_Q16, const int32_t* c, int order);
void HALC_k2a(int32_t* A_Q24, const int16_t* rc_Q15, int order);
void HALC_k2a_Q16(int32_t* A_Q24, const int32_t* rc_Q16, int order);

/* ---- Input high-pass ---- */
/* Filters frame_len samples (in and out may be the same array) with a cutoff that follows the
 * lowest pitch frequency. Reads the previous frame's signal type and lag, fs_kHz,
 * speech_activity_Q8 and frame_len from st and band_quality_Q15[0] from ctrl; moves st->hp and
 * writes ctrl->pitch_freq_low_Hz. */
void HALC_HP_variable_cutoff_FIX(HALC_encoder_state* st, HALC_encoder_control* ctrl,
                                 int16_t* out, const int16_t* in);

/* ---- Pitch ---- */
/* x points at the current frame in the encoder's input buffer: frame_length samples before it
 * and la_pitch after it are read. residual receives la_pitch + 2 x frame_length samples. */
void HALC_find_pitch_lags_FIX(HALC_encoder_state* st, HALC_encoder_control* ctrl,
                              int16_t* residual, const int16_t* x);
/* signal: 40 ms at fs_kHz. Returns 0 for voiced, 1 for unvoiced (all outputs 0). */
int HALC_pitch_analysis_core(const int16_t* signal, int* pitch_out, int* lag_index,
                             int* contour_index, int32_t* ltp_corr_Q15, int prev_lag,
                             int32_t search_thres1_Q16, int32_t search_thres2_Q15, int fs_kHz,
                             int complexity);
int HALC_P_Ana_find_scaling(const int16_t* signal, int signal_length, int sum_sqr_len);
void HALC_P_Ana_calc_corr_st3(int32_t cross_corr_st3[HALC_NB_SUBFR][34][5], const int16_t* signal,
                              int start_lag, int sf_length, int complexity);
void HALC_P_Ana_calc_energy_st3(int32_t energies_st3[HALC_NB_SUBFR][34][5], const int16_t* signal,
                                int start_lag, int sf_length, int complexity);

/* ---- Noise shaping ---- */
/* pitch_res: the pitch analysis' residual of the frame; x: the frame in the input buffer, with
 * shape_lookahead samples before it and the last window's look-ahead after it. */
void HALC_noise_shape_analysis_FIX(HALC_encoder_state* st, HALC_encoder_control* ctrl,
                                   const int16_t* pitch_res, const int16_t* x);
void HALC_warped_autocorrelation_FIX(int32_t* corr, int* scale, const int16_t* input,
                                     int32_t warping_Q16, int length, int order);

/* ---- Gains ---- */
void HALC_process_gains_FIX(HALC_encoder_state* st, HALC_encoder_control* ctrl);

/* ---- Least squares of the LTP analysis ---- */
void HALC_corrMatrix_FIX(const int16_t* x, int L, int order, int head_room, int32_t* XX,
                         int* rshifts);
void HALC_corrVector_FIX(const int16_t* x, const int16_t* t, int L, int order, int32_t* Xt,
                         int rshifts);
void HALC_regularize_correlations_FIX(int32_t* XX, int32_t* xx, int32_t noise, int D);
/* Solves A x = b for symmetric A (M <= 16, changed: diagonal loading); x in Q16. */
void HALC_solve_LDL_FIX(int32_t* A, int M, const int32_t* b, int32_t* x_Q16);
int32_t HALC_residual_energy16_covar_FIX(const int16_t* c, const int32_t* wXX, const int32_t* wXx,
                                         int32_t wxx, int D, int cQ);
void HALC_scale_vector32_Q26_lshift_18(int32_t* data, int32_t gain_Q26, int len);

/* ---- Full-frame LPC ---- */
/* x: nb_subfr blocks of subfr_length samples (the order's worth of history, then a subframe). */
void HALC_burg_modified(int32_t* res_nrg, int* res_nrg_Q, int32_t* A_Q16, const int16_t* x,
                        int subfr_length, int nb_subfr, int32_t white_noise_frac_Q32, int D);
void HALC_find_LPC_FIX(int32_t* nlsf_Q15, int* interp_index, const int32_t* prev_nlsf_Q15,
                       int use_interp, int lpc_order, const int16_t* x, int subfr_length);

/* ---- LTP and prediction coefficients ---- */
void HALC_find_pred_coefs_FIX(HALC_encoder_state* st, HALC_encoder_control* ctrl,
                              const int16_t* res_pitch);
void HALC_find_LTP_FIX(int16_t* b_Q14, int32_t* WLTP, int32_t* ltp_pred_gain_Q7,
                       const int16_t* r_first, const int16_t* r_last, const int* lag,
                       const int32_t* weights_Q15, int subfr_length, int mem_offset,
                       int* corr_rshifts);
void HALC_fit_LTP(const int32_t* ltp_coefs_Q16, int16_t* ltp_coefs_Q14);
void HALC_quant_LTP_gains_FIX(int16_t* b_Q14, int* cbk_index, int* periodicity_index,
                              const int32_t* W_Q18, int mu_Q8, int low_complexity);
void HALC_VQ_WMat_EC_FIX(int* ind, int32_t* rate_dist_Q14, const int16_t* in_Q14,
                         const int32_t* W_Q18, const int16_t* cb_Q14, const int16_t* cl_Q6,
                         int mu_Q8, int L);
void HALC_LTP_scale_ctrl_FIX(HALC_encoder_state* st, HALC_encoder_control* ctrl);
void HALC_LTP_analysis_filter_FIX(int16_t* ltp_res, const int16_t* x, const int16_t* ltp_coef_Q14,
                                  const int* pitch_l, const int32_t* inv_gains_Q16,
                                  int subfr_length, int pre_length);
void HALC_residual_energy_FIX(int32_t* nrgs, int* nrgs_Q, const int16_t* x,
                              const int16_t a_Q12[2][HALC_MAX_LPC_ORDER], const int32_t* gains,
                              int subfr_length, int lpc_order);

/* ---- NLSF quantisation ---- */
void HALC_process_NLSFs_FIX(HALC_encoder_state* st, HALC_encoder_control* ctrl,
                            int32_t* nlsf_Q15);
/* indices: one per stage. survivors 1..16. The vector is replaced by the decoded choice. */
void HALC_NLSF_MSVQ_encode_FIX(int* indices, int32_t* nlsf_Q15, const HALC_NLSF_CB_struct* cb,
                               const int32_t* prev_nlsfq_Q15, const int32_t* w_Q6,
                               int32_t nlsf_mu_Q15, int32_t nlsf_mu_fluc_red_Q16, int survivors,
                               int order, int deactivate_fluc_red);
void HALC_NLSF_VQ_rate_distortion_FIX(int32_t* pRD_Q20, const HALC_NLSF_CB_stage_info* stage,
                                      const int32_t* in_Q15, const int32_t* w_Q6,
                                      const int32_t* rate_acc_Q5, int32_t mu_Q15, int N, int order);
void HALC_NLSF_VQ_sum_error_FIX(int32_t* err_Q20, const int32_t* in_Q15, const int32_t* w_Q6,
                                const int16_t* cb_Q15, int N, int K, int order);

#ifdef __cplusplus
}
#endif

#endif /* HALC_ENCODER_ANALYSIS_H_ */
