// The video engine's remote render control: render streams for users bound to a host view, the
// reports those streams send back, and the hand-off of decoded frames to them.
#include <deque>

#include "IChatEngine.h"
#include "chat_engine/media_engine_parameter_collection.h"
#include "chat_engine/participant_manager.h"
#include "chat_engine/video_engine_impl.h"
#include "chat_engine/video_statistics.h"
#include "chat_engine/vie_render_manager.h"
#include "common_video/interface/i420_video_frame.h"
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

const char kRenderNotInit[] = "%s: VideoEngine haven't init";
const TavroRTC::TraceModule kTraceVideoExportsModule = static_cast<TavroRTC::TraceModule>(19);

// Status words of remote render control (category 1).
enum RenderStatus : int {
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
};

// The view-orientation value last asked for by the application (all streams share it).
std::atomic<int> g_viewOrientation{0};

}  // namespace

int32_t VideoEngineImpl::renderIdOf(uint32_t uid) {
  return uid == 0 ? static_cast<int32_t>(TavroRTC::kLocalRenderStreamId) : static_cast<int32_t>(uid);
}

int64_t VideoEngineImpl::renderTimeOf(uint32_t uid, uint32_t timestamp) {
  return syncModule_ ? syncModule_->RenderTimeMs(uid, timestamp) : TavroRTC::RenderClock()->NowMs();
}

void VideoEngineImpl::addSyncUser(uint32_t uid) {
  if (syncModule_) syncModule_->ConfigureSync(uid, videoSync_);
}

int VideoEngineImpl::SyncCurrentVideoDelay(uint32_t uid) { return decodeModules_->getRemoteVideoDelay(uid); }

int VideoEngineImpl::SyncSetVideoMinimumDelay(uint32_t uid, int delayMs, bool fromSync) {
  return decodeModules_->SetVideoMinimumDelay(uid, delayMs, fromSync);
}

void VideoEngineImpl::SyncSetVideoDelayLimit(uint32_t uid, int delayMs) {
  decodeModules_->setRemoteMaxPlayoutDelay(uid, delayMs);
}

void VideoEngineImpl::SyncUserList(std::deque<uint32_t>* uids) {
  ParticipantManager::Instance().ListRemoteUsers(uids);
}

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

void VideoEngineImpl::setRenderStreamRotation(uint32_t uid, int degrees) {
  TavroRTC::ViERenderManagerScoped scoped(renderManager_.get());
  if (TavroRTC::ViERenderer* renderer = scoped.Renderer(renderIdOf(uid))) {
    renderer->SetRotateInfo(degrees, renderRotation_);
  }
}

void VideoEngineImpl::deliverToRenderStream(uint32_t uid, TavroRTC::I420VideoFrame& frame) {
  if (renderManager_) renderManager_->DeliverFrame(renderIdOf(uid), &frame);
}

int VideoEngineImpl::startRemoteRender(uint32_t uid) {
  stopInvisibleRenderers();
  if (!doesRendererExists(uid)) {
    doStartRemoteRender(uid);
  } else if (ParticipantManager::Instance().isNewViewBound(uid)) {
    stopRemoteRenderWithUid(uid);
    doStartRemoteRender(uid);
  }
  remoteRenderEnabled_ = true;
  return 0;
}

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
  const bool enabled = participant->enabled != 0;
  const int mode = participant->render_mode;
  const int rotation = participant->rotation;
  void* view = participant->view;
  participant->bound_view = view;
  table.Release(uid);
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
  TavroRTC::ViERenderer* renderer = renderManager_->AddRenderStream(
      this, renderIdOf(uid), view, 0, mode, mirror ? 1.0f : 0.0f, 0.0f, mirror ? 0.0f : 1.0f, 1.0f);
  if (!renderer) {
    Trace::Add(kTraceError, kTraceVideo, engineId_, "%s: Add render stream failed", "doStartRemoteRender");
    status(kStatusAddStreamFailed);
    return -1;
  }
  TavroRTC::I420VideoFrame saved;
  if (table.GetLastFrame(uid, &saved) == 0 && !saved.IsZeroSize()) {
    renderer->SetStartImage(saved);
    Trace::Add(kTraceInfo, kTraceVideo, engineId_, "Restore last frame for uid (%u)", uid);
  }
  if (renderer->StartRender() != 0) {
    Trace::Add(kTraceError, kTraceVideo, engineId_, "%s: Start render failed", "doStartRemoteRender");
    status(kStatusStartFailed);
    return -1;
  }
  // The engine hands the uid's decoded frames to every render stream registered for it.
  renderer->SetRegistered(true);
  renderer->SetRotateInfo(rotation < 0 ? captureRotation_ : rotation, renderRotation_);
  Trace::Add(kTraceApiCall, kTraceVideo, engineId_, "%s", "doStartRemoteRender");
  remoteRenderStarted_ = true;
  return 0;
}

int VideoEngineImpl::stopRemoteRenderWithUid(uint32_t uid) {
  if (!initialized_) {
    Trace::Add(kTraceError, kTraceVideo, engineId_, kRenderNotInit, "stopRemoteRenderWithUid");
    return -1;
  }
  if (!remoteRenderStarted_) {
    status(kStatusStopBeforeStart);
    Trace::Add(kTraceWarning, kTraceVideo, engineId_,
               "VideoEngine::StopRender() VideoEngine haven't StartRender");
    return 0;
  }
  Trace::Add(kTraceInfo, kTraceVideo, engineId_, "%s: uid: %u", "stopRemoteRenderWithUid", uid);
  const int32_t renderId = renderIdOf(uid);
  TavroRTC::I420VideoFrame last;
  const int32_t found = renderManager_->LastRenderedFrame(renderId, &last);
  if (found < 0) {
    status(kStatusNoRenderToStop);
    Trace::Add(kTraceWarning, kTraceVideo, engineId_, "%s No render exist with render_id: %u",
               "stopRemoteRenderWithUid", uid);
    return -1;
  }
  if (!last.IsZeroSize()) {
    last.set_render_time_ms(0);
    ParticipantManager::Instance().KeepLastFrame(uid, last);
    Trace::Add(kTraceError, kTraceVideo, 0, "Save last frame for uid (%u)", uid);
  }
  if (TavroRTC::ViERenderer* renderer = renderManager_->ViERenderPtr(renderId)) {
    renderer->SetRegistered(false);
  }
  renderManager_->RemoveRenderStream(renderId);
  return 0;
}

int VideoEngineImpl::stopLocalRender() {
  const int32_t renderId = renderIdOf(0);
  if (renderManager_ && renderManager_->HasRenderer(renderId)) {
    renderManager_->RemoveRenderStream(renderId);
  }
  localRendering_ = false;
  return 0;
}

void VideoEngineImpl::stopInvisibleRenderers() {
  std::deque<uint32_t> uids;
  ParticipantManager::Instance().ListUsersWithoutView(&uids);
  for (uint32_t uid : uids) {
    if (uid == 0) {
      stopLocalRender();
    } else if (doesRendererExists(uid)) {
      stopRemoteRenderWithUid(uid);
    } else {
      continue;
    }
    Trace::Add(kTraceInfo, kTraceVideoExportsModule, engineId_, "%s: user %u is invisible, stop rendering",
               "stopInvisibleRenderers", uid);
  }
}

int VideoEngineImpl::EnableRemoteVideo(uint32_t uid, bool enabled) {
  if (ParticipantManager::Instance().SetEnabled(uid, enabled) != 0) {
    Trace::Add(kTraceWarning, kTraceVideoExportsModule, engineId_,
               "%s participant %u not found enabled? %d rendering? %d", "EnableRemoteVideo", uid,
               enabled ? 1 : 0, remoteRenderStarted_ ? 1 : 0);
    return -22;
  }
  if (!remoteRenderEnabled_) return -22;
  Trace::Add(kTraceInfo, kTraceVideoExportsModule, engineId_, "%s %d rendering remote? %d",
             "EnableRemoteVideo", enabled ? 1 : 0, remoteRenderStarted_ ? 1 : 0);
  if (enabled) {
    doStartRemoteRender(uid);
  } else if (remoteRenderStarted_) {
    stopRemoteRenderWithUid(uid);
  }
  return 0;
}

int VideoEngineImpl::EnableRemoteVideo(bool enabled) {
  if (!remoteRenderEnabled_) return -22;
  Trace::Add(kTraceInfo, kTraceVideoExportsModule, engineId_, "%s %d rendering remote? %d",
             "EnableRemoteVideo", enabled ? 1 : 0, remoteRenderStarted_ ? 1 : 0);
  if (enabled && !remoteRenderStarted_) {
    std::deque<uint32_t> uids;
    ParticipantManager::Instance().ListRemoteUsers(&uids);
    for (uint32_t uid : uids) {
      ParticipantManager::Instance().SetEnabled(uid, true);
      doStartRemoteRender(uid);
    }
  } else if (!enabled && remoteRenderStarted_) {
    stopRemoteRender();
  }
  return 0;
}

int VideoEngineImpl::SwitchViewByUid(uint32_t uid1, uint32_t uid2) {
  if (uid1 == uid2) {
    Trace::Add(kTraceWarning, kTraceVideo, engineId_,
               "VideoEngine::SwitchViewByUid() passing in two identical uids : %u", uid1);
    status(kStatusSameUids);
    return -22;
  }
  if (uid2 == 0) std::swap(uid1, uid2);
  ParticipantManager& table = ParticipantManager::Instance();
  Participant* first = table.Acquire(uid1);
  Participant* second = table.Acquire(uid2);
  if (!first || !second) {
    const uint32_t missing = first ? uid2 : uid1;
    if (first) table.Release(uid1);
    if (second) table.Release(uid2);
    Trace::Add(kTraceError, kTraceVideo, engineId_, "%s empty participant %u", "SwitchViewByUid", missing);
    status(kStatusMissingParticipant);
    return -22;
  }
  std::swap(first->view, second->view);
  table.Release(uid2);
  table.Release(uid1);
  if (uid1 != 0) {
    stopRemoteRenderWithUid(uid1);
    stopRemoteRenderWithUid(uid2);
    doStartRemoteRender(uid1);
  } else {
    // The local preview's stream belongs to the capture side; it is only stopped here.
    stopLocalRender();
    stopRemoteRenderWithUid(uid2);
  }
  doStartRemoteRender(uid2);
  return 0;
}

int VideoEngineImpl::setRenderRotation(int degrees) {
  Trace::Add(kTraceInfo, kTraceVideo, engineId_, "%s: %d", "setRenderRotation", degrees);
  renderRotation_ = degrees;
  std::deque<uint32_t> uids;
  ParticipantManager::Instance().ListRemoteUsers(&uids);
  uids.push_back(0);
  for (uint32_t uid : uids) {
    TavroRTC::ViERenderManagerScoped scoped(renderManager_.get());
    if (TavroRTC::ViERenderer* renderer = scoped.Renderer(renderIdOf(uid))) {
      renderer->SetRotateInfo(ParticipantManager::Instance().GetRotation(uid), degrees);
    }
  }
  return 0;
}

int VideoEngineImpl::setRenderMode(uint32_t uid, int mode) {
  if (!initialized_) {
    Trace::Add(kTraceError, kTraceVideo, engineId_, kRenderNotInit, "setRenderMode");
    return -1;
  }
  if (ParticipantManager::Instance().SetRenderMode(uid, mode) != 0) return -1;
  if (renderManager_->SetRenderOverflowMode(renderIdOf(uid), mode) != 0) return -1;
  return 0;
}

int VideoEngineImpl::setViewOrientation(uint32_t uid, int orientation) {
  if (!initialized_) {
    Trace::Add(kTraceError, kTraceVideo, engineId_, kRenderNotInit, "setViewOrientation");
    return -1;
  }
  g_viewOrientation = orientation;
  Trace::Add(kTraceInfo, kTraceVideo, engineId_, "%s: called from sdk, uid(%u) ori(%d)",
             "setViewOrientation", uid, orientation);
  return renderManager_->SetViewOrientationAll(orientation);
}

void VideoEngineImpl::OnFirstFrameSize(uint32_t streamId, int width, int height) {
  IVideoListener* listener = listener_;
  if (streamId == TavroRTC::kLocalRenderStreamId) {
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

void VideoEngineImpl::OnFrameRendered(uint32_t uid, int width, int height, int delayMs) {
  TavroRTC::CriticalSectionScoped lock(statsLock_.get());
  auto it = remoteStats_.find(uid);
  if (it == remoteStats_.end()) return;
  freezeAccounting(&it->second);
  it->second.renderedFrames += 1;
  it->second.width = width;
  it->second.height = height;
  if (delayMs > it->second.maxRenderDelay) it->second.maxRenderDelay = delayMs;
}

void VideoEngineImpl::OnViewSizeChanged(uint32_t uid, int width, int height) {
  ParticipantManager::Instance().SetSize(uid, width, height);
}

void VideoEngineImpl::OnFrameSize(uint32_t uid, int width, int height) {
  onRenderFrameSize(uid, width, height);
  VideoStatistics::countRenderedFrame(uid == 0 ? VideoStatistics::kLocalPreviewUid : uid, width, height);
}

void VideoEngineImpl::OnFrameIncoming(uint32_t uid) {
  TavroRTC::CriticalSectionScoped lock(statsLock_.get());
  auto it = remoteStats_.find(uid);
  if (it != remoteStats_.end()) it->second.renderIncomingFrames += 1;
}

}  // namespace media
}  // namespace tavro
