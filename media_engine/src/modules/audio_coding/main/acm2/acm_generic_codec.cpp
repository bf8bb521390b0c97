/*
 * Buffers 10 ms audio blocks with their timestamps until a frame is full, then turns it into
 * comfort noise (DTX) if voice activity detection (VAD) finds silence, or passes it to the
 * adapter's InternalEncode. InitEncoder has to succeed first: it sets the codec id, frame length
 * and channel count and allocates the buffers. Add10MsData appends at the write index; Encode
 * consumes from the front and shifts the rest down. Methods such as these take codec_wrapper_lock_
 * and forward to a Safe method, which expects the lock to be held and must not call a locking
 * method itself.
 */
#include "modules/audio_coding/main/acm2/acm_generic_codec.h"

#include <strings.h>

#include <cstring>

#include "common_audio/vad/vad.h"
#include "modules/audio_coding/codecs/cng/interface/cng.h"
#include "modules/audio_coding/main/acm2/acm_codec_database.h"
#include "system_wrappers/interface/checks.h"
#include "system_wrappers/interface/rw_lock_wrapper.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {
namespace acm2 {

namespace {

// Initial last_timestamp_, so that the first block is not taken for a repeat. Should a first block
// carry this very value, the buffer is still empty, so Add10MsDataSafe only logs it and appends as
// usual.
const uint32_t kNoTimestamp = 0xD87F3F9F;
const int16_t kCngSidIntervalMs = 100;
// 30 ms at 48000 Hz: the longest VAD block.
const int kMaxVadBlockSamples = 1440;

}  // namespace

// A frame length of -1 keeps HasFrameToEncode false until InitEncoder runs, and the input buffers
// stay unallocated until then, so Add10MsDataSafe refuses audio.
ACMGenericCodec::ACMGenericCodec()
    : in_audio_ix_write_(0),
      in_audio_ix_read_(0),
      in_timestamp_ix_write_(0),
      frame_len_smpl_(-1),
      num_channels_(1),
      codec_id_(-1),
      num_missed_samples_(0),
      encoder_exist_(false),
      encoder_initialized_(false),
      has_internal_dtx_(false),
      ptr_vad_inst_(nullptr),
      vad_enabled_(false),
      vad_mode_(0),
      dtx_enabled_(false),
      ptr_dtx_inst_(nullptr),
      num_lpc_params_(kNewCngNumLpcParams),
      sent_cn_previous_(false),
      prev_frame_cng_(0),
      has_internal_fec_(false),
      codec_wrapper_lock_(RWLockWrapper::Create()),
      last_timestamp_(kNoTimestamp),
      unique_id_(0) {
  for (int16_t& label : vad_label_) label = 0;
  encoder_params_.codec_inst.pltype = -1;
}

// Frees only what the base owns: the VAD and comfort noise instances and the buffers. The encoder
// belongs to the adapter, whose destructor has already run by now, so a virtual call from here
// could not reach it.
ACMGenericCodec::~ACMGenericCodec() {
  if (ptr_vad_inst_ != nullptr) TavroRtcVad_Free(ptr_vad_inst_);
  in_audio_.reset();
  in_timestamp_.reset();
  if (ptr_dtx_inst_ != nullptr) TavroRtcCng_FreeEnc(ptr_dtx_inst_);
  codec_wrapper_lock_.reset();
}

// ---------------------------------------------------------------------------------------------
// Input

int32_t ACMGenericCodec::Add10MsData(uint32_t timestamp, const int16_t* data,
                                     uint16_t length_per_channel, uint8_t audio_channel) {
  WriteLockScoped lock(*codec_wrapper_lock_);
  return Add10MsDataSafe(timestamp, data, length_per_channel, audio_channel);
}

// Appends one 10 ms block and its timestamp. Returns 0, -1 for refused input, or the negated
// number of old samples dropped to make room, counted over all channels. The block must match the
// codec's rate: at 16000 Hz, 160 samples per channel, interleaved when stereo.
int32_t ACMGenericCodec::Add10MsDataSafe(uint32_t timestamp, const int16_t* data,
                                         uint16_t length_per_channel, uint8_t audio_channel) {
  uint16_t freq = 0;
  if (EncoderSampFreq(&freq) < 0 || freq < 100) return -1;
  if (length_per_channel != freq / 100) return -1;
  // No buffer before the first initialisation, and never more channels than a frame holds.
  if (!in_audio_ || audio_channel < 1 || audio_channel > 2) return -1;
  const int n = length_per_channel * audio_channel;

  if (timestamp == last_timestamp_) {
    // A repeated timestamp replaces the block before it: both indexes step back, so the append
    // below writes over it. With too little buffered, for example after Encode took that block,
    // there is nothing to step back over and the block is appended.
    if (in_audio_ix_write_ >= n && in_timestamp_ix_write_ > 0) {
      --in_timestamp_ix_write_;
      in_audio_ix_write_ = static_cast<int16_t>(in_audio_ix_write_ - n);
      Trace::Add(kTraceDebug, kTraceAudioCoding, unique_id_,
                 "Adding 10ms with previous timestamp, overwriting the previous 10ms");
    } else {
      Trace::Add(kTraceDebug, kTraceAudioCoding, unique_id_,
                 "Adding 10ms with previous timestamp, this will sound bad");
    }
  }
  last_timestamp_ = timestamp;

  if (in_audio_ix_write_ + n <= kMaxFrameSizeSamples) {
    // The bound as buffer samples over the smallest block, as a failure reports it.
    static_assert(kMaxNumTimestamps == (7680/80), "timestamp slots follow the buffer size");
    // While audio still fits, a timestamp slot is free too: 7680 samples in blocks of at least 80
    // make at most 96 blocks.
    TAVRO_CHECK(in_timestamp_ix_write_ < (7680/80));
    memcpy(in_audio_.get() + in_audio_ix_write_, data, n * sizeof(int16_t));
    in_audio_ix_write_ = static_cast<int16_t>(in_audio_ix_write_ + n);
    in_timestamp_[in_timestamp_ix_write_++] = timestamp;
    return 0;
  }

  // Overflow: the oldest audio goes, the newest block is kept at the end.
  const int missed = in_audio_ix_write_ + n - kMaxFrameSizeSamples;
  // With a full buffer of 7680 samples and a mono block of 160, missed is 160 and kept is 7520, so
  // the samples from 160 on move to the start.
  const int kept = in_audio_ix_write_ - missed;
  if (kept > 0) memmove(in_audio_.get(), in_audio_.get() + missed, kept * sizeof(int16_t));
  memcpy(in_audio_.get() + kMaxFrameSizeSamples - n, data, n * sizeof(int16_t));
  in_audio_ix_write_ = kMaxFrameSizeSamples;

  // Turns the dropped samples into whole 10 ms blocks: 160 mono samples at 16000 Hz give 160 * 100
  // / 16000 = 1 timestamp.
  int drop = (missed / audio_channel) * 100 / freq;
  // The new timestamp always needs a slot.
  if (in_timestamp_ix_write_ - drop >= kMaxNumTimestamps) {
    // With 96 slots taken and a drop of 0, this yields 96 - 96 + 1 = 1, which keeps the append
    // below inside the array.
    drop = in_timestamp_ix_write_ - kMaxNumTimestamps + 1;
  }
  if (drop > in_timestamp_ix_write_) drop = in_timestamp_ix_write_;
  if (drop > 0) {
    memmove(in_timestamp_.get(), in_timestamp_.get() + drop,
            (in_timestamp_ix_write_ - drop) * sizeof(uint32_t));
    in_timestamp_ix_write_ = static_cast<int16_t>(in_timestamp_ix_write_ - drop);
  }
  in_timestamp_[in_timestamp_ix_write_++] = timestamp;
  IncreaseNoMissedSamples(static_cast<int16_t>(missed));
  return -missed;
}

bool ACMGenericCodec::HasFrameToEncode() const {
  ReadLockScoped lock(*codec_wrapper_lock_);
  // The frame length is per channel while the write index counts the samples of both, so a
  // 320-sample stereo frame is ready at 640.
  return frame_len_smpl_ > 0 && in_audio_ix_write_ >= frame_len_smpl_ * num_channels_;
}

uint32_t ACMGenericCodec::SamplesLeftToEncode() const {
  ReadLockScoped lock(*codec_wrapper_lock_);
  return frame_len_smpl_ > in_audio_ix_write_ ? frame_len_smpl_ - in_audio_ix_write_ : 0;
}

uint32_t ACMGenericCodec::EarliestTimestamp() const {
  ReadLockScoped lock(*codec_wrapper_lock_);
  // Slot 0 holds the oldest block, because EncodeSafe and the overflow path shift the remaining
  // timestamps down.
  return in_timestamp_ ? in_timestamp_[0] : 0;
}

// ---------------------------------------------------------------------------------------------
// Encoding

int16_t ACMGenericCodec::Encode(uint8_t* bitstream, int16_t* bitstream_len_byte,
                                uint32_t* timestamp, TavroRtcACMEncodingType* encoding_type) {
  // HasFrameToEncode takes the read lock itself, so it has to run before the write lock is taken.
  if (!HasFrameToEncode()) {
    *timestamp = 0;
    *bitstream_len_byte = 0;
    *encoding_type = kNoEncoding;
    return 0;
  }
  WriteLockScoped lock(*codec_wrapper_lock_);
  return EncodeSafe(bitstream, bitstream_len_byte, timestamp, encoding_type);
}

// Encodes one frame or, in DTX, one comfort noise block from the front of the buffer. Returns the
// byte count, or -1 on error. A return of 1 with kNoEncoding means that input was consumed without
// a payload, which sets it apart from the 0 returned when no frame is ready.
int16_t ACMGenericCodec::EncodeSafe(uint8_t* bitstream, int16_t* bitstream_len_byte,
                                    uint32_t* timestamp, TavroRtcACMEncodingType* encoding_type) {
  const int basic_block = ACMCodecDB::BasicCodingBlock(codec_id_);
  if (basic_block < 0 || !encoder_initialized_ || !encoder_exist_) {
    *timestamp = 0;
    *bitstream_len_byte = 0;
    *encoding_type = kNoEncoding;
    Trace::Add(kTraceError, kTraceAudioCoding, unique_id_,
               "EncodeSafe: error, basic coding sample block is negative");
    return -1;
  }
  // Another thread may have emptied the buffer between the unlocked check and the lock.
  if (in_audio_ix_write_ < frame_len_smpl_ * num_channels_) {
    *timestamp = 0;
    *bitstream_len_byte = 0;
    *encoding_type = kNoEncoding;
    return 0;
  }
  in_audio_ix_read_ = 0;
  *timestamp = in_timestamp_[0];
  *bitstream_len_byte = 0;
  int16_t status = 0;
  int16_t dtx_processed_samples = 0;
  status = ProcessFrameVADDTX(bitstream, bitstream_len_byte, &dtx_processed_samples);
  if (status < 0) {
    *timestamp = 0;
    *bitstream_len_byte = 0;
    *encoding_type = kNoEncoding;
  } else if (dtx_processed_samples < 1) {
    sent_cn_previous_ = false;
    // With a basic block of 0 the adapter takes the whole frame in one call. Otherwise each call
    // takes a part and moves in_audio_ix_read_, which ends the loop once the frame is consumed;
    // the output parts are laid end to end.
    if (basic_block == 0) {
      status = InternalEncode(bitstream, bitstream_len_byte);
      if (status < 0) {
        Trace::Add(kTraceError, kTraceAudioCoding, unique_id_,
                   "EncodeSafe: error in internal_encode");
        *bitstream_len_byte = 0;
        *encoding_type = kNoEncoding;
      }
    } else {
      int16_t total = 0;
      while (in_audio_ix_read_ < frame_len_smpl_ * num_channels_) {
        int16_t part = 0;
        status = InternalEncode(bitstream + total, &part);
        if (status >= 0) total = static_cast<int16_t>(total + part);
        if (status < 0 || part < 0 || total > kMaxPayloadBytes) {
          Trace::Add(kTraceError, kTraceAudioCoding, unique_id_,
                     "EncodeSafe: error in InternalEncode");
          total = 0;
          status = -1;
          break;
        }
      }
      *bitstream_len_byte = total;
      if (status < 0) *encoding_type = kNoEncoding;
    }
    if (status >= 0) {
      *encoding_type = vad_label_[0] == 1 ? kActiveNormalEncoded : kPassiveNormalEncoded;
      if (*bitstream_len_byte == 0 && in_audio_ix_read_ >= in_audio_ix_write_) {
        *bitstream_len_byte = 1;
        *encoding_type = kNoEncoding;
      }
    }
  } else {
    // DTX consumed only the block it judged, which can be shorter than the frame: 30 ms of a 60 ms
    // frame. The rest stays buffered for the next call.
    in_audio_ix_read_ = dtx_processed_samples;
    uint16_t freq = 0;
    EncoderSampFreq(&freq);
    switch (freq) {
      case 8000:
        *encoding_type = kPassiveDTXNB;
        break;
      case 16000:
        *encoding_type = kPassiveDTXWB;
        break;
      case 32000:
        *encoding_type = kPassiveDTXSWB;
        break;
      case 48000:
        *encoding_type = kPassiveDTXFB;
        break;
      default:
        status = -1;
        Trace::Add(kTraceError, kTraceAudioCoding, unique_id_,
                   "EncodeSafe: Wrong sampling frequency for DTX.");
        break;
    }
    // Silence between two noise updates gives no bytes. The length of 1 with kNoEncoding then
    // reports that audio was consumed although there is nothing to send.
    if (*bitstream_len_byte == 0 &&
        (sent_cn_previous_ || in_audio_ix_read_ >= in_audio_ix_write_)) {
      *bitstream_len_byte = 1;
      *encoding_type = kNoEncoding;
    }
    sent_cn_previous_ = true;
  }

  // Drop what was consumed, with its timestamps.
  uint16_t freq = 0;
  if (in_audio_ix_read_ > 0 && EncoderSampFreq(&freq) == 0 && freq > 0) {
    // Example: 960 samples read from a mono buffer at 16000 Hz are 960 * 100 / 16000 = 6 blocks.
    // Six timestamps leave together with the audio, so slot 0 again belongs to the first sample
    // left.
    const int blocks = (in_audio_ix_read_ / num_channels_) * 100 / freq;
    TAVRO_CHECK(in_timestamp_ix_write_ - blocks >= 0);
    if (blocks > 0) {
      memmove(in_timestamp_.get(), in_timestamp_.get() + blocks,
              (in_timestamp_ix_write_ - blocks) * sizeof(uint32_t));
      in_timestamp_ix_write_ = static_cast<int16_t>(in_timestamp_ix_write_ - blocks);
    }
    // Limits the shift to what is buffered, since the memmove size below would turn negative if
    // the read index ran past the write index.
    const int read = in_audio_ix_read_ < in_audio_ix_write_ ? in_audio_ix_read_
                                                            : in_audio_ix_write_;
    memmove(in_audio_.get(), in_audio_.get() + read,
            (in_audio_ix_write_ - read) * sizeof(int16_t));
    in_audio_ix_write_ = static_cast<int16_t>(in_audio_ix_write_ - read);
  }
  in_audio_ix_read_ = 0;
  return status < 0 ? -1 : *bitstream_len_byte;
}

// Labels the frame as speech or silence and, with DTX on, turns a silent first block into comfort
// noise. A samples_processed above 0 tells EncodeSafe that those samples are done and must not be
// encoded; 0 sends the whole frame to the codec. A negative return means failure.
int16_t ACMGenericCodec::ProcessFrameVADDTX(uint8_t* bitstream, int16_t* bitstream_len_byte,
                                            int16_t* samples_processed) {
  if (!vad_enabled_) {
    // Without a detector the frame counts as speech, so EncodeSafe reports kActiveNormalEncoded.
    for (int16_t& label : vad_label_) label = 1;
    *samples_processed = 0;
    return 0;
  }
  uint16_t freq = 0;
  EncoderSampFreq(&freq);
  const int samples_10ms = freq / 100;
  const int frame_ms = frame_len_smpl_ * 1000 / freq;
  int block_ms[2] = {frame_ms, 0};
  int num_blocks = 1;
  // The VAD gets blocks of at most 30 ms from frames of up to 60 ms: 60 becomes 30 and 30, 40
  // becomes 20 and 20, and frames up to 30 ms go in one piece.
  if (frame_ms == 40) {
    block_ms[0] = 20;
    block_ms[1] = 20;
    num_blocks = 2;
  } else if (frame_ms > 30) {
    block_ms[0] = 30;
    block_ms[1] = frame_ms - 30;
    num_blocks = 2;
  }

  int16_t audio[kMaxVadBlockSamples];
  int offset = 0;
  int16_t status = 0;
  *samples_processed = 0;
  for (int n = 0; n < num_blocks; ++n) {
    const int block_len = block_ms[n] * samples_10ms / 10;
    // Longer frames than the VAD takes never reach here (the packet sizes stop at 60 ms).
    if (block_len > kMaxVadBlockSamples) return -1;
    if (num_channels_ == 2) {
      for (int i = 0; i < block_len; ++i) {
        const int left = in_audio_[(offset + i) * 2];
        const int right = in_audio_[(offset + i) * 2 + 1];
        // The detector gets one channel, so stereo is averaged. The sum is formed as int and
        // cannot overflow: 30000 + 30000 = 60000, halved to 30000.
        audio[i] = static_cast<int16_t>((left + right) / 2);
      }
    } else {
      memcpy(audio, in_audio_.get() + offset, block_len * sizeof(int16_t));
    }
    status = static_cast<int16_t>(TavroRtcVad_Process(ptr_vad_inst_, freq, audio, block_len));
    vad_label_[n] = status;
    if (status < 0) {
      *samples_processed = static_cast<int16_t>(*samples_processed + block_len);
      return -1;
    }
    *samples_processed = 0;
    // Only a silent first block is replaced by noise. A silent second block behind speech just
    // sets its label, since the speech before it needs the whole frame encoded.
    if (status == 0 && n == 0 && dtx_enabled_ && !has_internal_dtx_) {
      *bitstream_len_byte = 0;
      for (int i = 0; i < block_len; i += samples_10ms) {
        int16_t sid_bytes = 0;
        // The last argument forces a noise update in the first 10 ms after speech, while
        // prev_frame_cng_ is still 0; later updates follow the interval given in EnableDTX.
        if (TavroRtcCng_Encode(ptr_dtx_inst_, &audio[i], static_cast<int16_t>(samples_10ms),
                               bitstream, &sid_bytes, prev_frame_cng_ == 0 ? 1 : 0) < 0) {
          return -1;
        }
        prev_frame_cng_ = 1;
        *samples_processed = static_cast<int16_t>(*samples_processed + samples_10ms * num_channels_);
        *bitstream_len_byte = static_cast<int16_t>(*bitstream_len_byte + sid_bytes);
      }
      if (*samples_processed != block_len * num_channels_) *samples_processed = 0;
    } else {
      prev_frame_cng_ = 0;
    }
    if (*samples_processed > 0) break;
    offset += block_len;
  }
  return status;
}

// ---------------------------------------------------------------------------------------------
// Initialisation and settings

int16_t ACMGenericCodec::InitEncoder(TavroRtcACMCodecParams* codec_params,
                                     bool force_initialization) {
  WriteLockScoped lock(*codec_wrapper_lock_);
  return InitEncoderSafe(codec_params, force_initialization);
}

// Sets up the encoder and empties the input buffers. The settings must already be valid: a
// negative result of CodecNumber trips the check instead of returning an error. codec_params gets
// back the DTX and VAD flags as SetVADSafe leaves them.
int16_t ACMGenericCodec::InitEncoderSafe(TavroRtcACMCodecParams* codec_params,
                                         bool force_initialization) {
  int mirror_id = -1;
  const int codec_number = ACMCodecDB::CodecNumber(codec_params->codec_inst, &mirror_id);
  TAVRO_CHECK(codec_number >= 0);
  if (codec_id_ >= 0 && codec_id_ != codec_number && codec_id_ != mirror_id) {
    Trace::Add(kTraceError, kTraceAudioCoding, unique_id_,
               "InitEncoderSafe: current codec is not the same as the one given by "
               "codec_params");
    return -1;
  }
  codec_id_ = static_cast<int16_t>(codec_number);
  // Without force a repeated call keeps the running encoder and its settings, so a new packet size
  // or DTX flag in codec_params takes effect only with force_initialization.
  if (encoder_initialized_ && !force_initialization) return 0;
  if (!encoder_exist_ && CreateEncoderSafe() < 0) {
    Trace::Add(kTraceError, kTraceAudioCoding, unique_id_,
               "InitEncoderSafe: cannot create encoder");
    return -1;
  }
  frame_len_smpl_ = static_cast<int16_t>(codec_params->codec_inst.pacsize);
  num_channels_ = static_cast<int16_t>(codec_params->codec_inst.channels);
  if (InternalInitEncoder(codec_params) < 0) {
    Trace::Add(kTraceError, kTraceAudioCoding, unique_id_,
               "InitEncoderSafe: error in init encoder");
    encoder_initialized_ = false;
    return -1;
  }
  // Must be stored before SetVADSafe, which reads the codec name from encoder_params_ to decide
  // whether VAD is allowed.
  encoder_params_ = *codec_params;
  encoder_initialized_ = true;
  if (!in_audio_) {
    in_audio_.reset(new int16_t[kMaxFrameSizeSamples]);
    in_timestamp_.reset(new uint32_t[kMaxNumTimestamps]);
  }
  memset(in_audio_.get(), 0, kMaxFrameSizeSamples * sizeof(int16_t));
  memset(in_timestamp_.get(), 0, kMaxNumTimestamps * sizeof(uint32_t));
  in_audio_ix_write_ = 0;
  in_audio_ix_read_ = 0;
  in_timestamp_ix_write_ = 0;
  const int16_t result = SetVADSafe(&codec_params->enable_dtx, &codec_params->enable_vad,
                                    &codec_params->vad_mode);
  encoder_params_.enable_dtx = codec_params->enable_dtx;
  encoder_params_.enable_vad = codec_params->enable_vad;
  encoder_params_.vad_mode = codec_params->vad_mode;
  return result;
}

int16_t ACMGenericCodec::CreateEncoder() {
  WriteLockScoped lock(*codec_wrapper_lock_);
  return CreateEncoderSafe();
}

int16_t ACMGenericCodec::CreateEncoderSafe() {
  if (!encoder_exist_) {
    encoder_initialized_ = false;
    if (InternalCreateEncoder() < 0) {
      Trace::Add(kTraceError, kTraceAudioCoding, unique_id_,
                 "CreateEncoder: error in internal create encoder");
      encoder_exist_ = false;
      return -1;
    }
  }
  encoder_exist_ = true;
  return 0;
}

bool ACMGenericCodec::EncoderInitialized() const {
  ReadLockScoped lock(*codec_wrapper_lock_);
  return encoder_initialized_;
}

int16_t ACMGenericCodec::EncoderParams(TavroRtcACMCodecParams* enc_params) {
  ReadLockScoped lock(*codec_wrapper_lock_);
  return EncoderParamsSafe(enc_params);
}

// Reports the stored settings with the rate refreshed by CurrentRate. Without an initialised
// encoder it returns -1 and marks the result with payload type -1, an empty name and zero packet
// size and rate; the other fields stay untouched.
int16_t ACMGenericCodec::EncoderParamsSafe(TavroRtcACMCodecParams* enc_params) {
  if (encoder_initialized_) {
    *enc_params = encoder_params_;
    CurrentRate(&enc_params->codec_inst.rate);
    return 0;
  }
  enc_params->codec_inst.pltype = -1;
  enc_params->codec_inst.plname[0] = '\0';
  enc_params->codec_inst.pacsize = 0;
  enc_params->codec_inst.rate = 0;
  Trace::Add(kTraceError, kTraceAudioCoding, unique_id_,
             "EncoderParamsSafe: error, encoder not initialized");
  return -1;
}

int16_t ACMGenericCodec::SetBitRate(int32_t bitrate_bps) {
  WriteLockScoped lock(*codec_wrapper_lock_);
  return SetBitRateSafe(bitrate_bps);
}

// Accepts only the rate in the codec's table row, so this version never changes a setting; it just
// confirms or refuses.
int16_t ACMGenericCodec::SetBitRateSafe(int32_t bitrate_bps) {
  CodecInst row;
  if (ACMCodecDB::Codec(codec_id_, &row) < 0) {
    Trace::Add(kTraceError, kTraceAudioCoding, unique_id_,
               "SetBitRateSafe: error in ACMCodecDB::Codec");
    return -1;
  }
  if (row.rate == bitrate_bps) return 0;
  Trace::Add(kTraceError, kTraceAudioCoding, unique_id_,
             "SetBitRateSafe: rate value is not acceptable");
  return -1;
}

int32_t ACMGenericCodec::GetEstimatedBandwidth() {
  WriteLockScoped lock(*codec_wrapper_lock_);
  return GetEstimatedBandwidthSafe();
}

int32_t ACMGenericCodec::SetEstimatedBandwidth(int32_t estimated_bandwidth) {
  WriteLockScoped lock(*codec_wrapper_lock_);
  return SetEstimatedBandwidthSafe(estimated_bandwidth);
}

int32_t ACMGenericCodec::GetRedPayload(uint8_t* red_payload, int16_t* payload_bytes) {
  WriteLockScoped lock(*codec_wrapper_lock_);
  return GetRedPayloadSafe(red_payload, payload_bytes);
}

int32_t ACMGenericCodec::ReplaceInternalDTX(bool replace_internal_dtx) {
  WriteLockScoped lock(*codec_wrapper_lock_);
  return ReplaceInternalDTXSafe(replace_internal_dtx);
}

int32_t ACMGenericCodec::IsInternalDTXReplaced(bool* internal_dtx_replaced) {
  WriteLockScoped lock(*codec_wrapper_lock_);
  return IsInternalDTXReplacedSafe(internal_dtx_replaced);
}

int32_t ACMGenericCodec::IsInternalDTXReplacedSafe(bool* internal_dtx_replaced) {
  *internal_dtx_replaced = false;
  return 0;
}

int16_t ACMGenericCodec::SetVAD(bool* enable_dtx, bool* enable_vad, int* mode) {
  WriteLockScoped lock(*codec_wrapper_lock_);
  return SetVADSafe(enable_dtx, enable_vad, mode);
}

// The two flags are read as wishes and written back as results, which InitEncoderSafe and
// ResetEncoderSafe store for EncoderParams. Asking for DTX alone on a mono codec that allows it
// returns with both true. Stereo and the codecs named below get both off and still return 0, so
// callers have to look at the flags.
int16_t ACMGenericCodec::SetVADSafe(bool* enable_dtx, bool* enable_vad, int* mode) {
  const char* name = encoder_params_.codec_inst.plname;
  if (strcasecmp(name, "OPUS") == 0 || strcasecmp(name, "OPUSSWB") == 0 ||
      strcasecmp(name, "OPUSFB") == 0 || strcasecmp(name, "AACLC") == 0 || num_channels_ == 2) {
    // These run without VAD and comfort noise.
    DisableDTX();
    DisableVAD();
    *enable_dtx = false;
    *enable_vad = false;
    return 0;
  }
  if (*enable_dtx) {
    if (EnableDTX() < 0) {
      Trace::Add(kTraceError, kTraceAudioCoding, unique_id_, "SetVADSafe: error in enable DTX");
      *enable_dtx = false;
      *enable_vad = vad_enabled_;
      return -1;
    }
    // Comfort noise of our own needs the VAD's decisions.
    if (!has_internal_dtx_) *enable_vad = true;
  } else {
    DisableDTX();
    *enable_dtx = false;
  }
  if (*enable_vad) {
    const int16_t status = EnableVAD(*mode);
    if (status < 0) {
      Trace::Add(kTraceError, kTraceAudioCoding, unique_id_, "SetVADSafe: error in enable VAD");
      DisableDTX();
      *enable_dtx = false;
      *enable_vad = false;
      return status;
    }
  } else {
    DisableVAD();
  }
  return 0;
}

// Creates the comfort noise encoder at the codec's own sampling rate, or does nothing when DTX is
// already on. dtx_enabled_ turns true only after creation and initialisation have both succeeded.
int16_t ACMGenericCodec::EnableDTX() {
  if (has_internal_dtx_) return -1;
  if (dtx_enabled_) return 0;
  uint16_t freq = 0;
  if (TavroRtcCng_CreateEnc(&ptr_dtx_inst_) < 0) {
    ptr_dtx_inst_ = nullptr;
    return -1;
  }
  if (EncoderSampFreq(&freq) < 0 ||
      TavroRtcCng_InitEnc(ptr_dtx_inst_, freq, kCngSidIntervalMs, num_lpc_params_) < 0) {
    TavroRtcCng_FreeEnc(ptr_dtx_inst_);
    ptr_dtx_inst_ = nullptr;
    return -1;
  }
  dtx_enabled_ = true;
  return 0;
}

int16_t ACMGenericCodec::DisableDTX() {
  if (has_internal_dtx_) return -1;
  if (ptr_dtx_inst_ != nullptr) {
    TavroRtcCng_FreeEnc(ptr_dtx_inst_);
    ptr_dtx_inst_ = nullptr;
  }
  dtx_enabled_ = false;
  return 0;
}

int16_t ACMGenericCodec::EnableVAD(int mode) {
  // The cast turns negative modes into large values, so one comparison rejects both -1 and 4.
  if (static_cast<unsigned>(mode) > 3) {
    Trace::Add(kTraceError, kTraceAudioCoding, unique_id_, "EnableVAD: error in VAD mode range");
    return -1;
  }
  bool created = false;
  if (!vad_enabled_) {
    if (TavroRtcVad_Create(&ptr_vad_inst_) < 0) {
      ptr_vad_inst_ = nullptr;
      Trace::Add(kTraceError, kTraceAudioCoding, unique_id_, "EnableVAD: error in create VAD");
      return -1;
    }
    if (TavroRtcVad_Init(ptr_vad_inst_) < 0) {
      TavroRtcVad_Free(ptr_vad_inst_);
      ptr_vad_inst_ = nullptr;
      Trace::Add(kTraceError, kTraceAudioCoding, unique_id_, "EnableVAD: error in init VAD");
      return -1;
    }
    created = true;
  }
  if (TavroRtcVad_set_mode(ptr_vad_inst_, mode) < 0) {
    // Only an instance made by this call is freed. A detector that was already running stays on,
    // and vad_mode_ keeps its value.
    if (created) {
      TavroRtcVad_Free(ptr_vad_inst_);
      ptr_vad_inst_ = nullptr;
    }
    Trace::Add(kTraceDebug, kTraceAudioCoding, unique_id_,
               "EnableVAD: failed to set the VAD mode");
    return -1;
  }
  vad_mode_ = mode;
  vad_enabled_ = true;
  return 0;
}

int16_t ACMGenericCodec::DisableVAD() {
  if (ptr_vad_inst_ != nullptr) {
    TavroRtcVad_Free(ptr_vad_inst_);
    ptr_vad_inst_ = nullptr;
  }
  vad_enabled_ = false;
  return 0;
}

int16_t ACMGenericCodec::ResetEncoder() {
  WriteLockScoped lock(*codec_wrapper_lock_);
  return ResetEncoderSafe();
}

// Empties the input, restarts the codec with the stored settings and builds DTX and VAD anew.
// Without an initialised encoder it returns 0 at once, which also keeps the memsets off buffers
// that are not allocated yet.
int16_t ACMGenericCodec::ResetEncoderSafe() {
  if (!encoder_exist_ || !encoder_initialized_) return 0;
  in_audio_ix_write_ = 0;
  in_audio_ix_read_ = 0;
  in_timestamp_ix_write_ = 0;
  num_missed_samples_ = 0;
  memset(in_audio_.get(), 0, kMaxFrameSizeSamples * sizeof(int16_t));
  memset(in_timestamp_.get(), 0, kMaxNumTimestamps * sizeof(uint32_t));
  bool enable_dtx = dtx_enabled_;
  bool enable_vad = vad_enabled_;
  int mode = vad_mode_;
  if (InternalResetEncoder() < 0) {
    Trace::Add(kTraceError, kTraceAudioCoding, unique_id_,
               "ResetEncoderSafe: error in reset encoder");
    return -1;
  }
  // Both go off first so that SetVADSafe creates new instances; with DTX still on, EnableDTX would
  // return at once and keep the old noise state. The wishes were copied above because these calls
  // clear the members.
  DisableDTX();
  DisableVAD();
  const int16_t status = SetVADSafe(&enable_dtx, &enable_vad, &mode);
  dtx_enabled_ = enable_dtx;
  vad_enabled_ = enable_vad;
  vad_mode_ = mode;
  // What the reset could restore is what EncoderParams reports from now on.
  encoder_params_.enable_dtx = enable_dtx;
  encoder_params_.enable_vad = enable_vad;
  encoder_params_.vad_mode = mode;
  return status;
}

int16_t ACMGenericCodec::InternalResetEncoder() { return InternalInitEncoder(&encoder_params_); }

void ACMGenericCodec::DestructEncoder() {
  WriteLockScoped lock(*codec_wrapper_lock_);
  DisableVAD();
  vad_mode_ = 0;
  // Freed directly, because DisableDTX refuses when has_internal_dtx_ is set.
  if (ptr_dtx_inst_ != nullptr) {
    TavroRtcCng_FreeEnc(ptr_dtx_inst_);
    ptr_dtx_inst_ = nullptr;
  }
  dtx_enabled_ = false;
  num_lpc_params_ = kNewCngNumLpcParams;
  // The G.722 adapters free their encoder here and clear encoder_exist_ and encoder_initialized_,
  // so the next InitEncoder creates a new one. codec_id_ and the input buffers stay.
  DestructEncoderSafe();
}

// Meant for an instance the adapter does not hold any more. The G.722 adapters free ptr_inst
// without clearing their own pointer, so passing their current encoder would lead to a second free
// in the destructor.
void ACMGenericCodec::DestructEncoderInst(void* ptr_inst) {
  if (ptr_inst == nullptr) return;
  WriteLockScoped lock(*codec_wrapper_lock_);
  InternalDestructEncoderInst(ptr_inst);
}

uint32_t ACMGenericCodec::NoMissedSamples() const {
  ReadLockScoped lock(*codec_wrapper_lock_);
  return num_missed_samples_;
}

void ACMGenericCodec::ResetNoMissedSamples() {
  WriteLockScoped lock(*codec_wrapper_lock_);
  num_missed_samples_ = 0;
}

void ACMGenericCodec::IncreaseNoMissedSamples(int16_t num_samples) {
  num_missed_samples_ += num_samples;
}

void ACMGenericCodec::SetUniqueID(int32_t id) { unique_id_ = id; }

bool ACMGenericCodec::HasInternalFEC() const {
  ReadLockScoped lock(*codec_wrapper_lock_);
  return has_internal_fec_;
}

// ---------------------------------------------------------------------------------------------
// Codec-specific slots: the base refuses.

int16_t ACMGenericCodec::UpdateEncoderSampFreq(uint16_t) {
  Trace::Add(kTraceError, kTraceAudioCoding, unique_id_,
             "It is asked for a change in smapling frequency while the current  send-codec "
             "supports only one sampling rate.");
  return -1;
}

// Looks up the rate of the codec's table row and leaves the output untouched when codec_id_ has
// none. It takes no lock, because its callers here already hold it. The highest DTX rate, 48000,
// still fits the 16-bit result.
int16_t ACMGenericCodec::EncoderSampFreq(uint16_t* samp_freq_hz) {
  const int f = ACMCodecDB::CodecFreq(codec_id_);
  if (f < 0) {
    Trace::Add(kTraceError, kTraceAudioCoding, unique_id_,
               "EncoderSampFreq: codec frequency is negative");
    return -1;
  }
  *samp_freq_hz = static_cast<uint16_t>(f);
  return 0;
}

int32_t ACMGenericCodec::ConfigISACBandwidthEstimator(uint8_t, uint16_t, bool) {
  Trace::Add(kTraceWarning, kTraceAudioCoding, unique_id_,
             "The send-codec is not iSAC, failed to config iSAC bandwidth estimator.");
  return -1;
}

int32_t ACMGenericCodec::SetISACMaxPayloadSize(uint16_t) {
  Trace::Add(kTraceWarning, kTraceAudioCoding, unique_id_,
             "The send-codec is not iSAC, failed to set iSAC max payload-size.");
  return -1;
}

int32_t ACMGenericCodec::SetISACMaxRate(uint32_t) {
  Trace::Add(kTraceWarning, kTraceAudioCoding, unique_id_,
             "The send-codec is not iSAC, failed to set iSAC max rate.");
  return -1;
}

int16_t ACMGenericCodec::REDPayloadISAC(int32_t, int16_t, uint8_t*, int16_t*) {
  Trace::Add(kTraceError, kTraceAudioCoding, unique_id_,
             "Error: REDPayloadISAC is an iSAC specific function");
  return -1;
}

int ACMGenericCodec::SetOpusMaxBandwidth(int) {
  Trace::Add(kTraceWarning, kTraceAudioCoding, unique_id_,
             "The send-codec is not Opus, failed to set maximum bandwidth.");
  return -1;
}

}  // namespace acm2
}  // namespace TavroRTC
