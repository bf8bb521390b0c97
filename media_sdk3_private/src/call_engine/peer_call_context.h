// What the peer table (PeerManager, Peer, OfflinePeerStateManager) and the receive trackers it
// owns (VideoStream, AudioDLinkRexfer, PacketScreener, StreamMessageScreener, ListenerStat2) use
// of the call around them. The engine's CallPeerContext implements it over the CallContext;
// tests implement it with a hand-driven clock and timers. Every operation runs on
// "RtcEngineThread".
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "call_engine/call_signals.h"
#include "call_engine/rtc_packet.h"
#include "common/simple_receive_stat_data.h"

namespace tavro {
namespace commons {
class timer_base;
}  // namespace commons

namespace rtc {

class IPeerManager;
class PeerManager;
class RexferTicker;

namespace protocol {
struct PStreamMessageNak;
}  // namespace protocol

// Per-peer receive statistics for the reports (the call reporter's ListenerStat): one record per
// received packet, one completed period at a time.
class IListenerStat {
 public:
  virtual ~IListenerStat() = default;
  virtual int onFilterPacket(rtc_packet_t& p) = 0;
  // True when a period has completed; out is then filled.
  virtual bool onListenerStat(uint64_t nowMs, uint32_t uid, protocol::simple_receive_stat_data& out) = 0;
  // Restarts the statistics (its ReceiveStat) from the next packet.
  virtual void resetStat() = 0;
};

class IPeerCallContext {
 public:
  // ---- Clock and timers ----
  // Steady clock, ms.
  virtual uint64_t nowMs() const = 0;
  // A repeating timer on "RtcEngineThread"; deleting the object stops it.
  virtual std::unique_ptr<commons::timer_base> createTimer(std::function<void()>&& fn, uint64_t ms) = 0;
  // The one 50 ms tick of the peer table's retransmission work (rexfer_ticker.h); it lives as
  // long as the context.
  virtual RexferTicker& rexferTicker() = 0;

  // ---- Call ----
  virtual uint32_t uid() const = 0;  // the local user
  virtual uint32_t cid() const = 0;
  virtual uint32_t joinStartTime() const = 0;  // steady ms, low 32 bits
  virtual uint16_t rtt() const = 0;            // the call's round trip, ms
  virtual bool linkUp() const = 0;             // the media link is up
  virtual bool communicationMode() const = 0;  // the unified-communication flag of the call

  // ---- Parameters ----
  virtual int channelProfile() const = 0;                // "rtc.channel_profile"
  virtual bool forceUnifiedCommunication() const = 0;    // "rtc.force_unified_communication_mode"
  virtual int remoteDefaultVideoStreamType() const = 0;  // "rtc.video.set_remote_default_video_stream_type"
  virtual int peerOfflinePeriod() const = 0;             // "rtc.peer.offline_period", ms
  virtual bool resend() const = 0;                       // "rtc.resend"
  virtual bool videoEnabled() const = 0;                 // "rtc.video.enabled"
  virtual int audioMinPlayoutDelay() const = 0;          // the call's minimum audio playout delay, ms

  // ---- Sync data set ----
  // The data set's own receive mask: 1 audio, 2 low video, 4 high video.
  virtual uint32_t receiveMask() const = 0;
  virtual void incDataSetVersion() = 0;

  // ---- Neighbours ----
  virtual CallSignalCollection& signals() = 0;
  // The call's peer table, when there is one (during a call).
  virtual IPeerManager* peerManager() = 0;
  virtual PeerManager* peerManagerImpl() = 0;
  // Engine notification.
  virtual void onFirstRemoteAudioFrame(uint32_t uid, int elapsed) = 0;
  virtual void onStreamMessage(uint32_t uid, uint16_t streamId, const char* data, size_t length) = 0;
  // Call manager.
  virtual int sendStreamMessageNak(protocol::PStreamMessageNak& nak) = 0;
  virtual void sendVideoRexferRequest4(uint32_t uid, uint32_t reqTs, int count, const uint16_t* seqs,
                                       uint8_t streamType) = 0;
  virtual void sendAudioRexferReq3(uint32_t uid, uint32_t reqTs, int count, const uint16_t* seqs) = 0;
  virtual void checkCommunicationMode() = 0;
  // Media engine: the minimum playout delay of the call's audio, then of one user's video; the
  // second call's result.
  virtual int setVideoJitterBuffer(uint32_t uid, int delayMs) = 0;
  // A fresh statistics object for one peer's audio or video; null while the call has none.
  virtual std::unique_ptr<IListenerStat> makeListenerStat() = 0;

 protected:
  ~IPeerCallContext() = default;
};

}  // namespace rtc
}  // namespace tavro
