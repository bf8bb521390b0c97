// What a sending media engine puts on the wire for one encoded frame, as records the media-server
// link sends (VosClient::sendAudioPacket / sendVideoPacket). This is the glue a sending engine
// runs between its encoder and the link, kept in one small unit until the engine's own sender
// objects exist:
//  - audio: one encoded frame behind the engine's three-byte audio header, in an audio record
//    with the codec's payload type, media kind 1 (speech) and the codec-rate time stamp;
//  - video, custom road: the whole frame through the video FEC encoder; each FEC packet gets the
//    RTP fixed header of the sender (wire payload type 40 for H.264, 36 for VP8, marker on the
//    first packet, the sender's sequence number and SSRC) over its first twelve bytes;
//  - video, standard road: RTP packets with the orientation header extension; H.264 in the
//    generic one-byte-header format with payload type 127, or with web interop through the
//    H.264 packetiser (payload type 107); VP8 through the VP8 packetiser (payload type 100);
//  - standard road with FEC protection: every media packet wrapped as RED (RFC 2198, payload
//    type 116) and, behind each frame's media, the ULPFEC packets (RFC 5109, RED over payload
//    type 117) that protect that frame. One group covers at most 48 media packets: those of a
//    larger frame behind the 48th go unprotected, and since a receiver repairs from its last
//    48 media packets, a loss early in such a frame may stay unrepaired;
//  - every video packet's descriptor as the engine fills it: codec index + 3 on the custom road
//    and + 1 on the standard road, frame type 0 for key frames and 1 for the others, the packet
//    count (media and FEC) and index of the frame, its ULPFEC packet count (read by the send
//    side only), flags (1: no low stream, | 8 on the standard road) and the format version (10
//    with web interop, else 1).
// Not thread-safe: one sending thread.
#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "call_engine/rtc_packet.h"

namespace TavroRTC {
class FecEncoder;
class ForwardErrorCorrection;
class ProducerFec;
}

namespace tavro {
namespace talker {

// The generic video format's header byte.
constexpr uint8_t kGenericKeyFrame = 0x01;
constexpr uint8_t kGenericFirstPacket = 0x02;
// The engine's frame kinds of the descriptor: key frames 0, all others 1.
constexpr uint8_t kDescFrameKey = 0;
constexpr uint8_t kDescFrameDelta = 1;

// Big-endian 16- and 32-bit fields, as RTP and the video descriptors write them.
inline void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// The codec table's full-band Opus row.
constexpr uint8_t kOpusPayloadType = 122;
constexpr int kOpusSampleRate = 48000;
constexpr int kOpusFrameSamples = 960;  // 20 ms
// The audio header's third byte for one frame per packet and no repeated frames.
constexpr uint8_t kOneFramePerPacket = 0x10;
constexpr uint8_t kAudioPacketKindSpeech = 1;
constexpr size_t kAudioHeaderLength = 3;

// The codec table's PESK row: 32 kHz, 20 ms frames, 18000 bit/s.
constexpr uint8_t kPeskPayloadType = 85;
constexpr int kPeskSampleRate = 32000;
constexpr int kPeskFrameSamples = 640;  // 20 ms
constexpr int kPeskBitrate = 18000;

// One encoded audio frame as the engine hands it to the link: header and frame as payload, in
// a record carrying the codec's payload type.
rtc::audio_packet_t MakeAudioPacket(const uint8_t* frame, size_t size, uint32_t timestamp, uint16_t seq,
                                    uint8_t payloadType = kOpusPayloadType);

enum class VideoCodec { kVp8 = 0, kH264 = 1 };  // the engine's codec index

// Payload types of the video roads.
constexpr uint8_t kVp8PayloadType = 100;
constexpr uint8_t kH264PayloadType = 107;
constexpr uint8_t kGenericH264PayloadType = 127;
constexpr uint8_t kCustomH264WireType = 40;
constexpr uint8_t kCustomVp8WireType = 36;
constexpr uint8_t kRedPayloadType = 116;
constexpr uint8_t kUlpfecPayloadType = 117;

// Descriptor values.
constexpr uint8_t kDescFlagNoLowStream = 1;
constexpr uint8_t kDescFlagStandard = 8;
constexpr uint8_t kFormatVersion = 1;
constexpr uint8_t kFormatVersionWebInterop = 10;

struct VideoPacketizerConfig {
  VideoCodec codec = VideoCodec::kH264;
  bool customRoad = true;   // communication channels; live channels take the standard road
  bool webInterop = false;  // standard road, H.264: the H.264 packetiser instead of the generic format
  int fecLevel = 2;         // custom road: redundancy level 0..9 of the FEC encoder
  uint8_t rotationExtensionId = 4;  // standard road: id of the orientation header extension
  uint8_t rotation = 0;             // quarter turns, 0..3
  size_t maxPayloadLength = 1372;   // the RTP sender's maximum payload length
  // Standard road: RED/ULPFEC protection. The media payloads shrink so that the FEC packets
  // keep within maxPayloadLength too.
  bool redUlpfec = false;
  int ulpfecRate = 86;  // FEC packets per media packet in 1/256, 1..255
  // The first RTP sequence number, 0..65535; otherwise drawn at random as the RTP sender does.
  int firstSequence = -1;
};

class VideoPacketizer {
 public:
  explicit VideoPacketizer(const VideoPacketizerConfig& config);
  ~VideoPacketizer();
  VideoPacketizer(const VideoPacketizer&) = delete;
  VideoPacketizer& operator=(const VideoPacketizer&) = delete;

  // Appends the packets of one encoded frame (captureTimestamp: 90 kHz) to out. 0, or -1 for an
  // empty frame or one the FEC encoder refuses (more than 255 packets); nothing is appended then.
  int Packetize(const uint8_t* frame, size_t size, bool key, uint32_t captureTimestamp,
                std::vector<rtc::video_packet_t>* out);

  uint32_t ssrc() const { return ssrc_; }
  // Frames packetised so far; the next frame's number.
  uint32_t frameNumber() const { return frameNumber_; }

 private:
  size_t HeaderLength() const;
  size_t PayloadRoom() const;
  size_t WriteHeader(uint8_t* buffer, uint8_t payloadType, bool marker, uint32_t timestamp);
  rtc::video_packet_t MakeRecord(std::vector<uint8_t>&& bytes, bool key, int count, int index,
                                 int fecCount = 0) const;
  int PacketizeCustom(const uint8_t* frame, size_t size, bool key, uint32_t timestamp,
                      std::vector<rtc::video_packet_t>* out);
  int PacketizeStandard(const uint8_t* frame, size_t size, bool key, uint32_t timestamp,
                        std::vector<rtc::video_packet_t>* out);
  int EmitRedUlpfec(const std::vector<std::vector<uint8_t>>& payloads, uint8_t payloadType, bool key,
                    uint32_t timestamp, std::vector<rtc::video_packet_t>* out);

  const VideoPacketizerConfig config_;
  std::unique_ptr<TavroRTC::FecEncoder> fec_;
  std::unique_ptr<TavroRTC::ForwardErrorCorrection> ulpfec_;
  std::unique_ptr<TavroRTC::ProducerFec> producerFec_;
  uint32_t ssrc_;
  uint16_t rtpSequence_;
  uint32_t startTimestamp_;
  uint32_t frameNumber_ = 0;
  uint16_t streamSequence_ = 0;  // the bridge's per-stream count of the main stream
};

// The Annex-B NAL units of an access unit: offset of each unit behind its start code and its
// length up to the next start code.
struct NalSpan {
  size_t offset = 0;
  size_t length = 0;
};
std::vector<NalSpan> FindNalUnits(const uint8_t* bytes, size_t size);

}  // namespace talker
}  // namespace tavro
