/* Programming interface of the HALC core codec, decoder side, and the layout of a core packet:
 * one range-coded stream of up to five 20 ms frames (the first carrying the internal rate),
 * each ending with a termination symbol (1: another frame follows; on the last frame 0, or 2 / 3
 * when a redundant copy of the packet one / two back follows as a second stream). */
#ifndef HALC_SDK_H_
#define HALC_SDK_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  int32_t API_sample_rate;   /* in: output rate, 8000..48000 Hz */
  int32_t frame_size;        /* out: API rate / 50 */
  int32_t frames_per_packet; /* out */
  int32_t more_internal_frames; /* out: 1 while the packet holds further frames */
  int32_t in_band_fec_offset;   /* out: 0, or 1 / 2 packets back for the redundant copy */
} HALC_SDK_DecControl;

typedef struct {
  int frames_in_packet;
  int fs_kHz;
  int in_band_fec_offset;
  int corrupt;
  int vad_flags[5];
  int sigtype_flags[5];
} HALC_SDK_TOC;

enum {
  HALC_SDK_DEC_INVALID_SAMPLING_FREQUENCY = -10,
  HALC_SDK_DEC_PAYLOAD_TOO_LARGE = -11,
  HALC_SDK_DEC_PAYLOAD_ERROR = -12
};

/* Encoder control record. */
typedef struct {
  int32_t API_sample_rate;          /* 8000, 12000, 16000, 24000, 32000, 44100 or 48000 */
  int32_t max_internal_sample_rate; /* 8000, 12000, 16000 or 24000 */
  int32_t packet_size;              /* samples at the API rate: 20 to 100 ms in steps of 20 */
  int32_t bit_rate;                 /* bit/s, limited to 5000..100000 */
  int32_t packet_loss_percentage;   /* 0..100 */
  int32_t complexity;               /* 0..2 */
  int32_t warping;                  /* at complexity 0, not 0 turns warped noise shaping on */
  int32_t use_in_band_fec;          /* 0 or 1 */
  int32_t use_dtx;                  /* 0 or 1 */
} HALC_SDK_EncControl;

enum {
  HALC_SDK_ENC_INPUT_INVALID_NO_OF_SAMPLES = -1,
  HALC_SDK_ENC_FS_NOT_SUPPORTED = -2,
  HALC_SDK_ENC_PACKET_SIZE_NOT_SUPPORTED = -3,
  HALC_SDK_ENC_PAYLOAD_BUF_TOO_SHORT = -4,
  HALC_SDK_ENC_INVALID_LOSS_RATE = -5,
  HALC_SDK_ENC_INVALID_COMPLEXITY_SETTING = -6,
  HALC_SDK_ENC_INVALID_INBAND_FEC_SETTING = -7,
  HALC_SDK_ENC_INVALID_DTX_SETTING = -8,
  HALC_SDK_ENC_INTERNAL_ERROR = -9
};

int HALC_SDK_Get_Encoder_Size(int32_t* size_bytes);
/* enc_state: caller memory of HALC_SDK_Get_Encoder_Size bytes, aligned for int64_t. */
int HALC_SDK_InitEncoder(void* enc_state, HALC_SDK_EncControl* status);
int HALC_SDK_QueryEncoder(const void* enc_state, HALC_SDK_EncControl* status);
/* Buffers n_samples_in samples (whole 10 ms blocks, at most one packet) and encodes every full
 * frame. n_bytes_out: in the room of out, out the bytes written (0 while no packet is complete or
 * in DTX). refresh is set when a DTX refresh frame was delivered. Returns 0 or an error above. */
int HALC_SDK_Encode(void* enc_state, const HALC_SDK_EncControl* ctrl, const int16_t* samples_in,
                    int n_samples_in, uint8_t* out, int16_t* n_bytes_out, int16_t* refresh);

int HALC_SDK_Get_Decoder_Size(int32_t* size_bytes);
int HALC_SDK_InitDecoder(void* dec_state);
/* Decodes one frame of the current packet (lost 0) or conceals one (lost 1) into out, which must
 * hold API rate / 50 samples. Returns 0 or the sum of the error codes; a corrupt frame is
 * concealed and still gives a full frame. With an API rate outside 8000..48000 the result is
 * HALC_SDK_DEC_INVALID_SAMPLING_FREQUENCY and the count the internal one; out then holds the frame
 * at its internal rate when the API rate is above 48000, and is not written below 8000. */
int HALC_SDK_Decode(void* dec_state, HALC_SDK_DecControl* ctrl, int lost, const uint8_t* in_data,
                    int n_bytes_in, int16_t* out, int16_t* n_samples_out);
/* Copies the redundant part that belongs to a packet lost lost_offset (1 or 2) packets earlier;
 * out must hold HALC_MAX_PACKET_BYTES bytes. The count is 0 when there is none. */
void HALC_SDK_search_for_LBRR(const uint8_t* in_data, int n_bytes_in, int lost_offset,
                              uint8_t* out, int16_t* n_lbrr_bytes);
void HALC_SDK_get_TOC(const uint8_t* in_data, int n_bytes_in, HALC_SDK_TOC* toc);
const char* HALC_SDK_get_version(void);

#ifdef __cplusplus
}
#endif

#endif /* HALC_SDK_H_ */
