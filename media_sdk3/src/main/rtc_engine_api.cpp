// The engine's API calls: the checking half on the caller's thread, the work posted to
// "RtcEngineThread" (or written as one parameter), and the outcome reported to the host.
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include "call_engine/call_context.h"
#include "call_engine/call_manager.h"
#include "call_engine/cmd_sei_layout.h"
#include "common/async_queue.h"
#include "common/json_wrapper.h"
#include "common/log.h"
#include "common/sys_utils.h"
#include "main/api_commands.h"
#include "main/chat_engine_lib.h"
#include "main/data_stream_manager.h"
#include "main/rtc_config.h"
#include "main/rtc_engine_impl.h"
#include "main/rtc_engine_parameter.h"
#include "main/rtc_object_makers.h"
#include "main/rtc_parameters.h"

namespace tavro {
namespace rtc {

namespace {

using commons::log;
using commons::log_error;
using commons::log_info;
using commons::log_warning;
using commons::cjson::JsonWrapper;

// Longest wait, in milliseconds, that getParameters and getProfile ask for while the worker thread
// prepares their answer.
constexpr int kAwaitMs = 10000;
// Counted in bytes without the terminator: a name of 64 passes, one of 65 is refused.
constexpr size_t kMaxChannelNameBytes = 64;
constexpr size_t kMaxReportMessageBytes = 1200;
constexpr size_t kQualityUrlBytes = 256;

// The 90 characters a channel name may hold: printable ASCII but for " ' * / and \.
class ChannelNameCharset {
 public:
  // Sets one bit per allowed character in a 256-bit table: the top two bits of the byte pick the
  // word, the low six the bit. 'A' is 65, so it lands in word 1, bit 1.
  ChannelNameCharset() {
    static const char kAllowed[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
        " !#$%&()+,-.:;<=>?@[]^_`{|}~";
    for (const char* p = kAllowed; *p; ++p) {
      unsigned char c = static_cast<unsigned char>(*p);
      bits_[c >> 6] |= uint64_t{1} << (c & 63);
    }
  }
  // Takes an unsigned char so that bytes from 128 up index words 2 and 3 instead of going
  // negative. Those words stay zero, so a name with non-ASCII UTF-8 text is refused.
  bool has(unsigned char c) const { return (bits_[c >> 6] >> (c & 63)) & 1; }

 private:
  uint64_t bits_[4] = {0, 0, 0, 0};
};

// Name must not be null; joinChannel passes it through orEmpty first, which turns a null into the
// empty name refused here. The literal name "null" is refused too, in exactly that spelling.
bool validChannelName(const char* name) {
  // Built once, by the first call, and only read afterwards, so callers on several threads can
  // share it.
  static const ChannelNameCharset charset;
  size_t n = std::strlen(name);
  if (n == 0 || n > kMaxChannelNameBytes || std::strcmp(name, "null") == 0) return false;
  for (size_t i = 0; i < n; ++i) {
    if (!charset.has(static_cast<unsigned char>(name[i]))) return false;
  }
  return true;
}

// Building a std::string from a null pointer is undefined, so optional texts from the host pass
// through here first.
const char* orEmpty(const char* text) { return text ? text : ""; }

}  // namespace

// Looked up afresh inside each posted task, because the call context may have been replaced or
// removed since the API call was made. Tasks must cope with null; many report it as -7.
CallContext* RtcEngine::callContext() {
  return rtcContext_ ? rtcContext_->getTaskContext<CallContext>() : nullptr;
}

// Gives the host the outcome of the work itself. The API method's own return value comes from the
// checks and from do_callApi2, so the two can differ: a join can be accepted and still be reported
// as failed.
void RtcEngine::reportApi(const char* api, int result) {
  if (rtcContext_) rtcContext_->notification().onApiCallExecuted(api, result);
}

// Runs write on a parameter object obtained for this one call and releases it afterwards. The
// write has finished when this returns, which is why the callers' lambdas may capture raw pointers
// and references to locals. When the interface cannot be had, write does not run and the error of
// queryInterface is returned.
int RtcEngine::writeParameter(const std::function<int(RtcEngineParameterImpl&)>& write) {
  void* p = nullptr;
  int r = queryInterface(INTERFACE_ID_RTC_ENGINE_PARAMETER, &p);
  if (r != 0) return r;
  // The void pointer has to go back to the interface type it was queried as before the step down
  // to the implementation; a direct cast could give a wrong address if the two differ.
  auto* parameter = static_cast<RtcEngineParameterImpl*>(static_cast<IRtcEngineParameter*>(p));
  r = write(*parameter);
  parameter->release();
  return r;
}

// ---- Join, leave, echo test -------------------------------------------------------------------

int RtcEngine::joinChannel(const char* channelKey, const char* channelName, const char* info,
                           uid_t uid) {
  if (!initialized_.load() || !rtcContext_) return -7;
  // A null key is acceptable when there is an app id, because the task below uses the app id in
  // its place.
  if (!channelKey && rtcContext_->appId().empty()) {
    log(log_error, "API call to join: Invalid app id or channel key");
    return -2;
  }
  const char* name = orEmpty(channelName);
  if (!validChannelName(name)) {
    log(log_error, "API call to join: Invalid channel name");
    return -102;
  }
  log(log_info, "API call to join channel '%s' uid %u, SDK ver %s build %d, device info '%s'", name,
      uid, kSdkVersion, kSdkBuild, rtcContext_->deviceId().c_str());
  protocol::CmdJoinChannel cmd;
  // Taken on the caller's thread, so the time the task spends waiting in the queue counts as part
  // of the join.
  cmd.joinTs = commons::steady_now_ms();
  cmd.channelKey = orEmpty(channelKey);
  cmd.channelName = name;
  cmd.info = orEmpty(info);
  cmd.uid = uid;
  // The command is captured by value, since the host's strings may be gone when the task runs. The
  // lambda is mutable because it may still fill in the key. The null second argument means that no
  // result is handed back.
  return do_callApi2(
      [this, cmd]() mutable {
        if (cmd.channelKey.empty()) cmd.channelKey = rtcContext_->appId();
        CallContext* call = callContext();
        reportApi("rtc.api.join_channel", call ? call->startCall(cmd) : -7);
      },
      nullptr, apiCallMode_.load());
}

// The return value covers the checks and the posting; what stopCall gave arrives through
// reportApi, with -7 when there is no call context.
int RtcEngine::leaveChannel() {
  if (!initialized_.load()) return -7;
  log(log_info, "API call to leave channel");
  return do_callApi2(
      [this] {
        CallContext* call = callContext();
        int r = call ? call->stopCall() : -7;
        // Flushed after the stop and before the report, so the log lines of the stop are handed
        // over before the host is told that the call is over.
        commons::flush_log();
        reportApi("rtc.api.leave_channel", r);
      },
      nullptr, apiCallMode_.load());
}

int RtcEngine::startEchoTest() {
  if (!initialized_.load()) return -7;
  log(log_info, "API call to start echo test");
  return do_callApi2(
      [this] {
        CallContext* call = callContext();
        reportApi("rtc.api.start_echo_test", call ? call->startEchoTest() : -7);
      },
      nullptr, apiCallMode_.load());
}

// Follows the same order as leaveChannel: stop, flush the log, then report.
int RtcEngine::stopEchoTest() {
  if (!initialized_.load()) return -7;
  log(log_info, "API call to stop echo test");
  return do_callApi2(
      [this] {
        CallContext* call = callContext();
        int r = call ? call->stopEchoTest() : -7;
        commons::flush_log();
        reportApi("rtc.api.stop_echo_test", r);
      },
      nullptr, apiCallMode_.load());
}

// ---- Parameter writes -------------------------------------------------------------------------

int RtcEngine::renewChannelKey(const char* channelKey) {
  // The null test comes before the state test, so a null key gives -2 even on an engine that is
  // not initialized.
  if (!channelKey) return -2;
  if (!initialized_.load()) return -7;
  // The key is a secret: the line names the call only.
  log(log_info, "API call to renewChannelKey");
  return writeParameter([channelKey](RtcEngineParameterImpl& p) {
    return p.setString("rtc.renew_channel_key", channelKey);
  });
}

int RtcEngine::setChannelProfile(CHANNEL_PROFILE_TYPE profile) {
  // Profiles 0, 1 and 2 are accepted.
  if (profile < 0 || profile > 2) return -2;
  if (!initialized_.load()) return -7;
  log(log_info, "API call to setChannelProfile %d", static_cast<int>(profile));
  return writeParameter(
      [profile](RtcEngineParameterImpl& p) { return p.setInt("rtc.channel_profile", profile); });
}

int RtcEngine::setClientRole(CLIENT_ROLE_TYPE role, const char* permissionKey) {
  if (role != CLIENT_ROLE_BROADCASTER && role != CLIENT_ROLE_AUDIENCE) return -2;
  log(log_info, "API call to setClientRole %d", static_cast<int>(role));
  // Role and key travel as one array, role first, so the receiver gets both in a single write. A
  // null key is sent as an empty string to keep the array at two elements.
  return writeParameter([role, permissionKey](RtcEngineParameterImpl& p) {
    JsonWrapper value;
    value.setArrayType();
    value.addIntValueToArray(role);
    value.addStringValueToArray(orEmpty(permissionKey));
    return p.setArray("rtc.client_role", value);
  });
}

int RtcEngine::enableLastmileTest() {
  if (!initialized_.load()) return -7;
  log(log_info, "API call to enable network test");
  return writeParameter(
      [](RtcEngineParameterImpl& p) { return p.setBool("rtc.lastmile_test", true); });
}

int RtcEngine::disableLastmileTest() {
  if (!initialized_.load()) return -7;
  log(log_info, "API call to disable network test");
  return writeParameter(
      [](RtcEngineParameterImpl& p) { return p.setBool("rtc.lastmile_test", false); });
}

int RtcEngine::enableVideo() {
  if (!initialized_.load()) return -7;
  log(log_info, "API call to enable video");
  return writeParameter(
      [](RtcEngineParameterImpl& p) { return p.setBool("rtc.video.enabled", true); });
}

int RtcEngine::disableVideo() {
  if (!initialized_.load()) return -7;
  log(log_info, "API call to disable video");
  return writeParameter(
      [](RtcEngineParameterImpl& p) { return p.setBool("rtc.video.enabled", false); });
}

int RtcEngine::startPreview() {
  if (!initialized_.load()) return -7;
  log(log_info, "API call to start preview");
  return writeParameter(
      [](RtcEngineParameterImpl& p) { return p.setBool("rtc.video.preview", true); });
}

int RtcEngine::stopPreview() {
  if (!initialized_.load()) return -7;
  log(log_info, "API call to stop preview");
  return writeParameter(
      [](RtcEngineParameterImpl& p) { return p.setBool("rtc.video.preview", false); });
}

int RtcEngine::setVideoProfile(VIDEO_PROFILE_TYPE profile, bool swapWidthAndHeight) {
  // Only negative values are refused here; an upper bound is not checked at this point.
  if (profile < 0) return -2;
  if (!initialized_.load()) return -7;
  log(log_info, "API call to setVideoProfile %d swap %s", static_cast<int>(profile),
      swapWidthAndHeight ? "true" : "false");
  // The order in the array is fixed: profile number, then the swap flag. Profile 30 with swapping
  // is written as [30,true].
  return writeParameter([profile, swapWidthAndHeight](RtcEngineParameterImpl& p) {
    JsonWrapper value;
    value.setArrayType();
    value.addIntValueToArray(profile);
    value.addBoolValueToArray(swapWidthAndHeight);
    return p.setArray("rtc.video.profile", value);
  });
}

int RtcEngine::enableAudio() {
  if (!initialized_.load()) return -7;
  log(log_info, "API call to enable audio");
  return writeParameter(
      [](RtcEngineParameterImpl& p) { return p.setBool("rtc.audio.enabled", true); });
}

int RtcEngine::disableAudio() {
  if (!initialized_.load()) return -7;
  log(log_info, "API call to disable audio");
  return writeParameter(
      [](RtcEngineParameterImpl& p) { return p.setBool("rtc.audio.enabled", false); });
}

int RtcEngine::setAudioProfile(AUDIO_PROFILE_TYPE profile, AUDIO_SCENARIO_TYPE scenario) {
  // Profiles run from 0 to 5 and scenarios from 0 to 4. These ranges also keep both numbers to one
  // digit in the text built below.
  if (profile < 0 || profile > 5 || scenario < 0 || scenario > 4) return -2;
  char text[64];
  // Profile 1 with scenario 3 gives {"config":1,"scenario":3}, which is 25 characters, well within
  // the 64 bytes.
  std::snprintf(text, sizeof(text), "{\"config\":%d,\"scenario\":%d}", static_cast<int>(profile),
                static_cast<int>(scenario));
  return writeParameter(
      [&text](RtcEngineParameterImpl& p) { return p.setObject("che.audio.profile", text); });
}

int RtcEngine::setEncryptionMode(const char* encryptionMode) {
  if (!initialized_.load()) return -7;
  log(log_info, "API call to setEncryptionMode: '%s'", orEmpty(encryptionMode));
  // A null mode is written as an empty string, not refused.
  return writeParameter([encryptionMode](RtcEngineParameterImpl& p) {
    return p.setString("rtc.encryption.mode", orEmpty(encryptionMode));
  });
}

int RtcEngine::setEncryptionSecret(const char* secret) {
  if (!initialized_.load()) return -7;
  // Unlike the mode, the secret's value is kept out of the log line; keep it so when changing
  // this.
  log(log_info, "API call to setEncryptionSecret");
  return writeParameter([secret](RtcEngineParameterImpl& p) {
    return p.setString("rtc.encryption.master_key", orEmpty(secret));
  });
}

// Goes through a parameter write, whereas setting a layout posts a command through postLayout.
int RtcEngine::clearVideoCompositingLayout() {
  if (!initialized_.load()) return -7;
  log(log_info, "API call to clearVideoCompositingLayout");
  return writeParameter([](RtcEngineParameterImpl& p) {
    return p.setBool("rtc.api.clear_video_compositing_layout", true);
  });
}

int RtcEngine::getCallId(util::AutoPtr<util::IString>& callId) {
  if (!initialized_.load()) return -7;
  int r = writeParameter(
      [&callId](RtcEngineParameterImpl& p) { return p.getString("rtc.call_id", callId); });
  if (r != 0) return r;
  // The read can succeed and still yield no text; that is reported as -1, so a return of 0 means
  // callId holds a non-empty id.
  return callId && !callId->empty() ? 0 : -1;
}

// ---- Parameters and profile -------------------------------------------------------------------

int RtcEngine::setParameters(const char* parameters) {
  if (!initialized_.load()) return -7;
  if (!parameters) return -2;
  // Copied because the task may run after this method has returned and the host has freed its
  // text.
  std::string text = parameters;
  return do_callApi2(
      [this, text] { rtcContext_->parameters().onSetParameters(text.c_str(), true, false); },
      nullptr, apiCallMode_.load());
}

// Blocks the caller while the worker thread reads the parameters, for up to kAwaitMs. The task has
// to set a promise result on every path, or the caller would wait until the time runs out. result
// is written on success only; -2 stands for a missing, empty or refused request.
int RtcEngine::getParameters(const char* parameters, JsonWrapper& result) {
  if (!initialized_.load()) return -7;
  if (!parameters || !*parameters) return -2;
  std::string text = parameters;
  JsonWrapper answer;
  int r = do_callApi2(
      [this, text] {
        JsonWrapper local;
        if (rtcContext_->parameters().onGetParameters(text.c_str(), local) != 0) {
          // A refused request is answered at once with no result rather than left to time out.
          apiQueue_->set_promise_result(JsonWrapper());
          return;
        }
        // Logged before the move below, which gives the contents away.
        log(log_info, "[rp] res: %s ", parameterLogText(local).c_str());
        apiQueue_->set_promise_result(std::move(local));
      },
      &answer, kAwaitMs);
  if (r != 0) return r;
  // An invalid wrapper is how the task signals a refused request.
  if (!answer.isValid()) return -2;
  result = std::move(answer);
  return 0;
}

// With merge the text is laid over the stored profile; without it the stored profile is replaced
// as a whole. This changes the stored copy only: handing its audio members to the parameters is
// the work of RtcContext::applyProfile.
int RtcEngine::setProfile(const char* profile, bool merge) {
  if (!initialized_.load()) return -7;
  if (!profile) return -2;
  std::string text = profile;
  return do_callApi2(
      [this, text, merge] {
        // A first profile starts as an empty object, so that merge has something to merge into.
        if (!rtcContext_->profile()) {
          auto empty = std::make_unique<JsonWrapper>();
          empty->setObjectType();
          rtcContext_->setProfile(std::move(empty));
        }
        if (merge) {
          rtcContext_->profile()->merge(text.c_str());
        } else {
          rtcContext_->setProfile(std::make_unique<JsonWrapper>(text.c_str()));
        }
        reportApi("rtc.api.set_profile", 0);
      },
      nullptr, apiCallMode_.load());
}

// Returns a copy of the stored profile, waiting for the worker thread like getParameters. If none
// was set, an empty object is stored and returned, so asking for the profile also creates it.
int RtcEngine::getProfile(JsonWrapper& result) {
  if (!initialized_.load()) return -7;
  JsonWrapper answer;
  int r = do_callApi2(
      [this] {
        if (!rtcContext_->profile()) {
          auto empty = std::make_unique<JsonWrapper>();
          empty->setObjectType();
          rtcContext_->setProfile(std::move(empty));
        }
        // Printing and parsing again gives a separate tree. The caller's thread can then use the
        // answer while the worker thread goes on changing the stored one.
        JsonWrapper copy(rtcContext_->profile()->toString(false).c_str());
        apiQueue_->set_promise_result(std::move(copy));
      },
      &answer, kAwaitMs);
  if (r != 0) return r;
  result = std::move(answer);
  return 0;
}

// ---- Video views and profile ------------------------------------------------------------------

int RtcEngine::setupRemoteVideo(const VideoCanvas& canvas) {
  // Uid 0 stands for the local view, as setupLocalVideo shows, so it cannot name a remote user.
  if (canvas.uid == 0) return -2;
  log(log_info, "API call to setupRemoteVideo uid %u", canvas.uid);
  return setVideoCanvas(canvas);
}

int RtcEngine::setupLocalVideo(const VideoCanvas& canvas) {
  log(log_info, "API call to setupLocalVideo %p", canvas.view);
  // The host's canvas is const and may carry some uid; the copy is forced to 0, so the view is
  // bound as the local one.
  VideoCanvas local = canvas;
  local.uid = 0;
  return setVideoCanvas(local);
}

// Shared second half of the two setup calls. The view is noted as pending on the caller's thread,
// then bound on the worker thread. The canvas struct is copied, but the view in it is still the
// host's pointer, so the view has to stay alive.
int RtcEngine::setVideoCanvas(const VideoCanvas& canvas) {
  if (!initialized_.load()) return -7;
  pendingUserView(canvas.priv, canvas.view, canvas.uid);
  VideoCanvas c = canvas;
  return do_callApi2(
      [this, c] {
        bindUserView(c.uid, c.view, c.renderMode, nullptr);
        CallContext* call = callContext();
        if (call && call->mediaEngine()) {
          // A media engine need not implement the renderer interface. In that case the view stays
          // bound, a warning is logged and the call is still reported as 0.
          auto* renderer = dynamic_cast<IVideoRendererControl*>(call->mediaEngine());
          if (renderer) {
            renderer->startVideoRenderer(c.uid);
          } else {
            log(log_warning, "no video renderer to start for uid %u", c.uid);
          }
        }
        reportApi("rtc.api.set_video_canvas", 0);
      },
      nullptr, apiCallMode_.load());
}

int RtcEngine::setVideoProfileEx(int width, int height, int frameRate, int bitrate) {
  if (!initialized_.load() || !rtcContext_) return -7;
  // All four values must be at least 1; a zero bitrate, for instance, is refused and not taken as
  // a request for a default.
  if (width < 1 || height < 1 || frameRate < 1 || bitrate < 1) return -2;
  log(log_info, "API call to setVideoProfileEx %dx%d %d fps %d kbps", width, height, frameRate,
      bitrate);
  protocol::CmdSetVideoProfileEx cmd;
  cmd.width = width;
  cmd.height = height;
  cmd.frameRate = frameRate;
  cmd.bitrate = bitrate;
  return do_callApi2(
      [this, cmd]() mutable {
        CallContext* call = callContext();
        reportApi("rtc.api.set_video_profile_ex", call ? call->setVideoProfileEx(cmd) : -7);
      },
      nullptr, apiCallMode_.load());
}

// ---- Data streams -----------------------------------------------------------------------------

int RtcEngine::createDataStream(int* streamId, bool reliable, bool ordered) {
  if (!streamId) return -2;
  if (!initialized_.load() || !rtcContext_) return -7;
  // The two flags have to agree: a stream is either both reliable and ordered, or neither. Mixed
  // requests get -4 before an id is used up.
  if (reliable != ordered) return -4;
  uint16_t id = rtcContext_->dataStreams().allocate(reliable, ordered);
  // Zero is the allocator's sign of failure and so is not a usable stream id.
  if (id == 0) {
    log(log_error, "failed to allocate stream id");
    return -116;
  }
  log(log_info, "API call to create data stream, id = %d", id);
  {
    // The queue is made by the first stream and shared by later ones. The lock keeps two creating
    // threads from making two queues, and guards the pointer against sendStreamMessage, which
    // takes the same lock.
    std::lock_guard<std::mutex> lock(dataStreamQueueLock_);
    if (!dataStreamQueue_) {
      dataStreamQueue_.reset(rtcContext_->createPromiseAsyncQueue([](std::function<void()>& task) {
        if (task) task();
      }));
      // Served after the API queue and everything else of the loop.
      if (dataStreamQueue_) dataStreamQueue_->set_priority(3);
    }
  }
  *streamId = id;
  return 0;
}

int RtcEngine::sendStreamMessage(int streamId, const char* data, size_t length) {
  // The size and pointer tests come first, so a message that is too long gives -114 even before
  // the engine is initialized.
  if (!data || length == 0) return -2;
  if (length > DataStreamManager::kMaxMessageBytes) return -114;
  if (!initialized_.load() || !rtcContext_) return -7;
  uint16_t id = static_cast<uint16_t>(streamId);
  // The low bits of the id hold the stream's number, which runs from 1 to kMaxStreams. Testing it
  // here keeps ids that the allocator cannot have given out from reaching accept.
  unsigned counter = id & DataStreamManager::kCounterMask;
  if (counter < 1 || counter > static_cast<unsigned>(DataStreamManager::kMaxStreams)) return -2;
  // Shared, so copying the std::function does not copy the payload, and so the task can move the
  // payload out although the lambda itself is const. The move relies on the task running once.
  auto cmd = std::make_shared<protocol::CmdStreamMessage>();
  // Decides on the caller's thread whether the stream takes this message, and fills in its
  // sequence number. A refusal goes straight back to the host and nothing is queued.
  int r = rtcContext_->dataStreams().accept(
      id, length, [] { return static_cast<int64_t>(commons::steady_now_ms()); }, cmd->seq);
  if (r != 0) return r;
  cmd->streamId = id;
  cmd->payload.assign(data, length);
  std::function<void()> task = [this, cmd] {
    CallContext* call = callContext();
    // The state is tested when the task runs, not when the host calls: a message queued just
    // before the call ends is dropped and reported as 113, though this method had already
    // returned.
    if (call && call->callState() == CallContext::Config::kInCall && call->getICallManager()) {
      call->getICallManager()->sendStreamMessage(cmd->streamId, cmd->seq, std::move(cmd->payload));
    } else {
      reportApi("rtc.api.send_stream_message", 113);
    }
  };
  // Held until the task is queued, so the choice of queue and its use see the same pointer.
  std::lock_guard<std::mutex> lock(dataStreamQueueLock_);
  // The stream queue is null if no stream was created or the engine is not libevent; messages then
  // share the API queue and lose the lower priority.
  ApiQueue* queue = dataStreamQueue_ ? dataStreamQueue_.get() : apiQueue_.get();
  if (!queue) return -7;
  return queue->async_call(std::move(task), commons::steady_now_ms());
}

// ---- Compositing layouts ----------------------------------------------------------------------

int RtcEngine::setVideoCompositingLayout(const VideoCompositingLayout& layout) {
  if (!initialized_.load()) return -7;
  if (layout.regionCount == 0 || !layout.regions) {
    log(log_error, "API call to setVideoCompositingLayout: user list cannot be empty");
    return -2;
  }
  log(log_info, "API call to setVideoCompositingLayout");
  protocol::CmdSeiLayout cmd;
  cmd.canvasWidth = layout.canvasWidth;
  cmd.canvasHeight = layout.canvasHeight;
  cmd.backgroundColor = orEmpty(layout.backgroundColor);
  // Copied by length, not as a C string, so the data may contain zero bytes.
  if (layout.appData && layout.appDataLength > 0)
    cmd.appData.assign(layout.appData, layout.appDataLength);
  for (int i = 0; i < layout.regionCount; ++i) {
    const VideoCompositingLayout::Region& r = layout.regions[i];
    // Written as !(x > 0) so that a NaN size is refused as well; x <= 0 would let it through. One
    // bad region rejects the whole layout, and as nothing has been posted yet, the previous layout
    // stays in force.
    if (r.uid == 0 || !(r.width > 0) || !(r.height > 0)) return -2;
    protocol::PSeiRegion region;
    region.uid = r.uid;
    region.x = r.x;
    region.y = r.y;
    region.width = r.width;
    region.height = r.height;
    region.zOrder = r.zOrder;
    region.alpha = r.alpha;
    region.renderMode = r.renderMode;
    cmd.regions.push_back(region);
  }
  return postLayout(cmd);
}

// For callers that already hold the command form. The layout is copied by postLayout and left
// unchanged; its regions are passed on as given.
int RtcEngine::setVideoCompositingLayout2(protocol::CmdSeiLayout& layout) {
  if (!initialized_.load()) return -7;
  return postLayout(layout);
}

// The layout is copied once into shared storage, so copies of the task do not copy the region
// list. Without a call context the task does nothing and sends no report.
int RtcEngine::postLayout(const protocol::CmdSeiLayout& layout) {
  auto cmd = std::make_shared<protocol::CmdSeiLayout>(layout);
  return do_callApi2(
      [this, cmd] {
        CallContext* call = callContext();
        if (call) call->setSeiInfo(*cmd);
      },
      nullptr, apiCallMode_.load());
}

// ---- Reports ----------------------------------------------------------------------------------

int RtcEngine::rate(const char* callId, int rating, const char* description) {
  if (!callId || !*callId) {
    log(log_error, "API call failed rate() due to callId is invalid");
    return -2;
  }
  if (!initialized_.load()) return -7;
  log(log_info, "API call to rate: callId='%s' rating=%d", callId, rating);
  std::string id = callId;
  std::string text = orEmpty(description);
  return do_callApi2(
      [this, id, rating, text] {
        // A rating needs no running call: it is usually given after the call has ended.
        reportApi("rtc.api.rate", CallContext::sendCallRating(*rtcContext_, id, rating, text));
      },
      nullptr, apiCallMode_.load());
}

int RtcEngine::complain(const char* callId, const char* description) {
  // A complaint is a rating of -1, so it goes through the same checks and its outcome is reported
  // as "rtc.api.rate".
  return rate(callId, -1, description);
}

// Accepts 1 to 1200 bytes, which may include zero bytes since the length is carried along. The
// last argument is ignored.
int RtcEngine::sendReportMessage(const char* data, size_t length, int) {
  if (!data || length < 1 || length > kMaxReportMessageBytes) return -2;
  if (!initialized_.load()) return -7;
  std::string payload(data, length);
  return do_callApi2(
      [this, payload] {
        IApiCallReporter* reporter = rtcContext_->getApiCallReporter();
        // The reporter is made on first use and may be unavailable; the host then gets -4 through
        // the report, after this method has already returned.
        if (!reporter) {
          log(log_error, "report message not sent: no report service");
          reportApi("rtc.api.send_report_message", -4);
          return;
        }
        reportApi("rtc.api.send_report_message",
                  reporter->sendReportMessage(payload.data(), payload.size()));
      },
      nullptr, apiCallMode_.load());
}

int RtcEngine::reportWebAgentVideoStats(const WebAgentVideoStats& stats) {
  if (!initialized_.load()) return -7;
  protocol::CmdWebAgentVideoStats cmd;
  cmd.uid = stats.uid;
  cmd.first = stats.value1;
  cmd.second = stats.value2;
  cmd.third = stats.value3;
  cmd.fourth = stats.value4;
  return do_callApi2(
      [this, cmd] {
        CallContext* call = callContext();
        // Statistics belong to a running call, so outside one they are dropped. This path and the
        // ones below only log; the host gets no report of the outcome.
        if (!call || call->callState() != CallContext::Config::kInCall) {
          log(log_error, "failed to report web agent video stats");
          return;
        }
        IApiCallReporter* reporter = rtcContext_->getApiCallReporter();
        if (!reporter) {
          log(log_error, "web agent video stats not sent: no call reporter");
          return;
        }
        int r = reporter->sendWebAgentVideoStats(cmd);
        if (r != 0) log(log_warning, "web agent video stats of uid %u not sent: %d", cmd.uid, r);
      },
      nullptr, apiCallMode_.load());
}

// Both arrays must hold count elements. They are joined by index: ids {5, 9} with values {1, 0}
// become the pairs {5, 1} and {9, 0}. As with the web agent statistics, a failure in the task is
// logged and not reported to the host.
int RtcEngine::reportWexilCounters(const int* ids, const int* values, int count, uid_t uid) {
  if (!ids || !values || count < 1) return -2;
  if (!initialized_.load()) return -7;
  protocol::CmdReportWexilCounters cmd;
  cmd.uid = uid;
  cmd.counters.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) cmd.counters.push_back({ids[i], values[i]});
  return do_callApi2(
      [this, cmd] {
        // The call state is checked on the worker thread, when the counters are about to go out,
        // because the call may have ended while they were queued.
        CallContext* call = callContext();
        if (!call || call->callState() != CallContext::Config::kInCall) {
          log(log_error, "failed to report counters: not in a call");
          return;
        }
        IApiCallReporter* reporter = rtcContext_->getApiCallReporter();
        if (!reporter) {
          // Expected where the call has no reporter (a receive-only recorder's stack): not an
          // error, and the same for every report of the call.
          if (!countersUnsentLogged_.exchange(true)) {
            log(log_info,
                "counters not sent: no call reporter (said once; later counters go the same way)");
          }
          return;
        }
        int r = reporter->sendExternalWexilCounters(cmd);
        if (r != 0) log(log_warning, "counters of uid %u not sent: %d", cmd.uid, r);
      },
      nullptr, apiCallMode_.load());
}

// ---- Quality report URL -----------------------------------------------------------------------

int RtcEngine::makeQualityReportUrl(const char* channelName, uid_t listenerUid, uid_t speakerUid,
                                    QUALITY_REPORT_FORMAT_TYPE format,
                                    util::AutoPtr<util::IString>& url) {
  if (!initialized_.load() || !rtcContext_) return -7;
  // A listener is required, while the speaker is optional: 0 means that no speaker is named.
  if (!channelName || listenerUid == 0) {
    log(log_error, "Invalid parameters to make report url");
    return -2;
  }
  // Both texts go into the query, where '&', '=', '#' and ' ' would change its meaning.
  std::string vendor = commons::url_encode(rtcContext_->appId());
  std::string channel = commons::url_encode(channelName);
  char buffer[kQualityUrlBytes];
  int n;
  // With speaker 7 and listener 9 the query starts "speaker=7&listener=9"; with speaker 0 it
  // starts "listener=9" and has no speaker field at all.
  if (speakerUid != 0) {
    n = std::snprintf(
        buffer, sizeof(buffer),
        "http://%s/trelm/public/report?speaker=%u&listener=%u&venderID=%s&channelName=%s",
        endpoints::kQualityReportHost, speakerUid, listenerUid, vendor.c_str(), channel.c_str());
  } else {
    n = std::snprintf(buffer, sizeof(buffer),
                      "http://%s/trelm/public/report?listener=%u&venderID=%s&channelName=%s",
                      endpoints::kQualityReportHost, listenerUid, vendor.c_str(), channel.c_str());
  }
  if (n < 0) return -1;
  std::string text = buffer;
  // Added to the string after formatting, so this suffix takes no room in the fixed buffer.
  if (format == QUALITY_REPORT_HTML) text += "&needHtml=1";
  // The new string object is handed to url, which takes the place of whatever it held. Everything
  // here runs on the caller's thread, so the result is ready on return.
  url.reset(new util::RtcString(std::move(text)));
  return 0;
}

}  // namespace rtc
}  // namespace tavro
