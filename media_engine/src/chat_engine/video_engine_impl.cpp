#include "chat_engine/video_engine_impl.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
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

void refreshModeCopies(MediaEngineParameterCollection* p) {
  VideoEngineState& state = videoEngineState();
  state.applicationMode = p ? p->applicationMode.load() : 0;
  state.liveSubMode = p ? p->soloBroadcaster.load() : false;
  state.audienceMode = p ? readBool(p, p->audienceMode, false) : false;
}

bool liveApplicationMode(const MediaEngineParameterCollection* p) {
  return p != nullptr &&
         p->applicationMode.load() == MediaEngineParameterCollection::kApplicationModeLive;
}

// The base answers as an engine without modules; the engine library's engine overrides them.
VideoEngine::~VideoEngine() = default;
int VideoEngine::init() { return -1; }
int VideoEngine::terminate() { return 0; }
int VideoEngine::notifyWebPeerJoined(bool) { return 0; }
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
    // The key without a value: no last frame is kept.
    videoEngineState().keepLastFrame = readBool(p, p->video_keepLastFrame, false);
    ParticipantManager::Instance().SetKeepLastFrame(videoEngineState().keepLastFrame);
  }
  packer_.reset(new TavroRTC::ViEPacker(engineId_, numberOfCores_, config_.get(), processThread_,
                                        sendCodingModule_));
  renderManager_.reset(new TavroRTC::ViERenderManager(engineId_));
  renderManager_->SetKeepLastFrameQuery([] { return videoEngineState().keepLastFrame.load(); });
  bcManager_.reset(new TavroRTC::BcManager(this, nullptr));
  // The send coding module's encoders tell the feedback manager of their frames (the redundancy
  // level of the own framing rises with the first key frame) and of the configured bitrate.
  if (sendCodingModule_) sendCodingModule_->SetSenderBcManager(bcManager_.get());
  unpacker_.reset(new TavroRTC::ViEUnpacker(engineId_, bcManager_.get()));
  decodeModules_.reset(new VideoDecodeModules(engineId_, *config_, numberOfCores_, unpacker_.get(),
                                              bcManager_.get(), this));
  // Lip sync over the send coding module, the shared unpacker and the audio side.
  syncModule_.reset(new TavroRTC::ViESyncModule(sendCodingModule_, unpacker_.get(), this, videoSync_));
  syncModule_->SetEnabled(syncEnabled_);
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
  // A dying engine publishes nothing: its listener may already be gone (the owner's terminate,
  // called before, has published the last period).
  terminateEngine(false);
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
  if (remb_ && sendRtp_) {
    remb_->RemoveRembSender(sendRtp_.get());
    remb_->RemoveReceiveChannel(sendRtp_.get());
  }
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
  // One reading of the collection decides both the copies and the role.
  refreshModeCopies(p);
  const int applicationMode = state.applicationMode.load();
  const bool liveSubMode = state.liveSubMode.load();
  const bool audience = state.audienceMode.load();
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
  } else if (roleMode_ < 0 || roleMode_ > 3) {
    Trace::Add(kTraceError, kTraceVideo, engineId_, "ASSERTION FAILED! %s (%s:%d)",
               "Not supported mode!", __FILE__, __LINE__);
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
  // 7. Receive-side rate feedback; the engine's estimator switches without a trace. Made once:
  // the send RTP module, which a later init keeps, and the shared unpacker hold the estimator.
  if (!bitrateEstimator_) {
    remb_.reset(new TavroRTC::VieRemb());
    bitrateEstimator_.reset(new TavroRTC::WrappingBitrateEstimator(
        engineId_, remb_.get(), TavroRTC::Clock::GetSystemClock(), kEngineMinBitrateBps, false));
  }
  // 7, 8, 9. Bitrate controller, the send RTP module and the packer over them.
  if (!bitrateController_)
    bitrateController_.reset(TavroRTC::BitrateController::CreateBitrateController(TavroRTC::Clock::GetSystemClock(), false));
  if (!sendRtp_) {
    TavroRTC::RtpRtcp::Configuration rtpConfig;
    rtpConfig.id = 0;
    rtpConfig.audio = false;
    rtpConfig.outgoing_transport = this;
    rtpConfig.receive_statistics = unpacker_->GetReceiveStatistics();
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
  } else if (detachedFeedbackSender_ != nullptr) {
    // The module outlived terminate: its video sender carries the feedback again.
    bcManager_->SetRtpSenderVideo(detachedFeedbackSender_);
  }
  sendRtp_->SetREMBStatus(false);
  mirrorFrameModeToSendRtp(evp);
  if (evp) sendRtp_->SetStartTimestamp(0);
  sendRtp_->SetGenericFECStatus(!webInteropEnabled_ && readBool(p, p->video_moreFecSchemeEnable, true), 116, 117);
  if (!evp) sendRtp_->RegisterSendRtpHeaderExtension(TavroRTC::kRtpExtensionVideoRotation, 4);
  // 9, 12. The shared unpacker.
  unpacker_->SetEvpMode(evp);
  unpacker_->SetLiveMode(live);
  unpacker_->SetBitrateEstimator(bitrateEstimator_.get());
  unpacker_->SetDecodeSink(decodeModules_.get());
  unpacker_->SetAuxiliaryCallback(static_cast<VideoDecodeHost*>(this));
  // 10. The local stream's recording sink gets the encoder's units.
  {
    TavroRTC::ICMFileObserver* files = fileObserver();
    TavroRTC::ICMFile* local = files ? files->getFile(0) : nullptr;
    localFile_ = local;
    sendCodingModule_->RegisterVideoFileCallback(local);
  }
  // 11. The send codec of the configured index.
  if (codecIndex_ == 0 || codecIndex_ == 1) {
    TavroRTC::VideoCodec codec{};
    TavroRTC::VideoCodingModule::DefaultCodecSettings(
        codecIndex_ == 0 ? TavroRTC::kVideoCodecVP8 : TavroRTC::kVideoCodecH264, &codec, config_.get());
    sendCodingModule_->RegisterSendCodec(&codec, static_cast<uint32_t>(numberOfCores_), packer_->MaxDataPayloadLength());
    packer_->SetEncoder(codec, false);
    unpacker_->SetReceiveCodec(codec);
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
  if (maxBitrate_ > 0) setMaxVideoBitrate(maxBitrate_);
  // 18. FEC decoders made from now on learn whether frames are recorded rather than shown.
  unpacker_->SetFecDecoderOption(p && readBool(p, p->video_recording, false) ? 1 : 0);
  // 19.
  bcManager_->Reset();
  bcManager_->SetModeParameters(false, 1, 0);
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

int VideoEngineImpl::terminate() { return terminateEngine(true); }

int VideoEngineImpl::terminateEngine(bool publish) {
  if (!initialized_) {
    Trace::Add(kTraceWarning, kTraceVideo, engineId_, kNotInit, "terminate");
    return 0;
  }
  const bool localSend = localSendEnabled_;
  localSendEnabled_ = false;
  stopCall();
  // No feedback leaves a terminated engine; init gives the kept RTP module's sender back.
  if (TavroRTC::FeedbackSender* sender = bcManager_->RtpSenderVideo()) detachedFeedbackSender_ = sender;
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
  // The last period's figures reach the listener, with the engine marked stopped.
  if (publish) onLocalVideoSendStat();
  Trace::Add(kTraceApiCall, kTraceVideo, engineId_, "%s", "terminate");
  localSendEnabled_ = localSend;
  return 0;
}

int VideoEngineImpl::stopCall() {
  if (!initialized_) {
    Trace::Add(kTraceWarning, kTraceVideo, engineId_, kNotInit, "stopCall");
    return 0;
  }
  // All three are asked, their answers ignored: without a capture the observer hears that there
  // was none to stop, as it does for the local view.
  stopLocalRender();
  stopRemoteRender();
  stopCapture();
  return 0;
}

bool VideoEngineImpl::addSendModuleToRemb() {
  if (!remb_ || !sendRtp_) return false;
  remb_->AddRembSender(sendRtp_.get());
  remb_->AddReceiveChannel(sendRtp_.get());
  return true;
}

int VideoEngineImpl::SendMessage(uint32_t uid, const uint8_t* data, uint16_t length) {
  IVideoListener* listener = listener_;
  if (listener == nullptr || data == nullptr || length == 0) return 0;
  // The feedback goes to the RTC layer, which addresses it to uid; the RTP sender counts a
  // refusal (call not connected) as a failed send.
  const int result = listener->sendVideoRtcpPacket(uid, data, length, false);
  return result == 0 ? length : -1;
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

void VideoEngineImpl::requestLocalKeyFrame() {
  if (sendCodingModule_) sendCodingModule_->IntraFrameRequest(0);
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
  // The own framing carries the rotation in its header, not in an RTP header extension.
  if (evp && sendRtp_) sendRtp_->DeregisterSendRtpHeaderExtension(TavroRTC::kRtpExtensionVideoRotation);
  TavroRTC::SetVideoFecFrameMode(evp);
  mirrorFrameModeToSendRtp(evp);
  if (unpacker_) unpacker_->SetEvpMode(evp);
  if (!sendCodingModule_) return 0;
  sendCodingModule_->InitializeSender();
  if (sendCodingModule_->RegisterTransportCallback(this) != 0) {
    Trace::Add(kTraceError, kTraceVideo, engineId_, "%s: VCM::RegisterTransportCallback failure", "setCodec");
    return -1;
  }
  if (sendCodingModule_->RegisterSendStatisticsCallback(&sendStatisticsSink_) != 0) {
    Trace::Add(kTraceError, kTraceVideo, engineId_, "%s: VCM::RegisterSendStatisticsCallback failure", "setCodec");
    return -1;
  }
  sendCodingModule_->RegisterEncoderFeedback(&resizeListener_);
  if (!initialized_) return 0;
  // The send codec again, in the new family.
  setCodec(index, codecWidth_, codecHeight_);
  setMaxVideoBitrate(codecBitrate_);
  const int kind = captureKind_;
  sendCodingModule_->SetSourceType(kind == 2048 || kind == 2049 ? kind : videoEngineState().applicationMode.load());
  sendCodingModule_->IntraFrameRequest(0);
  if (unpacker_) unpacker_->OnCodecSwitch();
  if (evp && sendRtp_) sendRtp_->SetStartTimestamp(0);
  // The standard road carries the picture's rotation in the RTP header extension.
  if (!evp && sendRtp_) sendRtp_->RegisterSendRtpHeaderExtension(TavroRTC::kRtpExtensionVideoRotation, 4);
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
  // A pushed frame enters where captured frames do, past the capture-frame observer: the
  // source pushing it already owns its pixels.
  TavroRTC::ViEFrameCallback* sink = externalFrameSink_.load();
  (sink != nullptr ? sink : &captureCallback_)->DeliverFrame(-1, &frame, 0, nullptr);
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
