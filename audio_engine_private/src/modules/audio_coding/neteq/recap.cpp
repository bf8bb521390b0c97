/*
 * Stores copies of received packets and, while playing, turns them into 10 ms output blocks.
 * InsertPacket fills packet_buffer_ and the slot map, and StartPlaying rewinds the buffer's copy
 * cursor. GetAudio then pulls packets through Decode, the mono mix and tsm_ into fifo_ until a
 * block is there, converts its rate and adds the cue. The replay ends through StopLocked at the
 * stop timestamp, when packets run out or on an error. StopLocked, Decode and ConvertRate rely on
 * the lock their caller holds.
 */
#include "modules/audio_coding/neteq/recap.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "modules/audio_coding/neteq/decoder_database.h"
#include "modules/audio_coding/neteq/packet.h"
#include "modules/audio_coding/neteq/packet_buffer.h"
#include "modules/audio_coding/neteq/payload_splitter.h"
#include "system_wrappers/interface/checks.h"
#include "system_wrappers/interface/critical_section_wrapper.h"
#include "system_wrappers/interface/logging.h"

namespace TavroRTC {

namespace {

// A short two-tone chime at 32 kHz with a fast attack and an exponential decay.
struct CueTableHolder {
  int16_t samples[Recap::kCueLength];
  CueTableHolder() {
    const double kPi = 3.14159265358979323846;
    for (int i = 0; i < Recap::kCueLength; ++i) {
      const double t = i / 32000.0;
      // The attack reaches full level at sample 160, which is 5 ms. By the last sample, at about
      // 0.2 s, the decay has brought the envelope down to about 0.09, so the chime ends without a
      // loud cut.
      const double attack = std::min(1.0, i / 160.0);
      const double envelope = attack * std::exp(-t * 12.0);
      const double v = 0.6 * std::sin(2 * kPi * 1318.5 * t) + 0.4 * std::sin(2 * kPi * 1975.5 * t);
      // The two tone weights add up to 1, so no value exceeds 16000 in size and the cast cannot
      // overflow.
      samples[i] = static_cast<int16_t>(16000.0 * envelope * v);
    }
  }
};

// Adds in 32 bits and clamps: 30000 + 10000 gives 32767 instead of wrapping to a negative value.
int16_t SaturatedAdd(int16_t a, int16_t b) {
  const int32_t s = static_cast<int32_t>(a) + b;
  return static_cast<int16_t>(std::max(-32768, std::min(32767, s)));
}

}  // namespace

const int16_t* Recap::CueTable() {
  // Built on the first call and shared by all instances; C++ makes this initialisation happen once
  // even with several threads.
  static const CueTableHolder table;
  return table.samples;
}

Recap::Recap(tavro::media::MediaEngineContext* context, int fs, int max_packets,
             int recap_seconds, DecoderDatabase& main_database)
    : crit_sect_(CriticalSectionWrapper::Create()),
      fs_(fs),
      max_packets_(max_packets),
      recap_seconds_(recap_seconds),
      decoder_database_(new DecoderDatabase(context)),
      packet_buffer_(new PacketBuffer(max_packets)),
      payload_splitter_(new PayloadSplitter),
      slot_samples_(fs / 1000 * 20),
      slot_count_(recap_seconds * 50),
      decoded_(kMaxFrameSize * kMaxChannels),
      slots_(static_cast<size_t>(std::max(recap_seconds, 0)) * 100 + 16, 0) {
  // The replay gets a decoder database of its own, filled with the types registered at this
  // moment. Later changes have to come through RegisterPayloadType and RemovePayloadType.
  for (int pt = 0; pt < 128; ++pt) {
    const DecoderDatabase::DecoderInfo* info =
        main_database.GetDecoderInfo(static_cast<uint8_t>(pt));
    if (info) decoder_database_->RegisterPayload(static_cast<uint8_t>(pt), info->codec_type);
  }
  SetSampleRateAndChannels(fs, 1);
}

Recap::~Recap() {}

void Recap::SetSampleRateAndChannels(int fs, size_t channels) {
  CriticalSectionScoped lock(crit_sect_.get());
  fs_ = fs;
  channels_ = std::min<size_t>(std::max<size_t>(channels, 1), kMaxChannels);
  tsm_.set_sample_rate(fs);
  // The first parameter is 15 ms in samples: 120 at 8 kHz and 720 at 48 kHz.
  tsm_.SetParameters(fs / 8000 * 120, true, 0.8f);
}

int Recap::RegisterPayloadType(NetEqDecoder codec, uint8_t rtp_payload_type) {
  CriticalSectionScoped lock(crit_sect_.get());
  return decoder_database_->RegisterPayload(rtp_payload_type, codec);
}

int Recap::RemovePayloadType(uint8_t rtp_payload_type) {
  CriticalSectionScoped lock(crit_sect_.get());
  return decoder_database_->Remove(rtp_payload_type);
}

int Recap::InsertPacket(const TavroRtcRTPHeader& rtp_header, const uint8_t* payload,
                        int payload_length, uint32_t /*receive_timestamp*/) {
  CriticalSectionScoped lock(crit_sect_.get());
  const uint8_t pt = rtp_header.header.payloadType & 0x7F;
  // DTMF and comfort noise are left out of the replay, and the caller still gets 0.
  if (decoder_database_->IsDtmf(pt) || decoder_database_->IsComfortNoise(pt)) return 0;
  if (!payload || payload_length <= 0) return 0;
  const uint32_t ts = rtp_header.header.timestamp;
  const uint32_t window = static_cast<uint32_t>(fs_) * static_cast<uint32_t>(recap_seconds_);
  // Wrap-aware: a stream whose timestamps start near 0 (or wrap) keeps its window.
  if (!has_window_ || static_cast<int32_t>(ts - max_timestamp_) > 0) {
    has_window_ = true;
    max_timestamp_ = ts;
    // The unsigned wrap is intended. With 10 s at 16 kHz the window is 160000, so timestamp 1000
    // gives a start of 4294808296, and the signed difference still puts the packet 160000 samples
    // after it.
    start_timestamp_ = ts - window;
    packet_buffer_->DiscardOldPackets(start_timestamp_);
  }
  if (static_cast<int32_t>(ts - start_timestamp_) < 0) return 0;

  // The copy's size comes from the sender: a failed allocation drops the packet, never the call.
  uint8_t* payload_copy = new (std::nothrow) uint8_t[payload_length];
  if (!payload_copy) {
    TAVRO_LOG(LS_ERROR) << "InsertPacket" << ": " << "Payload pointer is NULL.";
    return 0;
  }
  Packet* packet = new Packet;
  packet->header.payloadType = pt;
  packet->header.sequenceNumber = rtp_header.header.sequenceNumber;
  packet->header.timestamp = ts;
  packet->header.ssrc = rtp_header.header.ssrc;
  packet->primary = true;
  packet->payload = payload_copy;
  std::memcpy(packet->payload, payload, payload_length);
  packet->payload_length = payload_length;
  if (decoder_database_->IsRed(pt)) {
    // The bounded RFC 2198 parser; only the primary block is kept, and a payload that does not
    // parse is not stored.
    PacketList list;
    list.push_back(packet);
    if (payload_splitter_->SplitRed(&list) != PayloadSplitter::kOK) {
      PacketBuffer::DeleteAllPackets(&list);
      return 0;
    }
    // SplitRed replaces the RED packet with its blocks, so the old pointer must not be used again.
    // The primary block is found by its flag and taken out of the list before the rest is deleted.
    packet = nullptr;
    for (auto it = list.begin(); it != list.end(); ++it) {
      if ((*it)->primary) {
        packet = *it;
        list.erase(it);
        break;
      }
    }
    PacketBuffer::DeleteAllPackets(&list);
    if (!packet || packet->payload_length <= 0) {
      delete packet;
      return 0;
    }
  }
  // Read before the insertion, because the packet belongs to the buffer afterwards.
  const uint32_t stored_ts = packet->header.timestamp;
  if (packet_buffer_->InsertPacket(packet) > PacketBuffer::kFlushed) return 0;
  if (slot_samples_ > 0 && slot_count_ > 0) {
    // With slots of 320 samples and 500 slots, timestamp 161600 is slot number 505 and lands in
    // entry 5, replacing the timestamp from one round earlier.
    slots_[(stored_ts / static_cast<uint32_t>(slot_samples_)) % slot_count_] = stored_ts;
  }
  return 0;
}

void Recap::SetStopTimestamp(uint32_t timestamp) {
  CriticalSectionScoped lock(crit_sect_.get());
  stop_timestamp_ = timestamp;
}

void Recap::SetPacketDuration(int samples) {
  CriticalSectionScoped lock(crit_sect_.get());
  if (samples < 80) return;
  slot_samples_ = samples;
  // Ten seconds at 16 kHz with 320-sample packets give 500 slots. Packets of 80 samples would give
  // 2000, which is capped at 1000 so that the index stays within slots_, sized for 100 slots per
  // second plus 16.
  slot_count_ = std::min(recap_seconds_ * fs_ / samples, 100 * recap_seconds_);
}

// Returns 0 as well when nothing is stored, so playing() has to tell whether a replay began. The
// stop timestamp is not reset here; SetStopTimestamp must have set it before the first GetAudio.
int Recap::StartPlaying() {
  CriticalSectionScoped lock(crit_sect_.get());
  if (packet_buffer_->Empty()) return 0;
  playing_ = 1;
  fifo_count_ = 0;
  max_timestamp_ = start_timestamp_ = 0;
  // With no window, the next inserted packet opens a new one whatever its timestamp is.
  has_window_ = false;
  cue_index_ = 0;
  tsm_.Reset();
  resampler_.reset();
  replay_step_ = 0;
  packet_buffer_->RewindCopyCursor();
  return 0;
}

// Needs the lock held. Stored packets survive unless flush is set, and the time scaler and
// resampler keep their state until StartPlaying resets them.
void Recap::StopLocked(bool flush) {
  playing_ = 0;
  fifo_count_ = 0;
  max_timestamp_ = start_timestamp_ = 0;
  has_window_ = false;
  cue_index_ = 0;
  if (flush) packet_buffer_->Flush();
}

int Recap::StopPlaying(bool flush) {
  CriticalSectionScoped lock(crit_sect_.get());
  StopLocked(flush);
  return 0;
}

int Recap::GetStatistics(uint8_t* map) {
  CriticalSectionScoped lock(crit_sect_.get());
  // The map must have room for slot_count_ bytes. A slot whose timestamp lies before the window
  // start reads as 0, so leftovers from an earlier round do not count as received.
  for (int i = 0; i < slot_count_; ++i) map[i] = slots_[i] != 0 && static_cast<int32_t>(slots_[i] - start_timestamp_) >= 0 ? 1 : 0;
  return slot_count_;
}

// Returns the decoded samples of all channels together, or a negative value on failure. The
// channel count it reports is at least 1, because GetAudio divides by it.
int Recap::Decode(const Packet& packet, int16_t* output, size_t* decoded_channels) {
  AudioDecoder* decoder = decoder_database_->GetDecoder(packet.header.payloadType);
  if (!decoder) {
    TAVRO_LOG(LS_WARNING) << "GetDecoder" << " failed" << ": " << "payload_type" << "="
                          << static_cast<int>(packet.header.payloadType);
    return -1;
  }
  bool new_decoder = false;
  decoder_database_->SetActiveDecoder(packet.header.payloadType, &new_decoder);
  if (new_decoder) {
    const DecoderDatabase::DecoderInfo* info =
        decoder_database_->GetDecoderInfo(packet.header.payloadType);
    TAVRO_CHECK(info != nullptr) << "decoder_info";
    // The lock is recursive: the setter takes it again.
    if (info->fs_hz != fs_ || decoder->channels() != channels_) {
      SetSampleRateAndChannels(info->fs_hz, decoder->channels());
    }
  }
  // Stored payloads are not split: a long PCM payload would decode past the buffer. The
  // buffer counts samples of every channel the decoder writes (five for one PCM kind), not
  // of the two channels the replay plays.
  const int duration = decoder->PacketDuration(packet.payload, packet.payload_length);
  // The product is taken in 64 bits so that it cannot overflow. decoded_ holds 5760 * 2 = 11520
  // samples, so a five-channel decoder may produce at most 2304 per channel.
  const int64_t samples =
      static_cast<int64_t>(duration) * static_cast<int64_t>(decoder->channels());
  if (duration > kMaxFrameSize || samples > static_cast<int64_t>(decoded_.size())) {
    TAVRO_LOG(LS_WARNING) << "Decode" << " refused" << ": " << "duration" << "=" << duration
                          << ", " << "channels" << "=" << decoder->channels() << ", "
                          << "packet->payload_length" << "=" << packet.payload_length;
    return -1;
  }
  *decoded_channels = std::max<size_t>(decoder->channels(), 1);
  AudioDecoder::SpeechType type;
  const int n = decoder->Decode(packet.payload, packet.payload_length, output, &type);
  if (n < 0) {
    TAVRO_LOG(LS_WARNING) << "Decode" << " failed" << ": " << "decode_length" << "=" << n << ", "
                          << "packet->payload_length" << "=" << packet.payload_length;
  }
  return n;
}

void Recap::ConvertRate(const int16_t* in, int output_rate_hz, int16_t* out) {
  const int in_frames = fs_ / 100;
  const int out_frames = output_rate_hz / 100;
  if (in_frames == out_frames) {
    std::memcpy(out, in, in_frames * sizeof(int16_t));
    return;
  }
  // The resampler carries filter history from block to block, so it is rebuilt only when a block
  // size changes; a new one each time would break the signal at block borders.
  if (!resampler_ || resampler_from_ != in_frames || resampler_to_ != out_frames) {
    resampler_.reset(new PushSincResampler(in_frames, out_frames));
    resampler_from_ = in_frames;
    resampler_to_ = out_frames;
  }
  resampler_->Resample(in, in_frames, out, out_frames);
}

// Writes the output and both counts only when a block was produced. If no replay is running or it
// has just ended, it returns 0 and leaves them untouched.
int Recap::GetAudio(size_t requested_length, int output_rate_hz, size_t output_channels,
                    int16_t* output, int* samples_per_channel, int* num_channels) {
  CriticalSectionScoped lock(crit_sect_.get());
  if (!playing_) return 0;
  uint32_t next = 0;
  if (packet_buffer_->NextTimestamp(&next) != PacketBuffer::kOK) next = 0;
  // The signed difference keeps this comparison right when timestamps wrap between the two values.
  if (static_cast<int32_t>(next - stop_timestamp_) >= 0) {
    StopLocked(false);
    return 0;
  }
  // One block of mono replay at fs_, given back as one block of NetEq's output.
  const int need = fs_ / 100;
  const int out_frames = output_rate_hz / 100;
  // Checked before anything is written: block holds 480 frames, and the interleaved result must
  // fit the caller's buffer. Stereo at 48 kHz needs a requested_length of at least 960.
  if (need <= 0 || need > kFifoSize || out_frames <= 0 || out_frames > kMaxOutputFrames ||
      output_channels < 1 ||
      static_cast<size_t>(out_frames) * output_channels > requested_length) {
    StopLocked(false);
    return -1;
  }
  while (fifo_count_ < need) {
    // The cursor steps by what the last replayed packet lasted in its own clock: NetEq's frame
    // length counts at NetEq's rate, and packets stored before a codec change count at theirs.
    Packet* copy =
        packet_buffer_->GetNextPacketWoDelete(replay_step_ > 0 ? replay_step_ : slot_samples_);
    if (!copy) {
      StopLocked(false);
      return 0;
    }
    // The cursor hands out a copy, which is deleted at the end of this pass; the buffer keeps its
    // own packet.
    std::unique_ptr<Packet> owned(copy);
    size_t decoded_channels = 1;
    const int n = Decode(*owned, decoded_.data(), &decoded_channels);
    if (n < 0 || n > static_cast<int>(decoded_.size())) {
      StopLocked(false);
      return -1;
    }
    // The time scaler takes one channel: the decoded channels are mixed down first.
    const int frames = n / static_cast<int>(decoded_channels);
    // A packet that decodes to nothing keeps the previous step, so the cursor still moves on.
    if (frames > 0) replay_step_ = frames;
    if (decoded_channels > 1) {
      // Mixing in place works because the write index i is never ahead of the first sample read, i
      // * decoded_channels. The 32-bit sum keeps loud channels from overflowing before the
      // division.
      for (int i = 0; i < frames; ++i) {
        int32_t sum = 0;
        for (size_t c = 0; c < decoded_channels; ++c) sum += decoded_[i * decoded_channels + c];
        decoded_[i] = static_cast<int16_t>(sum / static_cast<int32_t>(decoded_channels));
      }
    }
    if (frames > TimeScaleModification::kBufferSize - tsm_.input_count()) {
      // The time scaler would refuse the frame whole: end the replay rather than skip it.
      StopLocked(false);
      return -1;
    }
    int emitted = 0;
    bool more = tsm_.Process(decoded_.data(), frames, tsm_output_, &emitted);
    // The first call passed the frame in; the calls below pass no input and drain further blocks
    // until the scaler reports none left.
    for (;;) {
      if (emitted > 0) {
        if (fifo_count_ + emitted > kFifoSize) {
          // The replay cannot keep up with its own buffer: end it rather than overflow.
          StopLocked(false);
          return -1;
        }
        std::memcpy(fifo_ + fifo_count_, tsm_output_, emitted * sizeof(int16_t));
        fifo_count_ += emitted;
      }
      if (!more) break;
      more = tsm_.Process(nullptr, 0, tsm_output_, &emitted);
    }
  }
  int16_t block[kMaxOutputFrames];
  ConvertRate(fifo_, output_rate_hz, block);
  // The rest moves to the front for the next call; the ranges can overlap, hence memmove.
  std::memmove(fifo_, fifo_ + need, (fifo_count_ - need) * sizeof(int16_t));
  fifo_count_ -= need;

  // The cue table is at 32 kHz. At 16 kHz every second entry is taken, so its 6398 entries last
  // 3199 samples, about 20 blocks; cue_index_ carries the place from one call to the next.
  const int step = output_rate_hz > 32000 ? 1 : 32000 / output_rate_hz;
  const int16_t* cue = CueTable();
  for (int i = 0; i < out_frames && cue_index_ < kCueLength; ++i, cue_index_ += step) {
    block[i] = SaturatedAdd(block[i], cue[cue_index_]);
  }
  for (int i = 0; i < out_frames; ++i) {
    for (size_t c = 0; c < output_channels; ++c) output[i * output_channels + c] = block[i];
  }
  *samples_per_channel = out_frames;
  *num_channels = static_cast<int>(output_channels);
  return 0;
}

// GetAudio can end the replay by itself, so the answer may change between two calls without
// StopPlaying.
bool Recap::playing() const {
  CriticalSectionScoped lock(crit_sect_.get());
  return playing_ != 0;
}

int Recap::slot_count() const {
  CriticalSectionScoped lock(crit_sect_.get());
  return slot_count_;
}

int Recap::stored_packets() const {
  CriticalSectionScoped lock(crit_sect_.get());
  return packet_buffer_->NumPacketsInBuffer();
}

// Counts table entries, not output samples: at 16 kHz it grows by 320 for a block of 160.
int Recap::cue_index() const {
  CriticalSectionScoped lock(crit_sect_.get());
  return cue_index_;
}

}  // namespace TavroRTC
