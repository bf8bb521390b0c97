#include "talker_call.h"

#include <cstdio>
#include <random>

#include "call_engine/broadcast_protocol.h"
#include "common/event_dns_parser.h"
#include "common/sys_utils.h"
#include "common/udp_server.h"

namespace tavro {
namespace talker {

TalkerCall::TalkerCall(std::string appId, std::string channelName, uint32_t uid)
    : engine_(false),
      factory_(commons::io_engine_factory::ENGINE_EVENT),
      appId_(std::move(appId)),
      channelName_(std::move(channelName)),
      uid_(uid),
      joinStart_(static_cast<uint32_t>(commons::steady_now_ms())) {
  std::random_device random;
  char text[33];
  std::snprintf(text, sizeof(text), "%08X%08X%08X%08X", random(), random(), random(), random());
  callId_ = text;
}

// A client's UDP socket as made by the engine's factory, known to the call while it lives.
class TalkerCall::TrackedUdp : public commons::udp_server_base {
 public:
  TrackedUdp(TalkerCall& call, commons::udp_server_base* socket) : call_(call), socket_(socket) {
    call_.sockets_.insert(this);
  }
  ~TrackedUdp() override { call_.sockets_.erase(this); }
  void close() override { socket_->close(); }
  void set_port_allocator(std::shared_ptr<commons::port_allocator>& allocator) override {
    socket_->set_port_allocator(allocator);
  }
  void set_proxy_server(const commons::socks5_client* proxy) override {
    socket_->set_proxy_server(proxy);
  }
  bool bind(handler_type handler, int family, const std::string& ip, uint16_t port,
            size_t tries) override {
    return socket_->bind(std::move(handler), family, ip, port, tries);
  }
  int send_message(const commons::ip::sockaddr_t& to, const commons::packet& p) override {
    return socket_->send_message(to, p);
  }
  int send_message(const commons::ip::sockaddr_t& to, const commons::packet& p,
                   size_t& sent) override {
    return socket_->send_message(to, p, sent);
  }
  int send_buffer(const commons::ip::sockaddr_t& to, const char* data, size_t length) override {
    return socket_->send_buffer(to, data, length);
  }
  commons::ip::sockaddr_t local_address() const override { return socket_->local_address(); }
  bool binded() const override { return socket_->binded(); }
  int set_socket_buffer_size(int bytes) override { return socket_->set_socket_buffer_size(bytes); }

 private:
  TalkerCall& call_;
  std::unique_ptr<commons::udp_server_base> socket_;
};

TalkerCall::~TalkerCall() = default;

void TalkerCall::trackSockets() {
  auto make = factory_.make_udp_server;
  if (!make) return;
  factory_.make_udp_server = [this, make](
                                 commons::io_engine_base* engine,
                                 std::function<void(commons::udp_server_base*, int)>&& onError)
      -> commons::udp_server_base* {
    commons::udp_server_base* socket = make(engine, std::move(onError));
    return socket ? new TrackedUdp(*this, socket) : nullptr;
  };
}

int TalkerCall::sendRaw(const commons::ip::sockaddr_t& local, const commons::ip::sockaddr_t& to,
                        const std::string& bytes) {
  for (TrackedUdp* socket : sockets_) {
    if (socket->binded() && socket->local_address() == local)
      return socket->send_buffer(to, bytes.data(), bytes.size());
  }
  return -1;
}

void TalkerCall::changeDataSet(uint32_t subscribedStreams) {
  subscribedStreams_ = subscribedStreams;
  ++dataSetVersion_;
  signals_.dataSetChangedSignal.emit();
}

std::unique_ptr<commons::dns_parser> TalkerCall::queryDns(void* owner, const std::string&, DnsCallback&&, bool) {
  return std::unique_ptr<commons::dns_parser>(new commons::dns_parser(nullptr, owner));
}

std::unique_ptr<commons::timer_base> TalkerCall::createTimer(std::function<void()>&& fn, uint64_t ms) {
  return std::unique_ptr<commons::timer_base>(
      engine_.create_timer([f = std::move(fn)](commons::timer_base*) { f(); }, ms, true));
}

std::string TalkerCall::generateDataset(uint32_t* flags) const {
  if (flags) *flags = 1;
  return "{\"streamType\":" + std::to_string(subscribedStreams_) + "}";
}

void TalkerCall::updateWanIp(const std::string& ip, rtc::IVocsClient::WAN_IP_TYPE type) {
  if (lookup_) lookup_->updateWanIp(ip, type);
}

void TalkerCall::onBroadcast(const rtc::rtc_packet_t& p) {
  count();
  rtc::protocol::broadcast::PVideoRtcp rtcp;
  if (!videoFeedback_ || !rtc::protocol::broadcast::readVideoRtcp(p.payload, &rtcp)) return;
  if (rtcp.targetUid != 0 && rtcp.targetUid != uid_) return;
  videoFeedback_(p.uid, rtcp.rtcp);
}

}  // namespace talker
}  // namespace tavro
