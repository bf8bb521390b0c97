/*
 * Turns packet arrivals into the figures of an RTCP receiver report. Update advances the packet
 * count, the wrap-extended maximum and a jitter filter; GetStatistics sets them against the base
 * number stored by Init and then moves the interval baseline unless no_reset is set. Init
 * therefore needs the stream's first sequence number before the first Update, or expected and lost
 * packets count from the wrong place.
 */
#include "modules/audio_coding/neteq/receive_rtcp_stats.h"

#include <algorithm>
#include <cstdlib>

namespace TavroRTC {

void ReceiveRtcpStats::Init(uint16_t start_sequence_number) {
  cycles_ = 0;
  max_seq_no_ = start_sequence_number;
  base_seq_no_ = start_sequence_number;
  received_packets_ = 0;
  received_packets_prior_ = 0;
  expected_prior_ = 0;
  jitter_ = 0;
  transit_ = 0;
}

void ReceiveRtcpStats::Update(uint16_t sequence_number, uint32_t rtp_timestamp,
                              uint32_t receive_timestamp) {
  ++received_packets_;
  // The signed 16-bit difference orders numbers across the wrap: 2 after 65535 gives 3, so it is
  // newer, and being numerically smaller it adds a cycle.
  if (static_cast<int16_t>(sequence_number - max_seq_no_) >= 0) {
    if (sequence_number < max_seq_no_) ++cycles_;  // wrapped
    max_seq_no_ = sequence_number;
  }
  if (received_packets_ > 1) {
    // RFC 3550 6.4.1: J += (|D| - J) / 16, kept in Q4.
    const int32_t d = static_cast<int32_t>(receive_timestamp - (rtp_timestamp - transit_));
    const uint32_t abs_d = static_cast<uint32_t>(std::abs(static_cast<int64_t>(d)));
    // The 8 rounds the division by 16. With jitter_ at 160 (10 samples) and abs_d 26, update is
    // 264 and jitter_ becomes 176, or 11 samples.
    const int64_t update = (static_cast<int64_t>(abs_d) << 4) - jitter_ + 8;
    jitter_ = static_cast<uint32_t>(jitter_ + (update >> 4));
  }
  transit_ = static_cast<int32_t>(rtp_timestamp - receive_timestamp);
}

void ReceiveRtcpStats::GetStatistics(bool no_reset, RtcpReceiveReport* report) {
  report->highest_sequence = (static_cast<uint32_t>(cycles_) << 16) + max_seq_no_;
  const uint32_t expected = report->highest_sequence - base_seq_no_ + 1;
  if (received_packets_ > 0 && expected > received_packets_)
    report->total_lost = std::min<uint32_t>(expected - received_packets_, 0xFFFFFF);
  else
    report->total_lost = 0;
  const uint32_t expected_interval = expected - expected_prior_;
  const uint32_t received_interval = received_packets_ - received_packets_prior_;
  if (!no_reset) {
    expected_prior_ = expected;
    received_packets_prior_ = received_packets_;
  }
  const int32_t lost_interval = static_cast<int32_t>(expected_interval - received_interval);
  if (expected_interval != 0 && lost_interval > 0 && received_packets_ > 0) {
    // Losing 5 of 100 gives 1280 / 100 = 12; a fully lost interval would give 256, which the cap
    // brings into the byte.
    report->loss_fraction = static_cast<uint8_t>(std::min<uint32_t>(
        255, (static_cast<uint32_t>(lost_interval) << 8) / expected_interval));
  } else {
    report->loss_fraction = 0;
  }
  report->jitter = jitter_ >> 4;
}

}  // namespace TavroRTC
