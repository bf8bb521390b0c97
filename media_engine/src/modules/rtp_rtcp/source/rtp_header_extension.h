// The binding of one-byte header extension ids (1..14) to extension types. Kept as a fixed
// table indexed by id, so that a copy - which the parser takes for every packet - is a plain
// copy of a few bytes. Not locked: its owners lock.
#pragma once

#include <cstdint>

#include "modules/rtp_rtcp/interface/rtp_rtcp_defines.h"

namespace TavroRTC {

const uint8_t kRtpOneByteHeaderExtensionId = 0xBE;  // profile 0xBEDE, RFC 5285
const uint16_t kRtpOneByteHeaderExtensionProfile = 0xBEDE;
const int kRtpOneByteHeaderLength = 4;  // profile and length of the extension block

// Bytes a sender reserves for each type's element (element byte, data, padding).
const uint8_t kTransmissionTimeOffsetLength = 4;
const uint8_t kAudioLevelLength = 0;
const uint8_t kAbsoluteSendTimeLength = 4;
const uint8_t kVideoRotationLength = 4;

const uint8_t kRtpExtensionMinId = 1;
const uint8_t kRtpExtensionMaxId = 14;

struct HeaderExtension {
  // A type outside 1..4 is a programming error.
  explicit HeaderExtension(RTPExtensionType extension_type);

  RTPExtensionType type;
  uint8_t length;  // bytes a sender reserves for the element
};

class RtpHeaderExtensionMap {
 public:
  RtpHeaderExtensionMap();

  // -1 for an id outside 1..14 or an id bound to another type; 0 otherwise.
  int32_t Register(RTPExtensionType type, uint8_t id);
  // 0, also when the type is not registered.
  int32_t Deregister(RTPExtensionType type);
  // 0, or -1 when the id is not registered.
  int32_t GetType(uint8_t id, RTPExtensionType* type) const;
  // 0 with the lowest id bound to the type, or -1.
  int32_t GetId(RTPExtensionType type, uint8_t* id) const;

  // Reserved bytes of all entries, plus the 4-byte block header when that is not 0.
  uint16_t GetTotalLengthInBytes() const;
  // -1 when the type is not registered, else 4 + the reserved bytes of all lower ids.
  int32_t GetLengthUntilBlockStartInBytes(RTPExtensionType type) const;

  int32_t Size() const;
  // Type of the lowest id, or kRtpExtensionNone when empty.
  RTPExtensionType First() const;
  // Type of the entry after the type's entry, or kRtpExtensionNone when it is the last or
  // not registered.
  RTPExtensionType Next(RTPExtensionType type) const;

  // Registers every entry of this map in map.
  void GetCopy(RtpHeaderExtensionMap* map) const;
  void Erase();

  // The whole map in one word (3 bits per id), so that it can be kept in an atomic and
  // copied without a lock.
  uint64_t Pack() const;
  static RtpHeaderExtensionMap Unpack(uint64_t packed);

 private:
  // entries_[id] for ids 1..14; kRtpExtensionNone marks a free id.
  RTPExtensionType entries_[kRtpExtensionMaxId + 1];
};

}  // namespace TavroRTC
