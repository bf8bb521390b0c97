// Datagrams on the last-mile test's socket: a LastMileTest whose echo server is 127.0.0.1:5888
// (the socket a double that sends nowhere), fed back-to-back frames, each split at its frame head
// the way the socket hands it on, 20 ms apart on the test's clock, then graded. The first input
// byte picks the sender of every datagram: bit 0 a stranger (127.0.0.1:5889), bit 1 the echo
// server's address on another port; bit 2 sets the network to disconnected. Must hold: a
// stranger's datagrams change nothing; a grade is 1 to 6.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "call_engine/lastmile_test.h"
#include "common/event_engine.h"
#include "common/io_engine.h"
#include "common/log.h"
#include "common/packer.h"
#include "common/udp_server.h"
#include "fuzz_support.h"

namespace {

using namespace tavro;
using commons::ip::sockaddr_t;

// Socket double that keeps only a bound flag. The handler passed to bind is dropped, so no
// datagram can arrive through it; the fuzz body calls onPacket on the test directly instead.
class LastmileFuzzUdp : public commons::udp_server_base {
 public:
  void close() override { bound_ = false; }
  void set_port_allocator(std::shared_ptr<commons::port_allocator>&) override {}
  void set_proxy_server(const commons::socks5_client*) override {}
  bool bind(handler_type, int, const std::string&, uint16_t, size_t) override { return bound_ = true; }
  int send_message(const sockaddr_t&, const commons::packet&) override { return 0; }
  // Writes the out-parameter even though nothing goes out, so a caller that reads it after the
  // call finds 0 and not an unset value.
  int send_message(const sockaddr_t&, const commons::packet&, size_t& sent) override {
    sent = 0;
    return 0;
  }
  int send_buffer(const sockaddr_t&, const char*, size_t) override { return 0; }
  sockaddr_t local_address() const override { return sockaddr_t(); }
  bool binded() const override { return bound_; }
  int set_socket_buffer_size(int) override { return 0; }
  bool bound_ = false;
};

// The surroundings the test runs in, cut down to an io factory that makes the socket double, a
// network type and a list of received grades. The services it does without are returned as null.
class LastmileFuzzCall : public rtc::ILastMileContext {
 public:
  LastmileFuzzCall() : engine(false), factory(commons::io_engine_factory::ENGINE_EVENT) {
    // Installed in the constructor, so the factory already yields the double when a LastMileTest
    // is built on this context.
    factory.make_udp_server = [](commons::io_engine_base*, std::function<void(commons::udp_server_base*, int)>&&) {
      return static_cast<commons::udp_server_base*>(new LastmileFuzzUdp());
    };
  }
  commons::io_engine_factory* ioFactory() override { return &factory; }
  commons::io_engine_base* ioEngine() override { return &engine; }
  std::shared_ptr<commons::port_allocator> portAllocator() override { return nullptr; }
  const commons::socks5_client* proxyServer() const override { return nullptr; }
  // With no timer behind it, nothing ticks by itself: the fuzz body moves the clock and calls
  // onTimer, which keeps a run repeatable.
  std::unique_ptr<commons::timer_base> createTimer(std::function<void()>&&, uint64_t) override { return nullptr; }
  bool ipv6Only() const override { return false; }
  int networkType() const override { return network; }
  int videoBitrateKbps() override { return 100; }
  void onSignalStrength(int q) override { reports.push_back(q); }
  NetworkSignal* monitorNetworkChanged() override { return nullptr; }
  rtc::call_signal<bool, int, int>* callNetworkChanged() override { return nullptr; }
  std::unique_ptr<rtc::IVocsClient> makeVocsClient(rtc::IVocsClient::Context&&) override { return nullptr; }

  commons::libevent::event_engine engine;
  commons::io_engine_factory factory;
  int network = 1;
  std::vector<int> reports;
};

// Built from pointer and length, so zero bytes inside the packed frame survive.
template <typename P>
std::string lastmileFrameOf(const P& p) {
  commons::packer k;
  p.pack(k);
  return std::string(k.buffer(), k.length());
}

}  // namespace

std::vector<std::string> tavroFuzzSeeds() {
  std::string pongs;
  for (uint16_t seq = 0; seq < 80; ++seq) {
    // Leaves out 3, 7, up to 79: 20 of the 80 sequence numbers are missing and 60 pongs remain.
    if (seq % 4 == 3) continue;
    rtc::protocol::PPongET pong;
    pong.seq = seq;
    // Steps of 20 with 0 to 6 added as jitter: seq 8 gives 1000 + 160 + 1 = 1161.
    pong.ts = static_cast<uint16_t>(1000 + seq * 20 + (seq % 7));
    pongs += lastmileFrameOf(pong);
  }
  rtc::protocol::PPing2ET ping;  // not a uri the client takes
  ping.payload = "aaaa";
  std::string truncated = lastmileFrameOf(rtc::protocol::PPongET()).substr(0, 8);
  // Makes the stated length match the 8 bytes kept. With the old, larger length the frame loop
  // would stop before onPacket; now the decoder gets a frame with just 2 bytes after its 6-byte
  // head.
  truncated[0] = 8;
  return {
      std::string(1, '\x00') + pongs, std::string(1, '\x01') + pongs, std::string(1, '\x02') + pongs,
      std::string(1, '\x04') + pongs, std::string(1, '\x00') + lastmileFrameOf(ping),
      std::string(1, '\x00') + truncated,
  };
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 70000) return 0;
  commons::log_config::set_log_filters(0);
  LastmileFuzzCall call;
  call.network = (data[0] & 4) ? 0 : 1;
  uint64_t now = 1000;
  // The clock lambda holds a reference to now, so each later step of it is seen by the test. Both
  // call and now are declared earlier and therefore outlive the test.
  rtc::LastMileTest test(call, [&now] { return now; });
  rtc::signal::VocsEventData answer;
  rtc::protocol::vos_address_info echo;
  echo.ip = "127.0.0.1";
  echo.port = 5888;
  answer.vos_list = {echo};
  test.lookupAnswer.emit(answer);
  FUZZ_CHECK(test.state() == rtc::LastMileTest::kRunning, "a usable lookup answer starts the test");
  sockaddr_t from = commons::ip::to_address("127.0.0.1", (data[0] & 1) ? 5889 : 5888);
  // Bit 1 wins over bit 0: a first byte of 3 sends from port 4001, not 5889.
  if (data[0] & 2) from = commons::ip::to_address("127.0.0.1", 4001);
  bool stranger = (data[0] & 3) != 0;

  std::vector<char> bytes(data + 1, data + size);
  size_t at = 0;
  // The subtraction cannot wrap, because at grows only by lengths already checked against the
  // bytes left.
  while (bytes.size() - at >= 6) {
    const char* frame = bytes.data() + at;
    commons::unpacker head(frame, 6);
    uint16_t length = head.pop_uint16();
    uint16_t type = head.pop_uint16();
    uint16_t uri = head.pop_uint16();
    // The length counts the 6-byte head too. A smaller one must end the loop, since a length of 0
    // would never move at forward.
    if (length < 6 || length > bytes.size() - at) break;
    commons::unpacker u(frame, length, 2);
    now += 20;
    test.onPacket(nullptr, from, u, type, uri);
    at += length;
  }
  for (int tick = 0; tick < 3; ++tick) {
    now += 1000;
    test.onTimer();
  }
  for (int q : call.reports) FUZZ_CHECK(q >= 1 && q <= 6, "grade %d", q);
  // A stranger's datagrams leave the statistics empty: the connected network never grades.
  if (stranger && call.network == 1) FUZZ_CHECK(call.reports.empty(), "a stranger graded the path: %d", call.reports.front());
  return 0;
}
