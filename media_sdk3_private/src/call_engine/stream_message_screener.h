// Reception of one remote user's data stream. StreamMessageScreener drops duplicates, delivers
// the messages of reliable or ordered streams in order (buffering what comes after a gap), asks
// for missing messages with NAKs, gives them up after 5 s and reports the gap to the host as
// error 117. ListenerStat2 keeps the stream's receive statistics. The user's Peer keeps one pair
// per stream id (flag bits included). "RtcEngineThread" only.
//
// A message reaches the host either through the screener (onStreamMessage; result 1) or, with
// result 0, through the call manager, which delivers the record it passed along.
//
// What a sender can make it hold is bounded: messages and syncs count only within kMaxAhead
// numbers of the last delivered message; the buffer behind a gap holds at most kMaxBufferedBytes
// (and, shared with the user's other streams, what the Peer's DataStreamBudget allows); the
// numbers remembered for duplicate detection are at most kMaxRemembered; and every gap, asked for
// or too wide to be, is given up kGiveUpMs after it was found, whatever syncs say.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

#include "call_engine/peer_call_context.h"
#include "call_engine/rtc_packet.h"
#include "common/drop_counter.h"
#include "common/simple_receive_stat2.h"

namespace tavro {
namespace rtc {

// The bytes that one user's data streams hold together behind their gaps. The user's Peer owns
// it; each of its screeners adds what it buffers and takes it back when it lets go.
struct DataStreamBudget {
  explicit DataStreamBudget(size_t limit) : limitBytes(limit) {}
  size_t limitBytes;
  size_t heldBytes = 0;
};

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
  // Numbers remembered for duplicate detection. A sender's engine sends at most 29 messages a
  // second on one stream: an unreliable stream remembers each for 10 s (about 290), a reliable
  // one until the next sweep. Past this bound a flood is dropped rather than remembered.
  static constexpr size_t kMaxRemembered = 1024;
  // A sender's engine sends at most 6 KiB/s over all its streams, at most 30 messages/s on one:
  // five seconds of that behind a gap, with the cost of each entry, need about 60 KB. Twice that.
  static constexpr size_t kMaxBufferedBytes = 128 * 1024;
  // What one buffered message costs besides its payload: the record and its map node.
  static constexpr size_t kEntryBytes = sizeof(std::pair<const uint32_t, data_stream_packet_t>) + 4 * sizeof(void*);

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

  // budget: the user's shared bound, or null for this stream's own bound alone.
  StreamMessageScreener(IPeerCallContext& context, uint32_t uid, uint16_t streamId,
                        DataStreamBudget* budget = nullptr);
  ~StreamMessageScreener();
  StreamMessageScreener(const StreamMessageScreener&) = delete;
  StreamMessageScreener& operator=(const StreamMessageScreener&) = delete;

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
  size_t bufferedBytes() const { return bufferedBytes_; }
  // Messages dropped because the buffer behind a gap was full.
  uint64_t overflowDrops() const { return overflow_.total(); }
  // Messages dropped because kMaxRemembered numbers were remembered.
  uint64_t floodDrops() const { return flood_.total(); }
  // Rises of highestSeq whose gap clock is still kept.
  size_t gapClockCount() const { return discoveries_.size(); }

 private:
  bool ordered() const { return (streamId_ & (kReliableBit | kOrderedBit)) != 0; }
  int filter(data_stream_packet_t& p);
  // Room to remember one more number: expired ones are forgotten first when the table is full.
  // False (the message counted and dropped) when it stays full.
  bool roomToRemember(uint32_t seq);
  void deliver(const data_stream_packet_t& p);
  void deliverInOrder(const data_stream_packet_t& p);
  void sendCached();
  void detectLost(uint64_t nowMs, uint32_t n, bool skipN);
  void addMissing(uint64_t nowMs, uint32_t from, uint32_t to);
  // Starts the gap clock of a rise of highestSeq to seq, forgetting those already delivered past.
  void noteRise(uint32_t seq, uint64_t nowMs);
  // Numbers above lastSeq are known: some are missing, the rest buffered.
  bool behind() const { return highestSeq_ > lastSeq_ || !m_packetBuffer.empty(); }
  // When the first number after lastSeq was found missing.
  uint64_t frontGapFoundMs();
  // Reports the gap after lastSeq as given up and delivers the messages that follow it.
  void giveUpFrontGap();
  void emitBroken(int missed, int cached);
  void notifyBroken(int missed, int cached);
  void restart();
  void endStream(const data_stream_packet_t& p);
  bool fits(size_t bytes) const;
  void hold(const data_stream_packet_t& p);
  // Takes the lowest buffered message out, returning its bytes to the bounds.
  data_stream_packet_t takeLowest();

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
  // Each rise of highestSeq and when it happened, oldest first: the first entry above lastSeq
  // tells when the first missing number was found, tracked or not. At most kMaxAhead entries.
  std::deque<std::pair<uint32_t, uint64_t>> discoveries_;
  DataStreamBudget* budget_;
  size_t bufferedBytes_ = 0;
  commons::drop_counter overflow_;
  commons::drop_counter flood_;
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
