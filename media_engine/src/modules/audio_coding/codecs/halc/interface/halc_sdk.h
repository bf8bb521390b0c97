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

int HALC_SDK_Get_Decoder_Size(int32_t* size_bytes);
int HALC_SDK_InitDecoder(void* dec_state);
/* Decodes one frame of the current packet (lost 0) or conceals one (lost 1) into out, which must
 * hold API rate / 50 samples. Returns 0 or the sum of the error codes; a corrupt frame is
 * concealed and still gives a full frame. With an API rate outside 8000..48000 the result is
 * HALC_SDK_DEC_INVALID_SAMPLING_FREQUENCY, the count the internal one and out is not written. */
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
