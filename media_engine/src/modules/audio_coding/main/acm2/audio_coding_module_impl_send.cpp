// The audio coding module's send path: the 10 ms blocks in (re-mix, down-mix, resampling to
// the encoder's rate, the copy of the sent block to the recording sink), and the encode of one
// stream, or of the dual stream's primary and secondary, into the packets and fragmentation
// handed to the transport.
#include <cstring>

#include "ICMFile.h"
#include "modules/audio_coding/main/acm2/acm_generic_codec.h"
#include "modules/audio_coding/main/acm2/audio_coding_module_impl.h"
#include "modules/audio_coding/main/acm2/audio_coding_module_impl_internal.h"
#include "system_wrappers/interface/checks.h"
#include "system_wrappers/interface/critical_section_wrapper.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {

namespace {

using acm2_module_internal::kMaxNumFragmentationVectors;

// 10 ms of 48 kHz stereo: the largest block a re-mix or down-mix holds.
const int kRemixSamples = 960;

}  // namespace

namespace acm2 {

// ---------------------------------------------------------------------------------------------
// Send path

bool AudioCodingModuleImpl::TimestampBefore(uint32_t a, uint32_t b) {
  // The comparison works on half the 32-bit range, so it holds across the wrap: a = 0xFFFFFF00 and
  // b = 0x00000100 give a - b = 0xFFFFFE00, which is over the limit, so a is before b. For two
  // different values exactly one of TimestampBefore(a, b) and TimestampBefore(b, a) is true; for
  // equal values neither is. The packet positions in ProcessDualStream stay distinct because of
  // this.
  if (a == b) return false;
  if (a < b) return b - a < 0x7FFFFFFFu;
  return a - b >= 0x7FFFFFFFu;
}

// Takes the block through PreprocessToAddData, matches its channels to each encoder, and gives it
// to the primary adapter and then to the secondary one. Encoding is asked for later, in Process.
// Returns 0, or -1 if the block is refused at any step.
int32_t AudioCodingModuleImpl::Add10MsData(const AudioFrame& audio_frame) {
  // An empty frame or one above 48 kHz is the caller's fault; refusing it keeps the call going.
  if (audio_frame.samples_per_channel_ <= 0 || audio_frame.sample_rate_hz_ > 48000 ||
      audio_frame.samples_per_channel_ != audio_frame.sample_rate_hz_ / 100) {
    Trace::Add(kTraceError, kTraceAudioCoding, id_,
               "Cannot Add 10 ms audio, input frequency and length doesn't match");
    return -1;
  }
  if (audio_frame.num_channels_ != 1 && audio_frame.num_channels_ != 2) {
    Trace::Add(kTraceError, kTraceAudioCoding, id_,
               "Cannot Add 10 ms audio, invalid number of channels.");
    return -1;
  }

  // What the recording sink gets, copied out before the main lock goes.
  int16_t sent[kRemixSamples];
  int sent_channels = 0;
  int sent_samples_per_channel = 0;
  uint32_t sent_timestamp = 0;
  {
    CriticalSectionScoped lock(acm_crit_sect_.get());
    if (!HasSendEncoder("Add10MsData")) return -1;
    const AudioFrame* ptr_frame = nullptr;
    // From here ptr_frame is either audio_frame itself or the member preprocess_frame_. The member
    // may be read only while the main lock is held, as the next block overwrites it.
    if (PreprocessToAddData(audio_frame, &ptr_frame) < 0) return -1;

    const int send_channels = send_codec_inst_.channels;
    const int secondary_channels = secondary_encoder_ ? secondary_send_codec_inst_.channels : 0;
    const int frame_channels = ptr_frame->num_channels_;
    const int per_channel = ptr_frame->samples_per_channel_;
    int16_t remix[kRemixSamples];
    // The frame is mono or stereo, so remix holds the other layout, and one buffer is enough for
    // whichever encoder differs from the frame. With no secondary encoder its channel count is 0,
    // so the pointer is tested first to keep that 0 from counting as a mismatch.
    const bool needs_remix = frame_channels != send_channels ||
                             (secondary_encoder_ && secondary_channels != frame_channels);
    if (needs_remix) {
      // A mono block doubles in size when written as stereo, so it may have at most 480 samples,
      // which is 10 ms at 48 kHz. A stereo block shrinks to mono and may have 960 per channel.
      if (per_channel > kRemixSamples / 2 && frame_channels == 1) return -1;
      if (per_channel > kRemixSamples) return -1;
      if (frame_channels == 1) {
        for (int i = 0; i < per_channel; ++i) {
          remix[2 * i] = ptr_frame->data_[i];
          remix[2 * i + 1] = ptr_frame->data_[i];
        }
      } else {
        for (int i = 0; i < per_channel; ++i) {
          // The sum needs 32 bits: 32767 + 32767 = 65534 would not fit an int16_t, and the shift
          // brings it back to 32767.
          const int32_t sum = static_cast<int32_t>(ptr_frame->data_[2 * i]) +
                              ptr_frame->data_[2 * i + 1];
          remix[i] = static_cast<int16_t>(sum >> 1);
        }
      }
    }
    const int16_t* primary_data =
        frame_channels != send_channels ? remix : ptr_frame->data_;
    if (codecs_[current_send_codec_idx_]->Add10MsData(
            ptr_frame->timestamp_, primary_data, static_cast<uint16_t>(per_channel),
            static_cast<uint8_t>(send_channels)) < 0) {
      return -1;
    }
    const int16_t* last_data = primary_data;
    int last_channels = send_channels;
    if (secondary_encoder_) {
      const int16_t* secondary_data =
          secondary_channels == frame_channels ? ptr_frame->data_ : remix;
      if (secondary_encoder_->Add10MsData(ptr_frame->timestamp_, secondary_data,
                                          static_cast<uint16_t>(per_channel),
                                          static_cast<uint8_t>(secondary_channels)) < 0) {
        return -1;
      }
      last_data = secondary_data;
      last_channels = secondary_channels;
    }
    // The sink gets the block as the last adapter got it, channels and length consistent.
    sent_channels = last_channels;
    sent_samples_per_channel = per_channel;
    sent_timestamp = ptr_frame->timestamp_;
    // The samples themselves are copied, because remix ends with this scope and preprocess_frame_
    // is no longer protected after it.
    memcpy(sent, last_data, sizeof(int16_t) * per_channel * last_channels);
  }

  // Never under the main lock: the sink may be slow, and the send callbacks take this lock too.
  CriticalSectionScoped lock(callback_crit_sect_.get());
  if (audio_file_callback_ != nullptr) {
    // The last argument is a length in bytes, two per 16-bit sample: 320 mono samples give 640.
    audio_file_callback_->writeSentAudioFrame(sent_timestamp, 0, sent_channels, sent,
                                              sent_channels * sent_samples_per_channel * 2);
  }
  return 0;
}

// Brings the block to the codec's rate and, if no encoder wants stereo, to mono. *ptr_out is the
// caller's own frame when nothing has to change, which saves a copy, and preprocess_frame_
// otherwise. expected_in_ts_ runs in input samples and expected_codec_ts_ in codec samples; both
// hold the timestamp due for the next block. The caller must hold the main lock, since this is all
// member state.
int AudioCodingModuleImpl::PreprocessToAddData(const AudioFrame& in_frame,
                                               const AudioFrame** ptr_out) {
  // One preprocessed block feeds both encoders, so they must run at the same rate; a mismatch is
  // fatal.
  TAVRO_CHECK(secondary_encoder_ ? secondary_send_codec_inst_.plfreq == send_codec_inst_.plfreq
                                 : true)
      << "(secondary_encoder_.get() != __null) ? secondary_send_codec_inst_.plfreq == "
         "send_codec_inst_.plfreq : true";
  const int codec_rate = send_codec_inst_.plfreq;
  const bool resample = in_frame.sample_rate_hz_ != codec_rate;
  // With a mono primary and a stereo secondary both channels are kept here, and Add10MsData makes
  // the mono mix for the primary. When the mix is done here it comes before the resampling, which
  // then has one channel to work on instead of two.
  const bool down_mix = in_frame.num_channels_ == 2 && send_codec_inst_.channels == 1 &&
                        (!secondary_encoder_ || secondary_send_codec_inst_.channels == 1);

  if (!first_10ms_data_) {
    // The first block starts both clocks at the same value. After that they advance at their own
    // rates: from 48 kHz input to a 16 kHz codec, by 480 and 160 per block.
    expected_in_ts_ = in_frame.timestamp_;
    expected_codec_ts_ = in_frame.timestamp_;
    first_10ms_data_ = true;
  } else if (in_frame.timestamp_ != expected_in_ts_) {
    // A gap or jump in the input moves the codec clock by as much, in its own rate.
    const uint32_t ratio =
        static_cast<uint32_t>(static_cast<double>(codec_rate) / in_frame.sample_rate_hz_);
    expected_codec_ts_ += (in_frame.timestamp_ - expected_in_ts_) * ratio;
    expected_in_ts_ = in_frame.timestamp_;
  }

  if (!resample && !down_mix) {
    expected_in_ts_ += in_frame.samples_per_channel_;
    expected_codec_ts_ += in_frame.samples_per_channel_;
    *ptr_out = &in_frame;
    return 0;
  }

  *ptr_out = &preprocess_frame_;
  preprocess_frame_.num_channels_ = in_frame.num_channels_;
  int16_t audio[kRemixSamples];
  const int16_t* src = in_frame.data_;
  if (down_mix) {
    if (in_frame.samples_per_channel_ > kRemixSamples) return -1;
    // With no resampling to follow, the mix goes straight into preprocess_frame_. Otherwise it
    // goes into the local buffer, because the resampler writes to preprocess_frame_.data_ and its
    // source must be kept apart from that.
    int16_t* dst = resample ? audio : preprocess_frame_.data_;
    for (int i = 0; i < in_frame.samples_per_channel_; ++i) {
      const int32_t sum = static_cast<int32_t>(in_frame.data_[2 * i]) + in_frame.data_[2 * i + 1];
      dst[i] = static_cast<int16_t>(sum >> 1);
    }
    preprocess_frame_.num_channels_ = 1;
    src = audio;
  }
  preprocess_frame_.samples_per_channel_ = in_frame.samples_per_channel_;
  preprocess_frame_.sample_rate_hz_ = in_frame.sample_rate_hz_;
  // Set before the clock advances at the end, so the timestamp is that of the block's first
  // sample.
  preprocess_frame_.timestamp_ = expected_codec_ts_;

  if (resample) {
    const int samples = resampler_.Resample10Msec(
        src, in_frame.sample_rate_hz_, codec_rate, preprocess_frame_.num_channels_,
        AudioFrame::kMaxDataSizeSamples, preprocess_frame_.data_);
    if (samples < 0) {
      Trace::Add(kTraceError, kTraceAudioCoding, id_,
                 "Cannot add 10 ms audio, resampling failed");
      return -1;
    }
    // The resampler's count replaces the input length, so that the codec clock below moves in
    // codec samples: 480 samples at 48 kHz become 160 at 16 kHz.
    preprocess_frame_.samples_per_channel_ = samples;
    preprocess_frame_.sample_rate_hz_ = codec_rate;
  }
  expected_in_ts_ += in_frame.samples_per_channel_;
  expected_codec_ts_ += preprocess_frame_.samples_per_channel_;
  return 0;
}

// Encodes what Add10MsData has queued and hands the result to the callbacks. The payload is still
// in the member buffer stream_ when the callback reads it, after the main lock is released, so
// calls must not overlap.
int32_t AudioCodingModuleImpl::Process() {
  bool dual_stream;
  {
    CriticalSectionScoped lock(acm_crit_sect_.get());
    dual_stream = secondary_encoder_ != nullptr;
  }
  return dual_stream ? ProcessDualStream() : ProcessSingleStream();
}

// Encodes one frame into its slot of the dual-stream packet and describes it in fragmentation_ at
// the given index. Returns the byte count, 0 for a frame that is left out, in which case the
// slot's entries are not touched, or -1 on failure. The caller holds the main lock and passes the
// packet's timestamp, which is that of its newest payload.
int AudioCodingModuleImpl::EncodeFragmentation(int fragmentation_index, int payload_type,
                                               uint32_t current_timestamp,
                                               ACMGenericCodec* encoder, uint8_t* stream) {
  int16_t len_bytes = kMaxPayloadBytes;
  uint32_t rtp_timestamp = 0;
  TavroRtcACMEncodingType encoding_type = kNoEncoding;
  if (encoder->Encode(stream, &len_bytes, &rtp_timestamp, &encoding_type) < 0) return -1;
  // A frame with no speech to carry (an AAC frame that gave no bytes) is left out.
  if (encoding_type != kActiveNormalEncoded || len_bytes < 1) return 0;
  fragmentation_.fragmentationLength[fragmentation_index] = static_cast<uint32_t>(len_bytes);
  fragmentation_.fragmentationPlType[fragmentation_index] = static_cast<uint8_t>(payload_type);
  // The fragment's age within the packet: a frame at 16000 in a packet stamped 16320 gets 320, and
  // the newest one gets 0. The unsigned subtraction also holds across a timestamp wrap.
  fragmentation_.fragmentationTimeDiff[fragmentation_index] =
      static_cast<uint16_t>(current_timestamp - rtp_timestamp);
  fragmentation_.fragmentationVectorSize++;
  return len_bytes;
}

// Encodes under the main lock, turns the result into a payload type, a frame type and, with RED
// on, a two-part packet, then drops that lock and calls out under the callback lock. The values
// for the callbacks are kept in locals and my_fragmentation, because the members may change once
// the main lock is gone. Returns the length in bytes, 0 when there is nothing to carry, or -1 on
// failure.
int AudioCodingModuleImpl::ProcessSingleStream() {
  uint8_t* stream = stream_.get();
  int16_t length_bytes = 0;
  uint32_t rtp_timestamp = 0;
  TavroRtcACMEncodingType encoding_type = kNoEncoding;
  FrameType frame_type = kAudioFrameSpeech;
  uint8_t current_payload_type = 0;
  bool red_frame = false;
  bool has_previous_red = false;
  RTPFragmentationHeader my_fragmentation;
  ACMGenericCodec* encoder = nullptr;
  {
    CriticalSectionScoped lock(acm_crit_sect_.get());
    if (!HasSendEncoder("ProcessSingleStream")) return -1;
    encoder = codecs_[current_send_codec_idx_];
    const int16_t status =
        encoder->Encode(stream, &length_bytes, &rtp_timestamp, &encoding_type);
    if (status < 0) {
      Trace::Add(kTraceError, kTraceAudioCoding, id_, "ProcessSingleStream(): Encoding Failed");
      return -1;
    }
    if (status == 0) return 0;

    switch (encoding_type) {
      // An empty frame is not dropped: it goes on with length 0, under the payload type of the
      // frame before it.
      case kNoEncoding:
        current_payload_type = previous_pltype_;
        frame_type = kFrameEmpty;
        length_bytes = 0;
        break;
      case kActiveNormalEncoded:
      case kPassiveNormalEncoded:
        current_payload_type = static_cast<uint8_t>(send_codec_inst_.pltype);
        frame_type = kAudioFrameSpeech;
        break;
      case kPassiveDTXNB:
        current_payload_type = cng_nb_pltype_;
        frame_type = kAudioFrameCN;
        // The payload kept for RED dates from before the pause, so the chain starts over and the
        // next speech frame is not paired with it. The other comfort noise cases do the same.
        is_first_red_ = true;
        break;
      case kPassiveDTXWB:
        current_payload_type = cng_wb_pltype_;
        frame_type = kAudioFrameCN;
        is_first_red_ = true;
        break;
      case kPassiveDTXSWB:
        current_payload_type = cng_swb_pltype_;
        frame_type = kAudioFrameCN;
        is_first_red_ = true;
        break;
      case kPassiveDTXFB:
        current_payload_type = cng_fb_pltype_;
        frame_type = kAudioFrameCN;
        is_first_red_ = true;
        break;
    }
    // Recorded before the DTX step below can replace the type, so a later empty frame repeats the
    // type chosen by the switch.
    previous_pltype_ = current_payload_type;

    // In this mode the labels chosen above are refined. Kinds 1 and 2 and comfort noise go out
    // with no payload bytes, labelled as a refresh or as silence, and dtx_frame_count_ decides
    // between the two labels for kind 1 and for comfort noise. Any other frame sets the count back
    // to 0.
    if (dtx_enabled_ && dtx_mode_ == 2) {
      const int kind = encoder->FrameKind();
      // SendFrequency takes the re-entrant main lock again.
      const uint8_t cn_payload_type =
          SendFrequency() == 16000 ? cng_wb_pltype_ : cng_swb_pltype_;
      const bool comfort_noise =
          current_payload_type == cng_nb_pltype_ || current_payload_type == cng_wb_pltype_ ||
          current_payload_type == cng_swb_pltype_ || current_payload_type == cng_fb_pltype_;
      if (kind == 1) {
        current_payload_type = cn_payload_type;
        length_bytes = 0;
        // The first two frames of a run are refreshes and the rest silence. The count stops at 2
        // on this path, so there is no periodic refresh as there is for comfort noise.
        if (dtx_frame_count_ < 2) {
          frame_type = kAudioFrameDtxRefresh;
          ++dtx_frame_count_;
        } else {
          frame_type = kAudioFrameDtxSilence;
        }
      } else if (kind == 2) {
        current_payload_type = cn_payload_type;
        length_bytes = 0;
        frame_type = kAudioFrameDtxRefresh;
      } else if (comfort_noise) {
        length_bytes = 0;
        ++dtx_frame_count_;
        // A refresh every 420 ms of send frames.
        const int frame_ms = send_codec_inst_.plfreq > 0
                                 ? send_codec_inst_.pacsize * 1000 / send_codec_inst_.plfreq
                                 : 0;
        // With pacsize 320 at 16000 Hz a frame is 20 ms and the period is 21, so frames 1, 2, 21
        // and 42 of a run are refreshes. A frame length of 0 or above 420 ms ends up with a period
        // of 1, which keeps the modulo below from dividing by zero and makes each frame a refresh.
        int refresh_period = frame_ms > 0 ? 420 / frame_ms : 1;
        if (refresh_period < 1) refresh_period = 1;
        if (dtx_frame_count_ <= 2 || dtx_frame_count_ % refresh_period == 0) {
          frame_type = kAudioFrameDtxRefresh;
        } else {
          frame_type = kAudioFrameDtxSilence;
        }
      } else {
        dtx_frame_count_ = 0;
        if (frame_type == kFrameEmpty) {
          frame_type = kAudioFrameDtxSilence;
          length_bytes = 0;
        }
      }
      // A timestamp within the first second of samples, 0 to 16000 at 16 kHz, overrides the label
      // chosen above and restarts the count. The payload type and length stay as set.
      if (rtp_timestamp <= static_cast<uint32_t>(SendFrequency())) {
        dtx_frame_count_ = 0;
        frame_type = kAudioFrameSpeech;
      }
    }

    // The packet pairs this frame with the payload kept from the one before. If frames of 60 and
    // then 50 bytes are kept as they are, the second packet has 50 bytes in fragment 0 and 60 in
    // fragment 1, 110 in all. The order of the steps matters: the old buffer, type and timestamp
    // are used for this packet before they are replaced for the next.
    if (red_enabled_ &&
        (encoding_type == kActiveNormalEncoded || encoding_type == kPassiveNormalEncoded)) {
      red_frame = true;
      has_previous_red = !is_first_red_;
      if (has_previous_red) {
        memcpy(stream + fragmentation_.fragmentationOffset[1], red_buffer_.get(),
               fragmentation_.fragmentationLength[1]);
        fragmentation_.fragmentationPlType[1] = fragmentation_.fragmentationPlType[0];
        fragmentation_.fragmentationTimeDiff[1] =
            static_cast<uint16_t>(rtp_timestamp - last_red_timestamp_);
      }
      fragmentation_.fragmentationLength[0] = static_cast<uint32_t>(length_bytes);
      fragmentation_.fragmentationPlType[0] = current_payload_type;
      last_red_timestamp_ = rtp_timestamp;
      // Taken before length_bytes becomes the sum of both fragments, since what is kept for the
      // next packet is this frame alone.
      int16_t red_length_bytes = length_bytes;
      length_bytes = static_cast<int16_t>(fragmentation_.fragmentationLength[0] +
                                          fragmentation_.fragmentationLength[1]);
      // On -1 the encoder has supplied no redundant payload of its own, so the frame just encoded
      // is kept unchanged. Otherwise red_length_bytes is whatever the encoder made it.
      if (encoder->GetRedPayload(red_buffer_.get(), &red_length_bytes) == -1) {
        memcpy(red_buffer_.get(), stream, red_length_bytes);
      }
      is_first_red_ = false;
      fragmentation_.fragmentationVectorSize = 2;
      // This copy must come before the next line: its slot 1 length describes the packet about to
      // go out, while the member's is then set for the packet after it.
      my_fragmentation.CopyFrom(fragmentation_);
      fragmentation_.fragmentationLength[1] = static_cast<uint32_t>(red_length_bytes);
    }
  }

  CriticalSectionScoped lock(callback_crit_sect_.get());
  if (red_frame) {
    // The first frame of a RED chain is neither sent nor reported to the VAD callback here; its
    // payload travels as the redundant part of the next packet.
    if (has_previous_red) {
      if (packetization_callback_ != nullptr) {
        packetization_callback_->SendData(frame_type, red_pltype_, rtp_timestamp, stream,
                                          static_cast<uint16_t>(length_bytes),
                                          &my_fragmentation);
      }
      if (vad_callback_ != nullptr) vad_callback_->ReportFrameType(encoding_type);
    }
    return length_bytes;
  }
  if (packetization_callback_ != nullptr) {
    const int tail = encoder->SecondaryPayloadBytes();
    // The last tail bytes go out as a second payload, marked by the top bit, which a 7-bit RTP
    // payload type leaves free. With 100 bytes and a tail of 30, bytes 0 to 69 are sent first and
    // 70 to 99 second. A tail that is not shorter than the whole is not split off.
    if (tail > 0 && tail < length_bytes) {
      packetization_callback_->SendData(frame_type, current_payload_type & 0x7F, rtp_timestamp,
                                        stream, static_cast<uint16_t>(length_bytes - tail),
                                        nullptr);
      packetization_callback_->SendData(frame_type, current_payload_type | 0x80, rtp_timestamp,
                                        stream + length_bytes - tail,
                                        static_cast<uint16_t>(tail), nullptr);
    } else {
      packetization_callback_->SendData(frame_type, current_payload_type & 0x7F, rtp_timestamp,
                                        stream, static_cast<uint16_t>(length_bytes), nullptr);
    }
  }
  if (vad_callback_ != nullptr) vad_callback_->ReportFrameType(encoding_type);
  return length_bytes;
}

// Builds one packet from up to three payloads: a primary frame, a secondary frame, and a secondary
// payload kept from an earlier call. They are placed from newest to oldest, and the packet takes
// the newest timestamp. The kept payload is in red_buffer_, with its length in
// fragmentationLength[2] and its time in last_red_timestamp_; a length of 0 means there is none.
// Returns 0 on success, also when nothing was sent, and -1 on failure.
int AudioCodingModuleImpl::ProcessDualStream() {
  uint8_t* stream = stream_.get();
  uint32_t current_timestamp = 0;
  uint16_t length_bytes = 0;
  RTPFragmentationHeader my_fragmentation;
  {
    CriticalSectionScoped lock(acm_crit_sect_.get());
    // Process let go of the lock after it saw a secondary encoder, so the pointer is tested again.
    if (!HasSendEncoder("ProcessDualStream") || !secondary_encoder_) return -1;
    ACMGenericCodec* primary_encoder = codecs_[current_send_codec_idx_];
    const bool primary_ready_to_encode = primary_encoder->HasFrameToEncode();
    const bool secondary_ready_to_encode = secondary_encoder_->HasFrameToEncode();
    if (!primary_ready_to_encode && !secondary_ready_to_encode) return 0;

    // Held in a local because slot 2 may be filled anew for this packet further down.
    const int len_bytes_previous_secondary =
        static_cast<int>(fragmentation_.fragmentationLength[2]);
    TAVRO_CHECK(len_bytes_previous_secondary <= kMaxPayloadBytes)
        << "len_bytes_previous_secondary <= 7680";
    const bool has_previous_payload = len_bytes_previous_secondary > 0;
    // Both times are read before encoding, because the positions derived from them decide where in
    // stream each encoder writes.
    const uint32_t primary_timestamp = primary_encoder->EarliestTimestamp();
    const uint32_t secondary_timestamp = secondary_encoder_->EarliestTimestamp();

    // If a payload is already kept, this branch is not taken, and the kept and the new secondary
    // payload go out together without a primary.
    if (!primary_ready_to_encode && !has_previous_payload) {
      // Only the secondary is ready: keep its payload for the next packet.
      int16_t len_bytes = kMaxPayloadBytes;
      uint32_t secondary_rtp_timestamp = 0;
      TavroRtcACMEncodingType encoding_type = kNoEncoding;
      if (secondary_encoder_->Encode(red_buffer_.get(), &len_bytes, &secondary_rtp_timestamp,
                                     &encoding_type) < 0) {
        Trace::Add(kTraceError, kTraceAudioCoding, id_,
                   "ProcessDual(): Encoding of secondary encoder Failed");
        return -1;
      }
      // A frame that gave no bytes (an AAC encoder still filling its delay) leaves nothing to
      // keep: the next packet goes without a previous secondary.
      if (encoding_type != kActiveNormalEncoded || len_bytes < 1) return 0;
      TAVRO_CHECK(len_bytes <= kMaxPayloadBytes) << "len_bytes <= 7680";
      last_red_timestamp_ = secondary_rtp_timestamp;
      fragmentation_.fragmentationLength[2] = static_cast<uint32_t>(len_bytes);
      return 0;
    }

    // Three different negative values stand for absent payloads, so the inequality checks below
    // also pass when some are missing.
    int index_primary = -1;
    int index_secondary = -2;
    int index_previous_secondary = -3;
    if (primary_ready_to_encode) {
      // A position is the number of newer payloads. With the primary at 16320, the secondary at
      // 16640 and a kept payload at 16000, the primary gets 1 + 0 = 1, the secondary 1 - 1 = 0 and
      // the kept one 1 + 1 = 2. On equal timestamps the primary comes first.
      index_primary = secondary_ready_to_encode
                          ? TimestampBefore(primary_timestamp, secondary_timestamp)
                          : 0;
      index_primary += has_previous_payload
                           ? TimestampBefore(primary_timestamp, last_red_timestamp_)
                           : 0;
    }
    if (secondary_ready_to_encode) {
      index_secondary =
          primary_ready_to_encode ? (1 - TimestampBefore(primary_timestamp, secondary_timestamp))
                                  : 0;
    }
    if (has_previous_payload) {
      index_previous_secondary =
          primary_ready_to_encode ? (1 - TimestampBefore(primary_timestamp, last_red_timestamp_))
                                  : 0;
      // The kept payload comes from an earlier frame of the same encoder, so a new secondary frame
      // is placed ahead of it without comparing the two.
      index_previous_secondary += secondary_ready_to_encode ? 1 : 0;
    }
    TAVRO_CHECK(index_primary != index_secondary);
    TAVRO_CHECK(index_primary != index_previous_secondary);
    TAVRO_CHECK(index_secondary != index_previous_secondary);
    TAVRO_CHECK(index_primary == 0 || index_secondary == 0 || index_previous_secondary == 0);

    if (index_primary == 0) {
      current_timestamp = primary_timestamp;
    } else if (index_secondary == 0) {
      current_timestamp = secondary_timestamp;
    } else {
      current_timestamp = last_red_timestamp_;
    }

    fragmentation_.fragmentationVectorSize = 0;
    bool used[kMaxNumFragmentationVectors] = {false, false, false};
    if (has_previous_payload) {
      TAVRO_CHECK(index_previous_secondary >= 0 &&
                  index_previous_secondary < kMaxNumFragmentationVectors);
      // Each position owns kMaxPayloadBytes of stream, so short payloads leave gaps between the
      // slots, and the receiver of the packet needs the offsets to find them.
      memcpy(&stream[index_previous_secondary * kMaxPayloadBytes], red_buffer_.get(),
             len_bytes_previous_secondary);
      fragmentation_.fragmentationLength[index_previous_secondary] =
          static_cast<uint32_t>(len_bytes_previous_secondary);
      fragmentation_.fragmentationPlType[index_previous_secondary] =
          static_cast<uint8_t>(secondary_send_codec_inst_.pltype);
      fragmentation_.fragmentationTimeDiff[index_previous_secondary] =
          static_cast<uint16_t>(current_timestamp - last_red_timestamp_);
      fragmentation_.fragmentationVectorSize++;
      used[index_previous_secondary] = true;
    }
    if (primary_ready_to_encode) {
      TAVRO_CHECK(index_primary >= 0 && index_primary < kMaxNumFragmentationVectors);
      const int i = index_primary * kMaxPayloadBytes;
      const int bytes = EncodeFragmentation(index_primary, send_codec_inst_.pltype,
                                            current_timestamp, primary_encoder, &stream[i]);
      if (bytes < 0) {
        Trace::Add(kTraceError, kTraceAudioCoding, id_,
                   "ProcessDualStream(): Encoding of primary encoder Failed");
        return -1;
      }
      // A left-out fragment's slot may still hold the lengths of an earlier, unsent packet.
      used[index_primary] = bytes > 0;
    }
    if (secondary_ready_to_encode) {
      // The secondary can be at position 0 or 1, as the primary is the one payload that may be
      // placed ahead of it.
      TAVRO_CHECK(index_secondary >= 0 && index_secondary < kMaxNumFragmentationVectors - 1);
      const int i = index_secondary * kMaxPayloadBytes;
      const int bytes = EncodeFragmentation(index_secondary, secondary_send_codec_inst_.pltype,
                                            current_timestamp, secondary_encoder_.get(),
                                            &stream[i]);
      if (bytes < 0) {
        Trace::Add(kTraceError, kTraceAudioCoding, id_,
                   "ProcessDualStream(): Encoding of secondary encoder Failed");
        return -1;
      }
      used[index_secondary] = bytes > 0;
    }

    // The packet's fragments in position order; a left-out fragment (no bytes) is not one.
    my_fragmentation.VerifyAndAllocateFragmentationHeader(kMaxNumFragmentationVectors);
    uint16_t count = 0;
    for (int n = 0; n < kMaxNumFragmentationVectors; ++n) {
      // Closes the holes in the list: if position 1 was left out, position 2 becomes fragment 1
      // but keeps its own offset and time difference.
      if (!used[n] || fragmentation_.fragmentationLength[n] == 0) continue;
      my_fragmentation.fragmentationOffset[count] = fragmentation_.fragmentationOffset[n];
      my_fragmentation.fragmentationLength[count] = fragmentation_.fragmentationLength[n];
      my_fragmentation.fragmentationPlType[count] = fragmentation_.fragmentationPlType[n];
      my_fragmentation.fragmentationTimeDiff[count] = fragmentation_.fragmentationTimeDiff[n];
      // This is the sum of the payload bytes, not the extent of stream, which includes the gaps.
      length_bytes = static_cast<uint16_t>(length_bytes + fragmentation_.fragmentationLength[n]);
      ++count;
    }
    my_fragmentation.fragmentationVectorSize = count;
  }

  // Every payload left out: there is no packet to send.
  if (my_fragmentation.fragmentationVectorSize > 0) {
    CriticalSectionScoped lock(callback_crit_sect_.get());
    if (packetization_callback_ != nullptr &&
        packetization_callback_->SendData(kAudioFrameSpeech, red_pltype_, current_timestamp,
                                          stream, length_bytes, &my_fragmentation) < 0) {
      return -1;
    }
  }
  // The callback lock is already released, so the two locks are not held together. The lengths in
  // fragmentation_ belong to the packet just handled; left standing, the one in slot 2 would be
  // taken for a kept payload on the next call.
  CriticalSectionScoped lock(acm_crit_sect_.get());
  ResetFragmentation(0);
  return 0;
}
}  // namespace acm2
}  // namespace TavroRTC
