/*
 * Keeps one TCP connection going on the event engine and reports its life to a listener. connect()
 * obtains a bufferevent, on_connect() marks it usable and registers for its traffic, and on_read()
 * cuts the stream into frames. A repeating timer runs check(), which asks for pings and replaces a
 * silent connection. state_, bev_ and stopped_ tie these together without a lock. Since the
 * listener may delete the client inside a callback, members are touched after one only once the
 * alive flag has been checked.
 */
#include "common/tcp_client.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>

#include <cstring>

#include "common/log.h"
#include "common/packer.h"
#include "common/sys_utils.h"

namespace tavro {
namespace commons {
namespace libevent {

namespace {
// Added once per send and once per received frame, so a 100-byte frame counts as 140. It is an
// estimate, as TCP may split or merge them.
constexpr uint64_t kTcpIpHeader = 40;
constexpr uint64_t kCheckPeriodMs = 500;

uint32_t now_seconds() { return static_cast<uint32_t>(steady_now_ms() / 1000); }

unsigned fd_of(bufferevent* bev) {
  return bev ? static_cast<unsigned>(bufferevent_getfd(bev)) : 0u;
}
}  // namespace

tcp_client::tcp_client(event_engine& engine, const ip::sockaddr_t& remote,
                       tcp_client_listener* listener, bool reconnect)
    : engine_(engine),
      buffer_(new char[kReceiveBuffer]()),
      remote_(remote),
      listener_(listener),
      reconnect_(reconnect),
      alive_(std::make_shared<bool>(true)) {
  timer_ = engine_.create_timer([this](timer_base*) { check(); }, kCheckPeriodMs, true);
}

tcp_client::~tcp_client() {
  *alive_ = false;
  close();
  delete timer_;
}

// True means an attempt is under way or already made; the outcome arrives through on_connect().
// Calls outside kIdle change nothing.
bool tcp_client::connect() {
  if (state_ != kIdle) {
    log(log_info, "ignore tcp_client connect @ status %u", state_);
    return true;
  }
  state_ = kConnecting;
  // Restarts the silence period, giving a new attempt the full timeout before check() steps in.
  last_receive_ = now_seconds();
  stopped_ = false;
  bufferevent* bev = engine_.tcp_connect(remote_, this);
  if (!bev) {
    log(log_error, "Failed to connect %s", remote_addr().c_str());
    // stopped_ stays false, so with reconnect_ set the timer tries again after the timeout.
    state_ = kIdle;
    return false;
  }
  bev_ = bev;
  log(log_info, "connecting to %s handle %x, %u", remote_addr().c_str(),
      static_cast<unsigned>(reinterpret_cast<uintptr_t>(bev)), fd_of(bev));
  return true;
}

void tcp_client::close() {
  // Keeps check() from reconnecting until connect() is called again.
  stopped_ = true;
  if (bev_) {
    bufferevent_free(bev_);
    bev_ = nullptr;
  }
  state_ = kIdle;
}

// Unlike close(), leaves stopped_ alone, so the timer may reconnect.
void tcp_client::drop_connection() {
  if (bev_) bufferevent_free(bev_);
  bev_ = nullptr;
  state_ = kIdle;
}

// Returns 0 once the engine has taken the bytes, and -14 when not connected or when it took none.
int tcp_client::send_message(const packet& p) {
  if (state_ != kConnected) {
    log(log_error, "cannot send message %u %u to %s, not connected", p.server_type, p.uri,
        remote_addr().c_str());
    return -14;
  }
  packer pk;
  p.pack(pk);
  int n = engine_.send_buffer(bev_, pk.buffer(), pk.length());
  if (n <= 0) return -14;
  engine_.inc_tx_bytes(static_cast<uint64_t>(n) + kTcpIpHeader);
  return 0;
}

int tcp_client::send_buffer(const char* data, uint32_t length) {
  if (state_ != kConnected) {
    log(log_error, "cannot send buffer %u to %s, not connected", length, remote_addr().c_str());
    return -14;
  }
  int n = engine_.send_buffer(bev_, data, length);
  if (n <= 0) return -14;
  engine_.inc_tx_bytes(static_cast<uint64_t>(n) + kTcpIpHeader);
  return 0;
}

std::string tcp_client::remote_addr() const { return ip::to_string(remote_); }

// Gives an empty string for an unset (all-zero) address and for any other address family.
std::string tcp_client::remote_ip() const {
  if (remote_.is_ipv4()) {
    return remote_.sin.sin_addr.s_addr ? remote_.address_text() : std::string();
  }
  if (remote_.is_ipv6()) {
    static const in6_addr zero = IN6ADDR_ANY_INIT;
    return std::memcmp(&remote_.sin6.sin6_addr, &zero, sizeof(zero)) ? remote_.address_text()
                                                                     : std::string();
  }
  return std::string();
}

uint16_t tcp_client::remote_port() const { return remote_.port(); }

void tcp_client::on_connect(bufferevent* bev, short events) {
  last_receive_ = now_seconds();
  if (events & kEventConnected) {
    engine_.set_tcp_listener(bev, this);
    // Set before the listener is told, so that it can send from inside the callback.
    state_ = kConnected;
    listener_->on_connect(this, true);
  } else if (events & (kEventError | kEventEof)) {
    log(log_error, "connection error %x on socket %u @ %p @ %s", static_cast<unsigned>(events),
        fd_of(bev), static_cast<void*>(bev), remote_addr().c_str());
    bev_ = nullptr;  // the engine frees it after this call
    state_ = kIdle;
    // State is already reset, so the listener may call connect() or delete the client here;
    // nothing is touched afterwards.
    listener_->on_connect(this, false);
  }
}

void tcp_client::on_event(bufferevent* bev, short events) {
  if (events & kEventConnected) {
    log(log_info, "socket %u %s connected", fd_of(bev), remote_addr().c_str());
  }
  if (events & (kEventEof | kEventError)) {
    log(log_info, "socket %u %s error %x", fd_of(bev), remote_addr().c_str(),
        static_cast<unsigned>(events));
    bev_ = nullptr;  // the engine frees it after this call
    state_ = kIdle;
    // Last for the same reason: the client may be gone when this returns.
    listener_->on_socket_error(this);
  }
}

void tcp_client::on_read(bufferevent* bev) {
  // A copy of the pointer keeps the flag readable even after the listener has deleted this object.
  std::shared_ptr<bool> alive = alive_;
  evbuffer* input = bufferevent_get_input(bev);
  for (;;) {
    size_t buffered = evbuffer_get_length(input);
    if (buffered < 3) return;
    unsigned char head[2];
    // The length is only peeked at, so an incomplete frame stays buffered until more data arrives.
    evbuffer_copyout(input, head, 2);
    // Little-endian, and counting its own two bytes: 0x2C 0x01 is a frame of 300 bytes. The
    // largest value, 65535, fits the receive buffer.
    size_t length = static_cast<size_t>(head[0] | (head[1] << 8));
    if (length < frame_header::kSize) {
      // Such a frame cannot hold its own header (and 0 would never be consumed): the stream
      // cannot be resynchronised, so the connection ends here.
      log(log_error, "damaged frame length %u from %s, closing", static_cast<unsigned>(length),
          remote_addr().c_str());
      drop_connection();
      listener_->on_socket_error(this);
      return;
    }
    if (buffered < length) return;
    evbuffer_remove(input, buffer_.get(), length);
    engine_.inc_rx_bytes(length + kTcpIpHeader);
    last_receive_ = now_seconds();
    unpacker u(buffer_.get(), static_cast<uint16_t>(length), 2);
    frame_header header = frame_header::read(buffer_.get());
    listener_->on_packet(this, u, header.server_type, header.uri);
    if (!*alive || bev_ != bev) return;  // deleted or closed by the listener
  }
}

void tcp_client::check() {
  std::shared_ptr<bool> alive = alive_;
  uint32_t now = now_seconds();
  // In whole seconds, a difference of 3 is not enough, so ping cycles are at least 4 counts apart.
  if (state_ == kConnected && now - last_ping_cycle_ > 3) {
    last_ping_cycle_ = now;
    listener_->on_ping_cycle(this);
    if (!*alive) return;
  }
  if (stopped_) {
    log(log_info, "TCP connection to %s stopped", remote_addr().c_str());
    return;
  }
  // Covers a pending or failed attempt as well as a silent connection. With the default of 10, it
  // triggers at a difference of 11.
  if (reconnect_ && now - last_receive_ > timeout_) {
    log(log_warning, "TCP connection to %s timeout since %u now %u", remote_addr().c_str(),
        last_receive_, now);
    if (bev_) {
      log(log_info, "close timeout connection %x %s",
          static_cast<unsigned>(reinterpret_cast<uintptr_t>(bev_)), remote_addr().c_str());
      drop_connection();
      listener_->on_connect(this, false);
      if (!*alive) return;
    }
    // The listener may have called close() just now, which must hold; if it reconnected itself,
    // connect() ignores this second call.
    if (!stopped_) connect();
  }
}

}  // namespace libevent
}  // namespace commons
}  // namespace tavro
