// The VOS controller's neighbours as it sees them: a media-server link (VosClient implements the
// operations listed here), the server selector (VosSelector) and the controller's view of its
// call. The controller makes the links, the selector and the lookup client through the engine's
// maker table (main/rtc_object_makers.h); tests put doubles there or hand the controller a call
// of their own. Everything runs on "RtcEngineThread".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "call_engine/call_signals.h"
#include "call_engine/rtc_packet.h"
#include "call_engine/vocs_client_interface.h"
#include "call_engine/vocs_protocol.h"
#include "call_engine/vos_protocol.h"
#include "common/ip.h"
#include "common/sigslot.h"

namespace tavro {
namespace commons {
class packet;
class timer_base;
namespace cjson {
class JsonWrapper;
}  // namespace cjson
}  // namespace commons

namespace rtc {

class VosClient;

// One UDP link to one media server.
class IVosLink {
 public:
  virtual ~IVosLink() = default;

  virtual int linkId() const = 0;
  // The link named by the VosEventData it raises on the call's signal 3.
  virtual const VosClient* eventSource() const = 0;
  virtual bool joined() const = 0;
  virtual const commons::ip::sockaddr_t& serverAddress() const = 0;
  // Steady-clock ms of the last datagram received; 0 before any.
  virtual uint64_t lastRxTs() const = 0;
  // 0 when unknown.
  virtual uint16_t rtt() const = 0;
  // The call subscribes to at least one stream.
  virtual bool isActive() const = 0;

  // -5 when logged in; otherwise stores server, ticket and attempt budget and tries once.
  virtual int join(const commons::ip::sockaddr_t& server, const std::string& ticket, int attempts) = 0;
  // A further attempt on the same server: 0, -2 no ticket, -11 no attempts left, -13 bind
  // failed, -99/-105/-14 send failures.
  virtual int join(int attempts) = 0;
  // Stops the login timer and closes the socket.
  virtual void quit() = 0;
  // Handles at once what the link's socket already holds (see VosClient::readPending).
  virtual void readPending() {}
  // -3 unless logged in.
  virtual int sendQuitReq() = 0;

  virtual int sendAudioPacket(audio_packet_t& p) = 0;
  virtual int sendVideoPacket(video_packet_t& p) = 0;
  virtual int sendVideoRexferReq4(uint32_t uid, uint32_t reqTs, int count, const uint16_t* seqs, uint8_t stream) = 0;
  virtual int sendAudioRexferReq3(uint32_t uid, uint32_t reqTs, int count, const uint16_t* seqs) = 0;
  virtual int sendStreamMessage(data_stream_packet_t& p) = 0;
  virtual int sendStreamMessageNak(protocol::PStreamMessageNak& nak) = 0;
  virtual int sendStreamMessageSync(data_stream_sync_packet_t& p) = 0;
  virtual int sendBroadcast(broadcast_packet_t& p) = 0;
  virtual int sendBroadcast_compat(std::string&& frame) = 0;
  virtual int sendTavroRTCPPacket(const std::string& block) = 0;
  // Both -3 unless logged in. The user report wraps the packet's frame in a PUserReport.
  virtual int sendUserReport(const commons::packet& report) = 0;
  virtual int sendDownlinkReport(const protocol::PVideoDownlinkStat& stat) = 0;
  virtual int sendClientRoleChangeRequest() = 0;
};

// The media servers of a call and the choice among them (VosSelector).
class IVosSelector {
 public:
  virtual ~IVosSelector() = default;
  virtual void updateVosList(const protocol::vos_address_list& list) = 0;
  virtual bool select(commons::ip::sockaddr_t& out, std::string& ticketOut, bool ipv4) = 0;
  // 1 disables the server; 2, 3 and 4 return it to the candidates.
  virtual void reportFailure(const commons::ip::sockaddr_t& address, int reason) = 0;
  virtual void reportSuccess(const commons::ip::sockaddr_t& address) = 0;
  // The in-use server was selected (or last timed out) timeoutMs or more before now; touch
  // restarts its time.
  virtual bool timedout(const commons::ip::sockaddr_t& address, uint64_t now, uint64_t timeoutMs, bool touch) = 0;
  virtual bool isInuse(const commons::ip::sockaddr_t& address) const = 0;
  virtual bool getInuseAddresses(commons::cjson::JsonWrapper& out) const = 0;
  virtual void clearAll() = 0;
};

class IVosLinkOwner;

// What the controller uses of its call (the call context in the engine).
class IVosControllerCall {
 public:
  virtual ~IVosControllerCall() = default;

  virtual CallSignalCollection& signals() = 0;
  // The network monitor's "NAT64 prefix learnt" signal; null without a monitor.
  virtual sigslot::signal<sigslot::thread::st>* ipv6PrefixReady() = 0;
  virtual uint32_t cid() const = 0;
  virtual uint32_t uid() const = 0;
  virtual void setCid(uint32_t cid) = 0;
  virtual void setUid(uint32_t uid) = 0;
  virtual void setConnectionState(int state) = 0;
  virtual bool ipv6Only() const = 0;
  virtual int channelMode() const = 0;                       // "rtc.channel_mode"
  virtual void setActiveVosList(const std::string& text) = 0;  // "rtc.active_vos_list"
  // A repeating timer on "RtcEngineThread"; deleting it cancels it, also from its own callback.
  virtual std::unique_ptr<commons::timer_base> createTimer(std::function<void()>&& fn, uint64_t ms) = 0;
  // Steady-clock ms.
  virtual uint64_t nowMs() const = 0;

  // The call manager and the engine notification.
  virtual void onLinkStatusChanged(int linkId, int code) = 0;
  virtual void onJoinChannelSuccess(int linkId) = 0;
  virtual void onConnectionBanned() = 0;
  // The peer table's video figures; no effect and 0 while the call has no such table.
  virtual void updateVideoStats(const protocol::PRemoteVideoStat& stat) = 0;
  virtual uint32_t getVideoReceivedBytes(uint32_t uid) const = 0;

  // Makers; null when the object cannot be made.
  virtual std::unique_ptr<IVocsClient> makeVocsClient(IVocsClient::Context&& context) = 0;
  virtual std::unique_ptr<IVosSelector> makeVosSelector() = 0;
  virtual std::unique_ptr<IVosLink> makeVosLink(IVosLinkOwner& owner, int linkId) = 0;
};

}  // namespace rtc
}  // namespace tavro
