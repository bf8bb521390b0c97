// Event records: every callback of the host's handler interface in one packed form, an event id
// and a byte string holding the callback's arguments.
//
// StreamRtcEventHandler is both halves of that form. Its packing half overrides every callback:
// it writes the arguments into a record and hands the record to the virtual onEvent, on the
// calling thread. Its unpacking half (deliver, and this class's own onEvent) offers a record to an
// Ex host as raw bytes first, and otherwise reads the arguments back and calls the host's typed
// callback. AsyncRtcEventHandler puts a queue and a thread between the two halves.
//
// Record layout (an external format: an Ex host sees these exact bytes): little-endian, u16 total
// length of the record (these two bytes included), then the fields of the id without gaps; a
// string is a u16 byte count and the bytes, without terminator. Callbacks without arguments have
// no record (null). A record that would pass 65,535 bytes cannot be described by its length field
// and is refused with a log line, never cut.
//
// The unpacking half reads through the commons unpacker: a record whose length field disagrees
// with its size, whose fields run past its end, or whose speaker count exceeds its bytes, is
// dropped with one log line and no callback.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "IRtcEngine.h"

namespace tavro {
namespace rtc {

// The host's handler as deliveries see it. Shared by the handler object and every record queued
// from it, so that a delivery still running after its handler object is gone reads nothing freed.
struct RtcEventTarget {
  RtcEventTarget(IRtcEngineEventHandler* handler, bool isEx);

  IRtcEngineEventHandler* const handler;  // not owned, may be null
  // The same object as an Ex handler, or null. The host's flag alone does not make a plain
  // handler an Ex one: calling Ex slots on it would run off its table.
  IRtcEngineEventHandlerEx* const exHandler;
};

class StreamRtcEventHandler : public IRtcEngineEventHandlerEx {
 public:
  StreamRtcEventHandler(IRtcEngineEventHandler* handler, bool isEx);
  ~StreamRtcEventHandler() override;

  // The unpacking half: null handler -> false; an Ex host that consumes the record -> true and no
  // typed callback; a known id -> its callback and true; an unknown id or a malformed record ->
  // false, nothing called. Runs the host's callback on the calling thread.
  static bool deliver(const RtcEventTarget& target, RTC_EVENT id, std::string* record);

  IRtcEngineEventHandler* getHandler() const { return target_->handler; }
  IRtcEngineEventHandlerEx* getExHandler() const { return target_->exHandler; }
  bool isExHandler() const { return target_->exHandler != nullptr; }

  // Packing half. The channel, api name and device id texts are read up to their terminating
  // zero; a null text packs as an empty one.
  void onJoinChannelSuccess(const char* channel, uid_t uid, int elapsed) override;
  void onRejoinChannelSuccess(const char* channel, uid_t uid, int elapsed) override;
  void onWarning(int warn, const char* msg) override;
  void onError(int err, const char* msg) override;
  void onAudioQuality(uid_t uid, int quality, unsigned short delay, unsigned short gradeInput) override;
  void onAudioVolumeIndication(const AudioVolumeInfo* speakers, unsigned int speakerNumber,
                               int totalVolume) override;
  void onLeaveChannel(const RtcStats& stats) override;
  void onRtcStats(const RtcStats& stats) override;
  void onAudioDeviceStateChanged(const char* deviceId, int deviceType, int deviceState) override;
  void onAudioEffectFinished(int soundId) override;
  void onVideoDeviceStateChanged(const char* deviceId, int deviceType, int deviceState) override;
  void onNetworkQuality(uid_t uid, int txQuality, int rxQuality) override;
  void onLastmileQuality(int quality) override;
  void onFirstLocalVideoFrame(int width, int height, int elapsed) override;
  void onFirstRemoteVideoDecoded(uid_t uid, int width, int height, int elapsed) override;
  void onVideoSizeChanged(uid_t uid, int width, int height, int fourth) override;
  void onFirstRemoteVideoFrame(uid_t uid, int width, int height, int elapsed) override;
  void onUserJoined(uid_t uid, int elapsed) override;
  void onUserOffline(uid_t uid, USER_OFFLINE_REASON_TYPE reason) override;
  void onUserMuteAudio(uid_t uid, bool muted) override;
  void onUserMuteVideo(uid_t uid, bool muted) override;
  void onUserEnableVideo(uid_t uid, bool enabled) override;
  void onUserEnableLocalVideo(uid_t uid, bool enabled) override;
  void onApiCallExecuted(const char* api, int error) override;
  void onLocalVideoStats(const LocalVideoStats& stats) override;
  void onRemoteVideoStats(const RemoteVideoStats& stats) override;
  void onCameraReady() override;
  void onVideoStopped() override;
  void onConnectionLost() override;
  void onConnectionInterrupted() override;
  void onConnectionBanned() override;
  void onRefreshRecordingServiceStatus(int status) override;
  void onStreamMessage(uid_t uid, int streamId, const char* data, size_t length) override;
  void onStreamMessageError(uid_t uid, int streamId, int code, int missed, int cached) override;
  void onMediaEngineLoadSuccess() override;
  void onMediaEngineStartCallSuccess() override;
  void onRequestChannelKey() override;
  void onFirstLocalAudioFrame(int elapsed) override;
  void onFirstRemoteAudioFrame(uid_t uid, int elapsed) override;
  void onActiveSpeaker(uid_t uid) override;
  void onClientRoleChanged(CLIENT_ROLE_TYPE oldRole, CLIENT_ROLE_TYPE newRole) override;
  void onAudioDeviceVolumeChanged(MEDIA_DEVICE_TYPE deviceType, int volume, bool muted) override;
  void onAudioTransportQuality(uid_t uid, unsigned int bitrate, unsigned short delay,
                               unsigned short lost) override;
  void onVideoTransportQuality(uid_t uid, unsigned int bitrate, unsigned short delay,
                               unsigned short lost) override;
  void onRecap(const char* recapData, int length) override;
  void onMediaEngineEvent(int code) override;

  // Where every packed record goes; here the unpacking half itself (deliver).
  bool onEvent(RTC_EVENT id, std::string* record) override;

 protected:
  std::shared_ptr<const RtcEventTarget> target_;

 private:
  class Writer;
  void send(RTC_EVENT id, Writer& writer);
};

}  // namespace rtc
}  // namespace tavro
