#include "call_engine/stream_message_screener.h"

#include <algorithm>
#include <set>
#include <string>

#include "call_engine/call_interfaces.h"
#include "common/log.h"

namespace tavro {
namespace rtc {

using commons::log;
using commons::log_debug;
using commons::log_error;

namespace {
bool debugOn() { return (commons::log_config::enabled_filters.load() & log_debug) != 0; }
bool errorOn() { return (commons::log_config::enabled_filters.load() & log_error) != 0; }
}  // namespace

// ---- ts_packet_map -----------------------------------------------------------------------------

template <typename T>
bool StreamMessageScreener::ts_packet_map<T>::add(uint64_t dueMs, uint32_t seq, const T& value, const void* owner) {
  if (packets.count(seq)) return false;
  auto pos = ts_packets.emplace(dueMs, seq);
  packets.emplace(seq, item{value, pos});
  if (debugOn()) {
    log(log_debug, "add packet %u ts %llu packets %u ts_packets %u this %p", seq, static_cast<unsigned long long>(dueMs),
        static_cast<unsigned>(packets.size()), static_cast<unsigned>(ts_packets.size()), owner);
  }
  return true;
}

template <typename T>
bool StreamMessageScreener::ts_packet_map<T>::remove(uint32_t seq) {
  auto it = packets.find(seq);
  if (it == packets.end()) return false;
  ts_packets.erase(it->second.pos);
  packets.erase(it);
  if (debugOn()) {
    log(log_debug, "remove %u packets %u ts_packets %u", seq, static_cast<unsigned>(packets.size()),
        static_cast<unsigned>(ts_packets.size()));
  }
  return true;
}

template <typename T>
void StreamMessageScreener::ts_packet_map<T>::reschedule(uint32_t seq, uint64_t dueMs) {
  auto it = packets.find(seq);
  if (it == packets.end()) return;
  ts_packets.erase(it->second.pos);
  it->second.pos = ts_packets.emplace(dueMs, seq);
}

template struct StreamMessageScreener::ts_packet_map<StreamMessageScreener::packet_nak>;

// ---- StreamMessageScreener ---------------------------------------------------------------------

StreamMessageScreener::StreamMessageScreener(IPeerCallContext& context, uint32_t uid, uint16_t streamId)
    : context_(context), uid_(uid), streamId_(streamId) {}

int StreamMessageScreener::onFilterPacket(data_stream_packet_t& p) { return filter(p, true); }

int StreamMessageScreener::onFilterPacket(data_stream_rexferred_packet_t& p) {
  data_stream_packet_t copy;
  copy.uid = p.uid;
  copy.seq = p.seq;
  copy.sentTs = p.sentTs;
  copy.linkId = p.linkId;
  copy.streamId = p.streamId;
  copy.setPayload(std::string(p.payload));
  copy.recvTs = p.recvTs != 0 ? p.recvTs : static_cast<int64_t>(context_.nowMs());
  return filter(copy, false);
}

int StreamMessageScreener::filter(data_stream_packet_t& p, bool firstSent) {
  const uint32_t seq = p.seq;
  const uint64_t recvTs = static_cast<uint64_t>(p.recvTs);
  if ((streamId_ & (kReliableBit | kOrderedBit)) == 0) {
    if (received_.count(seq) || seq == lastSeq_) return 1;
    received_[seq] = recvTs + kUnreliableKeepMs;
    lastSeq_ = seq;
    return 0;
  }
  if (received_.count(seq)) return 1;
  if (lastSeq_ != 0 && (seq <= lastSeq_ || seq > lastSeq_ + kMaxAhead)) return 1;
  m_nak.remove(seq);
  received_[seq] = recvTs;
  if (lastSeq_ == 0) {
    if (debugOn()) log(log_debug, "send data packet %u last %u", seq, 0u);
    lastSeq_ = highestSeq_ = seq;
    lastDeliveredMs_ = activityMs_ = recvTs;
    return 0;
  }
  if (seq == lastSeq_ + 1) {
    if (debugOn()) log(log_debug, "more data packet %u last %u", seq, lastSeq_);
    deliverInOrder(p);
    return 1;
  }
  if (debugOn()) log(log_debug, "abort data packet %u last %u", seq, lastSeq_);
  if (firstSent) detectLost(recvTs, seq, true);
  if (!p.payload.empty()) {
    m_packetBuffer[seq] = p;
  } else {
    endStream(p);
  }
  return 1;
}

void StreamMessageScreener::deliver(const data_stream_packet_t& p) {
  context_.onStreamMessage(uid_, streamId_, p.payload.data(), p.payload.size());
}

void StreamMessageScreener::deliverInOrder(const data_stream_packet_t& p) {
  lastSeq_ = p.seq;
  lastDeliveredMs_ = activityMs_ = static_cast<uint64_t>(p.recvTs);
  highestSeq_ = std::max(highestSeq_, static_cast<uint32_t>(p.seq));
  deliver(p);
  sendCached();
}

void StreamMessageScreener::sendCached() {
  while (!m_packetBuffer.empty()) {
    auto it = m_packetBuffer.begin();
    if (debugOn()) log(log_debug, "cached data packet %u last %u", it->first, lastSeq_);
    if (lastSeq_ != 0 && it->first != lastSeq_ + 1) break;
    lastSeq_ = it->first;
    lastDeliveredMs_ = static_cast<uint64_t>(it->second.recvTs);
    // Taken out before delivery: the host's callback must not see it still buffered.
    data_stream_packet_t m = std::move(it->second);
    m_packetBuffer.erase(it);
    deliver(m);
  }
}

void StreamMessageScreener::addMissing(uint64_t nowMs, uint32_t from, uint32_t to) {
  for (uint32_t s = from; s <= to; ++s) {
    packet_nak nak;
    nak.detectedMs = nowMs;
    m_nak.add(nowMs, s, nak, this);
  }
}

void StreamMessageScreener::detectLost(uint64_t nowMs, uint32_t n, bool skipN) {
  if (highestSeq_ == 0) {
    highestSeq_ = n;
    return;
  }
  if (highestSeq_ >= n) return;
  if (n - (highestSeq_ + 1) > kMaxTrackedGap) {
    if (errorOn()) {
      log(log_error, "bug!!! detect packet error. previous %u now %u %llu", highestSeq_, n,
          static_cast<unsigned long long>(nowMs));
    }
    highestSeq_ = n;
    return;
  }
  if (n - 1 >= highestSeq_ + 1) addMissing(nowMs, highestSeq_ + 1, n - 1);
  if (!skipN) addMissing(nowMs, n, n);
  highestSeq_ = n;
}

void StreamMessageScreener::touch(uint32_t seq) {
  uint64_t now = context_.nowMs();
  if (seq < lastSeq_) return;
  if (seq == lastSeq_) {
    activityMs_ = now;
    return;
  }
  if (highestSeq_ == 0) {
    highestSeq_ = seq;
    return;
  }
  if (seq <= highestSeq_) return;
  if (seq - (highestSeq_ + 1) > kMaxTrackedGap) {
    if (errorOn()) {
      log(log_error, "bug!!! detect packet error. previous %u now %u %llu", highestSeq_, seq,
          static_cast<unsigned long long>(now));
    }
    highestSeq_ = seq;
    return;
  }
  addMissing(now, highestSeq_ + 1, seq);
  highestSeq_ = seq;
}

int StreamMessageScreener::getResendSeqList(uint64_t nowMs, uint16_t intervalMs, std::vector<uint32_t>& out) {
  size_t start = out.size();
  auto it = m_nak.ts_packets.begin();
  if (it != m_nak.ts_packets.end() && it->first > nowMs && debugOn()) {
    log(log_debug, "nakking packets %u ts %llu no need to rexfer now %llu", it->second,
        static_cast<unsigned long long>(it->first), static_cast<unsigned long long>(nowMs));
  }
  for (; it != m_nak.ts_packets.end() && it->first <= nowMs && out.size() - start < kMaxNakSeqs; ++it) {
    out.push_back(it->second);
  }
  for (size_t i = start; i < out.size(); ++i) {
    auto p = m_nak.packets.find(out[i]);
    if (p == m_nak.packets.end()) continue;
    ++p->second.value.nakCount;
    m_nak.reschedule(out[i], nowMs + intervalMs);
  }
  if (debugOn() && out.size() > start) {
    std::string text;
    for (size_t i = start; i < out.size(); ++i) {
      if (!text.empty()) text += ",";
      text += std::to_string(out[i]);
    }
    log(log_debug, "rexfer '%s' packets, packets %u ts_packets %u", text.c_str(), static_cast<unsigned>(m_nak.packets.size()),
        static_cast<unsigned>(m_nak.ts_packets.size()));
  }
  return static_cast<int>(out.size() - start);
}

bool StreamMessageScreener::checkStreamBroken(uint64_t nowMs) {
  if (lastDeliveredMs_ == 0) return false;
  std::set<uint32_t> lost;
  while (!m_nak.packets.empty()) {
    auto lowest = m_nak.packets.begin();
    if (nowMs < lowest->second.value.detectedMs + kGiveUpMs) break;
    lost.insert(lowest->first);
    m_nak.remove(lowest->first);
  }
  if (lost.empty()) {
    // A stream still waiting for a missing number is not idle: its give-up reports the loss
    // and releases what is buffered behind it. Calling it idle here would drop those messages
    // and tell the host nothing was missed.
    if (m_nak.packets.empty() && activityMs_ != 0 && nowMs > activityMs_ + kGiveUpMs) {
      notifyBroken(0, 0);
      return true;
    }
    return false;
  }
  while (!lost.empty()) {
    uint32_t first = *lost.begin();
    uint32_t end = first;
    while (lost.count(end + 1)) ++end;
    int cached = 0;
    uint32_t previous = end;
    for (const auto& entry : m_packetBuffer) {
      if (entry.first > previous + 1) break;
      previous = entry.first;
      ++cached;
    }
    for (uint32_t s = first; s <= end; ++s) lost.erase(s);
    notifyBroken(static_cast<int>(end - first + 1), cached);
    sendCached();
  }
  return true;
}

void StreamMessageScreener::notifyBroken(int missed, int cached) {
  signal::DataStreamEventData data;
  data.uid = uid_;
  data.streamId = streamId_;
  data.code = kStreamError;
  data.missed = missed;
  data.cached = cached;
  context_.signals().streamMessageErrorSignal.emit(data);
  lastSeq_ = 0;
  lastDeliveredMs_ = 0;
  activityMs_ = 0;
  highestSeq_ = 0;
}

void StreamMessageScreener::endStream(const data_stream_packet_t& p) {
  // An end marker below a buffered message is ignored: those messages still wait for their gap.
  if (!m_packetBuffer.empty() && m_packetBuffer.rbegin()->first >= p.seq) return;
  uint32_t span = p.seq - lastSeq_ - 1;
  int missing = static_cast<int>(span - m_packetBuffer.size());
  if (missing <= 0) return;
  notifyBroken(missing, static_cast<int>(m_packetBuffer.size()));
  // The stream ended: nothing is left to ask for.
  while (!m_nak.packets.empty()) m_nak.remove(m_nak.packets.begin()->first);
  while (!m_packetBuffer.empty()) {
    auto it = m_packetBuffer.begin();
    if (debugOn()) log(log_debug, "end stream to send cached data packet %u last %u", it->first, lastSeq_);
    data_stream_packet_t m = std::move(it->second);
    m_packetBuffer.erase(it);
    deliver(m);
  }
}

void StreamMessageScreener::sweep(uint64_t nowMs, bool full) {
  int erased = 0;
  for (auto it = received_.begin(); it != received_.end();) {
    if (it->second <= nowMs) {
      it = received_.erase(it);
      ++erased;
    } else if (full) {
      ++it;
    } else {
      break;
    }
  }
  if (debugOn()) log(log_debug, "house keeping: %d erased, %d left", erased, static_cast<int>(received_.size()));
}

// ---- ListenerStat2 -----------------------------------------------------------------------------

int ListenerStat2::onFilterPacket(rtc_packet_t& p) {
  stat_.onReceive(p.seq, static_cast<uint32_t>(p.sentTs), static_cast<uint64_t>(p.recvTs), p.payloadLength);
  return 0;
}

bool ListenerStat2::onListenerStat(uint64_t nowMs, uint32_t uid, protocol::simple_receive_stat_data& out) {
  uint16_t delay = 0;
  IPeerManager* peers = context_->peerManager();
  if (peers) peers->getPeerDelay(uid, delay);
  bool ok = stat_.calculate(nowMs, kPeriodMs, out);
  if (ok) out.delay = static_cast<uint16_t>(context_->rtt() / 2 + delay);
  return ok;
}

}  // namespace rtc
}  // namespace tavro
