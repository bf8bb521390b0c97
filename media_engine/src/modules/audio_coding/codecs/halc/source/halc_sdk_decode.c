/* The core codec's decoder API: the packet loop, resampling to the API rate, redundancy
 * tracking, the table of contents and the redundancy search. */
#include <string.h>

#include "modules/audio_coding/codecs/halc/interface/halc_main.h"
#include "modules/audio_coding/codecs/halc/interface/halc_sdk.h"

#define INTERNAL_BUFFER 960 /* a 20 ms frame at 48 kHz */
#define NO_LBRR_THRES 10

int HALC_SDK_Get_Decoder_Size(int32_t* size_bytes) {
  *size_bytes = (int32_t)sizeof(HALC_decoder_state);
  return 0;
}

int HALC_SDK_InitDecoder(void* dec_state) {
  HALC_init_decoder((HALC_decoder_state*)dec_state);
  return 0;
}

const char* HALC_SDK_get_version(void) { return "1.0.8"; }

int HALC_SDK_Decode(void* dec_state, HALC_SDK_DecControl* ctrl, int lost, const uint8_t* in_data,
                    int n_bytes_in, int16_t* out, int16_t* n_samples_out) {
  HALC_decoder_state* st = (HALC_decoder_state*)dec_state;
  /* The frame is always decoded aside: a packet's rate symbol can raise the internal frame above
   * what the caller's buffer holds at its own rate. */
  int16_t internal[INTERNAL_BUFFER];
  int16_t n_internal = 0;
  int ret = 0, used_bytes = 0;

  if (st->more_internal_frames == 0) st->frames_decoded = 0;

  int action = lost ? 1 : 0;
  if (in_data == NULL && action == 0) action = 1;
  if (st->more_internal_frames == 0 && action == 0 && n_bytes_in > HALC_MAX_PACKET_BYTES) {
    action = 1;
    ret = HALC_SDK_DEC_PAYLOAD_TOO_LARGE;
  }

  int prev_fs_kHz = st->fs_kHz;
  ret += HALC_decode_frame(st, internal, &n_internal, in_data, n_bytes_in, action, &used_bytes);

  if (used_bytes) {
    if (st->bytes_left > 0 && st->frame_termination == HALC_MORE_FRAMES &&
        st->frames_decoded < HALC_MAX_FRAMES_PER_PACKET) {
      st->more_internal_frames = 1;
    } else {
      st->more_internal_frames = 0;
      st->frames_in_packet = st->frames_decoded;
      if (st->vad_flag == 1) {
        if (st->frame_termination == HALC_LAST_FRAME) {
          st->no_lbrr_counter++;
          if (st->no_lbrr_counter > NO_LBRR_THRES) st->lbrr_offset = 0;
        } else if (st->frame_termination == HALC_LBRR_VER1) {
          st->lbrr_offset = 1;
          st->no_lbrr_counter = 0;
        } else if (st->frame_termination == HALC_LBRR_VER2) {
          st->lbrr_offset = 2;
          st->no_lbrr_counter = 0;
        }
      }
    }
  }

  if (ctrl->API_sample_rate < 8000 || ctrl->API_sample_rate > 48000) {
    /* A caller rate at or above the internal one takes the frame as it is, refused or not; below
     * it (and so below 8 kHz) the caller's buffer may be shorter than the frame. */
    if (prev_fs_kHz * 1000 <= ctrl->API_sample_rate && n_internal <= ctrl->API_sample_rate / 50) {
      memcpy(out, internal, sizeof(int16_t) * (size_t)n_internal);
    }
    *n_samples_out = n_internal;
    return HALC_SDK_DEC_INVALID_SAMPLING_FREQUENCY;
  }

  if (st->fs_kHz * 1000 != ctrl->API_sample_rate) {
    if (prev_fs_kHz != st->fs_kHz || st->prev_API_rate != ctrl->API_sample_rate) {
      ret += HALC_resampler_init(&st->resampler, st->fs_kHz * 1000, ctrl->API_sample_rate);
    }
    ret += HALC_resampler(&st->resampler, out, internal, n_internal);
    *n_samples_out = (int16_t)((n_internal * ctrl->API_sample_rate) / (st->fs_kHz * 1000));
  } else {
    memcpy(out, internal, sizeof(int16_t) * (size_t)n_internal);
    *n_samples_out = n_internal;
  }

  st->prev_API_rate = ctrl->API_sample_rate;
  ctrl->frame_size = (int16_t)(ctrl->API_sample_rate / 50);
  ctrl->frames_per_packet = st->frames_in_packet;
  ctrl->in_band_fec_offset = st->lbrr_offset;
  ctrl->more_internal_frames = st->more_internal_frames;
  return ret;
}

/* A decoder state for reading a packet's frame headers: rate unset, previous NLSF zero, no loss. */
static void init_reader(HALC_decoder_state* st, const uint8_t* in_data, int n_bytes) {
  memset(st, 0, sizeof(*st));
  HALC_range_dec_init(&st->rc, in_data, n_bytes);
}

void HALC_SDK_search_for_LBRR(const uint8_t* in_data, int n_bytes_in, int lost_offset,
                              uint8_t* out, int16_t* n_lbrr_bytes) {
  HALC_decoder_state st;
  HALC_decoder_control ctrl;
  int32_t pulses[HALC_MAX_FRAME_LENGTH];
  *n_lbrr_bytes = 0;
  if (lost_offset < 1 || lost_offset > 2) return;
  if (in_data == NULL) return;

  init_reader(&st, in_data, n_bytes_in);
  for (;;) {
    memset(&ctrl, 0, sizeof ctrl);
    HALC_decode_parameters(&st, &ctrl, pulses, 0);
    if (st.rc.error) return;
    int t = st.frame_termination;
    if (t > 0 && ((t - 1) & lost_offset) && st.bytes_left >= 0) {
      memcpy(out, &in_data[n_bytes_in - st.bytes_left], (size_t)st.bytes_left);
      *n_lbrr_bytes = (int16_t)st.bytes_left;
      return;
    }
    if (st.bytes_left > 0 && t == HALC_MORE_FRAMES && st.frames_decoded < HALC_MAX_FRAMES_PER_PACKET - 1) {
      st.frames_decoded++;
    } else {
      return;
    }
  }
}

void HALC_SDK_get_TOC(const uint8_t* in_data, int n_bytes_in, HALC_SDK_TOC* toc) {
  HALC_decoder_state st;
  HALC_decoder_control ctrl;
  int32_t pulses[HALC_MAX_FRAME_LENGTH];
  memset(toc, 0, sizeof(*toc));
  if (in_data == NULL) {
    toc->corrupt = 1;
    return;
  }
  init_reader(&st, in_data, n_bytes_in);
  int frames = 0, corrupt = 0;
  for (;;) {
    memset(&ctrl, 0, sizeof ctrl);
    HALC_decode_parameters(&st, &ctrl, pulses, 0);
    toc->vad_flags[frames] = st.vad_flag;
    toc->sigtype_flags[frames] = ctrl.signal_type;
    frames++;
    if (st.rc.error) {
      corrupt = 1;
      break;
    }
    if (st.bytes_left > 0 && st.frame_termination == HALC_MORE_FRAMES) {
      /* A sixth frame would not fit the record: the packet is corrupt. */
      if (frames == HALC_MAX_FRAMES_PER_PACKET) {
        corrupt = 1;
        break;
      }
      st.frames_decoded++;
    } else {
      break;
    }
  }
  if (corrupt || st.frame_termination == HALC_MORE_FRAMES) {
    memset(toc, 0, sizeof(*toc));
    toc->corrupt = 1;
    return;
  }
  toc->frames_in_packet = frames;
  toc->fs_kHz = st.fs_kHz;
  toc->in_band_fec_offset = (st.frame_termination == HALC_LBRR_VER1 || st.frame_termination == HALC_LBRR_VER2)
                                ? st.frame_termination - 1
                                : 0;
}
