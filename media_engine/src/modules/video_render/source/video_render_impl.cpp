/*
 * Keeps a table from stream id to incoming stream and pairs each entry with a channel inside one
 * renderer object. Callers create the module, give it the observer and the keep-last-frame query,
 * add a stream, then start it. Frames do not pass through the module: they go into the pointer
 * that adding a stream returns, and from there to the renderer's callback. The other calls are
 * routed under a single lock, either to the renderer or to the stream found in the table. A module
 * may have no renderer, and calls that need one then trace an error and give a fixed answer.
 */
#include "modules/video_render/include/video_render.h"

#include <new>

#include "common_video/interface/i420_video_frame.h"
#include "modules/video_render/include/external_video_render.h"
#include "modules/video_render/include/incoming_video_stream.h"
#include "system_wrappers/interface/critical_section_wrapper.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {

namespace {
// The method name fills the placeholder, so a trace reads for example "SetText: No renderer".
// Tests match this text exactly.
const char kNoRenderer[] = "%s: No renderer";
const char kNoStream[] = "%s: stream doesn't exist";
}  // namespace

// Picks the renderer type before construction, because the constructor builds a renderer for type
// 0 alone. Type -1 becomes 0. Type 5 stays 5 while no factory is registered, which gives a module
// without a renderer, but becomes 0 once one is.
ModuleVideoRenderImpl* CreateVideoRenderModule(int32_t id, void* window, bool fullScreen,
                                               int renderType, Clock* clock) {
  int type = renderType == -1 ? 0 : renderType;
  // The type is settled here once: a factory registered later does not give an existing module a
  // renderer.
  if (ExternalVideoRenderFactory() != nullptr) type = 0;
  return new ModuleVideoRenderImpl(id, type, window, fullScreen, clock);
}

// A null module is accepted, since deleting null does nothing. Otherwise the destructor ends the
// streams first, so this call can block until their threads finish.
void DestroyVideoRenderModule(ModuleVideoRenderImpl* module) { delete module; }

ModuleVideoRenderImpl::ModuleVideoRenderImpl(int32_t id, int renderType, void* window,
                                             bool fullScreen, Clock* clock)
    : id_(id),
      clock_(clock),
      lock_(CriticalSectionWrapper::Create()),
      window_(window) {
  // For other types renderer_ stays null and the object is still usable, so a method must test
  // renderer_ before it calls through it.
  if (renderType == 0) {
    renderer_.reset(new ExternalVideoRenderModule(id, window, fullScreen));
    // A missing factory only disables this module's streams; Init says so.
    renderer_->Init();
  }
}

// The scoped lock is released at the end of this body, before lock_ is destroyed with the other
// members. Threads end while the lock is held, so code running on a stream's thread must not wait
// for a method of this module, or both sides would block.
ModuleVideoRenderImpl::~ModuleVideoRenderImpl() {
  // Every stream stops (its thread ends) before the renderer goes and releases their callbacks.
  CriticalSectionScoped lock(lock_.get());
  // Clearing explicitly fixes the order here, so it does not depend on how the members are
  // declared.
  streams_.clear();
  renderer_.reset();
}

// The new id reaches the renderer and streams added later. Streams already in the table are not
// told and were built with the earlier id.
int32_t ModuleVideoRenderImpl::SetModuleId(int32_t id) {
  CriticalSectionScoped lock(lock_.get());
  id_ = id;
  if (renderer_) renderer_->SetModuleId(id);
  return 0;
}

// The observer is handed to a stream while it is being added, so set it before
// AddIncomingRenderStream. A later change affects new streams but not those in the table.
void ModuleVideoRenderImpl::SetStreamObserver(RenderStreamObserver* observer) {
  CriticalSectionScoped lock(lock_.get());
  observer_ = observer;
}

// Follows the same rule as the observer: the query is copied into a stream at the time it is
// added.
void ModuleVideoRenderImpl::SetKeepLastFrameQuery(KeepLastFrameQuery query) {
  CriticalSectionScoped lock(lock_.get());
  keep_last_frame_ = query;
}

// Separate codes tell the failures apart: -2 for no renderer, -3 for an unknown stream. The id is
// checked but not passed on, so the value is given to the renderer as a whole and not to one
// stream.
int32_t ModuleVideoRenderImpl::SetRenderOverflowMode(uint32_t streamId, int value) {
  CriticalSectionScoped lock(lock_.get());
  if (!renderer_) {
    Trace::Add(kTraceError, kTraceVideoRenderer, id_, kNoRenderer, "SetRenderOverflowMode");
    return -2;
  }
  if (streams_.find(streamId) == streams_.end()) {
    Trace::Add(kTraceError, kTraceVideoRenderer, id_, "%s: stream does NOT exist", "SetRenderOverflowMode");
    return -3;
  }
  return renderer_->SetRenderOverflowMode(value);
}

// As with the overflow mode, streamId serves as a check that the stream exists, and the renderer
// receives the value alone.
int32_t ModuleVideoRenderImpl::SetViewOrientation(uint32_t streamId, int value) {
  CriticalSectionScoped lock(lock_.get());
  if (!renderer_) {
    Trace::Add(kTraceError, kTraceVideoRenderer, id_, kNoRenderer, "SetViewOrientation");
    return -2;
  }
  if (streams_.find(streamId) == streams_.end()) {
    Trace::Add(kTraceError, kTraceVideoRenderer, id_, "%s: stream does NOT exist", "SetViewOrientation");
    return -3;
  }
  return renderer_->SetViewOrientation(value);
}

// The table is not consulted here. The renderer gets the id and decides itself what an unknown one
// means.
int32_t ModuleVideoRenderImpl::SetRotateInfo(uint32_t streamId, int rotation) {
  CriticalSectionScoped lock(lock_.get());
  if (!renderer_) {
    Trace::Add(kTraceError, kTraceVideoRenderer, id_, kNoRenderer, "SetRotateInfo");
    return -1;
  }
  return renderer_->SetRotateInfo(streamId, rotation);
}

// The stream id is ignored: the orientation goes to the renderer as a whole, even when no stream
// has been added.
int32_t ModuleVideoRenderImpl::SetCameraOrientation(uint32_t, int value) {
  CriticalSectionScoped lock(lock_.get());
  if (!renderer_) {
    Trace::Add(kTraceError, kTraceVideoRenderer, id_, kNoRenderer, "SetCameraOrientation");
    return -1;
  }
  return renderer_->SetCameraOrientation(value);
}

void* ModuleVideoRenderImpl::Window() {
  CriticalSectionScoped lock(lock_.get());
  return window_;
}

// Builds the renderer's channel first, because the stream needs its callback, and undoes that step
// if a later one fails. Each failure returns null and leaves the table as it was. On success the
// result is the stream itself, which the module owns, so the pointer is valid until that stream is
// deleted or the module destroyed.
VideoRenderCallback* ModuleVideoRenderImpl::AddIncomingRenderStream(uint32_t streamId,
                                                                    uint32_t zOrder, int mode,
                                                                    float left, float top,
                                                                    float right, float bottom) {
  CriticalSectionScoped lock(lock_.get());
  if (!renderer_) {
    Trace::Add(kTraceError, kTraceVideoRenderer, id_, kNoRenderer, "AddIncomingRenderStream");
    return nullptr;
  }
  // Duplicates are refused before the renderer is asked, so the channel of the existing stream is
  // not disturbed.
  if (streams_.find(streamId) != streams_.end()) {
    Trace::Add(kTraceError, kTraceVideoRenderer, id_, "%s: stream already exists",
               "AddIncomingRenderStream");
    return nullptr;
  }
  VideoRenderCallback* callback =
      renderer_->AddIncomingRenderStream(streamId, zOrder, mode, left, top, right, bottom);
  if (!callback) {
    Trace::Add(kTraceError, kTraceVideoRenderer, id_, "%s: Can't create incoming stream in renderer",
               "AddIncomingRenderStream");
    return nullptr;
  }
  // The nothrow form yields null when memory runs out, which lets the code below release the
  // channel it has just obtained.
  std::unique_ptr<IncomingVideoStream> stream(new (std::nothrow)
                                                  IncomingVideoStream(id_, streamId, clock_));
  if (!stream) {
    Trace::Add(kTraceError, kTraceVideoRenderer, id_, "%s: Can't create incoming stream",
               "AddIncomingRenderStream");
    renderer_->DeleteIncomingRenderStream(streamId);
    return nullptr;
  }
  // Both are set before the stream enters the table. StartRender finds streams through the table,
  // so none can be started without them.
  stream->SetStreamObserver(observer_);
  stream->SetKeepLastFrameQuery(keep_last_frame_);
  if (stream->SetRenderCallback(callback) != 0) {
    Trace::Add(kTraceError, kTraceVideoRenderer, id_, "%s: Can't set render callback",
               "AddIncomingRenderStream");
    // The stream goes before the channel, since it has been offered a callback that belongs to the
    // channel.
    stream.reset();
    renderer_->DeleteIncomingRenderStream(streamId);
    return nullptr;
  }
  // The raw pointer is taken first because the move below leaves the local owner empty.
  IncomingVideoStream* result = stream.get();
  streams_[streamId] = std::move(stream);
  return result;
}

// Removes the stream, its channel and its table entry, in that order. The pointer returned when
// the stream was added is invalid afterwards. The call waits for the stream's thread with lock_
// held.
int32_t ModuleVideoRenderImpl::DeleteIncomingRenderStream(uint32_t streamId) {
  CriticalSectionScoped lock(lock_.get());
  if (!renderer_) {
    Trace::Add(kTraceError, kTraceVideoRenderer, id_, kNoRenderer, "DeleteIncomingRenderStream");
    return -1;
  }
  auto it = streams_.find(streamId);
  if (it == streams_.end()) {
    Trace::Add(kTraceError, kTraceVideoRenderer, id_, kNoStream, "DeleteIncomingRenderStream");
    return -1;
  }
  // The stream's thread ends here, before its renderer callback goes.
  it->second.reset();
  // The renderer's result is ignored: once the stream was found, the answer is 0. The entry is
  // erased last, and the iterator is still good because the lock keeps other methods from changing
  // the table.
  renderer_->DeleteIncomingRenderStream(streamId);
  streams_.erase(it);
  return 0;
}

// Needs the stream but not the renderer, so renderer_ is not tested. The stream's own result is
// passed back.
int32_t ModuleVideoRenderImpl::AddExternalRenderCallback(uint32_t streamId,
                                                         VideoRenderCallback* callback) {
  CriticalSectionScoped lock(lock_.get());
  auto it = streams_.find(streamId);
  if (it == streams_.end()) {
    Trace::Add(kTraceError, kTraceVideoRenderer, id_, kNoStream, "AddExternalRenderCallback");
    return -1;
  }
  return it->second->SetExternalCallback(callback);
}

int32_t ModuleVideoRenderImpl::GetIncomingRenderStreamProperties(uint32_t streamId) {
  CriticalSectionScoped lock(lock_.get());
  if (!renderer_) {
    Trace::Add(kTraceError, kTraceVideoRenderer, id_, kNoRenderer, "GetIncomingRenderStreamProperties");
    return -1;
  }
  return renderer_->GetIncomingRenderStreamProperties(streamId);
}

// The return type has no room for an error code, so an unknown stream gives 0, the same as a
// stream with no incoming frames. Use HasIncomingRenderStream to tell them apart.
uint32_t ModuleVideoRenderImpl::GetIncomingFrameRate(uint32_t streamId) {
  CriticalSectionScoped lock(lock_.get());
  auto it = streams_.find(streamId);
  if (it == streams_.end()) {
    Trace::Add(kTraceError, kTraceVideoRenderer, id_, kNoStream, "GetIncomingFrameRate");
    return 0;
  }
  return it->second->IncomingRate();
}

// Counts table entries, whether or not they have been started.
uint32_t ModuleVideoRenderImpl::GetNumIncomingRenderStreams() {
  CriticalSectionScoped lock(lock_.get());
  return static_cast<uint32_t>(streams_.size());
}

bool ModuleVideoRenderImpl::HasIncomingRenderStream(uint32_t streamId) {
  CriticalSectionScoped lock(lock_.get());
  return streams_.find(streamId) != streams_.end();
}

// An unknown stream gives 0 and leaves the frame untouched, so a result of 0 does not prove that a
// picture was copied. Check the frame's size as well.
int32_t ModuleVideoRenderImpl::GetLastRenderedFrame(uint32_t streamId, I420VideoFrame* frame) {
  CriticalSectionScoped lock(lock_.get());
  if (!renderer_) {
    Trace::Add(kTraceError, kTraceVideoRenderer, id_, kNoRenderer, "GetLastRenderedFrame");
    return -1;
  }
  auto it = streams_.find(streamId);
  if (it == streams_.end()) {
    Trace::Add(kTraceError, kTraceVideoRenderer, id_, kNoStream, "GetLastRenderedFrame");
    return 0;
  }
  return it->second->GetLastRenderedFrame(frame);
}

// Starts the stream before the renderer. The renderer's call takes no id and is made again for
// each stream that starts. A nonzero result from either becomes -1, and an unknown stream gives -1
// without a trace.
int32_t ModuleVideoRenderImpl::StartRender(uint32_t streamId) {
  CriticalSectionScoped lock(lock_.get());
  if (!renderer_) {
    Trace::Add(kTraceError, kTraceVideoRenderer, id_, kNoRenderer, "StartRender");
    return -1;
  }
  auto it = streams_.find(streamId);
  if (it == streams_.end()) return -1;
  if (it->second->Start() != 0) return -1;
  return renderer_->StartRender() != 0 ? -1 : 0;
}

// Stops this stream alone; the renderer is not told, so other streams go on. The trace carries the
// id, as in "StopRender(1): No renderer".
int32_t ModuleVideoRenderImpl::StopRender(uint32_t streamId) {
  CriticalSectionScoped lock(lock_.get());
  if (!renderer_) {
    Trace::Add(kTraceError, kTraceVideoRenderer, id_, "%s(%d): No renderer", "StopRender",
               static_cast<int>(streamId));
    return -1;
  }
  auto it = streams_.find(streamId);
  if (it == streams_.end()) return -1;
  return it->second->Stop();
}

// Streams stay in the table and keep their channels. With an empty table this does nothing and
// still returns 0.
int32_t ModuleVideoRenderImpl::ResetRender() {
  CriticalSectionScoped lock(lock_.get());
  for (auto& entry : streams_) entry.second->Reset();
  return 0;
}

bool ModuleVideoRenderImpl::IsFullScreen() {
  CriticalSectionScoped lock(lock_.get());
  if (!renderer_) {
    Trace::Add(kTraceError, kTraceVideoRenderer, id_, kNoRenderer, "IsFullScreen");
    return false;
  }
  return renderer_->IsFullScreen();
}

// Without a renderer the answer is 0 and neither width nor height is written, so callers should
// initialise both.
int32_t ModuleVideoRenderImpl::GetScreenResolution(uint32_t* width, uint32_t* height) {
  CriticalSectionScoped lock(lock_.get());
  if (!renderer_) {
    Trace::Add(kTraceError, kTraceVideoRenderer, id_, kNoRenderer, "GetScreenResolution");
    return 0;
  }
  return renderer_->GetScreenResolution(width, height);
}

// The renderer's answer, or without one the trace and the table's answer.
#define TAVRO_RENDERER_OR(name, fallback, call)                            \
  CriticalSectionScoped lock(lock_.get());                                 \
  if (!renderer_) {                                                        \
    Trace::Add(kTraceError, kTraceVideoRenderer, id_, kNoRenderer, name);  \
    return fallback;                                                       \
  }                                                                        \
  return renderer_->call

// The macro forms the whole body: it takes the lock, tests the renderer and returns on both paths.
// Code placed after it would not run.
int32_t ModuleVideoRenderImpl::RenderFrameRate(uint32_t streamId) {
  TAVRO_RENDERER_OR("RenderFrameRate", 0, RenderFrameRate(streamId));
}

// The id is not looked up in the table. Without a renderer the answer is 0, while a renderer's own
// answer may be negative.
int32_t ModuleVideoRenderImpl::SetStreamCropping(uint32_t streamId, float left, float top, float right,
                                                 float bottom) {
  TAVRO_RENDERER_OR("SetStreamCropping", 0, SetStreamCropping(streamId, left, top, right, bottom));
}

int32_t ModuleVideoRenderImpl::ConfigureRenderer(uint32_t streamId, uint32_t zOrder, float left, float top,
                                                 float right, float bottom) {
  TAVRO_RENDERER_OR("ConfigureRenderer", 0, ConfigureRenderer(streamId, zOrder, left, top, right, bottom));
}

int32_t ModuleVideoRenderImpl::SetTransparentBackground(bool enable) {
  TAVRO_RENDERER_OR("SetTransparentBackground", 0, SetTransparentBackground(enable));
}

// This method and SetBitmap fall back to -1, unlike the macro's other users, which fall back to 0.
// Neither takes a stream id, so the overlay belongs to the renderer.
int32_t ModuleVideoRenderImpl::SetText(uint8_t textId, const uint8_t* text, int32_t textLength,
                                       uint32_t textColorRef, uint32_t backgroundColorRef, float left, float top,
                                       float right, float bottom) {
  TAVRO_RENDERER_OR("SetText", -1,
                    SetText(textId, text, textLength, textColorRef, backgroundColorRef, left, top, right, bottom));
}

int32_t ModuleVideoRenderImpl::SetBitmap(const void* bitMap, uint8_t pictureId, const void* colorKey, float left,
                                         float top, float right, float bottom) {
  TAVRO_RENDERER_OR("SetBitmap", -1, SetBitmap(bitMap, pictureId, colorKey, left, top, right, bottom));
}

#undef TAVRO_RENDERER_OR

// The delay is stored by the stream, yet a renderer is still required: without one the answer is 0
// and nothing is stored. An unknown stream gives -1.
int32_t ModuleVideoRenderImpl::SetExpectedRenderDelay(uint32_t streamId, int32_t delayMs) {
  CriticalSectionScoped lock(lock_.get());
  if (!renderer_) {
    Trace::Add(kTraceError, kTraceVideoRenderer, id_, kNoRenderer, "SetExpectedRenderDelay");
    return 0;
  }
  auto it = streams_.find(streamId);
  if (it == streams_.end()) {
    Trace::Add(kTraceError, kTraceVideoRenderer, id_, "%s(%u, %d): stream doesn't exist",
               "SetExpectedRenderDelay", streamId, delayMs);
    return -1;
  }
  return it->second->SetExpectedRenderDelay(delayMs);
}

// Delay and status share one return value. -1 means an unknown stream, while 0 is either a zero
// delay or no renderer.
int32_t ModuleVideoRenderImpl::GetExpectedRenderDelay(uint32_t streamId) {
  CriticalSectionScoped lock(lock_.get());
  if (!renderer_) {
    Trace::Add(kTraceError, kTraceVideoRenderer, id_, kNoRenderer, "GetExpectedRenderDelay");
    return 0;
  }
  auto it = streams_.find(streamId);
  if (it == streams_.end()) {
    Trace::Add(kTraceError, kTraceVideoRenderer, id_, "%s(%u): stream doesn't exist",
               "GetExpectedRenderDelay", streamId);
    return -1;
  }
  return it->second->GetExpectedRenderDelay();
}

// Works without a renderer and ignores an unknown id silently, since there is no result to report
// it through.
void ModuleVideoRenderImpl::ResetRenderStream(uint32_t streamId) {
  CriticalSectionScoped lock(lock_.get());
  auto it = streams_.find(streamId);
  if (it != streams_.end()) it->second->Reset();
}

// The stream, not the renderer, handles the picture. Set it before StartRender if it is to be the
// first one delivered.
int32_t ModuleVideoRenderImpl::SetStartImage(uint32_t streamId, const I420VideoFrame& frame) {
  CriticalSectionScoped lock(lock_.get());
  if (!renderer_) {
    Trace::Add(kTraceError, kTraceVideoRenderer, id_, kNoRenderer, "SetStartImage");
    return -1;
  }
  auto it = streams_.find(streamId);
  if (it == streams_.end()) {
    Trace::Add(kTraceError, kTraceVideoRenderer, id_, kNoStream, "SetStartImage");
    return -1;
  }
  return it->second->SetStartImage(frame);
}

int32_t ModuleVideoRenderImpl::SetTimeoutImage(uint32_t streamId, const I420VideoFrame& frame,
                                               uint32_t timeout) {
  CriticalSectionScoped lock(lock_.get());
  if (!renderer_) {
    Trace::Add(kTraceError, kTraceVideoRenderer, id_, kNoRenderer, "SetTimeoutImage");
    return -1;
  }
  auto it = streams_.find(streamId);
  if (it == streams_.end()) {
    Trace::Add(kTraceError, kTraceVideoRenderer, id_, kNoStream, "SetTimeoutImage");
    return -1;
  }
  return it->second->SetTimeoutImage(frame, timeout);
}

// Flipping is done by the stream and is separate from mirroring asked for by a rectangle with left
// greater than right. An unknown stream is traced but gives 0, whereas a missing renderer gives
// -1.
int32_t ModuleVideoRenderImpl::MirrorRenderStream(uint32_t streamId, bool enable, bool mirrorXAxis,
                                                  bool mirrorYAxis) {
  CriticalSectionScoped lock(lock_.get());
  if (!renderer_) {
    Trace::Add(kTraceError, kTraceVideoRenderer, id_, kNoRenderer, "MirrorRenderStream");
    return -1;
  }
  auto it = streams_.find(streamId);
  if (it == streams_.end()) {
    Trace::Add(kTraceError, kTraceVideoRenderer, id_, kNoStream, "MirrorRenderStream");
    return 0;
  }
  return it->second->EnableMirroring(enable, mirrorXAxis, mirrorYAxis);
}

// Returns 0 with a trace for an unknown stream and -1 without a renderer; otherwise the stream
// answers.
int32_t ModuleVideoRenderImpl::getRenderType(uint32_t streamId) {
  CriticalSectionScoped lock(lock_.get());
  if (!renderer_) {
    Trace::Add(kTraceError, kTraceVideoRenderer, id_, kNoRenderer, "getRenderType");
    return -1;
  }
  auto it = streams_.find(streamId);
  if (it == streams_.end()) {
    Trace::Add(kTraceError, kTraceVideoRenderer, id_, kNoStream, "getRenderType");
    return 0;
  }
  return it->second->RenderType();
}

// The lock is released before the caller uses the pointer, so the caller must make sure that the
// stream is not deleted meanwhile. An unknown id gives null without a trace.
IncomingVideoStream* ModuleVideoRenderImpl::Stream(uint32_t streamId) {
  CriticalSectionScoped lock(lock_.get());
  auto it = streams_.find(streamId);
  return it == streams_.end() ? nullptr : it->second.get();
}

}  // namespace TavroRTC
