// Remembers which sequence numbers of one remote user's packets arrived recently, so that a
// duplicate is stopped on the receive chain, and lists the audio numbers missing between two
// received packets for the media-server link's resend request. The peer manager sweeps it on its
// 1000 ms timer; since every stored time is a past arrival, each sweep empties it, so a duplicate
// is recognised only within one timer period. "RtcEngineThread" only.
#pragma once

#include <cstdint>
#include <set>
#include <unordered_map>

#include "call_engine/rtc_packet.h"

namespace tavro {
namespace rtc {

class IPeerCallContext;

class PacketScreener {
 public:
  // The largest gap (missing numbers) the resend list covers.
  static constexpr int kMaxResendGap = 48;
  static constexpr uint16_t kNoSeq = 0xFFFF;

  // The call is not kept: the screener needs nothing of it.
  explicit PacketScreener(IPeerCallContext&) {}

  // 1 for a duplicate (the chain stops); otherwise records the arrival and returns 0.
  int onFilterPacket(rtc_packet_t& p);
  void sweep(uint64_t now, bool full);
  // Adds the numbers missing between lastSeq and p's to out. The difference is plain, without
  // wrap: a gap across 65535 is treated as out of order. Returns whether out is non-empty.
  bool getResendSeqList(const rtc_packet_t& p, uint16_t lastSeq, std::set<uint16_t>& out) const;

  void clear() { seen_.clear(); }
  size_t size() const { return seen_.size(); }

 private:
  std::unordered_map<uint16_t, uint64_t> seen_;
};

}  // namespace rtc
}  // namespace tavro
