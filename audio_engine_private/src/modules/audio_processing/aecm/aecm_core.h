/*
 * Mobile echo controller core: fixed-point echo control on 64-sample blocks of 8 or 16 kHz audio
 * (the low band at 32 kHz). Each block is windowed over 128 samples, transformed to 65 bins,
 * aligned against a 250-block history of far-end spectra with the delay estimator, used to adapt
 * an NLMS echo channel (a stored and an adaptive copy), suppressed with per-bin gains from a
 * coherence suppressor and the activity rules of aecm_rules.cpp, filled with comfort noise and
 * synthesised by overlap-add. A dual stream (second far, second near, second output) runs with
 * the first stream's delay and gets one fixed gain chosen from the first stream's detectors.
 *
 * The mobile echo control component creates the core, initialises it for a rate, writes the
 * configuration fields of AecmCore directly (comfort-noise mode, bypass option, echo mode,
 * scenario code; it resets the bypass state with TavroRtcAecm_ResetBypass when it does), feeds
 * it 80-sample frames and reads the echo state and the suppression level.
 *
 * Threads: an instance belongs to one thread at a time, which creates, uses and frees it.
 * TavroRtcSpl_Init runs in TavroRtcAecm_CreateCore. Nothing is allocated after creation.
 * Usable from C and C++.
 */
#ifndef MODULES_AUDIO_PROCESSING_AECM_AECM_CORE_H_
#define MODULES_AUDIO_PROCESSING_AECM_AECM_CORE_H_

#include <stdint.h>

#include "common_audio/ring_buffer.h"

#ifdef __cplusplus
extern "C" {
#endif

#define AECM_FRAME_LEN 80
#define AECM_PART_LEN 64
#define AECM_PART_LEN1 (AECM_PART_LEN + 1)
#define AECM_PART_LEN2 (AECM_PART_LEN * 2)
#define AECM_MAX_DELAY 250   /* far history and delay estimator history, blocks */
#define AECM_BUF_LEN 144     /* block buffers, samples */
#define AECM_LOG_HISTORY 64  /* log-energy histories, newest first */
#define AECM_SHORT_HISTORY 5 /* short rise histories of the detectors */

struct RealFFT;

/* Slow minimum / maximum follower of a log energy; unset while min 32767 and max -32768. */
typedef struct {
  int16_t min;
  int16_t max;
  int16_t range;
} AecmTracker;

/* Far-end and near-end activity detectors, their smoothed log energies (Q8) and histories. */
typedef struct {
  /* This block's log energies. */
  int16_t near_energy; /* N */
  int32_t low_energy;  /* L */
  int16_t far_energy;  /* F */
  int16_t far_upper;   /* FH */
  int16_t echo_adapt;  /* A */
  int16_t echo_stored; /* S */
  /* Smoothed values. */
  int16_t near_peak;      /* Np */
  int16_t near_avg;       /* Na */
  int32_t low_peak;       /* Lp */
  int16_t far_peak;       /* Fp */
  int16_t far_avg;        /* Fa */
  int16_t far_upper_peak; /* FHp */
  int16_t stored_peak;    /* Sp */
  int16_t adapt_peak;     /* Ap */
  int16_t gap;            /* G */
  int16_t residual;       /* R */
  AecmTracker far;
  AecmTracker far_upper_trk;
  AecmTracker near;
  AecmTracker low;
  AecmTracker res;
  int16_t far_lift;
  int16_t near_lift;
  /* Previous block's values for the short histories. */
  int16_t prev_far_peak;
  float prev_coherence;
  int32_t prev_low_peak;
  int16_t prev_residual;
  /* Far group: rise flags and increments of Fp. */
  int16_t far_rise_flag[AECM_SHORT_HISTORY];
  int16_t far_increment[AECM_SHORT_HISTORY];
  int16_t far_count;
  int16_t far_rises;
  int32_t far_rise_sum;
  /* Near group. */
  int16_t res_rise_flag[AECM_SHORT_HISTORY];
  int16_t low_rise_flag[AECM_SHORT_HISTORY];
  float coh_drop[AECM_SHORT_HISTORY];
  int16_t res_increment[AECM_SHORT_HISTORY];
  int32_t low_increment[AECM_SHORT_HISTORY];
  int16_t near_count;
  int16_t res_rises;
  int16_t low_rises;
  float coh_drop_sum;
  int32_t res_rise_sum;
  int32_t low_rise_sum;
  float res_rise_avg;
  /* Detector state. */
  int16_t far_active;
  int16_t far_counter;
  int16_t far_start_flag;
  int16_t far_hold_count;
  int16_t far_hold;
  int32_t far_hold_blocks;
  int16_t double_talk;
  int16_t near_counter;
  int16_t near_hold_count;
  int16_t first_activity; /* set until the first far activity has been checked */
  int16_t first_block;    /* set until the first block has seeded the smoothed values */
} AecmDetectors;

typedef struct AecmCore {
  /* Block buffers (int16 samples). */
  RingBuffer* far_frame_buf;
  RingBuffer* far2_frame_buf;
  RingBuffer* near_noisy_frame_buf;
  RingBuffer* near2_frame_buf;
  RingBuffer* near_clean_frame_buf;
  RingBuffer* out_frame_buf;
  RingBuffer* out2_frame_buf;

  /* Time buffers: first half the previous block. */
  int16_t x_buf[AECM_PART_LEN2];
  int16_t x2_buf[AECM_PART_LEN2];
  int16_t d_buf_noisy[AECM_PART_LEN2];
  int16_t d_buf_clean[AECM_PART_LEN2];
  int16_t d2_buf[AECM_PART_LEN2];
  int16_t out_overlap[AECM_PART_LEN];
  int16_t out2_overlap[AECM_PART_LEN];

  int16_t mult; /* 1 at 8 kHz, 2 at 16 and 32 kHz */
  uint32_t seed;

  void* delay_estimator_farend;
  void* delay_estimator;

  /* Far history of magnitudes with their Q domains, and the complex far spectra (float, already
   * divided by 2^Q) of both far streams. */
  uint16_t far_history[AECM_MAX_DELAY * AECM_PART_LEN1];
  int far_q_domains[AECM_MAX_DELAY];
  int far_history_pos;
  int16_t fixed_delay; /* -1: use the estimate */
  float far_complex[AECM_MAX_DELAY][2 * AECM_PART_LEN1];
  float far2_complex[AECM_MAX_DELAY][2 * AECM_PART_LEN1];
  int far_complex_pos;

  int16_t dfa_clean_q_domain;
  int16_t dfa_clean_q_domain_old;
  int16_t dfa_noisy_q_domain;
  int16_t dfa_noisy_q_domain_old;
  int16_t d2_q_domain;
  int16_t d2_q_domain_old;

  int16_t near_log_energy[AECM_LOG_HISTORY];
  int16_t echo_adapt_log_energy[AECM_LOG_HISTORY];
  int16_t echo_stored_log_energy[AECM_LOG_HISTORY];
  /* Far log energies, smoothed values, trackers, short histories and detector state of the
   * activity rules (aecm_rules.cpp). */
  AecmDetectors det;

  int16_t channel_stored[AECM_PART_LEN1];
  int16_t channel_adapt16[AECM_PART_LEN1];
  int32_t channel_adapt32[AECM_PART_LEN1];
  int32_t mse_adapt_old;
  int32_t mse_stored_old;
  int32_t mse_threshold;
  int16_t mse_channel_count;

  int16_t startup_state;
  int32_t total_count;
  int32_t block_counter;

  /* Coherence between the aligned far end and the near end. */
  float sxd[AECM_PART_LEN1][2];
  float sxx[AECM_PART_LEN1];
  float sdd[AECM_PART_LEN1];
  float coherence[AECM_PART_LEN1];
  float mean_coherence;

  /* Coherence suppressor's overdrive. */
  float min_level;
  float local_min;
  int new_min;
  int min_counter;
  float overdrive;
  float overdrive_sm;

  /* Band statistics of the suppressed near end. */
  float lower_level;
  float upper_level;
  float ratio1;
  /* Suppression level statistics over bins 0 .. 39. */
  float near_level;
  float suppressed_level;

  /* Comfort noise. */
  int32_t noise_est[AECM_PART_LEN1];
  int32_t noise_est_too_low_ctr[AECM_PART_LEN1];
  int32_t noise_est_too_high_ctr[AECM_PART_LEN1];
  int16_t noise_est_ctr;

  /* Configuration, written by the component. */
  int16_t cng_mode;
  int16_t echo_mode;
  int16_t prev_echo_mode;
  int16_t scenario;
  int16_t bypass_option;
  /* Suppression parameters of the echo mode, doubled per mode step; held for the routes, not
   * read by the suppression rules. */
  int16_t sup_params[6];

  /* Bypass state: flag -1 undecided, 0 bypass (unit gains), 1 suppress. */
  int32_t bypass_flag;
  int32_t bypass_good_checks;
  int32_t bypass_bad_checks;
  int32_t bypass_last_sample_block;
  int32_t bypass_block_count;
  int32_t bypass_quality_sm; /* Q14 */

  int32_t delay;
  int32_t delay_quality; /* Q14 */

  int16_t echo_state;

  struct RealFFT* real_fft;
} AecmCore;

/* 0, or -1 when an allocation fails (nothing stays allocated and *aecm is left alone). */
int TavroRtcAecm_CreateCore(AecmCore** aecm);
/* 0; -1 for null. */
int TavroRtcAecm_FreeCore(AecmCore* aecm);
/* 8000 or 16000 (32000 runs as 16000). -1 for another rate (nothing changed) or when a delay
 * estimator fails to initialise; else resets the whole state and returns 0. */
int TavroRtcAecm_InitCore(AecmCore* aecm, int sampling_freq);
/* Both channels from 65 int16 values; restarts the channel's MSE bookkeeping. */
void TavroRtcAecm_InitEchoPathCore(AecmCore* aecm, const int16_t* echo_path);
/* delay >= 0 fixes the alignment to that many blocks (at most 249); -1 restores the estimate.
 * The second value has no effect. */
void TavroRtcAecm_Control(AecmCore* aecm, int delay, int unused);
/* Bypass flag -1, counters 0, smoothed quality 8192; the component calls it with every new
 * configuration. */
void TavroRtcAecm_ResetBypass(AecmCore* aecm);
/* 80 samples of each given input. The dual stream runs when near2 and out2 are both given (far2
 * then too); it ignores clean. 0, or -1 when a block fails (delay estimator error). */
int TavroRtcAecm_ProcessFrame(AecmCore* aecm, const int16_t* farend, const int16_t* farend2,
                              const int16_t* nearend_noisy, const int16_t* nearend_clean,
                              int16_t* out, const int16_t* nearend2, int16_t* out2);
/* 0 no decision, 1 echo, 2 near end only or silence, 3 double talk. aecm must not be null. */
int16_t TavroRtcAecm_echo_state(const AecmCore* aecm);
/* Suppression of the near end in dB, from the smoothed levels of bins 0 .. 39. */
int TavroRtcAecm_SuppressionLevel(const AecmCore* aecm);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* MODULES_AUDIO_PROCESSING_AECM_AECM_CORE_H_ */
