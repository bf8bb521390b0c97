// The VOS controller: turns the channel lookup's answer into logged-in links to media servers
// (VOS), keeps them through failures, and carries the client's quality reports to every link.
//
// One controller per call, made by the call manager through the maker table and destroyed with
// the call. It owns the lookup client, the server selector and the links, all made through the
// maker table (vos_controller_interfaces.h). The link limit (1 at first) changes only through
// setMaxLinkCount and the channel mode; bad link quality never adds a link by itself.
//
// After a VOS event (call signal 3) or a login overdue by the join timer, the controller retries
// the same server, disables it and chooses the next, asks the lookup for a new list (signal 1),
// or stops on a ban. An event whose retry fails with an unexpected result (a bind that keeps
// failing, say) is handled again at most kMaxEventRepeats times; then the server is disabled,
// the quit request goes out and another server is chosen.
//
// Threads: "RtcEngineThread" only (signals, the join timer, the call manager's calls); no locks.
// A link's event is handled synchronously while the link emits it, so nothing here destroys a
// link while handling that link's event unless the link limit was lowered in between.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "call_engine/call_interfaces.h"
#include "call_engine/vos_controller_interfaces.h"
#include "call_engine/vos_link_context.h"
#include "common/sigslot.h"

namespace tavro {
namespace rtc {

class CallContext;

class VosController : public IVosController,
                      public IVosLinkOwner,
                      public sigslot::has_slots<sigslot::thread::st> {
 public:
  static constexpr uint64_t kJoinTimerMs = 500;
  static constexpr uint64_t kJoinTimeoutMs = 1500;
  static constexpr int kJoinAttempts = 2;
  static constexpr int kMaxEventRepeats = 3;
  static constexpr uint64_t kSilentLinkMs = 100;
  // Link status given to the call manager for a removed link.
  static constexpr int kStatusRemoved = 20;
  enum : int {
    kErrNoLink = -2,
    kErrNoServer = -11,
    kErrAlreadyJoined = -19,
  };
  // Codes of VosEventData (the same as VosClient::EventCode).
  enum EventCode : uint32_t {
    kEventJoined = 0,
    kEventLost = 106,
    kEventRefused = 107,
    kEventKeyExpired = 109,
    kEventRefused34 = 119,
    kEventBadTicket = 121,
    kEventVosRefused = 122,
    kEventBanned = 123,
  };
  // Network types of the network-change signal.
  enum : int { kNetworkMobileFirst = 3, kNetworkMobileLast = 5 };

  // The engine's controller of call: its signals, ids, parameters, call manager, peer table,
  // timers and the maker table.
  explicit VosController(CallContext& call);
  explicit VosController(std::unique_ptr<IVosControllerCall> call);
  ~VosController() override;
  VosController(const VosController&) = delete;
  VosController& operator=(const VosController&) = delete;

  // ---- Forwarders: every link in order; the last link's result (0 without links) ----
  int sendAudioPacket(audio_packet_t& p) override;
  int sendVideoPacket(video_packet_t& p) override;
  int sendStreamMessage(data_stream_packet_t& p) override;
  int sendStreamMessageSync(data_stream_sync_packet_t& p) override;
  int sendBroadcastPacket(broadcast_packet_t& p) override;
  int sendBroadcastPacket_compat(std::string&& frame) override;
  int sendUserReport(const commons::packet& report) override;
  int sendVideoRtcpPacket(const std::string& rtcp) override;
  int sendClientRoleChangeReq() override;

  // ---- Receive-side requests: every link; 0 when at least one logged-in link sent it, else the
  // last link's refusal, kErrNoLink without links ----
  int sendVideoRexferReq4(uint32_t uid, uint32_t reqTs, int count, const uint16_t* seqs, uint8_t stream);
  int sendAudioRexferReq3(uint32_t uid, uint32_t reqTs, int count, const uint16_t* seqs) override;
  int sendStreamMessageNak(protocol::PStreamMessageNak& nak) override;
  int sendVideoRexferRequest4(uint32_t uid, uint32_t reqTs, int count, const uint16_t* seqs,
                              uint8_t stream) override {
    return sendVideoRexferReq4(uid, reqTs, count, seqs, stream);
  }

  // ---- Queries ----
  bool joined() const override;
  // Smallest non-zero round-trip time among active links; 0 when none.
  uint16_t getRtt() const;
  int getActiveLinkCount() const;
  uint16_t rtt() const override { return getRtt(); }
  int activeLinkCount() const override { return getActiveLinkCount(); }
  size_t linkCount() const { return links_.size(); }
  int linkLimit() const { return linkLimit_; }
  bool hasJoinTimer() const { return joinTimer_ != nullptr; }
  // Null when no link has that id.
  IVosLink* link(int linkId) const;

  // ---- Link control ----
  int setMaxLinkCount(int n);
  // 0, or -2 with a warning when no link has that id.
  int shutdownLink(int linkId);
  int setMaxVosLinkCount(int n) override { return setMaxLinkCount(n); }
  int shutdownVosLink(int linkId) override { return shutdownLink(linkId); }
  void readPending() override;

  // ---- IVosLinkOwner ----
  void updateWanIp(const std::string& ip, IVocsClient::WAN_IP_TYPE type) override;
  bool isRefreshNeeded() const override;
  void onRejoinChannelForMultiIp() override;

  // ---- Slots ----
  void onVocsEvent(const signal::VocsEventData& e);
  void onVosEvent(const signal::VosEventData& e);
  void onAudioStat(const protocol::PAudioReport_v4& report, const signal::AudioReportData2& data);
  void onVideoStat(const protocol::PVideoStats& stats);
  void onListenerAudioStat(uint32_t uid, const protocol::simple_receive_stat_data& stat);
  void onListenerVideoStat(uint32_t uid, const protocol::simple_receive_stat_data& stat);
  void onNetworkChanged(bool ipv6OnlyChanged, int oldType, int newType);
  void onDns64Responsed();
  void onTimerJoinVos();

 private:
  using LinkList = std::list<std::unique_ptr<IVosLink>>;

  int joinVos(IVosLink* link, bool askLookupOnFailure);
  void handleVosEvent(IVosLink* link, uint32_t code, uint32_t detail);
  void onJoinVosSuccess(IVosLink* link);
  // Step 4.4 of a failed login: disable the server, quit, choose again (asking the lookup when
  // none is left).
  void abandonServer(IVosLink* link, const char* why);
  void reinitializeVoses();
  void onChannelModeChanged();
  int addVos();
  int allocLinkId() const;
  void shutdownVos(IVosLink* link);
  void shutdownAllVoses();
  bool checkVosConnection() const;
  void updateActiveVosList();
  void ensureJoinTimer();
  bool hasLink(const IVosLink* link) const;
  IVosLink* findLink(const VosClient* source) const;
  template <typename Report>
  void sendListenerReport(const char* tag, uint32_t uid, const protocol::simple_receive_stat_data& stat);
  template <typename Fn>
  int forEachLink(Fn&& fn);
  // Like forEachLink, but one link that sent is enough for 0.
  template <typename Fn>
  int forEachLinkAnySent(Fn&& fn);

  std::unique_ptr<IVosControllerCall> call_;
  std::unique_ptr<IVocsClient> vocs_;
  std::unique_ptr<IVosSelector> selector_;
  LinkList links_;
  std::unique_ptr<commons::timer_base> joinTimer_;
  int linkLimit_ = 1;
};

}  // namespace rtc
}  // namespace tavro
