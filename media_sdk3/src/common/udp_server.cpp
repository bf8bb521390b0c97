#include "common/udp_server.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/event_engine.h"
#include "common/log.h"
#include "common/packer.h"
#include "common/port_allocator.h"
#include "common/socks5_client.h"
#include "common/sys_utils.h"

namespace tavro {
namespace commons {
namespace libevent {

namespace {
constexpr uint64_t kUdpIpHeader = 28;

unsigned long long as_llu(uint64_t v) { return static_cast<unsigned long long>(v); }
}  // namespace

udp_server::udp_server(event_engine& engine, std::function<void(udp_server_base*, int)>&& on_error)
    : engine_(engine), buffer_(new char[kReceiveBuffer]()), on_error_(std::move(on_error)) {}

udp_server::~udp_server() { close(); }

void udp_server::set_port_allocator(std::shared_ptr<port_allocator>& allocator) { allocator_ = allocator; }
void udp_server::set_proxy_server(const socks5_client* proxy) { proxy_ = proxy; }
bool udp_server::binded() const { return event_ && event_->valid(); }

bool udp_server::bind(handler_type handler, int family, const std::string& ip, uint16_t port, size_t tries) {
  std::string local_ip = ip;
  std::unique_ptr<event_udp> ev;
  if (allocator_ && port == 0) {
    // The allocator knows only this process's ports: another process given the same range (a
    // second recorder on the machine) may hold its lowest free one. A port in use elsewhere is
    // passed over for the next free one of the range.
    std::vector<uint16_t> in_use_elsewhere;
    for (;;) {
      if (!allocator_->alloc_port(port)) break;
      held_port_ = port;  // a failed bind hands it back through close()
      ev = engine_.udp_bind([this](int fd) { on_receive(fd); }, family, local_ip, port, tries);
      if (ev && ev->valid()) break;
      const bool taken = ev && ev->error() == EADDRINUSE && tries > 0;
      ev.reset();
      if (!taken) break;
      in_use_elsewhere.push_back(held_port_);
      held_port_ = 0;
      local_ip = ip;
    }
    // Not ours: a later bind may find them free.
    for (uint16_t p : in_use_elsewhere) allocator_->free_port(p);
  } else {
    ev = engine_.udp_bind([this](int fd) { on_receive(fd); }, family, local_ip, port, tries);
  }
  if (!ev || !ev->valid()) {
    close();
    return false;
  }
  if (allocator_ && held_port_ != port) {
    // With tries > 1 the socket may have moved on to a neighbouring port: the allocator gets
    // back the one it gave and holds the one in use, when that lies in its range.
    if (held_port_ != 0) allocator_->free_port(held_port_);
    held_port_ = allocator_->take_port(port) ? port : 0;
  }
  event_ = std::move(ev);
  fd_ = event_->fd();
  handler_ = std::make_shared<handler_type>(std::move(handler));
  local_ = ip::sockaddr_t();
  local_.sa.sa_family = static_cast<sa_family_t>(family);
  local_.set_port(port);
  return true;
}

void udp_server::close() {
  if (allocator_ && held_port_ != 0) allocator_->free_port(held_port_);
  held_port_ = 0;
  event_.reset();
  fd_ = -1;
}

void udp_server::on_receive(int fd) {
  ip::sockaddr_t from;
  socklen_t from_len = sizeof(from);
  ssize_t n = ::recvfrom(fd, buffer_.get(), kReceiveBuffer, 0, &from.sa, &from_len);
  if (n < 0) {
    int err = socket_error();
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return;  // nothing there after all
    log(log_warning, "failed to receive data on udp %p, err=%d '%s'. socket closed", static_cast<void*>(this), err,
        socket_error_to_string(err).c_str());
    if (on_error_) {
      auto on_error = on_error_;  // the callback may delete this server
      on_error(this, err);
    } else {
      close();
    }
    return;
  }
  size_t length = static_cast<size_t>(n);
  engine_.inc_rx_bytes(length + kUdpIpHeader);
  if (length < 3) {
    if (runt_drops_.count(steady_now_ms())) {
      log(log_warning, "udp server received %u bytes, too short; %llu dropped since the last line, %llu in all",
          static_cast<unsigned>(length), as_llu(runt_drops_.since_last_line()), as_llu(runt_drops_.total()));
    }
    return;
  }
  const char* frame = buffer_.get();
  if (proxy_) {
    if (length <= kProxyHeader) return;
    // Through a proxy only the relay speaks to this socket, and its header names the original
    // sender. A datagram from anyone else could claim any sender: it is dropped.
    if (from != proxy_->relay_address) {
      if (stranger_drops_.count(steady_now_ms())) {
        log(log_warning,
            "udp server dropped %u bytes from %s, not the proxy relay; %llu dropped since the last line, %llu in all",
            static_cast<unsigned>(length), ip::to_string(from).c_str(), as_llu(stranger_drops_.since_last_line()),
            as_llu(stranger_drops_.total()));
      }
      return;
    }
    ip::sockaddr_t sender;
    size_t header = 0;
    if (!socks5::read_udp_header(frame, length, sender, header)) {
      if (proxy_header_drops_.count(steady_now_ms())) {
        log(log_warning,
            "udp server dropped %u bytes from the proxy relay, bad SOCKS5 header; %llu dropped since the last line, "
            "%llu in all",
            static_cast<unsigned>(length), as_llu(proxy_header_drops_.since_last_line()),
            as_llu(proxy_header_drops_.total()));
      }
      return;
    }
    if (length <= header) return;
    frame += header;
    length -= header;
    from = sender;
  }
  if (length < frame_header::kSize) {
    if (short_frame_drops_.count(steady_now_ms())) {
      log(log_warning, "udp server received %u bytes, too short; %llu dropped since the last line, %llu in all",
          static_cast<unsigned>(length), as_llu(short_frame_drops_.since_last_line()),
          as_llu(short_frame_drops_.total()));
    }
    return;
  }
  if (length > kMtu) {
    if (oversize_drops_.count(steady_now_ms())) {
      log(log_warning, "udp_server receive %u packet > MTU, dismiss; %llu dropped since the last line, %llu in all",
          static_cast<unsigned>(length), as_llu(oversize_drops_.since_last_line()), as_llu(oversize_drops_.total()));
    }
    return;
  }
  frame_header header = frame_header::read(frame);
  if (header.length > length) {
    if (damaged_drops_.count(steady_now_ms())) {
      log(log_warning,
          "on_datagram damaged packet from %s, packet length %u exceeded data length %u!; %llu dropped since the last "
          "line, %llu in all",
          ip::to_string(from).c_str(), static_cast<unsigned>(header.length), static_cast<unsigned>(length),
          as_llu(damaged_drops_.since_last_line()), as_llu(damaged_drops_.total()));
    }
    return;
  }
  std::shared_ptr<handler_type> handler = handler_;
  if (!handler || !*handler) return;
  unpacker u(frame, static_cast<uint16_t>(length), 2);
  (*handler)(this, from, u, header.server_type, header.uri);
  // The handler may have deleted this server: nothing of it is touched from here on.
}

int udp_server::send_error_code(int error) {
  switch (error) {
    case EADDRNOTAVAIL:
    case ENETUNREACH:
    case EHOSTUNREACH:
      return -99;
    case ENOBUFS:
      return -105;
    default:
      return -14;
  }
}

int udp_server::send_message(const ip::sockaddr_t& to, const packet& p) {
  size_t sent = 0;
  return send_message(to, p, sent);
}

int udp_server::send_message(const ip::sockaddr_t& to, const packet& p, size_t& sent) {
  packer pk;
  p.pack(pk);
  sent = pk.length();
  if (pk.length() == 0) return -14;  // the packet did not fit in a frame
  return send_buffer(to, pk.buffer(), pk.length());
}

int udp_server::send_buffer(const ip::sockaddr_t& to, const char* data, size_t length) {
  if (fd_ < 0) return -14;
  int n;
  if (!proxy_) {
    n = engine_.sendto(fd_, to, data, length);
  } else {
    // The relay speaks the IPv4 form of the SOCKS5 UDP header only, and frames are staged in a
    // fixed buffer: anything else is refused rather than cut.
    if (!to.is_ipv4() || length > kProxyStaging - kProxyHeader) {
      log(log_warning, "cannot send %u bytes to %s through the proxy", static_cast<unsigned>(length),
          ip::to_string(to).c_str());
      return -14;
    }
    char staging[kProxyStaging];
    staging[0] = 0;
    staging[1] = 0;
    staging[2] = 0;  // fragment
    staging[3] = 1;  // IPv4
    std::memcpy(staging + 4, &to.sin.sin_addr, 4);
    std::memcpy(staging + 8, &to.sin.sin_port, 2);
    std::memcpy(staging + kProxyHeader, data, length);
    n = engine_.sendto(fd_, proxy_->relay_address, staging, length + kProxyHeader);
  }
  if (n > 0) {
    engine_.inc_tx_bytes(static_cast<uint64_t>(n) + kUdpIpHeader);
    return 0;
  }
  return send_error_code(errno);
}

int udp_server::set_socket_buffer_size(int bytes) {
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes)) != 0) {
    int err = socket_error();
    log(log_error, "set_socket_buffer_size error: setsockopt rx buffer to %d, err=%d '%s'", bytes, err,
        socket_error_to_string(err).c_str());
    return -err;
  }
  if (::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes)) != 0) {
    int err = socket_error();
    log(log_error, "set_socket_buffer_size error: setsockopt tx buffer to %d, err=%d '%s'", bytes, err,
        socket_error_to_string(err).c_str());
    return -err;
  }
  return 0;
}

}  // namespace libevent
}  // namespace commons
}  // namespace tavro
