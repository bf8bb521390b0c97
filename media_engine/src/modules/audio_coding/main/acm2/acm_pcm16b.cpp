/*
 * Turns queued 16-bit samples straight into L16 bytes; no encoder instance exists, so teardown
 * only clears flags.
 */
#include "modules/audio_coding/main/acm2/acm_pcm16b.h"

#include "modules/audio_coding/codecs/pcm16b/interface/pcm16b.h"

namespace TavroRTC {
namespace acm2 {

ACMPCM16B::ACMPCM16B(int16_t codec_id) { codec_id_ = codec_id; }

ACMPCM16B::~ACMPCM16B() {}

int16_t ACMPCM16B::InternalEncode(uint8_t* bitstream, int16_t* bitstream_len_byte) {
  // Stereo counts both interleaved channels: 320 per channel gives 640, and the read index moves
  // on by 640 too.
  const int16_t samples = static_cast<int16_t>(frame_len_smpl_ * num_channels_);
  *bitstream_len_byte =
      TavroRtcPcm16b_Encode(&in_audio_[in_audio_ix_read_], samples, bitstream);
  in_audio_ix_read_ = static_cast<int16_t>(in_audio_ix_read_ + samples);
  return *bitstream_len_byte;
}

void ACMPCM16B::DestructEncoderSafe() {
  encoder_exist_ = false;
  encoder_initialized_ = false;
}

}  // namespace acm2
}  // namespace TavroRTC
