// The loopback media server's input: a sequence of datagrams, each a 2-byte header (bit 0 of
// the first byte: the second client sends it; the second byte: milliseconds that pass before it,
// times 100) and the frame, whose length word says how long it is. Both clients log in first
// with good tickets, so that session, relay and quit paths are reached.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "call_engine/vos_protocol.h"
#include "common/packer.h"
#include "vocs/vocs_ticket.h"
#include "vos/vos_responder.h"

namespace {

using namespace tavro;

template <typename P>
std::string frameOf(const P& p) {
  commons::packer k;
  p.pack(k);
  return std::string(k.buffer(), k.length());
}

const standin::TicketKey& key() {
  static const standin::TicketKey k(std::string(32, 'k'));
  return k;
}

std::string login(uint32_t uid) {
  standin::TicketClaims c;
  c.joinInfoId = 1;
  c.cid = 10;
  c.uid = uid;
  c.channelName = "room";
  rtc::protocol::PLoginVos_v7 l;
  l.cid = 10;
  l.uid = uid;
  l.ticket = standin::issueTicket(key(), c);
  l.detail[18] = "3";
  return frameOf(l);
}

std::string item(bool second, uint8_t wait, const std::string& frame) {
  return std::string(1, second ? '\x01' : '\x00') + std::string(1, static_cast<char>(wait)) + frame;
}

}  // namespace

std::vector<std::string> tavroFuzzSeeds() {
  using namespace rtc::protocol;
  PPing1_v5 ping;
  ping.ts = 5;
  PAudioData_v2 audio;
  audio.payload = "abc";
  PSynchronizeStatus sync;
  sync.sync = 4;
  PClientRoleChangeReq role;
  role.role = 2;
  PQuitVos quit;
  PUsersStreamInfoReq streams;
  return {
      item(false, 0, frameOf(ping)) + item(true, 0, frameOf(audio)),
      item(false, 1, frameOf(sync)) + item(false, 0, frameOf(ping)),
      item(true, 0, frameOf(role)) + item(true, 0, frameOf(streams)) + item(false, 0, frameOf(quit)),
      item(false, 120, frameOf(ping)) + item(true, 0, login(2)),
  };
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 70000) return 0;
  standin::VosResponder responder(key());
  commons::ip::sockaddr_t a = commons::ip::to_address("127.0.0.1", 5001);
  commons::ip::sockaddr_t b = commons::ip::to_address("127.0.0.1", 5002);
  std::vector<standin::VosDatagram> out;
  uint64_t now = 1000;
  std::string first = login(1), second = login(2);
  responder.handle(a, first.data(), first.size(), now, out);
  responder.handle(b, second.data(), second.size(), now, out);
  size_t at = 0;
  while (at + 4 <= size) {
    bool fromSecond = data[at] & 1;
    now += static_cast<uint64_t>(data[at + 1]) * 100;
    size_t length = static_cast<size_t>(data[at + 2]) | (static_cast<size_t>(data[at + 3]) << 8);
    if (length < 2 || at + 2 + length > size) length = size - at - 2;
    std::vector<char> frame(data + at + 2, data + at + 2 + length);
    out.clear();
    responder.handle(fromSecond ? b : a, frame.data(), frame.size(), now, out);
    at += 2 + length;
  }
  return 0;
}
