#include "chat_engine/video_engine_impl.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <utility>
#include <vector>

#include "IChatEngine.h"
#include "audio_engine.h"
#include "chat_engine/media_engine_context.h"
#include "chat_engine/media_engine_parameter_collection.h"
#include "chat_engine/participant_manager.h"
#include "chat_engine/video_engine_state.h"
#include "chat_engine/video_exports.h"
#include "chat_engine/video_parameter_binder.h"
#include "chat_engine/video_statistics.h"
#include "chat_engine/vie_remb.h"
#include "chat_engine/vie_render_manager.h"
#include "chat_engine/vie_rtcp_link.h"
#include "chat_engine/vie_sync_module.h"
#include "common_video/interface/i420_video_frame.h"
#include "modules/vbfec/interface/bc_manager.h"
#include "modules/rtp_rtcp/interface/rtp_rtcp.h"
#include "modules/bitrate_controller/interface/bitrate_controller.h"
#include "modules/video_coding/main/interface/video_coding_defines.h"
#include "modules/video_processing/main/interface/video_processing.h"
#include "chat_engine/media_engine_globals.h"
#include "ICMFile.h"
#include "system_wrappers/interface/clock.h"
#include "system_wrappers/interface/critical_section_wrapper.h"
#include "system_wrappers/interface/process_thread.h"
#include "system_wrappers/interface/thread_wrapper.h"
#include "system_wrappers/interface/tick_util.h"
#include "system_wrappers/interface/trace.h"

namespace tavro {
namespace media {

using TavroRTC::kTraceApiCall;
using TavroRTC::kTraceDebug;
using TavroRTC::kTraceError;
using TavroRTC::kTraceInfo;
using TavroRTC::kTraceVideo;
using TavroRTC::kTraceVideoRenderer;
using TavroRTC::kTraceWarning;
using TavroRTC::Trace;

namespace {

const char kNotInit[] = "%s: VideoEngine haven't init";
// No packet for this long marks a stalled user; outside live mode it is also the disconnect
// timeout.
const int64_t kStallMs = 4000;
const int64_t kLiveDisconnectMs = 15000;
const int64_t kFreezeGapMs = 600;
const int kThreadStopRetryMs = 5;
// The engine's receive estimator starts no lower than this.
const uint32_t kEngineMinBitrateBps = 100000;

IVideoListener* nullListener() {
  static NullVideoListener listener;
  return &listener;
}

int onlineCores() {
  static const int cores = [] {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 1;
  }();
  return cores;
}

template <typename Entry>
bool readBool(MediaEngineParameterCollection* p, const Entry& entry, bool fallback) {
  bool value = fallback;
  if (p) MediaEngineParameterCollection::readBool(MediaEngineParameterCollection::parameterOf(entry), value);
  return value;
}

template <typename Entry>
int readInt(MediaEngineParameterCollection* p, const Entry& entry, int fallback) {
  int value = fallback;
  if (p) MediaEngineParameterCollection::readInt(MediaEngineParameterCollection::parameterOf(entry), value);
  return value;
}

}  // namespace

VideoEngineState& videoEngineState() {
  static VideoEngineState state;
  return state;
}

// The base answers as an engine without modules; the engine library's engine overrides them.
VideoEngine::~VideoEngine() = default;
int VideoEngine::init() { return -1; }
int VideoEngine::terminate() { return 0; }
void VideoEngine::notifyWebPeerJoined(bool) {}
void VideoEngine::notifyPeerCount(int) {}
int VideoEngine::setClientRole(int, bool) { return -1; }

VideoEngine* createVideoEngine(MediaEngineContext* context, IChatEngineObserver* observer,
                               TavroRTC::VoEVideoSync* videoSync) {
  return new VideoEngineImpl(context, observer, videoSync);
}

VideoEngineImpl::VideoEngineImpl(MediaEngineContext* context, IChatEngineObserver* observer,
                                 TavroRTC::VoEVideoSync* videoSync)
    : TavroRTC::ViEFrameProviderBase(0, 0),
      context_(context),
      observer_(observer),
      videoSync_(videoSync),
      listener_(nullListener()),
      numberOfCores_(onlineCores()),
      statsLock_(TavroRTC::CriticalSectionWrapper::Create()) {
  Trace::Add(kTraceInfo, kTraceVideo, engineId_, "Available number of cores:%d", numberOfCores_);
  MediaEngineParameterCollection* p = parameters();
  if (p) localSendEnabled_ = readBool(p, p->video_local_send, false);
  config_.reset(new TavroRTC::Config(context_));
  sendCodingModule_ = TavroRTC::VideoCodingModule::Create(*config_, engineId_);
  if (sendCodingModule_) sendCodingModule_->RegisterCodecObserver(this);
  {
    using Local = IVideoListener::LocalVideoStat;
    localStat_.value[Local::kWidth] = localStat_.value[Local::kWidthCopy] = 640;
    localStat_.value[Local::kHeight] = localStat_.value[Local::kHeightCopy] = 360;
    localStat_.value[Local::kCaptureState] = -1;
  }
  processingModule_ = TavroRTC::VideoProcessingModule::Create(engineId_);
  processThread_ = TavroRTC::ProcessThread::Create("VideoProcessThread");
  if (p) {
    captureRotation_ = readInt(p, p->video_capture_rotate, 0);
    bool keepPrerotation = true;
    swapPortraitCodec_ =
        MediaEngineParameterCollection::readBool(
            MediaEngineParameterCollection::parameterOf(p->video_keep_prerotation), keepPrerotation) &&
        !keepPrerotation;
    videoEngineState().keepLastFrame = readBool(p, p->video_keepLastFrame, true);
    ParticipantManager::Instance().SetKeepLastFrame(videoEngineState().keepLastFrame);
  }
  packer_.reset(new TavroRTC::ViEPacker(engineId_, numberOfCores_, config_.get(), processThread_,
                                        sendCodingModule_));
  renderManager_.reset(new TavroRTC::ViERenderManager(engineId_));
  renderManager_->SetKeepLastFrameQuery([] { return videoEngineState().keepLastFrame.load(); });
  bcManager_.reset(new TavroRTC::BcManager(this, nullptr));
  unpacker_.reset(new TavroRTC::ViEUnpacker(engineId_, bcManager_.get()));
  decodeModules_.reset(new VideoDecodeModules(engineId_, *config_, numberOfCores_, unpacker_.get(),
                                              bcManager_.get(), this));
  // Lip sync over the send coding module, the shared unpacker and the audio side.
  syncModule_.reset(new TavroRTC::ViESyncModule(sendCodingModule_, unpacker_.get(), this, videoSync_));
  syncModule_->SetEnabled(true);
  inputManager_.reset(new TavroRTC::ViEInputManager(config_.get(), engineId_));
  if (processThread_) inputManager_->SetModuleProcessThread(processThread_);
  ParticipantManager::Instance().ClearAll(true);
  if (p) {
    maxFrameRate_ = codecFrameRate_ = readInt(p, p->video_maxVideoFrameRate, 0);
    localCaptureEnabled_ = readBool(p, p->video_local_capture, false);
    localRenderEnabled_ = readBool(p, p->video_local_render, false);
  }
  ExternalVideoSourceAdapter::instance().setEngine(this);
}

VideoEngineImpl::~VideoEngineImpl() {
  // No set of a "che.video.*" key reaches the engine from here on.
  parameterBinder_.reset();
  ExternalVideoSourceAdapter::instance().setEngine(nullptr);
  terminate();
  // Render streams end before the decode paths that feed them, and leave the engine's frame
  // provider first: a decode thread may still be delivering.
  deregisterRenderStreams();
  renderManager_.reset();
  // The users' decode paths go first: their decode threads and FEC decoders call back into the
  // unpacker and the engine.
  std::deque<uint32_t> uids;
  ParticipantManager::Instance().ListRemoteUsers(&uids);
  for (uint32_t uid : uids) {
    stopDecodeThread(uid);
    if (unpacker_) {
      unpacker_->StopUserDecodeThread(uid);
      unpacker_->RemoveUser(uid);
    }
  }
  ParticipantManager::Instance().ClearAll(false);
  if (unpacker_) unpacker_->ClearDecodeSink();
  unpacker_.reset();
  decodeModules_.reset();
  inputManager_.reset();
  // The packer leaves the process thread and the bitrate controller before they go; the coding
  // module's encoder thread, which sends through packer and RTP module, ends before both.
  TavroRTC::VideoCodingModule::Destroy(sendCodingModule_);
  sendCodingModule_ = nullptr;
  packer_.reset();
  rtcpLink_.reset();
  sendRtp_.reset();
  bitrateController_.reset();
  TavroRTC::VideoProcessingModule::Destroy(processingModule_);
  processingModule_ = nullptr;
  sendCodingModule_ = nullptr;
  TavroRTC::ProcessThread::Destroy(processThread_);
  processThread_ = nullptr;
  bcManager_.reset();
  config_.reset();
}

MediaEngineParameterCollection* VideoEngineImpl::parameters() const {
  return context_ ? context_->parameters : nullptr;
}

// The participant records' times come from the same tick source.
int64_t VideoEngineImpl::nowMs() { return TavroRTC::TickTime::MillisecondTimestamp(); }

int32_t VideoEngineImpl::ChannelProfile() const {
  return videoEngineState().applicationMode.load() == MediaEngineParameterCollection::kApplicationModeLive
             ? TavroRTC::kChannelProfileLiveBroadcasting
             : 0;
}

void VideoEngineImpl::status(int code) {
  if (observer_) observer_->OnChatEngineStatus(code);
}

int VideoEngineImpl::init() {
  if (initialized_) {
    Trace::Add(kTraceWarning, kTraceVideo, engineId_,
               "VideoEngine::Init() VideoEngine have already init");
    return 0;
  }
  MediaEngineParameterCollection* p = parameters();
  VideoEngineState& state = videoEngineState();
  // 1. Role and prerotation.
  const int applicationMode = p ? p->applicationMode.load() : 0;
  const bool liveSubMode = p ? p->soloBroadcaster.load() : false;
  const bool audience = p ? readBool(p, p->audienceMode, false) : false;
  state.applicationMode = applicationMode;
  state.liveSubMode = liveSubMode;
  state.audienceMode = audience;
  const bool live = applicationMode == MediaEngineParameterCollection::kApplicationModeLive;
  if (live) {
    roleMode_ = audience ? 3 : (liveSubMode ? 2 : 1);
    if (!swapPortraitCodec_) prerotationActive_ = true;
  } else {
    roleMode_ = 0;
    prerotationActive_ = false;
  }
  Trace::Add(kTraceInfo, kTraceVideo, engineId_, "%s: feature prerotation %s", "init",
             live && prerotationActive_ ? "enabled" : "disabled");
  // 2.
  Trace::Add(kTraceInfo, kTraceVideo, engineId_,
             p && readBool(p, p->video_customRotation, false) ? "%s: custom rotation"
                                                             : "%s: no custom rotation",
             "init");
  // 3. Codec family.
  const bool evp = !(p && readBool(p, p->video_standardVP8, false));
  TavroRTC::SetVideoFecFrameMode(evp);
  if (roleMode_ >= 1 && roleMode_ <= 3 && evp) {
    Trace::Add(kTraceError, kTraceVideo, engineId_, "ASSERTION FAILED! %s (%s:%d)",
               "should set standardVP8() for live mode!", __FILE__, __LINE__);
  }
  // 4. The capture source: a named device, or the camera (or external source) of the index.
  {
    std::string cameraId;
    if (p) MediaEngineParameterCollection::readString(MediaEngineParameterCollection::parameterOf(p->video_local_camera_id), cameraId);
    if (!cameraId.empty()) {
      captureDeviceName_ = cameraId;
    } else {
      const int index = p ? readInt(p, p->video_local_camera_index, 1) : 1;
      captureDeviceName_ = captureIdFromIndex(index);
      if (captureDeviceName_ == "TavroCapInvalid") {
        std::string first = "TavroCapInvalid";
        const int count = inputManager_ ? inputManager_->NumberOfDevices() : 0;
        for (int i = 0; i < count; ++i) {
          char name[512] = {};
          char uniqueId[512] = {};
          if (inputManager_->GetDeviceName(static_cast<uint32_t>(i), name, sizeof(name), uniqueId,
                                           sizeof(uniqueId)) == 0) {
            uniqueId[sizeof(uniqueId) - 1] = '\0';
            first = uniqueId;
            break;
          }
        }
        captureDeviceName_ = first;
        Trace::Add(kTraceWarning, kTraceVideo, engineId_, "Camera index %d is invalid! Use first camera %s instead",
                   index, first.c_str());
      }
    }
  }
  // 5.
  Trace::Add(kTraceInfo, kTraceVideo, engineId_, "Tavro Engine video codec set to %s mode role mode %d",
             evp ? "custom" : "standard", roleMode_);
  codecIndex_ = p ? readInt(p, p->video_videoCodecIndex, 0) : 0;
  Trace::Add(kTraceInfo, kTraceVideo, engineId_, "Tavro Engine video codec index %d", codecIndex_.load());
  Trace::Add(kTraceInfo, kTraceVideo, engineId_, "Tavro Engine video stream type = %d",
             state.streamType.load());
  // 6. The send side answers success until it is built.
  if (!sendCodingModule_ || !bcManager_ || !unpacker_ || !processThread_) {
    Trace::Add(kTraceError, kTraceVideo, engineId_, "%s VCM::InitializeSender failure", "init");
    return -1;
  }
  if (sendCodingModule_->InitializeSender() != 0 || !processingModule_) {
    Trace::Add(kTraceError, kTraceVideo, engineId_, "%s VCM::InitializeSender failure", "init");
    return -1;
  }
  processingModule_->EnableTemporalDecimation(true);
  processingModule_->EnableContentAnalysis(false);
  if (sendCodingModule_->SetVideoProtection(TavroRTC::kProtectionKeyOnLoss, true) != 0) {
    Trace::Add(kTraceError, kTraceVideo, engineId_, "%s: VCM::SetVideoProtection failure", "init");
    return -1;
  }
  // 7. Receive-side rate feedback; the engine's estimator switches without a trace.
  remb_.reset(new TavroRTC::VieRemb());
  bitrateEstimator_.reset(new TavroRTC::WrappingBitrateEstimator(
      engineId_, remb_.get(), TavroRTC::Clock::GetSystemClock(), kEngineMinBitrateBps, false));
  // 7, 8, 9. Bitrate controller, the send RTP module and the packer over them.
  if (!bitrateController_)
    bitrateController_.reset(TavroRTC::BitrateController::CreateBitrateController(TavroRTC::Clock::GetSystemClock(), false));
  if (!sendRtp_) {
    TavroRTC::RtpRtcp::Configuration rtpConfig;
    rtpConfig.id = 0;
    rtpConfig.audio = false;
    rtpConfig.outgoing_transport = this;
    rtpConfig.intra_frame_callback = packer_.get();
    rtpConfig.bandwidth_callback = bitrateController_->CreateRtcpBandwidthObserver();
    rtpConfig.remote_bitrate_estimator = bitrateEstimator_.get();
    rtpConfig.paced_sender = packer_->pacedSender();
    rtpConfig.bc_manager = bcManager_.get();
    sendRtp_.reset(TavroRTC::RtpRtcp::CreateRtpRtcp(rtpConfig));
    packer_->SetModules(sendRtp_.get(), bitrateController_.get());
    if (!packer_->Init()) {
      Trace::Add(kTraceError, kTraceVideo, engineId_, "%s: ViEPacker::Init failure", "init");
      return -1;
    }
  }
  sendRtp_->SetREMBStatus(false);
  mirrorFrameModeToSendRtp(evp);
  if (evp) sendRtp_->SetStartTimestamp(0);
  sendRtp_->SetGenericFECStatus(!webInteropEnabled_ && readBool(p, p->video_moreFecSchemeEnable, true), 116, 117);
  if (!evp) sendRtp_->RegisterSendRtpHeaderExtension(TavroRTC::kRtpExtensionVideoRotation, 4);
  // 9, 12. The shared unpacker.
  unpacker_->SetEvpMode(evp);
  unpacker_->SetLiveMode(live);
  unpacker_->SetDecodeSink(decodeModules_.get());
  // 10. The local stream's recording sink gets the encoder's units.
  {
    TavroRTC::ICMFileObserver* files = fileObserver();
    TavroRTC::ICMFile* local = files ? files->getFile(0) : nullptr;
    sendCodingModule_->RegisterVideoFileCallback(local);
  }
  // 11. The send codec of the configured index.
  if (codecIndex_ == 0 || codecIndex_ == 1) {
    TavroRTC::VideoCodec codec{};
    TavroRTC::VideoCodingModule::DefaultCodecSettings(
        codecIndex_ == 0 ? TavroRTC::kVideoCodecVP8 : TavroRTC::kVideoCodecH264, &codec, config_.get());
    sendCodingModule_->RegisterSendCodec(&codec, static_cast<uint32_t>(numberOfCores_), packer_->MaxDataPayloadLength());
    packer_->SetEncoder(codec, false);
  }
  // 12. The shared unpacker learns remote SSRCs and round-trip times through the send RTP
  // module; without it the remote users' feedback never reaches the FEC manager.
  if (!rtcpLink_) rtcpLink_.reset(new TavroRTC::RtpRtcpViELink(sendRtp_.get()));
  unpacker_->SetRtpRtcpModule(rtcpLink_.get());
  // 13.
  if (processingModule_->SetTargetResolution(640, 360, static_cast<uint32_t>(maxFrameRate_ > 0 ? maxFrameRate_ : 15)) != 0) {
    Trace::Add(kTraceError, kTraceVideo, engineId_, "%s :Could not set VPM target dimensions", "init");
    return -1;
  }
  codecWidth_ = 640;
  codecHeight_ = 360;
  // 14.
  if (sendCodingModule_->RegisterTransportCallback(this) != 0) {
    Trace::Add(kTraceError, kTraceVideo, engineId_, "%s: VCM::RegisterTransportCallback failure", "init");
    return -1;
  }
  // 14. The send statistics (nothing kept) and the quality mode's source settings, which
  // retarget the processing module.
  qmSettingsCallback_.reset(new QmSettingsToProcessing(processingModule_));
  if (sendCodingModule_->RegisterSendStatisticsCallback(&sendStatisticsSink_) != 0) {
    Trace::Add(kTraceError, kTraceVideo, engineId_, "%s: VCM::RegisterSendStatisticsCallback failure", "init");
    return -1;
  }
  if (sendCodingModule_->RegisterQMCallback(qmSettingsCallback_.get()) != 0) {
    Trace::Add(kTraceError, kTraceVideo, engineId_, "%s: VCM::RegisterQMCallback failure", "init");
    return -1;
  }
  // 15.
  if (processThread_->RegisterModule(syncModule_.get()) != 0) {
    Trace::Add(kTraceError, kTraceVideo, engineId_, "%s: VSM::RegisterModule(vsm) failure", "init");
    return -1;
  }
  if (processThread_->Start() != 0) {
    Trace::Add(kTraceWarning, kTraceVideo, engineId_, "%s: ModuleProcessThread::Start failure", "init");
  }
  // 16.
  started_ = true;
  initialized_ = true;
  // 17.
  maxBitrate_ = p ? readInt(p, p->video_maxBitRateSupported, 0) : 0;
  if (maxBitrate_ < 0) maxBitrate_ = 0;
  // 18. FEC decoders made from now on learn whether frames are recorded rather than shown.
  unpacker_->SetFecDecoderOption(p && readBool(p, p->video_recording, false) ? 1 : 0);
  // 19.
  bcManager_->Reset();
  bcManager_->SetModeParameters(false, 1, 0);
  // 17.
  if (maxBitrate_ > 0) setMaxVideoBitrate(maxBitrate_);
  // 20, 21.
  setCodec(codecIndex_, codecWidth_, codecHeight_);
  dualStreamEnabled_ = p && readInt(p, p->video_enableLowBitRateStream, 0) > 0;
  // 22. No target bitrate known yet, the remote network the best; the packer maps the RTP
  // module's SSRC to the main stream afresh, so the remote side's intra requests are served.
  videoEngineState().targetBitrateKbps = -1;
  lastNetworkType_ = 2;
  packer_->SetSsrcs({sendRtp_->SSRC()});
  // The "che.video.*" handlers, connected once for the engine's life.
  if (!parameterBinder_ && p) {
    parameterBinder_.reset(new VideoParameterBinder(this));
    parameterBinder_->bind(p);
  }
  Trace::Add(kTraceApiCall, kTraceVideo, engineId_, "%s", "init");
  // 22. The local figures once, before the first period.
  onLocalVideoSendStat();
  return 0;
}

int VideoEngineImpl::terminate() {
  if (!initialized_) {
    Trace::Add(kTraceWarning, kTraceVideo, engineId_, kNotInit, "terminate");
    return 0;
  }
  const bool localSend = localSendEnabled_;
  localSendEnabled_ = false;
  stopCall();
  bcManager_->SetRtpSenderVideo(nullptr);
  processThread_->DeregisterModule(syncModule_.get());
  if (processThread_->Stop() != 0) {
    Trace::Add(kTraceWarning, kTraceVideo, engineId_, "%s: failed to stop module process thread",
               "terminate");
  }
  // The coding module lets go of the quality-mode callback before it goes.
  sendCodingModule_->RegisterQMCallback(nullptr);
  qmSettingsCallback_.reset();
  initialized_ = false;
  Trace::Add(kTraceApiCall, kTraceVideo, engineId_, "%s", "terminate");
  localSendEnabled_ = localSend;
  return 0;
}

int VideoEngineImpl::stopCall() {
  if (!initialized_) {
    Trace::Add(kTraceWarning, kTraceVideo, engineId_, kNotInit, "stopCall");
    return 0;
  }
  stopLocalRender();
  stopRemoteRender();
  if (captureStarted_) stopCapture();
  return 0;
}

int VideoEngineImpl::setClientRole(int mode, bool apply) {
  Trace::Add(kTraceInfo, kTraceVideo, engineId_, "VideoEngine: setClientRole from %d to %d ...", roleMode_, mode);
  (void)apply;
  // Unified communication keeps pictures as they are captured and swaps a portrait codec
  // instead: set before the rebuild, so that init's live-mode rule does not turn prerotation
  // back on (it would turn an external source's upright canvas by the camera orientation).
  if (mode == 5) {
    swapPortraitCodec_ = true;
    prerotationActive_ = false;
  }
  if (!initialized_) return init();
  // A role change rebuilds the engine through the terminate -> init cycle, which reads the
  // codec family and the role again; a broadcaster's capture starts again, an audience's stays
  // stopped.
  // init starts again from 640 x 360: the send size set before (the recorder's mix resolution,
  // when its first user switches it to unified communication) outlives the rebuild.
  const int width = codecWidth_, height = codecHeight_;
  const bool capturing = captureStarted_;
  terminate();
  const int result = init();
  if (result != 0) return result;
  if (width != codecWidth_ || height != codecHeight_) setCodec(codecIndex_, width, height);
  if (capturing && mode != 3) startCapture(nullptr);
  return 0;
}

int VideoEngineImpl::registerVideoListener(IVideoListener* listener) {
  if (listener != listener_) listener_ = listener;
  return 0;
}

int VideoEngineImpl::deregisterVideoListener() {
  listener_ = nullptr;
  return 0;
}

bool VideoEngineImpl::keepLastFrame() const { return videoEngineState().keepLastFrame; }

bool VideoEngineImpl::doesRendererExists(uint32_t uid) {
  if (!initialized_) {
    Trace::Add(kTraceError, kTraceVideo, engineId_, kNotInit, "doesRendererExists");
    return false;
  }
  return renderManager_ && renderManager_->HasRenderer(renderIdOf(uid));
}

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
    Trace::Add(kTraceInfo, kTraceVideo, engineId_, "first packet of stream type %d from uid %u frame %u",
               packet.streamType, uid, packet.frameNumber);
    streamMemory_[uid] = packet.streamType;
  }
  // 2.
  VideoStatistics::countSdkReceivedPacket(uid, streamType != 0);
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
    if (evpPacketDrops_.Count(TavroRTC::DropCounter::MonotonicMs())) {
      Trace::Add(kTraceWarning, kTraceVideo, engineId_,
                 "%s: recv evp pkgs from %u but engine configured for standard codec; %llu dropped "
                 "since the last line, %llu in all",
                 "receiveNetPacket", uid,
                 static_cast<unsigned long long>(evpPacketDrops_.SinceLastLine()),
                 static_cast<unsigned long long>(evpPacketDrops_.Total()));
    }
    return -1;
  }
  if (standardPacket && evp) {
    if (standardPacketDrops_.Count(TavroRTC::DropCounter::MonotonicMs())) {
      Trace::Add(kTraceWarning, kTraceVideo, engineId_,
                 "%s: recv standard codec pkgs from %u but engine configured for evp codec; %llu "
                 "dropped since the last line, %llu in all",
                 "receiveNetPacket", uid,
                 static_cast<unsigned long long>(standardPacketDrops_.SinceLastLine()),
                 static_cast<unsigned long long>(standardPacketDrops_.Total()));
    }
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
  const int requested = participant->requested_stream_type;
  // 10.
  const int attribute = codecIndex == 1 ? requested : 0;
  const int length = packet.length;
  if (!evp) {
    // 9, 11, standard road: the user's own unpacker, kept alive by a copy of its handle and
    // called with the record released (its payloads take the table lock under its user lock).
    OwnedModule<TavroRTC::ViEUnpacker> own = participant->unpacker;
    table.Release(uid);
    if (hasView && !doesRendererExists(uid)) {
      Trace::Add(kTraceInfo, kTraceVideo, engineId_, "Auto start remote renderer\n");
      startRemoteRender(uid);
    }
    const int result =
        own ? own->ReceiveUserPacket(uid, bytes, length, now, module, attribute, packet) : -1;
    unpacker_->SetUserStreamType(uid, streamType);
    return result;
  }
  // The shared unpacker attaches FEC decoders under its own lock and then takes the table lock:
  // it is never called with a record held.
  table.Release(uid);
  if (hasView && !doesRendererExists(uid)) {
    Trace::Add(kTraceInfo, kTraceVideo, engineId_, "Auto start remote renderer\n");
    startRemoteRender(uid);
  }
  // 9.
  unpacker_->SetUserStreamType(uid, streamType);
  // 11, own road: -4 resets an H.264 user's decoder.
  return decodeModules_->recoverFromDecodeError(
      uid, unpacker_->ReceiveUserPacket(uid, bytes, length, now, module, attribute, packet));
}

int VideoEngineImpl::receiveFeedbackPacket(uint32_t uid, const uint8_t* data, uint16_t length,
                                           int extra) {
  if (data == nullptr) return -1;
  return decodeModules_->receiveFeedbackPacket(uid, data, length, extra, codecIndex_);
}

int VideoEngineImpl::requestRemoteKeyFrame(uint32_t uid) {
  return decodeModules_->requestRemoteKeyFrame(uid);
}

void VideoEngineImpl::requestLocalKeyFrame() {
  if (sendCodingModule_) sendCodingModule_->IntraFrameRequest(0);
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
    if (IVideoListener* listener = listener_)
      listener->onRemoteFirstFrameDecoded(uid, frame.width(), frame.height());
  }
  // 9.
  VideoStatistics::countDecoderOutput(uid);
  // 10.
  if (frame.frame_kind() == 0 &&
      videoEngineState().applicationMode.load() == MediaEngineParameterCollection::kApplicationModeLive) {
    frame.set_frame_kind(6);
  }
  // 11. The uid's render stream is one of the callbacks registered for it.
  deliverToFrameCallbacks(uid, frame);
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
  // The held frames go to the recording as the thread stops; the path ends (thread, modules,
  // the recording's trailer) with the table released.
  stopDecodeThread(uid);
  ParticipantManager& table = ParticipantManager::Instance();
  ReceivePath path;
  if (Participant* participant = table.Acquire(uid)) {
    participant->reset_pending = true;
    path = participant->TakeReceivePath();
    table.Release(uid);
    path.Finish();
    stopRemoteRenderWithUid(uid);
  }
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
  const bool live = videoEngineState().applicationMode.load() ==
                    MediaEngineParameterCollection::kApplicationModeLive;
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
  ParticipantManager& table = ParticipantManager::Instance();
  ReceivePath path;
  if (Participant* participant = table.Acquire(uid)) {
    participant->reset_pending = true;
    path = participant->TakeReceivePath();
    table.Release(uid);
    path.Finish();
  }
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
    remoteRenderStarted_ = false;
  }
  return 0;
}

int VideoEngineImpl::setCodec(int codecType) {
  Trace::Add(kTraceInfo, kTraceVideo, engineId_, "%s: switch codec to index %d", "setCodec", codecType);
  if (codecType > 7 || codecType < 0) {
    Trace::Add(kTraceError, kTraceVideo, engineId_, "%s: switch codec to invalid index %d", "setCodec",
               codecType);
    return -1;
  }
  const bool evp = codecType >= 6;
  const int index = evp ? codecType - 6 : codecType;
  if (evp == TavroRTC::VideoFecFrameMode()) return setCodec(index, codecWidth_, codecHeight_);
  ParticipantManager& table = ParticipantManager::Instance();
  std::deque<uint32_t> uids;
  table.ListRemoteUsers(&uids);
  for (uint32_t uid : uids) {
    stopDecodeThread(uid);
    if (bcManager_) bcManager_->RemoveRemoteUser(uid);
    if (unpacker_ && unpacker_->StopUserDecodeThread(uid) < 0) {
      Trace::Add(kTraceError, kTraceVideo, 0, "uid (%u) disconnect, stop its decode thread false", uid);
    }
    if (unpacker_) unpacker_->RemoveUser(uid);
    // The user keeps its recording: only its modules go, after the table is released.
    ReceivePath detached;
    if (Participant* participant = table.Acquire(uid)) {
      TavroRTC::SetVideoFecFrameMode(evp);
      detached.uid = uid;
      detached.unpacker = std::move(participant->unpacker);
      detached.coding_module = std::move(participant->coding_module);
      table.Release(uid);
    }
  }
  TavroRTC::SetVideoFecFrameMode(evp);
  mirrorFrameModeToSendRtp(evp);
  if (unpacker_) unpacker_->SetEvpMode(evp);
  if (!sendCodingModule_) return 0;
  sendCodingModule_->InitializeSender();
  if (sendCodingModule_->RegisterTransportCallback(this) != 0) {
    Trace::Add(kTraceError, kTraceVideo, engineId_, "%s: VCM::RegisterTransportCallback failure", "setCodec");
    return -1;
  }
  if (!initialized_) return 0;
  // The send codec again, in the new family.
  setCodec(index, codecWidth_, codecHeight_);
  setMaxVideoBitrate(codecBitrate_);
  const int kind = captureKind_;
  sendCodingModule_->SetSourceType(kind == 2048 || kind == 2049 ? kind : videoEngineState().applicationMode.load());
  sendCodingModule_->IntraFrameRequest(0);
  if (evp && sendRtp_) sendRtp_->SetStartTimestamp(0);
  return 0;
}

int VideoEngineImpl::notifyNetworkType(uint32_t uid, int networkType) {
  if (networkType < 2 || networkType > 5) return 0;
  ParticipantManager& table = ParticipantManager::Instance();
  if (uid != 0) {
    Participant* participant = table.Acquire(uid);
    if (!participant) return 0;
    participant->network_type = networkType;
    table.Release(uid);
    // The worst network over the remote users (2, the default, counts as the best).
    int worst = 6;
    std::deque<uint32_t> uids;
    table.ListRemoteUsers(&uids);
    for (uint32_t other : uids) {
      if (Participant* p = table.Acquire(other)) {
        const int type = p->network_type == 2 ? 6 : p->network_type;
        worst = std::min(worst, type);
        table.Release(other);
      }
    }
    if (worst == 6) worst = 2;
    if (worst == lastNetworkType_) return 0;
    lastNetworkType_ = networkType;
  } else {
    if (networkType == lastLocalNetworkType_) return 0;
    lastLocalNetworkType_ = networkType;
  }
  MediaEngineParameterCollection* p = parameters();
  if (!(p && readBool(p, p->extSmoothMode, false))) return 0;
  Trace::Add(kTraceInfo, kTraceVideo, engineId_, "%s: might have to reinit codec for network changed uid %u network %d",
             "notifyNetworkType", uid, networkType);
  setCodecRates(0, codecFrameRate_);
  setMaxVideoBitrate(codecBitrate_);
  return 0;
}

void VideoEngineImpl::deliverToFrameCallbacks(uint32_t uid, TavroRTC::I420VideoFrame& frame) {
  // The callbacks registered with the uid as their observer id get it (render streams).
  DeliverFrame(&frame, static_cast<int>(uid), 0, nullptr);
}

void VideoEngineImpl::externalSourceSettings(int* codecWidth, int* codecHeight, bool* prerotation) {
  TavroRTC::VideoCodec codec{};
  if (sendCodingModule_ == nullptr || sendCodingModule_->SendCodec(&codec) != 0) {
    codec.width = 0;
    codec.height = 0;
  }
  *codecWidth = codec.width;
  *codecHeight = codec.height;
  *prerotation = prerotationActive_;
}

void VideoEngineImpl::DeliverExternalFrame(TavroRTC::I420VideoFrame& frame) {
  if (TavroRTC::ViEFrameCallback* sink = externalFrameSink_.load()) {
    sink->DeliverFrame(-1, &frame, 0, nullptr);
    return;
  }
  if (observeCapturedFrame(&frame)) encodeCapturedFrame(&frame);
}

void VideoEngineImpl::reportCameraList(int selected) {
  if (observer_ == nullptr) return;
  std::vector<IChatEngineObserver::_tagCameraInfo> cameras;
  const int count = inputManager_ ? inputManager_->NumberOfDevices() : 0;
  for (int i = 0; i < count; ++i) {
    char name[512] = {};
    char uniqueId[512] = {};
    inputManager_->GetDeviceName(static_cast<uint32_t>(i), name, sizeof(name), uniqueId,
                                 sizeof(uniqueId));
    name[sizeof(name) - 1] = '\0';
    uniqueId[sizeof(uniqueId) - 1] = '\0';
    cameras.push_back({name, uniqueId, i == selected});
  }
  observer_->onVideoDeviceDataReport(cameras);
}

}  // namespace media
}  // namespace tavro
