/*
 * Runs sockets, timers and HTTP on one libevent base and turns the library's C callbacks into
 * calls on listener objects. Each factory method registers a raw listener pointer as the callback
 * argument, so a listener must outlive what it was registered for. Events are delivered from
 * within run(). Connections have one special rule: after an end event the engine frees them
 * itself, and a close made by the listener during that callback is only noted, so the free happens
 * once. When the base could not be created, operations that need it return their failure value.
 */
#include "common/net_engine/net_engine.h"

#include <arpa/inet.h>
#include <errno.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/listener.h>
#include <event2/thread.h>
#include <netinet/in.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "base/log.h"
#include "base/packer.h"

namespace tavro {
namespace base {

namespace {

// Events after which a connection is finished. BEV_EVENT_CONNECTED is not among them, so a
// successful connect leaves the connection open.
constexpr short kEndEvents = BEV_EVENT_EOF | BEV_EVENT_ERROR | BEV_EVENT_TIMEOUT;

void net_timer_cb(evutil_socket_t, short events, void* arg) {
  static_cast<net_timer_listener*>(arg)->on_timer(events);
}

void net_udp_cb(evutil_socket_t fd, short events, void* arg) {
  if (events & EV_READ) {
    // The event is persistent and level-triggered: if the listener leaves the datagram unread, the
    // callback fires again straight away.
    static_cast<net_udp_listener*>(arg)->on_readable(fd);
  } else {
    log(WARN_LOG, "udp_event_callback, unexpected event %x", static_cast<unsigned>(events));
  }
}

// The connection whose event callback runs on this thread, and whether its listener closed it
// there: the engine then frees it once, after the callback, whatever the events were.
thread_local bufferevent* t_event_bev = nullptr;
thread_local bool t_event_bev_closed = false;

template <class Call>
void run_event_callback(bufferevent* bev, short events, Call&& call) {
  // The outer values are saved and put back so that a callback running inside another does not
  // lose the outer one's state.
  bufferevent* const outer = t_event_bev;
  const bool outer_closed = t_event_bev_closed;
  t_event_bev = bev;
  t_event_bev_closed = false;
  call();
  const bool closed = t_event_bev_closed;
  t_event_bev = outer;
  t_event_bev_closed = outer_closed;
  // Uses the local copy, because the thread-wide flag already holds the outer callback's value
  // again.
  if (closed || (events & kEndEvents)) bufferevent_free(bev);
}

void net_connect_cb(bufferevent* bev, short events, void* arg) {
  run_event_callback(bev, events,
                     [&] { static_cast<net_connect_listener*>(arg)->on_connect(bev, events); });
}

// Read and write callbacks do not mark bev as being in an event callback, so close_connection
// frees it immediately there and the listener must not touch it afterwards.
void net_read_cb(bufferevent* bev, void* arg) { static_cast<net_connection_listener*>(arg)->on_read(bev); }
void net_write_cb(bufferevent* bev, void* arg) { static_cast<net_connection_listener*>(arg)->on_write(bev); }
void net_conn_event_cb(bufferevent* bev, short events, void* arg) {
  run_event_callback(bev, events,
                     [&] { static_cast<net_connection_listener*>(arg)->on_event(bev, events); });
}

void net_accept_cb(evconnlistener* listener, evutil_socket_t fd, sockaddr* peer, int len, void* arg) {
  static_cast<net_accept_listener*>(arg)->on_accept(listener, fd, peer, len);
}

void net_http_cb(evhttp_request* request, void* arg) { static_cast<net_http_handler*>(arg)->on_request(request); }

// Renders an address for log text; null or another address family gives an empty string.
std::string address_text(const sockaddr* to) {
  if (!to) return std::string();
  char text[64] = {0};
  if (to->sa_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(to);
    char ip[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &a->sin_addr, ip, sizeof(ip));
    std::snprintf(text, 32, "%s:%u", ip, static_cast<unsigned>(ntohs(a->sin_port)));
    return text;
  }
  if (to->sa_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(to);
    char ip[INET6_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET6, &a->sin6_addr, ip, sizeof(ip));
    return std::string(ip) + ":" + std::to_string(ntohs(a->sin6_port));
  }
  return std::string();
}

}  // namespace

net_engine::net_engine(bool threadsafe) {
  if (::signal(SIGHUP, SIG_IGN) == SIG_ERR) log(ERROR_LOG, "ignore SIGHUP failed.");
  // Must precede event_base_new: libevent gives locks only to bases created after threading
  // support is switched on.
  evthread_use_pthreads();
  base_ = event_base_new();
  if (!base_) log(ERROR_LOG, "net_engine: cannot create the event base; every operation is refused");
  bev_options_ = threadsafe ? BEV_OPT_THREADSAFE : 0;
}

// Timers go before the base they are registered with. Connections, listeners and UDP events are
// not released here, so their holders have to close them while the base still exists.
net_engine::~net_engine() {
  for (event* timer : timers_) {
    event_del(timer);
    event_free(timer);
  }
  timers_.clear();
  if (base_) event_base_free(base_);
  base_ = nullptr;
}

bool net_engine::usable(const char*) const { return base_ != nullptr; }

// Blocks while events are being dispatched, until stop() takes effect or no events remain.
int net_engine::run() { return usable("run") ? event_base_dispatch(base_) : -1; }

// A null delay ends the loop once the callbacks already active have run.
int net_engine::stop(const timeval* delay) { return usable("stop") ? event_base_loopexit(base_, delay) : -1; }

// The timer repeats until remove_timer is called or the engine is destroyed.
event* net_engine::add_timer(uint64_t interval_us, net_timer_listener* listener) {
  if (!usable("add_timer") || !listener) return nullptr;
  event* timer = event_new(base_, -1, EV_PERSIST, net_timer_cb, listener);
  if (!timer) return nullptr;
  timeval tv;
  // Splits microseconds into the two timeval fields: 1500000 becomes 1 second and 500000
  // microseconds.
  tv.tv_sec = static_cast<time_t>(interval_us / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(interval_us % 1000000);
  event_add(timer, &tv);
  timers_.insert(timer);
  return timer;
}

void net_engine::remove_timer(event* timer) {
  if (!timer) return;
  // Removed from the set before being freed, so the destructor does not free it a second time.
  timers_.erase(timer);
  event_del(timer);
  event_free(timer);
}

// Tries consecutive ports on one socket: port 5000 with 3 tries means 5000, 5001 and 5002. port is
// in host byte order and advances with each failure, while address is already in network order.
// The returned event is released with close_udp, which also closes the socket.
event* net_engine::udp_bind_v4(uint16_t& port, unsigned tries, net_udp_listener* listener, uint32_t address) {
  if (!usable("udp_bind_v4") || !listener) return nullptr;
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return nullptr;
  for (unsigned left = tries; left > 0; --left) {
    // Past 65535 the port would wrap to 0, which binds any port the system picks: the range the
    // caller asked for ends there.
    if (left != tries && port == 0) break;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = address;
    a.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
      // Port 0 lets the system choose: the caller gets the port actually bound.
      sockaddr_in bound{};
      socklen_t bound_len = sizeof(bound);
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_len) == 0) port = ntohs(bound.sin_port);
      event* read_event = event_new(base_, fd, EV_READ | EV_PERSIST, net_udp_cb, listener);
      // Leaves the loop so that the socket is closed below; without an event nobody else would
      // hold the descriptor.
      if (!read_event) break;
      event_add(read_event, nullptr);
      return read_event;
    }
    log(WARN_LOG, "try %u to bind on port %u failed, error %u", left, static_cast<unsigned>(port),
        static_cast<unsigned>(errno));
    ++port;
  }
  ::close(fd);
  return nullptr;
}

// Works like the IPv4 form, except that address is written only after a successful bind; when
// every try fails, the caller's port is unchanged.
event* net_engine::udp_bind_v6(sockaddr_in6& address, unsigned tries, net_udp_listener* listener) {
  if (!usable("udp_bind_v6") || !listener) return nullptr;
  int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
  if (fd < 0) return nullptr;
  const uint16_t first = ntohs(address.sin6_port);
  for (unsigned i = 0; i < tries; ++i) {
    // The sum is computed wider than 16 bits, so 65535 + 1 is seen as 65536 rather than as 0.
    if (i != 0 && first + i > 0xFFFFu) break;  // no wrap to port 0 (any port), as for IPv4
    sockaddr_in6 a = address;
    a.sin6_port = htons(static_cast<uint16_t>(first + i));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
      sockaddr_in6 bound{};
      socklen_t bound_len = sizeof(bound);
      const bool known = ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_len) == 0;
      // Both values are already in network order. If the system cannot report the bound port, the
      // requested one is used.
      address.sin6_port = known ? bound.sin6_port : a.sin6_port;
      event* read_event = event_new(base_, fd, EV_READ | EV_PERSIST, net_udp_cb, listener);
      if (!read_event) break;
      event_add(read_event, nullptr);
      return read_event;
    }
    log(WARN_LOG, "try %u to bind on port %u failed, error %u", tries - i, static_cast<unsigned>(first + i),
        static_cast<unsigned>(errno));
  }
  ::close(fd);
  return nullptr;
}

void net_engine::close_udp(event* read_event) {
  if (!read_event) return;
  // Read before the event is freed. Freeing an event does not close its descriptor, so that is
  // done separately.
  const int fd = event_get_fd(read_event);
  event_free(read_event);
  if (fd >= 0) ::close(fd);
}

// A non-null result means only that the attempt has begun; the outcome reaches on_connect. After a
// failure event the engine frees the connection, after success it stays open and can be handed to
// attach.
bufferevent* net_engine::tcp_connect(const sockaddr_in& address, net_connect_listener* listener) {
  if (!usable("tcp_connect") || !listener) return nullptr;
  // The -1 lets libevent create the socket when connecting, and the option makes it close the
  // socket together with the bufferevent.
  bufferevent* bev = bufferevent_socket_new(base_, -1, bev_options_ | BEV_OPT_CLOSE_ON_FREE);
  if (!bev) return nullptr;
  bufferevent_setcb(bev, nullptr, nullptr, net_connect_cb, listener);
  sockaddr_in a = address;
  if (bufferevent_socket_connect(bev, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    bufferevent_free(bev);
    return nullptr;
  }
  return bev;
}

bufferevent* net_engine::tcp_connect(uint32_t address, uint16_t port, net_connect_listener* listener) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = address;
  a.sin_port = htons(port);
  return tcp_connect(a, listener);
}

evconnlistener* net_engine::tcp_listen(uint16_t port, net_accept_listener* listener, uint32_t address) {
  if (!usable("tcp_listen") || !listener) return nullptr;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = address;
  a.sin_port = htons(port);
  // The backlog of -1 leaves the queue length to libevent. Freeing the listener also closes its
  // socket.
  return evconnlistener_new_bind(base_, net_accept_cb, listener, LEV_OPT_CLOSE_ON_FREE | LEV_OPT_REUSEABLE, -1,
                                 reinterpret_cast<sockaddr*>(&a), sizeof(a));
}

// On success the connection owns fd and closes it when freed; on null the descriptor still belongs
// to the caller.
bufferevent* net_engine::attach(int fd, net_connection_listener* listener) {
  if (!usable("attach") || !listener) return nullptr;
  bufferevent* bev = bufferevent_socket_new(base_, fd, bev_options_ | BEV_OPT_CLOSE_ON_FREE);
  if (!bev) return nullptr;
  bufferevent_setcb(bev, net_read_cb, net_write_cb, net_conn_event_cb, listener);
  bufferevent_enable(bev, EV_READ | EV_WRITE);
  return bev;
}

int net_engine::attach(bufferevent* bev, net_connection_listener* listener) {
  if (!usable("attach") || !bev || !listener) return -1;
  // Replaces the callbacks on an existing connection, so its later events go to the new listener
  // instead of the one given to tcp_connect.
  bufferevent_setcb(bev, net_read_cb, net_write_cb, net_conn_event_cb, listener);
  // Reading is off on a new bufferevent, so without this step on_read would not be called.
  return bufferevent_enable(bev, EV_READ | EV_WRITE);
}

void net_engine::close_connection(bufferevent* bev) {
  if (!bev) return;
  // Inside this connection's own event callback the free is left to run_event_callback, which
  // would otherwise use or free a dead object.
  if (bev == t_event_bev) {
    t_event_bev_closed = true;  // freed by the engine when the event callback returns
    return;
  }
  bufferevent_free(bev);
}

// An expired timeout arrives as BEV_EVENT_TIMEOUT, one of the end events, so the connection is
// freed once on_event returns.
int net_engine::set_read_timeout(bufferevent* bev, int seconds) {
  if (!usable("set_read_timeout") || !bev) return -1;
  timeval tv{seconds, 0};
  return bufferevent_set_timeouts(bev, &tv, nullptr);
}

int net_engine::set_write_timeout(bufferevent* bev, int seconds) {
  if (!usable("set_write_timeout") || !bev) return -1;
  timeval tv{seconds, 0};
  return bufferevent_set_timeouts(bev, nullptr, &tv);
}

int net_engine::write(bufferevent* bev, const void* bytes, int length) {
  if (!usable("write") || !bev || length < 0 || (!bytes && length > 0)) return -1;
  // The bytes are copied into the output buffer, so the caller may reuse them at once. Success
  // means queued, not sent.
  return bufferevent_write(bev, bytes, static_cast<size_t>(length));
}

void net_engine::send_packet(bufferevent* bev, const packet& p) {
  if (!usable("send_packet") || !bev) return;
  // The packer refuses a packet past its 64 MiB limit by throwing; nothing leaves this engine.
  try {
    packer pk;
    p.pack(pk);
    // Copying into the output buffer is what allows the local packer to be destroyed right after
    // this.
    bufferevent_write(bev, pk.buffer(), pk.length());
  } catch (const std::exception& e) {
    log(WARN_LOG, "send_packet: packet not sent: %s", e.what());
  }
}

int net_engine::send_unpacker(bufferevent* bev, const unpacker& u) {
  if (!usable("send_unpacker") || !bev) return -1;
  return bufferevent_write(bev, u.buffer(), u.length());
}

bool net_engine::sendto_v4(int fd, const sockaddr_in& to, const void* bytes, int length) {
  return sendto(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to), bytes, length);
}

bool net_engine::sendto(int fd, const sockaddr* to, socklen_t to_len, const void* bytes, int length) {
  if (!usable("sendto") || !to || length < 0 || (!bytes && length > 0)) return false;
  // The family decides how much of the storage the kernel reads.
  socklen_t len = to_len;
  // A caller may pass the full size of a sockaddr_storage; for IPv4 that is cut down to the 16
  // bytes of sockaddr_in.
  if (to->sa_family == AF_INET && len > sizeof(sockaddr_in)) len = sizeof(sockaddr_in);
  if (to->sa_family == AF_INET6 && len > sizeof(sockaddr_in6)) len = sizeof(sockaddr_in6);
  if (::sendto(fd, bytes, static_cast<size_t>(length), 0, to, len) >= 0) return true;
  // Kept aside because building the log text could change errno.
  const int error = errno;
  log(WARN_LOG, "send datagram failed %u on socket %u to %s", static_cast<unsigned>(error),
      static_cast<unsigned>(fd), address_text(to).c_str());
  return false;
}

evhttp* net_engine::http_listen(uint16_t port, net_http_handler* handler, uint32_t address) {
  if (!usable("http_listen") || !handler) return nullptr;
  evhttp* http = evhttp_new(base_);
  if (!http) return nullptr;
  // The handler and limits are set before the socket is bound, so they apply from the first
  // request on.
  evhttp_set_gencb(http, net_http_cb, handler);
  // Whoever connects can send anything: a request's headers and body are bounded, and a
  // connection that stalls is closed.
  evhttp_set_max_headers_size(http, kHttpMaxHeadersBytes);
  evhttp_set_max_body_size(http, kHttpMaxBodyBytes);
  evhttp_set_timeout(http, kHttpTimeoutSeconds);
  // An address of 0 listens on all IPv4 interfaces; other values are in network byte order and are
  // turned into the text evhttp expects.
  char text[INET_ADDRSTRLEN] = "0.0.0.0";
  if (address != 0) {
    in_addr a;
    a.s_addr = address;
    inet_ntop(AF_INET, &a, text, sizeof(text));
  }
  if (evhttp_bind_socket(http, text, port) != 0) {
    evhttp_free(http);
    return nullptr;
  }
  return http;
}

// Sends an empty body when there is none to send or no buffer can be allocated, so the client
// still gets the status code.
void net_engine::http_reply(evhttp_request* request, const void* body, int length, int code, const char* reason) {
  if (!usable("http_reply") || !request) return;
  if (!body || length <= 0) {
    evhttp_send_reply(request, code, reason, nullptr);
    return;
  }
  evbuffer* buffer = evbuffer_new();
  if (!buffer) {
    evhttp_send_reply(request, code, reason, nullptr);
    return;
  }
  evbuffer_add(buffer, body, static_cast<size_t>(length));
  evhttp_send_reply(request, code, reason, buffer);
  // The reply has taken the contents out of the buffer, but the buffer object itself is still this
  // method's to free.
  evbuffer_free(buffer);
}

void net_engine::free_request(evhttp_request* request) {
  // Frees only a request whose ownership was taken from libevent; otherwise the library frees it
  // after the reply.
  if (request && evhttp_request_is_owned(request)) evhttp_request_free(request);
}

}  // namespace base
}  // namespace tavro
