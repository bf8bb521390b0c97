// The call's table of remote users. It decides when a user has joined (its first audio, video,
// broadcast or data-stream packet, or an entry of the media server's users-stream list) and when
// it is offline (quit broadcast: reason 0; not heard for "rtc.peer.offline_period" while the
// media link is up, or not in the media server's users list after a link logged in again and
// not heard since: reason 1; became audience: reason 2), raises the call's user events, keeps
// each user's Peer, and answers the other call objects' questions about peers. It is the first
// filter (priority 1) of the call manager's receive chains and the peer side of the media-server
// links (IVosPeers).
//
// The call context makes one per call over the engine-long OfflinePeerStateManager. Everything
// runs on "RtcEngineThread"; the 1000 ms timer starts with the first join success. The data
// streams' NAKs and broken-stream checks run on the context's 50 ms retransmission tick
// (rexfer_ticker.h), which the table takes from the join success on while a peer has a data
// stream, shared with the peers' video and audio retransmission trackers.
// Peers are stored by value in nodes that do not move, so the one-entry lookup cache stays valid
// until its peer is erased.
//
// The table holds at most kMaxPeers users: a packet that would admit one more is dropped, counted
// and logged once per burst, and the users already admitted go on.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <unordered_map>
#include <vector>

#include "call_engine/call_interfaces.h"
#include "call_engine/offline_peer_states.h"
#include "call_engine/peer.h"
#include "call_engine/peer_call_context.h"
#include "call_engine/rexfer_ticker.h"
#include "call_engine/vos_link_context.h"
#include "common/drop_counter.h"
#include "common/sigslot.h"

namespace tavro {
namespace commons {
class timer_base;
}  // namespace commons

namespace rtc {

class PeerManager : public IPeerManager,
                    public IVosPeers,
                    public RexferTickClient,
                    public sigslot::has_slots<sigslot::thread::st> {
 public:
  enum OfflineReason : int { kReasonQuit = 0, kReasonDropped = 1, kReasonAudience = 2 };
  static constexpr uint64_t kTimerMs = 1000;
  static constexpr uint64_t kFullSweepMs = 60000;
  // A departed user is not admitted again sooner than this.
  static constexpr uint64_t kRejoinGuardMs = 1000;
  // Above this many online and stored users together, stored ones leave the subscription list.
  static constexpr size_t kMaxListedUsers = 50;
  // Users that send media or messages into one channel: five times the size at which this table
  // already calls a channel large (kMaxListedUsers), and far above what the media engine mixes
  // (three voices) or the mixing layouts draw. A table this full is a sender naming made-up uids;
  // each user costs its screeners, trackers and the media engine's channel.
  static constexpr size_t kMaxPeers = 256;

  PeerManager(IPeerCallContext& context, OfflinePeerStateManager& offlinePeers);
  ~PeerManager() override;
  PeerManager(const PeerManager&) = delete;
  PeerManager& operator=(const PeerManager&) = delete;

  // Receive filters.
  int onFilterAudioPacket(audio_packet_t& p) override;
  int onFilterVideoPacket(video_packet_t& p) override;
  int onFilterBroadcastPacket(broadcast_packet_t& p) override;
  int onFilterDataStreamPacket(data_stream_packet_t& p) override;
  int onFilterDataStreamRexferredPacket(data_stream_rexferred_packet_t& p) override;

  // IPeerManager.
  int getPeerCount() const override { return static_cast<int>(peers_.size()); }
  int getPeerExpectedVideoStreamType(unsigned uid, int& type) const override;
  void setPeerQuit(unsigned uid, int reason) override;
  int setPeerRemoteMuteAudioState(unsigned uid, bool muted) override;
  int setPeerRemoteMuteVideoState(unsigned uid, bool muted) override;
  void updatePeerState(unsigned uid, unsigned flags) override;
  void updatePeerHeartbeat(unsigned uid) override;
  int getAllPeerStates(std::vector<protocol::PPeerState_v2>& out) const override;
  bool getAllPeerStreamSubscriptions(std::unordered_map<unsigned, unsigned>& out) const override;
  uint64_t getLastVideoTick() const override { return lastVideoTick_; }
  int getPeerDelay(unsigned uid, uint16_t& delay) const override;
  bool isPeerOnline(unsigned uid) const override;
  int getPeerLastRxVideoSource(unsigned uid, bool& on) const override;
  int getPeerActualVideoStreamType(unsigned uid, int& type) const override;

  IVosPeers* vosPeers() override { return this; }
  // IVosPeers.
  bool getAudioResendList(const audio_packet_t& p, uint16_t lastSeq, std::set<uint16_t>& out) override;
  int getPeerStreamSubscriptions(uint32_t uid, unsigned& bits) const override;
  void syncStreamMessage(const protocol::PStreamMessageSync& sync) override;
  void updateUsersStreamInfo(const protocol::PUsersStreamInfoRes& res, uint64_t serverTs, uint64_t pingTs) override;
  // Offline with reason 1 ("dropped"): every user the list does not name and whose last packet
  // came before loginMs.
  void dropUsersNotListed(const protocol::PUsersStreamInfoRes& res, uint64_t loginMs) override;
  void onVosRttUpdated(int rtt) override;
  int setPeerDelay(uint32_t uid, uint16_t delay) override;

  // The remaining by-uid queries: 1 with the value when the user is online, else 0.
  int getPeerLostRate(uint32_t uid, uint16_t& rate) const;
  int getPeerState(uint32_t uid, uint16_t& flags) const;
  int getPeerLocalMuteAudioState(uint32_t uid, bool& on) const;
  int getPeerLocalMuteVideoState(uint32_t uid, bool& on) const;
  int getPeerRemoteMuteAudioState(uint32_t uid, bool& on) const;
  int getPeerRemoteMuteVideoState(uint32_t uid, bool& on) const;
  int setPeerLocalMuteAudioState(uint32_t uid, bool on);
  int setPeerLocalMuteVideoState(uint32_t uid, bool on);
  uint8_t getRxLostRate() const;
  void updateVideoStats(const protocol::PRemoteVideoStat& stat) override;
  // A smoothed byte figure of the user's remote video statistics, (7 x previous + new) / 8,
  // for the media-server controller's downlink statistics report; 0 when the user is offline.
  uint32_t getVideoReceivedBytes(uint32_t uid) const override;

  // Local choices (parameter observers and signals).
  void onSwitchVideoStream(uint32_t uid, int type);
  void onMutePeerAudio(uint32_t uid, bool muted);
  void onMutePeerVideo(uint32_t uid, bool muted);
  void onOfflineStateChanged(PeerState::State state, uint32_t uid, bool on);
  void onClientRoleChanged(int oldRole, int newRole);
  void onMuteAllPeersVideo();

  // Timers.
  void startTimers();
  void onTimer();
  void onListenerStat(uint64_t now);
  // Every peer's data streams: NAKs due and broken streams.
  void onQuickTimer();
  // RexferTickClient: onQuickTimer; true while a peer has a data stream.
  bool onRexferTick() override;

  // For tests and the benchmark.
  Peer* findPeer(uint32_t uid) const;
  bool timersRunning() const { return timer_ != nullptr; }
  // Packets of new users dropped because the table was full.
  uint64_t refusedAdmissions() const { return refused_.total(); }

 private:
  // Makes the user's Peer and brings it online; null when the user came back too soon.
  Peer* admit(uint32_t uid);
  bool doSetPeerOnline(uint32_t uid, Peer& peer);
  void doSetPeerOffline(uint32_t uid, Peer& peer, int reason);
  void onPeerMuteAudio(uint32_t uid, bool on);
  void onPeerMuteVideo(uint32_t uid, bool on);
  void onPeerEnableVideo(uint32_t uid, bool on);
  void onPeerEnableLocalVideo(uint32_t uid, bool on);
  Peer* findTable(uint32_t uid);
  bool anyDataStream() const;
  // After a data-stream packet of peer: the tick watches its streams (once the timers started).
  void watchDataStreams(const Peer* peer);

  IPeerCallContext& context_;
  OfflinePeerStateManager& offlinePeers_;
  std::unique_ptr<commons::timer_base> timer_;
  std::unordered_map<uint32_t, Peer> peers_;
  mutable uint32_t cachedUid_ = 0;
  mutable Peer* cachedPeer_ = nullptr;
  uint64_t housekeepingMs_;
  uint64_t lastVideoTick_ = 0;
  commons::drop_counter refused_;
};

}  // namespace rtc
}  // namespace tavro
