/*
 * Creates, finds and removes render streams by id and passes frames to them. AddRenderStream makes
 * a module and a ViERenderer around it; frames then reach the renderer from its provider or
 * through the manager's DeliverFrame, and go on to the callback that the module handed out in
 * Init. Settings take the same way through the renderer to its module. The module list also holds
 * modules registered from outside, which are left to their owners, while the manager destroys its
 * own. Removal takes the exclusive side of the manager lock first and the list lock inside it, for
 * short spells.
 */
#include "chat_engine/vie_render_manager.h"

#include <algorithm>
#include <cstring>

#include "common_video/interface/i420_video_frame.h"
#include "common_video/libyuv/include/tavrortc_libyuv.h"
#include "modules/video_render/include/video_render.h"
#include "system_wrappers/interface/clock.h"
#include "system_wrappers/interface/critical_section_wrapper.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {

namespace {
// Stands in for a render id in traces about the manager itself: engine 1 traces as 1 * 65536 +
// 65535 = 131071, while its stream 5 traces as 65541.
const int32_t kManagerTraceSub = 65535;
const int kHighestRawFormat = 9;
}  // namespace

// The format is not checked here; one outside the raw range shows up as -1 from RenderFrame.
int ViEExternalRendererImpl::SetViEExternalRenderer(ExternalRenderer* renderer, int format) {
  renderer_ = renderer;
  format_ = format;
  return 0;
}

// A frame with a native handle has no pixels converted: only its size is recorded. When a
// conversion fails, the recorded size stays that of the last frame that succeeded.
int32_t ViEExternalRendererImpl::RenderFrame(uint32_t, I420VideoFrame& frame) {
  if (frame.native_handle() == nullptr) {
    // Formats outside the raw types have no conversion.
    if (format_ < 0 || format_ > kHighestRawFormat) return -1;
    const VideoType type = RawVideoTypeToCommonVideoVideoType(static_cast<RawVideoType>(format_));
    const int needed = CalcBufferSize(type, frame.width(), frame.height());
    if (needed < 0) return -1;
    // The buffer grows but does not shrink. After a 640x480 I420 frame (460800 bytes), one of
    // 320x240 (115200 bytes) reuses the same memory, so readers must go by length_ and not by the
    // capacity.
    if (static_cast<size_t>(needed) > capacity_) {
      std::unique_ptr<uint8_t[]> grown(new uint8_t[needed]());
      // Only the length_ bytes in use are carried over; the rest of the new buffer is zero.
      if (buffer_ && length_ > 0) memcpy(grown.get(), buffer_.get(), length_);
      buffer_ = std::move(grown);
      capacity_ = static_cast<size_t>(needed);
    }
    if (format_ == kVideoI420) {
      const int copied = ExtractBuffer(frame, static_cast<int>(capacity_), buffer_.get());
      if (copied < 0) return -1;
      if (static_cast<size_t>(copied) <= capacity_) length_ = static_cast<size_t>(copied);
    } else if (format_ != kVideoIYUV) {
      if (ConvertFromI420(frame, type, 0, buffer_.get()) < 0) return -1;
      length_ = static_cast<size_t>(needed);
    }
  }
  last_width_ = frame.width();
  last_height_ = frame.height();
  return 0;
}

ViERenderer::ViERenderer(int32_t renderId, ModuleVideoRenderImpl* module, ViERenderManager* manager)
    : render_id_(renderId), module_(module), manager_(manager), external_(new ViEExternalRendererImpl()) {}

// The module must still exist here, so whoever destroys it has to delete the renderer first.
// Without a successful Init there is no stream to delete. This body runs before external_ is
// destroyed, so the stream is gone before the callback object it was given.
ViERenderer::~ViERenderer() {
  if (render_callback_) module_->DeleteIncomingRenderStream(render_id_);
}

// Until this succeeds render_callback_ is null, DeliverFrame drops its frames and the destructor
// leaves the module alone.
bool ViERenderer::Init(uint32_t zOrder, int mode, float left, float top, float right, float bottom) {
  render_callback_ = module_->AddIncomingRenderStream(render_id_, zOrder, mode, left, top, right, bottom);
  return render_callback_ != nullptr;
}

// Without a source clock the frame's render time is passed on unchanged.
void ViERenderer::DeliverFrame(int id, I420VideoFrame* frame, int, const uint32_t*) {
  if (id != render_id_ || !render_callback_ || !frame) return;
  if (source_clock_ == nullptr) {
    render_callback_->RenderFrame(render_id_, *frame);
    return;
  }
  // The provider's frame is shared with its other callbacks: its time is put back afterwards.
  const int64_t sourceTime = frame->render_time_ms();
  // Keeps the time left until the frame is due. A frame due at 5040 with the source clock at 5000
  // has 40 ms left; with the render clock at 90000 it becomes 90040.
  frame->set_render_time_ms(sourceTime - source_clock_->NowMs() + manager_->renderClock()->NowMs());
  render_callback_->RenderFrame(render_id_, *frame);
  frame->set_render_time_ms(sourceTime);
}

// This deletes the renderer itself, so nothing may touch it after the call. Removal takes the
// manager's exclusive side, so the calling thread must not hold the shared side.
void ViERenderer::OnProviderDeleted(int) { manager_->RemoveRenderStream(render_id_); }

int32_t ViERenderer::StartRender() { return module_->StartRender(render_id_); }
int32_t ViERenderer::StopRender() { return module_->StopRender(render_id_); }
int32_t ViERenderer::SetExpectedRenderDelay(int32_t delayMs) {
  return module_->SetExpectedRenderDelay(render_id_, delayMs);
}
int32_t ViERenderer::GetExpectedRenderDelay() { return module_->GetExpectedRenderDelay(render_id_); }
int32_t ViERenderer::SetStartImage(const I420VideoFrame& frame) {
  return module_->SetStartImage(render_id_, frame);
}
int32_t ViERenderer::SetTimeoutImage(const I420VideoFrame& frame, int32_t timeoutMs) {
  return module_->SetTimeoutImage(render_id_, frame, static_cast<uint32_t>(timeoutMs));
}
int32_t ViERenderer::ConfigureRenderer(uint32_t zOrder, float left, float top, float right, float bottom) {
  return module_->ConfigureRenderer(render_id_, zOrder, left, top, right, bottom);
}
// The pair is compared, not the sum: 90 and 180 pass 270 to the module, the same pair again
// returns 0 without a call, and 180 and 90 pass 270 once more.
int32_t ViERenderer::SetRotateInfo(int a, int b) {
  if (a == last_rotate_a_ && b == last_rotate_b_) return 0;
  last_rotate_a_ = a;
  last_rotate_b_ = b;
  // The stream shows frames turned by the user's rotation on top of the engine's render rotation.
  return module_->SetRotateInfo(render_id_, a + b);
}
int32_t ViERenderer::SetCameraOrientation(int, int, int value) {
  return module_->SetCameraOrientation(render_id_, value);
}
void ViERenderer::ResetRenderStream() { module_->ResetRenderStream(render_id_); }
int32_t ViERenderer::getRenderType() { return module_->getRenderType(render_id_); }
// Passes on the caller's id, not render_id_, as do MirrorRenderStream and SetExternalRenderer
// below; callers must give the id of this renderer's stream.
int32_t ViERenderer::GetLastRenderedFrame(int32_t id, I420VideoFrame* frame) {
  return module_->GetLastRenderedFrame(id, frame);
}
int32_t ViERenderer::SetRenderOverflowMode(int value) {
  return module_->SetRenderOverflowMode(render_id_, value);
}
int32_t ViERenderer::SetViewOrientation(int value) { return module_->SetViewOrientation(render_id_, value); }
int32_t ViERenderer::MirrorRenderStream(int id, bool enable, bool mirrorXAxis, bool mirrorYAxis) {
  return module_->MirrorRenderStream(id, enable, mirrorXAxis, mirrorYAxis);
}
int32_t ViERenderer::SetExternalRenderer(int32_t renderId, int format, ExternalRenderer* renderer) {
  if (!external_) return -1;
  // The format is set before the module gets the callback, so the first frame already finds it.
  external_->SetViEExternalRenderer(renderer, format);
  return module_->AddExternalRenderCallback(renderId, external_.get());
}

ViERenderManager::ViERenderManager(int32_t engineId, Clock* clock)
    : list_lock_(CriticalSectionWrapper::Create()),
      engine_id_(engineId),
      clock_(clock) {
  Trace::Add(kTraceMemory, kTraceVideo, engine_id_ * 65536 + kManagerTraceSub,
             "ViERenderManager::ViERenderManager(engine_id: %d) - Constructor", engine_id_);
}

ViERenderManager::~ViERenderManager() {
  Trace::Add(kTraceInfo, kTraceVideo, engine_id_ * 65536 + kManagerTraceSub,
             "[DEBUGG] ViERenderManager Destructor, engine_id: %d", engine_id_);
  // Takes one id at a time and releases the list lock before removing it, because
  // RemoveRenderStream ends a render thread, which must not happen under that lock. Each round
  // erases its id, so the loop ends.
  while (true) {
    int32_t first = 0;
    {
      CriticalSectionScoped lock(list_lock_.get());
      if (renderers_.empty()) break;
      first = renderers_.begin()->first;
    }
    RemoveRenderStream(first);
  }
  CriticalSectionScoped lock(list_lock_.get());
  // Modules still listed now are the outside ones and those that RemoveRenderStream kept because
  // an outside module had been registered. Only the latter are destroyed here.
  for (ModuleVideoRenderImpl* module : modules_) {
    const bool outside = std::find(outside_modules_.begin(), outside_modules_.end(), module) !=
                         outside_modules_.end();
    if (!outside) DestroyVideoRenderModule(module);
  }
  modules_.clear();
  outside_modules_.clear();
}

// Returns null when the id is taken or when the module or its stream cannot be made. The returned
// renderer belongs to the map and lives until RemoveRenderStream. The list lock is held
// throughout, so two calls with the same id cannot both succeed.
ViERenderer* ViERenderManager::AddRenderStream(RenderStreamObserver* observer, int32_t renderId,
                                               void* window, uint32_t zOrder, int mode, float left,
                                               float top, float right, float bottom, int renderType) {
  CriticalSectionScoped lock(list_lock_.get());
  const int32_t traceId = engine_id_ * 65536 + renderId;
  if (renderers_.find(renderId) != renderers_.end()) {
    Trace::Add(kTraceError, kTraceVideo, traceId, "Render stream already exists");
    return nullptr;
  }
  // Every render stream has a module of its own.
  ModuleVideoRenderImpl* module =
      CreateVideoRenderModule(engine_id_ * 65536 + kManagerTraceSub, window, false, renderType, clock_);
  if (!module) {
    Trace::Add(kTraceError, kTraceVideo, traceId, "Could not create new render module");
    return nullptr;
  }
  // The observer and the query are set before Init asks for the stream, so they are in place when
  // it starts.
  module->SetStreamObserver(observer);
  module->SetKeepLastFrameQuery(keep_last_frame_);
  modules_.push_back(module);
  std::unique_ptr<ViERenderer> renderer(new ViERenderer(renderId, module, this));
  if (!renderer->Init(zOrder, mode, left, top, right, bottom)) {
    // The renderer goes before its module, to which it holds a plain pointer. Init failed, so its
    // destructor makes no call to the module.
    renderer.reset();
    Trace::Add(kTraceError, kTraceVideo, traceId, "Could not create new render stream");
    // The module serves no stream: kept, one more would pile up with every retry (the engine
    // retries on each packet of a user whose stream could not be made). It has no stream, so no
    // render thread is joined here.
    modules_.remove(module);
    DestroyVideoRenderModule(module);
    return nullptr;
  }
  ViERenderer* result = renderer.get();
  renderers_[renderId] = std::move(renderer);
  return result;
}

// An unknown id only leaves a warning and returns 0, so removing a stream twice is no error. The
// exclusive side waits until every ViERenderManagerScoped user is done with its renderer.
int32_t ViERenderManager::RemoveRenderStream(int32_t renderId) {
  ViEManagerWriteScoped exclusive(this);
  std::unique_ptr<ViERenderer> renderer;
  {
    CriticalSectionScoped lock(list_lock_.get());
    auto it = renderers_.find(renderId);
    if (it == renderers_.end()) {
      Trace::Add(kTraceWarning, kTraceVideo, engine_id_ * 65536 + renderId,
                 "No renderer for this stream found, channel_id");
      return 0;
    }
    renderer = std::move(it->second);
    renderers_.erase(it);
  }
  // The renderer's stream and its render thread end here, with only the exclusive side held: no
  // lookup can reach the renderer, and the render thread's reports (which take the participant
  // table's lock, inside which the list lock is taken) never wait for the list lock.
  ModuleVideoRenderImpl* module = &renderer->RenderModule();
  // The module pointer was fetched above because the renderer is gone after this line. The module
  // has to outlive it, since the renderer's destructor deletes the stream through it.
  renderer.reset();
  CriticalSectionScoped lock(list_lock_.get());
  // Once an outside module has been registered, the stream's module stays listed and is left to
  // the destructor.
  if (!use_external_render_module_ && module->GetNumIncomingRenderStreams() == 0) {
    modules_.remove(module);
    DestroyVideoRenderModule(module);
  }
  return 0;
}

// The window must differ from that of every listed module, the manager's own included; two null
// windows count as equal. The caller keeps ownership, and AddRenderStream goes on making its own
// modules.
int32_t ViERenderManager::RegisterVideoRenderModule(ModuleVideoRenderImpl* module) {
  CriticalSectionScoped lock(list_lock_.get());
  for (ModuleVideoRenderImpl* listed : modules_) {
    if (listed->Window() == module->Window()) {
      Trace::Add(kTraceError, kTraceVideo, engine_id_ * 65536 + kManagerTraceSub,
                 "A module is already registered for this window (window=%p, current module=%p, "
                 "registrant module=%p.",
                 module->Window(), static_cast<void*>(listed), static_cast<void*>(module));
      return -1;
    }
  }
  modules_.push_back(module);
  outside_modules_.push_back(module);
  use_external_render_module_ = true;
  return 0;
}

// Only takes the module off the lists; destroying it is up to the registrant. A module that still
// has streams is refused with -1, so those have to be removed first.
int32_t ViERenderManager::DeRegisterVideoRenderModule(ModuleVideoRenderImpl* module) {
  CriticalSectionScoped lock(list_lock_.get());
  const uint32_t streams = module->GetNumIncomingRenderStreams();
  if (streams != 0) {
    Trace::Add(kTraceError, kTraceVideo, engine_id_ * 65536 + kManagerTraceSub,
               "There are still %d streams in this module, cannot de-register", streams);
    return -1;
  }
  for (auto it = modules_.begin(); it != modules_.end(); ++it) {
    if (*it == module) {
      modules_.erase(it);
      outside_modules_.remove(module);
      return 0;
    }
  }
  Trace::Add(kTraceError, kTraceVideo, engine_id_ * 65536 + kManagerTraceSub, "Module not registered");
  return -1;
}

// Streams may share a window, since AddRenderStream does not compare windows; the module listed
// first is returned.
ModuleVideoRenderImpl* ViERenderManager::FindRenderModule(void* window) {
  CriticalSectionScoped lock(list_lock_.get());
  for (ModuleVideoRenderImpl* module : modules_) {
    if (module->Window() == window) return module;
  }
  return nullptr;
}

// The result tells whether the id exists, not what the module answered.
int32_t ViERenderManager::SetRenderOverflowMode(int32_t renderId, int value) {
  CriticalSectionScoped lock(list_lock_.get());
  auto it = renderers_.find(renderId);
  if (it == renderers_.end()) {
    Trace::Add(kTraceError, kTraceVideo, engine_id_ * 65536 + renderId, "Render stream does NOT exist");
    return -1;
  }
  it->second->SetRenderOverflowMode(value);
  return 0;
}

// Returns the sum of the modules' results, 0 without streams; a failing stream does not stop the
// others. Holding the list lock keeps the renderers alive, since removal needs it to take one out
// of the map.
int32_t ViERenderManager::SetViewOrientationAll(int value) {
  CriticalSectionScoped lock(list_lock_.get());
  int32_t sum = 0;
  for (auto& entry : renderers_) sum += entry.second->SetViewOrientation(value);
  return sum;
}

// The list lock is released on return and protects only the lookup, not later use of the pointer.
ViERenderer* ViERenderManager::ViERenderPtr(int32_t renderId) {
  CriticalSectionScoped lock(list_lock_.get());
  auto it = renderers_.find(renderId);
  return it == renderers_.end() ? nullptr : it->second.get();
}

Clock* ViERenderManager::renderClock() const { return clock_ ? clock_ : RenderClock(); }

// Only compares the pointer with null, so it needs no shared lock; the answer can be outdated as
// soon as it returns.
bool ViERenderManager::HasRenderer(int32_t renderId) { return ViERenderPtr(renderId) != nullptr; }

// The shared side stays held until the frame has been handed over, so removal waits for it. True
// means that a registered renderer was given the frame, not that it was shown.
bool ViERenderManager::DeliverFrame(int32_t renderId, I420VideoFrame* frame) {
  ViERenderManagerScoped scoped(this);
  ViERenderer* renderer = scoped.Renderer(renderId);
  if (!renderer || !renderer->Registered()) return false;
  renderer->DeliverFrame(renderId, frame);
  return true;
}

int32_t ViERenderManager::LastRenderedFrame(int32_t renderId, I420VideoFrame* frame) {
  ViERenderManagerScoped scoped(this);
  ViERenderer* renderer = scoped.Renderer(renderId);
  if (!renderer) return -1;
  return renderer->GetLastRenderedFrame(renderId, frame);
}

// A copy in ascending order; streams may come or go after it is taken.
std::list<int32_t> ViERenderManager::RenderIds() {
  CriticalSectionScoped lock(list_lock_.get());
  std::list<int32_t> ids;
  for (auto& entry : renderers_) ids.push_back(entry.first);
  return ids;
}

// The base class takes the shared side here and holds it as long as this object lives, so a
// pointer from Renderer() must not be kept beyond it.
ViERenderManagerScoped::ViERenderManagerScoped(ViERenderManager* manager)
    : ViEManagerScopedBase(*manager), render_manager_(manager) {}

ViERenderer* ViERenderManagerScoped::Renderer(int32_t renderId) const {
  return render_manager_->ViERenderPtr(renderId);
}

}  // namespace TavroRTC
