/*
 * Keeps the table of payload types a receiver accepts and answers lookups by number or by codec,
 * with an audio or a video strategy deciding how entries are compared and built. The map owns its
 * entries and is reached under crit_sect_. Video entries also have a copy packed into one atomic
 * word, so PayloadSpecifics can answer for them without the lock; whoever adds, alters or erases
 * an entry must call PublishSpecificsLocked before releasing it. The RED, RTX and last-received
 * values are single atomics. RestoreOriginalPacket uses the RTX settings and the type noted by
 * SetIncomingPayloadType to turn a retransmission back into the packet it carries.
 */
#include "modules/rtp_rtcp/interface/rtp_payload_registry.h"

#include <cstring>

#include "system_wrappers/interface/checks.h"
#include "system_wrappers/interface/critical_section_wrapper.h"
#include "system_wrappers/interface/drop_counter.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {

namespace {
// Any sender can send RTX packets that do not match: the warning is written once per burst.
BurstLineGate rtx_configuration_lines;
}  // namespace

namespace {

// Stops at the length CopyName can store, so an unterminated name is not read past its array, and
// an overlong one counts as its stored, shortened form.
size_t NameLength(const char* name) { return strnlen(name, kRtpPayloadNameSize - 1); }

// Same length and the same characters regardless of case.
bool SameName(const char* a, const char* b) {
  // The lengths are compared first because StringCompare looks at the given number of characters;
  // without that test "red" would also match a longer name that begins with it.
  const size_t length = NameLength(a);
  return length == NameLength(b) &&
         RtpUtility::StringCompare(a, b, static_cast<uint32_t>(length));
}

// The array is cleared and strncpy is kept off its last byte, so the result ends in zero even when
// the source name fills the whole room.
void CopyName(char* to, const char* from) {
  memset(to, 0, kRtpPayloadNameSize);
  strncpy(to, from, kRtpPayloadNameSize - 1);
}

class RTPPayloadAudioStrategy : public RTPPayloadStrategy {
 public:
  // Makes RegisterReceivePayload call RemoveDuplicateCodec first, so registering an audio codec
  // under a new number moves it there.
  bool UniqueCodecs() const override { return true; }

  // A rate of 0 on either side matches every rate: a stored 64000 fits a request for 64000 or 0,
  // but not one for 32000. Frequency and channels must be equal. The name is not looked at here;
  // the callers compare it with SameName beforehand.
  bool IsCompatible(const RtpUtility::Payload& payload, uint32_t frequency, uint8_t channels,
                    uint32_t rate) const override {
    return payload.audio && payload.typeSpecific.Audio.frequency == frequency &&
           payload.typeSpecific.Audio.channels == channels &&
           (payload.typeSpecific.Audio.rate == rate || payload.typeSpecific.Audio.rate == 0 ||
            rate == 0);
  }

  void UpdateRate(RtpUtility::Payload* payload, uint32_t rate) const override {
    payload->typeSpecific.Audio.rate = rate;
  }

  RtpUtility::Payload* CreatePayloadType(const char payload_name[kRtpPayloadNameSize],
                                         int8_t /*payload_type*/, uint32_t frequency,
                                         uint8_t channels, uint32_t rate) const override {
    // An audio codec has to come with a real clock rate. RED and ulpfec do not pass through here,
    // since RegisterReceivePayload builds their entries itself.
    TAVRO_CHECK(frequency >= 1000);
    RtpUtility::Payload* payload = new RtpUtility::Payload;
    // PayloadSpecifics hands out the whole union, so the bytes the audio fields do not cover must
    // be defined too.
    memset(payload, 0, sizeof(*payload));
    CopyName(payload->name, payload_name);
    payload->audio = true;
    payload->typeSpecific.Audio.frequency = frequency;
    payload->typeSpecific.Audio.channels = channels;
    payload->typeSpecific.Audio.rate = rate;
    return payload;
  }

  int ClockRate(const RtpUtility::Payload& payload) const override {
    return static_cast<int>(payload.typeSpecific.Audio.frequency);
  }
};

class RTPPayloadVideoStrategy : public RTPPayloadStrategy {
 public:
  // The same video codec may stand under several payload types at once; registering it again
  // removes nothing.
  bool UniqueCodecs() const override { return false; }

  // Any video entry will do, as frequency, channels and rate do not tell video formats apart; the
  // name test in the callers decides.
  bool IsCompatible(const RtpUtility::Payload& payload, uint32_t /*frequency*/,
                    uint8_t /*channels*/, uint32_t /*rate*/) const override {
    return !payload.audio;
  }

  void UpdateRate(RtpUtility::Payload* payload, uint32_t rate) const override {
    payload->typeSpecific.Video.maxRate = rate;
  }

  RtpUtility::Payload* CreatePayloadType(const char payload_name[kRtpPayloadNameSize],
                                         int8_t /*payload_type*/, uint32_t /*frequency*/,
                                         uint8_t /*channels*/, uint32_t rate) const override {
    // Names that match none of the tests below stay generic, the same value that I420 gets. The
    // comparisons cover the first 3, 4 or 6 characters.
    RtpVideoCodecTypes codec = kRtpVideoGeneric;
    if (RtpUtility::StringCompare(payload_name, "VP8", 3)) {
      codec = kRtpVideoVp8;
    } else if (RtpUtility::StringCompare(payload_name, "H264", 4)) {
      codec = kRtpVideoH264;
    } else if (RtpUtility::StringCompare(payload_name, "I420", 4)) {
      codec = kRtpVideoGeneric;
    } else if (RtpUtility::StringCompare(payload_name, "ULPFEC", 6)) {
      codec = kRtpVideoNone;
    }
    RtpUtility::Payload* payload = new RtpUtility::Payload;
    memset(payload, 0, sizeof(*payload));
    CopyName(payload->name, payload_name);
    payload->audio = false;
    payload->typeSpecific.Video.videoCodecType = codec;
    payload->typeSpecific.Video.maxRate = rate;
    return payload;
  }

  // RTP video runs on a 90 kHz clock, so the frequency given at registration is ignored.
  int ClockRate(const RtpUtility::Payload& /*payload*/) const override { return 90000; }
};

}  // namespace

// Returns a new heap object that the taker must own.
RTPPayloadStrategy* RTPPayloadStrategy::CreateStrategy(bool handling_audio) {
  if (handling_audio) return new RTPPayloadAudioStrategy;
  return new RTPPayloadVideoStrategy;
}

RTPPayloadRegistry::RTPPayloadRegistry(int32_t id, RTPPayloadStrategy* rtp_payload_strategy)
    : crit_sect_(CriticalSectionWrapper::Create()),
      id_(id),
      rtp_payload_strategy_(rtp_payload_strategy),
      red_payload_type_(-1),
      ulpfec_payload_type_(-1),
      incoming_payload_type_(-1),
      last_received_payload_type_(-1),
      last_received_media_payload_type_(-1),
      rtx_(false),
      payload_type_rtx_(-1),
      ssrc_rtx_(0) {
  // Zero lacks the present bit, so until something is published PayloadSpecifics goes to the map.
  for (std::atomic<uint64_t>& specifics : video_specifics_) specifics.store(0);
}

// The map holds raw owning pointers, so the entries have to be deleted by hand here, as in
// RemoveDuplicateCodec and DeRegisterReceivePayload.
RTPPayloadRegistry::~RTPPayloadRegistry() {
  for (auto& entry : payload_type_map_) delete entry.second;
}

// Returns 0 for a new entry, for a repeated registration and for a number that a video entry
// already holds; -1 for a reserved number or one taken by a different audio codec.
// *created_new_payload becomes true only for entries built by the strategy, not for RED or ulpfec;
// RtpReceiverImpl uses it to decide whether to tell its media strategy.
int32_t RTPPayloadRegistry::RegisterReceivePayload(const char payload_name[kRtpPayloadNameSize],
                                                   int8_t payload_type, uint32_t frequency,
                                                   uint8_t channels, uint32_t rate,
                                                   bool* created_new_payload) {
  // With int8_t this leaves 0 to 127, the range the lookups and the published slots are built on.
  TAVRO_CHECK(payload_type >= 0);
  TAVRO_CHECK(payload_name);
  *created_new_payload = false;

  // With the marker bit set these would read as RTCP packet types 192 and 200..207.
  if (payload_type == 64 || (payload_type >= 72 && payload_type <= 79)) {
    Trace::Add(kTraceError, kTraceRtpRtcp, id_, "%s invalid payloadtype:%d",
               "RegisterReceivePayload", payload_type);
    return -1;
  }

  CriticalSectionScoped cs(crit_sect_.get());
  auto it = payload_type_map_.find(payload_type);
  if (it != payload_type_map_.end()) {
    RtpUtility::Payload* payload = it->second;
    // A matching registration keeps the existing entry and takes over the new rate, even when that
    // is 0. The rate is part of the packed copy, hence the publishing afterwards.
    if (SameName(payload->name, payload_name) &&
        rtp_payload_strategy_->IsCompatible(*payload, frequency, channels, rate)) {
      rtp_payload_strategy_->UpdateRate(payload, rate);
      PublishSpecificsLocked(payload_type);
      return 0;
    }
    // An audio number must be deregistered before another codec can have it. RED and ulpfec
    // entries carry audio false, so they take the return 0 below, even in an audio registry where
    // IsCompatible refuses them.
    if (payload->audio) {
      Trace::Add(kTraceError, kTraceRtpRtcp, id_,
                 "%s invalid argument payload_type:%d already registered", "RegisterReceivePayload",
                 payload_type);
      return -1;
    }
    return 0;  // a video entry stays as it is
  }

  // This happens before the insertion, or the new entry would be found as its own duplicate. For
  // example, a codec held at 111 and now registered at 96 loses its entry at 111 and then gets one
  // at 96.
  if (rtp_payload_strategy_->UniqueCodecs()) {
    RemoveDuplicateCodec(payload_name, frequency, channels, rate);
  }

  RtpUtility::Payload* payload = nullptr;
  // These two are wrappers, not codecs: their numbers are remembered apart so that packets can be
  // recognised by number, and the strategy builds nothing for them.
  if (RtpUtility::StringCompare(payload_name, "red", 3)) {
    red_payload_type_ = payload_type;
  } else if (RtpUtility::StringCompare(payload_name, "ulpfec", 3)) {
    ulpfec_payload_type_ = payload_type;
  } else {
    payload = rtp_payload_strategy_->CreatePayloadType(payload_name, payload_type, frequency,
                                                       channels, rate);
    *created_new_payload = true;
  }
  if (payload == nullptr) {
    // RED and ulpfec still need an entry for lookups by number to succeed. Their specifics stay
    // zero, and with audio false they are published like video entries.
    payload = new RtpUtility::Payload;
    memset(payload, 0, sizeof(*payload));
    CopyName(payload->name, payload_name);
    payload->audio = false;
  }
  // The search above found this number free, so no older pointer is overwritten and lost.
  payload_type_map_[payload_type] = payload;
  PublishSpecificsLocked(payload_type);
  // The number may now mean another codec than the one last received. With -1 the next packet no
  // longer counts as unchanged, so RtpReceiverImpl looks its type up again instead of reusing its
  // copy of the old specifics.
  last_received_payload_type_ = -1;
  last_received_media_payload_type_ = -1;
  return 0;
}

// The caller holds crit_sect_. Stops at the first match.
void RTPPayloadRegistry::RemoveDuplicateCodec(const char payload_name[kRtpPayloadNameSize],
                                              uint32_t frequency, uint8_t channels,
                                              uint32_t rate) {
  for (auto it = payload_type_map_.begin(); it != payload_type_map_.end(); ++it) {
    RtpUtility::Payload* payload = it->second;
    if (!SameName(payload->name, payload_name)) continue;
    // Among entries that are not audio only RED counts as a duplicate; an ulpfec entry of the same
    // name is left in place.
    const bool duplicate =
        payload->audio
            ? rtp_payload_strategy_->IsCompatible(*payload, frequency, channels, rate)
            : RtpUtility::StringCompare(payload->name, "red", 3);
    if (duplicate) {
      // The key is copied because erase invalidates the iterator. Publishing has to follow the
      // erase: it looks the number up again and clears the slot when nothing is there.
      const int8_t payload_type = it->first;
      delete payload;
      payload_type_map_.erase(it);
      PublishSpecificsLocked(payload_type);
      return;
    }
  }
}

int32_t RTPPayloadRegistry::DeRegisterReceivePayload(int8_t payload_type) {
  CriticalSectionScoped cs(crit_sect_.get());
  auto it = payload_type_map_.find(payload_type);
  if (it == payload_type_map_.end()) {
    Trace::Add(kTraceError, kTraceRtpRtcp, id_, "%s failed to find payload_type:%d",
               "DeRegisterReceivePayload", payload_type);
    return -1;
  }
  delete it->second;
  payload_type_map_.erase(it);
  // The entry is gone by now, so this writes 0 and lock-free readers stop seeing a deregistered
  // video type.
  PublishSpecificsLocked(payload_type);
  return 0;
}

// The reverse lookup, from codec to number. Here a rate of 0 is a wildcard only in the request:
// asking for 64000 does not find an audio entry stored with rate 0, although IsCompatible would
// accept it. Video, RED and ulpfec entries match by name alone.
int32_t RTPPayloadRegistry::ReceivePayloadType(const char payload_name[kRtpPayloadNameSize],
                                               uint32_t frequency, uint8_t channels,
                                               uint32_t rate, int8_t* payload_type) const {
  if (payload_type == nullptr) {
    Trace::Add(kTraceError, kTraceRtpRtcp, id_, "%s invalid argument", "ReceivePayloadType");
    return -1;
  }
  CriticalSectionScoped cs(crit_sect_.get());
  for (const auto& entry : payload_type_map_) {
    const RtpUtility::Payload* payload = entry.second;
    if (!SameName(payload->name, payload_name)) continue;
    if (payload->audio) {
      const AudioPayload& audio = payload->typeSpecific.Audio;
      if (audio.frequency != frequency || audio.channels != channels) continue;
      if (rate != 0 && audio.rate != rate) continue;
    }
    *payload_type = entry.first;
    return 0;
  }
  return -1;
}

// Copies the entry out under the lock, since a pointer to it could be deleted by a later
// registration or deregistration.
bool RTPPayloadRegistry::PayloadTypeToPayload(uint8_t payload_type,
                                              RtpUtility::Payload* payload) const {
  CriticalSectionScoped cs(crit_sect_.get());
  auto it = payload_type_map_.find(static_cast<int8_t>(payload_type));
  // Numbers above 127 turn negative in the cast and are no valid keys; they are refused outright.
  if (payload_type > 127 || it == payload_type_map_.end()) return false;
  *payload = *it->second;
  return true;
}

// The caller holds crit_sect_. The low 32 bits hold the maximum rate and bits 32 to 39 the codec
// type, so the present bit must lie above those. Codec type 2 with rate 500000 packs as (2 << 32)
// + 500000 plus the present bit. A number with an audio entry or none gets 0.
void RTPPayloadRegistry::PublishSpecificsLocked(int8_t payload_type) {
  auto it = payload_type_map_.find(payload_type);
  uint64_t packed = 0;
  if (it != payload_type_map_.end() && !it->second->audio) {
    const VideoPayload& video = it->second->typeSpecific.Video;
    packed = kVideoSpecificsPresent | (static_cast<uint64_t>(video.videoCodecType & 0xFF) << 32) |
             video.maxRate;
  }
  // One 64-bit store means a reader gets codec type and rate of the same registration, never a
  // mix. It pairs with the acquire load in PayloadSpecifics.
  video_specifics_[payload_type & 0x7F].store(packed, std::memory_order_release);
}

bool RTPPayloadRegistry::PayloadSpecifics(uint8_t payload_type, PayloadUnion* payload) const {
  if (payload_type > 127) return false;
  // Video entries are answered from their published copy without the lock.
  const uint64_t packed = video_specifics_[payload_type].load(std::memory_order_acquire);
  if (packed & kVideoSpecificsPresent) {
    // The packed word fills just the two video fields, so the rest of the union is cleared first.
    memset(payload, 0, sizeof(*payload));
    payload->Video.videoCodecType = static_cast<RtpVideoCodecTypes>((packed >> 32) & 0xFF);
    payload->Video.maxRate = static_cast<uint32_t>(packed);
    return true;
  }
  // No present bit means audio or nothing at all, and the map tells which. A video entry
  // registered since the load above is found here as well.
  CriticalSectionScoped cs(crit_sect_.get());
  auto it = payload_type_map_.find(static_cast<int8_t>(payload_type));
  if (payload_type > 127 || it == payload_type_map_.end()) return false;
  *payload = it->second->typeSpecific;
  return true;
}

int RTPPayloadRegistry::PayloadTypeClockRate(uint8_t payload_type) const {
  CriticalSectionScoped cs(crit_sect_.get());
  auto it = payload_type_map_.find(static_cast<int8_t>(payload_type));
  if (payload_type > 127 || it == payload_type_map_.end()) return -1;
  return rtp_payload_strategy_->ClockRate(*it->second);
}

// While no RED type is registered the number is -1, which the first test keeps from being
// compared.
bool RTPPayloadRegistry::IsRed(const RTPHeader& header) const {
  const int8_t red_payload_type = red_payload_type_.load(std::memory_order_relaxed);
  return red_payload_type >= 0 && header.payloadType == red_payload_type;
}

// Retransmissions are told apart by their SSRC alone; their payload type is checked later, in
// RestoreOriginalPacket.
bool RTPPayloadRegistry::IsRtx(const RTPHeader& header) const {
  return rtx_.load(std::memory_order_relaxed) &&
         ssrc_rtx_.load(std::memory_order_relaxed) == header.ssrc;
}

bool RTPPayloadRegistry::IsEncapsulated(const RTPHeader& header) const {
  return IsRed(header) || IsRtx(header);
}

void RTPPayloadRegistry::SetRtxStatus(bool enable, uint32_t ssrc) {
  CriticalSectionScoped cs(crit_sect_.get());
  rtx_ = enable;
  ssrc_rtx_ = ssrc;
}

bool RTPPayloadRegistry::RtxEnabled() const { return rtx_.load(std::memory_order_relaxed); }

// While this is -1, RestoreOriginalPacket neither checks nor replaces the payload type.
void RTPPayloadRegistry::SetRtxPayloadType(int payload_type) {
  CriticalSectionScoped cs(crit_sect_.get());
  payload_type_rtx_ = static_cast<int8_t>(payload_type);
}

// RTX packets are passed over so that the value stays the media type RestoreOriginalPacket writes
// back; otherwise a restored packet would carry the RTX type.
void RTPPayloadRegistry::SetIncomingPayloadType(const RTPHeader& header) {
  if (!IsRtx(header)) {
    incoming_payload_type_.store(static_cast<int8_t>(header.payloadType),
                                 std::memory_order_relaxed);
  }
}

// Drops the two bytes of original sequence number after the header, then puts that number and the
// original SSRC into the header. A 1212-byte packet with a 12-byte header gives 1210 bytes.
// *packet_length changes only on success, but the output buffer may already be written when false
// is returned. The two buffers must not overlap.
bool RTPPayloadRegistry::RestoreOriginalPacket(uint8_t* restored_packet, size_t restored_capacity,
                                               const uint8_t* packet, int* packet_length,
                                               uint32_t original_ssrc,
                                               const RTPHeader& header) const {
  const int header_length = header.headerLength;
  // The RTX payload starts with the original sequence number.
  if (*packet_length <= header_length + 1) return false;
  const int restored_length = *packet_length - 2;
  // The fields patched below lie inside the fixed header, so a shorter one is refused. That test
  // comes first: once it has passed, restored_length is at least header_length and cannot be
  // negative when cast to size_t.
  if (header_length < kRtpHeaderSize || static_cast<size_t>(restored_length) > restored_capacity) {
    return false;
  }
  const uint16_t original_sequence_number = RtpUtility::BufferToUWord16(packet + header_length);
  memcpy(restored_packet, packet, header_length);
  memcpy(restored_packet + header_length, packet + header_length + 2,
         *packet_length - header_length - 2);
  // In the fixed RTP header the sequence number is at byte 2 and the SSRC at byte 8; the timestamp
  // between them is kept from the retransmission.
  RtpUtility::AssignUWord16ToBuffer(restored_packet + 2, original_sequence_number);
  RtpUtility::AssignUWord32ToBuffer(restored_packet + 8, original_ssrc);

  CriticalSectionScoped cs(crit_sect_.get());
  const int8_t payload_type_rtx = payload_type_rtx_;
  const int8_t incoming_payload_type = incoming_payload_type_;
  if (payload_type_rtx != -1) {
    if (header.payloadType == payload_type_rtx && incoming_payload_type != -1) {
      // The marker shares this byte with the payload type and is wiped by the assignment, so it is
      // set again from the parsed header: type 100 with the marker becomes 228.
      restored_packet[1] = static_cast<uint8_t>(incoming_payload_type);
      if (header.markerBit) restored_packet[1] |= 0x80;
    } else {
      if (rtx_configuration_lines.Due(DropCounter::MonotonicMs())) {
        Trace::Add(kTraceWarning, kTraceRtpRtcp, id_,
                   "Incorrect RTX configuration, dropping packet.");
      }
      return false;
    }
  }
  *packet_length = restored_length;
  return true;
}

// Tests and records in one step: a second call with the same type returns true. After a new
// registration has reset the value to -1, the first call returns false and the video decoder is
// set up again.
bool RTPPayloadRegistry::SameMediaPayloadType(uint8_t media_payload_type) {
  CriticalSectionScoped cs(crit_sect_.get());
  if (last_received_media_payload_type_ == static_cast<int8_t>(media_payload_type)) return true;
  last_received_media_payload_type_ = static_cast<int8_t>(media_payload_type);
  return false;
}

// This getter and the ones below read one atomic each and take no lock.
int8_t RTPPayloadRegistry::red_payload_type() const { return red_payload_type_.load(); }

int8_t RTPPayloadRegistry::ulpfec_payload_type() const { return ulpfec_payload_type_.load(); }

int8_t RTPPayloadRegistry::last_received_payload_type() const {
  return last_received_payload_type_.load();
}

void RTPPayloadRegistry::set_last_received_payload_type(int8_t last_received_payload_type) {
  CriticalSectionScoped cs(crit_sect_.get());
  last_received_payload_type_ = last_received_payload_type;
}

int8_t RTPPayloadRegistry::last_received_media_payload_type() const {
  return last_received_media_payload_type_.load();
}

}  // namespace TavroRTC
