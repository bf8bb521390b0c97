/*
 * Turns frames pushed in by a producer into I420 and passes them to the data callback, while a
 * periodic Process pass reports on the flow. IncomingFrame may drop, convert or tag a frame and
 * IncomingPlanarFrame copies planes; both fill the one working frame_ and end in
 * DeliverCapturedFrame, which records the arrival and stamps the render time. Process reads that
 * arrival history to raise or clear the no-picture alarm and to report the rate. Callbacks run
 * with callbackLock_ held, so a slow one holds up the producer, Process and the setters that need
 * that lock.
 */
#include "modules/video_capture/video_capture_impl.h"

#include <libyuv/planar_functions.h>

#include <algorithm>
#include <cstdlib>

#include "chat_engine/video_statistics.h"
#include "common_video/libyuv/include/tavrortc_libyuv.h"
#include "system_wrappers/interface/clock.h"
#include "system_wrappers/interface/critical_section_wrapper.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {

namespace {

const int kSizeLogEvery = 100;
const int64_t kFrameRateReportMs = 1000;
const int64_t kSlowIncomingMs = 10;
const int kMinimumTargetFps = 15;

int32_t ValidRotation(int32_t degrees) {
  return degrees == 0 || degrees == 90 || degrees == 180 || degrees == 270 ? degrees : 0;
}

}  // namespace

VideoCaptureImpl::VideoCaptureImpl(int32_t id, const char* name, Clock* clock)
    : id_(id),
      name_(name != nullptr ? name : ""),
      clock_(clock != nullptr ? clock : Clock::GetSystemClock()),
      apiLock_(CriticalSectionWrapper::Create()),
      callbackLock_(CriticalSectionWrapper::Create()) {
  requested_.width = 640;
  requested_.height = 480;
  requested_.maxFPS = 30;
  requested_.rawType = kVideoI420;
  requested_.codecType = kCaptureCodecRaw;
  const int64_t now = clock_->NowMs();
  lastProcessTimeMs_ = now;
  lastFrameRateReportMs_ = now;
  lastCaptureTimeMs_ = now;
  // Distance from the module's clock to NTP time, sampled once here; DeliverCapturedFrame
  // subtracts it to bring NTP capture times onto the module's clock.
  ntpOffsetMs_ = clock_->NowNtpMs() - now;
  decimator_.EnableTemporalDecimation(false);
}

VideoCaptureImpl::~VideoCaptureImpl() {
  // Both guards are released when this body ends, before the lock members themselves are
  // destroyed.
  CriticalSectionScoped api(apiLock_.get());
  CriticalSectionScoped cb(callbackLock_.get());
  dataCallback_ = nullptr;
  feedbackCallback_ = nullptr;
}

int32_t VideoCaptureImpl::ChangeId(const int32_t id) {
  CriticalSectionScoped api(apiLock_.get());
  CriticalSectionScoped cb(callbackLock_.get());
  id_ = id;
  return 0;
}

int32_t VideoCaptureImpl::TimeUntilNextProcess() {
  CriticalSectionScoped cb(callbackLock_.get());
  // Zero or negative once a pass is due: 450 ms after the last one this gives -150.
  return static_cast<int32_t>(kProcessIntervalMs - (clock_->NowMs() - lastProcessTimeMs_));
}

int32_t VideoCaptureImpl::Process() {
  CriticalSectionScoped cb(callbackLock_.get());
  const int64_t now = clock_->NowMs();
  lastProcessTimeMs_ = now;
  if (noPictureReport_ && feedbackCallback_ != nullptr) {
    // No new arrival since the previous pass raises the alarm. Both values start at 0, so with the
    // report on it is also raised before any first frame. alarm_ makes each change reported once,
    // not on every pass.
    if (arrivals_[0] == lastSeenArrivalMs_ && alarm_ == kNoPictureCleared) {
      alarm_ = kNoPictureRaised;
      feedbackCallback_->OnNoPictureAlarm(id_, kNoPictureRaised);
    } else if (arrivals_[0] != lastSeenArrivalMs_ && alarm_ != kNoPictureCleared) {
      alarm_ = kNoPictureCleared;
      feedbackCallback_->OnNoPictureAlarm(id_, kNoPictureCleared);
    }
  }
  // Strictly more than a second: passes at 300, 600, 900 and 1200 ms report at 1200. The timer
  // restarts even when nobody is told.
  if (now - lastFrameRateReportMs_ > kFrameRateReportMs) {
    if (frameRateReport_ && feedbackCallback_ != nullptr) {
      feedbackCallback_->OnCaptureFrameRate(id_, static_cast<uint32_t>(MeasuredFrameRate(now)));
    }
    lastFrameRateReportMs_ = now;
  }
  // Updated after the alarm test, which needs the value from the previous pass.
  lastSeenArrivalMs_ = arrivals_[0];
  return 0;
}

// The count starts at 0, so whoever creates a module must AddRef it before a Release can bring it
// back to 0 and delete it.
int32_t VideoCaptureImpl::AddRef() { return ++refCount_; }

int32_t VideoCaptureImpl::Release() {
  // Kept in a local because refCount_ is gone after the delete.
  const int32_t count = --refCount_;
  if (count == 0) delete this;
  return count;
}

int32_t VideoCaptureImpl::SetDataCallback(CaptureDataCallback* callback) {
  CriticalSectionScoped api(apiLock_.get());
  CriticalSectionScoped cb(callbackLock_.get());
  // Deliveries hold callbackLock_ too, so once this returns no other thread is still inside the
  // old callback.
  dataCallback_ = callback;
  return 0;
}

int32_t VideoCaptureImpl::ClearDataCallback() { return SetDataCallback(nullptr); }

int32_t VideoCaptureImpl::SetFeedbackCallback(CaptureFeedbackCallback* callback) {
  CriticalSectionScoped api(apiLock_.get());
  CriticalSectionScoped cb(callbackLock_.get());
  feedbackCallback_ = callback;
  return 0;
}

int32_t VideoCaptureImpl::ClearFeedbackCallback() { return SetFeedbackCallback(nullptr); }

int32_t VideoCaptureImpl::StartCapture(const VideoCaptureCapability& capability) {
  CriticalSectionScoped api(apiLock_.get());
  CriticalSectionScoped cb(callbackLock_.get());
  requested_.width = capability.width;
  requested_.height = capability.height;
  requested_.maxFPS = capability.maxFPS;
  requested_.expectedCaptureDelay = capability.expectedCaptureDelay;
  requested_.rawType = capability.rawType;
  requested_.codecType = capability.codecType;
  requested_.interlaced = capability.interlaced;
  requested_.strideY = capability.strideY;
  requested_.strideSecond = capability.strideSecond;
  requested_.sourceHeight = capability.sourceHeight;
  // IsCapturing answers from this flag; the incoming-frame methods do not consult it.
  started_ = true;
  return 0;
}

int32_t VideoCaptureImpl::StopCapture() {
  started_ = false;
  return 0;
}

int32_t VideoCaptureImpl::SetCaptureDelay(int32_t delayMs) {
  CriticalSectionScoped api(apiLock_.get());
  // Only stored here: the next delivered frame copies it to captureDelay_, and until then
  // ReportedCaptureDelay gives the old value.
  setCaptureDelay_ = delayMs;
  return 0;
}

int32_t VideoCaptureImpl::ReportedCaptureDelay() {
  CriticalSectionScoped api(apiLock_.get());
  CriticalSectionScoped cb(callbackLock_.get());
  return captureDelay_;
}

int32_t VideoCaptureImpl::SetFrameRotation(int32_t degrees) {
  CriticalSectionScoped api(apiLock_.get());
  CriticalSectionScoped cb(callbackLock_.get());
  // Other angles, such as -90 or 450, leave the previous rotation in place and still return 0.
  if (degrees == 0 || degrees == 90 || degrees == 180 || degrees == 270) rotation_ = degrees;
  return 0;
}

int32_t VideoCaptureImpl::EnableFrameRateReport(bool enable) {
  CriticalSectionScoped api(apiLock_.get());
  CriticalSectionScoped cb(callbackLock_.get());
  frameRateReport_ = enable;
  // Restarting the timer makes the first report cover time after enabling.
  if (enable) lastFrameRateReportMs_ = clock_->NowMs();
  return 0;
}

int32_t VideoCaptureImpl::EnableNoPictureReport(bool enable) {
  CriticalSectionScoped api(apiLock_.get());
  CriticalSectionScoped cb(callbackLock_.get());
  noPictureReport_ = enable;
  return 0;
}

int32_t VideoCaptureImpl::EnableFrameDropping(bool enable) {
  CriticalSectionScoped api(apiLock_.get());
  CriticalSectionScoped cb(callbackLock_.get());
  decimator_.EnableTemporalDecimation(enable);
  return 0;
}

int32_t VideoCaptureImpl::IncomingFrame(const uint8_t* buffer, int32_t length,
                                        const VideoCaptureCapability& frameInfo,
                                        int64_t captureTime) {
  if (++frameLogCounter_ >= kSizeLogEvery) {
    frameLogCounter_ = 0;
    Trace::Add(kTraceInfo, kTraceVideoCapture, id_, "%s :width %d, height %d,ystride:%d",
               "printFrameLog", frameInfo.width, frameInfo.height, frameInfo.strideY);
  }
  Trace::Add(kTraceStream, kTraceVideoCapture, id_, "IncomingFrame width %d, height %d",
             frameInfo.width, frameInfo.height);
  tavro::media::VideoStatistics::countItem(tavro::media::VideoStatistics::kCamOutFrames);
  // Taken before the lock, so the slow-frame trace at the end also counts the wait for
  // callbackLock_, besides conversion and the data callback.
  const int64_t start = clock_->NowMs();

  CriticalSectionScoped cb(callbackLock_.get());
  // Width goes in the high 16 bits and height in the low 16: 1280x720 gives 0x050002D0. The mask
  // keeps the sign bits of a negative height out of the width.
  tavro::media::VideoStatistics::setItem(tavro::media::VideoStatistics::kCameraSize,
                                         (frameInfo.width << 16) | (frameInfo.height & 0xFFFF));
  // Set again for each frame, so a new maxFPS from StartCapture takes effect at the next one.
  // Requests below 15 are raised to 15, which also keeps a negative value from wrapping in the
  // cast.
  decimator_.SetTargetFrameRate(
      static_cast<uint32_t>(std::max<int32_t>(requested_.maxFPS, kMinimumTargetFps)));
  decimator_.UpdateIncomingFrameRate();
  // A dropped frame counts as success but never reaches RecordArrival, so the measured rate and
  // the no-picture alarm see only frames that were kept.
  if (decimator_.DropFrame()) return 0;

  const int width = frameInfo.width;
  // Height may be negative; the frame is sized by its magnitude, while the sign still reaches
  // ConvertToI420 through srcHeight when sourceHeight is 0.
  const int height = std::abs(frameInfo.height);
  if (width > kMaxCapturePictureSide || height > kMaxCapturePictureSide ||
      frameInfo.strideY > kMaxCapturePictureSide ||
      std::abs(frameInfo.sourceHeight) > kMaxCapturePictureSide) {
    Trace::Add(kTraceError, kTraceVideoCapture, id_, "Failed to allocate I420 frame.");
    return -1;
  }
  if (frameInfo.codecType == kCaptureCodecRaw) {
    // The producer names the format: one outside the table is refused, not looked up.
    if (frameInfo.rawType < kVideoI420 || frameInfo.rawType > kVideoBGRA) {
      Trace::Add(kTraceError, kTraceVideoCapture, id_,
                 "Failed to convert capture frame from type %d to I420", frameInfo.rawType);
      return -1;
    }
    const VideoType type =
        RawVideoTypeToCommonVideoVideoType(static_cast<RawVideoType>(frameInfo.rawType));
    if (frameInfo.rawType != kVideoMJPEG) {
      // Uncompressed formats have a size fixed by their dimensions: 640x480 I420 needs 460800
      // bytes, and a shorter sample is refused before frame_ is touched.
      const int needed = CalcBufferSize(type, width, height);
      if (buffer == nullptr || length < needed) return -1;
    } else if (buffer == nullptr || length <= 0) {
      // An MJPEG sample has no size known ahead; a negative length would reach the decoder as
      // a sample of SIZE_MAX bytes, which it scans past the picture.
      return -1;
    }
    // The rotation travels only as a tag on the frame; the conversion below runs with kRotateNone
    // and leaves the pixels unturned.
    frame_.set_rotation(ValidRotation(rotation_));
    // Rounded up so that an odd width keeps its last chroma column: 641 gives 321.
    const int halfWidth = (width + 1) / 2;
    if (frame_.CreateEmptyFrame(width, height, width, halfWidth, halfWidth) != 0) {
      Trace::Add(kTraceError, kTraceVideoCapture, id_, "Failed to allocate I420 frame.");
      return -1;
    }
    // A stride, when given, stands in for the source width so that row padding is stepped over; 0
    // means rows are packed at width.
    const int srcWidth = frameInfo.strideY != 0 ? frameInfo.strideY : width;
    const int srcHeight = frameInfo.sourceHeight != 0 ? frameInfo.sourceHeight : frameInfo.height;
    const int converted = ConvertToI420(type, buffer, 0, 0, srcWidth, srcHeight,
                                        static_cast<size_t>(length), kRotateNone, &frame_);
    // frame_ is reused, so a texture id left by an earlier texture frame must be cleared.
    frame_.set_aux1(0);
    if (converted != 0) {
      Trace::Add(kTraceError, kTraceVideoCapture, id_,
                 "Failed to convert capture frame from type %d to I420", frameInfo.rawType);
      return -1;
    }
    // The result is ignored: a frame skipped for a repeated time is not an error to the producer.
    DeliverCapturedFrame(frame_, captureTime);
  } else if (frameInfo.codecType == kCaptureCodecTexture) {
    // A texture frame carries its id in length and never a buffer.
    if (buffer != nullptr) return -1;
    // The planes are sized but no pixels are written to them; the texture id in aux1 is the
    // content.
    const int halfWidth = (width + 1) / 2;
    if (frame_.CreateEmptyFrame(width, height, width, halfWidth, halfWidth) != 0) {
      Trace::Add(kTraceError, kTraceVideoCapture, id_, "Failed to allocate I420 frame.");
      return -1;
    }
    frame_.set_aux1(length);
    DeliverCapturedFrame(frame_, captureTime);
    Trace::Add(kTraceError, kTraceVideoCapture, id_, "%s, DeliverCapturedFrame textureid=%d",
               "IncomingFrame", length);
  } else {
    return -1;
  }
  const int64_t took = clock_->NowMs() - start;
  if (took > kSlowIncomingMs) {
    Trace::Add(kTraceDebug, kTraceVideoCapture, id_,
               "Too long processing time of Incoming frame: %ums", static_cast<unsigned>(took));
  }
  return 0;
}

// Takes ready I420 planes and bypasses the decimator, so EnableFrameDropping has no effect on
// frames that come this way.
int32_t VideoCaptureImpl::IncomingPlanarFrame(const ExternalI420Frame& frame, int64_t captureTime) {
  CriticalSectionScoped cb(callbackLock_.get());
  const int width = frame.width;
  const int height = frame.height;
  const int halfWidth = (width + 1) / 2;
  const int halfHeight = (height + 1) / 2;
  // The producer's pitches are read as given: every plane must be there and hold its rows.
  const bool valid = frame.y != nullptr && frame.u != nullptr && frame.v != nullptr && width > 0 &&
                     height > 0 && width <= kMaxCapturePictureSide &&
                     height <= kMaxCapturePictureSide && frame.yPitch >= width &&
                     frame.uPitch >= halfWidth && frame.vPitch >= halfWidth &&
                     frame.yPitch <= kMaxCapturePitch && frame.uPitch <= kMaxCapturePitch &&
                     frame.vPitch <= kMaxCapturePitch;
  // Copied row by row: the frame may round a pitch up to its own alignment, and the source
  // rows keep theirs.
  if (!valid ||
      frame_.CreateEmptyFrame(width, height, frame.yPitch, frame.uPitch, frame.vPitch) != 0) {
    Trace::Add(kTraceError, kTraceVideoCapture, id_, "Failed to create I420VideoFrame");
    return -1;
  }
  // Each side steps by its own pitch and only width bytes are copied: with a source pitch of 704
  // and width 640, the last 64 bytes of a row are skipped.
  libyuv::CopyPlane(frame.y, frame.yPitch, frame_.buffer(kYPlane), frame_.stride(kYPlane), width,
                    height);
  libyuv::CopyPlane(frame.u, frame.uPitch, frame_.buffer(kUPlane), frame_.stride(kUPlane),
                    halfWidth, halfHeight);
  libyuv::CopyPlane(frame.v, frame.vPitch, frame_.buffer(kVPlane), frame_.stride(kVPlane),
                    halfWidth, halfHeight);
  DeliverCapturedFrame(frame_, captureTime);
  return 0;
}

void VideoCaptureImpl::RecordArrival(int64_t nowMs) {
  // Shifts from the oldest end so that no entry is overwritten before it has moved; the newest
  // ends up in slot 0.
  for (int i = kFrameRateHistorySize - 1; i > 0; --i) arrivals_[i] = arrivals_[i - 1];
  arrivals_[0] = nowMs;
}

// Callers hold callbackLock_, which guards the history, the delay and the frame used here.
int32_t VideoCaptureImpl::DeliverCapturedFrame(I420VideoFrame& frame, int64_t captureTime) {
  const int64_t now = clock_->NowMs();
  // Recorded before the repeated-time check, so a skipped frame still counts as a sign of life for
  // the alarm and the rate.
  RecordArrival(now);
  bool delayDue = false;
  const int32_t wanted = setCaptureDelay_.load();
  if (wanted != captureDelay_) {
    captureDelay_ = wanted;
    delayDue = true;
  }
  // A nonzero captureTime is NTP milliseconds: with an offset of 1000000, 1005040 becomes 5040.
  // Zero means unstamped and uses the current time.
  const int64_t renderTime = captureTime != 0 ? captureTime - ntpOffsetMs_ : now;
  if (renderTime == lastCaptureTimeMs_) return -1;
  lastCaptureTimeMs_ = renderTime;
  frame.set_render_time_ms(renderTime);
  if (dataCallback_ != nullptr) {
    // Told before the frame, so the receiver knows the new delay when the frame arrives.
    if (delayDue) dataCallback_->OnCaptureDelayChanged(id_, captureDelay_);
    dataCallback_->OnIncomingCapturedFrame(id_, frame);
  }
  return 0;
}

// Counts the arrivals after slot 0 that are at most 2000 ms old and divides by the time since the
// oldest of them. At 1000 with arrivals 1000, 960, 920 and 880, passed is 3 and the span 120,
// giving 25. An empty history gives 0. It takes no lock itself; Process calls it under
// callbackLock_.
int32_t VideoCaptureImpl::MeasuredFrameRate(int64_t nowMs) {
  int passed = 0;
  int i = 1;
  for (; i < kFrameRateHistorySize - 1; ++i) {
    // Unused slots hold 0 and end the scan, as does the first arrival that is too old, since later
    // slots are older still.
    if (arrivals_[i] <= 0 || nowMs - arrivals_[i] > 2000) break;
    ++passed;
  }
  if (passed > 0) {
    const int64_t span = nowMs - arrivals_[passed];
    // A span under 1 ms would divide by zero or less, so the plain count is returned instead.
    if (span >= 1) return static_cast<int32_t>(passed * 1000.0 / span + 0.5);
  }
  return passed;
}

}  // namespace TavroRTC
