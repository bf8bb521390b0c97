// Process-wide state of the video side that the exports of chat_engine_api.h write and the
// engine reads: the frame observer, the render factory, the H.264 parameter sets for the
// capture start, the capture pre-processor hook and the external video source adapter. All of
// it lives for the whole process; nothing registered is ever deleted by the engine.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "IMediaFrameObserver.h"
#include "chat_engine_api.h"
#include "common_video/interface/i420_video_frame.h"
#include "external_video_source.h"
#include "system_wrappers/interface/drop_counter.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {
class Clock;
class CriticalSectionWrapper;
}  // namespace TavroRTC

namespace tavro {
namespace media {

class VideoEngine;

// The trace module of the video side's user-facing lines (the exports' and the engine's).
constexpr TavroRTC::TraceModule kTraceVideoExportsModule = static_cast<TavroRTC::TraceModule>(19);

// The registered frame observer, or null; read anew for every frame.
IVideoFrameObserver* videoFrameObserver();
// The registered render factory, or null.
IExternalVideoRenderFactory* registeredVideoRenderFactory();
// Copies the stored H.264 parameter sets into out (at most capacity bytes) and returns their
// length; 0 when none are stored.
int storedH264ParameterSets(uint8_t* out, int capacity);
// Runs the registered pre-processor hook on the planes under the hook lock; false without one.
bool runVideoPreProcessor(uint8_t* y, uint8_t* u, uint8_t* v, int yStride, int uStride,
                          int vStride, int width, int height);

// The one adapter between a registered external source and the video engine. Its push
// operation is what registration writes into the source's pushFrame.
//
// Threads: pushes run on the source's thread (one at a time), which alone uses the frames, the
// time offset and the change-trace values. engine_lock_ guards engine_ and is held while a frame
// is handed to the engine, so an engine detaching itself waits for a push in progress.
// source_lock_ serialises registrations. The adapter lives for the whole process.
class ExternalVideoSourceAdapter {
 public:
  ExternalVideoSourceAdapter();
  virtual ~ExternalVideoSourceAdapter();
  ExternalVideoSourceAdapter(const ExternalVideoSourceAdapter&) = delete;
  ExternalVideoSourceAdapter& operator=(const ExternalVideoSourceAdapter&) = delete;

  static ExternalVideoSourceAdapter& instance();
  // The function registration writes into ExternalVideoSource::pushFrame. Runs on the source's
  // thread: one source pushes from one thread at a time. The buffer holds width x height pixels
  // of the format; pushes with sizes or crops that leave less than 2 x 2 pixels are dropped.
  static void push(void* context, const uint8_t* buffer, int width, int height, int cropLeft,
                   int cropTop, int cropRight, int cropBottom, int rotation, int64_t timestampMs,
                   int format);

  // Under the source lock; every registration starts a new time offset.
  void setSource(ExternalVideoSource* source, bool extended);
  // The video engine's constructor gives itself, its destructor null (under the engine lock).
  void setEngine(VideoEngine* engine);
  bool hasSource() const { return source_ != nullptr; }
  void setEnabled(bool enabled) { enabled_ = enabled; }
  bool extended() const { return extended_; }
  int lastRotation() const { return last_rotation_; }
  // Pushes refused so far (read on the pushing thread).
  uint64_t refusedPushes() const { return refused_pushes_.Total(); }
  // The clock of the time offset (tests); null: the system's monotonic clock.
  void setClockForTesting(TavroRTC::Clock* clock) { clock_ = clock; }

 private:
  std::atomic<bool> enabled_{true};
  std::unique_ptr<TavroRTC::CriticalSectionWrapper> source_lock_;
  std::atomic<bool> extended_{false};
  TavroRTC::I420VideoFrame frame_;
  TavroRTC::I420VideoFrame scaled_frame_;
  // The chroma-line format's packed planes (the pushing thread), grown on demand and kept.
  std::unique_ptr<uint8_t[]> packed_planes_;
  size_t packed_planes_capacity_ = 0;
  std::atomic<ExternalVideoSource*> source_{nullptr};
  std::unique_ptr<TavroRTC::CriticalSectionWrapper> engine_lock_;
  VideoEngine* engine_ = nullptr;  // engine_lock_
  std::atomic<int> last_rotation_{0};
  std::atomic<int64_t> time_offset_ms_{0};
  TavroRTC::Clock* clock_ = nullptr;
  // For the change traces only (the pushing thread).
  int last_format_ = -1;
  int last_pushed_rotation_ = -1;
  // Pushes refused for their sizes, crops or pixels (the pushing thread): one line per burst.
  TavroRTC::DropCounter refused_pushes_;
  // Counts one refused push; true when its line is due.
  bool countRefused();
  // Converts, scales and hands one push on; the checks are done.
  void pushChecked(const uint8_t* buffer, int width, int height, int cropLeft, int cropTop,
                   int cropRight, int cropBottom, int rotation, int64_t timestampMs, int format);
};

}  // namespace media
}  // namespace tavro
