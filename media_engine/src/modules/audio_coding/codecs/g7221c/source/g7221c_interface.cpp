// G.722.1C interface: per-instance buffers around the transform coder's calls.
#include "modules/audio_coding/codecs/g7221c/interface/g7221c_interface.h"

#include <cstring>
#include <new>

#include "modules/audio_coding/codecs/g7221c/kit/g7221c_kit.h"

namespace {
// The transform does nothing for any other length, so this must equal the kit's kMaxDctLength.
constexpr int16_t kFrame = 640;
constexpr int16_t kRegions = 28;
constexpr int16_t kBandwidth = 14000;

// These rates give 480, 640 or 960 bits per 20 ms frame. The largest is 60 words, exactly the size
// of frame_words.
bool KnownRate(int32_t bitrate) { return bitrate == 24000 || bitrate == 32000 || bitrate == 48000; }
}  // namespace

struct TavroRtcG7221CEncInst {
  int16_t input[kFrame];
  // The whole last frame, because the transform spans 1280 samples; samples_to_rmlt_coefs
  // overwrites it with input on each frame.
  int16_t previous[kFrame];
  int16_t words_per_frame;
  int16_t frame_words[g7221c_kit::kMaxFrameWords];
  int16_t collected;
  int16_t coefs[kFrame];
  int32_t bitrate;
  int16_t bandwidth;
  int16_t bits_per_frame;
  int16_t regions;
  int16_t frame_size;
};

struct TavroRtcG7221CDecInst {
  int16_t words_per_frame;
  int16_t frame_words[g7221c_kit::kMaxFrameWords];
  int16_t coefs[kFrame];
  int16_t previous_coefs[kFrame];
  // Half a frame is enough here: the inverse transform rebuilds the overlap from 320 stored
  // values, kept halved to fit 16 bits.
  int16_t previous[kFrame / 2];
  int32_t bitrate;
  int16_t bandwidth;
  int16_t bits_per_frame;
  int16_t regions;
  int16_t frame_size;
  int16_t mag_shift;
  int16_t previous_mag_shift;
  // Owned by the instance, like random: null until the first init, kept across later ones and
  // deleted in FreeDecoder.
  g7221c_kit::Bit_Obj* reader;
  g7221c_kit::Rand_Obj* random;
};

extern "C" {

// The empty parentheses after the type zero the whole instance, so words_per_frame stays 0 until
// init and Encode can refuse to run.
int16_t TavroRtcG7221C_CreateEncoder(G7221CEncInst** out) {
  if (!out) return -1;
  *out = new (std::nothrow) TavroRtcG7221CEncInst();
  return *out ? 0 : -1;
}

int16_t TavroRtcG7221C_EncoderInit(G7221CEncInst* enc, int32_t bitrate) {
  // Another rate would overrun the frame buffer: refused although the codec class checks first.
  if (!enc || !KnownRate(bitrate)) return -1;
  enc->bitrate = bitrate;
  enc->bandwidth = kBandwidth;
  enc->regions = kRegions;
  enc->frame_size = kFrame;
  // For example, 24000 / 50 = 480 bits, and 480 / 16 = 30 words.
  enc->bits_per_frame = static_cast<int16_t>(bitrate / 50);
  enc->words_per_frame = static_cast<int16_t>(enc->bits_per_frame / 16);
  std::memset(enc->previous, 0, sizeof enc->previous);
  // Samples of an unfinished frame are dropped, so a new init starts on a frame boundary.
  enc->collected = 0;
  return 0;
}

int16_t TavroRtcG7221C_Encode(G7221CEncInst* enc, const int16_t* speech, int16_t length,
                              uint8_t* out) {
  if (!enc || enc->words_per_frame == 0 || length < 0 || (length > 0 && !speech)) return -1;
  if (length > kFrame - enc->collected) return -1;
  if (length > 0)
    std::memcpy(enc->input + enc->collected, speech, sizeof(int16_t) * static_cast<size_t>(length));
  enc->collected = static_cast<int16_t>(enc->collected + length);
  // With 160-sample calls, three return 0 and the fourth codes the frame; out is written only
  // then.
  if (enc->collected < kFrame) return 0;
  const int16_t shift =
      g7221c_kit::samples_to_rmlt_coefs(enc->input, enc->previous, enc->coefs, kFrame);
  g7221c_kit::encoder(enc->bits_per_frame, enc->regions, enc->coefs, shift, enc->frame_words);
  const int16_t bytes = static_cast<int16_t>(2 * enc->words_per_frame);
  std::memcpy(out, enc->frame_words, static_cast<size_t>(bytes));
  enc->collected = 0;
  return bytes;
}

int16_t TavroRtcG7221C_FreeEncoder(G7221CEncInst* enc) {
  delete enc;
  return 0;
}

int16_t TavroRtcG7221C_CreateDecoder(G7221CDecInst** out) {
  if (!out) return -1;
  *out = new (std::nothrow) TavroRtcG7221CDecInst();
  return *out ? 0 : -1;
}

int16_t TavroRtcG7221C_DecoderInit(G7221CDecInst* dec, int32_t bitrate) {
  if (!dec || !KnownRate(bitrate)) return -1;
  dec->bitrate = bitrate;
  dec->bandwidth = kBandwidth;
  dec->regions = kRegions;
  dec->frame_size = kFrame;
  dec->bits_per_frame = static_cast<int16_t>(bitrate / 50);
  dec->words_per_frame = static_cast<int16_t>(dec->bits_per_frame / 16);
  std::memset(dec->previous_coefs, 0, sizeof dec->previous_coefs);
  std::memset(dec->previous, 0, sizeof dec->previous);
  // With coefficients, overlap and shift all zero, a frame lost right after init decodes to
  // silence.
  dec->previous_mag_shift = 0;
  if (!dec->reader) dec->reader = new (std::nothrow) g7221c_kit::Bit_Obj();
  if (!dec->random) dec->random = new (std::nothrow) g7221c_kit::Rand_Obj();
  // Whichever object was allocated stays, so a later init retries only the missing one; until then
  // Decode returns -1.
  if (!dec->reader || !dec->random) return -3;
  *dec->random = {1, 1, 1, 1};
  return dec->words_per_frame;
}

int16_t TavroRtcG7221C_DecoderInit24(G7221CDecInst* dec) {
  return TavroRtcG7221C_DecoderInit(dec, 24000);
}
int16_t TavroRtcG7221C_DecoderInit32(G7221CDecInst* dec) {
  return TavroRtcG7221C_DecoderInit(dec, 32000);
}
int16_t TavroRtcG7221C_DecoderInit48(G7221CDecInst* dec) {
  return TavroRtcG7221C_DecoderInit(dec, 48000);
}

int16_t TavroRtcG7221C_Decode(G7221CDecInst* dec, const int16_t* payload, int16_t length,
                              int16_t* out) {
  if (!dec || !dec->reader || !dec->random || !out) return -1;
  // A payload shorter than a frame cannot be read whole: it is a lost frame.
  const int16_t frame_error = (!payload || length < 2 * dec->words_per_frame) ? 1 : 0;
  if (!frame_error) {
    std::memcpy(dec->frame_words, payload,
                sizeof(int16_t) * static_cast<size_t>(dec->words_per_frame));
    dec->reader->code_word_ptr = dec->frame_words;
    dec->reader->current_word = dec->frame_words[0];
    // A zero count makes the first bit read load word 0 through code_word_ptr, replacing the
    // current_word set above.
    dec->reader->code_bit_count = 0;
    dec->reader->number_of_bits_left = dec->bits_per_frame;
  }
  // On a lost frame the kit leaves the reader alone and halves previous_coefs in place, so a run
  // of losses fades: 800, 400, 200.
  g7221c_kit::decoder(dec->reader, dec->random, dec->regions, dec->coefs, &dec->mag_shift,
                      &dec->previous_mag_shift, dec->previous_coefs, frame_error);
  // This runs for lost frames too, keeping the overlap history in step for the next frame.
  g7221c_kit::rmlt_coefs_to_samples(dec->coefs, dec->previous, out, kFrame, dec->mag_shift);
  // Clearing the bits rounds towards minus infinity: 7 becomes 4 and -1 becomes -4.
  for (int i = 0; i < kFrame; i++) out[i] = static_cast<int16_t>(out[i] & ~3);
  return kFrame;
}

int16_t TavroRtcG7221C_FreeDecoder(G7221CDecInst* dec) {
  // The members can be reached only through a non-null decoder; either may still be null if init
  // never succeeded, which delete accepts.
  if (dec) {
    delete dec->reader;
    delete dec->random;
  }
  delete dec;
  return 0;
}

}  // extern "C"
