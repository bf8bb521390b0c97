// UDP endpoint of the RTC stack: binds a non-blocking socket, reads each datagram on the loop
// thread, checks and strips a SOCKS5 UDP header when a proxy is set (the handler then hears the
// original sender the header names), checks the wire frame and hands it on. A datagram that
// fails a check is dropped, counted and logged once per burst: any host may send anything here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/drop_counter.h"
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
};

namespace libevent {

class event_engine;
class event_udp;

class udp_server : public udp_server_base {
 public:
  static constexpr size_t kReceiveBuffer = 65536;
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

  int fd() const { return fd_; }
  // Result code of a failed send for a socket error number.
  static int send_error_code(int error);

 private:
  void on_receive(int fd);

  event_engine& engine_;
  std::unique_ptr<event_udp> event_;
  int fd_ = -1;
  std::unique_ptr<char[]> buffer_;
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
