/*
 * Decides which frames to discard so that a stream arriving too fast comes down to a target rate.
 * The arrival times of recent frames give the incoming rate, and the drop decision compares that
 * rate with the target. The decision also advances counters and a remainder carried between calls,
 * so it should be asked once per arriving frame, after that arrival has been recorded. The rate
 * queries measure again up to the current time, so their result falls once frames stop coming.
 */
#include "modules/video_processing/main/interface/frame_decimator.h"

#include "modules/video_processing/main/interface/video_processing_defines.h"
#include "system_wrappers/interface/tick_util.h"

namespace TavroRTC {
namespace {
const uint32_t kDefaultTargetFrameRate = 30;
const uint32_t kDefaultMaxFrameRate = 60;
}  // namespace

FrameDecimator::FrameDecimator() { Reset(); }

FrameDecimator::~FrameDecimator() {}

void FrameDecimator::Reset() {
  overshoot_modifier_ = 0;
  drop_count_ = 0;
  keep_count_ = 0;
  target_frame_rate_ = kDefaultTargetFrameRate;
  incoming_frame_rate_ = 0.0f;
  max_frame_rate_ = kDefaultMaxFrameRate;
  for (int64_t& t : incoming_frame_times_) t = 0;
  enable_temporal_decimation_ = true;
}

void FrameDecimator::EnableTemporalDecimation(bool enable) {
  enable_temporal_decimation_ = enable;
}

// Lowering the maximum pulls the target down with it; raising it later does not bring the old
// target back.
int FrameDecimator::SetMaxFrameRate(uint32_t max_frame_rate) {
  if (max_frame_rate == 0) return VPM_PARAMETER_ERROR;
  max_frame_rate_ = max_frame_rate;
  if (target_frame_rate_ > max_frame_rate_) target_frame_rate_ = max_frame_rate_;
  return VPM_OK;
}

int FrameDecimator::SetTargetFrameRate(uint32_t frame_rate) {
  if (frame_rate == 0) return VPM_PARAMETER_ERROR;
  target_frame_rate_ = frame_rate > max_frame_rate_ ? max_frame_rate_ : frame_rate;
  return VPM_OK;
}

void FrameDecimator::UpdateIncomingFrameRate() {
  const int64_t now = TickTime::MillisecondTimestamp();
  if (incoming_frame_times_[0] != 0) {
    for (int i = kFrameCountHistorySize - 1; i > 0; --i) {
      incoming_frame_times_[i] = incoming_frame_times_[i - 1];
    }
  }
  incoming_frame_times_[0] = now;
  ProcessIncomingFrameRate(now);
}

// Counts the earlier arrivals inside the window, stopping at the first empty or too old slot, and
// divides by the time back to the oldest one counted. With 10 such arrivals and the oldest 400 ms
// ago the rate is 25.
void FrameDecimator::ProcessIncomingFrameRate(int64_t now_ms) {
  int passed = 0;
  for (int i = 1; i < kFrameCountHistorySize - 1; ++i) {
    if (incoming_frame_times_[i] <= 0 ||
        now_ms - incoming_frame_times_[i] > kFrameHistoryWindowMs) {
      break;
    }
    ++passed;
  }
  if (passed == 0) {
    incoming_frame_rate_ = 0.0f;
    return;
  }
  const int64_t span = now_ms - incoming_frame_times_[passed];
  incoming_frame_rate_ = span < 1 ? 1.0f : passed * 1000.0f / static_cast<float>(span);
}

bool FrameDecimator::DropFrame() {
  if (!enable_temporal_decimation_ || incoming_frame_rate_ <= 0) return false;
  const uint32_t incoming = static_cast<uint32_t>(incoming_frame_rate_ + 0.5f);
  if (target_frame_rate_ == 0) return true;
  if (incoming <= target_frame_rate_) return false;

  int32_t overshoot =
      overshoot_modifier_ + static_cast<int32_t>(incoming - target_frame_rate_);
  // A negative modifier kept from a larger excess can outweigh the present one: -3 with an excess
  // of 1 gives -2, which is cleared.
  if (overshoot < 0) {
    overshoot = 0;
    overshoot_modifier_ = 0;
  }
  if (overshoot > 0 && 2 * static_cast<uint32_t>(overshoot) < incoming) {
    // Fewer than half go: drop one frame in every incoming / overshoot.
    if (drop_count_ != 0) {
      drop_count_ = 0;
      return true;
    }
    // At 30 in and 20 wanted the overshoot is 10 and this is 3. A drop leaves the keep count at 1,
    // so two frames pass before the next drop: 20 of 30 stay.
    const uint32_t keep_every = incoming / overshoot;
    if (keep_count_ >= keep_every) {
      overshoot_modifier_ = -static_cast<int32_t>((incoming % overshoot) / 3);
      keep_count_ = 1;
      return true;
    }
    ++keep_count_;
    return false;
  }
  // Half or more go: keep one frame after every overshoot / target drops.
  keep_count_ = 0;
  // The remainder carries over to the next run. At 30 in and 12 wanted the overshoot is 18: one
  // drop, one kept, 6 carried; then 24: two drops, one kept, nothing carried. Two of five frames
  // stay, which is 12 of 30.
  const uint32_t drop_run = overshoot / target_frame_rate_;
  if (drop_count_ < drop_run) {
    ++drop_count_;
    return true;
  }
  overshoot_modifier_ = overshoot % target_frame_rate_;
  drop_count_ = 0;
  return false;
}

uint32_t FrameDecimator::DecimatedFrameRate() {
  ProcessIncomingFrameRate(TickTime::MillisecondTimestamp());
  const uint32_t incoming = static_cast<uint32_t>(incoming_frame_rate_ + 0.5f);
  if (!enable_temporal_decimation_) return incoming;
  return incoming < target_frame_rate_ ? incoming : target_frame_rate_;
}

uint32_t FrameDecimator::InputFrameRate() {
  ProcessIncomingFrameRate(TickTime::MillisecondTimestamp());
  return static_cast<uint32_t>(incoming_frame_rate_ + 0.5f);
}

}  // namespace TavroRTC
