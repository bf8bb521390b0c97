#pragma once

#include <atomic>
#include <memory>

#include "modules/rtp_rtcp/interface/receive_statistics.h"
#include "modules/utility/interface/rate_statistics.h"
#include "system_wrappers/interface/critical_section_wrapper.h"
#include "system_wrappers/interface/drop_counter.h"

namespace TavroRTC {

class StreamStatisticianImpl : public StreamStatistician {
 public:
  explicit StreamStatisticianImpl(Clock* clock);
  ~StreamStatisticianImpl() override {}

  bool ReportStatistics(ReportBlockStats* statistics, bool reset) override;
  void DataCounters(uint32_t* bytes_received, uint32_t* packets_received) const override;
  uint32_t ReceivedBitrate() const override;
  void Reset() override;
  // Starts over as a newly made statistician: Reset, and the timing, the bitrate and the
  // reordering threshold too. For a statistician that another SSRC takes over.
  void Restart();
  bool IsRetransmitOfOldPacket(const RTPHeader& header, int min_rtt) const override;
  bool InOrder(uint16_t sequence_number) const override;
  void LastReceiveNtp(uint32_t* secs, uint32_t* frac) const override;

  void IncomingPacket(const RTPHeader& header, size_t bytes, bool retransmitted);
  void SetMaxReorderingThreshold(int max_reordering_threshold);
  int64_t LastReceiveTimeMs() const;

  // The SSRC this statistician is kept under; changed by ReceiveStatisticsImpl::ChangeSsrc.
  uint32_t key() const { return key_.load(std::memory_order_acquire); }
  void set_key(uint32_t key) { key_.store(key, std::memory_order_release); }

 private:
  bool InOrderLocked(uint16_t sequence_number) const;
  void ResetCountsLocked();
  // Copies what the in-order test reads into order_state_; called under the lock after
  // each change of it.
  void PublishOrderState();

  Clock* const clock_;
  std::unique_ptr<CriticalSectionWrapper> crit_sect_;
  mutable RateStatistics incoming_bitrate_;
  uint32_t ssrc_;
  int max_reordering_threshold_;

  uint32_t jitter_q4_;
  uint32_t jitter_max_q4_;
  uint32_t cumulative_loss_;

  int64_t last_receive_time_ms_;
  uint32_t last_receive_time_secs_;
  uint32_t last_receive_time_frac_;
  uint32_t last_received_timestamp_;
  uint16_t received_seq_first_;
  uint16_t received_seq_max_;
  uint16_t received_seq_wraps_;
  bool first_packet_;

  uint32_t received_byte_count_;
  uint32_t received_retransmitted_packets_;
  uint32_t received_inorder_packet_count_;

  uint32_t last_report_inorder_packets_;
  uint32_t last_report_old_packets_;
  uint16_t last_report_seq_max_;
  bool has_last_report_;
  ReportBlockStats last_reported_statistics_;

  // Received flag (bit 48), highest sequence number (bits 32..47) and reordering threshold
  // (bits 0..31), so that InOrder, asked for every packet, takes no lock.
  std::atomic<uint64_t> order_state_;
  std::atomic<uint32_t> key_;
};

class ReceiveStatisticsImpl : public ReceiveStatistics {
 public:
  explicit ReceiveStatisticsImpl(Clock* clock);
  ~ReceiveStatisticsImpl() override;

  int32_t ChangeId(const int32_t id) override;
  int32_t TimeUntilNextProcess() override;
  int32_t Process() override;

  void AddPacket(const RTPHeader& header, size_t packet_length, bool retransmitted) override;
  StatisticianMap ActiveStatisticians() const override;
  StreamStatistician* Statistician(uint32_t ssrc) const override;
  void SetReorderingThreshold(int max_reordering_threshold) override;
  // Moves the statistician of from to the key to, when to has none.
  void ChangeSsrc(uint32_t from, uint32_t to);

 private:
  typedef std::map<uint32_t, StreamStatisticianImpl*> StatisticianImplMap;

  // The statistician of ssrc, found without the lock when it was the last one used;
  // statisticians live as long as this object, so the pointer stays valid.
  StreamStatisticianImpl* CachedStatistician(uint32_t ssrc) const;
  // A statistician for a new SSRC: a new one while the table has room, else the longest-silent
  // one (silent 8 s or more) taken over, else none. Under crit_sect_. Statisticians are never
  // deleted before this object, so pointers handed out stay valid.
  StreamStatisticianImpl* NewStatisticianLocked(uint32_t ssrc);

  Clock* const clock_;
  std::unique_ptr<CriticalSectionWrapper> crit_sect_;
  int64_t last_rate_update_ms_;
  StatisticianImplMap statisticians_;
  mutable std::atomic<StreamStatisticianImpl*> last_used_;
  // Packets of new SSRCs refused while the table was full of active streams; under crit_sect_.
  DropCounter refused_streams_;
  // A full table's least recent stream cannot be silent before this time (a stream's last
  // receive time only grows); under crit_sect_.
  int64_t no_takeover_before_ms_ = 0;
};

}  // namespace TavroRTC
