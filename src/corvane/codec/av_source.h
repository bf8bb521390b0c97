// Per-user frame source of the snapshot stage: copies each encoded video frame
// of one user, stamps it with its arrival time, holds it until its group of
// frames is complete, corrects the times of bursts and of groups with B frames,
// and pushes the records in arrival order into the stage's root nodes.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "corvane/codec/av_io.h"

namespace tavro {
namespace Ostrel2 {

class AVSource {
 public:
  // Monotonic milliseconds; null means tavro::base::tick_ms.
  using Clock = uint64_t (*)();

  // A frame this close (or closer) to the previous one is part of a burst.
  static constexpr int64_t kBurstMs = 16;
  // Frames waiting behind the group's first frame for an I or P frame are
  // dropped once they are this many, or span this long.
  static constexpr size_t kMaxWaitingFrames = 300;
  static constexpr int64_t kMaxWaitingMs = 2000;

  AVSource(uint32_t uid, std::vector<AVIO*> outputs, Clock clock = nullptr);
  // Frames still queued are released without being pushed.
  ~AVSource() = default;
  AVSource(const AVSource&) = delete;
  AVSource& operator=(const AVSource&) = delete;

  // codec 0 VP8, 1 H.264 (others are ignored); picture type as FFmpeg numbers
  // it: 1 I, 2 P, 3 B, 0 undefined. One thread at a time, in arrival order.
  // Never throws.
  void PushVideo(int codec, const uint8_t* data, int length, uint8_t picture_type);

  // Frames dropped by the waiting bound since creation.
  uint64_t dropped_frames() const { return dropped_total; }

 private:
  std::shared_ptr<AVData> MakeRecord(int codec, const uint8_t* data, int length,
                                     uint8_t picture_type, int64_t now) const;
  void PushVideoFrame(int codec, const uint8_t* data, int length, uint8_t picture_type);
  void BoundWaiting(int64_t now);

  uint32_t uid;
  std::deque<std::shared_ptr<AVData>> pending;
  int64_t last_dts = -1;
  int64_t frame_gap_ms = 66;
  std::vector<AVIO*> outputs;
  Clock clock;
  uint64_t dropped_total = 0;
  // Frames dropped since the last pushed group; a run is logged when it starts and ends.
  uint64_t dropped_in_run = 0;
};

// The one-pointer owner kept by the per-user stream.
class AVSourceHandle {
 public:
  // Pushes into the nodes that `handles` hold now, in list order (the list is
  // copied; handles added later are not seen).
  AVSourceHandle(uint32_t uid, const std::vector<AVIOHandle*>& handles,
                 AVSource::Clock clock = nullptr);
  ~AVSourceHandle();
  AVSourceHandle(const AVSourceHandle&) = delete;
  AVSourceHandle& operator=(const AVSourceHandle&) = delete;

  void PushVideo(int codec, const uint8_t* data, int length, uint8_t picture_type);

 private:
  std::unique_ptr<AVSource> source_;
};

}  // namespace Ostrel2
}  // namespace tavro
