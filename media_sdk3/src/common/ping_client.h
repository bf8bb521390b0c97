// ICMP echo client of the system monitor: one ICMP socket (an unprivileged datagram socket, or a
// raw socket as fall-back) watched by the event engine, and per pinged IPv4 address a ping timer
// and a no-reply timer. Each reply or time-out is reported through one callback. Everything runs on
// the engine thread without locks.
//
// Re-entry contract: the callback may remove any address (its own too) or delete the pinger;
// nothing of the pinger is touched after the callback returns in that case.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>

namespace tavro {
namespace commons {

class io_engine_base;
class io_engine_factory;
class timer_base;

namespace libevent {
class event_udp;
}

// status 0: a reply, value = round-trip time in ms; status 1: no reply, value = the time-out.
using ping_callback = std::function<void(const std::string& address, int status, int value)>;

class ping_client_libevent {
 public:
  static constexpr size_t kPacketSize = 24;
  static constexpr uint32_t kReplyTimeoutMs = 5000;
  static constexpr size_t kMaxDatagram = 65507;
  static constexpr uint8_t kEchoReply = 0;
  static constexpr uint8_t kEchoRequest = 8;

  struct counters {
    uint64_t send_errors = 0;
    uint64_t sent = 0;
    uint64_t receive_errors = 0;
    uint64_t received = 0;
    uint64_t too_short = 0;
    uint64_t foreign = 0;  // identifier or length mismatch, or an echo request seen on a raw socket
    uint64_t unknown_host = 0;
  };

  struct evhost {
    std::string address;  // as added
    uint8_t seq = 1;
    std::unique_ptr<timer_base> noreply_timer;
    std::unique_ptr<timer_base> ping_timer;
    uint64_t sent = 0;
    uint64_t received = 0;
    uint64_t lost = 0;
    uint64_t bytes_sent = 0;
    uint64_t bytes_received = 0;
    uint64_t first_send_ms = 0;
    uint64_t last_send_ms = 0;
    uint64_t first_reply_ms = 0;
    uint64_t last_reply_ms = 0;
    uint32_t min_rtt = 0xffffffffu;
    uint32_t max_rtt = 0;
    // Sums kept in 64 bits: 32-bit sums of squares wrap within days of pinging.
    uint64_t rtt_sum = 0;
    uint64_t rtt_square_sum = 0;
    // The last send failed: no timer is armed until the address is added again.
    bool idle = false;

    evhost();
    ~evhost();
  };

  // Where the ICMP message starts in a datagram read from the socket: 0 for a datagram socket;
  // after the IP header for a raw socket. -1 when a raw datagram is too short to hold one.
  static int icmp_offset(const uint8_t* data, size_t length, bool datagram_socket);

  ping_client_libevent(io_engine_factory* factory, io_engine_base* engine, ping_callback callback,
                       uint32_t interval_ms);
  ~ping_client_libevent();
  ping_client_libevent(const ping_client_libevent&) = delete;
  ping_client_libevent& operator=(const ping_client_libevent&) = delete;

  // 0, or -5 when no usable socket could be set up. Run by the constructor.
  int initialize();
  // -22 for text that is neither a valid IPv4 address nor contains ':'; -19 without a socket.
  int add_address(const std::string& address, uint32_t interval_ms);
  // -1 for an address that is not pinged (or not an address at all).
  int remove_address(const std::string& address);
  int remove_all_addresses();
  evhost* find_host(const std::string& address);
  // Logs the statistics of every host.
  void stats();
  static const char* error_to_string(int error);

  // Handles one datagram read from the socket (the receive path past the read itself).
  void on_datagram(const uint8_t* data, size_t length);

  bool has_socket() const { return socket_event_ != nullptr; }
  bool datagram_socket() const { return datagram_socket_; }
  uint16_t ident() const { return ident_; }
  const counters& get_counters() const { return counters_; }

 private:
  void on_readable(int fd);
  void ping(evhost* host);
  void no_reply(evhost* host);

  io_engine_factory* factory_;
  io_engine_base* engine_;
  ping_callback callback_;
  std::unique_ptr<libevent::event_udp> socket_event_;  // persistent read event on the ICMP socket
  bool datagram_socket_ = false;
  uint16_t ident_ = 0;
  size_t packet_size_ = kPacketSize;
  uint32_t reply_timeout_ms_ = kReplyTimeoutMs;
  uint32_t interval_ms_;
  counters counters_;
  std::list<std::unique_ptr<evhost>> hosts_;
  std::unique_ptr<uint8_t[]> buffer_;
  // Cleared by the destructor; paths that call out check it before touching the pinger again.
  std::shared_ptr<bool> alive_;
};

class ping_client {
 public:
  ping_client(io_engine_factory* factory, io_engine_base* engine, ping_callback callback, uint32_t interval_ms);
  ~ping_client();
  ping_client(const ping_client&) = delete;
  ping_client& operator=(const ping_client&) = delete;

  // The text is not used.
  int add_address(const std::string& address, uint32_t interval_ms, const char* text = nullptr);
  int remove_address(const std::string& address);
  int remove_all_addresses();
  static const char* status_to_string(int status);

  ping_client_libevent* impl() { return impl_.get(); }

 private:
  std::unique_ptr<ping_client_libevent> impl_;
};

}  // namespace commons
}  // namespace tavro
