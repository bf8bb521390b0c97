// Lookup answers as the lookup client takes them: a VocsClient on a thin call whose sockets are
// doubles, with a request in flight to 127.0.0.1:8000. The first input byte picks how the answer
// arrives (bit 0: over the TCP link, else as a datagram; bit 1: after a find-VOS request, else a
// create-channel one; bit 2: a datagram from a server that was not asked); the rest is the
// answer frame from its server-type word on. A second lookup pass follows the answer.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "call_engine/cmd_join_channel.h"
#include "call_engine/vocs_client.h"
#include "common/event_dns_parser.h"
#include "common/event_engine.h"
#include "common/io_engine.h"
#include "common/log.h"
#include "common/packer.h"
#include "common/tcp_client.h"
#include "common/udp_server.h"
#include "common/sys_utils.h"

namespace {

using namespace tavro;
using commons::ip::sockaddr_t;

// Stands in for the UDP socket. Nothing reaches the network: sends are dropped, and an answer
// arrives only when the fuzz entry calls the handler that bind() stored.
class FakeUdp : public commons::udp_server_base {
 public:
  void close() override { bound_ = false; }
  void set_port_allocator(std::shared_ptr<commons::port_allocator>&) override {}
  void set_proxy_server(const commons::socks5_client*) override {}
  // Keeps the client's receive handler and reports success without opening a socket. A handler_
  // that is still empty later means bind() never ran.
  bool bind(handler_type handler, int, const std::string&, uint16_t, size_t) override {
    handler_ = std::move(handler);
    bound_ = true;
    return true;
  }
  int send_message(const sockaddr_t&, const commons::packet&) override { return 0; }
  // Returns 0 like the other sends, but also sets the byte count to 0 so the caller never reads an
  // unset value.
  int send_message(const sockaddr_t&, const commons::packet&, size_t& sent) override {
    sent = 0;
    return 0;
  }
  int send_buffer(const sockaddr_t&, const char*, size_t) override { return 0; }
  sockaddr_t local_address() const override { return sockaddr_t(); }
  bool binded() const override { return bound_; }
  int set_socket_buffer_size(int) override { return 0; }

  handler_type handler_;
  bool bound_ = false;
};

// Stands in for a TCP link. It starts closed, and connect() only flips the flag: no connect event
// follows, so the fuzz entry has to report one to the client itself.
class FakeTcp : public commons::tcp_client_base {
 public:
  explicit FakeTcp(const sockaddr_t& remote) : remote_(remote) {}
  void set_timeout(uint32_t) override {}
  bool is_connected() const override { return !closed_; }
  bool is_closed() const override { return closed_; }
  bool connect() override {
    closed_ = false;
    return true;
  }
  void close() override { closed_ = true; }
  int send_message(const commons::packet&) override { return 0; }
  int send_buffer(const char*, uint32_t) override { return 0; }
  std::string remote_addr() const override { return commons::ip::to_string(remote_); }
  const sockaddr_t& remote_socket_address() const override { return remote_; }
  std::string remote_ip() const override { return remote_.address_text(); }
  uint16_t remote_port() const override { return remote_.port(); }

 private:
  sockaddr_t remote_;
  bool closed_ = true;
};

// The call as the client sees it: fixed identity, one lookup server, and a factory that hands out
// the doubles. It records only the join info id and the connection state; the other setters
// discard what they are given.
class Call : public rtc::IVocsCallContext {
 public:
  // Both factory hooks keep a raw pointer to the double they create, which lets the fuzz entry
  // reach it. A later creation overwrites the pointer, so udp and tcp name the newest double.
  Call() : engine(false), factory(commons::io_engine_factory::ENGINE_EVENT) {
    factory.make_udp_server = [this](commons::io_engine_base*, std::function<void(commons::udp_server_base*, int)>&&) {
      udp = new FakeUdp;
      return static_cast<commons::udp_server_base*>(udp);
    };
    // The listener argument is ignored, so link events reach the client only through the direct
    // calls in the fuzz entry.
    factory.make_tcp_client = [this](commons::io_engine_base*, const sockaddr_t& remote, commons::tcp_client_listener*,
                                      bool) {
      tcp = new FakeTcp(remote);
      return static_cast<commons::tcp_client_base*>(tcp);
    };
  }
  const std::string& appId() const override { return app; }
  commons::io_engine_factory* ioFactory() override { return &factory; }
  commons::io_engine_base* ioEngine() override { return &engine; }
  // Starts no query and drops the callback, so no run depends on a real resolver.
  std::unique_ptr<commons::dns_parser> queryDns(void*, const std::string&, DnsCallback&&, bool) override {
    return nullptr;
  }
  bool ipv6Only() const override { return false; }
  void updateIpv6Prefix(const std::string&) override {}
  const std::string& channelName() const override { return channel; }
  uint32_t uid() const override { return 7; }
  uint32_t joinStartTime() const override { return 0; }
  uint32_t joinInfoId() const override { return joinInfo; }
  void setJoinInfoId(uint32_t id) override { joinInfo = id; }
  int connectionState() const override { return state; }
  void setConnectionState(int s) override { state = s; }
  bool mediaLinkUp() const override { return false; }
  void setRegionFlag(int) override {}
  void setLoginDetail(const std::string&) override {}
  void setServerTs(uint64_t, uint64_t) override {}
  void setVosTicket(const std::string&) override {}
  void setChannelCreated(int) override {}
  std::shared_ptr<commons::port_allocator> portAllocator() override { return nullptr; }
  const commons::socks5_client* proxyServer() const override { return nullptr; }
  std::vector<std::string> vocsList() const override { return {"127.0.0.1"}; }
  uint16_t vocsPort() const override { return 8000; }
  std::vector<std::string> vosList() const override { return vos; }
  uint16_t vosPort() const override { return 4001; }
  void setRenewChannelKeyHandler(const void*, std::function<void(const std::string&)>&&) override {}
  void clearRenewChannelKeyHandler(const void*) override {}

  commons::libevent::event_engine engine;
  commons::io_engine_factory factory;
  FakeUdp* udp = nullptr;  // owned by the client
  FakeTcp* tcp = nullptr;  // owned by the client
  std::string app = "0123456789abcdef0123456789abcdef";
  std::string channel = "fuzz";
  uint32_t joinInfo = 0;
  int state = 2;
  std::vector<std::string> vos;
};

// Packs a message and cuts off its 2-byte length word. What remains starts at the server type,
// which is where a fuzz input starts after its selector byte; the entry puts a new length word in
// front.
template <typename P>
std::string bodyOf(const P& p) {
  commons::packer k;
  p.pack(k);
  return std::string(k.buffer() + 2, k.length() - 2);
}

// Builds a ticket in two layers: the join info record, without its length word, becomes a string
// field of the signed ticket, and that ticket, again without its length word, is Base64 text. The
// signature is just a fixed string.
std::string ticketSeed() {
  rtc::protocol::vocs_join_info5 record;
  record.join_info_id = 42;
  commons::packer inner;
  record.pack(inner);
  rtc::protocol::login_vos_signed_ticket ticket;
  ticket.join_info.assign(inner.buffer() + 2, inner.length() - 2);
  ticket.signature = "sig";
  commons::packer outer;
  outer << ticket;
  outer.finish();
  return commons::ZBase64::Encode(reinterpret_cast<const unsigned char*>(outer.buffer() + 2), outer.length() - 2);
}

}  // namespace

// Each seed is a selector byte and a packed answer. Selectors 0, 1 and 4 carry the good
// create-channel answer as a datagram, over TCP and from the wrong server; 0 also carries the
// refusal. The find-VOS answers use 2 (datagram, v1) and 3 (TCP, v2).
std::vector<std::string> tavroFuzzSeeds() {
  using namespace rtc::protocol;
  PCreateChannelAndGetAddrs_Res_v5 good;
  good.cid = 5;
  good.uid = 9;
  vos_address_info_v2 vos;
  // Four raw address bytes, not text. The explicit length is needed because the string would
  // otherwise end at the first zero byte.
  vos.ip = std::string("\x7f\x00\x00\x01", 4);
  vos.port = 4001;
  vos.ticket = ticketSeed();
  good.vos.push_back(vos);
  good.detail[1] = "203.0.113.9";
  good.detail[3] = "CN";
  good.detail[4] = "login text";
  PCreateChannelAndGetAddrs_Res_v5 refused;
  refused.code = 7;
  PGetVos_Res_v1 find1;
  find1.vos.push_back({0x0100000A, 8000});
  PGetVos_Res_v2 find2;
  commons::address_info_v2 a;
  a.ip = "10.1.2.3";
  a.ports = {8000, 9000};
  find2.vos.push_back(a);
  return {
      std::string(1, '\x00') + bodyOf(good),   std::string(1, '\x01') + bodyOf(good),
      std::string(1, '\x04') + bodyOf(good),   std::string(1, '\x00') + bodyOf(refused),
      std::string(1, '\x02') + bodyOf(find1),  std::string(1, '\x03') + bodyOf(find2),
  };
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One selector byte plus server type and uri, 2 bytes each, is the least that gives a whole
  // 6-byte frame header. The upper bound keeps the frame, at most 65001 bytes, within its 16-bit
  // length.
  if (size < 1 + 4 || size > 65000) return 0;
  commons::log_config::set_log_filters(0);
  const bool overTcp = data[0] & 1;
  const bool findVos = data[0] & 2;
  const bool stranger = data[0] & 4;

  // Declared before the client, as is events, so both are destroyed after it; the client is built
  // on references to them.
  Call call;
  call.state = overTcp ? 2 : 1;
  // Bit 3 fills the otherwise empty VOS list with one address. No seed sets it, so only mutated
  // inputs get here.
  if (data[0] & 8) call.vos = {"127.0.0.9"};
  rtc::call_signal<const rtc::signal::VocsEventData&> events;
  rtc::IVocsClient::Context context;
  context.vocs_event = &events;
  rtc::VocsClient client(call, std::move(context));

  // The request has to come first: it makes the client create its sockets through the factory and
  // gives the answer something to match.
  if (findVos) {
    client.onFindVos();
  } else {
    rtc::protocol::CmdJoinChannel cmd;
    cmd.channelKey = "key";
    cmd.channelName = call.channel;
    client.onJoinChannel(cmd);
  }
  // Without a bound UDP double the run ends here, for TCP inputs too.
  if (!call.udp || !call.udp->handler_) return 0;

  // The frame as a socket hands it over: length word, then the input.
  std::string frame(2, '\0');
  frame.append(reinterpret_cast<const char*>(data + 1), size - 1);
  // The length word is little-endian and counts itself. An input of 300 bytes gives a frame of 2 +
  // 299 = 301 (0x012D), stored as 2D 01.
  frame[0] = static_cast<char>(frame.size() & 0xFF);
  frame[1] = static_cast<char>(frame.size() >> 8);
  commons::frame_header header = commons::frame_header::read(frame.data());
  // Reading starts at position 2, just past the length word, the position at which the real UDP
  // server hands frames on.
  commons::unpacker u(frame.data(), static_cast<uint16_t>(frame.size()), 2);

  if (overTcp) {
    // Null when the request opened no TCP link, which leaves nothing to answer on.
    if (!call.tcp) return 0;
    client.on_connect(call.tcp, true);
    client.on_packet(call.tcp, u, header.server_type, header.uri);
  } else {
    // The stranger differs from the asked server only in its port, 8001 against 8000, so comparing
    // addresses alone would not tell them apart.
    sockaddr_t from = commons::ip::to_address("127.0.0.1", stranger ? 8001 : 8000);
    call.udp->handler_(call.udp, from, u, header.server_type, header.uri);
  }
  // Runs on the same client whether the answer was taken or not, so the second pass works with
  // whatever state the answer left.
  client.onRefreshVosList();
  return 0;
}
