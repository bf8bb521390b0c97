#include "modules/rtp_rtcp/source/fec_receiver_impl.h"

#include <cstring>

#include "modules/rtp_rtcp/source/rtp_utility.h"
#include "system_wrappers/interface/checks.h"
#include "system_wrappers/interface/drop_counter.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {

namespace {

// Any sender can send broken RED in every packet: the warning is written once per burst.
BurstLineGate corrupt_red_lines;

const int kRedHeaderLength = 1;
// F = 1: F and block payload type, 14-bit timestamp offset, 10-bit block length.
const int kRedLongHeaderLength = 4;
const int kRedSecondBlockHeaderLength = 1;

}  // namespace

FecReceiver* FecReceiver::Create(int32_t id, RtpData* callback) {
  return new FecReceiverImpl(id, callback);
}

FecReceiverImpl::FecReceiverImpl(int32_t id, RtpData* callback)
    : id_(id),
      crit_sect_(CriticalSectionWrapper::Create()),
      recovered_packet_callback_(callback),
      fec_(new ForwardErrorCorrection(id)) {
  TAVRO_CHECK(callback != nullptr);
  fec_->ReserveDecoderPools();
  received_packet_list_.reserve(4);
  recovered_packet_list_.reserve(ForwardErrorCorrection::kMaxMediaPackets + 1);
}

FecReceiverImpl::~FecReceiverImpl() {
  for (ForwardErrorCorrection::ReceivedPacket& packet : received_packet_list_) {
    if (packet.pkt != nullptr) packet.pkt->Release();
  }
  received_packet_list_.clear();
  fec_->ResetState(&recovered_packet_list_);
  fec_.reset();
}

int32_t FecReceiverImpl::AddReceivedRedPacket(const RTPHeader& header,
                                              const uint8_t* incoming_rtp_packet,
                                              int packet_length, uint8_t ulpfec_payload_type) {
  CriticalSectionScoped cs(crit_sect_.get());
  const int header_length = header.headerLength;
  const int payload_length = packet_length - header_length;
  if (incoming_rtp_packet == nullptr || header_length < kRtpHeaderSize ||
      payload_length < kRedHeaderLength) {
    return -1;
  }
  const uint8_t* red = incoming_rtp_packet + header_length;
  const uint8_t payload_type = red[0] & 0x7F;
  const bool is_fec = payload_type == ulpfec_payload_type;
  int red_header_length = kRedHeaderLength;
  int block_length = 0;

  if (red[0] & 0x80) {
    // F = 1: a second block follows this one.
    if (payload_length < kRedLongHeaderLength) return -1;
    const uint16_t timestamp_offset = static_cast<uint16_t>(((red[1] << 8) | red[2]) >> 2);
    if (timestamp_offset != 0) {
      // Blocks of other times are never sent.
      if (corrupt_red_lines.Due(DropCounter::MonotonicMs())) {
        Trace::Add(kTraceWarning, kTraceRtpRtcp, id_, "Corrupt payload found in %s",
                   "AddReceivedRedPacket");
      }
      return -1;
    }
    block_length = ((red[2] & 0x03) << 8) | red[3];
    if (block_length > 0) {
      // The second block header and the first block must lie within the payload.
      if (block_length > payload_length - kRedLongHeaderLength - kRedSecondBlockHeaderLength ||
          (red[kRedLongHeaderLength] & 0x80) != 0) {
        if (corrupt_red_lines.Due(DropCounter::MonotonicMs())) {
          Trace::Add(kTraceWarning, kTraceRtpRtcp, id_, "Corrupt payload found in %s",
                     "AddReceivedRedPacket");
        }
        return -1;
      }
    }
    red_header_length = kRedLongHeaderLength;
  }
  // A RED block inside RED would only come back here.
  if (!is_fec && payload_type == header.payloadType) {
    if (corrupt_red_lines.Due(DropCounter::MonotonicMs())) {
      Trace::Add(kTraceWarning, kTraceRtpRtcp, id_, "Corrupt payload found in %s",
                 "AddReceivedRedPacket");
    }
    return -1;
  }

  ForwardErrorCorrection::ReceivedPacket first;
  ForwardErrorCorrection::ReceivedPacket second;
  const size_t capacity = ForwardErrorCorrection::kMaxPacketLength;
  if (block_length > 0) {
    // Two blocks: the first as a media packet under the RTP header, the rest as FEC.
    const int second_length =
        payload_length - kRedLongHeaderLength - kRedSecondBlockHeaderLength - block_length;
    if (static_cast<size_t>(header_length + block_length) > capacity ||
        static_cast<size_t>(second_length) > capacity) {
      return -1;
    }
    first.pkt = fec_->NewPacket(false);
    memcpy(first.pkt->data, incoming_rtp_packet, header_length);
    first.pkt->data[1] = static_cast<uint8_t>((first.pkt->data[1] & 0x80) | payload_type);
    memcpy(first.pkt->data + header_length,
           red + kRedLongHeaderLength + kRedSecondBlockHeaderLength, block_length);
    first.pkt->length = static_cast<uint16_t>(header_length + block_length);
    second.pkt = fec_->NewPacket(false);
    memcpy(second.pkt->data,
           red + kRedLongHeaderLength + kRedSecondBlockHeaderLength + block_length, second_length);
    second.pkt->length = static_cast<uint16_t>(second_length);
    second.seq_num = header.sequenceNumber;
    second.is_fec = true;
    second.ssrc = RtpUtility::BufferToUWord32(incoming_rtp_packet + 8);
  } else if (is_fec) {
    const int fec_length = payload_length - red_header_length;
    if (static_cast<size_t>(fec_length) > capacity) return -1;
    first.pkt = fec_->NewPacket(false);
    memcpy(first.pkt->data, red + red_header_length, fec_length);
    first.pkt->length = static_cast<uint16_t>(fec_length);
    first.ssrc = RtpUtility::BufferToUWord32(incoming_rtp_packet + 8);
  } else {
    const int media_length = header_length + payload_length - red_header_length;
    if (static_cast<size_t>(media_length) > capacity) return -1;
    first.pkt = fec_->NewPacket(false);
    memcpy(first.pkt->data, incoming_rtp_packet, header_length);
    first.pkt->data[1] = static_cast<uint8_t>((first.pkt->data[1] & 0x80) | payload_type);
    memcpy(first.pkt->data + header_length, red + red_header_length,
           payload_length - red_header_length);
    first.pkt->length = static_cast<uint16_t>(media_length);
    first.ssrc = header.ssrc;
  }
  first.seq_num = header.sequenceNumber;
  first.is_fec = is_fec;

  if (first.pkt->length == 0) {
    first.pkt->Release();
    if (second.pkt != nullptr) second.pkt->Release();
    return 0;
  }
  received_packet_list_.push_back(first);
  if (second.pkt != nullptr) received_packet_list_.push_back(second);
  return 0;
}

int32_t FecReceiverImpl::ProcessReceivedFec() {
  crit_sect_->Enter();
  // Every queued media packet is handed on before the decoder takes it, as the decoder
  // counts what it takes as handed on; mostly that is only the front one. A refused packet
  // is not offered again and does not stop the others: the decoder still takes it for FEC
  // in this call, so nothing waits in the queue for a later call and the queue never grows.
  // A packet is handed on while the lock is released, as the callback may re-enter; a
  // reference keeps its bytes, which nobody changes once built, alive meanwhile.
  bool refused = false;
  for (;;) {
    ForwardErrorCorrection::Packet* packet = nullptr;
    for (ForwardErrorCorrection::ReceivedPacket& received : received_packet_list_) {
      if (!received.is_fec && !received.handed_on && received.pkt != nullptr) {
        received.handed_on = true;
        packet = received.pkt;
        break;
      }
    }
    if (packet == nullptr) break;
    packet->AddRef();
    crit_sect_->Leave();
    const bool accepted = recovered_packet_callback_->OnRecovered(packet->data, packet->length);
    crit_sect_->Enter();
    packet->Release();
    if (!accepted) refused = true;
  }
  fec_->DecodeFEC(&received_packet_list_, &recovered_packet_list_);
  TAVRO_CHECK(received_packet_list_.empty());

  // Most calls rebuild nothing; then the history need not be searched.
  while (fec_->TakeRecoveredMark()) {
    ForwardErrorCorrection::RecoveredPacket* next = nullptr;
    for (ForwardErrorCorrection::RecoveredPacket* recovered : recovered_packet_list_) {
      if (!recovered->returned) {
        next = recovered;
        break;
      }
    }
    if (next == nullptr) break;
    // Look again after this one: the callback may re-enter, and more may be waiting.
    fec_->MarkRecovered();
    ForwardErrorCorrection::Packet* packet = next->pkt;
    packet->AddRef();
    next->returned = true;
    crit_sect_->Leave();
    const bool accepted = recovered_packet_callback_->OnRecovered(packet->data, packet->length);
    crit_sect_->Enter();
    packet->Release();
    if (!accepted) {
      crit_sect_->Leave();
      return -1;
    }
  }
  crit_sect_->Leave();
  return refused ? -1 : 0;
}

}  // namespace TavroRTC
