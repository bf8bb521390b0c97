// The list of RTP sequence numbers of one received audio stream that are missing and could still
// be played if a retransmission arrived in time. The receiver feeds it every received packet and,
// after every 10 ms of playout, the last decoded packet; GetNackList() hands out the numbers
// worth asking for given the round-trip time. No lock of its own: the receiver serialises calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "system_wrappers/interface/drop_counter.h"

namespace TavroRTC {
namespace acm2 {

class Nack {
 public:
  static const size_t kNackListSizeLimit = 500;

  // nack_threshold_packets: how many newer packets must arrive before a gap counts as missing
  // rather than late.
  explicit Nack(int nack_threshold_packets);

  // The list's ordering refers to a member, so the object stays where it was made.
  Nack(const Nack&) = delete;
  Nack& operator=(const Nack&) = delete;

  // sample_rate_hz must be positive (fatal check).
  void UpdateSampleRate(int sample_rate_hz);

  void UpdateLastReceivedPacket(uint16_t sequence_number, uint32_t timestamp);

  // Called once per 10 ms of playout with the RTP sequence number and timestamp of the last
  // packet that was decoded; an unchanged number means nothing new was decoded in that 10 ms.
  void UpdateLastDecodedPacket(uint16_t sequence_number, uint32_t timestamp);

  // Missing sequence numbers, in list order, whose playout is further away than the round trip.
  std::vector<uint16_t> GetNackList(int round_trip_time_ms) const;

  // 0, or -1 unless 1 <= size <= 500 (the size is then left as it was).
  int SetMaxNackListSize(size_t max_nack_list_size);

  void Reset();

 private:
  struct NackElement {
    int32_t time_to_play_ms;
    uint32_t estimated_timestamp;
    bool is_missing;
  };

  // Orders sequence numbers by wrap-around age, relative to a reference that moves with the
  // stream; std::map keys compare by (n - base) mod 65536 so a list crossing 65535 -> 0 stays in
  // stream order.
  struct SeqCompare {
    const uint16_t* base;
    bool operator()(uint16_t a, uint16_t b) const {
      return static_cast<uint16_t>(a - *base) < static_cast<uint16_t>(b - *base);
    }
  };
  using NackList = std::map<uint16_t, NackElement, SeqCompare>;

  uint32_t EstimateTimestamp(uint16_t sequence_number) const;
  int32_t TimeToPlay(uint32_t timestamp) const;
  void AddToList(uint16_t sequence_number_current_received_rtp);
  void ChangeFromLateToMissing(uint16_t sequence_number_current_received_rtp);
  void UpdateList(uint16_t sequence_number_current_received_rtp);
  void UpdateEstimatedPlayoutTimeBy10ms();
  void LimitNackListSize();
  // Erases every element whose sequence number is `limit` or older.
  void EraseUpTo(uint16_t limit);
  void Rebase();

  const int nack_threshold_packets_;
  uint16_t sequence_num_last_received_rtp_;
  uint32_t timestamp_last_received_rtp_;
  bool any_rtp_received_;
  uint16_t sequence_num_last_decoded_rtp_;
  uint32_t timestamp_last_decoded_rtp_;
  bool any_rtp_decoded_;
  int sample_rate_khz_;
  int samples_per_packet_;
  // The map's ordering reference: always older than every element of the list.
  uint16_t order_base_;
  NackList nack_list_;
  size_t max_nack_list_size_;
  // Numbers a sender can make the list refuse on every packet: a line per burst, with counts.
  // Guarded, like the rest, by the receiver's lock.
  DropCounter refused_gaps_;
  DropCounter refused_decoded_;
};

// True when a != b and (a - b) mod 65536 is below 0x8000.
inline bool IsNewerSequenceNumber(uint16_t a, uint16_t b) {
  return a != b && static_cast<uint16_t>(a - b) < 0x8000;
}

}  // namespace acm2
}  // namespace TavroRTC
