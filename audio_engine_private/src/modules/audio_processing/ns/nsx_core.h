/*
 * Core of the fixed-point noise suppressor: the instance and the per-block processing behind
 * noise_suppression_x.h.
 *
 * nsx_core.cpp: initialisation, policies, analysis (window, FFT, magnitudes), the quantile noise
 * estimator, the parametric start-up model and the three features with their re-estimated
 * thresholds. nsx_core_gain.cpp: prior/posterior SNR, speech probability, noise update, Wiener
 * gain, output statistics, synthesis with the energy gain factor, and the upper band.
 *
 * Q notation: Qn holds the value times 2^n. Sums wrap (the tree is built with -fwrapv); every
 * shift whose count comes from signal state goes through the bounded helpers of nsx_core.cpp, so
 * a count outside 0..31 gives the value the arithmetic tends to (0 or a saturated bound) rather
 * than undefined behaviour.
 */
#ifndef MODULES_AUDIO_PROCESSING_NS_NSX_CORE_H_
#define MODULES_AUDIO_PROCESSING_NS_NSX_CORE_H_

#include <stdint.h>

#include "modules/audio_processing/ns/noise_suppression_x.h"

struct RealFFT;

#define NSX_ANAL_BLOCKL_MAX 256 /* samples of the longest analysis block */
#define NSX_HALF_ANAL_BLOCKL 129 /* bins of the longest analysis block */
#define NSX_SIMULT 3 /* quantile estimators run in parallel */
#define NSX_END_STARTUP_LONG 200 /* frames of the start-up noise estimation */
#define NSX_END_STARTUP_SHORT 50 /* frames of the parametric start-up model */
#define NSX_HIST_PAR_EST 1000 /* bins of each feature histogram */

struct NsxInst {
  uint32_t sampleRate;
  int blockLen10ms;
  const int16_t* window;
  int16_t analysisBuffer[NSX_ANAL_BLOCKL_MAX];
  int16_t synthesisBuffer[NSX_ANAL_BLOCKL_MAX];
  uint16_t suppressionGain[NSX_HALF_ANAL_BLOCKL]; /* Q14 */
  uint16_t overdrive;                             /* Q8 */
  uint16_t gainFloor;                             /* Q14 */
  const int16_t* noiseGainFactorTable;
  int policy;
  int useEnergyGain;

  int16_t logQuantile[NSX_SIMULT * NSX_HALF_ANAL_BLOCKL];     /* ln in Q8 */
  int16_t quantileDensity[NSX_SIMULT * NSX_HALF_ANAL_BLOCKL]; /* Q9 scale */
  int16_t quantileCounter[NSX_SIMULT];
  int16_t noiseQuantile[NSX_HALF_ANAL_BLOCKL]; /* Q(noiseQ) */

  int anaLen;
  int anaLen2;
  int magnLen;
  int fftOrder;
  int initFlag;

  int32_t maxLrtThreshold;
  int32_t minLrtThreshold;
  int32_t smoothedLogLrt[NSX_HALF_ANAL_BLOCKL]; /* Q12 */

  int32_t lrtFeature;
  int32_t lrtThreshold;
  int16_t lrtWeight;
  uint32_t spectralDifferenceFeature;
  uint32_t spectralDifferenceThreshold;
  int16_t spectralDifferenceWeight;
  uint32_t flatnessFeature;   /* Q10 */
  uint32_t flatnessThreshold; /* Q10 */
  int16_t flatnessWeight;

  int32_t pauseMagnitude[NSX_HALF_ANAL_BLOCKL]; /* Q(prevMagnitudeQ) */

  uint32_t frameEnergy;
  uint32_t magnitudeSum;
  uint32_t energyAccumulator;
  uint32_t longTermEnergy;
  uint32_t startupEnergySum;

  uint32_t whiteNoiseSum;
  uint32_t startupMagnitudeSum[NSX_HALF_ANAL_BLOCKL];
  int32_t pinkNumeratorSum; /* Q11 */
  int32_t pinkExponentSum;  /* Q14 */
  int minNormShift;
  int zeroInput;

  uint32_t prevNoise[NSX_HALF_ANAL_BLOCKL];     /* Q(prevNoiseQ + 11) */
  uint16_t prevMagnitude[NSX_HALF_ANAL_BLOCKL]; /* Q(prevMagnitudeQ) */

  int16_t priorNonSpeech; /* Q14 */

  int frameIndex;
  int modelUpdateInterval;
  int modelUpdateCounter;

  int16_t lrtHistogram[NSX_HIST_PAR_EST];
  int16_t flatnessHistogram[NSX_HIST_PAR_EST];
  int16_t differenceHistogram[NSX_HIST_PAR_EST];

  int16_t highBandBuffer[NSX_ANAL_BLOCKL_MAX];

  int noiseQ;
  int prevNoiseQ;
  int prevMagnitudeQ;

  int16_t re[NSX_ANAL_BLOCKL_MAX];
  int16_t im[NSX_ANAL_BLOCKL_MAX];

  int32_t energyIn;
  int energyInScale;
  int inputNormShift;

  float speechNoiseRatio;
  float residualNoise;

  struct RealFFT* realFft;
};

#ifdef __cplusplus
extern "C" {
#endif

/* Steps with processor-specific variants, shared by every instance. TavroRtcNsx_InitCore installs
 * the portable versions below once per process (the same values any initialisation would write);
 * they are read-only afterwards. */
typedef void (*NsxAnalysisUpdate)(struct NsxInst* inst, int16_t* out, const int16_t* new_speech);
typedef void (*NsxNoiseEstimation)(struct NsxInst* inst, const uint16_t* magn, uint32_t* noise,
                                   int16_t* q_noise);
typedef void (*NsxPrepareSpectrum)(struct NsxInst* inst, int16_t* freq_buf);
typedef void (*NsxSynthesisUpdate)(struct NsxInst* inst, int16_t* out_frame, int16_t gain_factor);
extern NsxAnalysisUpdate TavroRtcNsx_AnalysisUpdate;
extern NsxNoiseEstimation TavroRtcNsx_NoiseEstimation;
extern NsxPrepareSpectrum TavroRtcNsx_PrepareSpectrum;
extern NsxSynthesisUpdate TavroRtcNsx_SynthesisUpdate;

void TavroRtcNsx_AnalysisUpdateC(struct NsxInst* inst, int16_t* out, const int16_t* new_speech);
void TavroRtcNsx_NoiseEstimationC(struct NsxInst* inst, const uint16_t* magn, uint32_t* noise,
                                  int16_t* q_noise);
void TavroRtcNsx_PrepareSpectrumC(struct NsxInst* inst, int16_t* freq_buf);
void TavroRtcNsx_SynthesisUpdateC(struct NsxInst* inst, int16_t* out_frame, int16_t gain_factor);

int TavroRtcNsx_InitCore(struct NsxInst* inst, uint32_t sample_rate);
int TavroRtcNsx_SetPolicyCore(struct NsxInst* inst, int policy);
int TavroRtcNsx_ProcessCore(struct NsxInst* inst, const int16_t* speech_frame,
                            const int16_t* speech_frame_hb, int16_t* out_frame,
                            int16_t* out_frame_hb, int unused1, int unused2, int keep_policy);

/* Steps of TavroRtcNsx_ProcessCore, exposed for the tests. */
void TavroRtcNsx_DataAnalysis(struct NsxInst* inst, const int16_t* speech_frame, uint16_t* magn);
void TavroRtcNsx_CalcParametricNoiseEstimate(struct NsxInst* inst, int16_t exp_avg, int32_t num_avg,
                                             int freq_index, uint32_t* noise_estimate,
                                             uint32_t* noise_estimate_avg);

/* Second half of the frame flow (nsx_core_gain.cpp). prior_snr and post_snr are filled here (P1)
 * and read by TavroRtcNsx_SpeechNoiseProb; prev_near_snr carries the previous frame's
 * decision-directed SNR to the gain. */
void TavroRtcNsx_PriorPostSnr(struct NsxInst* inst, const uint16_t* magn, int q_magn,
                              const uint32_t* noise, int q_noise, uint32_t* prior_snr,
                              uint32_t* post_snr, uint32_t* prev_near_snr);
void TavroRtcNsx_SpeechNoiseProb(struct NsxInst* inst, uint16_t* non_speech,
                                 const uint32_t* prior_snr, const uint32_t* post_snr);
/* Steps P3 to P8 of a non-silent frame. */
void TavroRtcNsx_GainAndSynthesis(struct NsxInst* inst, const uint16_t* magn, int q_magn,
                                  const uint16_t* prev_noise16, const uint16_t* non_speech,
                                  const uint32_t* prev_near_snr, const uint16_t* gain_startup,
                                  int16_t* out_frame, const int16_t* speech_frame_hb,
                                  int16_t* out_frame_hb);
/* Output frame of blockLen10ms samples: the overlap-add of the gain-weighted spectrum with the
 * energy gain factor, or for an all-zero frame what the overlap-add buffer holds. */
void TavroRtcNsx_DataSynthesis(struct NsxInst* inst, int16_t* out_frame);
/* Output and upper band of an all-zero frame. */
void TavroRtcNsx_ZeroFrameSynthesis(struct NsxInst* inst, int16_t* out_frame,
                                    const int16_t* speech_frame_hb, int16_t* out_frame_hb);
/* Energy gain factor (Q13) of the synthesis: 8192 under policy 0, during the first 200 frames,
 * and for a frame whose energies give no defined ratio; may rescale energyIn. */
int16_t TavroRtcNsx_EnergyGainFactor(struct NsxInst* inst);
/* Gain of the upper band at 32 kHz from the current suppressionGain (Q14). */
int16_t TavroRtcNsx_UpperBandGain(const struct NsxInst* inst);

/* Bounded shifts (see above): count >= 0 shifts left, < 0 right. */
uint32_t TavroRtcNsx_ShiftU32(uint32_t value, int count);
int32_t TavroRtcNsx_ShiftW32(int32_t value, int count);
/* log2 of a nonzero value in Q8 from the table of fractions (0 for 0). */
int32_t TavroRtcNsx_Log2Q8(uint32_t value);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* MODULES_AUDIO_PROCESSING_NS_NSX_CORE_H_ */
