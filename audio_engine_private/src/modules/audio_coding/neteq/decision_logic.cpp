/*
 * Picks the operation for each output block. GetDecision counts generated noise, measures the
 * buffered audio, updates the level filter and then hands over to the rules of the playout mode.
 * The normal logic compares the next packet's timestamp with the end of the sync buffer and may
 * stretch, expand or merge; the fax logic does not stretch and fills gaps by decoder concealment
 * or repetition. The counters carry over from block to block, so a decision depends on prev_mode
 * and on what the owner wrote into the public members since the last call.
 */
#include "modules/audio_coding/neteq/decision_logic.h"

#include <algorithm>

#include "modules/audio_coding/neteq/buffer_level_filter.h"
#include "modules/audio_coding/neteq/decoder_database.h"
#include "modules/audio_coding/neteq/delay_manager.h"
#include "modules/audio_coding/neteq/expand.h"
#include "modules/audio_coding/neteq/packet_buffer.h"
#include "modules/audio_coding/neteq/sync_buffer.h"
#include "system_wrappers/interface/checks.h"

namespace TavroRTC {

// The caller owns the result. The other components are kept as plain pointers and must outlive it.
DecisionLogic* DecisionLogic::Create(int fs_hz, int output_size_samples,
                                     NetEqPlayoutMode playout_mode,
                                     DecoderDatabase* decoder_database,
                                     PacketBuffer* packet_buffer, DelayManager* delay_manager,
                                     BufferLevelFilter* buffer_level_filter) {
  switch (playout_mode) {
    case kPlayoutOn:
    case kPlayoutStreaming:
      return new DecisionLogicNormal(fs_hz, output_size_samples, playout_mode, decoder_database,
                                     packet_buffer, delay_manager, buffer_level_filter);
    case kPlayoutOff:
    case kPlayoutFax:
      return new DecisionLogicFax(fs_hz, output_size_samples, playout_mode, decoder_database,
                                  packet_buffer, delay_manager, buffer_level_filter);
  }
  TAVRO_CHECK(false) << "invalid playout mode " << static_cast<int>(playout_mode);
  return nullptr;
}

DecisionLogic::DecisionLogic(int fs_hz, int output_size_samples, NetEqPlayoutMode mode,
                             DecoderDatabase* decoder_database, PacketBuffer* packet_buffer,
                             DelayManager* delay_manager, BufferLevelFilter* buffer_level_filter)
    : playout_mode(mode),
      decoder_database_(decoder_database),
      packet_buffer_(packet_buffer),
      delay_manager_(delay_manager),
      buffer_level_filter_(buffer_level_filter) {
  // Written for every mode, so a delay manager that served a streaming logic before loses that
  // setting here.
  delay_manager_->set_streaming_mode(mode == kPlayoutStreaming);
  SetSampleRate(fs_hz, output_size_samples);
}

void DecisionLogic::SetSampleRate(int fs_hz, int output_size_samples) {
  TAVRO_CHECK(fs_hz == 8000 || fs_hz == 16000 || fs_hz == 32000 || fs_hz == 48000);
  fs_mult_ = fs_hz / 8000;
  output_size_samples_ = output_size_samples;
}

// Forgets a pending stretch and blocks new ones for the full interval. The expand counters and
// cng_state keep their values.
void DecisionLogic::SoftReset() {
  sample_memory = 0;
  prev_time_scale = false;
  timescale_hold_off_ = kMinTimescaleInterval;
}

// The timestamp span replaces the count only when a playout position is set and lies below the
// newest timestamp. The newest timestamp marks the start of its packet, so one frame is added:
// newest 9600, position 8000 and frame 160 give 1760.
int DecisionLogic::BufferSizeSamples(int samples_left, int decoder_frame_length,
                                     int counted) const {
  int cur = counted;
  if (timestamp_mode_ > 0) {
    uint32_t newest = 0, oldest = 0;
    if (packet_buffer_->GetTimestampRange(&newest, &oldest) == 0 && playout_position_ != 0 &&
        playout_position_ < newest) {
      cur = static_cast<int>(newest - playout_position_) + decoder_frame_length;
    }
  }
  (void)samples_left;
  return cur;
}

Operations DecisionLogic::GetDecision(const SyncBuffer& sync_buffer, const Expand& expand,
                                      int decoder_frame_length, const RTPHeader* packet_header,
                                      Modes prev_mode, bool play_dtmf, bool* reset_decoder) {
  // Expansion counts as generated noise too: the sum is later added to the sync buffer's end
  // timestamp to see whether the waiting packet is due.
  if (prev_mode == kModeRfc3389Cng || prev_mode == kModeCodecInternalCng ||
      prev_mode == kModeExpand) {
    generated_noise_samples += output_size_samples_;
    if (prev_mode == kModeRfc3389Cng) cng_state = 1;
    if (prev_mode == kModeCodecInternalCng) cng_state = 2;
  }
  // Kept signed, since the future part can be shorter than the overlap and the result then falls
  // below zero.
  const int samples_left =
      static_cast<int>(sync_buffer.FutureLength()) - static_cast<int>(expand.overlap_length());
  const int counted =
      samples_left + packet_buffer_->NumSamplesInBuffer(decoder_database_, decoder_frame_length);
  const int cur_size_samples = BufferSizeSamples(samples_left, decoder_frame_length, counted);
  // A stretch that was asked for but did not take place must not correct the level, so the flag
  // survives only if the last mode was a stretch.
  prev_time_scale = prev_time_scale &&
                    (prev_mode == kModeAccelerated || prev_mode == kModeAcceleratedLowEnergy ||
                     prev_mode == kModeStretched || prev_mode == kModeStretchedLowEnergy);
  FilterBufferLevel(cur_size_samples, prev_mode);
  const Operations op = GetDecisionSpecialized(sync_buffer, expand, decoder_frame_length,
                                               packet_header, prev_mode, play_dtmf,
                                               reset_decoder);
  consecutive_expand_decisions_ = (op == kExpand) ? consecutive_expand_decisions_ + 1 : 0;
  return op;
}

void DecisionLogic::ExpandDecision(Operations operation) {
  num_consecutive_expands_ = (operation == kExpand) ? num_consecutive_expands_ + 1 : 0;
}

void DecisionLogic::FilterBufferLevel(int buffer_size_samples, Modes prev_mode) {
  // Converts the block to milliseconds: 160 samples at 16 kHz are 160 / 16 = 10.
  delay_manager_->UpdateCounters(output_size_samples_ / (8 * fs_mult_));
  const bool cng_mode = prev_mode == kModeRfc3389Cng || prev_mode == kModeCodecInternalCng;
  // The level is frozen during comfort noise while newest_packet_speech_ is false; the hold-off
  // below still counts down.
  if (!(cng_mode && !newest_packet_speech_)) {
    buffer_level_filter_->SetTargetBufferLevel(delay_manager_->base_target_level());
    const int buffer_size_packets =
        packet_length_samples > 0 ? buffer_size_samples / packet_length_samples : 0;
    int stretched = 0;
    if (prev_time_scale) {
      stretched = sample_memory;
      timescale_hold_off_ = kMinTimescaleInterval;
    }
    buffer_level_filter_->Update(buffer_size_packets, stretched, packet_length_samples);
    // Cleared so that one stretch is taken off the level only once. The hold-off set to 6 above
    // drops to 5 in this same call and reaches 0 five calls later.
    prev_time_scale = false;
  }
  timescale_hold_off_ = std::max(timescale_hold_off_ - 1, 0);
}

Operations DecisionLogicNormal::GetDecisionSpecialized(
    const SyncBuffer& sync_buffer, const Expand& expand, int decoder_frame_length,
    const RTPHeader* packet_header, Modes prev_mode, bool play_dtmf, bool* reset_decoder) {
  TAVRO_CHECK(playout_mode == kPlayoutOn || playout_mode == kPlayoutStreaming);
  const uint32_t target = sync_buffer.end_timestamp();
  if (!packet_header) return NoPacket(play_dtmf);
  const uint32_t available = packet_header->timestamp;
  // Comfort noise is sorted out first because its timing follows the generated noise, so neither
  // the expand limit nor the late-packet test applies to it.
  if (decoder_database_->IsComfortNoise(packet_header->payloadType))
    return CngOperation(prev_mode, target, available);
  // After more than 100 expands in a row the waiting packet is played at once, however far its
  // timestamp is from the target.
  if (num_consecutive_expands_ > 100) {
    *reset_decoder = true;
    return kNormal;
  }
  if (available == target) return ExpectedPacketAvailable(prev_mode, play_dtmf);
  // The signed difference survives timestamp wrap: available 0xFFFFFFF0 against target 0x10 gives
  // -32, a late packet.
  if (static_cast<int32_t>(available - target) < 0) return kUndefined;
  return FuturePacketAvailable(sync_buffer, expand, decoder_frame_length, prev_mode, target,
                               available, play_dtmf);
}

// A SID packet is due once the noise played so far reaches its timestamp. With target 1000, 320
// samples of noise and a packet at 1400 the difference is -80, so the old noise goes on, or
// expansion if no RFC 3389 noise was playing.
Operations DecisionLogicNormal::CngOperation(Modes prev_mode, uint32_t target,
                                             uint32_t available) {
  const int32_t diff =
      static_cast<int32_t>(static_cast<uint32_t>(generated_noise_samples) + target - available);
  if (diff >= 0) return kRfc3389Cng;
  return prev_mode == kModeRfc3389Cng ? kRfc3389CngNoPacket : kExpand;
}

// A running noise period takes precedence over DTMF.
Operations DecisionLogicNormal::NoPacket(bool play_dtmf) {
  if (cng_state == 1) return kRfc3389CngNoPacket;
  if (cng_state == 2) return kCodecInternalCng;
  return play_dtmf ? kDtmf : kExpand;
}

Operations DecisionLogicNormal::ExpectedPacketAvailable(Modes prev_mode, bool play_dtmf) {
  if (prev_mode == kModeExpand || play_dtmf) return kNormal;
  int low = 0, high = 0;
  delay_manager_->BufferLimits(&low, &high);
  const int level = buffer_level_filter_->filtered_current_level();
  // Level and limits are both Q8. With high at 1024, a level of 1024 accelerates only after the
  // hold-off, while 4096 does so at once; slowing down has no such shortcut.
  if ((level >= high && timescale_hold_off_ == 0) || level >= 4 * high) return kAccelerate;
  if (level < low && timescale_hold_off_ == 0) return kPreemptiveExpand;
  return kNormal;
}

bool DecisionLogicNormal::UnderTargetLevel() const {
  const int level = buffer_level_filter_->filtered_current_level();
  const int target = delay_manager_->TargetLevel();
  return timestamp_mode_ == 2 ? level <= 2 * target : level <= target;
}

Operations DecisionLogicNormal::FuturePacketAvailable(const SyncBuffer& sync_buffer,
                                                      const Expand& expand,
                                                      int decoder_frame_length, Modes prev_mode,
                                                      uint32_t target, uint32_t available,
                                                      bool play_dtmf) {
  // After an expand the packet may be held back until the concealed time has covered the gap.
  // Outside timestamp mode 2, with blocks of 160 and a gap of 640, three expands go on waiting
  // (640 > 480) and four stop it (640 > 640 fails). A gap of 100 blocks or more, too many expands
  // or a level above target ends the wait early.
  if (prev_mode == kModeExpand) {
    const uint32_t leap = available - target;
    const bool ts_mode = timestamp_mode_ == 2;
    const bool within_wait =
        ts_mode ? consecutive_expand_decisions_ <= 41 : num_consecutive_expands_ <= 9;
    const bool early =
        ts_mode ? leap >= static_cast<uint32_t>(output_size_samples_ *
                                                consecutive_expand_decisions_)
                : leap > static_cast<uint32_t>(output_size_samples_ * num_consecutive_expands_);
    if (leap < static_cast<uint32_t>(100 * output_size_samples_) && within_wait && early &&
        UnderTargetLevel()) {
      return play_dtmf ? kDtmf : kExpand;
    }
  }
  const int samples_left =
      static_cast<int>(sync_buffer.FutureLength()) - static_cast<int>(expand.overlap_length());
  const int cur_size_samples = BufferSizeSamples(
      samples_left, decoder_frame_length,
      samples_left + packet_buffer_->NumPacketsInBuffer() * decoder_frame_length);

  if (prev_mode == kModeRfc3389Cng || prev_mode == kModeCodecInternalCng) {
    const int32_t diff =
        static_cast<int32_t>(static_cast<uint32_t>(generated_noise_samples) + target - available);
    // Target level in Q8 packets becomes samples: 512 * 160 >> 8 = 320. Noise is cut short when
    // more than four times that is buffered.
    const int optimal = (delay_manager_->TargetLevel() * packet_length_samples) >> 8;
    if (diff >= 0 || cur_size_samples > 4 * optimal) return kNormal;
    const int excess = -diff - optimal;
    // Shortens a long pause by counting noise that was never played. With 500 samples still to go
    // and optimal 320, the excess of 180 is over 80, so the remaining gap becomes 320.
    if (timestamp_mode_ > 0 && excess > optimal / 4) generated_noise_samples += excess;
    return prev_mode == kModeRfc3389Cng ? kRfc3389CngNoPacket : kCodecInternalCng;
  }
  if (prev_mode == kModeExpand) return kMerge;
  // A packet shorter than the output block is merged without a preceding expand once more than 20
  // ms is buffered (160 samples at 8 kHz).
  if (decoder_frame_length < output_size_samples_ && cur_size_samples > 160 * fs_mult_)
    return kMerge;
  return play_dtmf ? kDtmf : kExpand;
}

// Buffer level, stretching and DTMF play no part in this choice; only timestamps, cng_state and
// the playout mode do.
Operations DecisionLogicFax::GetDecisionSpecialized(const SyncBuffer& sync_buffer,
                                                    const Expand& /*expand*/,
                                                    int /*decoder_frame_length*/,
                                                    const RTPHeader* packet_header,
                                                    Modes /*prev_mode*/, bool /*play_dtmf*/,
                                                    bool* /*reset_decoder*/) {
  TAVRO_CHECK(playout_mode == kPlayoutOff || playout_mode == kPlayoutFax);
  const uint32_t target = sync_buffer.end_timestamp();
  if (packet_header && decoder_database_->IsComfortNoise(packet_header->payloadType)) {
    const int32_t diff = static_cast<int32_t>(static_cast<uint32_t>(generated_noise_samples) +
                                              target - packet_header->timestamp);
    return diff >= 0 ? kRfc3389Cng : kRfc3389CngNoPacket;
  }
  if (!packet_header) {
    if (cng_state == 1) return kRfc3389CngNoPacket;
    if (cng_state == 2) return kCodecInternalCng;
    return playout_mode == kPlayoutFax ? kRepeatAudio : kDecoderPlc;
  }
  const int32_t diff = static_cast<int32_t>(static_cast<uint32_t>(generated_noise_samples) +
                                            target - packet_header->timestamp);
  // A packet older than the target makes diff positive and is played, where the normal logic
  // answers kUndefined.
  if (packet_header->timestamp == target || diff >= 0) return kNormal;
  if (cng_state == 1) return kRfc3389CngNoPacket;
  if (cng_state == 2) return kCodecInternalCng;
  // A later packet is waiting, so the Advance form is chosen; with no packet at all the plain form
  // is returned above.
  return playout_mode == kPlayoutOff ? kDecoderPlcAdvance : kRepeatAudioAdvance;
}

}  // namespace TavroRTC
