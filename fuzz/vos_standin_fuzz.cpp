// The loopback media server's input: a sequence of datagrams, each a 2-byte header (bit 0 of
// the first byte: the second client sends it; the second byte: milliseconds that pass before it,
// times 100) and the frame, whose length word says how long it is. Both clients log in first
// with good tickets, so that session, relay and quit paths are reached.
//
// Must hold: whatever uid a frame names, what is relayed to the other client names its sender.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "call_engine/vos_protocol.h"
#include "common/packer.h"
#include "fuzz_support.h"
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

bool relayedKind(uint16_t uri) {
  using namespace rtc::protocol;
  switch (uri) {
    case PAudioData_v2::URI:
    case PVideoData3::URI:
    case PBroadcastPacket::URI:
    case PBroadcastPacket3::URI:
    case PStreamMessage::URI:
    case PStreamMessageUnreliable::URI:
    case PStreamMessageRexferred::URI:
    case PStreamMessageSync::URI:
      return true;
    default:
      return false;
  }
}

uint32_t le32(const std::string& bytes, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + i])) << (8 * i);
  return v;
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
  // A member speaking for another user: stream messages on many ids naming made-up uids, then a
  // frame too short to name anyone.
  std::string forged;
  for (uint32_t i = 0; i < 8; ++i) {
    PStreamMessage m;
    m.cid = 10;
    m.uid = 1000 + i;
    m.stream = static_cast<uint16_t>(((i & 3u) << 14) | (i / 4 + 1));
    m.seq = 1;
    m.payload = "hostile";
    forged += item(i & 1, 0, frameOf(m));
  }
  PStreamMessageSync streamSync;
  streamSync.uid = 77;
  streamSync.stream = 0x8001;
  streamSync.last_seq = 40001;
  forged += item(false, 0, frameOf(streamSync));
  PAudioData_v2 forgedAudio;
  forgedAudio.uid = 3;
  forgedAudio.payload = "pcm";
  std::string cut = frameOf(PStreamMessage()).substr(0, 10);
  cut[0] = 10;
  cut[1] = 0;
  // User reports: a video billing report with two peers and a listener report, read by their
  // wrapped uri.
  PVideoBilling_v3 billing;
  billing.profile = -1;
  billing.width = 640;
  billing.height = 360;
  billing.peers.resize(2);
  PUserReport billingReport;
  billingReport.setReport(billing);
  PListenerVideoReport listener;
  listener.peer = 2;
  PUserReport listenerReport;
  listenerReport.setReport(listener);
  return {
      item(false, 0, frameOf(ping)) + item(true, 0, frameOf(audio)),
      item(false, 1, frameOf(sync)) + item(false, 0, frameOf(ping)),
      item(true, 0, frameOf(role)) + item(true, 0, frameOf(streams)) + item(false, 0, frameOf(quit)),
      item(false, 120, frameOf(ping)) + item(true, 0, login(2)),
      forged,
      item(true, 0, frameOf(forgedAudio)) + item(false, 0, cut),
      item(false, 0, frameOf(billingReport)) + item(true, 0, frameOf(listenerReport)),
  };
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 70000) return 0;
  standin::VosResponder responder(key());
  // Uplink numbers the server misses and asks for, so that answers (uris 27, 108, 121) relay.
  responder.setAskSeqs({1, 3}, {0, 2, 5}, {1, 2});
  // One frame of each video stream half a second in is dropped for good.
  responder.setDropVideoFrameAtMs(500);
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
    const commons::ip::sockaddr_t& from = fromSecond ? b : a;
    // The sender's uid as its session has it before this datagram (a login here relays nothing).
    auto session = responder.sessions().find(commons::ip::to_string(from));
    const bool hasSession = session != responder.sessions().end();
    const uint32_t sender = hasSession ? session->second.uid : 0;
    responder.handle(from, frame.data(), frame.size(), now, out);
    const std::string self = commons::ip::to_string(from);
    for (const standin::VosDatagram& d : out) {
      if (commons::ip::to_string(d.to) == self || d.bytes.size() < 6) continue;
      const uint16_t uri =
          static_cast<uint16_t>(static_cast<uint8_t>(d.bytes[4]) | (static_cast<uint8_t>(d.bytes[5]) << 8));
      if (!relayedKind(uri)) continue;
      FUZZ_CHECK(hasSession && d.bytes.size() >= 14, "uri %u relayed without a session or a uid", uri);
      FUZZ_CHECK(le32(d.bytes, 10) == sender, "uri %u relayed naming uid %u, sender %u", uri, le32(d.bytes, 10),
                 sender);
    }
    at += 2 + length;
  }
  return 0;
}
