// The signalling hub of one call or echo test.
//
// The call context makes a new CallManager for every start and destroys it when the call ends.
// It joins (raises the join signal, which starts the channel lookup) and leaves (announces the
// departure to the peers, raises the leave signal, records the session in the cache), watches the
// link status (connection-lost timer, interrupted and rejoined links, a 3000 ms housekeeping
// timer, a 1000 ms data-stream timer for the reliable streams' sync messages), and carries every media, broadcast and data-stream packet through ordered filter
// chains, choosing the peer-to-peer path first and the media-server links otherwise.
//
// Threads: everything runs on "RtcEngineThread", except the packet-observer filter, which the
// media-engine bridge obtains with getPacketObserverFilter() and runs on its media threads; that
// filter touches only its observer and its own counters. The filters are shared: the call
// manager lets go of them when it ends, and a media thread still inside one (a receive worker
// detached after its stop, a media thread of an engine that ends later) holds it until it has
// left it; the last holder destroys it.
//
// Timers may be deleted from their own callbacks (the commons timer allows it): the connection-
// lost timer deletes itself when it fires, and a link change inside the housekeeping timer's
// broadcast may delete that timer.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "IPacketObserver.h"
#include "call_engine/call_interfaces.h"
#include "common/drop_counter.h"
#include "common/sigslot.h"
#include "main/rtc_parameter.h"

namespace tavro {
namespace commons {
class packet;
class timer_base;
class unpacker;
}  // namespace commons

namespace rtc {

class CallContext;
class BroadcastHelper;
class PacketEncryption;
class PacketObserverChain;

namespace protocol {
struct CmdJoinChannel;
struct PStreamMessageNak;
}  // namespace protocol

class CallManager : public ICallManager, public sigslot::has_slots<sigslot::thread::st>, public ParameterHasSlots {
 public:
  enum : int { kMaxPeersForBroadcast = 20 };
  static constexpr int kQuitRepeats = 4;
  static constexpr int kQuitSleepMs = 80;
  static constexpr uint64_t kHousekeepingPeriodMs = 3000;
  static constexpr uint64_t kDataStreamPeriodMs = 1000;
  static constexpr uint64_t kBillingPeriodMs = 10000;
  static constexpr uint64_t kAudienceGraceMs = 10000;
  static constexpr uint64_t kQuickReportMs = 10000;
  static constexpr int kClientTypeQuiet = 3;
  // Link status of a peer-to-peer path that left.
  static constexpr int kStatusLeft = 11;

  template <typename F>
  struct FilterItem {
    F* filter;
    int priority;
  };
  template <typename F>
  using Chain = std::vector<FilterItem<F>>;

  // Wraps the application's packet observer; runs on the media threads.
  class PacketObserverFilter : public IPacketObserverFilter {
   public:
    explicit PacketObserverFilter(IPacketObserver* observer) : observer_(observer) {}
    int onFilterAudioPacket(audio_packet_t& p) override;
    int onFilterVideoPacket(video_packet_t& p) override;
    int onFilterPacket(rtc_packet_t& p, bool isAudio);
    // At a counter report (on "RtcEngineThread"): publishes the filter time per 50 packets of
    // each direction and adds the refusals to the call manager's own counts, then clears both.
    void reportStats(ICallReporter* reporter);

    // [outgoing, incoming][audio, video]
    std::atomic<uint64_t> passed[2][2] = {};
    std::atomic<uint64_t> dropped[2][2] = {};
    std::atomic<uint64_t> spentMs[2][2] = {};

   private:
    IPacketObserver* observer_;  // not owned
  };

  explicit CallManager(CallContext& context);
  ~CallManager() override;
  CallManager(const CallManager&) = delete;
  CallManager& operator=(const CallManager&) = delete;

  // Call control.
  int joinChannel(const protocol::CmdJoinChannel& cmd);
  int leaveChannel();
  int startEchoTest();
  int stopEchoTest();

  // Link status.
  void onJoinChannelSuccess(int linkId);
  void onLinkStatusChanged(int linkId, int status);
  int setMaxVosLinkCount(int count);
  int shutdownVosLink(int linkId);

  // ICallManager.
  int sendStreamMessage(uint16_t streamId, uint32_t seq, std::string&& payload) override;
  std::shared_ptr<IPacketObserverFilter> getPacketObserverFilter() override;
  void onSendAudioPacket(audio_packet_t& p) override;
  void onSendVideoPacket(video_packet_t& p) override;
  void onSendVideoRtcpPacket(std::string&& rtcp, bool toVos) override;

  // Receive paths.
  int onRecvAudioPacket(audio_packet_t& p);
  int onRecvVideoPacket(video_packet_t& p);
  void onRecvBroadcastPacket3(broadcast_packet_t& p);
  void onRecvBroadcastPacket(rtc_packet_t& p, bool flag);
  void onRecvStreamMessagePacket(data_stream_packet_t& p);
  void onRecvStreamMessageRexferredPacket(data_stream_rexferred_packet_t& p);

  // Broadcast sends.
  int sendBroadcastPacket(const commons::packet& packet, bool quit);
  int sendBroadcastPacket(std::string&& payload, bool quit, bool allowP2P);
  int sendBroadcastPacket(broadcast_packet_t& p, bool allowP2P);
  int sendBroadcastPacket_compat(std::string&& frame);
  int sendStreamMessageSync(uint16_t streamId, uint32_t syncSeq, uint32_t lastSeq, uint32_t unused);
  // Ends every data stream of the engine with an empty message numbered one past its last.
  void sendDataStreamsEnd();
  // Whether the per-second data-stream sync timer runs (it goes with the link).
  bool dataStreamTimerRunning() const { return dataStreamTimer_ != nullptr; }
  // Asks the senders for lost data-stream messages: peer-to-peer path first, else the links.
  int sendStreamMessageNak(protocol::PStreamMessageNak& nak);
  // -5 for an audience member in live broadcasting; otherwise the broadcast's result.
  int sendNetObMessage(std::string&& text);
  // Retransmission requests, forwarded to the media-server links (0 without them).
  int sendVideoRexferRequest4(unsigned uid, unsigned reqTs, int count, const unsigned short* seqs,
                              unsigned char streamType);
  int sendAudioRexferReq3(unsigned uid, unsigned reqTs, int count, const unsigned short* seqs);
  int sendClientRoleChangeReq();

  // The network-observer slot: the observer joins the send chains at priority 1 and the receive
  // chains at 4 and hears peers' network-observation texts and network types. Null empties it.
  void setNetworkObserver(std::unique_ptr<netob::INetObserver> observer);
  netob::INetObserver* networkObserver() const { return netObserver_.get(); }

  // Queries.
  ICallStat* getCallStat() { return callStat_.get(); }
  ICallReporter* reporter() { return reporter_.get(); }
  IVosController* vosController() { return vos_.get(); }
  // The sent-packet caches, for the media-server links' retransmission service; null when absent.
  AudioPacketFilter* audioPacketCache() { return audioCache_.get(); }
  VideoPacketFilter* videoPacketCache() { return videoCache_.get(); }
  DataStreamPacketFilter* dataStreamPacketCache() { return dataStreamCache_.get(); }
  uint16_t refreshRtt();
  int getActiveLinkCount() const;
  uint32_t getP2PSentDataSize() const;
  uint16_t getP2PPeerDelay() const;
  bool isVideoMuted() const;
  bool isQuickWexilReport();
  // Tests: statistics are gathered over several samples from now on, as after the first 10 s.
  void endQuickWexilReportForTesting() { quickReport_ = false; }
  bool rtcpCompatible() const { return rtcpCompatible_; }

  void checkCommunicationMode();
  void checkAndCacheSessionId();
  void broadcastSelfState();
  void sendVideoBillingReport();
  void setupChannels();
  void reinitialize();
  void setupFilters();
  void setupConnectionLostTimer();

 private:
  // Slots.
  void onEnableVideo(bool on);
  void onClientRoleChanged(int oldRole, int newRole);
  void onMuteAudio(bool mute);
  void onMuteVideo(bool mute);
  void onNetworkChanged(bool ipv6OnlyChanged, int oldType, int newType);
  void onConnectionLostTimer();
  void onTimer();
  void onDataStreamTimer();
  // Makes the data-stream send chain with the sent-message cache in it (first send only).
  void setupTxStreamFilter();

  // The profile and role let this client announce itself (state, mute, quit).
  bool mayAnnounce() const;
  bool isQuitMessage(broadcast_packet_t& p, commons::unpacker& u, uint32_t key);
  void doRecvBroadcastPacket(rtc_packet_t& p, bool flag, commons::unpacker& u, uint32_t key);
  // Checks the frame of a received broadcast; false (logged) when it is to be dropped.
  bool checkBroadcastFrame(const rtc_packet_t& p, uint32_t& key);
  void sendSilentAudioPacket(audio_packet_t& p);
  void onUnsupportedAudioCodec(uint8_t codec);
  void onUnsupportedVideoCodec(uint8_t codec);

  template <typename F, typename P>
  static int runChain(const Chain<F>& chain, P& p, int (F::*fn)(P&)) {
    for (const auto& item : chain) {
      int r = (item.filter->*fn)(p);
      if (r != 0) return r;
    }
    return 0;
  }
  template <typename F>
  static void sortChain(Chain<F>& chain) {
    std::stable_sort(chain.begin(), chain.end(),
                     [](const FilterItem<F>& a, const FilterItem<F>& b) { return a.priority < b.priority; });
  }

  CallContext& context_;
  std::unique_ptr<IVosController> vos_;
  std::unique_ptr<IP2PController> p2p_;
  std::unique_ptr<AudioPacketFilter> audioCache_;
  std::unique_ptr<VideoPacketFilter> videoCache_;
  std::unique_ptr<DataStreamPacketFilter> dataStreamCache_;
  std::unique_ptr<ICallReporter> reporter_;
  std::unique_ptr<ICallStat> callStat_;
  std::unique_ptr<commons::timer_base> connectionLostTimer_;
  std::unique_ptr<commons::timer_base> housekeepingTimer_;
  std::unique_ptr<commons::timer_base> dataStreamTimer_;
  Chain<AudioPacketFilter> audioRecvChain_;
  Chain<AudioPacketFilter> audioSendChain_;
  Chain<VideoPacketFilter> videoRecvChain_;
  Chain<VideoPacketFilter> videoSendChain_;
  Chain<BroadcastPacketFilter> broadcastRecvChain_;
  std::unique_ptr<Chain<DataStreamPacketFilter>> dataStreamRecvChain_;
  std::unique_ptr<Chain<DataStreamPacketFilter>> dataStreamSendChain_;
  std::unique_ptr<netob::INetObserver> netObserver_;
  std::shared_ptr<PacketObserverFilter> packetObserverFilter_;
  // The master key's encryption, kept also when it could not be set up (it then drops every
  // media packet); with an observer as well, both run through observerChain_.
  std::shared_ptr<PacketEncryption> encryption_;
  std::shared_ptr<PacketObserverChain> observerChain_;
  std::unique_ptr<BroadcastHelper> audioMuteHelper_;
  std::unique_ptr<BroadcastHelper> videoMuteHelper_;
  std::unique_ptr<ICallObject> bitrateController_;
  uint16_t broadcastSeq_ = 0;
  uint64_t lastBillingReport_ = 0;
  uint64_t audienceGraceEnd_ = 0;
  bool rtcpCompatible_ = false;
  bool quickReport_ = true;
  uint64_t joinSuccessTime_ = 0;
  // Received broadcast sub-packets dropped, each kind logged once per burst ("RtcEngineThread").
  commons::drop_counter shortFrames_;        // a frame length past the payload
  commons::drop_counter incompletePackets_;  // shorter than a frame header or than its body
};

// Repeats a header-only broadcast notice over the compatible path: at once, then every interval
// until its repeats are spent; then it ends itself by resetting the owner pointer that holds it.
class BroadcastHelper {
 public:
  BroadcastHelper(std::unique_ptr<BroadcastHelper>& owner, CallContext& context, int repeats, int interval,
                  const commons::packet& packet);
  ~BroadcastHelper();
  void onTimer();

 private:
  void send();

  std::unique_ptr<BroadcastHelper>& owner_;
  CallContext& context_;
  std::unique_ptr<commons::timer_base> timer_;
  int repeats_;
  uint16_t serverType_;
  uint16_t uri_;
};

}  // namespace rtc
}  // namespace tavro
