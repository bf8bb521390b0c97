/*
 * Keeps a table from one-byte extension id to extension type and derives from it the bytes a
 * sender sets aside for the extension block. Each query walks the ids in ascending order, so id
 * order is also the order in which the block is laid out and iterated. Registration goes through a
 * range and conflict check, while packing and unpacking move the raw table to and from a single
 * word. Nothing here locks, so the owner must serialise changes.
 */
#include "modules/rtp_rtcp/source/rtp_header_extension.h"

#include "system_wrappers/interface/checks.h"

namespace TavroRTC {

namespace {

uint8_t ReservedLength(RTPExtensionType type) {
  switch (type) {
    case kRtpExtensionTransmissionTimeOffset: return kTransmissionTimeOffsetLength;
    case kRtpExtensionAudioLevel: return kAudioLevelLength;
    case kRtpExtensionAbsoluteSendTime: return kAbsoluteSendTimeLength;
    case kRtpExtensionVideoRotation: return kVideoRotationLength;
    default: break;
  }
  TAVRO_CHECK(false) << "unknown header extension type " << static_cast<int>(type);
  return 0;
}

}  // namespace

HeaderExtension::HeaderExtension(RTPExtensionType extension_type)
    : type(extension_type), length(ReservedLength(extension_type)) {}

RtpHeaderExtensionMap::RtpHeaderExtensionMap() { Erase(); }

int32_t RtpHeaderExtensionMap::Register(RTPExtensionType type, uint8_t id) {
  if (id < kRtpExtensionMinId || id > kRtpExtensionMaxId) return -1;
  // Repeating an existing binding succeeds without a change, but a taken id is not rebound: it
  // must be deregistered first.
  if (entries_[id] != kRtpExtensionNone) return entries_[id] == type ? 0 : -1;
  entries_[id] = HeaderExtension(type).type;  // checks the type
  return 0;
}

int32_t RtpHeaderExtensionMap::Deregister(RTPExtensionType type) {
  uint8_t id;
  if (GetId(type, &id) == 0) entries_[id] = kRtpExtensionNone;
  return 0;
}

int32_t RtpHeaderExtensionMap::GetType(uint8_t id, RTPExtensionType* type) const {
  TAVRO_CHECK(type);
  if (id < kRtpExtensionMinId || id > kRtpExtensionMaxId) return -1;
  if (entries_[id] == kRtpExtensionNone) return -1;
  *type = entries_[id];
  return 0;
}

int32_t RtpHeaderExtensionMap::GetId(RTPExtensionType type, uint8_t* id) const {
  TAVRO_CHECK(id);
  if (type == kRtpExtensionNone) return -1;
  for (uint8_t i = kRtpExtensionMinId; i <= kRtpExtensionMaxId; ++i) {
    if (entries_[i] == type) {
      *id = i;
      return 0;
    }
  }
  return -1;
}

uint16_t RtpHeaderExtensionMap::GetTotalLengthInBytes() const {
  uint16_t length = 0;
  for (uint8_t i = kRtpExtensionMinId; i <= kRtpExtensionMaxId; ++i) {
    if (entries_[i] != kRtpExtensionNone) length += ReservedLength(entries_[i]);
  }
  // The block header counts only if some entry reserves bytes. Audio level reserves 0, so a map
  // holding just that type gives 0, while one time offset gives 4 + 4 = 8.
  return length > 0 ? length + kRtpOneByteHeaderLength : 0;
}

int32_t RtpHeaderExtensionMap::GetLengthUntilBlockStartInBytes(RTPExtensionType type) const {
  uint8_t id;
  if (GetId(type, &id) != 0) return -1;
  int32_t length = kRtpOneByteHeaderLength;
  // With time offset at id 1 and rotation at id 3, rotation starts at 4 + 4 = 8; the free id 2
  // adds nothing.
  for (uint8_t i = kRtpExtensionMinId; i < id; ++i) {
    if (entries_[i] != kRtpExtensionNone) length += ReservedLength(entries_[i]);
  }
  return length;
}

int32_t RtpHeaderExtensionMap::Size() const {
  int32_t count = 0;
  for (uint8_t i = kRtpExtensionMinId; i <= kRtpExtensionMaxId; ++i) {
    if (entries_[i] != kRtpExtensionNone) ++count;
  }
  return count;
}

RTPExtensionType RtpHeaderExtensionMap::First() const {
  for (uint8_t i = kRtpExtensionMinId; i <= kRtpExtensionMaxId; ++i) {
    if (entries_[i] != kRtpExtensionNone) return entries_[i];
  }
  return kRtpExtensionNone;
}

RTPExtensionType RtpHeaderExtensionMap::Next(RTPExtensionType type) const {
  uint8_t id;
  if (GetId(type, &id) != 0) return kRtpExtensionNone;
  // For id 14 the loop starts at 15 and does not run, which ends the iteration.
  for (uint8_t i = id + 1; i <= kRtpExtensionMaxId; ++i) {
    if (entries_[i] != kRtpExtensionNone) return entries_[i];
  }
  return kRtpExtensionNone;
}

void RtpHeaderExtensionMap::GetCopy(RtpHeaderExtensionMap* map) const {
  TAVRO_CHECK(map);
  for (uint8_t i = kRtpExtensionMinId; i <= kRtpExtensionMaxId; ++i) {
    // Entries already in the target stay, and an id it has bound to another type keeps that
    // binding, as the result of Register is ignored.
    if (entries_[i] != kRtpExtensionNone) map->Register(entries_[i], i);
  }
}

uint64_t RtpHeaderExtensionMap::Pack() const {
  uint64_t packed = 0;
  for (uint8_t i = kRtpExtensionMinId; i <= kRtpExtensionMaxId; ++i) {
    // Id i takes bits 3i to 3i + 2, so id 14 ends at bit 44 and the word has room. A type value of
    // 3 at id 2 becomes 3 << 6 = 192.
    packed |= static_cast<uint64_t>(entries_[i] & 0x7) << (3 * i);
  }
  return packed;
}

RtpHeaderExtensionMap RtpHeaderExtensionMap::Unpack(uint64_t packed) {
  RtpHeaderExtensionMap map;
  for (uint8_t i = kRtpExtensionMinId; i <= kRtpExtensionMaxId; ++i) {
    // Written straight to the table without the checks of Register, so the word should come from
    // Pack.
    map.entries_[i] = static_cast<RTPExtensionType>((packed >> (3 * i)) & 0x7);
  }
  return map;
}

void RtpHeaderExtensionMap::Erase() {
  for (RTPExtensionType& entry : entries_) entry = kRtpExtensionNone;
}

}  // namespace TavroRTC
