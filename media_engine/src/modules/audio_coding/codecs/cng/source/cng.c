#include "modules/audio_coding/codecs/cng/interface/cng.h"

#include <stdlib.h>
#include <string.h>

#include "common_audio/signal_processing/include/signal_processing_library.h"
#include "modules/audio_coding/codecs/cng/source/cng_internal.h"

/* Noise level of each energy index: 1081109975 * 10^(-i/10) rounded (0 dB down to 1), but for
 * entries 3 and 10, which are one below. */
#define CNG_ENERGY_LEVELS 94
static const int32_t kEnergyTable[CNG_ENERGY_LEVELS] = {
    1081109975, 858756178, 682134279, 541838517, 430397633, 341876992, 271562548, 215709799,
    171344384,  136103682, 108110997, 85875618,  68213428,  54183852,  43039763,  34187699,
    27156255,   21570980,  17134438,  13610368,  10811100,  8587562,   6821343,   5418385,
    4303976,    3418770,   2715625,   2157098,   1713444,   1361037,   1081110,   858756,
    682134,     541839,    430398,    341877,    271563,    215710,    171344,    136104,
    108111,     85876,     68213,     54184,     43040,     34188,     27156,     21571,
    17134,      13610,     10811,     8588,      6821,      5418,      4304,      3419,
    2716,       2157,      1713,      1361,      1081,      859,       682,       542,
    430,        342,       272,       216,       171,       136,       108,       86,
    68,         54,        43,        34,        27,        22,        17,        14,
    11,         9,         7,         5,         4,         3,         3,         2,
    2,          1,         1,         1,         1,         1};
/* Indices the encoder searches (1..92; none found means 94) and the highest one the decoder
 * reads. */
#define CNG_LAST_SEARCHED_INDEX 92
#define CNG_SILENT_INDEX 94
#define CNG_MAX_READ_INDEX 93

/* Lag window of the autocorrelation (Q15), lags 0..11. */
static const int16_t kCorrWindow[CNG_MAX_LPC_ORDER] = {
    32702, 32636, 32570, 32505, 32439, 32374, 32309, 32244, 32179, 32114, 32049, 31985};

/* Smoothing of the encoder (0.6 old + 0.4 new) and glide of the decoder. */
#define Q15_0_6 19661
#define Q15_0_4 13107
#define Q15_0_8 26214
#define Q15_0_2 6553

#define CNG_DECODER_SEED 7777
#define CNG_DECODER_INITIAL_ORDER 5

static int16_t Saturate16(int32_t v) {
  return (int16_t)(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
}

/* ---- Encoder -------------------------------------------------------------------------------- */

int16_t TavroRtcCng_CreateEnc(CNG_enc_inst** cng_inst) {
  if (cng_inst == NULL) return -1;
  TavroRtcSpl_Init();
  *cng_inst = (CNG_enc_inst*)calloc(1, sizeof(CNG_enc_inst));
  return *cng_inst == NULL ? -1 : 0;
}

int16_t TavroRtcCng_InitEnc(CNG_enc_inst* inst, uint16_t fs, int16_t interval, int16_t quality) {
  memset(inst, 0, sizeof(*inst));
  if (quality < 1 || quality > CNG_MAX_LPC_ORDER) {
    inst->error_code = CNG_DISALLOWED_LPC_ORDER;
    return -1;
  }
  inst->fs = fs;
  inst->interval = interval;
  inst->order = quality;
  inst->initialised = 1;
  return 0;
}

int16_t TavroRtcCng_FreeEnc(CNG_enc_inst* cng_inst) {
  free(cng_inst);
  return 0;
}

/* Mean energy of the block: the library's scaled energy divided by the sample count, with the
 * scale folded back in (at most five bits into the energy, the rest out of the divisor). */
static int32_t FrameEnergy(const int16_t* speech, int n) {
  int scale = 0;
  int32_t energy = TavroRtcSpl_Energy(speech, n, &scale);
  /* Folding five bits in would overflow (near full scale), or halving the divisor once per
   * shift would leave nothing of a short block's count (the shift of a block holding -32768 is
   * the full bit count of its length): divide exactly instead, so that a block is never read
   * as quieter or louder than it is. */
  const int halvings = scale > 5 ? 5 : scale;
  if ((scale > 5 && energy > (INT32_MAX >> (scale - 5))) || (n >> halvings) == 0) {
    const int64_t mean = ((int64_t)energy << scale) / n;
    return mean > INT32_MAX ? INT32_MAX : (int32_t)mean;
  }
  int16_t divisor = (int16_t)n;
  while (scale > 0) {
    if (scale > 5) {
      energy <<= scale - 5;
      scale = 5;
    }
    divisor = (int16_t)(divisor / 2);
    scale--;
  }
  return TavroRtcSpl_DivW32W16(energy, divisor);
}

/* Reflection coefficients of a windowed block; 0 when the filter comes out unstable. */
static int Analyse(const int16_t* speech, int n, int order, int16_t* refl) {
  int16_t work[CNG_MAX_SAMPLES];
  int16_t window[CNG_MAX_SAMPLES];
  int32_t corr[CNG_MAX_LPC_ORDER + 1];
  int16_t lpc[CNG_MAX_LPC_ORDER + 1];
  int corr_scale = 0;
  memset(window, 0, sizeof(window));
  memset(corr, 0, sizeof(corr));

  TavroRtcSpl_GetHanningWindow(window, (int16_t)(n / 2));
  for (int i = 0; i < n / 2; i++) window[n - 1 - i] = window[i];
  TavroRtcSpl_ElementwiseVectorMult(work, speech, window, (int16_t)n, 14);
  /* Blocks shorter than the order leave the lags zero: the filter is then flat. */
  TavroRtcSpl_AutoCorrelation(work, n, order, corr, &corr_scale);
  if (corr[0] == 0) corr[0] = 32767;
  for (int i = 0; i < order; i++) {
    const int64_t magnitude = corr[i] < 0 ? -(int64_t)corr[i] : corr[i];
    const int32_t windowed = (int32_t)((magnitude * kCorrWindow[i]) >> 15);
    corr[i] = corr[i] < 0 ? -windowed : windowed;
  }
  return TavroRtcSpl_LevinsonDurbin(corr, lpc, refl, (int16_t)order) == 1;
}

static uint8_t EnergyIndex(int32_t energy) {
  for (int i = 1; i <= CNG_LAST_SEARCHED_INDEX; i++) {
    if (energy > kEnergyTable[i]) return (uint8_t)i;
  }
  return CNG_SILENT_INDEX;
}

int16_t TavroRtcCng_Encode(CNG_enc_inst* inst, const int16_t* speech, int16_t n_samples,
                           uint8_t* sid_data, int16_t* bytes_out, int16_t force_sid) {
  if (!inst->initialised) {
    inst->error_code = CNG_ENCODER_NOT_INITIATED;
    return -1;
  }
  if (n_samples < 1 || n_samples > CNG_MAX_SAMPLES) {
    inst->error_code = CNG_DISALLOWED_FRAME_SIZE;
    return -1;
  }
  const int n = n_samples;
  const int order = inst->order;

  int16_t refl[CNG_MAX_LPC_ORDER + 1];
  memset(refl, 0, sizeof(refl));
  const int32_t frame_energy = FrameEnergy(speech, n);
  if (frame_energy > 1 && !Analyse(speech, n, order, refl)) {
    *bytes_out = 0;
    return 0;
  }

  if (force_sid) {
    memcpy(inst->refl, refl, sizeof(int16_t) * order);
    inst->energy = frame_energy;
  } else {
    for (int i = 0; i < order; i++)
      inst->refl[i] = (int16_t)(((inst->refl[i] * Q15_0_6) >> 15) + ((refl[i] * Q15_0_4) >> 15));
    inst->energy = (frame_energy >> 2) + (inst->energy >> 1) + (inst->energy >> 2);
  }
  if (inst->energy < 1) inst->energy = 1;

  int16_t written = 0;
  if (force_sid || inst->ms_since_sid >= inst->interval) {
    sid_data[0] = EnergyIndex(inst->energy);
    for (int i = 0; i < order; i++) sid_data[i + 1] = CNG_ReflectionByte(inst->refl[i], order);
    inst->ms_since_sid = 0;
    written = (int16_t)(order + 1);
  }
  if (inst->fs > 0) {
    const int32_t ms = inst->ms_since_sid + (n * 1000) / inst->fs;
    inst->ms_since_sid = (int16_t)(ms > 32767 ? 32767 : ms);
  }
  *bytes_out = written;
  return written;
}

int16_t TavroRtcCng_GetErrorCodeEnc(CNG_enc_inst* cng_inst) { return cng_inst->error_code; }

/* ---- Decoder -------------------------------------------------------------------------------- */

int16_t TavroRtcCng_CreateDec(CNG_dec_inst** cng_inst) {
  if (cng_inst == NULL) return -1;
  TavroRtcSpl_Init();
  *cng_inst = (CNG_dec_inst*)calloc(1, sizeof(CNG_dec_inst));
  return *cng_inst == NULL ? -1 : 0;
}

int16_t TavroRtcCng_InitDec(CNG_dec_inst* inst) {
  memset(inst, 0, sizeof(*inst));
  inst->seed = CNG_DECODER_SEED;
  inst->order = CNG_DECODER_INITIAL_ORDER;
  inst->initialised = 1;
  return 0;
}

int16_t TavroRtcCng_FreeDec(CNG_dec_inst* cng_inst) {
  free(cng_inst);
  return 0;
}

int16_t TavroRtcCng_UpdateSid(CNG_dec_inst* inst, const uint8_t* sid, int16_t length) {
  if (!inst->initialised) {
    inst->error_code = CNG_DECODER_NOT_INITIATED;
    return -1;
  }
  if (length <= 0) return 0;
  const int order = length - 1 > CNG_MAX_LPC_ORDER ? CNG_MAX_LPC_ORDER : length - 1;
  /* The index is clamped here, in a copy: the caller's frame stays as received. */
  const int index = sid[0] > CNG_MAX_READ_INDEX ? CNG_MAX_READ_INDEX : sid[0];
  inst->target_energy = (kEnergyTable[index] >> 1) + (kEnergyTable[index] >> 3);
  for (int i = 0; i < CNG_MAX_LPC_ORDER; i++) {
    if (i >= order)
      inst->target_refl[i] = 0;
    else
      inst->target_refl[i] = CNG_ReflectionFromByte(sid[i + 1], order);
  }
  inst->order = (int16_t)order;
  return 0;
}

int16_t TavroRtcCng_Generate(CNG_dec_inst* inst, int16_t* out_data, int16_t n_samples,
                             int16_t new_period) {
  if (n_samples < 0 || n_samples > CNG_MAX_SAMPLES) {
    inst->error_code = CNG_DISALLOWED_FRAME_SIZE;
    return -1;
  }
  const int n = n_samples;
  const int16_t keep = new_period ? Q15_0_6 : Q15_0_8;
  const int16_t take = new_period ? Q15_0_4 : Q15_0_2;

  inst->used_energy = (inst->target_energy >> 1) + (inst->used_energy >> 1);
  for (int i = 0; i < CNG_MAX_LPC_ORDER; i++)
    inst->used_refl[i] = (int16_t)(((inst->used_refl[i] * keep) >> 15) +
                                   ((inst->target_refl[i] * take) >> 15));

  int16_t lpc[CNG_MAX_LPC_ORDER + 1];
  TavroRtcSpl_ReflCoefToLpc(inst->used_refl, CNG_MAX_LPC_ORDER, lpc);

  /* Gain of the all-pole filter: the product of (1 - k^2) over every coefficient the filter
   * runs with, also those still gliding towards 0 after a frame of a lower order. */
  int16_t gain = 8192; /* 1.0 in Q13 */
  for (int i = 0; i < CNG_MAX_LPC_ORDER; i++) {
    const int16_t k = inst->used_refl[i];
    const int16_t one_minus_k2 = (int16_t)(32767 - ((k * k) >> 15));
    gain = (int16_t)((gain * one_minus_k2) >> 15);
  }
  const int16_t gain_sqrt = (int16_t)(TavroRtcSpl_Sqrt(gain) << 6);
  const int16_t gain_scaled = (int16_t)((gain_sqrt * 3) >> 1);
  const int32_t energy_sqrt = TavroRtcSpl_Sqrt(inst->used_energy);
  /* Saturated: the loudest levels would otherwise wrap into a wrong, quieter noise. */
  inst->scale = Saturate16((gain_scaled * energy_sqrt) >> 12);

  int16_t excitation[CNG_MAX_SAMPLES];
  int16_t low[CNG_MAX_SAMPLES];
  for (int i = 0; i < n; i++) excitation[i] = (int16_t)(TavroRtcSpl_RandN(&inst->seed) >> 1);
  TavroRtcSpl_ScaleVectorWithSat(excitation, excitation, inst->scale, n, 13);
  if (n > 0) {
    TavroRtcSpl_FilterAR(lpc, CNG_MAX_LPC_ORDER + 1, excitation, n, inst->filter_state,
                         CNG_MAX_LPC_ORDER, inst->filter_state_low, CNG_MAX_LPC_ORDER, out_data,
                         low);
  }
  return 0;
}

int16_t TavroRtcCng_GetErrorCodeDec(CNG_dec_inst* cng_inst) { return cng_inst->error_code; }
