/*
 * Drives the HALC/PESK C encoder through a table of four function pointers that each adapter
 * copies at construction. The constructor takes sample rate and bit rate from the codec database,
 * InternalCreateEncoder builds the instance from them, and InternalInitEncoder hands it the
 * current DTX state. InternalEncode then reads one frame at the base's read index and records the
 * payload's kind, which FrameKind reports.
 */
#include "modules/audio_coding/main/acm2/acm_halc.h"

#include <atomic>

#include "modules/audio_coding/codecs/halc/interface/halc_interface.h"
#include "modules/audio_coding/main/acm2/acm_codec_database.h"
#include "system_wrappers/interface/rw_lock_wrapper.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {
namespace acm2 {

namespace {

const HalcEncoderApi kRealHalcApi = {TavroRtcHalc_CreateEncoder, TavroRtcHalc_EncoderInit,
                                     TavroRtcHalc_Encode, TavroRtcHalc_FreeEncoder};
// Null selects the real codec. Since adapters copy the table, an installed one has to stay valid
// only while adapters are being constructed.
std::atomic<const HalcEncoderApi*> halc_api_for_testing{nullptr};

const HalcEncoderApi& CurrentHalcApi() {
  const HalcEncoderApi* api = halc_api_for_testing.load();
  return api != nullptr ? *api : kRealHalcApi;
}

const int32_t kHalcMinRate = 8000;
const int32_t kHalcMaxRate = 40000;
// Kinds of the last payload.
const int kHalcFrameNormal = 0;
const int kHalcFrameEmpty = 1;
const int kHalcFrameMarked = 2;

}  // namespace

void ACMHALC::UseEncoderApiForTesting(const HalcEncoderApi* api) { halc_api_for_testing = api; }

ACMHALC::ACMHALC(int16_t codec_id, tavro::media::MediaEngineContext*)
    : api_(CurrentHalcApi()),
      encoder_inst_ptr_(nullptr),
      sample_rate_(-1),
      packet_size_(-1),
      bit_rate_(-1),
      frame_kind_(kHalcFrameNormal) {
  codec_id_ = codec_id;
  CodecInst row;
  if ((codec_id == ACMCodecDB::kHALC || codec_id == ACMCodecDB::kPESK) &&
      ACMCodecDB::Codec(codec_id, &row) == 0) {
    // With any other id these three stay -1, and the negative sample rate later makes
    // InternalCreateEncoder fail.
    sample_rate_ = row.plfreq;
    packet_size_ = row.pacsize;
    bit_rate_ = row.rate;
  } else {
    Trace::Add(kTraceError, kTraceAudioCoding, unique_id_, "Wrong codec id for HALC/PESK.");
  }
  has_internal_dtx_ = true;
}

ACMHALC::~ACMHALC() {
  if (encoder_inst_ptr_ != nullptr) api_.free(encoder_inst_ptr_);
}

int ACMHALC::FrameKind() const {
  // InternalEncode writes the kind under the exclusive lock, so this public query takes the shared
  // one and must not be called with the lock already held.
  ReadLockScoped lock(*codec_wrapper_lock_);
  return frame_kind_;
}

int16_t ACMHALC::InternalEncode(uint8_t* bitstream, int16_t* bitstream_len_byte) {
  int16_t flag = 0;
  const int16_t n = api_.encode(encoder_inst_ptr_, &in_audio_[in_audio_ix_read_],
                                frame_len_smpl_, kMaxPayloadBytes, bitstream, &flag);
  // On failure the read index, the output length and the last frame kind all stay as they were.
  if (n < 0 || n > kMaxPayloadBytes) {
    Trace::Add(kTraceError, kTraceAudioCoding, unique_id_,
               "InternalEncode: error in encode for HALC");
    return -1;
  }
  *bitstream_len_byte = n;
  // The codec's flag outranks the byte count: flag 1 with 0 bytes is marked, flag 0 with 0 bytes
  // is empty, and flag 0 with 20 bytes is normal.
  if (flag != 0) {
    frame_kind_ = kHalcFrameMarked;
  } else {
    frame_kind_ = n > 0 ? kHalcFrameNormal : kHalcFrameEmpty;
  }
  in_audio_ix_read_ = static_cast<int16_t>(in_audio_ix_read_ + frame_len_smpl_);
  return n;
}

int16_t ACMHALC::InternalInitEncoder(TavroRtcACMCodecParams*) {
  return api_.init(encoder_inst_ptr_, dtx_enabled_ ? 1 : 0);
}

int16_t ACMHALC::InternalCreateEncoder() {
  // The rate check comes first, so a wrongly constructed adapter never reaches the codec. Both
  // supported rates, 16000 and 32000, fit the int16_t argument, whose maximum is 32767.
  if (sample_rate_ < 0 ||
      api_.create(&encoder_inst_ptr_, static_cast<int16_t>(sample_rate_), bit_rate_) < 0) {
    encoder_inst_ptr_ = nullptr;
    Trace::Add(kTraceError, kTraceAudioCoding, unique_id_,
               "InternalCreateEncoder: cannot create instance for HALC encoder");
    return -1;
  }
  return 0;
}

void ACMHALC::InternalDestructEncoderInst(void* ptr_inst) {
  api_.free(static_cast<HALCEncInst_t_*>(ptr_inst));
}

void ACMHALC::DestructEncoderSafe() {
  if (encoder_inst_ptr_ != nullptr) {
    api_.free(encoder_inst_ptr_);
    encoder_inst_ptr_ = nullptr;
  }
  encoder_exist_ = false;
  encoder_initialized_ = false;
}

int16_t ACMHALC::SetBitRateSafe(int32_t rate) {
  if (rate < kHalcMinRate || rate > kHalcMaxRate) {
    Trace::Add(kTraceError, kTraceAudioCoding, unique_id_,
               "Unsupported encoding rate for HALC/PESK");
    return -1;
  }
  // The running encoder keeps its rate; the next one created takes this.
  bit_rate_ = rate;
  return 0;
}

int16_t ACMHALC::EnableDTX() {
  if (dtx_enabled_) return 0;
  if (!encoder_exist_) return -1;
  // DTX is an init argument, so switching it initialises the existing encoder again. The flag
  // changes only on success, so a failed call can be repeated.
  if (api_.init(encoder_inst_ptr_, 1) < 0) {
    Trace::Add(kTraceError, kTraceAudioCoding, unique_id_, "Cannot enable DTX for Halc");
    return -1;
  }
  dtx_enabled_ = true;
  return 0;
}

int16_t ACMHALC::DisableDTX() {
  if (!dtx_enabled_ || !encoder_exist_) return 0;
  if (api_.init(encoder_inst_ptr_, 0) < 0) {
    Trace::Add(kTraceError, kTraceAudioCoding, unique_id_, "Cannot disable DTX for Halc");
    return -1;
  }
  dtx_enabled_ = false;
  return 0;
}

}  // namespace acm2
}  // namespace TavroRTC
