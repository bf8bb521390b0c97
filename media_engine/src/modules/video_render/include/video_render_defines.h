// What a render stream delivers through and reports to.
#pragma once

#include <cstdint>

namespace TavroRTC {

class Clock;
class I420VideoFrame;

// The local preview's stream id; reported to the observer as uid 0.
const uint32_t kLocalRenderStreamId = 4097;

// A receiver of due pictures: the render stream itself, the platform renderer's per-stream
// callback and the engine's external-renderer adapter.
class VideoRenderCallback {
 public:
  virtual int32_t RenderFrame(uint32_t streamId, I420VideoFrame& frame) = 0;
  // True once after the view's size changed, with the new size.
  virtual bool ViewSizeChanged(int* width, int* height) = 0;
  virtual bool RendererReset(int* value) {
    (void)value;
    return false;
  }
  // Asked once per delivered frame; the answer is not used by the stream.
  virtual int32_t RenderType() { return 0; }
  virtual ~VideoRenderCallback() {}
};

// Implemented by the video engine; called on the stream's render thread, except frame
// incoming, which comes on the thread that hands the stream its frames.
class RenderStreamObserver {
 public:
  virtual ~RenderStreamObserver() {}
  // Once per stream.
  virtual void OnFirstFrameSize(uint32_t streamId, int width, int height) = 0;
  // Every delivered remote frame but the first of the stream.
  virtual void OnFrameRendered(uint32_t streamId, int width, int height, int delayMs) = 0;
  virtual void OnViewSizeChanged(uint32_t uid, int width, int height) = 0;
  // Every delivered frame.
  virtual void OnFrameSize(uint32_t uid, int width, int height) = 0;
  // Every remote frame handed to the stream.
  virtual void OnFrameIncoming(uint32_t streamId) = 0;
  virtual void OnRendererReset(uint32_t uid, int value) = 0;
};

// Whether a stream keeps a copy of the last delivered frame (the engine-wide flag).
typedef bool (*KeepLastFrameQuery)();

// The render module's clock: monotonic milliseconds. Streams read queue and delay times on it.
Clock* RenderClock();

}  // namespace TavroRTC
