// The video exports of the media engine (chat_engine_api.h) and the process-wide state behind
// them (video_exports.h).
#include "chat_engine/video_exports.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

#include <libyuv/scale.h>

#include "chat_engine/participant_manager.h"
#include "modules/video_render/include/external_video_render.h"
#include "chat_engine/video_engine_impl.h"
#include "common_video/libyuv/include/tavrortc_libyuv.h"
#include "system_wrappers/interface/clock.h"
#include "system_wrappers/interface/critical_section_wrapper.h"
#include "system_wrappers/interface/trace.h"

namespace tavro {
namespace media {
namespace {

using TavroRTC::Trace;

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

// The holder is made at program start; at exit the hook and its context are forgotten, so that
// a capture thread still delivering then does not call into a host that is going away. The lock
// stays: such a thread may still take it.
struct PreProcessorHookLifetime {
  PreProcessorHookLifetime() { preProcessorHook(); }
  ~PreProcessorHookLifetime() {
    PreProcessorHook& slot = preProcessorHook();
    TavroRTC::CriticalSectionScoped lock(slot.lock.get());
    slot.hook = nullptr;
    slot.context = nullptr;
  }
};
const PreProcessorHookLifetime g_preProcessorHookLifetime;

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

namespace {

// The pushed format codes and what their buffers are converted from.
const int kPushFormatChromaLines = 5;

TavroRTC::VideoType PushedVideoType(int format) {
  switch (format) {
    case 2:
    case 6:
      return TavroRTC::kARGB;
    case 3:
      return TavroRTC::kNV21;
    case 4:
      return TavroRTC::kABGR;
    case 7:
      return TavroRTC::kBGRA;
    case 8:
      return TavroRTC::kNV12;
    default:
      return TavroRTC::kI420;
  }
}

const int kCodecFallbackWidth = 640;
const int kCodecFallbackHeight = 360;
// Pushes that leave less than this many pixels each way are refused, and so are pictures whose
// byte counts would not fit an int.
const int kMinVisiblePixels = 2;
const int kMaxPushedPictureSide = 16384;

}  // namespace

void ExternalVideoSourceAdapter::push(void* context, const uint8_t* buffer, int width, int height,
                                      int cropLeft, int cropTop, int cropRight, int cropBottom,
                                      int rotation, int64_t timestampMs, int format) {
  ExternalVideoSourceAdapter* self = static_cast<ExternalVideoSourceAdapter*>(context);
  if (self == nullptr || !self->enabled_) return;
  {
    TavroRTC::CriticalSectionScoped lock(self->engine_lock_.get());
    if (self->engine_ == nullptr) return;
  }
  // The host's sizes and crops decide what is read from its buffer: they must leave a picture.
  // Widened to 64 bits: crops near INT_MAX must not wrap into a plausible size.
  const int64_t visibleWidth = static_cast<int64_t>(width) - cropLeft - cropRight;
  const int64_t visibleHeight = static_cast<int64_t>(height) - cropTop - cropBottom;
  if (buffer == nullptr || width <= 0 || height <= 0 || width > kMaxPushedPictureSide ||
      height > kMaxPushedPictureSide || cropLeft < 0 || cropTop < 0 ||
      cropRight < 0 || cropBottom < 0 || visibleWidth < kMinVisiblePixels ||
      visibleHeight < kMinVisiblePixels) {
    if (self->countRefused()) {
      Trace::Add(TavroRTC::kTraceWarning, kTraceVideoExportsModule, 0,
                 "push: frame %dx%d with crops %d,%d,%d,%d dropped; %llu refused since the last "
                 "line, %llu in all",
                 width, height, cropLeft, cropTop, cropRight, cropBottom,
                 static_cast<unsigned long long>(self->refused_pushes_.SinceLastLine()),
                 static_cast<unsigned long long>(self->refused_pushes_.Total()));
    }
    return;
  }
  self->pushChecked(buffer, width, height, cropLeft, cropTop, cropRight, cropBottom, rotation,
                    timestampMs, format);
}

void ExternalVideoSourceAdapter::pushChecked(const uint8_t* buffer, int width, int height,
                                             int cropLeft, int cropTop, int cropRight,
                                             int cropBottom, int rotation, int64_t timestampMs,
                                             int format) {
  // 2. Change traces.
  if (last_format_ != -1 && last_format_ != format) {
    Trace::Add(TavroRTC::kTraceDebug, kTraceVideoExportsModule, 0, "Different format, previous %d, current %d!",
               last_format_, format);
  }
  last_format_ = format;
  if (last_pushed_rotation_ != -1 && last_pushed_rotation_ != rotation) {
    Trace::Add(TavroRTC::kTraceDebug, kTraceVideoExportsModule, 0,
               "Different rotation, previous %d, current %d!", last_pushed_rotation_, rotation);
  }
  last_pushed_rotation_ = rotation;
  // 3. The send codec's size.
  int codecWidth = kCodecFallbackWidth, codecHeight = kCodecFallbackHeight;
  bool enginePresent = false, prerotation = false;
  {
    TavroRTC::CriticalSectionScoped lock(engine_lock_.get());
    if (engine_ != nullptr) {
      enginePresent = true;
      // Only the engine library's engine attaches itself here.
      static_cast<VideoEngineImpl*>(engine_)->externalSourceSettings(&codecWidth, &codecHeight,
                                                                     &prerotation);
    }
  }
  if (codecWidth == 0 || codecHeight == 0) {
    Trace::Add(TavroRTC::kTraceError, kTraceVideoExportsModule, 0, "Invalid encoder size!");
    return;
  }
  // 4. Aspect ratio of the window.
  float ratio = static_cast<float>(codecWidth) / static_cast<float>(codecHeight);
  if (enginePresent && rotation != 0 && rotation != 180 && prerotation) {
    ratio = static_cast<float>(codecHeight) / static_cast<float>(codecWidth);
  }
  // 5. The window: the visible height at the ratio, or the visible width when that is wider.
  const int visibleWidth = width - cropLeft - cropRight;
  const int visibleHeight = height - cropTop - cropBottom;
  int w = static_cast<int>(visibleHeight * ratio);
  int h = visibleHeight;
  if (w > visibleWidth) {
    w = visibleWidth;
    h = static_cast<int>(visibleWidth / ratio);
  }
  w &= ~1;
  h &= ~1;
  if (w < kMinVisiblePixels || h < kMinVisiblePixels) {
    if (countRefused()) {
      Trace::Add(TavroRTC::kTraceWarning, kTraceVideoExportsModule, 0,
                 "push: no %dx%d window fits the visible %dx%d, frame dropped; %llu in all", w, h,
                 visibleWidth, visibleHeight, static_cast<unsigned long long>(refused_pushes_.Total()));
    }
    return;
  }
  // 6. Conversion.
  if (format == kPushFormatChromaLines) {
    // Y plane of width x height, then chroma lines of width bytes: U samples in the first half,
    // V samples in the second. The window starts at the crop corner; it is gathered into
    // packed planes that the frame then copies.
    const size_t lumaBytes = static_cast<size_t>(w) * h;
    const size_t chromaBytes = lumaBytes / 4;
    const size_t planesBytes = lumaBytes + 2 * chromaBytes;
    if (packed_planes_capacity_ < planesBytes) {
      packed_planes_.reset(new (std::nothrow) uint8_t[planesBytes]);
      packed_planes_capacity_ = packed_planes_ ? planesBytes : 0;
    }
    if (!packed_planes_) {
      if (countRefused()) {
        Trace::Add(TavroRTC::kTraceError, kTraceVideoExportsModule, 0,
                   "push: no memory for a %dx%d window, frame dropped; %llu in all", w, h,
                   static_cast<unsigned long long>(refused_pushes_.Total()));
      }
      return;
    }
    uint8_t* const yPlane = packed_planes_.get();
    uint8_t* const uPlane = yPlane + lumaBytes;
    uint8_t* const vPlane = uPlane + chromaBytes;
    for (int r = 0; r < h; ++r) {
      memcpy(yPlane + static_cast<size_t>(r) * w,
             buffer + static_cast<size_t>(cropTop + r) * width + cropLeft, static_cast<size_t>(w));
    }
    const uint8_t* chroma = buffer + static_cast<size_t>(width) * height;
    for (int r = 0; r < h / 2; ++r) {
      const uint8_t* line = chroma + static_cast<size_t>(cropTop / 2 + r) * width + cropLeft / 2;
      memcpy(uPlane + static_cast<size_t>(r) * (w / 2), line, static_cast<size_t>(w / 2));
      memcpy(vPlane + static_cast<size_t>(r) * (w / 2), line + width / 2,
             static_cast<size_t>(w / 2));
    }
    if (frame_.CreateFrame(static_cast<int>(lumaBytes), yPlane, static_cast<int>(chromaBytes),
                           uPlane, static_cast<int>(chromaBytes), vPlane, w, h, w, w / 2,
                           w / 2) != 0) {
      return;
    }
  } else {
    const int x = (cropLeft + (visibleWidth - w) / 2) & ~1;
    const int y = (cropTop + (visibleHeight - h) / 2) & ~1;
    const int stride = TavroRTC::AlignInt(w, 16);
    if (frame_.CreateEmptyFrame(w, h, stride, stride / 2, stride / 2) != 0) return;
    const TavroRTC::VideoType type = PushedVideoType(format);
    // The buffer's size is the format's for width x height: the host gives no other.
    // (The size table has no row for ABGR, which packs four bytes a pixel as ARGB does.)
    const int sampleSize = TavroRTC::CalcBufferSize(
        type == TavroRTC::kABGR ? TavroRTC::kARGB : type, width, height);
    if (TavroRTC::ConvertToI420(type, buffer, x, y, width, height, static_cast<size_t>(sampleSize),
                                TavroRTC::kRotateNone, &frame_) != 0) {
      // A failed conversion leaves the last picture in the frame: it is not handed on as new.
      if (countRefused()) {
        Trace::Add(TavroRTC::kTraceError, kTraceVideoExportsModule, 0,
                   "push: format %d %dx%d could not be converted, frame dropped; %llu in all",
                   format, width, height,
                   static_cast<unsigned long long>(refused_pushes_.Total()));
      }
      return;
    }
  }
  // 7. The codec-size copy for the extended registration.
  ExternalVideoSource* source = source_.load();
  if (extended_ && source != nullptr && source->onScaledFrame != nullptr) {
    const int stride = TavroRTC::AlignInt(codecWidth, 16);
    if (scaled_frame_.CreateEmptyFrame(codecWidth, codecHeight, stride, stride / 2, stride / 2) == 0) {
      libyuv::I420Scale(frame_.buffer(TavroRTC::kYPlane), frame_.stride(TavroRTC::kYPlane),
                        frame_.buffer(TavroRTC::kUPlane), frame_.stride(TavroRTC::kUPlane),
                        frame_.buffer(TavroRTC::kVPlane), frame_.stride(TavroRTC::kVPlane),
                        frame_.width(), frame_.height(),
                        scaled_frame_.buffer(TavroRTC::kYPlane), scaled_frame_.stride(TavroRTC::kYPlane),
                        scaled_frame_.buffer(TavroRTC::kUPlane), scaled_frame_.stride(TavroRTC::kUPlane),
                        scaled_frame_.buffer(TavroRTC::kVPlane), scaled_frame_.stride(TavroRTC::kVPlane),
                        codecWidth, codecHeight, libyuv::kFilterBilinear);
      source->onScaledFrame(scaled_frame_.buffer(TavroRTC::kYPlane),
                            scaled_frame_.buffer(TavroRTC::kUPlane),
                            scaled_frame_.buffer(TavroRTC::kVPlane),
                            scaled_frame_.stride(TavroRTC::kYPlane),
                            scaled_frame_.stride(TavroRTC::kUPlane), codecWidth, codecHeight,
                            rotation, timestampMs);
      frame_.SwapFrame(&scaled_frame_);
    }
  }
  // 8. Time: the source's clock mapped onto ours by the offset fixed at the first push.
  TavroRTC::Clock* clock = clock_ != nullptr ? clock_ : TavroRTC::Clock::GetSystemClock();
  if (time_offset_ms_ == 0) time_offset_ms_ = clock->NowMs() - timestampMs;
  const int64_t renderTimeMs = timestampMs + time_offset_ms_;
  frame_.set_render_time_ms(renderTimeMs);
  frame_.set_timestamp(static_cast<uint32_t>(renderTimeMs) * 90u);
  // 9.
  {
    TavroRTC::CriticalSectionScoped lock(engine_lock_.get());
    if (engine_ != nullptr) static_cast<VideoEngineImpl*>(engine_)->DeliverExternalFrame(frame_);
  }
  last_rotation_ = rotation;
}

bool ExternalVideoSourceAdapter::countRefused() {
  return refused_pushes_.Count(TavroRTC::DropCounter::MonotonicMs());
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
  TavroRTC::Trace::Add(TavroRTC::kTraceInfo, tavro::media::kTraceVideoExportsModule, 0,
                       "[API] %s: user %u window %lld", "userManagerPendingView", user,
                       static_cast<long long>(window));
  tavro::ParticipantManager::Instance().PendingView(
      context, reinterpret_cast<void*>(static_cast<intptr_t>(window)), user);
}

void userManagerBindUserView(uint32_t user, int64_t window, int mode, void* context) {
  TavroRTC::Trace::Add(TavroRTC::kTraceInfo, tavro::media::kTraceVideoExportsModule, 0,
                       "[API] %s: user %u mode %d window %lld", "userManagerBindUserView", user,
                       mode, static_cast<long long>(window));
  tavro::ParticipantManager::Instance().BindUserView(
      user, reinterpret_cast<void*>(static_cast<intptr_t>(window)), mode, context);
}

void userManagerClearUserViews(void* context) {
  TavroRTC::Trace::Add(TavroRTC::kTraceInfo, tavro::media::kTraceVideoExportsModule, 0, "[API] %s",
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
