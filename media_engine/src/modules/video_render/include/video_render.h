// The render module: a set of render streams keyed by stream id over one platform renderer.
// The only platform renderer is the host's (ExternalVideoRenderModule), used with render type 0;
// a module of any other type has none and answers "No renderer".
//
// Locking: every operation runs under the module lock, which guards the stream map, the window
// and the observer. A stream's own thread never takes it.
// Who may destroy: its owner (the render manager), with DestroyVideoRenderModule; a module's
// streams stop (their threads end) before it goes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "modules/video_render/include/video_render_defines.h"

namespace TavroRTC {

class CriticalSectionWrapper;
class ExternalVideoRenderModule;
class I420VideoFrame;
class IncomingVideoStream;

class ModuleVideoRenderImpl {
 public:
  // clock: null for the render clock.
  ModuleVideoRenderImpl(int32_t id, int renderType, void* window, bool fullScreen,
                        Clock* clock = nullptr);
  ~ModuleVideoRenderImpl();
  ModuleVideoRenderImpl(const ModuleVideoRenderImpl&) = delete;
  ModuleVideoRenderImpl& operator=(const ModuleVideoRenderImpl&) = delete;

  int32_t SetModuleId(int32_t id);
  int32_t TimeUntilNextProcess() { return 50; }
  int32_t Process() { return 0; }
  void SetStreamObserver(RenderStreamObserver* observer);
  // Handed to streams created later.
  void SetKeepLastFrameQuery(KeepLastFrameQuery query);
  int32_t SetRenderOverflowMode(uint32_t streamId, int value);
  int32_t SetViewOrientation(uint32_t streamId, int value);
  int32_t SetRotateInfo(uint32_t streamId, int rotation);
  int32_t SetCameraOrientation(uint32_t streamId, int value);
  void* Window();
  int32_t SetWindow(void*) { return -1; }

  // The stream itself is the callback frames are delivered to; null on failure.
  VideoRenderCallback* AddIncomingRenderStream(uint32_t streamId, uint32_t zOrder, int mode,
                                               float left, float top, float right, float bottom);
  int32_t DeleteIncomingRenderStream(uint32_t streamId);
  int32_t AddExternalRenderCallback(uint32_t streamId, VideoRenderCallback* callback);
  int32_t GetIncomingRenderStreamProperties(uint32_t streamId);
  uint32_t GetIncomingFrameRate(uint32_t streamId);
  uint32_t GetNumIncomingRenderStreams();
  bool HasIncomingRenderStream(uint32_t streamId);
  int32_t GetLastRenderedFrame(uint32_t streamId, I420VideoFrame* frame);
  int32_t StartRender(uint32_t streamId);
  int32_t StopRender(uint32_t streamId);
  int32_t ResetRender();
  bool IsFullScreen();
  int32_t GetScreenResolution(uint32_t* width, uint32_t* height);
  // Forwarded to the renderer; without one 0 (-1 for text and bitmap) with "No renderer".
  int32_t RenderFrameRate(uint32_t streamId);
  int32_t SetStreamCropping(uint32_t streamId, float left, float top, float right, float bottom);
  int32_t ConfigureRenderer(uint32_t streamId, uint32_t zOrder, float left, float top, float right,
                            float bottom);
  int32_t SetTransparentBackground(bool enable);
  int32_t SetText(uint8_t textId, const uint8_t* text, int32_t textLength, uint32_t textColorRef,
                  uint32_t backgroundColorRef, float left, float top, float right, float bottom);
  int32_t SetBitmap(const void* bitMap, uint8_t pictureId, const void* colorKey, float left,
                    float top, float right, float bottom);
  int32_t SetExpectedRenderDelay(uint32_t streamId, int32_t delayMs);
  int32_t GetExpectedRenderDelay(uint32_t streamId);
  void ResetRenderStream(uint32_t streamId);
  int32_t SetStartImage(uint32_t streamId, const I420VideoFrame& frame);
  int32_t SetTimeoutImage(uint32_t streamId, const I420VideoFrame& frame, uint32_t timeout);
  int32_t MirrorRenderStream(uint32_t streamId, bool enable, bool mirrorXAxis, bool mirrorYAxis);
  int32_t getRenderType(uint32_t streamId);

  // The stream, for the owner's tests and benchmarks; valid until it is deleted.
  IncomingVideoStream* Stream(uint32_t streamId);
  bool HasRenderer() const { return renderer_ != nullptr; }

 private:
  int32_t id_;
  Clock* const clock_;
  std::unique_ptr<CriticalSectionWrapper> lock_;
  void* window_;
  std::unique_ptr<ExternalVideoRenderModule> renderer_;
  std::map<uint32_t, std::unique_ptr<IncomingVideoStream>> streams_;
  RenderStreamObserver* observer_ = nullptr;
  KeepLastFrameQuery keep_last_frame_ = nullptr;
};

// Type 0 (or -1, or any type while a factory is registered) gets the host's renderer.
ModuleVideoRenderImpl* CreateVideoRenderModule(int32_t id, void* window, bool fullScreen,
                                               int renderType, Clock* clock = nullptr);
void DestroyVideoRenderModule(ModuleVideoRenderImpl* module);

}  // namespace TavroRTC
