/*
 * Puts raw video frames through one current encoder and keeps the settings around it. A codec
 * database owns the encoder, and encoder_ is a borrowed pointer that is null until
 * RegisterSendCodec succeeds, so most calls that need it answer kVcmUninitialized before then.
 * AddVideoFrame asks the media optimisation whether to drop a frame, then encodes it with the
 * pending frame types that IntraFrameRequest marks. Encoder state is guarded by sendLock_, while
 * the process timer has its own lock. Target bitrate, resize listener, file sink and bandwidth
 * manager are remembered here, so they can be set early and are handed to the encoder when a codec
 * is registered.
 */
#include <algorithm>
#include <cstdio>

#include "chat_engine/video_statistics.h"
#include "common_video/interface/i420_video_frame.h"
#include "common_video/libyuv/include/tavrortc_libyuv.h"
#include "modules/video_coding/main/source/encoded_frame.h"
#include "modules/video_coding/main/source/video_coding_impl.h"
#include "modules/video_processing/main/interface/video_processing_defines.h"
#include "system_wrappers/interface/checks.h"
#include "system_wrappers/interface/critical_section_wrapper.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {
namespace vcm {
namespace {

// Period of processTimer_, which Process restarts and TimeUntilNextProcess reads.
const int64_t kSenderProcessPeriodMs = 1000;
// An encoder answer that is not an error (the frame was taken without output).
const int32_t kEncoderNoOutput = -622;

}  // namespace

// nextFrameTypes_ starts with one delta entry, so index 0 exists before a codec is registered.
// mediaOpt_ and processTimer_ are built from the member clock_, which therefore has to be declared
// ahead of them, since members are initialised in order of declaration.
VideoSender::VideoSender(const Config* config, int32_t id, Clock* clock)
    : id_(id),
      clock_(clock),
      processLock_(CriticalSectionWrapper::Create()),
      sendLock_(CriticalSectionWrapper::Create()),
      encoder_(nullptr),
      nextFrameTypes_(1, kVideoFrameDelta),
      mediaOpt_(clock_),
      sendStatisticsCallback_(nullptr),
      debugFile_(nullptr),
      codecDatabase_(config, id),
      frameDropperEnabled_(true),
      processTimer_(kSenderProcessPeriodMs, clock_),
      nonZeroEncodeResults_(0),
      targetBitrateBps_(0),
      storedValue14_(-1),
      storedValue15a_(0),
      storedValue15b_(1000),
      storedValue16_(0),
      codecObserver_(nullptr),
      videoFileSink_(nullptr),
      bcManager_(nullptr),
      resizeListener_(nullptr) {}

// Nothing encodes any more: the send lock goes first, then the debug file; the members then
// go in reverse order of declaration (codec database with its encoder, media optimisation,
// frame types, callback, process lock).
VideoSender::~VideoSender() {
  sendLock_.reset();
  if (debugFile_ != nullptr) fclose(debugFile_);
  debugFile_ = nullptr;
}

// Returns the sender to a state without a codec. The encoder pointer is cleared right after the
// database reset because the database is where it came from. The transport is cleared too and has
// to be registered again, whereas the target bitrate, resize listener, file sink and bandwidth
// manager stay stored for the next RegisterSendCodec.
int32_t VideoSender::InitializeSender() {
  CriticalSectionScoped guard(sendLock_.get());
  codecDatabase_.ResetSender();
  encoder_ = nullptr;
  encodedFrameCallback_.SetTransport(nullptr, nullptr);
  mediaOpt_.SetEncodingData(0, 0, 0, 0, 0.0f, 1, 0);
  mediaOpt_.Reset();
  return kVcmOk;
}

// Makes sendCodec current, then brings the new encoder up to date with everything stored while
// there was none or another one. Frame types, dropper state and media optimisation are all set
// afresh from the codec that the database reports back, not from the argument.
int32_t VideoSender::RegisterSendCodec(const VideoCodec* sendCodec, uint32_t numberOfCores,
                                       uint32_t maxPayloadSize) {
  if (sendCodec == nullptr) return kVcmParameterError;
  CriticalSectionScoped guard(sendLock_.get());
  encodedFrameCallback_.SetVideoFileSink(videoFileSink_);
  const bool ok = codecDatabase_.SetSendCodec(sendCodec, static_cast<int32_t>(numberOfCores),
                                              static_cast<int32_t>(maxPayloadSize),
                                              &encodedFrameCallback_);
  // Fetched again even when SetSendCodec failed, so that encoder_ matches what the database holds
  // now and not the encoder from an earlier registration.
  encoder_ = codecDatabase_.GetEncoder();
  if (!ok) {
    Trace::Add(kTraceError, kTraceVideoCoding, id_, "Failed to initialize encoder");
    return kVcmSendCodecError;
  }
  VideoCodec codec;
  codecDatabase_.SendCodec(&codec);
  encoder_->SetBcManager(bcManager_);
  if (resizeListener_ != nullptr) encoder_->encoder()->SetResizeListener(resizeListener_);
  // Zero stands for no target given yet; the encoder then keeps the rate it was set up with.
  if (targetBitrateBps_ != 0) encoder_->SetTargetBitrate(targetBitrateBps_);
  // Each successful registration switches the dropper off, so a caller who wants it must call
  // EnableFrameDropper afterwards.
  frameDropperEnabled_ = false;
  mediaOpt_.EnableFrameDropper(false);
  // One entry per simulcast stream, but at least one because AddVideoFrame reads index 0: a count
  // of 0 gives one entry, 3 gives three. Key frame requests still pending from the previous codec
  // are discarded here.
  nextFrameTypes_.assign(std::max<size_t>(1, codec.simulcastStreamCount), kVideoFrameDelta);
  // Only VP8 carries a temporal layer count here; a count of 0 is raised to 1, and other codecs
  // are treated as having one layer.
  const int layers = codec.codecType == kVideoCodecVP8
                         ? std::max<int>(1, codec.codecSpecific.VP8.numberOfTemporalLayers)
                         : 1;
  // The codec's bitrates are scaled by 1000 from kilobits to bits per second, so a startBitrate of
  // 300 is passed on as 300000.
  mediaOpt_.SetEncodingData(codec.maxBitrate * 1000, codec.startBitrate * 1000, codec.width,
                            codec.height, codec.maxFramerate, layers,
                            static_cast<int32_t>(maxPayloadSize));
  encoder_->SetMediaOpt(&mediaOpt_);
  mediaOpt_.protection_selector()->SetEncodingData(codec.width, codec.height, layers,
                                                   static_cast<int32_t>(maxPayloadSize));
  return kVcmOk;
}

int32_t VideoSender::SendCodec(VideoCodec* currentSendCodec) const {
  if (currentSendCodec == nullptr) return kVcmParameterError;
  CriticalSectionScoped guard(sendLock_.get());
  return codecDatabase_.SendCodec(currentSendCodec) ? kVcmOk : kVcmGeneralError;
}

VideoCodecType VideoSender::SendCodecType() const {
  CriticalSectionScoped guard(sendLock_.get());
  return codecDatabase_.SendCodecType();
}

// A null encoder means deregister the one under payloadType. Registering only records the encoder
// in the database; encoder_ does not change until RegisterSendCodec selects it.
int32_t VideoSender::RegisterExternalEncoder(VideoEncoder* externalEncoder, uint8_t payloadType,
                                             bool internalSource) {
  CriticalSectionScoped guard(sendLock_.get());
  if (externalEncoder == nullptr) {
    bool wasSendCodec = false;
    const bool ok = codecDatabase_.DeregisterExternalEncoder(payloadType, &wasSendCodec);
    // The removed encoder was the one in use, so the pointer must go with it; later calls then
    // report kVcmUninitialized instead of reaching a stale object.
    if (wasSendCodec) encoder_ = nullptr;
    return ok ? kVcmOk : kVcmGeneralError;
  }
  codecDatabase_.RegisterExternalEncoder(externalEncoder, payloadType, internalSource);
  return kVcmOk;
}

int32_t VideoSender::SetEncoderRates(uint32_t bitrateBps, uint32_t frameRate) {
  CriticalSectionScoped guard(sendLock_.get());
  if (encoder_ == nullptr) return kVcmUninitialized;
  return encoder_->SetRates(bitrateBps, frameRate);
}

int32_t VideoSender::SetEncoderTargetBitrate(uint32_t bitrateBps) {
  CriticalSectionScoped guard(sendLock_.get());
  // Stored before the encoder check, so a call that returns kVcmUninitialized still counts:
  // RegisterSendCodec applies the value later.
  targetBitrateBps_ = bitrateBps;
  if (encoder_ == nullptr) return kVcmUninitialized;
  return encoder_->SetTargetBitrate(bitrateBps);
}

int32_t VideoSender::SetChannelParameters(uint32_t lossRate, int rttMs) {
  CriticalSectionScoped guard(sendLock_.get());
  if (encoder_ == nullptr) return kVcmUninitialized;
  const int32_t result = encoder_->SetChannelParameters(lossRate, rttMs);
  if (result < 0) return result;
  // The rate stays what the last target gave the encoder; only the frame rate is refreshed.
  return encoder_->SetRates(encoder_->BitRate(), mediaOpt_.InputFrameRate());
}

// A null output pointer is accepted, and the call then only tells whether an encoder exists.
// FrameRate works the same way.
int32_t VideoSender::Bitrate(uint32_t* bitrate) const {
  CriticalSectionScoped guard(sendLock_.get());
  if (encoder_ == nullptr) return kVcmUninitialized;
  if (bitrate != nullptr) *bitrate = encoder_->BitRate();
  return kVcmOk;
}

int32_t VideoSender::FrameRate(uint32_t* frameRate) const {
  CriticalSectionScoped guard(sendLock_.get());
  if (encoder_ == nullptr) return kVcmUninitialized;
  if (frameRate != nullptr) *frameRate = encoder_->FrameRate();
  return kVcmOk;
}

int32_t VideoSender::RegisterTransportCallback(VCMPacketizationCallback* transport) {
  CriticalSectionScoped guard(sendLock_.get());
  // The media optimisation is handed over together with the transport, so the encoded frame
  // callback can reach both.
  encodedFrameCallback_.SetTransport(transport, &mediaOpt_);
  return kVcmOk;
}

int32_t VideoSender::RegisterSendStatisticsCallback(VCMSendStatisticsCallback* callback) {
  CriticalSectionScoped guard(sendLock_.get());
  sendStatisticsCallback_ = callback;
  return kVcmOk;
}

int32_t VideoSender::RegisterProtectionCallback(VCMProtectionCallback* callback) {
  CriticalSectionScoped guard(sendLock_.get());
  mediaOpt_.protection_selector()->RegisterProtectionCallback(callback);
  return kVcmOk;
}

int32_t VideoSender::SetVideoProtection(VCMVideoProtection videoProtection, bool enable) {
  CriticalSectionScoped guard(sendLock_.get());
  switch (videoProtection) {
    case kProtectionFEC:
      // The selector is switched whatever enable says.
      mediaOpt_.protection_selector()->SetProtectionMethod(true, false);
      break;
    case kProtectionNackFEC:
      mediaOpt_.protection_selector()->SetProtectionMethod(true, true);
      break;
    case kProtectionPeriodicKeyFrames:
      // The one method here that honours enable, and the only one that can fail. Protection
      // methods without a case of their own are accepted without effect.
      if (!codecDatabase_.SetPeriodicKeyFrames(enable)) return kVcmGeneralError;
      break;
    default:
      break;
  }
  return kVcmOk;
}

// Encodes one frame or skips it. A skipped frame, whether through an empty frame type or the
// dropper, returns kVcmOk, so success does not mean that output was produced.
int32_t VideoSender::AddVideoFrame(const I420VideoFrame& frame,
                                   const VideoContentMetrics* /*contentMetrics*/,
                                   const CodecSpecificInfo* codecSpecificInfo) {
  CriticalSectionScoped guard(sendLock_.get());
  if (encoder_ == nullptr) return kVcmUninitialized;
  if (nextFrameTypes_[0] == kFrameEmpty) return kVcmOk;
  // Asked before the frame is counted and encoded, so dropped frames do not show up in the
  // kEncInFrames statistic.
  if (mediaOpt_.DropFrame()) {
    Trace::Add(kTraceStream, kTraceVideoCoding, id_, "Drop frame due to bitrate");
    return kVcmOk;
  }
  tavro::media::VideoStatistics::countItem(tavro::media::VideoStatistics::kEncInFrames);
  const int32_t result = encoder_->Encode(frame, codecSpecificInfo, nextFrameTypes_);
  // Counts positive results as well as errors, although only negative ones are handled as failures
  // below. PassEncoderRequest reports the count and clears it.
  if (result != 0) ++nonZeroEncodeResults_;
  if (debugFile_ != nullptr && PrintI420VideoFrame(frame, debugFile_) != 0) return kVcmGeneralError;
  if (result < 0) {
    // Returning here skips the reset of the frame types, so a requested key frame stays pending
    // and is asked for again with the next frame. The error return below has the same effect.
    if (result == kEncoderNoOutput) return kVcmOk;
    Trace::Add(kTraceError, kTraceVideoCoding, id_, "Encode error: %d", result);
    return result;
  }
  // The request has been served. For example, with types delta, key, delta, a successful encode
  // leaves three deltas, so the next frame is not forced to be a key frame.
  for (FrameType& type : nextFrameTypes_) type = kVideoFrameDelta;
  return kVcmOk;
}

// Marks one stream for a key frame, which the next AddVideoFrame passes to the encoder. With three
// streams, indexes 0 to 2 are accepted, while -1 and 3 give kVcmGeneralError. The mark is kept
// even when there is no encoder yet.
int32_t VideoSender::IntraFrameRequest(int streamIndex) {
  CriticalSectionScoped guard(sendLock_.get());
  if (streamIndex < 0 || static_cast<size_t>(streamIndex) >= nextFrameTypes_.size()) {
    return kVcmGeneralError;
  }
  nextFrameTypes_[streamIndex] = kVideoFrameKey;
  if (encoder_ != nullptr && encoder_->InternalSource()) {
    // An encoder with an internal source is asked at once instead of waiting for AddVideoFrame. If
    // it accepts with 0, the mark is taken back so the key frame is not requested twice; otherwise
    // it stays pending.
    if (encoder_->RequestFrame(nextFrameTypes_) == 0) {
      nextFrameTypes_[streamIndex] = kVideoFrameDelta;
    }
  }
  return kVcmOk;
}

int32_t VideoSender::EnableFrameDropper(bool enable) {
  CriticalSectionScoped guard(sendLock_.get());
  // Whole frames through the video FEC: the frame rate is the encoder's own business.
  if (VideoFecFrameMode()) return kVcmOk;
  frameDropperEnabled_ = enable;
  mediaOpt_.EnableFrameDropper(enable);
  return kVcmOk;
}

int32_t VideoSender::StartDebugRecording(const char* fileNameUtf8) {
  CriticalSectionScoped guard(sendLock_.get());
  if (fileNameUtf8 == nullptr) return kVcmGeneralError;
  // The new file is opened before the old one is closed, so a path that cannot be opened leaves a
  // running recording untouched.
  FILE* file = fopen(fileNameUtf8, "wb");
  if (file == nullptr) return kVcmGeneralError;
  if (debugFile_ != nullptr) fclose(debugFile_);
  debugFile_ = file;
  return kVcmOk;
}

// Also succeeds when nothing is being recorded. Clearing the pointer stops AddVideoFrame from
// writing and keeps the destructor from closing the file again.
int32_t VideoSender::StopDebugRecording() {
  CriticalSectionScoped guard(sendLock_.get());
  if (debugFile_ != nullptr) fclose(debugFile_);
  debugFile_ = nullptr;
  return kVcmOk;
}

// Quality-mode settings are not used by this sender: the callback is accepted without effect.
int32_t VideoSender::RegisterQMCallback(VCMQMSettingsCallback* /*callback*/) { return kVcmOk; }

// Selective NACK (mode 2) is not supported; the other modes need nothing from the sender.
int32_t VideoSender::SetSenderNackMode(int32_t mode) {
  return mode == 2 ? kVcmNotSupported : kVcmOk;
}

int32_t VideoSender::SetSenderReferenceSelection(bool /*enable*/) { return kVcmNotSupported; }

int32_t VideoSender::SetSenderKeyFramePeriod(uint32_t /*periodMs*/) { return kVcmNotSupported; }

// Muting below a rate is not done here; asking for it before a send codec exists is a caller's
// fault.
void VideoSender::EnableAutoMuting() {
  CriticalSectionScoped guard(sendLock_.get());
  VideoCodec codec;
  TAVRO_CHECK(codecDatabase_.SendCodec(&codec)) << "EnableAutoMuting needs a send codec";
}

void VideoSender::DisableAutoMuting() {}

bool VideoSender::VideoSuspended() const { return false; }

void VideoSender::RegisterCodecObserver(VCMCodecObserver* observer) {
  CriticalSectionScoped guard(sendLock_.get());
  codecObserver_ = observer;
}

void VideoSender::RegisterVideoFileCallback(VCMVideoFileCallback* sink) {
  CriticalSectionScoped guard(sendLock_.get());
  videoFileSink_ = sink;
  // Takes effect at once for the current encoder's output; the stored copy is what
  // RegisterSendCodec hands over again.
  encodedFrameCallback_.SetVideoFileSink(sink);
}

int32_t VideoSender::SetMaxFrameRate(uint32_t fps) {
  CriticalSectionScoped guard(sendLock_.get());
  if (encoder_ == nullptr) return kVcmUninitialized;
  return encoder_->encoder()->SetFrameRate(fps);
}

int32_t VideoSender::SetMaxBitrate(uint32_t bps) {
  CriticalSectionScoped guard(sendLock_.get());
  if (encoder_ == nullptr) return kVcmUninitialized;
  storedValue16_ = static_cast<int32_t>(bps);
  return kVcmOk;
}

int32_t VideoSender::SetSendFecLevel(int32_t level) {
  CriticalSectionScoped guard(sendLock_.get());
  if (encoder_ == nullptr) return kVcmUninitialized;
  storedValue14_ = level;
  return kVcmOk;
}

int32_t VideoSender::SetFecMode(int32_t mode, int32_t intervalMs) {
  CriticalSectionScoped guard(sendLock_.get());
  if (encoder_ == nullptr) return kVcmUninitialized;
  storedValue15a_ = mode;
  storedValue15b_ = intervalMs;
  return kVcmOk;
}

int32_t VideoSender::SetSourceType(int32_t type) {
  CriticalSectionScoped guard(sendLock_.get());
  if (encoder_ == nullptr) return kVcmUninitialized;
  return encoder_->encoder()->SetContentType(type);
}

int32_t VideoSender::SetCodecSEI(const uint8_t* bytes, int32_t length) {
  CriticalSectionScoped guard(sendLock_.get());
  if (encoder_ == nullptr) return kVcmUninitialized;
  return encoder_->encoder()->SetSeiPayload(bytes, length);
}

int32_t VideoSender::SetSpsPps(const uint8_t* bytes, int32_t length) {
  CriticalSectionScoped guard(sendLock_.get());
  if (encoder_ == nullptr) return kVcmUninitialized;
  return encoder_->encoder()->SetHeaderInfo(bytes, length);
}

int32_t VideoSender::StartVideoFile(const char* path) {
  CriticalSectionScoped guard(sendLock_.get());
  // The encoder is checked before the path, so a null path without an encoder gives
  // kVcmUninitialized, not kVcmParameterError.
  if (encoder_ == nullptr) return kVcmUninitialized;
  if (path == nullptr) return kVcmParameterError;
  return encoder_->encoder()->StartFileSource(path);
}

int32_t VideoSender::StopVideoFile() {
  CriticalSectionScoped guard(sendLock_.get());
  if (encoder_ == nullptr) return kVcmUninitialized;
  encoder_->encoder()->StopFileSource();
  return kVcmOk;
}

// The codec type and the error code share one return value, so callers must compare with
// kVcmUninitialized before using it as a type.
int32_t VideoSender::ActiveEncoderType() const {
  CriticalSectionScoped guard(sendLock_.get());
  if (encoder_ == nullptr) return kVcmUninitialized;
  return encoder_->CodecType();
}

int32_t VideoSender::RegisterEncoderFeedback(EncoderResizeListener* listener) {
  CriticalSectionScoped guard(sendLock_.get());
  // Remembered before the encoder check, so a listener registered early returns kVcmUninitialized
  // but is still attached by RegisterSendCodec. A null listener is passed on to an existing
  // encoder as well.
  resizeListener_ = listener;
  if (encoder_ == nullptr) return kVcmUninitialized;
  encoder_->encoder()->SetResizeListener(listener);
  return kVcmOk;
}

int32_t VideoSender::SetEncoderFeedbackInfo(const FeedbackInfo& info) {
  CriticalSectionScoped guard(sendLock_.get());
  if (encoder_ == nullptr) return kVcmUninitialized;
  encoder_->encoder()->SetFeedbackInfo(info);
  return kVcmOk;
}

int32_t VideoSender::ClearEncoderReferenceMode() {
  CriticalSectionScoped guard(sendLock_.get());
  if (encoder_ == nullptr) return kVcmUninitialized;
  return encoder_->ClearReferenceMode();
}

// Fills request with the encode result count and the encoder's own statistics. On an early return
// the statistics fields keep whatever the caller had in them, so they are valid only with kVcmOk.
int32_t VideoSender::PassEncoderRequest(VCMEncoderRequest* request) {
  CriticalSectionScoped guard(sendLock_.get());
  if (request == nullptr) return kVcmGeneralError;
  request->nonZeroEncodeResults = nonZeroEncodeResults_;
  // Reading clears the count, even if the statistics cannot be fetched afterwards: after three
  // non-zero results one call reports 3 and the next reports 0.
  nonZeroEncodeResults_ = 0;
  if (encoder_ == nullptr) return kVcmUninitialized;
  VideoEncoderStatistics statistics;
  const int32_t result = encoder_->encoder()->GetEncoderStatistics(&statistics);
  if (result < 0) return result;
  request->framesIn = statistics.framesIn;
  request->framesEncoded = statistics.framesEncoded;
  request->framesSkipped = statistics.framesSkipped;
  request->totalEncodeTimeMs = static_cast<int32_t>(statistics.totalEncodeTimeMs);
  request->maxEncodeTimeMs = static_cast<int32_t>(statistics.maxEncodeTimeMs);
  request->averageQp = statistics.averageQp;
  return kVcmOk;
}

void VideoSender::SetSenderBcManager(BcManager* manager) {
  CriticalSectionScoped guard(sendLock_.get());
  // Kept for encoders registered later, and given straight to the current one if there is one.
  bcManager_ = manager;
  if (encoder_ != nullptr) encoder_->SetBcManager(manager);
}

int32_t VideoSender::TimeUntilNextProcess() {
  // Uses processLock_ and not sendLock_, so the thread asking for the timer does not have to wait
  // while a frame is being encoded.
  CriticalSectionScoped guard(processLock_.get());
  return static_cast<int32_t>(processTimer_.TimeUntilProcess());
}

// Has no periodic work beyond restarting the timer, which keeps TimeUntilNextProcess counting down
// from a full period again.
int32_t VideoSender::Process() {
  CriticalSectionScoped guard(processLock_.get());
  processTimer_.Processed();
  return kVcmOk;
}

}  // namespace vcm
}  // namespace TavroRTC
