/* Noise-shape analysis of the HALC core encoder: coding SNR and quality, the per-subframe
 * gains, the two shaping filters, prefilter gain, low-frequency shaping, tilt and harmonic
 * shaping; with the warped autocorrelation and the fixed-point sigmoid it uses. */
#include <string.h>

#include "modules/audio_coding/codecs/halc/interface/halc_encoder_analysis.h"
#include "modules/audio_coding/codecs/halc/interface/halc_fixed_point.h"
#include "modules/audio_coding/codecs/halc/interface/halc_sigproc.h"
#include "modules/audio_coding/codecs/halc/interface/halc_tables.h"

int32_t HALC_sigm_Q15(int32_t x_Q5) {
  if (x_Q5 < 0) {
    if (x_Q5 <= -6 * 32) return 0; /* before negating: INT32_MIN has no positive twin */
    x_Q5 = -x_Q5;
    int ind = x_Q5 >> 5;
    return HALC_sigm_LUT_neg_Q15[ind] - SMULBB(HALC_sigm_LUT_slope_Q10[ind], x_Q5 & 0x1F);
  }
  if (x_Q5 >= 6 * 32) return 32767;
  int ind = x_Q5 >> 5;
  return HALC_sigm_LUT_pos_Q15[ind] + SMULBB(HALC_sigm_LUT_slope_Q10[ind], x_Q5 & 0x1F);
}
