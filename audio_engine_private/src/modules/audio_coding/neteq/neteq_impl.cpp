#include "modules/audio_coding/neteq/neteq_impl.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "chat_engine/media_engine_context.h"
#include "chat_engine/media_engine_parameter_collection.h"
#include "common_audio/int16_ring_buffer.h"
#include "modules/audio_coding/neteq/accelerate.h"
#include "modules/audio_coding/neteq/background_noise.h"
#include "modules/audio_coding/neteq/buffer_level_filter.h"
#include "modules/audio_coding/neteq/comfort_noise.h"
#include "modules/audio_coding/neteq/decoder_database.h"
#include "modules/audio_coding/neteq/delay_manager.h"
#include "modules/audio_coding/neteq/delay_peak_detector.h"
#include "modules/audio_coding/neteq/expand.h"
#include "modules/audio_coding/neteq/local_cng.h"
#include "modules/audio_coding/neteq/merge.h"
#include "modules/audio_coding/neteq/normal.h"
#include "modules/audio_coding/neteq/packet_buffer.h"
#include "modules/audio_coding/neteq/payload_splitter.h"
#include "modules/audio_coding/neteq/post_decode_vad.h"
#include "modules/audio_coding/neteq/preemptive_expand.h"
#include "modules/audio_coding/neteq/recap.h"
#include "modules/audio_coding/neteq/sync_buffer.h"
#include "modules/audio_coding/neteq/time_stretch.h"
#include "modules/audio_coding/neteq/timestamp_scaler.h"
#include "system_wrappers/interface/checks.h"
#include "system_wrappers/interface/clock.h"
#include "system_wrappers/interface/critical_section_wrapper.h"
#include "system_wrappers/interface/logging.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {

namespace {

const int kRecentFrames = 512;
const int kAccelerateCorrelationThreshold = 14746;  // 0.9 in Q14

bool IsOlderTimestamp(uint32_t a, uint32_t b) { return static_cast<uint32_t>(a - b) > 0x7FFFFFFE; }

// a != b and (a - b) mod 65536 below 0x8000.
bool IsNewerSequenceNumber(uint16_t a, uint16_t b) {
  return a != b && static_cast<uint16_t>(a - b) < 0x8000;
}

int AacFrameLength(uint8_t pt) {
  switch (pt) {
    case 74: return 1920;
    case 75: return 960;
    case 77: return 960;
    case 78: return 3840;
    case 79: return 1920;
    default: return 0;
  }
}

bool IsCngMode(Modes m) { return m == kModeRfc3389Cng || m == kModeCodecInternalCng; }

bool IsStretchMode(Modes m) {
  return m == kModeAccelerated || m == kModeAcceleratedLowEnergy || m == kModeStretched ||
         m == kModeStretchedLowEnergy;
}

}  // namespace

NetEq* NetEq::Create(const NetEq::Config& config) {
  BufferLevelFilter* buffer_level_filter = new BufferLevelFilter;
  DecoderDatabase* decoder_database = new DecoderDatabase(config.context);
  DelayPeakDetector* delay_peak_detector = new DelayPeakDetector;
  Clock* clock = config.clock ? config.clock : Clock::GetSystemClock();
  DelayManager* delay_manager =
      new DelayManager(config.max_packets_in_buffer, delay_peak_detector, clock);
  delay_manager->SetMaximumDelay(config.max_delay_ms);
  DtmfBuffer* dtmf_buffer = new DtmfBuffer(config.sample_rate_hz);
  DtmfToneGenerator* dtmf_tone_generator = new DtmfToneGenerator;
  PacketBuffer* packet_buffer = new PacketBuffer(config.max_packets_in_buffer);
  PayloadSplitter* payload_splitter = new PayloadSplitter;
  TimestampScaler* timestamp_scaler = new TimestampScaler(*decoder_database);
  AccelerateFactory* accelerate_factory = new AccelerateFactory;
  ExpandFactory* expand_factory = new ExpandFactory;
  PreemptiveExpandFactory* preemptive_expand_factory = new PreemptiveExpandFactory;
  return new NetEqImpl(config, buffer_level_filter, decoder_database, delay_manager,
                       delay_peak_detector, dtmf_buffer, dtmf_tone_generator, packet_buffer,
                       payload_splitter, timestamp_scaler, accelerate_factory, expand_factory,
                       preemptive_expand_factory, true);
}

NetEqImpl::NetEqImpl(const NetEq::Config& config, BufferLevelFilter* buffer_level_filter,
                     DecoderDatabase* decoder_database, DelayManager* delay_manager,
                     DelayPeakDetector* delay_peak_detector, DtmfBuffer* dtmf_buffer,
                     DtmfToneGenerator* dtmf_tone_generator, PacketBuffer* packet_buffer,
                     PayloadSplitter* payload_splitter, TimestampScaler* timestamp_scaler,
                     AccelerateFactory* accelerate_factory, ExpandFactory* expand_factory,
                     PreemptiveExpandFactory* preemptive_expand_factory,
                     bool create_components)
    : context_(config.context),
      crit_sect_(CriticalSectionWrapper::Create()),
      clock_(config.clock ? config.clock : Clock::GetSystemClock()),
      buffer_level_filter_(buffer_level_filter),
      decoder_database_(decoder_database),
      delay_manager_(delay_manager),
      delay_peak_detector_(delay_peak_detector),
      dtmf_buffer_(dtmf_buffer),
      dtmf_tone_generator_(dtmf_tone_generator),
      packet_buffer_(packet_buffer),
      payload_splitter_(payload_splitter),
      timestamp_scaler_(timestamp_scaler),
      vad_(new PostDecodeVad),
      expand_factory_(expand_factory),
      accelerate_factory_(accelerate_factory),
      preemptive_expand_factory_(preemptive_expand_factory),
      background_noise_mode_(config.background_noise_mode),
      recap_max_packets_(config.recap_max_packets),
      recap_seconds_(config.recap_seconds),
      recent_frame_timestamps_(new uint32_t[kRecentFrames]()),
      recent_frame_filled_(new bool[kRecentFrames]()) {
  int fs = config.sample_rate_hz;
  if (fs != 8000 && fs != 16000 && fs != 32000 && fs != 48000) {
    TAVRO_LOG(LS_ERROR) << "Sample rate " << fs << " Hz not supported. "
                        << "Changing to 8000 Hz.";
    fs = 8000;
  }
  fs_hz_ = fs;
  fs_mult_ = fs / 8000;
  output_size_samples_ = 80 * fs_mult_;
  decoder_frame_length_ = transport_packet_samples_ = 160 * fs_mult_;
  rtcp_.Init(0);
  if (create_components) SetSampleRateAndChannels(fs, 1);
  lbr_stream_.reset(new LbrStream(150));
  local_cng_.reset(new LocalCng);
  local_cng_->Init();
}

NetEqImpl::~NetEqImpl() {
  // The signal-processing objects refer to the sync buffer and the background noise; they go
  // first.
  comfort_noise_.reset();
  preemptive_expand_.reset();
  accelerate_.reset();
  merge_.reset();
  normal_.reset();
  expand_.reset();
  recap_.reset();
  decision_logic_.reset();
}

void NetEqImpl::SetSampleRateAndChannels(int fs_hz, size_t channels) {
  TAVRO_CHECK(fs_hz == 8000 || fs_hz == 16000 || fs_hz == 32000 || fs_hz == 48000);
  TAVRO_CHECK_GT(channels, 0u);
  fs_hz_ = fs_hz;
  last_mode_ = kModeNormal;
  fs_mult_ = fs_hz / 8000;
  decoder_frame_length_ = 160 * fs_mult_;
  output_size_samples_ = 80 * fs_mult_;

  mute_factor_array_.reset(new int16_t[channels]);
  for (size_t i = 0; i < channels; ++i) mute_factor_array_[i] = 16384;

  if (AudioDecoder* cng = decoder_database_->GetActiveCngDecoder()) cng->Init();
  vad_->Start(fs_hz);

  // Objects that refer to the ones about to be replaced go first.
  comfort_noise_.reset();
  preemptive_expand_.reset();
  accelerate_.reset();
  normal_.reset();
  merge_.reset();
  expand_.reset();

  algorithm_buffer_.reset(new AudioMultiVector(channels));
  sync_buffer_.reset(new SyncBuffer(channels, kSyncBufferSize));
  background_noise_.reset(new BackgroundNoise(channels));
  background_noise_->set_mode(background_noise_mode_);
  random_vector_.Reset();

  UpdatePlcComponents(fs_hz, channels);
  sync_buffer_->set_next_index(sync_buffer_->next_index() - expand_->overlap_length());

  normal_.reset(new Normal(fs_hz, decoder_database_.get(), *background_noise_, expand_.get()));
  accelerate_.reset(accelerate_factory_->Create(fs_hz, channels, *background_noise_));
  preemptive_expand_.reset(preemptive_expand_factory_->Create(
      fs_hz, channels, *background_noise_, static_cast<int>(expand_->overlap_length())));
  comfort_noise_.reset(new ComfortNoise(fs_hz, decoder_database_.get(), sync_buffer_.get()));

  if (decoded_buffer_length_ < kMaxFrameSize * channels) {
    decoded_buffer_length_ = kMaxFrameSize * channels;
    decoded_buffer_.reset(new int16_t[decoded_buffer_length_]);
    scratch_buffer_.reset(new int16_t[decoded_buffer_length_]);
    plc_buffer_.reset(new int16_t[decoded_buffer_length_ + 4]);
  }

  if (!decision_logic_) CreateDecisionLogic(kPlayoutOn);
  decision_logic_->SetSampleRate(fs_hz_, output_size_samples_);

  stats_.SetSlotSamples(output_size_samples_);
  if (recap_enabled_ && recap_) recap_->SetSampleRateAndChannels(fs_hz_, channels);
}

void NetEqImpl::UpdatePlcComponents(int fs_hz, size_t channels) {
  merge_.reset();
  expand_.reset(expand_factory_->Create(background_noise_.get(), sync_buffer_.get(),
                                        &random_vector_, fs_hz, channels));
  merge_.reset(new Merge(fs_hz, channels, expand_.get(), sync_buffer_.get()));
}

void NetEqImpl::CreateDecisionLogic(NetEqPlayoutMode mode) {
  decision_logic_.reset(DecisionLogic::Create(fs_hz_, output_size_samples_, mode,
                                              decoder_database_.get(), packet_buffer_.get(),
                                              delay_manager_.get(), buffer_level_filter_.get()));
}

// ------------------------------------------------------------------------------------------
// Registration

int NetEqImpl::RegisterPayloadType(NetEqDecoder codec, uint8_t rtp_payload_type) {
  CriticalSectionScoped lock(crit_sect_.get());
  const int ret = decoder_database_->RegisterPayload(rtp_payload_type, codec);
  if (ret != DecoderDatabase::kOK) {
    TAVRO_LOG(LS_WARNING) << "RegisterPayload" << " failed" << ": " << "rtp_payload_type"
                          << "=" << static_cast<char>(rtp_payload_type) << ", " << "codec"
                          << "=" << static_cast<int>(codec);
    switch (ret) {
      case DecoderDatabase::kCodecNotSupported: error_code_ = 4; break;
      case DecoderDatabase::kInvalidRtpPayloadType: error_code_ = 2; break;
      case DecoderDatabase::kDecoderExists: error_code_ = 5; break;
      default: error_code_ = 1; break;
    }
    return -1;
  }
  if (recap_enabled_ && recap_) recap_->RegisterPayloadType(codec, rtp_payload_type);
  return 0;
}

int NetEqImpl::RegisterExternalDecoder(AudioDecoder* decoder, NetEqDecoder codec,
                                       uint8_t rtp_payload_type) {
  CriticalSectionScoped lock(crit_sect_.get());
  if (!decoder) {
    TAVRO_LOG(LS_ERROR) << "Cannot register external decoder with NULL pointer";
    error_code_ = 8;
    return -1;
  }
  const int fs = AudioDecoder::CodecSampleRateHz(codec);
  const int ret = decoder_database_->InsertExternal(rtp_payload_type, codec, fs, decoder);
  if (ret != DecoderDatabase::kOK) {
    TAVRO_LOG(LS_WARNING) << "InsertExternal" << " failed" << ": " << "rtp_payload_type" << "="
                          << static_cast<char>(rtp_payload_type) << ", " << "codec" << "="
                          << static_cast<int>(codec);
    switch (ret) {
      case DecoderDatabase::kInvalidPointer: error_code_ = 8; break;
      case DecoderDatabase::kDecoderExists: error_code_ = 5; break;
      case DecoderDatabase::kInvalidSampleRate: error_code_ = 7; break;
      case DecoderDatabase::kCodecNotSupported: error_code_ = 4; break;
      case DecoderDatabase::kInvalidRtpPayloadType: error_code_ = 2; break;
      default: error_code_ = 1; break;
    }
    return -1;
  }
  if (recap_enabled_ && recap_) recap_->RegisterPayloadType(codec, rtp_payload_type);
  return 0;
}

int NetEqImpl::RemovePayloadType(uint8_t rtp_payload_type) {
  CriticalSectionScoped lock(crit_sect_.get());
  if (recap_enabled_ && recap_) recap_->RemovePayloadType(rtp_payload_type);
  const int ret = decoder_database_->Remove(rtp_payload_type);
  if (ret != DecoderDatabase::kOK) {
    error_code_ = ret == DecoderDatabase::kDecoderNotFound ? 6 : 1;
    TAVRO_LOG(LS_WARNING) << "Remove" << " failed" << ": " << "rtp_payload_type" << "="
                          << static_cast<char>(rtp_payload_type);
    return -1;
  }
  return 0;
}

// ------------------------------------------------------------------------------------------
// Insert path

int NetEqImpl::InsertPacket(const TavroRtcRTPHeader& rtp_header, const uint8_t* payload,
                            int length_bytes, uint32_t receive_timestamp, bool transport_flag) {
  CriticalSectionScoped lock(crit_sect_.get());
  const int r = InsertPacketInternal(rtp_header, payload, length_bytes, receive_timestamp, false,
                                     transport_flag);
  if (r != 0) {
    TAVRO_LOG(LS_WARNING) << "InsertPacketInternal" << " failed" << ": " << "error" << "=" << r;
    error_code_ = r;
    return -1;
  }
  const uint32_t ts = rtp_header.header.timestamp;
  if (IsOlderTimestamp(ts, sync_buffer_->end_timestamp()) || IsOlderTimestamp(ts, playout_timestamp_)) return 1;
  return 0;
}

int NetEqImpl::InsertSyncPacket(const TavroRtcRTPHeader& rtp_header,
                                uint32_t receive_timestamp) {
  CriticalSectionScoped lock(crit_sect_.get());
  static const uint8_t kSyncPayload[] = {'s', 'y', 'n', 'c'};
  const int r = InsertPacketInternal(rtp_header, kSyncPayload, sizeof(kSyncPayload),
                                     receive_timestamp, true, false);
  if (r != 0) {
    TAVRO_LOG(LS_WARNING) << "InsertPacketInternal" << " failed" << ": " << "error" << "=" << r;
    error_code_ = r;
    return -1;
  }
  return 0;
}

int NetEqImpl::InsertPacketInternal(const TavroRtcRTPHeader& rtp_header, const uint8_t* payload,
                                    int length, uint32_t receive_timestamp, bool is_sync_packet,
                                    bool transport_flag) {
  if (!payload || length < 0) {
    TAVRO_LOG(LS_ERROR) << "InsertPacketInternal" << ": " << "payload == NULL";
    return 8;
  }
  const RTPHeader& in = rtp_header.header;
  const uint8_t raw_pt = in.payloadType;
  const uint8_t pt = raw_pt & 0x7F;
  if (is_sync_packet) {
    if (decoder_database_->IsDtmf(pt) || decoder_database_->IsRed(pt) ||
        decoder_database_->IsComfortNoise(pt)) {
      TAVRO_LOG(LS_ERROR) << "InsertPacketInternal" << ": "
                          << "Sync-packet with an unacceptable payload type "
                          << static_cast<char>(pt);
      return 24;
    }
    if (first_packet_ || pt != current_rtp_payload_type_ || in.ssrc != ssrc_) {
      TAVRO_LOG(LS_ERROR) << "InsertPacketInternal" << ": "
                          << "Changing codec, SSRC or first packet with sync-packet.";
      return 24;
    }
  }
  const uint32_t frame_index = in.timestamp / static_cast<uint32_t>(decoder_frame_length_);
  const bool lbr = (raw_pt & 0x80) != 0;
  const int T = frames_per_transport_packet_;
  if (lbr && first_packet_) return 0;

  // A sender that restarted its timestamps behind the playout point: follow it as a new stream.
  const bool went_back = !lbr && !is_sync_packet && !first_packet_ && in.ssrc == ssrc_ &&
                         TimestampsWentBack(in.timestamp);
  if (went_back) {
    // The frames remembered for duplicate detection belong to the old timeline.
    ForgetRecentFrames();
    if (timestamp_resyncs_.Count(clock_->NowMs())) {
      TAVRO_LOG(LS_WARNING) << "Timestamps went back to " << in.timestamp << " behind playout "
                            << timestamp_scaler_->ToExternal(playout_timestamp_)
                            << ": resynchronised as a new stream, "
                            << timestamp_resyncs_.Total() << " in all";
    }
  }

  if (!lbr) {
    bool repeated = false;
    const uint16_t seq = in.sequenceNumber;
    // A new stream's first sequence number is the counter's new reference.
    if (first_packet_ || in.ssrc != ssrc_ || went_back) any_sequence_number_ = false;
    // Wrap-aware: after 65535 comes 0, and the frames under it are counted as any others.
    if (!any_sequence_number_ || seq == last_sequence_number_ ||
        IsNewerSequenceNumber(seq, last_sequence_number_)) {
      if (any_sequence_number_ && seq == last_sequence_number_) {
        same_sequence_count_ += 1;
      } else {
        same_sequence_count_ = same_sequence_count_ < T ? 0 : -T;
      }
      last_sequence_number_ = seq;
      any_sequence_number_ = true;
      repeated = same_sequence_count_ < 0;
    }
    const bool is_cng = decoder_database_->IsComfortNoise(pt);
    stats_.RecordSequenceNumber(seq, repeated, is_cng);
    const bool late = !went_back && IsOlderTimestamp(in.timestamp, sync_buffer_->end_timestamp());
    stats_.RecordInTimePacket(seq, late);
    const int slot = static_cast<int>(frame_index % kRecentFrames);
    if (recent_frame_filled_[slot] && recent_frame_timestamps_[slot] == in.timestamp &&
        !first_packet_) {
      stats_.RecordDuplicate(is_cng || repeated);
      return 0;
    }
    recent_frame_timestamps_[slot] = in.timestamp;
    recent_frame_filled_[slot] = true;
    stats_.RecordNewPacket(late);
  }

  if (same_sequence_count_ >= T) {
    receive_mode_ = 2;
    decision_logic_->timestamp_mode_ = 2;
  } else if (receive_mode_ != 2) {
    local_cng_->SetEnabled(false);
  }

  Packet* packet = new Packet;
  packet->header = in;
  packet->header.payloadType = pt;
  packet->primary = true;
  packet->sync_packet = is_sync_packet;
  packet->transport_flag = transport_flag;
  if (length == 0) {
    if (IsAacPayloadType(pt)) {
      // One byte marks "no new data": the decode loop plays from its ring without decoding.
      packet->payload = new uint8_t[1];
      packet->payload[0] = 0;
      packet->payload_length = 1;
    } else {
      packet->payload = new uint8_t[1];
      packet->payload_length = 0;
      packet->header.payloadType = fs_hz_ == 8000 ? 13 : (fs_hz_ == 16000 ? 98 : 99);
    }
  } else {
    packet->payload = new uint8_t[length];
    std::memcpy(packet->payload, payload, length);
    packet->payload_length = length;
  }
  PacketList packet_list;
  packet_list.push_back(packet);
  RTPHeader main_header = packet->header;

  if (lbr) {
    lbr_stream_->InsertPacketList(&packet_list);
    PacketBuffer::DeleteAllPackets(&packet_list);  // whatever the store did not take
    return 0;
  }

  bool check_rate = false;
  if (in.ssrc != ssrc_ || first_packet_ || went_back) {
    newest_timestamp_ = in.timestamp;
    jump_run_packets_ = 0;
    rtcp_.Init(static_cast<uint16_t>(frame_index));
    first_packet_ = false;
    packet_buffer_->Flush();
    dtmf_buffer_->Flush();
    lbr_stream_->Flush();
    ssrc_ = in.ssrc;
    sync_buffer_->IncreaseEndTimestamp(in.timestamp - timestamp_);
    timestamp_ = in.timestamp;
    new_codec_ = true;
    current_rtp_payload_type_ = main_header.payloadType;
    timestamp_scaler_->Reset();
    playout_timestamp_ = next_playout_timestamp_ = timestamp_;
    check_rate = true;
  }

  if (!is_sync_packet) {
    rtcp_.Update(static_cast<uint16_t>(frame_index), in.timestamp, receive_timestamp);
  }

  if (decoder_database_->IsRed(main_header.payloadType)) {
    if (payload_splitter_->SplitRed(&packet_list) != PayloadSplitter::kOK) {
      TAVRO_LOG(LS_WARNING) << "SplitRed" << " failed" << ": " << "packet_list.size()" << "="
                            << packet_list.size();
      PacketBuffer::DeleteAllPackets(&packet_list);
      return 22;
    }
    payload_splitter_->CheckRedPayloads(&packet_list, *decoder_database_);
    if (packet_list.empty()) return 0;
    main_header = packet_list.front()->header;
  }

  if (decoder_database_->CheckPayloadTypes(packet_list) == DecoderDatabase::kDecoderNotFound) {
    Trace::Add(kTraceError, kTraceAudioCoding, -1, "CheckPayloadTypes error, DecoderNotFound");
    PacketBuffer::DeleteAllPackets(&packet_list);
    return 3;
  }

  timestamp_scaler_->ToInternal(&packet_list);

  for (auto it = packet_list.begin(); it != packet_list.end();) {
    Packet* p = *it;
    if (!decoder_database_->IsDtmf(p->header.payloadType)) {
      ++it;
      continue;
    }
    DtmfEvent event;
    const int r = DtmfBuffer::ParseEvent(p->header.timestamp, p->payload,
                                         static_cast<size_t>(p->payload_length), &event);
    if (r != DtmfBuffer::kOK) {
      TAVRO_LOG(LS_WARNING) << "ParseEvent" << " failed" << ": " << "ret" << "=" << r << ", "
                            << "current_packet->payload_length" << "=" << p->payload_length;
      PacketBuffer::DeleteAllPackets(&packet_list);
      return 16;
    }
    if (dtmf_buffer_->InsertEvent(event) != DtmfBuffer::kOK) {
      TAVRO_LOG(LS_WARNING) << "InsertEvent" << " failed";
      PacketBuffer::DeleteAllPackets(&packet_list);
      return 17;
    }
    delete p;
    it = packet_list.erase(it);
  }

  int r = payload_splitter_->SplitFec(&packet_list, decoder_database_.get());
  if (r != PayloadSplitter::kOK) {
    TAVRO_LOG(LS_WARNING) << "SplitFec" << " failed" << ": " << "packet_list.size()" << "="
                          << packet_list.size();
    PacketBuffer::DeleteAllPackets(&packet_list);
    return r == PayloadSplitter::kUnknownPayloadType ? 3 : 1;
  }
  r = payload_splitter_->SplitAudio(&packet_list, *decoder_database_);
  if (r != PayloadSplitter::kOK) {
    TAVRO_LOG(LS_WARNING) << "SplitAudio" << " failed" << ": " << "packet_list.size()" << "="
                          << packet_list.size();
    PacketBuffer::DeleteAllPackets(&packet_list);
    if (r == PayloadSplitter::kUnknownPayloadType) return 3;
    return r == PayloadSplitter::kFrameSplitError ? 21 : 1;
  }

  if (!packet_list.empty() && !packet_list.front()->sync_packet) {
    Packet* first = packet_list.front();
    if (AudioDecoder* decoder = decoder_database_->GetDecoder(main_header.payloadType)) {
      decoder->IncomingPacket(
          first->payload, static_cast<size_t>(first->payload_length),
          static_cast<uint16_t>(first->header.timestamp / static_cast<uint32_t>(decoder_frame_length_)),
          first->header.timestamp, receive_timestamp);
    }
  }

  const int n_before = packet_buffer_->NumPacketsInBuffer();
  r = packet_buffer_->InsertPacketList(&packet_list, *decoder_database_,
                                       &current_rtp_payload_type_,
                                       &current_cng_rtp_payload_type_);
  if (r == PacketBuffer::kFlushed) {
    lbr_stream_->Flush();
    new_codec_ = true;
    if (flushes_.Count(clock_->NowMs())) {
      TAVRO_LOG(LS_WARNING) << "InsertPacketInternal" << ": " << "Packet buffer flushed; "
                            << flushes_.SinceLastLine() << " since the last line, "
                            << flushes_.Total() << " in all";
    }
    check_rate = true;
  } else if (r != PacketBuffer::kOK) {
    if (refused_packet_lists_.Count(clock_->NowMs())) {
      TAVRO_LOG(LS_WARNING) << "InsertPacketList" << " failed" << ": " << "packet_list.size()"
                            << "=" << packet_list.size() << "; "
                            << refused_packet_lists_.SinceLastLine() << " since the last line, "
                            << refused_packet_lists_.Total() << " in all";
    }
    PacketBuffer::DeleteAllPackets(&packet_list);
    return 1;
  }
  if (current_rtp_payload_type_ != 0xFF) {
    TAVRO_CHECK(decoder_database_->GetDecoderInfo(current_rtp_payload_type_) != nullptr);
  }

  if (check_rate && !packet_buffer_->Empty()) {
    const RTPHeader* next = packet_buffer_->NextRtpHeader();
    const DecoderDatabase::DecoderInfo* info = decoder_database_->GetDecoderInfo(next->payloadType);
    AudioDecoder* decoder = decoder_database_->GetDecoder(next->payloadType);
    if (info && decoder && !decoder_database_->IsComfortNoise(next->payloadType) &&
        !decoder_database_->IsDtmf(next->payloadType)) {
      const int rate = info->fs_hz;
      if (rate != fs_hz_ || decoder->channels() != algorithm_buffer_->Channels()) {
        SetSampleRateAndChannels(rate, decoder->channels());
      }
    }
  }

  delay_manager_->SetPacketDurationFloor(transport_packet_samples_ * 1000 / fs_hz_);

  if (recap_enabled_ && recap_) {
    recap_->InsertPacket(rtp_header, payload, length, receive_timestamp);
  }

  if (const DecoderDatabase::DecoderInfo* info =
          decoder_database_->GetDecoderInfo(main_header.payloadType)) {
    delay_manager_->LastDecoderType(info->codec_type);
  }

  const bool skip = receive_mode_ == 2 && current_cng_rtp_payload_type_ == 0xFF &&
                    (same_sequence_count_ < 0 || same_sequence_count_ >= T);
  if (delay_manager_->last_pack_cng_or_dtmf() == 0 && !skip) {
    const int packet_len =
        (packet_buffer_->NumPacketsInBuffer() - n_before) * decoder_frame_length_;
    if (packet_len > 0 && packet_len != decision_logic_->packet_length_samples) {
      decision_logic_->packet_length_samples = packet_len;
      delay_manager_->SetPacketAudioLength(packet_len * 1000 / fs_hz_);
    }
    if (!new_codec_) {
      delay_manager_->Update(static_cast<uint16_t>(frame_index), main_header.timestamp, fs_hz_,
                             IsOlderTimestamp(main_header.timestamp, timestamp_));
    }
  } else if (delay_manager_->last_pack_cng_or_dtmf() == -1) {
    delay_manager_->set_last_pack_cng_or_dtmf(0);
    delay_manager_->ResetPacketIatCount();
  } else if (receive_mode_ == 2 && same_sequence_count_ < 0 &&
             current_cng_rtp_payload_type_ == 0xFF) {
    delay_manager_->ResetPacketIatCount();
  }
  return 0;
}

bool NetEqImpl::TimestampsWentBack(uint32_t ts) {
  const uint32_t playout = timestamp_scaler_->ToExternal(playout_timestamp_);
  // The horizon in RTP units: a second at NetEq's rate, through the stream's timestamp scale.
  const uint32_t horizon = timestamp_scaler_->ToExternal(
                               playout_timestamp_ + static_cast<uint32_t>(fs_hz_) * kJumpHorizonMs / 1000) -
                           playout;
  const bool behind =
      IsOlderTimestamp(ts, playout - horizon) && IsOlderTimestamp(ts, newest_timestamp_);
  if (!behind) {
    jump_run_packets_ = 0;
    if (IsOlderTimestamp(newest_timestamp_, ts)) newest_timestamp_ = ts;
    return false;
  }
  const int64_t now_ms = clock_->NowMs();
  const bool continues = jump_run_packets_ > 0 && IsOlderTimestamp(jump_run_last_, ts) &&
                         static_cast<uint32_t>(ts - jump_run_last_) <= horizon;
  if (!continues) {
    jump_run_packets_ = 0;
    jump_run_start_ms_ = now_ms;
  }
  ++jump_run_packets_;
  jump_run_last_ = ts;
  return jump_run_packets_ >= kJumpRunPackets && now_ms - jump_run_start_ms_ >= kJumpRunMs;
}

bool NetEqImpl::IsAacPayloadType(uint8_t pt) const { return AacFrameLength(pt) > 0; }

void NetEqImpl::ForgetRecentFrames() {
  std::memset(recent_frame_timestamps_.get(), 0, kRecentFrames * sizeof(uint32_t));
  std::memset(recent_frame_filled_.get(), 0, kRecentFrames * sizeof(bool));
}

size_t NetEqImpl::aac_ring_samples() const {
  return aac_ring_buffer_ ? aac_ring_buffer_->size() : 0;
}

// ------------------------------------------------------------------------------------------
// Output cycle

int NetEqImpl::GetAudio(size_t max_length, int16_t* output, int* samples_per_channel,
                        int* num_channels, NetEqOutputType* type, int& transport_flag_change) {
  CriticalSectionScoped lock(crit_sect_.get());
  const int r = GetAudioInternal(max_length, output, samples_per_channel, num_channels,
                                 transport_flag_change);
  if (r != 0) {
    if (failed_outputs_.Count(clock_->NowMs())) {
      Trace::Add(kTraceWarning, kTraceAudioCoding, -1,
                 "GetAudioInternal, error %d; %llu since the last line, %llu in all", r,
                 static_cast<unsigned long long>(failed_outputs_.SinceLastLine()),
                 static_cast<unsigned long long>(failed_outputs_.Total()));
    }
    error_code_ = r;
    return -1;
  }
  if (type) *type = LastOutputType();
  return 0;
}

int NetEqImpl::GetAudioInternal(size_t max_length, int16_t* output, int* samples_per_channel,
                                int* num_channels, int& transport_flag_change) {
  PacketList packet_list;
  DtmfEvent dtmf_event;
  Operations operation = kUndefined;
  bool play_dtmf = false;
  const int decision = GetDecision(&operation, &packet_list, &dtmf_event, &play_dtmf);
  if (decision != 0) {
    Trace::Add(kTraceWarning, kTraceAudioCoding, -1, "GetDecision return value %d", decision);
    PacketBuffer::DeleteAllPackets(&packet_list);
    return decision;
  }

  int decoded_length = 0;
  AudioDecoder::SpeechType speech_type = AudioDecoder::kSpeech;
  const int error =
      Decode(&packet_list, &operation, &decoded_length, &speech_type, transport_flag_change);
  last_operation_ = operation;
  stats_.CorrectSlotOperation(operation);

  const bool sid_frame = operation == kRfc3389Cng && !packet_list.empty();
  vad_->Classify(decoded_buffer_.get(), decoded_length, speech_type, sid_frame, fs_hz_);
  if (!sid_frame && decoded_length > 0) {
    local_cng_->SetMode(vad_->signal_class());
    local_cng_->Update(decoded_buffer_.get(), decoded_length, fs_hz_);
  }

  algorithm_buffer_->Clear();
  int result = 0;
  switch (operation) {
    case kNormal:
      DoNormal(decoded_buffer_.get(), decoded_length, speech_type, play_dtmf);
      break;
    case kMerge:
      DoMerge(decoded_buffer_.get(), decoded_length, speech_type, play_dtmf);
      break;
    case kExpand:
      result = DoExpand(play_dtmf);
      break;
    case kAccelerate:
      result = DoAccelerate(decoded_buffer_.get(), decoded_length, speech_type, play_dtmf);
      break;
    case kPreemptiveExpand: {
      int lower = 0, higher = 0;
      delay_manager_->BufferLimits(&lower, &higher);
      const int target = delay_manager_->TargetLevel();
      const int level = buffer_level_filter_->filtered_current_level();
      const int n = std::max(0, std::min(target - level, lower + 256 - level)) >> 8;
      result = DoPreemptiveExpand(decoded_buffer_.get(), decoded_length, speech_type, play_dtmf,
                                  n);
      break;
    }
    case kRfc3389Cng:
    case kRfc3389CngNoPacket:
      result = DoRfc3389Cng(&packet_list, play_dtmf);
      break;
    case kCodecInternalCng:
      DoCodecInternalCng();
      break;
    case kDtmf:
      result = DoDtmf(dtmf_event, &play_dtmf);
      break;
    case kDecoderPlc:
      DoAlternativePlc(false);
      break;
    case kDecoderPlcAdvance:
      DoAlternativePlc(true);
      break;
    case kRepeatAudioAdvance:
    case kRepeatAudio:
      if (operation == kRepeatAudioAdvance)
        sync_buffer_->IncreaseEndTimestamp(output_size_samples_);
      algorithm_buffer_->PushBackFromIndex(*sync_buffer_,
                                           sync_buffer_->Size() - output_size_samples_);
      expand_->Reset();
      break;
    case kUndefined:
      Trace::Add(kTraceError, kTraceAudioCoding, -1, "Invalid operation kUndefined.");
      break;
  }
  if (result < 0) {
    PacketBuffer::DeleteAllPackets(&packet_list);
    return result;
  }

  if (last_mode_ != kModeRfc3389Cng) {
    comfort_noise_->Reset();
    if (last_mode_ != kModeExpand) local_cng_->Reset();
  }

  sync_buffer_->PushBack(*algorithm_buffer_);

  const size_t channels = sync_buffer_->Channels();
  size_t n = static_cast<size_t>(output_size_samples_) * channels;
  size_t per_channel = output_size_samples_;
  if (max_length < n) {
    TAVRO_LOG(LS_WARNING) << "Output array is too short. " << max_length << " < "
                          << output_size_samples_ << " * " << channels;
    n = max_length;
    per_channel = max_length / channels;
  }
  const size_t read = sync_buffer_->GetNextAudioInterleaved(per_channel, output);
  *num_channels = static_cast<int>(channels);
  if (read != static_cast<size_t>(output_size_samples_)) {
    Trace::Add(kTraceError, kTraceAudioCoding, -1,
               "samples_from_sync (%d) != output_size_samples_ (%d)", static_cast<int>(read),
               output_size_samples_);
    std::memset(output, 0, n * sizeof(int16_t));
    *samples_per_channel = output_size_samples_;
    PacketBuffer::DeleteAllPackets(&packet_list);
    return 19;
  }
  *samples_per_channel = output_size_samples_;

  const size_t overlap = expand_->overlap_length();
  if (sync_buffer_->FutureLength() < overlap) {
    Trace::Add(kTraceError, kTraceVoice, 0,
               "%s buffer size(%d) future len(%d) expand overlap len(%d) last mode(d)",
               "GetAudioInternal", static_cast<int>(sync_buffer_->Size()),
               static_cast<int>(sync_buffer_->FutureLength()), static_cast<int>(overlap));
    sync_buffer_->AssertSize(overlap);
    sync_buffer_->set_next_index(sync_buffer_->Size() - overlap);
  }

  if (play_dtmf) result = DtmfOverdub(dtmf_event, channels, output);

  if (last_mode_ == kModeNormal || last_mode_ == kModeAccelerateFailed ||
      last_mode_ == kModeStretchFailed || (receive_mode_ != 2 && IsCngMode(last_mode_))) {
    background_noise_->Estimate(*sync_buffer_, *vad_);
  }

  if (operation == kDtmf) sync_buffer_->set_dtmf_index(sync_buffer_->Size());

  const uint32_t end = sync_buffer_->end_timestamp();
  const uint32_t future = static_cast<uint32_t>(sync_buffer_->FutureLength());
  const uint32_t noise = static_cast<uint32_t>(decision_logic_->generated_noise_samples);
  uint32_t t;
  if (last_mode_ == kModeExpand) {
    t = end + output_size_samples_ + noise - future;
    playout_timestamp_ += output_size_samples_;
  } else {
    if (receive_mode_ == 2 && IsCngMode(last_mode_)) {
      t = end + output_size_samples_ + noise - future;
    } else {
      t = end - future;
    }
    if (static_cast<int32_t>(t - playout_timestamp_) > 0) playout_timestamp_ = t;
  }
  next_playout_timestamp_ = t;

  if (recap_enabled_ && recap_) {
    recap_->SetStopTimestamp(playout_timestamp_);
    int recap_samples = 0, recap_channels = 0;
    recap_->GetAudio(max_length, fs_hz_, channels, output, &recap_samples, &recap_channels);
    recap_->SetPacketDuration(decoder_frame_length_);
  }

  if (!IsCngMode(last_mode_)) cng_level_adjusted_ = false;

  PacketBuffer::DeleteAllPackets(&packet_list);
  if (error != 0) return error;
  return result;
}

int NetEqImpl::GetDecision(Operations* operation, PacketList* packet_list,
                           DtmfEvent* dtmf_event, bool* play_dtmf) {
  *play_dtmf = false;
  *operation = kUndefined;

  packet_buffer_->IncrementWaitingTimes(1);
  lbr_stream_->IncrementWaitingTimes(1);
  stats_.IncreaseCounter(output_size_samples_, fs_hz_);

  uint32_t end = sync_buffer_->end_timestamp();
  if (!new_codec_) {
    packet_buffer_->DiscardOldPackets(end);
    lbr_stream_->DiscardOldPackets(end);
  }
  const RTPHeader* header = packet_buffer_->NextRtpHeader();
  uint32_t noise = static_cast<uint32_t>(decision_logic_->generated_noise_samples);
  uint32_t due = end + noise;

  const RTPHeader* lbr_header = lbr_stream_->NextRtpHeader();
  if (lbr_header && lbr_header->timestamp == due && (!header || header->timestamp > due)) {
    int discarded = 0;
    Packet* moved = lbr_stream_->GetNextPacket(&discarded);
    if (moved && packet_buffer_->InsertPacket(moved) == PacketBuffer::kFlushed) {
      new_codec_ = true;
    }
    header = packet_buffer_->NextRtpHeader();
  }

  const RTPHeader* newest = packet_buffer_->LastRtpHeader();
  decision_logic_->newest_packet_speech_ =
      newest && !decoder_database_->IsComfortNoise(newest->payloadType);

  if (header) {
    expand_->set_next_packet_distance(static_cast<int>(header->timestamp - end - noise));
    if (receive_mode_ == 2 && decoder_database_->IsHalc(header->payloadType) &&
        current_cng_rtp_payload_type_ == 0xFF) {
      decision_logic_->timestamp_mode_ = 2;
    }
  } else {
    expand_->set_next_packet_distance(-1);
  }

  if (!new_codec_ && (decision_logic_->cng_state == 1 || last_mode_ == kModeRfc3389Cng)) {
    while (header && decoder_database_->IsComfortNoise(header->payloadType) &&
           (header->timestamp <= end || header->timestamp < due)) {
      TAVRO_CHECK_EQ(packet_buffer_->DiscardNextPacket(), PacketBuffer::kOK);
      packet_buffer_->DiscardOldPackets(end);
      header = packet_buffer_->NextRtpHeader();
    }
  }

  const int samples_left = static_cast<int>(sync_buffer_->FutureLength()) -
                           static_cast<int>(expand_->overlap_length());
  if (IsStretchMode(last_mode_)) {
    decision_logic_->sample_memory -= samples_left + output_size_samples_;
  } else {
    decision_logic_->sample_memory = 0;
  }

  *play_dtmf = dtmf_buffer_->EventAt(due, dtmf_event);
  decision_logic_->playout_position_ = next_playout_timestamp_;

  if (IsCngMode(last_mode_)) {
    int lower = 0, higher = 0;
    delay_manager_->BufferLimits(&lower, &higher);
    const int target = delay_manager_->TargetLevel();
    const int level = buffer_level_filter_->filtered_current_level();
    const int diff = target - level;
    if (!cng_level_adjusted_ && level < lower) {
      const int k = std::min(diff, lower - level + 256) / 256;
      decision_logic_->generated_noise_samples -= k * decoder_frame_length_;
      buffer_level_filter_->AdjustFilteredLevel(k * 256);
      cng_level_adjusted_ = true;
    } else if (diff < -768 &&
               (!header || end + output_size_samples_ + decoder_frame_length_ + noise <
                               header->timestamp)) {
      decision_logic_->generated_noise_samples = static_cast<int>(noise) + decoder_frame_length_;
      buffer_level_filter_->AdjustFilteredLevel(-256);
    }
  }

  Operations op = decision_logic_->GetDecision(*sync_buffer_, *expand_, decoder_frame_length_,
                                               header, last_mode_, *play_dtmf, &reset_decoder_);
  stats_.MarkSlotDecision(op);
  if (op == kExpand || last_mode_ == kModeExpand) {
    stats_.SetSlotTimestamp(header ? header->timestamp : 0);
  }
  last_decision_ = op;

  if (samples_left >= output_size_samples_ && op != kMerge && op != kAccelerate &&
      op != kPreemptiveExpand) {
    *operation = kNormal;
    return 0;
  }

  decision_logic_->ExpandDecision(op);

  if (new_codec_ || op == kUndefined) {
    if (*play_dtmf && !header) {
      timestamp_ = dtmf_event->timestamp;
    } else if (!header) {
      if (new_codec_) {
        TAVRO_LOG(LS_ERROR) << "GetDecision" << ": " << "Packet missing where it shouldn't.";
        return -1;
      }
      // A stale undefined decision without a packet: conceal.
      op = kExpand;
    } else {
      timestamp_ = header->timestamp;
      if (op == kRfc3389CngNoPacket) {
        op = kRfc3389Cng;
      } else if (op != kRfc3389Cng) {
        op = decoder_database_->IsComfortNoise(header->payloadType) ? kRfc3389Cng : kNormal;
      }
    }
    if (header || *play_dtmf) {
      sync_buffer_->IncreaseEndTimestamp(timestamp_ - end);
      end = timestamp_;
      new_codec_ = false;
      decision_logic_->SoftReset();
      buffer_level_filter_->Reset();
      delay_manager_->Reset();
      stats_.ResetPeriodCounters();
    }
  }

  int required = output_size_samples_;
  const int ms10 = 80 * fs_mult_, ms20 = 160 * fs_mult_, ms30 = 240 * fs_mult_;
  switch (op) {
    case kMerge:
      required = std::max(required, merge_->FutureSamplesNeeded());
      break;
    case kExpand:
    case kRfc3389CngNoPacket:
    case kCodecInternalCng:
      timestamp_ = end;
      *operation = op;
      return 0;
    case kAccelerate:
      if (samples_left >= ms30) {
        decision_logic_->sample_memory = samples_left;
        decision_logic_->prev_time_scale = true;
        *operation = op;
        return 0;
      } else if (samples_left >= ms10 && decoder_frame_length_ >= ms30) {
        *operation = kNormal;
        return 0;
      } else if (samples_left < ms20 && decoder_frame_length_ < ms30) {
        op = kNormal;
        required = ms20;
      }
      break;
    case kPreemptiveExpand:
      if (samples_left >= ms30 || (samples_left >= ms10 && decoder_frame_length_ >= ms30)) {
        decision_logic_->sample_memory = samples_left;
        decision_logic_->prev_time_scale = true;
        *operation = op;
        return 0;
      }
      if (samples_left < ms20 && decoder_frame_length_ < ms30) required = ms20;
      break;
    case kDtmf:
      timestamp_ = end;
      if (noise > 0 && last_mode_ != kModeDtmf) {
        sync_buffer_->IncreaseEndTimestamp(noise);
        timestamp_ += noise;
      }
      decision_logic_->generated_noise_samples = 0;
      *operation = op;
      return 0;
    default:
      break;
  }
  *operation = op;

  header = packet_buffer_->NextRtpHeader();
  if (header && op != kDecoderPlc && op != kDecoderPlcAdvance && op != kRepeatAudio &&
      op != kRepeatAudioAdvance) {
    sync_buffer_->IncreaseEndTimestamp(header->timestamp - end);
    if (decision_logic_->cng_state == 0) {
      stats_.AddLostSamples(static_cast<int>(header->timestamp - end));
    }
    if (op != kRfc3389Cng) decision_logic_->cng_state = 0;
    decision_logic_->generated_noise_samples = 0;
    const int extracted = ExtractPackets(required, packet_list);
    if (extracted < 0) {
      TAVRO_LOG(LS_WARNING) << "GetDecision" << ": " << "Failed to extract packets from buffer.";
      return 23;
    }
    if (op == kAccelerate || op == kPreemptiveExpand) {
      decision_logic_->sample_memory = samples_left + extracted;
      decision_logic_->prev_time_scale = true;
      if (op == kAccelerate && samples_left + extracted < ms30) *operation = kNormal;
    }
  }
  timestamp_ = end;
  return 0;
}

int NetEqImpl::ExtractPackets(int required_samples, PacketList* packet_list) {
  const RTPHeader* header = packet_buffer_->NextRtpHeader();
  if (!header) return -1;
  const uint32_t first_ts = header->timestamp;
  uint16_t prev_seq = header->sequenceNumber;
  const uint8_t prev_pt = header->payloadType;
  int extracted = 0;
  bool first = true;
  for (;;) {
    timestamp_ = header->timestamp;
    int discard_count = 0;
    Packet* packet = packet_buffer_->GetNextPacket(&discard_count);
    if (!packet) {
      Trace::Add(kTraceError, kTraceAudioCoding, -1,
                 "GetNextPacket should always be able to extract a packet here, discard_cnt %d",
                 discard_count);
      TAVRO_CHECK(false);
    }
    stats_.AddDiscardedPackets(discard_count);
    stats_.StoreWaitingTime(packet->waiting_time * 10);
    packet_list->push_back(packet);
    const uint16_t seq = packet->header.sequenceNumber;
    const uint32_t ts = packet->header.timestamp;
    if (receive_mode_ == 2) stats_.RecordPlayedPacket(seq, ts);
    stats_.SetSlotTimestamp(ts);
    if (first_extracted_sequence_number_ == -1) first_extracted_sequence_number_ = seq;
    last_extracted_sequence_number_ = seq;
    if (first) {
      decoded_packet_timestamp_ = ts;
      decoded_packet_sequence_number_ =
          static_cast<int>((ts / static_cast<uint32_t>(decoder_frame_length_)) & 0xFFFF);
      decoded_rtp_sequence_number_ = seq;
      decoded_rtp_timestamp_ = timestamp_scaler_->ToExternal(ts);
      first = false;
    }
    AudioDecoder* decoder = decoder_database_->GetDecoder(packet->header.payloadType);
    if (!decoder && !decoder_database_->IsComfortNoise(packet->header.payloadType)) {
      Trace::Add(kTraceWarning, kTraceAudioCoding, -1,
                 "Could not find a decoder for a packet about to be extracted, pl %d",
                 packet->header.payloadType);
      return -1;
    }
    int duration;
    if (packet->sync_packet) {
      duration = decoder_frame_length_;
    } else if (!decoder) {
      duration = decoder_frame_length_;
    } else if (packet->primary) {
      duration = decoder->PacketDuration(packet->payload, packet->payload_length);
    } else {
      duration = decoder->PacketDurationRedundant(packet->payload, packet->payload_length);
    }
    // A stream on payload type 120 is counted in 320-sample packets whatever its decoder
    // estimates.
    if (current_rtp_payload_type_ == 120) duration = 320;
    if (duration <= 0) duration = decoder_frame_length_;
    extracted = duration + static_cast<int>(ts - first_ts);

    const RTPHeader* next = packet_buffer_->NextRtpHeader();
    if (!next || next->payloadType != prev_pt || extracted >= required_samples) break;
    const bool consecutive = static_cast<int16_t>(next->sequenceNumber - prev_seq) == 1;
    const bool same_seq_next_frame =
        next->sequenceNumber == prev_seq &&
        next->timestamp - first_ts == static_cast<uint32_t>(decoder_frame_length_);
    if (!consecutive && !same_seq_next_frame) break;
    prev_seq = next->sequenceNumber;
    header = next;
  }
  return extracted;
}

NetEqOutputType NetEqImpl::LastOutputType() {
  if (IsCngMode(last_mode_)) return kOutputComfortNoise;
  if (last_mode_ == kModeExpand) {
    return expand_->MuteFactor(0) == 0 ? kOutputConcealmentFaded : kOutputConcealment;
  }
  if (fs_hz_ <= 16000 && vad_->running() && !vad_->active_speech()) return kOutputPassive;
  return kOutputSpeech;
}

// ------------------------------------------------------------------------------------------
// Decoding

int NetEqImpl::Decode(PacketList* packet_list, Operations* operation, int* decoded_length,
                      AudioDecoder::SpeechType* speech_type, int& transport_flag_change) {
  *speech_type = AudioDecoder::kSpeech;
  AudioDecoder* decoder = nullptr;
  if (!packet_list->empty() &&
      !decoder_database_->IsComfortNoise(packet_list->front()->header.payloadType)) {
    const uint8_t pt = packet_list->front()->header.payloadType;
    decoder = decoder_database_->GetDecoder(pt);
    TAVRO_CHECK(decoder != nullptr);
    bool new_decoder = false;
    decoder_database_->SetActiveDecoder(pt, &new_decoder);
    if (new_decoder) {
      const DecoderDatabase::DecoderInfo* info = decoder_database_->GetDecoderInfo(pt);
      TAVRO_CHECK(info != nullptr);
      if (info->fs_hz != fs_hz_ || decoder->channels() != algorithm_buffer_->Channels()) {
        SetSampleRateAndChannels(info->fs_hz, decoder->channels());
      }
      sync_buffer_->set_end_timestamp(timestamp_);
      playout_timestamp_ = next_playout_timestamp_ = timestamp_;
    }
  }
  if (reset_decoder_) {
    if (decoder) decoder->Init();
    if (AudioDecoder* cng = decoder_database_->GetActiveCngDecoder()) cng->Init();
    reset_decoder_ = false;
  }
  if (*operation == kRfc3389Cng) return 0;

  *decoded_length = 0;
  if (*operation == kMerge && decoder && decoder->HasDecodePlc()) {
    decoder->DecodePlc(1, decoded_buffer_.get());
  }
  int error = 0;
  const size_t packets_before = packet_list->size();
  if (decoder) {
    error = DecodeLoop(packet_list, operation, decoder, decoded_length, speech_type,
                       transport_flag_change);
  }
  if (*decoded_length == 0 && packet_list->size() < packets_before) {
    // The packets taken gave no audio (dropped as too long, or a payload shorter than one
    // sample of every channel): conceal as for lost ones rather than play nothing.
    sync_buffer_->IncreaseEndTimestamp(decoder_frame_length_);
    *operation = kExpand;
  }
  if (*decoded_length < 0) {
    *decoded_length = 0;
    sync_buffer_->IncreaseEndTimestamp(decoder_frame_length_);
    const int c = decoder ? decoder->ErrorCode() : 0;
    if (c != 0) {
      error = 12;
      decoder_error_code_ = c;
    } else {
      error = 13;
    }
    if (failed_decodes_.Count(clock_->NowMs())) {
      TAVRO_LOG(LS_WARNING) << "DecodeLoop" << " failed" << ": " << "error_code" << "=" << c
                            << ", " << "packet_list->size()" << "=" << packet_list->size() << "; "
                            << failed_decodes_.SinceLastLine() << " since the last line, "
                            << failed_decodes_.Total() << " in all";
    }
    *operation = kExpand;
  }
  if (*speech_type != AudioDecoder::kComfortNoise) {
    sync_buffer_->IncreaseEndTimestamp(
        static_cast<uint32_t>(*decoded_length / static_cast<int>(sync_buffer_->Channels())));
  }
  return error;
}

int NetEqImpl::DecodeAac(const Packet& packet, AudioDecoder* decoder, int16_t* out,
                         AudioDecoder::SpeechType* speech_type) {
  const int g = AacFrameLength(packet.header.payloadType);
  if (!aac_ring_buffer_) {
    aac_ring_buffer_.reset(new Int16RingBuffer(2048, true));
    std::vector<int16_t> zeros(g, 0);
    aac_ring_buffer_->Append(zeros.data(), g);  // the AAC path runs one frame behind
  }
  if (!aac_frame_buffer_) aac_frame_buffer_.reset(new int16_t[kMaxAacFrame]);
  if (decoder->HasBufferedFrame()) {
    const int n = decoder->GetBufferedFrame(aac_frame_buffer_.get());
    if (n > 0) AppendToAacRing(aac_frame_buffer_.get(), std::min(n, kMaxAacFrame), g);
  }
  if (packet.payload_length > 1) {
    const int16_t n = static_cast<int16_t>(decoder->Decode(
        packet.payload, packet.payload_length, aac_frame_buffer_.get(), speech_type));
    if (n > 0) AppendToAacRing(aac_frame_buffer_.get(), std::min<int>(n, kMaxAacFrame), g);
  }
  if (aac_ring_buffer_->HasAtLeast(g)) {
    aac_ring_buffer_->Read(out, g);
  } else {
    Trace::Add(kTraceWarning, kTraceAudioCoding, -1, "Underflow in NetEQ for AAC decoder");
    std::memset(out, 0, g * sizeof(int16_t));
    aac_ring_buffer_->Clear();
  }
  return g;
}

// Each access unit leaves its surplus over a frame (64 samples of AAC-LC's 1024, 128 of
// HE-AAC's 2048, per channel) in the ring; the sender's empty "no new data" packets play it
// off. A sender that leaves them out makes the ring grow for as long as it sends, so beyond
// kAacRingMaxFrames frames the oldest whole frames are dropped.
void NetEqImpl::AppendToAacRing(const int16_t* samples, int count, int frame) {
  const uint32_t bound = static_cast<uint32_t>(kAacRingMaxFrames * frame);
  uint32_t dropped = 0;
  while (aac_ring_buffer_->size() > 0 && aac_ring_buffer_->size() + count > bound) {
    const uint32_t n = std::min(aac_ring_buffer_->size(), static_cast<uint32_t>(frame));
    aac_ring_buffer_->Consume(n);
    dropped += n;
  }
  aac_ring_buffer_->Append(samples, static_cast<uint32_t>(count));
  if (dropped > 0 && aac_ring_drops_.Count(clock_->NowMs(), dropped)) {
    TAVRO_LOG(LS_WARNING) << "AAC ring full: dropped " << dropped << " samples, "
                          << aac_ring_drops_.Total() << " in all; frame=" << frame
                          << ", bound=" << bound;
  }
}

int NetEqImpl::SamplesToDecode(const Packet& packet, AudioDecoder* decoder) const {
  if (packet.sync_packet) return 0;  // silence of the current frame length, trimmed to fit
  if (packet.primary && IsAacPayloadType(packet.header.payloadType))
    return AacFrameLength(packet.header.payloadType);
  int duration = 0;
  if (!packet.primary)
    duration = decoder->PacketDurationRedundant(packet.payload, packet.payload_length);
  if (duration <= 0) duration = decoder->PacketDuration(packet.payload, packet.payload_length);
  if (duration <= 0) return 0;  // not known: the decode goes through the scratch buffer
  const int64_t samples =
      static_cast<int64_t>(duration) * static_cast<int64_t>(decoder->channels());
  return static_cast<int>(std::min<int64_t>(samples, std::numeric_limits<int>::max()));
}

int NetEqImpl::DecodeLoop(PacketList* packet_list, Operations* operation, AudioDecoder* decoder,
                          int* decoded_length, AudioDecoder::SpeechType* speech_type,
                          int& transport_flag_change) {
  (void)operation;
  const int channels = static_cast<int>(decoder->channels());
  const int capacity = static_cast<int>(decoded_buffer_length_);
  while (!packet_list->empty() &&
         !decoder_database_->IsComfortNoise(packet_list->front()->header.payloadType)) {
    Packet* packet = packet_list->front();
    packet_list->pop_front();
    const int space = capacity - *decoded_length;
    const int needed = SamplesToDecode(*packet, decoder);
    if (needed > space) {
      // Decoders write what the payload says: a packet that does not fit is not decoded.
      if (oversized_drops_.Count(clock_->NowMs())) {
        TAVRO_LOG(LS_WARNING) << "DecodeLoop" << " dropped" << ": " << "payload_type" << "="
                              << static_cast<int>(packet->header.payloadType) << ", "
                              << "samples" << "=" << needed << ", " << "space" << "=" << space
                              << ", " << "dropped" << "=" << oversized_drops_.Total();
      }
      delete packet;
      continue;
    }
    int16_t* out = decoded_buffer_.get() + *decoded_length;
    // A decode that might not fit the space left goes through the scratch buffer and is
    // trimmed, so nothing is ever written past the decode buffer.
    const bool via_scratch = space < kMaxFrameSize * channels;
    int16_t* target = via_scratch ? scratch_buffer_.get() : out;
    int n;
    if (packet->sync_packet) {
      n = decoder_frame_length_ * channels;
      std::memset(target, 0, std::min(n, kMaxFrameSize * channels) * sizeof(int16_t));
    } else if (packet->primary) {
      if (packet->transport_flag != last_transport_flag_) {
        transport_flag_change = packet->transport_flag ? 1 : -1;
        last_transport_flag_ = packet->transport_flag;
      }
      if (IsAacPayloadType(packet->header.payloadType)) {
        n = DecodeAac(*packet, decoder, target, speech_type);
      } else {
        n = decoder->Decode(packet->payload, packet->payload_length, target, speech_type);
        if (n == 0 && packet->payload_length == 0) {
          n = decoder_frame_length_ * channels;
          std::memset(target, 0, n * sizeof(int16_t));
        }
      }
    } else {
      n = decoder->DecodeRedundant(packet->payload, packet->payload_length, target, speech_type);
    }
    const int payload_length = packet->payload_length;
    delete packet;
    stats_.RecordDecode(n > 0);
    if (n < 0) {
      TAVRO_LOG(LS_WARNING) << "Decode" << " failed" << ": " << "decode_length" << "=" << n
                            << ", " << "payload_length" << "=" << payload_length;
      *decoded_length = -1;
      PacketBuffer::DeleteAllPackets(packet_list);
      return 0;
    }
    if (n > 0) {
      const bool too_much = n > space;
      // Only whole sample groups (a sample of every channel) are kept: a multi-channel PCM
      // payload that ends inside one decodes to a partial group at its end.
      const int kept = std::min(n, space) / channels * channels;
      if (via_scratch && kept > 0) std::memcpy(out, target, kept * sizeof(int16_t));
      *decoded_length += kept;
      if (n >= channels) {  // a frame length of 0 would divide the next insert by zero
        decoder_frame_length_ = n / channels;
        stats_.SetFrameSamples(decoder_frame_length_);
      }
      if (too_much) {
        Trace::Add(kTraceWarning, kTraceAudioCoding, -1, "Decoded too much");
        PacketBuffer::DeleteAllPackets(packet_list);
        return 20;
      }
    }
  }
  return 0;
}

// ------------------------------------------------------------------------------------------
// Playout operations

void NetEqImpl::DoNormal(const int16_t* decoded, size_t decoded_length,
                         AudioDecoder::SpeechType speech_type, bool play_dtmf) {
  normal_->Process(decoded, decoded_length, last_mode_, mute_factor_array_.get(),
                   algorithm_buffer_.get());
  if (decoded_length > 0) last_mode_ = kModeNormal;
  if (speech_type == AudioDecoder::kComfortNoise ||
      (last_mode_ == kModeCodecInternalCng && decoded_length == 0)) {
    last_mode_ = kModeCodecInternalCng;
  }
  if (!play_dtmf) dtmf_tone_generator_->Reset();
}

void NetEqImpl::DoMerge(int16_t* decoded, size_t decoded_length,
                        AudioDecoder::SpeechType speech_type, bool play_dtmf) {
  const int new_length =
      merge_->Process(decoded, decoded_length, mute_factor_array_.get(), algorithm_buffer_.get());
  const int added = new_length - static_cast<int>(decoded_length);
  if (expand_->MuteFactor(0) != 0) {
    stats_.AddExpandedVoiceSamples(added);
  } else {
    stats_.AddExpandedNoiseSamples(added);
  }
  last_mode_ = speech_type == AudioDecoder::kComfortNoise ? kModeCodecInternalCng : kModeMerge;
  expand_->Reset();
  if (!play_dtmf) dtmf_tone_generator_->Reset();
}

int NetEqImpl::DoExpand(bool play_dtmf) {
  const size_t overlap = expand_->overlap_length();
  // Written without a subtraction: a future shorter than the overlap (a block that decoded to
  // nothing) must be refilled, not wrap around and skip the concealment.
  while (sync_buffer_->FutureLength() < overlap + static_cast<size_t>(output_size_samples_)) {
    algorithm_buffer_->Clear();
    const int r = expand_->Process(algorithm_buffer_.get());
    const size_t length = algorithm_buffer_->Size();
    local_cng_->AddToExpand(length, overlap, algorithm_buffer_.get(), sync_buffer_.get());
    if (expand_->MuteFactor(0) != 0) {
      stats_.AddExpandedVoiceSamples(static_cast<int>(length));
    } else {
      stats_.AddExpandedNoiseSamples(static_cast<int>(length));
    }
    last_mode_ = kModeExpand;
    if (r < 0) return r;
    sync_buffer_->PushBack(*algorithm_buffer_);
    algorithm_buffer_->Clear();
  }
  if (!play_dtmf) dtmf_tone_generator_->Reset();
  return 0;
}

int NetEqImpl::DoAccelerate(int16_t* decoded, size_t decoded_length,
                            AudioDecoder::SpeechType speech_type, bool play_dtmf) {
  const size_t channels = algorithm_buffer_->Channels();
  const size_t per_channel = decoded_length / channels;
  int result = 0;
  if (vad_->signal_class() == 2 && per_channel >= static_cast<size_t>(decoder_frame_length_)) {
    const int wanted = static_cast<int>(expand_->overlap_length()) + output_size_samples_ -
                       static_cast<int>(sync_buffer_->FutureLength());
    const size_t keep = std::min(per_channel, static_cast<size_t>(std::max(wanted, 20 * fs_mult_)));
    algorithm_buffer_->PushBackInterleaved(decoded, keep * channels);
    AudioMultiVector tail(channels);
    tail.PushBackInterleaved(decoded + (per_channel - keep) * channels, keep * channels);
    algorithm_buffer_->CrossFade(tail, keep);
    stats_.AddAcceleratedSamples(static_cast<int>(per_channel - keep));
    last_mode_ = kModeAcceleratedLowEnergy;
  } else {
    size_t borrowed = 0;
    const size_t ms30 = 240 * fs_mult_;
    if (per_channel < ms30) {
      borrowed = ms30 - per_channel;
      std::memmove(decoded + borrowed * channels, decoded, decoded_length * sizeof(int16_t));
      sync_buffer_->ReadInterleavedFromEnd(borrowed, decoded);
      decoded_length = ms30 * channels;
    }
    accelerate_->SetCorrelationThreshold(kAccelerateCorrelationThreshold);
    size_t removed = 0;
    const TimeStretch::ReturnCodes r =
        accelerate_->Process(decoded, decoded_length, algorithm_buffer_.get(), &removed);
    stats_.AddAcceleratedSamples(static_cast<int>(removed));
    switch (r) {
      case TimeStretch::kStretched: last_mode_ = kModeAccelerated; break;
      case TimeStretch::kStretchedQuiet: last_mode_ = kModeAcceleratedLowEnergy; break;
      case TimeStretch::kNotStretched: last_mode_ = kModeAccelerateFailed; break;
      case TimeStretch::kStretchError:
        last_mode_ = kModeAccelerateFailed;
        result = 9;
        break;
    }
    if (borrowed > 0) {
      const size_t length = algorithm_buffer_->Size();
      if (length < borrowed) {
        sync_buffer_->ReplaceAtIndex(*algorithm_buffer_, sync_buffer_->Size() - borrowed);
        sync_buffer_->PushFrontZeros(borrowed - length);
        algorithm_buffer_->PopFront(length);
      } else {
        sync_buffer_->ReplaceAtIndex(*algorithm_buffer_, borrowed,
                                     sync_buffer_->Size() - borrowed);
        algorithm_buffer_->PopFront(borrowed);
      }
    }
  }
  if (speech_type == AudioDecoder::kComfortNoise) last_mode_ = kModeCodecInternalCng;
  if (!play_dtmf) dtmf_tone_generator_->Reset();
  expand_->Reset();
  return result;
}

int NetEqImpl::DoPreemptiveExpand(int16_t* decoded, size_t decoded_length,
                                  AudioDecoder::SpeechType speech_type, bool play_dtmf,
                                  int packets_short) {
  const size_t channels = algorithm_buffer_->Channels();
  const size_t per_channel = decoded_length / channels;
  int result = 0;
  const uint8_t pt = current_rtp_payload_type_;
  bool done = false;
  if (vad_->signal_class() > 0 && packets_short > 1 && per_channel > 80 && channels == 1 &&
      !IsAacPayloadType(pt) && pt != 120 && pt != 121 && pt != 122) {
    local_cng_->Reset();
    const size_t xfade = std::min<size_t>(20 * fs_mult_, decoded_length);
    const size_t future = sync_buffer_->FutureLength();
    const int blocks = (2 * decoder_frame_length_ + static_cast<int>(xfade)) / output_size_samples_;
    for (int i = 0; i < blocks; ++i) {
      local_cng_->FillCng(output_size_samples_, std::min<size_t>(20 * fs_mult_, future),
                          algorithm_buffer_.get(), sync_buffer_.get());
      sync_buffer_->PushBack(*algorithm_buffer_);
      algorithm_buffer_->Clear();
    }
    if (decoded_length - xfade <= 5280 && xfade <= 480) {
      // Cross-fade the end of the sync buffer into the decoded block, then append the rest
      // through the sync buffer's own PushBack: the oldest samples drop out and the buffer
      // keeps its length.
      const size_t fade_len = std::min(xfade, sync_buffer_->Size());
      AudioMultiVector joined(1);
      joined.PushBackFromIndex(*sync_buffer_, sync_buffer_->Size() - fade_len);
      AudioMultiVector block(1);
      block.PushBackInterleaved(decoded, decoded_length);
      joined.CrossFade(block, fade_len);
      sync_buffer_->ReplaceAtIndex(joined, fade_len, sync_buffer_->Size() - fade_len);
      joined.PopFront(fade_len);
      sync_buffer_->PushBack(joined);
      stats_.AddPreemptiveSamples(blocks * output_size_samples_ - static_cast<int>(xfade));
      last_mode_ = kModeStretchedLowEnergy;
      done = true;
    }
  }
  if (!done) {
    size_t borrowed = 0;
    size_t old_borrowed = 0;
    const size_t ms30 = 240 * fs_mult_;
    if (per_channel < ms30) {
      borrowed = ms30 - per_channel;
      const size_t future = sync_buffer_->FutureLength();
      old_borrowed = borrowed > future ? borrowed - future : 0;
      std::memmove(decoded + borrowed * channels, decoded, decoded_length * sizeof(int16_t));
      sync_buffer_->ReadInterleavedFromEnd(borrowed, decoded);
      decoded_length = ms30 * channels;
    }
    size_t added = 0;
    const TimeStretch::ReturnCodes r = preemptive_expand_->Process(
        decoded, decoded_length, old_borrowed, algorithm_buffer_.get(), &added);
    stats_.AddPreemptiveSamples(static_cast<int>(added));
    switch (r) {
      case TimeStretch::kStretched: last_mode_ = kModeStretched; break;
      case TimeStretch::kStretchedQuiet: last_mode_ = kModeStretchedLowEnergy; break;
      case TimeStretch::kNotStretched: last_mode_ = kModeStretchFailed; break;
      case TimeStretch::kStretchError:
        last_mode_ = kModeStretchFailed;
        result = 10;
        break;
    }
    if (borrowed > 0) {
      sync_buffer_->ReplaceAtIndex(*algorithm_buffer_, borrowed, sync_buffer_->Size() - borrowed);
      algorithm_buffer_->PopFront(borrowed);
    }
  }
  if (speech_type == AudioDecoder::kComfortNoise) last_mode_ = kModeCodecInternalCng;
  if (!play_dtmf) dtmf_tone_generator_->Reset();
  expand_->Reset();
  return result;
}

int NetEqImpl::DoRfc3389Cng(PacketList* packet_list, bool play_dtmf) {
  const size_t overlap = expand_->overlap_length();
  if (!packet_list->empty()) {
    if (packet_list->size() > 1) {
      Trace::Add(kTraceError, kTraceVoice, 0, "%s packet_list size(%d)", "DoRfc3389Cng",
                 static_cast<int>(packet_list->size()));
      for (const Packet* p : *packet_list) {
        Trace::Add(kTraceError, kTraceVoice, 0, "%s payloadtype(%d)", "DoRfc3389Cng",
                   p->header.payloadType);
      }
    }
    Packet* packet = packet_list->front();
    packet_list->pop_front();
    // The first packet carries the parameters; the others are dropped.
    PacketBuffer::DeleteAllPackets(packet_list);
    if (!decoder_database_->IsComfortNoise(packet->header.payloadType)) {
      Trace::Add(kTraceWarning, kTraceVoice, 0, "%s payloadtype(%d) not supported",
                 "DoRfc3389Cng", packet->header.payloadType);
      const NetEqDecoder kind = fs_hz_ == 8000    ? kDecoderCNG8kHz
                                : fs_hz_ == 16000 ? kDecoderCNG16kHz
                                : fs_hz_ == 32000 ? kDecoderCNG32kHz
                                                  : kDecoderCNG48kHz;
      const uint8_t cng_pt = decoder_database_->GetRtpPayloadType(kind);
      if (cng_pt == DecoderDatabase::kRtpPayloadTypeError) {
        // No comfort noise registered for this rate: the packet is dropped and local comfort
        // noise plays.
        delete packet;
        packet = nullptr;
      } else {
        packet->header.payloadType = cng_pt;
        Trace::Add(kTraceWarning, kTraceVoice, 0, "%s payloadtype(%d) corrected, fs %u",
                   "DoRfc3389Cng", cng_pt, static_cast<unsigned>(fs_hz_));
      }
    }
    if (packet &&
        comfort_noise_->UpdateParameters(packet) == ComfortNoise::kCngInternalError) {
      TAVRO_LOG(LS_WARNING) << "UpdateParameters" << " failed";
      algorithm_buffer_->Zeros(output_size_samples_);
      return -comfort_noise_->internal_error_code();
    }
  }
  if (sync_buffer_->FutureLength() < overlap) {
    sync_buffer_->AssertSize(overlap);
    sync_buffer_->set_next_index(sync_buffer_->Size() - overlap);
    local_cng_->Reset();
  }
  local_cng_->FillCng(output_size_samples_, overlap, algorithm_buffer_.get(), sync_buffer_.get());
  expand_->Reset();
  last_mode_ = kModeRfc3389Cng;
  if (!play_dtmf) dtmf_tone_generator_->Reset();
  return 0;
}

void NetEqImpl::DoCodecInternalCng() {
  int length = 0;
  if (AudioDecoder* decoder = decoder_database_->GetActiveDecoder()) {
    AudioDecoder::SpeechType type;
    length = decoder->Decode(nullptr, 0, decoded_buffer_.get(), &type);
    if (length < 0) length = 0;  // a failure plays as nothing decoded
    length = std::min(length, static_cast<int>(decoded_buffer_length_));
  }
  normal_->Process(decoded_buffer_.get(), length, last_mode_, mute_factor_array_.get(),
                   algorithm_buffer_.get());
  last_mode_ = kModeCodecInternalCng;
  expand_->Reset();
}

int NetEqImpl::DoDtmf(const DtmfEvent& dtmf_event, bool* play_dtmf) {
  int r = 0;
  if (!dtmf_tone_generator_->initialized()) {
    r = dtmf_tone_generator_->Init(fs_hz_, dtmf_event.event_no, dtmf_event.volume);
  }
  if (r == 0) r = dtmf_tone_generator_->Generate(output_size_samples_, algorithm_buffer_.get());
  if (r < 0) {
    algorithm_buffer_->Zeros(output_size_samples_);
    return r;
  }
  sync_buffer_->IncreaseEndTimestamp(output_size_samples_);
  expand_->Reset();
  last_mode_ = kModeDtmf;
  *play_dtmf = false;
  return 0;
}

void NetEqImpl::DoAlternativePlc(bool increase_timestamp) {
  AudioDecoder* decoder = decoder_database_->GetActiveDecoder();
  int n;
  if (decoder && decoder->HasDecodePlc()) {
    n = decoder->DecodePlc(1, plc_buffer_.get());
    if (n < 1) {
      n = 0;
    } else {
      n = std::min(n, static_cast<int>(decoded_buffer_length_));
      algorithm_buffer_->PushBackInterleaved(plc_buffer_.get(), n);
    }
  } else {
    n = output_size_samples_;
    algorithm_buffer_->Zeros(n);
    stats_.AddZeroSamples(n);
  }
  if (increase_timestamp) sync_buffer_->IncreaseEndTimestamp(n);
  expand_->Reset();
}

int NetEqImpl::DtmfOverdub(const DtmfEvent& dtmf_event, size_t num_channels,
                           int16_t* output) const {
  size_t out_index = 0;
  size_t length = output_size_samples_;
  if (sync_buffer_->dtmf_index() > sync_buffer_->next_index()) {
    out_index = std::min(sync_buffer_->dtmf_index() - sync_buffer_->next_index(),
                         static_cast<size_t>(output_size_samples_));
    length = output_size_samples_ - out_index;
  }
  AudioMultiVector tone(num_channels);
  int r = 0;
  if (!dtmf_tone_generator_->initialized()) {
    r = dtmf_tone_generator_->Init(fs_hz_, dtmf_event.event_no, dtmf_event.volume);
  }
  if (r == 0) {
    r = dtmf_tone_generator_->Generate(static_cast<int>(length), &tone);
    if (r >= 0 && tone.Size() == length) {
      tone.ReadInterleaved(length, &output[out_index * num_channels]);
    }
  }
  return r < 0 ? r : 0;
}

// ------------------------------------------------------------------------------------------
// Control, statistics and extensions

bool NetEqImpl::SetMinimumDelay(int delay_ms) {
  CriticalSectionScoped lock(crit_sect_.get());
  if (static_cast<unsigned>(delay_ms) > static_cast<unsigned>(kMaxMinimumDelayMs)) return false;
  return delay_manager_->SetMinimumDelay(delay_ms);
}

bool NetEqImpl::SetMaximumDelay(int delay_ms) {
  CriticalSectionScoped lock(crit_sect_.get());
  if (static_cast<unsigned>(delay_ms) > static_cast<unsigned>(kMaxMaximumDelayMs)) return false;
  return delay_manager_->SetMaximumDelay(delay_ms);
}

int NetEqImpl::LeastRequiredDelayMs() const {
  CriticalSectionScoped lock(crit_sect_.get());
  return delay_manager_->least_required_delay_ms();
}

bool NetEqImpl::SetAudioRouting(int routing) {
  CriticalSectionScoped lock(crit_sect_.get());
  local_cng_->SetFade(routing == 3);
  return true;
}

// The collection's class lives in the chat engine, above this library; only its plain members
// are read here, so the dynamic-type check (which needs the class's type information linked in)
// is left out of this one reader.
__attribute__((no_sanitize("vptr"))) bool NetEqImpl::JitterFloorActive() const {
  if (!context_ || !context_->parameters) return false;
  tavro::media::MediaEngineParameterCollection* p = context_->parameters;
  if (p->applicationMode.load() != tavro::media::MediaEngineParameterCollection::kApplicationModeLive)
    return false;
  // Read through the parameter's own interface: "che.audienceMode" present and true.
  tavro::config::IParameter* audience = p->audienceMode;
  tavro::config::AnyValue value;
  if (!audience || !audience->getValue(value) || value.type != tavro::config::AnyValue::TYPE_BOOL) return false;
  return value.value.boolValue;
}

bool NetEqImpl::SetExternalJitterInfo(int jitter_ms, bool flag) {
  CriticalSectionScoped lock(crit_sect_.get());
  if (flag) {
    external_jitter_hold_ = 4;
  } else if (external_jitter_hold_ >= 0) {
    external_jitter_hold_ -= 1;
  }
  if (jitter_ms < 0) return false;
  int j = std::max(jitter_ms, 100);
  float f = static_cast<float>(filtered_external_jitter_ms_);
  const int c = clamped_external_jitter_ms_;
  if (external_jitter_hold_ < 0) {
    j = std::min(j, c + 800);
    filtered_external_jitter_ms_ = static_cast<int>(0.8f * f + 0.2f * static_cast<float>(j));
  } else {
    j = std::min(j, c + 1600);
    if (f < static_cast<float>(j)) {
      filtered_external_jitter_ms_ = static_cast<int>(0.5f * static_cast<float>(j) + 0.5f * f);
    } else {
      filtered_external_jitter_ms_ = static_cast<int>(0.08f * static_cast<float>(j) + 0.92f * f);
    }
  }
  clamped_external_jitter_ms_ = j;
  int v = std::max(filtered_external_jitter_ms_, 100);

  if (external_jitter_hold_ >= 0 && JitterFloorActive()) {
    const int m = delay_manager_->minimum_delay_ms();
    const int64_t now = clock_->NowMs();
    int F = std::max(jitter_floor_ms_, m);
    if (jitter_ms >= std::max(F - 400, m)) {
      jitter_floor_time_ms_ = now;
      jitter_floor_timeout_ms_ = 80000;
    }
    if (jitter_floor_time_ms_ > 0 && now - jitter_floor_time_ms_ > jitter_floor_timeout_ms_) {
      jitter_floor_time_ms_ = now;
      F = std::max(m, F - 300);
      jitter_floor_timeout_ms_ = F > 2299 ? std::max(jitter_floor_timeout_ms_ - 20000, 12000)
                                          : std::max(jitter_floor_timeout_ms_ - 10000, 20000);
    } else if (jitter_ms >= F) {
      const int d = F + std::min(jitter_ms - F + 200, 600);
      if (d > 1999) {
        F = std::min(d, 3200);
      } else {
        F = std::min(F + std::min(jitter_ms - F + 300, 600), 2000);
      }
    }
    jitter_floor_ms_ = F;
    v = std::max(v, F);
  }
  return delay_manager_->SetExternalMinimumDelay(v);
}

void NetEqImpl::SetPlayoutMode(NetEqPlayoutMode mode) {
  CriticalSectionScoped lock(crit_sect_.get());
  if (!decision_logic_ || decision_logic_->playout_mode != mode) CreateDecisionLogic(mode);
}

NetEqPlayoutMode NetEqImpl::PlayoutMode() const {
  CriticalSectionScoped lock(crit_sect_.get());
  return decision_logic_->playout_mode;
}

int NetEqImpl::SetReceiveMode(int mode) {
  CriticalSectionScoped lock(crit_sect_.get());
  receive_mode_ = mode;
  decision_logic_->timestamp_mode_ = mode == 2 ? 2 : 0;
  return 0;
}

bool NetEqImpl::SetPacketInfo(int packet_samples, int frames_per_packet, int copies) {
  CriticalSectionScoped lock(crit_sect_.get());
  if (packet_samples < 1) return false;
  transport_packet_samples_ = packet_samples;
  frames_per_transport_packet_ = frames_per_packet;
  copies_per_packet_ = copies;
  same_sequence_count_ = 0;
  stats_.SetCopyConfig(packet_samples, copies);
  return true;
}

void NetEqImpl::EnableVad(bool enable) {
  CriticalSectionScoped lock(crit_sect_.get());
  if (enable) {
    vad_->Enable();
  } else {
    vad_->Disable();
  }
}

void NetEqImpl::EnableCng(bool enable) {
  CriticalSectionScoped lock(crit_sect_.get());
  local_cng_->SetEnabled(enable);
}

int NetEqImpl::NetworkStatistics(NetEqNetworkStatistics* stats) {
  CriticalSectionScoped lock(crit_sect_.get());
  if (!stats) return -1;
  const int samples =
      packet_buffer_->NumSamplesInBuffer(decoder_database_.get(), decoder_frame_length_) +
      static_cast<int>(sync_buffer_->FutureLength());
  stats_.GetNetworkStatistics(fs_hz_, samples, decoder_frame_length_, *delay_manager_,
                              *decision_logic_, stats);
  return 0;
}

void NetEqImpl::WaitingTimes(std::vector<int>* waiting_times) {
  CriticalSectionScoped lock(crit_sect_.get());
  stats_.WaitingTimes(waiting_times);
}

void NetEqImpl::GetRtcpStatistics(RtcpReceiveReport* report) {
  CriticalSectionScoped lock(crit_sect_.get());
  if (report) rtcp_.GetStatistics(false, report);
}

void NetEqImpl::GetRtcpStatisticsNoReset(RtcpReceiveReport* report) {
  CriticalSectionScoped lock(crit_sect_.get());
  if (report) rtcp_.GetStatistics(true, report);
}

bool NetEqImpl::GetPlayoutTimestamp(uint32_t* timestamp) {
  CriticalSectionScoped lock(crit_sect_.get());
  if (first_packet_ || !timestamp) return false;
  *timestamp = timestamp_scaler_->ToExternal(playout_timestamp_);
  return true;
}

int NetEqImpl::LastError() {
  CriticalSectionScoped lock(crit_sect_.get());
  return error_code_;
}

int NetEqImpl::LastDecoderError() {
  CriticalSectionScoped lock(crit_sect_.get());
  return decoder_error_code_;
}

void NetEqImpl::FlushBuffers() {
  CriticalSectionScoped lock(crit_sect_.get());
  packet_buffer_->Flush();
  sync_buffer_->Flush();
  sync_buffer_->set_next_index(sync_buffer_->next_index() - expand_->overlap_length());
  first_packet_ = true;
  new_codec_ = false;
  timestamp_ = sync_buffer_->end_timestamp();
  ForgetRecentFrames();
  lbr_stream_->Flush();
  aac_ring_buffer_.reset();
}

void NetEqImpl::PacketBufferStatistics(int* current_num_packets, int* max_num_packets) const {
  CriticalSectionScoped lock(crit_sect_.get());
  packet_buffer_->BufferStat(current_num_packets, max_num_packets);
}

int NetEqImpl::DecodedRtpInfo(int* sequence_number, uint32_t* timestamp) const {
  CriticalSectionScoped lock(crit_sect_.get());
  if (decoded_packet_sequence_number_ < 0) return -1;
  *sequence_number = decoded_packet_sequence_number_;
  *timestamp = decoded_packet_timestamp_;
  return 0;
}

int NetEqImpl::DecodedRtpSequence(uint16_t* sequence_number, uint32_t* timestamp) const {
  CriticalSectionScoped lock(crit_sect_.get());
  if (decoded_rtp_sequence_number_ < 0) return -1;
  *sequence_number = static_cast<uint16_t>(decoded_rtp_sequence_number_);
  *timestamp = decoded_rtp_timestamp_;
  return 0;
}

int NetEqImpl::EnableRecap() {
  CriticalSectionScoped lock(crit_sect_.get());
  if (recap_enabled_) return 0;
  recap_.reset(new Recap(context_, fs_hz_, recap_max_packets_, recap_seconds_,
                         *decoder_database_));
  recap_->SetSampleRateAndChannels(fs_hz_, sync_buffer_->Channels());
  recap_enabled_ = true;
  return 0;
}

int NetEqImpl::DisableRecap() {
  CriticalSectionScoped lock(crit_sect_.get());
  recap_enabled_ = false;
  return 0;
}

int NetEqImpl::StartRecapPlaying() {
  CriticalSectionScoped lock(crit_sect_.get());
  if (!recap_enabled_ || !recap_) return 1;
  return recap_->StartPlaying();
}

int NetEqImpl::StopRecapPlaying() {
  CriticalSectionScoped lock(crit_sect_.get());
  if (!recap_enabled_ || !recap_) return 1;
  return recap_->StopPlaying(true);
}

// The three queries below are polled from other threads; they take the lock so that they never
// walk the packet list or the replay state while the insert or playout thread changes them.
int NetEqImpl::GetRecapMap(uint8_t* map) {
  CriticalSectionScoped lock(crit_sect_.get());
  if (!recap_enabled_ || !recap_ || !map) return -1;
  return recap_->GetStatistics(map);
}

int NetEqImpl::GetBufferState(int* num_packets, int* max_num_packets, int* frame_length,
                              int* last_decision) {
  CriticalSectionScoped lock(crit_sect_.get());
  packet_buffer_->BufferStat(num_packets, max_num_packets);
  *frame_length = decoder_frame_length_;
  *last_decision = static_cast<int>(last_decision_);
  return 0;
}

int NetEqImpl::GetBufferedTimestamps(uint32_t* newest, uint32_t* oldest) {
  CriticalSectionScoped lock(crit_sect_.get());
  packet_buffer_->GetTimestampRange(newest, oldest);
  return 0;
}

int NetEqImpl::GetExtractedSequenceRange(int* last, int* first) {
  CriticalSectionScoped lock(crit_sect_.get());
  if (first_packet_) {
    *last = -1;
    *first = -1;
    return -1;
  }
  *last = last_extracted_sequence_number_;
  *first = first_extracted_sequence_number_;
  last_extracted_sequence_number_ = -1;
  first_extracted_sequence_number_ = -1;
  return 0;
}

int NetEqImpl::GetBufferedAhead(uint32_t* ahead) {
  CriticalSectionScoped lock(crit_sect_.get());
  if (first_packet_) return 0;
  *ahead = 0;
  uint32_t newest = 0, oldest = 0;
  if (packet_buffer_->GetTimestampRange(&newest, &oldest) == 0 &&
      IsOlderTimestamp(playout_timestamp_, newest) &&
      !(receive_mode_ == 2 && IsCngMode(last_mode_))) {
    *ahead = timestamp_scaler_->ToExternal(newest - playout_timestamp_);
  }
  return 0;
}

SyncBuffer* NetEqImpl::GetSyncBuffer() {
  CriticalSectionScoped lock(crit_sect_.get());
  return sync_buffer_.get();
}

}  // namespace TavroRTC
