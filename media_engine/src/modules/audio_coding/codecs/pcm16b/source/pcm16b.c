/*
 * Converts between host 16-bit samples and big-endian byte pairs; the W16 variants view their word
 * buffers as bytes and reuse the byte versions.
 */
#include "modules/audio_coding/codecs/pcm16b/interface/pcm16b.h"

int16_t TavroRtcPcm16b_Encode(const int16_t* speech, int16_t len, uint8_t* encoded) {
  if (len < 0) return -1;
  for (int i = 0; i < len; i++) {
    /* Working on the unsigned value keeps the shift well defined for negative samples: -2 becomes
       0xFFFE, stored as 0xFF, 0xFE. */
    const uint16_t s = (uint16_t)speech[i];
    encoded[2 * i] = (uint8_t)(s >> 8);
    encoded[2 * i + 1] = (uint8_t)(s & 0xFF);
  }
  return (int16_t)(2 * len);
}

int16_t TavroRtcPcm16b_EncodeW16(const int16_t* speech, int16_t len, int16_t* encoded) {
  /* Writing the wire bytes through a byte view gives the swapped words on any host order. */
  return TavroRtcPcm16b_Encode(speech, len, (uint8_t*)encoded);
}

int16_t TavroRtcPcm16b_Decode(const uint8_t* encoded, int16_t len, int16_t* speech) {
  if (len < 0) return -1;
  const int samples = len / 2;
  for (int i = 0; i < samples; i++)
    speech[i] = (int16_t)((encoded[2 * i] << 8) | encoded[2 * i + 1]);
  return (int16_t)samples;
}

int16_t TavroRtcPcm16b_DecodeW16(void* inst, const int16_t* encoded, int16_t len,
                                 int16_t* speech, int16_t* speech_type) {
  (void)inst;
  const int16_t samples = TavroRtcPcm16b_Decode((const uint8_t*)encoded, len, speech);
  /* On a negative length the caller's speech type keeps its old value. */
  if (samples >= 0) *speech_type = PCM16B_SPEECH_TYPE;
  return samples;
}
