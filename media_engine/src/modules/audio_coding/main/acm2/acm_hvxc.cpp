/*
 * Passes one frame per call from the base's input buffer to the HVXC C encoder.
 * InternalCreateEncoder makes the instance and InternalInitEncoder gives it the configured bit
 * rate; both come before InternalEncode.
 */
#include "modules/audio_coding/main/acm2/acm_hvxc.h"

#include "modules/audio_coding/codecs/hvxc/interface/hvxc_interface.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {
namespace acm2 {

ACMHVXC::ACMHVXC(int16_t codec_id) : encoder_inst_ptr_(nullptr) { codec_id_ = codec_id; }

ACMHVXC::~ACMHVXC() {
  if (encoder_inst_ptr_ != nullptr) TavroRtcHvxc_FreeEncoder(encoder_inst_ptr_);
}

int16_t ACMHVXC::InternalEncode(uint8_t* bitstream, int16_t* bitstream_len_byte) {
  const int16_t n = TavroRtcHvxc_Encode(encoder_inst_ptr_, &in_audio_[in_audio_ix_read_],
                                        frame_len_smpl_, kMaxPayloadBytes, bitstream);
  // An error leaves the read index and output length untouched; the index moves past the frame
  // only after a successful encode.
  if (n < 0) {
    Trace::Add(kTraceError, kTraceAudioCoding, unique_id_,
               "InternalEncode: error in encode for HVXC");
    return -1;
  }
  *bitstream_len_byte = n;
  in_audio_ix_read_ = static_cast<int16_t>(in_audio_ix_read_ + frame_len_smpl_);
  return n;
}

int16_t ACMHVXC::InternalInitEncoder(TavroRtcACMCodecParams* codec_params) {
  return TavroRtcHvxc_EncoderInit(encoder_inst_ptr_, codec_params->codec_inst.rate);
}

int16_t ACMHVXC::InternalCreateEncoder() {
  if (TavroRtcHvxc_CreateEncoder(&encoder_inst_ptr_) < 0) {
    // Null tells the destructor and DestructEncoderSafe that there is nothing to free.
    encoder_inst_ptr_ = nullptr;
    Trace::Add(kTraceError, kTraceAudioCoding, unique_id_,
               "InternalCreateEncoder: cannot create instance for HVXC encoder");
    return -1;
  }
  return 0;
}

void ACMHVXC::InternalDestructEncoderInst(void* ptr_inst) {
  TavroRtcHvxc_FreeEncoder(static_cast<HVXCEncInst*>(ptr_inst));
}

void ACMHVXC::DestructEncoderSafe() {
  if (encoder_inst_ptr_ != nullptr) {
    TavroRtcHvxc_FreeEncoder(encoder_inst_ptr_);
    // Clearing the pointer keeps the destructor from freeing the same instance again.
    encoder_inst_ptr_ = nullptr;
  }
  encoder_exist_ = false;
  encoder_initialized_ = false;
}

}  // namespace acm2
}  // namespace TavroRTC
