// The video coding module: the object through which the video engine decodes and encodes
// video. One module per remote user whose video is received, made with Create (config, uid),
// and one for the local sending side. On the recorder's receive road it is a receiver only:
//   InitializeReceiver, RegisterReceiveCodec (VP8 and H.264), the callbacks, then received
//   video through IncomingPacket (whole frames from the video FEC, decoded at once on the
//   caller's thread) or, with the frame-transport switch off, packets into the jitter buffer
//   and Decode / DecodeWithFeedback from the user's "VideoDecodingThread".
// Every frame ends in one decoding procedure that checks H.264 references, hands the encoded
// frame to the recording sink and decodes it unless "che.video.recording" is set.
//
// Sending: AddVideoFrame queues copies of raw frames (at most 5, the oldest dropped) for the
// module's "VideoEncodeThread", which hands them one at a time to the video sender; the
// sender encodes under its send lock and gives every image to the recording sink (stream 0)
// and the transport, both called on the encode thread with the sender's locks held (they must
// not call back into the module). RegisterSendCodec restarts the thread; destruction stops it
// first.
//
// Threads: the video engine's threads call the receive operations (the frame road on the FEC
// decoder's "videoDecodeThread", the jitter-buffer roads on "VideoDecodingThread", the rest
// from the engine's own threads); TimeUntilNextProcess and Process run on the process thread.
// The receiver guards its state with two locks, taken in the order receive lock -> process
// lock; the decoding procedure runs under the receive lock on every road, and callbacks it
// calls must not call back into the module.
//
// Results: 0 success, negative failure (-4 bad argument or protection state, -7 receiver not
// initialised, -8 no receive codec or decoder, -1 an H.264 frame whose references are
// missing), 3 no frame ready, 1 a slice-loss request without a callback.
#pragma once

#include <cstdint>

#include "modules/video_coding/codecs/interface/video_codec.h"
#include "modules/video_coding/main/interface/video_coding_defines.h"
#include "system_wrappers/interface/module.h"

namespace TavroRTC {

class BcManager;
class Clock;
class Config;
class EventFactory;
class VCMVideoFileCallback;
class VideoDecoder;
class VideoEncoder;
class EncoderResizeListener;
struct FeedbackInfo;
class I420VideoFrame;
class VCMPacketizationCallback;
class VCMSendStatisticsCallback;
class VCMProtectionCallback;
class VCMQMSettingsCallback;
struct CodecSpecificInfo;
struct VideoContentMetrics;
struct VCMEncoderRequest;
struct TavroRtcRTPHeader;
struct VCMFrameCount;

// One row of the standard resolution table.
struct VideoResolution {
  int32_t id;
  char name[32];
  int32_t width;
  int32_t height;
  int32_t pixels;
};

// Protection methods of SetVideoProtection.
enum VCMVideoProtection {
  kProtectionNack = 0,
  kProtectionNackSender = 1,
  kProtectionNackReceiver = 2,
  kProtectionDualDecoder = 3,
  kProtectionFEC = 4,
  kProtectionNackFEC = 5,
  kProtectionKeyOnLoss = 6,
  kProtectionKeyOnKeyLoss = 7,
  kProtectionPeriodicKeyFrames = 8,
};

// Receiver robustness modes of SetReceiverRobustnessMode.
enum VCMReceiverRobustness {
  kRobustnessNone = 0,
  kRobustnessHardNack = 1,
  kRobustnessSoftNack = 2,  // refused
  kRobustnessDualDecoder = 3,
  kRobustnessReferenceSelection = 4,  // refused
};

// Result codes of the module.
const int32_t kVcmOk = 0;
const int32_t kVcmNoFrameType = 1;   // slice-loss request without a frame type callback
const int32_t kVcmNoFrameReady = 3;  // nothing to decode within the wait
const int32_t kVcmGeneralError = -1;
const int32_t kVcmMemory = -3;
const int32_t kVcmParameterError = -4;
const int32_t kVcmDualDecodeError = -6;
const int32_t kVcmSendCodecError = -6;  // the send codec could not be set
const int32_t kVcmUninitialized = -7;
const int32_t kVcmNoCodecRegistered = -8;
const int32_t kVcmJitterBufferError = -9;
const int32_t kVcmNotSupported = -20;

// The wait of Decode and DecodeWithFeedback that has no deadline: the call sleeps until a frame
// is ready (or ReleaseDecodeWait), so that a decode thread does not wake while nothing arrives.
const uint16_t kVcmWaitForFrame = 0xFFFF;

class VideoCodingModule : public Module {
 public:
  // clock and eventFactory are borrowed and must not be null (fatal checks); config must
  // outlive the module.
  static VideoCodingModule* Create(const Config& config, int32_t id, Clock* clock,
                                   EventFactory* eventFactory);
  // With the system clock and an event factory of the module's own.
  static VideoCodingModule* Create(const Config& config, int32_t id);
  // Null is allowed.
  static void Destroy(VideoCodingModule* module);

  // The built-in codec list: index 0 VP8, index 1 H.264.
  static uint8_t NumberOfCodecs();
  // Fill codec with the defaults of a list index or a codec type: 0, -1 for an index or type
  // not in the list, -4 for a null record. The H.264 key-frame interval is read from config's
  // parameter collection ("che.video.keyFrameInterval"); 0 without one.
  static int32_t DefaultCodecSettings(uint8_t listIndex, VideoCodec* codec,
                                      const Config* config = nullptr);
  static int32_t DefaultCodecSettings(VideoCodecType codecType, VideoCodec* codec,
                                      const Config* config = nullptr);
  // The standard resolution table: 11 rows, then the terminating row.
  static int32_t NumberOfResolutions();
  static int32_t Resolution(int32_t index, int32_t* width, int32_t* height);
  static const VideoResolution* ResolutionTable();

  ~VideoCodingModule() override {}

  // Sending: raw frames given to AddVideoFrame wait in a queue of at most 5 (the oldest is
  // dropped) and are encoded on "VideoEncodeThread", which RegisterSendCodec (re)starts;
  // every encoded image goes to the video file sink (stream 0) and the transport. Sending and
  // receiving operations are interleaved in the interface's fixed slot order.
  virtual int32_t InitializeSender() = 0;
  // (Re)starts the encode thread (emptying the queue), then sets the codec: -4 null, -6
  // when no encoder could be made for it.
  virtual int32_t RegisterSendCodec(const VideoCodec* sendCodec, uint32_t numberOfCores,
                                    uint32_t maxPayloadSize) = 0;
  virtual int32_t SendCodec(VideoCodec* currentSendCodec) const = 0;
  virtual VideoCodecType SendCodecType() const = 0;
  // An encoder of the caller's (not owned) for payloadType, used from the next
  // RegisterSendCodec of that payload type; null deregisters it.
  virtual int32_t RegisterExternalEncoder(VideoEncoder* externalEncoder, uint8_t payloadType,
                                          bool internalSource = false) = 0;
  // -7 without an encoder, for the rates and the encoder controls.
  virtual int32_t SetMaxFrameRate(uint32_t fps) = 0;
  virtual int32_t SetEncoderRates(uint32_t bitrateBps, uint32_t frameRate) = 0;
  virtual int32_t SetSourceType(int32_t type) = 0;
  virtual int32_t SetEncoderTargetBitrate(uint32_t bitrateBps) = 0;
  // Values the encoders take without effect, kept by the sender in this slot order: the FEC
  // level (one value), the FEC mode with its interval (two values), the maximum bitrate.
  virtual int32_t SetSendFecLevel(int32_t level) = 0;
  virtual int32_t SetFecMode(int32_t mode, int32_t intervalMs) = 0;
  virtual int32_t SetMaxBitrate(uint32_t bps) = 0;
  virtual int32_t SetCodecSEI(const uint8_t* bytes, int32_t length) = 0;
  virtual int32_t Bitrate(uint32_t* bitrate) const = 0;
  virtual int32_t FrameRate(uint32_t* frameRate) const = 0;
  virtual int32_t SetChannelParameters(uint32_t lossRate, int rttMs) = 0;
  virtual int32_t SetReceiverRtt(uint32_t rttMs) = 0;
  // Not owned; must outlive the module or be replaced first.
  virtual int32_t RegisterTransportCallback(VCMPacketizationCallback* transport) = 0;
  virtual int32_t RegisterSendStatisticsCallback(VCMSendStatisticsCallback* callback) = 0;
  virtual int32_t RegisterQMCallback(VCMQMSettingsCallback* callback) = 0;
  virtual int32_t RegisterProtectionCallback(VCMProtectionCallback* callback) = 0;
  virtual int32_t SetVideoProtection(VCMVideoProtection videoProtection, bool enable) = 0;
  // Copies the frame (and the optional records) into the encode queue; always 0.
  virtual int32_t AddVideoFrame(const I420VideoFrame& frame,
                                const VideoContentMetrics* contentMetrics = nullptr,
                                const CodecSpecificInfo* codecSpecificInfo = nullptr) = 0;
  virtual int32_t IntraFrameRequest(int streamIndex) = 0;
  virtual int32_t EnableFrameDropper(bool enable) = 0;
  // Kept so that the later operations keep their slots: nothing to do, 0.
  virtual int32_t SenderReserved1() = 0;
  virtual int32_t InitializeReceiver() = 0;
  virtual int32_t RegisterReceiveCodec(const VideoCodec* receiveCodec, int32_t numberOfCores,
                                       bool requireKeyFrame = false) = 0;
  // A decoder of the caller's (not owned) for payloadType; null deregisters it.
  virtual int32_t RegisterExternalDecoder(VideoDecoder* externalDecoder, uint8_t payloadType,
                                          bool internalRenderTiming) = 0;
  virtual int32_t RegisterReceiveCallback(VCMReceiveCallback* receiveCallback) = 0;
  virtual int32_t RegisterReceiveStatisticsCallback(VCMReceiveStatisticsCallback* receiveStats) = 0;
  virtual int32_t RegisterDecoderTimingCallback(VCMDecoderTimingCallback* decoderTiming) = 0;
  virtual int32_t RegisterFrameTypeCallback(VCMFrameTypeCallback* frameTypeCallback) = 0;
  virtual int32_t RegisterPacketRequestCallback(VCMPacketRequestCallback* callback) = 0;
  // The jitter-buffer road: 3 when no frame came within maxWaitMs.
  virtual int32_t Decode(uint16_t maxWaitMs = 200) = 0;
  virtual int32_t RegisterRenderBufferSizeCallback(VCMRenderBufferSizeCallback* callback) = 0;
  virtual int32_t DecodeDualFrame(uint16_t maxWaitMs = 200) = 0;
  virtual int32_t ResetDecoder() = 0;
  virtual int32_t ReceiveCodec(VideoCodec* currentReceiveCodec) const = 0;
  virtual VideoCodecType ReceiveCodecType() const = 0;
  // One whole frame (frame road) or one RTP payload (jitter-buffer roads); the bytes are the
  // caller's and are only read during the call.
  virtual int32_t IncomingPacket(const uint8_t* incomingPayload, uint32_t payloadLength,
                                 const TavroRtcRTPHeader& rtpInfo, int32_t streamId = 0) = 0;
  virtual int32_t SetMinimumPlayoutDelay(uint32_t minPlayoutDelayMs) = 0;
  virtual int32_t SetMaximumPlayoutDelay(uint32_t maxPlayoutDelayMs) = 0;
  virtual int32_t SetRenderDelay(uint32_t timeMs) = 0;
  // The timing's target delay in ms.
  virtual int32_t Delay() const = 0;
  virtual int32_t ReceivedFrameCount(VCMFrameCount* frameCount) const = 0;
  virtual uint32_t DiscardedPackets() const = 0;
  virtual int32_t SetSenderNackMode(int32_t mode) = 0;
  virtual int32_t SetSenderReferenceSelection(bool enable) = 0;
  // As SenderReserved1.
  virtual int32_t SenderReserved2() = 0;
  virtual int32_t SetSenderKeyFramePeriod(uint32_t periodMs) = 0;
  virtual int32_t SetReceiverRobustnessMode(VCMReceiverRobustness robustnessMode,
                                            int32_t errorMode) = 0;
  virtual void SetDecodeErrorMode(int32_t errorMode) = 0;
  virtual void SetNackSettings(size_t maxListSize, int maxPacketAge,
                               int maxIncompleteTimeMs) = 0;
  virtual int SetMinReceiverDelay(int desiredDelayMs) = 0;
  virtual int32_t StartDebugRecording(const char* fileNameUtf8) = 0;
  virtual int32_t StopDebugRecording() = 0;
  virtual void EnableAutoMuting() = 0;
  virtual void DisableAutoMuting() = 0;
  virtual bool VideoSuspended() const = 0;
  // Both halves; not owned, may be null.
  virtual void RegisterCodecObserver(VCMCodecObserver* observer) = 0;
  virtual void RegisterVideoFileCallback(VCMVideoFileCallback* sink) = 0;
  // The encoder reads its raw input from the file (VP8; H.264 ignores it).
  virtual int32_t StartVideoFile(const char* path) = 0;
  virtual int32_t StopVideoFile() = 0;
  virtual int32_t ActiveEncoderType() const = 0;
  // The receiver's feedback manager (not owned, may be null).
  virtual void SetBcManager(BcManager* manager) = 0;
  // Not owned: the encoder's frame-resize requests.
  virtual int32_t RegisterEncoderFeedback(EncoderResizeListener* listener) = 0;
  // The feedback side's report, handed to the current encoder; -7 without one.
  virtual int32_t SetEncoderFeedbackInfo(const FeedbackInfo& info) = 0;
  virtual int32_t ClearEncoderReferenceMode() = 0;
  // Fills request with the encoder's statistics and the count of encoder calls that did not
  // answer 0 since the last request (then 0); -1 for null.
  virtual int32_t PassEncoderRequest(VCMEncoderRequest* request) = 0;
  // Not owned, may be null; the current and every later encoder get it.
  virtual void SetSenderBcManager(BcManager* manager) = 0;
  // The feedback road: 3 when no frame came within maxWaitMs. A frame not due yet is held: the
  // call sleeps until it is due (at most maxWaitMs) and returns 3; the next call decodes it.
  virtual int32_t DecodeWithFeedback(uint16_t maxWaitMs) = 0;
  virtual int32_t SetDecoderOption(const int32_t* values, int32_t count) = 0;
  virtual int32_t SetSpsPps(const uint8_t* bytes, int32_t length) = 0;
  virtual int32_t UpdateDelayHints(int32_t networkDelayMs, int32_t jitterMs) = 0;

  // Every frame that is complete now (and due: the standard road's render timing, the feedback
  // road's hold) through the decoding procedure of Decode (feedbackRoad false) or
  // DecodeWithFeedback (true), in the same order, without waiting and never an incomplete frame:
  // a decode thread that pauses between passes takes a pass's frames at once. Returns how many
  // frames it took; kVcmUninitialized or kVcmNoCodecRegistered when it took none for that reason.
  virtual int32_t DecodeReadyFrames(bool feedbackRoad) = 0;
  // Ends the decode wait in progress and makes every later Decode and DecodeWithFeedback return
  // without waiting: called as the module's decode thread is told to stop. The frames stay (for
  // FlushFramesToFileSink).
  virtual void ReleaseDecodeWait() = 0;
  // For a module whose decode thread has ended: the complete frames the jitter buffer still
  // holds for their render time go to the recording sink at once, in decode order, through
  // the decoding procedure's reference check (nothing is decoded). Returns how many were
  // written. Without it a user who leaves loses the frames sent just before.
  virtual int32_t FlushFramesToFileSink() = 0;
  // Key-frame requests sent for frames lost on the jitter-buffer roads (a frame missing in the
  // chain, or a frame whose reference is gone on the live road), each at most 500 ms after the
  // last, since the module's creation.
  virtual uint32_t KeyFrameRequestsForLoss() const = 0;
};

}  // namespace TavroRTC
