// The call's record of one remote user, kept by value in the peer manager's table from admission
// until the user goes offline. Every received packet of the user passes it: it drops what the
// local side muted, screens duplicates, runs the audio retransmission tracker and the video
// stream of the stream type being received, counts packets for the receive statistics and keeps
// one reliability screener per data stream. Its PeerState survives the user's absence in the
// offline store. "RtcEngineThread" only; a peer is never shared with another thread.
//
// A user owns at most kMaxDataStreams data streams, and what they buffer behind their gaps
// together is bounded by kMaxDataStreamBytes; messages past either bound are dropped and counted.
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
#include "common/drop_counter.h"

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
  // A sender's engine opens at most five streams (numbers 1 to 5).
  static constexpr size_t kMaxDataStreams = 5;
  // A sender's engine sends at most 6 KiB/s over all its streams and 30 messages/s on each: five
  // seconds of that behind gaps, with the cost of each entry, need about 140 KB.
  static constexpr size_t kMaxDataStreamBytes = 256 * 1024;

  struct PeerDataStream {
    PeerDataStream(IPeerCallContext& context, uint32_t uid, uint16_t streamId, DataStreamBudget* budget)
        : screener(context, uid, streamId, budget), stat(context) {}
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
  size_t dataStreamBufferedBytes() const { return dataStreamBudget_ ? dataStreamBudget_->heldBytes : 0; }
  // Messages dropped for a stream past the five a user may own.
  uint64_t droppedStreamMessages() const { return droppedStreams_.total(); }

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
  // On the heap so that the screeners' pointer to it survives a move of the peer; made before
  // and destroyed after the streams that use it.
  std::unique_ptr<DataStreamBudget> dataStreamBudget_;
  std::unordered_map<uint16_t, PeerDataStream> dataStreams_;
  commons::drop_counter droppedStreams_;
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
