// The video engine's render streams: one ViERenderer per render id (a remote uid, or the local
// preview's id), each with a render module of its own (modules/video_render) whose stream the
// host's renderer shows.
//
// Locking: the manager lock is a reader-writer lock: lookups that use a renderer (delivering a
// frame, saving its last frame) hold the shared side (ViERenderManagerScoped), removal holds the
// exclusive side, so no renderer is deleted while one is used. The engine's streams get their
// frames from a frame provider instead (the engine for a remote user, the capturer for the
// preview), under that provider's lock: their owner deregisters a stream from its provider
// before removing it. The list lock guards the map and
// the module list and is taken inside the manager lock (and inside the participant table's
// lock). A renderer's render thread takes neither, and is joined with the list lock released.
// Who may destroy: the video engine that owns the manager, on its API thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>

#include "chat_engine/video_frame_provider_base.h"
#include "chat_engine/video_manager_base.h"
#include "modules/video_render/include/video_render_defines.h"

namespace TavroRTC {

class Clock;
class CriticalSectionWrapper;
class I420VideoFrame;
class ModuleVideoRenderImpl;
class ViERenderManager;

// An external consumer of converted pictures; only stored here.
class ExternalRenderer {
 public:
  virtual ~ExternalRenderer() {}
};

// Converts each frame into the external consumer's raw format and keeps the result.
class ViEExternalRendererImpl : public VideoRenderCallback {
 public:
  static constexpr int kFormatNotSet = 99;

  int SetViEExternalRenderer(ExternalRenderer* renderer, int format);
  // 0, or -1 when the conversion fails or the format is outside 0..9.
  int32_t RenderFrame(uint32_t streamId, I420VideoFrame& frame) override;
  bool ViewSizeChanged(int*, int*) override { return false; }

  const uint8_t* buffer() const { return buffer_.get(); }
  size_t bufferLength() const { return length_; }
  int lastWidth() const { return last_width_; }
  int lastHeight() const { return last_height_; }

 private:
  ExternalRenderer* renderer_ = nullptr;
  int format_ = kFormatNotSet;
  int last_width_ = 0;
  int last_height_ = 0;
  std::unique_ptr<uint8_t[]> buffer_;
  size_t capacity_ = 0;
  size_t length_ = 0;
};

// One render id's renderer. Its methods forward to its module with its render id. It is a frame
// callback: the engine registers it with the provider whose frames it shows (the engine itself
// for a remote user, the capturer for the local preview) and deregisters it before the manager
// removes it, so no provider delivers to a deleted renderer.
class ViERenderer : public ViEFrameCallback {
 public:
  ViERenderer(int32_t renderId, ModuleVideoRenderImpl* module, ViERenderManager* manager);
  ~ViERenderer() override;  // deletes the module's stream
  ViERenderer(const ViERenderer&) = delete;
  ViERenderer& operator=(const ViERenderer&) = delete;

  // Asks the module for the stream; false when it refused.
  bool Init(uint32_t zOrder, int mode, float left, float top, float right, float bottom);

  // Frame-callback side: a frame of id goes to the stream when id is the render id.
  void DeliverFrame(int id, I420VideoFrame* frame, int numCsrcs = 0,
                    const uint32_t* csrcs = nullptr) override;
  bool ObserveCapturedFrame(I420VideoFrame*) override { return true; }
  void DelayChanged(int, int) override {}
  int GetPreferedFrameSettings(int*, int*, int*) override { return -1; }
  void OnProviderDeleted(int id) override;

  int32_t StartRender();
  int32_t StopRender();
  int32_t SetExpectedRenderDelay(int32_t delayMs);
  int32_t GetExpectedRenderDelay();
  int32_t SetStartImage(const I420VideoFrame& frame);
  int32_t SetTimeoutImage(const I420VideoFrame& frame, int32_t timeoutMs);
  // The stream's z order and rectangle, to the module's renderer.
  int32_t ConfigureRenderer(uint32_t zOrder, float left, float top, float right, float bottom);
  int32_t SetRotateInfo(int a, int b);
  int32_t SetCameraOrientation(int a, int b, int value);
  void ResetRenderStream();
  int32_t getRenderType();
  int32_t GetLastRenderedFrame(int32_t id, I420VideoFrame* frame);
  int32_t SetRenderOverflowMode(int value);
  int32_t SetViewOrientation(int value);
  int32_t MirrorRenderStream(int id, bool enable, bool mirrorXAxis, bool mirrorYAxis);
  int32_t SetExternalRenderer(int32_t renderId, int format, ExternalRenderer* renderer);
  ModuleVideoRenderImpl& RenderModule() { return *module_; }
  int32_t RenderId() const { return render_id_; }

  // Frames whose render times come from clock (a capturer's) are shown on the render clock:
  // the time left until each is due stays the same. Null: they already are on it.
  void SetSourceClock(Clock* clock) { source_clock_ = clock; }

  // Whether frames from the engine's frame provider reach it (the engine registers it).
  void SetRegistered(bool registered) { registered_ = registered; }
  bool Registered() const { return registered_; }

 private:
  const int32_t render_id_;
  ModuleVideoRenderImpl* const module_;
  ViERenderManager* const manager_;
  VideoRenderCallback* render_callback_ = nullptr;
  std::unique_ptr<ViEExternalRendererImpl> external_;
  int last_rotate_a_ = -1;
  int last_rotate_b_ = -1;
  Clock* source_clock_ = nullptr;
  // Set on the API thread, read by decode threads delivering under the shared lock.
  std::atomic<bool> registered_{false};
};

// The manager base's reader-writer lock is the manager lock of the note above.
class ViERenderManager : public ViEManagerBase {
 public:
  // clock: the render streams' clock (null: the render clock).
  explicit ViERenderManager(int32_t engineId, Clock* clock = nullptr);
  ~ViERenderManager() override;
  ViERenderManager(const ViERenderManager&) = delete;
  ViERenderManager& operator=(const ViERenderManager&) = delete;

  ViERenderer* AddRenderStream(RenderStreamObserver* observer, int32_t renderId, void* window,
                               uint32_t zOrder, int mode, float left, float top, float right,
                               float bottom, int renderType = -1);
  int32_t RemoveRenderStream(int32_t renderId);
  int32_t RegisterVideoRenderModule(ModuleVideoRenderImpl* module);
  int32_t DeRegisterVideoRenderModule(ModuleVideoRenderImpl* module);
  ModuleVideoRenderImpl* FindRenderModule(void* window);
  int32_t SetRenderOverflowMode(int32_t renderId, int value);
  int32_t SetViewOrientationAll(int value);
  // Handed to every module made later.
  void SetKeepLastFrameQuery(KeepLastFrameQuery query) { keep_last_frame_ = query; }

  bool HasRenderer(int32_t renderId);
  // Hands frame to renderId's renderer when it is registered for frames; false without one.
  bool DeliverFrame(int32_t renderId, I420VideoFrame* frame);
  // Copies renderId's last rendered frame under the shared lock; -1 without a renderer.
  int32_t LastRenderedFrame(int32_t renderId, I420VideoFrame* frame);

  // The clock of the render streams.
  Clock* renderClock() const;
  // With the shared lock held (ViERenderManagerScoped) or the list lock.
  ViERenderer* ViERenderPtr(int32_t renderId);
  std::list<int32_t> RenderIds();

 private:
  std::unique_ptr<CriticalSectionWrapper> list_lock_;
  const int32_t engine_id_;
  Clock* const clock_;
  std::map<int32_t, std::unique_ptr<ViERenderer>> renderers_;
  std::list<ModuleVideoRenderImpl*> modules_;
  // The listed modules registered from outside (list lock): their registrant owns them; the
  // manager destroys the others.
  std::list<ModuleVideoRenderImpl*> outside_modules_;
  bool use_external_render_module_ = false;
  KeepLastFrameQuery keep_last_frame_ = nullptr;
};

// Holds the manager's shared lock for its lifetime; renderers found through it stay alive.
class ViERenderManagerScoped : private ViEManagerScopedBase {
 public:
  explicit ViERenderManagerScoped(ViERenderManager* manager);
  ViERenderer* Renderer(int32_t renderId) const;

 private:
  ViERenderManager* const render_manager_;
};

}  // namespace TavroRTC
