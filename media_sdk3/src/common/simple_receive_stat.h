// Receive statistics of one stream of numbered packets: every arrival is recorded, and calculate()
// turns a window of them (loss, jitter, bandwidth, packet rate) into a simple_receive_stat_data
// and forgets them.
//
// ReceiveStat works on 16-bit sequence numbers and sender timestamps, ReceiveStat2 (in
// simple_receive_stat2.h) on 32-bit ones; the algorithm is the same, in the width of the sequence
// number. Both live on their owner's thread ("RtcEngineThread") and take no lock. Warnings are
// logged only with the commons log's debug filter on.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include "common/simple_receive_stat_data.h"

namespace tavro {
namespace commons {

template <typename Seq>
class basic_receive_stat {
 public:
  using seq_t = Seq;
  using simple_receive_stat_data = rtc::protocol::simple_receive_stat_data;

  // Limits of the statistics.
  static constexpr uint32_t MIN_DEFER_MS = 0;      // exclusive
  static constexpr uint32_t MAX_DEFER_MS = 10000;  // exclusive
  static constexpr uint32_t MAX_PAYLOAD_SIZE = 1400;
  static constexpr uint32_t MAX_PENDING_PACKETS = 2499;
  static constexpr uint32_t MIN_DURATION_MS = 1000;
  static constexpr uint32_t MAX_DURATION_MS = 50000;
  static constexpr uint32_t MIN_SEQ_DISTANCE = 10;
  static constexpr uint32_t MAX_SEQ_DISTANCE = 2499;
  static constexpr uint32_t MIN_EXPECTED_COUNT = 10;
  static constexpr uint32_t MAX_EXPECTED_COUNT = 2499;
  // IPv4 and UDP headers counted per packet in the bandwidth.
  static constexpr uint32_t IP_UDP_HEADER = 28;
  // Windows closed early (see closeOldestWindow) that wait for calculate().
  static constexpr size_t MAX_CLOSED_WINDOWS = 16;

  struct Packet {
    seq_t seq;
    seq_t sendTs;  // the sender's millisecond timestamp
    uint32_t payloadSize;
    uint64_t receiveTs;  // local milliseconds
  };

  using SeqPackets = std::map<seq_t, Packet>;
  using RtsPackets = std::multimap<uint64_t, seq_t>;

  // Records an arrival. When the pending packets reach their limit, the oldest of them are closed
  // as a window of their own (handed out by the next calculate()) instead of being thrown away.
  void onReceive(seq_t seq, seq_t sendTs, uint64_t receiveTs, uint32_t payloadSize);
  // Computes one window into out; true when out is valid. A window closed early is handed out
  // first, oldest first.
  bool calculate(uint64_t nowMs, uint32_t durationMs, simple_receive_stat_data& out);
  void reset();

  // State, for the owner's logs and for tests.
  bool started() const { return started_; }
  uint64_t lastRts() const { return lastRts_; }
  seq_t lastSeq() const { return lastSeq_; }
  seq_t latestSeq() const { return latestSeq_; }
  const SeqPackets& seqPackets() const { return seqPackets_; }
  const RtsPackets& rtsPackets() const { return rtsPackets_; }
  size_t closedWindows() const { return closed_.size(); }

  // a is older than b in serial order (the difference read as a signed number is negative).
  static bool isOlder(seq_t a, seq_t b);
  // The first rtsPackets entry is older than the second.
  static bool compareRtsPacket(const typename RtsPackets::value_type& a, const typename RtsPackets::value_type& b) {
    return isOlder(a.second, b.second);
  }

 protected:
  // source names the file in assertion texts.
  basic_receive_stat(uint32_t deferMs, const char* source);
  ~basic_receive_stat() = default;

  seq_t getSeqEnd(typename RtsPackets::const_iterator begin, typename RtsPackets::const_iterator end) const;
  void getPackets(seq_t first, seq_t last, std::vector<Packet>& out) const;
  static void getJitter(const std::vector<Packet>& packets, uint64_t& minDelay, std::vector<seq_t>& jitters);
  bool doCalculate(uint64_t startTs, uint64_t endTs, seq_t first, seq_t last, const std::vector<Packet>& packets,
                   simple_receive_stat_data& out) const;
  static bool checkResult(const simple_receive_stat_data& out);
  static uint64_t getNetFlux(const std::vector<Packet>& packets);
  void cleanRtsPackets(typename RtsPackets::iterator begin, typename RtsPackets::iterator end);
  void cleanSeqPackets(seq_t first, seq_t last);
  // Closes a window over the oldest pending arrivals, as long as the last requested duration,
  // without waiting for the defer time; false (nothing changed) when they do not make a valid
  // window.
  bool closeOldestWindow();

 private:
  const char* source_;
  bool started_ = false;
  uint64_t lastRts_ = 0;  // arrival time that ended the last window; earlier arrivals are dropped
  uint32_t deferMs_;      // arrivals younger than this wait for a later window
  seq_t lastSeq_ = 0;     // last sequence number of the last window
  seq_t latestSeq_ = 0;   // newest sequence number accepted
  SeqPackets seqPackets_;
  RtsPackets rtsPackets_;
  uint32_t windowMs_ = MIN_DURATION_MS;          // duration of the last calculate() request
  std::deque<simple_receive_stat_data> closed_;  // windows closed early, oldest first
};

extern template class basic_receive_stat<uint16_t>;

// Sequence numbers and sender timestamps of 16 bits.
class ReceiveStat : public basic_receive_stat<uint16_t> {
 public:
  using ReceiveStatResult = simple_receive_stat_data;
  // 1 <= deferMs <= 9999; anything else is a programming error that stops the process.
  explicit ReceiveStat(uint32_t deferMs);
};

}  // namespace commons
}  // namespace tavro
