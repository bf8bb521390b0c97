#include "call_engine/stream_message_screener.h"

#include <algorithm>
#include <iterator>
#include <string>

#include "call_engine/call_interfaces.h"
#include "common/log.h"

namespace tavro {
namespace rtc {

using commons::log;
using commons::log_debug;
using commons::log_error;
using commons::log_warning;

namespace {
bool errorOn() { return (commons::log_config::enabled_filters.load() & log_error) != 0; }
}  // namespace

// ---- ts_packet_map -----------------------------------------------------------------------------

template <typename T>
bool StreamMessageScreener::ts_packet_map<T>::add(uint64_t dueMs, uint32_t seq, const T& value, const void* owner) {
  if (packets.count(seq)) return false;
  auto pos = ts_packets.emplace(dueMs, seq);
  packets.emplace(seq, item{value, pos});
  if (commons::debug_log_on()) {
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
  if (commons::debug_log_on()) {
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

StreamMessageScreener::StreamMessageScreener(IPeerCallContext& context, uint32_t uid, uint16_t streamId,
                                             DataStreamBudget* budget)
    : context_(context), uid_(uid), streamId_(streamId), budget_(budget) {}

StreamMessageScreener::~StreamMessageScreener() {
  if (budget_) budget_->heldBytes -= bufferedBytes_;
}

bool StreamMessageScreener::fits(size_t bytes) const {
  if (bufferedBytes_ + bytes > kMaxBufferedBytes) return false;
  return !budget_ || budget_->heldBytes + bytes <= budget_->limitBytes;
}

void StreamMessageScreener::hold(const data_stream_packet_t& p) {
  auto it = m_packetBuffer.find(p.seq);
  if (it != m_packetBuffer.end()) {
    // A copy of a buffered message (its duplicate entry was swept): the later one replaces it.
    const size_t old = it->second.payload.size() + kEntryBytes;
    bufferedBytes_ -= old;
    if (budget_) budget_->heldBytes -= old;
  }
  const size_t bytes = p.payload.size() + kEntryBytes;
  m_packetBuffer[p.seq] = p;
  bufferedBytes_ += bytes;
  if (budget_) budget_->heldBytes += bytes;
}

data_stream_packet_t StreamMessageScreener::takeLowest() {
  auto it = m_packetBuffer.begin();
  data_stream_packet_t m = std::move(it->second);
  m_packetBuffer.erase(it);
  const size_t bytes = m.payload.size() + kEntryBytes;
  bufferedBytes_ -= bytes;
  if (budget_) budget_->heldBytes -= bytes;
  return m;
}

int StreamMessageScreener::onFilterPacket(data_stream_packet_t& p) { return filter(p); }

int StreamMessageScreener::onFilterPacket(data_stream_rexferred_packet_t& p) {
  data_stream_packet_t copy;
  copy.uid = p.uid;
  copy.seq = p.seq;
  copy.sentTs = p.sentTs;
  copy.linkId = p.linkId;
  copy.streamId = p.streamId;
  copy.setPayload(std::string(p.payload));
  copy.recvTs = p.recvTs != 0 ? p.recvTs : static_cast<int64_t>(context_.nowMs());
  return filter(copy);
}

int StreamMessageScreener::filter(data_stream_packet_t& p) {
  const uint32_t seq = p.seq;
  const uint64_t recvTs = static_cast<uint64_t>(p.recvTs);
  if (!ordered()) {
    if (received_.count(seq) || seq == lastSeq_) return 1;
    if (!roomToRemember(seq)) return 1;
    received_[seq] = recvTs + kUnreliableKeepMs;
    lastSeq_ = seq;
    return 0;
  }
  if (received_.count(seq)) return 1;
  if (lastSeq_ != 0 && (seq <= lastSeq_ || seq > lastSeq_ + kMaxAhead)) return 1;
  // Dropped before anything changes: the number stays missing and is asked for again.
  if (!roomToRemember(seq)) return 1;
  const bool gap = lastSeq_ != 0 && seq != lastSeq_ + 1;
  if (gap && !p.payload.empty() && !fits(p.payload.size() + kEntryBytes)) {
    // No room behind the gap: the message is dropped as if lost (it stays missing and is counted
    // as missed when the gap is given up), but the numbers below it are known missing now.
    detectLost(recvTs, seq, true);
    if (overflow_.count(context_.nowMs())) {
      log(log_warning,
          "[pm] peer %u stream %u: message %u dropped, %u bytes held behind a gap; %llu dropped since the last "
          "line, %llu in all",
          uid_, static_cast<unsigned>(streamId_), seq, static_cast<unsigned>(bufferedBytes_),
          static_cast<unsigned long long>(overflow_.since_last_line()),
          static_cast<unsigned long long>(overflow_.total()));
    }
    return 1;
  }
  m_nak.remove(seq);
  received_[seq] = recvTs;
  if (lastSeq_ == 0) {
    if (commons::debug_log_on()) log(log_debug, "send data packet %u last %u", seq, 0u);
    lastSeq_ = highestSeq_ = seq;
    lastDeliveredMs_ = activityMs_ = recvTs;
    discoveries_.clear();
    return 0;
  }
  if (seq == lastSeq_ + 1) {
    if (commons::debug_log_on()) log(log_debug, "more data packet %u last %u", seq, lastSeq_);
    deliverInOrder(p);
    return 1;
  }
  if (commons::debug_log_on()) log(log_debug, "abort data packet %u last %u", seq, lastSeq_);
  // A retransmission too: one above every known number was never asked for, and without its gap
  // known it would wait in the buffer with no give-up clock.
  detectLost(recvTs, seq, true);
  if (!p.payload.empty()) {
    hold(p);
  } else {
    endStream(p);
  }
  return 1;
}

bool StreamMessageScreener::roomToRemember(uint32_t seq) {
  if (received_.size() < kMaxRemembered) return true;
  const uint64_t now = context_.nowMs();
  for (auto it = received_.begin(); it != received_.end();) {
    it = it->second <= now ? received_.erase(it) : std::next(it);
  }
  if (received_.size() < kMaxRemembered) return true;
  if (flood_.count(now)) {
    log(log_warning,
        "[pm] peer %u stream %u: message %u dropped, %u numbers remembered; %llu dropped since the last line, %llu "
        "in all",
        uid_, static_cast<unsigned>(streamId_), seq, static_cast<unsigned>(received_.size()),
        static_cast<unsigned long long>(flood_.since_last_line()), static_cast<unsigned long long>(flood_.total()));
  }
  return false;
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
    if (commons::debug_log_on()) log(log_debug, "cached data packet %u last %u", it->first, lastSeq_);
    if (lastSeq_ != 0 && it->first != lastSeq_ + 1) break;
    lastSeq_ = it->first;
    lastDeliveredMs_ = static_cast<uint64_t>(it->second.recvTs);
    // Taken out before delivery: the host's callback must not see it still buffered.
    data_stream_packet_t m = takeLowest();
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
    // Too wide to ask for; still given up in time through discoveries_.
    if (errorOn()) {
      log(log_error, "bug!!! detect packet error. previous %u now %u %llu", highestSeq_, n,
          static_cast<unsigned long long>(nowMs));
    }
  } else {
    if (n - 1 >= highestSeq_ + 1) addMissing(nowMs, highestSeq_ + 1, n - 1);
    if (!skipN) addMissing(nowMs, n, n);
  }
  noteRise(n, nowMs);
  highestSeq_ = n;
}

void StreamMessageScreener::noteRise(uint32_t seq, uint64_t nowMs) {
  // A gap filled before any tick saw it leaves its entry behind: a stream that is reordered
  // without end must not pile them up.
  while (!discoveries_.empty() && discoveries_.front().first <= lastSeq_) discoveries_.pop_front();
  discoveries_.emplace_back(seq, nowMs);
}

void StreamMessageScreener::touch(uint32_t seq) {
  // Syncs belong to started reliable or ordered streams: a stream without a position has nothing
  // to measure them against, and an unreliable one never asks for anything.
  if (!ordered() || lastSeq_ == 0) return;
  uint64_t now = context_.nowMs();
  if (seq < lastSeq_) return;
  if (seq == lastSeq_) {
    activityMs_ = now;
    return;
  }
  // Past what the stream accepts as messages: nothing there could be asked for or delivered.
  if (seq <= highestSeq_ || seq > lastSeq_ + kMaxAhead) return;
  if (seq - (highestSeq_ + 1) > kMaxTrackedGap) {
    if (errorOn()) {
      log(log_error, "bug!!! detect packet error. previous %u now %u %llu", highestSeq_, seq,
          static_cast<unsigned long long>(now));
    }
  } else {
    addMissing(now, highestSeq_ + 1, seq);
  }
  noteRise(seq, now);
  highestSeq_ = seq;
}

int StreamMessageScreener::getResendSeqList(uint64_t nowMs, uint16_t intervalMs, std::vector<uint32_t>& out) {
  size_t start = out.size();
  auto it = m_nak.ts_packets.begin();
  if (it != m_nak.ts_packets.end() && it->first > nowMs && commons::debug_log_on()) {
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
  // Every pass is traced, an empty one too: the trace shows the stream is still being watched.
  if (commons::debug_log_on()) {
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

uint64_t StreamMessageScreener::frontGapFoundMs() {
  while (!discoveries_.empty() && discoveries_.front().first <= lastSeq_) discoveries_.pop_front();
  if (discoveries_.empty()) {
    // Cannot happen while behind(); should it, the gap's clock starts now rather than never.
    discoveries_.emplace_back(std::max(highestSeq_, lastSeq_ + 1), context_.nowMs());
  }
  return discoveries_.front().second;
}

void StreamMessageScreener::giveUpFrontGap() {
  // The gap runs from lastSeq + 1 to the lowest buffered message, or to the highest number known
  // when nothing is buffered: tracked, too wide to track, or dropped for want of room, every
  // number in it is missed.
  const uint32_t end = m_packetBuffer.empty() ? highestSeq_ : m_packetBuffer.begin()->first - 1;
  const int missed = static_cast<int>(end - lastSeq_);
  while (!m_nak.packets.empty() && m_nak.packets.begin()->first <= end) {
    m_nak.remove(m_nak.packets.begin()->first);
  }
  int cached = 0;
  uint32_t previous = end;
  for (const auto& entry : m_packetBuffer) {
    if (entry.first != previous + 1) break;
    previous = entry.first;
    ++cached;
  }
  emitBroken(missed, cached);
  lastSeq_ = end;
  sendCached();
}

bool StreamMessageScreener::checkStreamBroken(uint64_t nowMs) {
  if (lastDeliveredMs_ == 0) return false;
  bool gaveUp = false;
  // Gaps go oldest first, each kGiveUpMs after it was found; syncs do not move that clock.
  while (behind() && nowMs >= frontGapFoundMs() + kGiveUpMs) {
    giveUpFrontGap();
    gaveUp = true;
  }
  if (behind()) return false;  // a younger gap still waits
  if (gaveUp) {
    // Caught up by giving up: the stream starts again with its next message.
    restart();
    return true;
  }
  // Nothing missing and nothing delivered or announced for a while: the stream is idle.
  if (activityMs_ != 0 && nowMs > activityMs_ + kGiveUpMs) {
    notifyBroken(0, 0);
    return true;
  }
  return false;
}

void StreamMessageScreener::emitBroken(int missed, int cached) {
  signal::DataStreamEventData data;
  data.uid = uid_;
  data.streamId = streamId_;
  data.code = kStreamError;
  data.missed = missed;
  data.cached = cached;
  context_.signals().streamMessageErrorSignal.emit(data);
}

void StreamMessageScreener::restart() {
  lastSeq_ = 0;
  lastDeliveredMs_ = 0;
  activityMs_ = 0;
  highestSeq_ = 0;
  discoveries_.clear();
}

void StreamMessageScreener::notifyBroken(int missed, int cached) {
  emitBroken(missed, cached);
  restart();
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
    if (commons::debug_log_on()) {
      log(log_debug, "end stream to send cached data packet %u last %u", m_packetBuffer.begin()->first, lastSeq_);
    }
    data_stream_packet_t m = takeLowest();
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
  if (commons::debug_log_on()) log(log_debug, "house keeping: %d erased, %d left", erased, static_cast<int>(received_.size()));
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
