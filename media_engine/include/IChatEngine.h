// The chat-engine object that createChatEngine returns, the process-wide engine event record,
// and the five callback interfaces through which the media engine calls the RTC layer.
//
// The RTC layer drives the object in this order, each step only when the earlier one
// succeeded: initialize(observer); getAudioEngine() and the wrapper's transport and
// jitter-statistics registrations; initVideo() and getVideoEngine() when video is enabled;
// startCall() ... stopCall(); terminate(); delete. The object has no lock: its operations must
// not overlap. The RTC bridge calls the interfaces by slot, so the order of the virtual
// operations below is part of the contract.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tavro {
namespace util {
class IString;
}  // namespace util
namespace media {

class AudioEngineWrapper;
class VideoEngine;

// 35 signed 32-bit words, copied as one block by IChatEngine::getEngineEvents. The media
// threads store each word whole without a lock, so a copy may mix words of different moments.
// Words are numbered from 0 here (the RTC layer's reports count them from 1).
struct ChatEngineEventData {
  enum Word : int {
    kProcessingDelay = 11,
    kEchoValue = 12,
    kEchoMetric1 = 13,
    kEchoMetric2 = 14,
    kEchoMetricsState = 15,
    kEchoMetric4 = 16,
    kNearInLoudness = 17,
    kNearOutLoudness = 18,
    kEncodeInLoudness = 19,
    kFarInLoudness = 20,
    kExceptionLevel = 21,
    kCaptureBlocks = 22,
    kPlayoutBlocks = 23,
    kEmptyFrames = 24,
    kRoute = 25,
    kMagicId = 26,
    kEchoMetric5 = 27,
    kPlayoutShortfall = 28,
    kEncodedFrames = 29,
    kSentPackets = 30,
    kReceivedPackets = 31,
    kNeedMoreDataMs = 33,
    kStateFlags = 34,
    kWordCount = 35,
  };
  // Bits of stateFlags: 0-3 the device module's active audio layer.
  enum StateFlag : int32_t {
    kStateAudioLayerMask = 0xF,
    kStateRecording = 0x10,
    kStatePlaying = 0x20,
    kStateClearedOnRecording1 = 0x100,
    kStateAudioDisabled = 0x400,
    kStateClearedOnRecording2 = 0x800,
  };

  int32_t reserved0;
  int32_t reserved1;
  int32_t reserved2;
  int32_t reserved3;
  int32_t reserved4;
  int32_t reserved5;
  int32_t reserved6;
  int32_t reserved7;
  int32_t reserved8;
  int32_t reserved9;
  int32_t reserved10;
  int32_t processingDelay;   // near-end processing stream delay + 200
  int32_t echoValue;         // -1 while the echo canceller is off
  int32_t echoMetric1;
  int32_t echoMetric2;
  int32_t echoMetricsState;  // 0 while the echo metrics are on, else -1
  int32_t echoMetric4;
  int32_t nearInLoudness;
  int32_t nearOutLoudness;
  int32_t encodeInLoudness;  // -1 when not measured
  int32_t farInLoudness;
  int32_t exceptionLevel;
  int32_t captureBlocks;     // halved
  int32_t playoutBlocks;     // halved
  int32_t emptyFrames;
  int32_t route;
  int32_t magicId;
  int32_t echoMetric5;
  int32_t playoutShortfall;
  int32_t encodedFrames;
  int32_t sentPackets;       // the count before the latest packet
  int32_t receivedPackets;   // the count before the latest packet
  int32_t reserved11;
  int32_t needMoreDataMs;
  int32_t stateFlags;
};
static_assert(sizeof(ChatEngineEventData) == ChatEngineEventData::kWordCount * sizeof(int32_t),
              "ChatEngineEventData is a block of 35 words");
static_assert(offsetof(ChatEngineEventData, stateFlags) ==
                  ChatEngineEventData::kStateFlags * sizeof(int32_t),
              "word numbering");
static_assert(offsetof(ChatEngineEventData, processingDelay) ==
                  ChatEngineEventData::kProcessingDelay * sizeof(int32_t),
              "word numbering");

// Encoded audio leaving the engine.
class IAudioTransport {
 public:
  // payloadFlags: the payload type, bit 7 marking the secondary stream; packetKind 0, 1 or 2;
  // sequence: the wrapper's packet sequence.
  virtual int sendAudioPacket(const uint8_t* data, uint16_t length, int payloadFlags,
                              int packetKind, uint32_t timestamp, uint16_t sequence) = 0;
  virtual ~IAudioTransport() {}
};

enum VideoStreamType : int {
  VIDEO_STREAM_HIGH = 0,
  VIDEO_STREAM_LOW = 1,
  VIDEO_STREAM_MEDIUM = 2,
};

class IVideoListener {
 public:
  // One video packet between the engine and the RTC layer.
  struct PacketInfo {
    const uint8_t* payload;
    uint16_t length;
    uint32_t frameNumber;
    uint8_t desc1;
    uint8_t desc2;
    uint8_t desc3;  // send side only
    int codec;
    int frameType;
    int streamType;
    int desc4;
    int desc5;
  };
  // The local sender's figures of one statistics period: 36 values by position, copied as one
  // block. Counts are of the period; sizes, time stamps and the flags keep their last value.
  struct LocalVideoStat {
    enum Field : int {
      kWidth = 0,  // the last frame handed to the encoder (initially 640 x 360)
      kHeight = 1,
      kMainTimestamp = 2,  // RTP time stamp of the last main-stream packet sent
      kMainBytes = 3,
      kSendFrames = 4,  // the send coding module's statistics value 8 (encoded frames)
      kSendQp = 5,      // its value 2
      kMainPackets = 6,
      kWidthCopy = 7,
      kHeightCopy = 8,
      kLowTimestamp = 9,
      kLowBytes = 10,
      kLowFrames = 11,  // one per change of the low-stream packets' time stamp
      kSendQpCopy = 12,
      kLowPackets = 13,
      kFecRtt = 14,  // the FEC manager's send statistics values 0, 1, 2
      kFecLoss = 15,
      kTargetKbps = 16,
      kSendValue4 = 17,  // the send coding module's values 4, 5, 6
      kSendValue5 = 18,
      kSendValue6 = 19,
      kCapturedWidth = 20,  // the capturer's last picture (0 x 0 without one)
      kCapturedHeight = 21,
      kEncoderFrames = 22,  // frames delivered to the send road (dropped or encoded)
      kSendValue7 = 23,     // the send coding module's values 7 to 10
      kSendValue8 = 24,
      kSendValue9 = 25,
      kSendValue10 = 26,
      kPeriodMs = 27,
      kFecValue4 = 28,  // the FEC manager's values 4, 3
      kFecValue3 = 29,
      kSendValue13 = 30,
      kFecValue5 = 31,  // the FEC manager's values 5, 6
      kFecValue6 = 32,
      kCaptureState = 33,   // the capture id, -1 when none runs
      kCaptureStatus = 34,  // the capturer's status
      kFlags = 35,          // bits 0-12 local render id, 21-24 codec, 25 a view, 26 the last
                            // captured picture a texture, 27 initialised, 28 always
      kFieldCount = 36,
    };
    int32_t value[kFieldCount];
  };
  // One remote user's figures of one statistics period (25 values, in this order).
  struct RemoteVideoStat {
    uint32_t uid = 0;
    int32_t maxRenderDelay = 0;
    int32_t renderedFrames = 0;
    int32_t receivedBytes = 0;
    int32_t receivedPackets = 0;
    int32_t width = 0;
    int32_t height = 0;
    int32_t maxLossPercent = 0;
    int32_t decodeFailures = 0;
    int32_t missingReferences = 0;
    int32_t streamType = 0;  // 0 high, 1 low
    int32_t decodedFrames = 0;
    int32_t renderIncomingFrames = 0;
    int32_t decoderValueSum = 0;
    int32_t periodMs = 0;
    int32_t decodeValueAverage = 0;
    int32_t maxFrameInterval = 0;
    uint32_t lastFrameTimeMs = 0;
    uint32_t minFrameNumber = 0xFFFFFFFF;
    uint32_t maxFrameNumber = 0;
    int32_t freezeCount = 0;
    int32_t freezeTimeMs = 0;
    int32_t lastDecoderFlag = 0;
    int32_t decodeEventSum = 0;
    int32_t renderType = 0;
  };

  virtual int sendVideoPacket(const PacketInfo& info) = 0;
  virtual int sendVideoRtcpPacket(unsigned int uid, const void* data, unsigned short length,
                                  bool reliable) = 0;
  virtual void onRemoteFirstFrameDrawed(int elapsed, unsigned int uid, int width, int height) = 0;
  virtual void onLocalFirstFrameDrawed(int width, int height) = 0;
  virtual void onRemoteFirstFrameDecoded(unsigned int uid, int width, int height) = 0;
  virtual void onRemoteVideoInterrupted(unsigned int uid, unsigned int elapsed) = 0;
  virtual void onVideoStat(const LocalVideoStat& local, RemoteVideoStat* remote, int count) = 0;
  virtual void switchVideoStream(unsigned int uid, VideoStreamType type) = 0;
  virtual void onBandWidthLevelChanged(int level) = 0;
  // Implemented by the RTC layer; no operation of the media engine calls it.
  virtual void onVideoViewSizeChanged(int uid, int width, int height) = 0;
  // Asks for SEI bytes to attach to an encoded frame.
  virtual int onEncodeVideoSEI(char** data, int* length) = 0;
  virtual void onVideoSizeChanged(unsigned int uid, int width, int height, int rotation) = 0;

 protected:
  ~IVideoListener() = default;
};

class IJitterStatistics {
 public:
  // One stream's jitter record; j3 must be non-zero for it to be used.
  struct JitterStatistics {
    uint16_t j1;
    uint16_t j2;
    // The window's maximum delay in ms.
    int32_t j3;
    int32_t j4;
    // The coding module's two read-and-reset figures (second, first); -1 when unavailable.
    int32_t j5;
    int32_t j6;
    uint16_t j7;
    uint16_t j8;
    uint16_t j9;
    uint16_t j10;
    uint16_t j11;
    uint16_t j12;
    uint16_t j13;
    uint16_t j14;
    uint16_t j15;
    // The window's mean delay in ms.
    int32_t j16;
    // Packet loss, in per cent; expand (Q14, as j7); preemptive and accelerate, in per cent.
    uint16_t j17;
    uint16_t j18;
    uint16_t j19;
    uint16_t j20;
    // Mean, median, minimum and maximum waiting time of the packets in the jitter buffer, ms.
    int32_t j21;
    int32_t j22;
    int32_t j23;
    int32_t j24;
    // Reserved: always 0.
    int64_t j25;
    int64_t j26;
  };
  struct SpeakerInfo {
    unsigned int uid;
    unsigned int level;
  };

  virtual ~IJitterStatistics() {}
  virtual int GetJitterStatistics(int uid, JitterStatistics* statistics) = 0;
  virtual int GetRecapStatistics(unsigned char* result, int length) = 0;
  virtual int GetJitterStatisticsByPkt(int uid, long* timing, unsigned short* flag) = 0;
  // totalVolume: the mixed volume.
  virtual int GetSpeakersReport(SpeakerInfo* speakers, int count, int totalVolume) = 0;
  virtual int GetActiveSpeakerUid(unsigned int uid) = 0;
};

class IChatEngineObserver {
 public:
  struct _InternalEngineStatus {
    int kind;
    int value;
  };
  struct _tagCameraInfo {
    std::string friendlyName;
    std::string deviceId;
    bool inUse;
  };

  virtual void OnChatEngineEvent(int event) = 0;
  virtual void OnChatEngineError(int error) = 0;
  virtual void OnChatEngineWarning(int warning) = 0;
  // (category << 24) | (code & 0xFFFFFF), chat_engine_result.h.
  virtual void OnChatEngineStatus(int status) = 0;
  virtual void OnAudioDeviceStateChange(const char* deviceId, int deviceType, int state) = 0;
  virtual void OnAudioCurrentDeviceChange(const char* deviceId, const char* deviceName,
                                          int deviceType) = 0;
  // Camera state (device kind 3).
  virtual void OnVideoDeviceStateChange(const char* deviceId, int deviceType, int state) = 0;
  virtual void OnAudioEffectFinished(int soundId) = 0;
  virtual void OnInternalEngineStatus(_InternalEngineStatus status) { (void)status; }
  virtual void onVideoDeviceDataReport(const std::vector<_tagCameraInfo>& cameras) = 0;

 protected:
  ~IChatEngineObserver() = default;
};

// Implemented by the RTC layer; the media engine does not call it.
class IAudioVolumeChangeNotify {
 public:
  // 0 when the change was passed on.
  virtual int onRecordingDeviceVolumeChanged(int volume, bool muted) = 0;
  virtual int onPlayoutDeviceVolumeChanged(int volume, bool muted) = 0;
  virtual int onApplicationVolumeChanged(int volume, bool muted) = 0;

 protected:
  ~IAudioVolumeChangeNotify() = default;
};

class IChatEngine {
 public:
  // Runs terminate, then frees the object.
  virtual ~IChatEngine() {}
  // Creates the audio engine wrapper when absent (-1 when that fails); the wrapper's init.
  virtual int initialize(IChatEngineObserver* observer) = 0;
  // One-time video start; -1 on a second call, -2 when the video engine cannot be created (not
  // retryable); else the video engine's init result.
  virtual int initVideo() = 0;
  // Stops and deletes the video engine and the wrapper; 0.
  virtual int terminate() = 0;
  virtual int startCall() = 0;
  virtual int stopCall() = 0;
  virtual bool isCalling() = 0;
  // -1, no effect.
  virtual int reservedOperation() = 0;
  virtual int getParameters(const char* request, char* result, size_t* length) = 0;
  virtual AudioEngineWrapper* getAudioEngine() = 0;
  virtual VideoEngine* getVideoEngine() = 0;
  // Copies the process-wide record; 0.
  virtual int getEngineEvents(ChatEngineEventData& out) = 0;
  // The legacy setters answer -22 for every key.
  virtual int setBoolParameter(const char* key, bool value) = 0;
  virtual int setIntParameter(const char* key, int value) = 0;
  virtual int setNumberParameter(const char* key, double value) = 0;
  virtual int setStringParameter(const char* key, const char* value) = 0;
  virtual int setObjectParameter(const char* key, const char* value) = 0;
  // On 0, *result holds a new text (the one it held before is released); otherwise it is left.
  virtual int getParameter(const char* key, const char* args, util::IString** result) = 0;
  virtual void notifyWebPeerJoined(bool joined) = 0;
  virtual void notifyPeerCount(int count) = 0;
};

}  // namespace media
}  // namespace tavro
