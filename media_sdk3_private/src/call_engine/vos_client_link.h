// A media-server link as the VOS controller sees it (IVosLink), made of a VosClient. The maker
// of the controller's links builds one per link id over the call's IVosCallContext; the link's
// VOS events name the VosClient inside, which eventSource() returns.
#pragma once

#include <string>

#include "call_engine/vos_client.h"
#include "call_engine/vos_controller_interfaces.h"

namespace tavro {
namespace rtc {

// Adapts a VosClient to the IVosLink interface, so the controller can work through the interface
// while this object owns the client that does the work. Calls pass straight through with their
// arguments and return codes unchanged, so checks such as the one for a joined link belong in
// VosClient and not here. The class adds no state of its own beyond the client, which lives and
// dies with the link.
class VosClientLink : public IVosLink {
 public:
  // The call and the owner are passed on to the client by reference; this class keeps neither
  // itself.
  VosClientLink(IVosCallContext& call, IVosLinkOwner& owner, int linkId) : client_(call, owner, linkId) {}

  VosClient& client() { return client_; }

  int linkId() const override { return client_.linkIndex(); }
  // This is the address of the member itself, so it stays the same for the link's whole life and
  // dangles once the link is destroyed. Comparing it with the VosClient named in an event tells
  // which link raised the event.
  const VosClient* eventSource() const override { return &client_; }
  bool joined() const override { return client_.joined(); }
  const commons::ip::sockaddr_t& serverAddress() const override { return client_.serverAddress(); }
  uint64_t lastRxTs() const override { return client_.lastRxTs(); }
  uint16_t rtt() const override { return client_.qos().rtt(); }
  bool isActive() const override { return client_.isActive(); }
  int join(const commons::ip::sockaddr_t& server, const std::string& ticket, int attempts) override {
    return client_.join(server, ticket, attempts);
  }
  int join(int attempts) override { return client_.join(attempts); }
  void quit() override { client_.quit(); }
  void readPending() override { client_.readPending(); }
  int sendQuitReq() override { return client_.sendQuitReq(); }
  int sendAudioPacket(audio_packet_t& p) override { return client_.sendAudioPacket(p); }
  int sendVideoPacket(video_packet_t& p) override { return client_.sendVideoPacket(p); }
  int sendVideoRexferReq4(uint32_t uid, uint32_t reqTs, int count, const uint16_t* seqs, uint8_t stream) override {
    return client_.sendVideoRexferReq4(uid, reqTs, count, seqs, stream);
  }
  int sendAudioRexferReq3(uint32_t uid, uint32_t reqTs, int count, const uint16_t* seqs) override {
    return client_.sendAudioRexferReq3(uid, reqTs, count, seqs);
  }
  int sendStreamMessage(data_stream_packet_t& p) override { return client_.sendStreamMessage(p); }
  int sendStreamMessageNak(protocol::PStreamMessageNak& nak) override { return client_.sendStreamMessageNak(nak); }
  int sendStreamMessageSync(data_stream_sync_packet_t& p) override { return client_.sendStreamMessageSync(p); }
  int sendBroadcast(broadcast_packet_t& p) override { return client_.sendBroadcast(p); }
  // A named rvalue reference is an lvalue, so the second std::move is needed to hand the string on
  // without a copy.
  int sendBroadcast_compat(std::string&& frame) override { return client_.sendBroadcast_compat(std::move(frame)); }
  int sendTavroRTCPPacket(const std::string& block) override { return client_.sendTavroRTCPPacket(block); }
  int sendUserReport(const commons::packet& report) override { return client_.sendUserReport(report); }
  int sendDownlinkReport(const protocol::PVideoDownlinkStat& stat) override { return client_.sendDownlinkReport(stat); }
  int sendClientRoleChangeRequest() override { return client_.sendClientRoleChangeRequest(); }

 private:
  // Held by value: client() and eventSource() both refer to this one object.
  VosClient client_;
};

}  // namespace rtc
}  // namespace tavro
