// Test support of the reporting suites: an engine with the report makers (and the call doubles)
// in place, a loopback UDP endpoint that records report datagrams and may acknowledge them, and
// an injected clock.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "IRtcEngine.h"
#include "call_doubles.h"
#include "call_engine/call_context.h"
#include "call_engine/report_endpoints.h"
#include "call_engine/report_protocol.h"
#include "call_engine/report_service.h"
#include "common/packer.h"
#include "common/sys_utils.h"
#include "main/rtc_context.h"
#include "main/rtc_engine_impl.h"
#include "recording_host.h"
#include "eventually.h"
#include "temp_dir.h"

extern "C" tavro::rtc::IRtcEngine* createTavroRtcEngine();

namespace tavro {
namespace rtc {
namespace testing {

using commons::testing::eventually;

// A clock the test moves by hand; both clocks of the reporting channel read it.
struct InjectedClock {
  static std::atomic<uint64_t>& steady() {
    static std::atomic<uint64_t> v{1000000};
    return v;
  }
  static std::atomic<uint64_t>& wall() {
    static std::atomic<uint64_t> v{1700000000000ull};
    return v;
  }
  // Starts from the real clocks: cached reports carry wall-clock stamps across runs.
  static void install() {
    steady() = commons::steady_now_ms();
    wall() = commons::wall_now_ms();
    report_clock::setForTesting([] { return steady().load(); }, [] { return wall().load(); });
  }
  static void advance(uint64_t ms) {
    steady() += ms;
    wall() += ms;
  }
  // The wall clock alone jumps, as when an administrator or a time daemon steps it.
  static void stepWall(int64_t ms) { wall() += static_cast<uint64_t>(ms); }
  static void uninstall() { report_clock::setForTesting(nullptr, nullptr); }
};

// A UDP socket on 127.0.0.1 that records what arrives; with an acknowledger it answers with the
// datagram that function returns (nothing when it returns empty). Silent ones are never read.
class UdpEndpoint {
 public:
  using Acknowledger = std::function<std::string(const std::string& datagram)>;

  explicit UdpEndpoint(bool reading = true) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (reading) thread_ = std::thread([this] { loop(); });
  }
  ~UdpEndpoint() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }

  uint16_t port() const { return port_; }
  void setAcknowledger(Acknowledger ack) {
    std::lock_guard<std::mutex> g(m_);
    ack_ = std::move(ack);
  }
  std::vector<std::string> datagrams() const {
    std::lock_guard<std::mutex> g(m_);
    return got_;
  }
  size_t count() const {
    std::lock_guard<std::mutex> g(m_);
    return got_.size();
  }
  // Sends raw bytes to a port on 127.0.0.1 from this socket.
  void sendTo(uint16_t port, const std::string& bytes) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  }
  uint16_t lastSenderPort() const {
    std::lock_guard<std::mutex> g(m_);
    return lastFrom_;
  }

 private:
  void loop() {
    std::vector<char> buf(65536);
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof(from);
      ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      std::string d(buf.data(), static_cast<size_t>(n));
      std::string answer;
      {
        std::lock_guard<std::mutex> g(m_);
        got_.push_back(d);
        lastFrom_ = ntohs(from.sin_port);
        if (ack_) answer = ack_(d);
      }
      if (!answer.empty()) ::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex m_;
  std::vector<std::string> got_;
  Acknowledger ack_;
  uint16_t lastFrom_ = 0;
};

// A parsed report datagram.
struct Datagram {
  protocol::ReportHeader header;
  std::string payload;
};

inline bool parseDatagram(const std::string& d, Datagram& out) {
  if (!protocol::readReportHeader(d.data(), d.size(), out.header)) return false;
  out.payload = d.substr(protocol::ReportHeader::kSize);
  return true;
}

// The 20-byte acknowledgement of a sequence number.
inline std::string ackFor(uint32_t seq, uint8_t format = protocol::ReportHeader::kFormat) {
  protocol::ReportHeader h;
  h.seq = seq;
  h.format = format;
  commons::packer p;
  protocol::packReportDatagram(p, h, nullptr, 0);
  return std::string(p.buffer(), p.length());
}

// An engine with the report makers and the call doubles, reporting to 127.0.0.1:reportPort and
// asking the load balancer at 127.0.0.1:lbsPort.
class ReportEngine {
 public:
  ReportEngine(const std::string& dataDir, uint16_t reportPort, uint16_t lbsPort) {
    ReportEndpoints& e = reportEndpoints();
    e.reportPort = reportPort;
    e.lbsPort = lbsPort;
    // The domains stay "localhost": the hosts file answers at once with the built-in address, so
    // no lookup is left pending when the engine ends.
    installDoubles(world);
    installReportMakers(rtcObjectMakers());
    // The call statistics write counters of their own after every report; suites that test
    // them put the real maker back.
    rtcObjectMakers().callStat = [this](CallContext&) { return new StatDouble(world); };
    engine_ = static_cast<IRtcEngineEx*>(static_cast<RtcEngine*>(createTavroRtcEngine()));
    RtcEngineContextEx ctx;
    ctx.eventHandler = &host;
    ctx.isExHandler = true;
    ctx.appId = kAppId;
    ctx.configDir = config_.path();
    ctx.dataDir = dataDir;
    ctx.pluginDir = config_.path();
    started = engine_->initializeEx(ctx) == 0 && host.waitForLine("onApiCallExecuted(rtc.api.start_engine,0)");
  }
  ~ReportEngine() {
    if (engine_) engine_->release(true);
    clearDoubles();
    rtcObjectMakers().reportService = nullptr;
    reportEndpoints() = ReportEndpoints();
  }

  // Runs fn on "RtcEngineThread" and waits for it.
  bool run(std::function<void(RtcContext&)> fn) {
    return runOnEngineThread(engine_, std::move(fn));
  }
  template <typename T>
  T get(std::function<T(RtcContext&)> fn) {
    T r{};
    run([&r, fn](RtcContext& c) { r = fn(c); });
    return r;
  }
  // The service, made on first use (on the worker thread).
  template <typename T>
  T withService(std::function<T(ReportService&)> fn) {
    return get<T>([fn](RtcContext& c) { return fn(*dynamic_cast<ReportService*>(c.getReportService())); });
  }
  int join(const std::string& name = "room", uint32_t uid = 7, const std::string& info = "") {
    return get<int>([=](RtcContext& c) {
      protocol::CmdJoinChannel cmd;
      cmd.joinTs = commons::steady_now_ms();
      cmd.channelKey = "key";
      cmd.channelName = name;
      cmd.uid = uid;
      cmd.info = info;
      return c.getTaskContext<CallContext>()->startCall(cmd);
    });
  }
  int leave() {
    return get<int>([](RtcContext& c) { return c.getTaskContext<CallContext>()->stopCall(); });
  }
  IRtcEngineEx* engine() { return engine_; }
  void release() {
    engine_->release(true);
    engine_ = nullptr;
  }

  static constexpr const char* kAppId = "0123456789abcdef0123456789abcdef";
  CallWorld world;
  RecordingHost host;
  bool started = false;

 private:
  commons::testing::temp_dir config_;
  IRtcEngineEx* engine_ = nullptr;
};

}  // namespace testing
}  // namespace rtc
}  // namespace tavro
