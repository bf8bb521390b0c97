/*
 * Encodes 16-bit audio to G.722 for the send side, a whole frame per call. The base class buffers
 * the input and drives InternalCreateEncoder, then InternalInitEncoder, then InternalEncode, which
 * share the encoder pair. Mono uses the left encoder alone; stereo splits the interleaved samples,
 * encodes each channel on its own and merges the two code streams.
 */
#include "modules/audio_coding/main/acm2/acm_g722.h"

#include "modules/audio_coding/codecs/g722/interface/g722_interface.h"

namespace TavroRTC {
namespace acm2 {

namespace {
// A 60 ms frame at 16000 Hz, per channel.
const int kG722MaxFrameSamples = 960;
}  // namespace

ACMG722::ACMG722(int16_t codec_id) : encoders_(new EncoderPair) { codec_id_ = codec_id; }

ACMG722::~ACMG722() {
  if (encoders_) {
    if (encoders_->left) TavroRtcG722_FreeEncoder(encoders_->left);
    if (encoders_->right) TavroRtcG722_FreeEncoder(encoders_->right);
  }
}

int32_t ACMG722::Add10MsDataSafe(uint32_t timestamp, const int16_t* data,
                                 uint16_t length_per_channel, uint8_t audio_channel) {
  return ACMGenericCodec::Add10MsDataSafe(timestamp >> 1, data, length_per_channel,
                                          audio_channel);
}

int16_t ACMG722::InternalEncode(uint8_t* bitstream, int16_t* bitstream_len_byte) {
  // The stack buffers below hold 960 samples per channel, so a longer frame is refused before
  // anything is copied.
  if (frame_len_smpl_ > kG722MaxFrameSamples) return -1;
  if (num_channels_ == 2) {
    int16_t left[kG722MaxFrameSamples];
    int16_t right[kG722MaxFrameSamples];
    uint8_t left_code[kG722MaxFrameSamples / 2];
    uint8_t right_code[kG722MaxFrameSamples / 2];
    const int16_t* in = &in_audio_[in_audio_ix_read_];
    for (int i = 0; i < frame_len_smpl_; ++i) {
      left[i] = in[2 * i];
      right[i] = in[2 * i + 1];
    }
    const int16_t n = TavroRtcG722_Encode(encoders_->left, left, frame_len_smpl_, left_code);
    const int16_t m = TavroRtcG722_Encode(encoders_->right, right, frame_len_smpl_, right_code);
    // Both channels must yield the same byte count, because the merge below walks them with one
    // index.
    if (n < 0 || m != n) return -1;
    for (int i = 0; i < n; ++i) {
      // High nibbles go first, then low ones: left 0xAB and right 0xCD become 0xAC, 0xBD.
      bitstream[2 * i] = static_cast<uint8_t>((left_code[i] & 0xF0) | (right_code[i] >> 4));
      bitstream[2 * i + 1] =
          static_cast<uint8_t>(((left_code[i] & 0x0F) << 4) | (right_code[i] & 0x0F));
    }
    *bitstream_len_byte = static_cast<int16_t>(2 * n);
  } else {
    *bitstream_len_byte = TavroRtcG722_Encode(encoders_->left, &in_audio_[in_audio_ix_read_],
                                              frame_len_smpl_, bitstream);
    if (*bitstream_len_byte < 0) return -1;
  }
  // The read index counts interleaved samples: a 320-sample stereo frame moves it by 640.
  in_audio_ix_read_ = static_cast<int16_t>(in_audio_ix_read_ + frame_len_smpl_ * num_channels_);
  return *bitstream_len_byte;
}

int16_t ACMG722::InternalInitEncoder(TavroRtcACMCodecParams* codec_params) {
  if (codec_params->codec_inst.channels == 2) {
    // The right encoder is created on the first stereo initialisation and reused by later ones;
    // the left one must already exist from InternalCreateEncoder.
    if (encoders_->right == nullptr && TavroRtcG722_CreateEncoder(&encoders_->right) < 0) {
      encoders_->right = nullptr;
      return -1;
    }
    if (TavroRtcG722_EncoderInit(encoders_->right) < 0) return -1;
  }
  return TavroRtcG722_EncoderInit(encoders_->left);
}

int16_t ACMG722::InternalCreateEncoder() {
  if (!encoders_) return -1;
  if (TavroRtcG722_CreateEncoder(&encoders_->left) < 0) {
    encoders_->left = nullptr;
    return -1;
  }
  return 0;
}

void ACMG722::InternalDestructEncoderInst(void* ptr_inst) {
  TavroRtcG722_FreeEncoder(static_cast<G722EncInst*>(ptr_inst));
}

void ACMG722::DestructEncoderSafe() {
  if (encoders_ && encoders_->left) {
    TavroRtcG722_FreeEncoder(encoders_->left);
    encoders_->left = nullptr;
  }
  encoder_exist_ = false;
  encoder_initialized_ = false;
}

}  // namespace acm2
}  // namespace TavroRTC
