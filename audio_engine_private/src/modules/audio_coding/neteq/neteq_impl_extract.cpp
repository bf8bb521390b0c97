// NetEq's packet extraction: the decision of each 10 ms output over the packet buffer, the
// stream of low-bit-rate packets and the sync buffer, and the run of packets it takes out of
// the buffer for the decoder.
#include <algorithm>

#include "modules/audio_coding/neteq/buffer_level_filter.h"
#include "modules/audio_coding/neteq/decision_logic.h"
#include "modules/audio_coding/neteq/decoder_database.h"
#include "modules/audio_coding/neteq/delay_manager.h"
#include "modules/audio_coding/neteq/dtmf_buffer.h"
#include "modules/audio_coding/neteq/expand.h"
#include "modules/audio_coding/neteq/merge.h"
#include "modules/audio_coding/neteq/neteq_impl.h"
#include "modules/audio_coding/neteq/neteq_impl_internal.h"
#include "modules/audio_coding/neteq/packet_buffer.h"
#include "modules/audio_coding/neteq/sync_buffer.h"
#include "modules/audio_coding/neteq/timestamp_scaler.h"
#include "system_wrappers/interface/checks.h"
#include "system_wrappers/interface/logging.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {

namespace {

using neteq_impl_internal::IsCngMode;

// Tells whether the previous block was time-stretched, so that GetDecision knows sample_memory
// holds a count still to be settled.
bool IsStretchMode(Modes m) {
  return m == kModeAccelerated || m == kModeAcceleratedLowEnergy || m == kModeStretched ||
         m == kModeStretchedLowEnergy;
}

}  // namespace

// Ages and prunes the buffers, asks the decision logic for an operation, then narrows that choice
// by how much decoded audio is left and how long the decoder's frames are. Returns 0 with the
// operation set and packet_list filled only where new data must be decoded, or 23 when extraction
// fails. On failure the packets already taken out stay in packet_list.
int NetEqImpl::GetDecision(Operations* operation, PacketList* packet_list,
                           DtmfEvent* dtmf_event, bool* play_dtmf) {
  *play_dtmf = false;
  *operation = kUndefined;

  // Waiting times count output blocks, so one is added per call; ExtractPackets multiplies by 10
  // to report milliseconds.
  packet_buffer_->IncrementWaitingTimes(1);
  lbr_stream_->IncrementWaitingTimes(1);
  stats_.IncreaseCounter(output_size_samples_, fs_hz_);

  uint32_t end = sync_buffer_->end_timestamp();
  // While a resynchronisation is pending, end still belongs to the old timeline, and measuring the
  // new stream's packets against it could throw them away.
  if (!new_codec_) {
    packet_buffer_->DiscardOldPackets(end);
    lbr_stream_->DiscardOldPackets(end);
  }
  const RTPHeader* header = packet_buffer_->NextRtpHeader();
  uint32_t noise = static_cast<uint32_t>(decision_logic_->generated_noise_samples);
  // Comfort noise does not move the sync buffer's end, so the timestamp now due is that end plus
  // the noise generated. Unsigned arithmetic keeps the sum right across a timestamp wrap.
  uint32_t due = end + noise;

  const RTPHeader* lbr_header = lbr_stream_->NextRtpHeader();
  // A low-bit-rate packet fills in only when it is exactly the one due and the main buffer has
  // nothing that early. With end 8000 and 320 samples of noise it must be stamped 8320, and the
  // main buffer must be empty or start later.
  if (lbr_header && lbr_header->timestamp == due && (!header || header->timestamp > due)) {
    int discarded = 0;
    Packet* moved = lbr_stream_->GetNextPacket(&discarded);
    // An insertion that flushed the buffer breaks the timeline, so the resynchronisation further
    // down is requested.
    if (moved && packet_buffer_->InsertPacket(moved) == PacketBuffer::kFlushed) {
      new_codec_ = true;
    }
    header = packet_buffer_->NextRtpHeader();
  }

  const RTPHeader* newest = packet_buffer_->LastRtpHeader();
  decision_logic_->newest_packet_speech_ =
      newest && !decoder_database_->IsComfortNoise(newest->payloadType);

  if (header) {
    expand_->set_next_packet_distance(static_cast<int>(header->timestamp - end - noise));
    if (receive_mode_ == 2 && decoder_database_->IsHalc(header->payloadType) &&
        current_cng_rtp_payload_type_ == 0xFF) {
      decision_logic_->timestamp_mode_ = 2;
    }
  } else {
    expand_->set_next_packet_distance(-1);
  }

  // After comfort noise, noise packets for time already covered are dropped, so that one which
  // comes late does not become the next packet. The header is fetched again after each discard
  // because the old one went with its packet.
  if (!new_codec_ && (decision_logic_->cng_state == 1 || last_mode_ == kModeRfc3389Cng)) {
    while (header && decoder_database_->IsComfortNoise(header->payloadType) &&
           (header->timestamp <= end || header->timestamp < due)) {
      TAVRO_CHECK_EQ(packet_buffer_->DiscardNextPacket(), PacketBuffer::kOK);
      packet_buffer_->DiscardOldPackets(end);
      header = packet_buffer_->NextRtpHeader();
    }
  }

  // Decoded audio that can be played before more is needed. The overlap is kept back for expand,
  // so the result is negative when less than the overlap remains.
  const int samples_left = static_cast<int>(sync_buffer_->FutureLength()) -
                           static_cast<int>(expand_->overlap_length());
  if (IsStretchMode(last_mode_)) {
    // The stretch stored the samples it had to work with; taking away what is left and the block
    // just played leaves the change in length. With 240 stored, 100 left and 80 played, 60 samples
    // were removed; a negative result means samples were added.
    decision_logic_->sample_memory -= samples_left + output_size_samples_;
  } else {
    decision_logic_->sample_memory = 0;
  }

  *play_dtmf = dtmf_buffer_->EventAt(due, dtmf_event);
  decision_logic_->playout_position_ = next_playout_timestamp_;

  if (IsCngMode(last_mode_)) {
    int lower = 0, higher = 0;
    delay_manager_->BufferLimits(&lower, &higher);
    const int target = delay_manager_->TargetLevel();
    const int level = buffer_level_filter_->filtered_current_level();
    const int diff = target - level;
    // Levels are in 1/256 of a frame. Below the lower limit, the noise position is moved back by k
    // whole frames and the level raised to match. With target 1024, lower limit 768 and level 500,
    // both terms are 524, so k is 2: two frames and 512 level units. The flag blocks another raise
    // while it stays set.
    if (!cng_level_adjusted_ && level < lower) {
      const int k = std::min(diff, lower - level + 256) / 256;
      decision_logic_->generated_noise_samples -= k * decoder_frame_length_;
      buffer_level_filter_->AdjustFilteredLevel(k * 256);
      cng_level_adjusted_ = true;
    } else if (diff < -768 &&
               (!header || end + output_size_samples_ + decoder_frame_length_ + noise <
                               header->timestamp)) {
      // More than three frames above target, with the next packet still well ahead, one frame of
      // noise is skipped to shorten the delay, and the level drops by one frame.
      decision_logic_->generated_noise_samples = static_cast<int>(noise) + decoder_frame_length_;
      buffer_level_filter_->AdjustFilteredLevel(-256);
    }
  }

  Operations op = decision_logic_->GetDecision(*sync_buffer_, *expand_, decoder_frame_length_,
                                               header, last_mode_, *play_dtmf, &reset_decoder_);
  stats_.MarkSlotDecision(op);
  if (op == kExpand || last_mode_ == kModeExpand) {
    stats_.SetSlotTimestamp(header ? header->timestamp : 0);
  }
  // Keeps the decision logic's own answer; the operation handed back may differ after the checks
  // below.
  last_decision_ = op;

  // A full block is already decoded, so it is played without touching the packet buffer. This also
  // puts off a pending resynchronisation until the old audio has run down. Merge and the two
  // stretches go on because they need to work on the signal.
  if (samples_left >= output_size_samples_ && op != kMerge && op != kAccelerate &&
      op != kPreemptiveExpand) {
    *operation = kNormal;
    return 0;
  }

  decision_logic_->ExpandDecision(op);

  if (new_codec_ || op == kUndefined) {
    if (*play_dtmf && !header) {
      timestamp_ = dtmf_event->timestamp;
    } else if (!header) {
      // Nothing to resynchronise on: a new stream whose first packet was refused, or a stale
      // undefined decision. Conceal; a pending resynchronisation waits for the next packet.
      if (new_codec_ && missing_packet_lines_.Due(clock_->NowMs())) {
        TAVRO_LOG(LS_ERROR) << "GetDecision" << ": " << "Packet missing where it shouldn't.";
      }
      op = kExpand;
    } else {
      timestamp_ = header->timestamp;
      // There is a packet after all, so noise without a packet becomes noise with one; an
      // operation that is not comfort noise is chosen afresh from the packet's payload type.
      if (op == kRfc3389CngNoPacket) {
        op = kRfc3389Cng;
      } else if (op != kRfc3389Cng) {
        op = decoder_database_->IsComfortNoise(header->payloadType) ? kRfc3389Cng : kNormal;
      }
    }
    if (header || *play_dtmf) {
      // The unsigned difference moves the end to the new timeline even when that lies lower: from
      // 5000 to 1000 it adds 2^32 - 4000, which wraps to 1000. Setting end as well makes the later
      // gap computation come to zero, so the jump is not counted as loss.
      sync_buffer_->IncreaseEndTimestamp(timestamp_ - end);
      end = timestamp_;
      new_codec_ = false;
      // Levels and delay estimates measured on the old timeline would mislead decisions on the new
      // one.
      decision_logic_->SoftReset();
      buffer_level_filter_->Reset();
      delay_manager_->Reset();
      stats_.ResetPeriodCounters();
    }
  }

  // Least number of samples the extracted packets should cover. The thresholds below scale with
  // fs_mult_: 80, 160 and 240 samples when it is 1.
  int required = output_size_samples_;
  const int ms10 = 80 * fs_mult_, ms20 = 160 * fs_mult_, ms30 = 240 * fs_mult_;
  switch (op) {
    case kMerge:
      required = std::max(required, merge_->FutureSamplesNeeded());
      break;
    case kExpand:
    case kRfc3389CngNoPacket:
    case kCodecInternalCng:
      // These operations make their sound without a packet, so the block simply continues from the
      // current end.
      timestamp_ = end;
      *operation = op;
      return 0;
    case kAccelerate:
      // With 30 ms in hand the stretch can run on decoded audio alone, and sample_memory records
      // that amount for the next call to settle.
      if (samples_left >= ms30) {
        decision_logic_->sample_memory = samples_left;
        decision_logic_->prev_time_scale = true;
        *operation = op;
        return 0;
      } else if (samples_left >= ms10 && decoder_frame_length_ >= ms30) {
        *operation = kNormal;
        return 0;
      } else if (samples_left < ms20 && decoder_frame_length_ < ms30) {
        op = kNormal;
        required = ms20;
      }
      break;
    case kPreemptiveExpand:
      if (samples_left >= ms30 || (samples_left >= ms10 && decoder_frame_length_ >= ms30)) {
        decision_logic_->sample_memory = samples_left;
        decision_logic_->prev_time_scale = true;
        *operation = op;
        return 0;
      }
      if (samples_left < ms20 && decoder_frame_length_ < ms30) required = ms20;
      break;
    case kDtmf:
      timestamp_ = end;
      // Noise played so far is added to the end so the tone starts where the noise stopped: end
      // 8000 with 400 samples of noise gives 8400. When the previous block was already a tone, the
      // end is left alone.
      if (noise > 0 && last_mode_ != kModeDtmf) {
        sync_buffer_->IncreaseEndTimestamp(noise);
        timestamp_ += noise;
      }
      decision_logic_->generated_noise_samples = 0;
      *operation = op;
      return 0;
    default:
      break;
  }
  *operation = op;

  header = packet_buffer_->NextRtpHeader();
  if (header && op != kDecoderPlc && op != kDecoderPlcAdvance && op != kRepeatAudio &&
      op != kRepeatAudioAdvance) {
    // Moves the end over any gap so the decoded audio lands at the packet's own timestamp.
    sync_buffer_->IncreaseEndTimestamp(header->timestamp - end);
    // A gap is loss only if no comfort noise was covering it. This must read cng_state before the
    // next step clears it.
    if (decision_logic_->cng_state == 0) {
      stats_.AddLostSamples(static_cast<int>(header->timestamp - end));
    }
    if (op != kRfc3389Cng) decision_logic_->cng_state = 0;
    decision_logic_->generated_noise_samples = 0;
    const int extracted = ExtractPackets(required, packet_list);
    if (extracted < 0) {
      TAVRO_LOG(LS_WARNING) << "GetDecision" << ": " << "Failed to extract packets from buffer.";
      return 23;
    }
    if (op == kAccelerate || op == kPreemptiveExpand) {
      decision_logic_->sample_memory = samples_left + extracted;
      decision_logic_->prev_time_scale = true;
      // Decoding may still leave less than 30 ms, too little to accelerate, so the block is played
      // normally.
      if (op == kAccelerate && samples_left + extracted < ms30) *operation = kNormal;
    }
  }
  // Replaces the value ExtractPackets left with the end as it stood before the gap was skipped.
  timestamp_ = end;
  return 0;
}

// Takes a continuous run of packets of one payload type until it covers required_samples. Returns
// the samples covered, or -1 if the buffer is empty or a packet has no decoder.
int NetEqImpl::ExtractPackets(int required_samples, PacketList* packet_list) {
  const RTPHeader* header = packet_buffer_->NextRtpHeader();
  if (!header) return -1;
  const uint32_t first_ts = header->timestamp;
  uint16_t prev_seq = header->sequenceNumber;
  const uint8_t prev_pt = header->payloadType;
  int extracted = 0;
  bool first = true;
  for (;;) {
    // Must be read before GetNextPacket, since header points at the packet still in the buffer.
    timestamp_ = header->timestamp;
    int discard_count = 0;
    Packet* packet = packet_buffer_->GetNextPacket(&discard_count);
    if (!packet) {
      Trace::Add(kTraceError, kTraceAudioCoding, -1,
                 "GetNextPacket should always be able to extract a packet here, discard_cnt %d",
                 discard_count);
      TAVRO_CHECK(false);
    }
    stats_.AddDiscardedPackets(discard_count);
    stats_.StoreWaitingTime(packet->waiting_time * 10);
    // Listed before the decoder check, so the caller also holds the packet when that check fails.
    packet_list->push_back(packet);
    const uint16_t seq = packet->header.sequenceNumber;
    const uint32_t ts = packet->header.timestamp;
    if (receive_mode_ == 2) stats_.RecordPlayedPacket(seq, ts);
    stats_.SetSlotTimestamp(ts);
    if (first_extracted_sequence_number_ == -1) first_extracted_sequence_number_ = seq;
    last_extracted_sequence_number_ = seq;
    if (first) {
      decoded_packet_timestamp_ = ts;
      // A frame number derived from the timestamp, not the RTP sequence number: timestamp 16000
      // with 160-sample frames gives 100, kept to 16 bits.
      decoded_packet_sequence_number_ =
          static_cast<int>((ts / static_cast<uint32_t>(decoder_frame_length_)) & 0xFFFF);
      decoded_rtp_sequence_number_ = seq;
      decoded_rtp_timestamp_ = timestamp_scaler_->ToExternal(ts);
      first = false;
    }
    AudioDecoder* decoder = decoder_database_->GetDecoder(packet->header.payloadType);
    if (!decoder && !decoder_database_->IsComfortNoise(packet->header.payloadType)) {
      Trace::Add(kTraceWarning, kTraceAudioCoding, -1,
                 "Could not find a decoder for a packet about to be extracted, pl %d",
                 packet->header.payloadType);
      return -1;
    }
    int duration;
    if (packet->sync_packet) {
      duration = decoder_frame_length_;
    } else if (!decoder) {
      // Only comfort noise gets here without a decoder; it is counted as one ordinary frame.
      duration = decoder_frame_length_;
    } else if (packet->primary) {
      duration = decoder->PacketDuration(packet->payload, packet->payload_length);
    } else {
      duration = decoder->PacketDurationRedundant(packet->payload, packet->payload_length);
    }
    // A stream on payload type 120 is counted in 320-sample packets whatever its decoder
    // estimates.
    if (current_rtp_payload_type_ == 120) duration = 320;
    // A decoder that cannot tell the duration gives zero or less; without this fallback the run's
    // length would be understated.
    if (duration <= 0) duration = decoder_frame_length_;
    // Measured from the first packet's timestamp to the end of this one, not summed. Two 80-sample
    // packets at 1000 and 1080 give 80, then 160, which ends a request for 160.
    extracted = duration + static_cast<int>(ts - first_ts);

    const RTPHeader* next = packet_buffer_->NextRtpHeader();
    if (!next || next->payloadType != prev_pt || extracted >= required_samples) break;
    // The 16-bit signed difference lets 65535 be followed by 0. A missing sequence number ends the
    // run, leaving the gap to the next decision.
    const bool consecutive = static_cast<int16_t>(next->sequenceNumber - prev_seq) == 1;
    // Frames split from one packet share its sequence number, so the one exactly a frame after the
    // run's first is accepted too.
    const bool same_seq_next_frame =
        next->sequenceNumber == prev_seq &&
        next->timestamp - first_ts == static_cast<uint32_t>(decoder_frame_length_);
    if (!consecutive && !same_seq_next_frame) break;
    prev_seq = next->sequenceNumber;
    header = next;
  }
  return extracted;
}

}  // namespace TavroRTC
