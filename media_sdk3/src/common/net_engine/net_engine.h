// A second, self-contained libevent engine in the style of the base runtime: it logs through
// tavro::base::log and sends the base runtime's packets (32-bit length prefix). It offers a loop,
// repeating timers with microsecond intervals, UDP sockets bound with port retries, TCP connect,
// accept and connection callbacks, an HTTP listener with replies, and datagram and packet sends.
// The loopback stand-ins of the HTTP servers run on it.
//
// Threads: everything runs on the thread that calls run(); callers create and remove timers and
// sockets on that thread. The engine never owns a listener; a listener outlives what it listens to.
//
// Ownership: the caller owns what it is given (timer events until remove_timer, read events until
// close_udp, listeners, HTTP servers); a connection bufferevent is freed by close_connection or by
// the engine itself right after the callback that reports its end-of-file, error or time-out.
// close_connection called from that event callback (on_event, on_connect) only marks it: the
// engine frees it once when the callback returns.
//
// An engine whose event base could not be made refuses every operation (null, false or -1) after
// one error line.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>

#include <cstdint>
#include <set>

struct event;
struct event_base;
struct bufferevent;
struct evconnlistener;
struct evhttp;
struct evhttp_request;
struct sockaddr_in;
struct sockaddr_in6;

namespace tavro {
namespace base {

class packet;
class unpacker;

class net_timer_listener {
 public:
  virtual ~net_timer_listener() = default;
  virtual void on_timer(short events) = 0;
};

class net_udp_listener {
 public:
  virtual ~net_udp_listener() = default;
  virtual void on_readable(int fd) = 0;
};

class net_accept_listener {
 public:
  virtual ~net_accept_listener() = default;
  virtual void on_accept(evconnlistener* listener, int fd, sockaddr* peer, int peer_len) = 0;
};

class net_http_handler {
 public:
  virtual ~net_http_handler() = default;
  virtual void on_request(evhttp_request* request) = 0;
};

class net_connect_listener {
 public:
  virtual ~net_connect_listener() = default;
  // After this returns the engine frees bev when events hold end-of-file, error or time-out, or
  // when the listener closed it here.
  virtual void on_connect(bufferevent* bev, short events) = 0;
};

class net_connection_listener {
 public:
  virtual ~net_connection_listener() = default;
  virtual void on_read(bufferevent* bev) = 0;
  virtual void on_write(bufferevent* bev) = 0;
  // After this returns the engine frees bev when events hold end-of-file, error or time-out, or
  // when the listener closed it here.
  virtual void on_event(bufferevent* bev, short events) = 0;
};

class net_engine {
 public:
  explicit net_engine(bool threadsafe);
  ~net_engine();
  net_engine(const net_engine&) = delete;
  net_engine& operator=(const net_engine&) = delete;

  // False when the event base could not be made; every operation then refuses.
  bool valid() const { return base_ != nullptr; }
  event_base* base() const { return base_; }

  int run();
  int stop(const timeval* delay);

  // A repeating timer of interval_us microseconds, armed at once.
  event* add_timer(uint64_t interval_us, net_timer_listener* listener);
  void remove_timer(event* timer);

  // Binds 0.0.0.0-style IPv4 (address in network order, port in host order) trying port, port+1,
  // ... up to tries times, never past 65535; port receives the bound one. Null when every try
  // failed. The IPv6 form tries the address's port and those after it the same way.
  event* udp_bind_v4(uint16_t& port, unsigned tries, net_udp_listener* listener, uint32_t address);
  event* udp_bind_v6(sockaddr_in6& address, unsigned tries, net_udp_listener* listener);
  void close_udp(event* read_event);

  bufferevent* tcp_connect(const sockaddr_in& address, net_connect_listener* listener);
  bufferevent* tcp_connect(uint32_t address, uint16_t port, net_connect_listener* listener);
  evconnlistener* tcp_listen(uint16_t port, net_accept_listener* listener, uint32_t address);
  bufferevent* attach(int fd, net_connection_listener* listener);
  int attach(bufferevent* bev, net_connection_listener* listener);
  void close_connection(bufferevent* bev);
  int set_read_timeout(bufferevent* bev, int seconds);
  int set_write_timeout(bufferevent* bev, int seconds);
  int write(bufferevent* bev, const void* bytes, int length);
  void send_packet(bufferevent* bev, const packet& p);
  int send_unpacker(bufferevent* bev, const unpacker& u);
  bool sendto_v4(int fd, const sockaddr_in& to, const void* bytes, int length);
  // to is either family; to_len is the storage length (128 bytes).
  bool sendto(int fd, const sockaddr* to, socklen_t to_len, const void* bytes, int length);

  // An HTTP server on address:port (address in network order; 0 = every address) whose every
  // request goes to handler. Null when it cannot bind. Requests are bounded: headers to
  // kHttpMaxHeadersBytes, the body to kHttpMaxBodyBytes (larger ones are answered 4xx without
  // reaching the handler), and a connection idle for kHttpTimeoutSeconds is closed.
  static constexpr int kHttpMaxHeadersBytes = 16 * 1024;
  static constexpr int kHttpMaxBodyBytes = 1024 * 1024;
  static constexpr int kHttpTimeoutSeconds = 5;
  evhttp* http_listen(uint16_t port, net_http_handler* handler, uint32_t address);
  void http_reply(evhttp_request* request, const void* body, int length, int code, const char* reason);
  void free_request(evhttp_request* request);

 private:
  bool usable(const char* operation) const;

  event_base* base_ = nullptr;
  std::set<event*> timers_;
  int bev_options_ = 0;
};

}  // namespace base
}  // namespace tavro
