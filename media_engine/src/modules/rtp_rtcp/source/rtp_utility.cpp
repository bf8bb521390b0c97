/*
 * Reads and writes big-endian integers in packet buffers, compares strings without regard to case,
 * converts NTP time to RTP ticks, and parses RTP and RTCP headers held in a caller's buffer. The
 * parser keeps only the two ends of that buffer, so the bytes must outlive it. Parse() checks the
 * fixed header, the CSRC list, the extension block and the padding in that order, each step
 * relying on the bounds proved before it, and passes one-byte extensions to
 * ParseOneByteExtensionHeader(). The parser objects share the file-level gates that thin out
 * warnings.
 */
#include "modules/rtp_rtcp/source/rtp_utility.h"

#include <cctype>

#include "system_wrappers/interface/checks.h"
#include "system_wrappers/interface/clock.h"
#include "system_wrappers/interface/drop_counter.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {
namespace RtpUtility {

namespace {

const uint8_t kRtpVersion = 2;
const uint8_t kExtensionIdTerminator = 15;

// Any sender can put a bad element in every packet: each warning is written once per burst.
BurstLineGate terminator_lines;
// One gate for each kind of warning, so a burst of one kind does not silence the others.
BurstLineGate offset_length_lines;
BurstLineGate send_time_length_lines;
BurstLineGate rotation_length_lines;

// Sign-extends a 24-bit value.
int32_t SignExtend24(uint32_t value) {
  // Bit 23 is the sign: 0xFFFFFF becomes -1 and 0x800000 becomes -8388608, while 0x7FFFFF stays
  // 8388607.
  return (value & 0x800000) ? static_cast<int32_t>(value | 0xFF000000) : static_cast<int32_t>(value);
}

}  // namespace

// Shifts give network order whatever the host's byte order or the buffer's alignment: 0x01020304
// is stored as 01 02 03 04.
void AssignUWord32ToBuffer(uint8_t* buffer, uint32_t value) {
  buffer[0] = static_cast<uint8_t>(value >> 24);
  buffer[1] = static_cast<uint8_t>(value >> 16);
  buffer[2] = static_cast<uint8_t>(value >> 8);
  buffer[3] = static_cast<uint8_t>(value);
}

// The top byte of the value is dropped: 0x01020304 is stored as 02 03 04.
void AssignUWord24ToBuffer(uint8_t* buffer, uint32_t value) {
  buffer[0] = static_cast<uint8_t>(value >> 16);
  buffer[1] = static_cast<uint8_t>(value >> 8);
  buffer[2] = static_cast<uint8_t>(value);
}

void AssignUWord16ToBuffer(uint8_t* buffer, uint16_t value) {
  buffer[0] = static_cast<uint8_t>(value >> 8);
  buffer[1] = static_cast<uint8_t>(value);
}

uint32_t BufferToUWord32(const uint8_t* buffer) {
  // The casts come before the shifts because a byte promotes to signed int, where a first byte of
  // 0x80 or more shifted by 24 would reach the sign bit.
  return (static_cast<uint32_t>(buffer[0]) << 24) | (static_cast<uint32_t>(buffer[1]) << 16) |
         (static_cast<uint32_t>(buffer[2]) << 8) | buffer[3];
}

uint32_t BufferToUWord24(const uint8_t* buffer) {
  return (static_cast<uint32_t>(buffer[0]) << 16) | (static_cast<uint32_t>(buffer[1]) << 8) |
         buffer[2];
}

uint16_t BufferToUWord16(const uint8_t* buffer) {
  return static_cast<uint16_t>((buffer[0] << 8) | buffer[1]);
}

// Compares at most length characters, so equal prefixes count as a match: "VP8" and "vp80" match
// for length 3 but not for 4. A length of 0 matches anything.
bool StringCompare(const char* str1, const char* str2, uint32_t length) {
  for (uint32_t i = 0; i < length; ++i) {
    const int a = std::tolower(static_cast<unsigned char>(str1[i]));
    const int b = std::tolower(static_cast<unsigned char>(str2[i]));
    // Also covers one string ending first, as its terminator differs from the other's character;
    // nothing past the shorter string is read.
    if (a != b) return false;
    if (a == 0) return true;  // both ended together
  }
  return true;
}

uint32_t ConvertNTPTimeToRTP(uint32_t ntp_sec, uint32_t ntp_frac, uint32_t freq) {
  // Scales the 32-bit binary fraction to 0..1: 0x80000000 gives 0.5, which is 45000 ticks at 90000
  // Hz. The largest fractions round up to 1.0 in a float and yield a full second of ticks.
  const float fraction = static_cast<float>(ntp_frac) / 4294967296.0f;
  const uint32_t seconds_part = ntp_sec * freq;  // modulo 2^32
  const uint32_t fraction_part = static_cast<uint32_t>(fraction * static_cast<float>(freq));
  return seconds_part + fraction_part;
}

// Milliseconds are ticks at 1000 Hz. The result wraps modulo 2^32, roughly every 49.7 days, so it
// suits differences rather than absolute times.
uint32_t ConvertNTPTimeToMS(uint32_t ntp_sec, uint32_t ntp_frac) {
  return ConvertNTPTimeToRTP(ntp_sec, ntp_frac, 1000);
}

uint32_t GetCurrentRTP(Clock* clock, uint32_t freq) {
  Clock* source = clock != nullptr ? clock : Clock::GetSystemClock();
  uint32_t seconds = 0;
  uint32_t fraction = 0;
  source->NowNtp(seconds, fraction);
  return ConvertNTPTimeToRTP(seconds, fraction, freq);
}

// Null data makes both ends null whatever length is passed, so the length computed later is 0 and
// the parse methods return false.
RTPHeaderParser::RTPHeaderParser(const uint8_t* rtp_data, size_t rtp_data_length)
    : begin_(rtp_data), end_(rtp_data != nullptr ? rtp_data + rtp_data_length : nullptr) {}

bool RTPHeaderParser::RTCP() const {
  const ptrdiff_t length = end_ - begin_;
  if (length < 4) return false;
  if ((begin_[0] >> 6) != kRtpVersion) return false;
  const uint8_t packet_type = begin_[1];
  // The whole second byte is tested, marker bit included. An RTP packet with the marker set and
  // payload type 72 also has 200 here, so payload types 64, 67 and 72 to 79 are ambiguous with
  // RTCP.
  return packet_type == 192 || packet_type == 195 || (packet_type >= 200 && packet_type <= 207);
}

// Checks length and version only; telling RTCP from RTP is left to RTCP(). The payload type is the
// full byte, unlike in Parse(), which masks off the marker.
bool RTPHeaderParser::ParseRtcp(RTPHeader* header) const {
  TAVRO_CHECK(header != nullptr) << "header != __null";
  const ptrdiff_t length = end_ - begin_;
  if (length < 8) return false;
  if ((begin_[0] >> 6) != kRtpVersion) return false;
  header->payloadType = begin_[1];
  header->ssrc = BufferToUWord32(begin_ + 4);
  // The length field counts 32-bit words minus one: a value of 6 means 28 bytes.
  header->headerLength = static_cast<uint16_t>(4 * (BufferToUWord16(begin_ + 2) + 1));
  return true;
}

bool RTPHeaderParser::Parse(RTPHeader* header, const RtpHeaderExtensionMap* extension_map) const {
  const ptrdiff_t length = end_ - begin_;
  if (length < kRtpHeaderSize) return false;

  const uint8_t version = begin_[0] >> 6;
  const bool has_padding = (begin_[0] & 0x20) != 0;
  const bool has_extension = (begin_[0] & 0x10) != 0;
  const uint8_t csrc_count = begin_[0] & 0x0F;
  if (version != kRtpVersion) return false;
  const ptrdiff_t csrc_bytes = 4 * csrc_count;
  if (length < kRtpHeaderSize + csrc_bytes) return false;

  // Fields are written from here on, before the extension and padding checks, so after a false
  // return the header may be partly filled.
  header->markerBit = (begin_[1] & 0x80) != 0;
  header->payloadType = begin_[1] & 0x7F;
  header->sequenceNumber = BufferToUWord16(begin_ + 2);
  header->timestamp = BufferToUWord32(begin_ + 4);
  header->ssrc = BufferToUWord32(begin_ + 8);
  header->numCSRCs = csrc_count;
  // The last byte of the packet holds the padding count. It can be judged only once the full
  // header length is known, at the end of the method.
  header->paddingLength = has_padding ? end_[-1] : 0;
  const uint8_t* ptr = begin_ + kRtpHeaderSize;
  // The count comes from four bits, so at most 15 entries are written. The loop leaves ptr at the
  // extension block, if there is one, or at the payload.
  for (uint8_t i = 0; i < csrc_count; ++i, ptr += 4) header->arrOfCSRCs[i] = BufferToUWord32(ptr);

  // Cleared so that a reused header keeps no values from an earlier packet; the flags tell an
  // absent extension from one whose value is 0.
  header->extension.hasTransmissionTimeOffset = false;
  header->extension.transmissionTimeOffset = 0;
  header->extension.hasAbsoluteSendTime = false;
  header->extension.absoluteSendTime = 0;
  header->extension.hasVideoRotation = false;
  header->extension.videoRotation = 0;

  size_t header_length = kRtpHeaderSize + csrc_bytes;
  if (has_extension) {
    const ptrdiff_t remaining = end_ - ptr;
    if (remaining < kRtpOneByteHeaderLength) return false;
    header_length += kRtpOneByteHeaderLength;
    const uint16_t profile = BufferToUWord16(ptr);
    // Counted in 32-bit words, without the four-byte block header: a value of 2 means 8 bytes.
    const uint16_t extension_bytes = static_cast<uint16_t>(BufferToUWord16(ptr + 2) * 4);
    if (remaining < kRtpOneByteHeaderLength + extension_bytes) return false;
    ptr += kRtpOneByteHeaderLength;
    if (profile == kRtpOneByteHeaderExtensionProfile && extension_map != nullptr) {
      // The end comes before the start in this call. Both have the same type, so swapping them
      // would compile, and the loop would then never run.
      ParseOneByteExtensionHeader(header, extension_map, ptr + extension_bytes, ptr);
    }
    // Added even when the elements were not parsed, so that an unknown profile or a null map still
    // leaves the payload offset right.
    header_length += extension_bytes;
  }
  header->headerLength = static_cast<uint16_t>(header_length);

  // The padding count includes itself, so a set P bit with a count of 0 is malformed, and
  // padding may not reach into the header.
  if (has_padding) {
    // Cannot go below zero, as the checks above proved that the header fits. With a 12-byte header
    // in a 20-byte packet, a count of 8 is accepted (all padding) and 9 is refused.
    const size_t payload_length = static_cast<size_t>(length) - header_length;
    if (header->paddingLength == 0 || header->paddingLength > payload_length) return false;
  }
  return true;
}

// Walks the elements until the area ends or one cannot be handled. Stopping early is not an error
// to Parse(): values already stored stay, and the packet is still accepted.
void RTPHeaderParser::ParseOneByteExtensionHeader(RTPHeader* header,
                                                  const RtpHeaderExtensionMap* map,
                                                  const uint8_t* end, const uint8_t* ptr) const {
  while (end - ptr > 0) {
    //  0
    //  0 1 2 3 4 5 6 7
    // +-+-+-+-+-+-+-+-+
    // |  ID   |  len  |
    // +-+-+-+-+-+-+-+-+
    const uint8_t id = *ptr >> 4;
    // The nibble holds the data length minus one, so 2 means three bytes and 0 means one.
    const int len = *ptr & 0x0F;
    ++ptr;
    if (id == kExtensionIdTerminator) {
      if (terminator_lines.Due(DropCounter::MonotonicMs())) {
        Trace::Add(kTraceWarning, kTraceRtpRtcp, -1, "Ext id: 15 encountered, parsing terminated.");
      }
      return;
    }
    RTPExtensionType type;
    if (map->GetType(id, &type) != 0) return;  // not registered: the rest stays unread
    // The length field first, so that a bad element is reported wherever it sits.
    switch (type) {
      case kRtpExtensionTransmissionTimeOffset:
        if (len != 2) {
          if (offset_length_lines.Due(DropCounter::MonotonicMs())) {
            Trace::Add(kTraceWarning, kTraceRtpRtcp, -1,
                       "Incorrect transmission time offset len: %d", len);
          }
          return;
        }
        break;
      case kRtpExtensionAbsoluteSendTime:
        if (len != 2) {
          if (send_time_length_lines.Due(DropCounter::MonotonicMs())) {
            Trace::Add(kTraceWarning, kTraceRtpRtcp, -1, "Incorrect absolute send time len: %d",
                       len);
          }
          return;
        }
        break;
      case kRtpExtensionVideoRotation:
        if (len != 0) {
          if (rotation_length_lines.Due(DropCounter::MonotonicMs())) {
            Trace::Add(kTraceWarning, kTraceRtpRtcp, -1, "Incorrect cvo len: %d", len);
          }
          return;
        }
        break;
      // Accepted at any length, since its data is only stepped over.
      case kRtpExtensionAudioLevel:
        break;
      // A type that is registered but has no case here ends the parse, just like an unregistered
      // id.
      default:
        return;
    }
    // An element whose data would run past the extension area ends the parse.
    if (end - ptr < len + 1) return;
    switch (type) {
      case kRtpExtensionTransmissionTimeOffset:
        header->extension.transmissionTimeOffset = SignExtend24(BufferToUWord24(ptr));
        header->extension.hasTransmissionTimeOffset = true;
        break;
      case kRtpExtensionAbsoluteSendTime:
        header->extension.absoluteSendTime = BufferToUWord24(ptr);
        header->extension.hasAbsoluteSendTime = true;
        break;
      case kRtpExtensionVideoRotation:
        header->extension.videoRotation = ptr[0];
        header->extension.hasVideoRotation = true;
        break;
      default:
        break;  // audio level: not stored
    }
    // Moves past the data, the id byte having been passed already: a three-byte element with len 2
    // advances 3 here and takes 4 bytes in all.
    ptr += len + 1;
    if (end - ptr <= 0) return;
    // Zero bytes between elements are padding. The run is counted in 8 bits, as senders
    // never pad by more than a few bytes: a longer run is skipped only by its length
    // modulo 256, and the zero byte reached then ends the parse as an unknown id 0.
    uint8_t padding = 0;
    for (const uint8_t* scan = ptr; scan != end && *scan == 0; ++scan) ++padding;
    ptr += padding;
  }
}

}  // namespace RtpUtility
}  // namespace TavroRTC
