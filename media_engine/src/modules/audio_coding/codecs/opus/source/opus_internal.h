/* The Opus wrapper's records, shared by opus_interface.c and its tests. */
#ifndef MODULES_AUDIO_CODING_CODECS_OPUS_SOURCE_OPUS_INTERNAL_H_
#define MODULES_AUDIO_CODING_CODECS_OPUS_SOURCE_OPUS_INTERNAL_H_

#include <opus/opus.h>
#include <stdint.h>

struct TavroRtcOpusEncInst {
  OpusEncoder* encoder;
  int32_t in_dtx; /* 1 while the encoder emits 1-byte (DTX) packets */
};

struct TavroRtcOpusDecInst {
  OpusDecoder* decoder;
  int32_t prev_decoded_samples; /* per channel, of the last decode or concealment */
  int32_t channels;
  int32_t in_dtx;      /* 1 after a 1-byte packet, 0 after a normal one */
  int32_t sample_rate; /* the decoder's own rate: FEC frames are counted at it */
};

#endif /* MODULES_AUDIO_CODING_CODECS_OPUS_SOURCE_OPUS_INTERNAL_H_ */
