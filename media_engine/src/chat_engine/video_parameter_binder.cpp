/*
 * Connects the keys of the engine's parameter collection to the video engine: when a key is set,
 * its handler unpacks the value, checks it where needed and calls the engine. Scalar keys mostly
 * go straight through small lambdas, while structured ones arrive as a JSON tree read by a member
 * function, which usually answers -22 when a field it needs is missing. The rest holds the engine
 * operations behind the handlers, among them source selection, screen sharing, stream switching
 * and camera control. Some of these write other keys back with notification, so one handler can
 * set off another. Several need an initialised engine and answer -1 without one.
 */
#include "chat_engine/video_parameter_binder.h"

#include <string>

#include "chat_engine/json_node.h"
#include "chat_engine/media_engine_parameter_collection.h"
#include "chat_engine/participant.h"
#include "chat_engine/participant_manager.h"
#include "chat_engine/video_capturer.h"
#include "chat_engine/video_engine_impl.h"
#include "chat_engine/video_engine_state.h"
#include "chat_engine/video_exports.h"
#include "chat_engine/vie_packer.h"
#include "chat_engine/vie_sync_module.h"
#include "modules/rtp_rtcp/interface/rtp_rtcp.h"
#include "modules/vbfec/interface/bc_manager.h"
#include "modules/video_coding/main/interface/video_coding.h"
#include "modules/video_coding/main/interface/video_coding_defines.h"
#include "modules/video_processing/main/interface/video_processing.h"
#include "system_wrappers/interface/trace.h"

namespace tavro {
namespace media {

using TavroRTC::kTraceApiCall;
using TavroRTC::kTraceChatEngine;
using TavroRTC::kTraceDebug;
using TavroRTC::kTraceError;
using TavroRTC::kTraceInfo;
using TavroRTC::kTraceVideo;
using TavroRTC::kTraceWarning;
using TavroRTC::Trace;

namespace {

// A trace format whose one argument is the name of the refused operation.
const char kBinderNotInit[] = "%s: VideoEngine haven't init";
// EINVAL, negated. setStream compares the engine's answer with it, so handlers and engine
// operations must keep sharing this one value.
const int kBinderInvalidArgument = -22;
// The generic FEC's payload types on the send RTP module: RED and ULPFEC.
const uint8_t kBinderRedPayloadType = 116;
const uint8_t kBinderUlpfecPayloadType = 117;
const int kBinderBaselineProfile = 66;
const int kBinderDefaultKeyFrameInterval = 2;
// The largest send size the parameter validation lets through: 4096 a side, 4096 x 2160 in all.
const int kBinderMaxCodecSide = 4096;
// This is 8,847,360 pixels. The side limit alone would let 4096 x 4096 through. The sides are
// tested first, which bounds the product at 16,777,216, so the int multiplication cannot overflow.
const int kBinderMaxCodecArea = 4096 * 2160;
const int kBinderMaxFrameRate = 60;
const int kBinderStatusCaptureOn = 0x2000001;
const int kBinderStatusCaptureOff = 0x2000002;
const int kBinderStatusSendOn = 0x100000B;
const int kBinderStatusSendOff = 0x100000C;

// A view of a handler's tree (null stays an empty node, whose reads all miss).
JsonNode binderJsonView(const void* json) {
  return JsonNode(const_cast<cJSON*>(static_cast<const cJSON*>(json)), false);
}

bool binderReadBool(config::IParameter* parameter, bool fallback) {
  bool value = fallback;
  MediaEngineParameterCollection::readBool(parameter, value);
  return value;
}

// A set with notification, as a host's would be.
void binderSetBoolNotified(config::IParameter* parameter, bool value) {
  // A missing parameter is skipped silently, so callers pass a key's pointer without testing it.
  if (!parameter) return;
  config::AnyValue any;
  any.setBool(value);
  parameter->setValue(any, false);
}

void binderSetIntNotified(config::IParameter* parameter, int value) {
  if (!parameter) return;
  config::AnyValue any;
  any.setInt(value);
  parameter->setValue(any, false);
}

}  // namespace

// ---- The binder ----

void VideoParameterBinder::bind(MediaEngineParameterCollection* p) {
  // Kept because keyFrameInterval writes its own key back through it.
  parameters_ = p;
  // A local copy lets the simple lambdas capture the engine pointer by value. They hold it raw, so
  // the engine must outlive the connections; the lambdas that capture this need the binder alive
  // as well.
  VideoEngineImpl* e = engine_;
  p->video_local_capture.connect(this, [e](const bool& v) { return e->EnableLocalVideoCapture(v); }, nullptr, false);
  p->video_local_render.connect(this, [e](const bool& v) { return e->enableLocalVideoRender(v); }, nullptr, false);
  p->video_local_send.connect(this, [e](const bool& v) { return e->enableLocalVideoSend(v); }, nullptr, false);
  p->video_stop_screen_capture.connect(
      this,
      [e](const bool& v) {
        // The key works as a trigger: false does nothing. Rendering is turned on by a direct call,
        // so no value is written to video_local_render here.
        if (v) {
          e->stopScreenCapture();
          e->enableLocalVideoRender(true);
        }
        return 0;
      },
      nullptr, true);
  p->video_peer_stop_all_renders.connect(
      this, [e](const bool& v) { return v ? e->stopRemoteRender() : 0; }, nullptr, true);
  // Any value stops the file.
  p->video_stopVideoFile.connect(
      this,
      [e](const bool&) {
        e->stopVideoFile();
        return 0;
      },
      nullptr, true);
  p->video_enableLowBitRateStream.connect(
      this, [e](const int& v) { return e->EnableLowBitRateStream(v, true); }, nullptr, true);
  p->video_server_mode.connect(this, [e](const bool& v) { return e->switchServerMode(v); }, nullptr, false);
  p->video_web_h264_interop_enable.connect(
      this, [e](const bool& v) { return e->h264WebInteropEnable(v); }, nullptr, true);
  p->video_avsync.connect(this, [e](const bool& v) { return e->enableAvSync(v); }, nullptr, true);
  p->video_local_camera_index.connect(
      this, [e](const int& v) { return e->setCaptureDevice(v); }, nullptr, false);
  p->video_start_screen_capture.connect(
      this, [this](const void* const& v) { return startScreenCapture(v); }, nullptr, true);
  p->video_update_screen_capture_region.connect(
      this, [this](const void* const& v) { return updateScreenCaptureRegion(v); }, nullptr, true);
  p->video_local_max_bitrate.connect(
      this, [e](const int& v) { return e->setMaxVideoBitrate(v); }, nullptr, true);
  p->video_local_adjust_frame_rate.connect(
      this, [e](const int& v) { return e->adjustCodecFrameRates(v); }, nullptr, true);
  p->video_capture_rotate.connect(this, [e](const int& v) { return e->setCaptureRotation(v); }, nullptr, false);
  p->video_peer_stop_render.connect(
      this,
      [e](const unsigned int& uid) {
        e->stopRemoteVideo(uid);
        return 0;
      },
      nullptr, true);
  p->video_window_share_window_id.connect(
      this,
      [e](const int& id) {
        // The key is an int but the engine takes an unsigned id, so -1 would arrive as 4294967295.
        e->setScreenWindowId(static_cast<unsigned int>(id));
        return 0;
      },
      nullptr, true);
  p->video_LogcatVideoQoS.connect(
      this,
      [e](const int& v) {
        e->setLogcatVideoQoS(v);
        return 0;
      },
      nullptr, true);
  p->video_set_send_fec_level.connect(
      this, [e](const unsigned int& v) { return e->setSendFecLevel(static_cast<int>(v)); }, nullptr, true);
  p->video_layout_type.connect(
      this,
      [](const int& v) {
        // The layout belongs to the shared participant table, not to the engine, so this lambda
        // captures nothing.
        ParticipantManager::Instance().SetLayoutType(v);
        return 0;
      },
      nullptr, true);
  p->video_live_default_min_delay.connect(
      this,
      [e](const int& v) {
        // The filter refuses what the engine refuses: the stored value then stays.
        return e->setDefaultLiveVideoDelay(v) == 0 ? 0 : -1;
      },
      nullptr, false);
  p->video_set_screen_capture_window.connect(
      this, [e](const int& v) { return e->setCaptureDevice(v); }, nullptr, true);
  p->video_start_video_file.connect(
      this,
      [e](const char* const& path) {
        e->startVideoFile(path);
        return 0;
      },
      nullptr, true);
  p->video_local_camera_id.connect(
      this,
      [e](const char* const& id) {
        // The engine writes the source it runs back into the key: that echo selects nothing.
        if (id != nullptr && e->captureDeviceName() == id) return 0;
        // A null or unknown id is passed on too; setCaptureDevice turns it into camera 1.
        return e->setCaptureDevice(id);
      },
      nullptr, false);
  p->video_switch_view_by_uid.connect(
      this, [this](const void* const& v) { return switchViewByUid(v); }, nullptr, true);
  p->video_local_resolution.connect(
      this, [this](const void* const& v) { return localResolution(v); }, nullptr, true);
  p->video_local_bitrate.connect(this, [this](const void* const& v) { return localBitrate(v); }, nullptr, true);
  p->video_peer_receive.connect(this, [this](const void* const& v) { return peerReceive(v); }, nullptr, true);
  p->video_render_mode.connect(this, [this](const void* const& v) { return renderMode(v); }, nullptr, true);
  p->video_view_orientation.connect(
      this, [this](const void* const& v) { return viewOrientation(v); }, nullptr, true);
  p->video_fec_mode.connect(this, [this](const void* const& v) { return fecMode(v); }, nullptr, true);
  p->video_setstream.connect(this, [this](const void* const& v) { return setStream(v); }, nullptr, true);
  p->video_codec_sei.connect(this, [this](const void* const& v) { return codecSei(v); }, nullptr, false);
  p->video_lowBitRateStreamParameter.connect(
      this, [this](const void* const& v) { return lowBitRateStreamParameter(v); }, nullptr, true);
  p->video_moreFecSchemeEnable.connect(
      this, [this](const bool& v) { return moreFecSchemeEnable(v); }, nullptr, true);
  p->video_keyFrameInterval.connect(this, [this](const int& v) { return keyFrameInterval(v); }, nullptr, true);
  p->video_camera_zoom.connect(
      this, [e](const double& v) { return e->setCameraZoom(static_cast<float>(v)); }, nullptr, true);
  p->video_camera_focus.connect(this, [this](const void* const& v) { return cameraFocus(v); }, nullptr, true);
  p->video_camera_face_detection.connect(
      this, [e](const bool& v) { return e->setCameraFaceDetection(v); }, nullptr, true);
  p->video_camera_flash.connect(this, [e](const bool& v) { return e->setCameraFlash(v); }, nullptr, true);
}

// Needs id and captureFreq; screenShareMode falls back to 0. The share starts with a region or
// without one, depending on the fields present.
int VideoParameterBinder::startScreenCapture(const void* json) {
  JsonNode node = binderJsonView(json);
  unsigned int id = 0;
  int frequency = 0;
  if (!node.tryGetUIntValue("id", id)) return kBinderInvalidArgument;
  engine_->setScreenWindowId(id);
  if (!node.tryGetIntValue("captureFreq", frequency)) return kBinderInvalidArgument;
  const int shareMode = node.getIntValue("screenShareMode", 0);
  VideoEngineImpl::ScreenRegion region;
  // A region counts only for id 0 and only when all four edges are present. If one edge is
  // missing, or a window is named, the engine is started with a null region instead of being
  // refused.
  if (id == 0 && node.tryGetIntValue("top", region.top) && node.tryGetIntValue("left", region.left) &&
      node.tryGetIntValue("bottom", region.bottom) && node.tryGetIntValue("right", region.right)) {
    // The right edge is not checked.
    if (region.top < 0 || region.left < 0 || region.bottom < 0) return kBinderInvalidArgument;
    Trace::Add(kTraceInfo, kTraceChatEngine, -1,
               "VideoEngine::startScreenCapture top: %d, left: %d, bottom: %d, right: %d", region.top,
               region.left, region.bottom, region.right);
    engine_->startScreenCapture(id, &region, shareMode, frequency);
    return 0;
  }
  engine_->startScreenCapture(id, nullptr, shareMode, frequency);
  return 0;
}

// A tree that lacks an edge is accepted with 0 and changes nothing, whereas a negative top, left
// or bottom is refused with -22.
int VideoParameterBinder::updateScreenCaptureRegion(const void* json) {
  JsonNode node = binderJsonView(json);
  VideoEngineImpl::ScreenRegion region;
  if (!node.tryGetIntValue("top", region.top) || !node.tryGetIntValue("left", region.left) ||
      !node.tryGetIntValue("bottom", region.bottom) || !node.tryGetIntValue("right", region.right))
    return 0;
  if (region.top < 0 || region.left < 0 || region.bottom < 0) return kBinderInvalidArgument;
  Trace::Add(kTraceInfo, kTraceChatEngine, -1,
             "VideoEngine::changeScreenCaptureRegion top: %d, left: %d, bottom: %d, right: %d", region.top,
             region.left, region.bottom, region.right);
  engine_->changeScreenCaptureRegion(region);
  return 0;
}

int VideoParameterBinder::switchViewByUid(const void* json) {
  JsonNode node = binderJsonView(json);
  unsigned int first = 0;
  unsigned int second = 0;
  // Both uids are needed: with one missing no view is switched.
  if (!node.tryGetUIntValue("uid1", first) || !node.tryGetUIntValue("uid2", second)) return kBinderInvalidArgument;
  return engine_->SwitchViewByUid(first, second);
}

int VideoParameterBinder::localResolution(const void* json) {
  JsonNode node = binderJsonView(json);
  int width = 0;
  int height = 0;
  if (!node.tryGetIntValue("width", width) || !node.tryGetIntValue("height", height)) return kBinderInvalidArgument;
  Trace::Add(kTraceInfo, kTraceChatEngine, -1, "VideoEngine::setResolution %d * %d", width, height);
  // Server policy can send any number: a size outside what the parameter validation allows would
  // be cut to 16 bits or make the encoder allocate gigabytes, and a failed registration leaves
  // no send codec at all.
  if (width <= 0 || height <= 0 || width > kBinderMaxCodecSide || height > kBinderMaxCodecSide ||
      width * height > kBinderMaxCodecArea)
    return kBinderInvalidArgument;
  // Both sides lie within 1 to 4096 at this point, so the casts to 16 bits keep their values.
  return engine_->setCodecResolution(static_cast<uint16_t>(width), static_cast<uint16_t>(height));
}

int VideoParameterBinder::localBitrate(const void* json) {
  JsonNode node = binderJsonView(json);
  int bitrate = 0;
  int frameRate = 0;
  if (!node.tryGetIntValue("bitrate", bitrate) || !node.tryGetIntValue("frame_rate", frameRate))
    return kBinderInvalidArgument;
  Trace::Add(kTraceInfo, kTraceChatEngine, -1, "VideoEngine::setVideoBitrate b/f %d/%d", bitrate, frameRate);
  // The codec record keeps its rate in 8 bits and the engine would keep the number beside it:
  // only what the parameter validation allows is taken.
  if (frameRate < 1 || frameRate > kBinderMaxFrameRate) return kBinderInvalidArgument;
  // Only the frame rate was limited above; the bitrate goes to the engine as it came. As an
  // example of why the limit matters, a rate of 300 would become 44 in 8 bits, and it is refused
  // instead.
  return engine_->setCodecRates(bitrate, frameRate);
}

int VideoParameterBinder::peerReceive(const void* json) {
  JsonNode node = binderJsonView(json);
  bool enabled = false;
  unsigned int uid = 0;
  // Reading stops at the first field that is missing, so a tree without enabled is refused before
  // its uid is looked at.
  if (!node.tryGetBooleanValue("enabled", enabled) || !node.tryGetUIntValue("uid", uid)) return kBinderInvalidArgument;
  return engine_->EnableRemoteVideo(uid, enabled);
}

int VideoParameterBinder::renderMode(const void* json) {
  JsonNode node = binderJsonView(json);
  unsigned int uid = 0;
  int mode = 0;
  if (!node.tryGetUIntValue("uid", uid) || !node.tryGetIntValue("mode", mode)) return kBinderInvalidArgument;
  Trace::Add(kTraceInfo, kTraceChatEngine, -1, "VideoEngine::setRenderMode for uid %u mode %d", uid, mode);
  // Only the presence of uid and mode is checked here; whether the mode makes sense is left to the
  // engine, whose result becomes the handler's answer.
  return engine_->setRenderMode(uid, mode);
}

int VideoParameterBinder::viewOrientation(const void* json) {
  JsonNode node = binderJsonView(json);
  unsigned int uid = 0;
  int orientation = 0;
  if (!node.tryGetUIntValue("uid", uid) || !node.tryGetIntValue("orientation", orientation))
    return kBinderInvalidArgument;
  Trace::Add(kTraceInfo, kTraceChatEngine, -1, "VideoEngine::setViewOrientation for uid %u orientation %d", uid,
             orientation);
  return engine_->setViewOrientation(uid, orientation);
}

int VideoParameterBinder::fecMode(const void* json) {
  JsonNode node = binderJsonView(json);
  int mode = 0;
  int interval = 0;
  // Both fields are needed, even if only one of them is meant to change.
  if (!node.tryGetIntValue("mode", mode) || !node.tryGetIntValue("interval", interval)) return kBinderInvalidArgument;
  return engine_->setFecMode(mode, interval);
}

int VideoParameterBinder::setStream(const void* json) {
  JsonNode node = binderJsonView(json);
  unsigned int uid = 0;
  unsigned int stream = 0;
  if (!node.tryGetUIntValue("uid", uid) || !node.tryGetUIntValue("stream", stream)) return kBinderInvalidArgument;
  // Read unsigned: a negative stream is a large one, refused with the rest.
  if (stream > 1) return kBinderInvalidArgument;
  const int result = engine_->requestStreamType(uid, static_cast<int>(stream));
  // Only the refusal is passed on. It comes back when the application mode is not communication;
  // any other answer counts as accepted.
  return result == kBinderInvalidArgument ? kBinderInvalidArgument : 0;
}

int VideoParameterBinder::codecSei(const void* json) {
  JsonNode node = binderJsonView(json);
  // A null tree gives an invalid node and is refused before anything is turned into text.
  if (!node.isValid()) return kBinderInvalidArgument;
  // The whole tree becomes text again and is handed on with its length, terminator not counted.
  // The string is local, so the pointer given to the engine is good only during the call.
  const std::string text = node.toString(false);
  return engine_->setCodecSEI(text.c_str(), static_cast<int>(text.size()));
}

// All four fields must be present, but a value of 0 or less means leave that setting alone. With
// 320 x 180, frameRate 0 and bitRate 100, the size and the bitrate are set, the frame rate is not
// touched, and the codec is set once.
int VideoParameterBinder::lowBitRateStreamParameter(const void* json) {
  JsonNode node = binderJsonView(json);
  int width = 0;
  int height = 0;
  int frameRate = 0;
  int bitRate = 0;
  if (!node.tryGetIntValue("width", width) || !node.tryGetIntValue("height", height) ||
      !node.tryGetIntValue("frameRate", frameRate) || !node.tryGetIntValue("bitRate", bitRate))
    return kBinderInvalidArgument;
  Trace::Add(kTraceInfo, kTraceChatEngine, -1, "set lowBitRateStreamParamete w/h/fps/br (%d/%d/%d/%d)", width,
             height, frameRate, bitRate);
  // The engine's answers are added up, so the total is 0 when every call answered 0.
  int result = 0;
  bool changed = false;
  if (width > 0 && height > 0) {
    result = engine_->setCodecResolutionLow(width, height);
    changed = true;
  }
  if (frameRate > 0) {
    result += engine_->setCodecFramerateLow(frameRate);
    changed = true;
  }
  if (bitRate > 0) {
    result += engine_->setMaxVideoBitrateLow(bitRate);
    changed = true;
  }
  // One call covers all the changes above; it passes the main stream's current codec index and
  // size, which this handler does not alter. It is skipped when nothing was set.
  if (changed) result += engine_->setCodec(engine_->codecIndex(), engine_->codecWidth(), engine_->codecHeight());
  return result;
}

int VideoParameterBinder::moreFecSchemeEnable(bool enable) {
  // A web peer's stream carries no generic FEC.
  if (engine_->webInteropEnabled() && enable) return 0;
  Trace::Add(kTraceInfo, kTraceChatEngine, -1, "more fec enable %d", enable ? 1 : 0);
  // Each module is tested on its own, so the one that exists is still updated when the other does
  // not.
  if (engine_->sendRtpModule())
    engine_->sendRtpModule()->SetGenericFECStatus(enable, kBinderRedPayloadType, kBinderUlpfecPayloadType);
  if (engine_->packer()) engine_->packer()->UpdateProtectionMethod(false);
  return 0;
}

// The reset cannot loop: the repeated run sees 2, which is positive, and writes nothing.
int VideoParameterBinder::keyFrameInterval(int value) {
  // Not refused: set back to the default, which runs this handler once more with it.
  if (value <= 0) binderSetIntNotified(parameters_->video_keyFrameInterval.parameter, kBinderDefaultKeyFrameInterval);
  return 0;
}

int VideoParameterBinder::cameraFocus(const void* json) {
  Trace::Add(kTraceDebug, kTraceChatEngine, -1, "setCameraFocus called ");
  JsonNode node = binderJsonView(json);
  int x = 0;
  int y = 0;
  bool preview = false;
  if (!node.tryGetIntValue("x", x) || !node.tryGetIntValue("y", y) || !node.tryGetBooleanValue("preview", preview)) {
    // Reading stops at the first missing field, so the traced numbers can be defaults: without x,
    // both x and y are shown as 0.
    Trace::Add(kTraceDebug, kTraceChatEngine, -1, "setFocus failed x/y (%d/%d) inPreview %d", x, y, preview ? 1 : 0);
    return kBinderInvalidArgument;
  }
  Trace::Add(kTraceDebug, kTraceChatEngine, -1, "setFocus x/y (%d/%d) inPreview %d", x, y, preview ? 1 : 0);
  ParticipantManager& table = ParticipantManager::Instance();
  // Acquired only to learn whether the local participant, uid 0, exists. It is released at once,
  // so the entry is not held during the camera call; when Acquire gives null there is nothing to
  // release.
  if (!table.Acquire(0)) {
    Trace::Add(kTraceDebug, kTraceChatEngine, -1, "warning local participant is null");
    return -1;
  }
  table.Release(0);
  // The local view's rectangle in view coordinates: the records keep no other than the whole.
  return engine_->setCameraFocus(0.0f, 0.0f, 1.0f, 1.0f, preview, static_cast<float>(x), static_cast<float>(y));
}

// ---- The engine's operations behind the handlers ----

int VideoEngineImpl::EnableLocalVideoCapture(bool enable) {
  Trace::Add(kTraceInfo, kTraceVideo, engineId_, "%s: enable=%d", "EnableLocalVideoCapture", enable ? 1 : 0);
  localCaptureEnabled_ = enable;
  if (enable) {
    status(kBinderStatusCaptureOn);
    startCapture(nullptr);
  } else {
    status(kBinderStatusCaptureOff);
    // Rendering stops before capture, so the local view is not left running on a source that is
    // going away; setCaptureDevice keeps the same order.
    stopLocalRender();
    stopCapture();
  }
  return 0;
}

int VideoEngineImpl::enableLocalVideoRender(bool enable) {
  Trace::Add(kTraceInfo, kTraceVideo, engineId_, "%s: enable=%d", "enableLocalVideoRender", enable ? 1 : 0);
  localRenderEnabled_ = enable;
  if (enable)
    doStartLocalRender();
  else
    stopLocalRender();
  return 0;
}

int VideoEngineImpl::enableLocalVideoSend(bool enable) {
  Trace::Add(kTraceInfo, kTraceVideo, engineId_, "%s: enable=%d", "enableLocalVideoSend", enable ? 1 : 0);
  // Only the flag and the status report change here; this call neither starts nor stops capture.
  localSendEnabled_ = enable;
  status(enable ? kBinderStatusSendOn : kBinderStatusSendOff);
  return 0;
}

int VideoEngineImpl::switchServerMode(bool mosaic) {
  Trace::Add(kTraceInfo, kTraceVideo, engineId_, "%s : mosaic=%d", "switchServerMode", mosaic ? 1 : 0);
  // Cleared in both directions, and even when there is no parameter collection to update.
  prerotationActive_ = false;
  MediaEngineParameterCollection* p = parameters();
  if (!p) return 0;
  // The two branches mirror each other. Switching on leaves audience mode and recording before
  // capture starts; switching off stops capture before both are turned on again.
  if (mosaic) {
    binderSetBoolNotified(p->audienceMode, false);
    // Runs right after audienceMode is written, so the copies are refreshed before the recording
    // key is set and its handlers are notified.
    refreshModeCopies(p);
    binderSetBoolNotified(p->video_recording, false);
    startCapture(nullptr);
  } else {
    stopCapture();
    binderSetBoolNotified(p->audienceMode, true);
    refreshModeCopies(p);
    binderSetBoolNotified(p->video_recording, true);
  }
  return 0;
}

int VideoEngineImpl::h264WebInteropEnable(bool enable) {
  Trace::Add(kTraceInfo, kTraceVideoExportsModule, 0, "%s: enable %d", "h264WebInteropEnable", enable ? 1 : 0);
  if (!initialized_) {
    Trace::Add(kTraceError, kTraceVideo, engineId_, kBinderNotInit, "h264WebInteropEnable");
    return -1;
  }
  // Only enabling touches the profile and the FEC settings. Disabling clears the interop state and
  // leaves both as they are, so a caller that wants other values must set them itself.
  if (enable) {
    if (MediaEngineParameterCollection* p = parameters()) binderSetIntNotified(p->video_h264Profile, kBinderBaselineProfile);
    sendRtp_->SetGenericFECStatus(false, kBinderRedPayloadType, kBinderUlpfecPayloadType);
    packer_->UpdateProtectionMethod(false);
  }
  sendRtp_->SetH264WebInterop(enable);
  // moreFecSchemeEnable reads this flag: while it is set, a request to turn generic FEC on is
  // ignored.
  webInteropEnabled_ = enable;
  return 0;
}

int VideoEngineImpl::enableAvSync(bool enable) {
  if (!initialized_) {
    Trace::Add(kTraceError, kTraceVideo, engineId_, kBinderNotInit, "enableAvSync");
    return -1;
  }
  Trace::Add(kTraceInfo, kTraceVideo, engineId_, "%s %d", "enableAvSync", enable ? 1 : 0);
  // An initialised engine may still have no sync module, which answers -1 as well.
  return syncModule_ ? syncModule_->SetEnabled(enable) : -1;
}

int VideoEngineImpl::EnableLowBitRateStream(int value, bool byParameter) {
  MediaEngineParameterCollection* p = parameters();
  int current = 0;
  // While the key holds -1 the setting is locked: the request is answered with 0 and no state
  // changes, whatever value was passed. The stored value is tested, not the argument.
  if (p && MediaEngineParameterCollection::readInt(p->video_enableLowBitRateStream.parameter, current) &&
      current == -1)
    return 0;
  lowStreamDisabled_ = value == 0;
  // Any nonzero value turns the second stream on, so 2 gives mode 1 just as 1 does.
  if (bcManager_) bcManager_->SetMultiStreamMode(value != 0 ? 1 : 0);
  // Sticks once set: a later call with byParameter false does not clear it.
  dualStreamByParameter_ = dualStreamByParameter_ || byParameter;
  dualStreamEnabled_ = value != 0;
  Trace::Add(kTraceInfo, kTraceVideo, engineId_, "%s: dual streams enabled %d", "EnableLowBitRateStream",
             value != 0 ? 1 : 0);
  return 0;
}

int VideoEngineImpl::adjustCodecFrameRates(int fps) {
  if (!initialized_) {
    Trace::Add(kTraceError, kTraceVideo, engineId_, kBinderNotInit, "adjustCodecFrameRates");
    return -1;
  }
  TavroRTC::VideoCodec codec{};
  // The codec's own rate is the ceiling: with a codec at 15, a request for 20 is refused. When no
  // send codec can be read, the test is skipped.
  if (sendCodingModule_->SendCodec(&codec) == 0 && fps > static_cast<int>(codec.maxFramerate)) {
    Trace::Add(kTraceInfo, kTraceVideo, engineId_, "%s: can not adjust frame rate greater than codec max framerate",
               "adjustCodecFrameRates");
    return -1;
  }
  Trace::Add(kTraceInfo, kTraceVideo, engineId_, "%s: adjust frame rate to %d", "adjustCodecFrameRates", fps);
  // A negative rate passes the signed comparison above, so it is caught here before the cast,
  // which would turn -1 into 4294967295.
  if (fps < 0 || processingModule_->SetTargetResolution(codecWidth_, codecHeight_, static_cast<uint32_t>(fps)) != 0) {
    Trace::Add(kTraceError, kTraceVideo, engineId_, "%s : Could not adjust frame rate to %d", "adjustCodecFrameRates",
               fps);
    return -1;
  }
  // Reached only after the processing module has taken the rate, so a refusal there leaves the
  // coding module's limit unchanged.
  sendCodingModule_->SetMaxFrameRate(static_cast<uint32_t>(fps));
  return 0;
}

int VideoEngineImpl::setCaptureRotation(int degrees) {
  Trace::Add(kTraceInfo, kTraceVideo, engineId_, "%s: %d", "setCaptureRotation", degrees);
  // Only stored: this call does not touch a capturer that is already running.
  captureRotation_ = degrees;
  return 0;
}

int VideoEngineImpl::setCaptureDevice(int index) {
  Trace::Add(kTraceInfo, kTraceVideo, engineId_, "%s: index=%d", "setCaptureDevice", index);
  const std::string name = captureIdFromIndex(index);
  // An index without a source is refused before anything is stopped or renamed, so the current
  // source keeps running.
  if (name == "TavroCapInvalid") return -1;
  MediaEngineParameterCollection* p = parameters();
  // Writes the chosen source into video_local_camera_id with notification, which calls that key's
  // handler. The handler sees that the id equals captureDeviceName_ and does nothing, so the
  // member must be assigned before this runs; otherwise the echo would select a source again.
  auto writeName = [this, p] {
    if (!p || !p->video_local_camera_id.parameter) return;
    config::AnyValue any;
    any.setString(captureDeviceName_.c_str());
    p->video_local_camera_id.parameter->setValue(any, false);
  };
  if (captureStarted_) {
    // Choosing the running source again does not interrupt it.
    if (name == captureDeviceName_) return 0;
    // A running capture is replaced in strict order: rendering stops, capture stops, the name
    // changes, then capture and rendering start on the new source.
    stopLocalRender();
    stopCapture();
    captureDeviceName_ = name;
    startCapture(nullptr);
    writeName();
    doStartLocalRender();
    return 0;
  }
  // With no capture running, the name is only recorded and published; nothing is started.
  captureDeviceName_ = name;
  writeName();
  return 0;
}

int VideoEngineImpl::setCaptureDevice(const char* uniqueId) {
  Trace::Add(kTraceInfo, kTraceVideo, engineId_, "%s: deviceId=%s", "setCaptureDevice",
             uniqueId ? uniqueId : "");
  // The named sources keep their kind codes; an empty or unknown id selects camera 1.
  const int kind = (uniqueId && uniqueId[0] != '\0') ? getCaptureDeviceType(uniqueId) : -1;
  return setCaptureDevice(kind < 0 ? 1 : kind);
}

int VideoEngineImpl::startScreenCapture(unsigned int windowId, const ScreenRegion* region, int shareMode,
                                        int frequency) {
  // The source name, the running state and the codec settings are saved first, because the steps
  // below overwrite the name and may change the rest. stopScreenCapture reads the first two back.
  savedCaptureDeviceName_ = captureDeviceName_;
  wasCapturingBeforeShare_ = captureStarted_;
  savedCodecWidth_ = codecWidth_;
  savedCodecHeight_ = codecHeight_;
  savedMaxFrameRate_ = maxFrameRate_;
  savedCodecBitrate_ = codecBitrate_;
  // The share's settings are stored before setCaptureDevice, which restarts a running capture at
  // once and receives nothing but the source index.
  screenWindowId_ = windowId;
  screenRegion_ = region ? *region : ScreenRegion();
  screenShareMode_ = shareMode;
  screenCaptureFrequency_ = frequency;
  if (MediaEngineParameterCollection* p = parameters()) binderSetIntNotified(p->video_maxVideoFrameRate, frequency);
  // Window id 0 selects source 2048, the screen; any other id selects 2049, a window.
  const int result = setCaptureDevice(windowId == 0 ? 2048 : 2049);
  // If capture was running, setCaptureDevice has already dealt with the restart. If not, it only
  // recorded the name, so capture has to be started here.
  return wasCapturingBeforeShare_ ? result : startCapture(nullptr);
}

int VideoEngineImpl::stopScreenCapture() {
  // Capture that ran before the share goes on after it, with the source at index 0.
  if (wasCapturingBeforeShare_) return setCaptureDevice(0);
  const int kind = getCaptureDeviceType(captureDeviceName_);
  if (!captureStarted_ && (kind == 2048 || kind == 2049)) {
    // A share that never ran: the source before it comes back.
    captureDeviceName_ = savedCaptureDeviceName_;
    return 0;
  }
  // Capture was off before the share, so stopping it restores that state.
  return stopCapture();
}

// Works only on a running screen share, not on a window share; otherwise it answers -1 and keeps
// the old region.
int VideoEngineImpl::changeScreenCaptureRegion(const ScreenRegion& region) {
  if (captureDeviceName_ != "TavroCapScreenShare" || !captureStarted_) return -1;
  // Compares sizes, not positions. Moving from (0, 0, 640, 480) to (100, 50, 740, 530) keeps 640 x
  // 480, so the running capturer just gets a new rectangle; a change of size needs the restart
  // below.
  if (region.right - region.left == screenRegion_.right - screenRegion_.left &&
      region.bottom - region.top == screenRegion_.bottom - screenRegion_.top) {
    // The scope is confined to this branch: a thread that holds it must not destroy a capturer, so
    // it must not still be open when capture is restarted below.
    TavroRTC::InputManagerReadScope scope(*inputManager_);
    if (TavroRTC::ViECapturer* capturer = scope.Capture(captureId_))
      capturer->SetCaptureRect(region.left, region.top, region.right, region.bottom);
    screenRegion_ = region;
    return 0;
  }
  screenRegion_ = region;
  stopCapture();
  // Set again after the stop, so that the restart picks the screen whatever name the stop left
  // behind.
  captureDeviceName_ = "TavroCapScreenShare";
  return startCapture(nullptr);
}

int VideoEngineImpl::setSendFecLevel(int level) {
  if (!initialized_) {
    Trace::Add(kTraceError, kTraceVideo, engineId_, kBinderNotInit, "setSendFecLevel");
    return -1;
  }
  return sendCodingModule_->SetSendFecLevel(level);
}

int VideoEngineImpl::setFecMode(int mode, int interval) {
  if (!initialized_) {
    Trace::Add(kTraceError, kTraceVideo, engineId_, "VideoEngine::setFecMode() VideoEngine not init");
    return -1;
  }
  fecMode_ = mode;
  sendCodingModule_->SetFecMode(mode, interval);
  return 0;
}

int VideoEngineImpl::setCodecSEI(const char* text, int length) {
  Trace::Add(kTraceInfo, kTraceVideo, engineId_, "%s: %s", "setCodecSEI", text ? text : "");
  // Tests the module itself rather than initialized_. Empty text of length 0 is passed on to it.
  if (!sendCodingModule_ || !text || length < 0) return -1;
  return sendCodingModule_->SetCodecSEI(reinterpret_cast<const uint8_t*>(text), length);
}

int VideoEngineImpl::requestStreamType(uint32_t uid, int type) {
  MediaEngineParameterCollection* p = parameters();
  const int applicationMode = p ? p->applicationMode.load() : 0;
  // Checks the type as well, although setStream has already done so, since this operation can be
  // called without that handler.
  if (applicationMode != MediaEngineParameterCollection::kApplicationModeCommunication || type > 1 || type < 0)
    return kBinderInvalidArgument;
  notLargeGroup_ = false;
  switchStream(uid, type, false);
  return 0;
}

void VideoEngineImpl::setLargeGroup(bool on) {
  Trace::Add(kTraceInfo, kTraceVideo, engineId_, "Large group video call mode: %d", on ? 1 : 0);
  largeGroup_ = on;
  // Not merely the opposite of largeGroup_ for good: requestStreamType clears this flag alone, so
  // both can be false at the same time.
  notLargeGroup_ = !on;
}

void VideoEngineImpl::switchStream(uint32_t uid, int type, bool fromNetworkObserver) {
  ParticipantManager& table = ParticipantManager::Instance();
  int current = -1;
  int lastRequested = -1;
  bool networkWanted = false;
  // The fields are copied out and the entry is released before the listener is called, so it is
  // not held during that call. An unknown uid leaves both streams at -1, and the request then goes
  // on as a change.
  if (Participant* participant = table.Acquire(uid)) {
    current = participant->stream_type;
    lastRequested = participant->wanted_stream;
    networkWanted = participant->stream_switch_override != -1;
    table.Release(uid);
  }
  Trace::Add(kTraceInfo, kTraceVideo, engineId_, "switchStream (%u): current %d lastRequested %d newRequested %d",
             uid, current, lastRequested, type);
  // Nothing is done only when the received stream and the last wanted one both equal the request.
  // If they differ, the request goes on even though the right stream may already be arriving.
  if (current == type && lastRequested == type) return;
  // While a network override is in force, a user's request for stream 0 is only noted as wanted
  // and the listener is not told. A request for stream 1 is not held back.
  if (networkWanted && !fromNetworkObserver && TavroRTC::VideoFecFrameMode() && type == 0) {
    Trace::Add(kTraceInfo, kTraceVideo, engineId_,
               "switchStream (uid %u fromNetOb %d): overwrite by netOb, not to switch to %d", uid, 0, type);
    table.SetWantedStream(uid, 0);
    return;
  }
  // The member is read once into a local, so the null test and the call use the same pointer.
  if (IVideoListener* listener = listener_) listener->switchVideoStream(uid, static_cast<VideoStreamType>(type));
  Trace::Add(kTraceInfo, kTraceVideo, engineId_, "switchStream (uid %u fromNetOb %d): switch to %d", uid,
             fromNetworkObserver ? 1 : 0, type);
  // A switch by the network observer leaves the wanted stream alone. If the user wanted 0 and the
  // observer asks for 1, the listener is told 1 while the record still says 0.
  if (!fromNetworkObserver) table.SetWantedStream(uid, type);
}

namespace {

// Runs call on the engine's current capturer while the input manager keeps it alive.
template <typename Result, typename Call>
Result binderWithCurrentCapturer(TavroRTC::ViEInputManager* manager, int captureId, Result none, Call call) {
  // Gives the caller's fallback without taking any lock when there is no manager or the capture id
  // is negative.
  if (!manager || captureId < 0) return none;
  TavroRTC::InputManagerReadScope scope(*manager);
  TavroRTC::ViECapturer* capturer = scope.Capture(captureId);
  // The call finishes before the scope is released. It must not destroy a capturer itself, because
  // that needs the same lock exclusively.
  return capturer ? call(capturer) : none;
}

}  // namespace

int VideoEngineImpl::setCameraZoom(float factor) {
  return binderWithCurrentCapturer(inputManager_.get(), captureId_, -1,
                             [factor](TavroRTC::ViECapturer* c) { return static_cast<int>(c->SetCameraZoom(factor)); });
}

float VideoEngineImpl::cameraMaxZoom() {
  // The fallback also fixes the result type of the template, so it is written as a float to keep
  // the fraction of the zoom factor.
  return binderWithCurrentCapturer(inputManager_.get(), captureId_, -1.0f,
                             [](TavroRTC::ViECapturer* c) { return c->GetCameraMaxZoom(); });
}

int VideoEngineImpl::cameraZoomSupported() {
  // Answering int keeps three cases apart: -1 when there is no current capturer, and otherwise the
  // capturer's own yes or no as a number.
  return binderWithCurrentCapturer(inputManager_.get(), captureId_, -1,
                             [](TavroRTC::ViECapturer* c) { return static_cast<int>(c->CameraZoomSupported()); });
}

int VideoEngineImpl::cameraTorchSupported() {
  return binderWithCurrentCapturer(inputManager_.get(), captureId_, -1,
                             [](TavroRTC::ViECapturer* c) { return static_cast<int>(c->CameraTorchSupported()); });
}

int VideoEngineImpl::cameraFocusSupported() {
  return binderWithCurrentCapturer(inputManager_.get(), captureId_, -1,
                             [](TavroRTC::ViECapturer* c) { return static_cast<int>(c->CameraFocusSupported()); });
}

int VideoEngineImpl::cameraFaceFocusSupported() {
  return binderWithCurrentCapturer(inputManager_.get(), captureId_, -1, [](TavroRTC::ViECapturer* c) {
    return static_cast<int>(c->CameraFaceFocusSupported());
  });
}

int VideoEngineImpl::setCameraFlash(bool on) {
  return binderWithCurrentCapturer(inputManager_.get(), captureId_, -1,
                             [on](TavroRTC::ViECapturer* c) { return static_cast<int>(c->SetCameraFlash(on)); });
}

int VideoEngineImpl::setCameraFaceDetection(bool on) {
  return binderWithCurrentCapturer(inputManager_.get(), captureId_, -1, [on](TavroRTC::ViECapturer* c) {
    return static_cast<int>(c->SetCameraFaceDetection(on));
  });
}

// Takes the view rectangle first and the focus point last. The binder passes the rectangle (0, 0,
// 1, 1) and an unscaled point, and nothing is converted here on the way to the capturer.
int VideoEngineImpl::setCameraFocus(float left, float top, float right, float bottom, bool inPreview, float x,
                                    float y) {
  return binderWithCurrentCapturer(inputManager_.get(), captureId_, -1, [=](TavroRTC::ViECapturer* c) {
    return static_cast<int>(c->SetCameraFocus(left, top, right, bottom, inPreview, x, y));
  });
}

}  // namespace media
}  // namespace tavro
