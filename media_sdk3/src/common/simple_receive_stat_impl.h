// Definitions of basic_receive_stat, included by the two files that instantiate it
// (simple_receive_stat.cpp for 16-bit, simple_receive_stat2.cpp for 32-bit sequence numbers).
#pragma once

#include <algorithm>
#include <iterator>
#include <type_traits>

#include "common/log.h"
#include "common/simple_receive_stat.h"

namespace tavro {
namespace commons {

// Logs the failed check, with the file that made it, and stops the process: a broken invariant of
// the statistics is a programming error.
[[noreturn]] void receive_stat_check_failed(const char* source, const char* expression);

namespace receive_stat_detail {
inline bool debug_on() { return (log_config::enabled_filters.load(std::memory_order_relaxed) & log_debug) != 0; }
}  // namespace receive_stat_detail

template <typename Seq>
basic_receive_stat<Seq>::basic_receive_stat(uint32_t deferMs, const char* source)
    : source_(source), deferMs_(deferMs) {
  if (!(deferMs > MIN_DEFER_MS && deferMs < MAX_DEFER_MS)) {
    receive_stat_check_failed(source_, "deferMs > MIN_DEFER_MS && deferMs < MAX_DEFER_MS");
  }
}

template <typename Seq>
bool basic_receive_stat<Seq>::isOlder(seq_t a, seq_t b) {
  using signed_t = typename std::make_signed<seq_t>::type;
  return static_cast<signed_t>(static_cast<seq_t>(a - b)) < 0;
}

template <typename Seq>
void basic_receive_stat<Seq>::onReceive(seq_t seq, seq_t sendTs, uint64_t receiveTs, uint32_t payloadSize) {
  if (!started_) {
    // Done before the checks: a first arrival that is then dropped still starts the statistics.
    latestSeq_ = seq;
    started_ = true;
    // A clock that starts at 0 must not wrap to the far future (every arrival would be dropped).
    lastRts_ = receiveTs > 0 ? receiveTs - 1 : 0;
    lastSeq_ = static_cast<seq_t>(seq - 1);
  }
  if (isOlder(seq, lastSeq_)) {
    log(log_debug, "[warn] drop seq %u. reason: seq %u < lastSeq %u.", static_cast<unsigned>(seq),
        static_cast<unsigned>(seq), static_cast<unsigned>(lastSeq_));
    return;
  }
  if (receiveTs < lastRts_) {
    log(log_debug, "[warn] drop seq %u. reason: receiveTs %llu < lastRts %llu.", static_cast<unsigned>(seq),
        static_cast<unsigned long long>(receiveTs), static_cast<unsigned long long>(lastRts_));
    return;
  }
  if (payloadSize > MAX_PAYLOAD_SIZE) {
    log(log_debug, "[warn] drop seq %u. reason: payloadSize %u > %u.", static_cast<unsigned>(seq), payloadSize,
        MAX_PAYLOAD_SIZE);
    return;
  }
  // A fast stream fills the pending packets long before the defer time lets calculate() close a
  // window; its oldest packets are then closed as a window now, so that it is measured at all.
  if (seqPackets_.size() >= MAX_PENDING_PACKETS) {
    if (!closeOldestWindow() || seqPackets_.size() >= MAX_PENDING_PACKETS) {
      log(log_debug, "[warn] drop seq %u. reason: seqPackets.size() %u > %u.", static_cast<unsigned>(seq),
          static_cast<unsigned>(seqPackets_.size()), MAX_PENDING_PACKETS);
      reset();
      return;
    }
    // The arrival may belong to the window just closed (it came late).
    if (isOlder(seq, lastSeq_) || receiveTs < lastRts_) return;
  }
  // A repeated sequence number keeps its first Packet; every arrival counts in the arrival map.
  // Arrivals come in order nearly always, so each goes in at the end of the maps without a
  // search down thousands of entries (a hint that does not fit costs one comparison).
  seqPackets_.emplace_hint(seqPackets_.end(), seq, Packet{seq, sendTs, payloadSize, receiveTs});
  rtsPackets_.emplace_hint(rtsPackets_.end(), receiveTs, seq);
  if (isOlder(latestSeq_, seq)) latestSeq_ = seq;
}

template <typename Seq>
bool basic_receive_stat<Seq>::calculate(uint64_t nowMs, uint32_t durationMs, simple_receive_stat_data& out) {
  if (nowMs < lastRts_) {
    log(log_debug, "[warn] cancel calculate. reason: nowMs %llu < lastRts %llu", static_cast<unsigned long long>(nowMs),
        static_cast<unsigned long long>(lastRts_));
    return false;
  }
  if (durationMs < MIN_DURATION_MS || durationMs > MAX_DURATION_MS) {
    log(log_debug, "[warn] cancel calculate. reason: invalid durationMs %u, supposed between [%u, %u]", durationMs,
        MIN_DURATION_MS, MAX_DURATION_MS);
    return false;
  }
  windowMs_ = durationMs;
  if (!closed_.empty()) {
    out = std::move(closed_.front());
    closed_.pop_front();
    return true;
  }
  // nowMs - deferMs < lastRts + durationMs, without going below zero.
  if (nowMs - lastRts_ < static_cast<uint64_t>(durationMs) + deferMs_) {
    log(log_debug, "[warn] cancel calculate. reason: (nowMs - lastRts) %llu ms < (durationMs + deferMs) %u ms",
        static_cast<unsigned long long>(nowMs - lastRts_), durationMs + deferMs_);
    return false;
  }
  if (rtsPackets_.empty()) {
    log(log_debug, "[warn] cancel calculate. reason: rtsPackets.empty()");
    reset();
    return false;
  }
  auto begin = rtsPackets_.lower_bound(lastRts_);
  if (begin == rtsPackets_.end()) {
    log(log_debug, "[warn] cancel calculate. reason: rtsPacket.lower_bound(%llu) is null. rtsPackets.size() %u",
        static_cast<unsigned long long>(lastRts_), static_cast<unsigned>(rtsPackets_.size()));
    return false;
  }
  // The window ends at the first arrival at or after nowMs - deferMs, or at the last arrival.
  auto end = rtsPackets_.lower_bound(nowMs - deferMs_);
  if (end == rtsPackets_.end()) end = std::prev(rtsPackets_.end());
  uint64_t span = end->first - begin->first;
  if (span < MIN_DURATION_MS) {
    log(log_debug, "[warn] cancel calculate. reason: (rtsBegin - rtsEnd) = (%llu - %llu) = %llu < %u",
        static_cast<unsigned long long>(end->first), static_cast<unsigned long long>(begin->first),
        static_cast<unsigned long long>(span), MIN_DURATION_MS);
    return false;
  }
  seq_t seqEnd = getSeqEnd(begin, end);
  seq_t first = static_cast<seq_t>(lastSeq_ + 1);
  seq_t distance = static_cast<seq_t>(seqEnd - first);
  if (distance < MIN_SEQ_DISTANCE || distance > MAX_SEQ_DISTANCE) {
    log(log_debug, "[warn] cancel calculate. reason: invalid seq distance (%u - %u) = %u. supposed between [%u, %u]",
        static_cast<unsigned>(seqEnd), static_cast<unsigned>(first), static_cast<unsigned>(distance),
        MIN_SEQ_DISTANCE, MAX_SEQ_DISTANCE);
    return false;
  }
  lastSeq_ = seqEnd;
  lastRts_ = end->first;
  std::vector<Packet> packets;
  getPackets(first, seqEnd, packets);
  if (packets.empty()) {
    log(log_debug, "[warn] cancel calculate. reason: empty packets for seq in (%u, %u)", static_cast<unsigned>(first),
        static_cast<unsigned>(seqEnd));
    return false;
  }
  if (doCalculate(begin->first, end->first, first, seqEnd, packets, out)) {
    cleanRtsPackets(begin, end);
    cleanSeqPackets(first, seqEnd);
    return true;
  }
  reset();
  return false;
}

template <typename Seq>
void basic_receive_stat<Seq>::reset() {
  log(log_debug, "[warn] Receive Stat is to reset. Before: %d %llu %u %u %u %u", started_ ? 1 : 0,
      static_cast<unsigned long long>(lastRts_), static_cast<unsigned>(lastSeq_), static_cast<unsigned>(latestSeq_),
      static_cast<unsigned>(seqPackets_.size()), static_cast<unsigned>(rtsPackets_.size()));
  started_ = false;
  lastRts_ = 0;
  lastSeq_ = 0;
  latestSeq_ = 0;
  seqPackets_.clear();
  rtsPackets_.clear();
  closed_.clear();
}

template <typename Seq>
bool basic_receive_stat<Seq>::closeOldestWindow() {
  auto begin = rtsPackets_.lower_bound(lastRts_);
  if (begin == rtsPackets_.end()) return false;
  // The same window rules as calculate(): at least the requested duration of arrivals, a sequence
  // distance and an expected count the report can carry.
  auto end = rtsPackets_.lower_bound(begin->first + windowMs_);
  if (end == rtsPackets_.end()) return false;
  seq_t seqEnd = getSeqEnd(begin, end);
  seq_t first = static_cast<seq_t>(lastSeq_ + 1);
  seq_t distance = static_cast<seq_t>(seqEnd - first);
  if (distance < MIN_SEQ_DISTANCE || distance > MAX_SEQ_DISTANCE) return false;
  std::vector<Packet> packets;
  getPackets(first, seqEnd, packets);
  if (packets.empty()) return false;
  simple_receive_stat_data out;
  if (!doCalculate(begin->first, end->first, first, seqEnd, packets, out)) return false;
  log(log_debug, "[warn] close window early: seq (%u, %u), %u pending", static_cast<unsigned>(first),
      static_cast<unsigned>(seqEnd), static_cast<unsigned>(seqPackets_.size()));
  lastSeq_ = seqEnd;
  lastRts_ = end->first;
  cleanRtsPackets(begin, end);
  cleanSeqPackets(first, seqEnd);
  if (closed_.size() >= MAX_CLOSED_WINDOWS) closed_.pop_front();  // nobody asked for them
  closed_.push_back(std::move(out));
  return true;
}

template <typename Seq>
typename basic_receive_stat<Seq>::seq_t basic_receive_stat<Seq>::getSeqEnd(
    typename RtsPackets::const_iterator begin, typename RtsPackets::const_iterator end) const {
  seq_t newest = begin->second;
  for (auto it = begin; it != end;) {
    ++it;
    if (isOlder(newest, it->second)) newest = it->second;  // a tie keeps the earlier arrival
  }
  return newest;
}

template <typename Seq>
void basic_receive_stat<Seq>::getPackets(seq_t first, seq_t last, std::vector<Packet>& out) const {
  out.clear();
  auto it = seqPackets_.lower_bound(first);
  if (last < first) {  // the range wraps past the largest sequence number
    for (; it != seqPackets_.end(); ++it) out.push_back(it->second);
    it = seqPackets_.begin();
  }
  for (; it != seqPackets_.end() && it->first <= last; ++it) out.push_back(it->second);
}

template <typename Seq>
void basic_receive_stat<Seq>::getJitter(const std::vector<Packet>& packets, uint64_t& minDelay,
                                        std::vector<seq_t>& jitters) {
  jitters.clear();
  if (packets.empty()) return;
  std::vector<uint64_t> delays;
  delays.reserve(packets.size());
  const seq_t base = packets.front().sendTs;
  for (const Packet& p : packets) {
    seq_t offset = static_cast<seq_t>(p.sendTs - base);
    delays.push_back(p.receiveTs - offset);
  }
  std::sort(delays.begin(), delays.end());
  minDelay = delays.front();
  jitters.reserve(delays.size());
  for (uint64_t d : delays) jitters.push_back(static_cast<seq_t>(d - minDelay));
}

template <typename Seq>
bool basic_receive_stat<Seq>::doCalculate(uint64_t startTs, uint64_t endTs, seq_t first, seq_t last,
                                          const std::vector<Packet>& packets, simple_receive_stat_data& out) const {
  uint64_t minDelay = 0;
  std::vector<seq_t> jitters;
  getJitter(packets, minDelay, jitters);
  if (!(!jitters.empty() && jitters.size() == packets.size())) {
    receive_stat_check_failed(source_, "!jitters.empty() && jitters.size() == packets.size()");
  }
  const uint64_t n = packets.size();
  uint64_t under400 = 0;
  uint64_t under800 = 0;
  for (seq_t j : jitters) {
    if (j < 400) ++under400;
    if (j < 800) ++under800;
  }
  // The calculation only runs for a distance of 10..2499, so expected is 11..2500.
  const uint64_t expected = static_cast<seq_t>(last - first + 1);

  out.expectedCount = static_cast<uint16_t>(expected);
  out.startSeq = static_cast<uint32_t>(first);
  out.startTs = startTs;
  out.durationMs = static_cast<uint16_t>(endTs - startTs);
  out.auxValues.clear();
  out.delay = 0;
  out.bandwidth = 0;
  out.packetRate = 0;
  out.lost400 = static_cast<uint8_t>((expected - under400) * 100 / expected);
  out.lost800 = static_cast<uint8_t>((expected - under800) * 100 / expected);
  out.lost = static_cast<uint8_t>((expected - n) * 100 / expected);
  out.baseDelay = static_cast<uint16_t>(minDelay - startTs);
  out.jitter100 = static_cast<uint16_t>(jitters.back());
  out.jitter95 = static_cast<uint16_t>(jitters[95 * n / 100]);
  out.jitter90 = static_cast<uint16_t>(jitters[90 * n / 100]);
  out.jitter80 = static_cast<uint16_t>(jitters[80 * n / 100]);
  if (out.durationMs != 0) {
    out.bandwidth = static_cast<uint16_t>(8 * getNetFlux(packets) / out.durationMs);
    out.packetRate = static_cast<uint16_t>((n + 1) * 1000 / out.durationMs);
  }
  bool ok = checkResult(out);
  if (!ok && receive_stat_detail::debug_on()) {
    log(log_debug, "[warn] dump: %llu %llu %u %u\n", static_cast<unsigned long long>(startTs),
        static_cast<unsigned long long>(endTs), static_cast<unsigned>(first), static_cast<unsigned>(last));
    for (const Packet& p : packets) {
      log(log_debug, "%u %u %llu %u\n", static_cast<unsigned>(p.seq), static_cast<unsigned>(p.sendTs),
          static_cast<unsigned long long>(p.receiveTs), p.payloadSize);
    }
  }
  return ok;
}

template <typename Seq>
bool basic_receive_stat<Seq>::checkResult(const simple_receive_stat_data& out) {
  return out.expectedCount >= MIN_EXPECTED_COUNT && out.expectedCount <= MAX_EXPECTED_COUNT;
}

template <typename Seq>
uint64_t basic_receive_stat<Seq>::getNetFlux(const std::vector<Packet>& packets) {
  uint64_t bytes = 0;
  for (const Packet& p : packets) bytes += p.payloadSize + IP_UDP_HEADER;
  return bytes;
}

template <typename Seq>
void basic_receive_stat<Seq>::cleanRtsPackets(typename RtsPackets::iterator begin, typename RtsPackets::iterator end) {
  rtsPackets_.erase(begin, std::next(end));
}

template <typename Seq>
void basic_receive_stat<Seq>::cleanSeqPackets(seq_t first, seq_t last) {
  if (last < first) {
    seqPackets_.erase(seqPackets_.lower_bound(first), seqPackets_.end());
    seqPackets_.erase(seqPackets_.begin(), seqPackets_.upper_bound(last));
  } else {
    seqPackets_.erase(seqPackets_.lower_bound(first), seqPackets_.upper_bound(last));
  }
}

}  // namespace commons
}  // namespace tavro
