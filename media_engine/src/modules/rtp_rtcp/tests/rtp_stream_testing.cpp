/*
 * Turns encoded frames into RTP packets, disturbs the packet list from a seed, and runs it through
 * a receiver back to whole frames. SendH264 and SendVp8 cut a frame into payloads, and SendMedia
 * gives these their headers, sequence numbers and optional FEC. On the way in, ReceivePacket
 * stores the packet's descriptor and calls ReceiveParsed, which feeds the RTP receiver or, for
 * RED, the FEC receiver; the latter's packets re-enter through OnRecovered. Payloads reach the
 * sink from OnPayloadData, which reads the stored descriptor. A FrameAssembler used as the sink
 * must be told of each frame through ExpectFrame before its payloads arrive.
 */
#include "rtp_stream_testing.h"

#include <algorithm>
#include <cstring>
#include <random>

#include "modules/rtp_rtcp/source/rtp_format_h264.h"
#include "modules/rtp_rtcp/source/rtp_format_vp8.h"
#include "modules/rtp_rtcp/source/rtp_utility.h"
#include "system_wrappers/interface/clock.h"
#include "test_support/x264_clip.h"

namespace TavroRTC {
namespace test {

namespace {

const uint32_t kVideoClockRate = 90000;

// Writes the fixed RTP header: 0x80 is version 2 with no padding, extension or CSRCs. The marker
// shares a byte with the seven-bit payload type, so type 107 with the marker set becomes 107 + 128
// = 235.
std::vector<uint8_t> RtpHeaderBytes(uint8_t payload_type, bool marker, uint16_t seq,
                                    uint32_t timestamp, uint32_t ssrc) {
  std::vector<uint8_t> header(kRtpHeaderSize);
  header[0] = 0x80;
  header[1] = static_cast<uint8_t>(payload_type | (marker ? 0x80 : 0));
  RtpUtility::AssignUWord16ToBuffer(header.data() + 2, seq);
  RtpUtility::AssignUWord32ToBuffer(header.data() + 4, timestamp);
  RtpUtility::AssignUWord32ToBuffer(header.data() + 8, ssrc);
  return header;
}

}  // namespace

// fec_ has to stay declared ahead of producer_, which takes its address: members are built in
// declaration order and destroyed in reverse.
StreamSender::StreamSender(const SenderConfig& config)
    : config_(config),
      fec_(0),
      producer_(&fec_),
      next_seq_(config.first_seq),
      timestamp_(1000),
      frame_number_(0),
      media_packets_(0),
      group_(0) {}

StreamSender::~StreamSender() {}

void StreamSender::SendH264(const std::vector<uint8_t>& access_unit, bool key,
                            std::vector<WirePacket>* out) {
  std::vector<std::vector<uint8_t>> payloads;
  if (config_.format_version > 9) {
    const std::vector<NalUnitSpan> units = FindNalUnits(access_unit.data(), access_unit.size());
    // The packetizer gets the whole access unit plus this table of where each NAL unit lies, so
    // the offsets count from the start of access_unit.
    RTPFragmentationHeader fragmentation;
    fragmentation.VerifyAndAllocateFragmentationHeader(static_cast<uint16_t>(units.size()));
    for (size_t i = 0; i < units.size(); ++i) {
      fragmentation.fragmentationOffset[i] = static_cast<uint32_t>(units[i].offset);
      fragmentation.fragmentationLength[i] = static_cast<uint32_t>(units[i].length);
    }
    std::unique_ptr<RtpPacketizer> packetizer(
        RtpPacketizer::Create(kRtpVideoH264, config_.max_payload, nullptr, kVideoFrameKey));
    packetizer->SetPayloadData(access_unit.data(), access_unit.size(), &fragmentation);
    std::vector<uint8_t> buffer(config_.max_payload);
    size_t bytes = 0;
    bool last = false;
    // The buffer is reused for each packet, so its first bytes are copied out before the next
    // call. The loop ends on a false return, not on last.
    while (packetizer->NextPacket(buffer.data(), &bytes, &last)) {
      payloads.emplace_back(buffer.begin(), buffer.begin() + bytes);
    }
  } else {
    // The generic format: even slices behind one header byte.
    const size_t room = config_.max_payload - 1;
    // Rounding up twice gives slices of nearly equal size instead of full ones and a short tail.
    // With max_payload 1200, room is 1199; 3000 bytes give count = 4198 / 1199 = 3 and slice =
    // 3002 / 3 = 1000, so three slices of 1000.
    const size_t count = (access_unit.size() + room - 1) / room;
    const size_t slice = (access_unit.size() + count - 1) / count;
    for (size_t offset = 0; offset < access_unit.size(); offset += slice) {
      const size_t size = std::min(slice, access_unit.size() - offset);
      std::vector<uint8_t> payload(1 + size);
      // Bit 0x01 marks a key frame on each of its slices, bit 0x02 the first slice alone: a key
      // frame starts with 0x03 and goes on with 0x01.
      payload[0] = static_cast<uint8_t>((key ? 0x01 : 0) | (offset == 0 ? 0x02 : 0));
      memcpy(payload.data() + 1, access_unit.data() + offset, size);
      payloads.push_back(std::move(payload));
    }
  }
  SendMedia(payloads, out);
}

void StreamSender::SendVp8(const std::vector<uint8_t>& frame, int16_t picture_id,
                           std::vector<WirePacket>* out) {
  RTPVideoHeaderVP8 vp8;
  vp8.InitRTPVideoHeaderVP8();
  vp8.pictureId = picture_id;
  RtpFormatVp8 packetizer(frame.data(), frame.size(), vp8, config_.max_payload);
  std::vector<std::vector<uint8_t>> payloads;
  std::vector<uint8_t> buffer(config_.max_payload);
  size_t bytes = 0;
  bool last = false;
  // Here a negative return means failure, unlike the bool of the H.264 loop. Payloads gathered
  // before a failure are still sent.
  while (packetizer.NextPacket(buffer.data(), &bytes, &last) >= 0) {
    payloads.emplace_back(buffer.begin(), buffer.begin() + bytes);
    if (last) break;
  }
  SendMedia(payloads, out);
}

// Sends one frame as one FEC group. Its packets share a timestamp, the last media packet carries
// the marker, and FEC packets follow the media with the next sequence numbers. The frame after it
// therefore starts beyond those, which matters when working out first_seq for ExpectFrame.
void StreamSender::SendMedia(const std::vector<std::vector<uint8_t>>& payloads,
                             std::vector<WirePacket>* out) {
  FecProtectionParams params;
  params.fec_rate = config_.fec_rate;
  params.max_fec_frames = 1;
  params.fec_mask_type = kFecMaskRandom;
  producer_.SetFecParameters(&params, 0);
  uint8_t index = 0;
  for (size_t i = 0; i < payloads.size(); ++i) {
    std::vector<uint8_t> packet = RtpHeaderBytes(config_.payload_type, i + 1 == payloads.size(),
                                                 next_seq_, timestamp_, config_.ssrc);
    packet.insert(packet.end(), payloads[i].begin(), payloads[i].end());
    WirePacket wire;
    wire.seq = next_seq_;
    wire.timestamp = timestamp_;
    wire.frame_number = frame_number_;
    wire.packet_index = index++;
    wire.group = group_;
    ++media_packets_;
    if (config_.fec) {
      // Both producer calls take the plain RTP packet and a length without the header. The RED
      // copy is what travels, while the FEC is computed over the plain packet, so a rebuilt packet
      // looks like one sent without RED.
      std::unique_ptr<RedPacket> red(
          producer_.BuildRedPacket(packet.data(), payloads[i].size(), kRtpHeaderSize, kRedPayloadType));
      wire.bytes.assign(red->data(), red->data() + red->length());
      out->push_back(wire);
      producer_.AddRtpPacketAndGenerateFec(packet.data(), payloads[i].size(), kRtpHeaderSize);
    } else {
      wire.bytes = packet;
      out->push_back(wire);
    }
    ++next_seq_;
  }
  if (config_.fec && producer_.FecAvailable()) {
    const int count = producer_.NumAvailableFecPackets();
    std::vector<RedPacket*> fec_packets =
        producer_.GetFecPackets(kRedPayloadType, kUlpfecPayloadType, next_seq_, kRtpHeaderSize);
    for (RedPacket* red : fec_packets) {
      WirePacket wire;
      wire.bytes.assign(red->data(), red->data() + red->length());
      // Sequence numbers are 16 bits and wrap: from 65000, the 537th packet gets 0. FEC packets
      // use up numbers but do not count in media_packets_.
      wire.seq = next_seq_++;
      wire.timestamp = timestamp_;
      wire.frame_number = frame_number_;
      wire.packet_index = index++;
      wire.is_fec = true;
      wire.group = group_;
      out->push_back(wire);
      // The packets from GetFecPackets belong to the caller; the bytes were copied into wire
      // above.
      delete red;
    }
    (void)count;
  }
  ++group_;
  ++frame_number_;
  // At 30 fps the step is 90000 / 30 = 3000, so frames are stamped 1000, 4000, 7000. The division
  // drops any remainder, and fps must not be zero.
  timestamp_ += kVideoClockRate / config_.fps;
}

// One generator serves both losses and shuffles, so adding or removing a draw changes everything
// after it for the same seed. Losses are chosen on the original indexes and the shuffle runs on
// what is left.
int DropAndReorder(std::vector<WirePacket>* wire, uint32_t seed) {
  const size_t kLargestLossyGroup = 32;
  std::mt19937 rng(seed);
  std::vector<std::vector<size_t>> groups;
  for (size_t i = 0; i < wire->size(); ++i) {
    const int group = (*wire)[i].group;
    if (groups.size() <= static_cast<size_t>(group)) groups.resize(group + 1);
    groups[group].push_back(i);
  }
  std::vector<bool> drop(wire->size(), false);
  int dropped = 0;
  for (const std::vector<size_t>& members : groups) {
    size_t media = 0;
    for (size_t index : members) media += (*wire)[index].is_fec ? 0 : 1;
    // More members than media packets means that the group has at least one FEC packet.
    const bool protected_group = members.size() > media;
    if (!protected_group || media > kLargestLossyGroup) continue;
    // Losing one packet with a chance of 5 % per member averages 5 % of the group: 10 members give
    // a chance of 0.5, and from 20 on a loss is drawn every time.
    if (std::uniform_real_distribution<double>(0, 1)(rng) >= 0.05 * members.size()) continue;
    const size_t victim = members[std::uniform_int_distribution<size_t>(0, members.size() - 1)(rng)];
    // A draw that hits one of the first two packets or the last is given up, not repeated, so the
    // real loss is slightly lower.
    if (victim <= 1 || victim + 1 == wire->size()) continue;
    drop[victim] = true;
    ++dropped;
  }
  std::vector<WirePacket> out;
  for (size_t i = 0; i < wire->size(); ++i) {
    if (!drop[i]) out.push_back((*wire)[i]);
  }
  // Indexes 0 to 8 stay put, then each window of eight is shuffled within itself. With 20 packets
  // the windows are 9 to 16 and 17 to 18, and 19 stays last.
  for (size_t start = 9; start < out.size(); start += 8) {
    const size_t end = std::min(out.size() - 1, start + 8);  // the last packet stays last
    if (end > start) std::shuffle(out.begin() + start, out.begin() + end, rng);
  }
  wire->swap(out);
  return dropped;
}

ReceiveChain::ReceiveChain(Clock* clock, PayloadSink* sink, RtpVideoCodecTypes codec,
                           uint8_t payload_type)
    : clock_(clock),
      sink_(sink),
      parser_(RtpHeaderParser::Create()),
      registry_(new RTPPayloadRegistry(0, RTPPayloadStrategy::CreateStrategy(false))),
      statistics_(ReceiveStatistics::Create(clock)),
      format_version_(0),
      current_frame_number_(0),
      frame_first_sequence_(0),
      no_frame_number_yet_(true),
      recovered_packets_(0) {
  // The receiver is handed this object for both payloads and feedback, and a plain pointer to the
  // registry, which is declared earlier and so outlives it.
  receiver_.reset(RtpReceiver::CreateVideoReceiver(0, clock, this, this, registry_.get()));
  fec_receiver_.reset(FecReceiver::Create(0, this));
  parser_->RegisterExtension(kRtpExtensionVideoRotation, kRotationExtensionId);
  const char* name = codec == kRtpVideoVp8 ? "VP8" : "H264";
  receiver_->RegisterReceivePayload(name, static_cast<int8_t>(payload_type), kVideoClockRate, 0, 0);
  receiver_->RegisterReceivePayload("ulpfec", kUlpfecPayloadType, kVideoClockRate, 0, 0);
  receiver_->RegisterReceivePayload("red", kRedPayloadType, kVideoClockRate, 0, 0);
}

ReceiveChain::~ReceiveChain() {}

bool ReceiveChain::InOrder(const RTPHeader& header) const {
  StreamStatistician* statistician = statistics_->Statistician(header.ssrc);
  return statistician != nullptr && statistician->InOrder(header.sequenceNumber);
}

bool ReceiveChain::ReceivePacket(const uint8_t* packet, size_t length, uint32_t frame_number,
                                 uint8_t packet_index, uint8_t format_version) {
  // Stored before parsing because OnPayloadData and OnRecovered take no descriptor and read these
  // fields instead. They describe the packet last handed in, even when a different one is being
  // rebuilt.
  current_frame_number_ = frame_number;
  format_version_ = format_version;
  // 0xFFFFFFFF stands for no frame number. The first real number clears the flag for the life of
  // the chain.
  if (no_frame_number_yet_ && frame_number != 0xFFFFFFFF) no_frame_number_yet_ = false;
  RTPHeader header;
  if (!parser_->Parse(packet, static_cast<int>(length), &header)) return false;
  header.payloadClockRate = kVideoClockRate;
  // Steps back to the frame's first packet, modulo 65536: sequence number 2 with index 5 gives
  // 65533. FEC packets continue the index, so one numbered 65005 with index 5 still gives 65000,
  // and a rebuilt first packet can be recognised.
  frame_first_sequence_ = static_cast<uint16_t>(header.sequenceNumber - packet_index);
  StreamStatistician* statistician = statistics_->Statistician(header.ssrc);
  // The order must be judged before AddPacket records this packet. Without a statistician for the
  // SSRC the packet counts as neither in order nor retransmitted.
  const bool in_order = statistician != nullptr && statistician->InOrder(header.sequenceNumber);
  const bool retransmitted = statistician != nullptr && !in_order &&
                             statistician->IsRetransmitOfOldPacket(header, 0);
  statistics_->AddPacket(header, length, retransmitted);
  registry_->SetIncomingPayloadType(header);
  return ReceiveParsed(packet, length, header, in_order);
}

bool ReceiveChain::ReceiveParsed(const uint8_t* packet, size_t length, const RTPHeader& header,
                                 bool in_order) {
  if (registry_->IsRed(header)) {
    // Nothing goes to the receiver directly from here: the FEC receiver hands packets back through
    // OnRecovered, which calls this method again with the inner payload type.
    if (fec_receiver_->AddReceivedRedPacket(header, packet, static_cast<int>(length),
                                            static_cast<uint8_t>(registry_->ulpfec_payload_type())) != 0) {
      return false;
    }
    return fec_receiver_->ProcessReceivedFec() == 0;
  }
  if (registry_->IsRtx(header)) return false;  // RTX stays off here
  PayloadUnion specifics;
  if (!registry_->PayloadSpecifics(header.payloadType, &specifics)) return false;
  // Guards the unsigned subtraction below, which would wrap. Equal lengths pass and give an empty
  // payload.
  if (header.headerLength > length) return false;
  return receiver_->IncomingRtpPacket(header, packet + header.headerLength,
                                      static_cast<int>(length - header.headerLength), specifics,
                                      in_order, clock_->NowMs(), format_version_);
}

bool ReceiveChain::OnRecovered(const uint8_t* packet, int packet_length) {
  RTPHeader header;
  if (!parser_->Parse(packet, packet_length, &header)) return false;
  header.payloadClockRate = kVideoClockRate;
  // For versions up to 9, type 127 is treated as 107, the value of kH264PayloadType, before the
  // registry is asked. Other types pass unchanged.
  if (format_version_ <= 9 && header.payloadType == 127) header.payloadType = 107;
  ++recovered_packets_;
  // The order is asked afresh for this packet's own number. It is not passed to AddPacket, so the
  // statistics count what came over the wire.
  return ReceiveParsed(packet, static_cast<size_t>(packet_length), header, InOrder(header));
}

int32_t ReceiveChain::OnPayloadData(const uint8_t* payload, uint16_t payload_length,
                                    const TavroRtcRTPHeader* rtp_header) {
  // What the unpacker adds before the jitter buffer.
  TavroRtcRTPHeader header = *rtp_header;
  if (header.type.Video.codec == kRtpVideoH264) {
    header.type.Video.codecHeader.H264.frameNumber = static_cast<int32_t>(current_frame_number_);
    // The flag marks the first packet of the frame, or every packet until a real frame number has
    // been seen.
    header.engineFlag =
        (header.header.sequenceNumber == frame_first_sequence_ || no_frame_number_yet_) ? 1 : 0;
  } else {
    header.engineFlag = 1;
  }
  if (sink_ != nullptr) sink_->OnPayload(payload, payload_length, header);
  return 0;
}

void ReceiveChain::OnResetStatistics(uint32_t ssrc) {
  StreamStatistician* statistician = statistics_->Statistician(ssrc);
  if (statistician != nullptr) statistician->Reset();
}

FrameAssembler::FrameAssembler(Format format) : format_(format) {}

// Call once per frame, in sending order and before its payloads arrive: the order of calls is the
// order in which frames are released.
void FrameAssembler::ExpectFrame(uint32_t timestamp, uint16_t first_seq, int count) {
  Pending& pending = pending_[timestamp];
  pending.first_seq = first_seq;
  pending.count = count;
  order_.push_back(timestamp);
}

void FrameAssembler::OnPayload(const uint8_t* payload, size_t length,
                               const TavroRtcRTPHeader& header) {
  auto it = pending_.find(header.header.timestamp);
  if (it == pending_.end()) {
    if (released_.count(header.header.timestamp) != 0) {
      ++late_;
    } else {
      ++unexpected_;
    }
    return;
  }
  Pending& pending = it->second;
  // The unsigned 16-bit difference handles wraparound and rejects earlier numbers too. With
  // first_seq 65534 and count 4, number 1 is at distance 3 and fits, while 65533 is at distance
  // 65535 and is unexpected.
  const int distance = static_cast<uint16_t>(header.header.sequenceNumber - pending.first_seq);
  if (distance >= pending.count) {
    ++unexpected_;
    return;
  }
  Piece piece;
  // An empty payload still makes a piece, since completeness is judged by the number of pieces.
  if (length > 0) piece.bytes.assign(payload, payload + length);
  piece.header = header;
  // The first copy is kept; a later one is compared by its bytes and not by its header.
  auto found = pending.pieces.find(distance);
  if (found != pending.pieces.end()) {
    ++duplicates_;
    if (found->second.bytes != piece.bytes) ++mismatched_duplicates_;
    return;
  }
  pending.pieces.emplace(distance, std::move(piece));
  Release();
}

// An incomplete frame holds back all later ones, even complete ones, so a single arrival may
// release several frames at once.
void FrameAssembler::Release() {
  while (next_ < order_.size()) {
    auto it = pending_.find(order_[next_]);
    if (static_cast<int>(it->second.pieces.size()) != it->second.count) return;
    frames_.push_back(Assemble(it->second));
    first_headers_.push_back(it->second.pieces.begin()->second.header);
    // The timestamp is remembered before the entry is erased, so that later copies count as late
    // and not as unexpected.
    released_.insert(it->first);
    pending_.erase(it);
    ++next_;
  }
}

// Pieces are visited by distance from first_seq, so arrival order and wraparound do not matter. In
// the H.264 format each NAL unit comes out behind a four-byte start code, whatever length the
// sender's input used.
std::vector<uint8_t> FrameAssembler::Assemble(const Pending& pending) const {
  static const uint8_t kStartCode[] = {0, 0, 0, 1};
  std::vector<uint8_t> frame;
  for (const auto& entry : pending.pieces) {
    const Piece& piece = entry.second;
    if (format_ == Format::kConcatenate) {
      frame.insert(frame.end(), piece.bytes.begin(), piece.bytes.end());
      continue;
    }
    const RTPVideoHeaderH264& h264 = piece.header.type.Video.codecHeader.H264;
    if (h264.packetizationKind == kH264StapA) {
      // Skips the STAP-A header byte; each unit then follows a two-byte big-endian size. Bytes
      // 0x01 0x2C mean 300, so the first unit fills positions 3 to 302 and the next size is read
      // at 303.
      size_t position = 1;
      while (position + 2 <= piece.bytes.size()) {
        const size_t size = (piece.bytes[position] << 8) | piece.bytes[position + 1];
        position += 2;
        frame.insert(frame.end(), kStartCode, kStartCode + 4);
        frame.insert(frame.end(), piece.bytes.begin() + position, piece.bytes.begin() + position + size);
        position += size;
      }
    } else if (h264.packetizationKind == kH264FuA && !piece.header.type.Video.isFirstPacket) {
      // A later FU-A fragment continues the same NAL unit, and a start code here would split it.
      // The first fragment takes the branch below, as a single NAL unit does.
      frame.insert(frame.end(), piece.bytes.begin(), piece.bytes.end());
    } else {
      frame.insert(frame.end(), kStartCode, kStartCode + 4);
      frame.insert(frame.end(), piece.bytes.begin(), piece.bytes.end());
    }
  }
  return frame;
}

}  // namespace test
}  // namespace TavroRTC
