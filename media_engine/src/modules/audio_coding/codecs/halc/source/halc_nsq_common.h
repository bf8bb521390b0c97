/* Frame set-up, rewhitening and state scaling shared by the noise-shaping quantisers. */
#ifndef HALC_NSQ_COMMON_H_
#define HALC_NSQ_COMMON_H_

#include "modules/audio_coding/codecs/halc/interface/halc_fixed_point.h"
#include "modules/audio_coding/codecs/halc/interface/halc_structs.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  int32_t lag;
  int32_t offset_Q10;
  int32_t interpolated;
  int32_t mask;
  int32_t half_lambda;
  int32_t thr1, thr2, thr3;
} HALC_nsq_frame;

void HALC_nsq_frame_setup(HALC_nsq_frame* f, const HALC_encoder_state* st,
                          const HALC_encoder_control* ctrl, HALC_nsq_state* nsq,
                          int nlsf_interp_Q2, int32_t rd_lambda_Q10);
/* Rebuilds the whitened history of quant_out with this subframe's LPC filter into whitened. */
void HALC_nsq_rewhiten(const HALC_encoder_state* st, HALC_nsq_state* nsq, const int16_t* A_Q12,
                       int k, int lag, int16_t* whitened);
/* Returns the subframe's inverse gain (Q16, at most 32767); *adj_out the rescale factor applied
 * to the histories (65536 when none). */
int32_t HALC_nsq_scale(const HALC_encoder_state* st, HALC_nsq_state* nsq, int32_t* ltp_local_Q16,
                       const int16_t* whitened, int k, int lag, int32_t gain_Q16,
                       int32_t ltp_state_scale_Q14, int mode0, int32_t* adj_out);
/* The threshold decision of one residual (Q10, already limited to +-65536); inline, as it runs
 * for every sample and candidate. */
static inline int32_t HALC_nsq_decide(int32_t r, const HALC_nsq_frame* f) {
  if (r < f->thr1) return RSHIFT_ROUND(r + f->half_lambda, 10);
  if (r < f->thr2) return -1;
  if (r <= f->thr3) return 0;
  return RSHIFT_ROUND(r - f->half_lambda, 10);
}

#ifdef __cplusplus
}
#endif

#endif /* HALC_NSQ_COMMON_H_ */
