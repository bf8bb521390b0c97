// Datagram sequences to the loopback ICE server's responder (tools/standin/ice): each input is a
// sequence of {byte: sender 0..3 and a time step, u16 length, datagram}; must hold: answers go
// only to a sender that registered or asked, every answer is a whole ICE frame, and the tables
// stay within their bounds.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "call_engine/p2p_protocol.h"
#include "fuzz_support.h"
#include "ice/ice_standin.h"

namespace {

using namespace tavro;
using namespace tavro::rtc::protocol;

template <typename P>
std::string iceFuzzFrame(const P& p) {
  commons::packer k;
  p.pack(k);
  return std::string(k.buffer(), k.length());
}

std::string iceFuzzStep(uint8_t head, const std::string& frame) {
  std::string s(1, static_cast<char>(head));
  s.push_back(static_cast<char>(frame.size() & 0xFF));
  s.push_back(static_cast<char>(frame.size() >> 8));
  return s + frame;
}

}  // namespace

std::vector<std::string> tavroFuzzSeeds() {
  p_join_ice3 a;
  a.resource = "app-chan";
  a.peer_id = "peer-1";
  a.uid = 7;
  p_join_ice3 b = a;
  b.uid = 8;
  p_stun_request3 req;
  req.resource = "app-chan";
  req.from_peer_id = "peer-1";
  req.to_peer_id = "peer-1";
  req.from_uid = 8;
  req.to_uid = 7;
  p_ping_ice2 ping;
  ping.resource = "app-chan";
  ping.peer_id = "peer-1";
  ping.uid = 7;
  p_quit_ice quit;
  quit.resource = "app-chan";
  quit.peer_id = "peer-1";
  quit.uid = 8;
  return {iceFuzzStep(0, iceFuzzFrame(a)) + iceFuzzStep(1, iceFuzzFrame(b)) + iceFuzzStep(1, iceFuzzFrame(req)),
          iceFuzzStep(0, iceFuzzFrame(a)) + iceFuzzStep(0x40, iceFuzzFrame(ping)) + iceFuzzStep(1, iceFuzzFrame(quit))};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tavro::fuzz::input_reader in(data, size);
  standin::IceResponder responder;
  standin::IceHooks hooks;
  const commons::ip::sockaddr_t senders[4] = {
      commons::ip::to_address("127.0.0.1", 4001), commons::ip::to_address("127.0.0.2", 4002),
      commons::ip::to_address("127.0.0.3", 4003), commons::ip::to_address("127.0.0.4", 4004)};
  std::vector<bool> spoke(4, false);
  uint64_t now = 1000;
  int steps = 0;
  while (!in.empty() && ++steps <= 64) {
    const uint8_t head = in.u8();
    const uint16_t length = in.u16();
    std::string bytes = in.text(length);
    const int who = head & 3;
    now += static_cast<uint64_t>(head >> 2) * 1000;
    spoke[static_cast<size_t>(who)] = true;
    // An exact copy: nothing readable lies behind the datagram.
    std::vector<char> datagram(bytes.begin(), bytes.end());
    std::vector<standin::IceOut> out =
        responder.handle(datagram.data(), datagram.size(), senders[who], who % 4, now, hooks);
    for (const standin::IceOut& o : out) {
      bool known = false;
      for (int i = 0; i < 4; ++i) known = known || (spoke[static_cast<size_t>(i)] && o.to == senders[i]);
      FUZZ_CHECK(known, "answer to a sender that never spoke");
      FUZZ_CHECK(o.frame.size() >= 6, "short answer");
      const commons::frame_header h = commons::frame_header::read(o.frame.data());
      FUZZ_CHECK(h.length == o.frame.size() && h.server_type == kIceServiceType, "frame %u", h.length);
    }
  }
  return 0;
}
