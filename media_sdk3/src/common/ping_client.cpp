#include "common/ping_client.h"

#include <arpa/inet.h>
#include <event2/util.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstring>

#include "common/event_engine.h"
#include "common/io_engine.h"
#include "common/ip.h"
#include "common/log.h"
#include "common/sys_utils.h"

namespace tavro {
namespace commons {

namespace {

// A raw ICMP socket gets a copy of every ICMP message the host receives (other programs' pings,
// every port-unreachable of the machine), and each one would wake the event loop. The kernel
// keeps only what carries our identifier and is not an echo request (our own requests to a
// local address come back as copies too).
bool keepOnlyOurIcmp(int fd, uint16_t ident) {
  sock_filter code[] = {
      BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0),                 // X = the IP header's length
      BPF_STMT(BPF_LD | BPF_B | BPF_IND, 0),                  // the ICMP type
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 8, 2, 0),           // an echo request: drop
      BPF_STMT(BPF_LD | BPF_H | BPF_IND, 4),                  // the identifier, network order
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ntohs(ident), 1, 0),
      BPF_STMT(BPF_RET | BPF_K, 0),
      BPF_STMT(BPF_RET | BPF_K, 0xffff),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof(code) / sizeof(code[0])), code};
  return ::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof(program)) == 0;
}

constexpr int kNoSocket = -5;
constexpr int kNotPinged = -1;
constexpr int kInvalidAddress = -22;
constexpr int kSocketMissing = -19;
constexpr size_t kIcmpHeader = 8;
constexpr size_t kIpHeader = 20;  // for the datagram size in the log
constexpr size_t kIdentOffset = 4;
constexpr size_t kSeqOffset = 6;
constexpr size_t kSendTimeOffset = 8;
constexpr size_t kDestinationOffset = 16;

bool is_address_text(const std::string& address) {
  return address.find(':') != std::string::npos || ipv4_2::is_valid(address);
}

// RFC 1071 Internet checksum; summing 16-bit words in memory order gives the field in memory
// order on either byte order.
uint16_t internet_checksum(const uint8_t* data, size_t length) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < length; i += 2) {
    uint16_t word;
    std::memcpy(&word, data + i, 2);
    sum += word;
  }
  if (length & 1) {
    uint16_t last = 0;
    std::memcpy(&last, data + length - 1, 1);
    sum += last;
  }
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

std::string errno_text() { return socket_error_to_string(socket_error()); }

}  // namespace

ping_client_libevent::evhost::evhost() = default;
ping_client_libevent::evhost::~evhost() = default;

ping_client_libevent::ping_client_libevent(io_engine_factory* factory, io_engine_base* engine,
                                           ping_callback callback, uint32_t interval_ms)
    : factory_(factory),
      engine_(engine),
      callback_(std::move(callback)),
      interval_ms_(interval_ms),
      buffer_(new uint8_t[kMaxDatagram]),
      alive_(std::make_shared<bool>(true)) {
  initialize();
}

ping_client_libevent::~ping_client_libevent() {
  *alive_ = false;
  socket_event_.reset();  // removes the read event and closes the socket
  hosts_.clear();
}

int ping_client_libevent::initialize() {
  socket_event_.reset();
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
  bool datagram = fd >= 0;
  if (!datagram) fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) {
    log(log_warning, "create socket error: %s", errno_text().c_str());
    return kNoSocket;
  }
  evutil_make_socket_nonblocking(fd);
  if (datagram) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
      log(log_warning, "bind error: %s", errno_text().c_str());
      ::close(fd);
      return kNoSocket;
    }
    socklen_t length = sizeof(local);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
      log(log_warning, "getsockname error: %s", errno_text().c_str());
      ::close(fd);
      return kNoSocket;
    }
    // The kernel writes the bound port (network order) into the identifier of what we send.
    ident_ = local.sin_port;
    int on = 1;
    if (::setsockopt(fd, IPPROTO_IP, IP_RECVTTL, &on, sizeof(on)) != 0 ||
        ::setsockopt(fd, IPPROTO_IP, IP_RETOPTS, &on, sizeof(on)) != 0) {
      ::close(fd);
      return kNoSocket;
    }
  } else {
    ident_ = static_cast<uint16_t>(reinterpret_cast<uintptr_t>(this) & 0xffff);
    // Without the filter the socket still works; it only wakes for more than it needs.
    if (!keepOnlyOurIcmp(fd, ident_)) log(log_warning, "no ICMP filter: %s", errno_text().c_str());
  }
  datagram_socket_ = datagram;
  counters_ = counters();
  packet_size_ = kPacketSize;
  reply_timeout_ms_ = kReplyTimeoutMs;

  auto* ev_engine = static_cast<libevent::event_engine*>(engine_);
  std::unique_ptr<libevent::event_udp> watcher(new libevent::event_udp());
  if (!watcher->open(ev_engine->base(), fd, [this](int s) { on_readable(s); })) return kNoSocket;
  socket_event_ = std::move(watcher);
  return 0;
}

int ping_client_libevent::add_address(const std::string& address, uint32_t /*interval_ms*/) {
  // Every host is pinged at the pinger's own interval.
  if (!is_address_text(address)) return kInvalidAddress;
  if (!socket_event_) return kSocketMissing;
  if (evhost* existing = find_host(address)) {
    // Already pinged: only a host whose last send failed is started again.
    if (existing->idle) ping(existing);
    return 0;
  }
  log(log_info, "add ping address %s", address.c_str());
  std::unique_ptr<evhost> host(new evhost());
  host->address = address;
  evhost* h = host.get();
  host->ping_timer.reset(engine_->create_timer([this, h](timer_base*) { ping(h); }, 0, false));
  // The next ping may wait for the loop's next batched read: a round trip is timed from the send.
  host->ping_timer->make_lax();
  host->noreply_timer.reset(engine_->create_timer([this, h](timer_base*) { no_reply(h); }, 0, false));
  hosts_.push_back(std::move(host));
  ping(h);
  return 0;
}

int ping_client_libevent::remove_address(const std::string& address) {
  if (!is_address_text(address)) return kNotPinged;
  for (auto it = hosts_.begin(); it != hosts_.end(); ++it) {
    if ((*it)->address == address) {
      hosts_.erase(it);  // deletes both timers with the host
      return 0;
    }
  }
  return kNotPinged;
}

int ping_client_libevent::remove_all_addresses() {
  hosts_.clear();
  return 0;
}

ping_client_libevent::evhost* ping_client_libevent::find_host(const std::string& address) {
  for (auto& h : hosts_) {
    if (h->address == address) return h.get();
  }
  return nullptr;
}

void ping_client_libevent::ping(evhost* host) {
  if (!socket_event_) return;
  host->noreply_timer->cancel();

  uint8_t packet[kPacketSize] = {};
  packet[0] = kEchoRequest;
  packet[1] = 0;
  std::memcpy(packet + kIdentOffset, &ident_, 2);
  uint16_t seq = host->seq;
  std::memcpy(packet + kSeqOffset, &seq, 2);
  uint64_t now = steady_now_ms();
  std::memcpy(packet + kSendTimeOffset, &now, 8);

  // IPv4 text: an IPv4 destination; text with ':' an IPv6 one, which this IPv4 socket cannot
  // reach, so its send fails.
  ip::sockaddr_t dest = ip::to_address(host->address, 0);
  if (dest.is_ipv4()) std::memcpy(packet + kDestinationOffset, &dest.sin.sin_addr.s_addr, 4);
  uint16_t sum = internet_checksum(packet, packet_size_);
  std::memcpy(packet + 2, &sum, 2);

  ssize_t n = ::sendto(socket_event_->fd(), packet, packet_size_, MSG_DONTWAIT, &dest.sa, dest.length());
  if (n < static_cast<ssize_t>(packet_size_)) {
    // Neither timer is armed again: the host stays idle until it is added anew.
    ++counters_.send_errors;
    host->idle = true;
    return;
  }
  host->idle = false;
  ++counters_.sent;
  if (host->sent == 0) {
    log(log_info, "PING %s %d(%d) bytes of data", ip::to_string(dest).c_str(),
        static_cast<int>(packet_size_ - kIcmpHeader), static_cast<int>(packet_size_ + kIpHeader));
    host->first_send_ms = now;
  }
  host->last_send_ms = now;
  ++host->sent;
  host->bytes_sent += packet_size_;
  host->noreply_timer->schedule(reply_timeout_ms_);
}

void ping_client_libevent::no_reply(evhost* host) {
  // An ICMP error can stand in for the reply while the time-out is still armed; one request is
  // lost once, and the host waits only for its next ping.
  host->noreply_timer->cancel();
  ++host->lost;
  host->ping_timer->schedule(interval_ms_);
  ++host->seq;
  std::string address = host->address;  // the callback may remove the host
  ping_callback fn = callback_;         // or delete the pinger
  if (fn) fn(address, 1, static_cast<int>(reply_timeout_ms_));
}

int ping_client_libevent::icmp_offset(const uint8_t* data, size_t length, bool datagram_socket) {
  if (datagram_socket) return 0;
  if (length == 0) return -1;
  size_t header = static_cast<size_t>(data[0] & 0x0f) * 4;
  if (header <= 16 || length <= header + 7) return -1;
  return static_cast<int>(header);
}

void ping_client_libevent::on_readable(int fd) {
  ssize_t n = ::recv(fd, buffer_.get(), kMaxDatagram, MSG_DONTWAIT);
  if (n < 0) {
    ++counters_.receive_errors;
    return;
  }
  ++counters_.received;
  on_datagram(buffer_.get(), static_cast<size_t>(n));
}

void ping_client_libevent::on_datagram(const uint8_t* data, size_t length) {
  int offset = icmp_offset(data, length, datagram_socket_);
  if (offset < 0) {
    ++counters_.too_short;
    return;
  }
  const uint8_t* icmp = data + offset;
  size_t icmp_length = length - static_cast<size_t>(offset);
  // The length is checked first: it is what makes the reads below safe.
  if (icmp_length != packet_size_) {
    ++counters_.foreign;
    return;
  }
  uint16_t id;
  std::memcpy(&id, icmp + kIdentOffset, 2);
  if (id != ident_) {
    ++counters_.foreign;
    return;
  }
  uint8_t type = icmp[0];
  if (type == kEchoRequest) {
    // A raw socket also sees our own requests to a local address; they say nothing about replies.
    ++counters_.foreign;
    return;
  }
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, icmp + kDestinationOffset, text, sizeof(text));
  evhost* host = find_host(text);
  if (!host) {
    ++counters_.unknown_host;
    return;
  }
  if (type != kEchoReply) {
    no_reply(host);
    return;
  }
  uint64_t sent_ms;
  std::memcpy(&sent_ms, icmp + kSendTimeOffset, 8);
  uint64_t now = steady_now_ms();
  uint32_t rtt = static_cast<uint32_t>(now) - static_cast<uint32_t>(sent_ms);
  if (host->received == 0) host->first_reply_ms = now;
  ++host->received;
  host->bytes_received += icmp_length;
  host->last_reply_ms = now;
  if (rtt < host->min_rtt) host->min_rtt = rtt;
  if (rtt > host->max_rtt) host->max_rtt = rtt;
  host->rtt_sum += rtt;
  host->rtt_square_sum += static_cast<uint64_t>(rtt) * rtt;
  ++host->seq;
  host->noreply_timer->cancel();
  host->ping_timer->schedule(interval_ms_);
  std::string address = host->address;  // the callback may remove the host
  ping_callback fn = callback_;         // or delete the pinger
  if (fn) fn(address, 0, static_cast<int>(rtt));
}

void ping_client_libevent::stats() {
  for (const auto& h : hosts_) {
    log(log_info, "--- %s ping statistics ---", h->address.c_str());
    // Nothing sent means nothing lost.
    double loss = h->sent ? (static_cast<double>(h->sent) - static_cast<double>(h->received)) * 100.0 /
                                static_cast<double>(h->sent)
                          : 0.0;
    log(log_info, "%llu packets transmitted, %llu received, %.2f%% packet loss, time %dms",
        static_cast<unsigned long long>(h->sent), static_cast<unsigned long long>(h->received), loss,
        static_cast<int>(h->rtt_sum));
    if (h->received > 0) {
      uint64_t n = h->received;
      uint64_t sdev = 0;
      if (n > 1) {
        uint64_t a = n * h->rtt_square_sum;
        uint64_t b = h->rtt_sum * h->rtt_sum;
        uint64_t variance = a > b ? (a - b) / (n * (n - 1)) : 0;
        sdev = static_cast<uint64_t>(std::sqrt(static_cast<double>(variance)));
      }
      log(log_info, "rtt min/avg/max/sdev = %d/%d/%d/%d ms", static_cast<int>(h->min_rtt),
          static_cast<int>(h->rtt_sum / n), static_cast<int>(h->max_rtt), static_cast<int>(sdev));
    }
  }
}

const char* ping_client_libevent::error_to_string(int error) {
  switch (error) {
    case 0:
      return "no error";
    case 1:
      return "request timed out";
    case 10:
      return "ping subsystem shut down";
    case 12:
      return "ping request canceled";
    case 16:
      return "unknown";
    default:
      return "[Unknown error code]";
  }
}

ping_client::ping_client(io_engine_factory* factory, io_engine_base* engine, ping_callback callback,
                         uint32_t interval_ms)
    : impl_(new ping_client_libevent(factory, engine, std::move(callback), interval_ms)) {}

ping_client::~ping_client() = default;

int ping_client::add_address(const std::string& address, uint32_t interval_ms, const char*) {
  return impl_->add_address(address, interval_ms);
}

int ping_client::remove_address(const std::string& address) { return impl_->remove_address(address); }

int ping_client::remove_all_addresses() { return impl_->remove_all_addresses(); }

const char* ping_client::status_to_string(int status) {
  switch (status) {
    case 0:
      return "ok";
    case 1:
      return "host unreachable";
    case 2:
      return "net unreachable";
    case 3:
      return "timed out";
    default:
      return "unknown error";
  }
}

}  // namespace commons
}  // namespace tavro
