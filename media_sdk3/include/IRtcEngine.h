// Public interfaces of the RTC engine: the engine (IRtcEngine, IRtcEngine2,
// IRtcEngineEx), its parameter interface, the host's event handler
// (IRtcEngineEventHandler, IRtcEngineEventHandlerEx), the records they carry
// and the C exports of the engine library.
//
// Virtual operations are declared in slot order; the engine library and its
// hosts are built against this one header, so the order is part of the
// binary interface. Results are ints: 0 success, negative failure (-2 invalid
// argument, -7 engine not initialised).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "IString.h"  // util::IString, shared with the media engine

namespace tavro {

namespace commons {
namespace cjson {
class JsonWrapper;
}  // namespace cjson
namespace network {
struct network_info_t;
}  // namespace network
}  // namespace commons

namespace config {
class IConfigEngine;
}  // namespace config

namespace util {

// Owner of one object that ends with release(); storing a new object releases
// the one held before.
template <typename T>
class AutoPtr {
 public:
  AutoPtr() : ptr_(nullptr) {}
  explicit AutoPtr(T* p) : ptr_(p) {}
  ~AutoPtr() { reset(nullptr); }
  AutoPtr(const AutoPtr&) = delete;
  AutoPtr& operator=(const AutoPtr&) = delete;

  void reset(T* p) {
    if (p == ptr_) return;
    T* old = ptr_;
    ptr_ = p;
    if (old != nullptr) old->release();
  }
  T* get() const { return ptr_; }
  T* operator->() const { return ptr_; }
  explicit operator bool() const { return ptr_ != nullptr; }

 private:
  T* ptr_;
};

}  // namespace util

namespace rtc {

typedef unsigned int uid_t;

class RtcContext;
class IPacketObserver;
struct VideoNetOptions;
namespace protocol {
struct CmdSeiLayout;
}  // namespace protocol

enum INTERFACE_ID_TYPE : int {
  INTERFACE_ID_RTC_ENGINE_PARAMETER = 3,  // a new IRtcEngineParameter, released by the caller
  INTERFACE_ID_MEDIA_ENGINE = 4,          // the engine's media-engine facade, owned by the engine
  INTERFACE_ID_RTC_ENGINE = 44221,        // the engine itself
};

enum CHANNEL_PROFILE_TYPE : int {
  CHANNEL_PROFILE_COMMUNICATION = 0,
  CHANNEL_PROFILE_LIVE_BROADCASTING = 1,
};

enum CLIENT_ROLE_TYPE : int {
  CLIENT_ROLE_BROADCASTER = 1,
  CLIENT_ROLE_AUDIENCE = 2,
};

enum USER_OFFLINE_REASON_TYPE : int {
  USER_OFFLINE_QUIT = 0,
  USER_OFFLINE_DROPPED = 1,
  USER_OFFLINE_BECOME_AUDIENCE = 2,
};

enum MEDIA_DEVICE_TYPE : int {
  PLAYOUT_DEVICE = 0,
  RECORDING_DEVICE = 1,
  APPLICATION_AUDIO = 4,
};

enum QUALITY_REPORT_FORMAT_TYPE : int {
  QUALITY_REPORT_JSON = 0,
  QUALITY_REPORT_HTML = 1,
};

// Values are the engine's profile tables; the header fixes only the type.
enum VIDEO_PROFILE_TYPE : int {};
enum AUDIO_PROFILE_TYPE : int {};    // 0 .. 5
enum AUDIO_SCENARIO_TYPE : int {};   // 0 .. 4

// Ids of the event records that carry the callbacks to the host.
enum RTC_EVENT : int32_t {
  RTC_EVENT_LOG = 100,
  RTC_EVENT_ERROR = 101,
  RTC_EVENT_WARNING = 102,
  RTC_EVENT_MEDIA_ENGINE_LOAD_SUCCESS = 1002,
  RTC_EVENT_CAMERA_READY = 1005,
  RTC_EVENT_MEDIA_ENGINE_START_CALL_SUCCESS = 1006,
  RTC_EVENT_VIDEO_STOPPED = 1007,
  RTC_EVENT_TRANSPORT_QUALITY = 1101,
  RTC_EVENT_AUDIO_QUALITY = 1102,
  RTC_EVENT_MEDIA_ENGINE_EVENT = 1104,
  RTC_EVENT_AUDIO_DEVICE_STATE_CHANGED = 1105,
  RTC_EVENT_API_CALL_EXECUTED = 1106,
  RTC_EVENT_VIDEO_DEVICE_STATE_CHANGED = 1107,
  RTC_EVENT_REQUEST_CHANNEL_KEY = 1108,
  RTC_EVENT_CLIENT_ROLE_CHANGED = 1109,
  RTC_EVENT_JOIN_CHANNEL = 13001,
  RTC_EVENT_LEAVE_CHANNEL = 13006,
  RTC_EVENT_NETWORK_QUALITY = 13007,
  RTC_EVENT_USER_OFFLINE = 13008,
  RTC_EVENT_RTC_STATS = 13010,
  RTC_EVENT_USER_JOINED = 13013,
  RTC_EVENT_USER_MUTE_AUDIO = 13014,
  RTC_EVENT_USER_MUTE_VIDEO = 13015,
  RTC_EVENT_USER_ENABLE_VIDEO = 13016,
  RTC_EVENT_LASTMILE_QUALITY = 13017,
  RTC_EVENT_AUDIO_EFFECT_FINISHED = 13018,
  RTC_EVENT_USER_ENABLE_LOCAL_VIDEO = 13019,
  RTC_EVENT_RECAP = 14000,
  RTC_EVENT_AUDIO_VOLUME_INDICATION = 14001,
  RTC_EVENT_FIRST_REMOTE_VIDEO_FRAME = 14002,
  RTC_EVENT_LOCAL_VIDEO_STATS = 14003,
  RTC_EVENT_REMOTE_VIDEO_STATS = 14004,
  RTC_EVENT_FIRST_LOCAL_VIDEO_FRAME = 14005,
  RTC_EVENT_FIRST_REMOTE_VIDEO_DECODED = 14007,
  RTC_EVENT_CONNECTION_LOST = 14008,
  RTC_EVENT_STREAM_MESSAGE = 14009,
  RTC_EVENT_CONNECTION_INTERRUPTED = 14010,
  RTC_EVENT_REFRESH_RECORDING_SERVICE_STATUS = 14011,
  RTC_EVENT_STREAM_MESSAGE_ERROR = 14012,
  RTC_EVENT_VIDEO_SIZE_CHANGED = 14013,
  RTC_EVENT_FIRST_LOCAL_AUDIO_FRAME = 14014,
  RTC_EVENT_FIRST_REMOTE_AUDIO_FRAME = 14015,
  RTC_EVENT_ACTIVE_SPEAKER = 14016,
  RTC_EVENT_AUDIO_DEVICE_VOLUME_CHANGED = 14017,
  RTC_EVENT_CONNECTION_BANNED = 14019,
};

struct AudioVolumeInfo {
  uid_t uid;
  unsigned int volume;
};

// Call statistics; users counts the local user too (0 outside a call).
struct RtcStats {
  unsigned int duration;  // seconds
  unsigned int txBytes;
  unsigned int rxBytes;
  unsigned short txKBitRate;
  unsigned short rxKBitRate;
  unsigned short rate1;  // two further send/receive pairs, kbit/s
  unsigned short rate2;
  unsigned short rate3;
  unsigned short rate4;
  unsigned int users;
  double usage1;  // percentages
  double usage2;
};

// The figures of the engine's video statistics report, in its order.
struct LocalVideoStats {
  unsigned int figure1;
  unsigned int figure2;
};

struct RemoteVideoStats {
  uid_t uid;
  unsigned int figure1;
  unsigned int figure2;
  unsigned int figure3;
  unsigned int figure4;
  unsigned int figure5;
  unsigned int figure6;
};

struct VideoCanvas {
  void* view;
  int renderMode;
  uid_t uid;
  void* priv;
};

struct VideoCompositingLayout {
  struct Region {
    uid_t uid;
    double x;
    double y;
    double width;
    double height;
    int zOrder;
    double alpha;
    int renderMode;
  };
  int canvasWidth;
  int canvasHeight;
  const char* backgroundColor;  // may be null
  const Region* regions;
  int regionCount;
  const char* appData;  // may be null
  int appDataLength;
};

struct WebAgentVideoStats {
  uid_t uid;
  int value1;
  int value2;
  int value3;
  int value4;
};

// The host's callbacks, delivered on "RtcEngineNotificationThread" (onLogPrint
// and onQuerySeiInfo come straight from the caller's thread). Every callback
// has an empty default.
class IRtcEngineEventHandler {
 public:
  virtual ~IRtcEngineEventHandler() {}
  virtual void onJoinChannelSuccess(const char* channel, uid_t uid, int elapsed) {
    (void)channel, (void)uid, (void)elapsed;
  }
  virtual void onRejoinChannelSuccess(const char* channel, uid_t uid, int elapsed) {
    (void)channel, (void)uid, (void)elapsed;
  }
  virtual void onWarning(int warn, const char* msg) { (void)warn, (void)msg; }
  virtual void onError(int err, const char* msg) { (void)err, (void)msg; }
  virtual void onAudioQuality(uid_t uid, int quality, unsigned short delay,
                              unsigned short gradeInput) {
    (void)uid, (void)quality, (void)delay, (void)gradeInput;
  }
  virtual void onAudioVolumeIndication(const AudioVolumeInfo* speakers, unsigned int speakerNumber,
                                       int totalVolume) {
    (void)speakers, (void)speakerNumber, (void)totalVolume;
  }
  virtual void onLeaveChannel(const RtcStats& stats) { (void)stats; }
  virtual void onRtcStats(const RtcStats& stats) { (void)stats; }
  virtual void onAudioDeviceStateChanged(const char* deviceId, int deviceType, int deviceState) {
    (void)deviceId, (void)deviceType, (void)deviceState;
  }
  virtual void onMediaEngineEvent10(int code) { (void)code; }
  virtual void onMediaEngineEvent12(int code) { (void)code; }
  virtual void onMediaEngineEvent13(int code) { (void)code; }
  virtual void onAudioEffectFinished(int soundId) { (void)soundId; }
  virtual void onVideoDeviceStateChanged(const char* deviceId, int deviceType, int deviceState) {
    (void)deviceId, (void)deviceType, (void)deviceState;
  }
  virtual void onNetworkQuality(uid_t uid, int txQuality, int rxQuality) {
    (void)uid, (void)txQuality, (void)rxQuality;
  }
  virtual void onLastmileQuality(int quality) { (void)quality; }
  virtual void onFirstLocalVideoFrame(int width, int height, int elapsed) {
    (void)width, (void)height, (void)elapsed;
  }
  virtual void onFirstRemoteVideoDecoded(uid_t uid, int width, int height, int elapsed) {
    (void)uid, (void)width, (void)height, (void)elapsed;
  }
  virtual void onVideoSizeChanged(uid_t uid, int width, int height, int fourth) {
    (void)uid, (void)width, (void)height, (void)fourth;
  }
  virtual void onFirstRemoteVideoFrame(uid_t uid, int width, int height, int elapsed) {
    (void)uid, (void)width, (void)height, (void)elapsed;
  }
  virtual void onUserJoined(uid_t uid, int elapsed) { (void)uid, (void)elapsed; }
  virtual void onUserOffline(uid_t uid, USER_OFFLINE_REASON_TYPE reason) {
    (void)uid, (void)reason;
  }
  virtual void onUserMuteAudio(uid_t uid, bool muted) { (void)uid, (void)muted; }
  virtual void onUserMuteVideo(uid_t uid, bool muted) { (void)uid, (void)muted; }
  virtual void onUserEnableVideo(uid_t uid, bool enabled) { (void)uid, (void)enabled; }
  virtual void onUserEnableLocalVideo(uid_t uid, bool enabled) { (void)uid, (void)enabled; }
  virtual void onApiCallExecuted(const char* api, int error) { (void)api, (void)error; }
  virtual void onLocalVideoStats(const LocalVideoStats& stats) { (void)stats; }
  virtual void onRemoteVideoStats(const RemoteVideoStats& stats) { (void)stats; }
  virtual void onCameraReady() {}
  virtual void onVideoStopped() {}
  virtual void onConnectionLost() {}
  virtual void onConnectionInterrupted() {}
  virtual void onConnectionBanned() {}
  virtual void onRefreshRecordingServiceStatus(int status) { (void)status; }
  virtual void onStreamMessage(uid_t uid, int streamId, const char* data, size_t length) {
    (void)uid, (void)streamId, (void)data, (void)length;
  }
  virtual void onStreamMessageError(uid_t uid, int streamId, int code, int missed, int cached) {
    (void)uid, (void)streamId, (void)code, (void)missed, (void)cached;
  }
  virtual void onMediaEngineLoadSuccess() {}
  virtual void onMediaEngineStartCallSuccess() {}
  virtual void onRequestChannelKey() {}
  virtual void onFirstLocalAudioFrame(int elapsed) { (void)elapsed; }
  virtual void onFirstRemoteAudioFrame(uid_t uid, int elapsed) { (void)uid, (void)elapsed; }
  virtual void onActiveSpeaker(uid_t uid) { (void)uid; }
  virtual void onClientRoleChanged(CLIENT_ROLE_TYPE oldRole, CLIENT_ROLE_TYPE newRole) {
    (void)oldRole, (void)newRole;
  }
  virtual void onAudioDeviceVolumeChanged(MEDIA_DEVICE_TYPE deviceType, int volume, bool muted) {
    (void)deviceType, (void)volume, (void)muted;
  }
};

class IRtcEngineEventHandlerEx : public IRtcEngineEventHandler {
 public:
  virtual void onAudioTransportQuality(uid_t uid, unsigned int bitrate, unsigned short delay,
                                       unsigned short lost) {
    (void)uid, (void)bitrate, (void)delay, (void)lost;
  }
  virtual void onVideoTransportQuality(uid_t uid, unsigned int bitrate, unsigned short delay,
                                       unsigned short lost) {
    (void)uid, (void)bitrate, (void)delay, (void)lost;
  }
  virtual void onRecap(const char* recapData, int length) { (void)recapData, (void)length; }
  // Every record first; true suppresses the typed callback.
  virtual bool onEvent(RTC_EVENT id, std::string* record) {
    (void)id, (void)record;
    return false;
  }
  // Media-engine log lines, on the media engine's log thread.
  virtual void onLogPrint(int level, const char* message, int length) {
    (void)level, (void)message, (void)length;
  }
  virtual void onMediaEngineEvent(int code) { (void)code; }
  // Asked on the video encoder's thread: true hands the layout bytes over.
  virtual bool onQuerySeiInfo(const unsigned char** data, int* length) {
    (void)data, (void)length;
    return false;
  }
};

struct RtcEngineContext {
  IRtcEngineEventHandler* eventHandler;
  const char* appId;
};

struct RtcEngineContextEx {
  IRtcEngineEventHandler* eventHandler = nullptr;  // not owned, must not be null
  bool isExHandler = false;                        // eventHandler is an IRtcEngineEventHandlerEx
  uint8_t engineType = 0;                          // 0: the libevent engine
  const char* appId = nullptr;                     // exactly 32 characters
  void* context = nullptr;
  std::string deviceId;
  std::string configDir;
  std::string dataDir;  // the engine's log file and caches
  std::string pluginDir;
};

// Typed one-key parameter writes and reads over the engine's JSON parameters;
// obtained with queryInterface(INTERFACE_ID_RTC_ENGINE_PARAMETER), ended with
// release().
class IRtcEngineParameter {
 public:
  virtual void release() = 0;
  virtual int setBool(const char* key, bool value) = 0;
  virtual int setInt(const char* key, int value) = 0;
  virtual int setUInt(const char* key, unsigned int value) = 0;
  virtual int setNumber(const char* key, double value) = 0;
  virtual int setString(const char* key, const char* value) = 0;
  virtual int setObject(const char* key, const char* value) = 0;
  virtual int getBool(const char* key, bool& value) = 0;
  virtual int getInt(const char* key, int& value) = 0;
  virtual int getUInt(const char* key, unsigned int& value) = 0;
  virtual int getNumber(const char* key, double& value) = 0;
  virtual int getString(const char* key, util::AutoPtr<util::IString>& value) = 0;
  virtual int getObject(const char* key, util::AutoPtr<util::IString>& value) = 0;
  virtual int getArray(const char* key, util::AutoPtr<util::IString>& value) = 0;
  virtual int setParameters(const char* parameters) = 0;
  virtual int setProfile(const char* profile, bool merge) = 0;
  virtual int convertPath(const char* filePath, util::AutoPtr<util::IString>& value) = 0;

 protected:
  ~IRtcEngineParameter() = default;
};

class IRtcEngine {
 public:
  virtual void release(bool sync = false) = 0;
  virtual int initialize(const RtcEngineContext& context) = 0;
  virtual int queryInterface(INTERFACE_ID_TYPE iid, void** inter) = 0;
  virtual const char* getVersion(int* build) = 0;
  virtual const char* getErrorDescription(int code) = 0;
  virtual int joinChannel(const char* channelKey, const char* channelName, const char* info,
                          uid_t uid) = 0;
  virtual int leaveChannel() = 0;
  virtual int renewChannelKey(const char* channelKey) = 0;
  virtual int setChannelProfile(CHANNEL_PROFILE_TYPE profile) = 0;
  virtual int setClientRole(CLIENT_ROLE_TYPE role, const char* permissionKey) = 0;
  virtual int startEchoTest() = 0;
  virtual int stopEchoTest() = 0;
  virtual int enableLastmileTest() = 0;
  virtual int disableLastmileTest() = 0;
  virtual int enableVideo() = 0;
  virtual int disableVideo() = 0;
  virtual int startPreview() = 0;
  virtual int stopPreview() = 0;
  virtual int setVideoProfile(VIDEO_PROFILE_TYPE profile, bool swapWidthAndHeight) = 0;
  virtual int setupRemoteVideo(const VideoCanvas& canvas) = 0;
  virtual int setupLocalVideo(const VideoCanvas& canvas) = 0;
  virtual int enableAudio() = 0;
  virtual int disableAudio() = 0;
  virtual int setAudioProfile(AUDIO_PROFILE_TYPE profile, AUDIO_SCENARIO_TYPE scenario) = 0;
  virtual int getCallId(util::AutoPtr<util::IString>& callId) = 0;
  virtual int rate(const char* callId, int rating, const char* description) = 0;
  virtual int complain(const char* callId, const char* description) = 0;
  virtual int registerPacketObserver(IPacketObserver* observer) = 0;
  virtual int setEncryptionMode(const char* encryptionMode) = 0;
  // The secret is never written to a log.
  virtual int setEncryptionSecret(const char* secret) = 0;
  virtual int createDataStream(int* streamId, bool reliable, bool ordered) = 0;
  virtual int sendStreamMessage(int streamId, const char* data, size_t length) = 0;
  virtual int setVideoCompositingLayout(const VideoCompositingLayout& layout) = 0;
  virtual int clearVideoCompositingLayout() = 0;

 protected:
  ~IRtcEngine() = default;
};

class IRtcEngine2 : public IRtcEngine {
 public:
  virtual int setVideoProfileEx(int width, int height, int frameRate, int bitrate) = 0;

 protected:
  ~IRtcEngine2() = default;
};

class IRtcEngineEx : public IRtcEngine2 {
 public:
  virtual ~IRtcEngineEx() {}
  virtual int initializeEx(const RtcEngineContextEx& context) = 0;
  virtual int setVideoCanvas(const VideoCanvas& canvas) = 0;
  virtual int setParameters(const char* parameters) = 0;
  virtual int getParameters(const char* parameters, commons::cjson::JsonWrapper& result) = 0;
  virtual int setProfile(const char* profile, bool merge) = 0;
  virtual int getProfile(commons::cjson::JsonWrapper& result) = 0;
  virtual int notifyNetworkChange(commons::network::network_info_t&& networkInfo) = 0;
  virtual int sendReportMessage(const char* data, size_t length, int type) = 0;
  virtual int getOptionsByVideoProfile(int profile, VideoNetOptions& options) = 0;
  virtual RtcContext* getRtcContext() = 0;
  virtual int setLogCallback(bool enabled) = 0;
  virtual int makeQualityReportUrl(const char* channelName, uid_t listenerUid, uid_t speakerUid,
                                   QUALITY_REPORT_FORMAT_TYPE format,
                                   util::AutoPtr<util::IString>& url) = 0;
  virtual const char* getSourceVersion() const = 0;
  virtual int reportWebAgentVideoStats(const WebAgentVideoStats& stats) = 0;
  // level: 1 info, 2 warning, 4 error, 8, 2048, 0x8000; the text is not a format.
  virtual int printLog(int level, const char* message) = 0;
  virtual int runOnWorkerThread(std::function<void()>&& f) = 0;
  virtual int reportWexilCounters(const int* ids, const int* values, int count, uid_t uid) = 0;
  virtual int setVideoCompositingLayout2(protocol::CmdSeiLayout& layout) = 0;
  virtual int setApiCallMode(int mode) = 0;
  virtual int panic(void* reserved) = 0;

  // "2.0.0"; writes the build number through a non-null pointer.
  static const char* getSdkVersion(int* build);
};

}  // namespace rtc
}  // namespace tavro

// C exports of the engine library.
extern "C" {
// A new, uninitialised engine; it also implements IRtcEngineEx. End it with release().
tavro::rtc::IRtcEngine* createTavroRtcEngine();
const char* getTavroRtcEngineVersion(int* build);
// The description of an error or warning code; "" for an unknown code.
const char* getTavroRtcEngineErrorDescription(int code);
// A free-standing parameter registry owned by the caller.
tavro::config::IConfigEngine* createTavroConfigEngine();
// Plugin symbols (the encryption plugin's cipher functions among them) are
// then looked up through loader instead of the dynamic loader. Always 0.
int setTavroRtcEngineExternalSymbolLoader(void* (*loader)(const char* name));
}
