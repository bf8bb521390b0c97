/*
 * Tracks the sequence numbers of one user's audio packets in a sliding window and requests the
 * missing ones. Arriving packets enter through onFilterPacket, which places them and wakes the
 * ticker when a gap opens. The ticker then calls onRexferTick, which sends what is due and says
 * whether another tick is needed. Both paths share the window, the round-trip estimates and
 * active_, and a high vosRtt_ holds requests back until setVosRtt brings a lower one.
 */
#include "call_engine/audio_dwlink_rexfer.h"

#include "call_engine/call_interfaces.h"
#include "call_engine/video_stream.h"
#include "common/io_engine.h"

namespace tavro {
namespace rtc {

AudioDLinkRexfer::AudioDLinkRexfer(IPeerCallContext& context, uint32_t uid, int windowSize)
    : context_(context),
      lastAcceptedMs_(static_cast<int64_t>(context.nowMs())),
      uid_(uid),
      windowSize_(windowSize),
      window_(windowSize) {}

// wake hands the ticker a bare pointer to this object, so it has to be withdrawn before the object
// goes.
AudioDLinkRexfer::~AudioDLinkRexfer() { context_.rexferTicker().remove(this); }

// Returns 1 for a packet the window rejected, and 0 for one it placed or one that is not tracked
// at all.
int AudioDLinkRexfer::onFilterPacket(audio_packet_t& p) {
  IPeerManager* peers = context_.peerManager();
  uint64_t tick = peers ? peers->getLastVideoTick() : 0;
  // Only a nonzero tick is stored, so video once seen stays seen even if the peer manager later
  // reports 0 or is gone.
  if (tick != 0) videoTick_ = tick;
  int profile = context_.channelProfile();
  if (videoTick_ != 0 || profile == 0 || profile == 2) {
    if (active_) {
      active_ = false;
      context_.rexferTicker().remove(this);
    }
    return 0;
  }
  if (p.extra != 0) {
    // Both times are cut to 32 bits and subtracted unsigned, so a wrap between them does no harm:
    // an extra of 0xFFFFFFF0 and a clock now at 0x10 give 32 ms.
    int32_t sample = static_cast<int32_t>(static_cast<uint32_t>(context_.nowMs()) -
                                          static_cast<uint32_t>(p.extra));
    updateRexferRtt(sample, rexferRtt_, rexferRttDev_);
  }
  if (addPacket(p.recvTs, static_cast<uint16_t>(p.seq), p.extra != 0)) {
    rejectCount_ = 0;
    lastAcceptedMs_ = p.recvTs;
    // A packet went missing: the tick requests it from the next one on. A tracker stopped once
    // keeps placing packets (the profile may allow it again) but never asks for one.
    if (active_ && window_.gapOpened() && vosRtt_ <= VideoStream::kMaxVosRttForRequests) {
      context_.rexferTicker().wake(this);
    }
    return 0;
  }
  // A few rejects soon after an accepted packet are taken as plain duplicates or stragglers. Once
  // the grace time or the reject count runs out, the window is emptied instead, so that a sender
  // whose numbering jumped is followed again. The packet that causes this is still rejected; the
  // next one opens the new window.
  if (lastAcceptedMs_ + VideoStream::kRejectGraceMs >= p.recvTs &&
      rejectCount_ < VideoStream::kMaxQuietRejects) {
    ++rejectCount_;
    return 1;
  }
  window_.reset();
  rejectCount_ = 0;
  lastAcceptedMs_ = static_cast<int64_t>(context_.nowMs());
  return 1;
}

bool AudioDLinkRexfer::addPacket(int64_t recvTs, uint16_t seq, bool retransmitted) {
  if (window_.empty()) {
    AudioPacketState* slot = nullptr;
    int lost = 0;
    window_.placeFirst(recvTs, seq, &slot, &lost);
    return true;
  }
  if (window_.isNew(seq)) return advancePacket(recvTs, seq, retransmitted);
  return normalPacket(recvTs, seq, retransmitted);
}

bool AudioDLinkRexfer::normalPacket(int64_t recvTs, uint16_t seq, bool retransmitted) {
  if (window_.empty()) return addPacket(recvTs, seq, retransmitted);
  AudioPacketState* slot = nullptr;
  return window_.placeLate(recvTs, seq, &slot) != RexferWindow<AudioPacketState>::kRejected;
}

bool AudioDLinkRexfer::advancePacket(int64_t recvTs, uint16_t seq, bool retransmitted) {
  if (window_.empty()) return addPacket(recvTs, seq, retransmitted);
  AudioPacketState* slot = nullptr;
  int lost = 0;  // the audio tracker keeps no loss count
  window_.placeNew(recvTs, seq, &slot, &lost);
  return true;
}

int AudioDLinkRexfer::checkRexfer(int64_t now, uint16_t* out, int max) {
  // The scan starts kRequestSpan slots before the end: in a window of 512 slots it begins at slot
  // 384, and older gaps are given up.
  return window_.checkRexfer(now, out, max, window_.size() - kRequestSpan, rexferRtt_,
                             rexferRttDev_);
}

bool AudioDLinkRexfer::rexferPending() const {
  if (!active_ || vosRtt_ > VideoStream::kMaxVosRttForRequests || window_.empty()) return false;
  return window_.hasWaitingGap(window_.size() - kRequestSpan);
}

bool AudioDLinkRexfer::onRexferTick() {
  onRexferTimer();
  return rexferPending();
}

void AudioDLinkRexfer::setVosRtt(int rtt) {
  vosRtt_ = rtt;
  if (rexferPending()) context_.rexferTicker().wake(this);
}

void AudioDLinkRexfer::onRexferTimer() {
  if (!active_ || vosRtt_ > VideoStream::kMaxVosRttForRequests || window_.empty()) return;
  int64_t now = static_cast<int64_t>(context_.nowMs());
  uint16_t seqs[kMaxRequestBatch];
  // One pass carries at most kMaxRequestBatch numbers, so a larger loss goes out in several
  // requests. The loop ends only when checkRexfer returns 0, which requires that a number just
  // handed out is not due again at the same now.
  for (;;) {
    int n = checkRexfer(now, seqs, kMaxRequestBatch);
    if (n == 0) break;
    context_.sendAudioRexferReq3(uid_, static_cast<uint32_t>(now), n, seqs);
  }
}

}  // namespace rtc
}  // namespace tavro
