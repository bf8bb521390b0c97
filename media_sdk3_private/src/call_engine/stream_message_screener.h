// Reception of one remote user's data stream. StreamMessageScreener drops duplicates, delivers
// the messages of reliable or ordered streams in order (buffering what comes after a gap), asks
// for missing messages with NAKs, gives them up after 5 s and reports the gap to the host as
// error 117. ListenerStat2 keeps the stream's receive statistics. The user's Peer keeps one pair
// per stream id (flag bits included). "RtcEngineThread" only.
//
// A message reaches the host either through the screener (onStreamMessage; result 1) or, with
// result 0, through the call manager, which delivers the record it passed along.
#pragma once

#include <cstdint>
#include <map>
#include <unordered_map>
#include <vector>

#include "call_engine/peer_call_context.h"
#include "call_engine/rtc_packet.h"
#include "common/simple_receive_stat2.h"

namespace tavro {
namespace rtc {

class StreamMessageScreener {
 public:
  static constexpr uint16_t kReliableBit = 0x8000;
  static constexpr uint16_t kOrderedBit = 0x4000;
  static constexpr int kStreamError = 117;
  static constexpr uint64_t kGiveUpMs = 5000;
  static constexpr uint64_t kUnreliableKeepMs = 10000;
  static constexpr uint32_t kMaxAhead = 1000;
  static constexpr uint32_t kMaxTrackedGap = 200;
  static constexpr size_t kMaxNakSeqs = 10;

  struct packet_nak {
    uint64_t nakCount = 0;
    uint64_t detectedMs = 0;
  };

  // The missing numbers twice: by due time of their next NAK and by number.
  template <typename T>
  struct ts_packet_map {
    using ts_map = std::multimap<uint64_t, uint32_t>;
    struct item {
      T value;
      typename ts_map::iterator pos;
    };
    ts_map ts_packets;
    std::map<uint32_t, item> packets;

    bool add(uint64_t dueMs, uint32_t seq, const T& value, const void* owner);
    bool remove(uint32_t seq);
    // Moves seq's entry to a new due time.
    void reschedule(uint32_t seq, uint64_t dueMs);
    size_t size() const { return packets.size(); }
  };

  StreamMessageScreener(IPeerCallContext& context, uint32_t uid, uint16_t streamId);

  int onFilterPacket(data_stream_packet_t& p);
  int onFilterPacket(data_stream_rexferred_packet_t& p);
  bool checkStreamBroken(uint64_t nowMs);
  int getResendSeqList(uint64_t nowMs, uint16_t intervalMs, std::vector<uint32_t>& out);
  void touch(uint32_t seq);
  void sweep(uint64_t nowMs, bool full);

  uint16_t streamId() const { return streamId_; }
  uint32_t lastSeq() const { return lastSeq_; }
  uint32_t highestSeq() const { return highestSeq_; }
  size_t bufferedCount() const { return m_packetBuffer.size(); }
  size_t nakCount() const { return m_nak.size(); }
  size_t receivedCount() const { return received_.size(); }

 private:
  int filter(data_stream_packet_t& p, bool firstSent);
  void deliver(const data_stream_packet_t& p);
  void deliverInOrder(const data_stream_packet_t& p);
  void sendCached();
  void detectLost(uint64_t nowMs, uint32_t n, bool skipN);
  void addMissing(uint64_t nowMs, uint32_t from, uint32_t to);
  void notifyBroken(int missed, int cached);
  void endStream(const data_stream_packet_t& p);

  IPeerCallContext& context_;
  uint32_t uid_;
  uint16_t streamId_;
  std::unordered_map<uint32_t, uint64_t> received_;
  std::map<uint32_t, data_stream_packet_t> m_packetBuffer;
  uint32_t lastSeq_ = 0;
  uint64_t lastDeliveredMs_ = 0;
  uint64_t activityMs_ = 0;
  uint32_t highestSeq_ = 0;
  ts_packet_map<packet_nak> m_nak;
};

class ListenerStat2 {
 public:
  static constexpr uint32_t kDeferMs = 5000;
  static constexpr uint32_t kPeriodMs = 1000;

  explicit ListenerStat2(IPeerCallContext& context) : context_(&context), stat_(kDeferMs) {}
  int onFilterPacket(rtc_packet_t& p);
  bool onListenerStat(uint64_t nowMs, uint32_t uid, protocol::simple_receive_stat_data& out);

 private:
  IPeerCallContext* context_;
  commons::ReceiveStat2 stat_;
};

}  // namespace rtc
}  // namespace tavro
