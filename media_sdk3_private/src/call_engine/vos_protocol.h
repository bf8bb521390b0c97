// Packets of a media-server (VOS) link: service 1 in both directions, one UDP datagram each.
//
// Frame: u16 total length | u16 service (1) | u16 uri | body, little-endian. Inside a body an
// i32 travels as its u32 bit pattern; a string is a u16 count and the bytes; a vector a u16
// count and the items; a map a u16 count and key, value pairs in ascending key order; a set of
// u16 a count and the values ascending. Decoding a map or set keeps the first of two equal keys.
// Most bodies start with cid (the call's channel id) and uid (the sender).
//
// Uri catalogue (a link decodes a datagram of uri 125 as PVideoSpeakerReport only):
//    3 PQuitVos                 20 PPing2_v2               21 PSpeakerReport
//   22 PListenerAudioReport_v2  25 PAudioData_v2           26 PAudioRexferReq_v2
//   27 PAudioRexferRes_v2       29 PTestCommand            31 PBroadcastPacket
//   34 PUserReport              35 PAudioReport_v4         70 PListenerVideoReport
//   71 PLoginVos_v7             72 PLoginVosRes_v3         82 PVideoBitrateReq
//   83 PVideoBitrateRes         86 PVideoDownlinkStat      87 PVideoDataHigh
//   91 PVideoDataLow            95 PStreamSubscriptionRes  97 PBroadcastPacket3
//  100 PVideoSwitchStreamReq   101 PVideoDataMedium       102 PPresenterReport
//  103 PVideoData3             106 PUserNotificationRes   107 PVideoRexferReq4
//  108 PVideoRexferRes4        109 PVideoStreamSwitchReq  110 PVideoStreamSwitchRes
//  115 PTavroRTCPToClient      116 PTavroRTCPToVos        119 PStreamMessage
//  120 PStreamMessageNak       121 PStreamMessageRexferred 122 PStreamMessageSync
//  123 PClientRoleChangeReq    124 PClientRoleChangeRes   125 PVideoSpeakerReport
//  125 PVideoBilling_v3 (sent inside PUserReport: see decodeUserReport)
//  126 PPing1_v5               127 PPong1_v5              128 PSynchronizeStatus
//  129 PAudioRexferReq_v3      130 PAudioRexferRes_v3     133 PUsersStreamInfoReq
//  134 PUsersStreamInfoRes     135 PStreamMessageUnreliable
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "call_engine/rtc_packet.h"
#include "call_engine/wire_packet.h"
#include "common/ip.h"
#include "common/packer.h"
#include "common/simple_receive_stat_data.h"

namespace tavro {
namespace rtc {
namespace protocol {

enum : uint16_t { kVosServiceType = 1 };

template <typename Derived, uint16_t Uri>
using vos_packet = wire_packet<Derived, kVosServiceType, Uri>;

// ---- Session ---------------------------------------------------------------------------------

// Client to VOS: the login request.
struct PLoginVos_v7 : vos_packet<PLoginVos_v7, 71> {
  enum : uint32_t { kProtocolVersion = 9 };
  uint32_t cid = 0;
  uint32_t uid = 0;
  uint32_t proto = 0;
  uint64_t ts = 0;  // wall-clock ms when built
  std::map<uint32_t, std::string> detail;
  std::string ticket;  // the signed login ticket of the lookup, unchanged
  template <typename S, typename F>
  static auto fields(S& s, F&& f) {
    return f(s.cid, s.uid, s.proto, s.ts, s.detail, s.ticket);
  }
};

// VOS to client: the login answer. No cid/uid head.
struct PLoginVosRes_v3 : vos_packet<PLoginVosRes_v3, 72> {
  uint32_t result = 0;  // 0: logged in
  uint32_t reserved1 = 0;
  uint32_t reserved2 = 0;
  uint64_t server_ts = 0;
  std::map<uint32_t, std::string> detail;  // key 1: the client's public address
  template <typename S, typename F>
  static auto fields(S& s, F&& f) {
    return f(s.result, s.reserved1, s.reserved2, s.server_ts, s.detail);
  }
};

// Client to VOS: the keep-alive ping.
struct PPing1_v5 : vos_packet<PPing1_v5, 126> {
  uint32_t cid = 0;
  uint32_t uid = 0;
  uint16_t seq = 0;
  uint32_t sync = 0;  // version of the local subscription data set
  uint32_t audio_tx = 0;
  uint32_t video_tx = 0;
  uint64_t ts = 0;  // monotonic ms when sent
  template <typename S, typename F>
  static auto fields(S& s, F&& f) {
    return f(s.cid, s.uid, s.seq, s.sync, s.audio_tx, s.video_tx, s.ts);
  }
};

// Client to VOS: the answering ping, sent on every pong.
struct PPing2_v2 : vos_packet<PPing2_v2, 20> {
  uint32_t cid = 0;
  uint32_t uid = 0;
  uint16_t seq = 0;
  uint64_t ts = 0;  // the pong's server_ts, echoed
  template <typename S, typename F>
  static auto fields(S& s, F&& f) {
    return f(s.cid, s.uid, s.seq, s.ts);
  }
};

// VOS to client: the answer to PPing1_v5. The six counters are cumulative.
struct PPong1_v5 : vos_packet<PPong1_v5, 127> {
  uint32_t cid = 0;
  uint32_t uid = 0;
  uint16_t seq = 0;
  uint32_t sync = 0;
  uint32_t audio_client_tx = 0;
  uint32_t audio_vos_rx = 0;
  uint32_t audio_vos_tx = 0;
  uint32_t video_client_tx = 0;
  uint32_t video_vos_rx = 0;
  uint32_t video_vos_tx = 0;
  uint64_t ping_ts = 0;
  uint64_t server_ts = 0;
  std::map<uint32_t, uint16_t> peer_delays;
  template <typename S, typename F>
  static auto fields(S& s, F&& f) {
    return f(s.cid, s.uid, s.seq, s.sync, s.audio_client_tx, s.audio_vos_rx, s.audio_vos_tx,
             s.video_client_tx, s.video_vos_rx, s.video_vos_tx, s.ping_ts, s.server_ts,
             s.peer_delays);
  }
};

// Client to VOS: leaving (sent twice back to back).
struct PQuitVos : vos_packet<PQuitVos, 3> {
  uint32_t cid = 0;
  uint32_t uid = 0;
  template <typename S, typename F>
  static auto fields(S& s, F&& f) {
    return f(s.cid, s.uid);
  }
};

// Client to VOS: asks for the users with streams.
struct PUsersStreamInfoReq : vos_packet<PUsersStreamInfoReq, 133> {
  uint32_t cid = 0;
  uint32_t uid = 0;
  template <typename S, typename F>
  static auto fields(S& s, F&& f) {
    return f(s.cid, s.uid);
  }
};

// One user with a stream (a record, 16 bytes on the wire).
struct PUserStreamInfo {
  uint32_t uid = 0;
  uint32_t type = 0;
  uint64_t ts = 0;  // VOS clock, ms
  bool operator==(const PUserStreamInfo& o) const {
    return uid == o.uid && type == o.type && ts == o.ts;
  }
};
inline commons::packer& operator<<(commons::packer& p, const PUserStreamInfo& i) {
  return p << i.uid << i.type << i.ts;
}
inline commons::unpacker& operator>>(commons::unpacker& u, PUserStreamInfo& i) {
  return u >> i.uid >> i.type >> i.ts;
}

}  // namespace protocol
}  // namespace rtc

namespace commons {
template <>
struct wire_min_size<rtc::protocol::PUserStreamInfo> {
  static constexpr size_t value = 16;
};
}  // namespace commons

namespace rtc {
namespace protocol {

// VOS to client: the users with streams. The body is the vector alone.
struct PUsersStreamInfoRes : vos_packet<PUsersStreamInfoRes, 134> {
  std::vector<PUserStreamInfo> users;
  template <typename S, typename F>
  static auto fields(S& s, F&& f) {
    return f(s.users);
  }
};

// Client to VOS: the subscription data set.
struct PSynchronizeStatus : vos_packet<PSynchronizeStatus, 128> {
  uint32_t cid = 0;
  uint32_t uid = 0;
  uint32_t sync = 0;
  std::string dataset;
  template <typename S, typename F>
  static auto fields(S& s, F&& f) {
    return f(s.cid, s.uid, s.sync, s.dataset);
  }
};

// Client to VOS: asks for a role change.
struct PClientRoleChangeReq : vos_packet<PClientRoleChangeReq, 123> {
  uint32_t cid = 0;
  uint32_t uid = 0;
  uint64_t ts = 0;  // wall-clock ms
  uint16_t seq = 0;
  uint16_t role = 0;
  std::string role_text;
  template <typename S, typename F>
  static auto fields(S& s, F&& f) {
    return f(s.cid, s.uid, s.ts, s.seq, s.role, s.role_text);
  }
};

// VOS to client: the role change answer.
struct PClientRoleChangeRes : vos_packet<PClientRoleChangeRes, 124> {
  uint32_t cid = 0;
  uint32_t uid = 0;
  uint16_t seq = 0;
  uint16_t role = 0;
  uint32_t result = 0;
  template <typename S, typename F>
  static auto fields(S& s, F&& f) {
    return f(s.cid, s.uid, s.seq, s.role, s.result);
  }
};

// VOS to client: a notification that ends the session on this VOS. No cid/uid head.
struct PUserNotificationRes : vos_packet<PUserNotificationRes, 106> {
  uint32_t code = 0;
  std::map<uint32_t, std::string> detail;
  template <typename S, typename F>
  static auto fields(S& s, F&& f) {
    return f(s.code, s.detail);
  }
};

// VOS to client: a JSON parameter text.
struct PTestCommand : vos_packet<PTestCommand, 29> {
  uint32_t cid = 0;
  uint32_t uid = 0;
  std::string parameters;
  template <typename S, typename F>
  static auto fields(S& s, F&& f) {
    return f(s.cid, s.uid, s.parameters);
  }
};

// ---- Audio and video media, retransmission ---------------------------------------------------

// Audio data, and its retransmission in the older form: one body layout.
template <typename Derived, uint16_t Uri>
struct audio_data_packet : vos_packet<Derived, Uri> {
  // The size word counts the codec byte, the media time stamp and the payload's count word too.
  enum : uint16_t { kSizeOverhead = 7 };
  uint32_t cid = 0;
  uint32_t uid = 0;
  uint16_t seq = 0;
  uint16_t send_ts = 0;
  uint16_t size = 0;  // payload bytes + 7
  uint8_t codec = 0;
  uint32_t media_ts = 0;
  std::string payload;
  template <typename S, typename F>
  static auto fields(S& s, F&& f) {
    return f(s.cid, s.uid, s.seq, s.send_ts, s.size, s.codec, s.media_ts, s.payload);
  }
};

// Both directions: one audio packet (also the audio sub-packet of a broadcast).
struct PAudioData_v2 : audio_data_packet<PAudioData_v2, 25> {};

// Both directions: one retransmitted audio packet, the audio data body.
struct PAudioRexferRes_v2 : audio_data_packet<PAudioRexferRes_v2, 27> {};

// Both directions: one video packet.
struct PVideoData3 : vos_packet<PVideoData3, 103> {
  uint32_t cid = 0;
  uint32_t uid = 0;
  uint16_t seq = 0;  // per stream type
  uint16_t send_ts = 0;
  uint32_t frame_word = 0;  // 24 bits used
  uint8_t media_b0 = 0;     // desc1
  uint8_t media_b1 = 0;     // desc2
  uint8_t kind = 0;         // high nibble frame type, low nibble stream type
  uint8_t media_b2 = 0;     // codec
  uint8_t media_b3 = 0;     // desc4
  uint8_t media_b4 = 0;     // desc5
  uint16_t reserved16 = 0;
  uint32_t reserved32 = 0;
  std::string payload;
  template <typename S, typename F>
  static auto fields(S& s, F&& f) {
    return f(s.cid, s.uid, s.seq, s.send_ts, s.frame_word, s.media_b0, s.media_b1, s.kind,
             s.media_b2, s.media_b3, s.media_b4, s.reserved16, s.reserved32, s.payload);
  }
};

// VOS to client: the older video packets, one class per stream, one layout.
template <typename Derived, uint16_t Uri>
struct video_data_old_packet : vos_packet<Derived, Uri> {
  enum : uint8_t {
    kFlagBit7 = 0x80,  // wins over bit 4: frame type 0
    kFlagBit4 = 0x10,  // frame type 2 unless bit 7 is set
    kFlagBit3 = 0x08,  // codec 1, else 3
  };
  uint32_t cid = 0;
  uint32_t uid = 0;
  uint16_t seq = 0;
  uint16_t send_ts = 0;
  std::string payload;
  uint32_t frame_word = 0;
  uint8_t flags = 0;
  template <typename S, typename F>
  static auto fields(S& s, F&& f) {
    return f(s.cid, s.uid, s.seq, s.send_ts, s.payload, s.frame_word, s.flags);
  }
};

struct PVideoDataHigh : video_data_old_packet<PVideoDataHigh, 87> {
  enum : uint8_t { kStreamType = 0 };
};
struct PVideoDataLow : video_data_old_packet<PVideoDataLow, 91> {
  enum : uint8_t { kStreamType = 1 };
};
struct PVideoDataMedium : video_data_old_packet<PVideoDataMedium, 101> {
  enum : uint8_t { kStreamType = 2 };
};

// Both directions: asks for audio packets again.
struct PAudioRexferReq_v2 : vos_packet<PAudioRexferReq_v2, 26> {
  uint32_t cid = 0;
  uint32_t uid = 0;
  uint32_t peer = 0;
  std::set<uint16_t> seqs;
  template <typename S, typename F>
  static auto fields(S& s, F&& f) {
    return f(s.cid, s.uid, s.peer, s.seqs);
  }
};

// Client to VOS: the newer audio retransmission request.
struct PAudioRexferReq_v3 : vos_packet<PAudioRexferReq_v3, 129> {
  enum : size_t { kMaxSeqs = 64 };  // per request from the client
  uint32_t cid = 0;
  uint32_t uid = 0;
  uint32_t peer = 0;
  std::set<uint16_t> seqs;
  uint32_t req_ts = 0;
  template <typename S, typename F>
  static auto fields(S& s, F&& f) {
    return f(s.cid, s.uid, s.peer, s.seqs, s.req_ts);
  }
};

// VOS to client: a batch of retransmitted audio, no cid/uid head. Each item is the request's
// req_ts and one complete PAudioData_v2 frame (its length word included).
struct PAudioRexferRes_v3 : commons::packet {
  enum : uint16_t { SERVER_TYPE = kVosServiceType, URI = 130 };
  PAudioRexferRes_v3() : commons::packet(SERVER_TYPE, URI) {}
  void marshall(commons::packer& p) const override;
  void unmarshall(commons::unpacker& u) override;

  std::vector<std::pair<uint32_t, std::string>> items;
};

// Both directions: asks for video packets again.
struct PVideoRexferReq4 : vos_packet<PVideoRexferReq4, 107> {
  enum : size_t { kMaxSeqs = 64 };  // per request from the client
  uint32_t cid = 0;
  uint32_t uid = 0;
  uint32_t peer = 0;
  std::set<uint16_t> seqs;
  uint32_t req_ts = 0;
  uint8_t stream = 0;
  template <typename S, typename F>
  static auto fields(S& s, F&& f) {
    return f(s.cid, s.uid, s.peer, s.seqs, s.req_ts, s.stream);
  }
};

// Both directions: one retransmitted video packet.
struct PVideoRexferRes4 : vos_packet<PVideoRexferRes4, 108> {
  uint32_t cid = 0;
  uint32_t uid = 0;
  uint16_t seq = 0;
  uint16_t send_ts = 0;
  uint32_t req_ts = 0;
  uint32_t frame_word = 0;
  uint8_t media_b0 = 0;
  uint8_t media_b1 = 0;
  uint8_t kind = 0;
  uint8_t media_b2 = 0;
  uint8_t media_b3 = 0;
  uint8_t media_b4 = 0;
  uint16_t reserved16 = 0;
  uint32_t reserved32 = 0;
  std::string payload;
  template <typename S, typename F>
  static auto fields(S& s, F&& f) {
    return f(s.cid, s.uid, s.seq, s.send_ts, s.req_ts, s.frame_word, s.media_b0, s.media_b1, s.kind,
             s.media_b2, s.media_b3, s.media_b4, s.reserved16, s.reserved32, s.payload);
  }
};

// ---- Data streams, broadcasts, RTCP, video control -------------------------------------------

// One data-stream message; reliable streams (id bit 15) travel as uri 119, the others as 135.
template <typename Derived, uint16_t Uri>
struct stream_message_packet : vos_packet<Derived, Uri> {
  uint32_t cid = 0;
  uint32_t uid = 0;
  uint16_t stream = 0;
  uint32_t seq = 0;
  uint32_t send_ts = 0;
  std::string payload;
  template <typename S, typename F>
  static auto fields(S& s, F&& f) {
    return f(s.cid, s.uid, s.stream, s.seq, s.send_ts, s.payload);
  }
};
struct PStreamMessage : stream_message_packet<PStreamMessage, 119> {};
struct PStreamMessageUnreliable : stream_message_packet<PStreamMessageUnreliable, 135> {};

// The uri a message of this stream id travels as.
inline uint16_t streamMessageUri(uint16_t streamId) {
  if (streamId & 0x8000u) return PStreamMessage::URI;
  return PStreamMessageUnreliable::URI;
}

// Both directions: a message sent again in answer to a NAK.
struct PStreamMessageRexferred : vos_packet<PStreamMessageRexferred, 121> {
  uint32_t cid = 0;
  uint32_t uid = 0;
  uint16_t stream = 0;
  uint32_t seq = 0;
  uint32_t send_ts = 0;
  std::string payload;
  uint32_t nak_ts = 0;
  template <typename S, typename F>
  static auto fields(S& s, F&& f) {
    return f(s.cid, s.uid, s.stream, s.seq, s.send_ts, s.payload, s.nak_ts);
  }
};

// Both directions: the sender's progress on a reliable stream.
struct PStreamMessageSync : vos_packet<PStreamMessageSync, 122> {
  uint32_t cid = 0;
  uint32_t uid = 0;
  uint16_t stream = 0;
  uint32_t seq = 0;
  uint32_t send_ts = 0;
  uint32_t last_seq = 0;
  template <typename S, typename F>
  static auto fields(S& s, F&& f) {
    return f(s.cid, s.uid, s.stream, s.seq, s.send_ts, s.last_seq);
  }
};

// Both directions: asks for missing data-stream messages.
struct PStreamMessageNak : vos_packet<PStreamMessageNak, 120> {
  uint32_t cid = 0;
  uint32_t uid = 0;
  uint32_t peer = 0;
  uint16_t stream = 0;
  std::vector<uint32_t> seqs;
  uint32_t nak_ts = 0;
  template <typename S, typename F>
  static auto fields(S& s, F&& f) {
    return f(s.cid, s.uid, s.peer, s.stream, s.seqs, s.nak_ts);
  }
};

// Both directions: the envelope of one broadcast message.
struct PBroadcastPacket3 : vos_packet<PBroadcastPacket3, 97> {
  uint32_t cid = 0;
  uint32_t uid = 0;
  uint16_t seq = 0;
  uint16_t send_ts = 0;
  std::string payload;
  template <typename S, typename F>
  static auto fields(S& s, F&& f) {
    return f(s.cid, s.uid, s.seq, s.send_ts, s.payload);
  }
};

// cid, uid and an opaque payload: the older broadcast envelope and the two RTCP carriers.
template <typename Derived, uint16_t Uri>
struct payload_packet : vos_packet<Derived, Uri> {
  uint32_t cid = 0;
  uint32_t uid = 0;
  std::string payload;
  template <typename S, typename F>
  static auto fields(S& s, F&& f) {
    return f(s.cid, s.uid, s.payload);
  }
};
struct PBroadcastPacket : payload_packet<PBroadcastPacket, 31> {};
struct PTavroRTCPToClient : payload_packet<PTavroRTCPToClient, 115> {};
struct PTavroRTCPToVos : payload_packet<PTavroRTCPToVos, 116> {};

// cid, uid and two u32 words.
template <typename Derived, uint16_t Uri>
struct two_word_packet : vos_packet<Derived, Uri> {
  uint32_t cid = 0;
  uint32_t uid = 0;
  uint32_t value1 = 0;
  uint32_t value2 = 0;
  template <typename S, typename F>
  static auto fields(S& s, F&& f) {
    return f(s.cid, s.uid, s.value1, s.value2);
  }
};

// Client to VOS: asks to receive a given stream of a user.
struct PVideoBitrateReq : vos_packet<PVideoBitrateReq, 82> {
  uint32_t cid = 0;
  uint32_t uid = 0;
  uint32_t user = 0;
  uint32_t stream = 0;
  template <typename S, typename F>
  static auto fields(S& s, F&& f) {
    return f(s.cid, s.uid, s.user, s.stream);
  }
};

// VOS to client: decoded and not acted on.
struct PVideoBitrateRes : two_word_packet<PVideoBitrateRes, 83> {};
struct PStreamSubscriptionRes : two_word_packet<PStreamSubscriptionRes, 95> {};

// VOS to client: another user asks the client (when target is its uid) for a stream.
struct PVideoSwitchStreamReq : vos_packet<PVideoSwitchStreamReq, 100> {
  uint32_t cid = 0;
  uint32_t uid = 0;
  uint32_t target = 0;
  uint32_t stream = 0;
  template <typename S, typename F>
  static auto fields(S& s, F&& f) {
    return f(s.cid, s.uid, s.target, s.stream);
  }
};

// Client to VOS: switch the live video stream received from a user.
struct PVideoStreamSwitchReq : vos_packet<PVideoStreamSwitchReq, 109> {
  uint32_t cid = 0;
  uint32_t uid = 0;
  uint32_t user = 0;
  uint16_t request_id = 0;
  uint8_t stream = 0;
  template <typename S, typename F>
  static auto fields(S& s, F&& f) {
    return f(s.cid, s.uid, s.user, s.request_id, s.stream);
  }
};

// VOS to client: the switch answer.
struct PVideoStreamSwitchRes : vos_packet<PVideoStreamSwitchRes, 110> {
  uint32_t cid = 0;
  uint32_t uid = 0;
  uint32_t reserved = 0;
  uint16_t request_id = 0;
  uint32_t code = 0;
  uint8_t stream = 0;
  template <typename S, typename F>
  static auto fields(S& s, F&& f) {
    return f(s.cid, s.uid, s.reserved, s.request_id, s.code, s.stream);
  }
};

// ---- Quality reports -------------------------------------------------------------------------

// VOS to client: the VOS's receive statistics of the client's audio (21) or video (125).
template <typename Derived, uint16_t Uri>
struct speaker_report_packet : vos_packet<Derived, Uri> {
  uint32_t cid = 0;
  uint32_t uid = 0;
  simple_receive_stat_data stat;
  template <typename S, typename F>
  static auto fields(S& s, F&& f) {
    return f(s.cid, s.uid, s.stat);
  }
};
struct PSpeakerReport : speaker_report_packet<PSpeakerReport, 21> {};
struct PVideoSpeakerReport : speaker_report_packet<PVideoSpeakerReport, 125> {};

// One statistics entry of a PPresenterReport (a record, 17 bytes on the wire).
struct video_stat {
  static constexpr size_t kWireSize = 17;
  uint16_t words[6] = {};  // not read by the client
  uint8_t lost = 0;        // percent
  uint16_t rate_up = 0;    // in the unit of the target bitrate
  uint16_t rate_down = 0;
  bool operator==(const video_stat& o) const;
};
commons::packer& operator<<(commons::packer& p, const video_stat& v);
commons::unpacker& operator>>(commons::unpacker& u, video_stat& v);

// One VOS link in a listener report (6 bytes): the address and port bytes in the order of the
// socket address (network order), read as little-endian words.
struct link_address_item {
  static constexpr size_t kWireSize = 6;
  uint32_t ip = 0;
  uint16_t port = 0;
  // IPv4: address and port. IPv6: the port, and in place of the address the four bytes that
  // stand there in the socket address (the flow information). Other families: all zero.
  static link_address_item of(const commons::ip::sockaddr_t& addr);
  bool operator==(const link_address_item& o) const { return ip == o.ip && port == o.port; }
};
inline commons::packer& operator<<(commons::packer& p, const link_address_item& a) {
  return p << a.ip << a.port;
}
inline commons::unpacker& operator>>(commons::unpacker& u, link_address_item& a) {
  return u >> a.ip >> a.port;
}

}  // namespace protocol
}  // namespace rtc

namespace commons {
template <>
struct wire_min_size<rtc::protocol::video_stat> {
  static constexpr size_t value = rtc::protocol::video_stat::kWireSize;
};
template <>
struct wire_min_size<rtc::protocol::link_address_item> {
  static constexpr size_t value = rtc::protocol::link_address_item::kWireSize;
};
}  // namespace commons

namespace rtc {
namespace protocol {

// VOS to client: the VOS's statistics of the client's video uplink; the last entry counts.
struct PPresenterReport : vos_packet<PPresenterReport, 102> {
  uint32_t cid = 0;
  uint32_t uid = 0;
  uint8_t reserved = 0;
  std::vector<video_stat> stats;
  template <typename S, typename F>
  static auto fields(S& s, F&& f) {
    return f(s.cid, s.uid, s.reserved, s.stats);
  }
};

// Client to VOS: a wrapper whose report string is one complete frame of another packet.
struct PUserReport : vos_packet<PUserReport, 34> {
  uint32_t cid = 0;
  uint32_t uid = 0;
  std::string report;
  template <typename S, typename F>
  static auto fields(S& s, F&& f) {
    return f(s.cid, s.uid, s.report);
  }
  // Packs the wrapped packet with a fresh packer and keeps the frame. False (report empty)
  // when the wrapper's own frame could not carry it within 65,535 bytes.
  bool setReport(const commons::packet& wrapped);
};

// Client to VOS, inside PUserReport: the client's receive statistics of one remote user's audio
// (22) or video (70), with one address item per VOS link of the call, in link order.
template <typename Derived, uint16_t Uri>
struct listener_report_packet : vos_packet<Derived, Uri> {
  uint32_t cid = 0;
  uint32_t uid = 0;
  uint32_t peer = 0;
  std::vector<link_address_item> links;
  simple_receive_stat_data stat;
  template <typename S, typename F>
  static auto fields(S& s, F&& f) {
    return f(s.cid, s.uid, s.peer, s.links, s.stat);
  }
};
struct PListenerAudioReport_v2 : listener_report_packet<PListenerAudioReport_v2, 22> {};
struct PListenerVideoReport : listener_report_packet<PListenerVideoReport, 70> {};

// Client to VOS, on every link: one remote user's video downlink.
struct PVideoDownlinkStat : vos_packet<PVideoDownlinkStat, 86> {
  uint32_t cid = 0;
  uint32_t uid = 0;
  uint32_t peer = 0;
  uint8_t stat = 0;  // a value of the call's video statistics record
  uint32_t rx_bytes = 0;
  uint64_t reserved = 0;
  template <typename S, typename F>
  static auto fields(S& s, F&& f) {
    return f(s.cid, s.uid, s.peer, s.stat, s.rx_bytes, s.reserved);
  }
};

// Client to VOS, inside PUserReport: the audio jitter statistics of one remote user, eight words
// filled by the media engine bridge and carried unchanged here.
struct PAudioReport_v4 : vos_packet<PAudioReport_v4, 35> {
  uint32_t cid = 0;
  uint32_t uid = 0;
  uint32_t peer = 0;
  uint32_t stat1 = 0;
  uint16_t stat2 = 0;
  uint16_t stat3 = 0;
  uint64_t stat4 = 0;
  uint16_t stat5 = 0;  // delay, half the round trip included
  uint16_t stat6 = 0;  // delay
  uint16_t stat7 = 0;  // graded as the audio quality (0 best)
  uint16_t stat8 = 0;
  template <typename S, typename F>
  static auto fields(S& s, F&& f) {
    return f(s.cid, s.uid, s.peer, s.stat1, s.stat2, s.stat3, s.stat4, s.stat5, s.stat6, s.stat7,
             s.stat8);
  }
};

// One peer in a video billing report (a record, 14 bytes on the wire).
struct PPeerState_v2 {
  static constexpr size_t kWireSize = 14;
  uint32_t uid = 0;
  uint32_t state = 0;  // the state bits the peer table reports
  uint16_t width = 0;
  uint16_t height = 0;
  uint16_t frameRate = 0;
  bool operator==(const PPeerState_v2& o) const {
    return uid == o.uid && state == o.state && width == o.width && height == o.height &&
           frameRate == o.frameRate;
  }
};
inline commons::packer& operator<<(commons::packer& p, const PPeerState_v2& s) {
  return p << s.uid << s.state << s.width << s.height << s.frameRate;
}
inline commons::unpacker& operator>>(commons::unpacker& u, PPeerState_v2& s) {
  return u >> s.uid >> s.state >> s.width >> s.height >> s.frameRate;
}

}  // namespace protocol
}  // namespace rtc

namespace commons {
template <>
struct wire_min_size<rtc::protocol::PPeerState_v2> {
  static constexpr size_t value = rtc::protocol::PPeerState_v2::kWireSize;
};
}  // namespace commons

namespace rtc {
namespace protocol {

// Client to VOS, inside PUserReport: the call manager's periodic video billing report. It shares
// uri 125 with PVideoSpeakerReport, which travels the other way.
struct PVideoBilling_v3 : vos_packet<PVideoBilling_v3, 125> {
  enum : uint32_t { kFlagVideoMuted = 0x1, kFlagPeersVideoMuted = 0x2 };
  uint32_t cid = 0;
  uint32_t uid = 0;
  int32_t profile = 0;  // -1 for explicit settings
  uint32_t flags = 0;
  uint16_t width = 0;  // of the current video profile, 0 when unknown
  uint16_t height = 0;
  std::vector<PPeerState_v2> peers;
  template <typename S, typename F>
  static auto fields(S& s, F&& f) {
    return f(s.cid, s.uid, s.profile, s.flags, s.width, s.height, s.peers);
  }
};

// The frame a PUserReport carries, read by its uri. Uri 125 is told apart by its carrier, as the
// two bodies may have the same length: inside a user report (client to VOS) it is always the
// billing report; as a datagram of its own (VOS to client, the link's uri table) it is always the
// speaker report.
struct user_report_handlers {
  std::function<void(PListenerAudioReport_v2&)> listenerAudio;  // 22
  std::function<void(PAudioReport_v4&)> audioReport;            // 35
  std::function<void(PListenerVideoReport&)> listenerVideo;     // 70
  std::function<void(PVideoBilling_v3&)> videoBilling;          // 125
};

// Decodes a PUserReport's report string: its length word must equal the string's length, its
// service must be 1, its uri one of the four, and its fields must fill the frame exactly (a
// wrapped frame declares its own length, so a short or a long body is malformed). Returns the uri
// whose handler ran; 0 when none did (a malformed frame, another uri, or no handler for it).
uint16_t decodeUserReport(const std::string& report, const user_report_handlers& handlers);

// ---- Wire <-> record copies ------------------------------------------------------------------
// Receive: the packet's fields go into the record (its payload is moved), the record's recvTs
// and linkId are the receiving link's, payloadLength follows the payload. Fields without a wire
// counterpart are reset to their defaults, apart from the marks of where a packet came from:
// audio media 1, video flags (8 for data packets, 5 for retransmissions).

void toRecord(PAudioData_v2&& p, int64_t recvTs, uint32_t linkId, audio_packet_t& out);
void toRecord(PAudioRexferRes_v2&& p, int64_t recvTs, uint32_t linkId, audio_packet_t& out);
void toRecord(PVideoData3&& p, int64_t recvTs, uint32_t linkId, video_packet_t& out);
void toRecord(PVideoDataHigh&& p, int64_t recvTs, uint32_t linkId, video_packet_t& out);
void toRecord(PVideoDataLow&& p, int64_t recvTs, uint32_t linkId, video_packet_t& out);
void toRecord(PVideoDataMedium&& p, int64_t recvTs, uint32_t linkId, video_packet_t& out);
void toRecord(PVideoRexferRes4&& p, int64_t recvTs, uint32_t linkId, video_packet_t& out);
void toRecord(PStreamMessage&& p, int64_t recvTs, uint32_t linkId, data_stream_packet_t& out);
void toRecord(PStreamMessageUnreliable&& p, int64_t recvTs, uint32_t linkId,
              data_stream_packet_t& out);
void toRecord(PStreamMessageRexferred&& p, int64_t recvTs, uint32_t linkId,
              data_stream_rexferred_packet_t& out);
void toRecord(PBroadcastPacket3&& p, int64_t recvTs, uint32_t linkId, broadcast_packet_t& out);
// The old broadcast envelope carries the uid and the sub-packets only: seq, sentTs, recvTs and
// payloadLength stay 0 (recvTs is not taken).
void toRecord(PBroadcastPacket&& p, int64_t recvTs, uint32_t linkId, rtc_packet_t& out);

// Direct receive of the media uris, which the link decodes for every datagram without the
// packet objects: u is positioned at the service word (after the frame's length), as for
// bind_handler, and the fields go straight into the record with the copy rules above. Exactly
// the bytes unmarshall would read are read; a frame too short for its fields fails u, returns
// false and leaves the record as it was.
bool decodeAudioRecord(commons::unpacker& u, int64_t recvTs, uint32_t linkId,
                       audio_packet_t& out);  // 25, 27
bool decodeVideoRecord(commons::unpacker& u, int64_t recvTs, uint32_t linkId,
                       video_packet_t& out);  // 103
bool decodeRexferVideoRecord(commons::unpacker& u, int64_t recvTs, uint32_t linkId,
                             video_packet_t& out);  // 108

// One item frame of a PAudioRexferRes_v3, read from its third byte on as PAudioData_v2. False
// when the frame is too short for its fields; nothing is read past the frame.
bool decodeAudioFrame(const std::string& frame, PAudioData_v2& out);

// Send: the call's cid and own uid head the packet; the record gives the rest. Time stamps are
// cut to the wire's width, the payload is copied (the caller keeps the record).
void fromRecord(uint32_t cid, uint32_t uid, const audio_packet_t& r, PAudioData_v2& out);
void fromRecord(uint32_t cid, uint32_t uid, const audio_packet_t& r, PAudioRexferRes_v2& out);
void fromRecord(uint32_t cid, uint32_t uid, const video_packet_t& r, PVideoData3& out);
void fromRecord(uint32_t cid, uint32_t uid, const video_packet_t& r, uint32_t reqTs,
                PVideoRexferRes4& out);
void fromRecord(uint32_t cid, uint32_t uid, const data_stream_packet_t& r, PStreamMessage& out);
void fromRecord(uint32_t cid, uint32_t uid, const data_stream_packet_t& r,
                PStreamMessageUnreliable& out);
void fromRecord(uint32_t cid, uint32_t uid, const data_stream_packet_t& cached, uint16_t streamId,
                uint32_t nakTs, PStreamMessageRexferred& out);
void fromRecord(uint32_t cid, uint32_t uid, const data_stream_sync_packet_t& r,
                PStreamMessageSync& out);
void fromRecord(uint32_t cid, uint32_t uid, const broadcast_packet_t& r, PBroadcastPacket3& out);

}  // namespace protocol
}  // namespace rtc
}  // namespace tavro
