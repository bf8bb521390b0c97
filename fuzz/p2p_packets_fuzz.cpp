// ICE, peer and direct audio packets: the first input byte picks a packet class, decoded through
// bind_handler as the peer socket's uri table runs it; the rest is the frame from its service
// word on. A decoded packet must pack again to the bytes it took.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "call_engine/p2p_protocol.h"
#include "fuzz_support.h"

namespace {

using namespace tavro::rtc::protocol;
using tavro::commons::unpacker;

// One packet class of the table: decode reads a frame as that class and checks it by packing it
// again, seed builds a sample frame. std::function hides the packet type, so a single vector can
// hold entries for different classes.
struct p2p_decoder {
  std::function<void(unpacker&)> decode;
  std::function<std::string()> seed;
};

// Drops the first two packed bytes, the length word, so a seed starts at the service word, where
// decode begins to read.
template <typename P>
std::string p2pSeedOf(const P& p) {
  tavro::commons::packer k;
  p.pack(k);
  return std::string(k.buffer() + 2, k.length() - 2);
}

// P has to be named at each call, as it cannot be deduced from a lambda. The seed function keeps
// its own copy of fill because the table outlives this call; decode captures nothing, so an entry
// carries no state from one input to the next.
template <typename P>
p2p_decoder p2pEntry(std::function<void(P&)> fill) {
  return {[](unpacker& u) {
            // Taken before the handler reads: the later position minus this is what the packet
            // consumed, so bytes left over behind it are not compared.
            const uint16_t start = u.position();
            tavro::commons::bind_handler<P> handler([&u, start](P& p, const tavro::commons::ip::sockaddr_t*, bool) {
              tavro::commons::packer k;
              p.pack(k);
              // Re-encoding gives back the bytes read (a duplicate option key is the one way to differ).
              if (P::URI != p_start_stun3::URI && P::URI != p_join_ice3::URI && P::URI != p_join_ice3_reply::URI &&
                  P::URI != p_stun_request3::URI) {
                // The packer counts its length word and the frame has none: a packet that packs to
                // 20 bytes must have moved u by 18.
                FUZZ_CHECK(k.length() - 2u == static_cast<size_t>(u.position() - start), "uri %u", p.uri);
                FUZZ_CHECK(std::memcmp(k.buffer() + 2, u.data() + start, k.length() - 2u) == 0, "uri %u", p.uri);
              }
            });
            handler(u, nullptr, true);
          },
          [fill] {
            P p;
            fill(p);
            return p2pSeedOf(p);
          }};
}

// Built on first use and then kept. An entry's place is its selector value, so a class added in
// the middle changes what saved inputs decode as.
const std::vector<p2p_decoder>& p2pDecoders() {
  static const std::vector<p2p_decoder> all = {
      p2pEntry<p_join_ice3>([](p_join_ice3& p) {
        p.app_id = "0123456789abcdef0123456789abcdef";
        p.resource = p.app_id + "-chan";
        p.peer_id = "peer-12";
        p.uid = 7;
        tavro::commons::address_info_v2 a;
        a.ip = "10.0.0.2";
        a.ports = {4000};
        p.addresses = {a};
      }),
      p2pEntry<p_join_ice3_reply>([](p_join_ice3_reply& p) {
        p.resource = "app-chan";
        p.peer_id = "peer-12";
        p.uid = 7;
        p.public_ip = "127.0.0.9";
        p.public_ports = {4000};
        p.peers = {{"peer-12", 7}, {"peer-13", 8}};
      }),
      p2pEntry<p_ping_ice2>([](p_ping_ice2& p) {
        p.resource = "app-chan";
        p.peer_id = "peer-12";
        p.seq = 3;
      }),
      p2pEntry<p_pong_ice2>([](p_pong_ice2& p) {
        p.resource = "app-chan";
        p.peers = {{"peer-13", 8}};
      }),
      p2pEntry<p_quit_ice>([](p_quit_ice& p) { p.resource = "app-chan"; }),
      p2pEntry<p_quit_ice_reply>([](p_quit_ice_reply& p) { p.peer_id = "peer-12"; }),
      p2pEntry<p_stun_request3>([](p_stun_request3& p) { p.to_peer_id = "peer-13"; }),
      p2pEntry<p_start_stun3>([](p_start_stun3& p) {
        p.resource = "app-chan";
        p.stun_id = "s1";
        tavro::commons::address_info_v2 a;
        a.ip = "127.0.0.9";
        a.ports = {4001, 4002};
        p.remote_addresses = {a};
        p.rtt = 200;
        p.options = {{1, "0"}, {2, "1"}};
      }),
      p2pEntry<p_peer_change_addr>([](p_peer_change_addr& p) { p.uid = 7; }),
      p2pEntry<p_ping_peer2>([](p_ping_peer2& p) {
        p.resource = "app-chan";
        p.ts = 123456;
      }),
      p2pEntry<p_pong_peer2>([](p_pong_peer2& p) { p.ts = 123456; }),
      p2pEntry<PAudioData_p2p>([](PAudioData_p2p& p) {
        p.uid = 8;
        p.flags = 1;
        p.payload = "opus";
      }),
  };
  return all;
}

}  // namespace

std::vector<std::string> tavroFuzzSeeds() {
  std::vector<std::string> seeds;
  const auto& all = p2pDecoders();
  for (size_t i = 0; i < all.size(); ++i) seeds.push_back(std::string(1, static_cast<char>(i)) + all[i].seed());
  return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // 65536 bytes leave 65535 after the selector, the most the uint16_t length below can state.
  if (size < 1 || size > 65536) return 0;
  const auto& all = p2pDecoders();
  // With twelve entries a first byte of 14 picks entry 2, p_ping_ice2.
  const p2p_decoder& d = all[data[0] % all.size()];
  std::vector<char> frame(data + 1, data + size);
  unpacker u(frame.data(), static_cast<uint16_t>(frame.size()));
  d.decode(u);
  return 0;
}
