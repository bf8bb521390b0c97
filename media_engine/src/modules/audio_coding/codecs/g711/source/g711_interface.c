/* G.711 as in ITU-T G.711, applied to 16-bit samples: the encoders keep 13 (A-law) or 14
 * (mu-law) significant bits, and the decoders give the segment's mid-point. */
#include "modules/audio_coding/codecs/g711/interface/g711_interface.h"

#include <string.h>

#define ALAW_MASK_NONNEGATIVE 0xD5
#define ALAW_MASK_NEGATIVE 0x55
#define ALAW_TOGGLE 0x55
#define ULAW_BIAS 132
#define ULAW_MASK_NONNEGATIVE 0xFF
#define ULAW_MASK_NEGATIVE 0x7F
/* mu-law inputs whose biased magnitude needs a ninth segment clip to the largest code. */
#define ULAW_CLIP_CODE 0x7F

static const char kG711Version[] = "2.0.0";

/* Segment of a magnitude: index of the highest set bit of (m | 0xFF), minus 7 (0 for m < 256). */
static int Segment(int magnitude) {
  return (31 - __builtin_clz((unsigned)(magnitude | 0xFF))) - 7;
}

uint8_t TavroRtcG711_LinearToAlaw(int16_t sample) {
  const int x = sample;
  const int mask = x >= 0 ? ALAW_MASK_NONNEGATIVE : ALAW_MASK_NEGATIVE;
  const int m = x >= 0 ? x : -x - 1;
  const int s = Segment(m); /* 0..7 for every int16 */
  const int mantissa = (m >> (s ? s + 3 : 4)) & 0x0F;
  return (uint8_t)(((s << 4) | mantissa) ^ mask);
}

uint8_t TavroRtcG711_LinearToUlaw(int16_t sample) {
  const int x = sample;
  const int mask = x >= 0 ? ULAW_MASK_NONNEGATIVE : ULAW_MASK_NEGATIVE;
  const int m = x >= 0 ? x + ULAW_BIAS : (ULAW_BIAS - 1) - x;
  const int s = Segment(m);
  if (s >= 8) return (uint8_t)(ULAW_CLIP_CODE ^ mask);
  return (uint8_t)(((s << 4) | ((m >> (s + 3)) & 0x0F)) ^ mask);
}

int16_t TavroRtcG711_AlawToLinear(uint8_t code) {
  const int a = code ^ ALAW_TOGGLE;
  int t = (a & 0x0F) << 4;
  const int s = (a >> 4) & 7;
  t = s ? (t + 264) << (s - 1) : t + 8;
  return (int16_t)((code & 0x80) ? t : -t);
}

int16_t TavroRtcG711_UlawToLinear(uint8_t code) {
  const int u = (uint8_t)~code;
  const int t = (((u & 0x0F) << 3) + ULAW_BIAS) << ((u >> 4) & 7);
  return (int16_t)((u & 0x80) ? ULAW_BIAS - t : t - ULAW_BIAS);
}

int16_t TavroRtcG711_EncodeA(void* state, const int16_t* speech_in, int16_t len, int16_t* encoded) {
  (void)state;
  if (len < 0) return -1;
  uint8_t* out = (uint8_t*)encoded;
  for (int n = 0; n < len; n++) out[n] = TavroRtcG711_LinearToAlaw(speech_in[n]);
  return len;
}

int16_t TavroRtcG711_EncodeU(void* state, const int16_t* speech_in, int16_t len, int16_t* encoded) {
  (void)state;
  if (len < 0) return -1;
  uint8_t* out = (uint8_t*)encoded;
  for (int n = 0; n < len; n++) out[n] = TavroRtcG711_LinearToUlaw(speech_in[n]);
  return len;
}

int16_t TavroRtcG711_DecodeA(void* state, const int16_t* encoded, int16_t len, int16_t* decoded,
                             int16_t* speech_type) {
  (void)state;
  if (len < 0) return -1;
  const uint8_t* in = (const uint8_t*)encoded;
  for (int n = 0; n < len; n++) decoded[n] = TavroRtcG711_AlawToLinear(in[n]);
  *speech_type = G711_SPEECH_TYPE;
  return len;
}

int16_t TavroRtcG711_DecodeU(void* state, const int16_t* encoded, int16_t len, int16_t* decoded,
                             int16_t* speech_type) {
  (void)state;
  if (len < 0) return -1;
  const uint8_t* in = (const uint8_t*)encoded;
  for (int n = 0; n < len; n++) decoded[n] = TavroRtcG711_UlawToLinear(in[n]);
  *speech_type = G711_SPEECH_TYPE;
  return len;
}

int TavroRtcG711_DurationEst(void* state, const uint8_t* payload, int payload_length_bytes) {
  (void)state;
  (void)payload;
  return payload_length_bytes;
}

int16_t TavroRtcG711_Version(char* version, int16_t len_bytes) {
  /* An unterminated text helps no caller: refuse a buffer without room for the terminator. */
  if (len_bytes < (int16_t)sizeof(kG711Version)) return -1;
  /* A bounded copy: the rest of the caller's buffer is zero-filled. */
  strncpy(version, kG711Version, (size_t)len_bytes);
  return 0;
}
