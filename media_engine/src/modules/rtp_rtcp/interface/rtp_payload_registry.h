// The receive payload types of one remote stream: which type carries which codec, which
// are RED and ULPFEC, and how RTX retransmissions map back to the original stream. Every
// operation takes the registry's lock; the RTP receiver takes it inside its own.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

#include "modules/rtp_rtcp/interface/rtp_rtcp_defines.h"
#include "modules/rtp_rtcp/source/rtp_utility.h"

namespace TavroRTC {

class CriticalSectionWrapper;

// What differs between audio and video payload types. Stateless.
class RTPPayloadStrategy {
 public:
  // The audio strategy when handling_audio, else the video one; owned by the caller.
  static RTPPayloadStrategy* CreateStrategy(bool handling_audio);
  virtual ~RTPPayloadStrategy() {}

  virtual bool UniqueCodecs() const = 0;
  virtual bool IsCompatible(const RtpUtility::Payload& payload, uint32_t frequency,
                            uint8_t channels, uint32_t rate) const = 0;
  virtual void UpdateRate(RtpUtility::Payload* payload, uint32_t rate) const = 0;
  // A new entry owned by the caller.
  virtual RtpUtility::Payload* CreatePayloadType(const char payload_name[kRtpPayloadNameSize],
                                                 int8_t payload_type, uint32_t frequency,
                                                 uint8_t channels, uint32_t rate) const = 0;
  virtual int ClockRate(const RtpUtility::Payload& payload) const = 0;
};

class RTPPayloadRegistry {
 public:
  // Takes ownership of the strategy.
  RTPPayloadRegistry(int32_t id, RTPPayloadStrategy* rtp_payload_strategy);
  ~RTPPayloadRegistry();

  RTPPayloadRegistry(const RTPPayloadRegistry&) = delete;
  RTPPayloadRegistry& operator=(const RTPPayloadRegistry&) = delete;

  // 0 or -1; created_new_payload tells whether a codec entry was made. Payload types 64
  // and 72..79 are refused: with the marker bit set they read as RTCP packet types.
  int32_t RegisterReceivePayload(const char payload_name[kRtpPayloadNameSize],
                                 int8_t payload_type, uint32_t frequency, uint8_t channels,
                                 uint32_t rate, bool* created_new_payload);
  int32_t DeRegisterReceivePayload(int8_t payload_type);
  // The first type in ascending order whose entry matches; 0 or -1.
  int32_t ReceivePayloadType(const char payload_name[kRtpPayloadNameSize], uint32_t frequency,
                             uint8_t channels, uint32_t rate, int8_t* payload_type) const;

  bool PayloadTypeToPayload(uint8_t payload_type, RtpUtility::Payload* payload) const;
  bool PayloadSpecifics(uint8_t payload_type, PayloadUnion* payload) const;
  // -1 when unknown, else the strategy's clock rate of the entry.
  int PayloadTypeClockRate(uint8_t payload_type) const;

  bool IsRed(const RTPHeader& header) const;
  bool IsRtx(const RTPHeader& header) const;
  bool IsEncapsulated(const RTPHeader& header) const;

  void SetRtxStatus(bool enable, uint32_t ssrc);
  bool RtxEnabled() const;
  void SetRtxPayloadType(int payload_type);

  // Remembers the payload type of a packet that is not RTX.
  void SetIncomingPayloadType(const RTPHeader& header);

  // Rebuilds the original packet of an RTX packet into restored_packet, which holds
  // restored_capacity bytes; packet_length is the RTX packet's length on entry and the
  // restored length on success. False when the packet carries no original sequence number,
  // the restored packet would not fit, or the RTX payload type is misconfigured.
  bool RestoreOriginalPacket(uint8_t* restored_packet, size_t restored_capacity,
                             const uint8_t* packet, int* packet_length, uint32_t original_ssrc,
                             const RTPHeader& header) const;

  // True when payload_type equals the last media payload type; otherwise it becomes it.
  bool SameMediaPayloadType(uint8_t media_payload_type);

  int8_t red_payload_type() const;
  int8_t ulpfec_payload_type() const;
  int8_t last_received_payload_type() const;
  void set_last_received_payload_type(int8_t last_received_payload_type);
  int8_t last_received_media_payload_type() const;

 private:
  // Before a new audio type is stored: drops the first other entry of the same name that is
  // a compatible audio entry or a RED entry.
  // Copies the type-specific part of a video entry into video_specifics_ (or clears it).
  void PublishSpecificsLocked(int8_t payload_type);
  void RemoveDuplicateCodec(const char payload_name[kRtpPayloadNameSize], uint32_t frequency,
                            uint8_t channels, uint32_t rate);

  // Guards the payload map and serialises every change. The single values that each
  // packet reads are atomics besides, so that the per-packet questions take no lock.
  std::unique_ptr<CriticalSectionWrapper> crit_sect_;
  std::map<int8_t, RtpUtility::Payload*> payload_type_map_;
  const int32_t id_;
  std::unique_ptr<RTPPayloadStrategy> rtp_payload_strategy_;
  std::atomic<int8_t> red_payload_type_;
  std::atomic<int8_t> ulpfec_payload_type_;
  std::atomic<int8_t> incoming_payload_type_;
  std::atomic<int8_t> last_received_payload_type_;
  std::atomic<int8_t> last_received_media_payload_type_;
  std::atomic<bool> rtx_;
  std::atomic<int8_t> payload_type_rtx_;
  std::atomic<uint32_t> ssrc_rtx_;
  // Per payload type: kVideoSpecificsPresent, the codec type (bits 32..39) and the maximum
  // rate (bits 0..31) of a video entry, read by PayloadSpecifics without the lock.
  static const uint64_t kVideoSpecificsPresent = uint64_t{1} << 63;
  std::atomic<uint64_t> video_specifics_[128];
};

}  // namespace TavroRTC
