// The RTP sender's store of sent packets, kept for the paced sender's callbacks and for
// resending on NACK. Packets leave when taken, when storing is switched off, or - once the
// history holds its configured number - oldest first to make room, so that a sender whose
// packets nobody takes (storing on, pacing off, no NACKs) holds a bounded amount.
// lock_ guards everything; any thread may call. Owned by the RTP sender.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <vector>

#include "modules/rtp_rtcp/interface/rtp_rtcp_defines.h"
#include "modules/rtp_rtcp/interface/rtp_sender_transport.h"

namespace TavroRTC {

class Clock;
class CriticalSectionWrapper;

class RTPPacketHistory {
 public:
  static const int kDefaultNumberToStore = 150;

  explicit RTPPacketHistory(Clock* clock);
  ~RTPPacketHistory();

  RTPPacketHistory(const RTPPacketHistory&) = delete;
  RTPPacketHistory& operator=(const RTPPacketHistory&) = delete;

  // Disabling frees every stored packet.
  void SetStorePacketsStatus(bool enable, uint16_t number_to_store);
  bool StorePackets() const;

  // 0 when stored or not to be stored; -1 for a packet longer than max_packet_length.
  // capture_time_ms < 0 stores the clock's time.
  int32_t PutRTPPacket(const uint8_t* packet, uint16_t packet_length, uint16_t max_packet_length,
                       int64_t capture_time_ms, StorageType type,
                       const RtpPacketMetadata& metadata);

  // Copies the packet out and removes it. False when it is not there or longer than
  // *packet_length (the buffer's room). With a minimum interval and less than that since its
  // resend time, true with *packet_length 0 and the packet kept. For a retransmission a packet
  // stored as kDontRetransmit is kept too (true, length 0, *type set): it may still be waiting
  // for the paced sender.
  bool TakePacket(uint16_t sequence_number, uint32_t min_elapsed_time_ms, uint8_t* packet,
                  uint16_t* packet_length, int64_t* stored_time_ms, StorageType* type,
                  RtpPacketMetadata* metadata, bool retransmission = false);

  bool HasPacket(uint16_t sequence_number) const;
  // Rewrites the first header_length bytes of a stored packet.
  void ReplaceRTPHeader(const uint8_t* packet, uint16_t sequence_number, uint16_t header_length);
  void TouchResendTime(uint16_t sequence_number);
  size_t StoredCount() const;

 private:
  struct StoredPacket {
    std::vector<uint8_t> bytes;
    int64_t capture_time_ms;
    int64_t resend_time_ms;
    uint16_t sequence_number;
    StorageType storage_type;
    RtpPacketMetadata metadata;
  };
  std::list<StoredPacket>::iterator Find(uint16_t sequence_number);

  Clock* const clock_;
  std::unique_ptr<CriticalSectionWrapper> lock_;
  bool store_;
  uint32_t number_to_store_;
  std::list<StoredPacket> stored_;  // in sending order
  // The "full" warning is traced once per burst: until the history holds fewer again.
  bool full_reported_;
};

}  // namespace TavroRTC
