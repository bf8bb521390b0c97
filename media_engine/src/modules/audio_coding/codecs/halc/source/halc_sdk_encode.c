/* Core codec API, encode side: buffering and resampling of the input into frames at the
 * internal rate, the control call per packet, and the frame encoder per full frame. */
#include <string.h>

#include "modules/audio_coding/codecs/halc/interface/halc_encoder.h"
#include "modules/audio_coding/codecs/halc/interface/halc_sdk.h"

int HALC_SDK_Get_Encoder_Size(int32_t* size_bytes) {
  *size_bytes = (int32_t)sizeof(HALC_encoder_state);
  return 0;
}

int HALC_SDK_QueryEncoder(const void* enc_state, HALC_SDK_EncControl* status) {
  const HALC_encoder_state* st = (const HALC_encoder_state*)enc_state;
  status->API_sample_rate = st->API_fs_Hz;
  status->max_internal_sample_rate = st->max_internal_fs_kHz * 1000;
  /* Packet length is kept in ms and reported in samples at the API rate: 20 ms at 24000 is 480. */
  status->packet_size = st->API_fs_Hz * st->packet_size_ms / 1000;
  status->bit_rate = st->target_rate_bps;
  status->packet_loss_percentage = st->packet_loss_perc;
  status->complexity = st->complexity;
  status->use_in_band_fec = st->use_in_band_fec;
  status->use_dtx = st->use_dtx;
  return 0;
}

/* Status is filled from the freshly initialised state, so the caller receives the defaults to
   adjust. The two return codes are added. */
int HALC_SDK_InitEncoder(void* enc_state, HALC_SDK_EncControl* status) {
  int ret = HALC_init_encoder_FIX((HALC_encoder_state*)enc_state);
  ret += HALC_SDK_QueryEncoder(enc_state, status);
  return ret;
}

/* On entry *n_bytes_out is the capacity of out, on normal exit the payload size, 0 while a packet
   is incomplete. The early returns leave it as passed in. */
int HALC_SDK_Encode(void* enc_state, const HALC_SDK_EncControl* ctrl, const int16_t* samples_in,
                    int n_samples_in, uint8_t* out, int16_t* n_bytes_out, int16_t* refresh) {
  HALC_encoder_state* st = (HALC_encoder_state*)enc_state;
  int ret = 0;
  *refresh = 0;
  const int32_t api = ctrl->API_sample_rate;
  const int32_t max_int = ctrl->max_internal_sample_rate;
  if ((api != 8000 && api != 12000 && api != 16000 && api != 24000 && api != 32000 &&
       api != 44100 && api != 48000) ||
      (max_int != 8000 && max_int != 12000 && max_int != 16000 && max_int != 24000)) {
    return HALC_SDK_ENC_FS_NOT_SUPPORTED;
  }
  st->API_fs_Hz = api;
  /* Gives exact kHz for the four accepted rates: 8000 >> 10 is 7 and 24000 >> 10 is 23, plus 1.
     Other rates need not come out right. */
  st->max_internal_fs_kHz = (max_int >> 10) + 1;
  st->use_in_band_fec = ctrl->use_in_band_fec;

  /* Input must be a whole number of 10 ms blocks; zero samples pass. */
  if (n_samples_in < 0 || ((int64_t)n_samples_in * 100) % api != 0) {
    return HALC_SDK_ENC_INPUT_INVALID_NO_OF_SAMPLES;
  }
  int32_t rate = ctrl->bit_rate;
  if (rate < 5000) rate = 5000;
  if (rate > 100000) rate = 100000;
  const int packet_ms = (int)((int64_t)ctrl->packet_size * 1000 / api);
  /* Runs before the length check and the buffering, which read packet_size_ms, fs_kHz and
     frame_len from the state. Any complexity above 0 turns warping on regardless of the caller's
     setting. */
  ret = HALC_control_encoder_FIX(st, packet_ms, rate, ctrl->packet_loss_percentage, ctrl->use_dtx,
                                 ctrl->complexity, ctrl->complexity > 0 ? 1 : ctrl->warping);
  if (ret != 0) return ret;

  /* A call may bring at most one packet's duration, 480 samples for 20 ms at 24000. */
  if ((int64_t)n_samples_in * 1000 > (int64_t)api * st->packet_size_ms) {
    return HALC_SDK_ENC_INPUT_INVALID_NO_OF_SAMPLES;
  }
  const int32_t eff = api < st->max_internal_fs_kHz * 1000 ? api : st->max_internal_fs_kHz * 1000;
  if (eff == 24000 && st->swb_detected == 0 && st->wb_detected == 0) {
    HALC_detect_SWB_input(st, samples_in, n_samples_in);
  }

  int16_t max_bytes_out = 0;
  for (;;) {
    int to_buffer = st->frame_len - st->input_buf_ix;
    int from_input;
    if (api == st->fs_kHz * 1000) {
      if (to_buffer > n_samples_in) to_buffer = n_samples_in;
      from_input = to_buffer;
      memcpy(&st->input_buf[st->input_buf_ix], samples_in, sizeof(int16_t) * (size_t)from_input);
    } else {
      /* The input still left, in ms: a frame may take no more than that, or a call ending
       * part-way into a frame would read past its samples. */
      const int input_ms = (int)((int64_t)n_samples_in * 1000 / api);
      if (to_buffer > input_ms * st->fs_kHz) to_buffer = input_ms * st->fs_kHz;
      /* Converts the internal count back to API samples: 320 at 16 kHz takes 882 at 44100. */
      from_input = (int)((int64_t)to_buffer * api / (st->fs_kHz * 1000));
      ret += HALC_resampler(&st->resampler, &st->input_buf[st->input_buf_ix], samples_in,
                            from_input);
    }
    samples_in += from_input;
    n_samples_in -= from_input;
    st->input_buf_ix += to_buffer;
    /* A partial frame stays in input_buf, and input_buf_ix lets the next call continue behind it. */
    if (st->input_buf_ix < st->frame_len) break;
    int16_t frame_refresh = 0;
    /* Zero means no payload yet, so the frame is offered the full capacity. Once a payload exists
       its size stays in max_bytes_out, and later frames report through n_bytes_out, which is
       overwritten after the loop. */
    if (max_bytes_out == 0) {
      max_bytes_out = *n_bytes_out;
      ret = HALC_encode_frame_FIX(st, out, &max_bytes_out, st->input_buf, &frame_refresh);
    } else {
      ret = HALC_encode_frame_FIX(st, out, n_bytes_out, st->input_buf, &frame_refresh);
    }
    if (frame_refresh) *refresh = 1;
    st->input_buf_ix = 0;
    st->controlled_since_last_payload = 0;
    if (n_samples_in == 0) break;
  }
  *n_bytes_out = max_bytes_out;
  /* During DTX the size is reported as 0 even if the frame encoder returned bytes. */
  if (st->use_dtx && st->in_dtx) *n_bytes_out = 0;
  return ret;
}
