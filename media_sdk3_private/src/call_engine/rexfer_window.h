// The sliding window of sequence numbers shared by the video receive stream and the audio
// downlink retransmission: where a received packet lands (first, new, late, duplicate, older than
// the window), which missing slots are due for a retransmission request, and how the window
// slides. Sequence arithmetic is modulo 65536. Slot is the owner's per-packet record; it needs
// the members received, rexferCount, lastRequestMs and ts. "RtcEngineThread" only.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>

namespace tavro {
namespace rtc {

template <typename Slot>
class RexferWindow {
 public:
  enum Placement { kRejected, kFirst, kLate, kNew };
  // Sequence numbers within this distance before nextSeq are late; anything else is new.
  static constexpr int kLateRange = 1024;
  static constexpr int kSeqModulo = 65536;
  // A slot is requested at most this often.
  static constexpr int kMaxRequests = 5;
  static constexpr int kMinRequestIntervalMs = 50;

  explicit RexferWindow(int windowSize) : windowSize_(windowSize) { reset(); }

  void reset() {
    slots.assign(static_cast<size_t>(windowSize_), Slot());
    baseSeq = -1;
    nextSeq = -1;
    slid_ = false;
    gapOpened_ = false;
  }

  // The last place() left a slot without its packet before nextSeq (a packet past the next
  // expected one, or one before the window's start that was taken with room between them).
  bool gapOpened() const { return gapOpened_; }

  // A slot from index lowest up to nextSeq still waits for its packet and may be requested again.
  bool hasWaitingGap(int lowest) const {
    const int top = std::min(filled(), size()) - 1;
    for (int i = top; i >= std::max(lowest, 0); --i) {
      const Slot& s = slots[static_cast<size_t>(i)];
      if (!s.received && static_cast<int>(s.rexferCount) < kMaxRequests) return true;
    }
    return false;
  }

  bool empty() const { return baseSeq < 0 || nextSeq < 0; }
  int size() const { return static_cast<int>(slots.size()); }
  static int mod(int v) { return ((v % kSeqModulo) + kSeqModulo) % kSeqModulo; }
  // Slots that lie before nextSeq.
  int filled() const { return empty() ? 0 : mod(nextSeq - baseSeq); }

  // Places a packet; *slot is the slot it took (null when rejected), *lost the slots that left
  // the window without their packet.
  Placement place(int64_t recvTs, uint16_t seq, Slot** slot, int* lost) {
    if (empty()) return placeFirst(recvTs, seq, slot, lost);
    if (isNew(seq)) return placeNew(recvTs, seq, slot, lost);
    *lost = 0;
    return placeLate(recvTs, seq, slot);
  }

  // The first packet of an empty window opens it.
  Placement placeFirst(int64_t recvTs, uint16_t seq, Slot** slot, int* lost) {
    *lost = 0;
    gapOpened_ = false;
    baseSeq = seq;
    nextSeq = mod(seq + 1);
    Slot& s = slots.front();
    s.received = 1;
    s.ts = recvTs;
    *slot = &s;
    return kFirst;
  }

  // A number that is not among the kLateRange numbers before nextSeq is new.
  bool isNew(uint16_t seq) const { return mod(seq - nextSeq) < kSeqModulo - kLateRange; }

  // A late packet: takes its slot before nextSeq unless that slot holds its packet already or
  // the number is older than the window.
  Placement placeLate(int64_t recvTs, uint16_t seq, Slot** slot) {
    *slot = nullptr;
    gapOpened_ = false;
    int i = mod(seq - baseSeq);
    if (i >= filled()) {
      // The media server may reorder the first packets of a stream: one sent before the packet
      // that opened the window is taken while the window has not slid and there is room, or a
      // key frame's leading packets would be lost.
      const int back = mod(baseSeq - seq);
      if (slid_ || filled() + back > size()) return kRejected;
      gapOpened_ = back > 1;
      for (int j = 0; j < back; ++j) {
        slots.pop_back();
        slots.emplace_front();
      }
      baseSeq = seq;
      i = 0;
    }
    Slot& s = slots[static_cast<size_t>(i)];
    if (s.received) return kRejected;
    s.received = 1;
    s.ts = recvTs;
    *slot = &s;
    return kLate;
  }

  // A new packet: lands in the fresh part of the window, or slides the window so that it is the
  // newest slot; *lost counts the slots that left without their packet.
  Placement placeNew(int64_t recvTs, uint16_t seq, Slot** slot, int* lost) {
    *lost = 0;
    gapOpened_ = seq != nextSeq;
    int n = size();
    int i = mod(seq - baseSeq);
    if (i < n) {
      Slot& s = slots[static_cast<size_t>(i)];
      s.received = 1;
      nextSeq = mod(seq + 1);
      *slot = &s;
      return kNew;
    }
    int k = i - n + 1;
    if (k < n) {
      for (int j = 0; j < k; ++j) {
        if (!slots[static_cast<size_t>(j)].received) ++*lost;
      }
    }
    slid_ = true;
    int drop = std::min(k, n);
    for (int j = 0; j < drop; ++j) {
      slots.pop_front();
      slots.emplace_back();
    }
    Slot& s = slots.back();
    s.received = 1;
    s.ts = recvTs;
    nextSeq = mod(seq + 1);
    baseSeq = mod(nextSeq - n);
    *slot = &s;
    return kNew;
  }

  // Collects up to max due slots, newest first, from index filled-1 down to lowest, and marks
  // them requested.
  int checkRexfer(int64_t now, uint16_t* out, int max, int lowest, int rexferRtt, int rexferRttDev) {
    int n = size();
    int top = std::min(filled(), n) - 1;
    int j = 0;
    int64_t interval = std::max(kMinRequestIntervalMs, rexferRtt + 2 * rexferRttDev);
    for (int i = top; i >= std::max(lowest, 0) && j < max; --i) {
      Slot& s = slots[static_cast<size_t>(i)];
      if (s.received || s.ts > now || static_cast<int>(s.rexferCount) >= kMaxRequests) continue;
      s.ts = now + interval;
      out[j++] = static_cast<uint16_t>(mod(baseSeq + i));
      s.rexferCount = s.rexferCount + 1;
      s.lastRequestMs = now;
    }
    return j;
  }

  // Appends fresh slots up to wanted; the window never shrinks here.
  void grow(int wanted) {
    while (size() < wanted) slots.emplace_back();
  }

  std::deque<Slot> slots;
  int baseSeq = -1;
  int nextSeq = -1;

 private:
  int windowSize_;
  bool slid_ = false;
  bool gapOpened_ = false;
};

}  // namespace rtc
}  // namespace tavro
