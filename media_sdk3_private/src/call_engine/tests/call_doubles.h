// Doubles of the call's objects, made through the engine's maker table. Every double writes what
// it was asked into one shared, locked record that the test thread reads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "IRtcEngine.h"
#include "call_engine/call_context.h"
#include "call_engine/call_interfaces.h"
#include "call_engine/sei_encoder.h"
#include "call_engine/vos_controller_interfaces.h"
#include "common/sigslot.h"
#include "main/rtc_context.h"
#include "main/rtc_object_makers.h"

namespace tavro {
namespace rtc {
namespace testing {

// Runs fn with the engine's context on "RtcEngineThread" and waits up to 30 s for it; false when
// the task could not be posted or did not finish in time.
inline bool runOnEngineThread(IRtcEngineEx* engine, std::function<void(RtcContext&)> fn) {
  // The task and this function share the promise, so a task that runs after the wait has timed out
  // still finds it alive. fn is copied into the task for the same reason.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> f = done->get_future();
  RtcContext* rtc = engine->getRtcContext();
  // A nonzero result means the task was not posted. Nothing would then fulfil the promise, so the
  // function returns at once instead of waiting out the 30 s.
  if (engine->runOnWorkerThread([rtc, fn, done] {
        fn(*rtc);
        done->set_value();
      }) != 0) {
    return false;
  }
  // A timeout does not cancel the task: fn may still run after false is returned. Destroying the
  // future does not block, because it comes from a promise and not from std::async.
  return f.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
}

// The same with the engine's call context.
inline bool runOnCallContext(IRtcEngineEx* engine, std::function<void(CallContext&)> fn) {
  // The context pointer is dereferenced unchecked, so the engine must already have its CallContext
  // when the task runs.
  return runOnEngineThread(engine, [fn](RtcContext& rtc) { fn(*rtc.getTaskContext<CallContext>()); });
}

// One frame as a link double received it. The time is taken on the steady clock, so gaps between
// frames can be measured whatever happens to the wall clock.
struct SentFrame {
  std::chrono::steady_clock::time_point at;
  std::string frame;
  bool quit = false;
};

// The doubles and the makers hold this record by reference, so it must outlive the engine and stay
// in place until the maker table is cleared. m guards the fields. A test that touches a field
// without an accessor has to lock m itself, as CallEngine::setPeers does.
struct CallWorld {
  mutable std::mutex m;
  std::vector<SentFrame> broadcasts;
  std::vector<SentFrame> compat;
  std::vector<protocol::CmdJoinChannel> joins;
  std::vector<std::string> calls;  // peer manager, media engine and statistics, in order
  int echoStarts = 0;
  int leaves = 0;
  // Per readPending of the links: the leave signals and quit broadcasts before it.
  std::vector<std::pair<int, size_t>> pendingReads;
  // statsMade only grows, while statsLive drops when a StatDouble is destroyed. After two were
  // made and one destroyed they read 2 and 1, which tells a replaced object from one that was
  // kept.
  int statsMade = 0;
  int statsLive = 0;
  int reportersMade = 0;
  // VosDouble only reads this flag. A join signal is recorded in joins but leaves the flag false
  // until a test sets it.
  bool vosJoined = false;
  int peerCount = 0;
  // Set by a test: the peer manager's broadcast filter stops every packet.
  bool peerStopsBroadcasts = false;
  // Set by a test: the users the peer manager reports online.
  std::set<unsigned> onlinePeers;
  // Data-stream messages, syncs, NAKs and retransmission requests, as "<path> <what> ...".
  std::vector<std::string> requests;

  // Takes m itself, and std::mutex is not recursive, so a double must not hold m when it calls
  // this or addRequest.
  void add(const std::string& call) {
    std::lock_guard<std::mutex> g(m);
    calls.push_back(call);
  }
  // Returns a copy made under the lock, so the test can walk it while the engine thread goes on
  // adding calls.
  std::vector<std::string> callList() const {
    std::lock_guard<std::mutex> g(m);
    return calls;
  }
  // Empties calls alone. Broadcasts, joins, requests and the counters keep adding up over the life
  // of the record.
  void clearCalls() {
    std::lock_guard<std::mutex> g(m);
    calls.clear();
  }
  std::vector<SentFrame> sent() const {
    std::lock_guard<std::mutex> g(m);
    return broadcasts;
  }
  std::vector<SentFrame> sentCompat() const {
    std::lock_guard<std::mutex> g(m);
    return compat;
  }
  void addRequest(const std::string& r) {
    std::lock_guard<std::mutex> g(m);
    requests.push_back(r);
  }
  std::vector<std::string> requestList() const {
    std::lock_guard<std::mutex> g(m);
    return requests;
  }
};

// The media-server links, with the lookup client they make listening to the join signal.
class VosDouble : public IVosController, public sigslot::has_slots<sigslot::thread::st> {
 public:
  // The has_slots base drops the connections when the double is destroyed, so these lambdas, which
  // capture this, are not called on a dead object.
  VosDouble(CallContext& c, CallWorld& w) : w_(w) {
    c.signals().joinChannelSignal.connect(this, [this](const protocol::CmdJoinChannel& cmd) {
      std::lock_guard<std::mutex> g(w_.m);
      w_.joins.push_back(cmd);
    });
    c.signals().startEchoTestSignal.connect(this, [this] {
      std::lock_guard<std::mutex> g(w_.m);
      ++w_.echoStarts;
    });
    c.signals().leaveChannelSignal.connect(this, [this] {
      std::lock_guard<std::mutex> g(w_.m);
      ++w_.leaves;
    });
  }
  int sendAudioPacket(audio_packet_t&) override { return 0; }
  int sendVideoPacket(video_packet_t&) override { return 0; }
  void readPending() override {
    std::lock_guard<std::mutex> g(w_.m);
    // Stores a snapshot of both counts, which shows what had already happened when the links were
    // read. After one leave signal and two packets through sendBroadcastPacket the pair is {1, 2}.
    // Frames sent through sendBroadcastPacket_compat are not counted.
    w_.pendingReads.push_back({w_.leaves, w_.broadcasts.size()});
  }
  int sendVideoRtcpPacket(const std::string&) override { return 0; }
  int sendBroadcastPacket(broadcast_packet_t& p) override {
    std::lock_guard<std::mutex> g(w_.m);
    // Any nonzero sendFlag marks the frame as a quit. The payload is copied, so the record does
    // not depend on the packet's lifetime.
    w_.broadcasts.push_back({std::chrono::steady_clock::now(), p.payload, p.sendFlag != 0});
    return 0;
  }
  int sendBroadcastPacket_compat(std::string&& frame) override {
    std::lock_guard<std::mutex> g(w_.m);
    // This path carries no send flag, so quit is always false here. A named rvalue reference is an
    // lvalue, so the frame is copied and the caller's string stays intact.
    w_.compat.push_back({std::chrono::steady_clock::now(), frame, false});
    return 0;
  }
  int sendStreamMessage(data_stream_packet_t& p) override {
    // Records the payload's size, not its bytes: stream 1, sequence 5 and 12 bytes give "vos
    // message 1 5 12".
    w_.addRequest("vos message " + std::to_string(p.streamId) + " " + std::to_string(p.seq) + " " +
                  std::to_string(p.payload.size()));
    return 0;
  }
  int sendStreamMessageSync(data_stream_sync_packet_t& p) override {
    w_.addRequest("vos sync " + std::to_string(p.streamId) + " " + std::to_string(p.seq) + " " +
                  std::to_string(p.syncValue));
    return 0;
  }
  int sendStreamMessageNak(protocol::PStreamMessageNak&) override {
    w_.addRequest("vos nak");
    return 0;
  }
  int sendVideoRexferRequest4(uint32_t uid, uint32_t, int count, const uint16_t* seqs, uint8_t type) override {
    // Only the first sequence number is written. For uid 9, two numbers starting at 100 and type
    // 0, the entry is "vos video rexfer 9 2 100 0". With a count of 0 the array is not read and 0
    // stands in its place. std::to_string promotes the uint8_t type to int, so it prints as a
    // number and not as a character.
    w_.addRequest("vos video rexfer " + std::to_string(uid) + " " + std::to_string(count) + " " +
                  std::to_string(count > 0 ? seqs[0] : 0) + " " + std::to_string(type));
    return 0;
  }
  int sendAudioRexferReq3(uint32_t uid, uint32_t, int count, const uint16_t* seqs) override {
    // Same layout as the video entry, without the type.
    w_.addRequest("vos audio rexfer " + std::to_string(uid) + " " + std::to_string(count) + " " +
                  std::to_string(count > 0 ? seqs[0] : 0));
    return 0;
  }
  int sendUserReport(const commons::packet&) override { return 0; }
  int sendClientRoleChangeReq() override { return 0; }
  int setMaxVosLinkCount(int) override { return 0; }
  int shutdownVosLink(int) override { return 0; }
  bool joined() const override {
    std::lock_guard<std::mutex> g(w_.m);
    return w_.vosJoined;
  }
  int activeLinkCount() const override { return 0; }
  uint16_t rtt() const override { return 0; }

 private:
  CallWorld& w_;
};

// Writes the filter calls and state changes it gets into calls, where they interleave with those
// of the media engine double, so a test can check the order across both. Its answers on count and
// presence come from the record.
class PeerDouble : public IPeerManager {
 public:
  explicit PeerDouble(CallWorld& w) : w_(w) {}
  int onFilterAudioPacket(audio_packet_t& p) override {
    w_.add("peer audio " + std::to_string(p.uid));
    return 0;
  }
  int onFilterVideoPacket(video_packet_t& p) override {
    w_.add("peer video " + std::to_string(p.uid));
    return 0;
  }
  int onFilterBroadcastPacket(broadcast_packet_t& p) override {
    // add() locks and releases m before the guard below takes it; the other order would deadlock.
    // The packet is recorded even when the filter then stops it.
    w_.add("peer broadcast " + std::to_string(p.uid));
    std::lock_guard<std::mutex> g(w_.m);
    return w_.peerStopsBroadcasts ? 1 : 0;
  }
  int onFilterDataStreamPacket(data_stream_packet_t&) override { return 0; }
  int onFilterDataStreamRexferredPacket(data_stream_rexferred_packet_t&) override { return 0; }
  int getPeerCount() const override {
    std::lock_guard<std::mutex> g(w_.m);
    // Independent of onlinePeers: a test that needs the count and the presence check to agree must
    // set both.
    return w_.peerCount;
  }
  int getPeerExpectedVideoStreamType(unsigned, int&) const override { return 0; }
  bool isPeerOnline(unsigned uid) const override {
    std::lock_guard<std::mutex> g(w_.m);
    return w_.onlinePeers.count(uid) != 0;
  }
  void setPeerQuit(unsigned uid, int reason) override {
    w_.add("setPeerQuit " + std::to_string(uid) + " " + std::to_string(reason));
  }
  int setPeerRemoteMuteAudioState(unsigned uid, bool muted) override {
    // A bool prints as 1 or 0, so muting user 9 gives "muteAudio 9 1".
    w_.add("muteAudio " + std::to_string(uid) + " " + std::to_string(muted));
    return 1;
  }
  int setPeerRemoteMuteVideoState(unsigned uid, bool muted) override {
    w_.add("muteVideo " + std::to_string(uid) + " " + std::to_string(muted));
    return 1;
  }
  void updatePeerState(unsigned uid, unsigned flags) override {
    // The flags print in decimal: 0x10 shows as 16.
    w_.add("state " + std::to_string(uid) + " " + std::to_string(flags));
  }
  void updatePeerHeartbeat(unsigned uid) override { w_.add("heartbeat " + std::to_string(uid)); }
  int getAllPeerStates(std::vector<protocol::PPeerState_v2>&) const override { return 1; }
  bool getAllPeerStreamSubscriptions(std::unordered_map<unsigned, unsigned>& out) const override {
    // Replaces whatever out held, and answers false when there are no subscriptions.
    out = subscriptions;
    return !out.empty();
  }

  // Lives in the double and not in CallWorld, so m does not guard it. Set it on the thread that
  // calls the manager.
  std::unordered_map<unsigned, unsigned> subscriptions;

 private:
  CallWorld& w_;
};

// Records what reaches the media engine in the same list as PeerDouble. Video packets and mode
// changes are accepted without an entry.
class MediaDouble : public MediaEngine {
 public:
  explicit MediaDouble(CallWorld& w) : w_(w) {}
  int onFilterAudioPacket(audio_packet_t& p) override {
    // The payload comes last and unescaped, so spaces or binary bytes in it cannot be confused
    // with the fields before it.
    w_.add("media audio " + std::to_string(p.uid) + " media=" + std::to_string(p.media) + " codec=" +
           std::to_string(p.codec) + " bytes=" + p.payload);
    return 0;
  }
  int onFilterVideoPacket(video_packet_t&) override { return 0; }
  void onRecvVideoRtcpPacket(unsigned uid, std::string& rtcp, bool) override {
    w_.add("rtcp " + std::to_string(uid) + " " + rtcp);
  }
  int setAudioNetOptions(const AudioNetOptions& o) override {
    // A null codecName would be undefined behaviour in the string concatenation, so such a call
    // leaves no entry.
    if (o.codecName) w_.add(std::string("audio codec ") + o.codecName);
    return 0;
  }
  int setVideoNetOptions(const VideoNetOptions&) override {
    w_.add("video options");
    return 0;
  }
  void onApplicationModeChanged(bool) override {}
  int applyVideoProfile() override { return 0; }
  void notifyPeerNetworkType(unsigned uid, int type) override {
    w_.add("network " + std::to_string(uid) + " " + std::to_string(type));
  }
  bool isVideoCapturing() const override { return false; }

 private:
  CallWorld& w_;
};

// Counts its own construction and destruction in the record and ignores the traffic it is told
// about.
class StatDouble : public ICallStat {
 public:
  explicit StatDouble(CallWorld& w) : w_(w) {
    std::lock_guard<std::mutex> g(w_.m);
    ++w_.statsMade;
    ++w_.statsLive;
  }
  ~StatDouble() override {
    std::lock_guard<std::mutex> g(w_.m);
    --w_.statsLive;
  }
  void onAudioPacket(bool, const audio_packet_t&, int, uint64_t) override {}
  void onVideoPacket(bool, const video_packet_t&, int, uint64_t) override {}
  uint64_t videoBytesSent() const override { return 0; }
  void cacheError(int) override {}

 private:
  CallWorld& w_;
};

// Accepts every report and drops it. It has no reference to the record, so its maker does the
// counting.
class ReporterDouble : public ICallReporter {
 public:
  void incEventCounter(int, int) override {}
  void setEventCounter(int, int) override {}
  int sendWebAgentVideoStats(const protocol::CmdWebAgentVideoStats&) override { return 0; }
  int sendExternalWexilCounters(const protocol::CmdReportWexilCounters&) override { return 0; }
  int sendDeviceStatChange(const std::string&, const std::string&, int, int) override { return 0; }
  int sendCameraInfo(const std::vector<media::IChatEngineObserver::_tagCameraInfo>&) override { return 0; }
};

// Fills the maker table with the doubles over w (and a peer manager only when peers is true).
inline void installDoubles(CallWorld& w, bool peers = true) {
  // Call this before the engine makes its objects, as CallEngine does, because the makers are what
  // put the doubles in. With peers false the peerManager entry is left as it was, not cleared.
  RtcObjectMakers& m = rtcObjectMakers();
  // The maker keeps no pointer to the new double, so ownership passes to whoever called the maker.
  m.vosController = [&w](CallContext& c) { return new VosDouble(c, w); };
  if (peers) {
    m.peerManager = [&w](CallContext&, IOfflinePeerStateManager*) { return new PeerDouble(w); };
  }
  m.mediaEngine = [&w](CallContext&) { return new MediaDouble(w); };
  m.callStat = [&w](CallContext&) { return new StatDouble(w); };
  m.callReporter = [&w](CallContext&) {
    // Holding m while the object is built works because ReporterDouble's constructor does not
    // lock. The callStat maker must not do the same, as StatDouble's constructor takes m itself.
    std::lock_guard<std::mutex> g(w.m);
    ++w.reportersMade;
    return new ReporterDouble();
  };
  // This is the real encoder, not a double, so tests see genuine SEI output.
  m.seiEncoder = [](CallContext&) { return new SeiEncoder(); };
}

// Also resets entries that installDoubles does not fill, such as vosLink and p2pController, so a
// maker set by one test does not leak into the next. Release the engine first, as CallEngine's
// destructor does.
inline void clearDoubles() {
  RtcObjectMakers& m = rtcObjectMakers();
  m.vosController = nullptr;
  m.peerManager = nullptr;
  m.mediaEngine = nullptr;
  m.callStat = nullptr;
  m.callReporter = nullptr;
  m.offlinePeerStates = nullptr;
  m.p2pController = nullptr;
  m.bitrateController = nullptr;
  m.audioPacketCache = nullptr;
  m.videoPacketCache = nullptr;
  m.dataStreamPacketCache = nullptr;
  m.vocsClient = nullptr;
  m.vosSelector = nullptr;
  m.vosLink = nullptr;
  m.seiEncoder = nullptr;
}

// A media-server link that takes every send and never logs in; tests override what they watch.
class QuietVosLink : public IVosLink {
 public:
  explicit QuietVosLink(int id) : id_(id) {}
  int linkId() const override { return id_; }
  const VosClient* eventSource() const override { return nullptr; }
  // Reports joined and active from the start, although both join() calls return -5, so the link
  // looks usable without a login.
  bool joined() const override { return true; }
  const commons::ip::sockaddr_t& serverAddress() const override { return server_; }
  uint64_t lastRxTs() const override { return 0; }
  uint16_t rtt() const override { return 0; }
  bool isActive() const override { return true; }
  int join(const commons::ip::sockaddr_t&, const std::string&, int) override { return -5; }
  int join(int) override { return -5; }
  void quit() override {}
  int sendQuitReq() override { return 0; }
  int sendAudioPacket(audio_packet_t&) override { return 0; }
  int sendVideoPacket(video_packet_t&) override { return 0; }
  int sendVideoRexferReq4(uint32_t, uint32_t, int, const uint16_t*, uint8_t) override { return 0; }
  int sendAudioRexferReq3(uint32_t, uint32_t, int, const uint16_t*) override { return 0; }
  int sendStreamMessage(data_stream_packet_t&) override { return 0; }
  int sendStreamMessageNak(protocol::PStreamMessageNak&) override { return 0; }
  int sendStreamMessageSync(data_stream_sync_packet_t&) override { return 0; }
  int sendBroadcast(broadcast_packet_t&) override { return 0; }
  int sendBroadcast_compat(std::string&&) override { return 0; }
  int sendTavroRTCPPacket(const std::string&) override { return 0; }
  int sendUserReport(const commons::packet&) override { return 0; }
  int sendDownlinkReport(const protocol::PVideoDownlinkStat&) override { return 0; }
  int sendClientRoleChangeRequest() override { return 0; }

 protected:
  // Protected so that a derived test link can set the address that serverAddress() returns by
  // reference.
  commons::ip::sockaddr_t server_;

 private:
  const int id_;
};

}  // namespace testing
}  // namespace rtc
}  // namespace tavro
