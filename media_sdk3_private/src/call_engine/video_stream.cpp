/*
 * Filters one user's incoming video packets by sequence number and turns the gaps into
 * retransmission requests and loss figures. A packet enters through onFilterPacket, is placed in
 * the shared window by addPacket, and is counted by accept. A gap wakes the ticker, whose
 * onRexferTick sends the due requests and keeps ticking while rexferPending holds. The stats timer
 * independently turns the counters into smoothed rates, may enlarge the window and raises the
 * playout delay.
 */
#include "call_engine/video_stream.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "common/io_engine.h"
#include "common/log.h"

namespace tavro {
namespace rtc {

using commons::log;
using commons::log_debug;
using commons::log_info;

// The deviation is taken against the already updated average, and both results truncate to whole
// milliseconds. With rtt 200, dev 0 and a sample of 300, rtt becomes 30 + 180 = 210 and dev 0.1 *
// 90 = 9.
void updateRexferRtt(int32_t sample, int& rtt, int& dev) {
  if (sample > VideoStream::kMaxRexferSampleMs) return;
  rtt = static_cast<int>(0.1 * sample + 0.9 * rtt);
  dev = static_cast<int>(0.1 * std::abs(rtt - sample) + 0.9 * dev);
}

// currentDelayMs_ is initialised from targetDelayMs_, so the target must stay declared before it.
// A positive target starts the delay at 0 for the ramp to raise.
VideoStream::VideoStream(IPeerCallContext& context, int streamType, uint32_t uid, int windowSize)
    : context_(context),
      streamType_(streamType),
      // The minimum playout delay the audio side applies, so that a user's video waits as long.
      targetDelayMs_(context.audioMinPlayoutDelay()),
      currentDelayMs_(targetDelayMs_ <= 0 ? targetDelayMs_ : 0),
      lastAcceptedMs_(static_cast<int64_t>(context.nowMs())),
      uid_(uid),
      windowSize_(windowSize),
      window_(windowSize) {
  setVideoJitterBuffer(uid_, currentDelayMs_);
  statsTimer_ = context_.createTimer([this] { onStatsTimer(); }, kStatsTimerMs);
  if (statsTimer_) statsTimer_->make_lax();  // statistics: may run a read window late
  log(log_info, "[videostream] created: uid(%u), type(%d)", uid_, streamType_);
}

// The timer callback and the ticker both hold a plain pointer to this object, so both are detached
// here.
VideoStream::~VideoStream() {
  statsTimer_.reset();
  context_.rexferTicker().remove(this);
}

// Returns 0 for an accepted packet and 1 for a dropped one. The delay sample is taken before the
// type check, so a retransmission of another stream type still contributes.
int VideoStream::onFilterPacket(video_packet_t& p) {
  if ((p.flags & video_packet_t::FLAG_REXFERRED) && (p.flags & video_packet_t::FLAG_REXFER_REQ_TS)) {
    // Subtracting in 32 bits keeps the sample right when the truncated clock wraps.
    int32_t sample = static_cast<int32_t>(static_cast<uint32_t>(context_.nowMs()) - p.rexferReqTs);
    updateRexferRtt(sample, rexferRtt_, rexferRttDev_);
  }
  if (p.streamType != streamType_) {
    if (commons::log_config::enabled_filters.load() & log_debug) {
      log(log_debug, "[videostream] expected stream: %d, received: %d, pkt: %d", streamType_,
          static_cast<int>(p.streamType), static_cast<int>(p.seq));
    }
    return 1;
  }
  if (addPacket(p.recvTs, static_cast<uint16_t>(p.seq), p.frameNumber, p.frameType == 0,
                (p.flags & video_packet_t::FLAG_REXFERRED) != 0)) {
    rejectCount_ = 0;
    lastAcceptedMs_ = p.recvTs;
    // A packet went missing: the tick requests it from the next one on.
    if (window_.gapOpened() && vosRtt_ <= kMaxVosRttForRequests) context_.rexferTicker().wake(this);
    return 0;
  }
  // recvTs must share nowMs()'s clock, since lastAcceptedMs_ is set from both. After 64 quiet
  // rejections the 65th in a row resets the window, and that packet is itself dropped.
  if (lastAcceptedMs_ + kRejectGraceMs >= p.recvTs && rejectCount_ < kMaxQuietRejects) {
    ++rejectCount_;
    return 1;
  }
  resetWindow();
  return 1;
}

void VideoStream::resetWindow() {
  window_.reset();
  lostCount_ = receivedCount_ = nonRexferCount_ = rejectCount_ = 0;
  lossRate_ = 0.0;
  lastAcceptedMs_ = static_cast<int64_t>(context_.nowMs());
}

bool VideoStream::addPacket(int64_t recvTs, uint16_t seq, uint32_t frameNumber, bool frameTypeZero,
                            bool retransmitted) {
  if (window_.empty()) {
    VideoPacketState* slot = nullptr;
    int lost = 0;
    // The lost count is ignored here: nothing before the first packet counts as missing.
    window_.placeFirst(recvTs, seq, &slot, &lost);
    receivedCount_ = 0;
    nonRexferCount_ = 0;
    accept(*slot, frameNumber, frameTypeZero, retransmitted);
    return true;
  }
  if (window_.isNew(seq)) return advancePacket(recvTs, seq, frameNumber, frameTypeZero, retransmitted);
  return normalPacket(recvTs, seq, frameNumber, frameTypeZero, retransmitted);
}

bool VideoStream::normalPacket(int64_t recvTs, uint16_t seq, uint32_t frameNumber, bool frameTypeZero,
                               bool retransmitted) {
  if (window_.empty()) return addPacket(recvTs, seq, frameNumber, frameTypeZero, retransmitted);
  VideoPacketState* slot = nullptr;
  if (window_.placeLate(recvTs, seq, &slot) == RexferWindow<VideoPacketState>::kRejected) return false;
  accept(*slot, frameNumber, frameTypeZero, retransmitted);
  return true;
}

bool VideoStream::advancePacket(int64_t recvTs, uint16_t seq, uint32_t frameNumber, bool frameTypeZero,
                                bool retransmitted) {
  if (window_.empty()) return addPacket(recvTs, seq, frameNumber, frameTypeZero, retransmitted);
  VideoPacketState* slot = nullptr;
  int lost = 0;
  window_.placeNew(recvTs, seq, &slot, &lost);
  lostCount_ += lost;
  accept(*slot, frameNumber, frameTypeZero, retransmitted);
  return true;
}

void VideoStream::accept(VideoPacketState& slot, uint32_t frameNumber, bool frameTypeZero, bool retransmitted) {
  slot.frameNumber = frameNumber;
  slot.frameTypeZero = frameTypeZero ? 1 : 0;
  ++receivedCount_;
  if (!retransmitted) ++nonRexferCount_;
}

int VideoStream::checkRexfer(int64_t now, uint16_t* out, int max) {
  // The start slot is negative while fewer than 256 are filled: 300 gives 44, 100 gives -156.
  // rexferPending must use the same start, or the tick would disagree with what can be requested.
  int filled = std::min(window_.filled(), window_.size());
  return window_.checkRexfer(now, out, max, filled - kRequestSpan, rexferRtt_, rexferRttDev_);
}

void VideoStream::onRexferTimer() {
  if (vosRtt_ > kMaxVosRttForRequests || window_.empty()) return;
  int64_t now = static_cast<int64_t>(context_.nowMs());
  uint16_t seqs[kMaxRequestBatch];
  // Ends only once nothing is due at this fixed time, so a number handed out must stop being due
  // at it.
  for (;;) {
    int n = checkRexfer(now, seqs, kMaxRequestBatch);
    if (n == 0) break;
    context_.sendVideoRexferRequest4(uid_, static_cast<uint32_t>(now), n, seqs, static_cast<uint8_t>(streamType_));
  }
}

bool VideoStream::rexferPending() const {
  if (vosRtt_ > kMaxVosRttForRequests || window_.empty()) return false;
  const int filled = std::min(window_.filled(), window_.size());
  return window_.hasWaitingGap(filled - kRequestSpan);
}

bool VideoStream::onRexferTick() {
  onRexferTimer();
  return rexferPending();
}

void VideoStream::setVosRtt(int rtt) {
  vosRtt_ = rtt;
  if (rexferPending()) context_.rexferTicker().wake(this);
}

void VideoStream::onStatsTimer() {
  int total = receivedCount_ + lostCount_;
  // A second without traffic leaves the rates and the delay ramp untouched.
  if (total == 0) return;
  packetRate_ = std::max(0.1 * receivedCount_ + 0.9 * packetRate_, kMinPacketRate);
  // Retransmitted packets count as lost: 90 received, 10 of them retransmitted, plus 10 missing
  // give 20 of 100, adding 0.04.
  lossRate_ = 0.2 * (total - nonRexferCount_) / total + 0.8 * lossRate_;
  int horizon;
  if (lossRate_ <= 0.02) {
    horizon = std::max(vosRtt_ + 400, 1000);
  } else if (lossRate_ <= 0.1) {
    horizon = std::min(std::max(2 * vosRtt_ + 400, 1500), 2000);
  } else if (lossRate_ <= 0.2) {
    horizon = std::min(std::max(4 * vosRtt_ + 800, 2500), 5000);
  } else {
    horizon = 5000;
  }
  // The horizon only decides whether to resize; the size covers the current delay plus one second.
  // A delay of 1000 ms at 300 packets per second asks for 600 slots. Capping before the cast keeps
  // the double within int range.
  if (std::abs(currentDelayMs_ - horizon) > 400) {
    const double wanted = std::max(256.0, std::trunc((currentDelayMs_ + 1000) * packetRate_ / 1000));
    window_.grow(static_cast<int>(std::min(wanted, static_cast<double>(kMaxWindowSlots))));
  }
  // A target of 350 is reached in steps 100, 200, 300, 350, after which the ramp stays off.
  if (delayRamp_) {
    currentDelayMs_ = std::min(currentDelayMs_ + kDelayStepMs, targetDelayMs_);
    setVideoJitterBuffer(uid_, currentDelayMs_);
    if (currentDelayMs_ >= targetDelayMs_) delayRamp_ = false;
  }
  lostCount_ = receivedCount_ = nonRexferCount_ = 0;
}

void VideoStream::setVideoJitterBuffer(uint32_t uid, int delayMs) {
  if (context_.setVideoJitterBuffer(uid, delayMs) != 0) {
    log(commons::log_warning, "Failed to set video minimum delay for user:%u", uid);
  }
}

}  // namespace rtc
}  // namespace tavro
