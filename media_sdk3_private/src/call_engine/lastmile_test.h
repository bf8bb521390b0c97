// Measures the path from this client to the service before or outside a call and reports it every
// two seconds as a level from 1 (excellent) to 6 (down). Echo-test servers are looked up by a
// lookup client of its own in find-VOS mode; the test streams an echo ping every 20 ms to the
// first server of the wanted family, with a payload sized like 20 ms of the video bitrate, feeds
// the echoes into receive statistics and grades their loss and jitter.
//
// Only the chosen echo server's datagrams (address and port) are taken: anything else arriving on
// the socket is dropped with a debug line, so a stranger cannot improve or spoil the grade.
// A test without a socket (no event-engine factory or UDP maker) reports 6 at every report tick.
//
// Threads: everything runs on "RtcEngineThread" (signals, both timers, the socket callback). The
// call context makes and destroys it there.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "call_engine/call_signals.h"
#include "call_engine/lastmile_protocol.h"
#include "call_engine/vocs_client_interface.h"
#include "call_engine/vocs_protocol.h"
#include "common/drop_counter.h"
#include "common/ip.h"
#include "common/sigslot.h"
#include "common/simple_receive_stat.h"

namespace tavro {
namespace commons {
class io_engine_base;
class io_engine_factory;
class port_allocator;
class timer_base;
class udp_server_base;
class unpacker;
struct socks5_client;
}  // namespace commons

namespace rtc {

// What the test uses of its call; the engine implements it over the call context.
class ILastMileContext {
 public:
  using NetworkSignal = sigslot::signal<sigslot::thread::st, bool, int, int>;
  virtual commons::io_engine_factory* ioFactory() = 0;
  virtual commons::io_engine_base* ioEngine() = 0;
  virtual std::shared_ptr<commons::port_allocator> portAllocator() = 0;
  virtual const commons::socks5_client* proxyServer() const = 0;
  // A repeating timer on "RtcEngineThread" (the RTC context's).
  virtual std::unique_ptr<commons::timer_base> createTimer(std::function<void()>&& fn, uint64_t ms) = 0;
  virtual bool ipv6Only() const = 0;
  virtual int networkType() const = 0;  // 0 disconnected, -1 unknown
  // The current profile's video bitrate (kbit/s) when "rtc.video.enabled" is on and the profile
  // is known; otherwise a negative value.
  virtual int videoBitrateKbps() = 0;
  // The quality report to the host (onLastmileQuality).
  virtual void onSignalStrength(int quality) = 0;
  // The network monitor's change signal (null when there is none) and the call's (signal 24).
  virtual NetworkSignal* monitorNetworkChanged() = 0;
  virtual call_signal<bool, int, int>* callNetworkChanged() = 0;
  // The test's own lookup client; null leaves the lookup to whoever raises the answer signal.
  virtual std::unique_ptr<IVocsClient> makeVocsClient(IVocsClient::Context&& context) = 0;

 protected:
  ~ILastMileContext() = default;
};

class LastMileTest : public sigslot::has_slots<sigslot::thread::st> {
 public:
  enum TestState { kIdle = 0, kRunning = 1 };
  struct NetworkState {
    int quality = 0;
    int second = -1;
    uint64_t ts = 0;
  };
  using Clock = std::function<uint64_t()>;

  static constexpr uint64_t kPingMs = 20;
  static constexpr uint64_t kReportMs = 2000;
  static constexpr uint32_t kDeferMs = 850;
  static constexpr uint32_t kWindowMs = 1000;
  static constexpr size_t kMinPayload = 120;
  static constexpr size_t kMaxPayload = 1200;
  static constexpr int kDown = 6;

  // clock: monotonic ms (steady clock when empty).
  explicit LastMileTest(ILastMileContext& context, Clock clock = Clock());
  ~LastMileTest() override;
  LastMileTest(const LastMileTest&) = delete;
  LastMileTest& operator=(const LastMileTest&) = delete;

  // The level of loss L (percent, 800 ms) and jitter J (ms).
  static int qualityOf(int lost800, int jitter95);
  // Payload bytes of one ping for a video bitrate (kbit/s; negative: audio only).
  static size_t payloadSizeFor(int videoBitrateKbps);

  void onStartTest(const signal::VocsEventData& e);
  void onNetworkChanged(bool ipv6OnlyChanged, int oldType, int newType);
  void onPingTimer();
  void onTimer();
  void onPacket(commons::udp_server_base* server, const commons::ip::sockaddr_t& from, commons::unpacker& u,
                uint16_t serverType, uint16_t uri);

  // The lookup's signals: the test's own lookup client raises lookupAnswer.
  sigslot::signal<sigslot::thread::st> findVosRequest;
  call_signal<const signal::VocsEventData&> lookupAnswer;

  TestState state() const { return m_state; }
  const NetworkState& networkState() const { return m_network; }
  const commons::ip::sockaddr_t& echoServer() const { return m_echoServer; }
  bool hasSocket() const { return m_udp != nullptr; }
  bool socketBound() const;
  uint64_t strangerDrops() const { return m_strangers.total(); }
  uint64_t unknownUriDrops() const { return m_unknownUris.total(); }

 private:
  // The test's own lookup client context: no join command and no new-list request; the test's
  // answer signal and find-VOS request, and the call's network-change signal.
  IVocsClient::Context toVocsContext(ILastMileContext& context);
  bool selectServer(const protocol::vos_address_list& list);
  void trigger(TestState state, uint64_t nowMs);
  void pingEchoTestServer();
  void reportQuality(int quality, uint64_t nowMs);
  bool bindSocket();
  void onPong(protocol::PPongET& pong);
  uint64_t now() const;

  ILastMileContext& m_context;
  Clock m_clock;
  std::unique_ptr<commons::udp_server_base> m_udp;
  std::unordered_map<uint16_t, std::function<void(commons::unpacker&, const commons::ip::sockaddr_t*, bool)>> m_handlers;
  std::unique_ptr<IVocsClient> m_vocs;
  TestState m_state = kIdle;
  NetworkState m_network;
  std::unique_ptr<commons::timer_base> m_pingTimer;
  std::unique_ptr<commons::timer_base> m_reportTimer;
  commons::ReceiveStat m_stat;
  uint32_t m_pingSeq = 0;
  commons::ip::sockaddr_t m_echoServer;
  // Datagrams from anyone but the echo server.
  commons::drop_counter m_strangers;
  // The echo server's datagrams of a uri without a handler.
  commons::drop_counter m_unknownUris;
};

}  // namespace rtc
}  // namespace tavro
