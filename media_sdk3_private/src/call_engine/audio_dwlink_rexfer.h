// Asks the media server again for audio packets of one remote user that did not arrive, with the
// window and request rule of the video receive stream, on the peer table's 50 ms tick, which it
// takes only while a missing packet may still be requested (rexfer_ticker.h). Only in the
// live-broadcast profile and only until video has been seen in the call: the first packet that
// finds either condition false stops its requests for good. The peer record makes one with the
// user's first audio packet. "RtcEngineThread" only.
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

struct AudioPacketState {
  uint8_t received = 0;
  int32_t rexferCount = 0;
  int64_t lastRequestMs = 0;
  int64_t ts = 0;
};

class AudioDLinkRexfer : public RexferTickClient {
 public:
  static constexpr int kMaxRequestBatch = 64;
  // Requests cover the newest slots of the window.
  static constexpr int kRequestSpan = 128;

  AudioDLinkRexfer(IPeerCallContext& context, uint32_t uid, int windowSize);
  ~AudioDLinkRexfer();
  AudioDLinkRexfer(const AudioDLinkRexfer&) = delete;
  AudioDLinkRexfer& operator=(const AudioDLinkRexfer&) = delete;

  int onFilterPacket(audio_packet_t& p);
  bool addPacket(int64_t recvTs, uint16_t seq, bool retransmitted);
  // The two ways addPacket places a packet into a running window: a late one (among the 1024
  // numbers before nextSeq; a duplicate or one older than the window is rejected) and a new one
  // (lands in the fresh part or slides the window). Either opens an empty window as addPacket.
  bool normalPacket(int64_t recvTs, uint16_t seq, bool retransmitted);
  bool advancePacket(int64_t recvTs, uint16_t seq, bool retransmitted);
  int checkRexfer(int64_t now, uint16_t* out, int max);
  // Sends the requests that are due.
  void onRexferTimer();
  // RexferTickClient: the requests that are due; true while a missing packet may still be
  // requested.
  bool onRexferTick() override;
  bool rexferPending() const;

  // A round trip that allows requests again wakes the tick for a packet still missing.
  void setVosRtt(int rtt);
  int vosRtt() const { return vosRtt_; }
  int rexferRtt() const { return rexferRtt_; }
  // False for good once a packet found video in the call or a profile without audio requests.
  bool active() const { return active_; }
  int baseSeq() const { return window_.baseSeq; }
  int nextSeq() const { return window_.nextSeq; }
  uint64_t videoTick() const { return videoTick_; }
  const AudioPacketState& slot(int i) const { return window_.slots[static_cast<size_t>(i)]; }

 private:
  IPeerCallContext& context_;
  int64_t lastAcceptedMs_;
  uint32_t uid_;
  int vosRtt_ = 200;
  int rexferRtt_ = 200;
  int rexferRttDev_ = 0;
  int windowSize_;
  int rejectCount_ = 0;
  uint64_t videoTick_ = 0;
  RexferWindow<AudioPacketState> window_;
  bool active_ = true;
};

}  // namespace rtc
}  // namespace tavro
