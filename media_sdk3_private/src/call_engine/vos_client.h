// One UDP link from the call to one media server (VOS): login with the lookup's ticket, login
// retries, keep-alive pings, loss detection, the subscription data set, client-role changes, and
// the media paths (received packets become records for the call manager; the call's records
// become wire packets). Every turn of the session is reported to the owner as a VosEventData on
// the call's VOS event signal; the owner decides what to do with failures.
//
// Who may talk to the link: only datagrams whose source is the server the link logs in to are
// dispatched. Anything else is dropped, counted and logged once per burst at debug level, so a
// stray or forged datagram can neither inject media nor end the session nor flood the log.
//
// The server's requests for the client's own media (uris 26, 107 and 120) are answered from the
// call's sent-packet caches: audio and data-stream messages at once, video through a paced
// sender whose budget follows the link's own estimated video send rate. The paced service runs
// only on a broadcast-style link (set up after each join success and on the call's
// communication-mode signal); a video request while it is off is ignored. Pending video answers
// hold at most four seconds of the estimated rate.
//
// Threads and re-entry: everything runs on "RtcEngineThread" (socket callbacks, timers, the
// owner's calls). The VOS event is emitted synchronously; its listeners must not destroy the
// link. Timers may be stopped from inside their own callback (the engine's timers allow it).
#pragma once

#include <cstdint>
#include <functional>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>

#include "call_engine/rtc_packet.h"
#include "call_engine/vos_link_context.h"
#include "call_engine/vos_protocol.h"
#include "call_engine/vos_qos.h"
#include "common/drop_counter.h"
#include "common/ip.h"
#include "common/sigslot.h"
#include "paced_sender/paced_sender.h"

namespace tavro {
namespace commons {
class udp_server_base;
class timer_base;
class unpacker;
}  // namespace commons

namespace rtc {

class VosClient : public sigslot::has_slots<sigslot::thread::st>, public pacing::PacedSender::Callback {
 public:
  // Event codes of VosEventData.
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
  // Return codes.
  enum : int {
    kErrInvalidTicket = -2,
    kErrNotJoined = -3,
    kErrNotAllowed = -5,  // also: already joined, for join()
    kErrNoAttempts = -11,
    kErrSwitchTooSoon = -12,
    kErrBind = -13,
    kErrNoLogin = -20,
  };
  static constexpr uint64_t kKeepAliveMs = 600;
  static constexpr uint64_t kLoginRetryMs = 200;
  static constexpr int kLoginRequests = 3;
  static constexpr uint64_t kSyncMs = 200;
  static constexpr uint64_t kRoleChangeMs = 1000;
  static constexpr int kRoleChangeRepeats = 5;
  static constexpr int32_t kLostAfterMs = 4000;
  static constexpr uint64_t kPingEveryMs = 2000;
  static constexpr int32_t kSilentPingMs = 1000;
  static constexpr uint64_t kSwitchGapMs = 2000;
  static constexpr int kSocketBuffer = 1048576;
  // The link reads its socket at most once per window while media flows (each wake-up costs more
  // than the datagrams it reads); every datagram keeps its kernel arrival time. Audio packets go
  // on with a hand-on time of their arrival plus the window and a margin for the read itself.
  // The long window is taken only when the receive buffer the kernel grants holds a long window
  // and a read kLateReadMs late of what one sender may send at most (kSenderBoundBytesPerSecond);
  // else the short one. A flooding member beside a talker on a loaded machine filled some
  // 540 kB of a long window's buffer: a smaller one would have dropped the talker's media. The
  // longest window (the 1 MiB asked for, where the kernel allows it, grants 2 MiB) only where
  // the host uses only each user's own media: a frame read later than a channel's 200 ms video
  // delay less the decode thread's pause would reach a mixed recording's composer after its
  // render time.
  static constexpr uint32_t kReceiveBatchMs = 40;
  static constexpr uint32_t kLongReceiveBatchMs = 100;
  static constexpr uint32_t kLongestReceiveBatchMs = 200;
  static constexpr uint32_t kLateReadMs = 200;
  // 1,000 datagrams a second of a full Ethernet frame each, twice over for the kernel's charge.
  static constexpr int64_t kSenderBoundBytesPerSecond = 2 * 1000 * 1500;
  static constexpr int64_t kLongWindowBufferBytes =
      kSenderBoundBytesPerSecond * (kLongReceiveBatchMs + kLateReadMs) / 1000;
  static constexpr int64_t kLongestWindowBufferBytes =
      kSenderBoundBytesPerSecond * (kLongestReceiveBatchMs + kLateReadMs) / 1000;
  static constexpr int64_t kHandOnMarginUs = 20000;
  // The read window for a receive buffer of `granted` bytes (as the kernel reports it), and
  // whether the host uses only each user's own media.
  static uint32_t receiveWindowFor(int granted, bool perUserMediaOnly);
  uint32_t receiveWindowMs() const { return m_receiveBatchMs; }
  static constexpr int kVideoWireOverhead = 48;
  static constexpr int kBroadcastWireOverhead = 28;
  // Retransmission service.
  static constexpr uint64_t kRexferTickMs = 20;
  static constexpr uint64_t kRateWindowMs = 1000;
  static constexpr double kStartSendRateBps = 500000;
  static constexpr double kPaceShare = 0.65;       // of the estimated rate, for paced answers
  static constexpr double kRateNewWeight = 0.15;   // of the newest one-second sample
  static constexpr double kPendingSeconds = 4;     // pending answers hold at most this much rate
  static constexpr int kVideoRexferOverhead = 56;
  static constexpr int kAudioRexferOverhead = 40;
  static constexpr size_t kMaxOldestMarkSeqs = 63;  // a longer request does not move the mark

  VosClient(IVosCallContext& call, IVosLinkOwner& owner, int linkIndex);
  ~VosClient() override;
  VosClient(const VosClient&) = delete;
  VosClient& operator=(const VosClient&) = delete;

  // ---- Session ----
  int join(const commons::ip::sockaddr_t& server, const std::string& ticket, int attempts);
  int join(int attempts);
  int sendLoginRequest();
  int leave(int reason);
  int sendQuitReq();
  void quit();
  // Handles what the socket already holds, also inside a read window: called as the call leaves,
  // so that media that reached this host before the leave still goes on. Joined links only.
  void readPending();
  void onLeaveChannel();
  bool isActive() const;
  int sendClientRoleChangeRequest();
  int getBitrateLimitation() const;
  static std::string formatSubscribedStreams(uint32_t bits);
  void syncDataset();
  int ping1();

  // ---- Media out ----
  int sendAudioPacket(audio_packet_t& p);
  int sendVideoPacket(video_packet_t& p);
  int sendStreamMessage(data_stream_packet_t& p);
  int sendStreamMessageSync(data_stream_sync_packet_t& p);
  int sendStreamMessageNak(protocol::PStreamMessageNak& nak);
  int sendBroadcast(broadcast_packet_t& p);
  int sendBroadcast_compat(std::string&& text);
  int sendTavroRTCPPacket(const std::string& block);
  int sendUserReport(const commons::packet& report);
  int sendDownlinkReport(const protocol::PVideoDownlinkStat& stat);
  int sendAudioResendReq(uint32_t uid, std::set<uint16_t>&& seqs);
  int sendAudioRexferReq3(uint32_t uid, uint32_t reqTs, int count, const uint16_t* seqs);
  int sendVideoRexferReq4(uint32_t uid, uint32_t reqTs, int count, const uint16_t* seqs, uint8_t stream);

  // ---- Stream control ----
  int switchVideoStream(uint32_t uid, int stream, bool force);
  void checkVideoStream(uint32_t uid, int received);
  void onSwitchVideoStream(uint32_t uid, int stream);
  int requestLiveVideoStream(uint32_t uid, int stream);
  void resyncSubscribedStreams();
  void updateSubscribedStreams();

  // ---- Retransmission service ----
  // Monotonic ms for the rate estimate and the pacer; tests may set their own before set-up.
  using Clock = std::function<int64_t()>;
  void setRexferClock(Clock clock) { m_rexferClock = std::move(clock); }
  void initializeVideoResender(bool on);
  void paceRexferTick(uint64_t now);
  // The pacing step; runs every 20 ms while answers wait or the budget is owed, otherwise once
  // per rate window.
  void onRexfer();
  bool TimeToSendPacket(uint32_t ssrc, uint32_t sequenceNumber, int64_t captureTime) override;
  bool DropRexferPacket(uint32_t sequenceNumber) override;
  bool hasPacer() const { return m_pacer != nullptr; }
  const pacing::PacedSender* pacer() const { return m_pacer.get(); }
  size_t pendingCount() const { return m_pendingPackets.size(); }
  uint32_t pendingSize() const { return m_pendingSize; }
  double sendRateBps() const { return m_sendRateBps; }
  uint64_t rexferBytes() const { return m_rexferBytes; }

  // ---- Receive (socket callback) ----
  void onPacket(commons::udp_server_base* server, const commons::ip::sockaddr_t& from, commons::unpacker& u,
                uint16_t serverType, uint16_t uri);

  // ---- State ----
  int linkIndex() const { return m_linkIndex; }
  bool joined() const { return m_joined; }
  uint32_t joinCount() const { return m_joinCount; }
  int joinAttempts() const { return m_joinAttempts; }
  const commons::ip::sockaddr_t& serverAddress() const { return m_serverAddress; }
  const VosQos& qos() const { return m_qos; }
  VosQos& qos() { return m_qos; }
  bool hasKeepAliveTimer() const { return m_keepAliveTimer != nullptr; }
  bool hasLoginTimer() const { return m_loginTimer != nullptr; }
  bool hasRoleChangeTimer() const { return m_roleChangeTimer != nullptr; }
  bool udpBound() const;
  commons::ip::sockaddr_t localAddress() const;
  uint64_t videoBytesSent() const { return m_videoBytesSent; }
  // Steady-clock ms of the last datagram from the server; 0 before any.
  uint64_t lastRxTs() const { return m_lastRxTs; }
  uint64_t strangerDrops() const { return m_strangers.total(); }
  uint64_t unknownUriDrops() const { return m_unknownUris.total(); }
  uint64_t unsubscribedVideoDrops() const { return m_unsubscribedVideo.total(); }
  uint64_t unservedAudioRexfers() const { return m_unservedAudioRexfers.total(); }
  uint64_t refusedStreamMessageDrops() const { return m_refusedStreamMessages.total(); }
  uint64_t anonymousBroadcastDrops() const { return m_anonymousBroadcasts.total(); }
  uint64_t unreadableAudioRexferDrops() const { return m_unreadableAudioRexfers.total(); }

 private:
  using Handler = std::function<void(commons::unpacker&, const commons::ip::sockaddr_t*, bool)>;
  template <typename P>
  void bindHandler(void (VosClient::*method)(P&));
  template <typename P>
  void bindQos(void (VosQos::*method)(const P&));

  bool isBroadcastStyle() const;
  bool fromServer(const commons::ip::sockaddr_t& from) const;
  int send(const commons::packet& p);
  int send(const commons::packet& p, size_t& sent);
  void emitVosEvent(uint32_t code, uint32_t value);
  std::unique_ptr<commons::timer_base> makeTimer(void (VosClient::*tick)(), uint64_t ms);
  int64_t recvTs() const;
  // Hand-on time (rtc_packet.h) of the records of the datagram being handled.
  int64_t handOnUs() const;

  // Session handlers.
  void onLoggedIn(protocol::PLoginVosRes_v3& res);
  void onJoinSuccess();
  void onJoinFailed(uint32_t code);
  void onJoinRetry();
  void onLoginTimer();
  void onTimer();
  int ping1(uint64_t now);
  int ping2(uint64_t ts);
  int usersStreamInfoReq();
  void onPong(protocol::PPong1_v5& pong);
  void onSyncTimer();
  void onRoleChangeTimer();
  void onClientRoleChangeRes(protocol::PClientRoleChangeRes& res);
  void onUserNotificationRes(protocol::PUserNotificationRes& res);
  void onUsersStreamInfoRes(protocol::PUsersStreamInfoRes& res);
  void onTestCommand(protocol::PTestCommand& cmd);
  void onVideoBitrateRes(protocol::PVideoBitrateRes&) {}
  void onVideoStreamSubscription(protocol::PStreamSubscriptionRes&) {}

  // Retransmission service handlers.
  void onAudioRexferReq(protocol::PAudioRexferReq_v2& req);
  void onVideoRexferReq4(protocol::PVideoRexferReq4& req);
  void onDataStreamMessageNak(protocol::PStreamMessageNak& nak);
  int64_t rexferNow() const;
  void clearPending();
  // Sends a pending answer; true when it went out.
  bool sendPendingAnswer(const protocol::PVideoRexferRes4& res);

  // Media handlers. A datagram of uri 25, 103 or 108 is decoded straight into a record by
  // onPacket (no packet object); the packet handlers serve the uri table.
  void onAudioData(protocol::PAudioData_v2& p);
  void onVideoData3(protocol::PVideoData3& p);
  void onVideoRexferRes4(protocol::PVideoRexferRes4& p);
  void onAudioRecord(audio_packet_t& record, uint16_t seq);
  void onAudioDataRexfer(protocol::PAudioRexferRes_v2& p);
  void onAudioRexferRes3(protocol::PAudioRexferRes_v3& p);
  void onVideoRecord(video_packet_t& record);
  void onVideoRexferRecord(video_packet_t& record);
  // Video the data set asks for none of: dropped and counted. Each one re-runs the data-set
  // synchronisation (which sends at most every 200 ms); its line is said once per burst.
  void dropUnsubscribedVideo();
  // Counts a packet that only makes the data set synchronise again; the synchronisation runs
  // every time, its lines once per burst.
  void resyncOncePerBurst(commons::drop_counter& dropped, const char* what);
  // Counts one dropped packet; true when its line (one per burst) was said.
  bool countDrop(commons::drop_counter& dropped, const char* what);
  void resyncSubscribedStreams(bool sayIt);
  void onVideoDataHigh(protocol::PVideoDataHigh& p);
  void onVideoDataLow(protocol::PVideoDataLow& p);
  void onVideoDataMedium(protocol::PVideoDataMedium& p);
  void onDataStreamMessage(protocol::PStreamMessage& p);
  void onDataStreamMessageUnreliable(protocol::PStreamMessageUnreliable& p);
  void onDataStreamMessageRexferred(protocol::PStreamMessageRexferred& p);
  void onDataStreamMessageSync(protocol::PStreamMessageSync& p);
  void onBroadcast(protocol::PBroadcastPacket& p);
  void onBroadcast3(protocol::PBroadcastPacket3& p);
  void onTavroRTCPToClient(protocol::PTavroRTCPToClient& p);
  void onVideoSwitchStream(protocol::PVideoSwitchStreamReq& p);
  void onVideoStreamSwitchRes(protocol::PVideoStreamSwitchRes& p);

  IVosCallContext& m_context;
  IVosLinkOwner& m_controller;
  const int m_linkIndex;
  std::unordered_map<uint16_t, Handler> m_handlers;
  // Media records whose body runs past the datagram (each uri table entry counts its own).
  commons::drop_counter m_droppedRecords;
  // Datagrams from anyone but the server, and the server's datagrams of a uri the link does not
  // know: counted, one line per burst.
  commons::drop_counter m_strangers;
  commons::drop_counter m_unknownUris;
  commons::drop_counter m_unsubscribedVideo;
  commons::drop_counter m_unservedAudioRexfers;
  // What senders relay through the server that the client refuses: messages outside streams
  // 1 to 5 and broadcasts from uid 0.
  commons::drop_counter m_refusedStreamMessages;
  commons::drop_counter m_anonymousBroadcasts;
  // Retransmitted audio batches cut short by an item that is no audio frame.
  commons::drop_counter m_unreadableAudioRexfers;
  std::unique_ptr<commons::udp_server_base> m_udp;
  uint32_t m_receiveBatchMs = kReceiveBatchMs;  // chosen when the socket is bound
  VosQos m_qos;
  commons::ip::sockaddr_t m_serverAddress;
  std::string m_ticket;  // a secret: only its length is logged
  int m_joinAttempts = 0;
  uint64_t m_joinStartTs = 0;
  bool m_joined = false;
  bool m_awaitingPong = false;
  uint32_t m_joinCount = 0;
  // A login after the link was lost (or refused) makes the first users list that follows tell
  // the peer table who is still in the channel: users that left meanwhile sent their quit to
  // nobody. m_reloginTs is the receive time of the datagram that made that login.
  bool m_loggedInBefore = false;
  bool m_usersListDue = false;
  uint64_t m_reloginTs = 0;
  uint64_t m_lastRxTs = 0;
  int64_t m_lastRxUs = 0;  // the kernel's arrival time of the datagram being handled
  uint64_t m_lastPingTs = 0;
  uint16_t m_pingSeq = 0;
  std::unique_ptr<commons::timer_base> m_loginTimer;
  int m_loginRetries = 0;
  std::unique_ptr<commons::timer_base> m_keepAliveTimer;
  uint32_t m_serverSyncVersion = 0;
  uint64_t m_lastServerTs = 0;
  uint64_t m_lastPingEchoTs = 0;
  uint64_t m_lastSyncTs = 0;
  std::unique_ptr<commons::timer_base> m_syncTimer;
  std::unique_ptr<commons::timer_base> m_roleChangeTimer;
  uint16_t m_roleChangeSeq = 0;
  uint16_t m_roleChangeTries = 0;

  uint16_t m_lastAudioSeq = 0xFFFF;
  uint64_t m_lastSwitchTs = 0;
  uint16_t m_liveSwitchId = 0;
  uint64_t m_liveSwitchReqTs = 0;
  uint64_t m_liveSwitchResTs = 0;
  uint64_t m_videoBytesSent = 0;

  // Retransmission service. m_pendingPackets, m_pendingKeys and m_pendingSize describe the same
  // answers, in the order they were handed to the pacer.
  struct PendingAnswer {
    uint32_t key = 0;  // seq << 16 | stream type
    uint32_t bytes = 0;
    protocol::PVideoRexferRes4 res;
  };
  Clock m_rexferClock;
  std::unique_ptr<pacing::PacedSender> m_pacer;
  std::unique_ptr<commons::timer_base> m_rexferTimer;        // the 20 ms steps
  std::unique_ptr<commons::timer_base> m_rexferWindowTimer;  // lax: the rate window while idle
  bool m_rexferFast = false;  // m_rexferTimer runs at kRexferTickMs
  std::deque<PendingAnswer> m_pendingPackets;
  pacing::SeqSet m_pendingKeys;
  uint32_t m_pendingSize = 0;
  double m_sendRateBps = kStartSendRateBps;
  uint64_t m_rateTs = 0;
  uint64_t m_videoBytesSentAtRate = 0;
  uint64_t m_rexferBytes = 0;
  uint64_t m_rexferBytesAtRate = 0;
  // Video answers refused because the pending answers were full.
  commons::drop_counter m_refusedRexfers;
};

}  // namespace rtc
}  // namespace tavro
