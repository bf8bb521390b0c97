#include "common/udp_server.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>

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

constexpr size_t kControlBytes = CMSG_SPACE(sizeof(timespec)) + 64;
// Batches read per wake at most: 1,024 datagrams, far above what a window of media brings.
constexpr size_t kMaxDrainRounds = 64;
}  // namespace

udp_server::udp_server(event_engine& engine, std::function<void(udp_server_base*, int)>&& on_error)
    : engine_(engine), buffer_(new char[kReadBatch * kSlot]()), on_error_(std::move(on_error)) {}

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
      ev = engine_.udp_bind([this](int) { on_readable(); }, family, local_ip, port, tries);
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
    ev = engine_.udp_bind([this](int) { on_readable(); }, family, local_ip, port, tries);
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
  const int on = 1;
  if (::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on)) != 0) {
    log(log_warning, "udp server: no kernel arrival stamps (err=%d); arrivals are read times", socket_error());
  }
  open_ = std::make_shared<bool>(true);
  reading_paused_ = false;
  handler_ = std::make_shared<handler_type>(std::move(handler));
  local_ = ip::sockaddr_t();
  local_.sa.sa_family = static_cast<sa_family_t>(family);
  local_.set_port(port);
  return true;
}

void udp_server::close() {
  if (allocator_ && held_port_ != 0) allocator_->free_port(held_port_);
  held_port_ = 0;
  if (open_) *open_ = false;
  open_.reset();
  if (batch_timer_) batch_timer_->cancel();
  reading_paused_ = false;
  draining_ = false;
  event_.reset();
  fd_ = -1;
}

void udp_server::set_receive_batch(uint32_t window_ms) {
  batch_ms_ = window_ms;
  if (window_ms == 0 && reading_paused_) {
    if (batch_timer_) batch_timer_->cancel();
    reading_paused_ = false;
    if (event_) event_->resume();
  }
}

void udp_server::read_pending() {
  // From inside a handler the running read takes the rest itself (a nested read would reuse
  // the slots the running one still walks). A window that runs goes on as it was.
  if (draining_) return;
  drain();
}

void udp_server::on_readable() {
  std::shared_ptr<bool> open = open_;
  event_engine& engine = engine_;  // outlives this server, which a handler may delete
  const size_t handled = drain();
  if (open && *open && handled > 0 && batch_ms_ > 0) start_window(handled);
  // The loop is awake anyway: lax timers that fell due run now.
  engine.read_wakeup();
}

void udp_server::start_window(size_t handled) {
  const int64_t now_us = wall_and_steady_us::now().steady;
  const bool lone = handled == 1 && (last_read_us_ == 0 || now_us - last_read_us_ >= int64_t{batch_ms_} * 1000);
  last_read_us_ = now_us;
  // A lone datagram (a keep-alive, a ping answer) is read as it comes: a window would only add
  // a wake-up.
  if (lone) return;
  // Datagrams flow: the next ones are read together, a window from now.
  if (!batch_timer_) {
    batch_timer_.reset(engine_.create_timer([this](timer_base*) { on_batch_timer(); }, batch_ms_, false));
  }
  event_->pause();
  reading_paused_ = true;
  batch_timer_->schedule(batch_ms_);
  engine_.note_batched_read(batch_ms_);
}

void udp_server::on_batch_timer() {
  std::shared_ptr<bool> open = open_;
  event_engine& engine = engine_;
  const size_t handled = drain();
  if (open && *open && reading_paused_) {
    if (handled > 0 && batch_ms_ > 0) {
      last_read_us_ = wall_and_steady_us::now().steady;
      batch_timer_->schedule(batch_ms_);
      engine_.note_batched_read(batch_ms_);
    } else {
      // The flow stopped: the next datagram wakes the loop again at once.
      reading_paused_ = false;
      event_->resume();
    }
  }
  engine.read_wakeup();
}

size_t udp_server::drain() {
  std::shared_ptr<bool> open = open_;
  size_t handled = 0;
  size_t rounds = 0;
  struct reading {
    udp_server* server;
    std::shared_ptr<bool> open;
    ~reading() {
      if (open && *open) server->draining_ = false;  // else closed (maybe deleted) by a handler
    }
  } guard{this, open};
  draining_ = true;
  while (open && *open && fd_ >= 0) {
    mmsghdr messages[kReadBatch];
    iovec vectors[kReadBatch];
    ip::sockaddr_t senders[kReadBatch];
    alignas(cmsghdr) char control[kReadBatch][kControlBytes];
    std::memset(messages, 0, sizeof(messages));
    for (size_t i = 0; i < kReadBatch; ++i) {
      vectors[i].iov_base = buffer_.get() + i * kSlot;
      vectors[i].iov_len = kSlot;
      senders[i] = ip::sockaddr_t();
      messages[i].msg_hdr.msg_name = &senders[i].sa;
      messages[i].msg_hdr.msg_namelen = sizeof(senders[i]);
      messages[i].msg_hdr.msg_iov = &vectors[i];
      messages[i].msg_hdr.msg_iovlen = 1;
      messages[i].msg_hdr.msg_control = control[i];
      messages[i].msg_hdr.msg_controllen = kControlBytes;
    }
    // MSG_TRUNC: a datagram longer than its slot reports its true length and is dropped whole.
    const int n = ::recvmmsg(fd_, messages, kReadBatch, MSG_TRUNC, nullptr);
    if (n < 0) {
      int err = socket_error();
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) break;  // nothing (more) there
      log(log_warning, "failed to receive data on udp %p, err=%d '%s'. socket closed", static_cast<void*>(this), err,
          socket_error_to_string(err).c_str());
      if (on_error_) {
        auto on_error = on_error_;  // the callback may delete this server
        on_error(this, err);
      } else {
        close();
      }
      return handled;
    }
    const wall_and_steady_us clocks = wall_and_steady_us::now();
    for (int i = 0; i < n; ++i) {
      arrival_us_ = datagram_arrival_steady_us(messages[i].msg_hdr, clocks);
      handle_datagram(static_cast<const char*>(vectors[i].iov_base), messages[i].msg_len, senders[i]);
      ++handled;
      // A handler may have closed or deleted this server: nothing of it is touched then.
      if (!*open) return handled;
    }
    if (static_cast<size_t>(n) < kReadBatch) break;
    // A sender that floods the socket does not keep the loop from its timers: what is left is
    // read at the next wake.
    if (++rounds == kMaxDrainRounds) break;
  }
  return handled;
}

void udp_server::handle_datagram(const char* data, size_t length, ip::sockaddr_t from) {
  engine_.inc_rx_bytes(length + kUdpIpHeader);
  if (length < 3) {
    if (runt_drops_.count(steady_now_ms())) {
      log(log_warning, "udp server received %u bytes, too short; %llu dropped since the last line, %llu in all",
          static_cast<unsigned>(length), as_llu(runt_drops_.since_last_line()), as_llu(runt_drops_.total()));
    }
    return;
  }
  const char* frame = data;
  if (length > kSlot) {
    // Cut by the kernel: only its length is known, which is past any frame.
    if (oversize_drops_.count(steady_now_ms())) {
      log(log_warning, "udp_server receive %u packet > MTU, dismiss; %llu dropped since the last line, %llu in all",
          static_cast<unsigned>(length), as_llu(oversize_drops_.since_last_line()), as_llu(oversize_drops_.total()));
    }
    return;
  }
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

int udp_server::receive_buffer_size() const {
  int bytes = 0;
  socklen_t length = sizeof(bytes);
  if (fd_ < 0 || ::getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, &length) != 0) return 0;
  return bytes;
}

}  // namespace libevent
}  // namespace commons
}  // namespace tavro
