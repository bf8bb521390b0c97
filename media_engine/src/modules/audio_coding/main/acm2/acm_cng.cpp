/*
 * Wraps the comfort noise encoder so that an instance can be created and freed but does no coding:
 * encoding and initialisation both return -1. The constructor takes the sampling rate from the
 * codec database by codec id.
 */
#include "modules/audio_coding/main/acm2/acm_cng.h"

#include "modules/audio_coding/codecs/cng/interface/cng.h"
#include "modules/audio_coding/main/acm2/acm_codec_database.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {
namespace acm2 {

ACMCNG::ACMCNG(int16_t codec_id) : encoder_inst_ptr_(nullptr), samp_freq_hz_(0) {
  codec_id_ = codec_id;
  if (codec_id == ACMCodecDB::kCNNB || codec_id == ACMCodecDB::kCNWB ||
      codec_id == ACMCodecDB::kCNSWB) {
    // The highest of the three rates, 32000, still fits an int16_t.
    samp_freq_hz_ = static_cast<int16_t>(ACMCodecDB::CodecFreq(codec_id));
  } else {
    samp_freq_hz_ = -1;
    Trace::Add(kTraceError, kTraceAudioCoding, unique_id_, "Wrong codec id for CNG.");
  }
}

ACMCNG::~ACMCNG() {
  if (encoder_inst_ptr_ != nullptr) TavroRtcCng_FreeEnc(encoder_inst_ptr_);
}

int16_t ACMCNG::InternalEncode(uint8_t*, int16_t*) { return -1; }

int16_t ACMCNG::InternalInitEncoder(TavroRtcACMCodecParams*) { return -1; }

int16_t ACMCNG::InternalCreateEncoder() {
  if (TavroRtcCng_CreateEnc(&encoder_inst_ptr_) < 0) {
    encoder_inst_ptr_ = nullptr;
    return -1;
  }
  return 0;
}

// Frees the instance passed in and leaves encoder_inst_ptr_ as it is; DestructEncoderSafe frees
// and nulls the member, so it can be called twice.
void ACMCNG::InternalDestructEncoderInst(void* ptr_inst) {
  TavroRtcCng_FreeEnc(static_cast<CNG_enc_inst*>(ptr_inst));
}

void ACMCNG::DestructEncoderSafe() {
  if (encoder_inst_ptr_ != nullptr) {
    TavroRtcCng_FreeEnc(encoder_inst_ptr_);
    encoder_inst_ptr_ = nullptr;
  }
  encoder_exist_ = false;
  encoder_initialized_ = false;
}

}  // namespace acm2
}  // namespace TavroRTC
