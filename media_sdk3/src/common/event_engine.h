// libevent implementation of the event engine, its timers and the socket helpers that the
// UDP server and TCP client build on.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "common/io_engine.h"

struct event;
struct event_base;
struct bufferevent;
struct evconnlistener;
struct timeval;

namespace tavro {
namespace commons {

class packet;
class unpacker;

namespace libevent {

// libevent's bufferevent event bits.
enum : short {
  kEventEof = 0x10,
  kEventError = 0x20,
  kEventTimeout = 0x40,
  kEventConnected = 0x80,
};

class bind_listener {
 public:
  virtual ~bind_listener() = default;
  virtual void on_accept(evconnlistener* listener, int fd, const ::sockaddr* addr, int addr_len) = 0;
};

class connect_listener {
 public:
  virtual ~connect_listener() = default;
  // The engine frees the bufferevent after this returns when events hold end-of-file or error.
  virtual void on_connect(bufferevent* bev, short events) = 0;
};

class tcp_listener {
 public:
  virtual ~tcp_listener() = default;
  virtual void on_read(bufferevent* bev) = 0;
  virtual void on_write(bufferevent*) {}
  // The engine frees the bufferevent after this returns when events hold end-of-file or error.
  virtual void on_event(bufferevent* bev, short events) = 0;
};

class event_engine;

// A timer without descriptor. It may be deleted from inside its own callback. Loop thread only.
//
// A lax timer (make_lax) is kept by the engine in a table beside libevent's: while a socket is
// read in batched windows its libevent deadline lies a window (and a margin) past the time it
// falls due, and the engine runs it at the first read's wake-up at or after that time. Without
// batched reads it wakes the loop at the time it falls due, as a strict timer does. A lax
// repeating timer keeps its period from the times it fell due, not from the times it ran.
class event_timer : public timer_base {
 public:
  event_timer(std::function<void(timer_base*)>&& fn, event_engine& engine, uint64_t ms, bool repeat);
  ~event_timer() override;
  void schedule(uint64_t ms) override;
  void cancel() override;
  void make_lax() override;

 private:
  friend class event_engine;
  static void on_fire(int fd, short what, void* arg);
  // Lax timers: sets the libevent deadline for due_us_ from the engine's read state.
  void arm_lax(int64_t now_us);
  // Lax timers: runs the callback once due (a repeating one is armed for its next turn first).
  void run_lax(int64_t now_us);

  event_engine& engine_;
  event* ev_ = nullptr;
  // Shared with a firing callback, so deleting the timer there does not destroy the running function.
  std::shared_ptr<std::function<void(timer_base*)>> fn_;
  bool repeat_;
  uint64_t period_ms_;
  uint64_t lax_id_ = 0;       // key in the engine's table; 0 for a strict timer
  int64_t due_us_ = -1;       // lax: when it falls due (steady clock); -1 while not armed
  int64_t deadline_us_ = -1;  // lax: when libevent wakes the loop for it
};

// A bound UDP socket watched for reads. Destruction frees the event and closes the socket; it may
// happen inside the read callback.
class event_udp {
 public:
  event_udp() = default;
  event_udp(event_udp&& other) noexcept;
  event_udp& operator=(event_udp&& other) noexcept;
  ~event_udp();
  event_udp(const event_udp&) = delete;
  event_udp& operator=(const event_udp&) = delete;

  bool valid() const { return ev_ != nullptr; }
  int fd() const { return fd_; }
  // Why a bind gave no event: the last socket error, 0 when there was none.
  int error() const { return error_; }
  void set_error(int error) { error_ = error; }
  // Watches fd for reads (persistent); takes over the descriptor also when that fails.
  bool open(event_base* base, int fd, std::function<void(int)>&& fn);
  // Stops and restarts watching for reads; the socket keeps queueing datagrams meanwhile.
  void pause();
  bool resume();

 private:
  using callback = std::shared_ptr<std::function<void(int)>>;
  static void on_event(int fd, short what, void* arg);
  void reset();

  event* ev_ = nullptr;
  int fd_ = -1;
  int error_ = 0;
  // Heap slot that the event points at, so moving this object does not move the callback's target.
  std::unique_ptr<callback> cb_;
};

class event_engine : public io_engine_base {
 public:
  explicit event_engine(bool threadsafe);
  // Gives callbacks that are already due a few last non-blocking turns, then frees the base.
  // Some libevent work frees itself only in such a callback (a resolver's answer to a cancelled
  // query, a zero-delay one-shot event); whoever owns events has deleted them before this.
  ~event_engine() override;
  event_engine(const event_engine&) = delete;
  event_engine& operator=(const event_engine&) = delete;

  int run() override;
  bool is_valid() const override { return base_ != nullptr; }
  void break_loop() override;
  int stop(const timeval* delay);
  int set_priorities(int n) override;
  timer_base* create_timer(std::function<void(timer_base*)>&& fn, uint64_t ms, bool repeat) override;

  void reset_bytes() override;
  void inc_tx_bytes(uint64_t n) override;
  void inc_rx_bytes(uint64_t n) override;
  uint64_t tx_bytes() const override { return tx_bytes_; }
  uint64_t rx_bytes() const override { return rx_bytes_; }
  uint16_t last_rx_bytes() const override { return last_rx_bytes_; }
  uint64_t tx_packets() const override { return tx_packets_; }
  uint64_t rx_packets() const override { return rx_packets_; }

  event_base* base() const { return base_; }
  int bufferevent_options() const { return bev_options_; }

  // A non-blocking UDP socket bound to the family's wildcard address; on a taken port the next
  // one is tried while tries last. port and ip are set to what was bound.
  std::unique_ptr<event_udp> udp_bind(std::function<void(int fd)>&& fn, int family, std::string& ip, uint16_t& port,
                                      size_t tries);
  bufferevent* tcp_connect(const ip::sockaddr_t& addr, connect_listener* listener);
  bufferevent* tcp_connect(const std::string& host, uint16_t port, connect_listener* listener);
  evconnlistener* tcp_bind(uint16_t port, bind_listener* listener, const std::string& local_ip);
  int set_tcp_listener(bufferevent* bev, tcp_listener* listener);
  bufferevent* set_tcp_listener(int fd, tcp_listener* listener);
  int send_buffer(bufferevent* bev, const char* data, size_t length);
  int send_message(bufferevent* bev, const packet& p);
  int send_message(bufferevent* bev, const unpacker& u);
  int sendto(int fd, const ip::sockaddr_t& to, const char* data, size_t length);
  void close(event* ev);
  void close(bufferevent* bev);

  // Batched socket reads (udp_server): the reader reads again window_ms from now, and then
  // (read_wakeup) runs the lax timers that fell due since.
  void note_batched_read(uint32_t window_ms);
  void read_wakeup();
  // How late a lax timer armed now may run (microseconds): 0 while no socket is read in windows.
  int64_t lax_slack_us(int64_t now_us) const;
  // How much later than a window a batched read may come; a lax timer's deadline allows for it.
  static constexpr int64_t kLaxMarginUs = 5000;

 private:
  friend class event_timer;
  uint64_t add_lax(event_timer* timer);
  void remove_lax(uint64_t id) { lax_timers_.erase(id); }

  event_base* base_ = nullptr;
  // Lax timers by a serial number that is never reused (a timer made while they run is skipped).
  std::map<uint64_t, event_timer*> lax_timers_;
  uint64_t next_lax_id_ = 1;
  uint32_t read_window_ms_ = 0;
  int64_t next_read_us_ = 0;  // when the last noted batched read said it reads again
  int bev_options_ = 0;
  uint64_t tx_bytes_ = 0;
  uint64_t rx_bytes_ = 0;
  uint64_t tx_packets_ = 0;
  uint64_t rx_packets_ = 0;
  uint16_t last_rx_bytes_ = 0;
};

}  // namespace libevent
}  // namespace commons
}  // namespace tavro
