// Decides when a received video frame is due: turns a frame's RTP timestamp into a local
// render time, keeps the target delay (jitter-buffer delay + decode time + render delay,
// bounded by the playout-delay limits) and moves the current delay towards it at a bounded
// speed.
//
// A receiver owns two timings: the primary (the master, which owns the timestamp
// extrapolator) and the dual, which shares the master's extrapolator. Every operation takes
// the timing's own lock; the extrapolator has its own read-write lock. The decoding thread,
// the thread that inserts packets and the process thread all call in.
#pragma once

#include <cstdint>
#include <memory>

#include "modules/video_coding/main/source/codec_timer.h"
#include "modules/video_coding/main/source/trace_id.h"

namespace TavroRTC {

class Clock;
class CriticalSectionWrapper;
class VCMTimestampExtrapolator;

class VCMTiming {
 public:
  // The default render delay (also after Reset) and the playout-delay bounds of a new timing.
  static const uint32_t kDefaultRenderDelayMs = 10;
  static const uint32_t kDefaultMaxPlayoutDelayMs = 10000;
  // How fast the current delay may follow the target: ms per second of stream time.
  static const int64_t kDelayMaxChangeMsPerS = 100;
  // How long a delay hint holds, and what it adds to the smoothed jitter.
  static const int64_t kHintValidMs = 2999;
  static const uint32_t kHintJitterMarginMs = 60;

  // clock is borrowed. With a null masterTiming this timing is the master and owns its
  // extrapolator; otherwise it uses the master's, which must outlive it.
  VCMTiming(Clock* clock, int32_t vcmId = 0, int32_t timingId = 0,
            VCMTiming* masterTiming = nullptr);
  ~VCMTiming();
  VCMTiming(const VCMTiming&) = delete;
  VCMTiming& operator=(const VCMTiming&) = delete;

  // Extrapolator and decode-time filter start again; render delay back to 10 ms, jitter and
  // current delay 0. The playout-delay limits and the delay hints stay.
  void Reset();
  void ResetDecodeTime();

  void SetRenderDelay(uint32_t renderDelayMs);
  void SetMinimumPlayoutDelay(uint32_t minPlayoutDelayMs);
  void SetMaximumPlayoutDelay(uint32_t maxPlayoutDelayMs);
  void SetJitterDelay(uint32_t requiredDelayMs);

  void IncomingTimestamp(uint32_t timestamp, int64_t nowMs);
  // The end of one decode that started at startMs; 0.
  int32_t StopDecodeTimer(uint32_t timestamp, int64_t startMs, int64_t nowMs);

  int64_t RenderTimeMs(uint32_t frameTimestamp, int64_t nowMs) const;
  uint32_t MaxWaitingTime(int64_t renderTimeMs, int64_t nowMs) const;
  bool EnoughTimeToDecode(uint32_t availableProcessingTimeMs) const;

  void UpdateCurrentDelay(uint32_t frameTimestamp);
  void UpdateCurrentDelay(int64_t renderTimeMs, int64_t actualDecodeTimeMs);
  uint32_t TargetVideoDelay() const;

  void GetTimings(int32_t* decodeMs, int32_t* maxDecodeMs, int32_t* currentDelayMs,
                  int32_t* targetDelayMs, int32_t* jitterBufferMs, int32_t* minPlayoutDelayMs,
                  int32_t* renderDelayMs) const;

  // The network's delay and jitter as the frame receiver sees them; ignored unless both are
  // positive. Called under the frame receiver's lock.
  void UpdateDelayHints(int32_t networkDelayMs, int32_t jitterMs);

 private:
  int32_t MaxDecodeTimeMs() const;
  uint32_t TargetDelayInternal() const;
  int32_t TraceId() const { return VcmTraceId(vcm_id_, timing_id_); }

  std::unique_ptr<CriticalSectionWrapper> lock_;
  const int32_t vcm_id_;
  const int32_t timing_id_;
  Clock* const clock_;
  const bool master_;
  std::unique_ptr<VCMTimestampExtrapolator> own_extrapolator_;
  VCMTimestampExtrapolator* extrapolator_;
  VCMCodecTimer codec_timer_;
  uint32_t render_delay_ms_;
  uint32_t min_playout_delay_ms_;
  uint32_t max_playout_delay_ms_;
  uint32_t jitter_delay_ms_;
  uint32_t current_delay_ms_;
  uint32_t last_decode_ms_;
  uint32_t prev_frame_timestamp_;
  uint32_t smoothed_jitter_ms_;
  int64_t last_hint_ms_;  // 0: no hint yet
};

}  // namespace TavroRTC
