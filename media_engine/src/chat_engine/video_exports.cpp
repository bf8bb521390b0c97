// The video exports of the media engine (chat_engine_api.h) and the process-wide state behind
// them (video_exports.h).
#include "chat_engine/video_exports.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "chat_engine/participant_manager.h"
#include "modules/video_render/include/external_video_render.h"
#include "system_wrappers/interface/critical_section_wrapper.h"
#include "system_wrappers/interface/trace.h"

namespace tavro {
namespace media {
namespace {

using TavroRTC::Trace;

// The trace module of the video exports.
const TavroRTC::TraceModule kTraceVideoExports = static_cast<TavroRTC::TraceModule>(19);
const int kH264ParameterSetCapacity = 256;

std::atomic<IVideoFrameObserver*> g_frameObserver{nullptr};
std::atomic<IExternalVideoRenderFactory*> g_renderFactory{nullptr};

struct H264ParameterSets {
  std::mutex mutex;
  uint8_t bytes[kH264ParameterSetCapacity] = {};
  int length = 0;
};
H264ParameterSets& parameterSets() {
  static H264ParameterSets* sets = new H264ParameterSets();
  return *sets;
}

struct PreProcessorHook {
  std::unique_ptr<TavroRTC::CriticalSectionWrapper> lock{TavroRTC::CriticalSectionWrapper::Create()};
  VideoPreProcessorHook hook = nullptr;
  void* context = nullptr;
};
PreProcessorHook& preProcessorHook() {
  static PreProcessorHook* hook = new PreProcessorHook();
  return *hook;
}

void registerSource(ExternalVideoSource* source, bool extended) {
  ExternalVideoSourceAdapter& adapter = ExternalVideoSourceAdapter::instance();
  adapter.setSource(source, extended);
  if (source != nullptr) {
    source->pushFrame = &ExternalVideoSourceAdapter::push;
    source->context = &adapter;
  }
}

}  // namespace

IVideoFrameObserver* videoFrameObserver() { return g_frameObserver.load(); }

IExternalVideoRenderFactory* registeredVideoRenderFactory() { return g_renderFactory.load(); }

int storedH264ParameterSets(uint8_t* out, int capacity) {
  H264ParameterSets& sets = parameterSets();
  std::lock_guard<std::mutex> lock(sets.mutex);
  const int n = std::min(sets.length, std::max(capacity, 0));
  if (out != nullptr && n > 0) memcpy(out, sets.bytes, static_cast<size_t>(n));
  return out != nullptr ? n : sets.length;
}

bool runVideoPreProcessor(uint8_t* y, uint8_t* u, uint8_t* v, int yStride, int uStride,
                          int vStride, int width, int height) {
  PreProcessorHook& hook = preProcessorHook();
  TavroRTC::CriticalSectionScoped lock(hook.lock.get());
  if (hook.hook == nullptr) return false;
  hook.hook(hook.context, y, u, v, yStride, uStride, vStride, width, height);
  return true;
}

ExternalVideoSourceAdapter::ExternalVideoSourceAdapter()
    : source_lock_(TavroRTC::CriticalSectionWrapper::Create()),
      engine_lock_(TavroRTC::CriticalSectionWrapper::Create()) {}

ExternalVideoSourceAdapter::~ExternalVideoSourceAdapter() = default;

ExternalVideoSourceAdapter& ExternalVideoSourceAdapter::instance() {
  // Built at first use and kept for the process: sources may push until the very end.
  static ExternalVideoSourceAdapter* adapter = new ExternalVideoSourceAdapter();
  return *adapter;
}

void ExternalVideoSourceAdapter::push(void* context, const uint8_t* /*buffer*/, int /*width*/,
                                      int /*height*/, int /*cropLeft*/, int /*cropTop*/,
                                      int /*cropRight*/, int /*cropBottom*/, int /*rotation*/,
                                      int64_t /*timestampMs*/, int /*format*/) {
  ExternalVideoSourceAdapter* self = static_cast<ExternalVideoSourceAdapter*>(context);
  if (self == nullptr || !self->enabled_) return;
  TavroRTC::CriticalSectionScoped lock(self->engine_lock_.get());
  // Frames pushed without an engine are dropped. The engine's capture entry that takes
  // converted frames does not exist yet, so every frame ends here for now.
  if (self->engine_ == nullptr) return;
}

void ExternalVideoSourceAdapter::setSource(ExternalVideoSource* source, bool extended) {
  TavroRTC::CriticalSectionScoped lock(source_lock_.get());
  source_ = source;
  extended_ = extended;
  time_offset_ms_ = 0;
}

void ExternalVideoSourceAdapter::setEngine(VideoEngine* engine) {
  TavroRTC::CriticalSectionScoped lock(engine_lock_.get());
  engine_ = engine;
}

}  // namespace media
}  // namespace tavro

int Set264SPSPPS(char* data, int length) {
  // A negative length, or no data, stores nothing and reads nothing: the sets stored before
  // stay as they are.
  if (length < 0 || (data == nullptr && length > 0)) return 0;
  tavro::media::H264ParameterSets& sets = tavro::media::parameterSets();
  const int n = std::min(length, tavro::media::kH264ParameterSetCapacity);
  std::lock_guard<std::mutex> lock(sets.mutex);
  if (n > 0) memcpy(sets.bytes, data, static_cast<size_t>(n));
  sets.length = n;
  return 0;
}

extern "C" {

int registerVideoFrameObserver(tavro::media::IVideoFrameObserver* observer) {
  tavro::media::g_frameObserver.store(observer);
  return 0;
}

void registerVideoSource(tavro::media::ExternalVideoSource* source) {
  tavro::media::registerSource(source, false);
}

void registerVideoSourceEx(tavro::media::ExternalVideoSource* source) {
  tavro::media::registerSource(source, true);
}

int registerVideoRenderFactory(tavro::media::IExternalVideoRenderFactory* factory) {
  tavro::media::g_renderFactory.store(factory);
  // The render modules ask for channels through it.
  TavroRTC::SetExternalVideoRenderFactory(factory);
  return 0;
}

void userManagerPendingView(void* context, int64_t window, uint32_t user) {
  TavroRTC::Trace::Add(TavroRTC::kTraceInfo, tavro::media::kTraceVideoExports, 0,
                       "[API] %s: user %u window %lld", "userManagerPendingView", user,
                       static_cast<long long>(window));
  tavro::ParticipantManager::Instance().PendingView(
      context, reinterpret_cast<void*>(static_cast<intptr_t>(window)), user);
}

void userManagerBindUserView(uint32_t user, int64_t window, int mode, void* context) {
  TavroRTC::Trace::Add(TavroRTC::kTraceInfo, tavro::media::kTraceVideoExports, 0,
                       "[API] %s: user %u mode %d window %lld", "userManagerBindUserView", user,
                       mode, static_cast<long long>(window));
  tavro::ParticipantManager::Instance().BindUserView(
      user, reinterpret_cast<void*>(static_cast<intptr_t>(window)), mode, context);
}

void userManagerClearUserViews(void* context) {
  TavroRTC::Trace::Add(TavroRTC::kTraceInfo, tavro::media::kTraceVideoExports, 0, "[API] %s",
                       "userManagerClearUserViews");
  tavro::ParticipantManager::Instance().ClearUserViews(context);
}

void registerVideoPreProcessor(tavro::media::VideoPreProcessorHook hook, void* context) {
  tavro::media::PreProcessorHook& slot = tavro::media::preProcessorHook();
  TavroRTC::CriticalSectionScoped lock(slot.lock.get());
  slot.context = context;
  slot.hook = hook;
}

}  // extern "C"
