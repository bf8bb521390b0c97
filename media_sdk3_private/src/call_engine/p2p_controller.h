// The peer-to-peer path of a call: one UDP socket on which the client registers with the ICE
// servers of its channel, learns the other client, has a server broker a direct attempt, pings
// the other client directly and, while exactly one peer is connected within the delay limit,
// carries video, broadcasts and stream messages to it instead of the media server. Media from the
// peer enters the call under the controller's link index.
//
// Threads: everything (signals, socket input, the one-second timer, the call manager's calls)
// runs on "RtcEngineThread"; no locks. The call manager owns the controller and destroys it on
// that thread; destruction sends nothing.
//
// What a sender can make it hold: the ICE server list comes from the call's parameters and is
// bounded (kMaxIceServers entries, kMaxIceListBytes of text); peer records are kept only for uids
// a listed ICE server named or brokered, the merged peer list and each server's list are bounded
// (kMaxPeersPerList), and each brokered record keeps at most kMaxAddressesPerPeer addresses. A
// ping or pong makes a peer connected only when it comes from an address the ICE server brokered
// for that peer (a connected peer: from its connected address or one of those), so a third
// party that knows the resource, peer ids and uids cannot take its place. Pings over all records
// are bounded to kMaxPingsPerSecond, connected peers first. Media counts only from the connected
// peer's address with its uid, and everything else is dropped, counted and logged once per burst.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "call_engine/call_interfaces.h"
#include "call_engine/p2p_call_context.h"
#include "call_engine/p2p_protocol.h"
#include "call_engine/vos_protocol.h"
#include "common/drop_counter.h"
#include "common/ip.h"
#include "common/packer.h"
#include "common/sigslot.h"

namespace tavro {
namespace commons {
class udp_server_base;
class timer_base;
class unpacker;
}  // namespace commons

namespace rtc {

class P2PController : public IP2PController, public sigslot::has_slots<sigslot::thread::st> {
 public:
  static constexpr int kLinkId = 9;
  static constexpr uint16_t kDefaultRttThreshold = 20;
  static constexpr uint64_t kTimerMs = 1000;
  static constexpr uint64_t kIceTimeoutMs = 30000;
  static constexpr uint64_t kPeerTimeoutMs = 30000;
  static constexpr size_t kMaxDelaySamples = 4;
  // More entries than a real channel registers: a longer list is cut to this many.
  static constexpr size_t kMaxPeersPerList = 64;
  // A client announces its local and public addresses: a handful.
  static constexpr size_t kMaxAddressesPerPeer = 8;
  static constexpr size_t kMaxIceServers = 8;
  static constexpr size_t kMaxIceListBytes = 512;
  // Pings sent in any one second, over every record: what an ICE server's brokering can make
  // this socket send at addresses it picks.
  static constexpr uint32_t kMaxPingsPerSecond = 64;
  static constexpr int kStatusIceTimeout = 106;
  static constexpr int kStatusLeft = 11;
  static constexpr uint16_t kStunConnected = 20;
  static constexpr uint16_t kStunTimedOut = 21;
  static constexpr uint32_t kPathModeDelayLimited = 3;

  enum : int { kErrIpv6Only = -4, kErrBind = -13, kErrNotGood = -3, kErrNoAudio = -1 };

  struct IceConnection {
    commons::ip::sockaddr_t address;
    uint16_t seq = 0;
    bool joined = false;
    uint64_t lastPongTs = 0;
    std::vector<protocol::peer_id> peers;
    commons::address_info_v2 publicAddress;
  };

  struct PeerConnection : protocol::peer_info {
    enum : uint32_t { kConnecting = 1, kConnected = 2 };
    commons::ip::sockaddr_t connectedAddress;
    uint32_t state = kConnecting;
    uint64_t lastTick = 0;
    uint16_t delay = 0;
    std::string stunId;
    std::string connectedIp;
    std::deque<uint16_t> delays;
    // One sample (ms); keeps the last four, delay = the smallest kept.
    void UpdateDelay(uint16_t sample);
  };

  P2PController(IP2PCallContext& context, int linkId = kLinkId);
  ~P2PController() override;
  P2PController(const P2PController&) = delete;
  P2PController& operator=(const P2PController&) = delete;

  // 0 (also when already opened), kErrIpv6Only or kErrBind.
  int join();
  void leave();
  void onVocsEvent(const signal::VocsEventData& event);
  void onNetworkChanged(bool changed, int previous, int next);

  // IP2PController.
  int sendAudioPacket(audio_packet_t& p) override;
  int sendVideoPacket(video_packet_t& p) override;
  int sendBroadcastPacket(broadcast_packet_t& p) override;
  int sendStreamMessage(data_stream_packet_t& p) override;
  int sendStreamMessageSync(data_stream_sync_packet_t& p) override;
  int sendStreamMessageNak(protocol::PStreamMessageNak& nak) override;
  bool isChannelGood() const override;
  uint16_t getPeerDelay() const override;
  uint32_t sentDataSize() const override { return sentBytes_; }
  uint16_t rtt() const override { return 0; }

  // The timer's two steps, with the tick's monotonic ms (public for the tests of their timing).
  void checkIce(uint64_t now);
  void checkPeers(uint64_t now);

  // The socket's input; the datagram's frame from its service word on.
  void onPacket(const commons::ip::sockaddr_t& from, commons::unpacker& u, uint16_t uri);

  // State, for the call's statistics and the tests.
  bool opened() const { return opened_; }
  int linkId() const { return linkId_; }
  const std::string& resource() const { return resource_; }
  const std::string& peerId() const { return peerId_; }
  const std::vector<IceConnection>& iceConnections() const { return iceConnections_; }
  const std::vector<protocol::peer_id>& mergedPeers() const { return mergedPeers_; }
  const std::unordered_map<uint32_t, PeerConnection>& connected() const { return connected_; }
  const std::unordered_map<uint32_t, PeerConnection>& connecting() const { return connecting_; }
  const std::unordered_map<uint32_t, PeerConnection>& candidates() const { return candidates_; }
  uint16_t rttThreshold() const { return rttThreshold_; }
  uint32_t pathMode() const { return pathMode_; }
  uint32_t p2pOff() const { return p2pOff_; }
  bool timerRunning() const { return timer_ != nullptr; }
  commons::ip::sockaddr_t localAddress() const;
  // Datagrams dropped: damaged, from a sender that is no ICE server of the list, pings and pongs
  // from an address nobody brokered, or media from anything but the connected peer.
  uint64_t droppedDatagrams() const;
  // Pings left unsent because the second's budget was spent.
  uint64_t pingsNotSent() const { return pingDrops_.total(); }

  // The process-wide peer id ("peer-%llu"), made from the first caller's start time.
  static const std::string& processPeerId(uint64_t startMs);

 private:
  using Handler = std::function<void(commons::unpacker&, const commons::ip::sockaddr_t&)>;
  template <typename P>
  void bind(void (P2PController::*method)(P&, const commons::ip::sockaddr_t&));

  // ICE side.
  void onUpdateIceAddrs();
  void allocResourceAndPeerId();
  void joinIce();
  void pingIce();
  void quitIce();
  void onTimer();
  IceConnection* findIce(const commons::ip::sockaddr_t& from);
  // A mismatch is counted as a dropped datagram; its warning is said once per burst.
  bool checkResource(const std::string& resource, const std::string& peerId, uint32_t uid);
  void mergePeers();
  std::map<commons::address_info_v2, commons::address_info_v2> collectExternalAddresses() const;
  void onJoinIce(protocol::p_join_ice3_reply& p, const commons::ip::sockaddr_t& from);
  void onPongIce(protocol::p_pong_ice2& p, const commons::ip::sockaddr_t& from);
  void onQuitIce(protocol::p_quit_ice_reply& p, const commons::ip::sockaddr_t& from);
  void onPeerChangeAddr(protocol::p_peer_change_addr& p, const commons::ip::sockaddr_t& from);

  // Peer side.
  void connectPeers(const std::vector<protocol::peer_id>& peers);
  void connectPeer(const protocol::peer_id& peer, uint64_t now);
  void onStartStun(protocol::p_start_stun3& p, const commons::ip::sockaddr_t& from);
  void pingPeer(const PeerConnection& record);
  // False once this second's pings are spent; the ping is then not sent (and counted).
  bool takePing();
  bool isConnectedPeer(const commons::ip::sockaddr_t& from, uint32_t uid, uint16_t uri);
  // After a refused ping or pong: whether its uid is no peer at all and a warning is due.
  bool unknownPeer(uint32_t uid, commons::drop_counter& counter);
  void onPingPeer2(protocol::p_ping_peer2& p, const commons::ip::sockaddr_t& from);
  void onPongPeer2(protocol::p_pong_peer2& p, const commons::ip::sockaddr_t& from);
  // The peer's measured delay suits the path mode the ICE server chose.
  bool isPeerQualityGood(const PeerConnection& record) const;
  int checkChannelStatus();
  template <typename P>
  void sendToConnected(const P& p);

  // Media from the peer: only from a connected record's address, with its uid.
  bool fromConnectedPeer(const commons::ip::sockaddr_t& from, uint32_t uid, uint16_t uri);
  int64_t recvTs() const;
  void onAudioData(protocol::PAudioData_p2p& p, const commons::ip::sockaddr_t& from);
  void onVideoData(protocol::PVideoDataHigh& p, const commons::ip::sockaddr_t& from);
  void onVideoData3(commons::unpacker& u, const commons::ip::sockaddr_t& from);
  void onBroadcastMessage(protocol::PBroadcastPacket3& p, const commons::ip::sockaddr_t& from);
  void onStreamMessage(protocol::PStreamMessage& p, const commons::ip::sockaddr_t& from);
  // Counts the drop; true (after the debug line with the counts) when a line is due.
  bool dropped(commons::drop_counter& counter, const char* what, const commons::ip::sockaddr_t& from, uint16_t uri);

  IP2PCallContext& context_;
  std::string resource_;
  std::string peerId_;
  std::unordered_map<uint16_t, Handler> handlers_;
  std::unique_ptr<commons::udp_server_base> socket_;
  std::vector<commons::address_info_v2> localAddresses_;
  const int configuredLinkId_;
  int linkId_;
  bool opened_ = false;
  bool multiPeerSeen_ = false;
  uint64_t openTs_ = 0, joinIceTs_ = 0, startStunTs_ = 0, succStunTs_ = 0, dataBeginTs_ = 0;
  uint32_t pathMode_ = 0;
  uint32_t p2pOff_ = 0;
  uint16_t rttThreshold_ = kDefaultRttThreshold;
  uint16_t switchState_ = 0;
  std::vector<IceConnection> iceConnections_;
  std::string publicAddressText_;
  uint64_t lastRecvTs_ = 0;
  // Storage of the last video payload that the call chain left in its record, reused by the next
  // one so that the steady stream of video costs no allocation. Never over 64 KB.
  std::string videoPayloadStore_;
  std::unordered_map<uint32_t, PeerConnection> candidates_, connecting_, connected_, dead_;
  std::unique_ptr<commons::timer_base> timer_;
  std::vector<protocol::peer_id> mergedPeers_;
  uint32_t channelId_ = 0;
  bool lastVideoHigh_ = false;
  uint32_t sentBytes_ = 0;
  // Drop counters of the receive path, owned by "RtcEngineThread".
  commons::drop_counter damagedDrops_;
  commons::drop_counter strangerDrops_;
  commons::drop_counter mediaDrops_;
  commons::drop_counter unknownDrops_;
  commons::drop_counter peerDrops_;  // pings and pongs from an address nobody brokered
  commons::drop_counter unknownPingDrops_;  // pings of a uid that is no peer
  commons::drop_counter unknownPongDrops_;  // pongs of a uid that is no peer
  commons::drop_counter mismatchDrops_;     // another resource, peer id or uid than ours
  commons::drop_counter streamIdDrops_;     // stream messages on a number no engine uses
  // Join replies and pongs from an address that is no ICE server of the list: each its own
  // counter, so that each warning is said once per burst.
  commons::drop_counter strangerJoinDrops_;
  commons::drop_counter strangerPongDrops_;
  // Pings not sent because the second's budget was spent, and the budget's window.
  commons::drop_counter pingDrops_;
  uint64_t pingWindowStart_ = 0;
  uint32_t pingsInWindow_ = 0;
};

}  // namespace rtc
}  // namespace tavro
