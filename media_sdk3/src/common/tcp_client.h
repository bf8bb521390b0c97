// TCP link of the RTC stack (the fall-back when UDP does not get through): connects on the event
// loop, cuts the stream into wire frames by their 16-bit length and hands each to a listener.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/event_engine.h"
#include "common/ip.h"

namespace tavro {
namespace commons {

class packet;
class unpacker;
class timer_base;

class tcp_client_base {
 public:
  virtual ~tcp_client_base() = default;
  virtual void set_timeout(uint32_t seconds) = 0;
  virtual bool is_connected() const = 0;
  virtual bool is_closed() const = 0;
  virtual bool connect() = 0;
  virtual void close() = 0;
  virtual int send_message(const packet& p) = 0;
  virtual int send_buffer(const char* data, uint32_t length) = 0;
  virtual std::string remote_addr() const = 0;
  virtual const ip::sockaddr_t& remote_socket_address() const = 0;
  virtual std::string remote_ip() const = 0;
  virtual uint16_t remote_port() const = 0;
};

// Implemented by the user of the client. Any callback may delete the client.
class tcp_client_listener {
 public:
  virtual void on_connect(tcp_client_base* client, bool connected) = 0;
  virtual void on_packet(tcp_client_base* client, unpacker& u, uint16_t server_type,
                         uint16_t uri) = 0;
  virtual void on_ping_cycle(tcp_client_base* client) = 0;
  virtual void on_socket_error(tcp_client_base* client) = 0;

 protected:
  ~tcp_client_listener() = default;
};

namespace libevent {

class tcp_client : public tcp_client_base, public connect_listener, public tcp_listener {
 public:
  static constexpr size_t kReceiveBuffer = 65536;
  enum state_t : uint32_t { kIdle = 0, kConnecting = 1, kConnected = 2 };

  tcp_client(event_engine& engine, const ip::sockaddr_t& remote, tcp_client_listener* listener,
             bool reconnect);
  ~tcp_client() override;
  tcp_client(const tcp_client&) = delete;
  tcp_client& operator=(const tcp_client&) = delete;

  void set_timeout(uint32_t seconds) override { timeout_ = seconds; }
  bool is_connected() const override { return state_ == kConnected; }
  bool is_closed() const override { return bev_ == nullptr; }
  bool connect() override;
  void close() override;
  int send_message(const packet& p) override;
  int send_buffer(const char* data, uint32_t length) override;
  std::string remote_addr() const override;
  const ip::sockaddr_t& remote_socket_address() const override { return remote_; }
  std::string remote_ip() const override;
  uint16_t remote_port() const override;

  uint32_t state() const { return state_; }

  // engine callbacks
  void on_connect(bufferevent* bev, short events) override;
  void on_read(bufferevent* bev) override;
  // Nothing waits for the output to drain: a send is done once the engine has taken the bytes.
  void on_write(bufferevent*) override {}
  void on_event(bufferevent* bev, short events) override;

 private:
  void check();
  void drop_connection();

  event_engine& engine_;
  std::unique_ptr<char[]> buffer_;
  timer_base* timer_ = nullptr;
  ip::sockaddr_t remote_;
  bufferevent* bev_ = nullptr;
  uint32_t last_receive_ = 0;
  uint32_t state_ = kIdle;
  uint32_t last_ping_cycle_ = 0;
  tcp_client_listener* listener_;
  bool stopped_ = true;
  uint32_t timeout_ = 10;
  bool reconnect_;
  // Cleared by the destructor; callbacks check it after calling out to the listener.
  std::shared_ptr<bool> alive_;
};

}  // namespace libevent
}  // namespace commons
}  // namespace tavro
