// The video engine: the remote receive road (packets -> unpacker -> per-user decode module ->
// FrameToRender -> frame observer -> the user's frame callbacks), the local capture sources
// (input manager) with the local encode road (capture -> frame observer -> processing module ->
// send coding module -> packer -> RTP module -> listener; the encoded units also reach the local
// stream's recording sink), the periodic stall check, the codec family switch and the engine's
// life cycle.
//
// Threads: API operations, receiveNetPacket and onTimer run on the RTC layer's video worker;
// FrameToRender runs on a user's decode thread (standard road) or its FEC decoder's thread
// (own road) and takes the participant table's lock. The participant table has its own lock;
// the statistics map and the local sender's block have statsLock_ (taken alone, or inside
// nothing but itself; nothing is called under it). The summary text (getUserStatsText) may be
// asked for on any thread. Ending a user's video (stop, disconnect, codec family switch) stops
// its threads, ends its modules and closes
// its recording with the table lock released: the path is taken out of the record under the
// lock and ended after it (participant.h). The engine is created and destroyed by its chat
// engine on the API thread; its destructor ends every user's decode path first.
#pragma once

#include <atomic>
#include <climits>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "chat_engine/video_decode_module.h"
#include "chat_engine/video_engine.h"
#include "chat_engine/video_frame_provider_base.h"
#include "chat_engine/video_input_manager.h"
#include "chat_engine/video_unpacker.h"
#include "chat_engine/vie_packer.h"
#include "modules/rtp_rtcp/interface/rtp_sender_transport.h"
#include "chat_engine/vie_sync_module.h"
#include "modules/vbfec/interface/vbfec_interfaces.h"
#include "modules/video_coding/codecs/interface/video_codec_interface.h"
#include "modules/video_coding/main/interface/video_coding.h"
#include "modules/video_coding/main/interface/video_coding_defines.h"
#include "modules/video_render/include/video_render_defines.h"
#include "system_wrappers/interface/drop_counter.h"

namespace TavroRTC {
class BcManager;
class Clock;
class Config;
class CriticalSectionWrapper;
class I420VideoFrame;
class ICMFile;
class ProcessThread;
class RtpRtcpViELink;
class VideoCodingModule;
struct TavroRtcRTPHeader;
class ViERenderManager;
class VideoProcessingModule;
class VieRemb;
class WrappingBitrateEstimator;
}  // namespace TavroRTC

namespace tavro {
namespace media {

class MediaEngineParameterCollection;
class VideoParameterBinder;

// The statistics record of one remote user, as the listener's report carries it.
using RemoteVideoStatRecord = IVideoListener::RemoteVideoStat;

class VideoEngineImpl final : public VideoEngine,
                              public TavroRTC::VCMReceiveCallback,
                              public TavroRTC::VCMFrameTypeCallback,
                              public TavroRTC::VCMReceiveStatisticsCallback,
                              public TavroRTC::VCMDecoderTimingCallback,
                              public TavroRTC::VCMCodecObserver,
                              public TavroRTC::VideoEngineView,
                              public TavroRTC::RenderStreamObserver,
                              public TavroRTC::ViESyncCallback,
                              public VideoDecodeHost,
                              public TavroRTC::VCMPacketizationCallback,
                              public TavroRTC::Transport,
                              public TavroRTC::ViEFrameProviderBase {
 public:
  VideoEngineImpl(MediaEngineContext* context, IChatEngineObserver* observer,
                  TavroRTC::VoEVideoSync* videoSync);
  ~VideoEngineImpl() override;
  VideoEngineImpl(const VideoEngineImpl&) = delete;
  VideoEngineImpl& operator=(const VideoEngineImpl&) = delete;

  // IVideoEngine.
  int init() override;
  int terminate() override;
  int receiveNetPacket(uint32_t uid, const IVideoListener::PacketInfo& packet) override;
  int receiveFeedbackPacket(uint32_t uid, const uint8_t* data, uint16_t length, int extra) override;
  int registerVideoListener(IVideoListener* listener) override;
  int deregisterVideoListener() override;
  void onTimer() override;
  int stopRemoteRender() override;
  bool isRemoteRendering() override { return remoteRendering_; }
  int setCodec(int codecType) override;
  // A remote user's (uid != 0) or the local network type (2..5); in smooth mode the send rates
  // follow it.
  int notifyNetworkType(uint32_t uid, int networkType) override;
  int localNetworkType() const override { return lastLocalNetworkType_; }
  int requestRemoteKeyFrame(uint32_t uid) override;
  // The call's per-user minimum delay (its video streams follow the audio's): to the user's
  // decode module, not from lip sync.
  int SetVideoMinimumDelay(uint32_t uid, int delayMs) override {
    return decodeModules_->SetVideoMinimumDelay(uid, delayMs);
  }
  int stopRemoteRenderWithUid(uint32_t uid) override;
  // The recorder's audio/video timing hints, to the user's decode module.
  int updateRemoteTiming(uint32_t uid, int first, int second) override {
    return decodeModules_->updateRemoteTiming(uid, first, second);
  }
  int notifyWebPeerJoined(bool joined) override;
  void notifyPeerCount(int count) override;
  int setClientRole(int mode, bool videoEnabled) override;

  // Remote render control (video_engine_render.cpp). Render streams exist only for users bound
  // to a host view; the render manager's streams report back through RenderStreamObserver.
  int startRemoteRender(uint32_t uid) override;
  int doStartRemoteRender(uint32_t uid);
  void stopInvisibleRenderers();
  int EnableRemoteVideo(uint32_t uid, bool enabled);
  int EnableRemoteVideo(bool enabled);
  int SwitchViewByUid(uint32_t uid1, uint32_t uid2);
  int setRenderRotation(int degrees);
  int setRenderMode(uint32_t uid, int mode) override;
  int setViewOrientation(uint32_t uid, int orientation) override;
  // The local preview (video_engine_render.cpp): a render stream on the local user's view, fed
  // by the capturer it is registered with. stopLocalRender releases it (-1 when none exists).
  int startLocalRender() override;
  int doStartLocalRender();
  int stopLocalRender() override;
  bool isLocalRendering() override { return localRendering_; }
  TavroRTC::ViERenderManager* renderManager() { return renderManager_.get(); }
  // RenderStreamObserver (render threads; frame incoming on decode threads).
  void OnFirstFrameSize(uint32_t streamId, int width, int height) override {
    OnFirstFrameRendered(streamId, width, height);
  }
  // A stream's first picture: the local preview's, or a remote user's, to the listener.
  void OnFirstFrameRendered(uint32_t streamId, int width, int height);
  void OnFrameRendered(uint32_t uid, int width, int height, int delayMs) override;
  void OnViewSizeChanged(uint32_t uid, int width, int height) override;
  void OnFrameSize(uint32_t uid, int width, int height) override;
  void OnFrameIncoming(uint32_t uid) override;
  void OnRendererReset(uint32_t, int) override {}
  // The users' delays, the user list and the QoS log switch: the decode modules' (any thread:
  // they take the decode modules' lock, the QoS flags are atomics).
  int getRemoteVideoDelay(uint32_t uid) override { return decodeModules_->getRemoteVideoDelay(uid); }
  void setRemoteMaxPlayoutDelay(uint32_t uid, int delayMs) override {
    decodeModules_->setRemoteMaxPlayoutDelay(uid, delayMs);
  }
  void getUsers(std::list<uint32_t>* uids) override { decodeModules_->getUsers(uids); }
  void setLogcatVideoQoS(int value) override { decodeModules_->setLogcatVideoQoS(value); }
  // ViESyncCallback (process thread): the users' video delays, steered by lip sync. The same
  // operations as above under lip sync's names; SetVideoMinimumDelay is also the engine's.
  int SyncCurrentVideoDelay(uint32_t uid) override { return getRemoteVideoDelay(uid); }
  int SetVideoMinimumDelay(uint32_t uid, int delayMs, bool fromSync) override;
  void SyncSetVideoDelayLimit(uint32_t uid, int delayMs) override { setRemoteMaxPlayoutDelay(uid, delayMs); }
  void SyncUserList(std::deque<uint32_t>* uids) override;
  TavroRTC::ViESyncModule* syncModule() { return syncModule_.get(); }
  TavroRTC::VieRemb* remb() { return remb_.get(); }
  // Registers the send RTP module with REMB as sender and as receive channel; false before init
  // made them. Nothing in the engine calls it: REMB stays off.
  bool addSendModuleToRemb();
  TavroRTC::WrappingBitrateEstimator* bitrateEstimator() { return bitrateEstimator_.get(); }

  int stopCall();
  int stopRemoteVideo(uint32_t uid);
  bool keepLastFrame() const;
  bool doesRendererExists(uint32_t uid);
  void onRenderFrameSize(uint32_t uid, int width, int height);
  // The per-user summary line; each call returns its own text.
  std::string getRemoteVideoStatsString(uint32_t uid);
  // The parameter helper's summary of uid: the summary line of a user the participant table
  // holds (video_engine_helper_queries.cpp).
  bool userVideoSummary(uint32_t uid, std::string& text) override;

  // VCMReceiveCallback: one decoded remote frame (FrameToRender).
  int32_t RenderFrame(uint32_t uid, TavroRTC::I420VideoFrame& frame) override {
    return FrameToRender(uid, frame);
  }
  int32_t FrameToRender(uint32_t uid, TavroRTC::I420VideoFrame& frame);
  // VCMFrameTypeCallback: the decode modules' slice-loss requests (nothing to do). Their
  // key-frame requests name their user and reach requestRemoteKeyFrame (video_decode_module.h).
  int32_t SliceLossIndicationRequest(uint64_t) override { return 0; }
  // VCMReceiveStatisticsCallback, VCMDecoderTimingCallback: nothing is kept.
  int32_t OnReceiveStatisticsUpdate(uint32_t, uint32_t) override { return 0; }
  void OnDecoderTiming(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) override {}
  // VideoDecodeHost.
  TavroRTC::VCMReceiveCallback* receiveCallback() override { return this; }
  TavroRTC::VCMFrameTypeCallback* frameTypeCallback() override { return this; }
  TavroRTC::VCMReceiveStatisticsCallback* receiveStatisticsCallback() override { return this; }
  TavroRTC::VCMDecoderTimingCallback* decoderTimingCallback() override { return this; }
  void requestLocalKeyFrame() override;
  void addSyncUser(uint32_t uid) override;
  int setRenderStreamDelay(uint32_t uid, int delayMs) override;
  int renderStreamDelay(uint32_t uid) override;
  void setRenderStreamRotation(uint32_t uid, int degrees) override;
  // FrameToRender's first frame of uid (again after a stall): the uid's render stream, if any,
  // lets go of what it held.
  void notifyRenderStreamFirstFrame(uint32_t uid);
  // VideoEngineView: 1 while the application mode is live broadcasting.
  int32_t ChannelProfile() const override;

  // Local capture and encoding (video_engine_send.cpp). The capturer's thread runs the captured
  // frames through observeCapturedFrame and encodeCapturedFrame; the encoder's thread runs
  // SendData. Both read the codec members without a lock (they are written on the API thread
  // only while the module calls they steer take the modules' own locks).
  int startCapture(const CaptureCapability* capability) override;
  int stopCapture() override;
  bool isCapturing() override { return captureStarted_; }
  int setVideoParameters(int width, int height, int frameRate, int bitrate) override;
  int setCodecRates(int bitrate, int frameRate) override;
  int setMaxVideoBitrate(int bitrate) override;
  int validateVideoParameters(int* width, int* height, int* frameRate, int* bitrate) override;
  int setCodec(int index, int width, int height) override;
  int setCodecResolution(int width, int height) override;
  // Refuses paths that leave the working directory (absolute, or with a ".." component).
  int startVideoFile(const char* path) override;
  int stopVideoFile() override;
  // Hands one packet to the send coding module's own receive entry, always as stream 0.
  int incomingSendPacket(const uint8_t* payload, uint32_t length,
                         const TavroRTC::TavroRtcRTPHeader& header, int32_t streamId);
  int RequestEncodeKeyFrame() override;
  // The capture devices (the input manager's cameras); an engine without the manager has none.
  int numberOfCaptureDevices() override;
  int getCaptureDevice(int index, char* name, int nameSize, char* uniqueId, int idSize) override;
  bool getCaptureDeviceName(std::string& id) override;
  void enableRemoteColorEnhancement(bool enable) { remoteColorEnhancement_ = enable; }
  // The index of the device with this unique id (the cached index of the running one); -1 when
  // no device has it.
  int captureIndexFromDeviceId(const std::string& name);
  void refreshCaptureDevices() override;
  // The local user's video on: capture, then preview; off: preview, then capture.
  void enableLocalVideo(bool enable);
  // A capture device's state change, to the observer as a video device (kind 3).
  void OnDeviceStateChanged(const char* device, int state);
  // The send codec catalogue (video_engine_codec.cpp).
  int numOfCodecs() override;
  int getCodecInfo(int index, char* buffer, int size) override;
  int numOfCodecSizes() override;
  int getCodecSizeInfo(int index, char* buffer, int size) override;
  // The feedback manager's target send bitrate (kbit/s; 200 while it knows none, 0 before
  // init) and the measured send rates it is told.
  int getSendTargetBitRate() override;
  int setActualSendBitrate(int a, int b) override;
  // The encoder asks for a smaller picture of the same shape: only the processing module is
  // retargeted. 0, or -1 when refused.
  int onRequestVideoFrameResize(int width, int height);
  // A portrait codec size becomes landscape while a camera runs and portrait codecs are swapped.
  void CheckEncoderResolution();
  int getDefaultLiveVideoDelay() const { return defaultLiveVideoDelay_; }
  // A remote user asks for the high (0) or low (non-zero) stream: a low-stream request turns
  // dual-stream sending on. 0, or -1 when the user has no record.
  int setRemoteStreamType(uint32_t uid, int streamType) override;
  // Asks every remote user for a key frame, at most once every 30 s and only after a first
  // decode module was built.
  void requestPeriodicKeyFrames();
  bool lowStreamDisabled() const { return lowStreamDisabled_; }
  // The kind code of a source name: 1024/1025 external, 2048/2049 screen and window, the
  // camera index, -1 for an unknown camera.
  int getCaptureDeviceType(const std::string& name);
  std::string captureIdFromIndex(int index);
  const std::string& captureDeviceName() const { return captureDeviceName_; }
  int captureId() const { return captureId_; }
  // Quarter turns clockwise of the captured pictures.
  int rotationQuadrant();
  // The frame observer's look at a captured frame: false keeps it from the encoder.
  bool observeCapturedFrame(TavroRTC::I420VideoFrame* frame);
  // Preprocessing to the codec size and the hand-over to the send coding module.
  void encodeCapturedFrame(TavroRTC::I420VideoFrame* frame, int csrcCount = 0, const uint32_t* csrcs = nullptr);
  // A texture frame of the capturer (its thread): encoded at the codec size, unscaled, and only
  // by an H.264 encoder.
  void DeliverTexture(TavroRTC::I420VideoFrame* frame, int csrcCount, const uint32_t* csrcs);
  // RTCP of the send side, to the listener.
  int SendRTCPPacket(uint32_t uid, const void* data, uint16_t length, bool flag);
  // The SEI request of the encoder: the listener's payload for the next frame, copied into
  // buffer; 0 when it has none or it does not fit.
  int32_t TakeSeiPayload(uint8_t* buffer, int32_t capacity) override;
  // Key and delta frames of the main stream handed to the packer since the engine was made.
  int SendCodecStatistics(uint32_t* keyFrames, uint32_t* deltaFrames);
  // Scaling of the captured pictures is always on: enable is refused (-1), disable keeps the
  // processing module's resampling at its default.
  int ScaleInputImage(bool enable);
  // The processing module's temporal decimation on and the coding module's frame dropper off,
  // or the reverse.
  int EnableFrameDropping(bool enable);
  void setCaptureTargetFollowsCodec(bool follows) { captureTargetFollowsCodec_ = follows; }
  bool captureTargetFollowsCodec() const { return captureTargetFollowsCodec_; }
  // The send codec's size (0 x 0 without one) and whether pictures are turned before encoding.
  int currentSendCodecSize(int* width, int* height, bool* prerotation);
  // The kind code of the current source name.
  int currentSourceKind() { return getCaptureDeviceType(captureDeviceName_); }
  // The preview's rotation: the camera's turn of the running source.
  int localRenderRotation() const { return cameraOrientation_; }
  // VCMPacketizationCallback (encoder thread).
  int32_t SendData(TavroRTC::FrameType frameType, uint8_t payloadType, uint32_t timestamp,
                   int64_t captureTimeMs, const uint8_t* payloadData, uint32_t payloadSize,
                   const TavroRTC::RTPFragmentationHeader* fragmentation,
                   const TavroRTC::RTPVideoHeader* rtpVideoHeader, uint32_t value,
                   int32_t streamIndex) override;
  // Transport: the packer's packets of the local streams to the listener (encoder and process
  // threads).
  int SendPacket(int channel, const TavroRTC::RtpPacketDescriptor& packet) override;
  // Transport slot 1: a feedback message of the video FEC (key-frame request, loss report,
  // good/bad frames) for remote user uid, to the listener's video RTCP road. The bytes sent, 0
  // without a listener, -1 when the listener refused them. Any thread that holds the feedback
  // manager's sender lock: the listener only queues the bytes.
  int SendMessage(uint32_t uid, const uint8_t* data, uint16_t length) override;
  TavroRTC::ViEPacker* packer() { return packer_.get(); }
  TavroRTC::RtpRtcp* sendRtpModule() { return sendRtp_.get(); }
  // Packets kept back because local sending is off.
  uint64_t withheldPackets() const { return withheldPackets_; }
  // The low stream's settings: 0, or 22 for a refused value (nothing changes).
  int setCodecResolutionLow(int width, int height);
  int setCodecFramerateLow(int frameRate);
  int setMaxVideoBitrateLow(int kbps);
  struct LowStream {
    int width = 0;
    int height = 0;
    int frameRate = 0;
    int bitrate = 0;  // kbit/s
  };
  LowStream effectiveLowStream() const { return lowEffective_; }
  void setDualStreamEnabled(bool enabled) { dualStreamEnabled_ = enabled; }
  int setDefaultLiveVideoDelay(int ms);
  // The screen-share size and bitrate of a source: the size is halved above 3000 pixels a side
  // and rounded down to multiples of 4; the bitrate is 300000 bit/s per 230400 pixels, at most
  // 1500000.
  static int screenShareBitrate(int* width, int* height);
  // The encoder's bandwidth feedback: level 0 after 500 ms of values 1..80, 1 at once from 81.
  void OnBandwidthValue(int value);
  int bandwidthLevel() const { return bandwidthLevel_; }
  int LiveModeSwitchToBroadcaster();
  int LiveModeSwitchToAudience();
  int codecWidth() const { return codecWidth_; }
  int codecHeight() const { return codecHeight_; }
  int codecFrameRate() const { return codecFrameRate_; }
  int codecBitrate() const { return codecBitrate_; }
  uint64_t encodedFrames() const { return encodedFrames_; }

  // The external source's push (its thread, under the adapter's engine lock): the send codec's
  // size (0 x 0 until a send codec is set) and whether pictures are turned before encoding.
  void externalSourceSettings(int* codecWidth, int* codecHeight, bool* prerotation);
  // Where the external source's converted frames enter the local send path: the engine's
  // DeliverFrame (or the sink a test installed), without the capture-frame observer.
  void DeliverExternalFrame(TavroRTC::I420VideoFrame& frame);
  void SetExternalFrameSinkForTesting(TavroRTC::ViEFrameCallback* sink) { externalFrameSink_ = sink; }
  // The cameras, with camera index selected marked, to the observer (after a camera source
  // was made for it).
  void reportCameraList(int selected);
  // ViEFrameProviderBase: the remote frames' callbacks need nothing when the set changes.
  void OnFrameCallbacksChanged() override {}
  // The quality mode's settings callback (init makes it, terminate deletes it; null between).
  TavroRTC::VCMQMSettingsCallback* qmSettingsCallback() { return qmSettingsCallback_.get(); }
  TavroRTC::VideoProcessingModule* processingModule() { return processingModule_; }
  // The local capture sources (made with the engine, given its process thread).
  TavroRTC::ViEInputManager* inputManager() { return inputManager_.get(); }

  VideoDecodeModules* decodeModules() { return decodeModules_.get(); }
  TavroRTC::Config* config() { return config_.get(); }
  TavroRTC::ViEUnpacker* unpacker() { return unpacker_.get(); }
  TavroRTC::BcManager* fecManager() { return bcManager_.get(); }
  TavroRTC::VideoCodingModule* sendCodingModule() { return sendCodingModule_; }
  int numberOfCores() const { return numberOfCores_; }
  IVideoListener* listener() { return listener_.load(); }
  MediaEngineParameterCollection* parameters() const;
  bool initialized() const { return initialized_; }
  int codecIndex() const { return codecIndex_; }
  int roleMode() const { return roleMode_; }
  // The engine's milliseconds: the media engine's tick source, which the participant records'
  // activity times also come from.
  int64_t nowMs();
  // A copy of the uid's statistics record; false when it has none.
  bool remoteVideoStat(uint32_t uid, RemoteVideoStatRecord* out);

  // Statistics (video_engine_stats.cpp). The periodic report: closes the period's records,
  // hands them with the local block to the listener's onVideoStat, writes the QoS log and
  // reports sender errors (video worker: onTimer, and once at the end of init).
  void onLocalVideoSendStat();
  // The per-user summary of the streaming module: a count line, one line per user (remote
  // users, then uid 0) and the send settings. Each call returns its own text (any thread).
  std::string getUserStatsText() override;
  // A copy of the local block as it stands.
  IVideoListener::LocalVideoStat localVideoStat();
  // VCMCodecObserver: the decode modules' per-frame figures, into the uid's record.
  void OnReferenceMissing(uint32_t uid, int32_t value) override;
  void OnDecodeResult(uint32_t uid, bool decodedOk, int32_t decodeTimeMs, int32_t parserValue,
                      uint8_t statusFlag) override;
  void OnFrameToDecode(uint32_t uid, int32_t count, int32_t missing) override;
  TavroRTC::VCMCodecObserver* encoderFeedback() override { return this; }
  // The send coding module's sixteen statistics values of the period (0 on success); tests
  // replace the source. Value 14 is the sender's error index.
  static const int kSendStatisticsValues = 16;
  using SendStatisticsSource = std::function<int(int32_t* values)>;
  void SetSendStatisticsSourceForTesting(SendStatisticsSource source) {
    sendStatisticsSource_ = std::move(source);
  }
  // What the "che.video.*" handlers do (video_parameter_binder.cpp); the binder connects them
  // at the end of the first successful init. They run on the thread that sets the key.
  int EnableLocalVideoCapture(bool enable);
  int enableLocalVideoRender(bool enable);
  int enableLocalVideoSend(bool enable);
  // true: the recorder's mixing capture on the external source; false: receive only again.
  int switchServerMode(bool mosaic);
  int h264WebInteropEnable(bool enable);
  int enableAvSync(bool enable);
  // Without effect while "che.video.enableLowBitRateStream" reads -1.
  int EnableLowBitRateStream(int value, bool byParameter);
  int adjustCodecFrameRates(int fps);
  int setCaptureRotation(int degrees);
  int setCaptureDevice(int index) override;
  int setCaptureDevice(const char* uniqueId) override;
  // region null: the whole screen or window.
  int startScreenCapture(unsigned int windowId, const ScreenRegion* region, int shareMode, int frequency) override;
  int stopScreenCapture() override;
  int changeScreenCaptureRegion(const ScreenRegion& region) override;
  void setScreenWindowId(unsigned int windowId) { screenWindowId_ = windowId; }
  unsigned int screenWindowId() const { return screenWindowId_; }
  int setSendFecLevel(int level) override;
  int setFecMode(int mode, int interval);
  int setCodecSEI(const char* text, int length) override;
  // The high (0) or low (1) stream of a remote user; -22 outside communication mode or for
  // another type. May run on the streaming module's thread.
  int requestStreamType(uint32_t uid, int type) override;
  void switchStream(uint32_t uid, int type, bool fromNetworkObserver);
  // The large-group call mode (the streaming module's), and its negation.
  void setLargeGroup(bool on) override;
  bool largeGroup() const { return largeGroup_; }
  bool notLargeGroup() const { return notLargeGroup_; }
  int fecMode() const { return fecMode_; }
  bool dualStreamEnabled() const { return dualStreamEnabled_; }
  bool localCaptureEnabled() const { return localCaptureEnabled_; }
  bool localSendEnabled() const { return localSendEnabled_; }
  int captureRotation() const { return captureRotation_; }
  bool webInteropEnabled() const { return webInteropEnabled_; }
  // The current capturer's camera controls, under the input manager's read scope; -1 without a
  // capturer.
  int setCameraZoom(float factor);
  float cameraMaxZoom() override;
  int cameraZoomSupported() override;
  int cameraTorchSupported() override;
  int cameraFocusSupported() override;
  int cameraFaceFocusSupported() override;
  // No camera here takes or answers named parameters: both say so and answer 0.
  int setCameraParameter(const char* name, const char* value);
  int getCameraParameter(const char* name, std::string& text) override;
  int setCameraFlash(bool on);
  int setCameraFaceDetection(bool on);
  int setCameraFocus(float left, float top, float right, float bottom, bool inPreview, float x, float y);

 private:
  // terminate, publishing the last period only when asked (not from the destructor).
  int terminateEngine(bool publish);
  // The send RTP module's video sender follows the frame-transport switch: on, frames go out
  // in the own framing; off, as RTP on the standard road.
  void mirrorFrameModeToSendRtp(bool evp);
  // Stops the receiving of uid's own unpacker and its decode thread, deleting the thread once it
  // has stopped (retried every 5 ms).
  void stopDecodeThread(uint32_t uid);
  void freezeAccounting(RemoteVideoStatRecord* stat);
  // A packet of uid, bound to a view, found no render stream: start one (see autoStarts_);
  // `enabled` is the participant's switch (a disabled user's try is not a failure).
  void autoStartRemoteRender(uint32_t uid, bool enabled);
  // Takes every render stream out of the engine's frame provider (before the streams go).
  void deregisterRenderStreams();
  // The render time of uid's frame with RTP timestamp (render clock ms).
  int64_t renderTimeOf(uint32_t uid, uint32_t timestamp);
  // Render id of a uid: the local preview's for 0.
  int32_t renderIdOf(uint32_t uid) const;
  void disconnectUser(uint32_t uid, int64_t now, int64_t lastActivity);
  void status(int code);
  // FrameToRender's hand-over of a remote frame to the frame callbacks registered for uid.
  void deliverToFrameCallbacks(uint32_t uid, TavroRTC::I420VideoFrame& frame, int csrcCount, const uint32_t* csrcs);
  // The engine's frame callback on its capturer: captured frames to the encode path.
  class CaptureCallback final : public TavroRTC::ViEFrameCallback {
   public:
    explicit CaptureCallback(VideoEngineImpl* engine) : engine_(engine) {}
    void DeliverFrame(int, TavroRTC::I420VideoFrame* frame, int csrcCount, const uint32_t* csrcs) override {
      engine_->encodeCapturedFrame(frame, csrcCount, csrcs);
    }
    bool ObserveCapturedFrame(TavroRTC::I420VideoFrame* frame) override {
      return engine_->observeCapturedFrame(frame);
    }
    void DelayChanged(int, int) override {}
    int GetPreferedFrameSettings(int* width, int* height, int* frameRate) override;
    void OnProviderDeleted(int) override {}

   private:
    VideoEngineImpl* engine_;
  };
  // The quality mode's source settings become the processing module's target (encoder thread).
  class QmSettingsToProcessing final : public TavroRTC::VCMQMSettingsCallback {
   public:
    explicit QmSettingsToProcessing(TavroRTC::VideoProcessingModule* module) : module_(module) {}
    int32_t SetVideoQMSettings(uint32_t frameRate, uint32_t width, uint32_t height) override;

   private:
    TavroRTC::VideoProcessingModule* const module_;
  };
  // The encoder's frame-resize requests (encoder thread).
  class ResizeListener final : public TavroRTC::EncoderResizeListener {
   public:
    explicit ResizeListener(VideoEngineImpl* engine) : engine_(engine) {}
    int32_t ResizeFrame(int32_t width, int32_t height) override {
      return engine_->onRequestVideoFrameResize(width, height);
    }

   private:
    VideoEngineImpl* engine_;
  };
  // The send coding module's statistics: the engine keeps none of them.
  class SendStatisticsSink final : public TavroRTC::VCMSendStatisticsCallback {
   public:
    int32_t SendStatistics(uint32_t, uint32_t) override { return 0; }
  };
  // terminate and init for a role change; the send size and a running capture (but for an
  // audience) outlive it.
  int rebuildForRole(int role);
  // Up to a multiple of 4; a side within 3 of INT_MAX stays the largest such multiple rather
  // than wrapping to a negative, too-small one.
  int roundedUp4(int value) const {
    return value > INT_MAX - 3 ? INT_MAX / 4 * 4 : (value + 3) / 4 * 4;
  }
  // startCapture's halves: the capturer made ready and started (its read scope held), then the
  // engine's own state for the running source.
  int startCapturer(int device, const CaptureCapability* capability);
  int finishStartCapture(int device);
  // Tells the listener of a new size or rotation of the local stream (uid 0) as sent.
  void reportLocalSizeChange(int width, int height);
  // The index of the input manager's device with this unique id; -1 when none has it.
  int deviceIndexOf(const std::string& uniqueId);
  bool isCameraSource();
  bool shouldSwapPortrait(int width, int height);
  void setCapturerTargetSize(int width, int height);

  MediaEngineContext* context_;
  IChatEngineObserver* observer_;
  TavroRTC::VoEVideoSync* videoSync_;
  // Set and cleared on the API thread, read by the encoder, capture, decode and render threads.
  std::atomic<IVideoListener*> listener_;
  const int engineId_ = 0;
  int numberOfCores_ = 1;
  std::atomic<bool> initialized_{false};
  bool started_ = false;
  std::atomic<bool> localSendEnabled_{false};
  bool localCaptureEnabled_ = false;
  bool localRenderEnabled_ = false;
  int roleMode_ = 0;
  std::atomic<int> codecIndex_{-1};
  std::atomic<int> codecWidth_{640};
  std::atomic<int> codecHeight_{360};
  int maxFrameRate_ = 15;
  std::atomic<int> codecFrameRate_{15};
  int maxBitrate_ = 0;
  std::atomic<int> captureRotation_{0};  // the API thread sets it, the capture thread reads it
  bool swapPortraitCodec_ = false;
  std::atomic<bool> prerotationActive_{false};
  std::atomic<bool> captureStarted_{false};
  std::atomic<int> codecBitrate_{0};
  bool captureTargetFollowsCodec_ = true;
  // The local streams' recording sink asked for at init (null without one); started with capture.
  TavroRTC::ICMFile* localFile_ = nullptr;
  std::atomic<bool> dualStreamEnabled_{false};
  std::atomic<bool> lowStreamDisabled_{true};
  // Engine ms of the last periodic key-frame request, 0 before the first.
  std::atomic<int64_t> lastPeriodicKeyFrameMs_{0};
  std::atomic<int> cameraOrientation_{90};
  std::atomic<int> lastViewOrientation_{-1};
  // The kind code of the running source, for the media threads (the name is the API thread's).
  std::atomic<int> captureKind_{-1};
  std::atomic<int> lastRotationDegrees_{-1};  // none cached yet
  std::atomic<int> captureId_{-1};
  int captureIndexCache_ = -1;
  std::string captureDeviceName_;
  std::atomic<int> capturedWidth_{0};
  std::atomic<int> capturedHeight_{0};
  // Whether the last captured frame came as a native (texture) handle.
  std::atomic<bool> lastFrameTexture_{false};
  std::atomic<uint64_t> encodedFrames_{0};
  TavroRTC::VideoProcessingModule* processingModule_ = nullptr;  // owned
  CaptureCallback captureCallback_{this};
  ResizeListener resizeListener_{this};
  // Main-stream frames handed to the packer (encoder thread).
  std::atomic<uint32_t> keyFramesSent_{0};
  std::atomic<uint32_t> deltaFramesSent_{0};
  std::atomic<uint64_t> withheldPackets_{0};
  bool roleSwitching_ = false;
  // The send codec's mode byte: the coding module's codec record carries none, so it stays 0.
  int codecModeByte_ = 0;
  LowStream lowConfigured_;
  LowStream lowEffective_;
  int defaultLiveVideoDelay_ = 200;
  std::atomic<int> bandwidthLevel_{1};
  std::atomic<int64_t> lowBandwidthSinceMs_{-1};
  // The send side: packer (made with the engine), and the bitrate controller and RTP module
  // that init makes; the packer ends before them and before the process thread.
  std::unique_ptr<TavroRTC::BitrateController> bitrateController_;
  std::unique_ptr<TavroRTC::RtpRtcp> sendRtp_;
  // The send RTP module's video sender while terminate has taken it from the feedback manager
  // (it lives as long as the module).
  TavroRTC::FeedbackSender* detachedFeedbackSender_ = nullptr;
  std::unique_ptr<TavroRTC::ViEPacker> packer_;
  // The shared unpacker's view of the send RTP module (made by init, ends with the module).
  std::unique_ptr<TavroRTC::RtpRtcpViELink> rtcpLink_;
  std::unique_ptr<QmSettingsToProcessing> qmSettingsCallback_;
  SendStatisticsSink sendStatisticsSink_;
  std::atomic<bool> localRendering_{false};
  // The preview stream's render id (its capturer's id), -1 without one.
  std::atomic<int32_t> localRenderId_{-1};
  std::atomic<bool> remoteRenderEnabled_{false};
  std::atomic<bool> remoteRendering_{false};
  std::atomic<bool> webInteropEnabled_{false};
  int peerCount_ = -1;
  int lastNetworkType_ = 2;
  int lastLocalNetworkType_ = 2;
  // Received pictures get the colour enhancement filter before they are rendered (off by default).
  std::atomic<bool> remoteColorEnhancement_{false};
  std::atomic<int> lastRemoteWidth_{0};
  std::atomic<int> lastRemoteHeight_{0};
  std::atomic<int64_t> lastDecodeModuleTimeMs_{0};

  std::unique_ptr<TavroRTC::Config> config_;
  TavroRTC::VideoCodingModule* sendCodingModule_ = nullptr;  // owned
  std::unique_ptr<TavroRTC::BcManager> bcManager_;
  std::unique_ptr<TavroRTC::ViEUnpacker> unpacker_;
  std::unique_ptr<VideoDecodeModules> decodeModules_;
  TavroRTC::ProcessThread* processThread_ = nullptr;  // owned
  // Render streams (API thread adds and removes; decode threads deliver under its shared lock).
  std::unique_ptr<TavroRTC::ViERenderManager> renderManager_;
  std::atomic<int> renderRotation_{0};
  // Lip sync (made with the engine, run by the process thread while initialised) and the
  // receive-side rate feedback (made by init; no REMB sender is registered, so none leaves).
  std::unique_ptr<TavroRTC::ViESyncModule> syncModule_;
  std::unique_ptr<TavroRTC::VieRemb> remb_;
  std::unique_ptr<TavroRTC::WrappingBitrateEstimator> bitrateEstimator_;
  // Deleted before the process thread that drives its capturers' modules.
  std::unique_ptr<TavroRTC::ViEInputManager> inputManager_;
  std::atomic<TavroRTC::ViEFrameCallback*> externalFrameSink_{nullptr};

  // uid -> last stream type seen, for the first-packet trace only (video worker).
  std::unordered_map<uint32_t, int> streamMemory_;
  // Packets of the codec family the engine is not set to, each logged once per burst (video
  // worker).
  TavroRTC::DropCounter evpPacketDrops_;
  TavroRTC::DropCounter standardPacketDrops_;
  // Users bound to a view whose render stream could not be started from their packets (no
  // renderer factory, a channel that fails): each try makes and destroys a render module, so it
  // is repeated at most once per kAutoStartRetryMs, and a failed try's lines are written once
  // per burst. An entry goes once the user has a stream (video worker).
  struct AutoStartRetry {
    int64_t lastTryMs = 0;             // monotonic
    uint64_t packetsSinceLine = 0;     // packets that found no stream and made no try
    TavroRTC::DropCounter failedTries;
  };
  static constexpr int64_t kAutoStartRetryMs = 1000;
  std::unordered_map<uint32_t, AutoStartRetry> autoStarts_;
  std::unique_ptr<TavroRTC::CriticalSectionWrapper> statsLock_;
  std::map<uint32_t, RemoteVideoStatRecord> remoteStats_;
  // The local sender's block (statsLock_): the send path adds to it, the report copies and
  // clears it.
  IVideoListener::LocalVideoStat localStat_{};
  // The report's records and QoS log counter (video worker).
  std::vector<RemoteVideoStatRecord> reportRecords_;
  int qosReportCounter_ = 0;
  bool bitrateUnderControl_ = true;
  SendStatisticsSource sendStatisticsSource_;
  int sendStatistics(int32_t* values);
  // The send path's additions to the local block (capture and encoder threads): every frame
  // delivered for sending counts, whatever becomes of it; the size is the encoder input's.
  void countDeliveredFrame();
  void countEncoderInput(int width, int height);
  void countSentPacket(const TavroRTC::RtpPacketDescriptor& packet, bool evp);
  int32_t localFlags();
  int64_t periodStartMs_ = 0;
  int64_t lastPeriodMs_ = 0;

  // The "che.video.*" connections (made once, by the first successful init; dropped first by
  // the destructor, so that no set reaches a dying engine) and the handlers' state.
  std::unique_ptr<VideoParameterBinder> parameterBinder_;
  std::atomic<bool> notLargeGroup_{true};
  std::atomic<bool> largeGroup_{false};
  int fecMode_ = 0;
  bool syncEnabled_ = true;  // given to the sync module
  bool dualStreamByParameter_ = false;
  unsigned int screenWindowId_ = 0;
  ScreenRegion screenRegion_;
  int screenShareMode_ = 0;
  int screenCaptureFrequency_ = 0;
  bool wasCapturingBeforeShare_ = false;
  std::string savedCaptureDeviceName_ = "TavroCapInvalid";
  int savedCodecWidth_ = 0;
  int savedCodecHeight_ = 0;
  int savedMaxFrameRate_ = 0;
  int savedCodecBitrate_ = 0;
  // The last camera creation's result (-1: none since the last stop), and whether a start found
  // no camera at all.
  int deviceCreateResult_ = -1;
  bool noCaptureDevices_ = false;
};

}  // namespace media
}  // namespace tavro
