/*
 * Turns gaps in a received stream into requests for sync packets, and tracks the playout time
 * while an initial delay is being buffered. UpdateLastReceivedPacket compares an arriving packet
 * with the last one on record and describes the missing ones between them; LatePackets does the
 * same from the clock when packets fail to arrive. Both share that record and the learned
 * timestamp step, so LatePackets asks for nothing until a step is known. A request goes out
 * through the caller's SyncStream, where a count of 0 means there is nothing to insert.
 */
#include "modules/audio_coding/main/acm2/initial_delay_manager.h"

#include "modules/audio_coding/main/acm2/nack.h"
#include "system_wrappers/interface/checks.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {
namespace acm2 {

InitialDelayManager::InitialDelayManager(int initial_delay_ms, int late_packet_threshold)
    : last_packet_type_(kUndefinedPacket),
      last_receive_timestamp_(0),
      timestamp_step_(0),
      audio_payload_type_(kInvalidPayloadType),
      initial_delay_ms_(initial_delay_ms),
      buffered_audio_ms_(0),
      buffering_(true),
      playout_timestamp_(0),
      late_packet_threshold_(late_packet_threshold) {
  // The invalid type marks an empty record, which sends the first packet down the new-codec path.
  last_packet_rtp_info_.header.payloadType = kInvalidPayloadType;
  last_packet_rtp_info_.header.sequenceNumber = 0;
  last_packet_rtp_info_.header.timestamp = 0;
}

void InitialDelayManager::UpdateLastReceivedPacket(const TavroRtcRTPHeader& rtp_info,
                                                   uint32_t receive_timestamp, PacketType type,
                                                   bool new_codec, int sample_rate_hz,
                                                   SyncStream* sync_stream) {
  TAVRO_CHECK(sync_stream);
  sync_stream->num_sync_packets = 0;

  if (type == kAvtPacket) return;

  const RTPHeader& header = rtp_info.header;
  const RTPHeader& last = last_packet_rtp_info_.header;
  if (last_packet_type_ != kUndefinedPacket &&
      !IsNewerSequenceNumber(header.sequenceNumber, last.sequenceNumber)) {
    return;  // late or repeated
  }

  if (new_codec || last.payloadType == kInvalidPayloadType) {
    // The old step and buffered time belong to another timeline, so both are started afresh.
    timestamp_step_ = 0;
    audio_payload_type_ = type == kAudioPacket ? header.payloadType : kInvalidPayloadType;
    RecordLastPacket(rtp_info, receive_timestamp, type);
    buffered_audio_ms_ = 0;
    buffering_ = true;
    UpdatePlayoutTimestamp(header, sample_rate_hz);
    return;
  }

  if (type == kAudioPacket && header.payloadType != audio_payload_type_) {
    // The receiver announces a codec change with new_codec; without it the packet cannot be
    // placed on this stream's timeline, so it only becomes the reference for the next one.
    Trace::Add(kTraceDebug, kTraceAudioCoding, 0,
               "InitialDelayManager: payload type %u without a codec change (stream %u)",
               header.payloadType, audio_payload_type_);
    RecordLastPacket(rtp_info, receive_timestamp, type);
    return;
  }

  const uint32_t timestamp_gap = header.timestamp - last.timestamp;
  if (buffering_) {
    // A gap of 320 at 16000 Hz adds 20 ms, so an initial delay of 80 ms ends with the fourth such
    // gap.
    buffered_audio_ms_ += static_cast<int32_t>(timestamp_gap * 1000u /
                                               static_cast<uint32_t>(sample_rate_hz));
    UpdatePlayoutTimestamp(header, sample_rate_hz);
    if (buffered_audio_ms_ >= initial_delay_ms_) buffering_ = false;
  }

  // At the wrap from 65535 to 0 the sum is 65536 and this test fails; packet_gap is then 0, and
  // the packet is simply recorded further down.
  if (static_cast<int>(header.sequenceNumber) == static_cast<int>(last.sequenceNumber) + 1) {
    // The step is learned from the gap after an audio packet, which is that packet's duration.
    // After other types the known step stays.
    if (last_packet_type_ == kAudioPacket) timestamp_step_ = timestamp_gap;
    RecordLastPacket(rtp_info, receive_timestamp, type);
    return;
  }

  const uint16_t packet_gap = static_cast<uint16_t>(header.sequenceNumber - last.sequenceNumber - 1);
  // A sync packet was already counted as received; after a real packet the last missing one
  // is left to the jitter buffer's concealment too.
  int num_sync = last_packet_type_ == kSyncPacket ? packet_gap - 1 : packet_gap - 2;
  // From audio packet 10 to packet 15 four are missing and num_sync is 2: 12 and 13 are asked for,
  // 11 and 14 are not. After a sync packet it would be 3, for 11 to 13.
  if (num_sync <= 0 || audio_payload_type_ == kInvalidPayloadType) {
    RecordLastPacket(rtp_info, receive_timestamp, type);
    return;
  }
  if (timestamp_step_ == 0) {
    TAVRO_CHECK(packet_gap > 0);
    // With no step learned yet the gap is shared out evenly: 1600 over 4 missing packets gives
    // 1600 / 5 = 320.
    timestamp_step_ = timestamp_gap / (packet_gap + 1u);
  }

  if (num_sync > kMaxSyncPackets) {
    // The newest ones, just before the packet's own gap.
    CountSkipped(static_cast<uint32_t>(num_sync - kMaxSyncPackets));
    num_sync = kMaxSyncPackets;
  }
  sync_stream->num_sync_packets = num_sync;
  sync_stream->timestamp_step = timestamp_step_;
  sync_stream->rtp_info = rtp_info;
  sync_stream->rtp_info.header.payloadType = audio_payload_type_;
  sync_stream->rtp_info.header.sequenceNumber =
      static_cast<uint16_t>(header.sequenceNumber - (num_sync + 1));
  // The same distance is taken off both times, so the receive clock must run in RTP timestamp
  // units.
  const uint32_t back = static_cast<uint32_t>(num_sync + 1) * timestamp_step_;
  sync_stream->rtp_info.header.timestamp = header.timestamp - back;
  sync_stream->receive_timestamp = receive_timestamp - back;
  RecordLastPacket(rtp_info, receive_timestamp, type);
}

void InitialDelayManager::LatePackets(uint32_t timestamp_now, SyncStream* sync_stream) {
  TAVRO_CHECK(sync_stream);
  sync_stream->num_sync_packets = 0;
  // After comfort noise a pause between packets is normal, so it does not count as lateness.
  if (timestamp_step_ == 0 || last_packet_type_ == kUndefinedPacket ||
      last_packet_type_ == kCngPacket || audio_payload_type_ == kInvalidPayloadType) {
    return;
  }
  // With a step of 320 and audio packet 100 last, 1600 units without a packet give 5 late. If the
  // threshold allows it, offset is 2 and late becomes 4, which asks for 102 to 105.
  uint32_t late = (timestamp_now - last_receive_timestamp_) / timestamp_step_;
  if (late < static_cast<uint32_t>(late_packet_threshold_)) return;

  uint32_t offset;
  if (last_packet_type_ == kSyncPacket) {
    offset = 1;
  } else {
    offset = 2;
    --late;
  }
  if (late > static_cast<uint32_t>(kMaxSyncPackets)) {
    // The newest ones: the older are skipped as if they had been sent, so what counts as
    // received afterwards is the same.
    CountSkipped(late - kMaxSyncPackets);
    offset += late - kMaxSyncPackets;
    late = kMaxSyncPackets;
  }
  sync_stream->num_sync_packets = static_cast<int32_t>(late);
  if (late == 0) return;

  sync_stream->rtp_info = last_packet_rtp_info_;
  sync_stream->rtp_info.header.sequenceNumber =
      static_cast<uint16_t>(last_packet_rtp_info_.header.sequenceNumber + offset);
  sync_stream->rtp_info.header.timestamp =
      last_packet_rtp_info_.header.timestamp + offset * timestamp_step_;
  sync_stream->rtp_info.header.payloadType = audio_payload_type_;
  sync_stream->receive_timestamp = last_receive_timestamp_ + offset * timestamp_step_;
  sync_stream->timestamp_step = timestamp_step_;

  // The sync packets now count as received.
  const uint32_t m = offset + late - 1;
  // The record moves on to the last sync packet, 105 in that example, so the next call does not
  // ask for the same ones again.
  last_packet_rtp_info_.header.sequenceNumber =
      static_cast<uint16_t>(last_packet_rtp_info_.header.sequenceNumber + m);
  last_packet_rtp_info_.header.timestamp += m * timestamp_step_;
  last_packet_rtp_info_.header.payloadType = audio_payload_type_;
  last_receive_timestamp_ += m * timestamp_step_;
  last_packet_type_ = kSyncPacket;
}

void InitialDelayManager::CountSkipped(uint32_t skipped) {
  // The number is counted on every call, but a line is written only when Count returns true.
  if (!skipped_sync_packets_.Count(DropCounter::MonotonicMs(), skipped)) return;
  Trace::Add(kTraceWarning, kTraceAudioCoding, 0,
             "InitialDelayManager: %llu sync packets skipped since the last line (%llu in all), "
             "at most %d asked for at once",
             static_cast<unsigned long long>(skipped_sync_packets_.SinceLastLine()),
             static_cast<unsigned long long>(skipped_sync_packets_.Total()), kMaxSyncPackets);
}

// Returns false once the initial delay is filled, and then leaves the output untouched.
bool InitialDelayManager::GetPlayoutTimestamp(uint32_t* playout_timestamp) {
  if (!buffering_) return false;
  *playout_timestamp = playout_timestamp_;
  return true;
}

void InitialDelayManager::RecordLastPacket(const TavroRtcRTPHeader& rtp_info,
                                           uint32_t receive_timestamp, PacketType type) {
  last_packet_type_ = type;
  last_receive_timestamp_ = receive_timestamp;
  last_packet_rtp_info_ = rtp_info;
}

void InitialDelayManager::UpdatePlayoutTimestamp(const RTPHeader& current_header,
                                                 int sample_rate_hz) {
  // The playout time trails the newest packet by the full delay: 200 ms at 16000 Hz is 3200 units.
  // The product is taken in 64 bits so that a long delay cannot overflow it.
  playout_timestamp_ = current_header.timestamp -
                       static_cast<uint32_t>(static_cast<int64_t>(sample_rate_hz) *
                                             initial_delay_ms_ / 1000);
}

}  // namespace acm2
}  // namespace TavroRTC
