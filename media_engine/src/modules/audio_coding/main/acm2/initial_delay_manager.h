// Runs while the receiver is in initial-delay (audio-video sync) mode: until the configured
// amount of audio is buffered the receiver plays silence, the playout timestamp lags the newest
// packet by the initial delay, and sync packets stand in for missing and late packets so that
// the jitter buffer's timeline keeps moving. No lock of its own: the receiver calls it under its
// lock.
#pragma once

#include <cstdint>

#include "modules/interface/module_common_types.h"
#include "system_wrappers/interface/drop_counter.h"

namespace TavroRTC {
namespace acm2 {

class InitialDelayManager {
 public:
  enum PacketType {
    kUndefinedPacket = 0,
    kCngPacket = 1,
    kAvtPacket = 2,
    kAudioPacket = 3,
    kSyncPacket = 4,
  };

  // A request for num_sync_packets sync packets, the first with rtp_info and receive_timestamp,
  // each further one timestamp_step later and one sequence number on.
  struct SyncStream {
    int32_t num_sync_packets = 0;
    TavroRtcRTPHeader rtp_info;
    uint32_t receive_timestamp = 0;
    uint32_t timestamp_step = 0;
  };

  // At most this many sync packets are asked for at once, the newest of those due: the jitter
  // buffer holds no more (the receiver's keeps 300 packets), and a sequence jump or a long pause
  // of a sender must not cost one insert per missing number. The skipped older ones are counted.
  static const int kMaxSyncPackets = 300;

  InitialDelayManager(int initial_delay_ms, int late_packet_threshold);

  // Records a received packet and fills sync_stream with the sync packets to insert before it
  // (num_sync_packets 0 when none).
  void UpdateLastReceivedPacket(const TavroRtcRTPHeader& rtp_info, uint32_t receive_timestamp,
                                PacketType type, bool new_codec, int sample_rate_hz,
                                SyncStream* sync_stream);

  // Fills sync_stream with sync packets for the packets that should have arrived by
  // timestamp_now, once at least late_packet_threshold of them are overdue.
  void LatePackets(uint32_t timestamp_now, SyncStream* sync_stream);

  // While buffering writes the lagged playout timestamp and returns true; else false.
  bool GetPlayoutTimestamp(uint32_t* playout_timestamp);

  void DisableBuffering() { buffering_ = false; }
  bool buffering() const { return buffering_; }

 private:
  static const uint8_t kInvalidPayloadType = 0xFF;

  void RecordLastPacket(const TavroRtcRTPHeader& rtp_info, uint32_t receive_timestamp,
                        PacketType type);
  void UpdatePlayoutTimestamp(const RTPHeader& current_header, int sample_rate_hz);
  // Counts the sync packets beyond kMaxSyncPackets that a request leaves out; one line per burst.
  void CountSkipped(uint32_t skipped);

  PacketType last_packet_type_;
  TavroRtcRTPHeader last_packet_rtp_info_;
  uint32_t last_receive_timestamp_;
  uint32_t timestamp_step_;
  uint8_t audio_payload_type_;
  const int initial_delay_ms_;
  int buffered_audio_ms_;
  bool buffering_;
  uint32_t playout_timestamp_;
  const int late_packet_threshold_;
  DropCounter skipped_sync_packets_;
};

}  // namespace acm2
}  // namespace TavroRTC
