// Process-wide state of the video engine (one per process, not per engine): the registered
// video frame observer, the codec family, the keep-last-frame flag and the copies of the
// role values that init and setClientRole take. Written on the API thread, read from any
// media thread without a lock.
#pragma once

#include <atomic>

#include "IMediaFrameObserver.h"

namespace tavro {
namespace media {

struct VideoEngineState {
  std::atomic<IVideoFrameObserver*> frameObserver{nullptr};
  // True while the engine runs its own FEC framing (one FEC decoder per user), false for
  // standard RTP framing.
  std::atomic<bool> evpMode{false};
  std::atomic<bool> keepLastFrame{true};
  std::atomic<int> applicationMode{0};
  std::atomic<bool> audienceMode{false};
  std::atomic<bool> liveSubMode{false};
  std::atomic<int> streamType{0};
  std::atomic<int> viewOrientation{0};
};

VideoEngineState& videoEngineState();

IVideoFrameObserver* videoFrameObserver();
void setVideoFrameObserver(IVideoFrameObserver* observer);

}  // namespace media
}  // namespace tavro
