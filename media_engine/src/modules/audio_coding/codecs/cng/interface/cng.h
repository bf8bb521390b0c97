/* Comfort noise (RFC 3389) in the media engine's codec calling convention. The encoder
 * analyses blocks of background audio and emits a Silence Insertion Descriptor (SID) frame when
 * its interval has elapsed or when forced: byte 0 the noise level as an energy index (0..94, dB
 * below full scale), then one byte per reflection coefficient. The decoder keeps the last SID
 * frame, glides towards it and synthesises noise through an all-pole filter. All fixed point.
 *
 * An instance is used by one thread at a time. Errors return -1 and leave their code in the
 * instance (read with the GetErrorCode functions). */
#ifndef MODULES_AUDIO_CODING_CODECS_CNG_INTERFACE_CNG_H_
#define MODULES_AUDIO_CODING_CODECS_CNG_INTERFACE_CNG_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CNG_MAX_LPC_ORDER 12
#define CNG_MAX_SAMPLES 640
/* Longest SID frame the encoder writes: the energy byte and twelve coefficients. */
#define CNG_MAX_SID_BYTES (CNG_MAX_LPC_ORDER + 1)

/* Error codes. */
#define CNG_ENCODER_NOT_INITIATED 6120
#define CNG_DISALLOWED_LPC_ORDER 6130
#define CNG_DISALLOWED_FRAME_SIZE 6140
#define CNG_DECODER_NOT_INITIATED 6220

typedef struct CNG_enc_inst CNG_enc_inst;
typedef struct CNG_dec_inst CNG_dec_inst;

/* Allocate an uninitialised instance (error code 0) into *cng_inst and set up the
 * signal-processing library; -1 for a null out-pointer or no memory. */
int16_t TavroRtcCng_CreateEnc(CNG_enc_inst** cng_inst);
int16_t TavroRtcCng_CreateDec(CNG_dec_inst** cng_inst);

/* Clears the encoder, then stores the sample rate (Hz; used to count elapsed milliseconds, 0
 * counts none), the SID interval in ms and the LPC order (quality) 1..12. An order outside
 * that range leaves the instance cleared and uninitialised: -1, error 6130. */
int16_t TavroRtcCng_InitEnc(CNG_enc_inst* cng_inst, uint16_t fs, int16_t interval,
                            int16_t quality);
/* Clears the decoder: seed 7777, order 5, initialised. Returns 0. */
int16_t TavroRtcCng_InitDec(CNG_dec_inst* cng_inst);

int16_t TavroRtcCng_FreeEnc(CNG_enc_inst* cng_inst);
int16_t TavroRtcCng_FreeDec(CNG_dec_inst* cng_inst);

/* Analyses n_samples (1..640) of background audio. When an SID frame is due (the interval has
 * elapsed, or force_sid is non-zero) writes it to sid_data (order + 1 bytes, at most
 * CNG_MAX_SID_BYTES) and returns its length, else returns 0; the same value goes to
 * *bytes_out. A block whose analysis gives an unstable filter is skipped (0, nothing changes).
 * -1 with error 6120 when not initialised, 6140 for a count outside 1..640. */
int16_t TavroRtcCng_Encode(CNG_enc_inst* cng_inst, const int16_t* speech, int16_t n_samples,
                           uint8_t* sid_data, int16_t* bytes_out, int16_t force_sid);

/* Loads an SID frame of length bytes (extra coefficient bytes past twelve are ignored, an
 * energy index above 93 is read as 93; the caller's frame is never written). A length of 0 or
 * less is ignored. 0, or -1 with error 6220 when not initialised. */
int16_t TavroRtcCng_UpdateSid(CNG_dec_inst* cng_inst, const uint8_t* sid, int16_t length);

/* Writes n_samples (0..640) of comfort noise. new_period is non-zero on the first call after a
 * new SID frame: the spectrum then glides faster. 0, or -1 with error 6140 for a count outside
 * 0..640. */
int16_t TavroRtcCng_Generate(CNG_dec_inst* cng_inst, int16_t* out_data, int16_t n_samples,
                             int16_t new_period);

int16_t TavroRtcCng_GetErrorCodeEnc(CNG_enc_inst* cng_inst);
int16_t TavroRtcCng_GetErrorCodeDec(CNG_dec_inst* cng_inst);

#ifdef __cplusplus
}
#endif

#endif /* MODULES_AUDIO_CODING_CODECS_CNG_INTERFACE_CNG_H_ */
