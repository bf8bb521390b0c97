#include "modules/audio_coding/main/acm2/audio_coding_module_impl.h"

#include <strings.h>

#include <cstring>

#include "ICMFile.h"
#include "IConfigEngine.h"
#include "modules/audio_coding/main/acm2/acm_generic_codec.h"
#include "system_wrappers/interface/checks.h"
#include "system_wrappers/interface/clock.h"
#include "system_wrappers/interface/critical_section_wrapper.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {

namespace {

const uint32_t kMaxDelayMs = 10000;  // playout delay limit; the message keeps its old range
const uint8_t kNoPayloadType = 255;
const uint32_t kNoTimestamp = 0xD87F3F9F;
// Fragments of one packet: a RED pair, or the dual stream's primary, secondary and buffered one.
const int kMaxNumFragmentationVectors = 3;
// 10 ms of 48 kHz stereo: the largest block a re-mix or down-mix holds.
const int kRemixSamples = 960;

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
  return Create(engine_context, id, clock, nullptr);
}

AudioCodingModule* AudioCodingModule::Create(tavro::media::MediaEngineContext* engine_context,
                                             int id, Clock* clock,
                                             tavro::config::IParameter* aac_bitrate) {
  Config config;
  config.aac_bitrate = aac_bitrate;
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
      dtx_frame_count_(0),
      stereo_send_(false),
      current_send_codec_idx_(-1),
      send_codec_registered_(false),
      receiver_(config),
      is_first_red_(true),
      red_enabled_(false),
      red_buffer_(new uint8_t[kMaxPayloadBytes]()),
      last_red_timestamp_(0),
      codec_fec_enabled_(false),
      previous_pltype_(kNoPayloadType),
      receiver_initialized_(false),
      expected_codec_ts_(kNoTimestamp),
      expected_in_ts_(kNoTimestamp),
      first_10ms_data_(false),
      stream_(new uint8_t[kMaxNumFragmentationVectors * kMaxPayloadBytes]),
      callback_crit_sect_(CriticalSectionWrapper::Create()),
      packetization_callback_(nullptr),
      vad_callback_(nullptr),
      small_ts_frame_count_(0),
      audio_file_callback_(nullptr),
      mute_all_remote_audio_(config.mute_all_remote_audio),
      aac_bitrate_(config.aac_bitrate) {
  send_codec_inst_.pltype = -1;
  strncpy(send_codec_inst_.plname, "noCodecRegistered", sizeof(send_codec_inst_.plname) - 1);
  secondary_send_codec_inst_.pltype = -1;
  strncpy(secondary_send_codec_inst_.plname, "noCodecRegistered",
          sizeof(secondary_send_codec_inst_.plname) - 1);
  for (int i = 0; i < ACMCodecDB::kMaxNumCodecs; ++i) {
    codecs_[i] = nullptr;
    mirror_codec_idx_[i] = -1;
  }
  fragmentation_.VerifyAndAllocateFragmentationHeader(kMaxNumFragmentationVectors);
  ResetFragmentation(0);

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
    // An adapter may sit under several ids: delete it once, under the id it was made for.
    for (int i = 0; i < ACMCodecDB::kMaxNumCodecs; ++i) {
      if (codecs_[i] == nullptr) continue;
      TAVRO_CHECK(mirror_codec_idx_[i] > -1);
      const int mirror = mirror_codec_idx_[i];
      if (codecs_[mirror] != nullptr) {
        delete codecs_[mirror];
        codecs_[mirror] = nullptr;
      }
      codecs_[i] = nullptr;
    }
  }
  Trace::Add(kTraceMemory, kTraceAudioCoding, id_, "Destroyed");
}

int32_t AudioCodingModuleImpl::ChangeUniqueId(int32_t id) {
  CriticalSectionScoped lock(acm_crit_sect_.get());
  id_ = id;
  for (ACMGenericCodec* codec : codecs_) {
    if (codec != nullptr) codec->SetUniqueID(id);
  }
  receiver_.set_id(id);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Send configuration

bool AudioCodingModuleImpl::HaveValidEncoder(const char* caller_name) const {
  const int idx = current_send_codec_idx_.load();
  if (!send_codec_registered_ || idx < 0 || idx >= ACMCodecDB::kNumCodecs) {
    Trace::Add(kTraceError, kTraceAudioCoding, id_, "%s failed: No send codec is registered.",
               caller_name);
    return false;
  }
  if (codecs_[idx] == nullptr) {
    Trace::Add(kTraceError, kTraceAudioCoding, id_, "%s failed: Send codec is NULL pointer.",
               caller_name);
    return false;
  }
  return true;
}

int AudioCodingModuleImpl::AacConfiguredBitrate() const {
  if (aac_bitrate_ == nullptr) return 0;
  tavro::config::AnyValue value;
  if (!aac_bitrate_->getValue(value)) return 0;
  if (value.type == tavro::config::AnyValue::TYPE_INT) return value.value.intValue;
  if (value.type == tavro::config::AnyValue::TYPE_UINT) {
    return static_cast<int>(value.value.uintValue & 0x7FFFFFFF);
  }
  return 0;
}

ACMGenericCodec* AudioCodingModuleImpl::CreateCodec(const CodecInst& codec) {
  ACMGenericCodec* my_codec =
      ACMCodecDB::CreateCodecInstance(codec, engine_context_, AacConfiguredBitrate());
  if (my_codec == nullptr) {
    Trace::Add(kTraceError, kTraceAudioCoding, id_,
               "ACMCodecDB::CreateCodecInstance() failed in CreateCodec()");
    return nullptr;
  }
  my_codec->SetUniqueID(id_);
  // A codec whose encoder cannot be made here (no encoder kit) is no codec to register.
  if (my_codec->CreateEncoder() < 0) {
    delete my_codec;
    return nullptr;
  }
  return my_codec;
}

void AudioCodingModuleImpl::ResetFragmentation(int vector_size) {
  for (int n = 0; n < kMaxNumFragmentationVectors; ++n) {
    fragmentation_.fragmentationOffset[n] = n * kMaxPayloadBytes;
  }
  memset(fragmentation_.fragmentationLength, 0,
         kMaxNumFragmentationVectors * sizeof(fragmentation_.fragmentationLength[0]));
  memset(fragmentation_.fragmentationTimeDiff, 0,
         kMaxNumFragmentationVectors * sizeof(fragmentation_.fragmentationTimeDiff[0]));
  memset(fragmentation_.fragmentationPlType, 0,
         kMaxNumFragmentationVectors * sizeof(fragmentation_.fragmentationPlType[0]));
  fragmentation_.fragmentationVectorSize = static_cast<uint16_t>(vector_size);
}

int32_t AudioCodingModuleImpl::TimeUntilNextProcess() {
  CriticalSectionScoped lock(acm_crit_sect_.get());
  if (!HaveValidEncoder("TimeUntilNextProcess")) return -1;
  const int per_ms = send_codec_inst_.plfreq / 1000;
  if (per_ms <= 0) return -1;
  return static_cast<int32_t>(codecs_[current_send_codec_idx_]->SamplesLeftToEncode() / per_ms);
}

int32_t AudioCodingModuleImpl::InitSender() {
  CriticalSectionScoped lock(acm_crit_sect_.get());
  send_codec_registered_ = false;
  current_send_codec_idx_ = -1;
  send_codec_inst_.plname[0] = '\0';
  for (ACMGenericCodec* codec : codecs_) {
    if (codec != nullptr) codec->DestructEncoder();
  }
  is_first_red_ = true;
  if (red_enabled_ || secondary_encoder_) {
    memset(red_buffer_.get(), 0, kMaxPayloadBytes);
    ResetFragmentation(red_enabled_ ? 2 : 0);
  }
  return 0;
}

int32_t AudioCodingModuleImpl::ResetEncoder() {
  CriticalSectionScoped lock(acm_crit_sect_.get());
  if (!HaveValidEncoder("ResetEncoder")) return -1;
  return codecs_[current_send_codec_idx_]->ResetEncoder();
}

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

int AudioCodingModuleImpl::SetFECForCodec(ACMGenericCodec* codec) {
  if (codec->HasInternalFEC()) {
    if (codec->SetFEC(codec_fec_enabled_) < 0) {
      Trace::Add(kTraceError, kTraceAudioCoding, id_, "Cannot set codec FEC");
      return -1;
    }
  } else {
    codec_fec_enabled_ = false;
  }
  return 0;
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

  bool is_send_codec = false;
  if (send_codec_registered_) {
    int send_codec_mirror_id = -1;
    const int send_codec_id = ACMCodecDB::CodecNumber(send_codec_inst_, &send_codec_mirror_id);
    TAVRO_CHECK(send_codec_id >= 0);
    is_send_codec = send_codec_id == codec_id || mirror_id == send_codec_mirror_id;
  }

  if (secondary_encoder_ && secondary_send_codec_inst_.plfreq != send_codec.plfreq) {
    secondary_encoder_.reset();
    ResetFragmentation(0);
  }

  TavroRtcACMCodecParams codec_params;
  memcpy(&codec_params.codec_inst, &send_codec, sizeof(CodecInst));
  codec_params.enable_vad = vad_enabled_;
  codec_params.enable_dtx = dtx_enabled_;
  codec_params.vad_mode = vad_mode_;

  if (is_send_codec) {
    // The same codec with other settings.
    ACMGenericCodec* codec = codecs_[current_send_codec_idx_];
    if (send_codec_inst_.plfreq != send_codec.plfreq) is_first_red_ = true;
    if (send_codec_inst_.pacsize != send_codec.pacsize ||
        send_codec_inst_.channels != send_codec.channels ||
        send_codec_inst_.plfreq != send_codec.plfreq) {
      if (codec->InitEncoder(&codec_params, true) < 0) {
        Trace::Add(kTraceError, kTraceAudioCoding, id_, "Could not change the codec packet-size.");
        return -1;
      }
      send_codec_inst_.plfreq = send_codec.plfreq;
      send_codec_inst_.pacsize = send_codec.pacsize;
      send_codec_inst_.channels = send_codec.channels;
    }
    send_codec_inst_.pltype = send_codec.pltype;
    if (send_codec_inst_.rate != send_codec.rate) {
      if (codec->SetBitRate(send_codec.rate) < 0) {
        Trace::Add(kTraceError, kTraceAudioCoding, id_, "Could not change the codec rate.");
        return -1;
      }
      send_codec_inst_.rate = send_codec.rate;
    }
    if (SetFECForCodec(codec) < 0) return -1;
    previous_pltype_ = static_cast<uint8_t>(send_codec_inst_.pltype);
    return 0;
  }

  // Another codec, or the first one.
  if (codecs_[mirror_id] == nullptr) {
    codecs_[mirror_id] = CreateCodec(send_codec);
    if (codecs_[mirror_id] == nullptr) {
      Trace::Add(kTraceError, kTraceAudioCoding, id_, "Cannot Create the codec");
      if (!send_codec_registered_) current_send_codec_idx_ = -1;
      return -1;
    }
    mirror_codec_idx_[mirror_id] = mirror_id;
  }
  if (mirror_id != codec_id) {
    codecs_[codec_id] = codecs_[mirror_id];
    mirror_codec_idx_[codec_id] = mirror_id;
  }
  ACMGenericCodec* codec = codecs_[codec_id];
  if (codec->InitEncoder(&codec_params, true) < 0) {
    if (send_codec_registered_) {
      Trace::Add(kTraceError, kTraceAudioCoding, id_,
                 "Cannot Initialize the encoder, continue encoding with the previously "
                 "registered codec");
    } else {
      current_send_codec_idx_ = -1;
      Trace::Add(kTraceError, kTraceAudioCoding, id_,
                 "Cannot Initialize the encoder No Encoder is registered");
    }
    return -1;
  }
  // The adapter refuses VAD and DTX for some codecs and says so in the parameters.
  dtx_enabled_ = codec_params.enable_dtx;
  vad_enabled_ = codec_params.enable_vad;
  vad_mode_ = codec_params.vad_mode;
  if (send_codec_registered_) {
    is_first_red_ = true;
    if (codec->SetVAD(&dtx_enabled_, &vad_enabled_, &vad_mode_) < 0) {
      // The adapter has switched both off and written that back.
      Trace::Add(kTraceError, kTraceAudioCoding, id_, "SetVAD failed");
    }
    if (SetFECForCodec(codec) < 0) return -1;
  }
  current_send_codec_idx_ = codec_id;
  send_codec_registered_ = true;
  memcpy(&send_codec_inst_, &send_codec, sizeof(CodecInst));
  previous_pltype_ = static_cast<uint8_t>(send_codec_inst_.pltype);
  return 0;
}

int AudioCodingModuleImpl::RegisterSecondarySendCodec(const CodecInst& send_codec) {
  CriticalSectionScoped lock(acm_crit_sect_.get());
  if (!send_codec_registered_) return -1;
  if (send_codec.plfreq != send_codec_inst_.plfreq) return -1;
  int mirror_id = -1;
  const int codec_id = CheckSendCodec(send_codec, false, &mirror_id);
  if (codec_id < 0) return -1;
  std::unique_ptr<ACMGenericCodec> encoder(CreateCodec(send_codec));
  if (!encoder) return -1;
  TavroRtcACMCodecParams codec_params;
  memcpy(&codec_params.codec_inst, &send_codec, sizeof(CodecInst));
  codec_params.enable_vad = false;
  codec_params.enable_dtx = false;
  codec_params.vad_mode = 0;
  if (encoder->InitEncoder(&codec_params, true) < 0) return -1;
  secondary_encoder_ = std::move(encoder);
  memcpy(&secondary_send_codec_inst_, &send_codec, sizeof(CodecInst));
  // No VAD or DTX while dual-streaming.
  SetVADSafe(false, false, 0);
  memset(red_buffer_.get(), 0, kMaxPayloadBytes);
  ResetFragmentation(0);
  return 0;
}

void AudioCodingModuleImpl::UnregisterSecondarySendCodec() {
  CriticalSectionScoped lock(acm_crit_sect_.get());
  if (!secondary_encoder_) return;
  secondary_encoder_.reset();
  ResetFragmentation(0);
}

int32_t AudioCodingModuleImpl::SendCodec(CodecInst* current_codec) const {
  CriticalSectionScoped lock(acm_crit_sect_.get());
  if (!send_codec_registered_ || current_send_codec_idx_ < 0 ||
      codecs_[current_send_codec_idx_] == nullptr) {
    return -1;
  }
  TavroRtcACMCodecParams params;
  codecs_[current_send_codec_idx_]->EncoderParams(&params);
  params.codec_inst.pltype = send_codec_inst_.pltype;
  memcpy(current_codec, &params.codec_inst, sizeof(CodecInst));
  return 0;
}

int AudioCodingModuleImpl::SecondarySendCodec(CodecInst* secondary_codec) const {
  CriticalSectionScoped lock(acm_crit_sect_.get());
  if (!secondary_encoder_) return -1;
  memcpy(secondary_codec, &secondary_send_codec_inst_, sizeof(CodecInst));
  return 0;
}

int32_t AudioCodingModuleImpl::SendFrequencyLocked() const {
  return send_codec_registered_ ? send_codec_inst_.plfreq : -1;
}

int32_t AudioCodingModuleImpl::SendFrequency() const {
  CriticalSectionScoped lock(acm_crit_sect_.get());
  return SendFrequencyLocked();
}

int32_t AudioCodingModuleImpl::SendBitrate() const {
  CriticalSectionScoped lock(acm_crit_sect_.get());
  if (!send_codec_registered_ || current_send_codec_idx_ < 0 ||
      codecs_[current_send_codec_idx_] == nullptr) {
    return -1;
  }
  TavroRtcACMCodecParams params;
  codecs_[current_send_codec_idx_]->EncoderParams(&params);
  return params.codec_inst.rate;
}

int32_t AudioCodingModuleImpl::SetReceivedEstimatedBandwidth(int32_t bw) {
  CriticalSectionScoped lock(acm_crit_sect_.get());
  // Without a send codec there is nothing to tell.
  if (!HaveValidEncoder("SetReceivedEstimatedBandwidth")) return -1;
  return codecs_[current_send_codec_idx_]->SetEstimatedBandwidth(bw);
}

int32_t AudioCodingModuleImpl::RegisterTransportCallback(ACMSendCallback* transport) {
  CriticalSectionScoped lock(callback_crit_sect_.get());
  packetization_callback_ = transport;
  return 0;
}

int32_t AudioCodingModuleImpl::SetREDStatus(bool enable_red) {
  CriticalSectionScoped lock(acm_crit_sect_.get());
  if (enable_red && codec_fec_enabled_) {
    Trace::Add(kTraceWarning, kTraceAudioCoding, id_,
               "Codec internal FEC and RED cannot be co-enabled.");
    return -1;
  }
  if (red_enabled_ != enable_red) {
    memset(red_buffer_.get(), 0, kMaxPayloadBytes);
    ResetFragmentation(2);
    red_enabled_ = enable_red;
  }
  is_first_red_ = true;
  return 0;
}

bool AudioCodingModuleImpl::REDStatus() const {
  CriticalSectionScoped lock(acm_crit_sect_.get());
  return red_enabled_;
}

int AudioCodingModuleImpl::SetCodecFEC(bool enable_codec_fec) {
  CriticalSectionScoped lock(acm_crit_sect_.get());
  if (enable_codec_fec && red_enabled_) {
    Trace::Add(kTraceWarning, kTraceAudioCoding, id_,
               "Codec internal FEC and RED cannot be co-enabled.");
    return -1;
  }
  if (HaveValidEncoder("SetCodecFEC") &&
      codecs_[current_send_codec_idx_]->SetFEC(enable_codec_fec) < 0) {
    Trace::Add(kTraceError, kTraceAudioCoding, id_, "Set codec internal FEC failed.");
    return -1;
  }
  codec_fec_enabled_ = enable_codec_fec;
  return 0;
}

bool AudioCodingModuleImpl::CodecFEC() const {
  CriticalSectionScoped lock(acm_crit_sect_.get());
  return codec_fec_enabled_;
}

int AudioCodingModuleImpl::SetPacketLossRate(int loss_rate) {
  CriticalSectionScoped lock(acm_crit_sect_.get());
  if (HaveValidEncoder("SetPacketLossRate") &&
      codecs_[current_send_codec_idx_]->SetPacketLossRate(loss_rate) < 0) {
    Trace::Add(kTraceError, kTraceAudioCoding, id_, "Set packet loss rate failed.");
    return -1;
  }
  return 0;
}

int AudioCodingModuleImpl::SetVADSafe(bool enable_dtx, bool enable_vad, int mode) {
  if (static_cast<unsigned>(mode) > 3) {
    Trace::Add(kTraceError, kTraceAudioCoding, id_,
               "Invalid VAD Mode %d, no change is made to VAD/DTX status", mode);
    return -1;
  }
  if (enable_dtx || enable_vad) {
    if (stereo_send_) {
      Trace::Add(kTraceError, kTraceAudioCoding, id_, "VAD/DTX not supported for stereo sending");
    } else if (secondary_encoder_) {
      Trace::Add(kTraceError, kTraceAudioCoding, id_,
                 "VAD/DTX not supported when dual-streaming is enabled.");
    }
    if (stereo_send_ || secondary_encoder_) {
      dtx_enabled_ = false;
      vad_enabled_ = false;
      vad_mode_ = mode;
      return -1;
    }
  }
  dtx_enabled_ = enable_dtx;
  vad_enabled_ = enable_vad;
  vad_mode_ = mode;
  if (HaveValidEncoder("SetVAD") &&
      codecs_[current_send_codec_idx_]->SetVAD(&dtx_enabled_, &vad_enabled_, &vad_mode_) < 0) {
    Trace::Add(kTraceError, kTraceAudioCoding, id_, "SetVAD failed");
    vad_enabled_ = false;
    dtx_enabled_ = false;
    return -1;
  }
  return 0;
}

int32_t AudioCodingModuleImpl::SetVAD(bool enable_dtx, bool enable_vad, int vad_mode) {
  CriticalSectionScoped lock(acm_crit_sect_.get());
  return SetVADSafe(enable_dtx, enable_vad, vad_mode);
}

int32_t AudioCodingModuleImpl::VAD(bool* dtx_enabled, bool* vad_enabled, int* vad_mode) const {
  CriticalSectionScoped lock(acm_crit_sect_.get());
  *dtx_enabled = dtx_enabled_;
  *vad_enabled = vad_enabled_;
  *vad_mode = vad_mode_;
  return 0;
}

int32_t AudioCodingModuleImpl::ReplaceInternalDTXWithTavroRtc(bool use_tavro_dtx) {
  CriticalSectionScoped lock(acm_crit_sect_.get());
  if (!HaveValidEncoder("ReplaceInternalDTXWithTavroRtc")) {
    Trace::Add(kTraceError, kTraceAudioCoding, id_,
               "Cannot replace codec internal DTX when no send codec is registered.");
    return -1;
  }
  const int32_t res = codecs_[current_send_codec_idx_]->ReplaceInternalDTX(use_tavro_dtx);
  if (res == 1) {
    vad_enabled_ = true;
  } else if (res < 0) {
    Trace::Add(kTraceError, kTraceAudioCoding, id_,
               "Failed to set ReplaceInternalDTXWithTavroRtc(%d)", use_tavro_dtx ? 1 : 0);
    return res;
  }
  return 0;
}

int32_t AudioCodingModuleImpl::IsInternalDTXReplacedWithTavroRtc(bool* uses_tavro_dtx) {
  CriticalSectionScoped lock(acm_crit_sect_.get());
  if (!HaveValidEncoder("IsInternalDTXReplacedWithTavroRtc")) return -1;
  return codecs_[current_send_codec_idx_]->IsInternalDTXReplaced(uses_tavro_dtx) < 0 ? -1 : 0;
}

int32_t AudioCodingModuleImpl::RegisterVADCallback(ACMFrameTypeCallback* vad_callback) {
  Trace::Add(kTraceDebug, kTraceAudioCoding, id_, "RegisterVADCallback()");
  CriticalSectionScoped lock(callback_crit_sect_.get());
  vad_callback_ = vad_callback;
  return 0;
}

int AudioCodingModuleImpl::SetISACMaxRate(int max_rate_bps) {
  CriticalSectionScoped lock(acm_crit_sect_.get());
  if (!HaveValidEncoder("SetISACMaxRate")) return -1;
  return codecs_[current_send_codec_idx_]->SetISACMaxRate(static_cast<uint32_t>(max_rate_bps));
}

int AudioCodingModuleImpl::SetISACMaxPayloadSize(int max_payload_len_bytes) {
  CriticalSectionScoped lock(acm_crit_sect_.get());
  if (!HaveValidEncoder("SetISACMaxPayloadSize")) return -1;
  return codecs_[current_send_codec_idx_]->SetISACMaxPayloadSize(
      static_cast<uint16_t>(max_payload_len_bytes));
}

int AudioCodingModuleImpl::ConfigISACBandwidthEstimator(int frame_size_ms, int rate_bit_per_sec,
                                                        bool enforce_frame_size) {
  CriticalSectionScoped lock(acm_crit_sect_.get());
  if (!HaveValidEncoder("ConfigISACBandwidthEstimator")) return -1;
  return codecs_[current_send_codec_idx_]->ConfigISACBandwidthEstimator(
      static_cast<uint8_t>(frame_size_ms), static_cast<uint16_t>(rate_bit_per_sec),
      enforce_frame_size);
}

int AudioCodingModuleImpl::SetOpusMaxBandwidth(int bandwidth_hz) {
  CriticalSectionScoped lock(acm_crit_sect_.get());
  if (!HaveValidEncoder("SetOpusMaxBandwidth")) return -1;
  return codecs_[current_send_codec_idx_]->SetOpusMaxBandwidth(bandwidth_hz);
}

int AudioCodingModuleImpl::SetBitRate(int bitrate_bps) {
  // No module lock: the adapter takes its own, and an adapter in the table is never replaced.
  const int idx = current_send_codec_idx_.load();
  if (idx < 0) return -1;
  return static_cast<int16_t>(codecs_[idx]->SetBitRate(bitrate_bps));
}

void AudioCodingModuleImpl::RecreateEncoder() {
  CriticalSectionScoped lock(acm_crit_sect_.get());
  const int idx = current_send_codec_idx_.load();
  if (idx >= 0 && codecs_[idx] != nullptr) codecs_[idx]->FlushEncoder();
}

void AudioCodingModuleImpl::DestructEncoderInst(void* inst) {
  Trace::Add(kTraceDebug, kTraceAudioCoding, id_, "DestructEncoderInst()");
  CriticalSectionScoped lock(acm_crit_sect_.get());
  if (!HaveValidEncoder("DestructEncoderInst")) return;
  codecs_[current_send_codec_idx_]->DestructEncoderInst(inst);
}

int16_t AudioCodingModuleImpl::REDPayloadISAC(int32_t isac_rate, int16_t isac_bw_estimate,
                                              uint8_t* payload, int16_t* length_bytes) {
  CriticalSectionScoped lock(acm_crit_sect_.get());
  if (!HaveValidEncoder("EncodeData")) return -1;
  return codecs_[current_send_codec_idx_]->REDPayloadISAC(isac_rate, isac_bw_estimate, payload,
                                                          length_bytes);
}

// ---------------------------------------------------------------------------------------------
// Send path

bool AudioCodingModuleImpl::TimestampBefore(uint32_t a, uint32_t b) {
  if (a == b) return false;
  if (a < b) return b - a < 0x7FFFFFFFu;
  return a - b >= 0x7FFFFFFFu;
}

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
    if (!HaveValidEncoder("Add10MsData")) return -1;
    const AudioFrame* ptr_frame = nullptr;
    if (PreprocessToAddData(audio_frame, &ptr_frame) < 0) return -1;

    const int send_channels = send_codec_inst_.channels;
    const int secondary_channels = secondary_encoder_ ? secondary_send_codec_inst_.channels : 0;
    const int frame_channels = ptr_frame->num_channels_;
    const int per_channel = ptr_frame->samples_per_channel_;
    int16_t remix[kRemixSamples];
    const bool needs_remix = frame_channels != send_channels ||
                             (secondary_encoder_ && secondary_channels != frame_channels);
    if (needs_remix) {
      if (per_channel > kRemixSamples / 2 && frame_channels == 1) return -1;
      if (per_channel > kRemixSamples) return -1;
      if (frame_channels == 1) {
        for (int i = 0; i < per_channel; ++i) {
          remix[2 * i] = ptr_frame->data_[i];
          remix[2 * i + 1] = ptr_frame->data_[i];
        }
      } else {
        for (int i = 0; i < per_channel; ++i) {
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
    memcpy(sent, last_data, sizeof(int16_t) * per_channel * last_channels);
  }

  // Never under the main lock: the sink may be slow, and the send callbacks take this lock too.
  CriticalSectionScoped lock(callback_crit_sect_.get());
  if (audio_file_callback_ != nullptr) {
    audio_file_callback_->writeSentAudioFrame(sent_timestamp, 0, sent_channels, sent,
                                              sent_channels * sent_samples_per_channel * 2);
  }
  return 0;
}

int AudioCodingModuleImpl::PreprocessToAddData(const AudioFrame& in_frame,
                                               const AudioFrame** ptr_out) {
  TAVRO_CHECK(secondary_encoder_ ? secondary_send_codec_inst_.plfreq == send_codec_inst_.plfreq
                                 : true);
  const int codec_rate = send_codec_inst_.plfreq;
  const bool resample = in_frame.sample_rate_hz_ != codec_rate;
  const bool down_mix = in_frame.num_channels_ == 2 && send_codec_inst_.channels == 1 &&
                        (!secondary_encoder_ || secondary_send_codec_inst_.channels == 1);

  if (!first_10ms_data_) {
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
    preprocess_frame_.samples_per_channel_ = samples;
    preprocess_frame_.sample_rate_hz_ = codec_rate;
  }
  expected_in_ts_ += in_frame.samples_per_channel_;
  expected_codec_ts_ += preprocess_frame_.samples_per_channel_;
  return 0;
}

int32_t AudioCodingModuleImpl::Process() {
  bool dual_stream;
  {
    CriticalSectionScoped lock(acm_crit_sect_.get());
    dual_stream = secondary_encoder_ != nullptr;
  }
  return dual_stream ? ProcessDualStream() : ProcessSingleStream();
}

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
  fragmentation_.fragmentationTimeDiff[fragmentation_index] =
      static_cast<uint16_t>(current_timestamp - rtp_timestamp);
  fragmentation_.fragmentationVectorSize++;
  return len_bytes;
}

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
    if (!HaveValidEncoder("ProcessSingleStream")) return -1;
    encoder = codecs_[current_send_codec_idx_];
    const int16_t status =
        encoder->Encode(stream, &length_bytes, &rtp_timestamp, &encoding_type);
    if (status < 0) {
      Trace::Add(kTraceError, kTraceAudioCoding, id_, "ProcessSingleStream(): Encoding Failed");
      return -1;
    }
    if (status == 0) return 0;

    switch (encoding_type) {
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
    previous_pltype_ = current_payload_type;

    if (dtx_enabled_ && dtx_mode_ == 2) {
      const int kind = encoder->FrameKind();
      const uint8_t cn_payload_type =
          SendFrequencyLocked() == 16000 ? cng_wb_pltype_ : cng_swb_pltype_;
      const bool comfort_noise =
          current_payload_type == cng_nb_pltype_ || current_payload_type == cng_wb_pltype_ ||
          current_payload_type == cng_swb_pltype_ || current_payload_type == cng_fb_pltype_;
      if (kind == 1) {
        current_payload_type = cn_payload_type;
        length_bytes = 0;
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
      if (rtp_timestamp <= static_cast<uint32_t>(SendFrequencyLocked())) {
        dtx_frame_count_ = 0;
        frame_type = kAudioFrameSpeech;
      }
    }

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
      int16_t red_length_bytes = length_bytes;
      length_bytes = static_cast<int16_t>(fragmentation_.fragmentationLength[0] +
                                          fragmentation_.fragmentationLength[1]);
      if (encoder->GetRedPayload(red_buffer_.get(), &red_length_bytes) == -1) {
        memcpy(red_buffer_.get(), stream, red_length_bytes);
      }
      is_first_red_ = false;
      fragmentation_.fragmentationVectorSize = 2;
      my_fragmentation.CopyFrom(fragmentation_);
      fragmentation_.fragmentationLength[1] = static_cast<uint32_t>(red_length_bytes);
    }
  }

  CriticalSectionScoped lock(callback_crit_sect_.get());
  if (red_frame) {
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

int AudioCodingModuleImpl::ProcessDualStream() {
  uint8_t* stream = stream_.get();
  uint32_t current_timestamp = 0;
  uint16_t length_bytes = 0;
  RTPFragmentationHeader my_fragmentation;
  {
    CriticalSectionScoped lock(acm_crit_sect_.get());
    if (!HaveValidEncoder("ProcessDualStream") || !secondary_encoder_) return -1;
    ACMGenericCodec* primary_encoder = codecs_[current_send_codec_idx_];
    const bool primary_ready_to_encode = primary_encoder->HasFrameToEncode();
    const bool secondary_ready_to_encode = secondary_encoder_->HasFrameToEncode();
    if (!primary_ready_to_encode && !secondary_ready_to_encode) return 0;

    const int len_bytes_previous_secondary =
        static_cast<int>(fragmentation_.fragmentationLength[2]);
    TAVRO_CHECK(len_bytes_previous_secondary <= kMaxPayloadBytes);
    const bool has_previous_payload = len_bytes_previous_secondary > 0;
    const uint32_t primary_timestamp = primary_encoder->EarliestTimestamp();
    const uint32_t secondary_timestamp = secondary_encoder_->EarliestTimestamp();

    if (!primary_ready_to_encode && !has_previous_payload) {
      // Only the secondary is ready: keep its payload for the next packet.
      int16_t len_bytes = kMaxPayloadBytes;
      TavroRtcACMEncodingType encoding_type = kNoEncoding;
      if (secondary_encoder_->Encode(red_buffer_.get(), &len_bytes, &last_red_timestamp_,
                                     &encoding_type) < 0) {
        Trace::Add(kTraceError, kTraceAudioCoding, id_,
                   "ProcessDual(): Encoding of secondary encoder Failed");
        return -1;
      }
      TAVRO_CHECK(len_bytes > 0);
      TAVRO_CHECK(encoding_type == kActiveNormalEncoded);
      TAVRO_CHECK(len_bytes <= kMaxPayloadBytes);
      fragmentation_.fragmentationLength[2] = static_cast<uint32_t>(len_bytes);
      return 0;
    }

    int index_primary = -1;
    int index_secondary = -2;
    int index_previous_secondary = -3;
    if (primary_ready_to_encode) {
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
      if (EncodeFragmentation(index_primary, send_codec_inst_.pltype, current_timestamp,
                              primary_encoder, &stream[i]) < 0) {
        Trace::Add(kTraceError, kTraceAudioCoding, id_,
                   "ProcessDualStream(): Encoding of primary encoder Failed");
        return -1;
      }
      used[index_primary] = true;
    }
    if (secondary_ready_to_encode) {
      TAVRO_CHECK(index_secondary >= 0 && index_secondary < kMaxNumFragmentationVectors - 1);
      const int i = index_secondary * kMaxPayloadBytes;
      if (EncodeFragmentation(index_secondary, secondary_send_codec_inst_.pltype,
                              current_timestamp, secondary_encoder_.get(), &stream[i]) < 0) {
        Trace::Add(kTraceError, kTraceAudioCoding, id_,
                   "ProcessDualStream(): Encoding of secondary encoder Failed");
        return -1;
      }
      used[index_secondary] = true;
    }

    // The packet's fragments in position order; a left-out fragment (no bytes) is not one.
    my_fragmentation.VerifyAndAllocateFragmentationHeader(kMaxNumFragmentationVectors);
    uint16_t count = 0;
    for (int n = 0; n < kMaxNumFragmentationVectors; ++n) {
      if (!used[n] || fragmentation_.fragmentationLength[n] == 0) continue;
      my_fragmentation.fragmentationOffset[count] = fragmentation_.fragmentationOffset[n];
      my_fragmentation.fragmentationLength[count] = fragmentation_.fragmentationLength[n];
      my_fragmentation.fragmentationPlType[count] = fragmentation_.fragmentationPlType[n];
      my_fragmentation.fragmentationTimeDiff[count] = fragmentation_.fragmentationTimeDiff[n];
      length_bytes = static_cast<uint16_t>(length_bytes + fragmentation_.fragmentationLength[n]);
      ++count;
    }
    my_fragmentation.fragmentationVectorSize = count;
  }

  {
    CriticalSectionScoped lock(callback_crit_sect_.get());
    if (packetization_callback_ != nullptr &&
        packetization_callback_->SendData(kAudioFrameSpeech, red_pltype_, current_timestamp,
                                          stream, length_bytes, &my_fragmentation) < 0) {
      return -1;
    }
  }
  CriticalSectionScoped lock(acm_crit_sect_.get());
  ResetFragmentation(0);
  return 0;
}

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
