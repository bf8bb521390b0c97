// The video engine's remote receive road: the packets of remote users into their decode paths,
// the decoded frames out to the observer and the render streams, the per-user records and the
// periodic check that stops a stalled user's path.
#include <cstdio>
#include <deque>
#include <string>

#include "chat_engine/media_engine_parameter_collection.h"
#include "chat_engine/participant_manager.h"
#include "chat_engine/video_engine_impl.h"
#include "chat_engine/video_engine_state.h"
#include "chat_engine/video_exports.h"
#include "chat_engine/video_statistics.h"
#include "common_video/interface/i420_video_frame.h"
#include "modules/vbfec/interface/bc_manager.h"
#include "modules/video_processing/main/interface/video_processing.h"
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

// No packet for this long marks a stalled user; outside live mode it is also the disconnect
// timeout.
const int64_t kStallMs = 4000;
const int64_t kLiveDisconnectMs = 15000;
const int64_t kFreezeGapMs = 600;

// A packet of the codec family the engine is not configured for: one line per burst.
void warnOtherFamilyDrop(TavroRTC::DropCounter& drops, int engineId, uint32_t uid, const char* received,
                         const char* configured) {
  if (!drops.Count(TavroRTC::DropCounter::MonotonicMs())) return;
  Trace::Add(kTraceWarning, kTraceVideo, engineId,
             "%s: recv %s pkgs from %u but engine configured for %s codec; %llu dropped since the last "
             "line, %llu in all",
             "receiveNetPacket", received, uid, configured,
             static_cast<unsigned long long>(drops.SinceLastLine()),
             static_cast<unsigned long long>(drops.Total()));
}

// Takes the user's receive path out of the participant table and ends it (thread, modules, the
// recording's trailer) once the table is released; false when the user is not in the table.
bool endReceivePath(uint32_t uid) {
  ParticipantManager& table = ParticipantManager::Instance();
  ReceivePath path;
  Participant* participant = table.Acquire(uid);
  if (!participant) return false;
  participant->reset_pending = true;
  path = participant->TakeReceivePath();
  table.Release(uid);
  path.Finish();
  return true;
}

}  // namespace

void VideoEngineImpl::onRenderFrameSize(uint32_t uid, int width, int height) {
  ParticipantManager& table = ParticipantManager::Instance();
  Participant* participant = table.Acquire(uid);
  if (!participant) return;
  participant->rendered_count += 1;
  participant->rendered_width = width;
  participant->rendered_height = height;
  table.Release(uid);
}

std::string VideoEngineImpl::getRemoteVideoStatsString(uint32_t uid) {
  int width = 0, height = 0, rendered = 0, high = 0, renderedWidth = 0, renderedHeight = 0,
      connected = 0;
  ParticipantManager& table = ParticipantManager::Instance();
  if (Participant* participant = table.Acquire(uid)) {
    width = participant->width;
    height = participant->height;
    rendered = participant->rendered_count;
    participant->rendered_count = 0;
    high = participant->stream_type != 1 ? 1 : 0;
    renderedWidth = participant->rendered_width;
    renderedHeight = participant->rendered_height;
    connected = participant->first_frame_decoded ? 1 : 0;
    table.Release(uid);
  }
  char text[192];
  snprintf(text, sizeof(text), " size %d x %d rendered %d high %d vedio %d x %d uid %u connected %d ",
           width, height, rendered, high, renderedWidth, renderedHeight, uid, connected);
  return text;
}

bool VideoEngineImpl::remoteVideoStat(uint32_t uid, RemoteVideoStatRecord* out) {
  TavroRTC::CriticalSectionScoped lock(statsLock_.get());
  auto it = remoteStats_.find(uid);
  if (it == remoteStats_.end()) return false;
  *out = it->second;
  return true;
}

int VideoEngineImpl::receiveNetPacket(uint32_t uid, const IVideoListener::PacketInfo& packet) {
  // Classification reads and may rewrite byte 1: nothing shorter than an RTP header is taken.
  if (packet.payload == nullptr || packet.length < 12) return -1;
  const int streamType = packet.streamType != 0 ? 1 : 0;
  // 1. Stream memory.
  auto memory = streamMemory_.find(uid);
  if (memory == streamMemory_.end() || memory->second != packet.streamType) {
    Trace::Add(kTraceInfo, kTraceVideoExportsModule, engineId_, "first packet of stream type %d from uid %u frame %u",
               packet.streamType, uid, packet.frameNumber);
    streamMemory_[uid] = packet.streamType;
  }
  // 2.
  VideoStatistics::countSdkReceivedPacket(uid, streamType != 0);
  VideoStatistics::countReceivedPacket(uid, packet.payload, packet.length, streamType != 0);
  // 3.
  if (!unpacker_) return -1;
  const bool evp = TavroRTC::VideoFecFrameMode();
  // 4.
  {
    const int loss = unpacker_->GetUserLossPercent(uid);
    TavroRTC::CriticalSectionScoped lock(statsLock_.get());
    RemoteVideoStatRecord& stat = remoteStats_[uid];
    stat.receivedBytes += packet.length;
    stat.uid = uid;
    if (loss > stat.maxLossPercent) stat.maxLossPercent = loss;
    stat.streamType = streamType;
    stat.receivedPackets += 1;
    if (packet.frameNumber < stat.minFrameNumber) stat.minFrameNumber = packet.frameNumber;
    if (packet.frameNumber > stat.maxFrameNumber) stat.maxFrameNumber = packet.frameNumber;
  }
  // 5. Codec family.
  const bool standardPacket = static_cast<unsigned>(packet.codec - 1) <= 1u;
  if (!standardPacket && !evp) {
    warnOtherFamilyDrop(evpPacketDrops_, engineId_, uid, "evp", "standard");
    return -1;
  }
  if (standardPacket && evp) {
    warnOtherFamilyDrop(standardPacketDrops_, engineId_, uid, "standard codec", "evp");
    return -1;
  }
  // 6. The bridge hands its own receive buffer; the payload type may be corrected in place.
  uint8_t* bytes = const_cast<uint8_t*>(packet.payload);
  const int codecIndex = VideoDecodeModules::codecIndexOfPacket(bytes, packet.length, packet);
  // 7.
  TavroRTC::VideoCodingModule* module =
      decodeModules_->GetCodingModule(uid, true, streamType, codecIndex);
  if (!module) {
    Trace::Add(kTraceError, kTraceVideo, engineId_, "%s: failed to get video conding module uid %u type %d",
               "receiveNetPacket", uid, streamType);
    return -1;
  }
  // 8.
  ParticipantManager& table = ParticipantManager::Instance();
  Participant* participant = table.Acquire(uid);
  if (!participant) return -1;
  const int64_t now = nowMs();
  participant->last_packet_time_ms = now;
  // A user bound to a view gets its render stream. It is started with the record released:
  // replacing a stream waits for its render thread, whose reports take the table lock.
  const bool hasView = participant->view != nullptr;
  const bool enabled = participant->enabled != 0;
  const int requested = participant->requested_stream_type;
  // 10.
  const int attribute = codecIndex == 1 ? requested : 0;
  const int length = packet.length;
  if (!evp) {
    // 9, 11, standard road: the user's own unpacker, kept alive by a copy of its handle and
    // called with the record released (its payloads take the table lock under its user lock).
    OwnedModule<TavroRTC::ViEUnpacker> own = participant->unpacker;
    table.Release(uid);
    if (hasView) autoStartRemoteRender(uid, enabled);
    unpacker_->SetUserStreamType(uid, streamType);
    return own ? own->ReceiveUserPacket(uid, bytes, length, now, module, attribute, packet) : -1;
  }
  // The shared unpacker attaches FEC decoders under its own lock and then takes the table lock:
  // it is never called with a record held.
  table.Release(uid);
  if (hasView) autoStartRemoteRender(uid, enabled);
  // 9.
  unpacker_->SetUserStreamType(uid, streamType);
  // 11, own road: -4 resets an H.264 user's decoder.
  return decodeModules_->recoverFromDecodeError(
      uid, unpacker_->ReceiveUserPacket(uid, bytes, length, now, module, attribute, packet));
}

void VideoEngineImpl::autoStartRemoteRender(uint32_t uid, bool enabled) {
  if (doesRendererExists(uid)) {
    if (!autoStarts_.empty()) autoStarts_.erase(uid);
    return;
  }
  const int64_t now = TavroRTC::DropCounter::MonotonicMs();
  auto found = autoStarts_.find(uid);
  if (found != autoStarts_.end() && now - found->second.lastTryMs < kAutoStartRetryMs) {
    found->second.packetsSinceLine += 1;
    return;
  }
  // The try's lines (its own and those of the render manager and module below it) are held
  // until its outcome is known.
  TavroRTC::TraceHold hold;
  Trace::Add(kTraceInfo, kTraceVideo, engineId_, "Auto start remote renderer\n");
  startRemoteRender(uid);
  if (doesRendererExists(uid)) {
    hold.Replay();
    if (found != autoStarts_.end()) autoStarts_.erase(found);
    return;
  }
  AutoStartRetry& retry = found != autoStarts_.end() ? found->second : autoStarts_[uid];
  retry.lastTryMs = now;
  if (!retry.failedTries.Count(now)) return;
  // Still held: written after the try's lines. A user the host disabled is not a failure: its
  // try's lines say so.
  if (enabled) {
    Trace::Add(kTraceWarning, kTraceVideo, engineId_,
               "%s: no render stream for uid %u: %llu starts failed since the last line (%llu in "
               "all), %llu packets between them; retried at most once a second",
               "receiveNetPacket", uid,
               static_cast<unsigned long long>(retry.failedTries.SinceLastLine()),
               static_cast<unsigned long long>(retry.failedTries.Total()),
               static_cast<unsigned long long>(retry.packetsSinceLine));
  }
  retry.packetsSinceLine = 0;
  hold.Replay();
}

int VideoEngineImpl::receiveFeedbackPacket(uint32_t uid, const uint8_t* data, uint16_t length,
                                           int extra) {
  if (data == nullptr) return -1;
  return decodeModules_->receiveFeedbackPacket(uid, data, length, extra, codecIndex_);
}

int VideoEngineImpl::requestRemoteKeyFrame(uint32_t uid) {
  return decodeModules_->requestRemoteKeyFrame(uid);
}

void VideoEngineImpl::freezeAccounting(RemoteVideoStatRecord* stat) {
  const uint32_t now = static_cast<uint32_t>(TavroRTC::Clock::GetSystemClock()->NowMs());
  if (stat->lastFrameTimeMs == 0 || stat->lastFrameTimeMs > now) {
    stat->lastFrameTimeMs = now;
    return;
  }
  const int32_t gap = static_cast<int32_t>(now - stat->lastFrameTimeMs);
  stat->lastFrameTimeMs = now;
  if (gap > stat->maxFrameInterval) stat->maxFrameInterval = gap;
  if (gap > kFreezeGapMs) {
    stat->freezeCount += 1;
    stat->freezeTimeMs += gap;
  }
}

int32_t VideoEngineImpl::FrameToRender(uint32_t uid, TavroRTC::I420VideoFrame& frame) {
  // 1.
  {
    TavroRTC::CriticalSectionScoped lock(statsLock_.get());
    auto it = remoteStats_.find(uid);
    if (it != remoteStats_.end()) {
      it->second.decodedFrames += 1;
      it->second.width = frame.width();
      it->second.height = frame.height();
    }
  }
  ParticipantManager& table = ParticipantManager::Instance();
  // 2. Size notification.
  int lastWidth = 0, lastHeight = 0, lastRotation = 0;
  if (table.GetLastSize(uid, &lastWidth, &lastHeight, &lastRotation) &&
      (lastWidth != frame.width() || lastHeight != frame.height() || lastRotation != frame.rotation())) {
    if (IVideoListener* listener = listener_)
      listener->onVideoSizeChanged(uid, frame.width(), frame.height(), frame.rotation());
    table.SetLastSize(uid, frame.width(), frame.height(), frame.rotation());
  }
  // 3. The frame's render time (lip sync's, on the render clock) goes to the observer and the
  // render streams. The frame observer (the recorder's renderer) may stop the frame.
  frame.set_render_time_ms(renderTimeOf(uid, frame.timestamp()));
  if (IVideoFrameObserver* frameObserver = videoFrameObserver()) {
    IVideoFrameObserver::VideoFrame record;
    record.type = 0;
    record.width = frame.width();
    record.height = frame.height();
    record.yStride = frame.stride(TavroRTC::kYPlane);
    record.uStride = frame.stride(TavroRTC::kUPlane);
    record.vStride = frame.stride(TavroRTC::kVPlane);
    record.yBuffer = frame.buffer(TavroRTC::kYPlane);
    record.uBuffer = frame.buffer(TavroRTC::kUPlane);
    record.vBuffer = frame.buffer(TavroRTC::kVPlane);
    record.rotation = frame.rotation();
    record.renderTimeMs = frame.render_time_ms();
    if (!frameObserver->deliverRenderFrame(uid, record)) return -1;
  }
  // 4.
  lastRemoteWidth_ = frame.width();
  lastRemoteHeight_ = frame.height();
  if (remoteColorEnhancement_ && frame.native_handle() == nullptr) TavroRTC::VideoProcessing::ColorEnhancement(&frame);
  // 5. The sender's contributing sources, or the sender itself.
  uint32_t csrcs[TavroRTC::kRtpCsrcSize] = {};
  int csrcCount = unpacker_ ? unpacker_->GetCsrcs(csrcs) : 0;
  if (csrcCount <= 0 && unpacker_) {
    csrcs[0] = unpacker_->GetRemoteSsrc();
    csrcCount = 1;
  }
  // 6.
  Trace::Add(TavroRTC::kTraceStream, kTraceVideo, engineId_, "%s(timestamp:%u)", "FrameToRender",
             frame.timestamp());
  // 7.
  bool first = false;
  bool hasView = false;
  if (Participant* participant = table.Acquire(uid)) {
    if (!participant->first_frame_decoded) {
      participant->first_frame_decoded = true;
      first = true;
    }
    hasView = participant->view != nullptr;
    table.Release(uid);
  }
  if (!hasView) {
    TavroRTC::CriticalSectionScoped lock(statsLock_.get());
    auto it = remoteStats_.find(uid);
    if (it != remoteStats_.end()) freezeAccounting(&it->second);
  }
  // 8.
  if (first) {
    notifyRenderStreamFirstFrame(uid);
    if (IVideoListener* listener = listener_)
      listener->onRemoteFirstFrameDecoded(uid, frame.width(), frame.height());
  }
  // 9.
  VideoStatistics::countDecoderOutput(uid);
  // 10.
  if (frame.frame_kind() == 0 && liveApplicationMode(parameters())) {
    frame.set_frame_kind(6);
  }
  // 11. The uid's render stream is one of the callbacks registered for it.
  deliverToFrameCallbacks(uid, frame, csrcCount, csrcs);
  return 0;
}

void VideoEngineImpl::disconnectUser(uint32_t uid, int64_t now, int64_t lastActivity) {
  Trace::Add(kTraceInfo, kTraceVideo, engineId_, "uid (%u) disconnect, %lld - %lld = %lld", uid,
             static_cast<long long>(now), static_cast<long long>(lastActivity),
             static_cast<long long>(now - lastActivity));
  stopRemoteRenderWithUid(uid);
  bcManager_->RemoveRemoteUser(uid);
  if (unpacker_->StopUserDecodeThread(uid) < 0) {
    Trace::Add(kTraceError, kTraceVideo, engineId_, "uid (%u) disconnect, stop its decode thread false",
               uid);
  }
  unpacker_->RemoveUser(uid);
  {
    TavroRTC::CriticalSectionScoped lock(statsLock_.get());
    remoteStats_.erase(uid);
  }
  autoStarts_.erase(uid);
  // The held frames go to the recording as the thread stops; the path ends (thread, modules,
  // the recording's trailer) with the table released.
  stopDecodeThread(uid);
  if (endReceivePath(uid)) stopRemoteRenderWithUid(uid);
}

void VideoEngineImpl::onTimer() {
  const int64_t now = nowMs();
  // 1. Statistics period.
  if (periodStartMs_ == 0) {
    periodStartMs_ = now;
    {
      TavroRTC::CriticalSectionScoped lock(statsLock_.get());
      for (auto& entry : remoteStats_) {
        const uint32_t lastFrame = entry.second.lastFrameTimeMs;
        entry.second = RemoteVideoStatRecord();
        entry.second.lastFrameTimeMs = lastFrame;
      }
      using Local = IVideoListener::LocalVideoStat;
      for (int field : {Local::kMainBytes, Local::kMainPackets, Local::kLowBytes, Local::kLowFrames,
                        Local::kLowPackets, Local::kEncoderFrames})
        localStat_.value[field] = 0;
    }
    // Restarts the sender's per-period counts.
    int32_t discarded[kSendStatisticsValues] = {};
    sendStatistics(discarded);
  } else {
    lastPeriodMs_ = now - periodStartMs_;
    periodStartMs_ = now;
    onLocalVideoSendStat();
  }
  // 2.
  const bool live = liveApplicationMode(parameters());
  const int64_t disconnectMs = live ? kLiveDisconnectMs : kStallMs;
  // 3.
  ParticipantManager& table = ParticipantManager::Instance();
  std::deque<uint32_t> uids;
  table.ListRemoteUsers(&uids);
  for (uint32_t uid : uids) {
    Participant* participant = table.Acquire(uid);
    if (!participant) continue;
    const int64_t lastActivity = participant->last_activity_ms;
    const int64_t lastPacket = participant->last_packet_time_ms;
    if (lastActivity != 0 && now - lastActivity > kStallMs) {
      table.Release(uid);
      if (now - lastActivity > disconnectMs) {
        disconnectUser(uid, now, lastActivity);
        continue;
      }
      TavroRTC::CriticalSectionScoped lock(statsLock_.get());
      auto it = remoteStats_.find(uid);
      if (it != remoteStats_.end()) it->second.lastFrameTimeMs = 0;
    } else if (lastPacket != 0 && now - lastPacket > kStallMs && !live) {
      participant->first_frame_decoded = false;
      table.Release(uid);
      if (IVideoListener* listener = listener_)
        listener->onRemoteVideoInterrupted(uid, static_cast<unsigned int>(now - lastPacket));
      TavroRTC::CriticalSectionScoped lock(statsLock_.get());
      auto it = remoteStats_.find(uid);
      if (it != remoteStats_.end()) it->second.lastFrameTimeMs = 0;
    } else {
      table.Release(uid);
    }
  }
}

int VideoEngineImpl::stopRemoteRender() {
  Trace::Add(kTraceInfo, kTraceVideo, engineId_, "%s", "stopRemoteRender");
  std::deque<uint32_t> uids;
  ParticipantManager::Instance().ListRemoteUsers(&uids);
  for (uint32_t uid : uids) stopRemoteVideo(uid);
  return 0;
}

void VideoEngineImpl::stopDecodeThread(uint32_t uid) {
  ParticipantManager& table = ParticipantManager::Instance();
  Participant* participant = table.Acquire(uid);
  if (!participant) return;
  if (participant->unpacker) participant->unpacker->StopReceive();
  table.Release(uid);
  // The thread runs on the user's decode module: it is deleted only once it has ended, and it
  // is waited for with the table released, so that a frame it is handing out can finish.
  decodeModules_->stopUserDecodeThread(uid);
}

int VideoEngineImpl::stopRemoteVideo(uint32_t uid) {
  Trace::Add(kTraceInfo, kTraceVideo, engineId_, "%s: uid=%u", "stopRemoteVideo", uid);
  stopRemoteRenderWithUid(uid);
  stopDecodeThread(uid);
  if (bcManager_) bcManager_->RemoveRemoteUser(uid);
  if (unpacker_ && unpacker_->StopUserDecodeThread(uid) < 0) {
    Trace::Add(kTraceError, kTraceVideo, 0, "uid (%u) disconnect, stop its decode thread false", uid);
  }
  if (syncModule_) syncModule_->RemoveUser(uid);
  if (unpacker_) unpacker_->RemoveUser(uid);
  endReceivePath(uid);
  ParticipantManager& table = ParticipantManager::Instance();
  {
    TavroRTC::CriticalSectionScoped lock(statsLock_.get());
    remoteStats_.erase(uid);
  }
  if (table.CountRemoteUsers() == 0 || [&] {
        // Records stay after a reset; a user without a decode path no longer counts.
        std::deque<uint32_t> uids;
        table.ListActiveRemoteUsers(&uids);
        return uids.empty();
      }()) {
    if (unpacker_) unpacker_->StopReceive();
    Trace::Add(kTraceApiCall, kTraceVideo, engineId_, "%s", "stopRemoteVideo");
    remoteRendering_ = false;
    // No receiver is left to report on the encoder's references.
    if (sendCodingModule_) sendCodingModule_->ClearEncoderReferenceMode();
  }
  return 0;
}

void VideoEngineImpl::deliverToFrameCallbacks(uint32_t uid, TavroRTC::I420VideoFrame& frame, int csrcCount,
                                              const uint32_t* csrcs) {
  // The callbacks registered with the uid as their observer id get it (render streams).
  DeliverFrame(&frame, static_cast<int>(uid), csrcCount, csrcs);
}

}  // namespace media
}  // namespace tavro
