/*
 * Builds the link records for encoded audio and video frames. An audio frame is wrapped without
 * any kept state, while a video frame passes through Packetize, which picks the custom or the
 * standard road and numbers the records once the whole frame has succeeded. The standard road
 * first cuts the frame into payloads by codec and format, then either puts plain RTP headers on
 * them or hands them to the RED/ULPFEC step. Both roads draw RTP sequence numbers from one counter
 * through WriteHeader, so packets must be built in sending order.
 */
#include "talker_packets.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "modules/interface/module_common_types.h"
#include "modules/rtp_rtcp/source/rtp_format.h"
#include "modules/rtp_rtcp/source/forward_error_correction.h"
#include "modules/rtp_rtcp/source/producer_fec.h"
#include "modules/rtp_rtcp/source/rtp_format_vp8.h"
#include "modules/vbfec/interface/fec_encoder.h"
#include "modules/vbfec/interface/fec_packet.h"

namespace tavro {
namespace talker {

namespace {

constexpr size_t kRtpFixedHeaderLength = 12;
// The one-byte header extension block: profile 0xBEDE, its length in words, then the
// orientation element ((id << 4) | 0, the quarter turns) padded to four bytes.
constexpr size_t kExtensionBlockLength = 8;
constexpr uint8_t kExtensionBit = 0x10;
// Room for one packet on the standard road: the RTP sender's packet buffer.
constexpr size_t kPacketBuffer = 1400;
// The RED header of a packet with one block.
constexpr size_t kRedHeaderLength = 1;
constexpr size_t kMaxPacketsPerFrame = 255;  // the descriptor counts in one byte

}  // namespace

rtc::audio_packet_t MakeAudioPacket(const uint8_t* frame, size_t size, uint32_t timestamp, uint16_t seq,
                                    uint8_t payloadType) {
  rtc::audio_packet_t p;
  std::string payload(kAudioHeaderLength + size, '\0');
  // Bytes 0 and 1 are the near-end processing's level and noise values; a synthetic source
  // has no processing, and receivers only pass them on.
  payload[2] = static_cast<char>(kOneFramePerPacket);
  // An empty frame skips the copy and still yields a record, whose payload is the three header
  // bytes alone.
  if (size > 0) std::memcpy(&payload[kAudioHeaderLength], frame, size);
  p.setPayload(std::move(payload));
  p.codec = payloadType;
  p.media = kAudioPacketKindSpeech;
  p.timestamp = timestamp;
  p.seq = seq;
  p.uid = 0;
  return p;
}

// Scans for 00 00 01 and closes each unit when the next start code turns up; the last unit runs to
// the end of the buffer. For 00 00 00 01 67 00 00 00 01 68 the matches are at 1 and 6, giving
// units at offsets 4 and 9, each of length 1. Bytes ahead of the first start code belong to no
// unit, and a buffer without a start code gives an empty list.
std::vector<NalSpan> FindNalUnits(const uint8_t* bytes, size_t size) {
  std::vector<NalSpan> units;
  size_t i = 0;
  while (i + 3 <= size) {
    if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1) {
      if (!units.empty()) {
        size_t end = i;
        // The match at i covers only the last three bytes of a four-byte start code, so its
        // leading zero would otherwise count as the tail of the previous unit. Just one zero is
        // taken off.
        if (end > units.back().offset && bytes[end - 1] == 0) --end;  // a 4-byte start code
        units.back().length = end - units.back().offset;
      }
      NalSpan unit;
      unit.offset = i + 3;
      units.push_back(unit);
      i += 3;
    } else {
      ++i;
    }
  }
  if (!units.empty()) units.back().length = size - units.back().offset;
  return units;
}

// producerFec_ is built from ulpfec_'s raw pointer. The class declares ulpfec_ first, so it is
// constructed earlier and destroyed later; swapping the two declarations would break that.
VideoPacketizer::VideoPacketizer(const VideoPacketizerConfig& config)
    : config_(config),
      fec_(new TavroRTC::FecEncoder),
      ulpfec_(new TavroRTC::ForwardErrorCorrection(0)),
      producerFec_(new TavroRTC::ProducerFec(ulpfec_.get())) {
  // The RTP sender draws its SSRC and first sequence number at random.
  std::mt19937 random(static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  ssrc_ = random();
  if (ssrc_ == 0 || ssrc_ == 0xFFFFFFFFu) ssrc_ = 0x7A1CE5u;
  // The mask keeps a drawn start within 0..32767, so at least 32768 packets go out before the
  // 16-bit number wraps.
  rtpSequence_ = static_cast<uint16_t>((random() + 1) & 0x7FFF);
  if (config_.firstSequence >= 0 && config_.firstSequence <= 0xFFFF) {
    rtpSequence_ = static_cast<uint16_t>(config_.firstSequence);
  }
  // The custom road starts its time stamps at 0; the standard road at a random point.
  startTimestamp_ = config_.customRoad ? 0 : random();
  fec_->Init(nullptr);
}

// Defined here, not in the header, because the header only forward-declares the FEC classes and
// unique_ptr needs their complete types to delete them.
VideoPacketizer::~VideoPacketizer() = default;

size_t VideoPacketizer::HeaderLength() const {
  return kRtpFixedHeaderLength + (config_.customRoad ? 0 : kExtensionBlockLength);
}

// The result is what one media payload may fill, the generic format's own header byte included.
// With the default 1372 the standard road has 1372 - 20 = 1352 bytes without FEC. The subtraction
// is unsigned, so maxPayloadLength must be larger than header and overhead together.
size_t VideoPacketizer::PayloadRoom() const {
  const size_t header = HeaderLength();
  size_t overhead = 0;
  if (!config_.customRoad && config_.redUlpfec) {
    // A ULPFEC packet is the last media packet's header, the RED byte, the FEC headers and the
    // XOR of the protected packets behind their fixed headers.
    overhead = kRedHeaderLength + TavroRTC::ForwardErrorCorrection::PacketOverhead() +
               (header - kRtpFixedHeaderLength);
  }
  return config_.maxPayloadLength - header - overhead;
}

// Each call uses up one sequence number, so call it exactly once per packet. The buffer must hold
// HeaderLength() bytes, and the time stamp sum wraps at 32 bits as RTP expects.
size_t VideoPacketizer::WriteHeader(uint8_t* buffer, uint8_t payloadType, bool marker, uint32_t timestamp) {
  buffer[0] = 0x80;
  buffer[1] = static_cast<uint8_t>((payloadType & 0x7F) | (marker ? 0x80 : 0));
  put16(buffer + 2, rtpSequence_++);
  put32(buffer + 4, startTimestamp_ + timestamp);
  put32(buffer + 8, ssrc_);
  if (config_.customRoad) return kRtpFixedHeaderLength;
  // The orientation extension, the only one registered on the standard road.
  buffer[0] |= kExtensionBit;
  uint8_t* ext = buffer + kRtpFixedHeaderLength;
  put16(ext, 0xBEDE);
  put16(ext + 2, 1);
  // The low four bits hold the data length minus one, so 0 means one byte. Id 4 gives 0x40.
  ext[4] = static_cast<uint8_t>(config_.rotationExtensionId << 4);
  ext[5] = static_cast<uint8_t>(config_.rotation & 3);
  ext[6] = 0;
  ext[7] = 0;
  return kRtpFixedHeaderLength + kExtensionBlockLength;
}

// Leaves seq unset, since Packetize fills it in after the whole frame has succeeded.
rtc::video_packet_t VideoPacketizer::MakeRecord(std::vector<uint8_t>&& bytes, bool key, int count, int index,
                                                int fecCount) const {
  rtc::video_packet_t p;
  p.setPayload(std::string(bytes.begin(), bytes.end()));
  p.frameNumber = frameNumber_ & 0xFFFFFFu;
  p.frameType = key ? kDescFrameKey : kDescFrameDelta;
  p.streamType = rtc::video_packet_t::VIDEO_STREAM_HIGH;
  p.desc1 = static_cast<uint8_t>(count);
  p.desc2 = static_cast<uint8_t>(index);
  p.desc3 = static_cast<uint8_t>(fecCount);
  // H.264 (index 1) becomes 4 on the custom road and 2 on the standard road; VP8 (index 0) becomes
  // 3 and 1.
  p.codec = static_cast<uint8_t>(static_cast<int>(config_.codec) + (config_.customRoad ? 3 : 1));
  p.desc4 = static_cast<uint8_t>(kDescFlagNoLowStream | (config_.customRoad ? 0 : kDescFlagStandard));
  p.desc5 = config_.webInterop ? kFormatVersionWebInterop : kFormatVersion;
  return p;
}

int VideoPacketizer::Packetize(const uint8_t* frame, size_t size, bool key, uint32_t captureTimestamp,
                               std::vector<rtc::video_packet_t>* out) {
  if (frame == nullptr || size == 0) return -1;
  const size_t first = out->size();
  int r = config_.customRoad ? PacketizeCustom(frame, size, key, captureTimestamp, out)
                             : PacketizeStandard(frame, size, key, captureTimestamp, out);
  if (r != 0) {
    // Drops the records this frame had added and keeps those the caller already had in out. The
    // frame number and stream sequence have not moved yet, but RTP sequence numbers already
    // written stay used.
    out->resize(first);
    return r;
  }
  // The bridge numbers the main stream's packets in sending order.
  for (size_t i = first; i < out->size(); ++i) (*out)[i].seq = streamSequence_++;
  // Advanced only after the records are made, so that all packets of a frame carry the same
  // number.
  ++frameNumber_;
  return 0;
}

int VideoPacketizer::PacketizeCustom(const uint8_t* frame, size_t size, bool key, uint32_t timestamp,
                                     std::vector<rtc::video_packet_t>* out) {
  int32_t media = 0;
  // The encoder gets the same time stamp that WriteHeader later puts in the fixed header; both add
  // startTimestamp_, which is 0 on this road.
  const int32_t total = fec_->EncodeFrame(frame, static_cast<uint32_t>(size), startTimestamp_ + timestamp, &media,
                                          frameNumber_, config_.fecLevel);
  if (total <= 0) return -1;
  const uint8_t wireType = config_.codec == VideoCodec::kH264 ? kCustomH264WireType : kCustomVp8WireType;
  for (int32_t i = 0; i < total; ++i) {
    std::vector<uint8_t> bytes(TavroRTC::kFecMaxPacketLength);
    const int32_t length = fec_->GetPacket(bytes.data(), i);
    if (length < TavroRTC::kFecHeaderLength) return -1;
    bytes.resize(static_cast<size_t>(length));
    // The sender's own fixed header over the first twelve bytes; the FEC fields behind it stay.
    WriteHeader(bytes.data(), wireType, i == 0, timestamp);
    // fecCount keeps its default 0 here: the encoder's redundancy packets are counted in total and
    // not reported apart.
    out->push_back(MakeRecord(std::move(bytes), key, total, i));
  }
  return 0;
}

int VideoPacketizer::PacketizeStandard(const uint8_t* frame, size_t size, bool key, uint32_t timestamp,
                                       std::vector<rtc::video_packet_t>* out) {
  const size_t header = HeaderLength();
  std::vector<std::vector<uint8_t>> payloads;
  uint8_t payloadType;
  if (config_.codec == VideoCodec::kVp8) {
    payloadType = kVp8PayloadType;
    TavroRTC::RTPVideoHeaderVP8 vp8;
    vp8.InitRTPVideoHeaderVP8();
    // The picture id has 15 bits, so frame 32768 starts again at 0.
    vp8.pictureId = static_cast<int16_t>(frameNumber_ & 0x7FFF);
    const size_t room = PayloadRoom();
    TavroRTC::RtpFormatVp8 packetizer(frame, size, vp8, room);
    std::vector<uint8_t> buffer(room);
    size_t bytes = 0;
    bool last = false;
    while (!last) {
      if (packetizer.NextPacket(buffer.data(), &bytes, &last) < 0) return -1;
      payloads.emplace_back(buffer.begin(), buffer.begin() + static_cast<long>(bytes));
    }
  } else if (config_.webInterop) {
    payloadType = kH264PayloadType;
    const std::vector<NalSpan> units = FindNalUnits(frame, size);
    if (units.empty()) return -1;
    TavroRTC::RTPFragmentationHeader fragmentation;
    fragmentation.VerifyAndAllocateFragmentationHeader(static_cast<uint16_t>(units.size()));
    for (size_t i = 0; i < units.size(); ++i) {
      // The offsets point behind the start codes, which leaves the start codes out of the
      // fragments.
      fragmentation.fragmentationOffset[i] = static_cast<uint32_t>(units[i].offset);
      fragmentation.fragmentationLength[i] = static_cast<uint32_t>(units[i].length);
    }
    const size_t room = PayloadRoom();
    std::unique_ptr<TavroRTC::RtpPacketizer> packetizer(TavroRTC::RtpPacketizer::Create(
        TavroRTC::kRtpVideoH264, room, nullptr, key ? TavroRTC::kVideoFrameKey : TavroRTC::kVideoFrameDelta));
    if (!packetizer) return -1;
    packetizer->SetPayloadData(frame, size, &fragmentation);
    std::vector<uint8_t> buffer(room);
    size_t bytes = 0;
    bool last = false;
    while (packetizer->NextPacket(buffer.data(), &bytes, &last)) {
      payloads.emplace_back(buffer.begin(), buffer.begin() + static_cast<long>(bytes));
    }
    if (payloads.empty()) return -1;
  } else {
    // The generic format: even slices behind one header byte.
    payloadType = kGenericH264PayloadType;
    const size_t room = PayloadRoom() - 1;
    // Both divisions round up, which evens out the slices instead of leaving a short last one.
    // With 1351 bytes of room, 3000 bytes need 3 packets of 1000 each, not 1351, 1351 and 298.
    const size_t count = (size + room - 1) / room;
    const size_t slice = (size + count - 1) / count;
    for (size_t offset = 0; offset < size; offset += slice) {
      const size_t n = std::min(slice, size - offset);
      std::vector<uint8_t> payload(1 + n);
      // A key frame's first packet gets 3 and its later ones 1; other frames get 2 and then 0.
      payload[0] = static_cast<uint8_t>((key ? kGenericKeyFrame : 0) | (offset == 0 ? kGenericFirstPacket : 0));
      std::memcpy(payload.data() + 1, frame + offset, n);
      payloads.push_back(std::move(payload));
    }
  }
  if (config_.redUlpfec) return EmitRedUlpfec(payloads, payloadType, key, timestamp, out);
  if (payloads.size() > kMaxPacketsPerFrame) return -1;
  const int count = static_cast<int>(payloads.size());
  for (int i = 0; i < count; ++i) {
    std::vector<uint8_t> bytes(header + payloads[static_cast<size_t>(i)].size());
    // The marker closes the frame on its last packet here, whereas the custom road sets it on the
    // first.
    WriteHeader(bytes.data(), payloadType, i + 1 == count, timestamp);
    std::memcpy(bytes.data() + header, payloads[static_cast<size_t>(i)].data(), payloads[static_cast<size_t>(i)].size());
    out->push_back(MakeRecord(std::move(bytes), key, count, i));
  }
  return 0;
}

int VideoPacketizer::EmitRedUlpfec(const std::vector<std::vector<uint8_t>>& payloads, uint8_t payloadType,
                                   bool key, uint32_t timestamp, std::vector<rtc::video_packet_t>* out) {
  if (config_.ulpfecRate <= 0 || config_.ulpfecRate > 255) return -1;
  // One group per frame, its FEC packets right behind its media: a receiver repairs the frame
  // without waiting for the next one, and the frame's media sequence numbers stay contiguous.
  TavroRTC::FecProtectionParams params;
  params.fec_rate = config_.ulpfecRate;
  params.max_fec_frames = 1;
  params.fec_mask_type = TavroRTC::kFecMaskRandom;
  producerFec_->SetFecParameters(&params, 0);
  const int media = static_cast<int>(payloads.size());
  // Needed before the first record is made, because every record states the frame's full packet
  // count.
  const int fecCount = producerFec_->NumFecPacketsForFrame(media);
  if (static_cast<size_t>(media + fecCount) > kMaxPacketsPerFrame) return -1;
  const size_t header = HeaderLength();
  const int count = media + fecCount;
  for (int i = 0; i < media; ++i) {
    const std::vector<uint8_t>& payload = payloads[static_cast<size_t>(i)];
    std::vector<uint8_t> packet(header + payload.size());
    WriteHeader(packet.data(), payloadType, i + 1 == media, timestamp);
    std::memcpy(packet.data() + header, payload.data(), payload.size());
    std::unique_ptr<TavroRTC::RedPacket> red(
        producerFec_->BuildRedPacket(packet.data(), payload.size(), header, kRedPayloadType));
    out->push_back(MakeRecord(std::vector<uint8_t>(red->data(), red->data() + red->length()), key, count, i,
                              fecCount));
    // The FEC is computed over the plain RTP packet, not its RED wrapping, so packet is kept
    // unwrapped until this call.
    if (producerFec_->AddRtpPacketAndGenerateFec(packet.data(), payload.size(), header) != 0) return -1;
  }
  std::vector<std::unique_ptr<TavroRTC::RedPacket>> fecPackets;
  if (producerFec_->FecAvailable()) {
    for (TavroRTC::RedPacket* red :
         producerFec_->GetFecPackets(kRedPayloadType, kUlpfecPayloadType, rtpSequence_, header)) {
      fecPackets.emplace_back(red);
    }
  }
  // The media records already announce fecCount, so a different number of FEC packets fails the
  // frame.
  if (static_cast<int>(fecPackets.size()) != fecCount) return -1;
  for (int i = 0; i < fecCount; ++i) {
    const TavroRTC::RedPacket& red = *fecPackets[static_cast<size_t>(i)];
    // GetFecPackets was given rtpSequence_ as its starting number, so this only moves the counter
    // past the FEC packets. Three media packets from 100 leave it at 103; two FEC packets then
    // take 103 and 104, and the next frame starts at 105.
    ++rtpSequence_;
    out->push_back(MakeRecord(std::vector<uint8_t>(red.data(), red.data() + red.length()), key, count, media + i,
                              fecCount));
  }
  return 0;
}

}  // namespace talker
}  // namespace tavro
