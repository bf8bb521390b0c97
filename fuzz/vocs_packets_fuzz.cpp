// Lookup packets, the VOS address records and the login ticket reader: the first input byte
// picks the decoder, the rest is the frame from its server-type word on (or the ticket text).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "call_engine/vocs_protocol.h"
#include "common/sys_utils.h"

namespace {

using namespace tavro::rtc::protocol;
using tavro::commons::unpacker;

struct decoder {
  std::function<void(const char*, size_t)> decode;
  std::function<std::string()> seed;  // a valid input for it
};

template <typename P>
std::string seedOf(const P& p) {
  tavro::commons::packer k;
  p.pack(k);
  return std::string(k.buffer() + 2, k.length() - 2);
}

// The handler does what the lookup client does with the packet's content.
template <typename P>
decoder table(std::function<void(P&)> use = nullptr, std::function<std::string()> seed = nullptr) {
  return {[use](const char* data, size_t size) {
            unpacker u(data, static_cast<uint16_t>(size));
            tavro::commons::bind_handler<P> handler(
                [&use](P& p, const tavro::commons::ip::sockaddr_t*, bool) {
                  tavro::commons::packer k;
                  p.pack(k);
                  if (use) use(p);
                });
            handler(u, nullptr, true);
          },
          seed ? seed : [] { return seedOf(P()); }};
}

// A ticket as the servers make them: a version-5 join-info record inside.
std::string serverTicket() {
  vocs_join_info5 record;
  record.join_info_id = 42;
  tavro::commons::packer inner;
  record.pack(inner);
  login_vos_signed_ticket ticket;
  ticket.join_info.assign(inner.buffer() + 2, inner.length() - 2);
  ticket.signature = "sig";
  tavro::commons::packer outer;
  outer << ticket;
  outer.finish();
  return tavro::commons::ZBase64::Encode(reinterpret_cast<const unsigned char*>(outer.buffer() + 2),
                                         outer.length() - 2);
}

const std::vector<decoder>& decoders() {
  static const std::vector<decoder> all = {
      table<PGetVos_v1>(),
      table<PGetVos_v2>(),
      table<PGetVos_Res_v2>(),
      table<vocs_join_info5>(),
      table<vocs_join_info7>(),
      table<PCreateChannelAndGetAddrs_v5>(),
      table<PGetVos_Res_v1>(
          [](PGetVos_Res_v1& p) {
            for (const auto& v : p.vos) (void)v.ipText();
          },
          [] {
            PGetVos_Res_v1 p;
            p.vos.push_back({0x0100000A, 8000});
            return seedOf(p);
          }),
      table<PCreateChannelAndGetAddrs_Res_v5>(
          [](PCreateChannelAndGetAddrs_Res_v5& p) {
            uint32_t id;
            for (const auto& vos : toVosAddressList(p.vos)) readJoinInfoId(vos.ticket, id);
          },
          [] {
            PCreateChannelAndGetAddrs_Res_v5 p;
            vos_address_info_v2 vos;
            vos.ip = std::string("\x7f\x00\x00\x01", 4);
            vos.port = 4000;
            vos.ticket = serverTicket();
            p.vos.push_back(vos);
            p.detail[1] = "203.0.113.9";
            return seedOf(p);
          }),
      {[](const char* data, size_t size) {
         uint32_t id;
         readJoinInfoId(std::string(data, size), id);
       },
       serverTicket},
  };
  return all;
}

}  // namespace

// One seed per decoder: its index byte, then its input.
std::vector<std::string> tavroFuzzSeeds() {
  std::vector<std::string> seeds;
  const auto& all = decoders();
  for (size_t i = 0; i < all.size(); ++i)
    seeds.push_back(std::string(1, static_cast<char>(i)) + all[i].seed());
  return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  const auto& all = decoders();
  std::vector<char> input(data + 1, data + size);
  all[data[0] % all.size()].decode(input.data(), input.size());
  return 0;
}
