// The faces through which a call reaches the objects that later parts of the stack build: the
// media-engine bridge, the peer table, the media-server links, the peer-to-peer path, the packet
// caches, pacing, the reporter and the statistics. The call context and the call manager make
// them through the engine's maker table (main/rtc_object_makers.h); an empty maker means the
// object is absent and the call takes its "when present" paths.
//
// Every operation runs on "RtcEngineThread" unless its comment says otherwise.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "IChatEngine.h"
#include "call_engine/broadcast_protocol.h"
#include "call_engine/rtc_packet.h"

namespace tavro {
namespace rtc {

struct VideoNetOptions;
class IVosPeers;

namespace protocol {
struct PStreamMessageNak;
struct PRemoteVideoStat;
}  // namespace protocol

namespace che {
struct RemoteAudioStats;
struct LocalVideoStats;
struct RemoteVideoStats;
}  // namespace che

// Audio options of the media engine; a null codec name or -1 leaves the value unchanged.
struct AudioNetOptions {
  const char* codecName = nullptr;
  int dtx = -1;
  int framesPerPacket = -1;
  int interleavesPerPacket = -1;
  int minPlayoutDelay = -1;  // ms
  int maxPlayoutDelay = -1;
};

// What the media engine and the engine's API calls use of the call manager.
class ICallManager {
 public:
  virtual int sendStreamMessage(uint16_t streamId, uint32_t seq, std::string&& payload) = 0;
  // The filter the bridge runs on its media threads: the packet observer's, else the packet
  // encryption, else null. Shared: a thread inside the filter keeps it after the call manager
  // that handed it out is gone.
  virtual std::shared_ptr<IPacketObserverFilter> getPacketObserverFilter() = 0;
  virtual void onSendAudioPacket(audio_packet_t& p) = 0;
  virtual void onSendVideoPacket(video_packet_t& p) = 0;
  virtual void onSendVideoRtcpPacket(std::string&& rtcp, bool toVos) = 0;
  virtual ~ICallManager() = default;
};

// The call's peer table. Its four filter faces stand at priority 1 in the receive chains.
class IPeerManager : public AudioPacketFilter,
                     public VideoPacketFilter,
                     public BroadcastPacketFilter,
                     public DataStreamPacketFilter {
 public:
  virtual int getPeerCount() const = 0;
  virtual int getPeerExpectedVideoStreamType(unsigned uid, int& type) const = 0;
  virtual void setPeerQuit(unsigned uid, int reason) = 0;
  // 1 when the user is online, else 0.
  virtual int setPeerRemoteMuteAudioState(unsigned uid, bool muted) = 0;
  virtual int setPeerRemoteMuteVideoState(unsigned uid, bool muted) = 0;
  virtual void updatePeerState(unsigned uid, unsigned flags) = 0;
  virtual void updatePeerHeartbeat(unsigned uid) = 0;
  // Appends one state per online user; 1.
  virtual int getAllPeerStates(std::vector<protocol::PPeerState_v2>& out) const = 0;
  // uid -> subscribed stream type; true when it filled anything.
  virtual bool getAllPeerStreamSubscriptions(std::unordered_map<unsigned, unsigned>& out) const = 0;
  // Receive time of the last video packet handed to a peer; 0 before any.
  virtual uint64_t getLastVideoTick() const { return 0; }
  // The by-uid queries answer 1 with the value when the user is online, else 0 (value untouched).
  // getPeerDelay: the user's delay as the media server last reported it.
  virtual int getPeerDelay(unsigned, uint16_t&) const { return 0; }
  virtual bool isPeerOnline(unsigned) const { return false; }
  virtual int getPeerLastRxVideoSource(unsigned, bool&) const { return 0; }
  virtual int getPeerActualVideoStreamType(unsigned, int&) const { return 0; }
  // The table's face towards the media-server links; none for a table that has none.
  virtual IVosPeers* vosPeers() { return nullptr; }
  // A remote user's video statistics of one period, and the smoothed received-bytes figure kept
  // from them for the media-server downlink report; 0 for a user the table does not know.
  virtual void updateVideoStats(const protocol::PRemoteVideoStat&) {}
  virtual uint32_t getVideoReceivedBytes(unsigned) const { return 0; }
};

// Remembers mute and stream choices for peers not yet known; lives as long as the call context.
class IOfflinePeerStateManager {
 public:
  virtual ~IOfflinePeerStateManager() = default;
  // The call ended. The stored choices and states outlive calls (they live as long as the call
  // context), so the store keeps them.
  virtual void clear() = 0;
};

namespace protocol {
struct CmdWebAgentVideoStats;
struct CmdReportWexilCounters;
}  // namespace protocol

// The per-call reporter (real channels only). Event counters are indexed 0 to 121; other
// indices are ignored.
class ICallReporter {
 public:
  virtual void incEventCounter(int index, int delta) = 0;
  virtual void setEventCounter(int index, int value) = 0;
  virtual int sendWebAgentVideoStats(const protocol::CmdWebAgentVideoStats& stats) = 0;
  virtual int sendExternalWexilCounters(const protocol::CmdReportWexilCounters& counters) = 0;
  virtual int sendDeviceStatChange(const std::string& deviceId, const std::string& deviceName, int deviceType,
                                   int stateType) = 0;
  virtual int sendCameraInfo(const std::vector<media::IChatEngineObserver::_tagCameraInfo>& cameras) = 0;
  virtual ~ICallReporter() = default;
};

// The per-call statistics, from join to leave. Its destructor reports the call's last figures
// (onLeaveChannel) and must see the call it describes.
class ICallStat {
 public:
  virtual void cacheError(int code) = 0;
  // The media-engine bridge's trace statistics (che_trace_stats.h).
  virtual void updateAudioTraceStats(const che::RemoteAudioStats&) {}
  virtual void updateVideoTraceStats(const che::LocalVideoStats&, const che::RemoteVideoStats&) {}
  virtual ~ICallStat() = default;
  // A sent (incoming false) or received packet: its kind, bytes, the filter chain's result (not 0:
  // stopped) and the ms spent.
  virtual void onAudioPacket(bool incoming, const audio_packet_t& p, int result, uint64_t spentMs) = 0;
  virtual void onVideoPacket(bool incoming, const video_packet_t& p, int result, uint64_t spentMs) = 0;
  virtual uint64_t videoBytesSent() const = 0;
  // Broadcast bytes a media-server link received (incoming) or sent.
  virtual void addBroadcastBytes(bool incoming, uint32_t bytes) { (void)incoming; (void)bytes; }
};

// The bridge to the media engine. As filters it stands at priority 3 in the receive chains.
class MediaEngine : public AudioPacketFilter, public VideoPacketFilter {
 public:
  // In the bridge's slot order; a bridge without one of the defaulted operations answers -7
  // (-1 for the minimum playout).
  virtual void onRecvVideoRtcpPacket(unsigned uid, std::string& rtcp, bool fromVos) = 0;
  virtual int startVideoRenderer(unsigned) { return -7; }
  virtual int setAudioNetOptions(const AudioNetOptions& options) = 0;
  virtual int setVideoNetOptions(const VideoNetOptions& options) = 0;
  virtual int onRequestPeerKeyFrame(unsigned) { return -7; }
  virtual int getSendTargetBitrate(unsigned&) const { return -7; }
  virtual int requestSwitchVideoStream(unsigned, video_packet_t::VIDEO_STREAM_TYPE) { return -7; }
  // A user's minimum video playout delay; 0 on success.
  virtual int setVideoMinimumPlayout(unsigned, int) { return -1; }
  virtual int setActualSendBitrate(int, int) { return -7; }
  virtual void onApplicationModeChanged(bool mode) = 0;
  virtual int applyVideoProfile() = 0;
  virtual void notifyPeerNetworkType(unsigned uid, int type) = 0;
  virtual bool isVideoCapturing() const = 0;
  // Copies the media engine's current event record: 0, or -7 when the media engine is not loaded.
  virtual int getEngineEvents(media::ChatEngineEventData&) { return -7; }
};

// The media-server links.
class IVosController {
 public:
  virtual ~IVosController() = default;
  virtual int sendAudioPacket(audio_packet_t& p) = 0;
  virtual int sendVideoPacket(video_packet_t& p) = 0;
  virtual int sendVideoRtcpPacket(const std::string& rtcp) = 0;
  virtual int sendBroadcastPacket(broadcast_packet_t& p) = 0;
  virtual int sendBroadcastPacket_compat(std::string&& frame) = 0;
  virtual int sendStreamMessage(data_stream_packet_t& p) = 0;
  virtual int sendStreamMessageSync(data_stream_sync_packet_t& p) = 0;
  virtual int sendUserReport(const commons::packet& report) = 0;
  virtual int sendClientRoleChangeReq() = 0;
  virtual int setMaxVosLinkCount(int count) = 0;
  virtual int shutdownVosLink(int linkId) = 0;
  // A media server accepted the login on at least one link.
  virtual bool joined() const = 0;
  virtual int activeLinkCount() const = 0;
  // 0 = none measured.
  virtual uint16_t rtt() const = 0;
  // Every link handles at once what its socket already holds: the call is about to leave, and
  // media that reached this host before that must not stay unread in a read window.
  virtual void readPending() {}
  // Receive-side requests, sent on every link; a controller without them answers -1.
  virtual int sendStreamMessageNak(protocol::PStreamMessageNak&) { return -1; }
  virtual int sendVideoRexferRequest4(uint32_t, uint32_t, int, const uint16_t*, uint8_t) { return -1; }
  virtual int sendAudioRexferReq3(uint32_t, uint32_t, int, const uint16_t*) { return -1; }
};

// The peer-to-peer path: each send answers 0 when the packet went that way.
class IP2PController {
 public:
  virtual ~IP2PController() = default;
  virtual int sendAudioPacket(audio_packet_t& p) = 0;
  virtual int sendVideoPacket(video_packet_t& p) = 0;
  virtual int sendBroadcastPacket(broadcast_packet_t& p) = 0;
  virtual int sendStreamMessage(data_stream_packet_t& p) = 0;
  virtual int sendStreamMessageSync(data_stream_sync_packet_t& p) = 0;
  // A receiver's request for lost data-stream messages; a path without it answers -1 and the
  // request goes to the media-server links.
  virtual int sendStreamMessageNak(protocol::PStreamMessageNak&) { return -1; }
  virtual bool isChannelGood() const = 0;
  virtual uint16_t getPeerDelay() const = 0;
  virtual uint32_t sentDataSize() const = 0;
  virtual uint16_t rtt() const = 0;
};

namespace netob {

// An optional observer of the network that the call manager can carry: it sees the media packets
// at the edges of the chains (first on send, last on receive), the network-observation texts peers
// broadcast and the network type each peer announces. Nothing in this stack installs one.
class INetObserver : public AudioPacketFilter, public VideoPacketFilter {
 public:
  virtual void onNetObMessage(unsigned uid, const std::string& text) = 0;
  virtual void onPeerNetworkType(unsigned uid, int networkType) = 0;
  // The call statistics' periodic step: called at the end of every 2-second tick.
  virtual void onPeriodic() = 0;
};

}  // namespace netob

// An object the call keeps alive and ends (bitrate controller, SEI encoder).
class ICallObject {
 public:
  virtual ~ICallObject() = default;
};

// A running last-mile test as the call context keeps it: its two result values are saved when it
// ends.
class ILastMileTest {
 public:
  virtual ~ILastMileTest() = default;
  virtual int quality() const = 0;
  virtual int secondValue() const = 0;
};

}  // namespace rtc
}  // namespace tavro
