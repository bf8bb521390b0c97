// The audio coding module's receive side: the receive codecs, the packets into the receiver,
// the playout delays, the 10 ms playout with the recording sink, and the receiver's buffer and
// decoding statistics.
#include "ICMFile.h"
#include "IConfigEngine.h"
#include "modules/audio_coding/main/acm2/acm_generic_codec.h"
#include "modules/audio_coding/main/acm2/audio_coding_module_impl.h"
#include "modules/audio_coding/main/acm2/audio_coding_module_impl_internal.h"
#include "system_wrappers/interface/clock.h"
#include "system_wrappers/interface/critical_section_wrapper.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {

namespace {

using acm2_module_internal::SameName;

// Bounds both playout delay setters, and is also the maximum delay InitializeReceiverSafe gives
// the receiver. It is unsigned to match the cast in PlayoutDelayInRange.
const uint32_t kMaxDelayMs = 10000;  // playout delay limit; the message keeps its old range

// A playout delay bound within the limit; one outside it is traced for module `id`.
bool PlayoutDelayInRange(int time_ms, int id) {
  // The cast lets one comparison reject both ends: -1 becomes 4294967295 and fails like 10001
  // does, while 0 and 10000 pass.
  if (static_cast<uint32_t>(time_ms) <= kMaxDelayMs) return true;
  Trace::Add(kTraceError, kTraceAudioCoding, id,
             "Delay must be in the range of 0-1000 milliseconds.");
  return false;
}

}  // namespace

namespace acm2 {

// ---------------------------------------------------------------------------------------------
// Receive side

int AudioCodingModuleImpl::InitializeReceiverSafe() {
  // On a repeated call the codecs registered so far are removed, so the caller has to register its
  // receive codecs again afterwards. The first call has nothing to remove and skips this.
  if (receiver_initialized_ && receiver_.RemoveAllCodecs() < 0) return -1;
  receiver_.set_id(id_);
  // Delays set earlier through the module are lost here: the initial delay is reset, the minimum
  // goes back to 0 and the maximum to 10000 ms.
  receiver_.ResetInitialDelay();
  receiver_.SetMinimumDelay(0);
  receiver_.SetMaximumDelay(static_cast<int>(kMaxDelayMs));
  receiver_.FlushBuffers();
  // RED and comfort noise rows are registered under the table's own payload types, mono and with
  // no lent decoder, so the receiver knows them before the caller registers a codec. One failure
  // fails the whole initialization.
  for (int i = 0; i < ACMCodecDB::kNumCodecs; ++i) {
    const CodecInst& row = ACMCodecDB::database_[i];
    if (SameName(row.plname, "RED") || SameName(row.plname, "CN")) {
      if (receiver_.AddCodec(i, static_cast<uint8_t>(row.pltype), 1, nullptr) < 0) {
        Trace::Add(kTraceError, kTraceAudioCoding, id_, "Cannot register master codec.");
        return -1;
      }
    }
  }
  receiver_initialized_ = true;
  return 0;
}

int32_t AudioCodingModuleImpl::InitializeReceiver() {
  CriticalSectionScoped lock(acm_crit_sect_.get());
  return InitializeReceiverSafe();
}

int32_t AudioCodingModuleImpl::ReceiverNoOp() { return 0; }

int32_t AudioCodingModuleImpl::ReceiveFrequency() const {
  CriticalSectionScoped lock(acm_crit_sect_.get());
  const int codec_id = receiver_.last_audio_codec_id();
  // Before an audio codec has been recorded the id is negative and must not index the table, so
  // the receiver's current rate stands in. PlayoutFrequency reports that current rate in every
  // case.
  return codec_id < 0 ? receiver_.current_sample_rate_hz() : ACMCodecDB::CodecFreq(codec_id);
}

int32_t AudioCodingModuleImpl::PlayoutFrequency() const {
  CriticalSectionScoped lock(acm_crit_sect_.get());
  return receiver_.current_sample_rate_hz();
}

int32_t AudioCodingModuleImpl::RegisterReceiveCodec(const CodecInst& codec) {
  CriticalSectionScoped lock(acm_crit_sect_.get());
  // As unsigned, a negative channel count becomes a huge value, so this one test lets through only
  // 0, 1 and 2.
  if (static_cast<unsigned>(codec.channels) > 2) {
    Trace::Add(kTraceError, kTraceAudioCoding, id_, "Unsupported number of channels, %d.",
               codec.channels);
    return -1;
  }
  // Initialization happens on first use and has to come before AddCodec below, because it flushes
  // the buffers, resets the delays and adds the RED and CN rows. Once the flag is set, further
  // registrations leave the earlier ones in place.
  if (!receiver_initialized_ && InitializeReceiverSafe() < 0) {
    Trace::Add(kTraceError, kTraceAudioCoding, id_,
               "Cannot initialize receiver, failed registering codec.");
    return -1;
  }
  int mirror_id = -1;
  // codec_id is the table row that matches; mirror_id is the row whose slot holds the adapter for
  // it. They can differ when several rows share one adapter, and both index codecs_ below.
  const int codec_id = ACMCodecDB::ReceiverCodecNumber(codec, &mirror_id);
  if (codec_id < 0 || codec_id >= ACMCodecDB::kNumCodecs) {
    Trace::Add(kTraceError, kTraceAudioCoding, id_,
               "Wrong codec params to be registered as receive codec");
    return -1;
  }
  if (!ACMCodecDB::ValidPayloadType(codec.pltype)) {
    Trace::Add(kTraceError, kTraceAudioCoding, id_, "Invalid payload-type %d for %s.",
               codec.pltype, codec.plname);
    return -1;
  }
  // A row that owns its decoder lends NetEq the decoder of the module's adapter for that codec
  // (made here when the send side has not made it yet); for every other row NetEq makes its own.
  AudioDecoder* decoder = nullptr;
  if (ACMCodecDB::OwnsDecoder(codec_id)) {
    // An adapter already in the slot is reused, so encoder and decoder of one codec live in the
    // same object whichever side asked first. A new one is stored only after the null check, so a
    // failed creation leaves the table unchanged.
    if (codecs_[mirror_id] == nullptr) {
      ACMGenericCodec* adapter =
          ACMCodecDB::CreateCodecInstance(codec, engine_context_, AacConfiguredBitrate());
      if (adapter == nullptr) {
        Trace::Add(kTraceError, kTraceAudioCoding, id_, "Cannot Create the codec");
        Trace::Add(kTraceError, kTraceAudioCoding, id_,
                   "Wrong codec params to be registered as receive codec");
        return -1;
      }
      adapter->SetUniqueID(id_);
      codecs_[mirror_id] = adapter;
      mirror_codec_idx_[mirror_id] = mirror_id;
    }
    // Both slots now point at one object. With codec_id 5 and mirror_id 4, codecs_[5] equals
    // codecs_[4] and both mirror_codec_idx_ entries are 4. Code that frees adapters must use that
    // index to tell the owning slot from the alias, or it would delete the object twice.
    if (mirror_id != codec_id) {
      codecs_[codec_id] = codecs_[mirror_id];
      mirror_codec_idx_[codec_id] = mirror_id;
    }
    // The adapter is asked by codec_id rather than mirror_id, so a shared adapter learns which row
    // the decoder is for. The pointer is only lent: the adapter must stay alive as long as the
    // receiver may decode with it.
    decoder = codecs_[codec_id]->Decoder(codec_id);
  }
  return receiver_.AddCodec(codec_id, static_cast<uint8_t>(codec.pltype), codec.channels,
                            decoder);
}

int AudioCodingModuleImpl::UnregisterReceiveCodec(uint8_t payload_type) {
  // Only the receiver's entry goes. An adapter made for the codec stays in codecs_, and a later
  // RegisterReceiveCodec for the same row picks it up again.
  return receiver_.RemoveCodec(payload_type);
}

int32_t AudioCodingModuleImpl::ReceiveCodec(CodecInst* current_codec) const {
  return receiver_.LastAudioCodec(current_codec);
}

int32_t AudioCodingModuleImpl::IncomingPacket(const uint8_t* incoming_payload,
                                              int32_t payload_length,
                                              const TavroRtcRTPHeader& rtp_header,
                                              bool transport_flag) {
  // Only a negative length is refused here; a length of zero is passed on to the receiver.
  if (payload_length < 0) {
    Trace::Add(kTraceError, kTraceAudioCoding, id_,
               "IncomingPacket() Error, payload-length cannot be negative");
    return -1;
  }
  const int result =
      receiver_.InsertPacket(rtp_header, incoming_payload, payload_length, transport_flag);
  // Negative receiver results are folded into -1, while zero and positive ones reach the caller
  // unchanged.
  return result < 0 ? -1 : result;
}

int32_t AudioCodingModuleImpl::IncomingPayload(const uint8_t* incoming_payload,
                                               int32_t payload_length, uint8_t payload_type,
                                               uint32_t timestamp, uint16_t sequence_number,
                                               bool transport_flag) {
  if (payload_length < 0) {
    Trace::Add(kTraceError, kTraceAudioCoding, id_,
               "IncomingPacket() Error, payload-length cannot be negative");
    return -1;
  }
  // The header is built on the first call and kept, since just the payload type, sequence number
  // and timestamp vary per packet. The starting sequence number is overwritten a few lines below
  // before the header is used.
  if (!aux_rtp_header_) {
    aux_rtp_header_.reset(new TavroRtcRTPHeader());
    aux_rtp_header_->header.markerBit = false;
    aux_rtp_header_->header.ssrc = 0;
    aux_rtp_header_->header.sequenceNumber = 0x1234;
    aux_rtp_header_->header.extension = RTPHeaderExtension();
    aux_rtp_header_->type.Audio.channel = 1;
  }
  aux_rtp_header_->header.payloadType = payload_type;
  aux_rtp_header_->header.sequenceNumber = sequence_number;
  aux_rtp_header_->header.timestamp = timestamp;

  // A sender that restarted its timestamps far behind the playout point would otherwise have
  // every packet dropped as late: after more than ten of them the jitter buffer starts over.
  const uint32_t fs = static_cast<uint32_t>(receiver_.current_sample_rate_hz());
  uint32_t playout_timestamp = 0;
  // Without a playout timestamp there is nothing to compare with, so the packet neither adds to
  // the count nor clears it.
  if (receiver_.GetPlayoutTimestamp(&playout_timestamp)) {
    // The unsigned difference survives wrap-around: timestamp 100 against playout 4294967196 gives
    // 200, so the packet is ahead. Differences up to 0x7FFFFFFE count as not behind. The check is
    // also skipped while the playout timestamp is at most 4 * fs, which is 64000 at 16000 Hz.
    if (timestamp - playout_timestamp <= 0x7FFFFFFEu || playout_timestamp <= 4 * fs) {
      small_ts_frame_count_ = 0;
    } else {
      const uint32_t d = playout_timestamp - timestamp;
      // Two patterns count as a restart: a timestamp near zero that is well behind, or one very
      // far behind wherever it lies. At 16000 Hz with playout at 100000, timestamp 8000 gives d =
      // 92000, above 32000 with the timestamp below 16000, so it counts. Timestamp 50000 gives d =
      // 50000, which meets neither test and clears the count.
      if ((d > 2 * fs && timestamp < fs) || d > 10 * fs) {
        ++small_ts_frame_count_;
        // The packets must come in a row, because both else branches set the count back to 0. The
        // eleventh is the first to trigger a flush.
        if (small_ts_frame_count_ > 10) {
          // The flush comes before the insertion at the end of the method, so the packet that
          // triggers it goes into the emptied buffer.
          receiver_.FlushBuffers();
          if (small_ts_flushes_.Count(clock_->NowMs())) {
            Trace::Add(kTraceInfo, kTraceAudioCoding, -1,
                       "More than 20 small ts frames arrived, flush neteq buffer; %llu since "
                       "the last line, %llu in all",
                       static_cast<unsigned long long>(small_ts_flushes_.SinceLastLine()),
                       static_cast<unsigned long long>(small_ts_flushes_.Total()));
          }
        }
      } else {
        small_ts_frame_count_ = 0;
      }
    }
  }
  // Counted packets are still handed on like the others; the restart check never drops a packet
  // itself.
  return IncomingPacket(incoming_payload, payload_length, *aux_rtp_header_, transport_flag);
}

int AudioCodingModuleImpl::SetMinimumPlayoutDelay(int time_ms) {
  // Only the fixed limit is checked here. How the minimum relates to the current maximum is not
  // compared, and the receiver's result is returned as it is. The same holds for the maximum
  // below.
  if (!PlayoutDelayInRange(time_ms, id_)) return -1;
  return receiver_.SetMinimumDelay(time_ms);
}

int AudioCodingModuleImpl::SetMaximumPlayoutDelay(int time_ms) {
  if (!PlayoutDelayInRange(time_ms, id_)) return -1;
  return receiver_.SetMaximumDelay(time_ms);
}

int AudioCodingModuleImpl::SetAudioRouting(int routing) {
  // The unsigned cast makes negative values fail too, leaving 0 to 5 as the accepted range.
  if (static_cast<unsigned>(routing) > 5) {
    Trace::Add(kTraceError, kTraceAudioCoding, id_, "Audio routing value invalid.");
    return -1;
  }
  return receiver_.SetAudioRouting(routing) == 0 ? 0 : -1;
}

int AudioCodingModuleImpl::SetExternalJitterInfo(int delay_ms, bool flag) {
  if (delay_ms < 0) return -1;
  return receiver_.SetExternalJitterInfo(delay_ms, flag);
}

int AudioCodingModuleImpl::LeastRequiredDelayMs() const {
  return receiver_.LeastRequiredDelayMs();
}

int32_t AudioCodingModuleImpl::ReservedSet(bool) { return 0; }

bool AudioCodingModuleImpl::ReservedGet() { return true; }

int32_t AudioCodingModuleImpl::PlayoutTimestamp(uint32_t* timestamp) {
  return receiver_.GetPlayoutTimestamp(timestamp) ? 0 : -1;
}

int32_t AudioCodingModuleImpl::PlayoutTimestamp2(uint32_t* timestamp) {
  return PlayoutTimestamp(timestamp);
}

int32_t AudioCodingModuleImpl::DecoderEstimatedBandwidth() const {
  const int codec_id = receiver_.last_audio_codec_id();
  if (codec_id < 0 || codec_id >= ACMCodecDB::kNumCodecs ||
      SameName(ACMCodecDB::database_[codec_id].plname, "ISAC")) {
    return -1;
  }
  CriticalSectionScoped lock(acm_crit_sect_.get());
  if (codecs_[codec_id] == nullptr) return -1;
  return codecs_[codec_id]->GetEstimatedBandwidth();
}

int32_t AudioCodingModuleImpl::SetPlayoutMode(AudioPlayoutMode mode) {
  receiver_.SetPlayoutMode(mode);
  return 0;
}

AudioPlayoutMode AudioCodingModuleImpl::PlayoutMode() const { return receiver_.PlayoutMode(); }

// Tells whether a mute request is pending and consumes it, so each request is acted on once.
bool AudioCodingModuleImpl::ReadAndClearMuteAll() {
  // The pointer is read once into a local, so a SetMuteAllRemoteAudioSwitch call on another thread
  // cannot turn it null between the check and the use.
  tavro::config::IParameter* parameter = mute_all_remote_audio_.load();
  if (parameter == nullptr) return false;
  tavro::config::AnyValue value;
  // The type is tested before boolValue is read, so a parameter holding another type counts as no
  // request.
  if (!parameter->getValue(value) || value.type != tavro::config::AnyValue::TYPE_BOOL ||
      !value.value.boolValue) {
    return false;
  }
  tavro::config::AnyValue cleared;
  cleared.setBool(false);
  // Writing false back is what makes the switch one-shot. Left at true, it would flush the buffer
  // on every 10 ms playout and no audio would build up.
  parameter->setValue(cleared, true);
  return true;
}

int32_t AudioCodingModuleImpl::PlayoutData10Ms(int32_t desired_freq_hz, AudioFrame* audio_frame,
                                               int& transport_flag_change) {
  // A failed playout returns before the mute switch is read, so a pending request stays set until
  // a playout succeeds. The recording sink gets no frame for the failed one.
  if (receiver_.GetAudio(desired_freq_hz, audio_frame, transport_flag_change) != 0) {
    if (failed_playouts_.Count(clock_->NowMs())) {
      Trace::Add(kTraceError, kTraceAudioCoding, id_,
                 "PlayoutData failed, RecOut Failed; %llu since the last line, %llu in all",
                 static_cast<unsigned long long>(failed_playouts_.SinceLastLine()),
                 static_cast<unsigned long long>(failed_playouts_.Total()));
    }
    return -1;
  }
  // The frame was already fetched above, so it is still played and recorded; the flush discards
  // only what is waiting in the receiver.
  if (ReadAndClearMuteAll()) {
    receiver_.FlushBuffers();
    Trace::Add(kTraceInfo, kTraceAudioCoding, id_,
               "flush neteq buffer due to MuteAllRemoteAudioStreams");
  }
  audio_frame->id_ = id_;

  // Held across the call so that RegisterAudioFileCallback returns only once the sink it
  // replaces is no longer being called.
  CriticalSectionScoped lock(callback_crit_sect_.get());
  if (audio_file_callback_ != nullptr) {
    // The size is in bytes, at 2 per sample: 10 ms of stereo at 48000 Hz is 2 * 480 * 2 = 1920.
    // The sink runs on the playout thread with the lock held, so a slow one delays playout and
    // also the send callbacks, which use the same lock.
    audio_file_callback_->writeAudioFrame(
        audio_frame->timestamp_, 0, audio_frame->num_channels_, audio_frame->data_,
        audio_frame->num_channels_ * audio_frame->samples_per_channel_ * 2);
  }
  return 0;
}

int32_t AudioCodingModuleImpl::NetworkStatistics(ACMNetworkStatistics* statistics) {
  receiver_.NetworkStatistics(statistics);
  return 0;
}

int AudioCodingModuleImpl::SetInitialPlayoutDelay(int delay_ms) {
  {
    CriticalSectionScoped lock(acm_crit_sect_.get());
    // This has to precede SetInitialDelay, because initialization resets the initial delay and
    // would wipe out the value if it ran later, for example from the first RegisterReceiveCodec.
    if (!receiver_initialized_) InitializeReceiverSafe();
  }
  return receiver_.SetInitialDelay(delay_ms);
}

int AudioCodingModuleImpl::EnableNack(size_t max_nack_list_size) {
  return receiver_.EnableNack(max_nack_list_size);
}

void AudioCodingModuleImpl::DisableNack() { receiver_.DisableNack(); }

std::vector<uint16_t> AudioCodingModuleImpl::GetNackList(int round_trip_time_ms) const {
  return receiver_.GetNackList(round_trip_time_ms);
}

void AudioCodingModuleImpl::GetDecodingCallStatistics(AudioDecodingCallStats* stats) const {
  receiver_.GetDecodingCallStatistics(stats);
}

int AudioCodingModuleImpl::StartRecapPlaying() { return receiver_.StartRecapPlaying(); }

int AudioCodingModuleImpl::StopRecapPlaying() { return receiver_.StopRecapPlaying(); }

int AudioCodingModuleImpl::SetBweEnable(int enable) { return receiver_.SetBweEnable(enable); }

int AudioCodingModuleImpl::GetRecapMap(uint8_t* map) { return receiver_.GetRecapMap(map); }

int AudioCodingModuleImpl::EnableRecap(bool enable) {
  return enable ? receiver_.EnableRecap() : receiver_.DisableRecap();
}

int AudioCodingModuleImpl::SetPacketInfo(int packet_samples, int frames_per_packet,
                                         int copies) {
  // The receiver answers with true for success, which is turned into the module's 0 or -1 here.
  return receiver_.SetPacketInfo(packet_samples, frames_per_packet, copies) ? 0 : -1;
}

int AudioCodingModuleImpl::SetDtxMode(int mode) {
  {
    // dtx_mode_ belongs to the send side and needs the module lock, which is released before the
    // receiver is called. The return value reflects the receiver alone; the send-side mode is
    // stored even if the receiver refuses.
    CriticalSectionScoped lock(acm_crit_sect_.get());
    dtx_mode_ = mode;
  }
  return receiver_.SetReceiveMode(mode);
}

int AudioCodingModuleImpl::RegisterAudioFileCallback(ACMAudioFileCallback* callback) {
  CriticalSectionScoped lock(callback_crit_sect_.get());
  // Null stops the recording, as PlayoutData10Ms checks the pointer before each write. The module
  // does not own the sink.
  audio_file_callback_ = callback;
  return 0;
}

int AudioCodingModuleImpl::EnableNetEqVadAndCng(bool vad, bool cng) {
  receiver_.EnableVad(vad);
  receiver_.EnableCng(cng);
  return 0;
}

int AudioCodingModuleImpl::GetBufferedPacketCount(int* count) {
  int num_packets = 0, max_num_packets = 0, frame_length = 0, last_decision = 0;
  // The receiver reports four values at once and just the packet count is passed on;
  // GetLastDecision uses the same call for the decision.
  receiver_.GetBufferState(&num_packets, &max_num_packets, &frame_length, &last_decision);
  *count = num_packets;
  return 0;
}

int AudioCodingModuleImpl::GetLastDecision(int16_t* decision) {
  int num_packets = 0, max_num_packets = 0, frame_length = 0, last_decision = 0;
  receiver_.GetBufferState(&num_packets, &max_num_packets, &frame_length, &last_decision);
  *decision = static_cast<int16_t>(last_decision);
  return 0;
}

int AudioCodingModuleImpl::GetBufferedTimestamps(uint32_t* newest, uint32_t* oldest) {
  receiver_.GetBufferedTimestamps(newest, oldest);
  return 0;
}

int AudioCodingModuleImpl::GetExtractedSequenceRange(int* last, int* first) {
  return receiver_.GetExtractedSequenceRange(last, first);
}

int AudioCodingModuleImpl::GetBufferedAhead(uint32_t* ahead) {
  return receiver_.GetBufferedAhead(ahead);
}

void AudioCodingModuleImpl::SetMuteAllRemoteAudioSwitch(tavro::config::IParameter* parameter) {
  // The atomic store needs no lock and takes effect at the next successful playout; null turns the
  // switch off. The module keeps only the pointer, and a playout already running may still use the
  // previous parameter, so that object must outlive the exchange.
  mute_all_remote_audio_.store(parameter);
}
}  // namespace acm2
}  // namespace TavroRTC
