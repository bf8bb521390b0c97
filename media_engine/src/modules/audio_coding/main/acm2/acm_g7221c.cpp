/*
 * Encodes G.722.1 Annex C for the send side, feeding the library 320 samples per call from the
 * base class's input buffer. The constructor turns the codec id into a bit rate, which
 * InternalInitEncoder hands to the library; a rate of -1 marks an unusable instance and makes
 * create, init and encode fail with -1. Creation must come before initialisation, and both before
 * encoding.
 */
#include "modules/audio_coding/main/acm2/acm_g7221c.h"

#include "modules/audio_coding/codecs/g7221c/interface/g7221c_interface.h"
#include "modules/audio_coding/main/acm2/acm_codec_database.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {
namespace acm2 {

namespace {
// What the codec takes per call; two calls make one frame.
const int16_t kG7221CHalfFrame = 320;
}  // namespace

ACMG722_1C::ACMG722_1C(int16_t codec_id) : operational_rate_(-1), encoder_inst_ptr_(nullptr) {
  codec_id_ = codec_id;
  switch (codec_id) {
    case ACMCodecDB::kG722_1C_48:
      operational_rate_ = 48000;
      break;
    case ACMCodecDB::kG722_1C_32:
      operational_rate_ = 32000;
      break;
    case ACMCodecDB::kG722_1C_24:
      operational_rate_ = 24000;
      break;
    default:
      // A constructor has no return value, so the negative rate carries the failure to the later
      // calls.
      operational_rate_ = -1;
      Trace::Add(kTraceError, kTraceAudioCoding, unique_id_, "Wrong codec id for G722_1c.");
      break;
  }
}

ACMG722_1C::~ACMG722_1C() {
  if (encoder_inst_ptr_ != nullptr) TavroRtcG7221C_FreeEncoder(encoder_inst_ptr_);
}

int16_t ACMG722_1C::InternalEncode(uint8_t* bitstream, int16_t* bitstream_len_byte) {
  if (operational_rate_ < 0) {
    Trace::Add(kTraceError, kTraceAudioCoding, unique_id_,
               "InternalEncode: Wrong rate for G722_1c.");
    return -1;
  }
  const int16_t n = TavroRtcG7221C_Encode(encoder_inst_ptr_, &in_audio_[in_audio_ix_read_],
                                          kG7221CHalfFrame, bitstream);
  // A count of 0 is no error: the first half of a frame gives no bytes yet, and EncodeSafe adds up
  // the counts of its calls.
  if (n < 0) return -1;
  *bitstream_len_byte = n;
  // EncodeSafe's block loop ends only when this index reaches the frame length: 320, then 640 for
  // a mono frame.
  in_audio_ix_read_ = static_cast<int16_t>(in_audio_ix_read_ + kG7221CHalfFrame * num_channels_);
  return n;
}

int16_t ACMG722_1C::InternalInitEncoder(TavroRtcACMCodecParams*) {
  if (operational_rate_ < 0) {
    Trace::Add(kTraceError, kTraceAudioCoding, unique_id_,
               "InternalInitEncode: Wrong rate for G722_1c.");
    return -1;
  }
  return TavroRtcG7221C_EncoderInit(encoder_inst_ptr_, operational_rate_);
}

int16_t ACMG722_1C::InternalCreateEncoder() {
  if (operational_rate_ < 0) {
    Trace::Add(kTraceError, kTraceAudioCoding, unique_id_,
               "InternalCreateEncoder: Wrong rate for G722_1c.");
    return -1;
  }
  if (TavroRtcG7221C_CreateEncoder(&encoder_inst_ptr_) < 0) {
    encoder_inst_ptr_ = nullptr;
    return -1;
  }
  return 0;
}

void ACMG722_1C::InternalDestructEncoderInst(void* ptr_inst) {
  TavroRtcG7221C_FreeEncoder(static_cast<G7221CEncInst*>(ptr_inst));
}

void ACMG722_1C::DestructEncoderSafe() {
  if (encoder_inst_ptr_ != nullptr) {
    TavroRtcG7221C_FreeEncoder(encoder_inst_ptr_);
    encoder_inst_ptr_ = nullptr;
  }
  encoder_exist_ = false;
  encoder_initialized_ = false;
}

}  // namespace acm2
}  // namespace TavroRTC
