/*
 * Builds the audio coding module and manages its send side: which codec encodes, its optional
 * second stream, and the VAD, DTX, RED and FEC settings around it. Adapters are created on first
 * use, kept in a table by codec id and reused, and registering a codec moves the current index to
 * its slot. Later setters check that a send codec exists and forward to its adapter.
 * acm_crit_sect_ guards this state, apart from a bit rate change, which reads the atomic index
 * alone; the callbacks have a lock of their own.
 */
#include "modules/audio_coding/main/acm2/audio_coding_module_impl.h"

#include <cstring>

#include "IConfigEngine.h"
#include "modules/audio_coding/main/acm2/acm_generic_codec.h"
#include "modules/audio_coding/main/acm2/audio_coding_module_impl_internal.h"
#include "system_wrappers/interface/checks.h"
#include "system_wrappers/interface/clock.h"
#include "system_wrappers/interface/critical_section_wrapper.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {

namespace {

using acm2_module_internal::kMaxNumFragmentationVectors;
using acm2_module_internal::SameName;

// RTP payload types have 7 bits, so 255 can never equal a real one.
const uint8_t kNoPayloadType = 255;
const uint32_t kNoTimestamp = 0xD87F3F9F;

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

// Fills in a complete Config with this module's NetEq settings; the shorter overloads end up here,
// while a caller that needs other settings passes its own Config.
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
  // Works on a copy because the missing clock and context are filled in below. The module's clock
  // has to be settled first, since NetEq's default is taken from it.
  Config c = config;
  if (c.clock == nullptr) c.clock = Clock::GetSystemClock();
  // NetEq's delay statistics follow the module's clock.
  if (c.neteq_config.clock == nullptr) c.neteq_config.clock = c.clock;
  if (c.neteq_config.context == nullptr) c.neteq_config.context = c.engine_context;
  // The object comes from new and passes to the caller as a raw pointer.
  return new acm2::AudioCodingModuleImpl(c);
}

namespace acm2 {

// ---------------------------------------------------------------------------------------------
// The module object

AudioCodingModuleImpl::AudioCodingModuleImpl(const AudioCodingModule::Config& config)
    : engine_context_(config.engine_context),
      acm_crit_sect_(CriticalSectionWrapper::Create()),
      id_(config.id),
      expected_codec_ts_(kNoTimestamp),
      expected_in_ts_(kNoTimestamp),
      cng_nb_pltype_(kNoPayloadType),
      cng_wb_pltype_(kNoPayloadType),
      cng_swb_pltype_(kNoPayloadType),
      cng_fb_pltype_(kNoPayloadType),
      red_pltype_(kNoPayloadType),
      vad_enabled_(false),
      dtx_enabled_(false),
      dtx_mode_(0),
      dtx_frame_count_(0),
      vad_mode_(0),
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
      last_timestamp_(kNoTimestamp),
      first_10ms_data_(false),
      stream_(new uint8_t[kMaxNumFragmentationVectors * kMaxPayloadBytes]),
      callback_crit_sect_(CriticalSectionWrapper::Create()),
      packetization_callback_(nullptr),
      vad_callback_(nullptr),
      small_ts_frame_count_(0),
      clock_(config.clock),
      audio_file_callback_(nullptr),
      mute_all_remote_audio_(config.mute_all_remote_audio),
      aac_bitrate_(config.aac_bitrate) {
  // Payload type -1 and this name describe the state before a registration; send_codec_registered_
  // is what the methods test.
  send_codec_inst_.pltype = -1;
  strncpy(send_codec_inst_.plname, "noCodecRegistered", sizeof(send_codec_inst_.plname) - 1);
  secondary_send_codec_inst_.pltype = -1;
  strncpy(secondary_send_codec_inst_.plname, "noCodecRegistered",
          sizeof(secondary_send_codec_inst_.plname) - 1);
  // An empty slot is a null adapter with mirror index -1; the destructor relies on a used slot
  // having both set.
  for (int i = 0; i < ACMCodecDB::kMaxNumCodecs; ++i) {
    codecs_[i] = nullptr;
    mirror_codec_idx_[i] = -1;
  }
  // The arrays must be allocated before ResetFragmentation writes into them.
  fragmentation_.VerifyAndAllocateFragmentationHeader(kMaxNumFragmentationVectors);
  ResetFragmentation(0);

  // Comfort-noise and RED payload types from the table, walked from the last row to the first.
  for (int i = ACMCodecDB::kNumCodecs - 1; i >= 0; --i) {
    // Later assignments overwrite earlier ones, so with this downward walk the row with the lowest
    // index wins when two rows share a name and rate.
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

  // A failure is only traced, because a constructor has no result; the object is still created.
  if (InitializeReceiverSafe() < 0) {
    Trace::Add(kTraceError, kTraceAudioCoding, id_, "Cannot initialize receiver");
  }
  Trace::Add(kTraceMemory, kTraceAudioCoding, id_, "Created");
}

// The inner block ends the scoped lock before acm_crit_sect_ is reset below; otherwise the lock
// would be released after its object was destroyed.
AudioCodingModuleImpl::~AudioCodingModuleImpl() {
  {
    CriticalSectionScoped lock(acm_crit_sect_.get());
    // SetBitRate reads this index without the lock and returns early once it is -1.
    current_send_codec_idx_ = -1;
    // An adapter may sit under several ids: delete it once, under the id it was made for.
    for (int i = 0; i < ACMCodecDB::kMaxNumCodecs; ++i) {
      if (codecs_[i] == nullptr) continue;
      // Stops here rather than indexing the table with -1.
      TAVRO_CHECK(mirror_codec_idx_[i] > -1);
      const int mirror = mirror_codec_idx_[i];
      // If ids 3 and 5 share the adapter made for 3, i = 3 deletes it and clears slot 3; at i = 5
      // the mirror slot is already null, so the stale pointer is only cleared.
      if (codecs_[mirror] != nullptr) {
        delete codecs_[mirror];
        codecs_[mirror] = nullptr;
      }
      codecs_[i] = nullptr;
    }
  }
  // Teardown order: own buffers and locks, then the secondary encoder (it needs neither); the
  // receiver and the resampler follow as members.
  red_buffer_.reset();
  aux_rtp_header_.reset();
  callback_crit_sect_.reset();
  acm_crit_sect_.reset();
  Trace::Add(kTraceMemory, kTraceAudioCoding, id_, "Destroyed");
  secondary_encoder_.reset();
}

// A shared adapter is visited once per id it sits under, which only sets the same id again.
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

bool AudioCodingModuleImpl::HasSendEncoder(const char* caller_name) const {
  // The index is atomic and is copied once, so the range checks and the table lookup use the same
  // value. Callers hold acm_crit_sect_, and after a true result they may index codecs_ with the
  // current index without further checks.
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

// Gives 0 when there is no parameter, when it cannot be read, or when it holds something other
// than an integer.
int AudioCodingModuleImpl::AacConfiguredBitrate() const {
  if (aac_bitrate_ == nullptr) return 0;
  tavro::config::AnyValue value;
  if (!aac_bitrate_->getValue(value)) return 0;
  if (value.type == tavro::config::AnyValue::TYPE_INT) return value.value.intValue;
  if (value.type == tavro::config::AnyValue::TYPE_UINT) {
    // Dropping the top bit keeps the value from turning negative as an int: 0x80000001 becomes 1.
    return static_cast<int>(value.value.uintValue & 0x7FFFFFFF);
  }
  return 0;
}

// Returns an adapter that the caller owns, or null after deleting one whose encoder could not be
// made.
ACMGenericCodec* AudioCodingModuleImpl::CreateCodec(const CodecInst& codec) {
  ACMGenericCodec* my_codec =
      ACMCodecDB::CreateCodecInstance(codec, engine_context_, AacConfiguredBitrate());
  if (my_codec == nullptr) {
    Trace::Add(kTraceError, kTraceAudioCoding, id_,
               "ACMCodecDB::CreateCodecInstance() failed in CreateCodec()");
    return nullptr;
  }
  // Set before CreateEncoder so that the adapter's own error traces carry this module's id.
  my_codec->SetUniqueID(id_);
  // A codec whose encoder cannot be made here (no encoder kit) is no codec to register.
  if (my_codec->CreateEncoder() < 0) {
    delete my_codec;
    return nullptr;
  }
  return my_codec;
}

// Each vector gets a fixed slot of kMaxPayloadBytes, matching the size of stream_, so vector 2
// starts at 2 * kMaxPayloadBytes. The lengths, time differences and payload types of all slots are
// cleared, while vector_size sets only how many count as in use: 2 for RED, 0 for none.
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
  if (!HasSendEncoder("TimeUntilNextProcess")) return -1;
  // Samples per millisecond: at 16000 Hz this is 16, so 320 samples left to encode give 20 ms. A
  // rate below 1000 Hz would give 0, hence the test before the division.
  const int per_ms = send_codec_inst_.plfreq / 1000;
  if (per_ms <= 0) return -1;
  return static_cast<int32_t>(codecs_[current_send_codec_idx_]->SamplesLeftToEncode() / per_ms);
}

// Takes the module back to having no send codec. The encoders go, but the adapters stay in the
// table, so a later RegisterSendCodec finds the slot filled and goes straight to InitEncoder.
int32_t AudioCodingModuleImpl::InitSender() {
  CriticalSectionScoped lock(acm_crit_sect_.get());
  send_codec_registered_ = false;
  current_send_codec_idx_ = -1;
  send_codec_inst_.plname[0] = '\0';
  for (ACMGenericCodec* codec : codecs_) {
    if (codec != nullptr) codec->DestructEncoder();
  }
  is_first_red_ = true;
  // The redundancy buffer may still hold data from before the reset, so it is wiped if RED or a
  // secondary encoder is active.
  if (red_enabled_ || secondary_encoder_) {
    memset(red_buffer_.get(), 0, kMaxPayloadBytes);
    ResetFragmentation(red_enabled_ ? 2 : 0);
  }
  return 0;
}

int32_t AudioCodingModuleImpl::ResetEncoder() {
  CriticalSectionScoped lock(acm_crit_sect_.get());
  if (!HasSendEncoder("ResetEncoder")) return -1;
  return codecs_[current_send_codec_idx_]->ResetEncoder();
}

// Returns the codec's table id and writes its mirror id, or returns -1 with a trace. It changes no
// module state, so a refused codec costs nothing.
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
  // Reads the settings row by codec_id, so it has to come after the test for a negative id.
  if (send_codec.channels > ACMCodecDB::codec_settings_[codec_id].channel_support) {
    Trace::Add(kTraceError, kTraceAudioCoding, id_, "%d number of channels not supportedn for %s.",
               send_codec.channels, send_codec.plname);
    *mirror_id = -1;
    return -1;
  }
  // RED and CN pass as primary because RegisterSendCodec only records their payload types; a
  // secondary codec has to be an encoder of its own, so both are refused below.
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

// Passes the module's FEC wish to the adapter. A codec without internal FEC clears
// codec_fec_enabled_, so the setting does not come back by itself when a capable codec is
// registered later.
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

// Takes one of three paths: RED and CN only store a payload type; a codec that shares the current
// adapter has its settings adjusted in place; another codec gets its slot filled and its encoder
// initialised before the index moves to it. If that initialisation fails, the index and
// send_codec_inst_ still describe the earlier codec.
int32_t AudioCodingModuleImpl::RegisterSendCodec(const CodecInst& send_codec) {
  int mirror_id = -1;
  const int codec_id = CheckSendCodec(send_codec, true, &mirror_id);
  CriticalSectionScoped lock(acm_crit_sect_.get());
  if (codec_id < 0) {
    // A registered codec keeps its index when the new one is refused.
    if (!send_codec_registered_) current_send_codec_idx_ = -1;
    return -1;
  }
  if (SameName(send_codec.plname, "RED")) {
    red_pltype_ = static_cast<uint8_t>(send_codec.pltype);
    return 0;
  }
  if (SameName(send_codec.plname, "CN")) {
    // Comfort noise has one payload type per sample rate, so the rate decides which is replaced.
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

  // Stereo forces VAD and DTX off before the parameters are filled in below, so the encoder is
  // never initialised with them in stereo.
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
    // This codec was accepted by the same lookup when it was registered, so a miss now means
    // corrupted state.
    TAVRO_CHECK(send_codec_id >= 0);
    // Two ids with the same mirror share one adapter, so moving between them counts as a change of
    // settings and not of codec.
    is_send_codec = send_codec_id == codec_id || mirror_id == send_codec_mirror_id;
  }

  // Both encoders must run at one rate, which RegisterSecondarySendCodec also demands; a primary
  // at another rate therefore drops the secondary.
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
    // Compared before send_codec_inst_ takes the new rate below; after that the difference would
    // be gone.
    if (send_codec_inst_.plfreq != send_codec.plfreq) is_first_red_ = true;
    if (send_codec_inst_.pacsize != send_codec.pacsize ||
        send_codec_inst_.channels != send_codec.channels ||
        send_codec_inst_.plfreq != send_codec.plfreq) {
      if (codec->InitEncoder(&codec_params, true) < 0) {
        Trace::Add(kTraceError, kTraceAudioCoding, id_, "Could not change the codec packet-size.");
        return -1;
      }
      // Stored only after the encoder has accepted them, so after a failure the old values remain
      // and the same request is tried again rather than skipped as unchanged.
      send_codec_inst_.plfreq = send_codec.plfreq;
      send_codec_inst_.pacsize = send_codec.pacsize;
      send_codec_inst_.channels = send_codec.channels;
    }
    // A new payload type needs no work from the encoder, so changing it alone restarts nothing.
    send_codec_inst_.pltype = send_codec.pltype;
    // Handled apart from the packet size, so a change of rate alone does not reinitialise the
    // encoder.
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
    // The adapter is made under the mirror id, where other ids of the same codec will find it. It
    // stays there even if InitEncoder fails below, and the next attempt reuses it.
    codecs_[mirror_id] = CreateCodec(send_codec);
    if (codecs_[mirror_id] == nullptr) {
      Trace::Add(kTraceError, kTraceAudioCoding, id_, "Cannot Create the codec");
      if (!send_codec_registered_) current_send_codec_idx_ = -1;
      return -1;
    }
    mirror_codec_idx_[mirror_id] = mirror_id;
  }
  // With id 5 and mirror 3, slot 5 receives the pointer from slot 3 and records 3 as its mirror;
  // the destructor uses that record to delete the shared adapter once.
  if (mirror_id != codec_id) {
    codecs_[codec_id] = codecs_[mirror_id];
    mirror_codec_idx_[codec_id] = mirror_id;
  }
  ACMGenericCodec* codec = codecs_[codec_id];
  // Runs before the index moves, so a failure leaves the earlier codec encoding.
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
  // Set after the slot is filled and its encoder initialised: SetBitRate uses this index without
  // the module lock and would otherwise reach an adapter that is not ready.
  current_send_codec_idx_ = codec_id;
  send_codec_registered_ = true;
  memcpy(&send_codec_inst_, &send_codec, sizeof(CodecInst));
  previous_pltype_ = static_cast<uint8_t>(send_codec_inst_.pltype);
  return 0;
}

// Needs a registered primary at the same sample rate. The secondary encoder is owned by
// secondary_encoder_ and is not entered in codecs_, so it never shares an adapter with the
// primary.
int AudioCodingModuleImpl::RegisterSecondarySendCodec(const CodecInst& send_codec) {
  CriticalSectionScoped lock(acm_crit_sect_.get());
  if (!send_codec_registered_) return -1;
  if (send_codec.plfreq != send_codec_inst_.plfreq) return -1;
  int mirror_id = -1;
  const int codec_id = CheckSendCodec(send_codec, false, &mirror_id);
  if (codec_id < 0) return -1;
  // Held locally until InitEncoder succeeds; a failure on the way deletes the new encoder and
  // leaves an existing secondary in place.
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
  // Clears what RED or an earlier secondary left behind, so the new stream starts with an empty
  // buffer and no vectors in use.
  memset(red_buffer_.get(), 0, kMaxPayloadBytes);
  ResetFragmentation(0);
  return 0;
}

// Without a secondary encoder this returns at once and leaves the fragmentation alone, which RED
// may be using.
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
  // The adapter supplies the other settings, but RegisterSendCodec can change the payload type
  // without telling it, so the module's own value replaces the adapter's.
  params.codec_inst.pltype = send_codec_inst_.pltype;
  memcpy(current_codec, &params.codec_inst, sizeof(CodecInst));
  return 0;
}

int AudioCodingModuleImpl::SecondarySendCodec(CodecInst* secondary_codec) const {
  CriticalSectionScoped lock(acm_crit_sect_.get());
  if (!secondary_encoder_) return -1;
  // These are the settings as registered, not read back from the encoder as SendCodec does.
  memcpy(secondary_codec, &secondary_send_codec_inst_, sizeof(CodecInst));
  return 0;
}

// For callers that already hold acm_crit_sect_; SendFrequency is the same with the lock taken.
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
  // SetBitRate goes to the adapter and does not update send_codec_inst_, so the rate is read from
  // the adapter.
  codecs_[current_send_codec_idx_]->EncoderParams(&params);
  return params.codec_inst.rate;
}

int32_t AudioCodingModuleImpl::SetReceivedEstimatedBandwidth(int32_t bw) {
  CriticalSectionScoped lock(acm_crit_sect_.get());
  // Without a send codec there is nothing to tell.
  if (!HasSendEncoder("SetReceivedEstimatedBandwidth")) return -1;
  return codecs_[current_send_codec_idx_]->SetEstimatedBandwidth(bw);
}

int32_t AudioCodingModuleImpl::RegisterTransportCallback(ACMSendCallback* transport) {
  // The callbacks have their own lock, so setting one does not wait for a thread that holds
  // acm_crit_sect_.
  CriticalSectionScoped lock(callback_crit_sect_.get());
  packetization_callback_ = transport;
  return 0;
}

// RED and codec FEC exclude each other: each setter refuses to turn its feature on while the other
// is on, so a caller must switch the first one off before.
int32_t AudioCodingModuleImpl::SetREDStatus(bool enable_red) {
  CriticalSectionScoped lock(acm_crit_sect_.get());
  if (enable_red && codec_fec_enabled_) {
    Trace::Add(kTraceWarning, kTraceAudioCoding, id_,
               "Codec internal FEC and RED cannot be co-enabled.");
    return -1;
  }
  // Buffers are wiped only on a real change, whereas is_first_red_ below is set on every accepted
  // call, so repeating the current setting also restarts RED.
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
  // Without a send codec the condition is false, so the wish is stored and 0 returned; with one,
  // the flag changes only after the adapter has accepted it.
  if (HasSendEncoder("SetCodecFEC") &&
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

// The rate is handed to the current adapter and not stored in the module, so without a send codec
// the call returns 0 and has no effect.
int AudioCodingModuleImpl::SetPacketLossRate(int loss_rate) {
  CriticalSectionScoped lock(acm_crit_sect_.get());
  if (HasSendEncoder("SetPacketLossRate") &&
      codecs_[current_send_codec_idx_]->SetPacketLossRate(loss_rate) < 0) {
    Trace::Add(kTraceError, kTraceAudioCoding, id_, "Set packet loss rate failed.");
    return -1;
  }
  return 0;
}

// The caller must hold acm_crit_sect_; SetVAD is the locked entry, and RegisterSecondarySendCodec
// calls this while holding the lock.
int AudioCodingModuleImpl::SetVADSafe(bool enable_dtx, bool enable_vad, int mode) {
  // The cast rejects negative modes in the same test: -1 becomes a very large unsigned value, so
  // only 0 to 3 pass.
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
    // The refusal is not neutral: both features end up off and the new mode is kept, while the
    // adapter is not called.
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
  // The adapter gets pointers to the module's own fields and may correct them, so they show what
  // it accepted. Without a send codec the wishes are just kept, and RegisterSendCodec puts them
  // into the codec parameters.
  if (HasSendEncoder("SetVAD") &&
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

// Reports the module's fields, which include corrections an adapter wrote back.
int32_t AudioCodingModuleImpl::VAD(bool* dtx_enabled, bool* vad_enabled, int* vad_mode) const {
  CriticalSectionScoped lock(acm_crit_sect_.get());
  *dtx_enabled = dtx_enabled_;
  *vad_enabled = vad_enabled_;
  *vad_mode = vad_mode_;
  return 0;
}

int32_t AudioCodingModuleImpl::ReplaceInternalDTXWithTavroRtc(bool use_tavro_dtx) {
  CriticalSectionScoped lock(acm_crit_sect_.get());
  if (!HasSendEncoder("ReplaceInternalDTXWithTavroRtc")) {
    Trace::Add(kTraceError, kTraceAudioCoding, id_,
               "Cannot replace codec internal DTX when no send codec is registered.");
    return -1;
  }
  const int32_t res = codecs_[current_send_codec_idx_]->ReplaceInternalDTX(use_tavro_dtx);
  // A result of 1 also turns the module's VAD flag on and is returned as 0; a negative result
  // reaches the caller unchanged.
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
  if (!HasSendEncoder("IsInternalDTXReplacedWithTavroRtc")) return -1;
  // Any negative result of the adapter becomes -1 and anything else 0; the answer itself travels
  // through the pointer.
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
  if (!HasSendEncoder("SetISACMaxRate")) return -1;
  return codecs_[current_send_codec_idx_]->SetISACMaxRate(static_cast<uint32_t>(max_rate_bps));
}

int AudioCodingModuleImpl::SetISACMaxPayloadSize(int max_payload_len_bytes) {
  CriticalSectionScoped lock(acm_crit_sect_.get());
  // The cast below keeps 16 bits, so the size must lie within 0 to 65535.
  if (!HasSendEncoder("SetISACMaxPayloadSize")) return -1;
  return codecs_[current_send_codec_idx_]->SetISACMaxPayloadSize(
      static_cast<uint16_t>(max_payload_len_bytes));
}

int AudioCodingModuleImpl::ConfigISACBandwidthEstimator(int frame_size_ms, int rate_bit_per_sec,
                                                        bool enforce_frame_size) {
  CriticalSectionScoped lock(acm_crit_sect_.get());
  if (!HasSendEncoder("ConfigISACBandwidthEstimator")) return -1;
  // The casts keep 8 bits of the frame size and 16 of the rate, so callers must stay within 255 ms
  // and 65535 bits per second.
  return codecs_[current_send_codec_idx_]->ConfigISACBandwidthEstimator(
      static_cast<uint8_t>(frame_size_ms), static_cast<uint16_t>(rate_bit_per_sec),
      enforce_frame_size);
}

int AudioCodingModuleImpl::SetOpusMaxBandwidth(int bandwidth_hz) {
  CriticalSectionScoped lock(acm_crit_sect_.get());
  if (!HasSendEncoder("SetOpusMaxBandwidth")) return -1;
  return codecs_[current_send_codec_idx_]->SetOpusMaxBandwidth(bandwidth_hz);
}

int AudioCodingModuleImpl::SetBitRate(int bitrate_bps) {
  // No module lock: the adapter takes its own, and an adapter in the table is never replaced.
  const int idx = current_send_codec_idx_.load();
  // The index is -1 before the first registration and again after InitSender. Testing it is
  // enough, because RegisterSendCodec stores an index only once its slot holds an adapter.
  if (idx < 0) return -1;
  return static_cast<int16_t>(codecs_[idx]->SetBitRate(bitrate_bps));
}

void AudioCodingModuleImpl::RecreateEncoder() {
  CriticalSectionScoped lock(acm_crit_sect_.get());
  // Tests the slot directly instead of through HasSendEncoder, so a call without a send codec does
  // nothing and leaves no error trace.
  const int idx = current_send_codec_idx_.load();
  if (idx >= 0 && codecs_[idx] != nullptr) codecs_[idx]->FlushEncoder();
}

// The adapter is needed because it knows how to free its own kind of encoder; ACMSILK, for
// example, casts inst to its encoder type. inst must therefore belong to the current send codec's
// type.
void AudioCodingModuleImpl::DestructEncoderInst(void* inst) {
  Trace::Add(kTraceDebug, kTraceAudioCoding, id_, "DestructEncoderInst()");
  CriticalSectionScoped lock(acm_crit_sect_.get());
  if (!HasSendEncoder("DestructEncoderInst")) return;
  codecs_[current_send_codec_idx_]->DestructEncoderInst(inst);
}

int16_t AudioCodingModuleImpl::REDPayloadISAC(int32_t isac_rate, int16_t isac_bw_estimate,
                                              uint8_t* payload, int16_t* length_bytes) {
  CriticalSectionScoped lock(acm_crit_sect_.get());
  // Returns -1 before the adapter is reached, so payload and length_bytes stay untouched when
  // there is no send codec.
  if (!HasSendEncoder("EncodeData")) return -1;
  return codecs_[current_send_codec_idx_]->REDPayloadISAC(isac_rate, isac_bw_estimate, payload,
                                                          length_bytes);
}

}  // namespace acm2
}  // namespace TavroRTC
