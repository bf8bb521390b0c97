/*
 * Turns the last entry of a presenter report into at most one new bitrate: low loss may raise it
 * by a tenth, heavy loss sets it from the reported down rate, and loss in between leaves it alone.
 * current_ follows the last applied value and is the base of the next step, while target_ only
 * decides whether a rise is still wanted.
 */
#include "paced_sender/bitrate_controller.h"

#include <algorithm>

namespace tavro {
namespace pacing {

constexpr int BitrateController::kStartBitrate;
constexpr int BitrateController::kSteadyLossMax;
constexpr int BitrateController::kHeavyLossMin;
constexpr int BitrateController::kRiseMargin;

BitrateController::BitrateController(IBitrateControllerContext& context) : context_(context) {
  context_.presenterReportSignal().connect(this, &BitrateController::onVideoStat);
  rtc::VideoNetOptions options;
  // Without a profile both rates keep kStartBitrate; either way nothing is applied yet.
  if (context_.getVideoProfileOptions(options)) {
    target_ = options.bitrate;
    current_ = options.bitrate;
  }
}

BitrateController::~BitrateController() { disconnect_all(); }

void BitrateController::apply(int bitrate) {
  rtc::VideoNetOptions options;  // every member -1 (unchanged) but the bitrate
  options.bitrate = bitrate;
  context_.setVideoNetOptions(options);
}

void BitrateController::setTargetBitrate(int bitrate) {
  target_ = bitrate;
  current_ = bitrate;
  apply(bitrate);
}

void BitrateController::onVideoStat(int, const rtc::protocol::PPresenterReport& report) {
  if (report.stats.empty()) return;
  const rtc::protocol::video_stat& last = report.stats.back();
  int lost = last.lost;
  if (lost <= kSteadyLossMax) {
    // The last rise may pass the target a little: target 500, current 470 and rate_up 600 give
    // 517.
    if (current_ >= static_cast<int>(target_ * 0.95)) return;
    int m = std::min<int>(last.rate_up, current_);
    int b = static_cast<int>(m * 1.1);
    if (b > current_ + kRiseMargin) {
      apply(b);
      current_ = b;
    }
    return;
  }
  if (lost < kHeavyLossMin) return;
  // A rate_down at or above current gives current x 1.05: the heavy-loss step is deliberately
  // not clamped to current.
  int m = std::min<int>(last.rate_down, current_);
  int b = static_cast<int>(m * 1.05);
  apply(b);
  current_ = b;
}

}  // namespace pacing
}  // namespace tavro
