/*
 * The steps of the mobile echo controller's block that its two sources share: the block step,
 * the energy and detector step and the suppression rules (aecm_rules.cpp), and the tables. Only
 * the core's own sources and its tests include this.
 */
#ifndef MODULES_AUDIO_PROCESSING_AECM_AECM_CORE_INTERNAL_H_
#define MODULES_AUDIO_PROCESSING_AECM_AECM_CORE_INTERNAL_H_

#include <stdint.h>

#include "modules/audio_processing/aecm/aecm_core.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  kAecmBlockCounterLimit = 1200000,
  kAecmStartupBlocks = 99, /* the startup state becomes 2 after these */
  kAecmFarMseLevel = 0,    /* far log energy below which the MSE check pauses */
  kAecmMseMinCount = 20,   /* log energies compared per MSE check */
  kAecmMseCheckBlocks = 30,
  kAecmNoiseStartupBlocks = 100,
  kAecmBypassCheckBlocks = 512,
  kAecmBypassSampleGap = 16,
  kAecmSeed = 666
};

/* Q14 window, rising half (index 0 .. 64); the falling half reads it backwards. */
extern const int16_t TavroRtcAecm_kSqrtHanning[AECM_PART_LEN1];
/* Q13 comfort-noise phase tables by whole degrees (aecm_cng_tables.cpp, generated). */
extern const int16_t TavroRtcAecm_kCosTable[360];
extern const int16_t TavroRtcAecm_kSinTable[360];

/* Log energy in Q8 of an unsigned energy in Q domain q (896 for 0). */
int16_t TavroRtcAecm_LogOfEnergyInQ8(uint32_t energy, int q_domain);

/* Linear energies of the block: the far magnitude sum (all bins and from the upper far bin on),
 * and the adaptive and stored echo sums (channel times far magnitude, summed in uint32); fills
 * echo_est with the stored channel times the far magnitudes. */
void TavroRtcAecm_CalcLinearEnergies(const AecmCore* aecm, const uint16_t* far_spectrum,
                                     int32_t* echo_est, uint32_t* far_energy,
                                     uint32_t* far_upper_energy, uint32_t* echo_adapt_energy,
                                     uint32_t* echo_stored_energy);

/* Energy step and both detectors (steps 1 to 5 of the rules): far_spectrum is the aligned far
 * magnitude spectrum in Q far_q, near_sum the noisy magnitude sum, low_energy the noisy
 * magnitude of bins 0 and 1, coherence the block's mean coherence. Fills echo_est with the
 * stored channel times the far magnitudes. */
void TavroRtcAecm_CalcEnergies(AecmCore* aecm, const uint16_t* far_spectrum, int far_q,
                               uint32_t near_sum, uint32_t low_energy, float coherence,
                               int32_t* echo_est);
/* The rule table on 65 float gains in 0 .. 1; sets the echo state. */
void TavroRtcAecm_SuppressionRules(AecmCore* aecm, float* gains, float coherence);

/* Step size of the channel update: 0 without far activity, 1 in start-up state 0, 10 without a
 * far range, else 9 - 9 (F - far minimum) / far range, at least 1. */
int16_t TavroRtcAecm_CalcStepSize(const AecmCore* aecm);
/* NLMS update of the adaptive channel on the aligned far spectrum, then the choice between the
 * stored and the adaptive channel by their log-energy errors. */
void TavroRtcAecm_UpdateChannel(AecmCore* aecm, const uint16_t* far, int far_q,
                                const uint16_t* near, int16_t mu, int32_t* echo_est);

/* Stored channel from the adaptive one, and the echo estimate from it. */
void TavroRtcAecm_StoreAdaptiveChannel(AecmCore* aecm, const uint16_t* far_spectrum,
                                       int32_t* echo_est);
void TavroRtcAecm_ResetAdaptiveChannel(AecmCore* aecm);

/* Steps 14 to 16 of the block: Q14 gains from the final float gains (squared and capped at 16
 * kHz, unity while bypassed) and the suppression level statistics. */
void TavroRtcAecm_GainsQ14(AecmCore* aecm, const float* h_nl, const uint16_t* noisy_mag,
                           int16_t* gains);

/* One 64-sample block; -1 on a delay estimator error. far2 and near2 / out2 are null outside
 * the dual stream; clean is null without a clean input. */
int TavroRtcAecm_ProcessBlock(AecmCore* aecm, const int16_t* far, const int16_t* far2,
                              const int16_t* noisy, const int16_t* clean, const int16_t* near2,
                              int16_t* out, int16_t* out2);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* MODULES_AUDIO_PROCESSING_AECM_AECM_CORE_INTERNAL_H_ */
