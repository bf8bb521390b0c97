/*
 * Rescales timestamps by the ratio of the payload type seen last. Each scaled ToInternal call
 * moves a pair of reference timestamps, one per clock, and ToExternal measures from that pair with
 * the inverse ratio without moving it. Results therefore depend on the order of calls.
 */
#include "modules/audio_coding/neteq/timestamp_scaler.h"

#include "modules/audio_coding/neteq/decoder_database.h"

namespace TavroRTC {

void TimestampScaler::ToInternal(Packet* packet) {
  if (!packet) return;
  packet->header.timestamp = ToInternal(packet->header.timestamp, packet->header.payloadType);
}

void TimestampScaler::ToInternal(PacketList* packet_list) {
  for (Packet* packet : *packet_list) ToInternal(packet);
}

uint32_t TimestampScaler::ToInternal(uint32_t external_timestamp, uint8_t rtp_payload_type) {
  const DecoderDatabase::DecoderInfo* info = decoder_database_.GetDecoderInfo(rtp_payload_type);
  if (!info) return external_timestamp;
  switch (info->codec_type) {
    case kDecoderG722:
    case kDecoderG722_2ch:
      numerator_ = 2;
      denominator_ = 1;
      break;
    case kDecoderCNG48kHz:
      numerator_ = 2;
      denominator_ = 3;
      break;
    case kDecoderTelephoneEvent:
    case kDecoderCNG8kHz:
    case kDecoderCNG16kHz:
    case kDecoderCNG32kHz:
      break;  // the factor in force stays
    default:
      numerator_ = 1;
      denominator_ = 1;
      break;
  }
  if (numerator_ == 1 && denominator_ == 1) return external_timestamp;
  // Both clocks start from the same value, so the first scaled timestamp comes back unchanged.
  if (!first_packet_received_) {
    external_ref_ = external_timestamp;
    internal_ref_ = external_timestamp;
    first_packet_received_ = true;
  }
  // The signed 32-bit difference survives wrap-around and accepts packets that arrive late. From
  // reference 4294967200 to timestamp 64 it is 160, which a 2:1 ratio turns into 320.
  const int64_t diff = static_cast<int32_t>(external_timestamp - external_ref_);
  external_ref_ = external_timestamp;
  internal_ref_ += static_cast<uint32_t>(diff * numerator_ / denominator_);
  return internal_ref_;
}

uint32_t TimestampScaler::ToExternal(uint32_t internal_timestamp) const {
  if (!first_packet_received_ || (numerator_ == 1 && denominator_ == 1))
    return internal_timestamp;
  const int64_t diff = static_cast<int32_t>(internal_timestamp - internal_ref_);
  return external_ref_ + static_cast<uint32_t>(diff * denominator_ / numerator_);
}

}  // namespace TavroRTC
