// The channel lookup client: finds the channel on the lookup servers (VOCS) and turns every
// answer or timeout into one lookup event (signal::VocsEventData) on the Context's vocs_event.
//
// Create-channel mode (the VOS controller's client) creates or finds the channel at join and
// gets channel id, user id and the media servers with their login tickets; find-VOS mode (the
// last-mile test's client) only fetches media-server addresses. Requests go over one UDP endpoint
// to up to three servers at once, chosen by the VocsSelector; every 1000 ms the client checks
// for requests older than 2000 ms and asks the next servers until one answers well. In lookup
// mode 2, without port allocator or proxy, it also opens a TCP link to the first chosen server
// and repeats the request over it once connected.
//
// Who may answer: a UDP answer counts only when it comes from a server whose request is in
// flight, and a TCP answer only on the live link, so that a forged datagram can neither
// redirect the call to other media servers nor refuse the join. Anything else is dropped and
// counted, with one line per burst: any host may send to the lookup socket.
//
// Threads and re-entry: everything runs on "RtcEngineThread". The lookup event is emitted
// synchronously; its listeners must not destroy the client. The timer and the TCP link may be
// ended from inside their own callbacks (the job-done tick; a good answer over the link itself):
// an ended one is closed at once and freed on a later turn of the loop, never while it runs.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "call_engine/call_signals.h"
#include "call_engine/cmd_join_channel.h"
#include "call_engine/vocs_call_context.h"
#include "call_engine/vocs_client_interface.h"
#include "call_engine/vocs_protocol.h"
#include "call_engine/vocs_selector.h"
#include "common/drop_counter.h"
#include "common/ip.h"
#include "common/sigslot.h"
#include "common/tcp_client.h"

namespace tavro {
namespace commons {
class udp_server_base;
class timer_base;
class dns_parser;
class unpacker;
}  // namespace commons

namespace rtc {

class VocsClient : public IVocsClient,
                   public sigslot::has_slots<sigslot::thread::st>,
                   public commons::tcp_client_listener {
 public:
  using Context = IVocsClient::Context;

  struct ChannelInfo {
    std::string key;  // the channel key: a secret, never logged
    std::string channelName;
    std::string info;
    uint32_t uid = 0;  // 0 until known
  };

  // Result codes of the lookup event.
  enum EventCode : uint32_t {
    kEventOk = 0,
    kEventRefused = 101,       // answer code 5, or 11 (create)
    kEventCode7 = 102,         // answer code 7
    kEventNoVos = 103,         // code 0 without media servers
    kEventTimeout = 104,       // no answer within 2000 ms
    kEventOtherError = 105,    // any other non-zero code
    kEventKeyRejected = 109,   // create-channel code 10 or 13
    kEventKeyExpired = 110,    // create-channel code 9 or 12
  };

  static constexpr uint64_t kTimerMs = 1000;
  static constexpr int kRequestTimeoutMs = 2000;
  static constexpr uint16_t kFindVosPort = 5888;
  static constexpr uint32_t kNoId = 0xFFFFFFFF;  // cid and uid of find-VOS events
  static constexpr int kDnsNames = 5;

  // The lookup service's DNS name number n (1 to 5). Placeholders under ".invalid" that
  // resolve nowhere: every real set-up configures "rtc.vocs_list".
  static std::string dnsName(int n);
  // The event code of an answer's code.
  static uint32_t resultCode(uint32_t serverCode, bool createChannel);

  // Context.vocs_event must not be null.
  VocsClient(IVocsCallContext& call, Context&& context);
  ~VocsClient() override;
  VocsClient(const VocsClient&) = delete;
  VocsClient& operator=(const VocsClient&) = delete;

  // ---- Slots (their results stay inside; they are returned for the caller's log and tests) ----
  int onJoinChannel(const protocol::CmdJoinChannel& cmd);
  int onRefreshVosList();
  int onFindVos();
  void onNetworkChanged(bool changed, int previousType, int newType);
  // Handler of the "rtc.renew_channel_key" trigger.
  void onRenewDynamicKey(const std::string& key);

  // ---- IVocsClient ----
  void updateWanIp(const std::string& ip, WAN_IP_TYPE type) override;
  bool isRefreshNeeded() const override;
  int rejoinChannelForMultiIp() override;
  void onDns6Responsed() override;

  // ---- TCP link listener ----
  void on_connect(commons::tcp_client_base* client, bool connected) override;
  void on_packet(commons::tcp_client_base* client, commons::unpacker& u, uint16_t server_type,
                 uint16_t uri) override;
  void on_ping_cycle(commons::tcp_client_base* client) override;
  void on_socket_error(commons::tcp_client_base* client) override;

  // ---- State, for the owner's logs and for tests ----
  const VocsSelector& selector() const { return m_selector; }
  const ChannelInfo& channelInfo() const { return m_channelInfo; }
  bool busy() const { return m_busy; }
  bool createMode() const { return m_createMode; }
  int successCount() const { return m_successCount; }
  bool hasTimer() const { return m_timer != nullptr; }
  bool hasTcpLink() const { return m_tcpClient != nullptr; }
  bool udpBound() const;
  const std::set<std::string>& allWanIps() const { return m_allWanIps; }
  uint64_t strangerDrops() const { return m_strangers.total(); }
  uint64_t unknownUriDrops() const { return m_unknownUris.total(); }

 private:
  using Handler = std::function<void(commons::unpacker&, const commons::ip::sockaddr_t*, bool)>;

  int selectAndOpenChannels(bool create);
  int findVos();
  int createChannel();
  int selectServer(commons::ip::sockaddr_t& out, bool ipv4);
  int findVos_ipv4(const commons::ip::sockaddr_t* address);
  int findVos_ipv6(const commons::ip::sockaddr_t* address);
  int createChannel_ipv4(const commons::ip::sockaddr_t* address);
  int createChannel_ipv6(const commons::ip::sockaddr_t* address);
  int sendCreateChannel(const commons::ip::sockaddr_t* address, bool withAddresses, const char* tag);
  int findVosTcp();
  int createChannelTcp();
  void onTimer(bool create);
  void onPacket(commons::udp_server_base* server, const commons::ip::sockaddr_t& from, commons::unpacker& u,
                uint16_t server_type, uint16_t uri);
  void dispatch(commons::unpacker& u, const commons::ip::sockaddr_t* from, uint16_t uri, bool udp);

  void onGetVosRes_v1(protocol::PGetVos_Res_v1& res, const commons::ip::sockaddr_t* from, bool udp);
  void onGetVosRes(protocol::PGetVos_Res& res, const commons::ip::sockaddr_t* from, bool udp);
  void onCreateChannelRes_v5(protocol::PCreateChannelAndGetAddrs_Res_v5& res, const commons::ip::sockaddr_t* from,
                             bool udp);
  void onCreateChannelRes(protocol::PCreateChannelAndGetAddrs_Res& res, protocol::vos_address_list& list,
                          const commons::ip::sockaddr_t* from, bool udp);

  void initializeVocsList();
  bool loadVocsFromConfig();
  void onParsedDns(int error, const std::vector<std::string>& addresses);
  bool loadVosFromConfig(protocol::vos_address_list& list, uint16_t port);
  static void loadVosAddressList(protocol::vos_address_list& list,
                                 const std::vector<commons::address_info_v2>& addresses);
  std::string generateWanIps() const;

  bool ensureTimer(bool create);
  // Ends the timer or the TCP link: closed now, freed on a later loop turn.
  void endTimer();
  void endTcpLink();
  void reapRetired();
  // ms since the call's join start, for the logs.
  int elapsedSinceJoin() const;
  void emit(const signal::VocsEventData& event);

  IVocsCallContext& m_call;
  Context m_vocsContext;
  VocsSelector m_selector;
  std::unordered_map<uint16_t, Handler> m_handlers;
  std::unique_ptr<commons::udp_server_base> m_udpServer;
  std::unique_ptr<commons::tcp_client_base> m_tcpClient;
  std::unique_ptr<commons::timer_base> m_timer;
  std::unique_ptr<commons::dns_parser> m_dnsParser;
  std::set<std::string> m_vocsWanIps;
  std::set<std::string> m_vosWanIps;
  std::set<std::string> m_allWanIps;
  ChannelInfo m_channelInfo;
  int m_successCount = 0;
  uint64_t m_startTime = 0;
  bool m_busy = false;
  bool m_createMode = true;
  bool m_multiIpAcked = false;
  // A request of this lookup listed the public addresses (request detail 5).
  bool m_wanIpsSent = false;
  // Datagrams from a host no request is pending at, and frames of a uri the client does not
  // know: any host may send to the lookup socket, so each is counted with one line per burst.
  commons::drop_counter m_strangers;
  commons::drop_counter m_unknownUris;

  // Ended timers and links wait here for the reaper, a one-shot timer of the engine.
  std::vector<std::unique_ptr<commons::tcp_client_base>> m_retiredLinks;
  std::vector<std::unique_ptr<commons::timer_base>> m_retiredTimers;
  std::unique_ptr<commons::timer_base> m_reaper;
};

// The maker the VOS controller's maker entry uses.
std::unique_ptr<IVocsClient> makeVocsClient(IVocsCallContext& call, IVocsClient::Context&& context);

}  // namespace rtc
}  // namespace tavro
