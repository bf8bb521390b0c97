// Packets of the peer-to-peer path: the ICE service (server type 200), the peer service (201)
// exchanged directly between two clients, and the direct audio packet. The other media packets
// that travel on the peer socket are the media server's (vos_protocol.h).
//
// ICE service (200):                       Peer service (201):
//    5 p_quit_ice         6 p_quit_ice_reply  16 p_ping_peer2   17 p_pong_peer2
//   12 p_ping_ice2       13 p_pong_ice2
//   18 p_join_ice3       19 p_join_ice3_reply Media service (1):
//   20 p_stun_request3   21 p_start_stun3      25 PAudioData_p2p
//   22 p_peer_change_addr
//
// Every body is read through the commons unpacker, whose container counts are checked against the
// bytes left (pop_count): a short or damaged datagram fails the read and bind_handler drops it
// before a handler runs.
#pragma once

#include <cstddef>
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

enum : uint16_t { kIceServiceType = 200, kPeerServiceType = 201, kP2PMediaServiceType = 1 };

// A client's identity on the ICE servers.
struct peer_id {
  std::string id;  // "peer-%llu"
  uint32_t uid = 0;
  bool operator==(const peer_id& o) const { return id == o.id && uid == o.uid; }
  bool operator!=(const peer_id& o) const { return !(*this == o); }
};

inline commons::packer& operator<<(commons::packer& p, const peer_id& v) { return p << v.id << v.uid; }
inline commons::unpacker& operator>>(commons::unpacker& u, peer_id& v) { return u >> v.id >> v.uid; }

}  // namespace protocol
}  // namespace rtc

// Declared before any packet that holds a peer list, so the count check uses it.
namespace commons {
template <>
struct wire_min_size<rtc::protocol::peer_id> {
  static constexpr size_t value = 6;  // empty id + uid
};
}  // namespace commons

namespace rtc {
namespace protocol {

// A remote client and where it may be reached; the base of the controller's peer record.
struct peer_info {
  std::string id;
  uint32_t uid = 0;
  std::vector<commons::address_info_v2> addresses;
};

// Option keys of p_start_stun3, values as decimal text.
using option_map = std::map<uint32_t, std::string>;
enum : uint32_t { kOptionPathMode = 1, kOptionP2POff = 2 };

template <typename Derived, uint16_t Uri>
using ice_packet = wire_packet<Derived, kIceServiceType, Uri>;
template <typename Derived, uint16_t Uri>
using peer_packet = wire_packet<Derived, kPeerServiceType, Uri>;

// ---- ICE service ------------------------------------------------------------------------------

// Client to ICE server: register under the resource.
struct p_join_ice3 : ice_packet<p_join_ice3, 18> {
  std::string app_id;
  std::string resource;
  std::string peer_id;
  uint32_t uid = 0;
  std::vector<commons::address_info_v2> addresses;
  option_map options;  // sent empty
  template <typename S, typename F>
  static auto fields(S& s, F&& f) {
    return f(s.app_id, s.resource, s.peer_id, s.uid, s.addresses, s.options);
  }
};

// ICE server to client: the join's answer, with the client's address as seen and the registrants.
struct p_join_ice3_reply : ice_packet<p_join_ice3_reply, 19> {
  uint32_t code = 0;  // 0 = joined
  std::string resource;
  std::string peer_id;
  uint32_t uid = 0;
  std::string public_ip;
  std::vector<uint16_t> public_ports;
  std::vector<protocol::peer_id> peers;
  option_map options;
  template <typename S, typename F>
  static auto fields(S& s, F&& f) {
    return f(s.code, s.resource, s.peer_id, s.uid, s.public_ip, s.public_ports, s.peers, s.options);
  }
};

struct p_ping_ice2 : ice_packet<p_ping_ice2, 12> {
  std::string resource;
  std::string peer_id;
  uint32_t uid = 0;
  uint16_t seq = 0;
  template <typename S, typename F>
  static auto fields(S& s, F&& f) {
    return f(s.resource, s.peer_id, s.uid, s.seq);
  }
};

struct p_pong_ice2 : ice_packet<p_pong_ice2, 13> {
  std::string resource;
  std::string peer_id;
  uint32_t uid = 0;
  uint16_t seq = 0;
  std::vector<protocol::peer_id> peers;
  template <typename S, typename F>
  static auto fields(S& s, F&& f) {
    return f(s.resource, s.peer_id, s.uid, s.seq, s.peers);
  }
};

// resource, peer id and uid: the quit, its reply and the server's request to re-open.
template <typename Derived, uint16_t Uri>
struct ice_identity_packet : ice_packet<Derived, Uri> {
  std::string resource;
  std::string peer_id;
  uint32_t uid = 0;
  template <typename S, typename F>
  static auto fields(S& s, F&& f) {
    return f(s.resource, s.peer_id, s.uid);
  }
};
struct p_quit_ice : ice_identity_packet<p_quit_ice, 5> {};
struct p_quit_ice_reply : ice_identity_packet<p_quit_ice_reply, 6> {};
struct p_peer_change_addr : ice_identity_packet<p_peer_change_addr, 22> {};

// Client to ICE server: broker a direct connection to another registrant.
struct p_stun_request3 : ice_packet<p_stun_request3, 20> {
  std::string resource;
  std::string from_peer_id;
  std::string to_peer_id;
  uint32_t from_uid = 0;
  uint32_t to_uid = 0;
  option_map options;  // sent empty
  template <typename S, typename F>
  static auto fields(S& s, F&& f) {
    return f(s.resource, s.from_peer_id, s.to_peer_id, s.from_uid, s.to_uid, s.options);
  }
};

// ICE server to both clients of a brokered attempt: where the other one may be reached.
struct p_start_stun3 : ice_packet<p_start_stun3, 21> {
  std::string resource;
  std::string peer_id;  // the receiver's
  std::string stun_id;
  std::string remote_peer_id;
  std::vector<commons::address_info_v2> remote_addresses;
  uint32_t uid = 0;  // the receiver's
  uint32_t remote_uid = 0;
  uint32_t rtt = 0;  // delay limit, ms
  option_map options;
  template <typename S, typename F>
  static auto fields(S& s, F&& f) {
    return f(s.resource, s.peer_id, s.stun_id, s.remote_peer_id, s.remote_addresses, s.uid, s.remote_uid, s.rtt,
             s.options);
  }
};

// ---- Peer service -----------------------------------------------------------------------------

// Ping and pong between two clients; a pong copies the ping's ts so the pinger measures the delay.
template <typename Derived, uint16_t Uri>
struct peer_ping_packet : peer_packet<Derived, Uri> {
  std::string resource;
  std::string from_peer_id;
  std::string to_peer_id;
  uint32_t from_uid = 0;
  uint32_t to_uid = 0;
  uint64_t ts = 0;  // the pinger's monotonic ms
  template <typename S, typename F>
  static auto fields(S& s, F&& f) {
    return f(s.resource, s.from_peer_id, s.to_peer_id, s.from_uid, s.to_uid, s.ts);
  }
};
struct p_ping_peer2 : peer_ping_packet<p_ping_peer2, 16> {};
struct p_pong_peer2 : peer_ping_packet<p_pong_peer2, 17> {};

// ---- Direct audio -----------------------------------------------------------------------------

// The media server's audio layout with a flags byte between codec and media_ts. Only received.
struct PAudioData_p2p : wire_packet<PAudioData_p2p, kP2PMediaServiceType, 25> {
  enum : uint8_t { kFlagMedia = 0x01 };  // set: encoded sound, clear: silence
  uint32_t cid = 0;
  uint32_t uid = 0;
  uint16_t seq = 0;
  uint16_t send_ts = 0;
  uint16_t size = 0;  // not read
  uint8_t codec = 0;
  uint8_t flags = 0;
  uint32_t media_ts = 0;
  std::string payload;
  template <typename S, typename F>
  static auto fields(S& s, F&& f) {
    return f(s.cid, s.uid, s.seq, s.send_ts, s.size, s.codec, s.flags, s.media_ts, s.payload);
  }
};

// "iceK" and the port of a channel's ICE servers.
std::string iceListKey(uint32_t channelId);
uint16_t icePort(uint32_t channelId);

// The value's pieces, each one server address (an empty piece stays, unset); a trailing ","
// adds none.
std::vector<std::string> splitIceList(const std::string& value);

// The text with every character from index 4 up to the first "-" replaced by "*".
std::string maskForLog(const std::string& text);

// An option's unsigned decimal value; false for a missing, empty or non-numeric one.
bool readOption(const option_map& options, uint32_t key, uint32_t& out);

}  // namespace protocol
}  // namespace rtc
}  // namespace tavro
