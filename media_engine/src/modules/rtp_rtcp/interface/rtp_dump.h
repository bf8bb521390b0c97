// Writes RTP and RTCP packets into an rtpdump file ("#!rtpplay1.0"), as RTP playback and
// analysis tools read it. Every operation takes the object's lock, so receive and send
// threads may dump into one file.
#pragma once

#include <cstdint>

namespace TavroRTC {

class RtpDump {
 public:
  // Owned by the caller; free with DestroyRtpDump.
  static RtpDump* CreateRtpDump();
  static void DestroyRtpDump(RtpDump* object);

  // Closes an open file and starts a new one. 0, or -1 without a name or when the file
  // cannot be opened or written.
  virtual int32_t Start(const char* file_name_utf8) = 0;
  virtual int32_t Stop() = 0;
  virtual bool IsActive() const = 0;
  // Appends one record; 0 and nothing written while inactive, -1 for no packet or a
  // failed write.
  virtual int32_t DumpPacket(const uint8_t* packet, uint16_t packet_length) = 0;

 protected:
  virtual ~RtpDump() {}
};

}  // namespace TavroRTC
