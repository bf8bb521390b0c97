// Process-wide state of the video engine (one per process, not per engine): the keep-last-frame
// flag and the copies of the role values. Every member is an atomic read from any media thread
// without a lock; there is no lock here. The frame observer lives with the video exports
// (video_exports.h); the codec family is the video coding module's frame-transport switch
// (VideoFecFrameMode).
//
// Writers: the mode copies (applicationMode, audienceMode, liveSubMode) follow the parameter
// collection through refreshModeCopies, called by init, by every setClientRole and by the
// server-mode switch. These run on the engine's API thread or on the thread that sets
// "che.engine_mode" or "che.video.server_mode" (the RTC layer's setParameters worker), whose
// handlers end in setClientRole and the server-mode switch. The other members are written by
// the engine's API operations on the API thread.
#pragma once

#include <atomic>

namespace tavro {
namespace media {

class MediaEngineParameterCollection;

struct VideoEngineState {
  std::atomic<bool> keepLastFrame{true};
  std::atomic<int> applicationMode{0};
  std::atomic<bool> audienceMode{false};
  std::atomic<bool> liveSubMode{false};
  std::atomic<int> streamType{0};
  std::atomic<int> viewOrientation{0};
  // The FEC manager's target send bitrate of the last statistics period (kbit/s; -1 unknown).
  std::atomic<int> targetBitrateKbps{-1};
};

VideoEngineState& videoEngineState();

// Copies the collection's application mode, live sub-mode flag and "che.audienceMode" into the
// process-wide copies, so that what the engine decides on them follows the channel's mode of
// now (a channel turned live, a member turned audience). Without a collection the copies say
// communication, as every reader of the collection decides then.
void refreshModeCopies(MediaEngineParameterCollection* p);

// The collection's application mode is live at this moment (false without a collection).
bool liveApplicationMode(const MediaEngineParameterCollection* p);

}  // namespace media
}  // namespace tavro
