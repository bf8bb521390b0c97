// Process-wide state of the video engine (one per process, not per engine): the keep-last-frame
// flag and the copies of the role values that init and setClientRole take. Written on the API
// thread, read from any media thread without a lock. The frame observer lives with the video
// exports (video_exports.h); the codec family is the video coding module's frame-transport
// switch (VideoFecFrameMode).
#pragma once

#include <atomic>

namespace tavro {
namespace media {

struct VideoEngineState {
  std::atomic<bool> keepLastFrame{true};
  std::atomic<int> applicationMode{0};
  std::atomic<bool> audienceMode{false};
  std::atomic<bool> liveSubMode{false};
  std::atomic<int> streamType{0};
  std::atomic<int> viewOrientation{0};
  // The send side's target bitrate in kbit/s, -1 until the statistics report one.
  std::atomic<int> targetBitrateKbps{-1};
};

VideoEngineState& videoEngineState();

}  // namespace media
}  // namespace tavro
