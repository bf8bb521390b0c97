// Per-SSRC counts of what arrives on the incoming RTP streams: bytes and packets, the
// highest sequence number with its wrap count, interarrival jitter, losses since the last
// report and the incoming bitrate. Fed with every parsed packet on the receive thread and
// read by RTCP on the process thread. Lock order: the ReceiveStatistics lock, then a
// statistician's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

#include "modules/rtp_rtcp/interface/rtp_rtcp_defines.h"
#include "system_wrappers/interface/module.h"

namespace TavroRTC {

class Clock;

// The numbers of one RTCP report block.
struct ReportBlockStats {
  uint8_t fraction_lost = 0;  // 0..255 for 0..100 %
  uint32_t cumulative_lost = 0;
  uint32_t extended_max_sequence_number = 0;  // wrap count << 16 | highest sequence number
  uint32_t jitter = 0;                        // RTP timestamp units
  uint32_t max_jitter = 0;
};

class StreamStatistician {
 public:
  virtual ~StreamStatistician() {}

  // With reset a new report is computed and stored; without it the stored one is copied
  // out. False when nothing was received, or without reset when no report was made yet.
  virtual bool ReportStatistics(ReportBlockStats* statistics, bool reset) = 0;
  // Either pointer may be null.
  virtual void DataCounters(uint32_t* bytes_received, uint32_t* packets_received) const = 0;
  virtual uint32_t ReceivedBitrate() const = 0;
  // Starts the counting over; the timing of the last packet and the bitrate are kept.
  virtual void Reset() = 0;
  // Whether an out-of-order packet arrived later than its timestamp and the allowed delay
  // explain: a retransmission. The header's payload clock rate must be at least 1000 Hz.
  virtual bool IsRetransmitOfOldPacket(const RTPHeader& header, int min_rtt) const = 0;
  virtual bool InOrder(uint16_t sequence_number) const = 0;
  // Of the last in-order packet.
  virtual void LastReceiveNtp(uint32_t* secs, uint32_t* frac) const = 0;
};

typedef std::map<uint32_t, StreamStatistician*> StatisticianMap;

class ReceiveStatistics : public Module {
 public:
  // Streams counted at once. A sender can name any SSRC: a new one takes the place of the
  // longest-silent stream (silent 8 s or more), and while every stream is active it is not
  // counted (counted as a drop, one line per burst).
  static constexpr size_t kMaxStatisticians = 512;

  // Owned by the caller; the clock is borrowed.
  static ReceiveStatistics* Create(Clock* clock);
  ~ReceiveStatistics() override {}

  // Counts a parsed packet of packet_length bytes in its SSRC's statistician.
  virtual void AddPacket(const RTPHeader& header, size_t packet_length, bool retransmitted) = 0;
  // Streams whose last in-order packet arrived less than 8 s ago.
  virtual StatisticianMap ActiveStatisticians() const = 0;
  // Null when the SSRC was never counted or its statistician went to a newer stream. Lives
  // as long as this object (a statistician taken over counts the newer stream).
  virtual StreamStatistician* Statistician(uint32_t ssrc) const = 0;
  virtual void SetReorderingThreshold(int max_reordering_threshold) = 0;
};

// Stands in where a module is created without statistics.
class NullReceiveStatistics : public ReceiveStatistics {
 public:
  int32_t ChangeId(const int32_t /*id*/) override { return 0; }
  int32_t TimeUntilNextProcess() override { return 0; }
  int32_t Process() override { return 0; }
  void AddPacket(const RTPHeader&, size_t, bool) override {}
  StatisticianMap ActiveStatisticians() const override { return StatisticianMap(); }
  StreamStatistician* Statistician(uint32_t) const override { return nullptr; }
  void SetReorderingThreshold(int) override {}
};

}  // namespace TavroRTC
