// The receiving half of the video coding module.
#include <time.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "ICMFile.h"
#include "chat_engine/video_statistics.h"
#include "modules/vbfec/interface/bc_manager.h"
#include "modules/video_coding/main/source/frame_buffer.h"
#include "modules/video_coding/main/source/vcm_parameters.h"
#include "modules/video_coding/main/source/video_coding_impl.h"
#include "system_wrappers/interface/checks.h"
#include "system_wrappers/interface/clock.h"
#include "system_wrappers/interface/critical_section_wrapper.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {
namespace vcm {
namespace {

// Process timer periods.
const int64_t kReceiveStatisticsPeriodMs = 1000;
const int64_t kRetransmissionPeriodMs = 10;
const int64_t kKeyRequestPeriodMs = 500;

// Key-frame requests after a failure: the wait while no I slice was seen (or after an
// uninitialised-decoder error), and the wait otherwise.
const int64_t kKeyRequestWaitNoIntraMs = 300;
const int64_t kKeyRequestWaitMs = 2000;
// Frames that waited behind a missing one for this long (RTP time): more than reordering or a
// retransmission in the link takes, so the frame is lost. Kept short: the sender's key frame
// comes later still (its encoder's own delay), and the recording has no pictures meanwhile.
const int kLostFrameWaitMs = 200;

// keyRequestMode_ values.
const int32_t kKeyOnError = 0;
const int32_t kKeyOnKeyLoss = 1;
const int32_t kKeyOnLoss = 2;

// The engine mode class in which the feedback road runs and no key frames are requested.
const int kEngineModeClassLive = 1;

// Side data of an H.264 frame that is taken from the parser per frame.
const int kMaxUserDataBytes = 1024;

int64_t MonotonicMs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Kinds of the file sink's frame record.
const int32_t kFileFrameKey = 2;
const int32_t kFileFrameDelta = 0;

// The VP8 frame tag (RFC 6386, 9.1): bit 0 of the first byte clear on a key frame, whose
// three tag bytes are followed by the start code and the 14-bit width and height.
const size_t kVp8KeyFrameHeaderLength = 10;
const uint8_t kVp8StartCode[3] = {0x9D, 0x01, 0x2A};

// Reads a VP8 key frame's header; false for a delta frame or one too short to tell.
bool ReadVp8KeyFrameHeader(const uint8_t* data, size_t length, int32_t* width, int32_t* height) {
  if (data == nullptr || length < kVp8KeyFrameHeaderLength) return false;
  if ((data[0] & 0x01) != 0) return false;
  if (memcmp(data + 3, kVp8StartCode, sizeof(kVp8StartCode)) != 0) return false;
  *width = (data[6] | (data[7] << 8)) & 0x3FFF;
  *height = (data[8] | (data[9] << 8)) & 0x3FFF;
  return true;
}

// A whole frame of the frame road: points at the caller's bytes for the duration of the call
// instead of copying them.
class BorrowedFrame : public VCMEncodedFrame {
 public:
  BorrowedFrame(const uint8_t* payload, uint32_t length, const TavroRtcRTPHeader& rtpInfo,
                int32_t streamId, int64_t nowMs) {
    _buffer = const_cast<uint8_t*>(payload);  // only read
    _length = payload != nullptr ? length : 0;
    _size = _length;
    _timeStamp = rtpInfo.header.timestamp;
    const RTPVideoHeader& video = rtpInfo.type.Video;
    if (video.width != 0 && video.height != 0) {
      _encodedWidth = video.width;
      _encodedHeight = video.height;
    }
    _frameType = kDeltaFrame;  // the frame road does not mark key frames
    _completeFrame = true;
    _rotation = static_cast<int32_t>(rtpInfo.header.extension.videoRotation) * 90;
    _renderTimeMs = nowMs;
    _payloadType = rtpInfo.header.payloadType;
    _streamId = streamId;
    CopyCodecSpecific(&video);
    _codec = _codecSpecificInfo.codecType;
  }
  ~BorrowedFrame() override {
    // The bytes stay the caller's.
    _buffer = nullptr;
    _size = 0;
    _length = 0;
  }
};

// A VP8 frame is a key frame when marked so or, on the frame road, which never marks key frames,
// when its header says so; width and height (may be null) get the header's size then.
bool Vp8KeyFrame(const VCMEncodedFrame& frame, int32_t* width, int32_t* height) {
  int32_t w = 0;
  int32_t h = 0;
  const bool fromHeader = ReadVp8KeyFrameHeader(frame.Buffer(), frame.Length(), &w, &h);
  if (fromHeader && width != nullptr) *width = w;
  if (fromHeader && height != nullptr) *height = h;
  return frame.FrameType() == kKeyFrame || fromHeader;
}

// Whether the packet carries part of a key frame. H.264 packets are marked key for parameter sets
// and SEI as well, which senders put ahead of every frame: only an IDR slice counts there, and in
// the older payload format, whose units are not told apart here, nothing does.
bool CarriesKeyFrame(const VCMPacket& packet) {
  const uint8_t kIdrNalType = 5;
  if (packet.codec != kVideoCodecH264) return packet.frameType == kVideoFrameKey;
  if (packet.formatVersion <= 9) return false;
  const RTPVideoHeaderH264& h264 = packet.codecSpecificHeader.codecHeader.H264;
  if (h264.packetizationKind != kH264StapA) return h264.nalUnitType == kIdrNalType;
  // An aggregation packet: a header byte, then units each behind its 2-byte size.
  const uint8_t* data = packet.dataPtr;
  size_t position = 1;
  while (data != nullptr && position + 2 < packet.sizeBytes) {
    const size_t size = (static_cast<size_t>(data[position]) << 8) | data[position + 1];
    position += 2;
    if (size == 0 || size > packet.sizeBytes - position) return false;
    if ((data[position] & 0x1F) == kIdrNalType) return true;
    position += size;
  }
  return false;
}

// The receiver's clock, checked before any member reads it.
Clock* CheckedClock(Clock* clock) {
  TAVRO_CHECK(clock) << "clock_";
  return clock;
}

}  // namespace

VideoReceiver::VideoReceiver(const Config* config, int32_t id, Clock* clock,
                             EventFactory* eventFactory)
    : config_(config),
      id_(id),
      clock_(CheckedClock(clock)),
      monotonicOffsetMs_(clock_->NowMs() - MonotonicMs()),
      processLock_(CriticalSectionWrapper::Create()),
      receiveLock_(CriticalSectionWrapper::Create()),
      receiverInitialized_(false),
      timing_(clock, id, 1),
      dualTiming_(clock, id, 2, &timing_),
      frameReceiver_(&timing_, clock, eventFactory, id, 1, true),
      dualFrameReceiver_(&dualTiming_, clock, eventFactory, id, 2, false),
      decodedFrameCallback_(&timing_, clock),
      dualDecodedFrameCallback_(&dualTiming_, clock),
      frameTypeCallback_(nullptr),
      receiveStatisticsCallback_(nullptr),
      decoderTimingCallback_(nullptr),
      packetRequestCallback_(nullptr),
      renderBufferSizeCallback_(nullptr),
      decoder_(nullptr),
      dualDecoder_(nullptr),
      keyRequestMode_(kKeyOnError),
      maxNackListSize_(0),
      codecDatabase_(config, id),
      receiveStatsTimer_(kReceiveStatisticsPeriodMs, clock),
      retransmissionTimer_(kRetransmissionPeriodMs, clock),
      keyRequestTimer_(kKeyRequestPeriodMs, clock),
      codecObserver_(nullptr),
      videoFileSink_(nullptr),
      firstDecodeErrorMs_(-1),
      bcManager_(nullptr),
      lastFrameRoadNumber_(-1),
      h264Held_(false),
      heldFrames_(0),
      resetDecoderPending_(false),
      lastStreamId_(0),
      lossRequests_(id) {}

VideoReceiver::~VideoReceiver() {
  codecDatabase_.ReleaseDecoder(dualDecoder_);
  dualDecoder_ = nullptr;
  // The receive lock goes first; the members follow in reverse order of declaration (parser,
  // codec database with its decoder, callbacks, frame receivers, timings), processLock_ last.
  receiveLock_.reset();
}

int32_t VideoReceiver::InitializeReceiver() {
  CriticalSectionScoped receiveCs(receiveLock_.get());
  CriticalSectionScoped processCs(processLock_.get());
  int32_t result = frameReceiver_.Initialize();
  if (result < 0) return result;
  result = dualFrameReceiver_.Initialize();
  if (result < 0) return result;
  codecDatabase_.ResetReceiver();
  timing_.Reset();
  decoder_ = nullptr;
  decodedFrameCallback_.SetUserReceiveCallback(nullptr);
  receiverInitialized_ = true;
  frameTypeCallback_ = nullptr;
  receiveStatisticsCallback_ = nullptr;
  decoderTimingCallback_ = nullptr;
  packetRequestCallback_ = nullptr;
  keyRequestMode_ = kKeyOnError;
  return kVcmOk;
}

int32_t VideoReceiver::RegisterReceiveCodec(const VideoCodec* receiveCodec, int32_t numberOfCores,
                                            bool requireKeyFrame) {
  CriticalSectionScoped cs(receiveLock_.get());
  if (receiveCodec == nullptr) return kVcmParameterError;
  return codecDatabase_.RegisterReceiveCodec(receiveCodec, numberOfCores, requireKeyFrame)
             ? kVcmOk
             : kVcmGeneralError;
}

int32_t VideoReceiver::RegisterExternalDecoder(VideoDecoder* externalDecoder, uint8_t payloadType,
                                               bool internalRenderTiming) {
  CriticalSectionScoped cs(receiveLock_.get());
  if (externalDecoder == nullptr) {
    // The current decoder may wrap the one that goes.
    decoder_ = nullptr;
    return codecDatabase_.DeregisterExternalDecoder(payloadType) ? kVcmOk : kVcmGeneralError;
  }
  return codecDatabase_.RegisterExternalDecoder(externalDecoder, payloadType, internalRenderTiming)
             ? kVcmOk
             : kVcmGeneralError;
}

int32_t VideoReceiver::RegisterReceiveCallback(VCMReceiveCallback* receiveCallback) {
  decodedFrameCallback_.SetUserReceiveCallback(receiveCallback);
  return kVcmOk;
}

int32_t VideoReceiver::RegisterReceiveStatisticsCallback(
    VCMReceiveStatisticsCallback* receiveStats) {
  CriticalSectionScoped cs(processLock_.get());
  receiveStatisticsCallback_ = receiveStats;
  return kVcmOk;
}

int32_t VideoReceiver::RegisterDecoderTimingCallback(VCMDecoderTimingCallback* decoderTiming) {
  CriticalSectionScoped cs(processLock_.get());
  decoderTimingCallback_ = decoderTiming;
  return kVcmOk;
}

int32_t VideoReceiver::RegisterFrameTypeCallback(VCMFrameTypeCallback* frameTypeCallback) {
  CriticalSectionScoped cs(processLock_.get());
  frameTypeCallback_ = frameTypeCallback;
  return kVcmOk;
}

int32_t VideoReceiver::RegisterPacketRequestCallback(VCMPacketRequestCallback* callback) {
  CriticalSectionScoped cs(processLock_.get());
  packetRequestCallback_ = callback;
  return kVcmOk;
}

int32_t VideoReceiver::RegisterRenderBufferSizeCallback(VCMRenderBufferSizeCallback* callback) {
  CriticalSectionScoped cs(processLock_.get());
  renderBufferSizeCallback_ = callback;
  return kVcmOk;
}

// -------------------------------------------------------------------------------------------
// Roads

int32_t VideoReceiver::IncomingPacket(const uint8_t* incomingPayload, uint32_t payloadLength,
                                      const TavroRtcRTPHeader& rtpInfo, int32_t streamId) {
  lastStreamId_ = streamId;
  if (VideoFecFrameMode()) {
    BorrowedFrame frame(incomingPayload, payloadLength, rtpInfo, streamId, clock_->NowMs());
    if (codecObserver_ != nullptr)
      codecObserver_->OnFrameToDecode(static_cast<uint32_t>(id_), 1, 0);
    // Under the receive lock as on the other roads: the video engine resets the decoder and
    // the parser from its own thread.
    CriticalSectionScoped cs(receiveLock_.get());
    if (rtpInfo.type.Video.codec == kRtpVideoH264) {
      // The FEC decoder numbers the frames one by one and gives up on a frame it cannot
      // complete: a number left out is a frame that will not come.
      const uint32_t number =
          static_cast<uint32_t>(rtpInfo.type.Video.codecHeader.H264.frameNumber);
      if (lastFrameRoadNumber_ >= 0 && number != static_cast<uint32_t>(lastFrameRoadNumber_ + 1)) {
        h264Parser_.NoteSkippedFrames();
      }
      lastFrameRoadNumber_ = number;
    }
    return DecodeFrame(frame);
  }

  const VCMPacket packet(incomingPayload, incomingPayload != nullptr ? payloadLength : 0, rtpInfo,
                         streamId);
  if (dualFrameReceiver_.State() != kPassive) {
    const int32_t result = InsertPacket(&dualFrameReceiver_, packet);
    if (result < 0) return result;
  }
  const int32_t result = InsertPacket(&frameReceiver_, packet);
  if (result < 0) return result;
  CheckForLostFrame(packet);
  return kVcmOk;
}

void VideoReceiver::CheckForLostFrame(const VCMPacket& packet) {
  const int64_t nowMs = clock_->NowMs();
  if (CarriesKeyFrame(packet)) lossRequests_.KeyFrameArrived(packet.timestamp, nowMs);
  // Without NACK nothing else repairs a lost frame: the frames after it would wait for the
  // sender's next periodic key frame, which may be many seconds away, so one is asked for.
  if (frameReceiver_.NackMode() != kNoNack) return;
  if (frameReceiver_.NonDecodableDurationMs() <= kLostFrameWaitMs) return;
  if (lossRequests_.ShouldRequest(nowMs, "Frames wait behind a lost frame")) RequestKeyFrame();
}

int32_t VideoReceiver::InsertPacket(VCMReceiver* receiver, const VCMPacket& packet) {
  const int32_t result = receiver->InsertPacket(packet, static_cast<uint16_t>(packet.width),
                                                static_cast<uint16_t>(packet.height));
  if (result == VCMReceiver::kFlushedNeedKeyFrame) {
    RequestKeyFrame();
    {
      CriticalSectionScoped cs(receiveLock_.get());
      resetDecoderPending_ = true;
    }
    // The feedback road resets the decoder at the start of its next call: a decode thread asleep
    // until the next frame is woken to do it now, before that frame arrives.
    receiver->InterruptDecodeWait();
    return kVcmOk;
  }
  return result < 0 ? result : kVcmOk;
}

int32_t VideoReceiver::Decode(uint16_t maxWaitMs) {
  bool taken = false;
  return DecodeNext(maxWaitMs, true, &taken);
}

int32_t VideoReceiver::DecodeWithFeedback(uint16_t maxWaitMs) {
  bool taken = false;
  return DecodeNextWithFeedback(maxWaitMs, &taken);
}

int32_t VideoReceiver::DecodeReadyFrames(bool feedbackRoad) {
  int32_t count = 0;
  for (;;) {
    bool taken = false;
    const int32_t result = feedbackRoad ? DecodeNextWithFeedback(0, &taken) : DecodeNext(0, false, &taken);
    if (!taken) {
      if (count == 0 && (result == kVcmUninitialized || result == kVcmNoCodecRegistered)) return result;
      return count;
    }
    ++count;
  }
}

int32_t VideoReceiver::DecodeNext(uint16_t maxWaitMs, bool allowIncomplete, bool* taken) {
  bool renderTiming;
  {
    CriticalSectionScoped cs(receiveLock_.get());
    if (!receiverInitialized_) return kVcmUninitialized;
    if (!codecDatabase_.HasReceiveCodec()) return kVcmNoCodecRegistered;
    renderTiming = codecDatabase_.SupportsRenderScheduling();
  }
  // The wait happens without the receive lock.
  const bool dualWaiting =
      dualFrameReceiver_.State() != kReceiving && dualFrameReceiver_.NackMode() == kNack;
  int64_t nextRenderTimeMs = 0;
  VCMEncodedFrame* frame = frameReceiver_.FrameForDecoding(maxWaitMs, nextRenderTimeMs, renderTiming,
                                                           &dualFrameReceiver_, allowIncomplete);
  if (dualWaiting && dualFrameReceiver_.State() == kReceiving) {
    // The dual receiver took over the frames after a loss: it decodes with a copy of the
    // current decoder.
    CriticalSectionScoped cs(receiveLock_.get());
    codecDatabase_.ReleaseDecoder(dualDecoder_);
    dualDecoder_ = codecDatabase_.CreateDecoderCopy();
    if (dualDecoder_ != nullptr) {
      dualDecoder_->RegisterDecodeCompleteCallback(&dualDecodedFrameCallback_);
    } else {
      dualFrameReceiver_.Reset();
    }
  }
  if (frame == nullptr) return kVcmNoFrameReady;
  *taken = true;

  CriticalSectionScoped cs(receiveLock_.get());
  timing_.UpdateCurrentDelay(frame->RenderTimeMs(), clock_->NowMs());
  const int32_t result = DecodeFrame(*frame);
  frameReceiver_.ReleaseFrame(frame);
  return result;
}

int32_t VideoReceiver::DecodeNextWithFeedback(uint16_t maxWaitMs, bool* taken) {
  {
    CriticalSectionScoped cs(receiveLock_.get());
    if (!receiverInitialized_) return kVcmUninitialized;
    if (!codecDatabase_.HasReceiveCodec()) return kVcmNoCodecRegistered;
    if (resetDecoderPending_) {
      ResetDecoder();
      resetDecoderPending_ = false;
    }
    BcManager* manager = bcManager_.load();
    frameReceiver_.SetH264ContinuityOverride(manager != nullptr && manager->FeedbackEnabled());
  }
  int64_t nextRenderTimeMs = 0;
  VCMEncodedFrame* frame = frameReceiver_.FrameForFeedbackRoad(maxWaitMs, nextRenderTimeMs);
  if (frame == nullptr) return kVcmNoFrameReady;
  *taken = true;

  CriticalSectionScoped cs(receiveLock_.get());
  uint32_t completeInsertions = 0;
  uint32_t droppedCompleteFrames = 0;
  frameReceiver_.ReadAndClearFrameCounters(&completeInsertions, &droppedCompleteFrames);
  if (codecObserver_ != nullptr) {
    codecObserver_->OnFrameToDecode(static_cast<uint32_t>(id_),
                                    static_cast<int32_t>(droppedCompleteFrames) + 1,
                                    static_cast<int32_t>(droppedCompleteFrames));
  }
  const int32_t result = DecodeFrame(*frame);
  frameReceiver_.ReleaseFrame(frame);
  return result;
}

void VideoReceiver::ReleaseDecodeWait() {
  frameReceiver_.ReleaseDecodeWaits();
  dualFrameReceiver_.ReleaseDecodeWaits();
}

int32_t VideoReceiver::DecodeDualFrame(uint16_t maxWaitMs) {
  CriticalSectionScoped cs(receiveLock_.get());
  if (dualFrameReceiver_.State() != kReceiving || dualFrameReceiver_.NackMode() != kNack) {
    return kVcmOk;
  }
  int64_t dummyRenderTime = 0;
  VCMEncodedFrame* dualFrame =
      dualFrameReceiver_.FrameForDecoding(maxWaitMs, dummyRenderTime, true, nullptr);
  int32_t result = kVcmOk;
  if (dualFrame != nullptr && dualDecoder_ != nullptr) {
    Trace::Add(kTraceStream, kTraceVideoCoding, id_, "Decoding frame %u with dual decoder",
               dualFrame->TimeStamp());
    const int32_t decoded = dualDecoder_->Decode(*dualFrame, clock_->NowMs());
    if (decoded != kVcmOk) {
      Trace::Add(kTraceWarning, kTraceVideoCoding, id_, "Failed to decode frame with dual decoder");
      result = kVcmDualDecodeError;
    } else {
      if (dualFrameReceiver_.DualDecoderCaughtUp(dualFrame, frameReceiver_)) {
        Trace::Add(kTraceStream, kTraceVideoCoding, id_, "Dual decoder caught up");
        codecDatabase_.CopyDecoder(*dualDecoder_);
        codecDatabase_.ReleaseDecoder(dualDecoder_);
        dualDecoder_ = nullptr;
        // The current decoder was replaced by the copy.
        decoder_ = codecDatabase_.GetDecoder(0, &decodedFrameCallback_);
      }
      result = 1;
    }
  }
  if (dualFrame != nullptr) dualFrameReceiver_.ReleaseFrame(dualFrame);
  return result;
}

int32_t VideoReceiver::ResetDecoder() {
  CriticalSectionScoped cs(receiveLock_.get());
  if (decoder_ != nullptr) {
    frameReceiver_.Initialize();
    timing_.Reset();
    CriticalSectionScoped processCs(processLock_.get());
    decoder_->Reset();
    h264Parser_.Reset();
  }
  if (dualFrameReceiver_.State() != kPassive) dualFrameReceiver_.Initialize();
  codecDatabase_.ReleaseDecoder(dualDecoder_);
  dualDecoder_ = nullptr;
  return kVcmOk;
}

// -------------------------------------------------------------------------------------------
// The decoding procedure

int32_t VideoReceiver::DecodeFrame(VCMEncodedFrame& frame) {
  tavro::media::VideoStatistics::countDecodedFrame(static_cast<unsigned int>(id_));

  const bool renderTiming = codecDatabase_.SupportsRenderScheduling();
  decoder_ = codecDatabase_.GetDecoder(frame.PayloadType(), &decodedFrameCallback_);
  if (renderTiming != codecDatabase_.SupportsRenderScheduling()) timing_.ResetDecodeTime();
  if (decoder_ == nullptr) return kVcmNoCodecRegistered;
  decoder_->SetId(id_);

  const CodecSpecificInfo* codecSpecific = frame.CodecSpecific();
  const bool h264 = codecSpecific->codecType == kVideoCodecH264;
  const int32_t frameId = h264 ? codecSpecific->codecSpecific.H264.frameNumber : 0;
  if (h264 && !CheckH264References(frame, frameId)) {
    if (codecObserver_ != nullptr) codecObserver_->OnReferenceMissing(static_cast<uint32_t>(id_), 1);
    if (BcManager* manager = bcManager_.load()) {
      manager->OnDecodingResult(static_cast<uint32_t>(id_), false, -1,
                                static_cast<uint32_t>(frameId));
    }
    KeyFrameDecisionMissingReferences(frame.TimeStamp());
    return kVcmGeneralError;
  }
  // A key frame through the check ends a burst of loss requests, also where its packets did not
  // show it (the older H.264 payload format).
  if (!VideoFecFrameMode() &&
      (h264 ? h264Parser_.LastWasIdrOrMmco5()
            : codecSpecific->codecType == kVideoCodecVP8 && Vp8KeyFrame(frame, nullptr, nullptr))) {
    lossRequests_.KeyFrameArrived(frame.TimeStamp(), clock_->NowMs());
  }

  const bool written = videoFileSink_ != nullptr && WriteToFileSink(frame, h264, frameId);

  // Every decoder the codec database makes (a codec switch, a dual decoder's copy) reports to
  // the feedback manager, not only the first.
  BcManager* manager = bcManager_.load();
  if (manager != nullptr && decoder_->GetBcManager() != manager) decoder_->SetBcManager(manager);

  int32_t result = kVcmOk;
  if (!RecordingMode(config_)) {
    result = decoder_->Decode(frame, clock_->NowMs());
  } else if (written && codecSpecific->codecType == kVideoCodecVP8 && manager != nullptr &&
             VideoFecFrameMode()) {
    // Recorded instead of decoded: the sender hears of the frame as the VP8 decoder of the
    // custom codec mode would have told it (H.264 frames are reported as they are written).
    manager->OnDecodingResult(static_cast<uint32_t>(id_), Vp8KeyFrame(frame, nullptr, nullptr),
                              0, 0);
  }
  const bool success = result >= 0 || result == kVideoCodecErrRequestSli;

  if (codecObserver_ != nullptr) {
    codecObserver_->OnDecodeResult(static_cast<uint32_t>(id_), result == kVcmOk,
                                   decoder_->TakeDecodeTimeMs(), h264Parser_.SliceQp(),
                                   decoder_->StatusFlag());
  }

  if (success) {
    firstDecodeErrorMs_ = -1;
    if (result == kVideoCodecRequestSli) {
      result = RequestSliceLossIndication(decodedFrameCallback_.LastReceivedPictureId() + 1);
    } else if (result == kVideoCodecErrRequestSli) {
      return RequestSliceLossIndication(decodedFrameCallback_.LastReceivedPictureId() + 1);
    }
  } else {
    if (firstDecodeErrorMs_ == -1) firstDecodeErrorMs_ = clock_->NowMs();
    result = KeyFrameDecisionDecodeError(frame.TimeStamp(), result);
  }

  if (!frame.Complete() || frame.MissingFrame()) {
    CriticalSectionScoped cs(processLock_.get());
    if ((keyRequestMode_ == kKeyOnKeyLoss && frame.FrameType() == kKeyFrame) ||
        keyRequestMode_ == kKeyOnLoss) {
      result = kVcmOk;
    }
  }
  return result;
}

bool VideoReceiver::CheckH264References(VCMEncodedFrame& frame, int32_t frameId) {
  const bool decodable =
      h264Parser_.CheckFrame(frame.Buffer(), static_cast<int>(frame.Length()), frameId);
  // One line at each end of a hold (which a FEC skip may have begun before this frame), with
  // the count of the frames it kept back.
  const bool wasHolding = h264Held_;
  h264Held_ = h264Parser_.Holding();
  if (!wasHolding && h264Held_) {
    heldFrames_ = 0;
    Trace::Add(kTraceWarning, kTraceVideoCoding, id_,
               "H.264 reference lost at frame %d; frames held back until the next IDR picture, "
               "uid (%u)",
               frameId, static_cast<uint32_t>(id_));
  } else if (wasHolding && !h264Held_) {
    Trace::Add(kTraceInfo, kTraceVideoCoding, id_,
               "IDR picture at frame %d after %u held back frame(s), uid (%u)", frameId,
               heldFrames_, static_cast<uint32_t>(id_));
  }
  if (!decodable) {
    if (h264Held_) ++heldFrames_;
    Trace::Add(kTraceDebug, kTraceVideoCoding, id_,
               "Failed to decode frame %u, ref %d not found, cur %d, uid (%u)", frame.TimeStamp(),
               h264Parser_.FirstReferenceId(), frameId, static_cast<uint32_t>(id_));
    return false;
  }
  frame.SetH264PictureValues(h264Parser_.LastPoc(), h264Parser_.MaxNumReorderFrames(),
                             h264Parser_.LastWasIdrOrMmco5() ? 1 : 0);
  return true;
}

int32_t VideoReceiver::FlushFramesToFileSink() {
  CriticalSectionScoped cs(receiveLock_.get());
  if (!receiverInitialized_ || videoFileSink_ == nullptr) return 0;
  int32_t written = 0;
  while (VCMEncodedFrame* frame = frameReceiver_.CompleteFrameNow()) {
    const CodecSpecificInfo* codecSpecific = frame->CodecSpecific();
    const bool h264 = codecSpecific->codecType == kVideoCodecH264;
    const int32_t frameId = h264 ? codecSpecific->codecSpecific.H264.frameNumber : 0;
    // No key-frame request: the sender is gone.
    if ((!h264 || CheckH264References(*frame, frameId)) && WriteToFileSink(*frame, h264, frameId)) {
      ++written;
    }
    frameReceiver_.ReleaseFrame(frame);
  }
  if (written > 0) {
    Trace::Add(kTraceInfo, kTraceVideoCoding, id_,
               "%d held frame(s) written to the recording at the end of the stream, uid (%u)",
               written, static_cast<uint32_t>(id_));
  }
  return written;
}

bool VideoReceiver::WriteToFileSink(const VCMEncodedFrame& frame, bool h264, int32_t frameId) {
  VideoFileFrameInfo info;
  info.frame_num = frameId;
  info.width = static_cast<int32_t>(frame.EncodedWidth());
  info.height = static_cast<int32_t>(frame.EncodedHeight());
  info.extra = 0;
  if (h264) {
    if (BcManager* manager = bcManager_.load()) {
      manager->OnDecodingResult(static_cast<uint32_t>(id_), false, 0,
                                static_cast<uint32_t>(frameId));
    }
    info.frame_type = h264Parser_.SliceType();
    // The header info needs the unit's own SPS and PPS; a unit without them (every P frame)
    // is not parsed a second time.
    info.extra =
        h264Parser_.ParsedParameterSets() &&
                h264Parser_.ParseHeaderInfo(frame.Buffer(), static_cast<int>(frame.Length()))
            ? 1
            : 0;
    // Side data the sender put into the frame's SEI is taken out after that second parse, so
    // that it leaves with this frame only; the sink's slot for it carries no bytes, so the
    // sink only hears that some came.
    uint8_t userData[kMaxUserDataBytes];
    if (h264Parser_.TakeUserData(userData, kMaxUserDataBytes) > 0) videoFileSink_->flushVideo();
  } else if (frame.CodecSpecific()->codecType == kVideoCodecVP8) {
    info.frame_num = frame.CodecSpecific()->codecSpecific.VP8.pictureId;
    // The frame road never marks key frames, but the recorder's file starts at one: the key
    // flag and, when the record has none, the size come from the VP8 frame header.
    int32_t width = 0;
    int32_t height = 0;
    const bool key = Vp8KeyFrame(frame, &width, &height);
    info.frame_type = key ? kFileFrameKey : kFileFrameDelta;
    if (key && (info.width == 0 || info.height == 0) && width > 0 && height > 0) {
      info.width = width;
      info.height = height;
    }
  } else {
    return false;
  }
  videoFileSink_->writeVideoFrameAt(FileDueTimeMs(frame), frame.TimeStamp(), frame.PayloadType(),
                                    frame.Buffer(), static_cast<int>(frame.Length()), info);
  return true;
}

// The frame's due time: the arrival of its last packet plus the road's minimum playout delay. Both
// are fixed once the frame is complete, so the recording times the frame the same whenever the
// decode thread takes it (as it becomes ready or in a batch after a pause). The render time worked out at
// selection is not fixed so: by then the timing has taken in the later frames' packets, and a
// late selection raises its current delay.
int64_t VideoReceiver::FileDueTimeMs(const VCMEncodedFrame& frame) const {
  const VCMFrameBuffer* buffer = dynamic_cast<const VCMFrameBuffer*>(&frame);
  if (buffer == nullptr || buffer->LatestPacketTimeMs() < 0) return -1;
  int32_t decodeMs = 0, maxDecodeMs = 0, currentDelayMs = 0, targetDelayMs = 0, jitterMs = 0;
  int32_t minPlayoutDelayMs = 0, renderDelayMs = 0;
  timing_.GetTimings(&decodeMs, &maxDecodeMs, &currentDelayMs, &targetDelayMs, &jitterMs,
                     &minPlayoutDelayMs, &renderDelayMs);
  const int64_t due = buffer->LatestPacketTimeMs() + minPlayoutDelayMs - monotonicOffsetMs_;
  return due >= 0 ? due : -1;
}

void VideoReceiver::KeyFrameDecisionMissingReferences(uint32_t timestamp) {
  if (EngineModeClass(config_) == kEngineModeClassLive) {
    RequestKeyFrameForLoss(timestamp, "H.264 reference lost");
    return;
  }
  if (firstDecodeErrorMs_ <= 0) {
    firstDecodeErrorMs_ = clock_->NowMs();
    if (firstDecodeErrorMs_ <= 0) firstDecodeErrorMs_ = clock_->NowMs();
  }
  if (firstDecodeErrorMs_ <= 0) return;
  const int64_t waited = clock_->NowMs() - firstDecodeErrorMs_;
  const uint32_t uid = static_cast<uint32_t>(id_);
  if (!h264Parser_.IntraSeen() && waited > kKeyRequestWaitNoIntraMs) {
    Trace::Add(kTraceInfo, kTraceVideoCoding, id_,
               "Do not received I frame yet, Intra Request for uid (%u)", uid);
  } else if (waited > kKeyRequestWaitMs) {
    Trace::Add(kTraceInfo, kTraceVideoCoding, id_,
               "For other decode err, Intra Request for uid (%u)", uid);
  } else {
    return;
  }
  // A request that went out (the feedback sender answers with the bytes sent) or that the
  // manager chose not to send starts the next full wait; only a failed one is tried again
  // with the next frame.
  if (RequestKeyFrame() >= 0) firstDecodeErrorMs_ = -1;
}

int32_t VideoReceiver::KeyFrameDecisionDecodeError(uint32_t timestamp, int32_t result) {
  const uint32_t uid = static_cast<uint32_t>(id_);
  if (EngineModeClass(config_) == kEngineModeClassLive) {
    RequestKeyFrameForLoss(timestamp, "Decode error");
    return result;
  }
  if (firstDecodeErrorMs_ <= 0) return result;
  // A sender's undecodable frames come one after another: one line per burst.
  if (decodeErrorLines_.Due(DropCounter::MonotonicMs())) {
    Trace::Add(kTraceWarning, kTraceVideoCoding, id_,
               "Failed to decode frame %u, return error code is %d uid (%u)", timestamp, result,
               uid);
  }
  const int64_t waited = clock_->NowMs() - firstDecodeErrorMs_;
  if (result == kVideoCodecDecoderUninit && waited > kKeyRequestWaitNoIntraMs) {
    Trace::Add(kTraceInfo, kTraceVideoCoding, id_, "For bcm uninit err, Intra Request for uid (%u)",
               uid);
  } else if (waited > kKeyRequestWaitMs) {
    Trace::Add(kTraceInfo, kTraceVideoCoding, id_,
               "For other decode err, Intra Request for uid (%u)", uid);
  } else {
    return result;
  }
  const int32_t requested = RequestKeyFrame();
  if (requested >= 0) firstDecodeErrorMs_ = -1;
  return requested;
}

void VideoReceiver::RequestKeyFrameForLoss(uint32_t timestamp, const char* why) {
  // The live mode takes no timed decision, and the senders' periodic key frames may be many
  // seconds apart: without a request the user's video would stop until the next one. On the
  // frame road the FEC decoder asks itself.
  if (VideoFecFrameMode()) return;
  if (lossRequests_.ShouldRequest(timestamp, clock_->NowMs(), why)) RequestKeyFrame();
}

int32_t VideoReceiver::RequestKeyFrame() {
  // The feedback manager decides itself when a request is not sent.
  BcManager* manager = bcManager_.load();
  if (manager == nullptr) return kVcmOk;
  return manager->RequestKeyFrame(static_cast<uint32_t>(id_));
}

int32_t VideoReceiver::RequestSliceLossIndication(uint64_t pictureId) const {
  CriticalSectionScoped cs(processLock_.get());
  if (frameTypeCallback_ != nullptr) {
    const int32_t result = frameTypeCallback_->SliceLossIndicationRequest(pictureId);
    if (result < 0) {
      Trace::Add(kTraceError, kTraceVideoCoding, id_, "Failed to request key frame");
      return result;
    }
    return kVcmOk;
  }
  Trace::Add(kTraceWarning, kTraceVideoCoding, id_, "No frame type request callback registered");
  return kVcmNoFrameType;
}

// -------------------------------------------------------------------------------------------
// Settings

int32_t VideoReceiver::ReceiveCodec(VideoCodec* currentReceiveCodec) const {
  CriticalSectionScoped cs(receiveLock_.get());
  if (currentReceiveCodec == nullptr) return kVcmParameterError;
  return codecDatabase_.ReceiveCodec(currentReceiveCodec) ? kVcmOk : kVcmGeneralError;
}

VideoCodecType VideoReceiver::ReceiveCodecType() const {
  CriticalSectionScoped cs(receiveLock_.get());
  return codecDatabase_.ReceiveCodecType();
}

int32_t VideoReceiver::SetMinimumPlayoutDelay(uint32_t minPlayoutDelayMs) {
  timing_.SetMinimumPlayoutDelay(minPlayoutDelayMs);
  return kVcmOk;
}

int32_t VideoReceiver::SetMaximumPlayoutDelay(uint32_t maxPlayoutDelayMs) {
  timing_.SetMaximumPlayoutDelay(maxPlayoutDelayMs);
  return kVcmOk;
}

int32_t VideoReceiver::SetRenderDelay(uint32_t timeMs) {
  timing_.SetRenderDelay(timeMs);
  return kVcmOk;
}

int32_t VideoReceiver::Delay() const { return static_cast<int32_t>(timing_.TargetVideoDelay()); }

int32_t VideoReceiver::ReceivedFrameCount(VCMFrameCount* frameCount) const {
  if (frameCount == nullptr) return kVcmParameterError;
  frameReceiver_.ReceivedFrameCount(frameCount);
  return kVcmOk;
}

uint32_t VideoReceiver::DiscardedPackets() const { return frameReceiver_.DiscardedPackets(); }

int32_t VideoReceiver::SetVideoProtection(VCMVideoProtection videoProtection, bool enable) {
  frameReceiver_.SetDecodeErrorMode(kNoErrors);
  dualFrameReceiver_.SetDecodeErrorMode(kNoErrors);
  CriticalSectionScoped cs(receiveLock_.get());
  switch (videoProtection) {
    case kProtectionNack:
    case kProtectionNackReceiver:
      frameReceiver_.SetNackMode(enable ? kNack : kNoNack, -1, -1);
      break;
    case kProtectionDualDecoder:
      if (enable) {
        frameReceiver_.SetNackMode(kNack, 0, 0);
        dualFrameReceiver_.SetNackMode(kNack, -1, -1);
        frameReceiver_.SetDecodeErrorMode(kWithErrors);
      } else {
        dualFrameReceiver_.SetNackMode(kNoNack, -1, -1);
      }
      break;
    case kProtectionNackFEC:
      if (enable) {
        frameReceiver_.SetNackMode(kNack, 20, -1);
        frameReceiver_.SetDecodeErrorMode(kNoErrors);
      } else {
        frameReceiver_.SetNackMode(kNoNack, -1, -1);
      }
      break;
    case kProtectionKeyOnLoss: {
      CriticalSectionScoped processCs(processLock_.get());
      if (enable) {
        keyRequestMode_ = kKeyOnLoss;
      } else if (keyRequestMode_ == kKeyOnLoss) {
        keyRequestMode_ = kKeyOnError;
      } else {
        return kVcmParameterError;
      }
      break;
    }
    case kProtectionKeyOnKeyLoss: {
      CriticalSectionScoped processCs(processLock_.get());
      if (enable) {
        keyRequestMode_ = kKeyOnKeyLoss;
      } else if (keyRequestMode_ == kKeyOnKeyLoss) {
        keyRequestMode_ = kKeyOnError;
      } else {
        return kVcmParameterError;
      }
      break;
    }
    default:  // methods 1 and 4 are the sender's
      break;
  }
  return kVcmOk;
}

int32_t VideoReceiver::SetReceiverRobustnessMode(VCMReceiverRobustness robustnessMode,
                                                 int32_t errorMode) {
  CriticalSectionScoped cs(receiveLock_.get());
  CriticalSectionScoped processCs(processLock_.get());
  switch (robustnessMode) {
    case kRobustnessNone:
      frameReceiver_.SetNackMode(kNoNack, -1, -1);
      dualFrameReceiver_.SetNackMode(kNoNack, -1, -1);
      keyRequestMode_ = errorMode == kNoErrors ? kKeyOnLoss : kKeyOnError;
      break;
    case kRobustnessHardNack:
      frameReceiver_.SetNackMode(kNack, -1, -1);
      dualFrameReceiver_.SetNackMode(kNoNack, -1, -1);
      keyRequestMode_ = kKeyOnError;
      break;
    case kRobustnessDualDecoder:
      if (errorMode == kNoErrors) return kVcmParameterError;
      frameReceiver_.SetNackMode(kNack, 0, 0);
      dualFrameReceiver_.SetNackMode(kNack, -1, -1);
      keyRequestMode_ = kKeyOnError;
      break;
    default:
      // Soft NACK and reference selection have no receiver behaviour: refused, nothing changes.
      return kVcmParameterError;
  }
  frameReceiver_.SetDecodeErrorMode(static_cast<VCMDecodeErrorMode>(errorMode));
  dualFrameReceiver_.SetDecodeErrorMode(kNoErrors);
  return kVcmOk;
}

void VideoReceiver::SetDecodeErrorMode(int32_t errorMode) {
  frameReceiver_.SetDecodeErrorMode(static_cast<VCMDecodeErrorMode>(errorMode));
}

void VideoReceiver::SetNackSettings(size_t maxListSize, int maxPacketAge,
                                    int maxIncompleteTimeMs) {
  if (maxListSize != 0) {
    CriticalSectionScoped cs(processLock_.get());
    maxNackListSize_ = static_cast<uint16_t>(maxListSize);
  }
  frameReceiver_.SetNackSettings(maxListSize, maxPacketAge, maxIncompleteTimeMs);
  dualFrameReceiver_.SetNackSettings(maxListSize, maxPacketAge, maxIncompleteTimeMs);
}

int VideoReceiver::SetMinReceiverDelay(int desiredDelayMs) {
  return frameReceiver_.SetMinReceiverDelay(desiredDelayMs);
}

int32_t VideoReceiver::SetReceiverRtt(uint32_t rttMs) {
  frameReceiver_.UpdateRtt(rttMs);
  return kVcmOk;
}

void VideoReceiver::RegisterCodecObserver(VCMCodecObserver* observer) { codecObserver_ = observer; }

void VideoReceiver::RegisterVideoFileCallback(VCMVideoFileCallback* sink) { videoFileSink_ = sink; }

void VideoReceiver::SetBcManager(BcManager* manager) {
  CriticalSectionScoped cs(receiveLock_.get());
  bcManager_ = manager;
}

int32_t VideoReceiver::SetDecoderOption(const int32_t* values, int32_t count) {
  CriticalSectionScoped cs(receiveLock_.get());
  if (decoder_ != nullptr) decoder_->SetOption(values, count);
  return kVcmOk;
}

int32_t VideoReceiver::UpdateDelayHints(int32_t networkDelayMs, int32_t jitterMs) {
  return frameReceiver_.UpdateDelayHints(networkDelayMs, jitterMs);
}

// -------------------------------------------------------------------------------------------
// Periodic work

int32_t VideoReceiver::TimeUntilNextProcess() {
  int64_t timeUntil = receiveStatsTimer_.TimeUntilProcess();
  if (frameReceiver_.NackMode() != kNoNack || dualFrameReceiver_.State() != kPassive) {
    timeUntil = std::min(timeUntil, retransmissionTimer_.TimeUntilProcess());
  }
  timeUntil = std::min(timeUntil, keyRequestTimer_.TimeUntilProcess());
  return static_cast<int32_t>(timeUntil);
}

int32_t VideoReceiver::Process() {
  int32_t result = kVcmOk;
  if (receiveStatsTimer_.TimeUntilProcess() == 0) {
    receiveStatsTimer_.Processed();
    CriticalSectionScoped cs(processLock_.get());
    if (receiveStatisticsCallback_ != nullptr) {
      uint32_t bitRate = 0;
      uint32_t frameRate = 0;
      frameReceiver_.ReceiveStatistics(&bitRate, &frameRate);
      receiveStatisticsCallback_->OnReceiveStatisticsUpdate(bitRate, frameRate);
    }
    if (decoderTimingCallback_ != nullptr) {
      int32_t decodeMs = 0, maxDecodeMs = 0, currentDelayMs = 0, targetDelayMs = 0,
              jitterBufferMs = 0, minPlayoutDelayMs = 0, renderDelayMs = 0;
      timing_.GetTimings(&decodeMs, &maxDecodeMs, &currentDelayMs, &targetDelayMs, &jitterBufferMs,
                         &minPlayoutDelayMs, &renderDelayMs);
      decoderTimingCallback_->OnDecoderTiming(decodeMs, maxDecodeMs, currentDelayMs, targetDelayMs,
                                              jitterBufferMs, minPlayoutDelayMs, renderDelayMs);
    }
    if (renderBufferSizeCallback_ != nullptr) {
      renderBufferSizeCallback_->RenderBufferSizeMs(frameReceiver_.RenderBufferSizeMs());
    }
  }

  // No key request is ever scheduled: the timer only keeps its period.
  if (keyRequestTimer_.TimeUntilProcess() == 0) keyRequestTimer_.Processed();

  if (retransmissionTimer_.TimeUntilProcess() == 0) {
    retransmissionTimer_.Processed();
    CriticalSectionScoped cs(processLock_.get());
    if (packetRequestCallback_ != nullptr) {
      uint16_t length = maxNackListSize_;
      std::vector<uint16_t> nackList(length);
      result = NackList(nackList.data(), &length);
      if (result == kVcmOk && length > 0) {
        packetRequestCallback_->ResendPackets(nackList.data(), length);
      }
    }
  }
  return result;
}

int32_t VideoReceiver::NackList(uint16_t* nackList, uint16_t* size) {
  int32_t nackStatus = VCMReceiver::kNackOk;
  uint16_t length = 0;
  if (frameReceiver_.NackMode() != kNoNack) {
    nackStatus = frameReceiver_.NackList(nackList, *size, &length);
  }
  if (length == 0 && dualFrameReceiver_.State() != kPassive) {
    nackStatus = dualFrameReceiver_.NackList(nackList, *size, &length);
  }
  *size = length;
  switch (nackStatus) {
    case VCMReceiver::kNackNeedMoreMemory:
      Trace::Add(kTraceError, kTraceVideoCoding, id_, "Out of memory");
      return kVcmMemory;
    case VCMReceiver::kNackKeyFrameRequest: {
      CriticalSectionScoped cs(processLock_.get());
      Trace::Add(kTraceWarning, kTraceVideoCoding, id_,
                 "Failed to get NACK list, requesting key frame");
      return RequestKeyFrame();
    }
    default:
      return kVcmOk;
  }
}

}  // namespace vcm
}  // namespace TavroRTC
