// The video engine's statistics: the periodic report to the listener, the decode modules'
// per-frame figures and the per-user summary text.
#include <cstdio>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "chat_engine/media_engine_parameter_collection.h"
#include "chat_engine/participant_manager.h"
#include "chat_engine/video_capturer.h"
#include "chat_engine/video_engine_impl.h"
#include "chat_engine/video_engine_state.h"
#include "chat_engine/video_exports.h"
#include "chat_engine/vie_render_manager.h"
#include "modules/vbfec/interface/bc_manager.h"
#include "modules/video_coding/main/interface/video_coding.h"
#include "modules/video_render/include/video_render_defines.h"
#include "system_wrappers/interface/critical_section_wrapper.h"
#include "system_wrappers/interface/trace.h"

namespace tavro {
namespace media {

namespace {

using Local = IVideoListener::LocalVideoStat;

// The summary names at most this many users, the local one included.
const int kSummaryMaxUsers = 60;
// Local render ids are 13 bits in the flags word; this value means none.
const int32_t kNoLocalRenderId = 0x1FFF;

// The fields a period counts: cleared after every report. The others keep their last value.
bool countedInPeriod(int field) {
  return (field >= Local::kMainBytes && field <= Local::kMainPackets) ||
         (field >= Local::kLowBytes && field <= Local::kSendValue13);
}

// The sender's error index as the RTC layer's error code.
int senderErrorCode(int32_t index) {
  switch (index) {
    case 1:
      return 1601;
    case 2:
      return 1602;
    case 3:
      return 1603;
    default:
      return 1600;
  }
}

}  // namespace

int VideoEngineImpl::sendStatistics(int32_t* values) {
  if (sendStatisticsSource_) return sendStatisticsSource_(values);
  if (sendCodingModule_ == nullptr) return -1;
  // The sender hands the encoder's figures of the period and restarts them.
  TavroRTC::VCMEncoderRequest request;
  const int32_t result = sendCodingModule_->PassEncoderRequest(&request);
  if (result != 0) return result;
  values[2] = request.averageQp;
  values[4] = static_cast<int32_t>(request.framesIn);
  values[5] = static_cast<int32_t>(request.framesSkipped);
  values[6] = request.totalEncodeTimeMs;
  values[7] = request.maxEncodeTimeMs;
  values[8] = static_cast<int32_t>(request.framesEncoded);
  values[13] = request.nonZeroEncodeResults;
  // The encoders of this engine report no error index (value 14).
  return 0;
}

int32_t VideoEngineImpl::localFlags() {
  int32_t flags = kNoLocalRenderId;
  if (renderManager_ && renderManager_->HasRenderer(renderIdOf(0)))
    flags = renderIdOf(0) & kNoLocalRenderId;
  const int index = codecIndex_;
  const int codec = index + (TavroRTC::VideoFecFrameMode() ? 3 : 1);
  flags |= (codec & 0xF) << 21;
  std::deque<uint32_t> uids;
  ParticipantManager& table = ParticipantManager::Instance();
  table.ListRemoteUsers(&uids);
  for (uint32_t uid : uids) {
    bool view = false;
    if (Participant* participant = table.Acquire(uid)) {
      view = participant->view != nullptr;
      table.Release(uid);
    }
    if (view) {
      flags |= 1 << 25;
      break;
    }
  }
  // The kind of picture the encoder was last given: a texture, or a frame in memory.
  if (lastFrameTexture_) flags |= 1 << 26;
  if (initialized_) flags |= 1 << 27;
  flags |= 1 << 28;
  return flags;
}

void VideoEngineImpl::onLocalVideoSendStat() {
  const int32_t period = static_cast<int32_t>(lastPeriodMs_);
  // 1, 2. The capturer's figures, unless this is an audience member of a live channel.
  int32_t capturedWidth = 0;
  int32_t capturedHeight = 0;
  int32_t captureStatus = 0;
  const int captureId = captureId_;
  // The collection's values at this moment (a server-mode switch makes the engine an audience
  // member without a new init).
  MediaEngineParameterCollection* p = parameters();
  const bool liveAudience =
      liveApplicationMode(p) &&
      MediaEngineParameterCollection::isSet(p, &MediaEngineParameterCollection::audienceMode);
  if (!liveAudience && captureId > 0 && localSendEnabled_ && inputManager_) {
    TavroRTC::InputManagerReadScope scope(*inputManager_);
    if (TavroRTC::ViECapturer* capturer = scope.Capture(captureId)) {
      captureStatus = capturer->GetCaptureStatus();
      int width = 0;
      int height = 0;
      capturer->GetCapturedSize(&width, &height);
      if (width >= 0 && height >= 0) {
        capturedWidth = width;
        capturedHeight = height;
      }
    }
  }
  // 3. The sender's figures; an error index is reported every period while it lasts.
  int32_t send[kSendStatisticsValues] = {};
  const bool haveSend = sendStatistics(send) == 0;
  if (haveSend && send[14] != 0 && observer_)
    observer_->OnChatEngineError(senderErrorCode(send[14]));
  // 4.
  TavroRTC::BcSendStatistics fec;
  if (bcManager_) bcManager_->GetSendStatistics(&fec);
  // 5.
  const int32_t flags = localFlags();
  // The render types are asked for before the statistics lock: render threads report into the
  // map under the render manager's lock.
  std::map<uint32_t, int32_t> renderTypes;
  if (renderManager_) {
    std::vector<uint32_t> uids;
    {
      TavroRTC::CriticalSectionScoped lock(statsLock_.get());
      for (const auto& entry : remoteStats_) uids.push_back(entry.first);
    }
    TavroRTC::ViERenderManagerScoped scoped(renderManager_.get());
    for (uint32_t uid : uids) {
      if (TavroRTC::ViERenderer* renderer = scoped.Renderer(renderIdOf(uid)))
        renderTypes[uid] = renderer->getRenderType();
    }
  }
  // 6, 7. One copy of the block under the lock, then the period's counts start again.
  Local copy;
  reportRecords_.clear();
  {
    TavroRTC::CriticalSectionScoped lock(statsLock_.get());
    for (auto& entry : remoteStats_) {
      RemoteVideoStatRecord& stat = entry.second;
      if (stat.uid == 0) stat.uid = entry.first;
      stat.periodMs = period;
      stat.decodeValueAverage =
          stat.decodedFrames > 0 ? stat.decodeValueAverage / stat.decodedFrames : 0;
      // One picture (or none) in a period: the whole period was frozen.
      if ((stat.renderedFrames == 1 || (stat.renderedFrames == 0 && stat.decodedFrames <= 1)) &&
          stat.lastFrameTimeMs != 0) {
        stat.freezeCount = 1;
        stat.freezeTimeMs = period;
      }
      auto type = renderTypes.find(entry.first);
      if (type != renderTypes.end()) stat.renderType = type->second;
      reportRecords_.push_back(stat);
      // The next period's gaps count from its start, also for a user whose first picture
      // has not come yet: a stream that keeps arriving without a picture is frozen.
      stat = RemoteVideoStatRecord();
      if (periodStartMs_ != 0) stat.lastFrameTimeMs = static_cast<uint32_t>(periodStartMs_);
    }
    int32_t* block = localStat_.value;
    block[Local::kCapturedWidth] = capturedWidth;
    block[Local::kCapturedHeight] = capturedHeight;
    block[Local::kCaptureState] = captureId;
    block[Local::kCaptureStatus] = captureStatus;
    block[Local::kPeriodMs] = period;
    block[Local::kFlags] = flags;
    if (haveSend) {
      block[Local::kSendFrames] = send[8];
      block[Local::kSendQp] = send[2];
      block[Local::kSendQpCopy] = send[2];
      block[Local::kSendValue4] = send[4];
      block[Local::kSendValue5] = send[5];
      block[Local::kSendValue6] = send[6];
      block[Local::kSendValue7] = send[7];
      block[Local::kSendValue8] = send[8];
      block[Local::kSendValue9] = send[9];
      block[Local::kSendValue10] = send[10];
      block[Local::kSendValue13] = send[13];
    }
    block[Local::kFecRtt] = fec.max_average_feedback_delay_ms;
    block[Local::kFecLoss] = fec.reserved;
    block[Local::kTargetKbps] = fec.average_target_kbps;
    block[Local::kFecValue4] = fec.level_active;
    block[Local::kFecValue3] = fec.average_user_bitrate_kbps;
    block[Local::kFecValue5] = fec.count;
    block[Local::kFecValue6] = fec.duration_ms;
    copy = localStat_;
    for (int field = 0; field < Local::kFieldCount; ++field) {
      if (countedInPeriod(field)) block[field] = 0;
    }
    block[Local::kCaptureState] = -1;
    block[Local::kCaptureStatus] = 0;
  }
  const int32_t* local = copy.value;
  // 8.
  videoEngineState().targetBitrateKbps = local[Local::kTargetKbps];
  // 9. Called with the lock released.
  if (IVideoListener* listener = listener_) {
    listener->onVideoStat(copy, reportRecords_.empty() ? nullptr : reportRecords_.data(),
                          static_cast<int>(reportRecords_.size()));
  }
  // 10.
  if (decodeModules_ && decodeModules_->qosLogEnabled()) {
    const int interval = decodeModules_->qosLogInterval();
    const int counter = qosReportCounter_++;
    if (interval > 0 && counter % interval == 0 && period != 0) {
      TavroRTC::Trace::Add(
          TavroRTC::kTraceInfo, kTraceVideoExportsModule, engineId_,
          "Sender Side :: Target Kbitrate = %d, Highsend Kbitrate = %d, Fps = %d, Rtt = %d, "
          "Loss = %d, QP = %d\n",
          local[Local::kTargetKbps],
          static_cast<int>(int64_t{local[Local::kMainBytes]} * 8 / period),
          static_cast<int>(int64_t{local[Local::kSendFrames]} * 1000 / period),
          local[Local::kFecRtt], local[Local::kFecLoss], local[Local::kSendQp]);
      for (const RemoteVideoStatRecord& r : reportRecords_) {
        TavroRTC::Trace::Add(
            TavroRTC::kTraceInfo, kTraceVideoExportsModule, engineId_,
            "Receiver Side :: UID = %u, Bytes = %d, Frames = %d, Delay = %d, FreezeTime = %d\n",
            r.uid, static_cast<int>(int64_t{r.receivedBytes} * 1000 / period),
            static_cast<int>(int64_t{r.renderedFrames} * 1000 / period), r.maxRenderDelay,
            r.freezeTimeMs);
      }
    }
  }
  // 11.
  const int32_t actualKbps = local[Local::kMainBytes] / 250;
  if (actualKbps > local[Local::kTargetKbps] + 500) {
    TavroRTC::Trace::Add(TavroRTC::kTraceWarning, TavroRTC::kTraceVideo, engineId_,
                         "%s: bit rate out of control: target=%d, actual=%d",
                         "onLocalVideoSendStat", local[Local::kTargetKbps], actualKbps);
    bitrateUnderControl_ = false;
  } else {
    bitrateUnderControl_ = true;
  }
  // 12.
  reportRecords_.clear();
}

void VideoEngineImpl::countDeliveredFrame() {
  TavroRTC::CriticalSectionScoped lock(statsLock_.get());
  localStat_.value[Local::kEncoderFrames] += 1;
}

void VideoEngineImpl::countEncoderInput(int width, int height) {
  TavroRTC::CriticalSectionScoped lock(statsLock_.get());
  int32_t* block = localStat_.value;
  block[Local::kWidth] = block[Local::kWidthCopy] = width;
  block[Local::kHeight] = block[Local::kHeightCopy] = height;
}

void VideoEngineImpl::countSentPacket(const TavroRTC::RtpPacketDescriptor& packet, bool evp) {
  // The own framing has no RTP header: its frame number stands for the time stamp.
  uint32_t stamp = packet.frame_number;
  if (!evp && packet.length >= 12) {
    const uint8_t* b = packet.packet;
    stamp = static_cast<uint32_t>(b[4]) << 24 | static_cast<uint32_t>(b[5]) << 16 |
            static_cast<uint32_t>(b[6]) << 8 | b[7];
  }
  TavroRTC::CriticalSectionScoped lock(statsLock_.get());
  int32_t* block = localStat_.value;
  if (packet.stream_index == 0) {
    block[Local::kMainTimestamp] = static_cast<int32_t>(stamp);
    block[Local::kMainBytes] += packet.length;
    block[Local::kMainPackets] += 1;
  } else {
    if (block[Local::kLowTimestamp] != static_cast<int32_t>(stamp)) block[Local::kLowFrames] += 1;
    block[Local::kLowTimestamp] = static_cast<int32_t>(stamp);
    block[Local::kLowBytes] += packet.length;
    block[Local::kLowPackets] += 1;
  }
}

IVideoListener::LocalVideoStat VideoEngineImpl::localVideoStat() {
  TavroRTC::CriticalSectionScoped lock(statsLock_.get());
  return localStat_;
}

void VideoEngineImpl::OnReferenceMissing(uint32_t uid, int32_t) {
  TavroRTC::CriticalSectionScoped lock(statsLock_.get());
  auto it = remoteStats_.find(uid);
  if (it != remoteStats_.end()) it->second.missingReferences += 1;
}

void VideoEngineImpl::OnDecodeResult(uint32_t uid, bool decodedOk, int32_t decodeTimeMs,
                                     int32_t parserValue, uint8_t statusFlag) {
  TavroRTC::CriticalSectionScoped lock(statsLock_.get());
  auto it = remoteStats_.find(uid);
  if (it == remoteStats_.end()) return;
  RemoteVideoStatRecord& stat = it->second;
  if (decodedOk) {
    stat.decodeValueAverage += parserValue;
    stat.lastDecoderFlag = statusFlag;
  } else {
    stat.decodeFailures += 1;
  }
  stat.decoderValueSum += decodeTimeMs;
}

void VideoEngineImpl::OnFrameToDecode(uint32_t uid, int32_t count, int32_t missing) {
  TavroRTC::CriticalSectionScoped lock(statsLock_.get());
  auto it = remoteStats_.find(uid);
  if (it == remoteStats_.end()) return;
  it->second.decodeEventSum += count;
  it->second.missingReferences += missing;
}

std::string VideoEngineImpl::getUserStatsText() {
  std::deque<uint32_t> uids;
  ParticipantManager::Instance().ListRemoteUsers(&uids);
  if (uids.size() > static_cast<size_t>(kSummaryMaxUsers - 1)) uids.resize(kSummaryMaxUsers - 1);
  uids.push_back(0);
  char line[128];
  snprintf(line, sizeof(line), " users: %d\n", static_cast<int>(uids.size()));
  std::string text = line;
  for (uint32_t uid : uids) {
    text += getRemoteVideoStatsString(uid);
    text += '\n';
  }
  snprintf(line, sizeof(line), " bpscfg %d fpscfg %d sizecfg %d x %d \n", codecBitrate_.load(),
           codecFrameRate_.load(), codecWidth_.load(), codecHeight_.load());
  text += line;
  return text;
}

}  // namespace media
}  // namespace tavro
