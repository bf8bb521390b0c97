// The loopback lookup server's input: the first input byte picks datagram (even) or TCP stream
// (odd) and, in bits 1 and 2, the answer behaviour (refuse with code 7; no media servers); the
// rest is one datagram, or stream bytes cut into frames by their length words.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "call_engine/vocs_protocol.h"
#include "common/packer.h"
#include "vocs/vocs_responder.h"

namespace {

using namespace tavro;

template <typename P>
std::string frameOf(const P& p) {
  commons::packer k;
  p.pack(k);
  return std::string(k.buffer(), k.length());
}

standin::VocsResponder& responder() {
  static standin::VocsResponder r({{"127.0.0.1", 4001}, {"::1", 4002}}, standin::TicketKey(std::string(32, 'k')), true);
  return r;
}

}  // namespace

std::vector<std::string> tavroFuzzSeeds() {
  using namespace rtc::protocol;
  PCreateChannelAndGetAddrs_v5 create;
  create.key = "key";
  create.channel_name = "room";
  create.detail[kVocsDetailAddressList] = "{\"vocs_ip\":[\"1.2.3.4\"],\"vos_ip\":[]}";
  PGetVos_v1 find1;
  find1.app_id = "app";
  PGetVos_v2 find2;
  find2.app_id = "app";
  return {
      std::string(1, '\x00') + frameOf(create),
      std::string(1, '\x00') + frameOf(find1),
      std::string(1, '\x02') + frameOf(find2),
      std::string(1, '\x01') + frameOf(create) + frameOf(find2),
  };
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 70000) return 0;
  standin::VocsAnswerBehaviour behaviour;
  behaviour.code = (data[0] & 2) ? 7 : 0;
  behaviour.withoutVos = (data[0] & 4) != 0;
  commons::ip::sockaddr_t from = commons::ip::to_address("127.0.0.1", 50000);
  if ((data[0] & 1) == 0) {
    std::vector<char> datagram(data + 1, data + size);
    responder().handle(datagram.data(), datagram.size(), from, 'u', behaviour);
    return 0;
  }
  standin::FrameSplitter splitter;
  splitter.append(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string frame;
  while (splitter.next(frame)) {
    std::vector<char> exact(frame.begin(), frame.end());
    responder().handle(exact.data(), exact.size(), from, 't', behaviour);
  }
  return 0;
}
