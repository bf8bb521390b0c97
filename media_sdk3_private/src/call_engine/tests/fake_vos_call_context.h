// A thin call for the media-server link's tests: a real libevent engine and sockets, the call's
// values as plain fields, and recording fakes of the call manager, the peer manager and the VOS
// controller (what each received, in order).
#pragma once

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "call_engine/vos_link_context.h"
#include "common/event_engine.h"
#include "common/io_engine.h"

namespace tavro {
namespace rtc {
namespace testing {

// Surrounds a media-server link with a call that records instead of acting. The link reaches the
// call manager and the peer manager through the context's callManager() and peers(), and runs its
// sockets and timers on the context's real libevent engine. Each fake appends what it receives to
// vectors or adds it to counters, and answers from fields the test sets beforehand. The controller
// is a member of the context too, but no getter hands it out, so the test has to pass it on
// itself.
class FakeCallManager : public IVosCallInputs {
 public:
  int onRecvAudioPacket(audio_packet_t& p) override {
    // Stores a copy, so the record does not depend on the caller's packet object after the call;
    // the other packet handlers do the same.
    audio.push_back(p);
    return 0;
  }
  int onRecvVideoPacket(video_packet_t& p) override {
    video.push_back(p);
    return 0;
  }
  void onRecvStreamMessagePacket(data_stream_packet_t& p) override { streams.push_back(p); }
  void onRecvStreamMessageRexferredPacket(data_stream_rexferred_packet_t& p) override { rexferredStreams.push_back(p); }
  void onRecvBroadcastPacket(rtc_packet_t& p, bool) override { broadcasts.push_back(p); }
  void onRecvBroadcastPacket3(broadcast_packet_t& p) override { broadcasts3.push_back(p); }
  void onRecvVideoRtcpPacket(uint32_t, std::string& rtcp, bool) override { rtcps.push_back(rtcp); }
  void refreshRtt() override { ++rttRefreshes; }
  // A running sum in 32 bits, which wraps at 4294967296; the sent bytes are summed in the same
  // way.
  void addBroadcastBytesReceived(uint32_t b) override { broadcastRx += b; }
  void addBroadcastBytesSent(uint32_t b) override { broadcastTx += b; }
  // Kept as a list, not a map, so that repeated values for one id and their order stay visible.
  void setEventCounter(int id, int value) override { counters.push_back({id, value}); }
  void requestSwitchVideoStream(uint32_t uid, int stream) override { keyFrameRequests.push_back({uid, stream}); }
  AudioPacketCache* sentAudioCache() override { return audioCache; }
  VideoPacketCache* sentVideoCache() override { return videoCache; }
  DataStreamPacketCache* sentDataStreamCache() override { return dataStreamCache; }
  void setActualSendBitrate(int a, int b) override { actualSendBitrates.push_back({a, b}); }

  std::vector<audio_packet_t> audio;
  std::vector<video_packet_t> video;
  std::vector<data_stream_packet_t> streams;
  std::vector<data_stream_rexferred_packet_t> rexferredStreams;
  std::vector<rtc_packet_t> broadcasts;
  std::vector<broadcast_packet_t> broadcasts3;
  std::vector<std::string> rtcps;
  int rttRefreshes = 0;
  uint32_t broadcastRx = 0;
  uint32_t broadcastTx = 0;
  std::vector<std::pair<int, int>> counters;
  std::vector<std::pair<uint32_t, int>> keyFrameRequests;
  // The retransmission service's caches (not owned; null: the call has none) and rate reports.
  AudioPacketCache* audioCache = nullptr;
  VideoPacketCache* videoCache = nullptr;
  DataStreamPacketCache* dataStreamCache = nullptr;
  std::vector<std::pair<int, int>> actualSendBitrates;
};

// Answers are the same for whichever user is asked about, except in isPeerOnline, which looks the
// uid up in the online set.
class FakePeerManager : public IVosPeers {
 public:
  bool isPeerOnline(uint32_t uid) const override { return online.count(uid) != 0; }
  bool getAudioResendList(const audio_packet_t& p, uint16_t lastSeq, std::set<uint16_t>& out) override {
    // Noted before the answer is chosen, so a check that yields nothing is recorded too.
    resendChecks.push_back({p.uid, lastSeq});
    // An empty resendAnswer means there is nothing to resend: the result is false and out is left
    // alone. Otherwise out is replaced by the whole set, whatever lastSeq was.
    if (resendAnswer.empty()) return false;
    out = resendAnswer;
    return true;
  }
  int getPeerExpectedVideoStreamType(uint32_t, int& type) const override {
    // Written even when the result is 0: with the defaults the caller sees type 255 and result 0,
    // so it has to go by the result.
    type = expectedStream;
    return hasExpectation ? 1 : 0;
  }
  int getPeerStreamSubscriptions(uint32_t, unsigned& bits) const override {
    bits = subscriptionBits;
    // The same switch as for the stream type, so a test turns both answers on together.
    return hasExpectation ? 1 : 0;
  }
  void syncStreamMessage(const protocol::PStreamMessageSync& s) override { syncs.push_back(s); }
  void updateUsersStreamInfo(const protocol::PUsersStreamInfoRes& res, uint64_t, uint64_t) override {
    streamInfos.push_back(res);
  }
  void dropUsersNotListed(const protocol::PUsersStreamInfoRes& res, uint64_t loginMs) override {
    // Kept apart from streamInfos so that a test can tell a list used to drop absent users from an
    // ordinary update.
    reconciled.push_back({res, loginMs});
  }
  void onVosRttUpdated(int rtt) override { rtts.push_back(rtt); }
  int setPeerDelay(uint32_t uid, uint16_t delay) override {
    delays.push_back({uid, delay});
    return 1;
  }

  std::set<uint32_t> online;
  std::set<uint16_t> resendAnswer;
  std::vector<std::pair<uint32_t, uint16_t>> resendChecks;
  bool hasExpectation = false;
  int expectedStream = 255;
  unsigned subscriptionBits = 0;
  std::vector<protocol::PStreamMessageSync> syncs;
  std::vector<protocol::PUsersStreamInfoRes> streamInfos;
  // Lists handed over as the first after a login again, with that login's time.
  std::vector<std::pair<protocol::PUsersStreamInfoRes, uint64_t>> reconciled;
  std::vector<int> rtts;
  std::vector<std::pair<uint32_t, int>> delays;
};

// Stands for the link's owner: it notes reported WAN addresses, with the address type as a plain
// int, and counts the requests to join again.
class FakeVosController : public IVosLinkOwner {
 public:
  void updateWanIp(const std::string& ip, IVocsClient::WAN_IP_TYPE type) override { wanIps.push_back({ip, type}); }
  bool isRefreshNeeded() const override { return refreshNeeded; }
  void onRejoinChannelForMultiIp() override { ++rejoins; }

  std::vector<std::pair<std::string, int>> wanIps;
  bool refreshNeeded = false;
  int rejoins = 0;
};

// The setters have no side effects: a connection state set by the link is just what
// connectionState() returns next. Whatever uses the engine or its timers has to be destroyed
// before this object.
class FakeVosCallContext : public IVosCallContext {
 public:
  FakeVosCallContext() : engine(false), factory(commons::io_engine_factory::ENGINE_EVENT) {}

  commons::io_engine_factory* ioFactory() override { return &factory; }
  commons::io_engine_base* ioEngine() override { return &engine; }
  std::shared_ptr<commons::port_allocator> portAllocator() override { return nullptr; }
  const commons::socks5_client* proxyServer() const override { return nullptr; }
  std::unique_ptr<commons::timer_base> createTimer(std::function<void()>&& fn, uint64_t ms) override {
    // The engine's callback takes the timer as an argument and the link's does not, so a lambda
    // drops it. The caller owns the timer returned.
    return std::unique_ptr<commons::timer_base>(
        engine.create_timer([f = std::move(fn)](commons::timer_base*) { f(); }, ms, true));
  }
  bool ipv6Only() const override { return false; }
  std::string localAddressText() const override { return "127.0.0.1"; }
  std::string sdkVersion() const override { return "3.0.0"; }
  std::string deviceId() const override { return device; }
  void onError(int code, const char* message) override {
    errors.push_back(code);
    // A std::string must not be built from a null pointer, hence the substitute text. One entry is
    // added to both vectors per error, so equal indexes belong together.
    errorTexts.push_back(message ? message : "(null)");
  }
  void onWarning(int code, const char*) override { warnings.push_back(code); }
  int setParameters(const std::string& json, bool, bool) override {
    // The JSON text is only stored, not applied: a parameter the server sends changes nothing in
    // cfg or the other fields, and the link is told 0 each time.
    parameterSets.push_back(json);
    return 0;
  }
  uint32_t cid() const override { return cidValue; }
  uint32_t uid() const override { return uidValue; }
  const std::string& channelName() const override { return channel; }
  const std::string& callId() const override { return callIdValue; }
  const std::string& joinInfo() const override { return joinInfoValue; }
  const std::string& loginDetail() const override { return loginDetailValue; }
  uint32_t joinStartTime() const override { return 0; }
  int networkType() const override { return network; }
  int callMode() const override { return 1; }
  int connectionState() const override { return state; }
  void setConnectionState(int s) override { state = s; }
  bool unifiedCommunication() const override { return unified; }
  bool perUserMediaOnly() const override { return perUser; }
  void onClientRoleChanged(int role) override { rolesChanged.push_back(role); }
  // Handed out by reference, so a test's change to cfg shows at the link's next read through it.
  const VosLinkConfig& config() const override { return cfg; }
  uint32_t dataSetVersion() const override { return version; }
  uint32_t subscribedStreams() const override { return streams; }
  std::string generateDataset(uint32_t* flags) const override {
    // The caller may pass null when it does not want the flags.
    if (flags) *flags = 1;
    // Built afresh from the two fields at each call; the defaults give {"streamType":7,"v":1}. A
    // test that changes streams has to raise version itself, as nothing here links the two.
    return "{\"streamType\":" + std::to_string(streams) + ",\"v\":" + std::to_string(version) + "}";
  }
  CallSignalCollection& signals() override { return signalBus; }
  IVosCallInputs& callManager() override { return manager; }
  IVosPeers& peers() override { return peerManager; }

  // First member, so it is destroyed after the factory, the records and the fakes declared below
  // it.
  commons::libevent::event_engine engine;
  commons::io_engine_factory factory;
  VosLinkConfig cfg;
  uint32_t cidValue = 1234;
  uint32_t uidValue = 7;
  std::string channel = "vos-test";
  std::string callIdValue = "0123456789ABCDEF0123456789ABCDEF";
  std::string joinInfoValue;
  std::string loginDetailValue;
  std::string device = "device-1";
  int network = 1;
  int state = 2;
  bool unified = false;
  bool perUser = false;
  uint32_t version = 1;
  uint32_t streams = 7;
  std::vector<int> errors;
  std::vector<std::string> errorTexts;  // "(null)" for an error without a message
  std::vector<int> warnings;
  std::vector<std::string> parameterSets;
  std::vector<int> rolesChanged;
  CallSignalCollection signalBus;
  FakeCallManager manager;
  FakePeerManager peerManager;
  FakeVosController controller;
};

}  // namespace testing
}  // namespace rtc
}  // namespace tavro
