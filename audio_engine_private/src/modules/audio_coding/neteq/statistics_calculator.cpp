/*
 * Collects what happened during one report period and turns it into NetEqNetworkStatistics.
 * IncreaseCounter opens the next slot, the marking methods and RecordPlayedPacket attach their
 * data to that slot, and GetNetworkStatistics evaluates everything and starts a new period. Before
 * counting concealed runs it compares neighbouring played packets and clears flagged slots where
 * the timestamps jump further than the missing packets explain. The newest packet is carried over,
 * so that the first packet of the next period has a predecessor.
 */
#include "modules/audio_coding/neteq/statistics_calculator.h"

#include <algorithm>
#include <cstring>

#include "modules/audio_coding/neteq/decision_logic.h"
#include "modules/audio_coding/neteq/delay_manager.h"
#include "system_wrappers/interface/checks.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {

namespace {
// Numbers map to 512 bits by remainder, so 5 and 517 share a bit and the later one counts as seen.
bool TestBit(const uint64_t* set, uint16_t n) {
  const int i = n % 512;
  return (set[i / 64] >> (i % 64)) & 1u;
}
void SetBit(uint64_t* set, uint16_t n) {
  const int i = n % 512;
  set[i / 64] |= uint64_t{1} << (i % 64);
}
}  // namespace

StatisticsCalculator::StatisticsCalculator() {}

StatisticsCalculator::~StatisticsCalculator() { ClearPlayedList(); }

void StatisticsCalculator::ClearPlayedList() { played_list_.clear(); }

void StatisticsCalculator::ClearSlotFlags() { std::memset(slot_flags_, 0, sizeof(slot_flags_)); }

void StatisticsCalculator::ResetPeriodCounters() {
  discarded_packets_ = 0;
  lost_timestamps_ = 0;
  report_samples_ = 0;
}

void StatisticsCalculator::ResetWaitingTimes() {
  std::memset(waiting_times_, 0, sizeof(waiting_times_));
  len_waiting_times_ = 0;
  next_waiting_time_index_ = 0;
}

void StatisticsCalculator::IncreaseCounter(int num_samples, int fs_hz) {
  report_samples_ += num_samples;
  // More than 60 seconds of samples without a report restart the loss and discard counts; the
  // stretch counters keep running.
  if (report_samples_ > static_cast<uint32_t>(60 * fs_hz)) {
    lost_timestamps_ = 0;
    report_samples_ = 0;
    discarded_packets_ = 0;
  }
  // After 200 steps the index stays at 199, so later marks overwrite the last slot.
  current_slot_ = std::min(current_slot_ + 1, kSlots - 1);
}

void StatisticsCalculator::StoreWaitingTime(int waiting_time_ms) {
  TAVRO_CHECK_LT(next_waiting_time_index_, kLenWaitingTimes);
  waiting_times_[next_waiting_time_index_] = waiting_time_ms;
  // Once 100 times are stored the oldest is overwritten, and WaitingTimes then returns them in
  // array order, not in order of arrival.
  next_waiting_time_index_ = (next_waiting_time_index_ + 1) % kLenWaitingTimes;
  len_waiting_times_ = std::min(len_waiting_times_ + 1, kLenWaitingTimes);
}

void StatisticsCalculator::WaitingTimes(std::vector<int>* waiting_times) {
  if (!waiting_times) return;
  waiting_times->assign(waiting_times_, waiting_times_ + len_waiting_times_);
  ResetWaitingTimes();
}

void StatisticsCalculator::RecordSequenceNumber(uint16_t seq, bool exclude1, bool exclude2) {
  packets_counted_ += 1;
  // A repeat still counts in packets_counted_ but stops here, so the first arrival alone decides
  // whether a number enters the counted set.
  if (TestBit(seen_set_, seq)) return;
  SetBit(seen_set_, seq);
  distinct_sequence_numbers_ += 1;
  if (!exclude1 && !exclude2 && !TestBit(counted_set_, seq)) {
    SetBit(counted_set_, seq);
    counted_sequence_numbers_ += 1;
  }
}

void StatisticsCalculator::RecordInTimePacket(uint16_t /*seq*/, bool late) {
  if (!late) in_time_packets_ += 1;
}

void StatisticsCalculator::RecordDuplicate(bool flag) {
  if (!flag) duplicates_ += 1;
}

void StatisticsCalculator::RecordNewPacket(bool late) {
  new_packets_ += 1;
  if (late) late_new_packets_ += 1;
}

void StatisticsCalculator::RecordDecode(bool produced_samples) {
  decode_attempts_ += 1;
  if (produced_samples) decoded_packets_ += 1;
}

void StatisticsCalculator::RecordPlayedPacket(uint16_t seq, uint32_t timestamp) {
  PlayedPacket* record = &records_[next_record_];
  // A record about to be reused must leave the list first.
  played_list_.remove(record);
  record->sequence_number = seq;
  record->timestamp = timestamp;
  record->slot = current_slot_;
  played_list_.push_front(record);
  next_record_ = next_record_ >= kRecords - 1 ? 0 : next_record_ + 1;
}

void StatisticsCalculator::SetSlotTimestamp(uint32_t timestamp) {
  if (current_slot_ >= 0) slot_timestamps_[current_slot_] = timestamp;
}

void StatisticsCalculator::MarkSlotDecision(int operation) {
  if (current_slot_ >= 0) slot_flags_[current_slot_] = operation == kExpand ? 1 : 0;
}

void StatisticsCalculator::CorrectSlotOperation(int operation) {
  if (current_slot_ < 0) return;
  if (current_slot_ == 0) {
    slot_flags_[0] = operation == kExpand ? 1 : 0;
    return;
  }
  // A concealed slot is taken back only when the slot before it was not concealed; inside a run
  // the flag stays.
  if (!slot_flags_[current_slot_ - 1] && operation != kExpand && slot_flags_[current_slot_]) {
    slot_flags_[current_slot_] = 0;
    slot_timestamps_[current_slot_] = 0;
  }
}

void StatisticsCalculator::SetSlotSamples(int n) {
  if (n <= 0) return;
  // Stored slot indexes and flags refer to the old slot length and cannot be mixed with the new
  // one.
  if (n != slot_samples_) {
    ClearPlayedList();
    ClearSlotFlags();
  }
  slot_samples_ = n;
}

void StatisticsCalculator::SetFrameSamples(int n) {
  if (n > 0) frame_samples_ = n;
}

void StatisticsCalculator::SetCopyConfig(int packet_spacing, int copies) {
  if (packet_spacing <= 0 || copies < 0) return;
  if (packet_spacing != packet_spacing_ || copies != copies_per_packet_) {
    ClearPlayedList();
    ClearSlotFlags();
    // At most 512 numbers are counted, so with up to 19 copies per packet this start value keeps
    // missing negative, and missing_copies reads 0 for the period of the change.
    duplicates_ = 10000;
  }
  packet_spacing_ = packet_spacing;
  copies_per_packet_ = copies;
}

uint16_t StatisticsCalculator::CalculateQ14Ratio(uint32_t numerator, uint32_t denominator) {
  // Testing zero first makes 0 / 0 give 0; the next test saturates at 16384 and also catches a
  // zero denominator before the division. 80 of 320 gives 4096.
  if (numerator == 0) return 0;
  if (numerator >= denominator) return 1 << 14;
  const uint64_t ratio = (static_cast<uint64_t>(numerator) << 14) / denominator;
  TAVRO_CHECK_LT(ratio, uint64_t{1} << 14) << "(numerator << 14) / denominator < (1 << 14)";
  return static_cast<uint16_t>(ratio);
}

// Walks the flagged slots between two played packets: the first gap / slot_samples_ are kept as
// real loss, the next excess / slot_samples_ are cleared. With 320-sample slots, a gap of 1280 and
// an excess of 640, up to four flags stay and the next two go.
void StatisticsCalculator::CleanCoveredSlots(int start, int end, int gap, int excess) {
  const int gap_slots = slot_samples_ > 0 ? gap / slot_samples_ : 0;
  int to_clear = slot_samples_ > 0 ? excess / slot_samples_ : 0;
  int counted = 0;
  for (int s = start; s <= end && s < kSlots; ++s) {
    if (!slot_flags_[s]) continue;
    if (counted < gap_slots) {
      ++counted;
      continue;
    }
    if (to_clear <= 0) break;
    // The older packet's own slot is played audio, never covered time.
    if (s == start) continue;
    slot_flags_[s] = 0;
    --to_clear;
  }
}

void StatisticsCalculator::GetNetworkStatistics(int fs_hz, int num_samples_in_buffers,
                                                int /*samples_per_packet*/,
                                                const DelayManager& delay_manager,
                                                const DecisionLogic& decision_logic,
                                                NetEqNetworkStatistics* stats) {
  TAVRO_CHECK_GE(fs_hz, 1);
  TAVRO_CHECK(stats != nullptr);
  stats->added_zero_samples = added_zero_samples_;
  stats->current_buffer_ms =
      static_cast<uint16_t>(static_cast<int64_t>(num_samples_in_buffers) * 1000 / fs_hz);
  const int per_ms = fs_hz / 1000;
  const int ms_per_packet = per_ms > 0 ? decision_logic.packet_length_samples / per_ms : 0;
  // The shift drops eight fraction bits: a target of 640 (2.5 packets) at 20 ms per packet gives
  // 40 ms.
  stats->preferred_buffer_ms =
      static_cast<uint16_t>((delay_manager.TargetLevel() >> 8) * ms_per_packet);
  stats->jitter_peaks_found = delay_manager.PeakFound() ? 1 : 0;
  stats->clock_drift_ppm = delay_manager.AverageIAT();
  stats->loss_rate_q14 = CalculateQ14Ratio(lost_timestamps_, report_samples_);
  stats->accelerate_rate_q14 = CalculateQ14Ratio(accelerate_samples_, report_samples_);
  stats->preemptive_rate_q14 = CalculateQ14Ratio(preemptive_samples_, report_samples_);

  // The ratios above divide by report_samples_, so the reset has to follow them.
  ResetPeriodCounters();
  preemptive_samples_ = 0;
  accelerate_samples_ = 0;
  added_zero_samples_ = 0;
  expanded_voice_samples_ = 0;
  expanded_noise_samples_ = 0;
  next_record_ = 0;

  if (!played_list_.empty()) {
    // Copied by value because records_[0] is overwritten below and may be where a list node
    // points.
    const PlayedPacket newest = *played_list_.front();
    // No later packet bounds the concealment after this slot, so it is left out of the report.
    for (int s = std::max(newest.slot + 1, 0); s < kSlots; ++s) slot_flags_[s] = 0;
    auto it = played_list_.begin();
    for (auto older = std::next(it); older != played_list_.end(); ++it, ++older) {
      const PlayedPacket& n = **it;
      const PlayedPacket& o = **older;
      const int d = static_cast<int16_t>(n.sequence_number - o.sequence_number);
      if (d <= 0) {
        // The same number played again clears the flags from the older slot up to the one before
        // the newer.
        if (d == 0) {
          for (int s = std::max(o.slot, 0); s <= std::max(n.slot - 1, 0) && s < kSlots; ++s)
            slot_flags_[s] = 0;
        } else {
          Trace::Add(kTraceWarning, kTraceAudioCoding, -1,
                     "statistics calculator seqn error prev %d curr %d", o.sequence_number,
                     n.sequence_number);
        }
        continue;
      }
      // Audio that the d - 1 missing packets leave uncovered by copies. With spacing and frame
      // 640, no copies and d = 3 this is 1280, so a timestamp step of 1920 has no excess and a
      // step of 2560 has 640.
      const int gap =
          d == 1 ? 0 : std::max(packet_spacing_ - copies_per_packet_ * frame_samples_, 0) * (d - 1);
      const int excess = static_cast<int>(n.timestamp - o.timestamp) - (frame_samples_ + gap);
      if (excess >= 1) CleanCoveredSlots(std::max(o.slot, 0), std::max(n.slot, 0), gap, excess);
    }
    played_list_.clear();
    records_[0] = newest;
    // Slot -1 marks a packet from the previous period; the comparisons above raise it to 0.
    records_[0].slot = -1;
    played_list_.push_front(&records_[0]);
    next_record_ = 1;
  }

  current_slot_ = -1;
  int count = 0, longest = 0, run = 0, long_runs = 0, long_ms = 0;
  // The extra pass at kSlots closes a run that reaches the last slot.
  for (int s = 0; s <= kSlots; ++s) {
    if (s < kSlots && slot_flags_[s]) {
      ++count;
      ++run;
      continue;
    }
    longest = std::max(longest, run);
    // A run counts as long from 20 slots on; exactly 20 add 200 ms.
    if (run > 19) {
      ++long_runs;
      long_ms += 10 * run;
    }
    run = 0;
  }
  stats->concealed_slots = static_cast<uint16_t>((count + 1) >> 1);
  stats->longest_concealment = static_cast<uint16_t>((longest + 1) >> 1);
  stats->long_concealments = static_cast<uint16_t>(long_runs);
  stats->long_concealment_ms = static_cast<uint16_t>(long_ms);

  const int ratio = slot_samples_ > 0 ? frame_samples_ / slot_samples_ : 0;
  // 50 counted numbers with one copy each and 40 duplicates_ leave 10; two slots per frame make
  // 20, halved to 10 below.
  const int64_t missing =
      (static_cast<int64_t>(counted_sequence_numbers_) * copies_per_packet_ -
       static_cast<int64_t>(duplicates_)) * ratio;
  stats->missing_copies = static_cast<uint16_t>(std::max<int64_t>(0, missing) >> 1);

  if (in_time_packets_ == 0) {
    stats->in_time_percent = 0;
  } else if (in_time_packets_ >= packets_counted_) {
    stats->in_time_percent = 100;
  } else {
    // Both steps truncate: 45 of 50 gives 14745 and then 89.
    stats->in_time_percent = static_cast<uint16_t>(
        (CalculateQ14Ratio(in_time_packets_, packets_counted_) * 100) >> 14);
  }
  stats->distinct_sequence_numbers = static_cast<uint16_t>(distinct_sequence_numbers_);
  stats->new_packets = static_cast<uint16_t>(new_packets_);
  stats->late_packets = static_cast<uint16_t>(late_new_packets_);
  stats->decode_attempts = static_cast<uint16_t>(decode_attempts_);
  stats->decoded_packets = static_cast<uint16_t>(decoded_packets_);

  ClearSlotFlags();
  std::memset(slot_timestamps_, 0, sizeof(slot_timestamps_));
  std::memset(seen_set_, 0, sizeof(seen_set_));
  std::memset(counted_set_, 0, sizeof(counted_set_));
  // Period data goes back to zero here; the slot, frame and copy settings and the waiting times
  // stay.
  distinct_sequence_numbers_ = packets_counted_ = in_time_packets_ = duplicates_ = 0;
  counted_sequence_numbers_ = new_packets_ = late_new_packets_ = 0;
  decode_attempts_ = decoded_packets_ = 0;
}

}  // namespace TavroRTC
