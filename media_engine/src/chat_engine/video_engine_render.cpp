// The video engine's remote render control: render streams for users bound to a host view, the
// reports those streams send back, and the hand-off of decoded frames to them.
#include <deque>

#include "IChatEngine.h"
#include "chat_engine/media_engine_parameter_collection.h"
#include "chat_engine/participant_manager.h"
#include "chat_engine/video_engine_impl.h"
#include "chat_engine/video_engine_state.h"
#include "chat_engine/video_exports.h"
#include "chat_engine/video_input_manager.h"
#include "chat_engine/video_statistics.h"
#include "chat_engine/vie_render_manager.h"
#include "common_video/interface/i420_video_frame.h"
#include "system_wrappers/interface/clock.h"
#include "system_wrappers/interface/critical_section_wrapper.h"
#include "system_wrappers/interface/trace.h"

namespace tavro {
namespace media {

using TavroRTC::kTraceApiCall;
using TavroRTC::kTraceError;
using TavroRTC::kTraceInfo;
using TavroRTC::kTraceVideo;
using TavroRTC::kTraceWarning;
using TavroRTC::Trace;

namespace {

// Takes the method's name as its argument. The methods that need an initialized engine log it and
// then return -1.
const char kRenderNotInit[] = "%s: VideoEngine haven't init";

// Status words of remote render control (category 1).
enum RenderStatus : int {
  // These words go out through status() beside the return value and can tell more than it does: a
  // stop before any start and a start for a disabled participant both return 0, and only the
  // status word sets them apart from a real success.
  kStatusStopBeforeStart = 0x100000D,
  kStatusNoRenderToStop = 0x100000E,
  kStatusNoParticipant = 0x100000F,
  kStatusParticipantDisabled = 0x1000010,
  kStatusNoView = 0x1000011,
  kStatusAddStreamFailed = 0x1000012,
  kStatusStartFailed = 0x1000013,
  kStatusRegisterFailed = 0x1000014,
  kStatusSameUids = 0x1000015,
  kStatusMissingParticipant = 0x1000017,
  // The local preview's (category 1 too).
  kStatusNoLocalRenderToStop = 0x1000001,
  kStatusNoCapturerToStopPreview = 0x1000002,
  kStatusPreviewRendering = 0x1000003,
  kStatusPreviewAudience = 0x1000004,
  kStatusPreviewBeforeCapture = 0x1000005,
  kStatusPreviewNoCapturer = 0x1000006,
  kStatusPreviewNoView = 0x1000007,
  kStatusPreviewAddFailed = 0x1000008,
  kStatusPreviewStartFailed = 0x1000009,
  kStatusPreviewRegisterFailed = 0x100000A,
};

}  // namespace

// Maps a uid to the id of its stream. A remote uid is used as it is, so 7 gives 7, while uid 0
// stands for the local preview. A uid of 2147483648 or more comes out negative, so the sign of an
// id does not tell whether a remote stream exists.
int32_t VideoEngineImpl::renderIdOf(uint32_t uid) const {
  if (uid != 0) return static_cast<int32_t>(uid);
  // The preview's stream has the capturer's id: the capturer's frames carry it.
  const int32_t local = localRenderId_;
  // localRenderId_ is atomic and is changed by the preview's start and stop, so it is read once
  // and the test and the result use the same value. While it is -1 the fixed local stream id is
  // returned.
  return local >= 0 ? local : static_cast<int32_t>(TavroRTC::kLocalRenderStreamId);
}

// Without a sync module a frame is due at once: the answer is the render clock's current time and
// the timestamp plays no part.
int64_t VideoEngineImpl::renderTimeOf(uint32_t uid, uint32_t timestamp) {
  return syncModule_ ? syncModule_->RenderTimeMs(uid, timestamp) : TavroRTC::RenderClock()->NowMs();
}

void VideoEngineImpl::addSyncUser(uint32_t uid) {
  if (syncModule_) syncModule_->ConfigureSync(uid, videoSync_);
}

int VideoEngineImpl::SetVideoMinimumDelay(uint32_t uid, int delayMs, bool fromSync) {
  return decodeModules_->SetVideoMinimumDelay(uid, delayMs, fromSync);
}

void VideoEngineImpl::SyncUserList(std::deque<uint32_t>* uids) {
  ParticipantManager::Instance().ListRemoteUsers(uids);
}

// The lookup and the call both happen inside the manager's scope. Without a stream the answer is
// -1 here but 0 from renderStreamDelay, so a delay of 0 read back does not prove that the stream
// exists.
int VideoEngineImpl::setRenderStreamDelay(uint32_t uid, int delayMs) {
  TavroRTC::ViERenderManagerScoped scoped(renderManager_.get());
  TavroRTC::ViERenderer* renderer = scoped.Renderer(renderIdOf(uid));
  return renderer ? renderer->SetExpectedRenderDelay(delayMs) : -1;
}

int VideoEngineImpl::renderStreamDelay(uint32_t uid) {
  TavroRTC::ViERenderManagerScoped scoped(renderManager_.get());
  TavroRTC::ViERenderer* renderer = scoped.Renderer(renderIdOf(uid));
  return renderer ? renderer->GetExpectedRenderDelay() : 0;
}

void VideoEngineImpl::notifyRenderStreamFirstFrame(uint32_t uid) {
  TavroRTC::ViERenderManagerScoped scoped(renderManager_.get());
  // Frames the stream still holds from before the user's video stalled are not shown.
  if (TavroRTC::ViERenderer* renderer = scoped.Renderer(renderIdOf(uid))) renderer->ResetRenderStream();
}

// Reaches only a stream that exists now. The degrees are not written to the participant here, and
// a stream started later takes its rotation from there.
void VideoEngineImpl::setRenderStreamRotation(uint32_t uid, int degrees) {
  TavroRTC::ViERenderManagerScoped scoped(renderManager_.get());
  if (TavroRTC::ViERenderer* renderer = scoped.Renderer(renderIdOf(uid))) {
    renderer->SetRotateInfo(degrees, renderRotation_);
  }
}

// Leaves a running stream alone unless its user has got a new view. The outcome of the start
// itself is not returned: the method gives 0 and a failed start shows up in status() and the
// trace.
int VideoEngineImpl::startRemoteRender(uint32_t uid) {
  stopInvisibleRenderers();
  if (!doesRendererExists(uid)) {
    doStartRemoteRender(uid);
  } else if (ParticipantManager::Instance().isNewViewBound(uid)) {
    // A stream is tied to the view it was added with, so a new view means removing the stream and
    // adding another. The stop keeps the last picture and the start puts it back, so the new view
    // need not begin empty.
    stopRemoteRenderWithUid(uid);
    doStartRemoteRender(uid);
  }
  // Unlocks both EnableRemoteVideo overloads, which return -22 until this is set.
  remoteRenderEnabled_ = true;
  return 0;
}

// Builds a user's stream in a fixed order: read the participant, add the stream to the manager,
// give it a start image, start it, and only then register it for decoded frames. The caller must
// have removed an earlier stream of this uid, as startRemoteRender and SwitchViewByUid do by
// stopping first.
int VideoEngineImpl::doStartRemoteRender(uint32_t uid) {
  if (!initialized_) {
    Trace::Add(kTraceError, kTraceVideo, engineId_, kRenderNotInit, "doStartRemoteRender");
    return -1;
  }
  Trace::Add(kTraceInfo, kTraceVideo, engineId_, "%s: uid %u", "doStartRemoteRender", uid);
  ParticipantManager& table = ParticipantManager::Instance();
  Participant* participant = table.Acquire(uid);
  if (!participant) {
    Trace::Add(kTraceError, kTraceVideo, engineId_, "%s: cannot find participant %u",
               "doStartRemoteRender", uid);
    status(kStatusNoParticipant);
    return -1;
  }
  // The fields are copied while the participant is held, and the pointer is not used after
  // Release. Each Acquire that succeeds needs its Release, so this stays ahead of the early
  // returns below.
  const bool enabled = participant->enabled != 0;
  const int mode = participant->render_mode;
  const int rotation = participant->rotation;
  void* view = participant->view;
  participant->bound_view = view;
  table.Release(uid);
  // A disabled user is no error: the call returns 0 without a stream, and EnableRemoteVideo can
  // start it later.
  if (!enabled) {
    Trace::Add(kTraceInfo, kTraceVideo, engineId_, "%s: participant %u not enabled",
               "doStartRemoteRender", uid);
    status(kStatusParticipantDisabled);
    return 0;
  }
  if (view == nullptr) {
    Trace::Add(kTraceError, kTraceVideo, engineId_, "%s: cannot render user %u with empty view",
               "doStartRemoteRender", uid);
    status(kStatusNoView);
    return -1;
  }
  MediaEngineParameterCollection* p = parameters();
  bool mirror = false;
  if (p) {
    MediaEngineParameterCollection::readBool(
        MediaEngineParameterCollection::parameterOf(p->video_enableRemoteViewMirror), mirror);
  }
  // The four floats are the left, top, right and bottom edges of the picture in the view. 0, 0, 1,
  // 1 fills the view; mirroring swaps left and right to 1, 0, 0, 1, which flips the picture
  // horizontally.
  TavroRTC::ViERenderer* renderer = renderManager_->AddRenderStream(
      this, renderIdOf(uid), view, 0, mode, mirror ? 1.0f : 0.0f, 0.0f, mirror ? 0.0f : 1.0f, 1.0f);
  if (!renderer) {
    Trace::Add(kTraceError, kTraceVideo, engineId_, "%s: Add render stream failed", "doStartRemoteRender");
    status(kStatusAddStreamFailed);
    return -1;
  }
  TavroRTC::I420VideoFrame saved;
  // The picture kept by stopRemoteRenderWithUid, if there is one, is set before StartRender so
  // that the stream has something to show until the first decoded frame arrives.
  if (table.GetLastFrame(uid, &saved) == 0 && !saved.IsZeroSize()) {
    renderer->SetStartImage(saved);
    Trace::Add(kTraceInfo, kTraceVideo, engineId_, "Restore last frame for uid (%u)", uid);
  }
  if (renderer->StartRender() != 0) {
    Trace::Add(kTraceError, kTraceVideo, engineId_, "%s: Start render failed", "doStartRemoteRender");
    status(kStatusStartFailed);
    return -1;
  }
  // The engine, as frame provider, hands the uid's decoded frames to the callbacks registered
  // for the uid.
  if (RegisterFrameCallback(static_cast<int>(uid), renderer) != 0) {
    Trace::Add(kTraceError, kTraceVideo, engineId_, "%s: RegisterFrameCallback failed", "doStartRemoteRender");
    status(kStatusRegisterFailed);
    return -1;
  }
  // A negative participant rotation means none of its own, and the capture rotation is used. With
  // captureRotation_ at 90, a rotation of -1 gives 90, but a rotation of 0 stays 0. The render
  // rotation is passed separately.
  renderer->SetRotateInfo(rotation < 0 ? captureRotation_.load() : rotation, renderRotation_);
  Trace::Add(kTraceApiCall, kTraceVideo, engineId_, "%s", "doStartRemoteRender");
  // Set only after a complete start. stopRemoteRenderWithUid does nothing until it is true, and
  // EnableRemoteVideo(bool) uses it to see whether there is anything to change.
  remoteRendering_ = true;
  return 0;
}

// Saves the stream's last picture, takes the stream out of the frame provider and then removes it.
// The picture has to be fetched first, because it comes from the stream that the last step
// removes.
int VideoEngineImpl::stopRemoteRenderWithUid(uint32_t uid) {
  if (!initialized_) {
    Trace::Add(kTraceError, kTraceVideo, engineId_, kRenderNotInit, "stopRemoteRenderWithUid");
    return -1;
  }
  if (!remoteRendering_) {
    status(kStatusStopBeforeStart);
    Trace::Add(kTraceWarning, kTraceVideo, engineId_,
               "VideoEngine::StopRender() VideoEngine haven't StartRender");
    return 0;
  }
  Trace::Add(kTraceInfo, kTraceVideo, engineId_, "%s: uid: %u", "stopRemoteRenderWithUid", uid);
  const int32_t renderId = renderIdOf(uid);
  TavroRTC::I420VideoFrame last;
  const int32_t found = renderManager_->LastRenderedFrame(renderId, &last);
  // LastRenderedFrame doubles as the existence test: a negative result means that there is no such
  // stream. A stream that has drawn nothing yet passes with an empty frame.
  if (found < 0) {
    status(kStatusNoRenderToStop);
    Trace::Add(kTraceWarning, kTraceVideo, engineId_, "%s No render exist with render_id: %u",
               "stopRemoteRenderWithUid", uid);
    return -1;
  }
  // An empty frame is not stored, so a picture kept from an earlier stop is not overwritten by a
  // stream that never drew.
  if (!last.IsZeroSize()) {
    // The picture will be shown again as a start image at some later time, so its old render time
    // is cleared.
    last.set_render_time_ms(0);
    ParticipantManager::Instance().KeepLastFrame(uid, last);
    Trace::Add(kTraceError, kTraceVideo, 0, "Save last frame for uid (%u)", uid);
  }
  // Out of the provider first: once deregistered no decode thread can be inside the stream.
  if (TavroRTC::ViERenderer* renderer = renderManager_->ViERenderPtr(renderId)) {
    if (IsFrameCallbackRegistered(renderer)) DeregisterFrameCallback(renderer);
  }
  renderManager_->RemoveRenderStream(renderId);
  return 0;
}

// Ends the delivery of decoded frames to the streams but leaves the streams in the manager. The
// preview's stream is registered with the capturer and not with the engine, so the registration
// check passes over it.
void VideoEngineImpl::deregisterRenderStreams() {
  if (!renderManager_) return;
  for (int32_t id : renderManager_->RenderIds()) {
    TavroRTC::ViERenderer* renderer = renderManager_->ViERenderPtr(id);
    if (renderer && IsFrameCallbackRegistered(renderer)) DeregisterFrameCallback(renderer);
  }
}

int VideoEngineImpl::startLocalRender() {
  MediaEngineParameterCollection* p = parameters();
  bool externalTexture = false;
  if (p) {
    MediaEngineParameterCollection::readBool(
        MediaEngineParameterCollection::parameterOf(p->video_enable_external_texture_input), externalTexture);
  }
  // With external texture input the engine draws no preview of its own, and the call counts as a
  // success.
  if (externalTexture) return 0;
  stopInvisibleRenderers();
  // doStartLocalRender does nothing while a preview is running, so a restart has to stop it first.
  // The result is ignored because the stop returns -1 when there is no preview yet, which is
  // normal on a first start.
  stopLocalRender();
  return doStartLocalRender();
}

// Starts the preview for participant 0. The cases where no preview is wanted (disabled, already
// rendering, audience mode, a host with its own renderer) return 0; a missing capture,
// participant, view or capturer returns -1.
int VideoEngineImpl::doStartLocalRender() {
  if (!localRenderEnabled_) {
    Trace::Add(kTraceError, kTraceVideo, engineId_, "Enable local renderer first!");
    return 0;
  }
  if (!initialized_) {
    Trace::Add(kTraceError, kTraceVideo, engineId_, kRenderNotInit, "doStartLocalRender");
    return -1;
  }
  if (localRendering_) {
    Trace::Add(kTraceWarning, kTraceVideo, engineId_, "%s: Local renderer is rendering", "doStartLocalRender");
    status(kStatusPreviewRendering);
    return 0;
  }
  // One copy of the capture id serves the check, the capturer lookup and the stream's id, so all
  // three agree even if the capture changes meanwhile.
  const int captureId = captureId_;
  const int kind = captureKind_;
  Trace::Add(kTraceInfo, kTraceVideo, engineId_, "%s: init? %d capture id %d device %d capturing? %d rendering? %d",
             "doStartLocalRender", initialized_.load() ? 1 : 0, captureId, kind, captureStarted_.load() ? 1 : 0,
             localRendering_.load() ? 1 : 0);
  MediaEngineParameterCollection* p = parameters();
  bool audience = false;
  if (p) MediaEngineParameterCollection::readBool(MediaEngineParameterCollection::parameterOf(p->audienceMode), audience);
  if (audience) {
    Trace::Add(kTraceInfo, kTraceVideo, engineId_, "%s: Receive Only Mode, local renderer turned off.",
               "doStartLocalRender");
    status(kStatusPreviewAudience);
    return 0;
  }
  if (captureId == -1) {
    Trace::Add(kTraceError, kTraceVideo, engineId_, "%s: Capture haven't started", "doStartLocalRender");
    status(kStatusPreviewBeforeCapture);
    return -1;
  }
  ParticipantManager& table = ParticipantManager::Instance();
  Participant* local = table.Acquire(0);
  if (!local) {
    Trace::Add(kTraceError, kTraceVideo, engineId_, "%s: cannot find participant %u", "doStartLocalRender", 0u);
    return -1;
  }
  // Copied out before Release, as in doStartRemoteRender, since the participant must not be
  // touched afterwards.
  void* view = local->view;
  const int mode = local->render_mode;
  table.Release(0);
  if (view == nullptr) {
    // A host with its own renderer draws the preview from the frame observer.
    if (registeredVideoRenderFactory() != nullptr) return 0;
    // A recorder has no view: not an error of the call.
    Trace::Add(kTraceWarning, kTraceVideo, engineId_, "%s: cannot start Local Render with nil view %p %d",
               "doStartLocalRender", view, mode);
    status(kStatusPreviewNoView);
    return -1;
  }
  // The capturer stays alive while the scope holds the input manager.
  TavroRTC::InputManagerReadScope scope(*inputManager_);
  TavroRTC::ViECapturer* capturer = scope.Capture(captureId);
  if (!capturer) {
    Trace::Add(kTraceError, kTraceVideo, engineId_, "%s: Capture device %d doesn't exist", "doStartLocalRender",
               captureId);
    status(kStatusPreviewNoCapturer);
    return -1;
  }
  bool mirror = false;
  std::string mirrorSetting;
  if (p) {
    MediaEngineParameterCollection::readString(
        MediaEngineParameterCollection::parameterOf(p->video_localViewMirrorSetting), mirrorSetting);
  }
  // The string setting outranks the boolean one: "forceMirror" mirrors whatever the device is, and
  // "disableMirror" leaves mirror at false.
  if (mirrorSetting == "forceMirror") {
    mirror = true;
  } else if (mirrorSetting != "disableMirror") {
    // Any other value, including a setting that could not be read, falls to the automatic choice,
    // which also needs the boolean setting to be on.
    bool enableMirror = false;
    if (p) {
      MediaEngineParameterCollection::readBool(
          MediaEngineParameterCollection::parameterOf(p->video_enableLocalViewMirror), enableMirror);
    }
    const bool camera = kind >= 0 && kind < 1024;
    // Kinds 0 to 1023 count as cameras. Of these, kind 1 is mirrored, and another kind only when
    // it is the sole device: kind 0 is mirrored with one device and not with two, while kind 1024
    // is not mirrored in either case.
    mirror = enableMirror && camera && (kind == 1 || inputManager_->NumberOfDevices() == 1);
  }
  TavroRTC::ViERenderer* renderer = renderManager_->AddRenderStream(
      this, captureId, view, 0, mode, mirror ? 1.0f : 0.0f, 0.0f, mirror ? 0.0f : 1.0f, 1.0f);
  if (!renderer) {
    Trace::Add(kTraceError, kTraceVideo, engineId_, "%s: Add render stream failed", "doStartLocalRender");
    status(kStatusPreviewAddFailed);
    return -1;
  }
  // Known from here, so that a stop removes a stream whose start failed later on.
  localRenderId_ = captureId;
  // The capturer's frames carry its clock's times (set before any frame can arrive).
  renderer->SetSourceClock(capturer->clock());
  if (renderer->StartRender() != 0) {
    Trace::Add(kTraceError, kTraceVideo, engineId_, "%s: Start render failed", "doStartLocalRender");
    status(kStatusPreviewStartFailed);
    return -1;
  }
  // The preview is fed straight by the capturer, unlike remote streams, which register with the
  // engine. The stream is already running here, so the first frame finds it started.
  if (capturer->RegisterFrameCallback(0, renderer) != 0) {
    Trace::Add(kTraceError, kTraceVideo, engineId_, "%s: Capture device RegisterFrameCallback failed",
               "doStartLocalRender");
    status(kStatusPreviewRegisterFailed);
    return -1;
  }
  // The stream's module sums the pair: the camera's turn on top of the render rotation.
  renderer->SetRotateInfo(cameraOrientation_, renderRotation_);
  // Set last, so a start that failed on the way leaves it false and the next attempt is not turned
  // away as already rendering.
  localRendering_ = true;
  Trace::Add(kTraceApiCall, kTraceVideo, engineId_, "%s", "doStartLocalRender");
  return 0;
}

// Takes the preview apart in the reverse order of its start: deregister from the capturer, stop
// the stream, remove it, forget its id. Deregistering must come first, or the capturer could still
// deliver into a stream being removed.
int VideoEngineImpl::stopLocalRender() {
  if (!initialized_) {
    Trace::Add(kTraceError, kTraceVideo, engineId_, kRenderNotInit, "stopLocalRender");
    return -1;
  }
  // The stream made by the last start: the capture may have stopped since.
  const int32_t renderId = localRenderId_ >= 0 ? localRenderId_.load() : captureId_.load();
  TavroRTC::ViERenderer* renderer = renderId >= 0 ? renderManager_->ViERenderPtr(renderId) : nullptr;
  if (!renderer) {
    status(kStatusNoLocalRenderToStop);
    // Routine for a host without a local view (every call stop and capture start asks).
    Trace::Add(kTraceWarning, kTraceVideo, engineId_, "%s: Cannot stop renderer %d (not exist)", "stopLocalRender",
               renderId);
    // Cleared even when no stream was found, so a stale flag cannot block the next start.
    localRendering_ = false;
    return -1;
  }
  {
    // The braces let go of the input manager before the stream is stopped and removed.
    TavroRTC::InputManagerReadScope scope(*inputManager_);
    TavroRTC::ViECapturer* capturer = captureId_ > 0 ? scope.Capture(captureId_) : nullptr;
    if (capturer) {
      // Afterwards the capture thread cannot be inside the stream any more.
      if (capturer->IsFrameCallbackRegistered(renderer)) capturer->DeregisterFrameCallback(renderer);
    } else {
      // A capturer that is gone does not end the stop: it is reported, and the stream is still
      // removed below.
      status(kStatusNoCapturerToStopPreview);
      Trace::Add(kTraceWarning, kTraceVideo, engineId_, "%s: Capture device %d doesn't exist", "stopLocalRender",
                 captureId_.load());
    }
  }
  localRendering_ = false;
  renderer->StopRender();
  renderManager_->RemoveRenderStream(renderId);
  // From here renderIdOf(0) gives the fixed local stream id again, and a second stop falls back to
  // captureId_.
  localRenderId_ = -1;
  Trace::Add(kTraceApiCall, kTraceVideo, engineId_, "%s", "stopLocalRender");
  return 0;
}

// The uids are collected first and the stops run afterwards. Uid 0 needs its own path because the
// preview is fed by the capturer, while remote streams are fed by the engine.
void VideoEngineImpl::stopInvisibleRenderers() {
  std::deque<uint32_t> uids;
  ParticipantManager::Instance().ListUsersWithoutView(&uids);
  for (uint32_t uid : uids) {
    // Every user without a view is stopped, a stream or not: the stop itself reports a missing one.
    if (uid == 0) {
      stopLocalRender();
    } else {
      stopRemoteRenderWithUid(uid);
    }
    Trace::Add(kTraceInfo, kTraceVideoExportsModule, engineId_, "%s: user %u is invisible, stop rendering",
               "stopInvisibleRenderers", uid);
  }
}

// The flag is stored before anything else is checked. If remote rendering has not been enabled yet
// the call returns -22, but the flag stays, and a later doStartRemoteRender obeys it.
int VideoEngineImpl::EnableRemoteVideo(uint32_t uid, bool enabled) {
  if (ParticipantManager::Instance().SetEnabled(uid, enabled) != 0) {
    Trace::Add(kTraceWarning, kTraceVideoExportsModule, engineId_,
               "%s participant %u not found enabled? %d rendering? %d", "EnableRemoteVideo", uid,
               enabled ? 1 : 0, remoteRendering_ ? 1 : 0);
    return -22;
  }
  if (!remoteRenderEnabled_) return -22;
  Trace::Add(kTraceInfo, kTraceVideoExportsModule, engineId_, "%s %d rendering remote? %d",
             "EnableRemoteVideo", enabled ? 1 : 0, remoteRendering_ ? 1 : 0);
  if (enabled) {
    doStartRemoteRender(uid);
  } else if (remoteRendering_) {
    stopRemoteRenderWithUid(uid);
  }
  return 0;
}

// Acts only on a change: enabling while remote rendering already runs, or disabling while it does
// not, returns 0 and does nothing.
int VideoEngineImpl::EnableRemoteVideo(bool enabled) {
  if (!remoteRenderEnabled_) return -22;
  Trace::Add(kTraceInfo, kTraceVideoExportsModule, engineId_, "%s %d rendering remote? %d",
             "EnableRemoteVideo", enabled ? 1 : 0, remoteRendering_ ? 1 : 0);
  if (enabled && !remoteRendering_) {
    std::deque<uint32_t> uids;
    ParticipantManager::Instance().ListRemoteUsers(&uids);
    for (uint32_t uid : uids) {
      // The flag has to be set before the start, because doStartRemoteRender gives up on a
      // disabled participant.
      ParticipantManager::Instance().SetEnabled(uid, true);
      doStartRemoteRender(uid);
    }
  } else if (!enabled && remoteRendering_) {
    stopRemoteRender();
  }
  return 0;
}

// Swaps the two views in the participant table and then rebuilds both streams, since a running
// stream keeps the view it was added with. Failures of the restarts are not returned; they appear
// in status().
int VideoEngineImpl::SwitchViewByUid(uint32_t uid1, uint32_t uid2) {
  if (uid1 == uid2) {
    Trace::Add(kTraceWarning, kTraceVideo, engineId_,
               "VideoEngine::SwitchViewByUid() passing in two identical uids : %u", uid1);
    status(kStatusSameUids);
    return -22;
  }
  // If either uid is 0 it ends up in uid1, so one test below recognizes the preview: the pair 7, 0
  // becomes 0, 7.
  if (uid2 == 0) std::swap(uid1, uid2);
  ParticipantManager& table = ParticipantManager::Instance();
  Participant* first = table.Acquire(uid1);
  Participant* second = table.Acquire(uid2);
  if (!first || !second) {
    // Only the participant that was really acquired is released. When both are missing, uid1 is
    // the one reported.
    const uint32_t missing = first ? uid2 : uid1;
    if (first) table.Release(uid1);
    if (second) table.Release(uid2);
    Trace::Add(kTraceError, kTraceVideo, engineId_, "%s empty participant %u", "SwitchViewByUid", missing);
    status(kStatusMissingParticipant);
    return -22;
  }
  std::swap(first->view, second->view);
  // Both must be released before the restarts below, which acquire the same participants again.
  table.Release(uid2);
  table.Release(uid1);
  if (uid1 != 0) {
    // Both streams are stopped before either one starts. With user 5 on view A and user 7 on view
    // B, starting 5 on B earlier would put two streams on B at once.
    stopRemoteRenderWithUid(uid1);
    stopRemoteRenderWithUid(uid2);
    doStartRemoteRender(uid1);
  } else {
    // The preview moves to its new view.
    stopLocalRender();
    stopRemoteRenderWithUid(uid2);
    doStartLocalRender();
  }
  // Common to both branches: uid2 is never 0 here, because of the swap above and the check for
  // identical uids.
  doStartRemoteRender(uid2);
  return 0;
}

int VideoEngineImpl::setRenderRotation(int degrees) {
  Trace::Add(kTraceInfo, kTraceVideo, engineId_, "%s: %d", "setRenderRotation", degrees);
  // Stored first, so streams started later take the new rotation; the loop below brings the
  // existing ones up to date.
  renderRotation_ = degrees;
  std::deque<uint32_t> uids;
  ParticipantManager::Instance().ListRemoteUsers(&uids);
  // Uid 0 adds the preview, which renderIdOf turns into its stream id. Users without a stream are
  // simply passed over.
  uids.push_back(0);
  for (uint32_t uid : uids) {
    TavroRTC::ViERenderManagerScoped scoped(renderManager_.get());
    if (TavroRTC::ViERenderer* renderer = scoped.Renderer(renderIdOf(uid))) {
      renderer->SetRotateInfo(ParticipantManager::Instance().GetRotation(uid), degrees);
    }
  }
  return 0;
}

// The mode goes to the participant first and then to the live stream. If the second step fails the
// call returns -1, but the stored mode remains and the next start uses it.
int VideoEngineImpl::setRenderMode(uint32_t uid, int mode) {
  if (!initialized_) {
    Trace::Add(kTraceError, kTraceVideo, engineId_, kRenderNotInit, "setRenderMode");
    return -1;
  }
  if (ParticipantManager::Instance().SetRenderMode(uid, mode) != 0) return -1;
  if (renderManager_->SetRenderOverflowMode(renderIdOf(uid), mode) != 0) return -1;
  return 0;
}

// The orientation holds for the whole engine: it is stored in the shared state and applied to all
// streams, while uid only goes to the log.
int VideoEngineImpl::setViewOrientation(uint32_t uid, int orientation) {
  if (!initialized_) {
    Trace::Add(kTraceError, kTraceVideo, engineId_, kRenderNotInit, "setViewOrientation");
    return -1;
  }
  // The send road turns the local pictures by it (rotationQuadrant).
  videoEngineState().viewOrientation = orientation;
  Trace::Add(kTraceInfo, kTraceVideo, engineId_, "%s: called from sdk, uid(%u) ori(%d)",
             "setViewOrientation", uid, orientation);
  return renderManager_->SetViewOrientationAll(orientation);
}

// A stream counts as the preview if it has either the fixed local id or the id of the last started
// preview. For other streams the id is the uid itself, so it is passed to the listener as it is.
void VideoEngineImpl::OnFirstFrameRendered(uint32_t streamId, int width, int height) {
  IVideoListener* listener = listener_;
  if (streamId == TavroRTC::kLocalRenderStreamId || static_cast<int32_t>(streamId) == localRenderId_) {
    Trace::Add(kTraceInfo, kTraceVideoExportsModule, engineId_,
               "Local stream (%u) first rendered with resolution %d * %d", streamId, width, height);
    if (listener) listener->onLocalFirstFrameDrawed(width, height);
    return;
  }
  Trace::Add(kTraceInfo, TavroRTC::kTraceVideoRenderer, engineId_,
             "FIRST_FRAME_ARRIVED: Remote stream (%u) first rendered with resolution %d * %d",
             streamId, width, height);
  if (listener) listener->onRemoteFirstFrameDrawed(0, streamId, width, height);
}

// Updates the user's entry under statsLock_. A uid without an entry is ignored, and none is
// created here, so a late frame cannot bring back the statistics of a removed user.
void VideoEngineImpl::OnFrameRendered(uint32_t uid, int width, int height, int delayMs) {
  TavroRTC::CriticalSectionScoped lock(statsLock_.get());
  auto it = remoteStats_.find(uid);
  if (it == remoteStats_.end()) return;
  // Runs before the counters change, so it sees the entry as it stood before this frame.
  freezeAccounting(&it->second);
  it->second.renderedFrames += 1;
  it->second.width = width;
  it->second.height = height;
  // Keeps the largest delay, while width and height hold the latest frame's: starting from 0,
  // delays of 25, 40 and 30 leave 40.
  if (delayMs > it->second.maxRenderDelay) it->second.maxRenderDelay = delayMs;
}

void VideoEngineImpl::OnViewSizeChanged(uint32_t uid, int width, int height) {
  ParticipantManager::Instance().SetSize(uid, width, height);
}

void VideoEngineImpl::OnFrameSize(uint32_t uid, int width, int height) {
  onRenderFrameSize(uid, width, height);
  // The statistics know the preview by their own uid, so 0 is translated for them;
  // onRenderFrameSize above still gets the plain uid.
  VideoStatistics::countRenderedFrame(uid == 0 ? VideoStatistics::kLocalPreviewUid : uid, width, height);
}

// Counts frames as they come in, while OnFrameRendered counts them as drawn, so the two counters
// can be compared. It takes the same lock and also ignores a uid without an entry.
void VideoEngineImpl::OnFrameIncoming(uint32_t uid) {
  TavroRTC::CriticalSectionScoped lock(statsLock_.get());
  auto it = remoteStats_.find(uid);
  if (it != remoteStats_.end()) it->second.renderIncomingFrames += 1;
}

}  // namespace media
}  // namespace tavro
