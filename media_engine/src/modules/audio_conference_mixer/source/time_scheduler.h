// Keeps the mixer on a drift-free grid of whole periods measured on TickTime: a late claim
// advances the mark by every period that has passed and leaves the extra ones as "missed", to
// be consumed by the next claims.
#pragma once

#include <cstdint>
#include <memory>

#include "system_wrappers/interface/critical_section_wrapper.h"

namespace TavroRTC {

class MixPeriodScheduler {
 public:
  explicit MixPeriodScheduler(int32_t periodMs);
  int32_t ClaimPeriod();
  int32_t TimeToNextUpdate(int32_t& updateTimeInMs) const;
  int32_t MissedPeriods() const;

 private:
  const std::unique_ptr<CriticalSectionWrapper> lock_;
  bool started_ = false;
  int64_t last_period_mark_ns_ = 0;
  const int32_t period_ms_;
  const int64_t period_ns_;
  int32_t missed_periods_ = 0;
};

}  // namespace TavroRTC
