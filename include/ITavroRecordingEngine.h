// Public interface of the recording library (librec).
//
// A host creates an engine with IRecordingEngine::createTavroRecordingEngine,
// joins one channel, optionally sends mixing layouts, then leaves and
// releases the engine. Every callback of IRecordingEngineEventHandler runs on
// the engine's own thread, one at a time, never from inside a host call.
#ifndef TAVRO_ITAVRO_RECORDING_ENGINE_H_
#define TAVRO_ITAVRO_RECORDING_ENGINE_H_

#include <cstdint>
#include <string>

namespace tavro {
namespace recording {

typedef uint32_t uint_t;
typedef uint8_t uchar_t;
typedef uint32_t uid_t;

enum ERROR_CODE_TYPE : int32_t {
  ERR_OK = 0,
  ERR_FAILED = 1,
  ERR_INVALID_ARGUMENT = 2,
  ERR_INTERNAL_FAILED = 3,
};

enum STAT_CODE_TYPE : int32_t {
  STAT_OK = 0,
  STAT_ERR_FROM_ENGINE = 1,
  STAT_ERR_QEV_JOIN_CHANNEL = 2,
  STAT_ERR_CREATE_PROCESS = 3,
  STAT_ERR_MIXED_INVALID_VIDEO_PARAM = 4,
  // A recording file could not be written (a full disk, an I/O error); the
  // error code is the system's error number (28: no space left on device). The
  // file keeps what was written whole; told once per recording.
  STAT_ERR_WRITE_FILE = 5,
  STAT_POLL_ERR = 8,
  STAT_POLL_HANG_UP = 16,
  STAT_POLL_NVAL = 32,
};

// Bits: the recorder reports the OR of the causes that ended it.
enum LEAVE_PATH_CODE : int32_t {
  LEAVE_CODE_INIT = 0,
  LEAVE_CODE_SIG = 2,
  LEAVE_CODE_NO_USERS = 4,
  LEAVE_CODE_TIMER_CATCH = 8,
  LEAVE_CODE_CLIENT_LEAVE = 16,
};

enum CHANNEL_PROFILE_TYPE : int32_t {
  CHANNEL_PROFILE_COMMUNICATION = 0,
  CHANNEL_PROFILE_LIVE_BROADCASTING = 1,
};

enum USER_OFFLINE_REASON_TYPE : int32_t {
  USER_OFFLINE_QUIT = 0,
  USER_OFFLINE_DROPPED = 1,
  USER_OFFLINE_BECOME_AUDIENCE = 2,
};

enum REMOTE_VIDEO_STREAM_TYPE : int32_t {
  REMOTE_VIDEO_STREAM_HIGH = 0,
  REMOTE_VIDEO_STREAM_LOW = 1,
};

enum VIDEO_FORMAT_TYPE : int32_t {
  VIDEO_FORMAT_DEFAULT_TYPE = 0,  // video saved to files
  VIDEO_FORMAT_H264_FRAME_TYPE = 1,
  VIDEO_FORMAT_YUV_FRAME_TYPE = 2,
  VIDEO_FORMAT_JPG_FRAME_TYPE = 3,
  VIDEO_FORMAT_JPG_FILE_TYPE = 4,
};

enum AUDIO_FORMAT_TYPE : int32_t {
  AUDIO_FORMAT_DEFAULT_TYPE = 0,  // audio saved to files
  AUDIO_FORMAT_AAC_FRAME_TYPE = 1,
  AUDIO_FORMAT_PCM_FRAME_TYPE = 2,
};

enum AUDIO_FRAME_TYPE : int32_t {
  AUDIO_FRAME_RAW_PCM = 0,
  AUDIO_FRAME_AAC = 1,
};

enum VIDEO_FRAME_TYPE : int32_t {
  VIDEO_FRAME_RAW_YUV = 0,
  VIDEO_FRAME_H264 = 1,
  VIDEO_FRAME_JPG = 2,
};

// Filled by the host. Every char* is borrowed: the library copies the
// contents before joinChannel returns and never frees them.
struct RecordingConfig {
  bool isAudioOnly;
  bool isVideoOnly;
  bool isMixingEnabled;
  bool mixedVideoAudio;
  // "width,height,fps,kbps"; null for the recorder's default.
  char* mixResolution;
  char* decryptionMode;
  char* secret;
  // Folder of the recorder program; null or empty to search PATH.
  char* appliteDir;
  char* recordFileRootDir;
  // JSON file whose key "Recording_Dir" names the recording folder.
  char* cfgFilePath;
  VIDEO_FORMAT_TYPE decodeVideo;
  AUDIO_FORMAT_TYPE decodeAudio;
  int lowUdpPort;
  int highUdpPort;
  int idleLimitSec;
  int captureInterval;
  CHANNEL_PROFILE_TYPE channelProfile;
  REMOTE_VIDEO_STREAM_TYPE streamType;

  RecordingConfig()
      : isAudioOnly(false),
        isVideoOnly(false),
        isMixingEnabled(false),
        mixedVideoAudio(false),
        mixResolution(nullptr),
        decryptionMode(nullptr),
        secret(nullptr),
        appliteDir(nullptr),
        recordFileRootDir(nullptr),
        cfgFilePath(nullptr),
        decodeVideo(VIDEO_FORMAT_DEFAULT_TYPE),
        decodeAudio(AUDIO_FORMAT_DEFAULT_TYPE),
        lowUdpPort(0),
        highUdpPort(0),
        idleLimitSec(300),
        captureInterval(5),
        channelProfile(CHANNEL_PROFILE_COMMUNICATION),
        streamType(REMOTE_VIDEO_STREAM_HIGH) {}
};

// Borrowed; read only during setVideoMixingLayout.
struct VideoMixingLayout {
  struct Region {
    uid_t uid;
    double x;  // position and size relative to the canvas, 0.0 .. 1.0
    double y;
    double width;
    double height;
    int zOrder;    // 0 means unset
    double alpha;  // exactly 0.0 means unset
    int renderMode;

    Region()
        : uid(0),
          x(0.0),
          y(0.0),
          width(1.0),
          height(1.0),
          zOrder(0),
          alpha(1.0),
          renderMode(0) {}
  };

  int canvasWidth;   // <= 0 leaves it unset
  int canvasHeight;  // <= 0 leaves it unset
  const char* backgroundColor;  // "#RRGGBB"; null or malformed leaves it unset
  uint32_t regionCount;
  const Region* regions;
  const char* appData;  // NUL-terminated text; null for none
  int appDataLength;

  VideoMixingLayout()
      : canvasWidth(0),
        canvasHeight(0),
        backgroundColor(nullptr),
        regionCount(0),
        regions(nullptr),
        appData(nullptr),
        appDataLength(0) {}
};

// recordingDir is owned by the library and valid only during onUserJoined.
struct UserJoinInfos {
  const char* recordingDir;
  UserJoinInfos() : recordingDir(nullptr) {}
};

// recordingDir is owned by the engine; null until a successful join.
struct RecordingEngineProperties {
  char* recordingDir;
  RecordingEngineProperties() : recordingDir(nullptr) {}
};

// Frame records are built by the library for one callback; every buffer
// pointer points into the record's own string, so copy what you keep.
struct AudioPcmFrame {
  AudioPcmFrame(uint_t frame_ms, uint_t sample_rates, uint_t samples)
      : frame_ms_(frame_ms),
        channels_(1),
        sample_bits_(16),
        sample_rates_(sample_rates),
        samples_(samples),
        pcmBuf_(nullptr),
        pcmBufSize_(0) {}

  uint_t frame_ms_;
  uint_t channels_;
  uint_t sample_bits_;
  uint_t sample_rates_;  // Hz
  uint_t samples_;       // number of 16-bit samples
  uchar_t* pcmBuf_;
  uint_t pcmBufSize_;    // bytes
  std::string buf_;
};

struct AudioAacFrame {
  explicit AudioAacFrame(uint_t frame_ms)
      : aacBuf_(nullptr), frame_ms_(frame_ms), aacBufSize_(0) {}

  uchar_t* aacBuf_;
  uint_t frame_ms_;
  uint_t aacBufSize_;
  std::string buf_;
};

struct AudioFrame {
  AUDIO_FRAME_TYPE type;
  union {
    AudioPcmFrame* pcm;
    AudioAacFrame* aac;
  } frame;
};

struct VideoYuvFrame {
  VideoYuvFrame(uint_t frame_ms, uint_t width, uint_t height, uint_t ystride,
                uint_t ustride, uint_t vstride)
      : frame_ms_(frame_ms),
        ybuf_(nullptr),
        ubuf_(nullptr),
        vbuf_(nullptr),
        width_(width),
        height_(height),
        ystride_(ystride),
        ustride_(ustride),
        vstride_(vstride),
        buf_(nullptr),
        bufSize_(0) {}

  uint_t frame_ms_;
  uchar_t* ybuf_;  // I420 planes
  uchar_t* ubuf_;
  uchar_t* vbuf_;
  uint_t width_;
  uint_t height_;
  uint_t ystride_;  // bytes per row of each plane
  uint_t ustride_;
  uint_t vstride_;
  uchar_t* buf_;  // start of all planes
  uint_t bufSize_;
  std::string data_;
};

struct VideoH264Frame {
  VideoH264Frame() : frame_ms(0), frame_num(0), buf_(nullptr), bufSize_(0) {}

  uint_t frame_ms;
  uint_t frame_num;
  uchar_t* buf_;
  uint_t bufSize_;
  std::string payload;
};

struct VideoJpgFrame {
  VideoJpgFrame() : frame_ms(0), buf_(nullptr), bufSize_(0) {}

  uint_t frame_ms;
  uchar_t* buf_;
  uint_t bufSize_;
  std::string payload;
};

struct VideoFrame {
  VIDEO_FRAME_TYPE type;
  union {
    VideoYuvFrame* yuv;
    VideoH264Frame* h264;
    VideoJpgFrame* jpg;
  } frame;
  int rotation;
};

// Implemented by the host. All callbacks come from the engine thread.
class IRecordingEngineEventHandler {
 public:
  virtual ~IRecordingEngineEventHandler() {}

  // Empty bodies so a host overrides only what it needs.
  virtual void onError(int error, STAT_CODE_TYPE stat_code) {
    (void)error;
    (void)stat_code;
  }
  // The recorder sends no packet for a warning: never called.
  virtual void onWarning(int warn) { (void)warn; }
  // The recorder is in the channel again after it lost its media servers
  // (an onError with error code 14008, the engine's "connection lost", came
  // first; one of each per outage). uid: the recorder's own. Not called for
  // the first join; a failed join arrives as onError.
  virtual void onJoinChannelSuccess(const char* channelId, uid_t uid) {
    (void)channelId;
    (void)uid;
  }
  // The recording has ended without the host's leave. With cause bits: the
  // recorder left by itself (idle channel, signal); its process ends next,
  // and the end of its pipes that follows is no error. With LEAVE_CODE_INIT
  // (0): the recorder ended without a leave of its own (it died; an onError
  // with ERR_INTERNAL_FAILED and the poll bits came just before). Either way
  // nothing records any more; the host leaves and releases the engine, and
  // a new engine records again.
  virtual void onLeaveChannel(LEAVE_PATH_CODE code) { (void)code; }
  virtual void onUserJoined(uid_t uid, UserJoinInfos& infos) {
    (void)uid;
    (void)infos;
  }
  // The recorder's packet carries no reason: it is always USER_OFFLINE_QUIT.
  virtual void onUserOffline(uid_t uid, USER_OFFLINE_REASON_TYPE reason) {
    (void)uid;
    (void)reason;
  }
  virtual void audioFrameReceived(unsigned int uid, const AudioFrame* frame) {
    (void)uid;
    (void)frame;
  }
  virtual void videoFrameReceived(unsigned int uid, const VideoFrame* frame) {
    (void)uid;
    (void)frame;
  }
};

class IRecordingEngine {
 public:
  // Null when appId is null or empty or eventHandler is null.
  static IRecordingEngine* createTavroRecordingEngine(
      const char* appId, IRecordingEngineEventHandler* eventHandler);

  virtual ~IRecordingEngine() {}

  // 0, or a negative code when the configuration is refused or the
  // recorder cannot be started: -2 for input the join cannot work with (also
  // a recorder program that is not an executable file in appliteDir, or on
  // PATH without one, and a channel name the service refuses: printable
  // ASCII only, without " ' * / \, and not "null"); -1 when the recording
  // folder or the configuration file fails, or the file of engine parameters
  // that the recorder reads in the working directory ("tavrosdk.json") is
  // not one JSON object. A refused join creates nothing; its reason is
  // logged and also written as one line to standard error.
  virtual int joinChannel(const char* channelKey, const char* channelId,
                          uid_t uid, const RecordingConfig& config) = 0;
  // 0, or -2 when the layout cannot be encoded.
  virtual int setVideoMixingLayout(const VideoMixingLayout& layout) = 0;
  // Always 0; the engine thread sends the leave and stops.
  virtual int leaveChannel() = 0;
  // Always 0; destroys the engine.
  virtual int release() = 0;
  // Never null; recordingDir is null before the first successful join.
  virtual const RecordingEngineProperties* getProperties() = 0;
};

}  // namespace recording
}  // namespace tavro

#endif  // TAVRO_ITAVRO_RECORDING_ENGINE_H_
