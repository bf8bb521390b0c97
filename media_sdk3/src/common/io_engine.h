// The event engine the RTC stack runs on: every network event, timer and posted task is
// handled on the thread that calls run(). Intervals are milliseconds.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace tavro {
namespace commons {

namespace ip {
struct sockaddr_t;
}

class timer_base {
 public:
  virtual ~timer_base() = default;
  // Arms (or re-arms) the timer to fire ms milliseconds from now.
  virtual void schedule(uint64_t ms) = 0;
  virtual void cancel() = 0;
  // Lets the timer run up to one read window late while a socket is read in batched windows
  // (see udp_server_base::set_receive_batch): it then runs at a read's wake-up instead of waking
  // the loop on its own. For keep-alive, statistics and report timers only, never one whose exact
  // time matters to media. A repeating timer starts its period again from now. One-way; an
  // engine without batched reads ignores it.
  virtual void make_lax() {}
};

class io_engine_base {
 public:
  virtual ~io_engine_base() = default;
  virtual int run() = 0;
  virtual bool is_valid() const = 0;
  virtual void break_loop() = 0;
  virtual int set_priorities(int) { return 0; }
  // A repeating timer is armed at once; a one-shot timer waits for schedule(). The caller owns it.
  virtual timer_base* create_timer(std::function<void(timer_base*)>&& fn, uint64_t ms, bool repeat) = 0;
  virtual void reset_bytes() = 0;
  virtual void inc_tx_bytes(uint64_t n) = 0;
  virtual void inc_rx_bytes(uint64_t n) = 0;
  virtual uint64_t tx_bytes() const = 0;
  virtual uint64_t rx_bytes() const = 0;
  virtual uint16_t last_rx_bytes() const = 0;
  virtual uint64_t tx_packets() const = 0;
  virtual uint64_t rx_packets() const = 0;
};

class udp_server_base;
class tcp_client_base;
class tcp_client_listener;
class dns_parser_base;
class dns_parser_manager;
class http_client_base;
class http_client_base2;

// Makes the engine and the network objects of one engine type. Only type 0 (libevent) has makers;
// callers test a maker before calling it.
class io_engine_factory {
 public:
  enum EngineType {
    ENGINE_EVENT = 0,
    ENGINE_UV = 1,
  };
  using dns_parser_maker = dns_parser_base* (*)(dns_parser_manager*, void* requester);

  explicit io_engine_factory(EngineType type);

  EngineType type() const { return type_; }

  std::function<io_engine_base*()> make_engine;
  dns_parser_maker make_dns_parser = nullptr;
  std::function<udp_server_base*(io_engine_base*, std::function<void(udp_server_base*, int)>&&)> make_udp_server;
  std::function<tcp_client_base*(io_engine_base*, const ip::sockaddr_t&, tcp_client_listener*, bool)> make_tcp_client;
  std::function<http_client_base*(io_engine_base*, const std::string&, const std::string&)> make_http_client;
  std::function<http_client_base2*(io_engine_base*, const std::string&, const std::string&, uint16_t)>
      make_http_client2;

 private:
  EngineType type_;
};

}  // namespace commons
}  // namespace tavro
