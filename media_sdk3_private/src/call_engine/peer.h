// The call's record of one remote user, kept by value in the peer manager's table from admission
// until the user goes offline. Every received packet of the user passes it: it drops what the
// local side muted, screens duplicates, runs the audio retransmission tracker and the video
// stream of the stream type being received, counts packets for the receive statistics and keeps
// one reliability screener per data stream. Its PeerState survives the user's absence in the
// offline store. "RtcEngineThread" only; a peer is never shared with another thread.
#pragma once

#include <bitset>
#include <cstdint>
#include <memory>
#include <set>
#include <unordered_map>

#include "call_engine/audio_dwlink_rexfer.h"
#include "call_engine/packet_screener.h"
#include "call_engine/peer_call_context.h"
#include "call_engine/rtc_packet.h"
#include "call_engine/stream_message_screener.h"
#include "call_engine/video_stream.h"

namespace tavro {
namespace rtc {

namespace protocol {
struct PRemoteVideoStat;
struct PStreamMessageSync;
}  // namespace protocol

struct PeerState {
  enum State {
    LocalMuteAudio = 0,
    LocalMuteVideo = 1,
    RemoteMuteAudio = 2,
    RemoteMuteVideo = 3,
    LastRxVideoSource = 4,
    EnableVideo = 5,
    FirstAudioFrame = 6,
    EnableLocalVideo = 7,
  };
  uint64_t expectedStreamType = 0;
  uint64_t heartbeatMs = 0;
  std::bitset<8> flags;
};

class Peer : public AudioPacketFilter,
             public VideoPacketFilter,
             public BroadcastPacketFilter,
             public DataStreamPacketFilter {
 public:
  static constexpr int kAudioWindow = 128;
  static constexpr int kVideoWindow = 256;
  static constexpr int kMinNakIntervalMs = 100;

  struct PeerDataStream {
    PeerDataStream(IPeerCallContext& context, uint32_t uid, uint16_t streamId)
        : screener(context, uid, streamId), stat(context) {}
    template <typename P>
    int onFilterPacket(P& p) {
      int r = screener.onFilterPacket(p);
      stat.onFilterPacket(p);
      return r;
    }
    StreamMessageScreener screener;
    ListenerStat2 stat;
  };

  Peer(IPeerCallContext& context, uint32_t uid);
  Peer(Peer&& other) noexcept;
  Peer& operator=(Peer&&) = delete;
  Peer(const Peer&) = delete;
  ~Peer() override;

  int onFilterAudioPacket(audio_packet_t& p) override;
  int onFilterVideoPacket(video_packet_t& p) override;
  int onFilterBroadcastPacket(broadcast_packet_t& p) override;
  int onFilterDataStreamPacket(data_stream_packet_t& p) override;
  int onFilterDataStreamRexferredPacket(data_stream_rexferred_packet_t& p) override;

  int setActualVideoStreamType(int type);
  void resetVideoStream();
  void updateVosRtt(int rttMs);
  void updateVideoStats(const protocol::PRemoteVideoStat& stat);
  void onListenerStat(uint64_t nowMs, uint32_t uid);
  bool getAudioResendList(const rtc_packet_t& p, uint16_t lastSeq, std::set<uint16_t>& out) const;
  int getSubscribedStreams() const;
  // receiveMask: the sync data set's own mask (1 audio, 2 low video, 4 high video).
  static int getSubscribedStreams(uint32_t receiveMask, const PeerState& state);
  void onQuickTimer(uint64_t nowMs) { checkStreamMessage(nowMs); }
  void checkStreamMessage(uint64_t nowMs);
  void syncStreamMessage(const protocol::PStreamMessageSync& sync);
  // The screens the peer manager sweeps on its timer.
  void sweep(uint64_t nowMs, bool full);

  // Video is received through videoStream (unified reception) rather than videoScreener.
  bool unifiedVideoReception() const;

  uint32_t uid() const { return uid_; }
  PeerState& state() { return state_; }
  const PeerState& state() const { return state_; }
  uint16_t delay() const { return delay_; }
  void setDelay(uint16_t delay) { delay_ = delay; }
  uint8_t lostRate() const { return lostRate_; }
  uint8_t actualStreamType() const { return actualStreamType_; }
  uint32_t videoReceivedBytes() const { return videoReceivedBytes_; }
  uint16_t width() const { return width_; }
  uint16_t height() const { return height_; }
  uint16_t frameRate() const { return frameRate_; }
  VideoStream* videoStream() { return videoStream_.get(); }
  AudioDLinkRexfer* audioRexfer() { return audioRexfer_.get(); }
  PacketScreener* videoScreener() { return videoScreener_.get(); }
  PacketScreener& audioScreener() { return audioScreener_; }
  size_t dataStreamCount() const { return dataStreams_.size(); }
  const StreamMessageScreener* dataStreamScreener(uint16_t streamId) const;

 private:
  template <typename P>
  int filterDataStream(P& p);

  IPeerCallContext& context_;
  uint32_t uid_;
  PacketScreener audioScreener_;
  std::unique_ptr<AudioDLinkRexfer> audioRexfer_;
  std::unique_ptr<VideoStream> videoStream_;
  std::unique_ptr<PacketScreener> videoScreener_;
  PacketScreener broadcastScreener_;
  std::unique_ptr<IListenerStat> audioStat_;
  std::unique_ptr<IListenerStat> videoStat_;
  std::unordered_map<uint16_t, PeerDataStream> dataStreams_;
  uint16_t delay_ = 0;
  uint8_t lostRate_ = 0;
  uint8_t actualStreamType_ = 0;
  uint32_t videoReceivedBytes_ = 0;
  uint16_t width_ = 0;
  uint16_t height_ = 0;
  uint16_t frameRate_ = 0;
  PeerState state_;
};

}  // namespace rtc
}  // namespace tavro
