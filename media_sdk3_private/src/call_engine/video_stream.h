// Watches the sequence numbers of one remote user's video stream: drops duplicates, packets of
// another stream type and packets older than its window, asks the media server again for missing
// packets (on the peer table's 50 ms tick, which it takes only while a missing packet may still
// be requested: rexfer_ticker.h), measures the delay of those retransmissions, estimates loss and
// packet rate and raises the user's minimum playout delay step by step to the call's target
// (1000 ms timer). The peer record owns one per received stream type. "RtcEngineThread" only.
#pragma once

#include <cstdint>
#include <memory>

#include "call_engine/peer_call_context.h"
#include "call_engine/rexfer_ticker.h"
#include "call_engine/rexfer_window.h"
#include "call_engine/rtc_packet.h"

namespace tavro {
namespace commons {
class timer_base;
}  // namespace commons

namespace rtc {

struct VideoPacketState {
  uint8_t frameTypeZero : 1;
  uint8_t received : 1;
  uint8_t rexferCount : 5;
  uint32_t frameNumber = 0xFFFFFFFFu;
  int64_t lastRequestMs = 0;
  int64_t ts = 0;
  VideoPacketState() : frameTypeZero(0), received(0), rexferCount(0) {}
};

class VideoStream : public RexferTickClient {
 public:
  static constexpr uint64_t kStatsTimerMs = 1000;
  static constexpr int kMinVosRtt = 200;
  static constexpr int kMaxVosRttForRequests = 2000;
  static constexpr int kMaxRequestBatch = 64;
  // Only the newest slots before nextSeq are ever requested.
  static constexpr int kRequestSpan = 256;
  // Rejections in a row dropped silently within kRejectGraceMs of the last accepted packet.
  static constexpr int kMaxQuietRejects = 64;
  static constexpr int64_t kRejectGraceMs = 2000;
  static constexpr int kMaxRexferSampleMs = 9999;
  static constexpr int kDelayStepMs = 100;
  static constexpr double kMinPacketRate = 30.0;
  // The window grows with the sender's packet rate; past the 16-bit sequence space its slots
  // could not be told apart, so a flood grows it no further.
  static constexpr int kMaxWindowSlots = 65536;

  VideoStream(IPeerCallContext& context, int streamType, uint32_t uid, int windowSize);
  ~VideoStream();
  VideoStream(const VideoStream&) = delete;
  VideoStream& operator=(const VideoStream&) = delete;

  int onFilterPacket(video_packet_t& p);
  bool addPacket(int64_t recvTs, uint16_t seq, uint32_t frameNumber, bool frameTypeZero, bool retransmitted);
  // The two ways addPacket places a packet into a running window: a late one (among the 1024
  // numbers before nextSeq) and a new one. False when the packet is rejected.
  bool normalPacket(int64_t recvTs, uint16_t seq, uint32_t frameNumber, bool frameTypeZero, bool retransmitted);
  bool advancePacket(int64_t recvTs, uint16_t seq, uint32_t frameNumber, bool frameTypeZero, bool retransmitted);
  int checkRexfer(int64_t now, uint16_t* out, int max);
  // Sends the requests that are due.
  void onRexferTimer();
  // RexferTickClient: the requests that are due; true while a missing packet may still be
  // requested.
  bool onRexferTick() override;
  // A missing packet that may still be requested (the media server's round trip allows requests).
  bool rexferPending() const;
  void onStatsTimer();
  void setVideoJitterBuffer(uint32_t uid, int delayMs);
  void updateListenerStat(const protocol::simple_receive_stat_data&) {}

  int streamType() const { return streamType_; }
  // A round trip that allows requests again wakes the tick for a packet still missing.
  void setVosRtt(int rtt);
  int vosRtt() const { return vosRtt_; }
  int rexferRtt() const { return rexferRtt_; }
  int rexferRttDev() const { return rexferRttDev_; }
  int currentDelayMs() const { return currentDelayMs_; }
  int targetDelayMs() const { return targetDelayMs_; }
  bool delayRamp() const { return delayRamp_; }
  int baseSeq() const { return window_.baseSeq; }
  int nextSeq() const { return window_.nextSeq; }
  int windowLength() const { return window_.size(); }
  int lostCount() const { return lostCount_; }
  int receivedCount() const { return receivedCount_; }
  double packetRate() const { return packetRate_; }
  double lossRate() const { return lossRate_; }
  const VideoPacketState& slot(int i) const { return window_.slots[static_cast<size_t>(i)]; }

 private:
  void resetWindow();
  // Records an accepted packet in its slot and counts it.
  void accept(VideoPacketState& slot, uint32_t frameNumber, bool frameTypeZero, bool retransmitted);

  IPeerCallContext& context_;
  int streamType_;
  bool delayRamp_ = true;
  int targetDelayMs_;
  int currentDelayMs_;
  int64_t lastAcceptedMs_;
  uint32_t uid_;
  int vosRtt_ = kMinVosRtt;
  int rexferRtt_ = 200;
  int rexferRttDev_ = 0;
  int windowSize_;
  int rejectCount_ = 0;
  int lostCount_ = 0;
  int receivedCount_ = 0;
  int nonRexferCount_ = 0;
  double packetRate_ = 100.0;
  double lossRate_ = 0.0;
  RexferWindow<VideoPacketState> window_;
  std::unique_ptr<commons::timer_base> statsTimer_;
};

// The retransmission-delay sample rule shared by video and audio: a sample of at most 9999 ms
// moves the smoothed delay and its mean deviation by a tenth.
void updateRexferRtt(int32_t sample, int& rtt, int& dev);

}  // namespace rtc
}  // namespace tavro
