// A hand-driven call for the peer table's tests: a settable clock, timers that fire when the test
// advances the clock, the call's values as plain fields, and records of everything sent or
// delivered. One thread (the test's) plays "RtcEngineThread".
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "call_engine/call_interfaces.h"
#include "call_engine/peer_call_context.h"
#include "call_engine/rexfer_ticker.h"
#include "call_engine/vos_protocol.h"
#include "common/io_engine.h"

namespace tavro {
namespace rtc {
namespace testing {

// Plays the call around a peer table without threads or real time. A timer made through
// createTimer puts a bare pointer to itself in the context's list and takes it out when destroyed,
// so the context has to outlive the timers it made. Time moves only when a test calls advance or
// advanceTo, or writes the clock field, and due callbacks run inside those two calls. What the
// code under test sends or reports is counted or appended to vectors; what it reads comes from
// fields the test may change between steps.
class FakePeerCallContext;

class FakeTimer : public commons::timer_base {
 public:
  FakeTimer(FakePeerCallContext& owner, std::function<void()>&& fn, uint64_t ms, uint64_t now);
  ~FakeTimer() override;
  // Arms again for ms from the owner's now, as the engine's timers do.
  void schedule(uint64_t ms) override;
  // Sets a mark and no more: the timer stays in the owner's list, where advanceTo and liveTimers
  // skip it, and schedule() can bring it back.
  void cancel() override { cancelled = true; }

  std::function<void()> fn;
  // Fixed at construction, as schedule() moves dueMs alone: after schedule(50) a 200 ms timer
  // fires once 50 ms later and then every 200 ms again.
  uint64_t periodMs;
  uint64_t dueMs;
  bool cancelled = false;

 private:
  FakePeerCallContext& owner_;
};

// A stand-in for the call reporter's per-peer statistics: counts packets and hands out a
// scripted result.
class ListenerStat : public IListenerStat {
 public:
  // Lives in the context's stats vector, not in the ListenerStat, so a test can still read the
  // counts after the peer has dropped its statistics object.
  struct Shared {
    int packets = 0;
    int resets = 0;
    bool complete = false;
    protocol::simple_receive_stat_data result;
  };
  explicit ListenerStat(Shared& shared) : shared_(shared) {}
  int onFilterPacket(rtc_packet_t&) override {
    ++shared_.packets;
    return 0;
  }
  bool onListenerStat(uint64_t, uint32_t, protocol::simple_receive_stat_data& out) override {
    // Until the test sets complete, the caller gets false and its out value stays as it was.
    if (!shared_.complete) return false;
    out = shared_.result;
    return true;
  }
  void resetStat() override { ++shared_.resets; }

 private:
  Shared& shared_;
};

// Used for audio and video alike; audio requests carry streamType 0. The sequence numbers are
// copied, so the sender's array may go away after the call.
struct RexferRequest {
  uint32_t uid;
  uint64_t atMs;
  std::vector<uint16_t> seqs;
  uint8_t streamType;
};

struct StreamMessage {
  uint32_t uid;
  uint16_t streamId;
  std::string data;
};

class FakePeerCallContext : public IPeerCallContext {
 public:
  uint64_t nowMs() const override { return now; }
  std::unique_ptr<commons::timer_base> createTimer(std::function<void()>&& fn, uint64_t ms) override {
    return std::make_unique<FakeTimer>(*this, std::move(fn), ms, now);
  }
  RexferTicker& rexferTicker() override { return ticker; }
  uint32_t uid() const override { return localUid; }
  uint32_t cid() const override { return callId; }
  uint32_t joinStartTime() const override { return joinStart; }
  uint16_t rtt() const override { return callRtt; }
  bool linkUp() const override { return link; }
  bool communicationMode() const override { return commMode; }
  int channelProfile() const override { return profile; }
  bool forceUnifiedCommunication() const override { return forceUnified; }
  int remoteDefaultVideoStreamType() const override { return defaultStreamType; }
  int peerOfflinePeriod() const override { return offlinePeriod; }
  bool resend() const override { return resendOn; }
  bool videoEnabled() const override { return videoOn; }
  int audioMinPlayoutDelay() const override { return minPlayoutDelay; }
  uint32_t receiveMask() const override { return mask; }
  void incDataSetVersion() override { ++version; }
  CallSignalCollection& signals() override { return signalBus; }
  IPeerManager* peerManager() override { return peers; }
  PeerManager* peerManagerImpl() override { return peersImpl; }
  void onFirstRemoteAudioFrame(uint32_t uid, int elapsed) override { firstAudio.push_back({uid, elapsed}); }
  void onStreamMessage(uint32_t uid, uint16_t streamId, const char* data, size_t length) override {
    messages.push_back({uid, streamId, std::string(data, length)});
  }
  int sendStreamMessageNak(protocol::PStreamMessageNak& nak) override {
    naks.push_back(nak);
    return 0;
  }
  void sendVideoRexferRequest4(uint32_t uid, uint32_t, int count, const uint16_t* seqs, uint8_t type) override {
    videoRequests.push_back({uid, now, std::vector<uint16_t>(seqs, seqs + count), type});
  }
  void sendAudioRexferReq3(uint32_t uid, uint32_t, int count, const uint16_t* seqs) override {
    audioRequests.push_back({uid, now, std::vector<uint16_t>(seqs, seqs + count), 0});
  }
  void checkCommunicationMode() override { ++communicationChecks; }
  int setVideoJitterBuffer(uint32_t uid, int delayMs) override {
    // Noted before the scripted result is returned, so a delay that is answered with a failure
    // shows in the list as well.
    playoutDelays.push_back({uid, delayMs});
    return playoutResult;
  }
  std::unique_ptr<IListenerStat> makeListenerStat() override {
    // Held by pointer because the ListenerStat keeps a reference: the vector may move its elements
    // as it grows, but the Shared itself stays in place.
    stats.push_back(std::make_unique<ListenerStat::Shared>());
    return std::make_unique<ListenerStat>(*stats.back());
  }

  // Moves the clock to t, firing every due timer in time order on the way.
  void advanceTo(uint64_t t) {
    // The list is searched anew after each callback, since a callback may add, cancel or re-arm
    // timers. With now at 100000, a 200 ms timer and t = 100500, it fires at 100200 and 100400, is
    // next due at 100600, and the clock ends at 100500. A timer with period 0 must cancel or
    // re-arm itself in its callback, or the loop does not end.
    for (;;) {
      FakeTimer* next = nullptr;
      for (FakeTimer* timer : timers) {
        // The strict comparison lets the timer made first win when two are due at the same time.
        if (!timer->cancelled && timer->dueMs <= t && (!next || timer->dueMs < next->dueMs)) next = timer;
      }
      if (!next) break;
      // A timer can be overdue if the test wrote the clock directly; the clock then stays where it
      // is instead of stepping back.
      now = std::max(now, next->dueMs);
      // Moved on before the callback runs, so that a schedule() or cancel() made inside it has the
      // last word.
      next->dueMs += next->periodMs;
      next->fn();
    }
    now = t;
  }
  void advance(uint64_t ms) { advanceTo(now + ms); }
  int liveTimers() const {
    return static_cast<int>(std::count_if(timers.begin(), timers.end(), [](FakeTimer* t) { return !t->cancelled; }));
  }

  uint64_t now = 100000;
  uint32_t localUid = 7;
  uint32_t callId = 99;
  uint32_t joinStart = 0;
  uint16_t callRtt = 0;
  bool link = true;
  bool commMode = false;
  int profile = 1;
  bool forceUnified = false;
  int defaultStreamType = 0;
  int offlinePeriod = 20000;
  bool resendOn = true;
  bool videoOn = true;
  int minPlayoutDelay = 350;
  uint32_t mask = 1 | 4;
  int version = 1;
  int communicationChecks = 0;
  int playoutResult = 0;
  IPeerManager* peers = nullptr;
  PeerManager* peersImpl = nullptr;
  CallSignalCollection signalBus;
  std::vector<FakeTimer*> timers;
  std::vector<std::pair<uint32_t, int>> firstAudio;
  std::vector<StreamMessage> messages;
  std::vector<protocol::PStreamMessageNak> naks;
  std::vector<RexferRequest> videoRequests;
  std::vector<RexferRequest> audioRequests;
  std::vector<std::pair<uint32_t, int>> playoutDelays;
  std::vector<std::unique_ptr<ListenerStat::Shared>> stats;
  // Last: its timer leaves the timer list before the list goes.
  RexferTicker ticker{*this};
};

inline FakeTimer::FakeTimer(FakePeerCallContext& owner, std::function<void()>&& f, uint64_t ms, uint64_t now)
    : fn(std::move(f)), periodMs(ms), dueMs(now + ms), owner_(owner) {
  owner_.timers.push_back(this);
}

inline void FakeTimer::schedule(uint64_t ms) {
  cancelled = false;
  dueMs = owner_.now + ms;
}

inline FakeTimer::~FakeTimer() {
  owner_.timers.erase(std::remove(owner_.timers.begin(), owner_.timers.end(), this), owner_.timers.end());
}

}  // namespace testing
}  // namespace rtc
}  // namespace tavro
