/*
 * Encodes HE-AAC by passing packet frames through a FIFO that collects whole access units. The
 * codec id fixes sample rate and channel count; InternalCreateEncoder makes the instance and
 * InternalInitEncoder the FIFO and unit buffer, so both must run before InternalEncode.
 * FlushEncoder discards queued audio and replaces the instance.
 */
#include "modules/audio_coding/main/acm2/acm_heaac.h"

#include "modules/audio_coding/codecs/aac/interface/aac_interface.h"
#include "modules/audio_coding/main/acm2/acm_codec_database.h"
#include "system_wrappers/interface/rw_lock_wrapper.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {
namespace acm2 {

namespace {
const int kHeAacUnit = 2048;  // samples per channel of one access unit
}  // namespace

// A configured bit rate of zero or less is stored as 0. An unknown codec id is only logged,
// leaving both rates at -1.
ACMHEAAC::ACMHEAAC(int16_t codec_id, tavro::media::MediaEngineContext*,
                   int32_t configured_aac_bitrate)
    : encoder_inst_ptr_(nullptr),
      sample_rate_(-1),
      channels_(1),
      bit_rate_(configured_aac_bitrate > 0 ? configured_aac_bitrate : 0) {
  codec_id_ = codec_id;
  if (codec_id == ACMCodecDB::kHEAAC) {
    sample_rate_ = 32000;
  } else if (codec_id == ACMCodecDB::kHEAAC_2ch) {
    sample_rate_ = 48000;
    channels_ = 2;
  } else {
    bit_rate_ = -1;
    Trace::Add(kTraceError, kTraceAudioCoding, unique_id_, "Wrong codec id for HE-AAC.");
  }
}

ACMHEAAC::~ACMHEAAC() {
  if (encoder_inst_ptr_ != nullptr) TavroRtcFDKAAC_FreeEncoder(encoder_inst_ptr_);
}

int16_t ACMHEAAC::InternalEncode(uint8_t* bitstream, int16_t* bitstream_len_byte) {
  *bitstream_len_byte = 0;
  // Both sizes count samples over all channels. For stereo, a 1920-sample frame gives 3840 and a
  // unit 4096, so the first frame alone is 256 samples short of a unit.
  const size_t frame = static_cast<size_t>(frame_len_smpl_) * num_channels_;
  const size_t unit = static_cast<size_t>(kHeAacUnit) * channels_;
  int16_t n = QueueAndEncodeAacUnit(fifo_.get(), pcm_.get(), encoder_inst_ptr_,
                                    &in_audio_[in_audio_ix_read_], frame, unit, kMaxPayloadBytes,
                                    bitstream);
  if (n < 0) {
    Trace::Add(kTraceError, kTraceAudioCoding, unique_id_,
               "InternalEncode: error in encode for FDKAAC");
    return -1;
  }
  // The whole frame is consumed even when no bytes come out. After an error the index stays put.
  in_audio_ix_read_ = static_cast<int16_t>(in_audio_ix_read_ + frame);
  *bitstream_len_byte = n;
  return n;
}

int16_t ACMHEAAC::InternalInitEncoder(TavroRtcACMCodecParams* /*codec_params*/) {
  const size_t unit = static_cast<size_t>(kHeAacUnit) * channels_;
  // A new configuration starts from an empty FIFO.
  if (fifo_) {
    fifo_->Clear();
  } else {
    fifo_.reset(new Int16RingBuffer(kAacFifoCapacity, true));
  }
  // The unit size depends only on channels_, which is fixed at construction, so the buffer can be
  // kept across initialisations.
  if (!pcm_) pcm_.reset(new int16_t[unit]);
  return TavroRtcFDKAAC_EncoderInit(encoder_inst_ptr_, AAC_OBJECT_TYPE_HE, sample_rate_,
                                    channels_);
}

int16_t ACMHEAAC::InternalCreateEncoder() {
  if (TavroRtcFDKAAC_CreateEncoder(&encoder_inst_ptr_, bit_rate_) < 0) {
    encoder_inst_ptr_ = nullptr;
    Trace::Add(kTraceError, kTraceAudioCoding, unique_id_,
               "InternalCreateEncoder: cannot create instance for FDKAAC encoder");
    return -1;
  }
  return 0;
}

void ACMHEAAC::InternalDestructEncoderInst(void* ptr_inst) {
  TavroRtcFDKAAC_FreeEncoder(static_cast<AACEncInst*>(ptr_inst));
}

void ACMHEAAC::DestructEncoderSafe() {
  if (encoder_inst_ptr_ != nullptr) {
    TavroRtcFDKAAC_FreeEncoder(encoder_inst_ptr_);
    encoder_inst_ptr_ = nullptr;
  }
  encoder_exist_ = false;
  encoder_initialized_ = false;
}

void ACMHEAAC::FlushEncoder() {
  // This public operation takes the exclusive lock itself, so it must not be called from code that
  // already holds it.
  WriteLockScoped lock(*codec_wrapper_lock_);
  if (fifo_) fifo_->Clear();
  if (encoder_inst_ptr_ == nullptr) return;
  TavroRtcFDKAAC_FreeEncoder(encoder_inst_ptr_);
  encoder_inst_ptr_ = nullptr;
  if (TavroRtcFDKAAC_CreateEncoder(&encoder_inst_ptr_, bit_rate_) < 0) {
    // The old instance is already freed, so the null pointer and cleared flags record that no
    // encoder is left.
    encoder_inst_ptr_ = nullptr;
    encoder_exist_ = false;
    encoder_initialized_ = false;
    Trace::Add(kTraceError, kTraceAudioCoding, unique_id_,
               "InternalCreateEncoder: cannot create instance for FDKAAC encoder");
    return;
  }
  // The fresh instance needs its own init, but only if the old one had been initialised. If that
  // fails, the encoder still exists but counts as uninitialised.
  if (encoder_initialized_ &&
      TavroRtcFDKAAC_EncoderInit(encoder_inst_ptr_, AAC_OBJECT_TYPE_HE, sample_rate_,
                                 channels_) < 0) {
    encoder_initialized_ = false;
  }
}

}  // namespace acm2
}  // namespace TavroRTC
