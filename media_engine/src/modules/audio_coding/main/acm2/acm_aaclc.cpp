/*
 * Turns PCM frames into AAC-LC access units and keeps the encoder instance that does it. The
 * constructor fixes sample rate, channel count and starting bit rate from the codec id; the
 * instance is then created with the bit rate and initialised with the other two before
 * InternalEncode can run. PCM passes through fifo_, because frames and access units differ in
 * length. bit_rate_ holds the rate in force, so that FlushEncoder can build a replacement with the
 * same settings.
 */
#include "modules/audio_coding/main/acm2/acm_aaclc.h"

#include <algorithm>
#include <cstring>

#include "modules/audio_coding/codecs/aac/interface/aac_interface.h"
#include "modules/audio_coding/main/acm2/acm_codec_database.h"
#include "system_wrappers/interface/rw_lock_wrapper.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {
namespace acm2 {

namespace {
const int kAacLcUnit = 1024;  // samples per channel of one access unit
const int32_t kHwAacBitRate = 24000;
const int32_t kAacLcMinRate = 44000;
}  // namespace

ACMAACLC::ACMAACLC(int16_t codec_id, tavro::media::MediaEngineContext*,
                   int32_t configured_aac_bitrate)
    : encoder_inst_ptr_(nullptr),
      sample_rate_(-1),
      channels_(1),
      bit_rate_(-1),
      configured_bit_rate_(configured_aac_bitrate) {
  codec_id_ = codec_id;
  switch (codec_id) {
    case ACMCodecDB::kHWAAC:
      sample_rate_ = 32000;
      bit_rate_ = kHwAacBitRate;
      break;
    case ACMCodecDB::kAACLC:
      sample_rate_ = 48000;
      bit_rate_ = configured_bit_rate_;
      break;
    case ACMCodecDB::kAACLC_2ch:
      sample_rate_ = 48000;
      channels_ = 2;
      bit_rate_ = configured_bit_rate_;
      break;
    default:
      // The object still exists after this: sample_rate_ and bit_rate_ stay -1.
      Trace::Add(kTraceError, kTraceAudioCoding, unique_id_, "Wrong codec id for AAC-LC.");
      break;
  }
}

ACMAACLC::~ACMAACLC() {
  if (encoder_inst_ptr_ != nullptr) TavroRtcFDKAAC_FreeEncoder(encoder_inst_ptr_);
}

int16_t ACMAACLC::InternalEncode(uint8_t* bitstream, int16_t* bitstream_len_byte) {
  *bitstream_len_byte = 0;
  // Both lengths count interleaved samples, so stereo doubles them: 1920 in, 2048 per unit. Since
  // 16 x 960 = 15 x 1024, sixteen frames carry fifteen units, and a result of 0 bytes is normal,
  // not an error.
  const size_t frame = static_cast<size_t>(frame_len_smpl_) * num_channels_;
  const size_t unit = static_cast<size_t>(kAacLcUnit) * channels_;
  int16_t n = QueueAndEncodeAacUnit(fifo_.get(), pcm_.get(), encoder_inst_ptr_,
                                    &in_audio_[in_audio_ix_read_], frame, unit, kMaxPayloadBytes,
                                    bitstream);
  if (n < 0) {
    Trace::Add(kTraceError, kTraceAudioCoding, unique_id_,
               "InternalEncode: error in encode for HWAAC");
    return -1;
  }
  // The length test skips the 0 bytes of a refill call. Source and destination overlap, hence
  // memmove; with a 7-byte header, 200 bytes become 193.
  if (codec_id_ == ACMCodecDB::kHWAAC && n >= AAC_ADTS_HEADER_BYTES) {
    memmove(bitstream, bitstream + AAC_ADTS_HEADER_BYTES, n - AAC_ADTS_HEADER_BYTES);
    n = static_cast<int16_t>(n - AAC_ADTS_HEADER_BYTES);
  }
  // Advances by the whole frame even when n is 0, because its samples already wait in the queue.
  in_audio_ix_read_ = static_cast<int16_t>(in_audio_ix_read_ + frame);
  *bitstream_len_byte = n;
  return n;
}

int16_t ACMAACLC::InternalInitEncoder(TavroRtcACMCodecParams* /*codec_params*/) {
  // A configuration the encoder refuses must refuse the registration, not every frame later.
  if (TavroRtcFDKAAC_EncoderInit(encoder_inst_ptr_, AAC_OBJECT_TYPE_LC, sample_rate_,
                                 channels_) < 0) {
    return -1;
  }
  const size_t unit = static_cast<size_t>(kAacLcUnit) * channels_;
  // A new configuration starts from an empty FIFO.
  if (fifo_) {
    fifo_->Clear();
  } else {
    fifo_.reset(new Int16RingBuffer(kAacFifoCapacity, true));
  }
  // Allocated once: channels_ does not change after construction, so a later initialisation can
  // keep the buffer.
  if (!pcm_) pcm_.reset(new int16_t[unit]);
  return 0;
}

int16_t ACMAACLC::InternalCreateEncoder() {
  if (TavroRtcFDKAAC_CreateEncoder(&encoder_inst_ptr_, bit_rate_) < 0) {
    encoder_inst_ptr_ = nullptr;
    Trace::Add(kTraceError, kTraceAudioCoding, unique_id_,
               "InternalCreateEncoder: cannot create instance for FDKAAC encoder");
    return -1;
  }
  return 0;
}

void ACMAACLC::InternalDestructEncoderInst(void* ptr_inst) {
  TavroRtcFDKAAC_FreeEncoder(static_cast<AACEncInst*>(ptr_inst));
}

void ACMAACLC::DestructEncoderSafe() {
  if (encoder_inst_ptr_ != nullptr) {
    TavroRtcFDKAAC_FreeEncoder(encoder_inst_ptr_);
    encoder_inst_ptr_ = nullptr;
  }
  encoder_exist_ = false;
  encoder_initialized_ = false;
}

int16_t ACMAACLC::SetBitRateSafe(int32_t rate) {
  if (encoder_inst_ptr_ == nullptr) return -2;
  // Rounds down to whole kbit/s, then applies the floor, then the cap, so the cap wins. With 96000
  // configured, 64500 gives 64000 and returns 64, while 20000 gives 44000; with 30000 configured,
  // any request gives 30000.
  int32_t applied = std::max((rate / 1000) * 1000, kAacLcMinRate);
  applied = std::min(applied, configured_bit_rate_);
  if (TavroRtcFDKAAC_SetEncoderBitrate(encoder_inst_ptr_, applied) < 0) return -1;
  // Stored only after the encoder accepted it, so a refused rate cannot reach the instance
  // FlushEncoder creates.
  bit_rate_ = applied;
  return static_cast<int16_t>(applied / 1000);
}

void ACMAACLC::FlushEncoder() {
  // Held to the end, because encoder_inst_ptr_ is dangling or null part of the way.
  WriteLockScoped lock(*codec_wrapper_lock_);
  if (fifo_) fifo_->Clear();
  if (encoder_inst_ptr_ == nullptr) return;
  TavroRtcFDKAAC_FreeEncoder(encoder_inst_ptr_);
  encoder_inst_ptr_ = nullptr;
  if (TavroRtcFDKAAC_CreateEncoder(&encoder_inst_ptr_, bit_rate_) < 0) {
    encoder_inst_ptr_ = nullptr;
    // No instance is left, so both flags drop; a failed initialisation below keeps the instance
    // and drops encoder_initialized_ alone.
    encoder_exist_ = false;
    encoder_initialized_ = false;
    Trace::Add(kTraceError, kTraceAudioCoding, unique_id_,
               "InternalCreateEncoder: cannot create instance for FDKAAC encoder");
    return;
  }
  // A new instance encodes nothing until configured: give it the running configuration.
  if (encoder_initialized_ &&
      TavroRtcFDKAAC_EncoderInit(encoder_inst_ptr_, AAC_OBJECT_TYPE_LC, sample_rate_,
                                 channels_) < 0) {
    encoder_initialized_ = false;
    Trace::Add(kTraceError, kTraceAudioCoding, unique_id_,
               "InitEncoderSafe: error in init encoder");
  }
}

}  // namespace acm2
}  // namespace TavroRTC
