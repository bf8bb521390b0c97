// RTP fixed header parsing and the small byte-order, name and clock helpers that the RTP
// receive and send objects share.
#pragma once

#include <cstddef>
#include <cstdint>

#include "modules/rtp_rtcp/interface/rtp_rtcp_defines.h"
#include "modules/rtp_rtcp/source/rtp_header_extension.h"

namespace TavroRTC {

class Clock;

namespace RtpUtility {

// One registered receive payload type.
struct Payload {
  char name[kRtpPayloadNameSize];  // NUL-terminated, at most 31 significant characters
  bool audio;
  PayloadUnion typeSpecific;
};

// Big-endian writers and readers.
void AssignUWord32ToBuffer(uint8_t* buffer, uint32_t value);
void AssignUWord24ToBuffer(uint8_t* buffer, uint32_t value);
void AssignUWord16ToBuffer(uint8_t* buffer, uint16_t value);
uint32_t BufferToUWord32(const uint8_t* buffer);
uint32_t BufferToUWord24(const uint8_t* buffer);
uint16_t BufferToUWord16(const uint8_t* buffer);

// Case-insensitive comparison of the first length characters; true when equal.
bool StringCompare(const char* str1, const char* str2, uint32_t length);

// RTP time of an NTP time at the given clock rate, modulo 2^32.
uint32_t ConvertNTPTimeToRTP(uint32_t ntp_sec, uint32_t ntp_frac, uint32_t freq);
uint32_t ConvertNTPTimeToMS(uint32_t ntp_sec, uint32_t ntp_frac);
// The clock's NTP time as RTP time; the system clock when clock is null.
uint32_t GetCurrentRTP(Clock* clock, uint32_t freq);

// A non-owning view of one packet, built on the stack for one parse.
class RTPHeaderParser {
 public:
  // A null packet gives an empty view.
  RTPHeaderParser(const uint8_t* rtp_data, size_t rtp_data_length);

  // Fills header from the fixed header, the CSRC list and, with a map, the one-byte
  // extension elements. False for a packet that is not RTP version 2 or whose CSRC list or
  // extension block run past its end, and for a padding count of 0 or one that covers
  // more than the payload.
  bool Parse(RTPHeader* header, const RtpHeaderExtensionMap* extension_map) const;
  // The RTCP common header: second byte as payload type, SSRC and length in bytes.
  bool ParseRtcp(RTPHeader* header) const;
  bool RTCP() const;

 private:
  void ParseOneByteExtensionHeader(RTPHeader* header, const RtpHeaderExtensionMap* map,
                                   const uint8_t* ptr_rtp_data_extension_end,
                                   const uint8_t* ptr) const;

  const uint8_t* const begin_;
  const uint8_t* const end_;
};

}  // namespace RtpUtility
}  // namespace TavroRTC
