/*
 * Delay spikes pass through three stages here. Update joins spikes that follow one another closely
 * into a group and closes it once a later packet shows a gap. The closed group goes to
 * UpdatePeriodList, which measures its distance to the groups before it and learns candidate
 * periods; a period met again queues a time window. Predict turns the windows that contain the
 * present moment into a level in packets. The packet length must be set first, since spikes are
 * measured in milliseconds and the answer is divided by that length.
 */
#include "modules/audio_coding/neteq/long_period_predictor.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "system_wrappers/interface/checks.h"
#include "system_wrappers/interface/clock.h"

namespace TavroRTC {

namespace {
const int kSpikeMarginMs = 99;
const int64_t kGroupGapMs = 1499;
const int kMinPeriodMs = 12001;
const int kMaxPeriodMs = 34999;
const int kFirstBestDistanceMs = 10000;
const double kMatchTolerance = 0.15;
const double kKeep = 0.7;
const double kTake = 0.3;
const int kConfirmToleranceMs = 2499;
const int kWindowLeadMs = 4000;
const int64_t kWindowLengthMs = 4999;
const int kHeightCapMs = 700;
const int64_t kPeriodExpiryMs = 99999;
const size_t kMaxGroups = 3;
const size_t kMaxPredictions = 10;
}  // namespace

int LongPeriodPredictor::SetPacketAudioLength(int length_ms) {
  if (length_ms <= 0) return -1;
  packet_len_ms_ = length_ms;
  return 0;
}

void LongPeriodPredictor::CloseGroup() {
  peak_group_list_.push_front(PeakGroup{(peak_last_time_ + peak_first_time_) / 2, peak_height_});
}

void LongPeriodPredictor::Update(int iat_packets, int target_level) {
  if (packet_len_ms_ <= 0) return;
  const int64_t now = clock_->NowMs();
  // A spike is at least twice the target level and more than 99 ms beyond it. With 20 ms packets
  // and a target of 3, an interval of 7 gives 80 ms and fails, while 8 gives 100 ms and counts,
  // with a height of 160 ms.
  const bool spike = 2.0 * target_level <= static_cast<double>(iat_packets) &&
                     (iat_packets - target_level) * packet_len_ms_ > kSpikeMarginMs;
  const int height = iat_packets * packet_len_ms_;
  if (spike) {
    if (peak_last_time_ == -1) {
      peak_last_time_ = peak_first_time_ = now;
      peak_height_ = height;
    } else if (now - peak_last_time_ <= kGroupGapMs) {
      peak_last_time_ = now;
      peak_height_ = std::max(peak_height_, height);
    } else {
      CloseGroup();
      peak_last_time_ = peak_first_time_ = now;
      peak_height_ = height;
      UpdatePeriodList(now);
    }
  } else if (peak_last_time_ != -1 && now - peak_last_time_ > kGroupGapMs) {
    CloseGroup();
    peak_last_time_ = -1;
    UpdatePeriodList(now);
  }
}

void LongPeriodPredictor::UpdatePeriodList(int64_t now) {
  if (peak_group_list_.size() < 2) return;
  // Both callers have just closed one group, so dropping one entry holds the list at three.
  if (peak_group_list_.size() > kMaxGroups) peak_group_list_.pop_back();
  TAVRO_CHECK(peak_group_list_.size() < 4) << "peak_group_list_.size() < 4";

  const PeakGroup newest = peak_group_list_.front();
  std::vector<int> confirmed;
  // For groups at 0, 15000 and 30000 ms the first pair creates the period 15000 with count 1. The
  // third group confirms it and adds 30000 as a second candidate; count 2 wins and the window
  // opens at 30000 + 15000 - 4000 = 41000.
  for (auto it = std::next(peak_group_list_.begin()); it != peak_group_list_.end(); ++it) {
    const int64_t d64 = newest.time - it->time;
    if (d64 < kMinPeriodMs || d64 > kMaxPeriodMs) continue;
    const int d = static_cast<int>(d64);
    if (period_list_.empty()) {
      period_list_.push_back(Period{d, (newest.height + it->height) / 2, 1, newest.time});
      continue;
    }
    Period* best = nullptr;
    int best_distance = kFirstBestDistanceMs;
    for (Period& period : period_list_) {
      const int distance = std::abs(period.period - d);
      if (distance < best_distance) {
        best_distance = distance;
        best = &period;
      }
    }
    if (best && static_cast<double>(best_distance) / best->period < kMatchTolerance) {
      best->count += 1;
      best->last_time = newest.time;
      best->period = static_cast<int>(best->period * kKeep + d * kTake);
      best->height = static_cast<int>(best->height * kKeep + newest.height * kTake);
      confirmed.push_back(best->period);
    } else {
      period_list_.push_back(Period{d, newest.height, 1, newest.time});
    }
  }
  PurgePeriodList(now);
  if (confirmed.empty() || period_list_.empty()) return;

  const Period* top = nullptr;
  for (const Period& period : period_list_) {
    if (!top || period.count > top->count ||
        (period.count == top->count && period.last_time > top->last_time))
      top = &period;
  }
  if (top->count <= 1) return;
  // A window is queued only if the newest group supports the leading period; a group that
  // confirmed some other rhythm adds none.
  bool matches = false;
  for (int c : confirmed)
    if (std::abs(top->period - c) <= kConfirmToleranceMs) matches = true;
  if (!matches) return;
  prediction_list_.push_back(Prediction{top->last_time + top->period - kWindowLeadMs,
                                        std::min(top->height, kHeightCapMs) * 5 / 4});
}

void LongPeriodPredictor::PurgePeriodList(int64_t now) {
  // A period retires after three rounds without a match: 15000 goes at 45000 ms. From about 33.3 s
  // upwards the fixed 99999 ms limit comes first.
  period_list_.remove_if([now](const Period& p) {
    return now - p.last_time > kPeriodExpiryMs || now - p.last_time >= 3 * int64_t{p.period};
  });
}

int LongPeriodPredictor::Predict() {
  if (prediction_list_.empty() || packet_len_ms_ < 1) return 0;
  const int64_t now = clock_->NowMs();
  prediction_list_.remove_if(
      [now](const Prediction& p) { return now > p.time + kWindowLengthMs; });
  int height = 0;
  for (const Prediction& p : prediction_list_)
    if (p.time <= now && now <= p.time + kWindowLengthMs) height = std::max(height, p.height);
  if (prediction_list_.size() > kMaxPredictions) prediction_list_.pop_front();
  return height / packet_len_ms_;
}

}  // namespace TavroRTC
