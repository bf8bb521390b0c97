/*
 * Turns encoded audio frames and queued telephone events into RTP packets and hands them to the
 * RTPSender that owns the stream. SendAudio is the one entry for frames: it first serves the event
 * queue, and only when no event is on does it build an audio packet, plain or with a redundant
 * block. Setters and payload registration must come before the frames that rely on them, since
 * each frame copies the settings as they are then. lock_ guards settings and event state and may
 * be held while the queue's own lock is taken; it is released before calls to the RTPSender or the
 * feedback object.
 */
#include "modules/rtp_rtcp/source/rtp_sender_audio.h"

#include <cstring>

#include "modules/rtp_rtcp/source/rtp_sender.h"
#include "system_wrappers/interface/clock.h"
#include "system_wrappers/interface/critical_section_wrapper.h"

namespace TavroRTC {

namespace {

// A new telephone event starts no sooner than this after the last one ended.
const int64_t kDtmfMinGapMs = 100;
// The duration field of an event packet has 16 bits, so one segment can describe at most 65535
// samples, about 8.2 seconds at 8000 Hz.
const uint16_t kDtmfMaxDurationSamples = 0xFFFF;
// The end of an event is sent three times, so that losing one or two packets does not leave the
// receiver playing the tone.
const int kDtmfEndPacketCount = 3;
// The RED block header has 10 bits for the length of a redundant block and, below, 14 bits for its
// timestamp offset.
const uint32_t kRedMaxBlockLength = 0x3FF;
const uint32_t kRedMaxTimestampOffset = 0x3FFF;
// The level shares its byte with the voice flag and has 7 bits.
const uint8_t kMaxAudioLevelDbov = 127;
// The audio level element with its block header.
const int kAudioLevelBlockLength = 8;

}  // namespace

DTMFqueue::DTMFqueue() : dtmf_lock_(CriticalSectionWrapper::Create()) {}

DTMFqueue::~DTMFqueue() {}

// Returns -1 and leaves the queue unchanged once kMaxQueuedEvents are waiting.
int32_t DTMFqueue::AddDTMF(uint8_t key, uint16_t duration_ms, uint8_t level) {
  CriticalSectionScoped cs(dtmf_lock_.get());
  if (events_.size() >= kMaxQueuedEvents) return -1;
  events_.push_back(Event{key, duration_ms, level});
  return 0;
}

// Takes the oldest event off the queue. On an empty queue it returns -1 and leaves the outputs
// untouched.
int8_t DTMFqueue::NextDTMF(uint8_t* key, uint16_t* duration_ms, uint8_t* level) {
  CriticalSectionScoped cs(dtmf_lock_.get());
  if (events_.empty()) return -1;
  *key = events_.front().key;
  *duration_ms = events_.front().duration_ms;
  *level = events_.front().level;
  events_.pop_front();
  return 0;
}

// The answer can be out of date once the lock is released, so SendAudio still checks what NextDTMF
// returns.
bool DTMFqueue::PendingDTMF() const {
  CriticalSectionScoped cs(dtmf_lock_.get());
  return !events_.empty();
}

void DTMFqueue::ResetDTMF() {
  CriticalSectionScoped cs(dtmf_lock_.get());
  events_.clear();
}

// Payload types start at -1, which stands for not registered, and last_payload_type_ at -1, which
// MarkerBit reads as nothing sent yet. The default packet size of 160 samples is 20 ms at the
// default 8000 Hz.
RtpAudioSender::RtpAudioSender(int32_t id, Clock* clock, RTPSender* rtp_sender)
    : id_(id),
      clock_(clock),
      rtp_sender_(rtp_sender),
      audio_feedback_(nullptr),
      feedback_lock_(CriticalSectionWrapper::Create()),
      lock_(CriticalSectionWrapper::Create()),
      frequency_(8000),
      packet_size_samples_(160),
      dtmf_event_is_on_(false),
      dtmf_event_first_packet_sent_(false),
      dtmf_payload_type_(-1),
      dtmf_timestamp_(0),
      dtmf_key_(0),
      dtmf_length_samples_(0),
      dtmf_level_(0),
      dtmf_time_last_sent_(0),
      dtmf_timestamp_last_sent_(0),
      red_payload_type_(-1),
      inband_vad_active_(false),
      cng_nb_payload_type_(-1),
      cng_wb_payload_type_(-1),
      cng_swb_payload_type_(-1),
      cng_fb_payload_type_(-1),
      last_payload_type_(-1),
      include_audio_level_indication_(false),
      audio_level_indication_id_(0),
      audio_level_dbov_(0) {}

RtpAudioSender::~RtpAudioSender() {}

// The rate turns event durations from milliseconds into samples; an event already started keeps
// the length it was given.
int32_t RtpAudioSender::SetAudioFrequency(uint32_t frequency) {
  CriticalSectionScoped cs(lock_.get());
  frequency_ = frequency;
  return 0;
}

int RtpAudioSender::AudioFrequency() const {
  CriticalSectionScoped cs(lock_.get());
  return static_cast<int>(frequency_);
}

// Sets the least timestamp distance between event packets that are driven by empty frames.
int32_t RtpAudioSender::SetAudioPacketSize(uint16_t packet_size_samples) {
  CriticalSectionScoped cs(lock_.get());
  packet_size_samples_ = packet_size_samples;
  return 0;
}

// The callback runs under feedback_lock_, so replacing the pointer waits for a call in progress on
// another thread.
int32_t RtpAudioSender::RegisterAudioCallback(RtpAudioFeedback* messages_callback) {
  CriticalSectionScoped cs(feedback_lock_.get());
  audio_feedback_ = messages_callback;
  return 0;
}

// Comfort noise is remembered per clock rate and also gets an entry; another rate fails before
// anything is allocated. For telephone-event the result is 0 but *payload is not written, so the
// caller must set it beforehand. Otherwise the caller receives a newly allocated entry to own.
int32_t RtpAudioSender::RegisterAudioPayload(const char payload_name[kRtpPayloadNameSize],
                                             int8_t payload_type, uint32_t frequency,
                                             uint8_t channels, uint32_t rate,
                                             RtpUtility::Payload** payload) {
  CriticalSectionScoped cs(lock_.get());
  if (RtpUtility::StringCompare(payload_name, "cn", 2)) {
    switch (frequency) {
      case 8000: cng_nb_payload_type_ = payload_type; break;
      case 16000: cng_wb_payload_type_ = payload_type; break;
      case 32000: cng_swb_payload_type_ = payload_type; break;
      case 48000: cng_fb_payload_type_ = payload_type; break;
      default: return -1;
    }
  }
  if (RtpUtility::StringCompare(payload_name, "telephone-event", 15)) {
    // No entry: the type is only used for events.
    dtmf_payload_type_ = payload_type;
    return 0;
  }
  RtpUtility::Payload* entry = new RtpUtility::Payload();
  memset(entry, 0, sizeof(*entry));
  entry->typeSpecific.Audio.frequency = frequency;
  entry->typeSpecific.Audio.channels = channels;
  entry->typeSpecific.Audio.rate = rate;
  entry->audio = true;
  // strncpy adds no terminator when the name fills the space, hence the explicit one after it.
  strncpy(entry->name, payload_name, kRtpPayloadNameSize - 1);
  entry->name[kRtpPayloadNameSize - 1] = '\0';
  *payload = entry;
  return 0;
}

// Unregistered comfort noise slots hold -1, so without the first test a payload type of -1 would
// match them.
bool RtpAudioSender::IsComfortNoiseType(int8_t payload_type) const {
  return payload_type != -1 &&
         (payload_type == cng_nb_payload_type_ || payload_type == cng_wb_payload_type_ ||
          payload_type == cng_swb_payload_type_ || payload_type == cng_fb_payload_type_);
}

// The caller holds lock_. With one payload type, the first speech frame gets the marker, the next
// does not, a kAudioFrameCN frame sets inband_vad_active_ without a marker, and the speech frame
// after it gets the marker again and clears the flag.
bool RtpAudioSender::MarkerBit(FrameType frame_type, int8_t payload_type) {
  bool marker_bit = false;
  if (last_payload_type_ != payload_type) {
    // A change to comfort noise never sets the marker.
    if (IsComfortNoiseType(payload_type)) return false;
    if (last_payload_type_ == -1) {
      if (frame_type != kAudioFrameCN) return true;  // first packet of the stream
      inband_vad_active_ = true;
      return false;
    }
    // This also covers speech after comfort noise with its own payload type, because
    // last_payload_type_ then holds the comfort noise type.
    marker_bit = true;
  }
  // Comfort noise never starts a burst, also in-band under a new payload type; the first
  // speech packet after it does.
  if (frame_type == kAudioFrameCN) {
    inband_vad_active_ = true;
    return false;
  }
  if (inband_vad_active_) {
    inband_vad_active_ = false;
    marker_bit = true;
  }
  return marker_bit;
}

// An event still counts as active for kDtmfMinGapMs after its end: one that ended at 5000 ms is
// reported at 5099 but not at 5100.
bool RtpAudioSender::SendTelephoneEventActive(int8_t* telephone_event) const {
  CriticalSectionScoped cs(lock_.get());
  if (dtmf_event_is_on_) {
    *telephone_event = static_cast<int8_t>(dtmf_key_);
    return true;
  }
  const int64_t since_last_ms = clock_->NowMs() - dtmf_time_last_sent_;
  if (since_last_ms < kDtmfMinGapMs) {
    *telephone_event = static_cast<int8_t>(dtmf_key_);
    return true;
  }
  *telephone_event = -1;  // 255
  return false;
}

// Returns 0 also when nothing had to be sent, as for an empty frame or one that falls between
// event packets. Each locked section copies what the unlocked code after it needs, so a setter
// called meanwhile takes effect with a later frame.
int32_t RtpAudioSender::SendAudio(FrameType frame_type, int8_t payload_type,
                                  uint32_t capture_timestamp, const uint8_t* payload_data,
                                  uint32_t data_size, const RTPFragmentationHeader* fragmentation) {
  // Telephone events first: while one is on, no audio is sent.
  bool told = false;
  uint8_t told_key = 0;
  uint16_t told_duration_ms = 0;
  uint8_t told_level = 0;
  int8_t dtmf_payload_type;
  {
    CriticalSectionScoped cs(lock_.get());
    dtmf_payload_type = dtmf_payload_type_;
    if (!dtmf_event_is_on_ && PendingDTMF() &&
        clock_->NowMs() - dtmf_time_last_sent_ > kDtmfMinGapMs) {
      if (NextDTMF(&dtmf_key_, &told_duration_ms, &dtmf_level_) >= 0) {
        dtmf_timestamp_ = capture_timestamp;
        // A 200 ms event at 8000 Hz lasts 8 * 200 = 1600 samples.
        dtmf_length_samples_ = (frequency_ / 1000) * told_duration_ms;
        dtmf_event_first_packet_sent_ = false;
        dtmf_event_is_on_ = true;
        told = true;
        told_key = dtmf_key_;
        told_level = dtmf_level_;
      }
    }
  }
  // The feedback object is told from the copies, after lock_ is released, so it may call back into
  // this class's settings.
  if (told) {
    CriticalSectionScoped cs(feedback_lock_.get());
    if (audio_feedback_ != nullptr) {
      audio_feedback_->OnTelephoneEvent(id_, told_key, told_duration_ms, told_level);
    }
  }

  bool event_on;
  bool ended = false;
  bool send_event = false;
  bool long_event_segment = false;
  uint32_t segment_timestamp = 0;
  uint32_t event_timestamp = 0;
  uint32_t duration_samples = 0;
  uint8_t key = 0;
  uint8_t level = 0;
  {
    CriticalSectionScoped cs(lock_.get());
    // Read before the event may be switched off below, so the frame that ends an event still goes
    // out as an event packet and its audio is dropped.
    event_on = dtmf_event_is_on_;
    if (event_on) {
      // Empty frames may arrive more often than packets are due. With 160 samples per packet and
      // the last event packet time at 1000, a frame at 1080 is skipped and one at 1160 goes on.
      if (frame_type == kFrameEmpty &&
          capture_timestamp - dtmf_timestamp_last_sent_ < packet_size_samples_) {
        return 0;  // no new packet time yet
      }
      dtmf_timestamp_last_sent_ = capture_timestamp;
      // Unsigned subtraction keeps the duration right when the timestamp wraps past zero.
      duration_samples = capture_timestamp - dtmf_timestamp_;
      send_event = true;
      // For 1600 samples and frames 160 apart, the frame at 0 sends nothing, those at 160 to 1440
      // send one update each, and the one at 1600 ends the event. An event of zero length ends on
      // its first frame.
      if (dtmf_length_samples_ > duration_samples) {
        if (duration_samples == 0) send_event = false;  // the event's first timestamp
      } else {
        ended = true;
        dtmf_event_is_on_ = false;
        // Starts the gap that must pass before the next queued event may begin.
        dtmf_time_last_sent_ = clock_->NowMs();
      }
      if (send_event && duration_samples > kDtmfMaxDurationSamples) {
        // Long events (RFC 4733 2.5.2.3): close this segment and start the next one here.
        long_event_segment = true;
        segment_timestamp = dtmf_timestamp_;
        dtmf_timestamp_ = capture_timestamp;
        duration_samples -= kDtmfMaxDurationSamples;
        dtmf_length_samples_ -= kDtmfMaxDurationSamples;
      }
      event_timestamp = dtmf_timestamp_;
      key = dtmf_key_;
      level = dtmf_level_;
      if (send_event) dtmf_event_first_packet_sent_ = true;
    }
  }
  if (event_on) {
    if (!send_event) return 0;
    // The full segment goes out before the new one and without the end bit, since the key is still
    // held.
    if (long_event_segment &&
        SendTelephoneEventPacket(false, dtmf_payload_type, segment_timestamp,
                                 kDtmfMaxDurationSamples, key, level) != 0) {
      return -1;
    }
    return SendTelephoneEventPacket(ended, dtmf_payload_type, event_timestamp,
                                    static_cast<uint16_t>(duration_samples), key, level);
  }

  // By now no event is on, so an empty frame is simply nothing to do, while any other frame type
  // without data is an error.
  if (payload_data == nullptr || data_size == 0) return frame_type == kFrameEmpty ? 0 : -1;

  bool marker_bit;
  int8_t red_payload_type;
  bool audio_level_on;
  uint8_t audio_level_id;
  uint8_t audio_level_dbov;
  {
    CriticalSectionScoped cs(lock_.get());
    marker_bit = MarkerBit(frame_type, payload_type);
    red_payload_type = red_payload_type_;
    audio_level_on = include_audio_level_indication_;
    audio_level_id = audio_level_indication_id_;
    audio_level_dbov = audio_level_dbov_;
  }

  // Fragments named by the caller must lie inside the payload.
  const bool fragmented = fragmentation != nullptr && fragmentation->fragmentationVectorSize > 0;
  if (fragmented) {
    // Only the first two fragments are read later. The offset is tested first so that the
    // subtraction cannot wrap: with 100 bytes of data, offset 90 and length 20 fail because 20
    // exceeds the 10 bytes left.
    for (uint16_t i = 0; i < fragmentation->fragmentationVectorSize && i < 2; ++i) {
      if (fragmentation->fragmentationOffset[i] > data_size ||
          fragmentation->fragmentationLength[i] > data_size - fragmentation->fragmentationOffset[i]) {
        return -1;
      }
    }
  }
  // A packet that carries the marker goes without redundancy. More than two fragments pass here
  // but are refused when the blocks are written.
  const bool red = red_payload_type >= 0 && fragmented &&
                   fragmentation->fragmentationVectorSize > 1 && !marker_bit;

  uint8_t buffer[kRtpMaxPacketBufferLength];
  int32_t rtp_header_length;
  uint32_t timestamp_offset = 0;
  const int64_t now_ms = clock_->NowMs();
  if (red) {
    // Must be read before BuildRTPheader moves the timestamp on; the difference is how far the
    // redundant block lies behind this packet, for example 160 for consecutive 20 ms packets at
    // 8000 Hz.
    const uint32_t old_timestamp = rtp_sender_->Timestamp();
    rtp_header_length = rtp_sender_->BuildRTPheader(buffer, red_payload_type, false,
                                                    capture_timestamp, now_ms, true, true, 0);
    timestamp_offset = rtp_sender_->Timestamp() - old_timestamp;
  } else {
    rtp_header_length = rtp_sender_->BuildRTPheader(buffer, payload_type, marker_bit,
                                                    capture_timestamp, now_ms, true, true, 0);
  }
  if (rtp_header_length <= 0) return -1;
  const int32_t max_payload_length = rtp_sender_->MaxPayloadLength();
  if (audio_level_on) {
    if (rtp_header_length + kAudioLevelBlockLength > max_payload_length) return -1;
    buffer[0] |= 0x10;  // X bit
    uint8_t* block = buffer + rtp_header_length;
    block[0] = 0xBE;
    block[1] = 0xDE;
    block[2] = 0;
    block[3] = 1;  // one word of elements
    // One-byte element header: the ID in the high four bits and the data length minus one, here 0,
    // in the low four. ID 3 gives 0x30.
    block[4] = static_cast<uint8_t>(audio_level_id << 4);
    // The top bit says whether the frame is speech: level 30 gives 0x9E for speech and 0x1E
    // otherwise. Two zero bytes then pad the element to a full word.
    block[5] = static_cast<uint8_t>(audio_level_dbov | (frame_type == kAudioFrameSpeech ? 0x80 : 0));
    block[6] = 0;
    block[7] = 0;
    rtp_header_length += kAudioLevelBlockLength;
  }

  uint32_t payload_length;
  // Fragment 1 is the older, redundant block and fragment 0 the current one. When the offset does
  // not fit its field, only the current block is sent, still under the RED type already in the
  // header.
  if (red && timestamp_offset <= kRedMaxTimestampOffset) {
    if (fragmentation->fragmentationVectorSize != 2) return -1;
    const uint32_t block1 = fragmentation->fragmentationLength[1];
    const uint32_t block0 = fragmentation->fragmentationLength[0];
    if (block1 > kRedMaxBlockLength) return -1;
    // Four header bytes for the redundant block and one for the current block come before the
    // data.
    payload_length = 5 + block0 + block1;
    if (rtp_header_length + payload_length > static_cast<uint32_t>(max_payload_length)) return -1;
    uint8_t* p = buffer + rtp_header_length;
    *p++ = static_cast<uint8_t>(0x80 + fragmentation->fragmentationPlType[1]);
    // The offset takes the upper 14 bits and the length the lower 10: offset 160 with 50 bytes
    // gives 160 * 1024 + 50 = 163890. The limits checked above keep the two from overlapping.
    RtpUtility::AssignUWord24ToBuffer(p, (timestamp_offset << 10) + block1);
    p += 3;
    *p++ = static_cast<uint8_t>(fragmentation->fragmentationPlType[0]);
    // Data follows in the order of the block headers, so the redundant block comes first.
    memcpy(p, payload_data + fragmentation->fragmentationOffset[1], block1);
    memcpy(p + block1, payload_data + fragmentation->fragmentationOffset[0], block0);
  } else if (fragmented) {
    // One block, also when the redundant one is too old to describe.
    const uint32_t block0 = fragmentation->fragmentationLength[0];
    payload_length = 1 + block0;
    if (rtp_header_length + payload_length > static_cast<uint32_t>(max_payload_length)) return -1;
    buffer[rtp_header_length] = static_cast<uint8_t>(fragmentation->fragmentationPlType[0]);
    memcpy(buffer + rtp_header_length + 1,
           payload_data + fragmentation->fragmentationOffset[0], block0);
  } else {
    payload_length = data_size;
    if (rtp_header_length + payload_length > static_cast<uint32_t>(max_payload_length)) return -1;
    memcpy(buffer + rtp_header_length, payload_data, data_size);
  }
  {
    // Stored only once the packet is complete, so a frame refused above leaves a payload type
    // change to be seen by the next one.
    CriticalSectionScoped cs(lock_.get());
    last_payload_type_ = payload_type;
  }
  return rtp_sender_->SendToNetwork(buffer, static_cast<int>(payload_length), rtp_header_length,
                                    -1, kAllowRetransmission, PacedSender::kHighPriority,
                                    RtpPacketMetadata());
}

// Sends one update, or three end packets when ended is set. Each copy gets its own header but the
// same event timestamp, by which the receiver knows them as one event. The first failure stops the
// loop.
int32_t RtpAudioSender::SendTelephoneEventPacket(bool ended, int8_t dtmf_payload_type,
                                                 uint32_t dtmf_timestamp, uint16_t duration,
                                                 uint8_t key, uint8_t level) {
  if (dtmf_payload_type < 0) return -1;
  const int send_count = ended ? kDtmfEndPacketCount : 1;
  for (int i = 0; i < send_count; ++i) {
    uint8_t buffer[kRtpMaxPacketBufferLength];
    if (rtp_sender_->BuildRTPheader(buffer, dtmf_payload_type, false, dtmf_timestamp,
                                    clock_->NowMs(), true, true, 0) < 0) {
      return -1;
    }
    // A 12-byte header: no CSRCs, no extension block.
    buffer[0] &= 0xE0;
    //  0                   1                   2                   3
    // |     event     |E|R| volume    |          duration             |
    buffer[12] = key;
    // The volume has six bits; the reserved bit beside it stays zero. Level 10 gives 0x0A, or 0x8A
    // in an end packet.
    buffer[13] = static_cast<uint8_t>((ended ? 0x80 : 0) | (level & 0x3F));
    RtpUtility::AssignUWord16ToBuffer(buffer + 14, duration);
    if (rtp_sender_->SendToNetwork(buffer, 4, 12, -1, kAllowRetransmission,
                                   PacedSender::kHighPriority, RtpPacketMetadata()) != 0) {
      return -1;
    }
  }
  return 0;
}

// Only queues the event; a later SendAudio call starts it, so nothing is sent while no frames
// arrive. Fails when no telephone-event type is registered or the queue is full.
int32_t RtpAudioSender::SendTelephoneEvent(uint8_t key, uint16_t time_ms, uint8_t level) {
  {
    CriticalSectionScoped cs(lock_.get());
    if (dtmf_payload_type_ < 0) return -1;
  }
  return AddDTMF(key, time_ms, level);
}

// One-byte extension headers leave IDs 1 to 14 for use: 0 marks padding and 15 is reserved. When
// disabling, the ID is stored unchecked.
int32_t RtpAudioSender::SetAudioLevelIndicationStatus(bool enable, uint8_t id) {
  if (enable && (id < 1 || id > 14)) return -1;
  CriticalSectionScoped cs(lock_.get());
  include_audio_level_indication_ = enable;
  audio_level_indication_id_ = id;
  return 0;
}

int32_t RtpAudioSender::AudioLevelIndicationStatus(bool* enable, uint8_t* id) const {
  CriticalSectionScoped cs(lock_.get());
  *enable = include_audio_level_indication_;
  *id = audio_level_indication_id_;
  return 0;
}

// A level above 127 would spill into the voice flag.
int32_t RtpAudioSender::SetAudioLevel(uint8_t level_dbov) {
  if (level_dbov > kMaxAudioLevelDbov) return -1;
  CriticalSectionScoped cs(lock_.get());
  audio_level_dbov_ = level_dbov;
  return 0;
}

// -1 switches redundancy off.
int32_t RtpAudioSender::SetRED(int8_t payload_type) {
  if (payload_type < -1) return -1;
  CriticalSectionScoped cs(lock_.get());
  red_payload_type_ = payload_type;
  return 0;
}

// Returns -1 and leaves the output untouched while redundancy is off.
int32_t RtpAudioSender::RED(int8_t* payload_type) const {
  CriticalSectionScoped cs(lock_.get());
  if (red_payload_type_ == -1) return -1;
  *payload_type = red_payload_type_;
  return 0;
}

}  // namespace TavroRTC
