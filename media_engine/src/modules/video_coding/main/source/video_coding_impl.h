// The video coding module's two halves behind VideoCodingModule: the video receiver (one per
// remote user's stream) and the video sender with the module's encode queue and thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "modules/video_coding/codecs/avcodec/src/parser_h264.h"
#include "modules/video_coding/main/interface/event_factory.h"
#include "modules/video_coding/main/interface/video_coding.h"
#include "modules/video_coding/main/source/codec_database.h"
#include "modules/video_coding/main/source/generic_decoder.h"
#include "modules/video_coding/main/source/generic_encoder.h"
#include "modules/video_coding/main/source/key_frame_request_bound.h"
#include "modules/video_coding/main/source/media_optimization.h"
#include "modules/video_coding/main/source/receiver.h"
#include "modules/video_coding/main/source/timing.h"
#include "common_video/interface/i420_video_frame.h"
#include "modules/video_processing/main/interface/video_processing_defines.h"
#include "system_wrappers/interface/clock.h"
#include "system_wrappers/interface/drop_counter.h"
#include "system_wrappers/interface/event_wrapper.h"
#include "system_wrappers/interface/thread_wrapper.h"

namespace TavroRTC {

class CriticalSectionWrapper;

// {clock, period, last processing}: due when period ms have passed since the last mark.
class VCMProcessTimer {
 public:
  VCMProcessTimer(int64_t periodMs, Clock* clock)
      : clock_(clock), periodMs_(periodMs), latestMs_(clock->NowMs()) {}
  int64_t Period() const { return periodMs_; }
  // max(0, period - (now - last)).
  int64_t TimeUntilProcess() const;
  void Processed();

 private:
  Clock* clock_;
  int64_t periodMs_;
  int64_t latestMs_;
};

namespace vcm {

// The receiving half. See video_coding.h for the roads and the threads.
//
// Locks: receiveLock_ guards the decoder, the codec database, the H.264 parser, the NACK
// settings and the error bookkeeping; processLock_ guards the user callbacks and
// keyRequestMode_. Order: receiveLock_ -> processLock_ (never the other way). The frame
// receivers and lossRequests_ have their own locks, taken inside either or with none held.
// Destroyed by the module once the video engine has stopped the threads that call in.
class VideoReceiver {
 public:
  VideoReceiver(const Config* config, int32_t id, Clock* clock, EventFactory* eventFactory);
  ~VideoReceiver();
  VideoReceiver(const VideoReceiver&) = delete;
  VideoReceiver& operator=(const VideoReceiver&) = delete;

  int32_t InitializeReceiver();
  int32_t RegisterReceiveCodec(const VideoCodec* receiveCodec, int32_t numberOfCores,
                               bool requireKeyFrame);
  int32_t RegisterExternalDecoder(VideoDecoder* externalDecoder, uint8_t payloadType,
                                  bool internalRenderTiming);
  int32_t RegisterReceiveCallback(VCMReceiveCallback* receiveCallback);
  int32_t RegisterReceiveStatisticsCallback(VCMReceiveStatisticsCallback* receiveStats);
  int32_t RegisterDecoderTimingCallback(VCMDecoderTimingCallback* decoderTiming);
  int32_t RegisterFrameTypeCallback(VCMFrameTypeCallback* frameTypeCallback);
  int32_t RegisterPacketRequestCallback(VCMPacketRequestCallback* callback);
  int32_t RegisterRenderBufferSizeCallback(VCMRenderBufferSizeCallback* callback);

  int32_t Decode(uint16_t maxWaitMs);
  int32_t DecodeWithFeedback(uint16_t maxWaitMs);
  int32_t DecodeReadyFrames(bool feedbackRoad);
  void ReleaseDecodeWait();
  int32_t DecodeDualFrame(uint16_t maxWaitMs);
  int32_t FlushFramesToFileSink();
  int32_t ResetDecoder();
  int32_t ReceiveCodec(VideoCodec* currentReceiveCodec) const;
  VideoCodecType ReceiveCodecType() const;
  int32_t IncomingPacket(const uint8_t* incomingPayload, uint32_t payloadLength,
                         const TavroRtcRTPHeader& rtpInfo, int32_t streamId);
  int32_t SetMinimumPlayoutDelay(uint32_t minPlayoutDelayMs);
  int32_t SetMaximumPlayoutDelay(uint32_t maxPlayoutDelayMs);
  int32_t SetRenderDelay(uint32_t timeMs);
  int32_t Delay() const;
  int32_t ReceivedFrameCount(VCMFrameCount* frameCount) const;
  uint32_t DiscardedPackets() const;

  int32_t SetVideoProtection(VCMVideoProtection videoProtection, bool enable);
  int32_t SetReceiverRobustnessMode(VCMReceiverRobustness robustnessMode, int32_t errorMode);
  void SetDecodeErrorMode(int32_t errorMode);
  void SetNackSettings(size_t maxListSize, int maxPacketAge, int maxIncompleteTimeMs);
  int SetMinReceiverDelay(int desiredDelayMs);
  int32_t SetReceiverRtt(uint32_t rttMs);

  void RegisterCodecObserver(VCMCodecObserver* observer);
  void RegisterVideoFileCallback(VCMVideoFileCallback* sink);
  void SetBcManager(BcManager* manager);
  int32_t SetDecoderOption(const int32_t* values, int32_t count);
  int32_t UpdateDelayHints(int32_t networkDelayMs, int32_t jitterMs);

  int32_t TimeUntilNextProcess();
  int32_t Process();

  // 0 without a feedback manager, else the manager's answer.
  int32_t RequestKeyFrame();
  int32_t RequestSliceLossIndication(uint64_t pictureId) const;
  // Key-frame requests made for lost references on the jitter-buffer roads.
  uint32_t KeyFrameRequestsForLoss() const { return lossRequests_.Requests(); }

 private:
  // The decoding procedure of every road; receiveLock_ held.
  // One frame of Decode / DecodeWithFeedback; *taken says whether a frame left the buffer.
  int32_t DecodeNext(uint16_t maxWaitMs, bool allowIncomplete, bool* taken);
  int32_t DecodeNextWithFeedback(uint16_t maxWaitMs, bool* taken);
  int32_t DecodeFrame(VCMEncodedFrame& frame);
  // Steps of DecodeFrame.
  bool CheckH264References(VCMEncodedFrame& frame, int32_t frameId);
  // False for a codec the recording takes no frames of.
  bool WriteToFileSink(const VCMEncodedFrame& frame, bool h264, int32_t frameId);
  // The frame's due time for the recording sink (CLOCK_MONOTONIC ms), -1 when unknown.
  int64_t FileDueTimeMs(const VCMEncodedFrame& frame) const;
  void KeyFrameDecisionMissingReferences(uint32_t timestamp);
  int32_t KeyFrameDecisionDecodeError(uint32_t timestamp, int32_t result);
  // The live jitter-buffer road's request for a frame that cannot be used.
  void RequestKeyFrameForLoss(uint32_t timestamp, const char* why);
  // After a packet went into the jitter buffer: a key frame seen, or frames waiting behind a
  // lost one for too long.
  void CheckForLostFrame(const VCMPacket& packet);
  int32_t InsertPacket(VCMReceiver* receiver, const VCMPacket& packet);
  int32_t NackList(uint16_t* nackList, uint16_t* size);

  const Config* const config_;
  const int32_t id_;
  Clock* const clock_;
  // clock_ less CLOCK_MONOTONIC, taken once: the recording sink's times are monotonic.
  const int64_t monotonicOffsetMs_;
  std::unique_ptr<CriticalSectionWrapper> processLock_;
  std::unique_ptr<CriticalSectionWrapper> receiveLock_;
  bool receiverInitialized_;
  VCMTiming timing_;
  VCMTiming dualTiming_;
  VCMReceiver frameReceiver_;
  VCMReceiver dualFrameReceiver_;
  VCMDecodedFrameCallback decodedFrameCallback_;
  VCMDecodedFrameCallback dualDecodedFrameCallback_;
  VCMFrameTypeCallback* frameTypeCallback_;                  // processLock_
  VCMReceiveStatisticsCallback* receiveStatisticsCallback_;  // processLock_
  VCMDecoderTimingCallback* decoderTimingCallback_;          // processLock_
  VCMPacketRequestCallback* packetRequestCallback_;          // processLock_
  VCMRenderBufferSizeCallback* renderBufferSizeCallback_;    // processLock_
  VCMGenericDecoder* decoder_;                               // owned by codecDatabase_
  VCMGenericDecoder* dualDecoder_;  // owned here, released through codecDatabase_
  int32_t keyRequestMode_;          // processLock_
  uint16_t maxNackListSize_;        // processLock_
  VCMCodecDataBase codecDatabase_;
  VCMProcessTimer receiveStatsTimer_;
  VCMProcessTimer retransmissionTimer_;
  VCMProcessTimer keyRequestTimer_;
  VCMCodecObserver* codecObserver_;
  VCMVideoFileCallback* videoFileSink_;
  int64_t firstDecodeErrorMs_;
  // Set under receiveLock_; read also on the packet road and from the NACK processing,
  // which must not take receiveLock_.
  std::atomic<BcManager*> bcManager_;
  ParserH264 h264Parser_;
  // The frame road's last H.264 frame number (the FEC decoder's, -1 before the first): a
  // number skipped tells the parser of frames given up. receiveLock_.
  int64_t lastFrameRoadNumber_;
  // Whether the parser held the stream after the last H.264 frame, and the frames refused
  // since the hold began: one trace at each end of a hold. receiveLock_.
  bool h264Held_;
  uint32_t heldFrames_;
  bool resetDecoderPending_;
  int32_t lastStreamId_;
  KeyFrameRequestBound lossRequests_;
  BurstLineGate decodeErrorLines_;  // the decode-error warning, once per burst
};

// The sending half: raw frames from the module's encode thread are encoded by the codec
// database's current encoder (after the frame-type requests and the frame dropper have
// their say) and every encoded image goes through encodedFrameCallback_ to the recording
// sink and the transport.
//
// Locks: sendLock_ guards everything below it, every operation takes it (AddVideoFrame on
// "VideoEncodeThread" holds it across the encode). processLock_ guards processTimer_ only.
// Order: sendLock_ -> the callback's lock. Destroyed by the module after its encode thread
// has stopped.
class VideoSender {
 public:
  VideoSender(const Config* config, int32_t id, Clock* clock);
  ~VideoSender();
  VideoSender(const VideoSender&) = delete;
  VideoSender& operator=(const VideoSender&) = delete;

  int32_t InitializeSender();
  int32_t RegisterSendCodec(const VideoCodec* sendCodec, uint32_t numberOfCores,
                            uint32_t maxPayloadSize);
  int32_t SendCodec(VideoCodec* currentSendCodec) const;
  VideoCodecType SendCodecType() const;
  int32_t RegisterExternalEncoder(VideoEncoder* externalEncoder, uint8_t payloadType,
                                  bool internalSource);
  int32_t SetEncoderRates(uint32_t bitrateBps, uint32_t frameRate);
  int32_t SetEncoderTargetBitrate(uint32_t bitrateBps);
  int32_t SetChannelParameters(uint32_t lossRate, int rttMs);
  int32_t Bitrate(uint32_t* bitrate) const;
  int32_t FrameRate(uint32_t* frameRate) const;
  int32_t RegisterTransportCallback(VCMPacketizationCallback* transport);
  int32_t RegisterSendStatisticsCallback(VCMSendStatisticsCallback* callback);
  int32_t RegisterProtectionCallback(VCMProtectionCallback* callback);
  int32_t SetVideoProtection(VCMVideoProtection videoProtection, bool enable);
  int32_t AddVideoFrame(const I420VideoFrame& frame, const VideoContentMetrics* contentMetrics,
                        const CodecSpecificInfo* codecSpecificInfo);
  int32_t IntraFrameRequest(int streamIndex);
  int32_t EnableFrameDropper(bool enable);
  int32_t StartDebugRecording(const char* fileNameUtf8);
  int32_t StopDebugRecording();
  int32_t RegisterQMCallback(VCMQMSettingsCallback* callback);
  int32_t SetSenderNackMode(int32_t mode);
  int32_t SetSenderReferenceSelection(bool enable);
  int32_t SetSenderKeyFramePeriod(uint32_t periodMs);
  void EnableAutoMuting();
  void DisableAutoMuting();
  bool VideoSuspended() const;
  void RegisterCodecObserver(VCMCodecObserver* observer);
  void RegisterVideoFileCallback(VCMVideoFileCallback* sink);

  // Encoder controls: -7 without encoder, else the encoder's answer.
  int32_t SetMaxFrameRate(uint32_t fps);
  int32_t SetMaxBitrate(uint32_t bps);
  int32_t SetSendFecLevel(int32_t level);
  int32_t SetFecMode(int32_t mode, int32_t intervalMs);
  int32_t SetSourceType(int32_t type);
  int32_t SetCodecSEI(const uint8_t* bytes, int32_t length);
  int32_t SetSpsPps(const uint8_t* bytes, int32_t length);
  int32_t StartVideoFile(const char* path);
  int32_t StopVideoFile();
  int32_t ActiveEncoderType() const;
  int32_t RegisterEncoderFeedback(EncoderResizeListener* listener);
  int32_t SetEncoderFeedbackInfo(const FeedbackInfo& info);
  int32_t ClearEncoderReferenceMode();
  int32_t PassEncoderRequest(VCMEncoderRequest* request);
  void SetSenderBcManager(BcManager* manager);

  int32_t TimeUntilNextProcess();
  int32_t Process();

  // For tests: the current encoder's frame dropper state.
  media_optimization::MediaOptimization* MediaOpt() { return &mediaOpt_; }

 private:
  const int32_t id_;
  Clock* const clock_;
  std::unique_ptr<CriticalSectionWrapper> processLock_;
  std::unique_ptr<CriticalSectionWrapper> sendLock_;
  VCMGenericEncoder* encoder_;  // owned by codecDatabase_
  VCMEncodedFrameCallback encodedFrameCallback_;
  std::vector<FrameType> nextFrameTypes_;
  media_optimization::MediaOptimization mediaOpt_;
  VCMSendStatisticsCallback* sendStatisticsCallback_;
  FILE* debugFile_;
  VCMCodecDataBase codecDatabase_;
  bool frameDropperEnabled_;
  VCMProcessTimer processTimer_;
  int32_t nonZeroEncodeResults_;
  uint32_t targetBitrateBps_;
  // Values of the controls that the encoders take without effect, named after their module
  // slots: 14 the FEC level, 15 the FEC mode and interval, 16 the maximum bitrate.
  int32_t storedValue14_;
  int32_t storedValue15a_;
  int32_t storedValue15b_;
  int32_t storedValue16_;
  VCMCodecObserver* codecObserver_;
  VCMVideoFileCallback* videoFileSink_;
  BcManager* bcManager_;
  EncoderResizeListener* resizeListener_;
};

}  // namespace vcm

class VideoCodingModuleImpl : public VideoCodingModule {
 public:
  // ownEventFactory: the factory made by Create (config, id), owned; null when the caller
  // supplied eventFactory.
  VideoCodingModuleImpl(const Config& config, int32_t id, Clock* clock, EventFactory* eventFactory,
                        EventFactory* ownEventFactory);
  ~VideoCodingModuleImpl() override;

  int32_t ChangeId(const int32_t id) override;
  int32_t TimeUntilNextProcess() override;
  int32_t Process() override;

  int32_t InitializeSender() override;
  int32_t RegisterSendCodec(const VideoCodec* sendCodec, uint32_t numberOfCores,
                            uint32_t maxPayloadSize) override;
  int32_t SendCodec(VideoCodec* currentSendCodec) const override;
  VideoCodecType SendCodecType() const override;
  int32_t RegisterExternalEncoder(VideoEncoder* externalEncoder, uint8_t payloadType,
                                  bool internalSource) override;
  int32_t SetEncoderRates(uint32_t bitrateBps, uint32_t frameRate) override;
  int32_t SetEncoderTargetBitrate(uint32_t bitrateBps) override;
  int32_t SetChannelParameters(uint32_t lossRate, int rttMs) override;
  int32_t Bitrate(uint32_t* bitrate) const override;
  int32_t FrameRate(uint32_t* frameRate) const override;
  int32_t RegisterTransportCallback(VCMPacketizationCallback* transport) override;
  int32_t RegisterSendStatisticsCallback(VCMSendStatisticsCallback* callback) override;
  int32_t RegisterQMCallback(VCMQMSettingsCallback* callback) override;
  int32_t RegisterProtectionCallback(VCMProtectionCallback* callback) override;
  int32_t AddVideoFrame(const I420VideoFrame& frame, const VideoContentMetrics* contentMetrics,
                        const CodecSpecificInfo* codecSpecificInfo) override;
  void EnableAutoMuting() override;
  void DisableAutoMuting() override;
  int32_t SetMaxFrameRate(uint32_t fps) override;
  int32_t SetSendFecLevel(int32_t level) override;
  int32_t SetFecMode(int32_t mode, int32_t intervalMs) override;
  int32_t SetMaxBitrate(uint32_t bps) override;
  int32_t SetSourceType(int32_t type) override;
  int32_t SetCodecSEI(const uint8_t* bytes, int32_t length) override;
  int32_t SetSpsPps(const uint8_t* bytes, int32_t length) override;
  int32_t StartVideoFile(const char* path) override;
  int32_t StopVideoFile() override;
  int32_t ActiveEncoderType() const override;
  int32_t RegisterEncoderFeedback(EncoderResizeListener* listener) override;
  int32_t SetEncoderFeedbackInfo(const FeedbackInfo& info) override;
  int32_t ClearEncoderReferenceMode() override;
  int32_t PassEncoderRequest(VCMEncoderRequest* request) override;
  void SetSenderBcManager(BcManager* manager) override;
  int32_t SetVideoProtection(VCMVideoProtection videoProtection, bool enable) override;
  int32_t IntraFrameRequest(int streamIndex) override;
  int32_t EnableFrameDropper(bool enable) override;
  int32_t SenderReserved1() override;
  int32_t SetSenderNackMode(int32_t mode) override;
  int32_t SetSenderReferenceSelection(bool enable) override;
  int32_t SenderReserved2() override;
  int32_t SetSenderKeyFramePeriod(uint32_t periodMs) override;
  bool VideoSuspended() const override;

  int32_t SetReceiverRtt(uint32_t rttMs) override;
  int32_t InitializeReceiver() override;
  int32_t RegisterReceiveCodec(const VideoCodec* receiveCodec, int32_t numberOfCores,
                               bool requireKeyFrame) override;
  int32_t RegisterExternalDecoder(VideoDecoder* externalDecoder, uint8_t payloadType,
                                  bool internalRenderTiming) override;
  int32_t RegisterReceiveCallback(VCMReceiveCallback* receiveCallback) override;
  int32_t RegisterReceiveStatisticsCallback(VCMReceiveStatisticsCallback* receiveStats) override;
  int32_t RegisterDecoderTimingCallback(VCMDecoderTimingCallback* decoderTiming) override;
  int32_t RegisterFrameTypeCallback(VCMFrameTypeCallback* frameTypeCallback) override;
  int32_t RegisterPacketRequestCallback(VCMPacketRequestCallback* callback) override;
  int32_t Decode(uint16_t maxWaitMs) override;
  int32_t RegisterRenderBufferSizeCallback(VCMRenderBufferSizeCallback* callback) override;
  int32_t DecodeDualFrame(uint16_t maxWaitMs) override;
  int32_t ResetDecoder() override;
  int32_t ReceiveCodec(VideoCodec* currentReceiveCodec) const override;
  VideoCodecType ReceiveCodecType() const override;
  int32_t IncomingPacket(const uint8_t* incomingPayload, uint32_t payloadLength,
                         const TavroRtcRTPHeader& rtpInfo, int32_t streamId) override;
  int32_t SetMinimumPlayoutDelay(uint32_t minPlayoutDelayMs) override;
  int32_t SetMaximumPlayoutDelay(uint32_t maxPlayoutDelayMs) override;
  int32_t SetRenderDelay(uint32_t timeMs) override;
  int32_t Delay() const override;
  int32_t ReceivedFrameCount(VCMFrameCount* frameCount) const override;
  uint32_t DiscardedPackets() const override;
  int32_t SetReceiverRobustnessMode(VCMReceiverRobustness robustnessMode,
                                    int32_t errorMode) override;
  void SetDecodeErrorMode(int32_t errorMode) override;
  void SetNackSettings(size_t maxListSize, int maxPacketAge,
                       int maxIncompleteTimeMs) override;
  int SetMinReceiverDelay(int desiredDelayMs) override;
  int32_t StartDebugRecording(const char* fileNameUtf8) override;
  int32_t StopDebugRecording() override;
  void RegisterCodecObserver(VCMCodecObserver* observer) override;
  void RegisterVideoFileCallback(VCMVideoFileCallback* sink) override;
  void SetBcManager(BcManager* manager) override;
  int32_t DecodeWithFeedback(uint16_t maxWaitMs) override;
  int32_t DecodeReadyFrames(bool feedbackRoad) override;
  void ReleaseDecodeWait() override;
  int32_t FlushFramesToFileSink() override;
  uint32_t KeyFrameRequestsForLoss() const override;
  int32_t SetDecoderOption(const int32_t* values, int32_t count) override;
  int32_t UpdateDelayHints(int32_t networkDelayMs, int32_t jitterMs) override;

  // For tests: frames waiting in the encode queue, and the sending half.
  size_t QueuedFrames() const;
  std::vector<uint32_t> QueuedTimestamps() const;
  vcm::VideoSender* sender() { return sender_.get(); }
  // Stops "VideoEncodeThread" (emptying the queue); it starts again with RegisterSendCodec.
  void StopEncodeThread();

 private:
  // One raw frame waiting for the encode thread, with copies of its optional records.
  struct QueuedFrame {
    I420VideoFrame frame;
    std::unique_ptr<VideoContentMetrics> contentMetrics;
    std::unique_ptr<CodecSpecificInfo> codecSpecificInfo;
  };

  static bool EncodeThreadFunction(void* module);
  bool EncodeOnce();
  int32_t StartEncodeThread();
  void StopEncodeThreadLocked();  // threadControl_ held

  const int32_t id_;
  std::unique_ptr<vcm::VideoSender> sender_;
  std::unique_ptr<vcm::VideoReceiver> receiver_;
  std::unique_ptr<EventFactory> ownEventFactory_;
  // queueLock_ guards encodeThread_ and encodeQueue_; the encode thread takes it only to pop,
  // never while encoding, and it is never held while the thread is joined. Declared last of
  // the three, it goes before the queue's storage.
  ThreadWrapper* encodeThread_;  // owned; null while stopped
  std::deque<std::unique_ptr<QueuedFrame>> encodeQueue_;
  std::unique_ptr<CriticalSectionWrapper> queueLock_;
  // Serialises starting and stopping the encode thread (never taken by the thread itself).
  std::mutex threadControl_;
  // Set for each queued frame and to stop the thread: with nothing queued the encode thread
  // sleeps on it (a module that never sends never wakes it).
  std::unique_ptr<EventWrapper> encodeWake_;
};

}  // namespace TavroRTC
