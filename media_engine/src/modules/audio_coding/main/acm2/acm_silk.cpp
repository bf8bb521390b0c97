/*
 * Adapts the generic codec interface to the SILK C encoder through a table of function pointers.
 * The constructor copies the table and picks the rates from the codec id, create makes the encoder
 * with them, and an encode consumes one frame of the input buffer and notes how many bytes follow
 * the primary part. A null encoder pointer means there is nothing to free.
 */
#include "modules/audio_coding/main/acm2/acm_silk.h"

#include <atomic>

#include "modules/audio_coding/codecs/silk/interface/silk_interface.h"
#include "modules/audio_coding/main/acm2/acm_codec_database.h"
#include "system_wrappers/interface/rw_lock_wrapper.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {
namespace acm2 {

namespace {

const SilkEncoderApi kRealSilkApi = {TavroRtcSilk_CreateEncoder, TavroRtcSilk_EncoderInit,
                                     TavroRtcSilk_Encode, TavroRtcSilk_FreeEncoder};
std::atomic<const SilkEncoderApi*> silk_api_for_testing{nullptr};

const SilkEncoderApi& CurrentSilkApi() {
  // Loaded once, so the null test and the dereference see the same pointer.
  const SilkEncoderApi* api = silk_api_for_testing.load();
  return api != nullptr ? *api : kRealSilkApi;
}

}  // namespace

void ACMSILK::UseEncoderApiForTesting(const SilkEncoderApi* api) { silk_api_for_testing = api; }

ACMSILK::ACMSILK(int16_t codec_id)
    : api_(CurrentSilkApi()),
      encoder_inst_ptr_(nullptr),
      sample_rate_(0),
      bit_rate_(0),
      samples_per_frame_(0),
      secondary_payload_bytes_(0) {
  codec_id_ = codec_id;
  if (codec_id == ACMCodecDB::kSILK) {
    sample_rate_ = 8000;
    bit_rate_ = 8000;
    samples_per_frame_ = 160;
  } else if (codec_id == ACMCodecDB::kSILKWB) {
    sample_rate_ = 16000;
    bit_rate_ = 16000;
    samples_per_frame_ = 320;
  } else {
    // A constructor cannot return an error, so the adapter exists with rates of -1, which
    // InternalCreateEncoder passes on to create.
    sample_rate_ = -1;
    bit_rate_ = -1;
    Trace::Add(kTraceError, kTraceAudioCoding, unique_id_, "Wrong codec id for SILK.");
  }
}

ACMSILK::~ACMSILK() {
  if (encoder_inst_ptr_ != nullptr) api_.free(encoder_inst_ptr_);
}

int ACMSILK::SecondaryPayloadBytes() const {
  ReadLockScoped lock(*codec_wrapper_lock_);
  return secondary_payload_bytes_;
}

// On failure the read index and the secondary size stay as they were, so the frame is not
// consumed.
int16_t ACMSILK::InternalEncode(uint8_t* bitstream, int16_t* bitstream_len_byte) {
  int16_t primary_bytes = 0;
  const int16_t n = api_.encode(encoder_inst_ptr_, &in_audio_[in_audio_ix_read_],
                                frame_len_smpl_, kMaxPayloadBytes, &primary_bytes, bitstream);
  if (n < 0 || n > kMaxPayloadBytes) {
    Trace::Add(kTraceError, kTraceAudioCoding, unique_id_,
               "InternalEncode: error in encode for SILK");
    return -1;
  }
  *bitstream_len_byte = n;
  // With n = 60 and primary_bytes = 40 the tail is 20 bytes; with 40 and 40 it is 0.
  secondary_payload_bytes_ = n > primary_bytes ? n - primary_bytes : 0;
  in_audio_ix_read_ = static_cast<int16_t>(in_audio_ix_read_ + frame_len_smpl_);
  return n;
}

int16_t ACMSILK::InternalInitEncoder(TavroRtcACMCodecParams*) {
  return api_.init(encoder_inst_ptr_);
}

int16_t ACMSILK::InternalCreateEncoder() {
  if (api_.create(&encoder_inst_ptr_, sample_rate_, bit_rate_) < 0) {
    // Whatever create left in the pointer must not reach free in the destructor.
    encoder_inst_ptr_ = nullptr;
    Trace::Add(kTraceError, kTraceAudioCoding, unique_id_,
               "InternalCreateEncoder: cannot create instance for SILK encoder");
    return -1;
  }
  return 0;
}

void ACMSILK::InternalDestructEncoderInst(void* ptr_inst) {
  api_.free(static_cast<TavroRtcSilkEncInst*>(ptr_inst));
}

void ACMSILK::DestructEncoderSafe() {
  if (encoder_inst_ptr_ != nullptr) {
    api_.free(encoder_inst_ptr_);
    // Cleared so that the destructor does not free the same encoder again.
    encoder_inst_ptr_ = nullptr;
  }
  encoder_exist_ = false;
  encoder_initialized_ = false;
}

}  // namespace acm2
}  // namespace TavroRTC
