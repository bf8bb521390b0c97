// Broadcast sub-packets: the small frames a client sends through the media servers (or the
// peer-to-peer path) to every other participant. The video billing report that the call manager
// also sends is a media-server packet (vos_protocol.h).
//
// A sub-packet is one complete frame (u16 length | u16 server type | u16 uri | body). The
// receiver names it by its key = uri * 65536 + server type: the notices carry their type in the
// server-type field and uri 0; PPeerState is server type 0, uri 2 (key 0x20000), and the audio
// sub-packet is the media server's own PAudioData_v2 (key 0x190001).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "call_engine/vos_protocol.h"
#include "call_engine/wire_packet.h"
#include "common/packer.h"

namespace tavro {
namespace rtc {
namespace protocol {

namespace broadcast {

// Key of a sub-packet from its header fields.
constexpr uint32_t key(uint16_t serverType, uint16_t uri) {
  return uint32_t(uri) * 65536u + serverType;
}

enum : uint32_t {
  kKeyMuteAudio = 1,
  kKeyVideoRtcp = 3,
  kKeyMuteVideo = 4,
  kKeyQuit = 5,
  kKeyUnmuteAudio = 6,
  kKeyUnmuteVideo = 7,
  kKeyNetOb = 8,
  kKeyUnsupportedAudioCodec = 10,
  kKeyUnsupportedVideoCodec = 11,
  kKeyPeerState = 0x20000,
  kKeyAudioData = 0x190001,
};

// A notice without a body: the header only (6 bytes).
template <typename Derived, uint16_t Type>
struct notice_packet : commons::packet {
  enum : uint16_t { SERVER_TYPE = Type, URI = 0 };
  notice_packet() : commons::packet(Type, 0) {}
};

struct PMuteAudio : notice_packet<PMuteAudio, 1> {};
struct PMuteVideo : notice_packet<PMuteVideo, 4> {};
struct PQuit : notice_packet<PQuit, 5> {};
struct PUnmuteAudio : notice_packet<PUnmuteAudio, 6> {};
struct PUnmuteVideo : notice_packet<PUnmuteVideo, 7> {};

struct PVideoRtcp : wire_packet<PVideoRtcp, 3, 0> {
  uint32_t targetUid = 0;  // 0 = everybody
  std::string rtcp;
  template <typename S, typename F>
  static auto fields(S& s, F&& f) {
    return f(s.targetUid, s.rtcp);
  }
};

struct PNetOb : wire_packet<PNetOb, 8, 0> {
  std::string text;
  template <typename S, typename F>
  static auto fields(S& s, F&& f) {
    return f(s.text);
  }
};

struct PUnsupportedAudioCodec : wire_packet<PUnsupportedAudioCodec, 10, 0> {
  std::vector<uint8_t> codecs;
  template <typename S, typename F>
  static auto fields(S& s, F&& f) {
    return f(s.codecs);
  }
};

struct PUnsupportedVideoCodec : wire_packet<PUnsupportedVideoCodec, 11, 0> {
  std::vector<uint8_t> codecs;
  template <typename S, typename F>
  static auto fields(S& s, F&& f) {
    return f(s.codecs);
  }
};

// The sender's state: 12 bytes on the wire.
struct PPeerState : wire_packet<PPeerState, 0, 2> {
  enum : uint32_t {
    kAudioMuted = 0x1,
    kVideoMuted = 0x2,
    kVideoEnabled = 0x10,
    kCommunicationMode = 0x20,
    kAudience = 0x80,
    kVideoCapture = 0x100,
  };
  uint32_t flags = 0;
  uint8_t networkType = 0;
  uint8_t reserved = 0;
  template <typename S, typename F>
  static auto fields(S& s, F&& f) {
    return f(s.flags, s.networkType, s.reserved);
  }
};

// The packed frame of a sub-packet (empty when it does not fit a frame).
std::string packFrame(const commons::packet& packet);

// Reads a broadcast payload as a video RTCP sub-packet: false unless it is one whose declared
// frame is all there (its length field within the payload) and reads whole.
bool readVideoRtcp(const std::string& payload, PVideoRtcp* out);

}  // namespace broadcast
}  // namespace protocol
}  // namespace rtc
}  // namespace tavro
