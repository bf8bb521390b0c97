/*
 * Carries received RTP packets to a 10 ms playout frame: each packet is matched to a registered
 * decoder and put into NetEq, and audio is pulled from NetEq, widened or resampled where needed,
 * and labelled. The decoder table links payload types to codec ids, and the last audio decoder
 * seen steers the comfort-noise, NACK and silence decisions. One lock guards that state, but is
 * not held while NetEq inserts a packet or produces audio. With an initial delay set, sync packets
 * are added to the stream and playout gives silence while buffering lasts. A codec must be added
 * before its packets are accepted.
 */
#include "modules/audio_coding/main/acm2/acm_receiver.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "system_wrappers/interface/checks.h"
#include "system_wrappers/interface/clock.h"
#include "system_wrappers/interface/critical_section_wrapper.h"
#include "system_wrappers/interface/logging.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {
namespace acm2 {

namespace {

// A payload type written as the one raw byte it is, the way the receiver's log lines show it.
char RawByte(uint8_t value) { return static_cast<char>(value); }

// Separates comfort-noise rows from audio rows, so that PrepareInsert does not take a noise packet
// for a change of audio codec.
bool IsCng(int codec_id) {
  return codec_id == ACMCodecDB::kCNNB || codec_id == ACMCodecDB::kCNWB ||
         codec_id == ACMCodecDB::kCNSWB;
}

const char kGetAudioFailed[] = "\"AcmReceiver::GetAudio\" failed";

}  // namespace

// Translates NetEq's output type into the frame's labels. Plain concealment sets no activity, so
// the caller must first store the previous frame's value: a loss in the middle of speech then
// stays active, one during silence stays passive.
void SetAudioFrameActivityAndType(bool /*vad_enabled*/, NetEqOutputType type,
                                  AudioFrame* frame) {
  switch (type) {
    case kOutputSpeech:
      frame->speech_type_ = AudioFrame::kNormalSpeech;
      frame->vad_activity_ = AudioFrame::kVadActive;
      break;
    case kOutputConcealment:
      frame->speech_type_ = AudioFrame::kPLC;
      break;
    case kOutputComfortNoise:
      frame->speech_type_ = AudioFrame::kCNG;
      frame->vad_activity_ = AudioFrame::kVadPassive;
      break;
    case kOutputConcealmentFaded:
      frame->speech_type_ = AudioFrame::kPLCCNG;
      frame->vad_activity_ = AudioFrame::kVadPassive;
      break;
    case kOutputPassive:
      frame->speech_type_ = AudioFrame::kNormalSpeech;
      frame->vad_activity_ = AudioFrame::kVadPassive;
      break;
    default:
      TAVRO_CHECK(false);
  }
}

// A last decoder of -1 means no audio packet has been seen yet. The previous activity starts as
// passive, so concealment before any speech is reported as passive.
AcmReceiver::AcmReceiver(const AudioCodingModule::Config& config)
    : crit_sect_(CriticalSectionWrapper::Create()),
      id_(config.id),
      last_audio_decoder_(-1),
      previous_audio_activity_(AudioFrame::kVadPassive),
      current_sample_rate_hz_(config.neteq_config.sample_rate_hz),
      bwe_enabled_(false),
      audio_buffer_(),
      nack_enabled_(false),
      neteq_(NetEq::Create(config.neteq_config)),
      vad_enabled_(true),
      clock_(config.clock),
      av_sync_(false),
      initial_delay_packet_seen_(false) {
  TAVRO_CHECK(clock_);
  // Puts NetEq in step with vad_enabled_, which starts as true.
  neteq_->EnableVad(true);
}

AcmReceiver::~AcmReceiver() {
  // NetEq and the delay and NACK state go first; the extender, the resampler and the lock
  // follow as members.
  neteq_.reset();
  missing_packets_sync_stream_.reset();
  late_packets_sync_stream_.reset();
  initial_delay_manager_.reset();
  nack_.reset();
}

int AcmReceiver::LogId() const { return id_; }

uint32_t AcmReceiver::NowInTimestamp(int decoder_sampling_rate) const {
  // Keeping 26 bits of milliseconds makes the product fit 32 bits up to 48000 Hz: 67108863 * 48 is
  // 3221225424. The rate is divided by 1000 first, so the result is exact for whole multiples of
  // 1000 Hz; 1000 ms at 16000 Hz gives 16000.
  const uint32_t now_ms = static_cast<uint32_t>(clock_->NowMs() & 0x03FFFFFF);
  return now_ms * static_cast<uint32_t>(decoder_sampling_rate / 1000);
}

// Works in two stages: PrepareInsert decides and updates the shared state under the lock, then
// NetEq is fed from local copies without it. Returns -1 for a refused packet, 0 for one dropped on
// purpose, and otherwise NetEq's own non-negative result.
int AcmReceiver::InsertPacket(const TavroRtcRTPHeader& rtp_header, const uint8_t* payload,
                              int length, bool transport_flag) {
  const RTPHeader* header = &rtp_header.header;
  uint32_t receive_timestamp = 0;
  bool insert_sync_packets = false;
  InitialDelayManager::SyncStream missing_packets;
  RefusalLine refusal;
  const int go_on = PrepareInsert(rtp_header, payload, length, &receive_timestamp,
                                  &insert_sync_packets, &missing_packets, &refusal);
  if (go_on <= 0) {
    // Written with crit_sect_ released: the playout thread takes it.
    if (refusal.counter != nullptr) {
      // The counter's address only tells which kind of refusal this was. The numbers printed are
      // copies made under the lock, so the counter itself is not read here.
      if (refusal.counter == &empty_red_packets_) {
        TAVRO_LOG(LS_ERROR) << "InsertPacket" << ": " << "RED packet without a payload" << "; "
                            << refusal.since_last_line << " since the last line, "
                            << refusal.total << " in all";
      } else {
        TAVRO_LOG(LS_ERROR) << "InsertPacket" << ": " << "Payload-type "
                            << static_cast<int>(refusal.payload_type) << " is not registered. "
                            << refusal.since_last_line << " since the last line, "
                            << refusal.total << " in all";
      }
    }
    // Zero is the quiet drop of comfort noise in a stereo stream; it leaves no log line because no
    // refusal was counted.
    return go_on;
  }

  // Sync packets go in ahead of the packet whose arrival called for them.
  if (insert_sync_packets) InsertStreamOfSyncPackets(&missing_packets);

  // NetEq gets the header unchanged, so a RED packet still carries the RED payload type here; the
  // primary block's type was used only to choose the codec.
  const int result =
      neteq_->InsertPacket(rtp_header, payload, length, receive_timestamp, transport_flag);
  if (result < 0) {
    // NetEq writes its own line per burst; this one too is counted and written once per burst.
    RefusalLine line;
    {
      // The lock is taken again just to count, and is released before the line is written.
      CriticalSectionScoped lock(crit_sect_.get());
      line = CountRefusal(&neteq_refusals_, header->payloadType);
    }
    if (line.counter != nullptr) {
      TAVRO_LOG(LS_ERROR) << "\"AcmReceiver::InsertPacket\" failed: "
                          << "header->payloadType=" << RawByte(header->payloadType)
                          << " Failed to insert packet" << "; " << line.since_last_line
                          << " since the last line, " << line.total << " in all";
    }
    return -1;
  }
  return result;
}

// The caller must hold crit_sect_. Each refusal is counted, but the line is filled in only when
// the counter says one is due; otherwise its counter pointer stays null and the caller logs
// nothing. Copying the totals lets the caller log after it has released the lock.
AcmReceiver::RefusalLine AcmReceiver::CountRefusal(DropCounter* counter, uint8_t payload_type) {
  RefusalLine line;
  if (!counter->Count(clock_->NowMs())) return line;
  line.counter = counter;
  line.payload_type = payload_type;
  line.since_last_line = counter->SinceLastLine();
  line.total = counter->Total();
  return line;
}

// Returns 1 to go on, 0 to drop the packet quietly and -1 to refuse it. Whatever InsertPacket
// needs afterwards is handed out through the pointers, because the members may change once the
// lock is released. The sync stream is written only when av_sync_ is on.
int AcmReceiver::PrepareInsert(const TavroRtcRTPHeader& rtp_header, const uint8_t* payload,
                               int length, uint32_t* receive_timestamp,
                               bool* insert_sync_packets,
                               InitialDelayManager::SyncStream* missing_packets,
                               RefusalLine* refusal) {
  const RTPHeader* header = &rtp_header.header;
  CriticalSectionScoped lock(crit_sect_.get());
  // RTP payload types are 7 bits wide, so the mask keeps a set top bit from spoiling the match
  // with the table.
  uint8_t payload_type = header->payloadType & 0x7F;
  const Decoder& red = decoders_[ACMCodecDB::kRED];
  if (red.registered && payload_type == red.payload_type) {
    // RED is dispatched by its primary block's payload type, in the first payload byte.
    if (payload == nullptr || length < 1) {
      *refusal = CountRefusal(&empty_red_packets_, payload_type);
      return -1;
    }
    // The top bit of a RED block header is a flag and not part of the type: a first byte of 0xE7
    // gives 0x67, payload type 103.
    payload_type = payload[0] & 0x7F;
  }
  int codec_id = -1;
  // The index is the codec id itself, and the first registered slot with this type wins.
  for (int id = 0; id < ACMCodecDB::kMaxNumCodecs; ++id) {
    if (decoders_[id].registered && decoders_[id].payload_type == payload_type) {
      codec_id = id;
      break;
    }
  }
  if (codec_id < 0) {
    *refusal = CountRefusal(&unregistered_packets_, payload_type);
    return -1;
  }
  // The arrival time is expressed in the codec's own clock, so the rate must be known before the
  // receive timestamp can be made. At 16000 Hz one millisecond counts 16.
  const int sample_rate_hz = ACMCodecDB::CodecFreq(codec_id);
  *receive_timestamp = NowInTimestamp(sample_rate_hz);

  InitialDelayManager::PacketType packet_type;
  bool new_codec;
  if (IsCng(codec_id)) {
    // Comfort noise of a mono codec cannot follow a stereo stream.
    if (last_audio_decoder_ >= 0 && decoders_[last_audio_decoder_].channels > 1) return 0;
    packet_type = static_cast<InitialDelayManager::PacketType>(1);  // comfort noise
    // Comfort noise is not a codec change, so last_audio_decoder_ goes on naming the audio codec
    // around it and the next audio packet does not reset the NACK list.
    new_codec = false;
  } else {
    packet_type = static_cast<InitialDelayManager::PacketType>(3);  // audio
    // This is also true for the first audio packet, since last_audio_decoder_ is then -1.
    if (codec_id != last_audio_decoder_) {
      if (nack_enabled_) {
        // The list restarts before it takes the new rate, so entries kept for the old codec are
        // not judged by the new codec's clock.
        nack_->Reset();
        nack_->UpdateSampleRate(sample_rate_hz);
      }
      last_audio_decoder_ = codec_id;
      new_codec = true;
    } else {
      new_codec = false;
    }
  }

  // Runs after the codec switch above, so the first packet of a new codec is entered in the list
  // that was just reset. Comfort noise is entered too, unless it was dropped.
  if (nack_enabled_) {
    nack_->UpdateLastReceivedPacket(header->sequenceNumber, header->timestamp);
  }

  if (av_sync_) {
    TAVRO_CHECK(initial_delay_manager_.get());
    TAVRO_CHECK(missing_packets_sync_stream_.get());
    initial_delay_manager_->UpdateLastReceivedPacket(rtp_header, *receive_timestamp,
                                                     packet_type, new_codec, sample_rate_hz,
                                                     missing_packets_sync_stream_.get());
    // From here on SetInitialDelay refuses another non-zero delay until the delay has been
    // switched off.
    initial_delay_packet_seen_ = true;
    // A copy: the stream may be replaced by SetInitialDelay once the lock is released.
    *missing_packets = *missing_packets_sync_stream_;
    *insert_sync_packets = true;
  }
  return 1;
}

// Advances the given stream in place, so it must be the caller's own copy. Three packets from
// sequence number 100 with a step of 160 go in as 100, 101 and 102, at timestamps t, t + 160 and t
// + 320, and the receive timestamp moves by the same step. A count of zero inserts nothing.
void AcmReceiver::InsertStreamOfSyncPackets(InitialDelayManager::SyncStream* sync_stream) {
  TAVRO_CHECK(sync_stream);
  for (int n = 0; n < sync_stream->num_sync_packets; ++n) {
    neteq_->InsertSyncPacket(sync_stream->rtp_info, sync_stream->receive_timestamp);
    ++sync_stream->rtp_info.header.sequenceNumber;
    sync_stream->rtp_info.header.timestamp += sync_stream->timestamp_step;
    sync_stream->receive_timestamp += sync_stream->timestamp_step;
  }
}

// Fills the frame with 10 ms of audio at the wanted rate and returns 0, or -1 if NetEq, the
// upsampler or the resampler fails. The frame's own data and audio_buffer_ take turns as source
// and destination, and each path must end with the samples in the frame. ptr_audio_buffer tracks
// where the current samples are.
int AcmReceiver::GetAudio(int desired_freq_hz, AudioFrame* audio_frame,
                          int& transport_flag_change) {
  if (desired_freq_hz <= 0) desired_freq_hz = -1;  // NetEq's own rate
  int16_t* ptr_audio_buffer = audio_frame->data_;
  bool insert_late_packets = false;
  bool silence = false;
  InitialDelayManager::SyncStream late_packets;
  {
    CriticalSectionScoped lock(crit_sect_.get());
    if (av_sync_) {
      TAVRO_CHECK(initial_delay_manager_.get());
      TAVRO_CHECK(late_packets_sync_stream_.get());
      // Must come before the late-packet query: GetSilence may set current_sample_rate_hz_, which
      // the query uses to express the present time.
      silence = GetSilence(desired_freq_hz, audio_frame);
      initial_delay_manager_->LatePackets(NowInTimestamp(current_sample_rate_hz_),
                                          late_packets_sync_stream_.get());
      late_packets = *late_packets_sync_stream_;
      insert_late_packets = true;
    }
    // Predicts from the previous frame's rate whether resampling will follow. If so, NetEq writes
    // to audio_buffer_ and the resampler can write straight into the frame, as when the last frame
    // had 16000 Hz and 48000 Hz is wanted. If the prediction fails, the steps at the end copy the
    // samples into the frame.
    if (!silence && desired_freq_hz != -1 && desired_freq_hz != current_sample_rate_hz_) {
      ptr_audio_buffer = audio_buffer_;
    }
  }
  if (insert_late_packets) {
    // Late packets are inserted even when this frame is silence, so the stream in NetEq keeps
    // growing during buffering. NetEq is not asked for audio in that case.
    InsertStreamOfSyncPackets(&late_packets);
    if (silence) return 0;  // the frame already holds silence
  }

  int samples_per_channel = 0;
  int num_channels = 0;
  NetEqOutputType type = kOutputSpeech;
  // Runs without crit_sect_, so decoding does not hold up callers that need the receiver's state.
  if (neteq_->GetAudio(kNetEqOutputSamples, ptr_audio_buffer, &samples_per_channel,
                       &num_channels, &type, transport_flag_change) != 0) {
    if (failed_outputs_.Count(clock_->NowMs())) {
      TAVRO_LOG(LS_ERROR) << kGetAudioFailed << "NetEq Failed. " << failed_outputs_.SinceLastLine()
                          << " since the last line, " << failed_outputs_.Total() << " in all";
    }
    // Leaves the sample rate, the previous activity and the statistics as the last good frame set
    // them.
    return -1;
  }

  CriticalSectionScoped lock(crit_sect_.get());
  if (nack_enabled_) {
    // The list counts in RTP sequence numbers, so it is told the RTP number of the packet
    // last taken for decoding.
    uint16_t sequence_number = 0;
    uint32_t timestamp = 0;
    // If NetEq has no number to give, the list is simply not told anything for this frame.
    if (neteq_->DecodedRtpSequence(&sequence_number, &timestamp) == 0) {
      nack_->UpdateLastDecodedPacket(sequence_number, timestamp);
    }
  }

  // A frame lasts 10 ms, so the sample count gives the rate: 160 samples per channel mean 16000
  // Hz.
  current_sample_rate_hz_ = samples_per_channel * 100;

  // Bandwidth extension widens mono narrowband speech only: the extender works on one
  // channel's 80 samples.
  if (current_sample_rate_hz_ == 8000 && bwe_enabled_.load() && num_channels == 1) {
    // The upsampler writes to whichever buffer does not hold its input.
    int16_t* upsampled =
        ptr_audio_buffer == audio_buffer_ ? audio_frame->data_ : audio_buffer_;
    if (bwe_.Upsample(ptr_audio_buffer, samples_per_channel, upsampled) < 0) {
      TAVRO_LOG(LS_ERROR) << kGetAudioFailed << "Resampler BWE Failed.";
      return -1;
    }
    // The extender reads audio_buffer_ and writes to the frame, so the upsampled signal has to be
    // in audio_buffer_ first. The factor 2 covers the doubled length: 80 samples have become 160.
    if (upsampled != audio_buffer_) {
      memcpy(audio_buffer_, upsampled, sizeof(int16_t) * 2 * samples_per_channel);
    }
    current_sample_rate_hz_ = 16000;
    samples_per_channel = 160;
    if (bwe_.BWE_Extention8k_16k(audio_buffer_, 160, audio_frame->data_) == 0) {
      ptr_audio_buffer = audio_frame->data_;
    } else {
      // Failure here is not fatal: the upsampled signal in audio_buffer_ is played without the
      // added band. The rate is 16000 Hz either way, so the steps below need no special case.
      TAVRO_LOG(LS_ERROR) << kGetAudioFailed << "Bandwidth Extention Failed.";
      ptr_audio_buffer = audio_buffer_;
    }
  }

  // Taken after the widening, so it counts the final samples: 160 per channel in stereo make 320.
  const size_t total = static_cast<size_t>(samples_per_channel) * num_channels;
  if (desired_freq_hz == -1 || desired_freq_hz == current_sample_rate_hz_) {
    // True when resampling was expected but NetEq's rate turned out to match, or when the extender
    // failed; otherwise the frame already holds the samples.
    if (ptr_audio_buffer == audio_buffer_) {
      memcpy(audio_frame->data_, audio_buffer_, sizeof(int16_t) * total);
    }
  } else {
    // Source and destination must be different buffers. When the source is the frame, the result
    // goes to audio_buffer_ and is copied back below.
    const bool from_frame = ptr_audio_buffer == audio_frame->data_;
    int16_t* destination = from_frame ? audio_buffer_ : audio_frame->data_;
    const int resampled = resampler_.Resample10Msec(
        ptr_audio_buffer, current_sample_rate_hz_, desired_freq_hz, num_channels,
        AudioFrame::kMaxDataSizeSamples, destination);
    if (resampled < 0) {
      TAVRO_LOG(LS_ERROR) << kGetAudioFailed << "Resampler Failed.";
      return -1;
    }
    // The resampler's result is used as a count per channel, 480 for 48000 Hz, so the copy below
    // multiplies it by the channels.
    samples_per_channel = resampled;
    if (from_frame) {
      memcpy(audio_frame->data_, audio_buffer_,
             sizeof(int16_t) * static_cast<size_t>(samples_per_channel) * num_channels);
    }
  }

  audio_frame->num_channels_ = num_channels;
  audio_frame->samples_per_channel_ = samples_per_channel;
  // Derived from the actual count, so it is also right when the caller asked for NetEq's own rate.
  audio_frame->sample_rate_hz_ = samples_per_channel * 100;
  // Must be set before the labelling call, which leaves it alone for plain concealment. The value
  // that comes out is kept for the next frame.
  audio_frame->vad_activity_ = previous_audio_activity_;
  SetAudioFrameActivityAndType(vad_enabled_, type, audio_frame);
  previous_audio_activity_ = audio_frame->vad_activity_;
  decoding_stats_.DecodedByNetEq(audio_frame->speech_type_);

  uint32_t playout_timestamp = 0;
  // GetPlayoutTimestamp takes crit_sect_ again while this thread holds it, so the lock must be
  // re-entrant.
  if (GetPlayoutTimestamp(&playout_timestamp)) {
    // Steps back by one frame length: a playout timestamp of 10000 with 160 samples gives 9840.
    // The unsigned subtraction wraps around zero as RTP timestamps do.
    audio_frame->timestamp_ = playout_timestamp - static_cast<uint32_t>(samples_per_channel);
  } else {
    audio_frame->timestamp_ = 0;
  }
  return 0;
}

// The caller must hold crit_sect_ and av_sync_ must be on. True means the frame now holds silence;
// false means the frame is untouched and NetEq should be asked.
bool AcmReceiver::GetSilence(int desired_sample_rate_hz, AudioFrame* frame) {
  TAVRO_CHECK(av_sync_);
  TAVRO_CHECK(initial_delay_manager_.get());
  if (!initial_delay_manager_->buffering()) return false;

  int num_packets = 0;
  int max_num_packets = 0;
  neteq_->PacketBufferStatistics(&num_packets, &max_num_packets);
  // Ends buffering early once the packet buffer is more than 90 percent full, even if the delay
  // has not been reached. With room for 50 packets, 44 still wait and 46 start playout.
  if (static_cast<float>(num_packets) > 0.9f * static_cast<float>(max_num_packets)) {
    initial_delay_manager_->DisableBuffering();
    return false;
  }

  decoding_stats_.DecodedBySilenceGenerator();
  // Silence takes the rate and channels of the last audio codec, so the format does not jump when
  // real audio starts. Before any audio packet it is mono at the current rate.
  if (last_audio_decoder_ >= 0) {
    current_sample_rate_hz_ = ACMCodecDB::database_[last_audio_decoder_].plfreq;
    frame->num_channels_ = decoders_[last_audio_decoder_].channels;
  } else {
    frame->num_channels_ = 1;
  }
  const int rate = desired_sample_rate_hz <= 0 ? current_sample_rate_hz_ : desired_sample_rate_hz;
  frame->sample_rate_hz_ = rate;
  frame->speech_type_ = AudioFrame::kCNG;
  frame->vad_activity_ = AudioFrame::kVadPassive;
  frame->samples_per_channel_ = rate / 100;
  const int total = frame->samples_per_channel_ * frame->num_channels_;
  // The limit keeps the clearing inside the frame's buffer, whatever rate and channel count were
  // asked for.
  memset(frame->data_, 0,
         sizeof(int16_t) * static_cast<size_t>(std::min(total, AudioFrame::kMaxDataSizeSamples)));
  return true;
}

// Ties a codec id to a payload type in both NetEq and the table. A null decoder selects NetEq's
// built-in one. Ids from kNumCodecs up have no row to look up and are registered as external.
// Returns 0 on success and -1 on failure.
int32_t AcmReceiver::AddCodec(int acm_codec_id, uint8_t payload_type, int channels,
                              AudioDecoder* decoder) {
  TAVRO_CHECK(acm_codec_id >= 0 && acm_codec_id < ACMCodecDB::kMaxNumCodecs);
  NetEqDecoder neteq_decoder = acm_codec_id < ACMCodecDB::kNumCodecs
                                   ? ACMCodecDB::NetEQDecoders()[acm_codec_id]
                                   : kDecoderExternal;
  // NetEq has a separate decoder kind for stereo Opus, so the channel count has to be part of the
  // choice.
  if (neteq_decoder == kDecoderOpus && channels == 2) neteq_decoder = kDecoderOpus_2ch;

  CriticalSectionScoped lock(crit_sect_.get());
  Decoder& slot = decoders_[acm_codec_id];
  if (slot.registered) {
    // A repeat is judged by payload type and channels and leaves NetEq alone.
    if (slot.payload_type == payload_type && slot.channels == channels) return 0;
    // The old payload type must leave NetEq before the new one goes in, or packets with the old
    // type would still find a decoder there. If removal fails, the slot keeps its old
    // registration.
    if (neteq_->RemovePayloadType(slot.payload_type) != 0) {
      TAVRO_LOG(LS_ERROR) << "AddCodec" << ": " << "Cannot remover payload "
                          << RawByte(slot.payload_type);
      return -1;
    }
  }
  const int ret = decoder == nullptr
                      ? neteq_->RegisterPayloadType(neteq_decoder, payload_type)
                      : neteq_->RegisterExternalDecoder(decoder, neteq_decoder, payload_type);
  if (ret != 0) {
    TAVRO_LOG(LS_ERROR) << "\"AcmReceiver::AddCodec\" failed: "
                        << "acm_codec_id=" << acm_codec_id
                        << ", payload_type=" << RawByte(payload_type) << ", channels=" << channels;
    // Any former registration has been removed from NetEq by now, so the slot must not go on
    // claiming it.
    slot.registered = false;
    return -1;
  }
  slot.registered = true;
  slot.payload_type = payload_type;
  slot.channels = channels;
  return 0;
}

// An unknown payload type counts as success, so removal can be repeated. The lock is released
// around the NetEq call and taken again to update the slot; if NetEq refuses, the slot stays
// registered.
int AcmReceiver::RemoveCodec(uint8_t payload_type) {
  int codec_id = -1;
  {
    CriticalSectionScoped lock(crit_sect_.get());
    for (int id = 0; id < ACMCodecDB::kMaxNumCodecs; ++id) {
      if (decoders_[id].registered && decoders_[id].payload_type == payload_type) {
        codec_id = id;
        break;
      }
    }
  }
  if (codec_id < 0) return 0;
  if (neteq_->RemovePayloadType(payload_type) != 0) {
    TAVRO_LOG(LS_ERROR) << "\"AcmReceiver::RemoveCodec\" failed: "
                        << "payload_type=" << RawByte(payload_type);
    return -1;
  }
  CriticalSectionScoped lock(crit_sect_.get());
  decoders_[codec_id].registered = false;
  // Makes the receiver forget a removed codec, so LastAudioCodec reports none and the next audio
  // packet counts as a new codec.
  if (last_audio_decoder_ == codec_id) last_audio_decoder_ = -1;
  return 0;
}

// Goes on after a failure, so one stubborn payload type does not keep the others registered. A
// slot that NetEq refused to drop stays registered and the result is -1.
int AcmReceiver::RemoveAllCodecs() {
  int result = 0;
  CriticalSectionScoped lock(crit_sect_.get());
  for (int id = 0; id < ACMCodecDB::kMaxNumCodecs; ++id) {
    if (!decoders_[id].registered) continue;
    if (neteq_->RemovePayloadType(decoders_[id].payload_type) == 0) {
      decoders_[id].registered = false;
    } else {
      TAVRO_LOG(LS_ERROR) << "RemoveAllCodecs" << ": " << "Cannot remove payload "
                          << RawByte(decoders_[id].payload_type);
      result = -1;
    }
  }
  last_audio_decoder_ = -1;
  return result;
}

// The caller must hold crit_sect_. The registered payload type and channels are written last, so
// they override the database row's defaults. Ids from kNumCodecs up have no row, and the other
// fields then keep what the caller put there.
void AcmReceiver::FillCodec(int codec_id, CodecInst* codec) const {
  if (codec_id < ACMCodecDB::kNumCodecs) ACMCodecDB::Codec(codec_id, codec);
  codec->pltype = decoders_[codec_id].payload_type;
  codec->channels = decoders_[codec_id].channels;
}

// On a miss the codec is left untouched and -1 is returned.
int AcmReceiver::DecoderByPayloadType(uint8_t payload_type, CodecInst* codec) const {
  CriticalSectionScoped lock(crit_sect_.get());
  for (int id = 0; id < ACMCodecDB::kMaxNumCodecs; ++id) {
    if (decoders_[id].registered && decoders_[id].payload_type == payload_type) {
      FillCodec(id, codec);
      return 0;
    }
  }
  TAVRO_LOG(LS_ERROR) << "\"AcmReceiver::DecoderByPayloadType\" failed: "
                      << "payload_type=" << RawByte(payload_type);
  return -1;
}

// Gives -1 until an audio packet has arrived, and again after that packet's codec has been
// removed. Comfort noise does not change the answer.
int AcmReceiver::LastAudioCodec(CodecInst* codec) const {
  CriticalSectionScoped lock(crit_sect_.get());
  if (last_audio_decoder_ < 0) return -1;
  TAVRO_CHECK(decoders_[last_audio_decoder_].registered);
  FillCodec(last_audio_decoder_, codec);
  return 0;
}

int AcmReceiver::last_audio_payload_type() const {
  CriticalSectionScoped lock(crit_sect_.get());
  if (last_audio_decoder_ < 0) return -1;
  TAVRO_CHECK(decoders_[last_audio_decoder_].registered);
  return decoders_[last_audio_decoder_].payload_type;
}

int AcmReceiver::last_audio_codec_id() const {
  CriticalSectionScoped lock(crit_sect_.get());
  return last_audio_decoder_;
}

int AcmReceiver::RedPayloadType() const {
  CriticalSectionScoped lock(crit_sect_.get());
  if (!decoders_[ACMCodecDB::kRED].registered) {
    TAVRO_LOG(LS_WARNING) << "RedPayloadType" << ": " << "RED is not registered.";
    return -1;
  }
  return decoders_[ACMCodecDB::kRED].payload_type;
}

// NetEq reports success as true, while callers of this class get 0 for success and -1 for failure;
// the other delay setters convert it in the same way.
int AcmReceiver::SetMinimumDelay(int delay_ms) {
  if (neteq_->SetMinimumDelay(delay_ms)) return 0;
  TAVRO_LOG(LS_ERROR) << "\"AcmReceiver::SetExtraDelay\" failed: " << "delay_ms=" << delay_ms;
  return -1;
}

int AcmReceiver::SetMaximumDelay(int delay_ms) {
  if (neteq_->SetMaximumDelay(delay_ms)) return 0;
  TAVRO_LOG(LS_ERROR) << "\"AcmReceiver::SetExtraDelay\" failed: " << "delay_ms=" << delay_ms;
  return -1;
}

// Switches the initial buffering on with a non-zero delay, or off with zero. NetEq must accept the
// minimum delay before any member changes, so its refusal leaves the receiver as it was.
int AcmReceiver::SetInitialDelay(int delay_ms) {
  CriticalSectionScoped lock(crit_sect_.get());
  // The unsigned comparison checks both ends at once: -1 becomes 4294967295 and fails like any
  // value that is too large.
  if (static_cast<unsigned>(delay_ms) > static_cast<unsigned>(kMaxInitialDelayMs)) {
    Trace::Add(kTraceError, kTraceAudioCoding, id_,
               "Initial delay must be in the range of 0-%d milliseconds.", kMaxInitialDelayMs);
    return -1;
  }
  if (delay_ms == 0) {
    // Switching off is accepted at any time, even after packets have arrived.
    av_sync_ = false;
    initial_delay_manager_.reset();
    missing_packets_sync_stream_.reset();
    late_packets_sync_stream_.reset();
    initial_delay_packet_seen_ = false;
    neteq_->SetMinimumDelay(0);
    return 0;
  }
  // A delay that has already seen packets cannot be replaced directly; it must be set to zero
  // first. Before the first packet it may still be changed.
  if (av_sync_ && initial_delay_packet_seen_) return -1;
  if (!neteq_->SetMinimumDelay(delay_ms)) return -1;
  // While av_sync_ is true, the manager and both streams must exist, because PrepareInsert and
  // GetAudio check for them. They are set up under one hold of the lock, so neither can see a
  // half-built state.
  av_sync_ = true;
  initial_delay_manager_.reset(new InitialDelayManager(delay_ms, kLatePacketThreshold));
  initial_delay_packet_seen_ = false;
  missing_packets_sync_stream_.reset(new InitialDelayManager::SyncStream());
  late_packets_sync_stream_.reset(new InitialDelayManager::SyncStream());
  return 0;
}

// Clears the same state as SetInitialDelay(0), but calls NetEq after the lock is released and
// returns no result.
void AcmReceiver::ResetInitialDelay() {
  {
    CriticalSectionScoped lock(crit_sect_.get());
    av_sync_ = false;
    initial_delay_manager_.reset();
    missing_packets_sync_stream_.reset();
    late_packets_sync_stream_.reset();
    initial_delay_packet_seen_ = false;
  }
  neteq_->SetMinimumDelay(0);
}

int AcmReceiver::SetExternalJitterInfo(int delay_ms, bool flag) {
  if (neteq_->SetExternalJitterInfo(delay_ms, flag)) return 0;
  TAVRO_LOG(LS_WARNING) << "\"AcmReceiver::SetExternalJitterInfo\" failed: "
                        << "delay_ms=" << delay_ms;
  return -1;
}

int AcmReceiver::SetAudioRouting(int routing) { return neteq_->SetAudioRouting(routing) ? 0 : -1; }

int AcmReceiver::LeastRequiredDelayMs() const { return neteq_->LeastRequiredDelayMs(); }

NetEqPlayoutMode ToNetEqPlayoutMode(AudioPlayoutMode mode) {
  switch (mode) {
    case fax:
      return kPlayoutFax;
    case streaming:
      return kPlayoutStreaming;
    case off:
      return kPlayoutOff;
    // Voice, and any value not listed, plays in the normal mode.
    default:
      return kPlayoutOn;
  }
}

AudioPlayoutMode FromNetEqPlayoutMode(NetEqPlayoutMode mode) {
  switch (mode) {
    case kPlayoutOn:
      return voice;
    case kPlayoutOff:
      return off;
    case kPlayoutFax:
      return fax;
    case kPlayoutStreaming:
      return streaming;
  }
  // Reached only by a value outside the four modes above, since each of them returns.
  TAVRO_CHECK(false);
  return voice;
}

void AcmReceiver::SetPlayoutMode(AudioPlayoutMode mode) {
  neteq_->SetPlayoutMode(ToNetEqPlayoutMode(mode));
}

AudioPlayoutMode AcmReceiver::PlayoutMode() const {
  return FromNetEqPlayoutMode(neteq_->PlayoutMode());
}

// NetEq is switched first, outside the lock; the flag is what vad_enabled() reports.
void AcmReceiver::EnableVad(bool enable) {
  neteq_->EnableVad(enable);
  CriticalSectionScoped lock(crit_sect_.get());
  vad_enabled_ = enable;
}

bool AcmReceiver::vad_enabled() const {
  CriticalSectionScoped lock(crit_sect_.get());
  return vad_enabled_;
}

void AcmReceiver::EnableCng(bool enable) { neteq_->EnableCng(enable); }

void AcmReceiver::FlushBuffers() { neteq_->FlushBuffers(); }

// Needs no lock, since GetAudio reads the flag with its own load. Any non-zero value switches it
// on, from the next frame that reaches the test.
int AcmReceiver::SetBweEnable(int enable) {
  bwe_enabled_.store(enable != 0);
  return 0;
}

void AcmReceiver::set_id(int id) {
  CriticalSectionScoped lock(crit_sect_.get());
  id_ = id;
}

int AcmReceiver::current_sample_rate_hz() const {
  CriticalSectionScoped lock(crit_sect_.get());
  return current_sample_rate_hz_;
}

bool AcmReceiver::GetPlayoutTimestamp(uint32_t* timestamp) {
  {
    CriticalSectionScoped lock(crit_sect_.get());
    // During buffering NetEq is not asked for audio, so the delay manager supplies the timestamp.
    // Once buffering ends, NetEq's own value is used.
    if (av_sync_ && initial_delay_manager_ && initial_delay_manager_->buffering()) {
      return initial_delay_manager_->GetPlayoutTimestamp(timestamp);
    }
  }
  return neteq_->GetPlayoutTimestamp(timestamp);
}

// Accepts list sizes from 1 to 500. The first call creates the list; later calls only change its
// size and keep its contents.
int AcmReceiver::EnableNack(size_t max_nack_list_size) {
  if (max_nack_list_size < 1 || max_nack_list_size > 500) return -1;
  CriticalSectionScoped lock(crit_sect_.get());
  if (!nack_enabled_) {
    nack_.reset(new Nack(kNackThresholdPackets));
    nack_enabled_ = true;
    // If audio is already running, the next packet is no codec change and would not set the rate,
    // so the new list gets it here. Otherwise the first audio packet sets it.
    if (last_audio_decoder_ >= 0) {
      nack_->UpdateSampleRate(ACMCodecDB::database_[last_audio_decoder_].plfreq);
    }
  }
  return nack_->SetMaxNackListSize(max_nack_list_size);
}

void AcmReceiver::DisableNack() {
  CriticalSectionScoped lock(crit_sect_.get());
  // The list and its flag change together under the lock, so a true nack_enabled_ means that nack_
  // can be used.
  nack_.reset();
  nack_enabled_ = false;
}

// A negative round trip time or a disabled list gives an empty result, so the caller has nothing
// to request again.
std::vector<uint16_t> AcmReceiver::GetNackList(int round_trip_time_ms) const {
  CriticalSectionScoped lock(crit_sect_.get());
  if (round_trip_time_ms < 0) {
    Trace::Add(kTraceWarning, kTraceAudioCoding, id_,
               "GetNackList: round trip time cannot be negative. round_trip_time_ms=%d",
               round_trip_time_ms);
    return std::vector<uint16_t>();
  }
  if (!nack_enabled_) return std::vector<uint16_t>();
  return nack_->GetNackList(round_trip_time_ms);
}

// Copies NetEq's counters one by one and reduces the separately fetched waiting times to four
// figures.
void AcmReceiver::NetworkStatistics(ACMNetworkStatistics* acm_stat) {
  NetEqNetworkStatistics neteq_stat;
  neteq_->NetworkStatistics(&neteq_stat);
  acm_stat->current_buffer_ms = neteq_stat.current_buffer_ms;
  acm_stat->preferred_buffer_ms = neteq_stat.preferred_buffer_ms;
  acm_stat->jitter_peaks_found = neteq_stat.jitter_peaks_found != 0;
  acm_stat->loss_rate_q14 = neteq_stat.loss_rate_q14;
  acm_stat->in_time_percent = neteq_stat.in_time_percent;
  acm_stat->missing_copies = neteq_stat.missing_copies;
  acm_stat->preemptive_rate_q14 = neteq_stat.preemptive_rate_q14;
  acm_stat->accelerate_rate_q14 = neteq_stat.accelerate_rate_q14;
  acm_stat->clock_drift_ppm = neteq_stat.clock_drift_ppm;

  std::vector<int> waiting_times;
  neteq_->WaitingTimes(&waiting_times);
  SummariseWaitingTimes(std::move(waiting_times), acm_stat);

  acm_stat->added_zero_samples = neteq_stat.added_zero_samples;
  acm_stat->concealed_slots = neteq_stat.concealed_slots;
  acm_stat->longest_concealment = neteq_stat.longest_concealment;
  acm_stat->long_concealments = neteq_stat.long_concealments;
  acm_stat->long_concealment_ms = neteq_stat.long_concealment_ms;
  acm_stat->distinct_sequence_numbers = neteq_stat.distinct_sequence_numbers;
  acm_stat->new_packets = neteq_stat.new_packets;
  acm_stat->late_packets = neteq_stat.late_packets;
  acm_stat->decode_attempts = neteq_stat.decode_attempts;
  acm_stat->decoded_packets = neteq_stat.decoded_packets;
}

// Takes the list by value because it has to sort it. With no waiting times all four figures are
// -1, which sets no data apart from a true wait of 0 ms.
void SummariseWaitingTimes(std::vector<int> waiting_times, ACMNetworkStatistics* stats) {
  if (waiting_times.empty()) {
    stats->mean_waiting_time_ms = -1;
    stats->median_waiting_time_ms = -1;
    stats->min_waiting_time_ms = -1;
    stats->max_waiting_time_ms = -1;
    return;
  }
  std::sort(waiting_times.begin(), waiting_times.end());
  const size_t size = waiting_times.size();
  // An odd count takes the middle value, an even count the mean of the middle two: 10, 20, 30, 60
  // gives (20 + 30) / 2 = 25. The division drops fractions, so 10 and 15 give 12.
  stats->median_waiting_time_ms =
      size % 2 == 1 ? waiting_times[size / 2]
                    : (waiting_times[size / 2 - 1] + waiting_times[size / 2]) / 2;
  stats->min_waiting_time_ms = waiting_times.front();
  stats->max_waiting_time_ms = waiting_times.back();
  // Summing as a double avoids integer overflow on long lists. The mean is cut to whole
  // milliseconds only at the end: 10, 20, 30, 60 gives 120 / 4 = 30.
  double sum = 0;
  for (int t : waiting_times) sum += t;
  stats->mean_waiting_time_ms = static_cast<int32_t>(sum / static_cast<double>(size));
}

// The copy is made under the lock, so the counters in it belong to one moment between frames.
void AcmReceiver::GetDecodingCallStatistics(AudioDecodingCallStats* stats) const {
  CriticalSectionScoped lock(crit_sect_.get());
  *stats = decoding_stats_.GetDecodingStatistics();
}

// The calls from here to the end go straight to NetEq without crit_sect_, since they use no other
// member, and hand back NetEq's result unchanged.
int AcmReceiver::EnableRecap() { return neteq_->EnableRecap(); }
int AcmReceiver::DisableRecap() { return neteq_->DisableRecap(); }
int AcmReceiver::StartRecapPlaying() { return neteq_->StartRecapPlaying(); }
int AcmReceiver::StopRecapPlaying() { return neteq_->StopRecapPlaying(); }
int AcmReceiver::GetRecapMap(uint8_t* map) { return neteq_->GetRecapMap(map); }
bool AcmReceiver::SetPacketInfo(int packet_samples, int frames_per_packet, int copies) {
  return neteq_->SetPacketInfo(packet_samples, frames_per_packet, copies);
}
int AcmReceiver::SetReceiveMode(int mode) { return neteq_->SetReceiveMode(mode); }
int AcmReceiver::GetBufferState(int* num_packets, int* max_num_packets, int* frame_length,
                                int* last_decision) {
  return neteq_->GetBufferState(num_packets, max_num_packets, frame_length, last_decision);
}
int AcmReceiver::GetBufferedTimestamps(uint32_t* newest, uint32_t* oldest) {
  return neteq_->GetBufferedTimestamps(newest, oldest);
}
int AcmReceiver::GetExtractedSequenceRange(int* last, int* first) {
  return neteq_->GetExtractedSequenceRange(last, first);
}
int AcmReceiver::GetBufferedAhead(uint32_t* ahead) { return neteq_->GetBufferedAhead(ahead); }

}  // namespace acm2
}  // namespace TavroRTC
