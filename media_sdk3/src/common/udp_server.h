// UDP endpoint of the RTC stack: binds a non-blocking socket, reads each datagram on the loop
// thread, checks and strips a SOCKS5 UDP header when a proxy is set (the handler then hears the
// original sender the header names), checks the wire frame and hands it on. A datagram that
// fails a check is dropped, counted and logged once per burst: any host may send anything here.
//
// Each datagram carries the time the kernel stamped on its arrival, so a reader that drains the
// socket in batches hands on the same arrival times as one that reads each datagram at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/drop_counter.h"
#include "common/io_engine.h"
#include "common/ip.h"

namespace tavro {
namespace commons {

class packet;
class unpacker;
class port_allocator;
struct socks5_client;

class udp_server_base {
 public:
  using handler_type =
      std::function<void(udp_server_base*, const ip::sockaddr_t& from, unpacker&, uint16_t server_type, uint16_t uri)>;

  virtual ~udp_server_base() = default;
  virtual void close() = 0;
  virtual void set_port_allocator(std::shared_ptr<port_allocator>& allocator) = 0;
  virtual void set_proxy_server(const socks5_client* proxy) = 0;
  virtual bool bind(handler_type handler, int family, const std::string& ip, uint16_t port, size_t tries) = 0;
  // 0 when handed to the socket; -99 unreachable, -105 no buffer space, -14 any other failure.
  virtual int send_message(const ip::sockaddr_t& to, const packet& p) = 0;
  virtual int send_message(const ip::sockaddr_t& to, const packet& p, size_t& sent) = 0;
  virtual int send_buffer(const ip::sockaddr_t& to, const char* data, size_t length) = 0;
  virtual ip::sockaddr_t local_address() const = 0;
  virtual bool binded() const = 0;
  virtual int set_socket_buffer_size(int bytes) = 0;
  // The receive buffer the kernel granted (SO_RCVBUF as read back: it counts the kernel's own
  // bookkeeping of each datagram, which takes about as much again as the payload); 0 unknown.
  virtual int receive_buffer_size() const { return 0; }
  // When the datagram being handled reached this host (steady clock, microseconds); meaningful
  // inside the handler. Without a kernel stamp: the time of the call.
  virtual int64_t arrival_us() const {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  // With window_ms > 0 the socket is left alone for window_ms after datagrams were handled and
  // then drained, so a steady flow wakes the loop once per window instead of once per datagram.
  // A lone datagram (none read within the window before it) does not start a window.
  // Timers of the loop still fire on their own; lax ones (timer_base::make_lax) that fall due
  // within a window run at its read's wake-up. 0 (the default) reads datagrams as they come.
  virtual void set_receive_batch(uint32_t window_ms) { (void)window_ms; }
  // Handles at once what the socket already holds, also inside a window: a link that leaves
  // calls it first, so media that reached this host before the leave is not left unread.
  virtual void read_pending() {}
};

namespace libevent {

class event_engine;
class event_udp;

// Thread: everything runs on the loop thread of its engine, which owns and destroys it (also from
// inside its own handler).

class udp_server : public udp_server_base {
 public:
  // Datagrams taken from the kernel in one call, and each one's buffer: anything longer than a
  // slot is longer than a frame behind the largest proxy header and is dropped as oversize.
  static constexpr size_t kReadBatch = 16;
  static constexpr size_t kSlot = 2048;
  static constexpr size_t kMtu = 1500;
  static constexpr size_t kProxyHeader = 10;  // the IPv4 form of the SOCKS5 UDP header
  static constexpr size_t kProxyStaging = 2056;

  udp_server(event_engine& engine, std::function<void(udp_server_base*, int error)>&& on_error);
  ~udp_server() override;
  udp_server(const udp_server&) = delete;
  udp_server& operator=(const udp_server&) = delete;

  void close() override;
  void set_port_allocator(std::shared_ptr<port_allocator>& allocator) override;
  void set_proxy_server(const socks5_client* proxy) override;
  bool bind(handler_type handler, int family, const std::string& ip, uint16_t port, size_t tries) override;
  int send_message(const ip::sockaddr_t& to, const packet& p) override;
  int send_message(const ip::sockaddr_t& to, const packet& p, size_t& sent) override;
  int send_buffer(const ip::sockaddr_t& to, const char* data, size_t length) override;
  ip::sockaddr_t local_address() const override { return local_; }
  bool binded() const override;
  int set_socket_buffer_size(int bytes) override;
  int receive_buffer_size() const override;
  int64_t arrival_us() const override { return arrival_us_; }
  void set_receive_batch(uint32_t window_ms) override;
  void read_pending() override;
  // Whether the socket waits for the end of a batch window (tests).
  bool reading_paused() const { return reading_paused_; }

  int fd() const { return fd_; }
  // Result code of a failed send for a socket error number.
  static int send_error_code(int error);

 private:
  void on_readable();
  // Datagrams flow: the socket is left alone for a window after the handled ones.
  void start_window(size_t handled);
  void on_batch_timer();
  // Reads until the socket is empty (or this server is closed by a handler); the datagrams handled.
  size_t drain();
  void handle_datagram(const char* data, size_t length, ip::sockaddr_t from);

  event_engine& engine_;
  std::unique_ptr<event_udp> event_;
  int fd_ = -1;
  std::unique_ptr<char[]> buffer_;  // kReadBatch slots of kSlot bytes
  int64_t arrival_us_ = 0;
  uint32_t batch_ms_ = 0;
  int64_t last_read_us_ = 0;  // the last wake-up that found datagrams (steady clock)
  std::unique_ptr<timer_base> batch_timer_;
  bool reading_paused_ = false;
  bool draining_ = false;  // drain() runs (a handler may be inside it)
  // Cleared when the server closes (a handler may close or delete it in the middle of a batch):
  // the rest of the batch is then left unread.
  std::shared_ptr<bool> open_;
  // Shared with a running receive, so the handler may delete this server.
  std::shared_ptr<handler_type> handler_;
  std::function<void(udp_server_base*, int)> on_error_;
  ip::sockaddr_t local_;
  const socks5_client* proxy_ = nullptr;
  std::shared_ptr<port_allocator> allocator_;
  // The port this server holds in the allocator, 0 for none: returned once, by close().
  uint16_t held_port_ = 0;
  // Datagrams dropped on receive, a counter for each line: each is logged once per burst. The
  // loop thread, which runs on_receive, owns them.
  drop_counter runt_drops_;          // under 3 bytes
  drop_counter stranger_drops_;      // through a proxy, not from its relay
  drop_counter proxy_header_drops_;  // a bad SOCKS5 UDP header
  drop_counter short_frame_drops_;   // shorter than a frame header
  drop_counter oversize_drops_;      // longer than an Ethernet frame
  drop_counter damaged_drops_;       // a frame length past the datagram
};

}  // namespace libevent
}  // namespace commons
}  // namespace tavro
