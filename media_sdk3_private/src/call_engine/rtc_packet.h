// In-memory media packet records and the filter interfaces of the send and receive chains.
//
// A link fills a record on its stack for one receive call; every filter gets it by reference and
// may change it. A record that must outlive the call (posted to another thread) is copied into a
// record held by a std::shared_ptr that travels with the task: records never cross threads by
// reference. Times are steady-clock milliseconds.
#pragma once

#include <cstdint>
#include <string>

namespace tavro {
namespace rtc {

struct rtc_packet_t {
  // Records made anywhere but in a link carry this link index.
  static constexpr uint32_t kNoLink = 0xFFFFFFFFu;

  virtual ~rtc_packet_t() = default;

  // Sender's uid on receive; 0 on send (the link writes the call's own uid on the wire).
  uint32_t uid = 0;
  // As carried on the wire: 16-bit numbers zero-extended, data-stream messages all 32 bits.
  uint32_t seq = 0;
  // Byte count of payload; set whenever a payload is attached.
  uint16_t payloadLength = 0;
  // Receive: the sender's time stamp field, zero-extended. Send: the local time of making.
  uint64_t sentTs = 0;
  // Receive: the link's time of the network event (or the clock then). 0 on sent packets.
  int64_t recvTs = 0;
  // Receive: steady-clock microseconds by which the link is sure to have handed on every
  // datagram that arrived with this one (a link that reads its socket in batches hands a
  // packet on up to a window after its arrival); 0 when it reads each datagram at once.
  int64_t handOnUs = 0;
  uint32_t linkId = kNoLink;
  // The bytes exactly as on the wire (encrypted when packet encryption is on).
  std::string payload;

  // Attaches a payload and keeps payloadLength in step with it (16 bits, as on the wire).
  void setPayload(std::string&& bytes) {
    payload = std::move(bytes);
    payloadLength = static_cast<uint16_t>(payload.size());
  }
};

struct audio_packet_t : rtc_packet_t {
  // Media time stamp of the audio frame.
  uint32_t timestamp = 0;
  // Non-zero: encoded sound; 0: a silent packet, sent as a broadcast instead of audio data.
  uint8_t media = 0;
  // The engine's codec id of the payload (low 8 bits).
  uint8_t codec = 0;
  // Result of handing the packet to the audio engine in place; 0 on every other path.
  int32_t engineResult = 0;
  // Request time echoed by a newer-form audio retransmission answer (ms, low 32 bits); else 0.
  int32_t extra = 0;
};

struct video_packet_t : rtc_packet_t {
  enum VIDEO_STREAM_TYPE : uint8_t {
    VIDEO_STREAM_HIGH = 0,
    VIDEO_STREAM_LOW = 1,
    VIDEO_STREAM_MEDIUM = 2,
  };
  // Bits of flags.
  enum : uint8_t {
    FLAG_REXFERRED = 0x01,       // a retransmission
    FLAG_REXFER_REQ_TS = 0x04,   // rexferReqTs holds the request time
    FLAG_FROM_VOS_VIDEO = 0x08,  // came in a media server's video data packet
  };

  // Frame the packet belongs to; the send side keeps the low 24 bits.
  uint32_t frameNumber = 0;
  uint8_t frameType = 0;
  // Shares one wire byte with frameType: low nibble stream, high nibble frame type.
  VIDEO_STREAM_TYPE streamType = VIDEO_STREAM_HIGH;
  // Descriptor bytes of the engine's packet description, carried unchanged; desc3 never goes
  // on the wire.
  uint8_t desc1 = 0;
  uint8_t desc2 = 0;
  uint8_t desc3 = 0;
  // 1 and 2: the standard codecs; 3: the engine's own "evp" codec.
  uint8_t codec = 0;
  uint8_t desc4 = 0;
  uint8_t desc5 = 0;
  uint8_t flags = 0;
  // Request time echoed by the media server for a retransmitted packet (ms, low 32 bits).
  uint32_t rexferReqTs = 0;
};

struct broadcast_packet_t : rtc_packet_t {
  // Send: the sender's flag. Receive: set by the call manager for a quit message.
  uint8_t sendFlag = 0;
  // Receive: set by the call manager for a video RTCP sub-packet.
  uint8_t spare = 0;
};

struct data_stream_packet_t : rtc_packet_t {
  uint16_t streamId = 0;

  // Stream numbers 1 to 5 are taken; bits 14 and 15 are flags (15: reliable).
  static bool isAcceptedStreamId(uint16_t id) { return ((id - 1u) & 0x3FFFu) < 5u; }
};

struct data_stream_rexferred_packet_t : rtc_packet_t {
  uint16_t streamId = 0;
  // The word that follows the payload in the retransmitted message, copied unchanged.
  uint32_t rexferValue = 0;
};

struct data_stream_sync_packet_t : rtc_packet_t {
  uint16_t streamId = 0;
  uint32_t syncValue = 0;
};

// Filters of the chains. Each returns 0 to let the packet go on and anything else to stop it;
// a chain stops at the first non-zero result, which becomes its own. A filter that keeps a copy
// for later work returns 0 at once.
class AudioPacketFilter {
 public:
  virtual ~AudioPacketFilter() = default;
  virtual int onFilterAudioPacket(audio_packet_t& p) = 0;
};

class VideoPacketFilter {
 public:
  virtual ~VideoPacketFilter() = default;
  virtual int onFilterVideoPacket(video_packet_t& p) = 0;
};

class BroadcastPacketFilter {
 public:
  virtual ~BroadcastPacketFilter() = default;
  virtual int onFilterBroadcastPacket(broadcast_packet_t& p) = 0;
};

class DataStreamPacketFilter {
 public:
  virtual ~DataStreamPacketFilter() = default;
  virtual int onFilterDataStreamPacket(data_stream_packet_t& p) = 0;
  virtual int onFilterDataStreamRexferredPacket(data_stream_rexferred_packet_t& p) = 0;
};

// The one filter between the media engine and the network (the host's packet observer, or the
// packet encryption). Its two bases are different sub-objects: convert to the right base before
// calling through a base pointer.
class IPacketObserverFilter : public AudioPacketFilter, public VideoPacketFilter {};

}  // namespace rtc
}  // namespace tavro
