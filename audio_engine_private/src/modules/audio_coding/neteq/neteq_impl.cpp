/*
 * Received payloads become packets in the packet buffer, and the objects that turn them into 10 ms
 * blocks are kept in step with the stream's rate and channels. InsertPacketInternal does the work
 * for both insert calls: it recognises repeats, restarted streams and redundancy, then feeds the
 * buffer, the statistics and the delay manager. SetSampleRateAndChannels rebuilds the signal chain
 * when a decoder's format differs. The API methods take crit_sect_ on entry, and the helpers they
 * call rely on it being held. Failures return -1 with the reason in error_code_.
 */
#include "modules/audio_coding/neteq/neteq_impl.h"

#include <algorithm>
#include <cstring>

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
#include "modules/audio_coding/neteq/neteq_impl_internal.h"
#include "modules/audio_coding/neteq/normal.h"
#include "modules/audio_coding/neteq/packet_buffer.h"
#include "modules/audio_coding/neteq/payload_splitter.h"
#include "modules/audio_coding/neteq/post_decode_vad.h"
#include "modules/audio_coding/neteq/preemptive_expand.h"
#include "modules/audio_coding/neteq/recap.h"
#include "modules/audio_coding/neteq/sync_buffer.h"
#include "modules/audio_coding/neteq/timestamp_scaler.h"
#include "system_wrappers/interface/checks.h"
#include "system_wrappers/interface/clock.h"
#include "system_wrappers/interface/critical_section_wrapper.h"
#include "system_wrappers/interface/logging.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {

namespace {

using neteq_impl_internal::AacFrameLength;
using neteq_impl_internal::IsCngMode;

const int kRecentFrames = 512;

// Compares modulo 2^32. For a = 5 and b = 10 the difference wraps to 0xFFFFFFFB, so a is older;
// for a = 10 and b = 0xFFFFFFF0 it is 26, so a is newer although its number is smaller. Equal
// values are not older.
bool IsOlderTimestamp(uint32_t a, uint32_t b) { return static_cast<uint32_t>(a - b) > 0x7FFFFFFE; }

// a != b and (a - b) mod 65536 below 0x8000.
bool IsNewerSequenceNumber(uint16_t a, uint16_t b) {
  return a != b && static_cast<uint16_t>(a - b) < 0x8000;
}

}  // namespace

// Builds the parts in order of dependence: the delay manager takes the peak detector, and the
// timestamp scaler refers to the decoder database. They are handed to NetEqImpl as raw pointers,
// which it stores in its own members; the caller receives the finished object.
NetEq* NetEq::Create(const NetEq::Config& config) {
  BufferLevelFilter* buffer_level_filter = new BufferLevelFilter;
  DecoderDatabase* decoder_database = new DecoderDatabase(config.context);
  DelayPeakDetector* delay_peak_detector = new DelayPeakDetector;
  // The constructor falls back in the same way, so the delay manager and NetEqImpl read the same
  // clock.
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

// With create_components false the sync buffer, Expand and decision logic stay unset, and methods
// that use them must wait until SetSampleRateAndChannels has run.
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
  // An unsupported rate is replaced here because SetSampleRateAndChannels would stop on it.
  if (fs != 8000 && fs != 16000 && fs != 32000 && fs != 48000) {
    TAVRO_LOG(LS_ERROR) << "Sample rate " << fs << " Hz not supported. "
                        << "Changing to 8000 Hz.";
    fs = 8000;
  }
  fs_hz_ = fs;
  fs_mult_ = fs / 8000;
  // One output block is 10 ms, 480 samples at 48 kHz; a frame is taken as 20 ms until something
  // else sets it.
  output_size_samples_ = 80 * fs_mult_;
  decoder_frame_length_ = transport_packet_samples_ = 160 * fs_mult_;
  rtcp_.Init(0);
  // Starts in mono; the first packet whose decoder has another rate or channel count triggers a
  // rebuild.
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
  // Merge and Normal were both given a pointer to expand_, so they have to go before it.
  merge_.reset();
  normal_.reset();
  expand_.reset();
  recap_.reset();
  decision_logic_.reset();
}

// Replaces whatever depends on the rate or channel count, and with the old sync buffer goes the
// audio it still held. The decision logic is kept and merely told the new format. The construction
// order below follows the pointers the objects take from one another.
void NetEqImpl::SetSampleRateAndChannels(int fs_hz, size_t channels) {
  TAVRO_CHECK(fs_hz == 8000 || fs_hz == 16000 || fs_hz == 32000 || fs_hz == 48000);
  TAVRO_CHECK_GT(channels, 0u);
  fs_hz_ = fs_hz;
  last_mode_ = kModeNormal;
  fs_mult_ = fs_hz / 8000;
  decoder_frame_length_ = 160 * fs_mult_;
  output_size_samples_ = 80 * fs_mult_;

  mute_factor_array_.reset(new int16_t[channels]);
  // 16384 is 1.0 in Q14: a fresh chain starts unmuted.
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

  // Expand is given the background noise, the sync buffer and the random vector, so these must be
  // in place; the objects created after this call need expand_.
  UpdatePlcComponents(fs_hz, channels);
  // Steps the read position back by the overlap, so the new buffer already offers the unplayed
  // samples that overlapping operations work on.
  sync_buffer_->set_next_index(sync_buffer_->next_index() - expand_->overlap_length());

  normal_.reset(new Normal(fs_hz, decoder_database_.get(), *background_noise_, expand_.get()));
  accelerate_.reset(accelerate_factory_->Create(fs_hz, channels, *background_noise_));
  preemptive_expand_.reset(preemptive_expand_factory_->Create(
      fs_hz, channels, *background_noise_, static_cast<int>(expand_->overlap_length())));
  comfort_noise_.reset(new ComfortNoise(fs_hz, decoder_database_.get(), sync_buffer_.get()));

  // These buffers grow but do not shrink: a change from stereo to mono keeps the larger ones.
  if (decoded_buffer_length_ < kMaxFrameSize * channels) {
    decoded_buffer_length_ = kMaxFrameSize * channels;
    decoded_buffer_.reset(new int16_t[decoded_buffer_length_]);
    scratch_buffer_.reset(new int16_t[decoded_buffer_length_]);
    plc_buffer_.reset(new int16_t[decoded_buffer_length_ + 4]);
  }

  // Created on the first call only, so a playout mode chosen later survives a change of format.
  if (!decision_logic_) CreateDecisionLogic(kPlayoutOn);
  decision_logic_->SetSampleRate(fs_hz_, output_size_samples_);

  stats_.SetSlotSamples(output_size_samples_);
  if (recap_enabled_ && recap_) recap_->SetSampleRateAndChannels(fs_hz_, channels);
}

// Merge holds a raw pointer to Expand and is dropped before Expand is replaced. Normal holds one
// too; SetSampleRateAndChannels has already removed it and builds it again afterwards.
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
  // The rate comes from the codec, not from the decoder object that is passed in.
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
  // Recap hears of the removal first, whether or not the database then finds the type.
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
    CountRefusedPacket(r);
    error_code_ = r;
    return -1;
  }
  const uint32_t ts = rtp_header.header.timestamp;
  if (IsOlderTimestamp(ts, sync_buffer_->end_timestamp()) || IsOlderTimestamp(ts, playout_timestamp_)) return 1;
  return 0;
}

int NetEqImpl::InsertSyncPacket(const TavroRtcRTPHeader& rtp_header,
                                uint32_t receive_timestamp) {
  // The four bytes stand in for audio, because the shared insert code refuses a null payload and
  // treats an empty one as silence. The sync flag is what marks the packet.
  CriticalSectionScoped lock(crit_sect_.get());
  static const uint8_t kSyncPayload[] = {'s', 'y', 'n', 'c'};
  const int r = InsertPacketInternal(rtp_header, kSyncPayload, sizeof(kSyncPayload),
                                     receive_timestamp, true, false);
  if (r != 0) {
    CountRefusedPacket(r);
    error_code_ = r;
    return -1;
  }
  return 0;
}

int NetEqImpl::InsertPacketInternal(const TavroRtcRTPHeader& rtp_header, const uint8_t* payload,
                                    int length, uint32_t receive_timestamp, bool is_sync_packet,
                                    bool transport_flag) {
  // An empty payload is accepted as long as the pointer is set; it is given a meaning further
  // down. From the moment the packet joins packet_list, each error exit has to delete the list,
  // since the packets belong to this method until the buffer takes them.
  if (!payload || length < 0) {
    TAVRO_LOG(LS_ERROR) << "InsertPacketInternal" << ": " << "payload == NULL";
    return 8;
  }
  const RTPHeader& in = rtp_header.header;
  const uint8_t raw_pt = in.payloadType;
  // The top bit marks an lbr packet and the lower seven are the type: 0xE3 is lbr with type 99.
  const uint8_t pt = raw_pt & 0x7F;
  if (is_sync_packet) {
    if (decoder_database_->IsDtmf(pt) || decoder_database_->IsRed(pt) ||
        decoder_database_->IsComfortNoise(pt)) {
      if (RefusalDetailDue()) {
        TAVRO_LOG(LS_ERROR) << "InsertPacketInternal" << ": "
                            << "Sync-packet with an unacceptable payload type "
                            << static_cast<char>(pt);
      }
      return 24;
    }
    // A sync packet carries nothing to start from, so it can only continue a running stream with
    // the same type and SSRC.
    if (first_packet_ || pt != current_rtp_payload_type_ || in.ssrc != ssrc_) {
      if (RefusalDetailDue()) {
        TAVRO_LOG(LS_ERROR) << "InsertPacketInternal" << ": "
                            << "Changing codec, SSRC or first packet with sync-packet.";
      }
      return 24;
    }
  }
  // Numbers frames by time, since several may share one RTP sequence number. With 960 samples per
  // frame, timestamp 96000 is frame 100. The RTCP statistics and the delay manager receive this
  // number in place of the sender's.
  const uint32_t frame_index = in.timestamp / static_cast<uint32_t>(decoder_frame_length_);
  const bool lbr = (raw_pt & 0x80) != 0;
  const int T = frames_per_transport_packet_;
  // An lbr packet cannot start a stream; until one runs it is accepted and dropped.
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

  // Sequence, duplicate and lateness accounting covers the main stream; lbr packets would
  // otherwise look like repeats of it.
  if (!lbr) {
    bool repeated = false;
    const uint16_t seq = in.sequenceNumber;
    // A new stream's first sequence number is the counter's new reference.
    if (first_packet_ || in.ssrc != ssrc_ || went_back) any_sequence_number_ = false;
    // Wrap-aware: after 65535 comes 0, and the frames under it are counted as any others.
    if (!any_sequence_number_ || seq == last_sequence_number_ ||
        IsNewerSequenceNumber(seq, last_sequence_number_)) {
      // Counts further packets under one sequence number. If the count reached T, the next number
      // starts at -T and its first T packets are flagged as repeated. For T = 1 the numbers 10,
      // 10, 11, 11 give counts 0, 1, -1, 0, so the first packet of 11 is flagged. A sequence
      // number older than the last leaves the count alone.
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
    // The table is indexed by frame number modulo 512 but compares the full timestamp, so frames 5
    // and 517 share a slot without being confused. The newer one overwrites the older. The first
    // packet of a stream is exempt, since the slot may hold an entry from before.
    const int slot = static_cast<int>(frame_index % kRecentFrames);
    if (recent_frame_filled_[slot] && recent_frame_timestamps_[slot] == in.timestamp &&
        !first_packet_) {
      stats_.RecordDuplicate(is_cng || repeated);
      // A duplicate has been counted and is reported as accepted, but it does not reach the
      // buffer.
      return 0;
    }
    recent_frame_timestamps_[slot] = in.timestamp;
    recent_frame_filled_[slot] = true;
    stats_.RecordNewPacket(late);
  }

  // More packets under one number than configured switch the receiver to mode 2, and this method
  // does not leave that mode again. In other modes a packet that gets here turns the local comfort
  // noise off, so EnableCng(true) lasts until the next such packet.
  if (same_sequence_count_ >= T) {
    receive_mode_ = 2;
    decision_logic_->timestamp_mode_ = 2;
  } else if (receive_mode_ != 2) {
    local_cng_->SetEnabled(false);
  }

  Packet* packet = new Packet;
  // Only what the buffer orders and plays by; the sender's other header fields stay zero.
  packet->header.payloadType = pt;
  packet->header.sequenceNumber = in.sequenceNumber;
  packet->header.timestamp = in.timestamp;
  packet->header.ssrc = in.ssrc;
  packet->primary = true;
  packet->sync_packet = is_sync_packet;
  packet->transport_flag = transport_flag;
  // Outside AAC an empty payload means silence and is relabelled as comfort noise: type 13 at 8
  // kHz, 98 at 16 kHz and 99 above. One byte is still allocated, which keeps the payload pointer
  // non-null at length 0.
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
  // Copied after the relabelling, so the steps below see the comfort noise type and not the
  // sender's.
  RTPHeader main_header = packet->header;

  // lbr packets wait in a store of their own and skip the packet buffer, the RTCP statistics and
  // the delay estimate.
  if (lbr) {
    lbr_stream_->InsertPacketList(&packet_list);
    PacketBuffer::DeleteAllPackets(&packet_list);  // whatever the store did not take
    return 0;
  }

  bool check_rate = false;
  // Old audio and scaling state must not mix with the new timeline, so buffers and references
  // restart together. new_codec_ keeps the delay manager from measuring an interval across the
  // break.
  if (in.ssrc != ssrc_ || first_packet_ || went_back) {
    newest_timestamp_ = in.timestamp;
    jump_run_packets_ = 0;
    rtcp_.Init(static_cast<uint16_t>(frame_index));
    first_packet_ = false;
    packet_buffer_->Flush();
    dtmf_buffer_->Flush();
    lbr_stream_->Flush();
    ssrc_ = in.ssrc;
    // Uses the previous timestamp_ and therefore has to precede its update. From 1000 to 5000 the
    // end moves forward by 4000; from 5000 to 1000 the unsigned addition moves it back by 4000.
    sync_buffer_->IncreaseEndTimestamp(in.timestamp - timestamp_);
    timestamp_ = in.timestamp;
    new_codec_ = true;
    current_rtp_payload_type_ = main_header.payloadType;
    timestamp_scaler_->Reset();
    playout_timestamp_ = next_playout_timestamp_ = timestamp_;
    check_rate = true;
  }

  // Sync packets were not received from the network, so they stay out of the RTCP report.
  if (!is_sync_packet) {
    rtcp_.Update(static_cast<uint16_t>(frame_index), in.timestamp, receive_timestamp);
  }

  // Split before the type check, because the blocks inside carry their own types. The front block
  // then speaks for the whole packet. If CheckRedPayloads leaves nothing, the packet counts as
  // accepted.
  if (decoder_database_->IsRed(main_header.payloadType)) {
    if (payload_splitter_->SplitRed(&packet_list) != PayloadSplitter::kOK) {
      if (RefusalDetailDue()) {
        TAVRO_LOG(LS_WARNING) << "SplitRed" << " failed" << ": " << "packet_list.size()" << "="
                              << packet_list.size();
      }
      PacketBuffer::DeleteAllPackets(&packet_list);
      return 22;
    }
    payload_splitter_->CheckRedPayloads(&packet_list, *decoder_database_);
    if (packet_list.empty()) return 0;
    main_header = packet_list.front()->header;
  }

  // Comes before scaling and splitting, which look the types up in the database.
  if (decoder_database_->CheckPayloadTypes(packet_list) == DecoderDatabase::kDecoderNotFound) {
    if (RefusalDetailDue()) {
      Trace::Add(kTraceError, kTraceAudioCoding, -1, "CheckPayloadTypes error, DecoderNotFound");
    }
    PacketBuffer::DeleteAllPackets(&packet_list);
    return 3;
  }

  // Needs the scaler reset for a new stream above. From here on the packets carry NetEq's internal
  // timestamps, and tone events inherit them.
  timestamp_scaler_->ToInternal(&packet_list);

  // Tone events move to their own buffer and their packets are deleted here, so the splitters and
  // the packet buffer see no DTMF. One bad event discards the remaining list, while events already
  // inserted stay.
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
      if (RefusalDetailDue()) {
        TAVRO_LOG(LS_WARNING) << "ParseEvent" << " failed" << ": " << "ret" << "=" << r << ", "
                              << "current_packet->payload_length" << "=" << p->payload_length;
      }
      PacketBuffer::DeleteAllPackets(&packet_list);
      return 16;
    }
    if (dtmf_buffer_->InsertEvent(event) != DtmfBuffer::kOK) {
      if (RefusalDetailDue()) TAVRO_LOG(LS_WARNING) << "InsertEvent" << " failed";
      PacketBuffer::DeleteAllPackets(&packet_list);
      return 17;
    }
    delete p;
    it = packet_list.erase(it);
  }

  int r = payload_splitter_->SplitFec(&packet_list, decoder_database_.get());
  if (r != PayloadSplitter::kOK) {
    if (RefusalDetailDue()) {
      TAVRO_LOG(LS_WARNING) << "SplitFec" << " failed" << ": " << "packet_list.size()" << "="
                            << packet_list.size();
    }
    PacketBuffer::DeleteAllPackets(&packet_list);
    return r == PayloadSplitter::kUnknownPayloadType ? 3 : 1;
  }
  r = payload_splitter_->SplitAudio(&packet_list, *decoder_database_);
  if (r != PayloadSplitter::kOK) {
    if (RefusalDetailDue()) {
      TAVRO_LOG(LS_WARNING) << "SplitAudio" << " failed" << ": " << "packet_list.size()" << "="
                            << packet_list.size();
    }
    PacketBuffer::DeleteAllPackets(&packet_list);
    if (r == PayloadSplitter::kUnknownPayloadType) return 3;
    return r == PayloadSplitter::kFrameSplitError ? 21 : 1;
  }

  // The decoder sees the packet before InsertPacketList takes the list over. It gets the frame
  // number derived from time, like the statistics, but calculated from the internal timestamp.
  if (!packet_list.empty() && !packet_list.front()->sync_packet) {
    Packet* first = packet_list.front();
    if (AudioDecoder* decoder = decoder_database_->GetDecoder(main_header.payloadType)) {
      decoder->IncomingPacket(
          first->payload, static_cast<size_t>(first->payload_length),
          static_cast<uint16_t>(first->header.timestamp / static_cast<uint32_t>(decoder_frame_length_)),
          first->header.timestamp, receive_timestamp);
    }
  }

  // The difference in packet count after the insertion tells how many frames this packet brought.
  const int n_before = packet_buffer_->NumPacketsInBuffer();
  r = packet_buffer_->InsertPacketList(&packet_list, *decoder_database_,
                                       &current_rtp_payload_type_,
                                       &current_cng_rtp_payload_type_);
  // A flush is not a failure: processing goes on. The lbr packets belong to the discarded span and
  // go too, and the format is checked again because the next packet to play may be of another
  // type.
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
  // A new stream takes its first packet's type before the type is checked, and the local side
  // may remove the current type: either leaves a type nothing decodes. It is forgotten, so the
  // next speech packet sets it again.
  if (current_rtp_payload_type_ != 0xFF &&
      decoder_database_->GetDecoderInfo(current_rtp_payload_type_) == nullptr) {
    if (forgotten_payload_types_.Count(clock_->NowMs())) {
      TAVRO_LOG(LS_WARNING) << "InsertPacketInternal" << ": " << "current payload type "
                            << static_cast<int>(current_rtp_payload_type_)
                            << " is not registered, forgotten; "
                            << forgotten_payload_types_.SinceLastLine()
                            << " since the last line, " << forgotten_payload_types_.Total()
                            << " in all";
    }
    current_rtp_payload_type_ = 0xFF;
  }

  // The format follows the packet that will play next, not necessarily the one just inserted.
  // Comfort noise and tones do not decide it.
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

  // Converted at the rate in force after a possible rebuild: 960 samples at 48 kHz are 20 ms.
  delay_manager_->SetPacketDurationFloor(transport_packet_samples_ * 1000 / fs_hz_);

  // Recap gets the packet as it arrived, before splitting and scaling, and only once the main path
  // has accepted it.
  if (recap_enabled_ && recap_) {
    recap_->InsertPacket(rtp_header, payload, length, receive_timestamp);
  }

  // The type is reported before last_pack_cng_or_dtmf() is read below, since that state follows
  // the decoder type.
  if (const DecoderDatabase::DecoderInfo* info =
          decoder_database_->GetDecoderInfo(main_header.payloadType)) {
    delay_manager_->LastDecoderType(info->codec_type);
  }

  // In mode 2 without comfort noise, surplus copies of a sequence number would distort the
  // measured intervals, so they do not update the delay manager.
  const bool skip = receive_mode_ == 2 && current_cng_rtp_payload_type_ == 0xFF &&
                    (same_sequence_count_ < 0 || same_sequence_count_ >= T);
  if (delay_manager_->last_pack_cng_or_dtmf() == 0 && !skip) {
    // Two added frames of 960 samples at 48 kHz give 1920, or 40 ms. Duplicates in the buffer or a
    // flush can make the result zero or negative, and then the last known length stays.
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

// Tells a restarted timeline from stragglers. A packet counts when it lies further behind playout
// than the horizon and is also older than the newest timestamp. The answer is true once enough of
// these have followed one another for long enough. The method changes the run state, so it is
// called once per packet; the new-stream branch of the caller clears the run afterwards.
bool NetEqImpl::TimestampsWentBack(uint32_t ts) {
  const uint32_t playout = timestamp_scaler_->ToExternal(playout_timestamp_);
  // The horizon in RTP units: a second at NetEq's rate, through the stream's timestamp scale.
  const uint32_t horizon = timestamp_scaler_->ToExternal(
                               playout_timestamp_ + static_cast<uint32_t>(fs_hz_) * kJumpHorizonMs / 1000) -
                           playout;
  const bool behind =
      IsOlderTimestamp(ts, playout - horizon) && IsOlderTimestamp(ts, newest_timestamp_);
  // One packet on the regular timeline ends the run, so late arrivals scattered among normal ones
  // do not add up. The newest timestamp only moves forward here.
  if (!behind) {
    jump_run_packets_ = 0;
    if (IsOlderTimestamp(newest_timestamp_, ts)) newest_timestamp_ = ts;
    return false;
  }
  const int64_t now_ms = clock_->NowMs();
  // Within a run, timestamps must rise by no more than the horizon. A repeated packet does not
  // rise and starts the run again at 1.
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

// One limiter serves the detail lines of the different refusal reasons, so a burst of one kind can
// hold back the text of another. CountRefusedPacket still counts them.
bool NetEqImpl::RefusalDetailDue() { return refusal_detail_lines_.Due(clock_->NowMs()); }

// Counts the refusal even when no line is due; a later line reports how many were left out.
void NetEqImpl::CountRefusedPacket(int error) {
  if (!refused_packets_.Count(clock_->NowMs())) return;
  TAVRO_LOG(LS_WARNING) << "InsertPacketInternal" << " failed" << ": " << "error" << "=" << error
                        << "; " << refused_packets_.SinceLastLine()
                        << " refused since the last line, " << refused_packets_.Total()
                        << " in all";
}

bool NetEqImpl::IsAacPayloadType(uint8_t pt) const { return AacFrameLength(pt) > 0; }

// The flags are what empties the table, since a timestamp of 0 is a valid value and cannot mark a
// free slot.
void NetEqImpl::ForgetRecentFrames() {
  std::memset(recent_frame_timestamps_.get(), 0, kRecentFrames * sizeof(uint32_t));
  std::memset(recent_frame_filled_.get(), 0, kRecentFrames * sizeof(bool));
}

// Without a ring, as after FlushBuffers, the count is 0.
size_t NetEqImpl::aac_ring_samples() const {
  return aac_ring_buffer_ ? aac_ring_buffer_->size() : 0;
}

// ------------------------------------------------------------------------------------------
// Output cycle

int NetEqImpl::GetAudio(size_t max_length, int16_t* output, int* samples_per_channel,
                        int* num_channels, NetEqOutputType* type, int& transport_flag_change) {
  // The type is written on success only, and a null pointer means the caller does not want it. On
  // failure the reason is kept for LastError.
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

NetEqOutputType NetEqImpl::LastOutputType() {
  // The order of the tests decides. Comfort noise comes first; concealment counts as faded when
  // channel 0 has reached a mute factor of 0. The voice detector is consulted up to 16 kHz only,
  // so at higher rates the remaining modes report speech.
  if (IsCngMode(last_mode_)) return kOutputComfortNoise;
  if (last_mode_ == kModeExpand) {
    return expand_->MuteFactor(0) == 0 ? kOutputConcealmentFaded : kOutputConcealment;
  }
  if (fs_hz_ <= 16000 && vad_->running() && !vad_->active_speech()) return kOutputPassive;
  return kOutputSpeech;
}

// ------------------------------------------------------------------------------------------
// Control, statistics and extensions

bool NetEqImpl::SetMinimumDelay(int delay_ms) {
  CriticalSectionScoped lock(crit_sect_.get());
  // The unsigned comparison checks both ends at once: -1 becomes 4294967295 and is refused like a
  // value above the limit.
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
  // Routing 3 turns the fade on and any other value turns it off; no value is refused.
  local_cng_->SetFade(routing == 3);
  return true;
}

// The collection's class lives in the chat engine, above this library; only its plain members
// are read here, so the dynamic-type check (which needs the class's type information linked in)
// is left out of this one reader.
__attribute__((no_sanitize("vptr"))) bool NetEqImpl::JitterFloorActive() const {
  // Without a context or parameters the jitter floor stays off.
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

// Smooths the reported jitter and turns it into an external minimum delay. A flagged call starts a
// hold during which rises are followed faster, and for a live audience a slowly decaying floor is
// applied as well. The result goes to the delay manager, whose answer is returned.
bool NetEqImpl::SetExternalJitterInfo(int jitter_ms, bool flag) {
  CriticalSectionScoped lock(crit_sect_.get());
  // A flagged call sets the hold to 4. The next four unflagged calls bring it to 0 and still count
  // as held; the fifth makes it -1 and ends the hold.
  if (flag) {
    external_jitter_hold_ = 4;
  } else if (external_jitter_hold_ >= 0) {
    external_jitter_hold_ -= 1;
  }
  // A negative value changes nothing but the hold.
  if (jitter_ms < 0) return false;
  int j = std::max(jitter_ms, 100);
  float f = static_cast<float>(filtered_external_jitter_ms_);
  const int c = clamped_external_jitter_ms_;
  // Outside the hold a value may exceed the last clamped one by 800 and enters with a weight of
  // 0.2. From 200, a report of 3000 is cut to 1000 and the filter goes to about 360.
  if (external_jitter_hold_ < 0) {
    j = std::min(j, c + 800);
    filtered_external_jitter_ms_ = static_cast<int>(0.8f * f + 0.2f * static_cast<float>(j));
  } else {
    // In the hold the step is 1600 and rises count half: from 200, a report of 3000 becomes 1800
    // and the filter about 1000. Falls weigh 0.08, so a report of 200 then lowers it only to about
    // 936.
    j = std::min(j, c + 1600);
    if (f < static_cast<float>(j)) {
      filtered_external_jitter_ms_ = static_cast<int>(0.5f * static_cast<float>(j) + 0.5f * f);
    } else {
      filtered_external_jitter_ms_ = static_cast<int>(0.08f * static_cast<float>(j) + 0.92f * f);
    }
  }
  // Storing the clamped value lets the limit climb with each call, so a lasting jump is reached in
  // steps.
  clamped_external_jitter_ms_ = j;
  int v = std::max(filtered_external_jitter_ms_, 100);

  if (external_jitter_hold_ >= 0 && JitterFloorActive()) {
    const int m = delay_manager_->minimum_delay_ms();
    const int64_t now = clock_->NowMs();
    int F = std::max(jitter_floor_ms_, m);
    // Jitter that comes within 400 ms of the floor, and is not below the minimum delay, shows that
    // the floor is still needed and restarts the full 80 s wait.
    if (jitter_ms >= std::max(F - 400, m)) {
      jitter_floor_time_ms_ = now;
      jitter_floor_timeout_ms_ = 80000;
    }
    // After a quiet wait the floor drops by 300 ms and the next wait is shorter. From 3000 it goes
    // to 2700 and the wait from 80 to 60 s. Above 2299 the wait shrinks towards 12 s, otherwise
    // towards 20 s.
    if (jitter_floor_time_ms_ > 0 && now - jitter_floor_time_ms_ > jitter_floor_timeout_ms_) {
      jitter_floor_time_ms_ = now;
      F = std::max(m, F - 300);
      jitter_floor_timeout_ms_ = F > 2299 ? std::max(jitter_floor_timeout_ms_ - 20000, 12000)
                                          : std::max(jitter_floor_timeout_ms_ - 10000, 20000);
    } else if (jitter_ms >= F) {
      // Raises the floor past the jitter by 200 ms, or by 300 ms below the 2 s range, and by at
      // most 600 at a time. From 1000 with jitter 1100, d is 1300 and the floor becomes 1400. From
      // 1900 with jitter 2000, d is 2200 and is taken as it is. The caps are 2000 and 3200.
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
  // Asking for the current mode does nothing, because a new decision logic object would lose the
  // state of the old one.
  if (!decision_logic_ || decision_logic_->playout_mode != mode) CreateDecisionLogic(mode);
}

NetEqPlayoutMode NetEqImpl::PlayoutMode() const {
  CriticalSectionScoped lock(crit_sect_.get());
  return decision_logic_->playout_mode;
}

int NetEqImpl::SetReceiveMode(int mode) {
  CriticalSectionScoped lock(crit_sect_.get());
  receive_mode_ = mode;
  // Any mode other than 2 gives timestamp mode 0, although receive_mode_ keeps the value as
  // passed.
  decision_logic_->timestamp_mode_ = mode == 2 ? 2 : 0;
  return 0;
}

bool NetEqImpl::SetPacketInfo(int packet_samples, int frames_per_packet, int copies) {
  CriticalSectionScoped lock(crit_sect_.get());
  // Refused before anything is stored, so a bad call leaves the former layout in force.
  if (packet_samples < 1) return false;
  transport_packet_samples_ = packet_samples;
  frames_per_transport_packet_ = frames_per_packet;
  copies_per_packet_ = copies;
  // The count is compared with the number of frames per packet, so it starts afresh when that
  // number changes.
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
  // The buffered audio is what waits undecoded plus what is decoded but unplayed. For example,
  // 2880 samples in packets and 480 in the sync buffer make 3360, or 70 ms at 48 kHz.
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
  // Passing true leaves the interval counters as they are; GetRtcpStatistics passes false, so its
  // next report covers a new interval.
  if (report) rtcp_.GetStatistics(true, report);
}

bool NetEqImpl::GetPlayoutTimestamp(uint32_t* timestamp) {
  CriticalSectionScoped lock(crit_sect_.get());
  // Before the first packet there is no playout point to convert to RTP units.
  if (first_packet_ || !timestamp) return false;
  *timestamp = timestamp_scaler_->ToExternal(playout_timestamp_);
  return true;
}

int NetEqImpl::LastError() {
  CriticalSectionScoped lock(crit_sect_.get());
  // The methods of this file write the code when they fail and do not clear it on success, so it
  // describes the last failure, not the last call.
  return error_code_;
}

int NetEqImpl::LastDecoderError() {
  CriticalSectionScoped lock(crit_sect_.get());
  return decoder_error_code_;
}

// Empties the buffers and arranges for the next packet to start a stream. The remembered frames
// have to go too, or packets sent again after the flush would be dropped as duplicates.
void NetEqImpl::FlushBuffers() {
  CriticalSectionScoped lock(crit_sect_.get());
  packet_buffer_->Flush();
  sync_buffer_->Flush();
  // As after a rebuild, the overlap samples are kept available ahead of the read position.
  sync_buffer_->set_next_index(sync_buffer_->next_index() - expand_->overlap_length());
  first_packet_ = true;
  new_codec_ = false;
  // The next packet moves the sync buffer's end by its timestamp minus timestamp_. Making the two
  // equal here lets that end land exactly on the packet's timestamp.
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
  // The number is held in a type wider than 16 bits so that -1 can mean that nothing has been
  // decoded.
  if (decoded_rtp_sequence_number_ < 0) return -1;
  *sequence_number = static_cast<uint16_t>(decoded_rtp_sequence_number_);
  *timestamp = decoded_rtp_timestamp_;
  return 0;
}

int NetEqImpl::EnableRecap() {
  CriticalSectionScoped lock(crit_sect_.get());
  // A second call keeps the running recap. After DisableRecap the old object still exists but is
  // unused, and enabling again replaces it with a new one, so its recording does not carry over.
  if (recap_enabled_) return 0;
  recap_.reset(new Recap(context_, fs_hz_, recap_max_packets_, recap_seconds_,
                         *decoder_database_));
  recap_->SetSampleRateAndChannels(fs_hz_, sync_buffer_->Channels());
  recap_enabled_ = true;
  return 0;
}

int NetEqImpl::DisableRecap() {
  CriticalSectionScoped lock(crit_sect_.get());
  // Clearing the flag is enough: the insert path, registration and the playing calls test it
  // together with recap_.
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
  // Without a running stream both ends are -1 and so is the result.
  if (first_packet_) {
    *last = -1;
    *first = -1;
    return -1;
  }
  *last = last_extracted_sequence_number_;
  *first = first_extracted_sequence_number_;
  // Reading clears the range, so each call reports what was extracted since the one before; -1
  // then means nothing was.
  last_extracted_sequence_number_ = -1;
  first_extracted_sequence_number_ = -1;
  return 0;
}

int NetEqImpl::GetBufferedAhead(uint32_t* ahead) {
  CriticalSectionScoped lock(crit_sect_.get());
  if (first_packet_) return 0;
  *ahead = 0;
  uint32_t newest = 0, oldest = 0;
  // The newest packet must lie beyond the playout point, or the unsigned difference would wrap to
  // a huge value. In mode 2 during comfort noise the result stays 0. For G.722, 1920 internal
  // samples ahead are 960 RTP units.
  if (packet_buffer_->GetTimestampRange(&newest, &oldest) == 0 &&
      IsOlderTimestamp(playout_timestamp_, newest) &&
      !(receive_mode_ == 2 && IsCngMode(last_mode_))) {
    // Both ends go to RTP units: the scaler maps timestamps, not spans, so a scaled codec
    // (G.722, 48 kHz comfort noise) needs the difference of the two mapped ends.
    *ahead = timestamp_scaler_->ToExternal(newest) -
             timestamp_scaler_->ToExternal(playout_timestamp_);
  }
  return 0;
}

// The lock covers the reading of the pointer, not its use. A change of rate or channel count
// replaces the buffer, and a pointer obtained earlier is then no longer valid.
SyncBuffer* NetEqImpl::GetSyncBuffer() {
  CriticalSectionScoped lock(crit_sect_.get());
  return sync_buffer_.get();
}

}  // namespace TavroRTC
