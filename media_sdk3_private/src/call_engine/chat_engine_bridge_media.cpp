// Video on and off, local capture and the renders, and the call's audio and video settings as
// they reach the media engine ("che." parameters through the registry, or direct calls).
#include <cstring>

#include "call_engine/call_context.h"
#include "call_engine/chat_engine_binding.h"
#include "call_engine/chat_engine_bridge.h"
#include "call_engine/chat_engine_bridge_shared.h"
#include "common/json_wrapper.h"
#include "common/log.h"
#include "common/sys_utils.h"
#include "main/rtc_engine_notification.h"

namespace tavro {
namespace rtc {
namespace che {

using commons::log;
using commons::log_error;
using commons::log_info;
using commons::log_warning;

namespace {

// Drives video from the call's parameters and reports the outcome to the host as events, warnings
// and errors. enableVideo runs initVideo and may go on through startVideo to startLocalVideo,
// which resets the stream state, starts capture and then starts the local render; disableVideo
// stops all of this. Settings take two routes: binding() calls need the video or audio engine
// pointer, while JSON passed to setCheParameters is built only once chatEngine_ is present.
// videoCodecMemo_ is shared with the packet path, so stopping video or resetting the stream state
// clears it.
constexpr int kWarningLocalView = 8;
constexpr int kErrorStartCamera = 1003;
constexpr int kErrorCameraRight = 1501;
constexpr int kErrorStartRemoteRender = 1004;
constexpr int kCounterAudioOption1 = 24;
constexpr int kCounterAudioOption2 = 25;
constexpr int kLowStreamJump = 0x1000;

struct CodecName {
  const char* name;
  int index;
};
// The video engine's codec index of each codec name.
constexpr CodecName kVideoCodecs[] = {{"vp8", 0}, {"h264", 1}, {"evp", 6}, {"default", 6}, {"e264", 7}};

}  // namespace

// ---- Video on and off --------------------------------------------------------------------------------

void ChatEngine::onEnableVideo(bool on) {
  if (on) {
    enableVideo();
  } else {
    disableVideo();
  }
}

// Any initVideo failure becomes -1, whatever its own code was. Outside a call and without preview
// this stops after initVideo and returns 0, so success here does not mean that the camera is
// running.
int ChatEngine::enableVideo() {
  applyApplicationMode(false);
  if (initVideo() != 0) return -1;
  if (callContext_.callState() == CallContext::Config::kInCall || callContext_.parameters().video.preview.value) {
    return startVideo();
  }
  return 0;
}

// Once past the enabled check, startVideoThread runs on every path, even when the engine is absent
// or the camera fails. If capture is already running, neither the stream state nor the local
// render is touched.
int ChatEngine::startVideo() {
  if (!callContext_.parameters().video.enabled.value) return kNotLoaded;
  RtcEngineNotification& n = callContext_.rtcContext().notification();
  if (!videoEngine_) {
    startVideoThread();
    n.onWarning(kWarningVideo, nullptr);
    return kNotLoaded;
  }
  if (binding().isCapturing(videoEngine_)) {
    startVideoThread();
    return 0;
  }
  int r = startLocalVideo();
  startVideoThread();
  // This comes on top of what startLocalVideo has reported: a failed local render gives the host
  // warning 8 and then 16, and a failed camera gives error 1003 or 1501 and then warning 16.
  if (r != 0) n.onWarning(kWarningVideo, nullptr);
  return r;
}

void ChatEngine::stopAllRemoteRenders() { stopRemoteVideo(0); }

// chatEngine_ is required first because stopRemoteVideo sends its request through it. Renders and
// capture stop before the video thread does.
int ChatEngine::disableVideo() {
  if (!chatEngine_) return kNotLoaded;
  if (videoEngine_) {
    // Sampled before the stops below, which would otherwise hide that video was running. The
    // stopped event is sent only if there was capture or a remote render to end.
    bool running = binding().isCapturing(videoEngine_) || binding().isRemoteRendering(videoEngine_);
    binding().stopLocalRender(videoEngine_);
    binding().stopCapture(videoEngine_);
    stopAllRemoteRenders();
    stopVideoThread();
    if (running) callContext_.rtcContext().notification().onEvent(RTC_EVENT_VIDEO_STOPPED, "video disabled");
  } else {
    stopAllRemoteRenders();
    stopVideoThread();
  }
  // Without this, onFilterVideoPacket would trust a codec choice from before the stop and skip its
  // switch when video packets arrive again.
  videoCodecMemo_ = kNoCodecMemo;
  return 0;
}

// Both callers come here only when capture is not running, since this restarts both send sequences
// at 0. The codec and profile results are dropped, so an unknown codec name or missing profile
// options do not keep startLocalVideo from starting the camera.
void ChatEngine::resetLocalVideoState() {
  videoCodecMemo_ = kNoCodecMemo;
  highStreamSeq_.store(0, std::memory_order_relaxed);
  lowStreamSeq_.store(0, std::memory_order_relaxed);
  localVideoStartMs_ = commons::steady_now_ms();
  setVideoCodec(callContext_.parameters().video.codec.value.c_str());
  applyVideoProfile();
}

// Returns 0 when capture is turned off in the parameters, so startVideo treats that as success. If
// capture already runs, the reset and camera start are skipped but the local render is still
// started.
int ChatEngine::startLocalVideo() {
  if (!callContext_.parameters().video.capture.value) {
    log(log_info, "[che] local video capture is disabled");
    return 0;
  }
  if (!videoEngine_) return kNotLoaded;
  RtcEngineNotification& n = callContext_.rtcContext().notification();
  if (binding().isCapturing(videoEngine_)) {
    log(log_info, "[che] startLocalVideo: video capture has been enabled");
  } else {
    resetLocalVideoState();
    int r = binding().startCapture(videoEngine_, 0);
    if (r != 0) {
      log(log_error, "[che] Unable to start capture video, res=%d", r);
      // The binding reports the missing camera right as a negative code, -1501, while the host
      // gets it as positive 1501. Other failures are all reported as 1003, and the caller still
      // receives the original code.
      if (r == -kErrorCameraRight) {
        n.onError(kErrorCameraRight, "no right to access camera");
      } else {
        n.onError(kErrorStartCamera, "start camera error");
      }
      return r;
    }
    if (binding().isCapturing(videoEngine_)) n.onEvent(RTC_EVENT_CAMERA_READY, "start camera success");
  }
  // A failure here leaves capture running; only the local view is missing.
  int r = binding().startLocalRender(videoEngine_);
  if (r != 0) {
    log(log_error, "[che] Unable to start render local video, res=%d", r);
    n.onWarning(kWarningLocalView, "invalid view for local video");
    return r;
  }
  return 0;
}

void ChatEngine::onEnableLocalVideo(bool on) {
  if (!videoEngine_) return;
  log(log_info, "[che] enable local video: %s", on ? "true" : "false");
  if (!on) return;
  if (binding().isCapturing(videoEngine_)) {
    log(log_warning, "[che] onEnableLocalVideo: video capture has been enabled");
    return;
  }
  resetLocalVideoState();
}

// ---- Renders -------------------------------------------------------------------------------------------

int ChatEngine::startVideoRenderer(unsigned uid) {
  if (!videoEngine_) return kNotLoaded;
  return uid == 0 ? binding().startLocalRender(videoEngine_) : binding().startRender(videoEngine_, uid);
}

int ChatEngine::startRemoteVideo(unsigned uid) {
  if (!videoEngine_) return kNotLoaded;
  int r = binding().startRender(videoEngine_, uid);
  if (r != 0) callContext_.rtcContext().notification().onError(kErrorStartRemoteRender, "start render remote video");
  return r;
}

// uid 0 stands for all remote renders, not for a peer: 0 sends stop_all_renders as true, while 42
// sends stop_render with 42. With no video engine there is nothing to stop, so the answer is 0
// rather than kNotLoaded.
int ChatEngine::stopRemoteVideo(unsigned uid) {
  if (!videoEngine_) return 0;
  if (!chatEngine_) return kNotLoaded;
  commons::cjson::JsonWrapper object;
  object.setObjectType();
  if (uid != 0) {
    object.setUIntValue("che.video.peer.stop_render", uid);
  } else {
    object.setBooleanValue("che.video.peer.stop_all_renders", true);
  }
  return setCheParameters(object);
}

void ChatEngine::onPeerJoined(unsigned, int) { checkBroadcasterMode(); }

void ChatEngine::onPeerOffline(unsigned uid, int) {
  stopRemoteVideo(uid);
  checkBroadcasterMode();
}

// ---- Settings ------------------------------------------------------------------------------------------

int ChatEngine::applyVideoProfile() {
  if (!videoEngine_) return kNotLoaded;
  VideoNetOptions o;
  if (!callContext_.getVideoProfileOptions(o)) {
    log(log_error, "[che] cannot applyVideoProfile: getVideoProfileOptions() returns false");
    return -4;
  }
  log(log_info, "[che] applyVideoProfile: %dx%d %d fps %d kbps", o.width, o.height, o.frameRate, o.bitrate);
  // The profile's bitrate is in kbps and is scaled by 1000 here: 400 is passed on as 400000.
  return binding().applyCaptureProfile(videoEngine_, o.width, o.height, o.frameRate, o.bitrate * 1000);
}

// The match is exact and case-sensitive: "h264" selects index 1, "H264" gives -2, and "evp" and
// "default" both select 6. videoCodecMemo_ is left alone, so a received packet can still make
// onFilterVideoPacket switch the codec.
int ChatEngine::setVideoCodec(const char* name) {
  if (!name || !*name) return -2;
  if (!videoEngine_) return kNotLoaded;
  for (const CodecName& c : kVideoCodecs) {
    if (std::strcmp(c.name, name) == 0) return binding().switchCodec(videoEngine_, c.index);
  }
  return -2;
}

int ChatEngine::setAudioCodec(const char* name) {
  if (!chatEngine_) return kNotLoaded;
  if (!name || !*name) return -2;
  commons::cjson::JsonWrapper object;
  object.setObjectType();
  object.setStringValue("che.audio.codec.name", name);
  return setCheParameters(object);
}

// Applies direct engine calls first and stops at the first failure, in which case none of the JSON
// parameters are sent. Codec, FEC level, auto resize and low-bitrate stream count from 0 up, so 0
// is a real value there; size, bitrate and frame rates must be positive, and 0 leaves them
// unchanged.
int ChatEngine::setVideoNetOptions(const VideoNetOptions& o) {
  if (!chatEngine_) return kNotLoaded;
  const int adjustedFrameRate = o.more[0];
  const int fecLevel = o.more[1];
  const int autoResize = o.more[2];
  const int lowBitrateStream = o.more[3];
  int r = 0;
  if (o.codec >= 0) {
    r = videoEngine_ ? binding().switchCodec(videoEngine_, o.codec) : kNotLoaded;
    if (r == 0) videoCodecMemo_ = o.codec;
  }
  if (r == 0 && o.width > 0 && o.height > 0) {
    r = videoEngine_ ? binding().setVideoSize(videoEngine_, static_cast<uint16_t>(o.width), static_cast<uint16_t>(o.height))
                     : kNotLoaded;
  }
  if (r == 0 && o.bitrate > 0) r = videoEngine_ ? binding().setMaxBitrate(videoEngine_, o.bitrate * 1000) : kNotLoaded;
  if (r == 0 && o.frameRate >= 1) r = videoEngine_ ? binding().setFrameRate(videoEngine_, o.frameRate) : kNotLoaded;
  if (r != 0) return r;
  commons::cjson::JsonWrapper object;
  object.setObjectType();
  bool any = false;
  if (adjustedFrameRate > 0) {
    object.setIntValue("che.video.local.adjust.frame_rate", adjustedFrameRate);
    any = true;
  }
  if (fecLevel >= 0) {
    object.setIntValue("che.video.set_send_fec_level", fecLevel);
    any = true;
  }
  if (autoResize >= 0) {
    object.setBooleanValue("che.video.enableAutoVideoResize", autoResize != 0);
    any = true;
  }
  if (lowBitrateStream >= 0) {
    log(log_info, "[che] set video stream dual mode: low-bitrate %s", lowBitrateStream ? "true" : "false");
    object.setIntValue("che.video.enableLowBitRateStream", lowBitrateStream ? 1 : 0);
    // Moves the low stream's next sequence number ahead by 4096, for example from 10 to 4106,
    // whether the stream is being turned on or off.
    lowStreamSeq_.fetch_add(kLowStreamJump, std::memory_order_relaxed);
    any = true;
  }
  return any ? setCheParameters(object) : r;
}

// A codec failure ends the call before anything else is applied. After that every requested option
// is tried and the first error is kept: if DTX gives -1 and the playout delay gives -2, the result
// is -1.
int ChatEngine::setAudioNetOptions(const AudioNetOptions& o) {
  if (!audioEngine_) return kNotLoaded;
  if (o.codecName) {
    int r = setAudioCodec(o.codecName);
    if (r != 0) return r;
  }
  int result = 0;
  auto keep = [&result](int r) {
    if (result == 0) result = r;
  };
  if (o.dtx >= 0) keep(binding().setDtxMode(audioEngine_, o.dtx));
  if (o.framesPerPacket > 0 && o.interleavesPerPacket >= 0) {
    keep(binding().setPacketization(audioEngine_, o.framesPerPacket, o.interleavesPerPacket));
    // The counters record the requested values even when setPacketization failed.
    if (ICallReporter* reporter = callContext_.getICallReporter()) {
      reporter->setEventCounter(kCounterAudioOption1, o.framesPerPacket);
      reporter->setEventCounter(kCounterAudioOption2, o.interleavesPerPacket);
    }
  }
  if (o.minPlayoutDelay >= 0) keep(binding().setMinPlayoutDelay(audioEngine_, o.minPlayoutDelay));
  if (o.maxPlayoutDelay >= 0) keep(binding().setMaxPlayoutDelay(audioEngine_, o.maxPlayoutDelay));
  return result;
}

int ChatEngine::setupAudioOptions() {
  const CallParameterCollection::Audio& a = callContext_.parameters().audio;
  AudioNetOptions o;
  if (!a.codec.value.empty()) o.codecName = a.codec.value.c_str();
  o.dtx = a.dtx.value;
  o.framesPerPacket = a.framesPerPacket.value;
  o.interleavesPerPacket = a.interleavesPerPacket.value;
  o.minPlayoutDelay = a.minPlayoutDelayMs;
  o.maxPlayoutDelay = a.maxPlayoutDelayMs;
  return setAudioNetOptions(o);
}

// ---- Thin forwards ---------------------------------------------------------------------------------

int ChatEngine::getSendTargetBitrate(unsigned& out) const {
  // Without the video engine, out keeps whatever the caller had in it.
  if (!videoEngine_) return kNotLoaded;
  binding().getTargetSendBitrate(videoEngine_, out);
  return 0;
}

int ChatEngine::setVideoMinimumPlayout(unsigned uid, int ms) {
  if (!videoEngine_) return kNotLoaded;
  return binding().setMinimumPlayout(videoEngine_, uid, ms);
}

int ChatEngine::setActualSendBitrate(int a, int b) {
  if (!videoEngine_) return kNotLoaded;
  return binding().setActualSendBitrate(videoEngine_, a, b);
}

void ChatEngine::notifyPeerNetworkType(unsigned uid, int type) {
  if (videoEngine_) binding().notifyNetworkType(videoEngine_, uid, type);
}

bool ChatEngine::isVideoCapturing() const { return videoEngine_ && binding().isCapturing(videoEngine_); }

int ChatEngine::getEngineEvents(media::ChatEngineEventData& out) {
  if (!chatEngine_) return kNotLoaded;
  chatEngine_->getEngineEvents(out);
  return 0;
}

}  // namespace che
}  // namespace rtc
}  // namespace tavro
