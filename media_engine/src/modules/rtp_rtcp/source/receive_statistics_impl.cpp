/*
 * Keeps receive statistics per SSRC: loss, jitter, byte and packet counts, bitrate and the time of
 * the last packet. The table object finds or makes the statistician for a packet's SSRC and passes
 * the packet on; the statistician sorts it as in order or late, updates its counters, and turns
 * the change since the previous report into a new report block on request. Two locks are used, one
 * for the table and one in each statistician, and where both are held the table's is taken first.
 * Two atomics, the last used statistician and the packed order state, let the per-packet paths
 * skip locks.
 */
#include "modules/rtp_rtcp/source/receive_statistics_impl.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "modules/rtp_rtcp/source/rtp_utility.h"
#include "system_wrappers/interface/checks.h"
#include "system_wrappers/interface/clock.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {

namespace {

// Serves both tests of silence: a stream this old is left out of the active list, and its
// statistician may be taken over by a new SSRC.
const int64_t kStatisticsTimeoutMs = 8000;
const int64_t kStatisticsProcessIntervalMs = 1000;
const int kDefaultMaxReorderingThreshold = 50;
// Jitter samples beyond this many timestamp units are outliers (a paused sender).
const int32_t kMaxJitterSample = 450000;

// a is newer than b in 16-bit wrap order.
bool IsNewerSequenceNumber(uint16_t a, uint16_t b) {
  // The subtraction wraps: a = 5 and b = 65530 give 11, so 5 is newer. At a distance of exactly
  // 32768 neither counts as newer.
  return a != b && static_cast<uint16_t>(a - b) < 0x8000;
}

}  // namespace

StreamStatisticianImpl::StreamStatisticianImpl(Clock* clock)
    : clock_(clock),
      crit_sect_(CriticalSectionWrapper::Create()),
      incoming_bitrate_(1000, 8000.0f),
      ssrc_(0),
      max_reordering_threshold_(kDefaultMaxReorderingThreshold),
      jitter_q4_(0),
      jitter_max_q4_(0),
      cumulative_loss_(0),
      last_receive_time_ms_(0),
      last_receive_time_secs_(0),
      last_receive_time_frac_(0),
      last_received_timestamp_(0),
      received_seq_first_(0),
      received_seq_max_(0),
      received_seq_wraps_(0),
      first_packet_(true),
      received_byte_count_(0),
      received_retransmitted_packets_(0),
      received_inorder_packet_count_(0),
      last_report_inorder_packets_(0),
      last_report_old_packets_(0),
      last_report_seq_max_(0),
      has_last_report_(false),
      order_state_(0),
      key_(0) {
  PublishOrderState();
}

void StreamStatisticianImpl::PublishOrderState() {
  // One word holds all three values, so a reader without the lock cannot pair a new sequence
  // number with an old threshold. The threshold goes through uint32_t because a negative one would
  // otherwise spread sign bits over the upper fields.
  const uint64_t received = last_receive_time_ms_ != 0 ? 1 : 0;
  order_state_.store((received << 48) | (static_cast<uint64_t>(received_seq_max_) << 32) |
                         static_cast<uint32_t>(max_reordering_threshold_),
                     std::memory_order_release);
}

void StreamStatisticianImpl::Reset() {
  CriticalSectionScoped cs(crit_sect_.get());
  ResetCountsLocked();
  PublishOrderState();
}

void StreamStatisticianImpl::Restart() {
  CriticalSectionScoped cs(crit_sect_.get());
  ResetCountsLocked();
  incoming_bitrate_.Reset();
  ssrc_ = 0;
  max_reordering_threshold_ = kDefaultMaxReorderingThreshold;
  // Zero means nothing received, so both in-order tests accept any sequence number until the new
  // stream's first packet.
  last_receive_time_ms_ = 0;
  last_receive_time_secs_ = 0;
  last_receive_time_frac_ = 0;
  last_received_timestamp_ = 0;
  PublishOrderState();
}

void StreamStatisticianImpl::ResetCountsLocked() {
  last_reported_statistics_ = ReportBlockStats();
  has_last_report_ = false;
  last_report_inorder_packets_ = 0;
  last_report_old_packets_ = 0;
  last_report_seq_max_ = 0;
  jitter_q4_ = 0;
  jitter_max_q4_ = 0;
  cumulative_loss_ = 0;
  received_seq_wraps_ = 0;
  received_seq_max_ = 0;
  received_seq_first_ = 0;
  received_byte_count_ = 0;
  received_retransmitted_packets_ = 0;
  received_inorder_packet_count_ = 0;
  // Makes the next packet set the first and highest sequence numbers afresh, whatever the in-order
  // test says about it.
  first_packet_ = true;
}

void StreamStatisticianImpl::IncomingPacket(const RTPHeader& header, size_t bytes,
                                            bool retransmitted) {
  CriticalSectionScoped cs(crit_sect_.get());
  // Tested before anything changes, since the branches below move the highest sequence number that
  // the test compares with.
  const bool in_order = InOrderLocked(header.sequenceNumber);
  ssrc_ = header.ssrc;
  const int64_t now_ms = clock_->NowMs();
  incoming_bitrate_.Update(bytes, now_ms);
  received_byte_count_ += static_cast<uint32_t>(bytes);

  if (first_packet_) {
    first_packet_ = false;
    received_inorder_packet_count_ = 1;
    received_seq_first_ = header.sequenceNumber;
    received_seq_max_ = header.sequenceNumber;
    last_received_timestamp_ = header.timestamp;
    clock_->NowNtp(last_receive_time_secs_, last_receive_time_frac_);
    last_receive_time_ms_ = now_ms;
    PublishOrderState();
    return;
  }

  if (in_order) {
    uint32_t receive_time_secs = 0;
    uint32_t receive_time_frac = 0;
    clock_->NowNtp(receive_time_secs, receive_time_frac);
    ++received_inorder_packet_count_;
    // From 65535 to 2 the number drops, so one more cycle is counted. A jump back accepted as a
    // restart counts one too, which keeps the extended number in the report growing.
    if (header.sequenceNumber < received_seq_max_) ++received_seq_wraps_;
    received_seq_max_ = header.sequenceNumber;

    // Packets that share a timestamp, such as those of one video frame, give no jitter sample:
    // their spacing in arrival says nothing about a spacing in sending.
    if (header.timestamp != last_received_timestamp_ && received_inorder_packet_count_ > 1) {
      const uint32_t freq = static_cast<uint32_t>(header.payloadClockRate);
      const uint32_t receive_time_rtp =
          RtpUtility::ConvertNTPTimeToRTP(receive_time_secs, receive_time_frac, freq);
      const uint32_t last_receive_time_rtp =
          RtpUtility::ConvertNTPTimeToRTP(last_receive_time_secs_, last_receive_time_frac_, freq);
      // The change in transit time in timestamp units. Unsigned differences stay right when either
      // clock wraps, and the cast then gives the sign back.
      const int32_t time_diff_samples = static_cast<int32_t>(
          (receive_time_rtp - last_receive_time_rtp) -
          (header.timestamp - last_received_timestamp_));
      // Widened first because the absolute value of the smallest int32_t does not fit in 32 bits.
      const int64_t d = std::llabs(static_cast<int64_t>(time_diff_samples));
      if (d < kMaxJitterSample) {
        // The RFC 3550 estimate, J += (|D| - J) / 16, kept in sixteenths with rounding. With 1600
        // stored (100 units) and d = 160, the step is (2560 - 1600 + 8) >> 4 = 60, giving 1660, or
        // 103 units. The outlier limit keeps d * 16 within 32 bits.
        const int32_t jitter_diff_q4 =
            (static_cast<int32_t>(d) * 16 - static_cast<int32_t>(jitter_q4_) + 8) >> 4;
        jitter_q4_ = static_cast<uint32_t>(static_cast<int32_t>(jitter_q4_) + jitter_diff_q4);
      }
    }
    last_received_timestamp_ = header.timestamp;
    last_receive_time_secs_ = receive_time_secs;
    last_receive_time_frac_ = receive_time_frac;
    last_receive_time_ms_ = clock_->NowMs();
    PublishOrderState();
    return;
  }
  // Late packets leave the highest number and the timing alone. Both counters enter the received
  // total of a report, so either kind makes up for a gap.
  if (retransmitted) {
    ++received_retransmitted_packets_;
  } else {
    ++received_inorder_packet_count_;
  }
}

void StreamStatisticianImpl::SetMaxReorderingThreshold(int max_reordering_threshold) {
  CriticalSectionScoped cs(crit_sect_.get());
  max_reordering_threshold_ = max_reordering_threshold;
  PublishOrderState();
}

bool StreamStatisticianImpl::ReportStatistics(ReportBlockStats* statistics, bool reset) {
  CriticalSectionScoped cs(crit_sect_.get());
  if (received_seq_first_ == 0 && received_byte_count_ == 0) return false;
  if (!reset) {
    // Without reset the previous report is repeated unchanged; there is none until a call with
    // reset has made one.
    if (!has_last_report_) return false;
    *statistics = last_reported_statistics_;
    return true;
  }

  // One before the first packet, so that the first packet itself is expected: with first 100 and
  // highest 109, progress is 109 - 99 = 10.
  if (!has_last_report_) last_report_seq_max_ = static_cast<uint16_t>(received_seq_first_ - 1);
  // Counted in 16-bit wrap order, so that progress across the sequence number wrap counts;
  // a jump back (a restarted sender) counts nothing.
  const uint16_t progress = static_cast<uint16_t>(received_seq_max_ - last_report_seq_max_);
  const uint32_t expected = progress < 0x8000 ? progress : 0;

  const uint32_t received_since_last =
      (received_retransmitted_packets_ + received_inorder_packet_count_) -
      (last_report_old_packets_ + last_report_inorder_packets_);
  // Duplicates and late arrivals can bring in more than was expected; the unsigned difference
  // would then wrap to a huge loss. A surplus counts as no loss and is not taken off the
  // cumulative figure.
  const uint32_t missing = expected > received_since_last ? expected - received_since_last : 0;
  uint8_t fraction_lost = 0;
  // Scaled to 0..255: 2 missing of 10 expected gives 510 / 10 = 51. With nothing expected it stays
  // 0, which also avoids dividing by zero.
  if (expected > 0) fraction_lost = static_cast<uint8_t>((missing * 255) / expected);
  cumulative_loss_ += missing;
  // The maximum is taken over the values at report time, so a peak between two reports is not
  // seen.
  if (jitter_q4_ > jitter_max_q4_) jitter_max_q4_ = jitter_q4_;

  ReportBlockStats stats;
  stats.fraction_lost = fraction_lost;
  stats.cumulative_lost = cumulative_loss_;
  // The cycle count forms the upper half: one wrap and a highest number of 5 give 65541.
  stats.extended_max_sequence_number =
      (static_cast<uint32_t>(received_seq_wraps_) << 16) | received_seq_max_;
  stats.jitter = jitter_q4_ >> 4;
  stats.max_jitter = jitter_max_q4_ >> 4;

  last_reported_statistics_ = stats;
  has_last_report_ = true;
  // The baselines for the next interval; they must move together, or expected and received would
  // cover different spans.
  last_report_inorder_packets_ = received_inorder_packet_count_;
  last_report_old_packets_ = received_retransmitted_packets_;
  last_report_seq_max_ = received_seq_max_;
  *statistics = stats;
  return true;
}

void StreamStatisticianImpl::DataCounters(uint32_t* bytes_received,
                                          uint32_t* packets_received) const {
  CriticalSectionScoped cs(crit_sect_.get());
  // Either pointer may be null when the caller wants just one figure.
  if (bytes_received != nullptr) *bytes_received = received_byte_count_;
  if (packets_received != nullptr) {
    *packets_received = received_retransmitted_packets_ + received_inorder_packet_count_;
  }
}

uint32_t StreamStatisticianImpl::ReceivedBitrate() const {
  CriticalSectionScoped cs(crit_sect_.get());
  return incoming_bitrate_.Rate(clock_->NowMs());
}

void StreamStatisticianImpl::LastReceiveNtp(uint32_t* secs, uint32_t* frac) const {
  CriticalSectionScoped cs(crit_sect_.get());
  *secs = last_receive_time_secs_;
  *frac = last_receive_time_frac_;
}

int64_t StreamStatisticianImpl::LastReceiveTimeMs() const {
  CriticalSectionScoped cs(crit_sect_.get());
  return last_receive_time_ms_;
}

bool StreamStatisticianImpl::IsRetransmitOfOldPacket(const RTPHeader& header, int min_rtt) const {
  CriticalSectionScoped cs(crit_sect_.get());
  if (InOrderLocked(header.sequenceNumber)) return false;
  const uint32_t frequency_khz = static_cast<uint32_t>(header.payloadClockRate) / 1000;
  // A clock rate under 1000 Hz gives 0 here and would divide by zero below. Packets in order have
  // returned already, so the rate matters just for late ones.
  TAVRO_CHECK(frequency_khz > 0);
  const int64_t time_diff_ms = clock_->NowMs() - last_receive_time_ms_;
  const int64_t rtp_time_stamp_diff_ms =
      static_cast<uint32_t>(header.timestamp - last_received_timestamp_) / frequency_khz;
  // The allowed delay is at least 1 ms: most reordered packets are decided before the
  // square root.
  if (time_diff_ms <= rtp_time_stamp_diff_ms + 1) return false;
  int64_t max_delay_ms = 0;
  if (min_rtt == 0) {
    // Jitter as a stand-in for the standard deviation of the transit time.
    const float jitter_std = std::sqrt(static_cast<float>(jitter_q4_ >> 4));
    // At 8 kHz a jitter of 1600 units has the root 40, so the limit is 80 / 8 = 10 ms. At 90 kHz
    // small jitter rounds down to 0, hence the floor of 1 ms.
    max_delay_ms = static_cast<int64_t>((2 * jitter_std) / static_cast<float>(frequency_khz));
    if (max_delay_ms == 0) max_delay_ms = 1;
  } else {
    // A third of the round trip, plus 1 so that a tiny value still leaves a limit: 90 ms gives 31
    // ms.
    max_delay_ms = (min_rtt / 3) + 1;
  }
  return time_diff_ms > rtp_time_stamp_diff_ms + max_delay_ms;
}

bool StreamStatisticianImpl::InOrder(uint16_t sequence_number) const {
  // A single load gives a consistent set of the three values; the answer may lag a packet that is
  // being counted at the same moment.
  const uint64_t state = order_state_.load(std::memory_order_acquire);
  if ((state >> 48) == 0) return true;  // nothing received yet
  const uint16_t seq_max = static_cast<uint16_t>(state >> 32);
  const int32_t threshold = static_cast<int32_t>(static_cast<uint32_t>(state));
  if (IsNewerSequenceNumber(sequence_number, seq_max)) return true;
  // With a highest number of 1000 and a threshold of 50, 951 to 1000 are late or repeated and give
  // false; 950 and below, back to half the number range, give true as a restart.
  return !IsNewerSequenceNumber(sequence_number, static_cast<uint16_t>(seq_max - threshold));
}

bool StreamStatisticianImpl::InOrderLocked(uint16_t sequence_number) const {
  if (last_receive_time_ms_ == 0) return true;  // nothing received yet
  if (IsNewerSequenceNumber(sequence_number, received_seq_max_)) return true;
  // A jump back by more than the threshold is a restarted sender, not reordering.
  return !IsNewerSequenceNumber(
      sequence_number, static_cast<uint16_t>(received_seq_max_ - max_reordering_threshold_));
}

ReceiveStatistics* ReceiveStatistics::Create(Clock* clock) {
  return new ReceiveStatisticsImpl(clock);
}

ReceiveStatisticsImpl::ReceiveStatisticsImpl(Clock* clock)
    : clock_(clock),
      crit_sect_(CriticalSectionWrapper::Create()),
      last_rate_update_ms_(0),
      last_used_(nullptr) {}

StreamStatisticianImpl* ReceiveStatisticsImpl::CachedStatistician(uint32_t ssrc) const {
  StreamStatisticianImpl* statistician = last_used_.load(std::memory_order_acquire);
  // The key is compared on each use because a statistician can move to another SSRC while it is
  // still cached; a mismatch just sends the caller to the table.
  return statistician != nullptr && statistician->key() == ssrc ? statistician : nullptr;
}

ReceiveStatisticsImpl::~ReceiveStatisticsImpl() {
  // Each statistician sits under exactly one key, also after a move or takeover, so none is
  // deleted twice.
  for (auto& entry : statisticians_) delete entry.second;
}

void ReceiveStatisticsImpl::AddPacket(const RTPHeader& header, size_t packet_length,
                                      bool retransmitted) {
  StreamStatisticianImpl* statistician = CachedStatistician(header.ssrc);
  if (statistician == nullptr) {
    bool line_due = false;
    uint64_t refused = 0;
    uint64_t refused_total = 0;
    {
      CriticalSectionScoped cs(crit_sect_.get());
      auto it = statisticians_.find(header.ssrc);
      statistician =
          it != statisticians_.end() ? it->second : NewStatisticianLocked(header.ssrc);
      if (statistician != nullptr) {
        last_used_.store(statistician, std::memory_order_release);
      } else {
        // The figures are copied under the lock and the trace line is written after it is
        // released, so logging does not hold up other users of the table.
        line_due = refused_streams_.Count(DropCounter::MonotonicMs());
        refused = refused_streams_.SinceLastLine();
        refused_total = refused_streams_.Total();
      }
    }
    if (statistician == nullptr) {
      if (line_due) {
        Trace::Add(kTraceWarning, kTraceRtpRtcp, -1,
                   "ReceiveStatistics: %llu packets of new streams not counted since the last "
                   "line (%llu in all): %d streams, all active",
                   static_cast<unsigned long long>(refused),
                   static_cast<unsigned long long>(refused_total),
                   static_cast<int>(kMaxStatisticians));
      }
      return;
    }
  }
  // Statisticians are never removed, and each keeps its own lock.
  statistician->IncomingPacket(header, packet_length, retransmitted);
}

StreamStatisticianImpl* ReceiveStatisticsImpl::NewStatisticianLocked(uint32_t ssrc) {
  if (statisticians_.size() < kMaxStatisticians) {
    StreamStatisticianImpl* statistician = new StreamStatisticianImpl(clock_);
    statistician->set_key(ssrc);
    statisticians_.emplace(ssrc, statistician);
    return statistician;
  }
  const int64_t now_ms = clock_->NowMs();
  // A flood of new SSRCs against a table of active streams costs one scan per silence window,
  // not one per packet: before then no stream can have gone silent.
  if (now_ms < no_takeover_before_ms_) return nullptr;
  auto oldest = statisticians_.end();
  int64_t oldest_ms = 0;
  int64_t least_recent_active_ms = now_ms;
  for (auto it = statisticians_.begin(); it != statisticians_.end(); ++it) {
    // Takes the statistician's own lock inside the table lock; code holding a statistician's lock
    // must not call back into the table.
    const int64_t last_ms = it->second->LastReceiveTimeMs();
    if (now_ms - last_ms < kStatisticsTimeoutMs) {
      least_recent_active_ms = std::min(least_recent_active_ms, last_ms);
      continue;
    }
    if (oldest == statisticians_.end() || last_ms < oldest_ms) {
      oldest = it;
      oldest_ms = last_ms;
    }
  }
  if (oldest == statisticians_.end()) {
    // With streams last heard at 15000 and 18000 and the time now 20000, none is silent for 8000
    // ms, and no scan is worth making before 23000.
    no_takeover_before_ms_ = least_recent_active_ms + kStatisticsTimeoutMs;
    return nullptr;
  }
  // Taken over rather than deleted: a pointer handed out earlier stays valid.
  StreamStatisticianImpl* statistician = oldest->second;
  statisticians_.erase(oldest);
  // Clears the old stream's history before the new key is published, so that the new SSRC does not
  // inherit its loss, timing or sequence numbers.
  statistician->Restart();
  statistician->set_key(ssrc);
  statisticians_.emplace(ssrc, statistician);
  return statistician;
}

void ReceiveStatisticsImpl::ChangeSsrc(uint32_t from, uint32_t to) {
  CriticalSectionScoped cs(crit_sect_.get());
  auto from_it = statisticians_.find(from);
  // An occupied target is left alone, since overwriting its entry would lose the only owning
  // pointer to that statistician. Equal from and to also end here.
  if (from_it == statisticians_.end() || statisticians_.count(to) != 0) return;
  StreamStatisticianImpl* statistician = from_it->second;
  statisticians_.erase(from_it);
  statisticians_[to] = statistician;
  // The cached pointer is matched by this key, so without the update lookups of the old SSRC would
  // still find the moved statistician.
  statistician->set_key(to);
}

StatisticianMap ReceiveStatisticsImpl::ActiveStatisticians() const {
  CriticalSectionScoped cs(crit_sect_.get());
  StatisticianMap active;
  // The NTP clock, because the receive time it is compared with was stored as NTP seconds and
  // fraction.
  const int64_t now_ms = clock_->NowNtpMs();
  for (const auto& entry : statisticians_) {
    uint32_t secs = 0;
    uint32_t frac = 0;
    entry.second->LastReceiveNtp(&secs, &frac);
    if (now_ms - NtpToMilliseconds(secs, frac) < kStatisticsTimeoutMs) {
      // The map hands out plain pointers; the statisticians still belong to this object and must
      // not be used after it is gone.
      active[entry.first] = entry.second;
    }
  }
  return active;
}

StreamStatistician* ReceiveStatisticsImpl::Statistician(uint32_t ssrc) const {
  StreamStatisticianImpl* statistician = CachedStatistician(ssrc);
  if (statistician != nullptr) return statistician;
  CriticalSectionScoped cs(crit_sect_.get());
  auto it = statisticians_.find(ssrc);
  // An unknown SSRC gives null; only a received packet adds a stream.
  if (it == statisticians_.end()) return nullptr;
  last_used_.store(it->second, std::memory_order_release);
  return it->second;
}

void ReceiveStatisticsImpl::SetReorderingThreshold(int max_reordering_threshold) {
  CriticalSectionScoped cs(crit_sect_.get());
  // Reaches the streams now in the table; one added or taken over later starts with the default
  // threshold.
  for (auto& entry : statisticians_) entry.second->SetMaxReorderingThreshold(max_reordering_threshold);
}

int32_t ReceiveStatisticsImpl::ChangeId(const int32_t /*id*/) { return 0; }

int32_t ReceiveStatisticsImpl::Process() {
  CriticalSectionScoped cs(crit_sect_.get());
  // Just restarts the interval that TimeUntilNextProcess measures; bitrates are worked out when
  // asked for.
  last_rate_update_ms_ = clock_->NowMs();
  return 0;
}

int32_t ReceiveStatisticsImpl::TimeUntilNextProcess() {
  CriticalSectionScoped cs(crit_sect_.get());
  const int64_t time_since_last_update = clock_->NowMs() - last_rate_update_ms_;
  const int64_t wait = kStatisticsProcessIntervalMs - time_since_last_update;
  // At 300 ms after the last run this gives 700; an overdue run gives 0 rather than a negative
  // wait.
  return static_cast<int32_t>(wait > 0 ? wait : 0);
}

}  // namespace TavroRTC
