// Converts RTP timestamps from a payload's clock to the clock NetEq counts samples in (G.722
// runs two output samples per RTP tick; comfort noise for 48 kHz is generated at 32 kHz), and
// back for the playout timestamp. Used only under NetEqImpl's lock.
#pragma once

#include <cstdint>

#include "modules/audio_coding/neteq/packet.h"

namespace TavroRTC {

class DecoderDatabase;

class TimestampScaler {
 public:
  explicit TimestampScaler(const DecoderDatabase& decoder_database)
      : decoder_database_(decoder_database) {}
  virtual ~TimestampScaler() {}

  TimestampScaler(const TimestampScaler&) = delete;
  TimestampScaler& operator=(const TimestampScaler&) = delete;

  // The references restart at the next scaled timestamp.
  virtual void Reset() { first_packet_received_ = false; }
  virtual void ToInternal(Packet* packet);
  virtual void ToInternal(PacketList* packet_list);
  virtual uint32_t ToInternal(uint32_t external_timestamp, uint8_t rtp_payload_type);
  virtual uint32_t ToExternal(uint32_t internal_timestamp) const;

 private:
  bool first_packet_received_ = false;
  int numerator_ = 1;
  int denominator_ = 1;
  uint32_t external_ref_ = 0;
  uint32_t internal_ref_ = 0;
  const DecoderDatabase& decoder_database_;
};

}  // namespace TavroRTC
