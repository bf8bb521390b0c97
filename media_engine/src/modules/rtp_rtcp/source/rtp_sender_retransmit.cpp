// RTPSender: retransmission (NACK answers, RTX) and padding, apart from the sending of media.
#include "modules/rtp_rtcp/source/rtp_sender.h"

#include <algorithm>
#include <cstring>

#include "modules/rtp_rtcp/source/rtp_packet_history.h"
#include "modules/rtp_rtcp/source/ssrc_database.h"
#include "system_wrappers/interface/checks.h"
#include "system_wrappers/interface/clock.h"
#include "system_wrappers/interface/critical_section_wrapper.h"
#include "system_wrappers/interface/event_tracer.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {

namespace {

// A multiple of 32 that fits the one-byte padding count, which can hold at most 255.
const int32_t kMaxPaddingLength = 224;
const int64_t kNackWindowMs = 1000;
const uint32_t kMinNackResendMs = 5;
// Padding to the target bitrate stops once fewer bytes than this are left unsent.
const int32_t kPaddingSlackBytes = 31;

}  // namespace

// Writes the RTX form of buffer into buffer_rtx: the original header with its own numbering, two
// bytes with the original sequence number, then the payload. A 1000-byte packet with a 12-byte
// header keeps bytes 0-11 as header, gets the old number in 12-13 and 988 payload bytes from 14,
// so *length becomes 1002. buffer_rtx needs room for those two extra bytes.
void RTPSender::BuildRtxPacket(uint8_t* buffer, uint16_t* length, uint8_t* buffer_rtx) {
  CriticalSectionScoped cs(send_lock_.get());
  RTPHeader rtp_header;
  RtpUtility::RTPHeaderParser(buffer, *length).Parse(&rtp_header, nullptr);
  // Clamped so that the payload length computed below cannot go negative.
  const uint16_t header_length = std::min<uint16_t>(rtp_header.headerLength, *length);
  memcpy(buffer_rtx, buffer, header_length);
  if (payload_type_rtx_ != -1) {
    // This overwrites the whole byte, marker bit included, so the marker is put back on the next
    // line. With no RTX type set (-1) the original byte stays.
    buffer_rtx[1] = static_cast<uint8_t>(payload_type_rtx_);
    if (rtp_header.markerBit) buffer_rtx[1] |= 0x80;
  }
  // SendPadData draws from the same counter, also under send_lock_, so resent packets and padding
  // never share a number.
  RtpUtility::AssignUWord16ToBuffer(buffer_rtx + 2, sequence_number_rtx_++);
  RtpUtility::AssignUWord32ToBuffer(buffer_rtx + 8, ssrc_rtx_);
  RtpUtility::AssignUWord16ToBuffer(buffer_rtx + header_length, rtp_header.sequenceNumber);
  memcpy(buffer_rtx + header_length + 2, buffer + header_length, *length - header_length);
  *length = static_cast<uint16_t>(*length + 2);
}

// Returns the packet's length when it was sent or queued in the pacer, 0 when there is nothing to
// resend, and -1 when the network send failed. OnReceivedNACK goes on after 0 but stops at -1.
int32_t RTPSender::ReSendPacket(uint16_t packet_id, uint32_t min_resend_time_ms) {
  uint8_t buffer[kRtpMaxPacketBufferLength + 2];
  uint16_t length = kRtpMaxPacketBufferLength;
  int64_t capture_time_ms = 0;
  StorageType type = kDontStore;
  RtpPacketMetadata metadata;
  // A packet that may not be resent stays where it is: it may still be waiting for the pacer.
  if (!packet_history_->TakePacket(packet_id, min_resend_time_ms, buffer, &length,
                                   &capture_time_ms, &type, &metadata, true)) {
    return 0;
  }
  if (length == 0 || type == kDontRetransmit) return 0;

  uint8_t rtx_buffer[kRtpMaxPacketBufferLength + 2];
  uint8_t* to_send = buffer;
  int rtx;
  {
    // Only the mode is copied here, because BuildRtxPacket takes send_lock_ itself.
    CriticalSectionScoped cs(send_lock_.get());
    rtx = rtx_;
  }
  if (rtx != 0) {
    BuildRtxPacket(buffer, &length, rtx_buffer);
    to_send = rtx_buffer;
    metadata = RtpPacketMetadata();
  }
  const int64_t now_ms = clock_->NowMs();
  {
    CriticalSectionScoped cs(stats_lock_.get());
    bitrate_sent_.Update(length, now_ms);
    ++packets_sent_;
  }
  if (paced_sender_ != nullptr) {
    RTPHeader rtp_header;
    // Parsed from to_send, not from buffer: with RTX the SSRC and sequence number are those of the
    // new copy.
    RtpUtility::RTPHeaderParser(to_send, length).Parse(&rtp_header, nullptr);
    // The pacer comes back for the packet by its sequence number: it goes back into the
    // history (the RTX copy under its own number) before it is queued.
    if (packet_history_->PutRTPPacket(to_send, length, kRtpMaxPacketBufferLength + 2,
                                      capture_time_ms, kAllowRetransmission, metadata) == 0 &&
        !paced_sender_->SendPacket(PacedSender::kHighPriority, rtp_header.ssrc,
                                   rtp_header.sequenceNumber, capture_time_ms,
                                   length - rtp_header.headerLength)) {
      // The pacer has queued the packet. Its length is reported now and so counts against the NACK
      // budget before it leaves.
      return length;
    }
    // Sent now: drop the copy put back for the pacer.
    uint16_t dropped_length = kRtpMaxPacketBufferLength + 2;
    uint8_t dropped[kRtpMaxPacketBufferLength + 2];
    int64_t unused_time;
    StorageType unused_type;
    RtpPacketMetadata unused_metadata;
    // The result is not checked: if putting the packet back failed, there may be nothing to take
    // out.
    packet_history_->TakePacket(rtp_header.sequenceNumber, 0, dropped, &dropped_length,
                                &unused_time, &unused_type, &unused_metadata, false);
  }
  return SendPacketToNetwork(to_send, length, metadata) ? length : -1;
}

// Tells whether retransmission is still within the target bitrate, judged by the bytes resent
// during the last second. At a target of 500 kbit/s over a full 1000 ms window the limit is 500000
// bits, so it returns true below 62500 bytes. A target of 0 means no limit.
bool RTPSender::ProcessNACKBitRate(int64_t now_ms) {
  // Read before stats_lock_: the two sender locks are never held together.
  const uint16_t target = TargetSendBitrateKbit();
  if (target == 0) return true;
  CriticalSectionScoped cs(stats_lock_.get());
  int64_t byte_count = 0;
  int i = 0;
  for (; i < kNackHistoryLength; ++i) {
    // Entries run from newest to oldest, so the first one outside the window ends the sum.
    if (now_ms - nack_byte_count_times_[i] > kNackWindowMs) break;
    byte_count += nack_byte_count_[i];
  }
  int64_t time_interval = kNackWindowMs;
  // Every slot lies inside the window, so the history may reach back less than a second; the age
  // of the oldest entry is then the interval.
  if (i == kNackHistoryLength) {
    time_interval = now_ms - nack_byte_count_times_[kNackHistoryLength - 1];
    if (time_interval < 0) time_interval = kNackWindowMs;
  }
  // kbit/s times milliseconds gives bits, so no further scaling is needed.
  return byte_count * 8 < static_cast<int64_t>(target) * time_interval;
}

// Records one NACK answer at index 0, the newest place, which ProcessNACKBitRate relies on. A time
// of 0 in slot 0 marks it as unused, so the first record moves nothing.
void RTPSender::UpdateNACKBitRate(uint32_t bytes, int64_t now_ms) {
  CriticalSectionScoped cs(stats_lock_.get());
  if (bytes == 0) return;
  if (now_ms == 0) {
    nack_byte_count_[0] += bytes;
    return;
  }
  if (nack_byte_count_times_[0] != 0) {
    // Runs from the end so that each entry is copied before it is overwritten.
    for (int i = kNackHistoryLength - 1; i > 0; --i) {
      nack_byte_count_[i] = nack_byte_count_[i - 1];
      nack_byte_count_times_[i] = nack_byte_count_times_[i - 1];
    }
  }
  nack_byte_count_[0] = bytes;
  nack_byte_count_times_[0] = now_ms;
}

// Resends the listed packets in order under two limits: the one-second budget, checked once before
// the loop, and a cap per answer. At 800 kbit/s and a 100 ms round trip the cap is 800 * 100 / 8 =
// 10000 bytes; the packet that passes it is still sent, then the loop ends.
void RTPSender::OnReceivedNACK(const uint16_t* nack_sequence_numbers, int count,
                               uint16_t avg_rtt_ms) {
  const int64_t now_ms = clock_->NowMs();
  if (!ProcessNACKBitRate(now_ms)) return;
  const uint16_t target = TargetSendBitrateKbit();
  uint32_t bytes_re_sent = 0;
  for (int i = 0; i < count; ++i) {
    const int32_t bytes_sent =
        ReSendPacket(nack_sequence_numbers[i], kMinNackResendMs + avg_rtt_ms);
    if (bytes_sent > 0) {
      bytes_re_sent += bytes_sent;
      // At most one round trip's worth of the target in one answer.
      if (target != 0 && avg_rtt_ms != 0 &&
          static_cast<uint32_t>(target) * avg_rtt_ms / 8 < bytes_re_sent) {
        break;
      }
    } else if (bytes_sent < 0) {
      Trace::Add(kTraceWarning, kTraceRtpRtcp, id_,
                 "Failed resending RTP packet %d, Discard rest of packets",
                 nack_sequence_numbers[i]);
      break;
    }
  }
  if (bytes_re_sent > 0) {
    // Called before stats_lock_ is taken here, since it takes that lock itself.
    UpdateNACKBitRate(bytes_re_sent, now_ms);
    CriticalSectionScoped cs(stats_lock_.get());
    nack_bitrate_.Update(bytes_re_sent, now_ms);
  }
}

// Fills the padding with random words. bytes must be a multiple of 4 and at most 255; SendPadData
// passes multiples of 32 up to 224.
void RTPSender::BuildPaddingPacket(uint8_t* packet, int header_length, int32_t bytes) {
  packet[0] |= 0x20;  // P bit
  for (int j = 0; j < bytes / 4; ++j) {
    RtpUtility::AssignUWord32ToBuffer(packet + header_length + 4 * j,
                                      ssrc_db_->RandomValue());
  }
  packet[header_length + bytes - 1] = static_cast<uint8_t>(bytes);  // the padding count
}

// Sends padding-only packets and returns the padding bytes sent, headers not counted. Without
// forced full size, 300 bytes become one packet of 224 and, for the remaining 76, one of 64, so
// 288 is returned. With it, both packets carry 224.
int RTPSender::SendPadData(int payload_type, uint32_t timestamp, int64_t capture_time_ms,
                           int32_t bytes, StorageType store, bool force_full_size_packets,
                           bool only_pad_after_markerbit) {
  int bytes_sent = 0;
  for (; bytes > 0; bytes -= kMaxPaddingLength) {
    int padding_bytes_in_packet = std::min(bytes, kMaxPaddingLength);
    if (bytes < kMaxPaddingLength) {
      // Rounds to the nearest multiple of 32: 100 becomes 96, 16 becomes 32, and 15 becomes 0,
      // which ends the loop.
      padding_bytes_in_packet =
          force_full_size_packets ? kMaxPaddingLength : ((bytes + 16) & 0xFFE0);
    }
    if (padding_bytes_in_packet == 0) break;
    uint8_t packet[kRtpMaxPacketBufferLength];
    int header_length;
    {
      // Taken anew for each packet: media may be sent in between and change the marker state, and
      // the number must be drawn under the lock.
      CriticalSectionScoped cs(send_lock_.get());
      // Padding may not break up a frame.
      if (only_pad_after_markerbit && !last_packet_marker_bit_) break;
      uint32_t ssrc;
      uint16_t sequence_number;
      if (rtx_ != 0) {
        ssrc = ssrc_rtx_;
        sequence_number = sequence_number_rtx_++;
      } else {
        ssrc = ssrc_;
        sequence_number = sequence_number_++;
      }
      header_length = CreateRTPHeader(packet, static_cast<int8_t>(payload_type & 0x7F), ssrc,
                                      false, timestamp, sequence_number, nullptr, 0);
    }
    BuildPaddingPacket(packet, header_length, padding_bytes_in_packet);
    if (SendToNetwork(packet, padding_bytes_in_packet, header_length, capture_time_ms, store,
                      PacedSender::kLowPriority, RtpPacketMetadata()) != 0) {
      break;
    }
    bytes_sent += padding_bytes_in_packet;
  }
  return bytes_sent;
}

// Pads with the timestamp and capture time saved last. Packets are always full size, so a request
// for 300 bytes may send 448.
int RTPSender::TimeToSendPadding(int bytes) {
  int payload_type;
  uint32_t timestamp;
  int64_t capture_time_ms;
  {
    CriticalSectionScoped cs(send_lock_.get());
    if (!sending_media_) return 0;
    payload_type = rtx_ != 0 ? payload_type_rtx_ : payload_type_;
    timestamp = timestamp_;
    capture_time_ms = capture_time_ms_;
  }
  return SendPadData(payload_type, timestamp, capture_time_ms, bytes, kDontStore, true, true);
}

// Sends padding for the gap between the target and the measured bitrate. Returns true when there
// is no gap or less than the slack is left unsent.
bool RTPSender::SendPaddingAccordingToBitrate(int8_t payload_type, uint32_t capture_timestamp,
                                              int64_t capture_time_ms) {
  const int64_t now_ms = clock_->NowMs();
  uint32_t current_bitrate;
  {
    CriticalSectionScoped cs(stats_lock_.get());
    current_bitrate = bitrate_sent_.Rate(now_ms);
  }
  const int target = TargetSendBitrateKbit();
  const int64_t bitrate_diff = static_cast<int64_t>(target) * 1000 - current_bitrate;
  if (bitrate_diff <= 0) return true;
  int32_t bytes;
  if (current_bitrate == 0) {
    bytes = static_cast<int32_t>(bitrate_diff / 240);  // one 33 ms batch
  } else {
    // One second's worth of the gap, capped at target * 25 bytes, which is 200 ms at the target
    // rate. With a target of 500 and 300000 bit/s measured, the gap gives 25000 bytes and the cap
    // cuts it to 12500.
    bytes = static_cast<int32_t>(std::min<int64_t>(bitrate_diff / 8, target * 25));
  }
  uint32_t timestamp;
  bool sending;
  {
    CriticalSectionScoped cs(send_lock_.get());
    // Saved even when no media is being sent; TimeToSendPadding reuses both values.
    timestamp_ = start_timestamp_ + capture_timestamp;
    capture_time_ms_ = capture_time_ms;
    timestamp = timestamp_;
    sending = sending_media_;
  }
  int bytes_sent = 0;
  if (sending) {
    bytes_sent = SendPadData(payload_type, timestamp, capture_time_ms, bytes, kDontRetransmit,
                             false, false);
  }
  return bytes - bytes_sent < kPaddingSlackBytes;
}

}  // namespace TavroRTC
