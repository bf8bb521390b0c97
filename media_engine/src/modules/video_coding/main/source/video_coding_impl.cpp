/*
 * Builds the video coding module out of a sending and a receiving half and puts a short queue and
 * a thread in front of the encoder. AddVideoFrame copies a raw frame into the queue and wakes the
 * thread, whose passes through EncodeOnce pop the oldest frame and hand it to the sender.
 * Registering a send codec starts that thread afresh, and destruction stops it before either half
 * is freed. Most other calls go straight to one half on the caller's thread. The static functions
 * supply codec defaults and a resolution table without needing a module.
 */
#include "modules/video_coding/main/source/video_coding_impl.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "modules/video_coding/main/source/vcm_parameters.h"
#include "system_wrappers/interface/checks.h"
#include "system_wrappers/interface/clock.h"
#include "system_wrappers/interface/critical_section_wrapper.h"
#include "system_wrappers/interface/tick_util.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {
namespace {

// One switch for the whole process, shared by all modules. Relaxed access is enough because no
// other data is published through it; a reader simply sees the old or the new value.
std::atomic<bool> g_videoFecFrameMode{true};

// The built-in codec list.
enum : uint8_t { kListIndexVp8 = 0, kListIndexH264 = 1, kNumberOfCodecs = 2 };

// Built-in codec defaults.
const uint8_t kDefaultPayloadTypeVp8 = 100;
// Both default payload types lie in RTP's dynamic range, 96 to 127, and differ so that the two
// codecs can be told apart.
const uint8_t kDefaultPayloadTypeH264 = 107;
const uint16_t kDefaultWidth = 640;
const uint16_t kDefaultHeight = 360;
const uint32_t kDefaultStartBitrateKbps = 200;
const uint32_t kDefaultMinBitrateKbps = 30;
const uint8_t kDefaultMaxFramerate = 15;
const int32_t kDefaultMaxQpVp8 = 63;
const int32_t kDefaultMaxQpH264 = 43;
const int32_t kDefaultKeyFrameIntervalVp8 = 10;

// The standard resolution table and its terminating row.
const int32_t kNumberOfResolutions = 11;
// Rows rise by pixel count, the last column (176 x 144 = 25344), not by width: 512 x 320 comes
// before 480 x 360. The extra row of -1 marks the end and is not counted in kNumberOfResolutions.
const VideoResolution kResolutions[kNumberOfResolutions + 1] = {
    {22, "QCIF", 176, 144, 25344},        {31, "HCIF", 264, 216, 57024},
    {39, "QVGA", 320, 240, 76800},        {48, "CIF", 352, 288, 101376},
    {55, "TVR", 512, 320, 163840},        {61, "HVGA", 480, 360, 172800},
    {70, "NHD", 640, 360, 230400},        {77, "VGA", 640, 480, 307200},
    {82, "QFULLHD", 960, 540, 518400},    {90, "WHD", 1280, 720, 921600},
    {97, "FULLHD,", 1920, 1080, 2073600}, {-1, "Null", -1, -1, -1},
};

// Bounds both the memory and the delay of waiting frames: at the default 15 frames per second,
// five frames are about a third of a second of video.
const size_t kMaxQueuedFrames = 5;
// An idle encode thread sleeps until a frame is queued or it is stopped (both set the event).
const uint64_t kEncodeIdleWaitMs = kEventInfinite;
// Pause between attempts to stop a thread that is still busy, so that the stopping thread does not
// spin.
const int kEncodeThreadStopRetryMs = 5;

// Overwrites the whole record first, so nothing of the caller's earlier settings survives. codec
// must not be null; the public functions check that.
void FillVp8Defaults(VideoCodec* codec) {
  *codec = VideoCodec();
  // Copies at most kPayloadNameSize - 1 characters and leaves the last byte of the name for the
  // terminator.
  strncpy(codec->payloadName, "VP8", kPayloadNameSize - 1);
  codec->codecType = kVideoCodecVP8;
  codec->payloadType = kDefaultPayloadTypeVp8;
  codec->width = kDefaultWidth;
  codec->height = kDefaultHeight;
  codec->startBitrate = kDefaultStartBitrateKbps;
  codec->maxBitrate = 0;
  codec->minBitrate = kDefaultMinBitrateKbps;
  codec->maxFramerate = kDefaultMaxFramerate;
  codec->maxQp = kDefaultMaxQpVp8;
  codec->simulcastStreamCount = 0;
  codec->hardwareAccelerated = false;
  VideoCodecVP8& vp8 = codec->codecSpecific.VP8;
  vp8.resilience = kResilientStream;
  vp8.numberOfTemporalLayers = 1;
  vp8.denoisingEnabled = true;
  vp8.errorConcealmentEnabled = false;
  vp8.autoResizeEnabled = false;
  vp8.frameDroppingEnabled = false;
  vp8.keyFrameInterval = kDefaultKeyFrameIntervalVp8;
}

// Config is used for the key-frame interval alone and may be null, which gives an interval of 0.
// The other values are fixed.
void FillH264Defaults(VideoCodec* codec, const Config* config) {
  *codec = VideoCodec();
  strncpy(codec->payloadName, "H264", kPayloadNameSize - 1);
  codec->codecType = kVideoCodecH264;
  codec->payloadType = kDefaultPayloadTypeH264;
  codec->width = kDefaultWidth;
  codec->height = kDefaultHeight;
  codec->startBitrate = kDefaultStartBitrateKbps;
  codec->maxBitrate = 0;
  codec->minBitrate = kDefaultMinBitrateKbps;
  codec->maxFramerate = kDefaultMaxFramerate;
  codec->maxQp = kDefaultMaxQpH264;
  codec->simulcastStreamCount = 0;
  codec->hardwareAccelerated = false;
  VideoCodecH264& h264 = codec->codecSpecific.H264;
  h264.h264Mode = 0;
  h264.h264Flag = 1;
  h264.h264KeyFrameInterval = vcm::KeyFrameIntervalSetting(config);
}

}  // namespace

bool VideoFecFrameMode() { return g_videoFecFrameMode.load(std::memory_order_relaxed); }
void SetVideoFecFrameMode(bool on) { g_videoFecFrameMode.store(on, std::memory_order_relaxed); }

// With a period of 1000 ms and the last mark at 5000, the answer is 700 at 5300. At 6200 the
// difference is -200, which is raised to 0: overdue work is due now, never in the past.
int64_t VCMProcessTimer::TimeUntilProcess() const {
  return std::max<int64_t>(0, periodMs_ - (clock_->NowMs() - latestMs_));
}

// Counts the next period from now, not from the time the work was due, so lateness is not made up:
// with a period of 1000 ms, work due at 2000 but marked at 2150 is next due at 3150.
void VCMProcessTimer::Processed() { latestMs_ = clock_->NowMs(); }

// -------------------------------------------------------------------------------------------
// Static functions

VideoCodingModule* VideoCodingModule::Create(const Config& config, int32_t id, Clock* clock,
                                             EventFactory* eventFactory) {
  // Both pointers are required here; the overload without them supplies its own.
  TAVRO_CHECK(clock) << "clock";
  TAVRO_CHECK(eventFactory) << "event_factory";
  // The null last argument leaves the event factory with the caller, who must keep it alive until
  // the module is destroyed.
  return new VideoCodingModuleImpl(config, id, clock, eventFactory, nullptr);
}

VideoCodingModule* VideoCodingModule::Create(const Config& config, int32_t id) {
  EventFactory* own = new EventFactoryImpl();
  // The same pointer goes in twice: once as the factory to use and once as the factory to own, so
  // the module deletes it at its end.
  return new VideoCodingModuleImpl(config, id, Clock::GetSystemClock(), own, own);
}

void VideoCodingModule::Destroy(VideoCodingModule* module) { delete module; }

uint8_t VideoCodingModule::NumberOfCodecs() { return kNumberOfCodecs; }

int32_t VideoCodingModule::DefaultCodecSettings(uint8_t listIndex, VideoCodec* codec,
                                                const Config* config) {
  // Checked before the index, so a null codec gives the parameter error even with an unknown
  // index.
  if (codec == nullptr) return kVcmParameterError;
  switch (listIndex) {
    case kListIndexVp8:
      FillVp8Defaults(codec);
      return kVcmOk;
    case kListIndexH264:
      FillH264Defaults(codec, config);
      return kVcmOk;
    // An unknown index leaves *codec untouched, unlike the overload that takes a codec type.
    default:
      return kVcmGeneralError;
  }
}

// Fills *codec even for a type it does not know: the caller then gets the H.264 defaults together
// with kVcmGeneralError, so the return value must be checked before the record is used.
int32_t VideoCodingModule::DefaultCodecSettings(VideoCodecType codecType, VideoCodec* codec,
                                                const Config* config) {
  if (codec == nullptr) return kVcmParameterError;
  FillVp8Defaults(codec);
  if (codecType == kVideoCodecVP8) return kVcmOk;
  // The H.264 fill starts from a fresh VideoCodec, so none of the VP8 values written above remain.
  FillH264Defaults(codec, config);
  return codecType == kVideoCodecH264 ? kVcmOk : kVcmGeneralError;
}

int32_t VideoCodingModule::NumberOfResolutions() { return kNumberOfResolutions; }

// Valid indexes are 0 to 10. Index 11, the end row, is refused, so its -1 sizes are not handed out
// here. Either output may be null when the caller wants just the other.
int32_t VideoCodingModule::Resolution(int32_t index, int32_t* width, int32_t* height) {
  if (index < 0 || index >= kNumberOfResolutions) return kVcmGeneralError;
  if (width != nullptr) *width = kResolutions[index].width;
  if (height != nullptr) *height = kResolutions[index].height;
  return kVcmOk;
}

// Points to static storage that callers must not free. A walk through the rows can stop at the one
// whose sizes are -1.
const VideoResolution* VideoCodingModule::ResolutionTable() { return kResolutions; }

// -------------------------------------------------------------------------------------------
// Module

VideoCodingModuleImpl::VideoCodingModuleImpl(const Config& config, int32_t id, Clock* clock,
                                             EventFactory* eventFactory,
                                             EventFactory* ownEventFactory)
    : id_(id),
      sender_(new vcm::VideoSender(&config, id, clock)),
      receiver_(new vcm::VideoReceiver(&config, id, clock, eventFactory)),
      ownEventFactory_(ownEventFactory),
      encodeThread_(nullptr),
      queueLock_(CriticalSectionWrapper::Create()),
      encodeWake_(EventWrapper::Create()) {}

// The encode thread calls into sender_, so it has to be gone before sender_ is reset. A factory
// supplied by the caller is not touched, since ownEventFactory_ is null then.
VideoCodingModuleImpl::~VideoCodingModuleImpl() {
  StopEncodeThread();
  // The receiver's frame receivers hold events of the factory: the factory goes last.
  sender_.reset();
  receiver_.reset();
  ownEventFactory_.reset();
}

// The id is fixed at construction and has already been passed to both halves, so a new one is
// ignored and success reported.
int32_t VideoCodingModuleImpl::ChangeId(const int32_t /*id*/) { return 0; }

// The nearer deadline of the two halves decides: with 300 ms left for the sender and 120 for the
// receiver the answer is 120. Without both halves it is a flat 1000 ms.
int32_t VideoCodingModuleImpl::TimeUntilNextProcess() {
  if (!sender_ || !receiver_) return 1000;
  const int32_t senderTime = sender_->TimeUntilNextProcess();
  const int32_t receiverTime = receiver_->TimeUntilNextProcess();
  TAVRO_CHECK_GE(senderTime, 0);
  TAVRO_CHECK_GE(receiverTime, 0);
  return std::min(senderTime, receiverTime);
}

// Runs both halves even when the sender reports an error, so trouble in sending does not hold up
// the receiver's periodic work. If both fail, the sender's result is the one returned.
int32_t VideoCodingModuleImpl::Process() {
  if (!sender_ || !receiver_) return -1;
  const int32_t senderResult = sender_->Process();
  const int32_t receiverResult = receiver_->Process();
  return senderResult != 0 ? senderResult : receiverResult;
}

int32_t VideoCodingModuleImpl::InitializeSender() { return sender_->InitializeSender(); }

// Each call restarts the encode thread, also when one is already running: it waits for an encode
// in progress, and frames still queued for the earlier codec are dropped.
int32_t VideoCodingModuleImpl::RegisterSendCodec(const VideoCodec* sendCodec,
                                                 uint32_t numberOfCores, uint32_t maxPayloadSize) {
  // A failed start is traced; the codec is still handed on.
  StartEncodeThread();
  return sender_->RegisterSendCodec(sendCodec, numberOfCores, maxPayloadSize);
}

// Returns as soon as the frame is queued, so kVcmOk says nothing about whether it will be encoded.
// The frame and its optional records are copied because the caller may reuse them before the
// encode thread gets to them.
int32_t VideoCodingModuleImpl::AddVideoFrame(const I420VideoFrame& frame,
                                             const VideoContentMetrics* contentMetrics,
                                             const CodecSpecificInfo* codecSpecificInfo) {
  std::unique_ptr<QueuedFrame> entry(new QueuedFrame());
  entry->frame.CopyFrame(frame);
  if (contentMetrics != nullptr) entry->contentMetrics.reset(new VideoContentMetrics(*contentMetrics));
  if (codecSpecificInfo != nullptr) {
    entry->codecSpecificInfo.reset(new CodecSpecificInfo(*codecSpecificInfo));
  }
  // Declared outside the locked block so that a dropped frame's memory is freed after queueLock_
  // is released.
  std::unique_ptr<QueuedFrame> dropped;
  {
    CriticalSectionScoped guard(queueLock_.get());
    encodeQueue_.push_back(std::move(entry));
    // The oldest frame gives way, which keeps the delay short when encoding falls behind: with
    // frames 1 to 5 waiting, adding 6 leaves 2 to 6.
    if (encodeQueue_.size() > kMaxQueuedFrames) {
      dropped = std::move(encodeQueue_.front());
      encodeQueue_.pop_front();
    }
  }
  encodeWake_->Set();
  return kVcmOk;
}

// A frame that the encode thread has popped is no longer counted, even while it is still being
// encoded.
size_t VideoCodingModuleImpl::QueuedFrames() const {
  CriticalSectionScoped guard(queueLock_.get());
  return encodeQueue_.size();
}

// Lists the oldest frame first, as a snapshot that the encode thread may outdate at once.
std::vector<uint32_t> VideoCodingModuleImpl::QueuedTimestamps() const {
  CriticalSectionScoped guard(queueLock_.get());
  std::vector<uint32_t> timestamps;
  for (const auto& entry : encodeQueue_) timestamps.push_back(entry->frame.timestamp());
  return timestamps;
}

// Bridges the thread's plain function pointer to the object. The raw pointer stays valid because
// the destructor stops the thread before the module's members go.
bool VideoCodingModuleImpl::EncodeThreadFunction(void* module) {
  return static_cast<VideoCodingModuleImpl*>(module)->EncodeOnce();
}

// One pass of the encode thread: end, sleep, or encode one frame. queueLock_ is held just for the
// pop, so AddVideoFrame is not blocked during a long encode.
bool VideoCodingModuleImpl::EncodeOnce() {
  std::unique_ptr<QueuedFrame> entry;
  {
    CriticalSectionScoped guard(queueLock_.get());
    // A null encodeThread_ means the module has let go of this thread. Testing it before the queue
    // keeps a stopped thread from taking frames meant for its successor.
    if (encodeThread_ == nullptr) return false;
    if (!encodeQueue_.empty()) {
      entry = std::move(encodeQueue_.front());
      encodeQueue_.pop_front();
    }
  }
  if (!entry) {
    // Nothing to encode: sleep until a frame is queued or the thread is stopped, not a pass.
    encodeWake_->Wait(kEncodeIdleWaitMs);
    return true;
  }
  // The sender's result is not passed on, as the caller of AddVideoFrame has long returned. entry
  // owns the frame and its records until the call is over.
  sender_->AddVideoFrame(entry->frame, entry->contentMetrics.get(),
                         entry->codecSpecificInfo.get());
  // The next queued frame is taken at once; with none the next pass sleeps until one comes.
  return true;
}

// Ends any earlier thread first, under the same threadControl_ hold, so that two encode threads
// never run for one module and concurrent starts cannot interleave.
int32_t VideoCodingModuleImpl::StartEncodeThread() {
  std::lock_guard<std::mutex> control(threadControl_);
  StopEncodeThreadLocked();
  ThreadWrapper* thread = ThreadWrapper::CreateThread(EncodeThreadFunction, this, kHighPriority,
                                                      "VideoEncodeThread");
  if (thread == nullptr) {
    Trace::Add(kTraceError, kTraceVideoCoding, id_, "%s: No thread", "StartEncodeThread");
    return kVcmGeneralError;
  }
  {
    CriticalSectionScoped guard(queueLock_.get());
    // Published before Start: the new thread's first pass would otherwise find encodeThread_ null
    // and return false at once.
    encodeThread_ = thread;
  }
  unsigned int threadId = 0;
  if (!thread->Start(threadId)) {
    Trace::Add(kTraceError, kTraceVideoCoding, id_, "%s: Could not start send thread",
               "StartEncodeThread");
    {
      CriticalSectionScoped guard(queueLock_.get());
      // Cleared before the delete, so that a later stop does not use the freed object. Frames may
      // still be queued afterwards, but no thread takes them until a start succeeds.
      encodeThread_ = nullptr;
    }
    delete thread;
    return kVcmGeneralError;
  }
  return kVcmOk;
}

// Holds threadControl_ for the whole wait, so a start on another thread begins only after the old
// thread has ended. It must not be called from the encode thread, which would then wait for
// itself.
void VideoCodingModuleImpl::StopEncodeThread() {
  std::lock_guard<std::mutex> control(threadControl_);
  StopEncodeThreadLocked();
}

// Empties the queue and detaches the thread in one locked step, then waits with queueLock_
// released; the encode thread needs that lock to see that it has been stopped. The discarded
// frames are freed when this method returns.
void VideoCodingModuleImpl::StopEncodeThreadLocked() {
  ThreadWrapper* thread = nullptr;
  std::deque<std::unique_ptr<QueuedFrame>> dropped;
  {
    CriticalSectionScoped guard(queueLock_.get());
    dropped.swap(encodeQueue_);
    thread = encodeThread_;
    encodeThread_ = nullptr;
  }
  // With no thread there is nothing to wait for, but the queue has been emptied all the same.
  if (thread == nullptr) return;
  // The thread is marked as ending before it is woken, so that it does not wake, find nothing
  // changed and go back to sleep.
  thread->SetNotAlive();
  encodeWake_->Set();  // an idle thread wakes to find itself stopped
  // A thread still inside an encode is waited for: deleting it while it runs would free a
  // running thread's object.
  bool traced = false;
  // Retries without a limit, so the caller can be held for as long as one encode takes. The
  // warning is traced once per stop, not once per retry.
  while (!thread->Stop()) {
    if (!traced) {
      Trace::Add(kTraceWarning, kTraceVideoCoding, id_, "%s: could not stop video encode thread",
                 "StopEncodeThread");
      traced = true;
    }
    SleepMs(kEncodeThreadStopRetryMs);
  }
  delete thread;
}

// This and the plain forwarders below take no lock of the module; locking is left to the half they
// call. They also skip null checks, as both halves exist from construction until the destructor
// runs.
int32_t VideoCodingModuleImpl::SendCodec(VideoCodec* currentSendCodec) const {
  return sender_->SendCodec(currentSendCodec);
}

VideoCodecType VideoCodingModuleImpl::SendCodecType() const { return sender_->SendCodecType(); }

int32_t VideoCodingModuleImpl::RegisterExternalEncoder(VideoEncoder* externalEncoder, uint8_t payloadType, bool internalSource) {
  return sender_->RegisterExternalEncoder(externalEncoder, payloadType, internalSource);
}

// Rates here are in bits per second, while the codec record's defaults are in kilobits: the
// default start rate of 200 corresponds to 200000 here.
int32_t VideoCodingModuleImpl::SetEncoderRates(uint32_t bitrateBps, uint32_t frameRate) {
  return sender_->SetEncoderRates(bitrateBps, frameRate);
}

int32_t VideoCodingModuleImpl::SetEncoderTargetBitrate(uint32_t bitrateBps) {
  return sender_->SetEncoderTargetBitrate(bitrateBps);
}

// Informs the sending half alone; the receiving half gets its round-trip time through
// SetReceiverRtt.
int32_t VideoCodingModuleImpl::SetChannelParameters(uint32_t lossRate, int rttMs) {
  return sender_->SetChannelParameters(lossRate, rttMs);
}

int32_t VideoCodingModuleImpl::Bitrate(uint32_t* bitrate) const {
  return sender_->Bitrate(bitrate);
}

int32_t VideoCodingModuleImpl::FrameRate(uint32_t* frameRate) const {
  return sender_->FrameRate(frameRate);
}

int32_t VideoCodingModuleImpl::RegisterTransportCallback(VCMPacketizationCallback* transport) {
  return sender_->RegisterTransportCallback(transport);
}

int32_t VideoCodingModuleImpl::RegisterSendStatisticsCallback(VCMSendStatisticsCallback* callback) {
  return sender_->RegisterSendStatisticsCallback(callback);
}

int32_t VideoCodingModuleImpl::RegisterProtectionCallback(VCMProtectionCallback* callback) {
  return sender_->RegisterProtectionCallback(callback);
}

void VideoCodingModuleImpl::EnableAutoMuting() {
  sender_->EnableAutoMuting();
}

int32_t VideoCodingModuleImpl::SetMaxFrameRate(uint32_t fps) {
  return sender_->SetMaxFrameRate(fps);
}

int32_t VideoCodingModuleImpl::SetMaxBitrate(uint32_t bps) {
  return sender_->SetMaxBitrate(bps);
}

int32_t VideoCodingModuleImpl::SetSendFecLevel(int32_t level) {
  return sender_->SetSendFecLevel(level);
}

int32_t VideoCodingModuleImpl::SetFecMode(int32_t mode, int32_t intervalMs) {
  return sender_->SetFecMode(mode, intervalMs);
}

int32_t VideoCodingModuleImpl::SetSourceType(int32_t type) {
  return sender_->SetSourceType(type);
}

int32_t VideoCodingModuleImpl::SetCodecSEI(const uint8_t* bytes, int32_t length) {
  return sender_->SetCodecSEI(bytes, length);
}

int32_t VideoCodingModuleImpl::SetSpsPps(const uint8_t* bytes, int32_t length) {
  return sender_->SetSpsPps(bytes, length);
}

int32_t VideoCodingModuleImpl::StartVideoFile(const char* path) {
  return sender_->StartVideoFile(path);
}

int32_t VideoCodingModuleImpl::StopVideoFile() {
  return sender_->StopVideoFile();
}

int32_t VideoCodingModuleImpl::ActiveEncoderType() const {
  return sender_->ActiveEncoderType();
}

int32_t VideoCodingModuleImpl::RegisterEncoderFeedback(EncoderResizeListener* listener) {
  return sender_->RegisterEncoderFeedback(listener);
}

int32_t VideoCodingModuleImpl::SetEncoderFeedbackInfo(const FeedbackInfo& info) {
  return sender_->SetEncoderFeedbackInfo(info);
}

int32_t VideoCodingModuleImpl::ClearEncoderReferenceMode() {
  return sender_->ClearEncoderReferenceMode();
}

int32_t VideoCodingModuleImpl::PassEncoderRequest(VCMEncoderRequest* request) {
  return sender_->PassEncoderRequest(request);
}

// Sets the sender's manager only; SetBcManager does the same for the receiver, so a module that
// uses both directions needs both calls.
void VideoCodingModuleImpl::SetSenderBcManager(BcManager* manager) {
  sender_->SetSenderBcManager(manager);
}

int32_t VideoCodingModuleImpl::RegisterQMCallback(VCMQMSettingsCallback* callback) {
  return sender_->RegisterQMCallback(callback);
}

void VideoCodingModuleImpl::DisableAutoMuting() { sender_->DisableAutoMuting(); }

// The sender goes first, and a negative result from it keeps the receiver unchanged. Otherwise the
// receiver's result is returned, and if that is an error the sender's new setting stays in place.
int32_t VideoCodingModuleImpl::SetVideoProtection(VCMVideoProtection videoProtection, bool enable) {
  const int32_t senderResult = sender_->SetVideoProtection(videoProtection, enable);
  if (senderResult < 0) return senderResult;
  return receiver_->SetVideoProtection(videoProtection, enable);
}

int32_t VideoCodingModuleImpl::IntraFrameRequest(int streamIndex) {
  return sender_->IntraFrameRequest(streamIndex);
}

int32_t VideoCodingModuleImpl::EnableFrameDropper(bool enable) {
  return sender_->EnableFrameDropper(enable);
}

// Does nothing and reports success, as does SenderReserved2.
int32_t VideoCodingModuleImpl::SenderReserved1() { return kVcmOk; }

int32_t VideoCodingModuleImpl::SenderReserved2() { return kVcmOk; }

int32_t VideoCodingModuleImpl::SetSenderNackMode(int32_t mode) {
  return sender_->SetSenderNackMode(mode);
}

int32_t VideoCodingModuleImpl::SetSenderReferenceSelection(bool enable) {
  return sender_->SetSenderReferenceSelection(enable);
}

int32_t VideoCodingModuleImpl::SetSenderKeyFramePeriod(uint32_t periodMs) {
  return sender_->SetSenderKeyFramePeriod(periodMs);
}

bool VideoCodingModuleImpl::VideoSuspended() const { return sender_->VideoSuspended(); }

int32_t VideoCodingModuleImpl::SetReceiverRtt(uint32_t rttMs) {
  return receiver_->SetReceiverRtt(rttMs);
}

int32_t VideoCodingModuleImpl::InitializeReceiver() { return receiver_->InitializeReceiver(); }

int32_t VideoCodingModuleImpl::RegisterReceiveCodec(const VideoCodec* receiveCodec,
                                                    int32_t numberOfCores, bool requireKeyFrame) {
  return receiver_->RegisterReceiveCodec(receiveCodec, numberOfCores, requireKeyFrame);
}

int32_t VideoCodingModuleImpl::RegisterExternalDecoder(VideoDecoder* externalDecoder,
                                                       uint8_t payloadType,
                                                       bool internalRenderTiming) {
  return receiver_->RegisterExternalDecoder(externalDecoder, payloadType, internalRenderTiming);
}

int32_t VideoCodingModuleImpl::RegisterReceiveCallback(VCMReceiveCallback* receiveCallback) {
  return receiver_->RegisterReceiveCallback(receiveCallback);
}

int32_t VideoCodingModuleImpl::RegisterReceiveStatisticsCallback(
    VCMReceiveStatisticsCallback* receiveStats) {
  return receiver_->RegisterReceiveStatisticsCallback(receiveStats);
}

int32_t VideoCodingModuleImpl::RegisterDecoderTimingCallback(
    VCMDecoderTimingCallback* decoderTiming) {
  return receiver_->RegisterDecoderTimingCallback(decoderTiming);
}

int32_t VideoCodingModuleImpl::RegisterFrameTypeCallback(VCMFrameTypeCallback* frameTypeCallback) {
  return receiver_->RegisterFrameTypeCallback(frameTypeCallback);
}

int32_t VideoCodingModuleImpl::RegisterPacketRequestCallback(VCMPacketRequestCallback* callback) {
  return receiver_->RegisterPacketRequestCallback(callback);
}

// Runs on the caller's thread, not on the module's encode thread, which serves sending alone.
int32_t VideoCodingModuleImpl::Decode(uint16_t maxWaitMs) { return receiver_->Decode(maxWaitMs); }

int32_t VideoCodingModuleImpl::RegisterRenderBufferSizeCallback(
    VCMRenderBufferSizeCallback* callback) {
  return receiver_->RegisterRenderBufferSizeCallback(callback);
}

int32_t VideoCodingModuleImpl::DecodeDualFrame(uint16_t maxWaitMs) {
  return receiver_->DecodeDualFrame(maxWaitMs);
}

int32_t VideoCodingModuleImpl::ResetDecoder() { return receiver_->ResetDecoder(); }

int32_t VideoCodingModuleImpl::ReceiveCodec(VideoCodec* currentReceiveCodec) const {
  return receiver_->ReceiveCodec(currentReceiveCodec);
}

VideoCodecType VideoCodingModuleImpl::ReceiveCodecType() const {
  return receiver_->ReceiveCodecType();
}

int32_t VideoCodingModuleImpl::IncomingPacket(const uint8_t* incomingPayload,
                                              uint32_t payloadLength,
                                              const TavroRtcRTPHeader& rtpInfo, int32_t streamId) {
  return receiver_->IncomingPacket(incomingPayload, payloadLength, rtpInfo, streamId);
}

int32_t VideoCodingModuleImpl::SetMinimumPlayoutDelay(uint32_t minPlayoutDelayMs) {
  return receiver_->SetMinimumPlayoutDelay(minPlayoutDelayMs);
}

int32_t VideoCodingModuleImpl::SetMaximumPlayoutDelay(uint32_t maxPlayoutDelayMs) {
  return receiver_->SetMaximumPlayoutDelay(maxPlayoutDelayMs);
}

int32_t VideoCodingModuleImpl::SetRenderDelay(uint32_t timeMs) {
  return receiver_->SetRenderDelay(timeMs);
}

int32_t VideoCodingModuleImpl::Delay() const { return receiver_->Delay(); }

int32_t VideoCodingModuleImpl::ReceivedFrameCount(VCMFrameCount* frameCount) const {
  return receiver_->ReceivedFrameCount(frameCount);
}

uint32_t VideoCodingModuleImpl::DiscardedPackets() const { return receiver_->DiscardedPackets(); }

int32_t VideoCodingModuleImpl::SetReceiverRobustnessMode(VCMReceiverRobustness robustnessMode,
                                                         int32_t errorMode) {
  return receiver_->SetReceiverRobustnessMode(robustnessMode, errorMode);
}

void VideoCodingModuleImpl::SetDecodeErrorMode(int32_t errorMode) {
  receiver_->SetDecodeErrorMode(errorMode);
}

void VideoCodingModuleImpl::SetNackSettings(size_t maxListSize, int maxPacketAge,
                                            int maxIncompleteTimeMs) {
  receiver_->SetNackSettings(maxListSize, maxPacketAge, maxIncompleteTimeMs);
}

int VideoCodingModuleImpl::SetMinReceiverDelay(int desiredDelayMs) {
  return receiver_->SetMinReceiverDelay(desiredDelayMs);
}

// Concerns the sending half only; the receiver is not told.
int32_t VideoCodingModuleImpl::StartDebugRecording(const char* fileNameUtf8) {
  return sender_->StartDebugRecording(fileNameUtf8);
}

int32_t VideoCodingModuleImpl::StopDebugRecording() { return sender_->StopDebugRecording(); }

// Both halves get the same pointer, one after the other, so for a moment they can hold different
// observers.
void VideoCodingModuleImpl::RegisterCodecObserver(VCMCodecObserver* observer) {
  if (!sender_ || !receiver_) return;
  sender_->RegisterCodecObserver(observer);
  receiver_->RegisterCodecObserver(observer);
}

// The sink is shared by both directions: the sender and the receiver are given the same one, and a
// new call replaces it in both.
void VideoCodingModuleImpl::RegisterVideoFileCallback(VCMVideoFileCallback* sink) {
  if (!sender_ || !receiver_) return;
  sender_->RegisterVideoFileCallback(sink);
  receiver_->RegisterVideoFileCallback(sink);
}

void VideoCodingModuleImpl::SetBcManager(BcManager* manager) { receiver_->SetBcManager(manager); }

int32_t VideoCodingModuleImpl::DecodeWithFeedback(uint16_t maxWaitMs) {
  return receiver_->DecodeWithFeedback(maxWaitMs);
}

int32_t VideoCodingModuleImpl::DecodeReadyFrames(bool feedbackRoad) {
  return receiver_->DecodeReadyFrames(feedbackRoad);
}

void VideoCodingModuleImpl::ReleaseDecodeWait() { receiver_->ReleaseDecodeWait(); }

int32_t VideoCodingModuleImpl::FlushFramesToFileSink() { return receiver_->FlushFramesToFileSink(); }

// Reads the receiver's request counter without receiveLock_, so it does not have to wait for a
// decode in progress.
uint32_t VideoCodingModuleImpl::KeyFrameRequestsForLoss() const {
  return receiver_->KeyFrameRequestsForLoss();
}

int32_t VideoCodingModuleImpl::SetDecoderOption(const int32_t* values, int32_t count) {
  return receiver_->SetDecoderOption(values, count);
}

int32_t VideoCodingModuleImpl::UpdateDelayHints(int32_t networkDelayMs, int32_t jitterMs) {
  return receiver_->UpdateDelayHints(networkDelayMs, jitterMs);
}

}  // namespace TavroRTC
