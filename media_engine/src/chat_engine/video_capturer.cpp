/*
 * Feeds one video source, be it a camera module, frames pushed by the application, a screen or a
 * window, into the frame callbacks of the provider base class. Frames land in capturedFrame_ under
 * captureLock_; a pass on the capture thread, woken by captureEvent_, moves or crops them into
 * deliverFrame_, runs the enabled image processing and the preprocessing hook, and broadcasts the
 * result under deliverLock_. Where both locks are needed, deliverLock_ is taken first. An Init
 * must succeed before Start, Stop or the camera controls are used, since those call the capture
 * module directly. The overuse detector watches how evenly frames arrive and is driven by the
 * process thread.
 */
#include "chat_engine/video_capturer.h"

#include <unistd.h>

#include <cmath>
#include <cstring>

#include "chat_engine/audio_engine.h"
#include "chat_engine/media_engine_context.h"
#include "chat_engine/media_engine_parameter_collection.h"
#include "chat_engine/video_exports.h"
#include "chat_engine/video_statistics.h"
#include "common_video/libyuv/include/tavrortc_libyuv.h"
#include "system_wrappers/interface/clock.h"
#include "system_wrappers/interface/critical_section_wrapper.h"
#include "system_wrappers/interface/event_wrapper.h"
#include "system_wrappers/interface/process_thread.h"
#include "system_wrappers/interface/thread_wrapper.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {

// Init compares the device id with these three names to choose a source that is not a camera.
const char kExternalPushName[] = "External Push";
const char kScreenCaptureName[] = "Screen Capture";
const char kWindowCaptureName[] = "Window Capture";

namespace {

// Timer period for sources without a usable maximum frame rate parameter: 100 ms gives ten passes
// a second.
const int kDefaultPassPeriodMs = 100;
// Upper bound on one wait of the capture thread, so it returns to its loop regularly even when no
// frame comes.
const int kPassWaitMs = 100;
const int kThreadStopRetryMs = 5;
// Start falls back to these values one by one, for each part of the preferred format that is zero.
const int kDefaultCaptureWidth = 352;
const int kDefaultCaptureHeight = 288;
const int kDefaultCaptureFps = 30;
// Overuse detection.
const int64_t kOveruseProcessIntervalMs = 5000;
const uint64_t kMinSamplesForDecision = 15;
// With checks at least 5000 ms apart, one bad interval is not enough: the deviation must be high
// in two checks running.
const int kConsecutiveChecksAboveThreshold = 2;
// Ramp-up delays: the quick one applies after a ramp-up that no overuse has followed yet; the
// other two bound the delay that grows when overuse returns soon.
const int kQuickRampUpDelayMs = 10000;
const int kStandardRampUpDelayMs = 30000;
const int kMaxRampUpDelayMs = 120000;
const float kSampleDiffMs = 33.0f;
const float kMaxExpFactor = 7.0f;
// Brightness levels of the capture observer.
const int kBrightnessNormal = 0;
const int kBrightnessBright = 1;
const int kBrightnessDark = 2;

bool IsName(const char* name, const char* wanted) {
  // Compared with the terminator: "External Pushed" is a device's name, not the push source.
  return strcmp(name, wanted) == 0;
}

}  // namespace

// CaptureOveruseDetector ------------------------------------------------------------------

CaptureOveruseDetector::CaptureIntervalStatistics::CaptureIntervalStatistics()
    : sum(0), count(0), mean(0.98f), variance(0.997f) {
  // Clears only the sum and the count. The two filters keep their values until the next AddSample,
  // which resets them because the count is then below the minimum.
  Reset();
}

void CaptureOveruseDetector::CaptureIntervalStatistics::Reset() {
  sum = 0;
  count = 0;
}

// Takes one interval between frames, in milliseconds. The first 14 samples seed the filters; from
// the 15th on, each sample updates them with a weight that depends on its length.
void CaptureOveruseDetector::CaptureIntervalStatistics::AddSample(float sampleMs) {
  sum += sampleMs;
  ++count;
  if (count < kMinSamplesForDecision) {
    // Until enough samples arrived the mean is the plain average and the variance a prior.
    mean.Reset(0.98f);
    // Both filters are reset before each of these early samples, so the mean holds no trace of the
    // earlier averages. The variance prior of 121 is the square of 11 ms.
    mean.Apply(1.0f, count == 0 ? 0.0f : sum / count);
    variance.Reset(0.997f);
    variance.Apply(1.0f, 121.0f);
    return;
  }
  // A longer gap counts for more: 33 ms gives exponent 1, 66 ms gives 2. The cap is reached at 231
  // ms, so a pause of one second weighs 7 and not about 30.
  float exponent = sampleMs / kSampleDiffMs;
  if (exponent > kMaxExpFactor) exponent = kMaxExpFactor;
  mean.Apply(exponent, sampleMs);
  // The deviation is measured from the mean that already includes this sample, so the order of the
  // two Apply calls matters.
  const float deviation = sampleMs - mean.filtered;
  variance.Apply(exponent, deviation * deviation);
}

float CaptureOveruseDetector::CaptureIntervalStatistics::StdDev() const {
  // Clamped at zero because the square root of a negative value would be NaN, and every later
  // comparison with it would be false.
  return std::sqrt(std::max(variance.filtered, 0.0f));
}

// The first Process is due at once, but it decides nothing until 15 intervals have been collected.
CaptureOveruseDetector::CaptureOveruseDetector(Clock* clock)
    : lock_(CriticalSectionWrapper::Create()),
      clock_(clock),
      nextProcessTimeMs_(clock->NowMs()) {}

CaptureOveruseDetector::~CaptureOveruseDetector() {}

void CaptureOveruseDetector::SetObserver(CpuOveruseObserver* observer) {
  CriticalSectionScoped lock(lock_.get());
  observer_ = observer;
}

void CaptureOveruseDetector::OnFrameCaptured(int width, int height) {
  CriticalSectionScoped lock(lock_.get());
  const int64_t now = clock_->NowMs();
  // The size is compared by pixel count, so a turn from 640x480 to 480x640 keeps the statistics,
  // while a change to 1280x720 starts them afresh.
  if (width * height != numPixels_) {
    numPixels_ = width * height;
    statistics_.Reset();
    // Zero means that there is no previous frame. The gap across a size change is therefore not
    // sampled.
    lastCaptureTimeMs_ = 0;
  }
  // The first frame only sets the starting time, so the 15 samples a decision needs take 16
  // frames.
  if (lastCaptureTimeMs_ != 0) statistics_.AddSample(static_cast<float>(now - lastCaptureTimeMs_));
  lastCaptureTimeMs_ = now;
}

int32_t CaptureOveruseDetector::TimeUntilNextProcess() {
  CriticalSectionScoped lock(lock_.get());
  // Negative once the check is overdue.
  return static_cast<int32_t>(nextProcessTimeMs_ - clock_->NowMs());
}

// Runs one check per interval and updates overusing_. Overuse is declared after two high checks in
// a row; it is withdrawn when the deviation is below the normal limit and the ramp-up delay has
// passed. Between those cases overusing_ stays as it is.
int32_t CaptureOveruseDetector::Process() {
  CriticalSectionScoped lock(lock_.get());
  const int64_t now = clock_->NowMs();
  if (now < nextProcessTimeMs_) return 0;
  // Moved on before the sample check, so a detector with too few samples also waits a full
  // interval before it looks again.
  nextProcessTimeMs_ = now + kOveruseProcessIntervalMs;
  if (statistics_.count < kMinSamplesForDecision) return 0;
  const float deviation = statistics_.StdDev();
  // One check below the limit sets the count back to zero, so high checks must be consecutive.
  checksAboveThreshold_ = deviation >= overuseStdDevMs_ ? checksAboveThreshold_ + 1 : 0;
  if (checksAboveThreshold_ >= kConsecutiveChecksAboveThreshold) {
    // True when overuse returns after a ramp-up. If the ramp-up held for 30 s or longer, the delay
    // goes back to 30 s; otherwise it doubles up to the maximum, for example 30 s, 60 s, 120 s and
    // then 120 s again. This keeps the state from flipping back and forth.
    if (lastRampUpTimeMs_ > lastOveruseTimeMs_) {
      currentRampUpDelayMs_ = now - lastRampUpTimeMs_ >= kStandardRampUpDelayMs
                                  ? kStandardRampUpDelayMs
                                  : std::min(2 * currentRampUpDelayMs_, kMaxRampUpDelayMs);
    }
    lastOveruseTimeMs_ = now;
    // The next ramp-up has to wait the full current delay again, and a further overuse needs two
    // new high checks.
    inQuickRampUp_ = false;
    checksAboveThreshold_ = 0;
    overusing_ = true;
    return 0;
  }
  const int delay = inQuickRampUp_ ? kQuickRampUpDelayMs : currentRampUpDelayMs_;
  // The delay is counted from the last ramp-up, not from the last overuse.
  if (now >= lastRampUpTimeMs_ + delay && deviation < normalUseStdDevMs_) {
    lastRampUpTimeMs_ = now;
    inQuickRampUp_ = true;
    overusing_ = false;
  }
  return 0;
}

int64_t CaptureOveruseDetector::sampleCount() {
  CriticalSectionScoped lock(lock_.get());
  return static_cast<int64_t>(statistics_.count);
}

float CaptureOveruseDetector::standardDeviation() {
  CriticalSectionScoped lock(lock_.get());
  return statistics_.StdDev();
}

// ViECapturer -------------------------------------------------------------------------------

ViECapturer::ViECapturer(Config* config, int captureId, int engineId, ProcessThread* processThread,
                         Clock* clock)
    : ViEFrameProviderBase(captureId, engineId),
      config_(config),
      clock_(clock != nullptr ? clock : Clock::GetSystemClock()),
      captureLock_(CriticalSectionWrapper::Create()),
      deliverLock_(CriticalSectionWrapper::Create()),
      processThread_(processThread),
      captureThread_(ThreadWrapper::CreateThread(CaptureThreadFunction, this, kHighPriority,
                                                 "ViECaptureThread")),
      captureEvent_(EventWrapper::Create()),
      observerLock_(CriticalSectionWrapper::Create()),
      overuseDetector_(new CaptureOveruseDetector(clock_)) {
  Trace::Add(kTraceMemory, kTraceVideo, TraceId(),
             "ViECapturer::ViECapturer(capture_id: %d, engine_id: %d)", captureId, engineId);
  // The thread is started in the body and not in the initialiser list, because its pass uses the
  // event, the locks and the detector, which must all exist by then. Until Start runs a timer or a
  // frame arrives, it just waits on the event.
  unsigned int threadId = 0;
  // A thread that does not start makes Init fail: the input manager then frees the id.
  threadStarted_ = captureThread_ && captureEvent_ && captureThread_->Start(threadId);
  // The detector is registered here, not in FinishInit, so the destructor deregisters it whether
  // or not Init was called.
  if (processThread_) processThread_->RegisterModule(overuseDetector_.get());
}

// Tears down in order: first whatever calls into this object, then the capture thread, and last
// the objects that a pass uses.
ViECapturer::~ViECapturer() {
  Trace::Add(kTraceMemory, kTraceVideo, TraceId(),
             "ViECapturer::~ViECapturer() - capture_id: %d, engine_id: %d", id_, engineId_);
  // Must come before the members are destroyed, or the process thread could call a detector that
  // is gone.
  if (processThread_) processThread_->DeregisterModule(overuseDetector_.get());
  {
    CriticalSectionScoped deliver(deliverLock_.get());
    CriticalSectionScoped capture(captureLock_.get());
    // Marks the thread as ending and then wakes it, so it need not sit out its wait.
    if (captureThread_) captureThread_->SetNotAlive();
    if (captureEvent_) captureEvent_->Set();
  }
  if (captureModule_) {
    // Deregistered only if FinishInit got as far as registering it. The callbacks are cleared
    // before the release because another holder may keep the module alive after this object is
    // gone.
    if (moduleRegistered_ && processThread_) processThread_->DeregisterModule(captureModule_);
    captureModule_->ClearDataCallback();
    captureModule_->ClearFeedbackCallback();
    captureModule_->Release();
    captureModule_ = nullptr;
  }
  if (captureThread_ && threadStarted_) {
    // The thread ends within one 100 ms wait; no lock it takes is held here.
    while (!captureThread_->Stop()) usleep(kThreadStopRetryMs * 1000);
  }
  captureThread_.reset();
  // From here on no pass can run, so the event, the desktop capturers and the processing module
  // can go.
  if (captureEvent_) captureEvent_->StopTimer();
  captureEvent_.reset();
  // The composer owns the capturer it was built with. A window capturer that was never handed to a
  // composer is still in ownedDesktopCapturer_, so exactly one of the two frees it.
  composer_.reset();
  ownedDesktopCapturer_.reset();
  // Destroyed whatever the user count says, since features may still be enabled when the capturer
  // goes.
  if (imageProcModule_) {
    VideoProcessingModule::Destroy(imageProcModule_);
    imageProcModule_ = nullptr;
  }
}

// Engine id in the upper 16 bits, capture id in the lower: engine 1 with capture 2 gives 65538. An
// id of -1 becomes 0xffff, because adding -1 would borrow from the engine part and turn engine 1
// into engine 0.
int ViECapturer::TraceId() const { return (engineId_ << 16) + (id_ == -1 ? 0xffff : id_); }

// Chooses the source by name: null or one of the three reserved names gets an external module, any
// other string is taken as a camera's id. The flags set here decide later whether Start runs a
// timer and how a pass obtains its picture.
int32_t ViECapturer::Init(const char* deviceUniqueId, uint32_t length) {
  (void)length;
  const int32_t moduleId = (engineId_ << 16) + id_;
  if (deviceUniqueId == nullptr) {
    captureModule_ = CaptureModuleFactory::CreateExternal(moduleId, externalEntry_, clock_);
    external_ = true;
  } else if (IsName(deviceUniqueId, kExternalPushName)) {
    captureModule_ = CaptureModuleFactory::CreateExternal(moduleId, externalEntry_, clock_);
    external_ = true;
    // A push source is external too, but Start gives it no timer: its passes are triggered by
    // incoming frames.
    push_ = true;
  } else if (IsName(deviceUniqueId, kScreenCaptureName)) {
    captureModule_ = CaptureModuleFactory::CreateExternal(moduleId, externalEntry_, clock_);
    screen_ = true;
    screenCapturer_ = ScreenCapturer::Create(DesktopCaptureOptions::CreateDefault());
    // While the cursor monitor is null, Start and TakeCapturedFrame use the screen capturer
    // directly, and the composer serves just as its owner.
    cursorMonitor_ = nullptr;
    if (screenCapturer_ != nullptr) {
      composer_.reset(new DesktopAndCursorComposer(screenCapturer_, cursorMonitor_));
    }
  } else if (IsName(deviceUniqueId, kWindowCaptureName)) {
    captureModule_ = CaptureModuleFactory::CreateExternal(moduleId, externalEntry_, clock_);
    window_ = true;
    windowCapturer_ = WindowCapturer::Create(DesktopCaptureOptions::CreateDefault());
    // Held here until SelectCaptureWindow passes it to the composer; windowCapturer_ stays as a
    // plain pointer to the same object.
    ownedDesktopCapturer_.reset(windowCapturer_);
  } else {
    captureModule_ = CaptureModuleFactory::CreateForDevice(moduleId, deviceUniqueId, clock_);
  }
  return FinishInit();
}

// For a module made by the caller. No source flag is set, so frames are delivered as the module
// hands them in, without a timer or a desktop capturer.
int32_t ViECapturer::Init(VideoCaptureModule* captureModule) {
  captureModule_ = captureModule;
  return FinishInit();
}

int32_t ViECapturer::FinishInit() {
  // Nothing has been referenced or registered yet, so the destructor has no module to clean up.
  if (captureModule_ == nullptr) return -1;
  // The reference is taken first: the destructor gives it back whatever failed here.
  captureModule_->AddRef();
  if (!threadStarted_) return -1;
  captureModule_->SetDataCallback(this);
  if (processThread_) {
    if (processThread_->RegisterModule(captureModule_) != 0) return -1;
    // Remembered so that the destructor deregisters only a module whose registration succeeded.
    moduleRegistered_ = true;
  }
  CriticalSectionScoped capture(captureLock_.get());
  // -1 means not known yet. ComputeCropSize ignores such sizes, and a negative crop size lets
  // frames through uncut.
  capturedWidth_ = capturedHeight_ = -1;
  targetWidth_ = targetHeight_ = -1;
  cropWidth_ = cropHeight_ = -1;
  return 0;
}

// Starts with the caller's format if it is complete, otherwise with the format the callbacks
// prefer. Timer-driven sources also get their timer here, and a desktop capturer gets this object
// as its callback.
int32_t ViECapturer::Start(const tavro::media::IVideoEngine::CaptureCapability& capability) {
  // Kept as passed in, so OnFrameCallbacksChanged can tell a format the caller fixed from one that
  // may follow the callbacks.
  requested_ = capability;
  VideoCaptureCapability moduleCapability;
  // All three values must be set. A request for 1280x720 at 0 fps is treated as no request: its
  // width and height are dropped and the preferred format is used.
  if (capability.width != 0 && capability.height != 0 && capability.maxFPS != 0) {
    moduleCapability.width = capability.width;
    moduleCapability.height = capability.height;
    moduleCapability.maxFPS = capability.maxFPS;
    moduleCapability.rawType = capability.rawType;
    moduleCapability.interlaced = capability.interlaced;
  } else {
    int width = 0, height = 0, rate = 0;
    QueryPreferredFormat(&width, &height, &rate);
    moduleCapability.width = width != 0 ? width : kDefaultCaptureWidth;
    moduleCapability.height = height != 0 ? height : kDefaultCaptureHeight;
    moduleCapability.maxFPS = rate != 0 ? rate : kDefaultCaptureFps;
    moduleCapability.rawType = kVideoI420;
    moduleCapability.interlaced = false;
  }
  moduleCapability.expectedCaptureDelay = 0;
  moduleCapability.codecType = kCaptureCodecRaw;

  passPeriodMs_ = kDefaultPassPeriodMs;
  tavro::media::MediaEngineParameterCollection* parameters =
      config_ && config_->context() ? config_->context()->parameters : nullptr;
  int maxFrameRate = 0;
  if (parameters &&
      tavro::media::MediaEngineParameterCollection::readInt(
          tavro::media::MediaEngineParameterCollection::parameterOf(
              parameters->video_maxVideoFrameRate),
          maxFrameRate) &&
      maxFrameRate > 0) {
    // Whole milliseconds, rounded down: a maximum of 30 gives a 33 ms period, 15 gives 66 ms.
    passPeriodMs_ = 1000 / maxFrameRate;
  }
  if (external_ || screen_ || window_) {
    // These sources do not announce new pictures, so a periodic timer signals the event that wakes
    // the capture thread.
    if (!push_) captureEvent_->StartTimer(true, static_cast<uint64_t>(passPeriodMs_));
    // The thread may already be in a pass, which uses the same capturers under this lock.
    CriticalSectionScoped capture(captureLock_.get());
    // A desktop capturer takes its callback once: a restart of the capturer keeps it.
    if (screen_ && screenCapturer_ != nullptr && !desktopCapturerStarted_) {
      DesktopCapturer* target = composer_ && cursorMonitor_ ? static_cast<DesktopCapturer*>(composer_.get())
                                                            : screenCapturer_;
      target->Start(this);
      desktopCapturerStarted_ = true;
    }
    if (window_ && windowCapturer_ != nullptr && !desktopCapturerStarted_) {
      DesktopCapturer* target = composer_ && cursorMonitor_ ? static_cast<DesktopCapturer*>(composer_.get())
                                                            : windowCapturer_;
      target->Start(this);
      desktopCapturerStarted_ = true;
    }
  }
  // Width in the upper 16 bits, height in the lower: 640x480 is stored as 41943520.
  tavro::media::VideoStatistics::setItem(
      tavro::media::VideoStatistics::kReqCameraSize,
      (moduleCapability.width << 16) | (moduleCapability.height & 0xFFFF));
  tavro::media::VideoStatistics::setItem(tavro::media::VideoStatistics::kReqCameraFps,
                                         moduleCapability.maxFPS);
  return captureModule_->StartCapture(moduleCapability);
}

// Forgets the requested format and stops timer and module. A desktop capturer is not told to stop;
// without the timer there are no more passes that ask it for a picture.
int32_t ViECapturer::Stop() {
  requested_ = tavro::media::IVideoEngine::CaptureCapability();
  if ((external_ || screen_ || window_) && !push_) captureEvent_->StopTimer();
  return captureModule_->StopCapture();
}

// The target sets the aspect ratio to crop to, not a size to scale to. For an external source it
// is also the size of the frame that DimensionExternalFrame prepares.
void ViECapturer::SetTargetSize(int width, int height) {
  CriticalSectionScoped capture(captureLock_.get());
  targetWidth_ = width;
  targetHeight_ = height;
  ComputeCropSize();
}

// Guarded by deliverLock_ because a pass reads the rectangle with that lock held. It counts only
// if left is less than right and top less than bottom; setting an empty one switches the
// restriction off.
void ViECapturer::SetCaptureRect(int left, int top, int right, int bottom) {
  CriticalSectionScoped deliver(deliverLock_.get());
  captureRect_[0] = left;
  captureRect_[1] = top;
  captureRect_[2] = right;
  captureRect_[3] = bottom;
}

// Returns -1 unless this is a window source with a working capturer. Later calls just choose
// another window, since the composer already exists.
int32_t ViECapturer::SelectCaptureWindow(WindowId window) {
  CriticalSectionScoped capture(captureLock_.get());
  if (windowCapturer_ == nullptr) return -1;
  windowCapturer_->ChooseWindow(window);
  // The composer takes the window capturer over, once.
  if (!composer_) composer_.reset(new DesktopAndCursorComposer(ownedDesktopCapturer_.release(), nullptr));
  return 0;
}

int32_t ViECapturer::GetSourceSize(int* width, int* height) {
  // Same order as in a pass, deliverLock_ and then captureLock_. Taking them the other way round
  // could deadlock with the capture thread.
  CriticalSectionScoped deliver(deliverLock_.get());
  CriticalSectionScoped capture(captureLock_.get());
  if (window_ && windowCapturer_ != nullptr) {
    *width = windowCapturer_->GetSourceWidth();
    *height = windowCapturer_->GetSourceHeight();
    return 0;
  }
  if (screen_ && screenCapturer_ != nullptr) {
    // A valid rectangle is the source: (100, 50, 740, 530) reports 640x480. Otherwise the
    // capturer's full size is given.
    if (captureRect_[0] < captureRect_[2] && captureRect_[1] < captureRect_[3]) {
      *width = std::abs(captureRect_[2] - captureRect_[0]);
      *height = std::abs(captureRect_[3] - captureRect_[1]);
    } else {
      *width = screenCapturer_->GetSourceWidth();
      *height = screenCapturer_->GetSourceHeight();
    }
    return 0;
  }
  *width = 0;
  *height = 0;
  // Cameras and external sources report 0x0 and still return 0, so callers have to look at the
  // size and not at the result.
  return 0;
}

// Gives the size before cropping, as seen by the latest pass that had a frame; -1 for both until
// then. If either pointer is null, neither is written.
void ViECapturer::GetCapturedSize(int* width, int* height) {
  if (width == nullptr || height == nullptr) return;
  CriticalSectionScoped capture(captureLock_.get());
  *width = capturedWidth_;
  *height = capturedHeight_;
}

int32_t ViECapturer::SetFrameRotation(int32_t degrees) {
  return captureModule_->SetFrameRotation(degrees);
}
// This call and GetCaptureStatus tolerate a missing module, so they may be used before Init; the
// other forwarding calls here need one.
int32_t ViECapturer::EnableFrameDropping(bool enable) {
  return captureModule_ ? captureModule_->EnableFrameDropping(enable) : -1;
}
int32_t ViECapturer::GetCaptureStatus() {
  return captureModule_ ? captureModule_->GetCaptureStatus() : 0;
}
const char* ViECapturer::DeviceName() const { return captureModule_->DeviceName(); }
int32_t ViECapturer::SetCameraZoom(float factor) { return captureModule_->SetCameraZoom(factor); }
float ViECapturer::GetCameraMaxZoom() { return captureModule_->GetCameraMaxZoom(); }
int32_t ViECapturer::CameraZoomSupported() { return captureModule_->CameraZoomSupported(); }
int32_t ViECapturer::CameraTorchSupported() { return captureModule_->CameraTorchSupported(); }
int32_t ViECapturer::CameraFocusSupported() { return captureModule_->CameraFocusSupported(); }
int32_t ViECapturer::CameraFaceFocusSupported() {
  return captureModule_->CameraFaceFocusSupported();
}
int32_t ViECapturer::SetCameraFlash(bool on) { return captureModule_->SetCameraFlash(on); }
int32_t ViECapturer::SetCameraFocus(float left, float top, float right, float bottom,
                                    bool inPreview, float x, float y) {
  return captureModule_->SetCameraFocus(left, top, right, bottom, inPreview, x, y);
}
int32_t ViECapturer::SetCameraFaceDetection(bool on) {
  return captureModule_->SetCameraFaceDetection(on);
}
bool ViECapturer::IsCapturing() { return captureModule_->IsCapturing(); }
int32_t ViECapturer::SetCaptureDelay(int32_t delayMs) {
  return captureModule_->SetCaptureDelay(delayMs);
}

bool ViECapturer::IsFrameCallbackRegistered(const ViEFrameCallback* callback) {
  CriticalSectionScoped lock(providerLock_.get());
  return ViEFrameProviderBase::IsFrameCallbackRegistered(callback);
}

// Restarts a running capture when the format preferred by the callbacks no longer matches the
// current one. A format fully specified in Start is left alone.
void ViECapturer::OnFrameCallbacksChanged() {
  if (captureModule_ == nullptr || !captureModule_->IsCapturing()) return;
  if (requested_.width != 0 && requested_.height != 0 && requested_.maxFPS != 0) return;
  VideoCaptureCapability current;
  current.width = 0;
  current.height = 0;
  current.maxFPS = 0;
  current.codecType = kCaptureCodecRaw;
  captureModule_->CurrentCaptureSettings(current);
  int width = 0, height = 0, rate = 0;
  QueryPreferredFormat(&width, &height, &rate);
  // An incomplete preference causes no restart. If 352x288 is running and the callbacks now prefer
  // 640x480 at 30 fps, the capture is restarted.
  if (width != 0 && height != 0 && rate != 0 &&
      (width != current.width || height != current.height || rate != current.maxFPS ||
       current.codecType != kCaptureCodecRaw)) {
    Stop();
    // Stop has just cleared requested_, so this Start asks for the preferred format again.
    Start(requested_);
  }
}

void ViECapturer::OnIncomingCapturedFrame(int32_t id, I420VideoFrame& frame) {
  Trace::Add(kTraceStream, kTraceVideo, TraceId(), "%s(capture_id: %d)", "OnIncomingCapturedFrame",
             id);
  CriticalSectionScoped capture(captureLock_.get());
  // Brings the render time back by the capture delay: a frame stamped 1000 with a delay of 40 ms
  // becomes 960.
  frame.set_render_time_ms(frame.render_time_ms() - FrameDelay());
  // Swaps buffers instead of copying, so the caller gets the previous ones back. A frame that no
  // pass has taken yet is replaced: a slow consumer loses frames instead of building up a queue.
  capturedFrame_.SwapFrame(&frame);
  captureEvent_->Set();
  overuseDetector_->OnFrameCaptured(capturedFrame_.width(), capturedFrame_.height());
}

void ViECapturer::OnCaptureDelayChanged(int32_t, int32_t delay) {
  Trace::Add(kTraceStream, kTraceVideo, TraceId(), "%s(capture_id: %d) delay %d",
             "OnCaptureDelayChanged", id_, delay);
  SetFrameDelay(delay);
}

// Receives the result of the Capture call in TakeCapturedFrame. That call may come back here on
// the same thread with captureLock_ already held, so this relies on the critical section being
// re-entrant. No event is set, because the pass that asked for the picture goes on to deliver it.
void ViECapturer::OnDesktopFrame(DesktopFrame* frame) {
  CriticalSectionScoped capture(captureLock_.get());
  if (frame == nullptr) return;
  // Takes ownership, so the frame is freed on each return below.
  std::unique_ptr<DesktopFrame> owned(frame);
  const int width = frame->size().width();
  const int height = frame->size().height();
  // The target follows the desktop picture, so a crop size computed for a new picture size keeps
  // the whole picture.
  targetWidth_ = width;
  targetHeight_ = height;
  // Chroma width rounded up for odd sizes: a 1365 pixel wide window needs 683.
  const int half = (width + 1) / 2;
  if (capturedFrame_.CreateEmptyFrame(width, height, width, half, half) != 0) return;
  ConvertToI420(kARGB, frame->data(), 0, 0, width, height,
                static_cast<size_t>(frame->stride()) * height, kRotateNone, &capturedFrame_);
  capturedFrame_.set_render_time_ms(clock_->NowMs());
  overuseDetector_->OnFrameCaptured(width, height);
}

void ViECapturer::OnCaptureFrameRate(int32_t, uint32_t frameRate) {
  Trace::Add(kTraceStream, kTraceVideo, TraceId(), "OnCaptureFrameRate %d", frameRate);
  // Held during the call, so DeregisterObserver cannot return while the observer is still being
  // used.
  CriticalSectionScoped lock(observerLock_.get());
  if (observer_) observer_->OnFrameRateReport(id_, static_cast<uint8_t>(frameRate));
}

void ViECapturer::OnNoPictureAlarm(int32_t id, int32_t alarm) {
  Trace::Add(kTraceStream, kTraceVideo, TraceId(), "OnNoPictureAlarm %d", alarm);
  CriticalSectionScoped lock(observerLock_.get());
  if (observer_) observer_->OnPictureAlarm(id, alarm != 0 ? 1 : 0);
}

bool ViECapturer::CaptureThreadFunction(void* obj) {
  // Thread entry point; returning true makes the thread call it again.
  return static_cast<ViECapturer*>(obj)->CaptureThreadPass();
}

bool ViECapturer::CaptureThreadPass() {
  // A timeout is no error: returning true gives the thread the chance to notice that it should
  // end.
  if (captureEvent_->Wait(kPassWaitMs) != kEventSignaled) return true;
  {
    // Held for taking and delivering, so the rectangle and the processing switches cannot change
    // within a frame. captureLock_ is released once the frame is taken, and new frames can arrive
    // while the callbacks run.
    CriticalSectionScoped deliver(deliverLock_.get());
    if (TakeCapturedFrame()) DeliverI420Frame(&deliverFrame_);
  }
  const int current = currentBrightness_.load();
  // Reported on a change, outside deliverLock_. Without an observer the reported level stays as it
  // was, so one registered later still learns of the difference.
  if (current != reportedBrightness_) {
    CriticalSectionScoped lock(observerLock_.get());
    if (observer_) {
      observer_->OnBrightnessChange(id_, current);
      reportedBrightness_ = current;
    }
  }
  return true;
}

// One pass on the caller's thread, without waiting for the event or reporting brightness. Returns
// whether a frame was delivered.
bool ViECapturer::CapturePassForTesting() {
  CriticalSectionScoped deliver(deliverLock_.get());
  if (!TakeCapturedFrame()) return false;
  DeliverI420Frame(&deliverFrame_);
  return true;
}

// Gives capturedFrame_ the target size before each pass of an external source. Called with
// captureLock_ held.
void ViECapturer::DimensionExternalFrame() {
  // Buffers and sizes are noted before CreateEmptyFrame, since comparing them afterwards is how a
  // new allocation is recognised.
  const uint8_t* before[kNumOfPlanes] = {capturedFrame_.buffer(kYPlane),
                                         capturedFrame_.buffer(kUPlane),
                                         capturedFrame_.buffer(kVPlane)};
  const int sizes[kNumOfPlanes] = {capturedFrame_.allocated_size(kYPlane),
                                   capturedFrame_.allocated_size(kUPlane),
                                   capturedFrame_.allocated_size(kVPlane)};
  const bool dimensioned = capturedFrame_.CreateEmptyFrame(targetWidth_, targetHeight_, targetWidth_,
                                                           targetWidth_ / 2, targetWidth_ / 2) == 0;
  // The pass stamps the frame it hands out, also one that arrived while no target is set.
  capturedFrame_.set_render_time_ms(clock_->NowMs());
  if (!dimensioned) return;
  // A buffer that was just allocated holds no picture yet: it starts black, so that neither
  // the observer nor the encoder reads uninitialised memory. A reused one keeps its picture.
  const uint8_t kBlack[kNumOfPlanes] = {0, 128, 128};
  // Checked plane by plane, as one may be reallocated while another is reused. Chroma 128 is
  // neutral, so with luma 0 the plane set shows black.
  for (int p = 0; p < kNumOfPlanes; ++p) {
    const PlaneType plane = static_cast<PlaneType>(p);
    if (capturedFrame_.buffer(plane) != before[p] || capturedFrame_.allocated_size(plane) != sizes[p]) {
      memset(capturedFrame_.buffer(plane), kBlack[p],
             static_cast<size_t>(capturedFrame_.allocated_size(plane)));
    }
  }
}

// Fetches or picks up the current picture and puts it into deliverFrame_; false means there is
// nothing to deliver. The caller must hold deliverLock_, which guards deliverFrame_ and the
// capture rectangle.
bool ViECapturer::TakeCapturedFrame() {
  CriticalSectionScoped capture(captureLock_.get());
  if (external_) {
    DimensionExternalFrame();
  } else if (screen_ && screenCapturer_ != nullptr) {
    DesktopRegion region;
    if (captureRect_[0] < captureRect_[2] && captureRect_[1] < captureRect_[3]) {
      region.SetRect(DesktopRect::MakeLTRB(captureRect_[0], captureRect_[1], captureRect_[2],
                                           captureRect_[3]));
    }
    DesktopCapturer* target = composer_ && cursorMonitor_ ? static_cast<DesktopCapturer*>(composer_.get())
                                                          : screenCapturer_;
    // The region stays empty unless a valid rectangle is set. The picture arrives through
    // OnDesktopFrame.
    target->Capture(region);
  } else if (window_ && windowCapturer_ != nullptr) {
    DesktopCapturer* target = composer_ && cursorMonitor_ ? static_cast<DesktopCapturer*>(composer_.get())
                                                          : windowCapturer_;
    target->Capture(DesktopRegion());
  }
  // No frame has come since the last pass, which reset the size, or the desktop capturer gave
  // none.
  if (capturedFrame_.IsZeroSize()) return false;
  if (capturedFrame_.width() != capturedWidth_ || capturedFrame_.height() != capturedHeight_) {
    capturedWidth_ = capturedFrame_.width();
    capturedHeight_ = capturedFrame_.height();
    ComputeCropSize();
  }
  // Uncut if no crop is needed, if it is still unknown, or if it does not fit. The last can come
  // from rounding: a captured height of 103 and a wanted one of 102.9 give a crop height of 104.
  if ((cropWidth_ == capturedWidth_ && cropHeight_ == capturedHeight_) || cropWidth_ < 0 ||
      cropHeight_ < 0 || capturedWidth_ < cropWidth_ || capturedHeight_ < cropHeight_) {
    deliverFrame_.SwapFrame(&capturedFrame_);
    // Marks the frame as taken, or the next pass would deliver an old picture again. An external
    // source gets its size back in DimensionExternalFrame and so delivers on each pass while it
    // has a valid target.
    capturedFrame_.ResetSize();
    return true;
  }
  // A window that cannot be cut (an extreme target aspect) hands nothing out this pass.
  const bool cropped = CropFrame(capturedFrame_);
  capturedFrame_.ResetSize();
  return cropped;
}

// Finds the largest window of the captured picture with the target's aspect ratio; one side stays
// full and the other is rounded to a multiple of 4. Called with captureLock_ held.
void ViECapturer::ComputeCropSize() {
  // With a size missing, the former crop size stays in force.
  if (targetWidth_ <= 0 || targetHeight_ <= 0 || capturedWidth_ <= 0 || capturedHeight_ <= 0) {
    return;
  }
  cropWidth_ = capturedWidth_;
  cropHeight_ = capturedHeight_;
  const float target = static_cast<float>(targetWidth_) / static_cast<float>(targetHeight_);
  const float captured = static_cast<float>(capturedWidth_) / static_cast<float>(capturedHeight_);
  if (target > captured) {
    // Target wider than the picture: 640x480 for a 1280x720 target is cut to 640x360.
    cropHeight_ = 4 * static_cast<int>(capturedWidth_ / target * 0.25f + 0.5f);
  } else if (target < captured) {
    // Target narrower than the picture: 640x480 for a 360x640 target wants a width of 270, which
    // rounds to 272.
    cropWidth_ = 4 * static_cast<int>(target * capturedHeight_ * 0.25f + 0.5f);
  }
}

// Copies the centred window into deliverFrame_ row by row, since source and destination have
// different strides.
bool ViECapturer::CropFrame(const I420VideoFrame& source) {
  const int W = source.width(), H = source.height();
  const int w = cropWidth_, h = cropHeight_;
  if (W == w && H == h) return true;
  // Rounded up to a multiple of 16: a width of 360 gets a stride of 368, and its half, 184, still
  // holds the 180 chroma samples of a row.
  const int strideY = (w + 15) / 16 * 16;
  if (deliverFrame_.CreateEmptyFrame(w, h, strideY, strideY / 2, strideY / 2) != 0) return false;
  // Half of what is cut goes on each side: 480 rows cut to 360 start at row 60.
  const int yRow = (H - h) / 2, yCol = (W - w) / 2;
  for (int r = 0; r < h; ++r) {
    memcpy(deliverFrame_.buffer(kYPlane) + r * deliverFrame_.stride(kYPlane),
           source.buffer(kYPlane) + (yRow + r) * source.stride(kYPlane) + yCol, w);
  }
  const int cw = (w + 1) / 2;
  // Every chroma row of the window, the last one of an odd height too (an odd height is only
  // ever the full height, so the source has that row).
  const int ch = (h + 1) / 2;
  // The same offsets in chroma samples: 480 rows cut to 360 start at chroma row 30, which matches
  // luma row 60.
  const int cRow = (H / 2 - h / 2) / 2, cCol = ((W + 1) / 2 - cw) / 2;
  for (int p = kUPlane; p <= kVPlane; ++p) {
    const PlaneType plane = static_cast<PlaneType>(p);
    for (int r = 0; r < ch; ++r) {
      memcpy(deliverFrame_.buffer(plane) + r * deliverFrame_.stride(plane),
             source.buffer(plane) + (cRow + r) * source.stride(plane) + cCol, cw);
    }
  }
  // The copy moves pixels only, so times, rotation and aux1 are carried over by hand; on the uncut
  // path the swap brings them along.
  deliverFrame_.set_timestamp(source.timestamp());
  deliverFrame_.set_render_time_ms(source.render_time_ms());
  deliverFrame_.set_local_time_ms(source.local_time_ms());
  deliverFrame_.set_rotation(source.rotation());
  deliverFrame_.set_aux1(source.aux1());
  return true;
}

// Processes the frame in place and then broadcasts it, so brightness is judged after deflickering
// and denoising, and the callbacks see the result of every step. Called with deliverLock_ held.
void ViECapturer::DeliverI420Frame(I420VideoFrame* frame) {
  // The statistics object doubles as the on switch for deflickering. If the statistics cannot be
  // computed, the frame goes on without this step.
  if (deflickerStats_ && imageProcModule_) {
    if (VideoProcessingModule::GetFrameStats(deflickerStats_.get(), *frame) == 0) {
      imageProcModule_->Deflickering(frame, deflickerStats_.get());
    } else {
      Trace::Add(kTraceStream, kTraceVideo, TraceId(), "%s: could not get frame stats for captured frame",
                 "DeliverI420Frame");
    }
  }
  if (denoise_ && imageProcModule_) imageProcModule_->Denoising(frame);
  if (brightnessStats_ && imageProcModule_ &&
      VideoProcessingModule::GetFrameStats(brightnessStats_.get(), *frame) == 0) {
    const int32_t result = imageProcModule_->BrightnessDetection(*frame, *brightnessStats_);
    // A result other than these three leaves the last level in place. The capture thread reports a
    // change after the delivery.
    if (result == VideoProcessingModule::kNoWarning) currentBrightness_ = kBrightnessNormal;
    else if (result == VideoProcessingModule::kDarkWarning) currentBrightness_ = kBrightnessDark;
    else if (result == VideoProcessingModule::kBrightWarning) currentBrightness_ = kBrightnessBright;
  }
  const int64_t hookStart = clock_->NowMs();
  if (tavro::media::runVideoPreProcessor(
          frame->buffer(kYPlane), frame->buffer(kUPlane), frame->buffer(kVPlane),
          frame->stride(kYPlane), frame->stride(kUPlane), frame->stride(kVPlane), frame->width(),
          frame->height())) {
    // Time is recorded only when the hook returns true.
    tavro::media::VideoStatistics::addPreprocessTime(static_cast<int>(clock_->NowMs() - hookStart));
  }
  DeliverFrame(frame, kViEBroadcast, 0, nullptr);
}

// Creates the shared processing module for its first user. The count rises only on success, so a
// failed enable needs no matching decrement. Callers hold deliverLock_, which keeps a pass from
// using the module meanwhile.
int32_t ViECapturer::IncImageProcRefCount() {
  if (imageProcModule_ == nullptr) {
    imageProcModule_ = VideoProcessingModule::Create(TraceId());
    if (imageProcModule_ == nullptr) {
      Trace::Add(kTraceError, kTraceVideo, TraceId(), "%s: could not create video processing module",
                 "IncImageProcRefCount");
      return -1;
    }
  }
  ++imageProcUsers_;
  return 0;
}

// The last user destroys the module: with denoising and deflickering both on, switching one off
// leaves the count at 1 and the module alive.
int32_t ViECapturer::DecImageProcRefCount() {
  if (--imageProcUsers_ <= 0) {
    imageProcUsers_ = 0;
    VideoProcessingModule::Destroy(imageProcModule_);
    imageProcModule_ = nullptr;
  }
  return 0;
}

// Sets a filter when there is none, or clears the present one with null. Replacing a filter takes
// two calls, null first.
int32_t ViECapturer::RegisterEffectFilter(void* filter) {
  CriticalSectionScoped deliver(deliverLock_.get());
  if (filter != nullptr && effectFilter_ != nullptr) {
    Trace::Add(kTraceError, kTraceVideo, TraceId(), "%s: effect filter already added for capture device %d",
               "RegisterEffectFilter", id_);
    return -1;
  }
  if (filter == nullptr && effectFilter_ == nullptr) {
    Trace::Add(kTraceError, kTraceVideo, TraceId(), "%s: no effect filter added for capture device %d",
               "RegisterEffectFilter", id_);
    return -1;
  }
  effectFilter_ = filter;
  return 0;
}

// Repeating the current setting succeeds and does not touch the user count, whereas
// EnableDeflickering and EnableBrightnessAlarm return -1 for it.
int32_t ViECapturer::EnableDenoise(bool enable) {
  CriticalSectionScoped deliver(deliverLock_.get());
  if (enable && !denoise_) {
    if (IncImageProcRefCount() != 0) return -1;
    // Set after the module exists, so a failed creation leaves denoising off.
    denoise_ = true;
  } else if (!enable && denoise_) {
    denoise_ = false;
    DecImageProcRefCount();
  }
  return 0;
}

int32_t ViECapturer::EnableDeflickering(bool enable) {
  CriticalSectionScoped deliver(deliverLock_.get());
  if (enable) {
    if (deflickerStats_) {
      Trace::Add(kTraceError, kTraceVideo, TraceId(), "%s: deflickering already enabled", "EnableDeflickering");
      return -1;
    }
    if (IncImageProcRefCount() != 0) return -1;
    // Allocated after the module is secured, because a non-null pointer means that deflickering is
    // on and holds one count.
    deflickerStats_.reset(new VideoProcessingModule::FrameStats());
    return 0;
  }
  if (!deflickerStats_) {
    Trace::Add(kTraceError, kTraceVideo, TraceId(), "%s: deflickering not enabled", "EnableDeflickering");
    return -1;
  }
  DecImageProcRefCount();
  deflickerStats_.reset();
  return 0;
}

int32_t ViECapturer::EnableBrightnessAlarm(bool enable) {
  CriticalSectionScoped deliver(deliverLock_.get());
  if (enable) {
    if (brightnessStats_) {
      Trace::Add(kTraceError, kTraceVideo, TraceId(), "%s: BrightnessAlarm already enabled",
                 "EnableBrightnessAlarm");
      return -1;
    }
    if (IncImageProcRefCount() != 0) return -1;
    // Separate from the deflickering statistics, as both features may run on the same frame and
    // this one measures the processed picture.
    brightnessStats_.reset(new VideoProcessingModule::FrameStats());
    return 0;
  }
  if (!brightnessStats_) {
    Trace::Add(kTraceError, kTraceVideo, TraceId(), "%s: BrightnessAlarm not enabled", "EnableBrightnessAlarm");
    return -1;
  }
  DecImageProcRefCount();
  brightnessStats_.reset();
  return 0;
}

// The module calls its feedback callback under its own lock, and the callback takes the
// observer lock: the module is never called with the observer lock held.
int32_t ViECapturer::RegisterObserver(CaptureObserver* observer) {
  {
    CriticalSectionScoped lock(observerLock_.get());
    if (observer_) {
      Trace::Add(kTraceError, kTraceVideo, TraceId(), "%s Observer already registered", "RegisterObserver");
      return -1;
    }
    // Set before the module gets its callback, so that the first report already finds the
    // observer.
    observer_ = observer;
  }
  if (captureModule_->SetFeedbackCallback(this) != 0) {
    CriticalSectionScoped lock(observerLock_.get());
    // Undone so that a later attempt is not refused as a second registration.
    observer_ = nullptr;
    return -1;
  }
  captureModule_->EnableFrameRateReport(true);
  captureModule_->EnableNoPictureReport(true);
  return 0;
}

// Switches the reports off and detaches from the module before it drops the pointer. Without an
// observer it does nothing and returns 0.
int32_t ViECapturer::DeregisterObserver() {
  {
    CriticalSectionScoped lock(observerLock_.get());
    if (observer_ == nullptr) return 0;
  }
  captureModule_->EnableFrameRateReport(false);
  captureModule_->EnableNoPictureReport(false);
  // Once this returns the module calls the capturer no more.
  captureModule_->ClearFeedbackCallback();
  // Taken again only now, after the module calls; it also waits for a brightness report that the
  // capture thread may be making.
  CriticalSectionScoped lock(observerLock_.get());
  observer_ = nullptr;
  return 0;
}

bool ViECapturer::IsObserverRegistered() {
  CriticalSectionScoped lock(observerLock_.get());
  return observer_ != nullptr;
}

void ViECapturer::SetOveruseObserver(CpuOveruseObserver* observer) {
  overuseDetector_->SetObserver(observer);
}

}  // namespace TavroRTC
