// The host's renderer behind a render module: one channel of the registered
// IExternalVideoRenderFactory per render stream.
//
// Locking: the module lock guards the window, the stream map and every stream callback's
// view size, changed flag and configured rotation; the host's view callback takes it too, on
// whatever thread the host calls it (a channel is created with the lock held, so a host may call
// back from createRenderInstance: the lock is recursive). A stream callback's RenderFrame runs
// on the stream's render thread without the lock; the module deletes a stream callback only
// after its stream's thread has stopped.
// Who may destroy: the render module that owns it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "IExternalVideoRender.h"
#include "modules/video_render/include/video_render_defines.h"

namespace TavroRTC {

class CriticalSectionWrapper;

// The process-wide factory (registerVideoRenderFactory); null when none is registered.
void SetExternalVideoRenderFactory(tavro::media::IExternalVideoRenderFactory* factory);
tavro::media::IExternalVideoRenderFactory* ExternalVideoRenderFactory();

class ExternalVideoRenderModule;

// One stream's channel; also the view callback handed to it.
class VideoRenderCallbackHelper : public VideoRenderCallback,
                                  public tavro::media::ExternalRenderViewCallback {
 public:
  static constexpr int kDefaultViewWidth = 640;
  static constexpr int kDefaultViewHeight = 480;

  explicit VideoRenderCallbackHelper(ExternalVideoRenderModule* owner);
  ~VideoRenderCallbackHelper() override;  // releases the channel

  int32_t RenderFrame(uint32_t streamId, I420VideoFrame& frame) override;
  bool ViewSizeChanged(int* width, int* height) override;

  void onViewSizeChanged(int width, int height) override;
  void onViewDestroyed() override;

  void setChannel(tavro::media::ExternalVideoRenderChannel* channel, bool mirror);
  void setConfiguredRotation(int rotation);
  int lastRotation() const { return last_rotation_; }

 private:
  ExternalVideoRenderModule* const owner_;
  tavro::media::ExternalVideoRenderChannel* channel_ = nullptr;
  int last_rotation_ = 0;  // render thread
  // Guarded by the owner's module lock.
  int configured_rotation_ = 0;
  bool mirror_ = false;
  int view_width_ = kDefaultViewWidth;
  int view_height_ = kDefaultViewHeight;
  bool view_size_changed_ = true;
};

class ExternalVideoRenderModule {
 public:
  ExternalVideoRenderModule(int32_t id, void* window, bool fullScreen);
  ~ExternalVideoRenderModule();
  ExternalVideoRenderModule(const ExternalVideoRenderModule&) = delete;
  ExternalVideoRenderModule& operator=(const ExternalVideoRenderModule&) = delete;

  // 0 when a factory is registered.
  int32_t Init();
  int32_t SetModuleId(int32_t id);
  int32_t SetWindow(void* window);
  void* Window();
  VideoRenderCallback* AddIncomingRenderStream(uint32_t streamId, uint32_t zOrder, int mode,
                                               float left, float top, float right, float bottom);
  int32_t DeleteIncomingRenderStream(uint32_t streamId);
  int32_t GetIncomingRenderStreamProperties(uint32_t streamId);
  int32_t StartRender() { return 0; }
  int32_t StopRender() { return 0; }
  bool IsFullScreen() const { return full_screen_; }
  int32_t GetScreenResolution(uint32_t* width, uint32_t* height) const;
  // The host's renderer has no frame rate, cropping, layout, background, text or bitmap of its
  // own: -1.
  int32_t RenderFrameRate(uint32_t) { return -1; }
  int32_t SetStreamCropping(uint32_t, float, float, float, float) { return -1; }
  int32_t ConfigureRenderer(uint32_t, uint32_t, float, float, float, float) { return -1; }
  int32_t SetTransparentBackground(bool) { return -1; }
  int32_t SetText(uint8_t, const uint8_t*, int32_t, uint32_t, uint32_t, float, float, float, float) { return -1; }
  int32_t SetBitmap(const void*, uint8_t, const void*, float, float, float, float) { return -1; }
  int32_t SetRenderOverflowMode(int) { return 0; }
  int32_t SetViewOrientation(int) { return 0; }
  int32_t SetRotateInfo(uint32_t streamId, int rotation);
  int32_t SetCameraOrientation(int) { return 0; }

  CriticalSectionWrapper* lock() { return lock_.get(); }
  // Under the module lock.
  void clearWindowLocked() { window_ = nullptr; }

 private:
  int32_t id_;
  std::unique_ptr<CriticalSectionWrapper> lock_;
  const bool full_screen_;
  void* window_;
  std::map<uint32_t, std::unique_ptr<VideoRenderCallbackHelper>> streams_;
};

}  // namespace TavroRTC
