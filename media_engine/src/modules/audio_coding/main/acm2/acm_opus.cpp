/*
 * Encodes frames from the base's input buffer with Opus. The instance is built in
 * InternalInitEncoder, because sample rate and channel count are arguments of its creation; each
 * initialisation therefore replaces the encoder. InternalEncode and SetBitRateSafe work on that
 * instance.
 */
#include "modules/audio_coding/main/acm2/acm_opus.h"

#include "modules/audio_coding/codecs/opus/interface/opus_interface.h"
#include "modules/audio_coding/main/acm2/acm_codec_database.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {
namespace acm2 {

namespace {
const int32_t kOpusMinRate = 6000;
const int32_t kOpusMaxRate = 510000;
const int32_t kOpusApplicationVoice = 0;
}  // namespace

ACMOpus::ACMOpus(int16_t codec_id)
    : encoder_inst_ptr_(nullptr), sample_freq_(0), bitrate_(0), channels_(1) {
  codec_id_ = codec_id;
  // The id picks the default rates. An unknown id is only logged and leaves a bit rate of -1.
  switch (codec_id) {
    case ACMCodecDB::kOpus:
      sample_freq_ = 16000;
      bitrate_ = 16000;
      break;
    case ACMCodecDB::kOpusSWB:
      sample_freq_ = 32000;
      bitrate_ = 25000;
      break;
    case ACMCodecDB::kOpusFB:
      sample_freq_ = 48000;
      bitrate_ = 64000;
      break;
    default:
      sample_freq_ = 0;
      bitrate_ = -1;
      Trace::Add(kTraceError, kTraceAudioCoding, unique_id_, "Wrong codec id for Opus.");
      break;
  }
  has_internal_dtx_ = false;
  has_internal_fec_ = false;
}

ACMOpus::~ACMOpus() {
  if (encoder_inst_ptr_ != nullptr) TavroRtcOpus_EncoderFree(encoder_inst_ptr_);
}

int16_t ACMOpus::InternalEncode(uint8_t* bitstream, int16_t* bitstream_len_byte) {
  *bitstream_len_byte = TavroRtcOpus_Encode(encoder_inst_ptr_, &in_audio_[in_audio_ix_read_],
                                            frame_len_smpl_, kMaxPayloadBytes, bitstream);
  // The codec's result went straight into the caller's length, so a negative value is reset to 0
  // before failing.
  if (*bitstream_len_byte < 0) {
    Trace::Add(kTraceError, kTraceAudioCoding, unique_id_, "InternalEncode: Encode error for Opus");
    *bitstream_len_byte = 0;
    return -1;
  }
  // The index counts samples over all channels: a stereo frame of 960 samples per channel moves it
  // by 1920.
  in_audio_ix_read_ = static_cast<int16_t>(in_audio_ix_read_ + frame_len_smpl_ * num_channels_);
  return *bitstream_len_byte;
}

int16_t ACMOpus::InternalInitEncoder(TavroRtcACMCodecParams* codec_params) {
  if (encoder_inst_ptr_ != nullptr) {
    TavroRtcOpus_EncoderFree(encoder_inst_ptr_);
    encoder_inst_ptr_ = nullptr;
  }
  // Opus has no 32000 Hz mode, so that setting creates a 16000 Hz encoder; other rates pass
  // unchanged.
  const int rate = codec_params->codec_inst.plfreq == 32000 ? 16000 : codec_params->codec_inst.plfreq;
  int16_t ret = TavroRtcOpus_EncoderCreate(&encoder_inst_ptr_, rate,
                                           codec_params->codec_inst.channels,
                                           kOpusApplicationVoice);
  if (ret < 0) {
    encoder_inst_ptr_ = nullptr;
    Trace::Add(kTraceError, kTraceAudioCoding, unique_id_, "Encoder creation failed for Opus");
    return ret;
  }
  ret = TavroRtcOpus_SetBitRate(encoder_inst_ptr_, codec_params->codec_inst.rate);
  // The new instance stays allocated on this path; the next initialisation or the destructor frees
  // it.
  if (ret < 0) {
    Trace::Add(kTraceError, kTraceAudioCoding, unique_id_,
               "Setting initial bitrate failed for Opus");
    return ret;
  }
  bitrate_ = codec_params->codec_inst.rate;
  channels_ = codec_params->codec_inst.channels;
  return 0;
}

void ACMOpus::InternalDestructEncoderInst(void* ptr_inst) {
  TavroRtcOpus_EncoderFree(static_cast<OpusEncInst*>(ptr_inst));
}

void ACMOpus::DestructEncoderSafe() {
  if (encoder_inst_ptr_ != nullptr) {
    TavroRtcOpus_EncoderFree(encoder_inst_ptr_);
    encoder_inst_ptr_ = nullptr;
  }
}

int16_t ACMOpus::SetBitRateSafe(int32_t rate) {
  // Both limits are accepted: 6000 passes and 5999 is refused before any state changes.
  if (rate < kOpusMinRate || rate > kOpusMaxRate) {
    Trace::Add(kTraceError, kTraceAudioCoding, unique_id_, "SetBitRateSafe: Invalid rate Opus");
    return -1;
  }
  bitrate_ = rate;
  if (TavroRtcOpus_SetBitRate(encoder_inst_ptr_, bitrate_) >= 0) {
    // The stored parameters take the new rate only once the encoder has accepted it.
    encoder_params_.codec_inst.rate = bitrate_;
    return 0;
  }
  return -1;
}

}  // namespace acm2
}  // namespace TavroRTC
