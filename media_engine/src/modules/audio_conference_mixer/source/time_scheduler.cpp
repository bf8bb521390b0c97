/*
 * Hands out mixing periods and tells how long to wait for the next one. Both answers rest on one
 * mark, set by the first claim and then moved in whole periods only, so a late call does not shift
 * the grid. The lock guards the mark and the backlog.
 */
#include "modules/audio_conference_mixer/source/time_scheduler.h"

#include "system_wrappers/interface/tick_util.h"

namespace TavroRTC {

MixPeriodScheduler::MixPeriodScheduler(int32_t periodMs)
    : lock_(CriticalSectionWrapper::Create()),
      period_ms_(periodMs),
      period_ns_(static_cast<int64_t>(periodMs) * 1000000) {}

int32_t MixPeriodScheduler::ClaimPeriod() {
  CriticalSectionScoped lock(lock_.get());
  const int64_t now = TickTime::Now();
  if (!started_) {
    started_ = true;
    last_period_mark_ns_ = now;
    return 0;
  }
  // The mark already covers missed periods, so claiming one only counts down.
  if (missed_periods_ > 0) {
    --missed_periods_;
    return 0;
  }
  int64_t periods = ((now - last_period_mark_ns_) / 1000000) / period_ms_;
  if (periods < 1) periods = 1;
  last_period_mark_ns_ += periods * period_ns_;
  // With 10 ms periods, a claim 35 ms after the mark moves it by 30 ms and leaves 2 missed.
  missed_periods_ = static_cast<int32_t>(periods - 1);
  return 0;
}

int32_t MixPeriodScheduler::TimeToNextUpdate(int32_t& updateTimeInMs) const {
  CriticalSectionScoped lock(lock_.get());
  if (missed_periods_ > 0) {
    updateTimeInMs = 0;
    return 0;
  }
  const int64_t elapsedMs = (TickTime::Now() - last_period_mark_ns_) / 1000000;
  const int64_t left = period_ms_ - elapsedMs;
  updateTimeInMs = static_cast<int32_t>(left > 0 ? left : 0);
  return 0;
}

int32_t MixPeriodScheduler::MissedPeriods() const {
  CriticalSectionScoped lock(lock_.get());
  return missed_periods_;
}

}  // namespace TavroRTC
