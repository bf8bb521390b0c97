// The call context's parameter side: its own keys as the registry's default handler, and the
// observers and filters that turn "rtc.*" changes into call behaviour.
#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "call_engine/call_context.h"
#include "call_engine/call_manager.h"
#include "call_engine/sei_encoder.h"
#include "call_engine/sync_data_set.h"
#include "common/json_wrapper.h"
#include "common/log.h"
#include "common/port_allocator.h"
#include "main/chat_engine_lib.h"
#include "main/rtc_context.h"
#include "main/rtc_object_makers.h"
#include "main/video_profile.h"
#include "video_parameter_check.h"

namespace tavro {
namespace rtc {

using commons::log;
using commons::log_error;
using commons::log_info;
using commons::log_warning;
using commons::cjson::JsonWrapper;

namespace {

// These codes go back to whoever set the parameter; zero means accepted, and the filters below use
// the same scale.
constexpr int kWrongValue = -2;
constexpr int kNotHandled = -4;
constexpr int kWrongState = -5;

// Entries must be lower case: onEncryptionModeFilter lowers the host's text before comparing, so
// an entry with a capital could not match.
const char* const kEncryptionModes[] = {"aes-128-xts", "aes-256-xts", "aes-128-ecb"};

// kbit/s to bit/s for the check, saturated: the host chooses the value, and a wrapped product
// would pass as some unrelated bitrate.
int bitsPerSecond(int kbps) {
  // The product is formed in 64 bits before the clamp. For example, 3000000 kbit/s gives
  // 3000000000, which is above INT32_MAX and comes back as 2147483647, while 500 gives 500000.
  const int64_t bps = static_cast<int64_t>(kbps) * 1000;
  return static_cast<int>(std::min<int64_t>(std::max<int64_t>(bps, INT32_MIN), INT32_MAX));
}

// RalidateVideoParameters without the media engine's library.
constexpr int kMediaEngineNotLoaded = -7;

// The media engine's check of an explicit video profile (bitrate in bit/s); without the media
// engine the same check runs here, so that a profile is checked, not refused, either way.
int checkExplicitVideoProfile(int& width, int& height, int& frameRate, int& bitrate, bool communication) {
  // All four values are passed by reference, so a check can adjust them in place. Callers read a
  // negative result as refused, zero as accepted unchanged and a positive one as accepted with
  // adjusted values.
  int r = RalidateVideoParameters(width, height, frameRate, bitrate, communication);
  if (r == kMediaEngineNotLoaded) r = media::checkVideoParameters(width, height, frameRate, bitrate, communication);
  return r;
}

// Digits and exactly three dots.
bool looksLikeIpv4(const std::string& text) {
  // Only the shape is tested, not the range of each number. Empty text has no dots and fails, and
  // so does a host name, at its first letter.
  int dots = 0;
  for (char c : text) {
    if (c == '.') {
      ++dots;
    } else if (!std::isdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return dots == 3;
}

}  // namespace

// Two kinds of slot are connected here. Those taking const references only observe a change; those
// taking plain references and returning int are filters, which can refuse a value or rewrite it.
// The slots for the mirrored local view and the client role are missing on purpose of the profile:
// setupChannelProfile connects them for live broadcasting and disconnects them otherwise.
void CallContext::connectParameterSlots() {
  CallParameterCollection& p = *parameters_;
  p.network.lastmileTest.connect(this, [this](const bool& on) { onLastmileTest(on); });
  p.video.profile.connect(this, [this](int& profile, bool& swap) { return onVideoProfileChanged(profile, swap); });
  p.video.preview.connect(this, [this](const bool& on) { onVideoPreview(on); });
  p.audio.enabled.connect(this, [this](const bool& on) { onEnableAudio(on); });
  p.audio.paused.connect(this, [this](const bool& on) { onPauseAudio(on); });
  p.video.enabled.connect(this, [this](const bool& on) { onEnableVideo(on); });
  p.audio.mutePeers.connect(this, [this](const bool& on) { onMuteAllPeersAudio(on); });
  p.video.mutePeers.connect(this, [this](const bool& on) { onMuteAllPeersVideo(on); });
  p.video.setRemoteDefaultVideoStreamType.connect(this,
                                                  [this](int& type) { return onSetRemoteDefaultVideoStreamType(type); });
  p.misc.encryptionMode.connect(this, [this](std::string& mode) { return onEncryptionModeFilter(mode); });
  p.misc.channelProfile.connect(this, [this](int& profile) { return onChannelProfileFilter(profile); });
  p.misc.minPlayoutDelay.connect(this, [this](const int& delay) { initializeMinPlayoutDelay(delay); });
  p.network.udpPortRange.connect(this, [this](int& low, int& high) { return onPortRangeFilter(low, high); });
  p.network.proxyServer.connect(
      this, [this](int& type, std::string& address, int& port) { return onProxyFilter(type, address, port); });
}

// ---- Own keys ----------------------------------------------------------------------------------

int CallContext::onSetParameter(const std::string& key, cJSON* const& value) {
  const char* k = key.c_str();
  if (std::strcmp(k, "rtc.log_file") == 0) {
    // Reached only by the host's own sets: the remote form's key filter refuses this key.
    if (!cJSON_IsString(value) || !value->valuestring) return kWrongValue;
    // The engine's start opened its own file; the running service switches to this one (a second
    // open would leave it on the first).
    commons::log_config::set_log_file(value->valuestring, kLogFileLimit);
    return 0;
  }
  if (std::strcmp(k, "rtc.log_filter") == 0) {
    // The number is used as a bit pattern, hence the cast to unsigned.
    if (!cJSON_IsNumber(value)) return kWrongValue;
    commons::log_config::set_log_filters(static_cast<unsigned>(value->valueint));
    return 0;
  }
  // One flag serves both recording keys, so they share the checks on the service and on the
  // string. The service is null when the factory cannot make web-request clients, and an empty
  // string is refused before either request is made.
  const bool startRecording = std::strcmp(k, "rtc.api.start_recording_service") == 0;
  if (startRecording || std::strcmp(k, "rtc.api.stop_recording_service") == 0) {
    if (!recordingService_ || !cJSON_IsString(value) || !value->valuestring || !*value->valuestring) return kWrongValue;
    return startRecording ? recordingService_->startRecording(value->valuestring)
                          : recordingService_->stopRecording(value->valuestring);
  }
  if (std::strcmp(k, "rtc.api.query_recording_service_status") == 0) {
    // Only a JSON true starts the query; false, a number or a string is refused.
    if (!recordingService_ || !cJSON_IsTrue(value)) return kWrongValue;
    return recordingService_->queryStatus();
  }
  if (std::strcmp(k, "rtc.api.clear_video_compositing_layout") == 0) {
    if (seiEncoder_) seiEncoder_->clear();
    return kWrongValue;
  }
  // The value is not looked at: setting this key at all ends the call, and the caller gets
  // stopCall's result.
  if (std::strcmp(k, "rtc.api.leave_channel") == 0) return stopCall();
  return kNotHandled;
}

// Two of these keys act when they are read: they take or give back a reference on the media
// engine, and the 0 they put out carries no information. Each read counts, so a host must pair
// them. An unknown key gives kWrongValue here, where onSetParameter gives kNotHandled.
int CallContext::onGetParameter(const std::string& key, const char*, JsonWrapper& out) {
  if (key == "rtc.call_id") {
    out.setStringValue(callId_.c_str());
    return 0;
  }
  if (key == "rtc.addref_media_engine") {
    addMediaEngineRef();
    out.setIntValue(0);
    return 0;
  }
  if (key == "rtc.delref_media_engine") {
    delMediaEngineRef();
    out.setIntValue(0);
    return 0;
  }
  return kWrongValue;
}

// ---- Local mute and media switches -------------------------------------------------------------

void CallContext::applyMediaEngineParameter(const char* key, bool value) {
  // Wraps the single switch in a JSON object, so that it reaches the registry by the same entry
  // point as a whole set of parameters, such as the one from the configuration file.
  JsonWrapper object;
  object.setObjectType();
  object.setBooleanValue(key, value);
  context_.parameters().onSetParameters(object, false, true, false);
}

void CallContext::muteLocalAudioStream(bool mute) {
  parameters_->audio.muteMe.value = mute;
  applyMediaEngineParameter("che.audio.mute_me", mute);
}

void CallContext::muteLocalVideoStream(bool mute) {
  parameters_->video.muteMe.value = mute;
  // This key switches sending on, the opposite sense of mute, so the value is inverted: muting
  // sets it to false. The audio key above has the same sense as its argument.
  applyMediaEngineParameter("che.video.local.send", !mute);
}

bool CallContext::isEncryptionEnabled() const {
  // Either source is enough: a packet observer set by the host, or a non-empty master key. The
  // encryption mode alone does not count as encryption.
  return context_.packetObserver() != nullptr || !parameters_->misc.encryptionMasterKey.value.empty();
}

bool CallContext::getVideoProfileOptions(VideoNetOptions& options) {
  // In the stored video profile, value1 is the profile number and value2 the flag that swaps width
  // and height.
  return context_.getVideoOptionsByProfile(parameters_->video.profile.value1, parameters_->video.profile.value2,
                                           options);
}

void CallContext::switchVideoStream(uint32_t uid, int streamType) {
  log(log_info, "[cc] request to switch user %u video stream to %d", uid, streamType);
  int current = -1;
  // The request is dropped only when the peer manager knows the user's expected stream and it is
  // already the wanted one. With no peer manager or an unknown user the signal still goes out.
  if (peerManager_ && peerManager_->getPeerExpectedVideoStreamType(uid, current) && current == streamType) return;
  signals_.switchPeerVideoStreamSignal.emit(uid, streamType);
}

void CallContext::onAudioStatusChanged() {
  const CallParameterCollection& p = *parameters_;
  // Pausing counts only while the link is up. With audio enabled and paused but no link, the
  // result is "enable"; once the link is up, the same two settings give "disable". The outcome
  // therefore depends on the link state as well as on the parameters.
  bool disabled = !p.audio.enabled.value || (linkUp_ && p.audio.paused.value);
  log(log_info, "onAudioStatusChanged %s audio", disabled ? "disable" : "enable");
  applyMediaEngineParameter("che.disable.audio", disabled);
}

void CallContext::onEnableAudio(bool on) {
  // onAudioStatusChanged reads the stored flags and not this argument, so the new value must
  // already be stored when this observer runs.
  onAudioStatusChanged();
  log(log_info, "API call to %s audio", on ? "enable" : "disable");
  syncDataSet_->updateSubscribedStreams();
  signals_.enableAudioSignal.emit(on);
  context_.notification().onApiCallExecuted(on ? "rtc.api.enable_audio" : "rtc.api.disable_audio", 0);
}

void CallContext::onPauseAudio(bool paused) {
  // Pausing goes through the same combined switch as enabling, so resuming does not turn audio on
  // while it is disabled. Unlike onEnableAudio, no signal is emitted.
  onAudioStatusChanged();
  log(log_info, "API call to %s audio", paused ? "paused" : "resumed");
  syncDataSet_->updateSubscribedStreams();
  context_.notification().onApiCallExecuted(paused ? "rtc.api.pause_audio" : "rtc.api.resume_audio", 0);
}

void CallContext::onEnableVideo(bool on) {
  log(log_info, "API call to %s video", on ? "enable" : "disable");
  syncDataSet_->updateSubscribedStreams();
  signals_.enableVideoSignal.emit(on);
  context_.notification().onApiCallExecuted(on ? "rtc.api.enable_video" : "rtc.api.disable_video", 0);
}

void CallContext::onVideoPreview(bool start) {
  // Preview is for idle mode only. In a call or an echo test the request is logged and dropped,
  // and no API event is reported.
  if (callState_ != Config::kIdle) {
    log(log_error, "API call failed to %s video preview due to not in idle mode", start ? "start" : "stop");
    return;
  }
  if (start) {
    log(log_info, "API call to %s video preview", "start");
    // A preview holds its own reference on the media engine until it is stopped. The pointer is
    // tested only afterwards, because taking the reference is what can bring the engine into
    // being.
    addMediaEngineRef();
    if (mediaEngine_) signals_.enableVideoSignal.emit(true);
    context_.notification().onApiCallExecuted("rtc.api.start_preview", 0);
    return;
  }
  log(log_info, "API call to %s video preview", "stop");
  // The reference is given back only if video is being captured. A stop without that test would
  // lower the count on behalf of some other holder; instead it is reported with code 1.
  if (mediaEngine_ && mediaEngine_->isVideoCapturing()) {
    delMediaEngineRef();
    // Giving back the reference may have ended the engine, so the pointer is tested again before
    // the signal.
    if (mediaEngine_) signals_.enableVideoSignal.emit(false);
    context_.notification().onApiCallExecuted("rtc.api.stop_preview", 0);
  } else {
    context_.notification().onApiCallExecuted("rtc.api.stop_preview", 1);
  }
}

void CallContext::onMuteAllPeersAudio(bool mute) {
  // The subscribed streams are brought up to date before the signal, so its receivers find the
  // data set already reflecting the change.
  syncDataSet_->updateSubscribedStreams();
  signals_.muteAllPeersAudioSignal.emit(mute);
}

void CallContext::onMuteAllPeersVideo(bool mute) {
  syncDataSet_->updateSubscribedStreams();
  signals_.muteAllPeersVideoSignal.emit(mute);
}

int CallContext::onSetRemoteDefaultVideoStreamType(int type) {
  // Stricter than the channel profile filter: an echo test blocks this change too, not just a
  // call.
  if (callState_ != Config::kIdle) {
    log(log_warning, "Failed to SetRemoteDefaultVideoStreamType, since it's not in idle");
    return kWrongState;
  }
  log(log_info, "API call to SetRemoteDefaultVideoStreamType: %d", type);
  // The data set reads the stored value, which the helper writes only after this filter: store
  // it first so that the stream bits see it.
  parameters_->video.setRemoteDefaultVideoStreamType.value = type;
  syncDataSet_->updateSubscribedStreams();
  context_.notification().onApiCallExecuted("rtc.api.set_remote_default_video_stream_type", 0);
  return 0;
}

void CallContext::onLastmileTest(bool on) {
  int r = doLastmileTest(on);
  context_.notification().onApiCallExecuted(on ? "rtc.api.enable_lastmile_test" : "rtc.api.disable_lastmile_test", r);
}

int CallContext::doLastmileTest(bool on) {
  // The test object itself is the running flag. Switching on twice keeps the first test, and
  // switching off without one leaves the last results as they were.
  if (on) {
    if (lastMileTest_) return 0;
    // In a call only an audience member of a live channel may measure its path.
    if (callState_ == Config::kInCall && !(channelProfile() == kProfileLiveBroadcasting && clientRole_ == kRoleAudience)) {
      return 0;
    }
    // The maker entry may be empty; then no test object is made and a later switch-off finds
    // nothing to stop.
    const RtcObjectMakers& makers = rtcObjectMakers();
    if (makers.lastMileTest) lastMileTest_.reset(makers.lastMileTest(*this));
    return 0;
  }
  if (lastMileTest_) {
    // The results are copied out before the object is destroyed, so lastmileQuality and
    // lastmileLoss can still answer afterwards.
    lastmileResults_[0] = lastMileTest_->quality();
    lastmileResults_[1] = lastMileTest_->secondValue();
    lastMileTest_.reset();
  }
  return 0;
}

// ---- Channel profile and client role -----------------------------------------------------------

int CallContext::onChannelProfileFilter(int profile) {
  // The state is checked first, so during a call even an out-of-range profile gets kWrongState. An
  // echo test does not block the change.
  if (callState_ == Config::kInCall) return kWrongState;
  if (profile > 2 || profile < 0) return kWrongValue;
  // The stored value is what the steps below read.
  parameters_->misc.channelProfile.value = profile;
  revalidateVideoParameters();
  setupChannelProfile(profile);
  return 0;
}

// Applies a profile that is already accepted: it decides whether role and mirroring changes reach
// this object, then sets delays and mutes for the current role. A context that never changed its
// role is an audience member, so moving it to live broadcasting mutes its local audio and video
// and asks for a delay of 3000 ms.
void CallContext::setupChannelProfile(int profile) {
  CallParameterCollection& p = *parameters_;
  if (profile == kProfileLiveBroadcasting) {
    p.video.localMirrored.connect(this, [this](const bool& on) { onLocalViewSettingChanged(on); });
    p.misc.clientRole.connect(this,
                              [this](int& role, std::string& key) { return onRequestChangeClientRole(role, key); });
    initializeChannelProfileAndClientRoleSettings(profile, clientRole_);
  } else if (profile == kProfileCommunication || profile == kProfileGame) {
    p.video.localMirrored.disconnect();
    p.misc.clientRole.disconnect();
    initializeChannelProfileAndClientRoleSettings(profile, clientRole_);
    onMediaEngineModeChanged(false);
  }
}

// Chooses delays and local mutes from profile and role; the role matters only under live
// broadcasting. An unknown combination returns false before anything is changed, which
// onClientRoleChanged relies on to keep the old role.
bool CallContext::initializeChannelProfileAndClientRoleSettings(int profile, int role) {
  CallParameterCollection& p = *parameters_;
  int audio = 0;
  int video = 0;
  if (profile == kProfileCommunication || profile == kProfileGame) {
    if (unifiedCommunication()) {
      audio = video = 350;
    } else {
      audio = 100;
      video = 500;
    }
    // The user id is 0 when idle. Once one is set, the local mutes are left as they are, so
    // reapplying the profile does not undo a mute chosen during the call.
    if (uid_ == 0) {
      muteLocalAudioStream(false);
      muteLocalVideoStream(false);
    }
  } else if (profile == kProfileLiveBroadcasting && role == kRoleBroadcaster) {
    audio = video = 350;
    muteLocalAudioStream(false);
    muteLocalVideoStream(false);
  } else if (profile == kProfileLiveBroadcasting && role == kRoleAudience) {
    audio = video = 3000;
    muteLocalAudioStream(true);
    muteLocalVideoStream(true);
  } else {
    return false;
  }
  // The host's minimum is a floor under the defaults. For plain communication with a floor of 400,
  // audio becomes max(100, 400) = 400 and video stays at max(500, 400) = 500.
  int floor = p.misc.minPlayoutDelay.value;
  p.audio.minPlayoutDelayMs = std::max(audio, floor);
  p.video.minPlayoutDelayMs = std::max(video, floor);
  applyMinPlayoutDelay();
  return true;
}

void CallContext::applyMinPlayoutDelay() {
  // Without a media engine the delays simply stay in the parameters. Only the audio delay is
  // handed over here.
  if (!mediaEngine_) return;
  AudioNetOptions options;
  options.minPlayoutDelay = parameters_->audio.minPlayoutDelayMs;
  mediaEngine_->setAudioNetOptions(options);
}

// Fills both outputs only when it returns true; for an unknown profile or role they keep what the
// caller put in.
bool CallContext::getDefaultMinPlayoutDelay(int& audio, int& video) const {
  int profile = channelProfile();
  if (profile == kProfileCommunication || profile == kProfileGame) {
    audio = 100;
    video = 500;
    return true;
  }
  if (profile == kProfileLiveBroadcasting) {
    if (clientRole_ == kRoleBroadcaster) {
      audio = video = 350;
      return true;
    }
    if (clientRole_ == kRoleAudience) {
      audio = video = 3000;
      return true;
    }
  }
  return false;
}

void CallContext::initializeMinPlayoutDelay(int delay) {
  int audio = 0;
  int video = 0;
  if (!getDefaultMinPlayoutDelay(audio, video)) return;
  // Each delay is compared with its own default. In a communication channel a delay of 300 raises
  // audio from 100 to 300 and leaves video alone, as 500 is already higher.
  if (audio < delay) parameters_->audio.minPlayoutDelayMs = delay;
  if (video < delay) parameters_->video.minPlayoutDelayMs = delay;
  applyMinPlayoutDelay();
}

void CallContext::onClientRoleChanged(int role) {
  // Repeating the current role does nothing: no version step, signal or notification.
  if (role == clientRole_) return;
  // The new role is passed in explicitly because clientRole_ still holds the old one, and it stays
  // so if the combination is refused.
  if (!initializeChannelProfileAndClientRoleSettings(channelProfile(), role)) {
    log(log_warning, "error setting client role to %d", role);
    return;
  }
  int old = clientRole_;
  // Cleared on each real role change and set again only for audience to broadcaster during a call,
  // so going back to audience also clears it.
  becameBroadcaster_ = false;
  clientRole_ = role;
  if (callState_ == Config::kInCall && old == kRoleAudience && role == kRoleBroadcaster) {
    becameBroadcaster_ = true;
    // In a call only an audience member may measure its path, so a running test ends here and its
    // results are kept.
    doLastmileTest(false);
  }
  log(log_info, "set client role to %s", role == kRoleBroadcaster ? "broadcaster" : "audience");
  // The role is stored and the data set's version raised before the signal, so receivers see the
  // new state; the host is told last.
  syncDataSet_->incVersion();
  signals_.clientRoleChangedSignal.emit(old, role);
  onMediaEngineModeChanged(false);
  context_.notification().onClientRoleChanged(static_cast<CLIENT_ROLE_TYPE>(old), static_cast<CLIENT_ROLE_TYPE>(role));
}

// Filter for the client role. Without a key the role changes at once. With a key, role and key are
// stored and the call manager, if there is one, sends a request; clientRole_ itself is not touched
// here.
int CallContext::onRequestChangeClientRole(int role, std::string& permissionKey) {
  RtcEngineNotification& n = context_.notification();
  // API events are held back during the change, and the former setting is put back at the end, not
  // plain false, so an outer suppression survives. All paths must reach that restore; an early
  // return would leave events suppressed.
  bool previous = n.suppressApiEvents(true);
  int result = 0;
  if (permissionKey.empty()) {
    onClientRoleChanged(role);
  } else if (role != kRoleBroadcaster && role != kRoleAudience) {
    result = -1;
  } else {
    parameters_->misc.clientRole.value1 = role;
    parameters_->misc.clientRole.value2 = permissionKey;
    if (callManager_) callManager_->sendClientRoleChangeReq();
  }
  n.suppressApiEvents(previous);
  return result;
}

void CallContext::setupCommunicationMode() {
  // Reapplies the stored profile, which also connects or disconnects the role and mirroring slots
  // to match it.
  setupChannelProfile(channelProfile());
  if (unifiedCommunication()) signals_.communicationModeSignal.emit(true);
}

void CallContext::onMediaEngineModeChanged(bool mode) {
  if (mediaEngine_) mediaEngine_->onApplicationModeChanged(mode);
}

// The new mirror value is not used; the media engine is only told that something changed, with
// true where role and profile changes pass false.
void CallContext::onLocalViewSettingChanged(bool) { onMediaEngineModeChanged(true); }

// ---- Video profile -----------------------------------------------------------------------------

int CallContext::onVideoProfileChanged(int profile, bool swap) {
  // The custom number stands for explicit settings, which only setVideoProfileEx can supply, so it
  // cannot be chosen by number.
  if (profile == VideoProfile::kCustomProfile) return kWrongValue;
  VideoNetOptions options;
  if (!context_.getVideoOptionsByProfile(profile, swap, options)) return kWrongValue;
  // Replaces explicit settings with zeros. This comes after the lookup, so an unknown profile
  // leaves them in place.
  context_.setVideoProfileEx(-1, 0, 0, 0, 0);
  if (mediaEngine_) {
    // The stored pair is normally written only after the filter returns. It is written early here
    // because the engine is told to apply the profile before that.
    parameters_->video.profile.value1 = profile;
    parameters_->video.profile.value2 = swap;
    mediaEngine_->applyVideoProfile();
  }
  log(log_info, "video profile is set to %d swap %s", profile, swap ? "true" : "false");
  return 0;
}

bool CallContext::isVideoProfileAcceptable(protocol::CmdSetVideoProfileEx& cmd) {
  // The command carries kbit/s and the check works in bit/s. If 500 goes in as 500000 and is
  // adjusted to 400000, the command gets 400 back. Width, height and frame rate are adjusted in
  // the command directly.
  int bitrate = bitsPerSecond(cmd.bitrate);
  int profile = channelProfile();
  int r = checkExplicitVideoProfile(cmd.width, cmd.height, cmd.frameRate, bitrate,
                                    profile == kProfileCommunication || profile == kProfileGame);
  if (r > 0) cmd.bitrate = bitrate / 1000;
  return r >= 0;
}

int CallContext::setVideoProfileEx(protocol::CmdSetVideoProfileEx& cmd) {
  // From here on the command may hold adjusted values, and those are what gets stored. The profile
  // is marked custom only after the context has accepted them, so a failure keeps the previous
  // profile.
  if (!isVideoProfileAcceptable(cmd)) return kWrongValue;
  int r = context_.setVideoProfileEx(-1, cmd.width, cmd.height, cmd.frameRate, cmd.bitrate);
  if (r != 0) return r;
  parameters_->video.profile.value1 = VideoProfile::kCustomProfile;
  parameters_->video.profile.value2 = false;
  if (mediaEngine_) mediaEngine_->applyVideoProfile();
  return 0;
}

void CallContext::revalidateVideoParameters() {
  // The limits depend on the channel profile, so explicit settings accepted under the old one are
  // checked again. Numbered profiles are left alone.
  if (parameters_->video.profile.value1 != VideoProfile::kCustomProfile) return;
  VideoNetOptions options;
  if (!getVideoProfileOptions(options)) return;
  protocol::CmdSetVideoProfileEx cmd;
  cmd.width = options.width;
  cmd.height = options.height;
  cmd.frameRate = options.frameRate;
  cmd.bitrate = options.bitrate;
  int bitrate = bitsPerSecond(cmd.bitrate);
  int profile = channelProfile();
  int r = checkExplicitVideoProfile(cmd.width, cmd.height, cmd.frameRate, bitrate,
                                    profile == kProfileCommunication || profile == kProfileGame);
  // Zero means the settings still fit and a negative result means they were refused; either way
  // the stored ones stay. Only adjusted values are written back.
  if (r < 1) return;
  context_.setVideoProfileEx(-1, cmd.width, cmd.height, cmd.frameRate, bitrate / 1000);
  if (mediaEngine_) mediaEngine_->applyVideoProfile();
}

// ---- Transport -------------------------------------------------------------------------------

int CallContext::onEncryptionModeFilter(std::string& mode) {
  if (callState_ == Config::kInCall) return kWrongState;
  std::string lower = mode;
  // Lowering the text makes the comparison ignore case. The lowered form is written back through
  // the reference, so "AES-128-XTS" is passed on as "aes-128-xts". Empty text is accepted as well.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  bool known = lower.empty();
  for (const char* m : kEncryptionModes) known = known || lower == m;
  if (!known) return kWrongValue;
  mode = lower;
  return 0;
}

int CallContext::onPortRangeFilter(int low, int high) {
  // The range can be set once and not during a call. It needs at least two ports: 5000 to 5001
  // passes, 5000 to 5000 does not. These bounds also keep the casts to 16 bits lossless.
  if (callState_ == Config::kInCall || low <= 0 || high > 0xffff || low >= high || portAllocator_) return kWrongValue;
  portAllocator_ = std::make_shared<commons::port_allocator>(static_cast<uint16_t>(low), static_cast<uint16_t>(high));
  IReportService* report = context_.getReportService();
  // The report service shares the same allocator, so its ports come from the host's range too.
  if (report) report->setPortAllocator(portAllocator_);
  return 0;
}

int CallContext::onProxyFilter(int type, const std::string& address, int port) {
  // Like the port range, a proxy can be set once and not during a call; 0 is the only type
  // accepted.
  if (callState_ == Config::kInCall || address.empty() || port <= 0 || port > 0xffff || type != 0 || proxy_) {
    return kWrongValue;
  }
  bool ipv6 = address.find(':') != std::string::npos;
  // Text that names no usable address is accepted without making a proxy, so proxy_ stays null and
  // a later set can still supply one.
  if (!ipv6 && (address == "0.0.0.0" || !looksLikeIpv4(address))) return 0;
  // An address text that does not parse makes nothing, like one that is not an address at all
  // (an IPv6 text must not fall back to the unspecified address); the array is still kept.
  in6_addr parsed6;
  if (ipv6 && (inet_pton(AF_INET6, address.c_str(), &parsed6) != 1 || IN6_IS_ADDR_UNSPECIFIED(&parsed6))) return 0;
  auto proxy = std::make_unique<commons::socks5_client>();
  proxy->relay_address = commons::ip::to_address(address, static_cast<uint16_t>(port));
  if (proxy->relay_address.sa.sa_family != AF_INET && proxy->relay_address.sa.sa_family != AF_INET6) return 0;
  // Stored only after the last check, so a non-null proxy_ holds an IPv4 or IPv6 relay address,
  // which proxyAddress hands out.
  proxy_ = std::move(proxy);
  IReportService* report = context_.getReportService();
  if (report) report->setProxyServer(proxy_->relay_address);
  return 0;
}

// ---- Configuration file ------------------------------------------------------------------------

bool CallContext::loadConfigFromFile(const std::string& dir) {
  std::string path;
  // An empty directory means the working directory. Otherwise a separator is added only if
  // missing, so "/data" and "/data/" both give "/data/tavrosdk.json".
  if (dir.empty()) {
    path = kConfigFileName;
  } else if (dir.back() == '/' || dir.back() == '\\') {
    path = dir + kConfigFileName;
  } else {
    path = dir + "/" + kConfigFileName;
  }
  // No file is the usual case; one that is there and not applied is named, or the operator would
  // never learn that none of its parameters took effect.
  struct stat st;
  // Only a missing file is passed over in silence. Any other stat failure, such as denied access,
  // goes on to the read, whose error is then logged.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return false;
  JsonWrapper object;
  std::string why;
  if (!object.fromFile(path.c_str(), &why)) {
    log(log_error, "configuration file %s ignored: %s", path.c_str(), why.c_str());
    return false;
  }
  if (!object.isObject()) {
    log(log_error, "configuration file %s ignored: no JSON object", path.c_str());
    return false;
  }
  context_.parameters().onSetParameters(object, true, true, false);
  // True means that the file was read and its object handed to the registry, not that each key in
  // it was accepted.
  return true;
}

}  // namespace rtc
}  // namespace tavro
