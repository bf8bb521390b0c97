// Parses received RTP packets into RTPHeader records, with the stream's header extension
// bindings. Registration may run on another thread than parsing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "modules/rtp_rtcp/interface/rtp_rtcp_defines.h"

namespace TavroRTC {

class RtpHeaderParser {
 public:
  // A parser with no extension registered; owned by the caller.
  static RtpHeaderParser* Create();
  virtual ~RtpHeaderParser() {}

  // Zeroes header and parses the packet into it. False (with a debug trace) for a packet
  // that is not RTP; header then holds what was read before the parse stopped.
  virtual bool Parse(const uint8_t* packet, int length, RTPHeader* header) const = 0;
  // True when the map accepted the binding (id 1..14, not bound to another type).
  virtual bool RegisterExtension(RTPExtensionType type, uint8_t id) = 0;
  // True when the type was removed or was not registered.
  virtual bool DeregisterExtension(RTPExtensionType type) = 0;

  // At least 4 bytes, version 2, and a second byte of 192, 195 or 200..207.
  static bool LooksLikeRtcp(const uint8_t* packet, size_t length);
};

}  // namespace TavroRTC
