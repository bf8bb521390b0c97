/* The HALC core's table set, shared by encoder and decoder. The values are this project's own,
 * written by tools/halc_tablegen into source/halc_tables.c (never edit that file by hand).
 *
 * This project's HALC/PESK payloads decode correctly only with its own decoder, which decodes
 * correctly only its own payloads: streams from peers or stored files made with other tables
 * decode to wrong audio (safely: the decoder stays within its buffers). Once a build that sends
 * or records HALC/PESK ships, these tables are frozen: a change is a format change.
 *
 * Every CDF starts at 0, ends at 65535, never decreases and gives each symbol an encoder may
 * emit a non-zero step; the _offset constants are the decoder's search start indices. */
#ifndef HALC_TABLES_H_
#define HALC_TABLES_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Entropy coding of a frame ---- */
extern const int32_t HALC_SamplingRates_table[4];
extern const uint16_t HALC_SamplingRates_CDF[5];
extern const int HALC_SamplingRates_offset;

extern const uint16_t HALC_type_offset_CDF[5];
extern const uint16_t HALC_type_offset_joint_CDF[4][5];
extern const int HALC_type_offset_CDF_offset;

extern const uint16_t HALC_gain_CDF[2][65];
extern const int HALC_gain_CDF_offset;
extern const uint16_t HALC_delta_gain_CDF[46];
extern const int HALC_delta_gain_CDF_offset;

extern const uint16_t HALC_NLSF_interpolation_factor_CDF[6];
extern const int HALC_NLSF_interpolation_factor_offset;

extern const uint16_t HALC_pitch_lag_NB_CDF[130];  /* 16 * 8 + 1 symbols */
extern const uint16_t HALC_pitch_lag_MB_CDF[194];  /* 16 * 12 + 1 */
extern const uint16_t HALC_pitch_lag_WB_CDF[258];  /* 16 * 16 + 1 */
extern const uint16_t HALC_pitch_lag_SWB_CDF[386]; /* 16 * 24 + 1 */
extern const int HALC_pitch_lag_NB_CDF_offset;
extern const int HALC_pitch_lag_MB_CDF_offset;
extern const int HALC_pitch_lag_WB_CDF_offset;
extern const int HALC_pitch_lag_SWB_CDF_offset;
extern const uint16_t HALC_pitch_contour_NB_CDF[12];
extern const int HALC_pitch_contour_NB_CDF_offset;
extern const uint16_t HALC_pitch_contour_CDF[35];
extern const int HALC_pitch_contour_CDF_offset;

extern const uint16_t HALC_LTP_per_index_CDF[4];
extern const int HALC_LTP_per_index_CDF_offset;
extern const uint16_t HALC_LTP_gain_CDF_0[11];
extern const uint16_t HALC_LTP_gain_CDF_1[21];
extern const uint16_t HALC_LTP_gain_CDF_2[41];
extern const uint16_t* const HALC_LTP_gain_CDF_ptrs[3];
extern const int HALC_LTP_gain_CDF_offsets[3];
extern const int16_t HALC_LTP_gain_BITS_Q6_0[10];
extern const int16_t HALC_LTP_gain_BITS_Q6_1[20];
extern const int16_t HALC_LTP_gain_BITS_Q6_2[40];
extern const int16_t* const HALC_LTP_gain_BITS_Q6_ptrs[3];
extern const int16_t HALC_LTP_gain_vq_0_Q14[10][5];
extern const int16_t HALC_LTP_gain_vq_1_Q14[20][5];
extern const int16_t HALC_LTP_gain_vq_2_Q14[40][5];
extern const int16_t* const HALC_LTP_vq_ptrs_Q14[3];
extern const int HALC_LTP_vq_sizes[3];
extern const int32_t HALC_LTP_gain_middle_avg_RD_Q14;
extern const uint16_t HALC_LTPscale_CDF[4];
extern const int HALC_LTPscale_offset;
extern const int16_t HALC_LTPScales_table_Q14[3];
extern const int16_t HALC_LTPScaleThresholds_Q15[11];

extern const uint16_t HALC_Seed_CDF[5];
extern const int HALC_Seed_offset;
extern const uint16_t HALC_vadflag_CDF[3];
extern const int HALC_vadflag_offset;
extern const uint16_t HALC_FrameTermination_CDF[5];
extern const int HALC_FrameTermination_offset;

/* ---- Excitation pulses ---- */
extern const uint16_t HALC_rate_levels_CDF[2][10];
extern const int HALC_rate_levels_CDF_offset;
extern const int16_t HALC_rate_levels_BITS_Q6[2][9];
extern const uint16_t HALC_pulses_per_block_CDF[10][21];
extern const int HALC_pulses_per_block_CDF_offset;
extern const int16_t HALC_pulses_per_block_BITS_Q6[9][20];
extern const uint16_t HALC_shell_code_table0[207];
extern const uint16_t HALC_shell_code_table1[207];
extern const uint16_t HALC_shell_code_table2[207];
extern const uint16_t HALC_shell_code_table3[207];
extern const int16_t HALC_shell_code_table_offsets[19];
extern const int32_t HALC_max_pulses_table[4];
extern const uint16_t HALC_lsb_CDF[3];
extern const uint16_t HALC_sign_CDF[36];
extern const int16_t HALC_Quantization_Offsets_Q10[2][2];
extern const int16_t HALC_Quantization_Offsets2_Q10[8];

/* ---- NLSF codebooks ---- */
typedef struct {
  int32_t n_vectors;
  const int16_t* vectors_Q15; /* n_vectors x order */
  const int16_t* rates_Q5;    /* n_vectors */
} HALC_NLSF_CB_stage_info;

typedef struct {
  int32_t n_stages;
  const HALC_NLSF_CB_stage_info* stages;
  const int32_t* ndelta_min_Q15;   /* order + 1 minimum spacings */
  const uint16_t* cdf;             /* the CDFs of all stages */
  const uint16_t* const* start_ptr; /* per stage: its CDF */
  const int* middle_idx;           /* per stage: the decoder's search start */
} HALC_NLSF_CB_struct;

extern const HALC_NLSF_CB_struct HALC_NLSF_CB0_10; /* order 10, voiced */
extern const HALC_NLSF_CB_struct HALC_NLSF_CB1_10; /* order 10, unvoiced */
extern const HALC_NLSF_CB_struct HALC_NLSF_CB0_16; /* order 16, voiced */
extern const HALC_NLSF_CB_struct HALC_NLSF_CB1_16; /* order 16, unvoiced */

/* ---- Pitch ---- */
extern const int16_t HALC_CB_lags_stage2[4][11];
extern const int16_t HALC_CB_lags_stage3[4][34];
extern const int16_t HALC_Lag_range_stage3[3][4][2];
extern const int16_t HALC_cbk_offsets_stage3[3];
extern const int16_t HALC_cbk_sizes_stage3[3];
extern const int16_t HALC_sine_window_freq_Q16[27];

/* ---- Filters and conversions ---- */
extern const int16_t HALC_LSFCosTab_FIX_Q12[129];
extern const int16_t HALC_Dec_A_HP_8[2], HALC_Dec_B_HP_8[3];
extern const int16_t HALC_Dec_A_HP_12[2], HALC_Dec_B_HP_12[3];
extern const int16_t HALC_Dec_A_HP_16[2], HALC_Dec_B_HP_16[3];
extern const int16_t HALC_Dec_A_HP_24[2], HALC_Dec_B_HP_24[3];
extern const int16_t HALC_SWB_detect_B_HP_Q13[3][3];
extern const int16_t HALC_SWB_detect_A_HP_Q13[3][2];
extern const int32_t HALC_Transition_LP_B_Q28[5][3];
extern const int32_t HALC_Transition_LP_A_Q28[5][2];
extern const int16_t HALC_sigm_LUT_slope_Q10[6];
extern const int32_t HALC_sigm_LUT_pos_Q15[6];
extern const int32_t HALC_sigm_LUT_neg_Q15[6];
extern const int32_t HALC_VAD_noise_level_bias[4];
extern const int32_t HALC_VAD_tilt_weights[4];

/* ---- Encoder control ---- */
extern const int32_t HALC_TargetRate_table_NB[8];
extern const int32_t HALC_TargetRate_table_MB[8];
extern const int32_t HALC_TargetRate_table_WB[8];
extern const int32_t HALC_TargetRate_table_SWB[8];
extern const int16_t HALC_SNR_table_Q1[8];
/* Encoder only. Rows 8, 12, 16, 24 kHz; columns in the order of the enum. */
enum {
  HALC_RATE_MU_LTP_Q8 = 0,
  HALC_RATE_THRESHOLD_UP,
  HALC_RATE_THRESHOLD_DOWN,
  HALC_RATE_LBRR_MIN_RATE,
  HALC_RATE_LBRR_PARAMETERS_ONLY
};
extern const int32_t HALC_enc_rate_settings[4][5];
/* Encoder only. Rows complexity 0..2; columns in the order of the enum. */
enum {
  HALC_CPLX_PITCH_COMPLEXITY = 0,
  HALC_CPLX_PITCH_THRESHOLD_Q16,
  HALC_CPLX_PITCH_LPC_ORDER,
  HALC_CPLX_SHAPING_ORDER,
  HALC_CPLX_LA_SHAPE_MS,
  HALC_CPLX_DEL_DEC_STATES,
  HALC_CPLX_NLSF_INTERPOLATION,
  HALC_CPLX_LTP_LOW_COMPLEXITY,
  HALC_CPLX_NLSF_SURVIVORS,
  HALC_CPLX_WARPING_FORCED
};
extern const int32_t HALC_enc_complexity_settings[3][10];

/* ---- Split-band layer ---- */
extern const int16_t spsk_qmf_filter_Q15[64];
extern const int32_t highband_lsp_cdbk1_fix[256][8];
extern const int32_t highband_lsp_cdbk2_fix[16][8];
extern const int32_t highband_gain_cdbk_fix[32];

/* ---- Resampler (designs and measured responses above the tables in halc_tables.c) ---- */
#define HALC_DOWN_FIR_TAPS 16  /* taps per phase of the down FIRs */
#define HALC_DOWN3_LQ_TAPS 6
#define HALC_DOWN2_3_LQ_TAPS 4
extern const int16_t HALC_resampler_up2_lq_0; /* also the 2x and 4x decimators' half-band pair */
extern const int16_t HALC_resampler_up2_lq_1;
extern const int16_t HALC_resampler_up2_hq_0[3];
extern const int16_t HALC_resampler_up2_hq_1[3];
extern const int16_t HALC_Resampler_3_4_COEFS[2 + 3 * HALC_DOWN_FIR_TAPS];
extern const int16_t HALC_Resampler_2_3_COEFS[2 + 2 * HALC_DOWN_FIR_TAPS];
extern const int16_t HALC_Resampler_1_2_COEFS[2 + HALC_DOWN_FIR_TAPS];
extern const int16_t HALC_Resampler_3_8_COEFS[2 + 3 * HALC_DOWN_FIR_TAPS];
extern const int16_t HALC_Resampler_1_3_COEFS[2 + HALC_DOWN_FIR_TAPS];
extern const int16_t HALC_Resampler_1_3_COEFS_LQ[2 + HALC_DOWN3_LQ_TAPS];
extern const int16_t HALC_Resampler_2_3_COEFS_LQ[2 + 2 * HALC_DOWN2_3_LQ_TAPS];
extern const int16_t HALC_Resampler_80_441_ARMA4_COEFS[10];
extern const int16_t HALC_Resampler_120_441_ARMA4_COEFS[10];
extern const int16_t HALC_Resampler_160_441_ARMA4_COEFS[10];
extern const int16_t HALC_Resampler_240_441_ARMA4_COEFS[10];
extern const int16_t HALC_Resampler_320_441_ARMA4_COEFS[10];
/* 144 phases of 6 taps; phase 143 - p is phase p reversed, so 72 are stored. */
extern const int16_t HALC_resampler_frac_FIR_144[72][6];

#ifdef __cplusplus
}
#endif

#endif /* HALC_TABLES_H_ */
