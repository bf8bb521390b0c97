/*
 * Gives outgoing audio or video its RTP headers and takes the packets to the transport. A frame
 * enters through SendOutgoingData, which settles the payload type and passes the frame to the
 * audio or video child. The children hold a pointer back to this object, whose methods write the
 * headers, and SendToNetwork stamps, stores and then sends a packet or leaves it with the paced
 * sender. A queued packet returns through TimeToSendPacket and is stamped again. Numbering and
 * header settings change under send_lock_, the sent counters under stats_lock_. Apart from RED, a
 * payload type must be registered before a frame uses it.
 */
#include "modules/rtp_rtcp/source/rtp_sender.h"

#include <algorithm>
#include <cstring>

#include "modules/rtp_rtcp/source/rtp_packet_history.h"
#include "modules/rtp_rtcp/source/rtp_sender_audio.h"
#include "modules/rtp_rtcp/source/rtp_sender_video.h"
#include "modules/rtp_rtcp/source/ssrc_database.h"
#include "system_wrappers/interface/checks.h"
#include "system_wrappers/interface/clock.h"
#include "system_wrappers/interface/critical_section_wrapper.h"
#include "system_wrappers/interface/event_tracer.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {

namespace {

// The default of 1372 and the default overhead of 28 add up to 1400, the upper limit. The overhead
// is not subtracted from the payload length here: the two are kept side by side, and the caller of
// SetMaxPayloadLength supplies both.
const uint16_t kRtpSenderDefaultMaxPayloadLength = 1372;
const uint16_t kRtpSenderMinPayloadLength = 100;
const uint16_t kRtpSenderMaxPayloadLength = 1400;
const uint16_t kRtpSenderDefaultOverhead = 28;
const int kRtpSenderVideoClockRate = 90000;
// The largest value of a signed 24-bit field, which is the size of the offset in the header
// extension. SetTimeOffset uses the same limit with a minus sign, so the lowest offset accepted is
// -0x7FFFFF.
const int32_t kMaxTransmissionTimeOffset = 0x7FFFFF;

const char* FrameTypeToString(FrameType frame_type) {
  switch (frame_type) {
    case kFrameEmpty: return "empty";
    case kAudioFrameSpeech: return "audio_speech";
    case kAudioFrameCN: return "audio_cn";
    case kVideoFrameKey: return "video_key";
    case kVideoFrameDelta: return "video_delta";
    default: return "";
  }
}

}  // namespace

// Makes exactly one child, audio_ or video_, and later methods test the pointer or
// audio_configured_ to tell the two kinds apart. Media sending starts switched on. payload_type_
// starts at -1, which no accepted frame can carry, so the first frame that is not RED has to go
// through the payload map.
RTPSender::RTPSender(int32_t id, bool audio, Clock* clock, Transport* transport,
                     RtpAudioFeedback* audio_feedback, PacedSender* paced_sender,
                     BcManager* manager)
    : id_(id),
      audio_configured_(audio),
      paced_sender_(paced_sender),
      send_lock_(CriticalSectionWrapper::Create()),
      transport_(transport),
      clock_(clock),
      sending_media_(true),
      max_payload_length_(kRtpSenderDefaultMaxPayloadLength),
      target_send_bitrate_(0),
      packet_over_head_(kRtpSenderDefaultOverhead),
      payload_type_(-1),
      transmission_time_offset_(0),
      absolute_send_time_(0),
      rotation_(0),
      packet_history_(new RTPPacketHistory(clock)),
      stats_lock_(CriticalSectionWrapper::Create()),
      packets_sent_(0),
      payload_bytes_sent_(0),
      bitrate_sent_(1000, 8000),
      nack_bitrate_(1000, 8000),
      start_timestamp_forced_(false),
      start_timestamp_(0),
      ssrc_db_(SSRCDatabase::Acquire()),
      remote_ssrc_(0),
      sequence_number_forced_(false),
      ssrc_forced_(false),
      timestamp_(0),
      capture_time_ms_(0),
      last_packet_marker_bit_(false),
      num_csrcs_(0),
      csrcs_(),
      include_csrcs_(true),
      rtx_(0),
      payload_type_rtx_(-1) {
  memset(nack_byte_count_times_, 0, sizeof(nack_byte_count_times_));
  memset(nack_byte_count_, 0, sizeof(nack_byte_count_));
  // The database's generator is seeded once per process and not again from the clock here:
  // senders made in the same millisecond would otherwise start from the same numbers.
  ssrc_ = ssrc_db_->NewUniqueSSRC();
  // Retransmissions get an SSRC and a sequence counter of their own, so that their numbers leave
  // no gaps in the media stream's sequence.
  ssrc_rtx_ = ssrc_db_->NewUniqueSSRC();
  // The mask keeps the start within 0 to 32767, so at least half of the number space lies ahead of
  // the first wrap to 0.
  sequence_number_rtx_ = static_cast<uint16_t>((ssrc_db_->RandomValue() + 1) & 0x7FFF);
  sequence_number_ = static_cast<uint16_t>((ssrc_db_->RandomValue() + 1) & 0x7FFF);
  sequence_number_1_ = sequence_number_;
  // The child receives this pointer while the constructor is still running. It is made last, when
  // the locks, SSRCs and counters that it can reach through the pointer are ready.
  if (audio) {
    audio_.reset(new RtpAudioSender(id, clock_, this));
    audio_->RegisterAudioCallback(audio_feedback);
  } else {
    video_.reset(new RTPSenderVideo(id, clock_, this, manager));
  }
  Trace::Add(kTraceMemory, kTraceRtpRtcp, id, "%s created", "RTPSender");
}

RTPSender::~RTPSender() {
  // The child may call back while it is torn down (the video sender leaves the manager).
  audio_.reset();
  video_.reset();
  // Zero stands for no remote SSRC. The removals have to come before Release, which gives back
  // what the constructor got from Acquire.
  if (remote_ssrc_ != 0) ssrc_db_->RemoveSSRC(remote_ssrc_);
  ssrc_db_->RemoveSSRC(ssrc_);
  ssrc_db_->RemoveSSRC(ssrc_rtx_);
  SSRCDatabase::Release();
  payload_type_map_.clear();
  Trace::Add(kTraceMemory, kTraceRtpRtcp, id_, "%s deleted", "~RTPSender");
}

uint32_t RTPSender::SSRC() const {
  CriticalSectionScoped cs(send_lock_.get());
  return ssrc_;
}

uint32_t RTPSender::Timestamp() const {
  CriticalSectionScoped cs(send_lock_.get());
  return timestamp_;
}

// Works out the length from the settings of the moment: two CSRCs and no extension make 12 + 2 * 4
// = 20 bytes. A header from BuildFixedRTPheader is shorter when CSRCs or extensions are set,
// because it writes neither.
uint16_t RTPSender::HeaderLength() const {
  CriticalSectionScoped cs(send_lock_.get());
  uint16_t length = kRtpHeaderSize;
  if (include_csrcs_) length = static_cast<uint16_t>(length + 4 * num_csrcs_);
  return static_cast<uint16_t>(length + rtp_header_extension_map_.GetTotalLengthInBytes());
}

// Reserves count consecutive numbers under one hold of the lock, so no other packet of the stream
// can get a number from the middle, and returns the first. The counter works modulo 65536: from
// 65534 a count of 4 covers 65534, 65535, 0 and 1 and leaves the counter at 2.
uint16_t RTPSender::AllocateSequenceNumbers(uint16_t count, uint32_t stream) {
  CriticalSectionScoped cs(send_lock_.get());
  uint16_t* counter = stream == 1 ? &sequence_number_1_ : &sequence_number_;
  const uint16_t first = *counter;
  *counter = static_cast<uint16_t>(*counter + count);
  return first;
}

// Uses up a number of the first stream, whereas SequenceNumber only looks at the one that comes
// next.
uint16_t RTPSender::NextSequenceNumber() {
  CriticalSectionScoped cs(send_lock_.get());
  return sequence_number_++;
}

uint16_t RTPSender::SequenceNumber() const {
  CriticalSectionScoped cs(send_lock_.get());
  return sequence_number_;
}

uint16_t RTPSender::MaxPayloadLength() const { return max_payload_length_; }

// Takes away from the packet limit whatever is not media. With the default of 1372 and a bare
// 12-byte header an audio sender has 1360 bytes left; a video sender also gives up the FEC
// overhead that its child reports.
uint16_t RTPSender::MaxDataPayloadLength() const {
  int length = max_payload_length_ - HeaderLength();
  if (!audio_configured_) {
    length -= video_->FecPacketOverhead();
    int rtx;
    {
      CriticalSectionScoped cs(send_lock_.get());
      rtx = rtx_;
    }
    // Any retransmission mode costs two bytes, the same two by which the rtx_packet buffer in
    // SendToNetwork exceeds the largest packet.
    if (rtx != 0) length -= 2;
  }
  // Clamped because a negative length would turn into a huge one in the cast: -8 would come out as
  // 65528.
  return static_cast<uint16_t>(std::max(length, 0));
}

uint16_t RTPSender::PacketOverhead() const { return packet_over_head_; }

// Whole kbit/s, rounded down. Headers are part of the rate, since UpdateSentCounters feeds in the
// full packet length.
uint32_t RTPSender::SendBitrateKbit() {
  CriticalSectionScoped cs(stats_lock_.get());
  return bitrate_sent_.Rate(clock_->NowMs()) / 1000;
}

// Both ends belong to the range: 100 and 1400 are accepted, while 99 and 1401 return -1 and leave
// the length and the overhead as they were.
int32_t RTPSender::SetMaxPayloadLength(uint16_t length, uint16_t packet_overhead) {
  if (length < kRtpSenderMinPayloadLength || length > kRtpSenderMaxPayloadLength) {
    Trace::Add(kTraceError, kTraceRtpRtcp, id_, "%s invalid argument", "SetMaxPayloadLength");
    return -1;
  }
  CriticalSectionScoped cs(send_lock_.get());
  max_payload_length_ = length;
  packet_over_head_ = packet_overhead;
  return 0;
}

// Keeps whole kbit/s and drops the rest: 1,500,999 bits per second is stored, and later returned,
// as 1500.
void RTPSender::SetTargetSendBitrate(uint32_t bits_per_second) {
  CriticalSectionScoped cs(send_lock_.get());
  target_send_bitrate_ = static_cast<uint16_t>(bits_per_second / 1000);
}

uint16_t RTPSender::TargetSendBitrateKbit() const {
  CriticalSectionScoped cs(send_lock_.get());
  return target_send_bitrate_;
}

// Registering a known type again succeeds only if it still means the same format; to give the
// number to another format, the type must be deregistered first. For a new type the child builds
// the description and the map becomes its owner.
int32_t RTPSender::RegisterPayload(const char payload_name[kRtpPayloadNameSize],
                                   int8_t payload_type, uint32_t frequency, uint8_t channels,
                                   uint32_t rate) {
  TAVRO_CHECK(payload_name != nullptr);
  {
    CriticalSectionScoped cs(send_lock_.get());
    auto it = payload_type_map_.find(payload_type);
    if (it != payload_type_map_.end()) {
      RtpUtility::Payload* payload = it->second.get();
      if (!RtpUtility::StringCompare(payload->name, payload_name, kRtpPayloadNameSize - 1)) {
        return -1;
      }
      if (audio_configured_) {
        // The frequency must match exactly, but a rate of 0 on either side matches any other, and
        // the new rate then replaces the stored one. A type stored with 64000 refuses 32000 and
        // accepts 0; once 0 is stored, 32000 is accepted too.
        if (!payload->audio || payload->typeSpecific.Audio.frequency != frequency ||
            (payload->typeSpecific.Audio.rate != rate && payload->typeSpecific.Audio.rate != 0 &&
             rate != 0)) {
          return -1;
        }
        payload->typeSpecific.Audio.rate = rate;
        return 0;
      }
      // For video the new rate is neither compared nor taken over, so the entry keeps the rate it
      // was first registered with.
      return payload->audio ? -1 : 0;
    }
  }
  // The child takes its own lock; it is called without send_lock_.
  RtpUtility::Payload* payload = nullptr;
  int32_t ret;
  if (audio_configured_) {
    ret = audio_->RegisterAudioPayload(payload_name, payload_type, frequency, channels, rate,
                                       &payload);
  } else {
    ret = video_->AddVideoPayload(payload_name, payload_type, rate, &payload);
  }
  // A null pointer means that the child handed back no object; the map is then left alone and ret
  // still carries the child's result.
  if (payload != nullptr) {
    CriticalSectionScoped cs(send_lock_.get());
    payload_type_map_[payload_type].reset(payload);
  }
  return ret;
}

// Erasing the entry also destroys the payload description, so a pointer into the map must not be
// used after send_lock_ is released. An unknown type returns -1.
int32_t RTPSender::DeRegisterSendPayload(int8_t payload_type) {
  CriticalSectionScoped cs(send_lock_.get());
  return payload_type_map_.erase(payload_type) == 1 ? 0 : -1;
}

int8_t RTPSender::PayloadType() const {
  CriticalSectionScoped cs(send_lock_.get());
  return payload_type_;
}

// The audio rate comes from the child, the video rate is fixed. SetSendingStatus uses the result
// to turn the clock into a start timestamp.
int RTPSender::SendPayloadFrequency() const {
  return audio_configured_ ? audio_->AudioFrequency() : kRtpSenderVideoClockRate;
}

// What the video child must know about a new payload type is copied into locals under send_lock_
// and passed on after the lock is released. With media sending off the method returns 0 before it
// looks at the payload type, so 0 does not prove that a packet has left.
int32_t RTPSender::SendOutgoingData(FrameType frame_type, int8_t payload_type,
                                    uint32_t capture_timestamp, int64_t capture_time_ms,
                                    const uint8_t* payload_data, uint32_t payload_size,
                                    const RTPFragmentationHeader* fragmentation,
                                    VideoCodecInformation* codec_info,
                                    const RTPVideoTypeHeader* rtp_type_hdr, uint32_t frame_number,
                                    uint32_t stream_index) {
  RtpVideoCodecTypes video_type = kRtpVideoGeneric;
  // The children take their own locks: they are asked before send_lock_ is taken and told
  // after it is released.
  int8_t red_payload_type = -1;
  // Negative payload types are refused first, so -1 can match no frame: without RED every type
  // takes the ordinary path below.
  if (audio_configured_ && audio_->RED(&red_payload_type) != 0) red_payload_type = -1;
  bool video_type_changed = false;
  uint32_t video_max_rate = 0;
  {
    CriticalSectionScoped cs(send_lock_.get());
    if (!sending_media_) return 0;
    bool ok = true;
    if (payload_type < 0) {
      Trace::Add(kTraceError, kTraceRtpRtcp, id_, "\tinvalid payload_type (%d)", payload_type);
      ok = false;
    } else if (audio_configured_ && red_payload_type == payload_type) {
      // RED passes as it is.
    } else if (payload_type != payload_type_) {
      // Only a change of type needs the map, since payload_type_ remembers the last type found.
      // The codec and the maximum rate are copied out because the entry may be erased once the
      // lock is free.
      auto it = payload_type_map_.find(payload_type);
      if (it == payload_type_map_.end()) {
        Trace::Add(kTraceError, kTraceRtpRtcp, id_, "\tpayloadType:%d not registered",
                   payload_type);
        ok = false;
      } else {
        payload_type_ = payload_type;
        if (!audio_configured_) {
          video_type_changed = true;
          video_type = it->second->typeSpecific.Video.videoCodecType;
          video_max_rate = it->second->typeSpecific.Video.maxRate;
        }
      }
    }
    if (!ok) {
      Trace::Add(kTraceError, kTraceRtpRtcp, id_,
                 "%s invalid argument failed to find payload_type:%d", "SendOutgoingData",
                 payload_type);
      return -1;
    }
  }
  // The child learns the codec and its maximum rate only when the type changes. For further frames
  // of the same type it is asked for the codec it already has.
  if (video_type_changed) {
    video_->SetVideoCodecType(video_type);
    video_->SetMaxConfiguredBitrate(video_max_rate);
  } else if (!audio_configured_) {
    video_type = video_->VideoCodecType();
  }
  {
    const unsigned char* category = EventTracer::CategoryEnabled("tavrortc");
    // A zero first byte means that the category is switched off, and no event is made.
    if (*category) {
      EventTracer::AddEvent('I', category, FrameTypeToString(frame_type), 0, 0, nullptr, nullptr,
                            nullptr, 0);
    }
  }
  if (audio_configured_) {
    TAVRO_CHECK(frame_type == kAudioFrameSpeech || frame_type == kAudioFrameCN ||
                frame_type == kFrameEmpty);
    return audio_->SendAudio(frame_type, payload_type, capture_timestamp, payload_data,
                             payload_size, fragmentation);
  }
  TAVRO_CHECK(frame_type != kAudioFrameSpeech && frame_type != kAudioFrameCN);
  // An empty frame brings no media, only an occasion for padding. With the pacer enabled nothing
  // is sent from here and the call still succeeds; otherwise padding is tried at once and a
  // failure becomes -1.
  if (frame_type == kFrameEmpty) {
    if (paced_sender_ != nullptr && paced_sender_->Enabled()) return 0;
    return SendPaddingAccordingToBitrate(payload_type, capture_timestamp, capture_time_ms) ? 0
                                                                                          : -1;
  }
  return video_->SendVideo(video_type, frame_type, payload_type, capture_timestamp,
                           capture_time_ms, payload_data, payload_size, fragmentation, codec_info,
                           rtp_type_hdr, frame_number, stream_index);
}

// Writes the fixed part, the CSRCs and the extension block in the order that RTP prescribes, and
// returns their total length. It takes no lock but reads the extension map and the extension
// values, so the caller has to hold send_lock_, as BuildRTPheader does.
int32_t RTPSender::CreateRTPHeader(uint8_t* header, int8_t payload_type, uint32_t ssrc,
                                   bool marker_bit, uint32_t timestamp, uint16_t sequence_number,
                                   const uint32_t* csrcs, uint8_t num_csrcs) const {
  header[0] = 0x80;  // version 2
  header[1] = static_cast<uint8_t>(payload_type);
  // The marker is the top bit of the byte that also carries the seven-bit payload type: type 96 is
  // written as 0x60, or as 0xE0 with the marker.
  if (marker_bit) header[1] |= 0x80;
  RtpUtility::AssignUWord16ToBuffer(header + 2, sequence_number);
  RtpUtility::AssignUWord32ToBuffer(header + 4, timestamp);
  RtpUtility::AssignUWord32ToBuffer(header + 8, ssrc);
  int32_t rtp_header_length = kRtpHeaderSize;
  if (num_csrcs > 0) {
    TAVRO_CHECK(num_csrcs <= kRtpCsrcSize);
    for (int i = 0; i < num_csrcs; ++i) {
      RtpUtility::AssignUWord32ToBuffer(header + rtp_header_length, csrcs[i]);
      rtp_header_length += 4;
    }
    // The CSRC count occupies the low four bits. Two CSRCs turn 0x80 into 0x82, and an extension
    // block then makes it 0x92.
    header[0] = static_cast<uint8_t>((header[0] & 0xF0) | num_csrcs);
  }
  const uint16_t extension_length = BuildRTPHeaderExtension(header + rtp_header_length);
  // The extension bit may be set only when a block was really written; with the bit alone, a
  // receiver would read the start of the payload as an extension.
  if (extension_length > 0) {
    header[0] |= 0x10;
    rtp_header_length += extension_length;
  }
  return rtp_header_length;
}

// Writes the registered extensions one after another in the one-byte-header form and returns the
// bytes used, or 0 if there is no block. The values are those last set by SetTimeOffset,
// SetAbsSendTime and SetRotation; the first two are normally overwritten when the packet is about
// to leave.
uint16_t RTPSender::BuildRTPHeaderExtension(uint8_t* data_buffer) const {
  if (rtp_header_extension_map_.Size() <= 0) return 0;
  const uint16_t total = rtp_header_extension_map_.GetTotalLengthInBytes();
  if (total == 0) return 0;
  // Block header: profile, then the length in words (filled below).
  RtpUtility::AssignUWord16ToBuffer(data_buffer, kRtpOneByteHeaderExtensionProfile);
  uint16_t block_length = 0;
  uint8_t* element = data_buffer + kRtpOneByteHeaderLength;
  for (RTPExtensionType type = rtp_header_extension_map_.First(); type != kRtpExtensionNone;
       type = rtp_header_extension_map_.Next(type)) {
    uint8_t id = 0;
    if (rtp_header_extension_map_.GetId(type, &id) != 0) continue;
    switch (type) {
      case kRtpExtensionTransmissionTimeOffset:
        // The low four bits hold the number of data bytes minus one, so 2 announces three bytes.
        // With id 3 the byte is 0x32.
        element[0] = static_cast<uint8_t>((id << 4) | 2);
        // A negative offset is stored as the low 24 bits of its two's complement: -1 becomes
        // 0xFFFFFF.
        RtpUtility::AssignUWord24ToBuffer(element + 1,
                                          static_cast<uint32_t>(transmission_time_offset_));
        element += kTransmissionTimeOffsetLength;
        block_length += kTransmissionTimeOffsetLength;
        break;
      case kRtpExtensionAudioLevel:
        break;  // written by the audio sender
      case kRtpExtensionAbsoluteSendTime:
        element[0] = static_cast<uint8_t>((id << 4) | 2);
        RtpUtility::AssignUWord24ToBuffer(element + 1, absolute_send_time_ & 0xFFFFFF);
        element += kAbsoluteSendTimeLength;
        block_length += kAbsoluteSendTimeLength;
        break;
      case kRtpExtensionVideoRotation:
        // A length code of 0 announces one data byte, the rotation. The two zero bytes behind it
        // are padding that fills the element up to four bytes.
        element[0] = static_cast<uint8_t>(id << 4);
        element[1] = rotation_;
        element[2] = 0;
        element[3] = 0;
        element += kVideoRotationLength;
        block_length += kVideoRotationLength;
        break;
      default:
        TAVRO_CHECK(false) << "unknown extension type";
    }
  }
  // Reached, for example, when the audio level is the only extension registered. The profile
  // written above then lies outside the reported length, and the caller may write over it.
  if (block_length == 0) return 0;
  // The length field counts 32-bit words without the block's own header, so a block_length of 8 is
  // written as 2. A remainder would be lost in the division and the receiver would misplace the
  // payload.
  TAVRO_CHECK(block_length % 4 == 0) << "total_block_length % 4 == 0";
  RtpUtility::AssignUWord16ToBuffer(data_buffer + 2, block_length / 4);
  return static_cast<uint16_t>(kRtpOneByteHeaderLength + block_length);
}

// Timestamp, sequence number and header are made under a single hold of send_lock_, so two threads
// building packets for the same stream cannot get the same number.
int32_t RTPSender::BuildRTPheader(uint8_t* data_buffer, int8_t payload_type, bool marker_bit,
                                  uint32_t capture_timestamp, int64_t capture_time_ms,
                                  bool timestamp_provided, bool /*inc_sequence_number*/,
                                  uint32_t stream) {
  TAVRO_CHECK(payload_type >= 0) << "payload_type >= 0";
  CriticalSectionScoped cs(send_lock_.get());
  // Without a timestamp from the caller the packet gets the previous one plus 1. The sum with the
  // start value wraps at 2^32: a start of 4294967290 and a capture timestamp of 10 give 4.
  timestamp_ = timestamp_provided ? start_timestamp_ + capture_timestamp : timestamp_ + 1;
  const uint16_t sequence_number = stream != 0 ? sequence_number_1_++ : sequence_number_++;
  capture_time_ms_ = capture_time_ms;
  last_packet_marker_bit_ = marker_bit;
  // Switching the CSRCs off only leaves them out of the packet. The list stays stored and returns
  // with IncludeCsrcs(true).
  const uint8_t num_csrcs = include_csrcs_ ? num_csrcs_ : 0;
  return CreateRTPHeader(data_buffer, payload_type, ssrc_, marker_bit, timestamp_,
                         sequence_number, csrcs_, num_csrcs);
}

// Writes the bare 12-byte header, without CSRCs and extensions even if they are set. The two
// Update methods below leave such a packet unchanged, because its header ends before the place
// where an extension element would be.
int32_t RTPSender::BuildFixedRTPheader(uint8_t* data_buffer, int8_t payload_type,
                                       bool marker_bit, uint32_t capture_timestamp,
                                       int64_t capture_time_ms, uint32_t stream) {
  TAVRO_CHECK(payload_type >= 0) << "payload_type >= 0";
  CriticalSectionScoped cs(send_lock_.get());
  timestamp_ = start_timestamp_ + capture_timestamp;
  const uint16_t sequence_number = stream != 0 ? sequence_number_1_++ : sequence_number_++;
  capture_time_ms_ = capture_time_ms;
  last_packet_marker_bit_ = marker_bit;
  data_buffer[0] = 0x80;
  data_buffer[1] = static_cast<uint8_t>(payload_type | (marker_bit ? 0x80 : 0));
  RtpUtility::AssignUWord16ToBuffer(data_buffer + 2, sequence_number);
  RtpUtility::AssignUWord32ToBuffer(data_buffer + 4, timestamp_);
  RtpUtility::AssignUWord32ToBuffer(data_buffer + 8, ssrc_);
  return kRtpHeaderSize;
}

// Overwrites the offset in a finished packet with the time since capture, in ticks of 90 kHz: 20
// ms become 1800. If the extension is not registered or the packet does not carry it where
// expected, the method returns and the packet stays as it was; the registration may have changed
// since the packet was built.
void RTPSender::UpdateTransmissionTimeOffset(uint8_t* packet, uint16_t length,
                                             const RTPHeader& header,
                                             int64_t time_diff_ms) const {
  CriticalSectionScoped cs(send_lock_.get());
  uint8_t id = 0;
  if (rtp_header_extension_map_.GetId(kRtpExtensionTransmissionTimeOffset, &id) != 0) return;
  const int32_t until_block = rtp_header_extension_map_.GetLengthUntilBlockStartInBytes(
      kRtpExtensionTransmissionTimeOffset);
  if (until_block < 0) return;
  // The extension block begins right after the CSRCs: with one CSRC at 12 + 4 = 16.
  const size_t csrc_end = kRtpHeaderSize + 4 * header.numCSRCs;
  const size_t block_pos = csrc_end + until_block;
  // All four bytes of the element have to lie inside the packet and inside its header. Without the
  // second condition the write could land in the payload.
  if (length < block_pos + 4 || header.headerLength < block_pos + 4) return;
  if (RtpUtility::BufferToUWord16(packet + csrc_end) != kRtpOneByteHeaderExtensionProfile) return;
  // Compares with the byte that BuildRTPHeaderExtension writes for the id registered now, so an
  // element with another id or length is not touched.
  if (packet[block_pos] != static_cast<uint8_t>((id << 4) | 2)) return;
  RtpUtility::AssignUWord24ToBuffer(packet + block_pos + 1,
                                    static_cast<uint32_t>(time_diff_ms * 90));
}

// Finds its element by the same checks as UpdateTransmissionTimeOffset. The value counts units of
// 1/2^18 second: at 1500 ms it is 393216, or 0x060000. The mask keeps 24 bits, so the stamp starts
// again from 0 every 64 seconds.
void RTPSender::UpdateAbsoluteSendTime(uint8_t* packet, uint16_t length, const RTPHeader& header,
                                       int64_t now_ms) const {
  CriticalSectionScoped cs(send_lock_.get());
  uint8_t id = 0;
  if (rtp_header_extension_map_.GetId(kRtpExtensionAbsoluteSendTime, &id) != 0) return;
  const int32_t until_block =
      rtp_header_extension_map_.GetLengthUntilBlockStartInBytes(kRtpExtensionAbsoluteSendTime);
  if (until_block < 0) return;
  const size_t csrc_end = kRtpHeaderSize + 4 * header.numCSRCs;
  const size_t block_pos = csrc_end + until_block;
  if (length < block_pos + 4 || header.headerLength < block_pos + 4) return;
  if (RtpUtility::BufferToUWord16(packet + csrc_end) != kRtpOneByteHeaderExtensionProfile) return;
  if (packet[block_pos] != static_cast<uint8_t>((id << 4) | 2)) return;
  // 6.18 fixed-point seconds, 24 bits.
  RtpUtility::AssignUWord24ToBuffer(packet + block_pos + 1,
                                    static_cast<uint32_t>(((now_ms << 18) / 1000) & 0xFFFFFF));
}

// Headers count towards the bitrate but not towards the byte total. A packet of 1012 bytes with a
// 12-byte header, sent once, adds 1012 to bitrate_sent_ and 1000 to payload_bytes_sent_.
void RTPSender::UpdateSentCounters(uint32_t packet_length, uint32_t payload_length, int copies,
                                   int64_t now_ms) {
  CriticalSectionScoped cs(stats_lock_.get());
  bitrate_sent_.Update(packet_length, now_ms);
  packets_sent_ += copies;
  payload_bytes_sent_ += copies * payload_length;
}

// Stamps the packet in the caller's buffer, stores it, and then sends it or leaves it to the
// pacer. Storing has to come before queueing, because the pacer names a packet only by its number
// and TimeToSendPacket must find it. A result of 0 means sent or queued.
int32_t RTPSender::SendToNetwork(uint8_t* buffer, int payload_length, int rtp_header_length,
                                 int64_t capture_time_ms, StorageType storage,
                                 PacedSender::Priority priority,
                                 const RtpPacketMetadata& metadata) {
  const uint16_t length = static_cast<uint16_t>(payload_length + rtp_header_length);
  RTPHeader rtp_header;
  RtpUtility::RTPHeaderParser(buffer, length).Parse(&rtp_header, nullptr);
  const int64_t now_ms = clock_->NowMs();
  // A capture time of 0 or less counts as unknown, and the offset stays as it was when the header
  // was built.
  if (capture_time_ms > 0) {
    UpdateTransmissionTimeOffset(buffer, length, rtp_header, now_ms - capture_time_ms);
  }
  UpdateAbsoluteSendTime(buffer, length, rtp_header, now_ms);

  // Both video streams share the SSRC, and the second stream's numbers start where the first's
  // do: kept in the history or queued in the pacer by number, one would stand in for the other
  // (a NACK or the pacer's call would send the other stream's packet, and the pacer refuses the
  // second of a number). The second stream goes out at once and unkept, as the custom codec
  // path sends it; the history and the pacer hold the first stream's numbers only.
  if (metadata.stream_index != 0) {
    UpdateSentCounters(length, payload_length, 1, now_ms);
    return SendPacketToNetwork(buffer, length, metadata) ? 0 : -1;
  }

  // The custom codec path's video FEC packets are longer than the maximum payload length.
  const uint16_t max_stored_length =
      std::max<uint16_t>(max_payload_length_, video_ ? video_->MaxPacketLength() : 0);
  // If the history reports a failure, the packet is neither sent nor counted.
  if (packet_history_->PutRTPPacket(buffer, length, max_stored_length, capture_time_ms, storage,
                                    metadata) != 0) {
    return -1;
  }
  int copies = 1;
  int rtx;
  {
    CriticalSectionScoped cs(send_lock_.get());
    rtx = rtx_;
  }
  // In mode 2 a packet that may be retransmitted goes out twice. The RTX copy leaves first and
  // does not pass through the pacer; if it cannot be handed over, the original is not sent either.
  if (rtx == 2 && storage == kAllowRetransmission) {
    uint8_t rtx_packet[kRtpMaxPacketBufferLength + 2];
    uint16_t rtx_length = length;
    BuildRtxPacket(buffer, &rtx_length, rtx_packet);
    if (!SendPacketToNetwork(rtx_packet, rtx_length, RtpPacketMetadata())) return -1;
    copies = 2;
  }
  // Counted before the pacer decides. A queued packet is therefore in the statistics already, and
  // TimeToSendPacket does not count it again.
  UpdateSentCounters(length, payload_length, copies, now_ms);

  // A queued packet comes back through TimeToSendPacket, which finds it in the history: only
  // a stored packet may wait for the paced sender.
  if (paced_sender_ != nullptr && storage != kDontStore && packet_history_->StorePackets()) {
    // False means that the pacer has kept the packet for later, which is a success for the caller.
    // True means that it may leave now.
    if (!paced_sender_->SendPacket(priority, rtp_header.ssrc, rtp_header.sequenceNumber,
                                   capture_time_ms, payload_length)) {
      return 0;
    }
  }
  return SendPacketToNetwork(buffer, length, metadata) ? 0 : -1;
}

// Returns false only when there is no transport; the transport's own answer is not passed on. The
// descriptor points into the caller's buffer, which can be a local array, as in TimeToSendPacket,
// so the transport must copy whatever it needs after the call.
bool RTPSender::SendPacketToNetwork(const uint8_t* packet, uint32_t size,
                                    const RtpPacketMetadata& metadata) {
  if (transport_ == nullptr) return false;
  RtpPacketDescriptor descriptor;
  descriptor.packet = packet;
  descriptor.length = static_cast<uint16_t>(size);
  descriptor.frame_number = metadata.frame_number;
  descriptor.packet_count = metadata.packet_count;
  descriptor.packet_index = metadata.packet_index;
  descriptor.stream_index = metadata.stream_index;
  descriptor.frame_type = metadata.frame_type;
  descriptor.fec_count = metadata.fec_count;
  transport_->SendPacket(id_, descriptor);
  return true;
}

// Unlike SendPacketToNetwork this one judges the transport's answer: 0 or less is a failure,
// anything above 0 a success.
bool RTPSender::SendMessageToNetwork(uint32_t uid, const uint8_t* data, uint16_t length) {
  if (transport_ == nullptr) return false;
  if (transport_->SendMessage(uid, data, length) <= 0) {
    Trace::Add(kTraceWarning, kTraceRtpRtcp, id_, "Transport failed to send message");
    return false;
  }
  return true;
}

int32_t RTPSender::UpdatePacingBitrate(int target_kbps, int max_padding_kbps,
                                       int pad_up_to_kbps) {
  if (paced_sender_ == nullptr) return -1;
  paced_sender_->UpdateBitrate(target_kbps, max_padding_kbps, pad_up_to_kbps);
  return 0;
}

// Fetches a queued packet from the history by its number and stamps it again, so that the offset
// includes the wait. A packet captured at 1000 ms and leaving at 1020 ms carries 20 * 90 = 1800,
// whatever was written before it was queued.
bool RTPSender::TimeToSendPacket(uint16_t sequence_number, int64_t capture_time_ms) {
  // Storing may have been switched off while the packet was waiting. As with a packet that is not
  // found, this is not reported as a failure.
  if (!packet_history_->StorePackets()) return true;
  uint8_t buffer[kRtpMaxPacketBufferLength + 2];
  // Goes in as the capacity of the buffer and comes back as the length of the packet.
  uint16_t length = sizeof(buffer);
  int64_t stored_time_ms = 0;
  StorageType type = kDontStore;
  RtpPacketMetadata metadata;
  if (!packet_history_->TakePacket(sequence_number, 0, buffer, &length, &stored_time_ms, &type,
                                   &metadata, false)) {
    return true;  // nothing to send: not an error of the pacer's
  }
  TAVRO_CHECK(length > 0) << "length > 0";
  RTPHeader rtp_header;
  RtpUtility::RTPHeaderParser(buffer, length).Parse(&rtp_header, nullptr);
  const int64_t now_ms = clock_->NowMs();
  if (capture_time_ms > 0) {
    UpdateTransmissionTimeOffset(buffer, length, rtp_header, now_ms - capture_time_ms);
  }
  UpdateAbsoluteSendTime(buffer, length, rtp_header, now_ms);
  return SendPacketToNetwork(buffer, length, metadata);
}

// Starting sets only the timestamp base, and a forced one stays. The identity changes on stopping,
// so the next start finds a new SSRC and new sequence numbers already in place, unless they were
// forced.
void RTPSender::SetSendingStatus(bool sending) {
  if (sending) {
    const uint32_t frequency = static_cast<uint32_t>(SendPayloadFrequency());
    SetStartTimestamp(RtpUtility::GetCurrentRTP(clock_, frequency), false);
    return;
  }
  CriticalSectionScoped cs(send_lock_.get());
  if (!ssrc_forced_) {
    ssrc_db_->RemoveSSRC(ssrc_);
    ssrc_ = ssrc_db_->NewUniqueSSRC();
  }
  // Numbers are redrawn only together with the SSRC. Under an unchanged SSRC a jump in the
  // sequence would look like lost packets to the receiver.
  if (!sequence_number_forced_ && !ssrc_forced_) {
    // The division fits a 32-bit random value into 16 bits: the largest one, 4294967295, gives
    // 65534.
    sequence_number_ = static_cast<uint16_t>(ssrc_db_->RandomValue() / 65538);
    sequence_number_1_ = sequence_number_;
  }
}

// A forced value survives later unforced calls, such as the one made by SetSendingStatus(true);
// only another forced value replaces it.
void RTPSender::SetStartTimestamp(uint32_t timestamp, bool force) {
  CriticalSectionScoped cs(send_lock_.get());
  if (force) {
    start_timestamp_forced_ = true;
    start_timestamp_ = timestamp;
  } else if (!start_timestamp_forced_) {
    start_timestamp_ = timestamp;
  }
}

uint32_t RTPSender::StartTimestamp() const {
  CriticalSectionScoped cs(send_lock_.get());
  return start_timestamp_;
}

void RTPSender::SetSSRC(uint32_t ssrc) {
  CriticalSectionScoped cs(send_lock_.get());
  // Returns early only if this value was forced before. If the sender happened to draw the same
  // number itself, the call goes on and marks it as forced.
  if (ssrc_ == ssrc && ssrc_forced_) return;
  ssrc_forced_ = true;
  // The removal has to come first: when the old and the new SSRC are equal, the opposite order
  // would leave the number unregistered.
  ssrc_db_->RemoveSSRC(ssrc_);
  ssrc_db_->AddSSRC(ssrc);
  ssrc_ = ssrc;
  if (!sequence_number_forced_) {
    sequence_number_ = static_cast<uint16_t>(ssrc_db_->RandomValue() / 65538);
    sequence_number_1_ = sequence_number_;
  }
}

// A return of 0 says that a forced SSRC is in use and nothing was changed. The sequence numbers
// carry on in both cases.
uint32_t RTPSender::NewSSRC() {
  CriticalSectionScoped cs(send_lock_.get());
  if (ssrc_forced_) return 0;
  ssrc_ = ssrc_db_->NewUniqueSSRC();
  return ssrc_;
}

// Both streams continue from seq, and the mark keeps later SSRC changes from redrawing the
// numbers.
void RTPSender::SetSequenceNumber(uint16_t seq) {
  CriticalSectionScoped cs(send_lock_.get());
  sequence_number_forced_ = true;
  sequence_number_ = seq;
  sequence_number_1_ = seq;
}

void RTPSender::SetRemoteSSRC(uint32_t ssrc) {
  CriticalSectionScoped cs(send_lock_.get());
  remote_ssrc_ = ssrc;
}

void RTPSender::IncludeCsrcs(bool include) {
  CriticalSectionScoped cs(send_lock_.get());
  include_csrcs_ = include;
}

// A count above kRtpCsrcSize fails the check instead of returning an error. A count of 0 empties
// the list: the old entries stay in the array, but num_csrcs_ no longer covers them.
void RTPSender::SetCSRCs(const uint32_t* csrcs, uint8_t count) {
  TAVRO_CHECK(count <= kRtpCsrcSize) << "arr_length <= kRtpCsrcSize";
  CriticalSectionScoped cs(send_lock_.get());
  for (int i = 0; i < count; ++i) csrcs_[i] = csrcs[i];
  num_csrcs_ = count;
}

// Fills only as many entries as are set and returns their number; the rest of the caller's array
// keeps its contents.
int32_t RTPSender::CSRCs(uint32_t* csrcs) const {
  TAVRO_CHECK(csrcs != nullptr) << "arr_of_csrc";
  CriticalSectionScoped cs(send_lock_.get());
  for (int i = 0; i < num_csrcs_; ++i) csrcs[i] = csrcs_[i];
  return num_csrcs_;
}

int32_t RTPSender::RegisterExtension(RTPExtensionType type, uint8_t id) {
  CriticalSectionScoped cs(send_lock_.get());
  return rtp_header_extension_map_.Register(type, id);
}

int32_t RTPSender::DeregisterExtension(RTPExtensionType type) {
  CriticalSectionScoped cs(send_lock_.get());
  return rtp_header_extension_map_.Deregister(type);
}

uint16_t RTPSender::ExtensionsLength() const {
  CriticalSectionScoped cs(send_lock_.get());
  return rtp_header_extension_map_.GetTotalLengthInBytes();
}

int32_t RTPSender::SetTimeOffset(int32_t offset) {
  if (offset > kMaxTransmissionTimeOffset || offset < -kMaxTransmissionTimeOffset) return -1;
  CriticalSectionScoped cs(send_lock_.get());
  transmission_time_offset_ = offset;
  return 0;
}

// A value beyond 24 bits is refused and the old one stays. The value only fills the element when a
// header is built; where a packet carries the extension, SendToNetwork writes the time of sending
// over it.
int32_t RTPSender::SetAbsSendTime(uint32_t value) {
  if (value > 0xFFFFFF) return -1;
  CriticalSectionScoped cs(send_lock_.get());
  absolute_send_time_ = value;
  return 0;
}

int32_t RTPSender::SetRotation(uint8_t rotation) {
  CriticalSectionScoped cs(send_lock_.get());
  rotation_ = rotation;
  return 0;
}

// Mode 0 leaves the RTX SSRC as it is. Any other mode gives up the old one and registers the given
// one or draws a new one, so going from mode 1 to mode 2 without set_ssrc also changes the SSRC.
void RTPSender::SetRtxStatus(int mode, bool set_ssrc, uint32_t ssrc) {
  CriticalSectionScoped cs(send_lock_.get());
  rtx_ = mode;
  if (mode != 0) {
    ssrc_db_->RemoveSSRC(ssrc_rtx_);
    ssrc_rtx_ = set_ssrc ? ssrc : ssrc_db_->NewUniqueSSRC();
    if (set_ssrc) ssrc_db_->AddSSRC(ssrc);
  }
}

void RTPSender::RtxStatus(int* mode, uint32_t* ssrc, int* payload_type) const {
  CriticalSectionScoped cs(send_lock_.get());
  *mode = rtx_;
  *ssrc = ssrc_rtx_;
  *payload_type = payload_type_rtx_;
}

void RTPSender::SetRtxPayloadType(int payload_type) {
  CriticalSectionScoped cs(send_lock_.get());
  payload_type_rtx_ = payload_type;
}

// Switching the history off also takes the pacer out of SendToNetwork, because a queued packet
// could not be found again.
void RTPSender::SetStorePacketsStatus(bool enable, uint16_t number_to_store) {
  packet_history_->SetStorePacketsStatus(enable, number_to_store);
}

bool RTPSender::StorePackets() const { return packet_history_->StorePackets(); }

// Stops new frames at the entrance of SendOutgoingData. Packets already waiting in the pacer still
// leave, since TimeToSendPacket does not look at this flag.
void RTPSender::SetSendingMediaStatus(bool enabled) {
  CriticalSectionScoped cs(send_lock_.get());
  sending_media_ = enabled;
}

bool RTPSender::SendingMedia() const {
  CriticalSectionScoped cs(send_lock_.get());
  return sending_media_;
}

// Clears the totals only; bitrate_sent_ goes on measuring without a break.
void RTPSender::ResetDataCounters() {
  CriticalSectionScoped cs(stats_lock_.get());
  packets_sent_ = 0;
  payload_bytes_sent_ = 0;
}

uint32_t RTPSender::Packets() const {
  CriticalSectionScoped cs(stats_lock_.get());
  return packets_sent_;
}

uint32_t RTPSender::Bytes() const {
  CriticalSectionScoped cs(stats_lock_.get());
  return payload_bytes_sent_;
}

uint32_t RTPSender::BitrateSent() {
  CriticalSectionScoped cs(stats_lock_.get());
  return bitrate_sent_.Rate(clock_->NowMs());
}

uint32_t RTPSender::NackBitrate() {
  CriticalSectionScoped cs(stats_lock_.get());
  return nack_bitrate_.Rate(clock_->NowMs());
}

// The video child measures this rate and the FEC rate itself, so stats_lock_ is not taken. An
// audio sender reports 0.
uint32_t RTPSender::VideoBitrate() const { return video_ ? video_->VideoBitrateSent() : 0; }

uint32_t RTPSender::FecBitrate() const { return video_ ? video_->FecOverheadRate() : 0; }

// Stops on an audio sender, where most neighbouring methods answer with 0 or -1. The caller has to
// know which kind of sender it has.
RtpVideoCodecTypes RTPSender::VideoCodecType() const {
  TAVRO_CHECK(!audio_configured_) << "!audio_configured_ && \"Sender is an audio stream!\"";
  return video_->VideoCodecType();
}

// The pacer and the video child are both told, so that they agree on whether packets are paced. An
// audio sender returns -1 and leaves the pacer as it was, even if it has one.
int32_t RTPSender::SetPacingStatus(bool enable) {
  if (audio_configured_ || paced_sender_ == nullptr) return -1;
  paced_sender_->SetStatus(enable);
  video_->SetPacingStatus(enable);
  return 0;
}

// From here to RED the calls go to the audio child. A video sender has none and answers -1, or
// false where a bool is returned.
int32_t RTPSender::SendTelephoneEventOutband(uint8_t key, uint16_t time_ms, uint8_t level) {
  return audio_ ? audio_->SendTelephoneEvent(key, time_ms, level) : -1;
}

bool RTPSender::SendTelephoneEventActive(int8_t* telephone_event) const {
  return audio_ && audio_->SendTelephoneEventActive(telephone_event);
}

int32_t RTPSender::SetAudioPacketSize(uint16_t packet_size_samples) {
  return audio_ ? audio_->SetAudioPacketSize(packet_size_samples) : -1;
}

int32_t RTPSender::SetAudioLevelIndicationStatus(bool enable, uint8_t id) {
  return audio_ ? audio_->SetAudioLevelIndicationStatus(enable, id) : -1;
}

int32_t RTPSender::AudioLevelIndicationStatus(bool* enable, uint8_t* id) const {
  return audio_ ? audio_->AudioLevelIndicationStatus(enable, id) : -1;
}

int32_t RTPSender::SetAudioLevel(uint8_t level_dbov) {
  return audio_ ? audio_->SetAudioLevel(level_dbov) : -1;
}

int32_t RTPSender::SetRED(int8_t payload_type) {
  return audio_ ? audio_->SetRED(payload_type) : -1;
}

int32_t RTPSender::RED(int8_t* payload_type) const {
  return audio_ ? audio_->RED(payload_type) : -1;
}

// For an audio sender the result is 0, the same as for a video sender with no setting active; the
// setter tells the two apart with -1.
int RTPSender::SelectiveRetransmissions() const {
  return video_ ? video_->SelectiveRetransmissions() : 0;
}

int RTPSender::SetSelectiveRetransmissions(uint8_t settings) {
  return video_ ? video_->SetSelectiveRetransmissions(settings) : -1;
}

int32_t RTPSender::SendIntraRequest() { return video_ ? video_->SendIntraRequest() : -1; }

int32_t RTPSender::SetGenericFECStatus(bool enable, uint8_t payload_type_red,
                                       uint8_t payload_type_fec) {
  return video_ ? video_->SetGenericFECStatus(enable, payload_type_red, payload_type_fec) : -1;
}

// On an audio sender this is a success, not an error: FEC is reported as off and both payload
// types as 0.
int32_t RTPSender::GenericFECStatus(bool* enable, uint8_t* payload_type_red,
                                    uint8_t* payload_type_fec) const {
  if (video_) return video_->GenericFECStatus(enable, payload_type_red, payload_type_fec);
  *enable = false;
  *payload_type_red = 0;
  *payload_type_fec = 0;
  return 0;
}

int32_t RTPSender::SetFecParameters(const FecProtectionParams* delta_params,
                                    const FecProtectionParams* key_params) {
  return video_ ? video_->SetFecParameters(delta_params, key_params) : -1;
}

uint32_t RTPSender::MaxConfiguredBitrate() const {
  return video_ ? video_->MaxConfiguredBitrate() : 0;
}

// The child returns nothing here, so 0 only says that there was a video child to receive the
// setting.
int32_t RTPSender::SetH264WebInterop(bool enable) {
  if (!video_) return -1;
  video_->SetH264WebInterop(enable);
  return 0;
}

}  // namespace TavroRTC
