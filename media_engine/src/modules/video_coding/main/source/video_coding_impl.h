// The video coding module's two halves behind VideoCodingModule: the video receiver (one per
// remote user's stream) and the sending half, which is a skeleton answering "no codec" until
// the sending side is built.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "modules/video_coding/codecs/avcodec/src/parser_h264.h"
#include "modules/video_coding/main/interface/event_factory.h"
#include "modules/video_coding/main/interface/video_coding.h"
#include "modules/video_coding/main/source/codec_database.h"
#include "modules/video_coding/main/source/generic_decoder.h"
#include "modules/video_coding/main/source/receiver.h"
#include "modules/video_coding/main/source/timing.h"
#include "system_wrappers/interface/clock.h"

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
// receivers have their own locks, taken inside either.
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
  void SetNackSettings(size_t maxNackListSize, int maxPacketAgeToNack, int maxIncompleteTimeMs);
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

 private:
  // The decoding procedure of every road; receiveLock_ held.
  int32_t DecodeFrame(VCMEncodedFrame& frame);
  // Steps of DecodeFrame.
  bool CheckH264References(VCMEncodedFrame& frame, int32_t frameId);
  // False for a codec the recording takes no frames of.
  bool WriteToFileSink(const VCMEncodedFrame& frame, bool h264, int32_t frameId);
  void KeyFrameDecisionMissingReferences();
  int32_t KeyFrameDecisionDecodeError(uint32_t timestamp, int32_t result);
  int32_t InsertPacket(VCMReceiver* receiver, const VCMPacket& packet);
  int32_t NackList(uint16_t* nackList, uint16_t* size);

  const Config* const config_;
  const int32_t id_;
  Clock* const clock_;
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
};

// The sending half until it is built: no codec can be registered, every codec operation
// answers that none is, and it is never due for processing.
class VideoSender {
 public:
  VideoSender(const Config* config, int32_t id, Clock* clock);

  int32_t InitializeSender();
  int32_t RegisterSendCodec(const VideoCodec* sendCodec, uint32_t numberOfCores,
                            uint32_t maxPayloadSize);
  int32_t SendCodec(VideoCodec* currentSendCodec) const;
  VideoCodecType SendCodecType() const;
  int32_t SetVideoProtection(VCMVideoProtection videoProtection, bool enable);
  int32_t IntraFrameRequest(int streamIndex);
  int32_t EnableFrameDropper(bool enable);
  int32_t StartDebugRecording(const char* fileNameUtf8);
  int32_t StopDebugRecording();
  bool VideoSuspended() const;
  void RegisterCodecObserver(VCMCodecObserver* observer);
  void RegisterVideoFileCallback(VCMVideoFileCallback* sink);

  int32_t TimeUntilNextProcess();
  int32_t Process();

 private:
  const int32_t id_;
  VCMCodecObserver* codecObserver_;
  VCMVideoFileCallback* videoFileSink_;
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
  int32_t SetVideoProtection(VCMVideoProtection videoProtection, bool enable) override;
  int32_t IntraFrameRequest(int streamIndex) override;
  int32_t EnableFrameDropper(bool enable) override;
  int32_t SetSenderNackMode(int32_t mode) override;
  int32_t SetSenderReferenceSelection(bool enable) override;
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
  void SetNackSettings(size_t maxNackListSize, int maxPacketAgeToNack,
                       int maxIncompleteTimeMs) override;
  int SetMinReceiverDelay(int desiredDelayMs) override;
  int32_t StartDebugRecording(const char* fileNameUtf8) override;
  int32_t StopDebugRecording() override;
  void RegisterCodecObserver(VCMCodecObserver* observer) override;
  void RegisterVideoFileCallback(VCMVideoFileCallback* sink) override;
  void SetBcManager(BcManager* manager) override;
  int32_t DecodeWithFeedback(uint16_t maxWaitMs) override;
  void ReleaseDecodeWait() override;
  int32_t FlushFramesToFileSink() override;
  int32_t SetDecoderOption(const int32_t* values, int32_t count) override;
  int32_t UpdateDelayHints(int32_t networkDelayMs, int32_t jitterMs) override;

 private:
  std::unique_ptr<vcm::VideoSender> sender_;
  std::unique_ptr<vcm::VideoReceiver> receiver_;
  std::unique_ptr<EventFactory> ownEventFactory_;
};

}  // namespace TavroRTC
