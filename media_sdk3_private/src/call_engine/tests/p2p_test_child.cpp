// One client of a peer-to-peer channel in a process of its own, for the two-process checks: the
// real RTC stack as installRtcObjectMakers() fills it, over the recording media engine, in a
// communication channel with "rtc.channel_mode" 3. The peer id is one per process, so every client
// of such a check needs a process.
//
// The stack's own peer-to-peer controller runs behind a tap: the call manager's inputs from the
// peer path and the controller's answers are written out as they happen. Everything goes to
// standard output, one flushed line each:
//   host: <callback>                         every host callback (as RecordingHost writes it)
//   log: <text>                              every engine log line (peer-to-peer lines included)
//   cm: onLinkStatusChanged(L,S) good=G      the call manager's link events from the peer path,
//   cm: onJoinChannelSuccess(L) good=G       with isChannelGood at that moment
//   cm: video link=L uid=U vos=V seq=S bytes=N  video the peer path hands to the call manager
//                                            (V: the media-server flag bit)
//   p2p: good=G                              each change of isChannelGood seen by its callers
//   p2p: nak peer=P rc=R                     each data-stream NAK offered to the peer path
//   p2p: held stream seq=S                   the stream message kept off the peer path
//   ready / left                             joined the channel / left it and released the engine
// Runs until SIGTERM or SIGINT, then leaves, releases the engine and exits 0.
#include <getopt.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <sys/stat.h>

#include "IRtcEngine.h"
#include "call_engine/call_context.h"
#include "call_engine/call_p2p_context.h"
#include "call_engine/chat_engine_bridge.h"
#include "call_engine/p2p_controller.h"
#include "call_engine/report_endpoints.h"
#include "call_engine/rtc_stack.h"
#include "common/io_engine.h"
#include "common/log.h"
#include "fake_media_engine.h"
#include "scripted_sender.h"
#include "main/rtc_object_makers.h"
#include "recording_host.h"

namespace tavro {
namespace rtc {
namespace {

std::mutex g_outLock;

void emit(const char* format, ...) __attribute__((format(printf, 1, 2)));
void emit(const char* format, ...) {
  std::lock_guard<std::mutex> g(g_outLock);
  va_list args;
  va_start(args, format);
  std::vfprintf(stdout, format, args);
  va_end(args);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The engine's log lines, straight to standard output.
int childLogStart(const char*, int) { return 0; }
void childLogStop() {}
void childLogFlush() {}
void childLogSetFile(const char*, int) {}
void childLogSetFilter(unsigned) {}
int childLogWrite(int, int, int, const char* text) {
  emit("log: %s", text);
  return 1;
}
const commons::log_service kChildLog = {childLogStart,   childLogStop,      childLogFlush,
                                        childLogSetFile, childLogSetFilter, childLogWrite};

struct ChildOptions {
  uint16_t lookupPort = 0;
  uint16_t reportPort = 0;
  uint16_t lbsPort = 0;
  std::string iceKey;
  std::string iceIp;
  std::string channel;
  uint32_t uid = 0;
  std::string dir;
  bool sendVideo = false;
  bool sendStream = false;
  int holdStream = 0;  // the n-th stream message the peer path would carry is kept off it
};

class TappedController;

// The call manager's inputs from the peer path, written out before they go on.
class TappedInputs : public IP2PCallInputs {
 public:
  TappedInputs(IP2PCallInputs& inner, const TappedController& controller) : inner_(inner), controller_(controller) {}
  int onRecvAudioPacket(audio_packet_t& p) override { return inner_.onRecvAudioPacket(p); }
  int onRecvVideoPacket(video_packet_t& p) override {
    emit("cm: video link=%u uid=%u vos=%d seq=%u bytes=%zu", static_cast<unsigned>(p.linkId), p.uid,
         (p.flags & video_packet_t::FLAG_FROM_VOS_VIDEO) ? 1 : 0, static_cast<unsigned>(p.seq), p.payload.size());
    return inner_.onRecvVideoPacket(p);
  }
  void onRecvBroadcastPacket3(broadcast_packet_t& p) override { inner_.onRecvBroadcastPacket3(p); }
  void onRecvStreamMessagePacket(data_stream_packet_t& p) override { inner_.onRecvStreamMessagePacket(p); }
  void onLinkStatusChanged(int linkId, int status) override;
  void onJoinChannelSuccess(int linkId) override;

 private:
  IP2PCallInputs& inner_;
  const TappedController& controller_;
};

// The engine's adapter with the tap in front of its call manager.
class TappedContext : public IP2PCallContext {
 public:
  TappedContext(CallContext& call, const TappedController& controller)
      : inner_(call), inputs_(inner_.callManager(), controller) {}

  commons::io_engine_factory* ioFactory() override { return inner_.ioFactory(); }
  commons::io_engine_base* ioEngine() override { return inner_.ioEngine(); }
  std::shared_ptr<commons::port_allocator> portAllocator() override { return inner_.portAllocator(); }
  const commons::socks5_client* proxyServer() const override { return inner_.proxyServer(); }
  std::unique_ptr<commons::timer_base> createTimer(std::function<void()>&& fn, uint64_t ms) override {
    return inner_.createTimer(std::move(fn), ms);
  }
  bool ipv6Only() const override { return inner_.ipv6Only(); }
  std::string localIpv4Text() const override { return inner_.localIpv4Text(); }
  const std::string& appId() const override { return inner_.appId(); }
  const std::string& channelName() const override { return inner_.channelName(); }
  uint32_t cid() const override { return inner_.cid(); }
  uint32_t uid() const override { return inner_.uid(); }
  uint64_t callStartMs() const override { return inner_.callStartMs(); }
  std::string iceServerText(const std::string& key) const override { return inner_.iceServerText(key); }
  std::vector<std::string> builtInIceServers() const override { return inner_.builtInIceServers(); }
  int peerCount() const override { return inner_.peerCount(); }
  CallSignalCollection& signals() override { return inner_.signals(); }
  IP2PCallInputs& callManager() override { return inputs_; }

 private:
  CallP2PContext inner_;
  TappedInputs inputs_;
};

struct TappedContextHolder {
  TappedContextHolder(CallContext& call, const TappedController& controller) : tapped(call, controller) {}
  TappedContext tapped;
};

int g_holdStream = 0;

// The stack's controller over the tapped adapter; its answers to the call manager written out.
class TappedController : private TappedContextHolder, public P2PController {
 public:
  explicit TappedController(CallContext& call) : TappedContextHolder(call, *this), P2PController(tapped) {}

  bool isChannelGood() const override {
    const bool good = P2PController::isChannelGood();
    if (good != lastGood_) {
      lastGood_ = good;
      emit("p2p: good=%d", good ? 1 : 0);
    }
    return good;
  }
  int sendStreamMessage(data_stream_packet_t& p) override {
    // A loss on the peer path: the receiver must notice the gap and ask for the message.
    if (g_holdStream > 0 && P2PController::isChannelGood() && ++carriedStreams_ == g_holdStream) {
      emit("p2p: held stream seq=%u", p.seq);
      return 0;
    }
    return P2PController::sendStreamMessage(p);
  }
  int sendStreamMessageNak(protocol::PStreamMessageNak& nak) override {
    const int rc = P2PController::sendStreamMessageNak(nak);
    emit("p2p: nak peer=%u rc=%d", nak.peer, rc);
    return rc;
  }

 private:
  mutable bool lastGood_ = false;
  int carriedStreams_ = 0;
};

void TappedInputs::onLinkStatusChanged(int linkId, int status) {
  emit("cm: onLinkStatusChanged(%d,%d) good=%d", linkId, status, controller_.P2PController::isChannelGood() ? 1 : 0);
  inner_.onLinkStatusChanged(linkId, status);
}

void TappedInputs::onJoinChannelSuccess(int linkId) {
  emit("cm: onJoinChannelSuccess(%d) good=%d", linkId, controller_.P2PController::isChannelGood() ? 1 : 0);
  inner_.onJoinChannelSuccess(linkId);
}

bool parsePort(const char* text, uint16_t& out) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (!end || *end != '\0' || v < 0 || v > 65535) return false;
  out = static_cast<uint16_t>(v);
  return true;
}

bool parseArgs(int argc, char** argv, ChildOptions& o) {
  enum { kLookup = 1000, kReport, kLbs, kIceKey, kIceIp, kChannel, kUid, kDir, kVideo, kStream, kHold };
  static const option kOptions[] = {
      {"lookup-port", required_argument, nullptr, kLookup}, {"report-port", required_argument, nullptr, kReport},
      {"lbs-port", required_argument, nullptr, kLbs},       {"ice-key", required_argument, nullptr, kIceKey},
      {"ice-ip", required_argument, nullptr, kIceIp},       {"channel", required_argument, nullptr, kChannel},
      {"uid", required_argument, nullptr, kUid},            {"dir", required_argument, nullptr, kDir},
      {"send-video", no_argument, nullptr, kVideo},         {"send-stream", no_argument, nullptr, kStream},
      {"hold-stream", required_argument, nullptr, kHold},   {nullptr, 0, nullptr, 0}};
  int c;
  while ((c = getopt_long(argc, argv, "", kOptions, nullptr)) != -1) {
    bool ok = true;
    switch (c) {
      case kLookup:
        ok = parsePort(optarg, o.lookupPort);
        break;
      case kReport:
        ok = parsePort(optarg, o.reportPort);
        break;
      case kLbs:
        ok = parsePort(optarg, o.lbsPort);
        break;
      case kIceKey:
        o.iceKey = optarg;
        break;
      case kIceIp:
        o.iceIp = optarg;
        break;
      case kChannel:
        o.channel = optarg;
        break;
      case kUid:
        o.uid = static_cast<uint32_t>(std::strtoul(optarg, nullptr, 10));
        break;
      case kDir:
        o.dir = optarg;
        break;
      case kVideo:
        o.sendVideo = true;
        break;
      case kStream:
        o.sendStream = true;
        break;
      case kHold:
        o.holdStream = std::atoi(optarg);
        break;
      default:
        return false;
    }
    if (!ok) return false;
  }
  return o.lookupPort != 0 && !o.iceKey.empty() && !o.iceIp.empty() && !o.channel.empty() && o.uid != 0 &&
         !o.dir.empty();
}

// Numbered messages on one reliable, ordered data stream, one every 100 ms.
class StreamPusher {
 public:
  explicit StreamPusher(IRtcEngineEx* engine) : engine_(engine), thread_([this] { run(); }) {}
  ~StreamPusher() {
    stop_ = true;
    thread_.join();
  }

 private:
  void run() {
    int stream = 0;
    if (engine_->createDataStream(&stream, true, true) != 0) {
      emit("stream: cannot create");
      return;
    }
    for (int n = 1; !stop_; ++n) {
      const std::string message = "message " + std::to_string(n);
      engine_->sendStreamMessage(stream, message.data(), message.size());
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  IRtcEngineEx* engine_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

bool hasLineStarting(const testing::RecordingHost& host, const std::string& prefix) {
  for (const std::string& l : host.lines()) {
    if (l.compare(0, prefix.size(), prefix) == 0) return true;
  }
  return false;
}

bool writeText(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  return std::fclose(f) == 0 && ok;
}

int runChild(const ChildOptions& o) {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Blocked before any thread starts, so only sigwait below takes them.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  commons::log_config::set_log_filters(0x0F | commons::log_p2p);
  commons::set_log_service(&kChildLog);
  commons::open_log("p2p_test_child.log", 262144);

  testing::FakeMediaEngine& fake = testing::FakeMediaEngine::instance();
  fake.reset();
  che::setChatEngineBinding(&fake);
  installRtcObjectMakers();
  che::installChatEngineMaker();
  rtcObjectMakers().p2pController = [](CallContext& call) -> IP2PController* { return new TappedController(call); };
  g_holdStream = o.holdStream;
  ReportEndpoints& endpoints = reportEndpoints();
  if (o.reportPort) endpoints.reportPort = o.reportPort;
  if (o.lbsPort) endpoints.lbsPort = o.lbsPort;

  const std::string configDir = o.dir + "/config", dataDir = o.dir + "/data";
  ::mkdir(o.dir.c_str(), 0755);
  ::mkdir(configDir.c_str(), 0755);
  ::mkdir(dataDir.c_str(), 0755);
  if (!writeText(configDir + "/tavrosdk.json", "{\"rtc.vocs_list\":[\"127.0.0.1\"],\"rtc.vocs_port\":" +
                                                   std::to_string(o.lookupPort) + "}")) {
    emit("fail: cannot write the configuration");
    return 1;
  }

  testing::RecordingHost host;
  host.hook = [](const std::string& line) { emit("host: %s", line.c_str()); };
  IRtcEngine* created = createTavroRtcEngine();
  IRtcEngineEx* engine = created ? dynamic_cast<IRtcEngineEx*>(created) : nullptr;
  if (!engine) {
    emit("fail: no engine");
    return 1;
  }
  RtcEngineContextEx ctx;
  ctx.eventHandler = &host;
  ctx.isExHandler = true;
  ctx.appId = testing::kAppId;
  ctx.configDir = configDir.c_str();
  ctx.dataDir = dataDir.c_str();
  ctx.pluginDir = configDir.c_str();
  const std::string iceList = "{\"rtc.ice_list2\":{\"" + o.iceKey + "\":\"" + o.iceIp + "\"}}";
  if (engine->initializeEx(ctx) != 0 || !host.waitForLine(testing::kStartLine) ||
      engine->setChannelProfile(CHANNEL_PROFILE_COMMUNICATION) != 0 || engine->enableVideo() != 0 ||
      engine->setParameters(iceList.c_str()) != 0 || engine->setParameters("{\"rtc.channel_mode\":3}") != 0 ||
      engine->joinChannel("p2p-key", o.channel.c_str(), nullptr, o.uid) != 0) {
    emit("fail: cannot start and join");
    engine->release(true);
    return 1;
  }
  emit("ready");
  {
    // The talker's x264 pictures through the bridge's send interface, as the video engine hands
    // its packets over (communication channel: the custom road).
    testing::ScriptedSenderConfig videoOnly;
    videoOnly.audio = false;
    videoOnly.standardRoad = false;
    std::unique_ptr<testing::ScriptedSender> video(
        o.sendVideo ? new testing::ScriptedSender(testing::FakeMediaEngine::instance(), videoOnly) : nullptr);
    // Pictures go out once the engine's capture runs, as a video engine's do: the bridge numbers
    // a capture's packets from 0 when it starts it (at the join), so packets handed over before
    // that would share their numbers with the first ones after.
    bool stopped = false;
    const timespec tick{0, 10 * 1000 * 1000};
    while (video && !stopped && !testing::FakeMediaEngine::instance().isCapturing(nullptr)) {
      stopped = sigtimedwait(&stopSignals, nullptr, &tick) > 0;
    }
    if (video && !stopped) video->start(24 * 3600 * 1000);
    std::unique_ptr<StreamPusher> stream(o.sendStream ? new StreamPusher(engine) : nullptr);
    int received = 0;
    if (!stopped) sigwait(&stopSignals, &received);
  }
  engine->leaveChannel();
  for (int i = 0; i < 1000 && !hasLineStarting(host, "onLeaveChannel("); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  engine->release(true);
  che::setChatEngineBinding(nullptr);
  rtcObjectMakers() = RtcObjectMakers();
  commons::close_log();
  commons::set_log_service(nullptr);
  emit("left");
  return 0;
}

}  // namespace
}  // namespace rtc
}  // namespace tavro

int main(int argc, char** argv) {
  tavro::rtc::ChildOptions options;
  if (!tavro::rtc::parseArgs(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: %s --lookup-port N --ice-key iceK --ice-ip IP --channel NAME --uid U --dir DIR\n"
                 "          [--report-port N] [--lbs-port N] [--send-video] [--send-stream] [--hold-stream N]\n",
                 argv[0]);
    return 2;
  }
  return tavro::rtc::runChild(options);
}
