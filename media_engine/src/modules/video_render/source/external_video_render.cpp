/*
 * Hands the pictures of each stream to a render channel that a host-supplied factory creates. The
 * module keeps one helper per stream id; the helper is the callback that receives frames, wraps
 * each in a borrowing view and passes it to its channel, and it also takes the host's reports
 * about the view. Helpers have no lock of their own: their settings and view size are guarded by
 * the module's lock, while delivery runs outside it. A factory has to be registered before Init,
 * and a window must be known before a stream is added.
 */
#include "modules/video_render/include/external_video_render.h"

#include <atomic>

#include "common_video/interface/i420_video_frame.h"
#include "common_video/libyuv/include/tavrortc_libyuv.h"
#include "system_wrappers/interface/critical_section_wrapper.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {

namespace {

// Shared by all modules in the process and not owned: nothing here deletes it.
std::atomic<tavro::media::IExternalVideoRenderFactory*> g_factory{nullptr};

// The two enums are separate types, so planes are matched by name, not by number. A value other
// than U or V reads as Y, so the result is a real plane whatever comes in.
PlaneType PlaneOf(tavro::media::ExternalVideoFrame::PlaneType type) {
  switch (type) {
    case tavro::media::ExternalVideoFrame::kUPlane:
      return kUPlane;
    case tavro::media::ExternalVideoFrame::kVPlane:
      return kVPlane;
    default:
      return kYPlane;
  }
}

// The picture as a channel sees it. A view borrows the engine's frame for one delivery; a copy
// owns its frame and is deleted by its release.
class ExternalFrame : public tavro::media::ExternalVideoFrame {
 public:
  ExternalFrame(const I420VideoFrame* frame, bool owned) : frame_(frame), owned_(owned) {}

  // A no-op on a view, so a channel may call it on either kind. On a copy it deletes the object
  // together with its pixels, and the pointer must not be used afterwards.
  void release() override {
    if (owned_) delete this;
  }
  const uint8_t* buffer(PlaneType type) const override { return frame_->buffer(PlaneOf(type)); }
  // The way for a channel to keep a picture after deliverFrame returns. On 0 the caller owns *out
  // and ends it with release(); when the copy fails, *out is null and the result is -1.
  int copyFrame(ExternalVideoFrame** out) const override {
    if (out == nullptr) return -1;
    I420VideoFrame* copy = new I420VideoFrame();
    if (copy->CopyFrame(*frame_) != 0) {
      delete copy;
      *out = nullptr;
      return -1;
    }
    *out = new ExternalFrame(copy, true);
    return 0;
  }
  // The type number is cast unchecked, so the host must use the values of VideoType. No size is
  // passed for dst: the caller has to make it large enough for the stride and height.
  int convertFrame(int videoType, int stride, uint8_t* dst) const override {
    return ConvertFromI420(*frame_, static_cast<VideoType>(videoType), stride, dst);
  }
  int allocated_size(PlaneType type) const override { return frame_->allocated_size(PlaneOf(type)); }
  int stride(PlaneType type) const override { return frame_->stride(PlaneOf(type)); }
  int width() const override { return frame_->width(); }
  int height() const override { return frame_->height(); }
  uint32_t timestamp() const override { return frame_->timestamp(); }
  int64_t render_time_ms() const override { return frame_->render_time_ms(); }
  bool IsZeroSize() const override { return frame_->IsZeroSize(); }

  // A view lives on the stack of its delivery; a copy is deleted only by its release.
  ~ExternalFrame() override {
    if (owned_) delete frame_;
  }

 private:

  const I420VideoFrame* frame_;
  const bool owned_;
};

}  // namespace

// Channels that already exist are not touched; a new factory serves only streams added after this
// call.
void SetExternalVideoRenderFactory(tavro::media::IExternalVideoRenderFactory* factory) {
  g_factory.store(factory);
}

tavro::media::IExternalVideoRenderFactory* ExternalVideoRenderFactory() { return g_factory.load(); }

// Starts without a channel; AddIncomingRenderStream attaches it once it has been initialised. The
// owner must outlive the helper, whose methods lock through it.
VideoRenderCallbackHelper::VideoRenderCallbackHelper(ExternalVideoRenderModule* owner)
    : owner_(owner) {}

VideoRenderCallbackHelper::~VideoRenderCallbackHelper() {
  // Released, not deleted: the channel was made by the host's factory.
  if (channel_) channel_->release();
}

// AddIncomingRenderStream calls this with the module lock already held, so that lock has to be
// re-entrant. An earlier channel would not be released here; a helper gets its channel once.
void VideoRenderCallbackHelper::setChannel(tavro::media::ExternalVideoRenderChannel* channel,
                                           bool mirror) {
  CriticalSectionScoped lock(owner_->lock());
  channel_ = channel;
  mirror_ = mirror;
}

void VideoRenderCallbackHelper::setConfiguredRotation(int rotation) {
  CriticalSectionScoped lock(owner_->lock());
  configured_rotation_ = rotation;
}

int32_t VideoRenderCallbackHelper::RenderFrame(uint32_t, I420VideoFrame& frame) {
  int configured = 0;
  bool mirror = false;
  {
    // The settings are copied so that the lock is free during delivery: a slow channel then holds
    // up neither the module nor the view callbacks.
    CriticalSectionScoped lock(owner_->lock());
    configured = configured_rotation_;
    mirror = mirror_;
  }
  if (channel_ == nullptr) return -1;
  // Borrows the caller's frame and ends with this call, so the channel must not keep a pointer to
  // it.
  ExternalFrame view(&frame, false);
  last_rotation_ = frame.rotation();
  // The difference is not brought into 0 to 359: a frame at 90 with 270 configured is delivered as
  // -180.
  return channel_->deliverFrame(view, frame.rotation() - configured, mirror);
}

// Reading clears the mark, so a change is reported once. The current size is written even when the
// result is false; both pointers must be valid.
bool VideoRenderCallbackHelper::ViewSizeChanged(int* width, int* height) {
  CriticalSectionScoped lock(owner_->lock());
  const bool changed = view_size_changed_;
  *width = view_width_;
  *height = view_height_;
  view_size_changed_ = false;
  return changed;
}

void VideoRenderCallbackHelper::onViewSizeChanged(int width, int height) {
  CriticalSectionScoped lock(owner_->lock());
  // A repeated report of the same size raises no mark. Several changes between two reads merge
  // into one: 640x360 followed by 1280x720 is read once, as 1280x720.
  if (width != view_width_ || height != view_height_) {
    view_width_ = width;
    view_height_ = height;
    view_size_changed_ = true;
  }
}

void VideoRenderCallbackHelper::onViewDestroyed() {
  CriticalSectionScoped lock(owner_->lock());
  owner_->clearWindowLocked();
}

ExternalVideoRenderModule::ExternalVideoRenderModule(int32_t id, void* window, bool fullScreen)
    : id_(id), lock_(CriticalSectionWrapper::Create()), full_screen_(fullScreen), window_(window) {}

ExternalVideoRenderModule::~ExternalVideoRenderModule() {
  std::map<uint32_t, std::unique_ptr<VideoRenderCallbackHelper>> streams;
  {
    CriticalSectionScoped lock(lock_.get());
    // Emptying the map by a swap keeps the locked step short, and the lock itself lives on until
    // the channels are gone.
    streams.swap(streams_);
  }
  // Channels are released outside the lock, as DeleteIncomingRenderStream does.
  streams.clear();
}

int32_t ExternalVideoRenderModule::Init() {
  if (ExternalVideoRenderFactory() != nullptr) return 0;
  Trace::Add(kTraceError, kTraceVideoRenderer, id_, "External video renderer creator is not specified");
  return -1;
}

int32_t ExternalVideoRenderModule::SetModuleId(int32_t id) {
  CriticalSectionScoped lock(lock_.get());
  id_ = id;
  return 0;
}

// The context copies the window pointer when a channel is created, so a new window reaches only
// streams added later.
int32_t ExternalVideoRenderModule::SetWindow(void* window) {
  CriticalSectionScoped lock(lock_.get());
  window_ = window;
  return 0;
}

void* ExternalVideoRenderModule::Window() {
  CriticalSectionScoped lock(lock_.get());
  return window_;
}

// The helper enters the map only after its channel was created and initialised, so a failure at
// any step leaves the set of streams as it was.
VideoRenderCallback* ExternalVideoRenderModule::AddIncomingRenderStream(uint32_t streamId,
                                                                        uint32_t zOrder, int mode,
                                                                        float left, float top,
                                                                        float right, float bottom) {
  tavro::media::IExternalVideoRenderFactory* factory = ExternalVideoRenderFactory();
  if (factory == nullptr) {
    Trace::Add(kTraceError, kTraceVideoRenderer, id_, "External video renderer factory is not specified");
    return nullptr;
  }
  CriticalSectionScoped lock(lock_.get());
  if (window_ == nullptr) {
    Trace::Add(kTraceError, kTraceVideoRenderer, id_,
               "window of External video renderer is not specified");
    return nullptr;
  }
  auto it = streams_.find(streamId);
  // A known id gets its existing callback back; the new order, mode and position are ignored.
  if (it != streams_.end()) return it->second.get();
  std::unique_ptr<VideoRenderCallbackHelper> helper(new VideoRenderCallbackHelper(this));
  tavro::media::ExternalVideoRenderContext context = {helper.get(), window_, mode,
                                                      static_cast<int>(zOrder), left, top, right,
                                                      bottom};
  tavro::media::ExternalVideoRenderChannel* channel = factory->createRenderInstance(context);
  if (channel == nullptr) {
    Trace::Add(kTraceError, kTraceVideoRenderer, id_, "Render channel creation failed for stream id: %d",
               streamId);
    return nullptr;
  }
  if (channel->Init() != 0) {
    // The helper does not hold the channel yet, so its destructor would not release it.
    channel->release();
    Trace::Add(kTraceError, kTraceVideoRenderer, id_,
               "Render channel initialization failed for stream id: %d", streamId);
    return nullptr;
  }
  // Swapped edges ask for mirroring: left 1 and right 0 mirror, left 0 and right 1 do not.
  helper->setChannel(channel, left > right);
  VideoRenderCallbackHelper* result = helper.get();
  streams_[streamId] = std::move(helper);
  return result;
}

// Ends the life of the callback pointer that AddIncomingRenderStream gave out, so no frame may
// still be on its way to it. An unknown id gives -1.
int32_t ExternalVideoRenderModule::DeleteIncomingRenderStream(uint32_t streamId) {
  std::unique_ptr<VideoRenderCallbackHelper> helper;
  {
    CriticalSectionScoped lock(lock_.get());
    auto it = streams_.find(streamId);
    if (it == streams_.end()) return -1;
    helper = std::move(it->second);
    streams_.erase(it);
  }
  // The channel is released outside the lock: a host may call its view callback until then.
  helper.reset();
  return 0;
}

int32_t ExternalVideoRenderModule::GetIncomingRenderStreamProperties(uint32_t streamId) {
  Trace::Add(kTraceError, kTraceVideoRenderer, id_,
             "No VideoRenderCallbackHelper object exists for stream id: %d", streamId);
  return -1;
}

int32_t ExternalVideoRenderModule::GetScreenResolution(uint32_t* width, uint32_t* height) const {
  if (width) *width = 0;
  if (height) *height = 0;
  return -1;
}

int32_t ExternalVideoRenderModule::SetRotateInfo(uint32_t, int rotation) {
  CriticalSectionScoped lock(lock_.get());
  if (streams_.empty()) return -1;
  // The map is sorted by id, so the rotation goes to the stream with the lowest id, whichever id
  // was passed.
  streams_.begin()->second->setConfiguredRotation(rotation);
  return 0;
}

}  // namespace TavroRTC
