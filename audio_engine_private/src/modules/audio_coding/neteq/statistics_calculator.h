// Measures one NetEq instance: concealment, stretching, loss and discard counters, packet
// waiting times, a per-10-ms picture of the report period and sequence-number counters.
#pragma once

#include <cstdint>
#include <list>
#include <vector>

namespace TavroRTC {

class DecisionLogic;
class DelayManager;

// Filled by StatisticsCalculator::GetNetworkStatistics. The q14 rates run from 0 to 16384, which
// stands for the whole report period; the plain counters are cut to 16 bits on the way in.
struct NetEqNetworkStatistics {
  uint16_t current_buffer_ms = 0;
  uint16_t preferred_buffer_ms = 0;
  uint16_t jitter_peaks_found = 0;
  uint16_t loss_rate_q14 = 0;
  uint16_t in_time_percent = 0;
  // Copies expected for the counted sequence numbers but not recorded, held at 0 when more were
  // recorded than expected.
  uint16_t missing_copies = 0;
  uint16_t preemptive_rate_q14 = 0;
  uint16_t accelerate_rate_q14 = 0;
  int32_t clock_drift_ppm = 0;
  int32_t added_zero_samples = 0;
  // Flagged slots in pairs, rounded up, so 5 slots read 3; longest_concealment uses the same unit.
  uint16_t concealed_slots = 0;
  uint16_t longest_concealment = 0;
  // Runs of at least 20 flagged slots; the next field holds their total length.
  uint16_t long_concealments = 0;
  uint16_t long_concealment_ms = 0;
  uint16_t distinct_sequence_numbers = 0;
  uint16_t new_packets = 0;
  uint16_t late_packets = 0;
  uint16_t decode_attempts = 0;
  uint16_t decoded_packets = 0;
};

// For each output step IncreaseCounter comes first and the slot and played-packet calls follow,
// because those write to current_slot_. Copying is deleted since played_list_ holds pointers into
// this object's own records_. The class has no locking of its own.
class StatisticsCalculator {
 public:
  static constexpr int kLenWaitingTimes = 100;
  // 200 slots of 10 ms cover 2 seconds; a longer period keeps writing to the last slot.
  static constexpr int kSlots = 200;
  // When the ring is full the oldest played packet leaves the list and its record is reused.
  static constexpr int kRecords = 202;

  StatisticsCalculator();
  virtual ~StatisticsCalculator();
  StatisticsCalculator(const StatisticsCalculator&) = delete;
  StatisticsCalculator& operator=(const StatisticsCalculator&) = delete;

  void ResetPeriodCounters();
  void ResetWaitingTimes();
  // The stretch, zero-sample and expand totals are cleared by GetNetworkStatistics, not by
  // ResetPeriodCounters.
  void AddPreemptiveSamples(int n) { preemptive_samples_ += n; }
  void AddAcceleratedSamples(int n) { accelerate_samples_ += n; }
  void AddZeroSamples(int n) { added_zero_samples_ += n; }
  void AddExpandedVoiceSamples(int n) { expanded_voice_samples_ += n; }
  void AddExpandedNoiseSamples(int n) { expanded_noise_samples_ += n; }
  void AddDiscardedPackets(int n) { discarded_packets_ += n; }
  void AddLostSamples(int n) { lost_timestamps_ += n; }
  void IncreaseCounter(int num_samples, int fs_hz);
  void StoreWaitingTime(int waiting_time_ms);
  void WaitingTimes(std::vector<int>* waiting_times);

  // Either exclude flag keeps the number out of the base for missing_copies, though it still
  // counts as distinct.
  void RecordSequenceNumber(uint16_t sequence_number, bool exclude1, bool exclude2);
  void RecordInTimePacket(uint16_t sequence_number, bool late);
  // Counts when flag is false.
  void RecordDuplicate(bool flag);
  void RecordNewPacket(bool late);
  void RecordDecode(bool produced_samples);
  void RecordPlayedPacket(uint16_t sequence_number, uint32_t timestamp);
  void SetSlotTimestamp(uint32_t timestamp);
  void MarkSlotDecision(int operation);
  void CorrectSlotOperation(int operation);
  void SetSlotSamples(int n);
  void SetFrameSamples(int n);
  void SetCopyConfig(int packet_spacing, int copies);

  void GetNetworkStatistics(int fs_hz, int num_samples_in_buffers, int samples_per_packet,
                            const DelayManager& delay_manager,
                            const DecisionLogic& decision_logic, NetEqNetworkStatistics* stats);

  static uint16_t CalculateQ14Ratio(uint32_t numerator, uint32_t denominator);

  // Read by tests and the output cycle.
  uint32_t lost_timestamps() const { return lost_timestamps_; }
  uint32_t report_samples() const { return report_samples_; }
  int discarded_packets() const { return discarded_packets_; }
  uint32_t expanded_voice_samples() const { return expanded_voice_samples_; }
  uint32_t expanded_noise_samples() const { return expanded_noise_samples_; }
  uint32_t accelerate_samples() const { return accelerate_samples_; }
  uint32_t preemptive_samples() const { return preemptive_samples_; }
  int current_slot() const { return current_slot_; }
  // Sets a slot flag directly (a report-period picture for tests of the run statistics).
  void SetSlotFlagForTest(int slot, bool flagged) { slot_flags_[slot] = flagged ? 1 : 0; }

 private:
  // The slot is -1 when the packet was recorded before a slot was opened or was carried over from
  // the last report.
  struct PlayedPacket {
    uint16_t sequence_number = 0;
    uint32_t timestamp = 0;
    int32_t slot = 0;
  };
  void ClearPlayedList();
  void ClearSlotFlags();
  void CleanCoveredSlots(int start, int end, int gap, int excess);

  uint32_t preemptive_samples_ = 0;
  uint32_t accelerate_samples_ = 0;
  int32_t added_zero_samples_ = 0;
  uint32_t expanded_voice_samples_ = 0;
  uint32_t expanded_noise_samples_ = 0;
  int32_t discarded_packets_ = 0;
  uint32_t lost_timestamps_ = 0;
  uint32_t report_samples_ = 0;
  int32_t waiting_times_[kLenWaitingTimes] = {};
  int len_waiting_times_ = 0;
  int next_waiting_time_index_ = 0;
  std::list<PlayedPacket*> played_list_;  // newest first; nodes point into records_
  // 1 where the slot's operation was kExpand and no correction has cleared it.
  uint8_t slot_flags_[kSlots] = {};
  PlayedPacket records_[kRecords];
  int next_record_ = 0;
  // Stays -1 until the first IncreaseCounter of a period; the slot setters do nothing until then.
  int32_t current_slot_ = -1;
  // With the defaults a frame fills two slots (640 / 320).
  int32_t slot_samples_ = 320;
  int32_t frame_samples_ = 640;
  int32_t packet_spacing_ = 640;
  int32_t copies_per_packet_ = 0;
  uint32_t slot_timestamps_[kSlots] = {};
  uint32_t distinct_sequence_numbers_ = 0;
  uint32_t packets_counted_ = 0;
  uint32_t in_time_packets_ = 0;
  uint32_t duplicates_ = 0;
  uint32_t counted_sequence_numbers_ = 0;
  uint32_t new_packets_ = 0;
  uint32_t late_new_packets_ = 0;
  uint32_t decode_attempts_ = 0;
  uint32_t decoded_packets_ = 0;
  // 512 bits, indexed by the sequence number modulo 512.
  uint64_t seen_set_[8] = {};
  uint64_t counted_set_[8] = {};
};

}  // namespace TavroRTC
