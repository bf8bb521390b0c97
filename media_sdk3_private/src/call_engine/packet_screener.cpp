/*
 * Keeps the 16-bit sequence numbers seen since the last sweep with their arrival times: the filter
 * records them, the sweep removes them, and the resend list consults them to leave out packets
 * that already came.
 */
#include "call_engine/packet_screener.h"

#include "common/log.h"

namespace tavro {
namespace rtc {

using commons::log;
using commons::log_debug;

int PacketScreener::onFilterPacket(rtc_packet_t& p) {
  uint16_t seq = static_cast<uint16_t>(p.seq);
  // emplace does not overwrite, so a duplicate leaves the first arrival time in place.
  auto r = seen_.emplace(seq, static_cast<uint64_t>(p.recvTs));
  return r.second ? 0 : 1;
}

void PacketScreener::sweep(uint64_t now, bool full) {
  int erased = 0;
  for (auto it = seen_.begin(); it != seen_.end();) {
    if (it->second <= now) {
      it = seen_.erase(it);
      ++erased;
    } else if (full) {
      ++it;
    } else {
      break;
    }
  }
  if (commons::debug_log_on()) {
    log(log_debug, "house keeping: %d erased, %d left", erased, static_cast<int>(seen_.size()));
  }
}

bool PacketScreener::getResendSeqList(const rtc_packet_t& p, uint16_t lastSeq,
                                      std::set<uint16_t>& out) const {
  if (lastSeq == kNoSeq) return false;
  int seq = static_cast<uint16_t>(p.seq);
  int d = seq - static_cast<int>(lastSeq);
  // From 10 to 14, d is 4 and 11, 12 and 13 are candidates; the largest accepted d, 49, means 48
  // missing.
  if (d >= 2 && d <= kMaxResendGap + 1) {
    if (commons::debug_log_on()) {
      log(log_debug, "[ch%d] packet loss detected, last received %u, now %u",
          static_cast<int>(p.linkId), lastSeq, static_cast<unsigned>(seq));
    }
    for (int s = lastSeq + 1; s < seq; ++s) {
      // A number that arrived early, out of order, is not requested again.
      if (seen_.count(static_cast<uint16_t>(s)) == 0) out.insert(static_cast<uint16_t>(s));
    }
  } else if (d != 1) {
    if (commons::debug_log_on()) {
      log(log_debug, "[ch%d] packet out of order, last received %u, now %u",
          static_cast<int>(p.linkId), lastSeq, static_cast<unsigned>(seq));
    }
  }
  return !out.empty();
}

}  // namespace rtc
}  // namespace tavro
