// Packets of the channel lookup servers (VOCS), the VOS address records that carry their results
// into the call, and the login ticket with the join-info records packed inside it.
//
// Frame: u16 total length | u16 server type | u16 uri | body, little-endian, one UDP datagram or
// one frame of the TCP stream. Requests carry server type 0; answers are told apart by uri
// alone. "bytes" fields have the string form (u16 count, then the bytes).
//   28 PGetVos_v1      find-VOS request to an IPv4 lookup server
//   29 PGetVos_Res_v1  its answer: binary IPv4 addresses
//   38 PGetVos_v2      find-VOS request to an IPv6 lookup server
//   39 PGetVos_Res_v2  its answer: textual addresses
//   42 PCreateChannelAndGetAddrs_v5      create-channel request
//   43 PCreateChannelAndGetAddrs_Res_v5  its answer: VOS addresses with login tickets
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "call_engine/wire_packet.h"
#include "common/ip.h"
#include "common/packer.h"

namespace tavro {
namespace rtc {
namespace protocol {

enum : uint16_t {
  kVocsRequestServerType = 0,
  kJoinInfoServerType = 1,
};

template <typename Derived, uint16_t Uri>
using vocs_packet = wire_packet<Derived, kVocsRequestServerType, Uri>;

// Request detail key of the client's public addresses, answer detail keys.
enum VocsDetailKey : uint32_t {
  kVocsDetailPublicIp = 1,     // answer: the client's public address as the VOCS sees it
  kVocsDetailIsp = 2,          // answer: network operator text
  kVocsDetailRegion = 3,       // answer: region code
  kVocsDetailVosText = 4,      // answer: a text the VOS login carries
  kVocsDetailAddressList = 5,  // request: {"vocs_ip":[...],"vos_ip":[...]}; answer: acknowledged
};

// One IPv4 VOS of a find-VOS answer (6 bytes). The address bytes are in network order on the
// wire: the first byte is the first number of the dotted form.
struct vos_ipv4_address {
  uint32_t ip = 0;  // the four wire bytes, read little-endian
  uint16_t port = 0;
  std::string ipText() const;
  bool operator==(const vos_ipv4_address& o) const { return ip == o.ip && port == o.port; }
};
inline commons::packer& operator<<(commons::packer& p, const vos_ipv4_address& a) {
  return p << a.ip << a.port;
}
inline commons::unpacker& operator>>(commons::unpacker& u, vos_ipv4_address& a) {
  return u >> a.ip >> a.port;
}

// One VOS of a create-channel answer.
struct vos_address_info_v2 {
  uint16_t reserved = 0;
  std::string ip;  // raw address: 4 bytes IPv4 or 16 bytes IPv6, network order
  uint16_t port = 0;
  std::string ticket;  // Base64 login ticket
  bool operator==(const vos_address_info_v2& o) const {
    return reserved == o.reserved && ip == o.ip && port == o.port && ticket == o.ticket;
  }
};
inline commons::packer& operator<<(commons::packer& p, const vos_address_info_v2& a) {
  return p << a.reserved << a.ip << a.port << a.ticket;
}
inline commons::unpacker& operator>>(commons::unpacker& u, vos_address_info_v2& a) {
  return u >> a.reserved >> a.ip >> a.port >> a.ticket;
}

}  // namespace protocol
}  // namespace rtc

namespace commons {
template <>
struct wire_min_size<rtc::protocol::vos_ipv4_address> {
  static constexpr size_t value = 6;
};
template <>
struct wire_min_size<rtc::protocol::vos_address_info_v2> {
  static constexpr size_t value = 8;
};
}  // namespace commons

namespace rtc {
namespace protocol {

// Find-VOS request; the same body for both forms.
struct PGetVos_v1 : vocs_packet<PGetVos_v1, 28> {
  std::string app_id;
  template <typename S, typename F>
  static auto fields(S& s, F&& f) {
    return f(s.app_id);
  }
};
struct PGetVos_v2 : vocs_packet<PGetVos_v2, 38> {
  std::string app_id;
  template <typename S, typename F>
  static auto fields(S& s, F&& f) {
    return f(s.app_id);
  }
};

struct PGetVos_Res_v1 : vocs_packet<PGetVos_Res_v1, 29> {
  uint32_t code = 0;
  std::vector<vos_ipv4_address> vos;
  template <typename S, typename F>
  static auto fields(S& s, F&& f) {
    return f(s.code, s.vos);
  }
};

// The ports of a find-VOS answer are read but every VOS found this way is addressed on 5888.
struct PGetVos_Res_v2 : vocs_packet<PGetVos_Res_v2, 39> {
  uint32_t code = 0;
  std::vector<commons::address_info_v2> vos;
  template <typename S, typename F>
  static auto fields(S& s, F&& f) {
    return f(s.code, s.vos);
  }
};
using PGetVos_Res = PGetVos_Res_v2;

// Create-channel request. key is the channel key: a secret, never logged.
struct PCreateChannelAndGetAddrs_v5 : vocs_packet<PCreateChannelAndGetAddrs_v5, 42> {
  uint64_t ts = 0;  // wall-clock ms when built
  std::string key;
  std::string channel_name;
  std::string info;
  std::map<uint32_t, std::string> detail;
  uint32_t uid = 0;
  template <typename S, typename F>
  static auto fields(S& s, F&& f) {
    return f(s.ts, s.key, s.channel_name, s.info, s.detail, s.uid);
  }
};

struct PCreateChannelAndGetAddrs_Res_v5 : vocs_packet<PCreateChannelAndGetAddrs_Res_v5, 43> {
  uint32_t code = 0;
  uint32_t cid = 0;
  uint32_t uid = 0;
  uint64_t server_ts = 0;
  std::string reserved;
  std::vector<vos_address_info_v2> vos;
  std::map<uint32_t, std::string> detail;
  template <typename S, typename F>
  static auto fields(S& s, F&& f) {
    return f(s.code, s.cid, s.uid, s.server_ts, s.reserved, s.vos, s.detail);
  }
};
using PCreateChannelAndGetAddrs_Res = PCreateChannelAndGetAddrs_Res_v5;

// The in-memory VOS record every lookup result becomes.
struct vos_address_info {
  uint16_t reserved = 0;
  std::string ip;  // IPv4 dotted or IPv6 text; empty for an all-zero address
  uint16_t port = 0;
  std::string ticket;  // empty for VOS of the find-VOS exchange
  bool operator==(const vos_address_info& o) const {
    return reserved == o.reserved && ip == o.ip && port == o.port && ticket == o.ticket;
  }
};
using vos_address_list = std::vector<vos_address_info>;

// The record of a create-channel answer item. False for a raw address that is neither 4 nor 16
// bytes long: such an item is skipped.
bool toVosAddress(const vos_address_info_v2& in, vos_address_info& out);
// All items of a create-channel answer in order, the unusable ones left out.
vos_address_list toVosAddressList(const std::vector<vos_address_info_v2>& items);

// ---- Login ticket ----------------------------------------------------------------------------
// A ticket is the Base64 text of a packed login_vos_signed_ticket: just two strings, without a
// length word, server type or uri. The join_info string holds a join-info record packed like a
// frame minus its length word: u16 server type (1), u16 uri (the version), body.

struct login_vos_signed_ticket {
  std::string join_info;
  std::string signature;  // empty in tickets the client makes itself
};
inline commons::packer& operator<<(commons::packer& p, const login_vos_signed_ticket& t) {
  return p << t.join_info << t.signature;
}
inline commons::unpacker& operator>>(commons::unpacker& u, login_vos_signed_ticket& t) {
  return u >> t.join_info >> t.signature;
}

// The version the servers put into tickets.
struct vocs_join_info5 : wire_packet<vocs_join_info5, kJoinInfoServerType, 5> {
  uint32_t join_info_id = 0;
  uint32_t reserved1 = 0;
  std::vector<uint32_t> reserved2;
  uint32_t reserved3 = 0;
  uint32_t reserved4 = 0;
  std::string reserved5;
  template <typename S, typename F>
  static auto fields(S& s, F&& f) {
    return f(s.join_info_id, s.reserved1, s.reserved2, s.reserved3, s.reserved4, s.reserved5);
  }
};

// The version the client writes into the tickets it makes for configured VOS.
struct vocs_join_info7 : wire_packet<vocs_join_info7, kJoinInfoServerType, 7> {
  uint32_t join_info_id = 0;
  uint32_t reserved1 = 0;
  uint32_t reserved2 = 0;
  uint32_t reserved3 = 0;
  std::string channel_name;
  template <typename S, typename F>
  static auto fields(S& s, F&& f) {
    return f(s.join_info_id, s.reserved1, s.reserved2, s.reserved3, s.channel_name);
  }
};

// A ticket for a configured VOS: a vocs_join_info7 of the id and the channel name, no signature.
std::string makeLoginTicket(uint32_t joinInfoId, const std::string& channelName);

// The join_info_id of a received ticket. True with the id of a version-5 record; false with
// joinInfoId 0 when the text is not Base64, the two strings do not fit the decoded bytes, the
// record is shorter than its header or its body, or the record is of another version.
bool readJoinInfoId(const std::string& ticket, uint32_t& joinInfoId);

}  // namespace protocol
}  // namespace rtc
}  // namespace tavro
