// Steers the client's video send bitrate from the media server's view of its video uplink: every
// presenter report moves the bitrate by its last statistics entry, and a changed bitrate goes to
// the media engine as video network options (only the bitrate member set, -1 elsewhere).
//
// The controller reaches its call through IBitrateControllerContext, which the engine implements
// over the call context. Everything runs on "RtcEngineThread"; the owner (the call manager)
// destroys it there.
#pragma once

#include <cstdint>

#include "call_engine/rtc_packet.h"
#include "call_engine/vos_protocol.h"
#include "common/sigslot.h"
#include "main/video_profile.h"

namespace tavro {
namespace pacing {

class IBitrateControllerContext {
 public:
  using PresenterReportSignal =
      sigslot::signal<sigslot::thread::st, int, const rtc::protocol::PPresenterReport&>;
  virtual PresenterReportSignal& presenterReportSignal() = 0;
  // The current video profile's options; false when there is none.
  virtual bool getVideoProfileOptions(rtc::VideoNetOptions& options) = 0;
  virtual int setVideoNetOptions(const rtc::VideoNetOptions& options) = 0;

 protected:
  ~IBitrateControllerContext() = default;
};

class BitrateController : public sigslot::has_slots<sigslot::thread::st>,
                          public rtc::VideoPacketFilter {
 public:
  static constexpr int kStartBitrate = 1000000;
  static constexpr int kSteadyLossMax = 4;   // up to this loss (percent) the bitrate may rise
  static constexpr int kHeavyLossMin = 15;   // from this loss on it falls
  static constexpr int kRiseMargin = 20;     // a rise smaller than this is not applied

  explicit BitrateController(IBitrateControllerContext& context);
  ~BitrateController() override;
  BitrateController(const BitrateController&) = delete;
  BitrateController& operator=(const BitrateController&) = delete;

  void onVideoStat(int link, const rtc::protocol::PPresenterReport& report);
  void setTargetBitrate(int bitrate);
  int onFilterVideoPacket(rtc::video_packet_t&) override { return 0; }

  int target() const { return target_; }
  int current() const { return current_; }

 private:
  void apply(int bitrate);

  IBitrateControllerContext& context_;
  int target_ = kStartBitrate;
  int current_ = kStartBitrate;
};

}  // namespace pacing
}  // namespace tavro
