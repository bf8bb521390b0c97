// The video engine's local capture sources: choosing a source, starting and stopping it.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "IChatEngine.h"
#include "IMediaFrameObserver.h"
#include "ICMFile.h"
#include "chat_engine/media_engine_context.h"
#include "chat_engine/media_engine_parameter_collection.h"
#include "chat_engine/participant_manager.h"
#include "chat_engine/video_engine_impl.h"
#include "chat_engine/video_engine_local.h"
#include "chat_engine/video_engine_state.h"
#include "chat_engine/video_exports.h"
#include "chat_engine/video_input_manager.h"
#include "chat_engine/video_statistics.h"
#include "modules/rtp_rtcp/interface/rtp_rtcp.h"
#include "modules/rtp_rtcp/source/rtp_rtcp_impl.h"
#include "modules/rtp_rtcp/source/rtp_sender_video.h"
#include "common_video/interface/i420_video_frame.h"
#include "modules/vbfec/interface/bc_manager.h"
#include "modules/video_coding/codecs/interface/video_codec_interface.h"
#include "modules/video_coding/main/interface/video_coding.h"
#include "modules/video_processing/main/interface/video_processing.h"
#include "system_wrappers/interface/trace.h"

namespace tavro {
namespace media {

using TavroRTC::kTraceApiCall;
using TavroRTC::kTraceError;
using TavroRTC::kTraceInfo;
using TavroRTC::kTraceVideo;
using TavroRTC::kTraceWarning;
using TavroRTC::Trace;
using namespace local_side;

namespace {

// The send RTP module's resend store while a camera runs (it stays off).
const uint16_t kStoredPackets = 600;
// Room for the stored H.264 parameter sets (the store holds at most 256 bytes).
const int kH264ParameterSetBytes = 256;
// The observer's device kind of a video capture device.
const int kVideoDeviceKind = 3;

}  // namespace

// Four reserved names map to pseudo indices from 1024 up, which the start and stop code compares
// against. Any other name is looked up in the device list and gives its real index, or -1 when no
// device carries it. captureIdFromIndex is the way back.
int VideoEngineImpl::getCaptureDeviceType(const std::string& name) {
  if (name == kCapExternal) return 1024;
  if (name == kCapExternalPush) return 1025;
  if (name == kCapScreen) return 2048;
  if (name == kCapWindow) return 2049;
  if (name == kCapInvalid) return -1;
  return deviceIndexOf(name);
}

int VideoEngineImpl::deviceIndexOf(const std::string& uniqueIdWanted) {
  // Without an input manager the count is 0, so the loop is skipped and the answer is -1, the same
  // as for a name that is not found.
  const int count = inputManager_ ? inputManager_->NumberOfDevices() : 0;
  for (int i = 0; i < count; ++i) {
    char deviceName[512] = {};
    char uniqueId[512] = {};
    if (inputManager_->GetDeviceName(static_cast<uint32_t>(i), deviceName, sizeof(deviceName), uniqueId,
                                     sizeof(uniqueId)) != 0)
      continue;
    // The id is cut off by hand before the comparison, because a device list may fill the buffer
    // to the last byte without a terminator.
    uniqueId[sizeof(uniqueId) - 1] = '\0';
    if (uniqueIdWanted == uniqueId) return i;
  }
  return -1;
}

// Inverse of getCaptureDeviceType: 2048 gives kCapScreen, and a small index gives the unique id of
// that device. A negative index or a failed lookup gives kCapInvalid, which getCaptureDeviceType
// turns back into -1.
std::string VideoEngineImpl::captureIdFromIndex(int index) {
  if (index < 0) return kCapInvalid;
  if (index == 1024) return kCapExternal;
  if (index == 1025) return kCapExternalPush;
  if (index == 2048) return kCapScreen;
  if (index == 2049) return kCapWindow;
  char deviceName[512] = {};
  char uniqueId[512] = {};
  if (!inputManager_ ||
      inputManager_->GetDeviceName(static_cast<uint32_t>(index), deviceName, sizeof(deviceName), uniqueId,
                                   sizeof(uniqueId)) != 0) {
    Trace::Add(kTraceError, kTraceVideo, engineId_, "%s: failed to get device id for device %d",
               "captureIdFromIndex", index);
    return kCapInvalid;
  }
  uniqueId[sizeof(uniqueId) - 1] = '\0';
  return uniqueId;
}

bool VideoEngineImpl::isCameraSource() {
  const int kind = getCaptureDeviceType(captureDeviceName_);
  // Kind -1, a name that is not in the device list, also counts as a camera. That agrees with
  // startCapture, which opens a device index for such a name.
  return kind != 1024 && kind != 1025 && kind != 2048 && kind != 2049;
}

bool VideoEngineImpl::shouldSwapPortrait(int width, int height) {
  // The height > width test is also what ends the recursion in setCodec and setCodecResolution:
  // 360x640 is swapped to 640x360, and the second call then gets false here. Before
  // captureStarted_ is set the answer is false, so a portrait size set earlier is swapped only by
  // CheckEncoderResolution.
  return swapPortraitCodec_ && height > width && captureStarted_ && isCameraSource();
}

void VideoEngineImpl::setCapturerTargetSize(int width, int height) {
  if (captureId_ <= 0 || !captureTargetFollowsCodec_ || !inputManager_) return;
  // setCodec reaches this point from startCapturer as well, which already holds a read scope on
  // the same manager, so the two scopes nest on one thread.
  TavroRTC::InputManagerReadScope scope(*inputManager_);
  TavroRTC::ViECapturer* capturer = scope.Capture(captureId_);
  if (!capturer) return;
  // With prerotation the longer side always goes first, whichever way the codec stands: a codec of
  // 360x640 asks the capturer for 640x360.
  if (prerotationActive_)
    capturer->SetTargetSize(std::max(width, height), std::min(width, height));
  else
    capturer->SetTargetSize(width, height);
}

// Picks the source, creates its device, starts the capturer and lets finishStartCapture publish
// the result. Returns -1 or -1501 on failure. A 0 does not prove that pictures flow: it is also
// the answer when local capture is disabled, in receive-only mode and when a capture already runs.
// Check captureStarted_ for that.
int VideoEngineImpl::startCapture(const CaptureCapability* capability) {
  MediaEngineParameterCollection* p = parameters();
  const int kind = getCaptureDeviceType(captureDeviceName_);
  if (!localCaptureEnabled_) {
    Trace::Add(kTraceError, kTraceVideo, engineId_, "Enable local video capture first!");
    return 0;
  }
  // A name that matches no device falls back to device index 1. finishStartCapture later replaces
  // the stored name with the id of the device really used.
  int device = kind == -1 ? 1 : kind;
  if (ExternalVideoSourceAdapter::instance().hasSource()) {
    Trace::Add(kTraceInfo, kTraceVideo, engineId_, "Use external video source");
    // An adapter source takes precedence over the configured name: whatever kind that name has,
    // the device becomes 1025 and the external branch below is taken.
    if (kind != 1025) {
      Trace::Add(kTraceError, kTraceVideo, engineId_, "Assert external camera failed! Force using 1025");
      device = 1025;
    }
  }
  ParticipantManager& table = ParticipantManager::Instance();
  Participant* local = table.Acquire(0);
  if (local == nullptr) {
    table.CreateParticipant(0);
    // The trace names the flag of the record made just now.
    local = table.Acquire(0);
  }
  // The flag is read only for the trace below and does not decide whether capture starts. Each
  // successful Acquire is paired with a Release once the flag is copied.
  bool localEnabled = false;
  if (local != nullptr) {
    localEnabled = local->enabled != 0;
    table.Release(0);
  }
  Trace::Add(kTraceInfo, kTraceVideo, engineId_, "%s: device? %d init? %d local enabled? %d capturing? %d rendering? %d",
             "startCapture", device, initialized_.load() ? 1 : 0, localEnabled ? 1 : 0,
             captureStarted_.load() ? 1 : 0, localRendering_ ? 1 : 0);
  if (!initialized_) {
    Trace::Add(kTraceError, kTraceVideo, engineId_, kSendNotInit, "startCapture");
    return -1;
  }
  if (sendReadBool(p, p->audienceMode, false)) {
    Trace::Add(kTraceInfo, kTraceVideo, engineId_, "%s: Receive Only Mode, capture turned off.", "startCapture");
    status(0x2000003);
    return 0;
  }
  // A second start is reported to the observer and leaves the running source alone. To change the
  // source, stop the capture first.
  if (captureStarted_) {
    status(0x2000004);
    return 0;
  }
  // The source.
  int id = -1;
  const bool externalTexture = sendReadBool(p, p->video_enable_external_texture_input, false);
  // The external texture setting wins over the chosen device, even a camera. The device number is
  // then rewritten to 1025, so that startCapturer and finishStartCapture treat the source as
  // external too.
  if (externalTexture || device == 1025) {
    if (externalTexture)
      Trace::Add(kTraceInfo, kTraceVideo, engineId_, "%s: Using External device for capture", "startCapture");
    if (inputManager_->CreateExternalCaptureDevice(id, true) != 0) {
      status(0x2000005);
      Trace::Add(kTraceError, kTraceVideo, engineId_, "%s: CreateScreenCaptureDevice (%d) failed", "startCapture", 1025);
      return -1;
    }
    device = 1025;
  } else if (device == 1024) {
    if (inputManager_->CreateExternalCaptureDevice(id, false) != 0) {
      status(0x2000005);
      Trace::Add(kTraceError, kTraceVideo, engineId_, "%s: CreateCaptureDevice (%d) failed", "startCapture", 1024);
      return -1;
    }
  } else if (device == 2048) {
    if (inputManager_->CreateScreenCaptureDevice(id, screenRegion_.left, screenRegion_.top, screenRegion_.right,
                                                 screenRegion_.bottom) != 0) {
      status(0x2000005);
      Trace::Add(kTraceError, kTraceVideo, engineId_, "%s: CreateScreenCaptureDevice (%d) failed", "startCapture", 2048);
      return -1;
    }
  } else if (device == 2049) {
    if (inputManager_->CreateWindowCaptureDevice(id, static_cast<TavroRTC::WindowId>(screenWindowId_)) != 0) {
      status(0x2000005);
      Trace::Add(kTraceError, kTraceVideo, engineId_, "%s: CreateWindowCaptureDevice (%d) failed", "startCapture", 2049);
      return -1;
    }
  } else {
    // An empty device list is caught before any name is asked for and is remembered in
    // noCaptureDevices_, apart from the create call's own "no devices" answer below.
    if (inputManager_->NumberOfDevices() <= 0) {
      noCaptureDevices_ = true;
      status(0x2000006);
      Trace::Add(kTraceError, kTraceVideo, engineId_, "%s: no video capture devices found on this device", "startCapture");
      return -1;
    }
    char deviceName[512] = {};
    char uniqueId[512] = {};
    inputManager_->GetDeviceName(static_cast<uint32_t>(device), deviceName, sizeof(deviceName), uniqueId,
                                 sizeof(uniqueId));
    deviceName[sizeof(deviceName) - 1] = '\0';
    uniqueId[sizeof(uniqueId) - 1] = '\0';
    const int result = inputManager_->CreateCaptureDevice(uniqueId, static_cast<uint32_t>(strlen(uniqueId)), id);
    // The raw result is kept, good or bad, until stopCapture sets it back to -1. The camera list
    // is likewise reported before the result is judged, so failed opens are reported too.
    deviceCreateResult_ = result;
    reportCameraList(device);
    // Only this answer gives -1501. Every other failure to create the device gives -1, so a caller
    // can tell a missing camera from one that could not be opened.
    if (result == TavroRTC::kViECaptureDeviceNoDevices) {
      status(0x2000007);
      return -1501;
    }
    if (result != 0) {
      status(0x2000008);
      Trace::Add(kTraceError, kTraceVideo, engineId_, "%s: CreateCaptureDevice (%d : %s) failed", "startCapture",
                 device, deviceName);
      return -1;
    }
  }
  // The id has to be stored before startCapturer runs, since that method and setCapturerTargetSize
  // both find the capturer through captureId_.
  captureId_ = id;
  // Camera pictures go out as they are packed and are not kept for resending; screen sources
  // would be paced and kept.
  if (sendRtp_) {
    sendRtp_->SetPacingStatus(false);
    sendRtp_->SetStorePacketsStatus(false, kStoredPackets);
  }
  // With an adapter source the device has been created and has its id, but startCapturer is
  // skipped: no frame callback is registered and no capturer is started here. finishStartCapture
  // still runs.
  if (!ExternalVideoSourceAdapter::instance().hasSource() && captureId_ > 0) {
    Trace::Add(kTraceInfo, kTraceVideo, engineId_, "Enable camera ...");
    if (startCapturer(device, capability) != 0) {
      // A source that cannot run is given back, so that failed starts do not use up the ids.
      inputManager_->DestroyCaptureDevice(captureId_);
      // An id of -1 also makes setCapturerTargetSize do nothing, so a later codec change does not
      // look for the destroyed device.
      captureId_ = -1;
      return -1;
    }
  } else if (!ExternalVideoSourceAdapter::instance().hasSource()) {
    Trace::Add(kTraceInfo, kTraceVideo, engineId_, "Enable camera ...");
  }
  return finishStartCapture(device);
}

// Prepares the capturer and starts it as the last step: callback, codec, target size, rotation and
// parameter sets come first, so that the first picture meets a codec already set up for this
// source. On -1 the caller destroys the device.
int VideoEngineImpl::startCapturer(int device, const CaptureCapability* capability) {
  // The capturer pointer is used only while this scope lives. The scope ends on return, before
  // startCapture destroys the device of a failed start.
  TavroRTC::InputManagerReadScope scope(*inputManager_);
  TavroRTC::ViECapturer* capturer = scope.Capture(captureId_);
  if (!capturer) {
    status(0x2000009);
    Trace::Add(kTraceError, kTraceVideo, engineId_, "%s: Capture device %d doesn't exist", "startCapture", captureId_.load());
    return -1;
  }
  if (capturer->RegisterFrameCallback(0, &captureCallback_) != 0) {
    status(0x200000A);
    Trace::Add(kTraceError, kTraceVideo, engineId_, "%s: Capture device RegisterFrameCallback failed", "startCapture");
    return -1;
  }
  // The codec is (re)configured with the capturer found; its own target follows.
  if (device == 2048 || device == 2049) {
    // Shared screens are paced and kept for resending.
    if (sendRtp_) {
      // This must come after startCapture has turned both settings off for every source; here they
      // are turned on again for screens and windows only. stopCapture ends the pacing.
      sendRtp_->SetStorePacketsStatus(true, kStoredPackets);
      sendRtp_->SetPacingStatus(true);
    }
    Trace::Add(kTraceInfo, kTraceVideo, engineId_, "Enabling PS for screen capture, camIndex = %d", device);
    // In mode 0 the codec takes its size and bitrate from the shared source. In the other modes
    // the size and bitrate set before stay in force.
    if (screenShareMode_ == 0) {
      int width = 0, height = 0;
      capturer->GetSourceSize(&width, &height);
      // A source without a size would give a codec of 0 by 0, so the start ends here, with the
      // callback taken off again.
      if (width == 0 || height == 0) {
        capturer->DeregisterFrameCallback(&captureCallback_);
        status(0x200000B);
        Trace::Add(kTraceError, kTraceVideo, engineId_, "%s: Create Screen Sharing Window failed, width or height is 0",
                   "startCapture");
        return -1;
      }
      // The call also changes width and height, halving very large sources and cutting both sides
      // to multiples of 4. The codec size must therefore be copied after it, not before.
      codecBitrate_ = screenShareBitrate(&width, &height);
      codecWidth_ = width;
      codecHeight_ = height;
    }
    setCodec(codecIndex_, codecWidth_, codecHeight_);
    setMaxVideoBitrate(codecBitrate_);
    // In mode 0 the coding module is told the device number, 2048 or 2049. In other modes, and for
    // cameras below, it is told the application mode.
    sendCodingModule_->SetSourceType(screenShareMode_ != 0 ? videoEngineState().applicationMode.load() : device);
  } else {
    setCodec(codecIndex_, codecWidth_, codecHeight_);
    setMaxVideoBitrate(codecBitrate_);
    sendCodingModule_->SetSourceType(videoEngineState().applicationMode.load());
  }
  // setCodec returns early when the codec already has the wanted values and then leaves the
  // capturer alone. A newly created capturer therefore gets its target size here in any case.
  if (captureTargetFollowsCodec_) {
    if (prerotationActive_)
      capturer->SetTargetSize(std::max(codecWidth_.load(), codecHeight_.load()), std::min(codecWidth_.load(), codecHeight_.load()));
    else
      capturer->SetTargetSize(codecWidth_, codecHeight_);
  }
  capturer->EnableFrameDropping(true);
  // stopCapture reads this number to decide whether the camera name and codec settings saved for a
  // screen share have to be restored.
  captureKind_ = device;
  lastViewOrientation_ = -1;
  if (device == 1024 || device == 1025) {
    // An emulator hands its pushed pictures over a quarter turn short of upright.
    MediaEngineParameterCollection* p = parameters();
    if (sendReadBool(p, p->android_simulator, false)) cameraOrientation_ = 270;
  } else if (device != 2048 && device != 2049) {
    RotateCapturedFrame orientation = RotateCapturedFrame_0;
    // The camera being opened: the current name may not name one (index fallback).
    const std::string camera = captureIdFromIndex(device);
    // A camera that reports no orientation does not stop the start: the failure is traced and
    // cameraOrientation_ keeps its former value.
    if (inputManager_->GetOrientation(camera.c_str(), orientation) == 0)
      cameraOrientation_ = orientation;
    else
      Trace::Add(kTraceError, kTraceVideo, engineId_, "%s: GetOrientation %d failed", "startCapture", device);
  }
  capturer->SetFrameRotation(cameraOrientation_);
  // Parameter sets the application stored for the H.264 encoder.
  uint8_t parameterSets[kH264ParameterSetBytes];
  const int parameterSetLength = storedH264ParameterSets(parameterSets, sizeof(parameterSets));
  // A length of 0 or less means that nothing is stored, and the encoder then keeps its own
  // parameter sets.
  if (parameterSetLength > 0) {
    Trace::Add(kTraceInfo, kTraceVideo, engineId_, "Set264spspps: size=%d", parameterSetLength);
    sendCodingModule_->SetSpsPps(parameterSets, parameterSetLength);
  }
  CaptureCapability wanted;
  if (capability) {
    wanted = *capability;
  } else {
    const int area = codecWidth_ * codecHeight_;
    // The limits are one pixel above 1280x720 (921600) and 640x480 (307200), so a codec of exactly
    // that size still gets the matching capture size. 640x360 asks for 640x480, 848x480 (407040
    // pixels) for 1280x720, and anything above 921600 pixels for 1920x1080.
    if (area >= 921601) {
      wanted.width = 1920;
      wanted.height = 1080;
    } else if (area < 307201) {
      wanted.width = 640;
      wanted.height = 480;
    } else {
      wanted.width = 1280;
      wanted.height = 720;
    }
    wanted.maxFPS = codecFrameRate_;
    wanted.rawType = 99;
    Trace::Add(kTraceInfo, kTraceVideo, engineId_, "Wanted %dx%d @%d fps", wanted.width, wanted.height,
               wanted.maxFPS);
  }
  if (capturer->Start(wanted) != 0) {
    status(0x200000B);
    Trace::Add(kTraceError, kTraceVideo, engineId_, "%s: Capture device start failed", "startCapture");
    return -1;
  }
  return 0;
}

// Common end of every successful start, also when an adapter source delivers the pictures and no
// capturer was started. It records the device really used, marks the capture as running and resets
// the sending state for the new source.
int VideoEngineImpl::finishStartCapture(int device) {
  MediaEngineParameterCollection* p = parameters();
  captureKind_ = device;
  lastViewOrientation_ = -1;
  videoEngineState().targetBitrateKbps = -1;
  // The name is derived afresh from the device, because a fallback or a forced 1025 may have
  // replaced the configured one. captureIndexCache_ then spares captureIndexFromDeviceId the
  // lookup.
  captureDeviceName_ = captureIdFromIndex(device);
  captureIndexCache_ = device;
  sendWriteString(p, p->video_local_camera_id, captureDeviceName_);
  Trace::Add(kTraceInfo, kTraceVideo, engineId_, "%s: startCapture success", "startCapture");
  captureStarted_ = true;
  // Must follow both the new name and captureStarted_ = true, since shouldSwapPortrait reads both.
  // During startCapturer the flag was still false, so a portrait codec is turned only now.
  CheckEncoderResolution();
  // A new source starts the feedback afresh, with one stream until dual streams are on again.
  if (bcManager_) {
    bcManager_->Reset();
    bcManager_->SetMultiStreamMode(0);
  }
  lowStreamDisabled_ = true;
  if (TavroRTC::VideoFecFrameMode()) {
    if (largeGroup_) dualStreamEnabled_ = true;
    if (maxBitrate_ > 0) setMaxVideoBitrate(maxBitrate_);
  } else if (maxBitrate_ > 0 && packer_) {
    // maxBitrate_ is in bit/s and the pacer takes thousands: 500000 becomes 500.
    packer_->pacedSender()->UpdateBitrate(maxBitrate_ / 1000, 0, 0);
  }
  // No low-bandwidth period is running and the level is the good one, so OnBandwidthValue judges
  // the new source without the history of the last.
  lowBandwidthSinceMs_ = -1;
  bandwidthLevel_ = 1;
  EnableLowBitRateStream(dualStreamEnabled_ ? 1 : 0, false);
  // The new pictures have nothing in common with those sent before, so receivers need a key frame
  // to decode from. It is requested after the streams have been selected.
  RequestEncodeKeyFrame();
  sendCodingModule_->RegisterEncoderFeedback(&resizeListener_);
  // The preview follows the new capturer (it answers 0 when local rendering is off).
  startLocalRender();
  // The local recording sink learns that its pictures now come.
  if (localFile_) localFile_->enableVideo();
  return 0;
}

// Takes down what startCapture built, in reverse: callback, capturer, device, then the flag. A
// stop without a running capture is reported to the observer and answers 0.
int VideoEngineImpl::stopCapture() {
  deviceCreateResult_ = -1;
  if (!initialized_) {
    Trace::Add(kTraceError, kTraceVideo, engineId_, kSendNotInit, "stopCapture");
    return -1;
  }
  if (!captureStarted_) {
    status(0x200000C);
    Trace::Add(kTraceWarning, kTraceVideo, engineId_, "%s: VideoEngine haven't startCapture", "stopCapture");
    return 0;
  }
  {
    // The inner block closes the read scope before DestroyCaptureDevice, so no capturer pointer is
    // held across the destruction.
    TavroRTC::InputManagerReadScope scope(*inputManager_);
    TavroRTC::ViECapturer* capturer = scope.Capture(captureId_);
    if (!capturer) {
      status(0x200000D);
      Trace::Add(kTraceError, kTraceVideo, engineId_, "%s: Capture device %d doesn't exist", "stopCapture", captureId_.load());
      return -1;
    }
    // Taken off before Stop, so that captureCallback_ gets no more pictures while the source is
    // shutting down. A failing Stop is only reported, and the device is destroyed all the same.
    capturer->DeregisterFrameCallback(&captureCallback_);
    if (capturer->Stop() != 0) {
      status(0x200000E);
      Trace::Add(kTraceWarning, kTraceVideo, engineId_, "%s: Capture device stop failed", "stopCapture");
    }
  }
  inputManager_->DestroyCaptureDevice(captureId_);
  captureId_ = -1;
  Trace::Add(kTraceInfo, kTraceVideo, engineId_, "%s: stopCapture success", "stopCapture");
  captureStarted_ = false;
  // A shared screen or window gives the camera and its codec settings back.
  const int kind = captureKind_;
  // Only the members and the published camera id go back here, not the codec itself. It takes the
  // restored size, rate and bitrate when setCodec next runs, for instance in the next
  // startCapturer.
  if (kind == 2048 || kind == 2049) {
    screenWindowId_ = 0;
    captureDeviceName_ = savedCaptureDeviceName_;
    captureKind_ = getCaptureDeviceType(captureDeviceName_);
    MediaEngineParameterCollection* p = parameters();
    sendWriteString(p, p->video_local_camera_id, captureDeviceName_);
    codecWidth_ = savedCodecWidth_;
    codecHeight_ = savedCodecHeight_;
    maxFrameRate_ = savedMaxFrameRate_;
    codecFrameRate_ = savedMaxFrameRate_;
    codecBitrate_ = savedCodecBitrate_;
  }
  if (sendRtp_) sendRtp_->SetPacingStatus(false);
  if (bcManager_) bcManager_->Reset();
  return 0;
}

int VideoEngineImpl::numberOfCaptureDevices() { return inputManager_ ? inputManager_->NumberOfDevices() : 0; }

int VideoEngineImpl::getCaptureDevice(int index, char* name, int nameSize, char* uniqueId, int idSize) {
  // Both buffers are required, even when the caller wants only one of the texts, and a negative
  // index is refused before the cast to unsigned could turn it into a large one.
  if (!inputManager_ || index < 0 || name == nullptr || uniqueId == nullptr || nameSize <= 0 || idSize <= 0)
    return -1;
  if (inputManager_->GetDeviceName(static_cast<uint32_t>(index), name, static_cast<uint32_t>(nameSize), uniqueId,
                                   static_cast<uint32_t>(idSize)) != 0)
    return -1;
  // A device list may fill the buffers to the last byte.
  name[nameSize - 1] = '\0';
  uniqueId[idSize - 1] = '\0';
  return 0;
}

int VideoEngineImpl::captureIndexFromDeviceId(const std::string& name) {
  // While a source runs, its own name is answered from the cache, so a reserved name can give 2048
  // or 1025 here. Any other name goes through the device list.
  if (captureStarted_ && name == captureDeviceName_ && captureIndexCache_ != -1) return captureIndexCache_;
  const int index = deviceIndexOf(name);
  if (index >= 0) return index;
  Trace::Add(kTraceError, kTraceVideo, engineId_, "%s: failed to get device index for device %s",
             "captureIndexFromDeviceId", name.c_str());
  return -1;
}

int VideoEngineImpl::setCameraParameter(const char* name, const char* value) {
  (void)name;
  (void)value;
  Trace::Add(kTraceError, kTraceVideo, engineId_, "enter %s", "setCameraParameter");
  Trace::Add(kTraceError, kTraceVideo, engineId_, "should not go to there");
  return 0;
}

int VideoEngineImpl::getCameraParameter(const char* name, std::string& text) {
  (void)name;
  text.clear();
  Trace::Add(kTraceError, kTraceVideo, engineId_, "enter %s", "getCameraParameter");
  Trace::Add(kTraceError, kTraceVideo, engineId_, "should not go to there");
  return 0;
}

bool VideoEngineImpl::getCaptureDeviceName(std::string& id) {
  // On false the caller's string is left as it was.
  if (captureDeviceName_.empty() || captureDeviceName_ == kCapInvalid) return false;
  id = captureDeviceName_;
  return true;
}

void VideoEngineImpl::refreshCaptureDevices() {
  if (inputManager_) inputManager_->RefreshDevices();
}

// The participant's flag changes first, so startCapture already sees the new value. On the way
// down the preview stops before the source that feeds it. A call that asks for the present state
// changes nothing but the flag.
void VideoEngineImpl::enableLocalVideo(bool enable) {
  ParticipantManager::Instance().SetEnabled(0, enable);
  Trace::Add(kTraceInfo, kTraceVideo, engineId_, "ChatEngineParameterHelper::enableLocalVideo %d capturing? %d",
             enable ? 1 : 0, captureStarted_.load() ? 1 : 0);
  if (enable && !captureStarted_) {
    startCapture(nullptr);
    doStartLocalRender();
  } else if (!enable && captureStarted_) {
    stopLocalRender();
    stopCapture();
  }
}

void VideoEngineImpl::OnDeviceStateChanged(const char* device, int state) {
  if (observer_) observer_->OnVideoDeviceStateChange(device, kVideoDeviceKind, state);
}


}  // namespace media
}  // namespace tavro
