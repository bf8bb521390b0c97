/*
 * Turns gaps in received RTP sequence numbers into a list ordered oldest first, each entry with an
 * estimated timestamp and the milliseconds left until it would be played. Arriving packets add
 * entries, remove those that were filled and promote late ones to missing; decoded packets drop
 * what playout has passed and refresh the remaining times. Both paths share the last received and
 * last decoded positions, so estimates must be made before the received position moves on. The
 * list is trimmed before its ordering reference moves.
 */
#include "modules/audio_coding/main/acm2/nack.h"

#include "system_wrappers/interface/checks.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {
namespace acm2 {

namespace {
const int kDefaultSampleRateKhz = 48;
const int kDefaultPacketSizeMs = 20;

// One line per burst of sequence numbers a sender made the list refuse.
void TraceRefused(DropCounter* counter, const char* kind, uint16_t number, const char* relation,
                  const char* outcome, uint16_t last_decoded) {
  // Every refusal is counted before the early return, so the totals in the next line written
  // include the silent ones.
  if (!counter->Count(DropCounter::MonotonicMs())) return;
  Trace::Add(kTraceDebug, kTraceAudioCoding, 0,
             "Nack: %s sequence number %u is %s the last decoded %u; %s; %llu since the last "
             "line, %llu in all",
             kind, number, relation, last_decoded, outcome,
             static_cast<unsigned long long>(counter->SinceLastLine()),
             static_cast<unsigned long long>(counter->Total()));
}
}  // namespace

// The comparator holds the address of order_base_, so assigning that member changes the ordering
// without rebuilding the map. Until two packets give a real spacing, 48 * 20 = 960 samples per
// packet is assumed.
Nack::Nack(int nack_threshold_packets)
    : nack_threshold_packets_(nack_threshold_packets),
      sequence_num_last_received_rtp_(0),
      timestamp_last_received_rtp_(0),
      any_rtp_received_(false),
      sequence_num_last_decoded_rtp_(0),
      timestamp_last_decoded_rtp_(0),
      any_rtp_decoded_(false),
      sample_rate_khz_(kDefaultSampleRateKhz),
      samples_per_packet_(kDefaultSampleRateKhz * kDefaultPacketSizeMs),
      order_base_(0x8000),
      nack_list_(SeqCompare{&order_base_}),
      max_nack_list_size_(kNackListSizeLimit) {}

void Nack::UpdateSampleRate(int sample_rate_hz) {
  TAVRO_CHECK(sample_rate_hz > 0);
  sample_rate_khz_ = sample_rate_hz / 1000;
}

// Moving the reference under a filled map is valid only while the elements keep their relative
// order. With 10 last received the base is 32778, and 65534 and 3 lie 32756 and 32761 beyond it,
// so 65534 still sorts first.
void Nack::Rebase() {
  // Half the sequence space away from the newest number: older than every element the list can
  // hold (at most max_nack_list_size_ below the last received one).
  order_base_ = static_cast<uint16_t>(sequence_num_last_received_rtp_ + 0x8000);
}

void Nack::UpdateLastReceivedPacket(uint16_t sequence_number, uint32_t timestamp) {
  if (!any_rtp_received_) {
    sequence_num_last_received_rtp_ = sequence_number;
    timestamp_last_received_rtp_ = timestamp;
    any_rtp_received_ = true;
    Rebase();
    // Before anything is decoded, the first received packet serves as the playout position that
    // times to play are measured from.
    if (!any_rtp_decoded_) {
      sequence_num_last_decoded_rtp_ = sequence_number;
      timestamp_last_decoded_rtp_ = timestamp;
    }
    return;
  }
  if (sequence_number == sequence_num_last_received_rtp_) return;

  // The packet has arrived: it is no longer worth asking for.
  nack_list_.erase(sequence_number);

  if (IsNewerSequenceNumber(sequence_num_last_received_rtp_, sequence_number)) return;  // late

  // At least 1 here, since equal and late numbers have returned, so the division below is sound.
  // From 65534 to 1 the difference wraps to 3; a timestamp step of 2880 then gives 960 samples per
  // packet.
  const uint16_t packets_ahead =
      static_cast<uint16_t>(sequence_number - sequence_num_last_received_rtp_);
  samples_per_packet_ =
      static_cast<int>((timestamp - timestamp_last_received_rtp_) / packets_ahead);

  // Must precede the assignments below: the gap and its timestamps are counted from the previous
  // packet.
  UpdateList(sequence_number);

  sequence_num_last_received_rtp_ = sequence_number;
  timestamp_last_received_rtp_ = timestamp;
  LimitNackListSize();
  Rebase();
}

void Nack::UpdateList(uint16_t sequence_number_current_received_rtp) {
  ChangeFromLateToMissing(sequence_number_current_received_rtp);
  if (IsNewerSequenceNumber(sequence_number_current_received_rtp,
                            static_cast<uint16_t>(sequence_num_last_received_rtp_ + 1))) {
    AddToList(sequence_number_current_received_rtp);
  }
}

void Nack::ChangeFromLateToMissing(uint16_t sequence_number_current_received_rtp) {
  // With a threshold of 2 and packet 105 this is 103: 102 and older become missing, while 103 and
  // 104 stay late. The list runs oldest first, so the loop can stop at the first entry that is not
  // older.
  const uint16_t upper =
      static_cast<uint16_t>(sequence_number_current_received_rtp - nack_threshold_packets_);
  for (auto& entry : nack_list_) {
    if (!IsNewerSequenceNumber(upper, entry.first)) break;
    entry.second.is_missing = true;
  }
}

void Nack::AddToList(uint16_t sequence_number_current_received_rtp) {
  if (any_rtp_decoded_ &&
      !IsNewerSequenceNumber(sequence_number_current_received_rtp,
                             sequence_num_last_decoded_rtp_)) {
    TraceRefused(&refused_gaps_, "received", sequence_number_current_received_rtp,
                 "not newer than", "gap ignored", sequence_num_last_decoded_rtp_);
    return;
  }
  // Only the numbers the size limit keeps: after a long jump the work stays bounded.
  uint16_t first = static_cast<uint16_t>(sequence_num_last_received_rtp_ + 1);
  // With 100 last received, 1000 arriving and a limit of 500, the gap is 899, so first moves from
  // 101 to 500 and exactly 500 to 999 are added.
  const uint16_t gap = static_cast<uint16_t>(sequence_number_current_received_rtp - first);
  if (gap > max_nack_list_size_) {
    first = static_cast<uint16_t>(sequence_number_current_received_rtp - max_nack_list_size_);
  }
  const uint16_t upper_bound_missing =
      static_cast<uint16_t>(sequence_number_current_received_rtp - nack_threshold_packets_);
  // The ordering reference still belongs to the previous packet, half the sequence space behind
  // it, so numbers up to 0x7FFF ahead sort after the existing entries.
  for (uint16_t n = first; n != sequence_number_current_received_rtp; ++n) {
    if (nack_list_.count(n)) continue;
    const bool is_missing = IsNewerSequenceNumber(upper_bound_missing, n);
    const uint32_t timestamp = EstimateTimestamp(n);
    nack_list_.emplace(n, NackElement{TimeToPlay(timestamp), timestamp, is_missing});
  }
}

// Assumes evenly spaced packets after the last received one: with 100 at timestamp 96000 and 960
// samples per packet, 102 is put at 97920.
uint32_t Nack::EstimateTimestamp(uint16_t sequence_num) const {
  const uint16_t sequence_num_diff = static_cast<uint16_t>(sequence_num - sequence_num_last_received_rtp_);
  return static_cast<uint32_t>(sequence_num_diff) * static_cast<uint32_t>(samples_per_packet_) +
         timestamp_last_received_rtp_;
}

// Samples divided by samples per millisecond: 1920 samples at 48 kHz are 40 ms. Unsigned
// subtraction carries the distance across a timestamp wrap.
int32_t Nack::TimeToPlay(uint32_t timestamp) const {
  const uint32_t samples = timestamp - timestamp_last_decoded_rtp_;
  return static_cast<int32_t>(samples / static_cast<uint32_t>(sample_rate_khz_));
}

// Entries due within this 10 ms can no longer be filled in time, so they go before the rest are
// counted down: 10, 30 and 50 become 20 and 40.
void Nack::UpdateEstimatedPlayoutTimeBy10ms() {
  while (!nack_list_.empty() && nack_list_.begin()->second.time_to_play_ms <= 10) {
    nack_list_.erase(nack_list_.begin());
  }
  for (auto& entry : nack_list_) entry.second.time_to_play_ms -= 10;
}

void Nack::UpdateLastDecodedPacket(uint16_t sequence_number, uint32_t timestamp) {
  if (any_rtp_decoded_ && sequence_number == sequence_num_last_decoded_rtp_) {
    // Nothing new decoded in this 10 ms: playout moved on by 10 ms all the same.
    UpdateEstimatedPlayoutTimeBy10ms();
    // Keeps the playout position in step, 480 samples at 48 kHz, so that entries added later are
    // timed from where playout really is.
    timestamp_last_decoded_rtp_ += 10 * sample_rate_khz_;
    return;
  }
  if (any_rtp_decoded_ && IsNewerSequenceNumber(sequence_num_last_decoded_rtp_, sequence_number)) {
    TraceRefused(&refused_decoded_, "decoded", sequence_number, "older than", "ignored",
                 sequence_num_last_decoded_rtp_);
    return;
  }
  sequence_num_last_decoded_rtp_ = sequence_number;
  timestamp_last_decoded_rtp_ = timestamp;
  EraseUpTo(sequence_number);
  // Replaces the counted-down times with ones measured from the new decoded timestamp, so errors
  // of the 10 ms steps do not build up.
  for (auto& entry : nack_list_) {
    entry.second.time_to_play_ms = TimeToPlay(entry.second.estimated_timestamp);
  }
  any_rtp_decoded_ = true;
}

void Nack::EraseUpTo(uint16_t limit) {
  while (!nack_list_.empty() && !IsNewerSequenceNumber(nack_list_.begin()->first, limit)) {
    nack_list_.erase(nack_list_.begin());
  }
}

void Nack::LimitNackListSize() {
  // Keeps the max_nack_list_size_ numbers below the last received one. Measured as a distance
  // rather than by age so that, after a jump of half the sequence space, no stale element can hide
  // behind the age comparison's wrap and break the list's order when it is rebased.
  while (!nack_list_.empty() &&
         static_cast<uint16_t>(sequence_num_last_received_rtp_ - nack_list_.begin()->first) >
             max_nack_list_size_) {
    nack_list_.erase(nack_list_.begin());
  }
}

std::vector<uint16_t> Nack::GetNackList(int round_trip_time_ms) const {
  std::vector<uint16_t> sequence_numbers;
  for (const auto& entry : nack_list_) {
    // Late entries are held back, as they may just be reordered. The comparison is strict: 40 ms
    // left with a 40 ms round trip is not worth asking for.
    if (entry.second.is_missing && entry.second.time_to_play_ms > round_trip_time_ms) {
      sequence_numbers.push_back(entry.first);
    }
  }
  return sequence_numbers;
}

int Nack::SetMaxNackListSize(size_t max_nack_list_size) {
  if (max_nack_list_size == 0 || max_nack_list_size > kNackListSizeLimit) return -1;
  max_nack_list_size_ = max_nack_list_size;
  // A smaller limit takes effect at once by dropping the oldest entries; the ordering reference
  // does not depend on the size and stays.
  LimitNackListSize();
  return 0;
}

// The configured maximum list size and the refusal counters survive a reset, but the sample rate
// returns to 48 kHz, so a stream at another rate needs UpdateSampleRate again.
void Nack::Reset() {
  nack_list_.clear();
  sequence_num_last_received_rtp_ = 0;
  timestamp_last_received_rtp_ = 0;
  any_rtp_received_ = false;
  sequence_num_last_decoded_rtp_ = 0;
  timestamp_last_decoded_rtp_ = 0;
  any_rtp_decoded_ = false;
  sample_rate_khz_ = kDefaultSampleRateKhz;
  samples_per_packet_ = kDefaultSampleRateKhz * kDefaultPacketSizeMs;
  order_base_ = 0x8000;
}

}  // namespace acm2
}  // namespace TavroRTC
