#include "modules/audio_coding/main/acm2/audio_coding_module_impl.h"

#include <strings.h>

#include <cstring>

#include "ICMFile.h"
#include "IConfigEngine.h"
#include "system_wrappers/interface/clock.h"
#include "system_wrappers/interface/critical_section_wrapper.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {

namespace {

const uint32_t kMaxDelayMs = 10000;  // playout delay limit; the message keeps its old range
const uint8_t kNoPayloadType = 255;

bool SameName(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Creation

AudioCodingModule* AudioCodingModule::Create(tavro::media::MediaEngineContext* engine_context,
                                             int id) {
  return Create(engine_context, id, Clock::GetSystemClock());
}

AudioCodingModule* AudioCodingModule::Create(tavro::media::MediaEngineContext* engine_context,
                                             int id, Clock* clock) {
  Config config;
  config.id = id;
  config.engine_context = engine_context;
  config.neteq_config.context = engine_context;
  config.neteq_config.sample_rate_hz = 16000;
  config.neteq_config.flag = false;
  config.neteq_config.max_packets_in_buffer = 300;
  config.neteq_config.max_delay_ms = 6000;
  config.neteq_config.background_noise_mode = 2;
  config.neteq_config.recap_max_packets = 250;
  config.neteq_config.recap_seconds = 4;
  config.clock = clock;
  return Create(config);
}

AudioCodingModule* AudioCodingModule::Create(const Config& config) {
  Config c = config;
  if (c.clock == nullptr) c.clock = Clock::GetSystemClock();
  // NetEq's delay statistics follow the module's clock.
  if (c.neteq_config.clock == nullptr) c.neteq_config.clock = c.clock;
  if (c.neteq_config.context == nullptr) c.neteq_config.context = c.engine_context;
  return new acm2::AudioCodingModuleImpl(c);
}

namespace acm2 {

// ---------------------------------------------------------------------------------------------
// The module object

AudioCodingModuleImpl::AudioCodingModuleImpl(const AudioCodingModule::Config& config)
    : engine_context_(config.engine_context),
      acm_crit_sect_(CriticalSectionWrapper::Create()),
      id_(config.id),
      cng_nb_pltype_(kNoPayloadType),
      cng_wb_pltype_(kNoPayloadType),
      cng_swb_pltype_(kNoPayloadType),
      cng_fb_pltype_(kNoPayloadType),
      red_pltype_(kNoPayloadType),
      vad_enabled_(false),
      dtx_enabled_(false),
      dtx_mode_(0),
      vad_mode_(0),
      stereo_send_(false),
      current_send_codec_idx_(-1),
      send_codec_registered_(false),
      receiver_(config),
      is_first_red_(true),
      red_enabled_(false),
      codec_fec_enabled_(false),
      receiver_initialized_(false),
      callback_crit_sect_(CriticalSectionWrapper::Create()),
      packetization_callback_(nullptr),
      vad_callback_(nullptr),
      small_ts_frame_count_(0),
      audio_file_callback_(nullptr),
      mute_all_remote_audio_(config.mute_all_remote_audio) {
  send_codec_inst_.pltype = -1;
  strncpy(send_codec_inst_.plname, "noCodecRegistered", sizeof(send_codec_inst_.plname) - 1);

  // Comfort-noise and RED payload types from the table, walked from the last row to the first.
  for (int i = ACMCodecDB::kNumCodecs - 1; i >= 0; --i) {
    const CodecInst& row = ACMCodecDB::database_[i];
    if (SameName(row.plname, "RED")) {
      red_pltype_ = static_cast<uint8_t>(row.pltype);
    } else if (SameName(row.plname, "CN")) {
      switch (row.plfreq) {
        case 8000:
          cng_nb_pltype_ = static_cast<uint8_t>(row.pltype);
          break;
        case 16000:
          cng_wb_pltype_ = static_cast<uint8_t>(row.pltype);
          break;
        case 32000:
          cng_swb_pltype_ = static_cast<uint8_t>(row.pltype);
          break;
        case 48000:
          cng_fb_pltype_ = static_cast<uint8_t>(row.pltype);
          break;
      }
    }
  }

  if (InitializeReceiverSafe() < 0) {
    Trace::Add(kTraceError, kTraceAudioCoding, id_, "Cannot initialize receiver");
  }
  Trace::Add(kTraceMemory, kTraceAudioCoding, id_, "Created");
}

AudioCodingModuleImpl::~AudioCodingModuleImpl() {
  {
    CriticalSectionScoped lock(acm_crit_sect_.get());
    current_send_codec_idx_ = -1;
  }
  Trace::Add(kTraceMemory, kTraceAudioCoding, id_, "Destroyed");
}

int32_t AudioCodingModuleImpl::ChangeUniqueId(int32_t id) {
  CriticalSectionScoped lock(acm_crit_sect_.get());
  id_ = id;
  receiver_.set_id(id);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Send configuration: what the audio engine's Init needs. The codec adapters are not built, so
// the guard of every adapter operation fails and those slots answer -1.

int32_t AudioCodingModuleImpl::TimeUntilNextProcess() { return -1; }

int32_t AudioCodingModuleImpl::Process() { return -1; }

int32_t AudioCodingModuleImpl::InitSender() {
  CriticalSectionScoped lock(acm_crit_sect_.get());
  send_codec_registered_ = false;
  current_send_codec_idx_ = -1;
  send_codec_inst_.plname[0] = '\0';
  is_first_red_ = true;
  return 0;
}

int32_t AudioCodingModuleImpl::ResetEncoder() { return -1; }

int AudioCodingModuleImpl::CheckSendCodec(const CodecInst& send_codec, bool is_primary,
                                          int* mirror_id) {
  if (send_codec.channels != 1 && send_codec.channels != 2) {
    Trace::Add(kTraceError, kTraceAudioCoding, id_,
               "Wrong number of channels (%d, only mono and stereo are supported) for %s "
               "encoder",
               send_codec.channels, is_primary ? "primary" : "secondary");
    return -1;
  }
  const int codec_id = ACMCodecDB::CodecNumber(send_codec, mirror_id);
  if (codec_id < 0) {
    Trace::Add(kTraceError, kTraceAudioCoding, id_, "Invalid codec setting for the send codec.");
    return -1;
  }
  if (send_codec.channels > ACMCodecDB::codec_settings_[codec_id].channel_support) {
    Trace::Add(kTraceError, kTraceAudioCoding, id_, "%d number of channels not supportedn for %s.",
               send_codec.channels, send_codec.plname);
    *mirror_id = -1;
    return -1;
  }
  if (is_primary) return codec_id;
  if (SameName(send_codec.plname, "RED")) {
    Trace::Add(kTraceError, kTraceAudioCoding, id_, "RED cannot be secondary codec");
    *mirror_id = -1;
    return -1;
  }
  if (SameName(send_codec.plname, "CN")) {
    Trace::Add(kTraceError, kTraceAudioCoding, id_, "DTX cannot be secondary codec");
    *mirror_id = -1;
    return -1;
  }
  return codec_id;
}

int32_t AudioCodingModuleImpl::RegisterSendCodec(const CodecInst& send_codec) {
  int mirror_id = -1;
  const int codec_id = CheckSendCodec(send_codec, true, &mirror_id);
  CriticalSectionScoped lock(acm_crit_sect_.get());
  if (codec_id < 0) {
    if (!send_codec_registered_) current_send_codec_idx_ = -1;
    return -1;
  }
  if (SameName(send_codec.plname, "RED")) {
    red_pltype_ = static_cast<uint8_t>(send_codec.pltype);
    return 0;
  }
  if (SameName(send_codec.plname, "CN")) {
    switch (send_codec.plfreq) {
      case 8000:
        cng_nb_pltype_ = static_cast<uint8_t>(send_codec.pltype);
        return 0;
      case 16000:
        cng_wb_pltype_ = static_cast<uint8_t>(send_codec.pltype);
        return 0;
      case 32000:
        cng_swb_pltype_ = static_cast<uint8_t>(send_codec.pltype);
        return 0;
      case 48000:
        cng_fb_pltype_ = static_cast<uint8_t>(send_codec.pltype);
        return 0;
      default:
        Trace::Add(kTraceError, kTraceAudioCoding, id_,
                   "RegisterSendCodec() failed, invalid frequency for CNG registration");
        return -1;
    }
  }
  // A speech codec: its stereo handling comes first, then the adapter, which no row has yet.
  if (send_codec.channels == 2) {
    stereo_send_ = true;
    if (vad_enabled_ || dtx_enabled_) {
      Trace::Add(kTraceWarning, kTraceAudioCoding, id_,
                 "VAD/DTX is turned off, not supported when sending stereo.");
    }
    vad_enabled_ = false;
    dtx_enabled_ = false;
  } else {
    stereo_send_ = false;
  }
  // Every call start registers its send codec; a receive-only engine expects this answer.
  Trace::Add(kTraceInfo, kTraceAudioCoding, id_,
             "Cannot Create the codec %s: this engine has no encoders (receive only)",
             send_codec.plname);
  if (!send_codec_registered_) current_send_codec_idx_ = -1;
  return -1;
}

int AudioCodingModuleImpl::RegisterSecondarySendCodec(const CodecInst&) { return -1; }

void AudioCodingModuleImpl::UnregisterSecondarySendCodec() {}

int32_t AudioCodingModuleImpl::SendCodec(CodecInst*) const {
  // Only a registered speech codec answers, and none can be registered without its adapter.
  return -1;
}

int AudioCodingModuleImpl::SecondarySendCodec(CodecInst*) const { return -1; }

int32_t AudioCodingModuleImpl::SendFrequency() const { return -1; }

int32_t AudioCodingModuleImpl::SendBitrate() const { return -1; }

int32_t AudioCodingModuleImpl::SetReceivedEstimatedBandwidth(int32_t) { return -1; }

int32_t AudioCodingModuleImpl::RegisterTransportCallback(ACMSendCallback* transport) {
  CriticalSectionScoped lock(callback_crit_sect_.get());
  packetization_callback_ = transport;
  return 0;
}

int32_t AudioCodingModuleImpl::Add10MsData(const AudioFrame&) { return -1; }

int32_t AudioCodingModuleImpl::SetREDStatus(bool) { return -1; }

bool AudioCodingModuleImpl::REDStatus() const { return false; }

int AudioCodingModuleImpl::SetCodecFEC(bool) { return -1; }

bool AudioCodingModuleImpl::CodecFEC() const { return false; }

int AudioCodingModuleImpl::SetPacketLossRate(int) { return -1; }

int32_t AudioCodingModuleImpl::SetVAD(bool, bool, int) { return -1; }

int32_t AudioCodingModuleImpl::VAD(bool*, bool*, int*) const { return -1; }

int32_t AudioCodingModuleImpl::ReplaceInternalDTXWithTavroRtc(bool) { return -1; }

int32_t AudioCodingModuleImpl::IsInternalDTXReplacedWithTavroRtc(bool*) { return -1; }

int32_t AudioCodingModuleImpl::RegisterVADCallback(ACMFrameTypeCallback* vad_callback) {
  Trace::Add(kTraceDebug, kTraceAudioCoding, id_, "RegisterVADCallback()");
  CriticalSectionScoped lock(callback_crit_sect_.get());
  vad_callback_ = vad_callback;
  return 0;
}

int AudioCodingModuleImpl::SetISACMaxRate(int) { return -1; }

int AudioCodingModuleImpl::SetISACMaxPayloadSize(int) { return -1; }

int AudioCodingModuleImpl::ConfigISACBandwidthEstimator(int, int, bool) { return -1; }

int AudioCodingModuleImpl::SetOpusMaxBandwidth(int) { return -1; }

int AudioCodingModuleImpl::SetBitRate(int) { return -1; }

void AudioCodingModuleImpl::RecreateEncoder() {}

// ---------------------------------------------------------------------------------------------
// Receive side

int AudioCodingModuleImpl::InitializeReceiverSafe() {
  if (receiver_initialized_ && receiver_.RemoveAllCodecs() < 0) return -1;
  receiver_.set_id(id_);
  receiver_.ResetInitialDelay();
  receiver_.SetMinimumDelay(0);
  receiver_.SetMaximumDelay(static_cast<int>(kMaxDelayMs));
  receiver_.FlushBuffers();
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
  return codec_id < 0 ? receiver_.current_sample_rate_hz() : ACMCodecDB::CodecFreq(codec_id);
}

int32_t AudioCodingModuleImpl::PlayoutFrequency() const {
  CriticalSectionScoped lock(acm_crit_sect_.get());
  return receiver_.current_sample_rate_hz();
}

int32_t AudioCodingModuleImpl::RegisterReceiveCodec(const CodecInst& codec) {
  CriticalSectionScoped lock(acm_crit_sect_.get());
  if (static_cast<unsigned>(codec.channels) > 2) {
    Trace::Add(kTraceError, kTraceAudioCoding, id_, "Unsupported number of channels, %d.",
               codec.channels);
    return -1;
  }
  if (!receiver_initialized_ && InitializeReceiverSafe() < 0) {
    Trace::Add(kTraceError, kTraceAudioCoding, id_,
               "Cannot initialize receiver, failed registering codec.");
    return -1;
  }
  int mirror_id = -1;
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
  // No row owns its decoder: NetEq makes every one itself.
  AudioDecoder* decoder = nullptr;
  return receiver_.AddCodec(codec_id, static_cast<uint8_t>(codec.pltype), codec.channels,
                            decoder);
}

int AudioCodingModuleImpl::UnregisterReceiveCodec(uint8_t payload_type) {
  return receiver_.RemoveCodec(payload_type);
}

int32_t AudioCodingModuleImpl::ReceiveCodec(CodecInst* current_codec) const {
  return receiver_.LastAudioCodec(current_codec);
}

int32_t AudioCodingModuleImpl::IncomingPacket(const uint8_t* incoming_payload,
                                              int32_t payload_length,
                                              const TavroRtcRTPHeader& rtp_header,
                                              bool transport_flag) {
  if (payload_length < 0) {
    Trace::Add(kTraceError, kTraceAudioCoding, id_,
               "IncomingPacket() Error, payload-length cannot be negative");
    return -1;
  }
  const int result =
      receiver_.InsertPacket(rtp_header, incoming_payload, payload_length, transport_flag);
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
  if (receiver_.GetPlayoutTimestamp(&playout_timestamp)) {
    if (timestamp - playout_timestamp <= 0x7FFFFFFEu || playout_timestamp <= 4 * fs) {
      small_ts_frame_count_ = 0;
    } else {
      const uint32_t d = playout_timestamp - timestamp;
      if ((d > 2 * fs && timestamp < fs) || d > 10 * fs) {
        ++small_ts_frame_count_;
        if (small_ts_frame_count_ > 10) {
          receiver_.FlushBuffers();
          Trace::Add(kTraceInfo, kTraceAudioCoding, -1,
                     "More than 20 small ts frames arrived, flush neteq buffer");
        }
      } else {
        small_ts_frame_count_ = 0;
      }
    }
  }
  return IncomingPacket(incoming_payload, payload_length, *aux_rtp_header_, transport_flag);
}

int AudioCodingModuleImpl::SetMinimumPlayoutDelay(int time_ms) {
  if (static_cast<uint32_t>(time_ms) > kMaxDelayMs) {
    Trace::Add(kTraceError, kTraceAudioCoding, id_,
               "Delay must be in the range of 0-1000 milliseconds.");
    return -1;
  }
  return receiver_.SetMinimumDelay(time_ms);
}

int AudioCodingModuleImpl::SetMaximumPlayoutDelay(int time_ms) {
  if (static_cast<uint32_t>(time_ms) > kMaxDelayMs) {
    Trace::Add(kTraceError, kTraceAudioCoding, id_,
               "Delay must be in the range of 0-1000 milliseconds.");
    return -1;
  }
  return receiver_.SetMaximumDelay(time_ms);
}

int AudioCodingModuleImpl::SetAudioRouting(int routing) {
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
  // Only a codec adapter estimates bandwidth, and the module holds none.
  return -1;
}

int32_t AudioCodingModuleImpl::SetPlayoutMode(AudioPlayoutMode mode) {
  receiver_.SetPlayoutMode(mode);
  return 0;
}

AudioPlayoutMode AudioCodingModuleImpl::PlayoutMode() const { return receiver_.PlayoutMode(); }

bool AudioCodingModuleImpl::ReadAndClearMuteAll() {
  tavro::config::IParameter* parameter = mute_all_remote_audio_.load();
  if (parameter == nullptr) return false;
  tavro::config::AnyValue value;
  if (!parameter->getValue(value) || value.type != tavro::config::AnyValue::TYPE_BOOL ||
      !value.value.boolValue) {
    return false;
  }
  tavro::config::AnyValue cleared;
  cleared.setBool(false);
  parameter->setValue(cleared, true);
  return true;
}

int32_t AudioCodingModuleImpl::PlayoutData10Ms(int32_t desired_freq_hz, AudioFrame* audio_frame,
                                               int& transport_flag_change) {
  if (receiver_.GetAudio(desired_freq_hz, audio_frame, transport_flag_change) != 0) {
    Trace::Add(kTraceError, kTraceAudioCoding, id_, "PlayoutData failed, RecOut Failed");
    return -1;
  }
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
  return receiver_.SetPacketInfo(packet_samples, frames_per_packet, copies) ? 0 : -1;
}

int AudioCodingModuleImpl::SetDtxMode(int mode) {
  {
    CriticalSectionScoped lock(acm_crit_sect_.get());
    dtx_mode_ = mode;
  }
  return receiver_.SetReceiveMode(mode);
}

int AudioCodingModuleImpl::RegisterAudioFileCallback(ACMAudioFileCallback* callback) {
  CriticalSectionScoped lock(callback_crit_sect_.get());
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
  mute_all_remote_audio_.store(parameter);
}

}  // namespace acm2
}  // namespace TavroRTC
