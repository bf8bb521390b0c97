// The video side of the chat-engine object. The chat-engine object creates it, sequences init,
// terminate, the peer notifications and the client role; the RTC layer's bridge reaches the rest
// through IVideoEngine. The engine itself (VideoEngineImpl, video_engine_impl.h) is defined by
// the video engine library; a program that creates a chat engine links it.
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "IChatEngine.h"

namespace TavroRTC {
class VoEVideoSync;
}  // namespace TavroRTC

namespace tavro {
namespace media {

class IChatEngineObserver;
struct MediaEngineContext;

// A video listener whose every operation does nothing (packets are taken and dropped): the
// engine's listener until one is registered, and a base for listeners that want only a few.
class NullVideoListener : public IVideoListener {
 public:
  int sendVideoPacket(const PacketInfo&) override { return 0; }
  int sendVideoRtcpPacket(unsigned int, const void*, unsigned short, bool) override { return 0; }
  void onRemoteFirstFrameDrawed(int, unsigned int, int, int) override {}
  void onLocalFirstFrameDrawed(int, int) override {}
  void onRemoteFirstFrameDecoded(unsigned int, int, int) override {}
  void onRemoteVideoInterrupted(unsigned int, unsigned int) override {}
  void onVideoStat(const LocalVideoStat&, RemoteVideoStat*, int) override {}
  void switchVideoStream(unsigned int, VideoStreamType) override {}
  void onBandWidthLevelChanged(int) override {}
  void onVideoViewSizeChanged(int, int, int) override {}
  int onEncodeVideoSEI(char**, int*) override { return 0; }
  void onVideoSizeChanged(unsigned int, int, int, int) override {}
};

// The engine's public operations, in the engine's operation order: first those of the
// interface proper, then the engine's further ones, then what the chat engine's helpers read.
// Operations an engine does not carry answer as an engine without modules does: -1 (0 for the
// stop operations, false for the questions).
class IVideoEngine {
 public:
  // What the engine asks of a capture source; reset values as below.
  struct CaptureCapability {
    int width = 0;
    int height = 0;
    int maxFPS = 0;
    int rawType = 0;
    int codecType = 99;
    int expectedCaptureDelay = 0;
    bool interlaced = false;
  };
  // Clockwise degrees a capture device's pictures are turned by.
  enum RotateCapturedFrame {
    RotateCapturedFrame_0 = 0,
    RotateCapturedFrame_90 = 90,
    RotateCapturedFrame_180 = 180,
    RotateCapturedFrame_270 = 270,
  };
  // A rectangle of the screen, in pixels.
  struct ScreenRegion {
    int left = 0;
    int right = 0;
    int top = 0;
    int bottom = 0;
  };

  virtual ~IVideoEngine() = default;

  virtual int init() = 0;
  virtual int terminate() = 0;
  // One received video packet of uid: 0 or the unpacker's result, -1 when refused.
  virtual int receiveNetPacket(uint32_t uid, const IVideoListener::PacketInfo& packet) {
    (void)uid;
    (void)packet;
    return -1;
  }
  virtual int receiveFeedbackPacket(uint32_t uid, const uint8_t* data, uint16_t length, int extra) {
    (void)uid;
    (void)data;
    (void)length;
    (void)extra;
    return -1;
  }
  virtual int registerVideoListener(IVideoListener* listener) {
    (void)listener;
    return 0;
  }
  virtual int deregisterVideoListener() { return 0; }
  // Periodic check of the remote users: statistics period, stalls and disconnects.
  virtual void onTimer() {}

  // The local source and its encoding. capability null: the size follows the send codec.
  virtual int startCapture(const CaptureCapability* capability) {
    (void)capability;
    return -1;
  }
  virtual int stopCapture() { return 0; }
  virtual bool isCapturing() { return false; }

  // Render streams of remote users bound to a host view.
  virtual int startRemoteRender(uint32_t uid) {
    (void)uid;
    return -1;
  }
  virtual int stopRemoteRender() { return 0; }
  virtual bool isRemoteRendering() { return false; }
  // The local preview on the local user's view.
  virtual int startLocalRender() { return -1; }
  virtual int stopLocalRender() { return 0; }

  // The send codec catalogue: the codec count, a codec's name, the count of the standard sizes
  // and one of them as "width*height"; -1 without modules or for an index outside the list.
  virtual int numOfCodecs() { return -1; }
  virtual int getCodecInfo(int index, char* buffer, int size) {
    (void)index;
    (void)buffer;
    (void)size;
    return -1;
  }
  virtual int numOfCodecSizes() { return -1; }
  virtual int getCodecSizeInfo(int index, char* buffer, int size) {
    (void)index;
    (void)buffer;
    (void)size;
    return -1;
  }
  // The codec family switch: 0..5 standard RTP framing, 6 and 7 the own FEC framing.
  virtual int setCodec(int codecType) {
    (void)codecType;
    return -1;
  }
  virtual int setCodecResolution(int width, int height) {
    (void)width;
    (void)height;
    return -1;
  }
  virtual int setMaxVideoBitrate(int bitrate) {
    (void)bitrate;
    return -1;
  }
  // The feedback's target send bitrate (kbit/s; 0 without modules).
  virtual int getSendTargetBitRate() { return 0; }
  // The next encoded picture of the local streams is a key frame.
  virtual int RequestEncodeKeyFrame() { return -1; }
  // Flags of the corrections made to the request (0 when none), or -1.
  virtual int setVideoParameters(int width, int height, int frameRate, int bitrate) {
    (void)width;
    (void)height;
    (void)frameRate;
    (void)bitrate;
    return -1;
  }
  // A positive bitrate (bit/s) becomes the send ceiling first; the frame rate follows.
  virtual int setCodecRates(int bitrate, int frameRate) {
    (void)bitrate;
    (void)frameRate;
    return -1;
  }
  virtual int requestRemoteKeyFrame(uint32_t uid) {
    (void)uid;
    return -1;
  }

  // The capture devices. An engine without a capture module has no camera (count 0, -1).
  virtual int numberOfCaptureDevices() { return 0; }
  // The display name and the unique id of the camera at index, each at most size bytes with its
  // terminator; 0 or -1.
  virtual int getCaptureDevice(int index, char* name, int nameSize, char* uniqueId, int idSize) {
    (void)index;
    (void)name;
    (void)nameSize;
    (void)uniqueId;
    (void)idSize;
    return -1;
  }
  // Screen or window sharing as the local source; region null: the whole screen or window.
  virtual int startScreenCapture(unsigned int windowId, const ScreenRegion* region, int shareMode,
                                 int frequency) {
    (void)windowId;
    (void)region;
    (void)shareMode;
    (void)frequency;
    return -1;
  }
  virtual int stopScreenCapture() { return 0; }
  virtual int changeScreenCaptureRegion(const ScreenRegion& region) {
    (void)region;
    return -1;
  }
  // The camera at index, or the one with this unique id, becomes the local source.
  virtual int setCaptureDevice(int index) {
    (void)index;
    return -1;
  }
  virtual int setCaptureDevice(const char* uniqueId) {
    (void)uniqueId;
    return -1;
  }

  // The stream (0 high, non-zero low) a remote user asks of the local sender: 0, -1 when the
  // user is unknown.
  virtual int setRemoteStreamType(uint32_t uid, int streamType) {
    (void)uid;
    (void)streamType;
    return -1;
  }
  // The call's per-user minimum delay, not from lip sync.
  virtual int SetVideoMinimumDelay(uint32_t uid, int delayMs) {
    (void)uid;
    (void)delayMs;
    return -1;
  }
  // The measured send rates the link reports back.
  virtual int setActualSendBitrate(int a, int b) {
    (void)a;
    (void)b;
    return -1;
  }
  virtual int notifyNetworkType(uint32_t uid, int networkType) {
    (void)uid;
    (void)networkType;
    return 0;
  }
  virtual int updateRemoteTiming(uint32_t uid, int first, int second) {
    (void)uid;
    (void)first;
    (void)second;
    return 0;
  }

  // The engine's further operations.
  virtual int stopRemoteRenderWithUid(uint32_t uid) {
    (void)uid;
    return -1;
  }
  virtual bool isLocalRendering() { return false; }
  virtual int setRenderMode(uint32_t uid, int mode) {
    (void)uid;
    (void)mode;
    return -1;
  }
  virtual int setViewOrientation(uint32_t uid, int orientation) {
    (void)uid;
    (void)orientation;
    return -1;
  }
  // Brings a requested size, rate and bitrate into the supported ranges in place: the flags of
  // the corrections made (0 when none), or -1.
  virtual int validateVideoParameters(int* width, int* height, int* frameRate, int* bitrate) {
    (void)width;
    (void)height;
    (void)frameRate;
    (void)bitrate;
    return -1;
  }
  // The send codec: index 0 VP8, 1 H.264, at this size.
  virtual int setCodec(int index, int width, int height) {
    (void)index;
    (void)width;
    (void)height;
    return -1;
  }
  virtual int setSendFecLevel(int level) {
    (void)level;
    return -1;
  }
  // value > 0 turns the QoS log on, written every (value + 1) / 2 reports; otherwise off.
  virtual void setLogcatVideoQoS(int value) { (void)value; }
  virtual int startVideoFile(const char* path) {
    (void)path;
    return -1;
  }
  virtual int stopVideoFile() { return 0; }
  // SEI text the encoder carries with the coming frames.
  virtual int setCodecSEI(const char* text, int length) {
    (void)text;
    (void)length;
    return -1;
  }
  // uid's current video delay in ms; 0 for a user the engine does not decode.
  virtual int getRemoteVideoDelay(uint32_t uid) {
    (void)uid;
    return 0;
  }
  // The per-user minimum delay; fromAvSync: lip sync asks, and the maximum follows it.
  virtual int SetVideoMinimumDelay(uint32_t uid, int delayMs, bool fromAvSync) {
    (void)uid;
    (void)delayMs;
    (void)fromAvSync;
    return -1;
  }
  // uid's maximum playout delay in ms (RTP framing only).
  virtual void setRemoteMaxPlayoutDelay(uint32_t uid, int delayMs) {
    (void)uid;
    (void)delayMs;
  }
  // Appends the uids of the remote users the engine holds.
  virtual void getUsers(std::list<uint32_t>* uids) { (void)uids; }

  // The local network type last notified (2..5); the audio send codec's smooth mode reads it.
  virtual int localNetworkType() const { return 2; }
  // What the chat engine's parameter helper reads. An engine without a capture module has no
  // camera (-1, false); one that knows nothing of a user has no summary for it.
  //
  // The unique id of the current camera; false when there is none.
  virtual bool getCaptureDeviceName(std::string& id) {
    (void)id;
    return false;
  }
  // Lets the capture side read its device list again.
  virtual void refreshCaptureDevices() {}
  virtual float cameraMaxZoom() { return -1.0f; }
  // Non-zero when the current camera has the feature; -1 without one.
  virtual int cameraTorchSupported() { return -1; }
  virtual int cameraFocusSupported() { return -1; }
  virtual int cameraZoomSupported() { return -1; }
  virtual int cameraFaceFocusSupported() { return -1; }
  // The text of one camera parameter; 0.
  virtual int getCameraParameter(const char* name, std::string& text) {
    (void)name;
    text.clear();
    return 0;
  }
  // The one-line summary of uid's received video; false when the engine knows nothing of uid.
  virtual bool userVideoSummary(uint32_t uid, std::string& text) {
    (void)uid;
    (void)text;
    return false;
  }
  // What the streaming module reads and steers. The per-user summary text (empty when the
  // engine has none); a remote user's wanted stream, 0 high or 1 low; the large-group mode.
  virtual std::string getUserStatsText() { return std::string(); }
  virtual int requestStreamType(uint32_t uid, int type) {
    (void)uid;
    (void)type;
    return -1;
  }
  virtual void setLargeGroup(bool on) { (void)on; }
};

class VideoEngine : public IVideoEngine {
 public:
  ~VideoEngine() override;
  // "VideoEngine haven't init" guards every operation until this succeeds.
  int init() override;
  int terminate() override;
  // The send side's answer to a web peer: generic FEC off, the packer's streams set again.
  virtual int notifyWebPeerJoined(bool joined);
  virtual void notifyPeerCount(int count);
  // The client role of an engine mode (0..5); videoEnabled from "che.engine_mode".
  virtual int setClientRole(int mode, bool videoEnabled);

 protected:
  VideoEngine() = default;
};

// A new video engine over the chat engine's context, or null.
VideoEngine* createVideoEngine(MediaEngineContext* context, IChatEngineObserver* observer,
                               TavroRTC::VoEVideoSync* videoSync);

}  // namespace media
}  // namespace tavro
