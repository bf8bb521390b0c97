// The chat-engine bridge's calls on the media engine's audio engine wrapper and video engine,
// made on the real classes. The recorder program links the media engine and installs this
// binding at start-up, so the RTC stack itself reaches the media engine only through its public
// headers.
//
// Capture, send size, rate and bitrate reach the engine (the recorder's mixing mode encodes its
// composed picture through them). A capture that cannot start is traced and answered with
// success: a recorder that enables video to receive it must not fail its call start on a camera
// it does not have; isCapturing tells the truth. The local preview has no view in a recorder and
// answers success. The uplink statistics have no input in this media engine and are dropped.
//
// Threads: as the bridge calls (chat_engine_binding.h); the binding keeps no state.
#pragma once

#include "call_engine/chat_engine_binding.h"

namespace tavro {
namespace recording {

class media_engine_binding : public tavro::rtc::che::ChatEngineBinding {
 public:
  // Audio engine.
  int setAudioTransport(Audio* audio, media::IAudioTransport* transport) override;
  int registerJitterStatistics(Audio* audio, media::IJitterStatistics* statistics) override;
  int receiveAudioPacket(Audio* audio, unsigned uid, const uint8_t* data, uint16_t length,
                         int codec, uint32_t timestamp, uint16_t seq) override;
  int receiveAudioPacketAt(Audio* audio, unsigned uid, const uint8_t* data, uint16_t length,
                           int codec, uint32_t timestamp, uint16_t seq, int64_t handOnUs) override;
  int setDtxMode(Audio* audio, int mode) override;
  int setPacketization(Audio* audio, int framesPerPacket, int interleave) override;
  int setMinPlayoutDelay(Audio* audio, int ms) override;
  int setMaxPlayoutDelay(Audio* audio, int ms) override;
  void audioVideoSync(Audio* audio, unsigned uid, int audioDelay, int videoDelay,
                      bool videoRecent) override;
  void uplinkStatistics(Audio*, int, int, int, int, int, int, int) override {}

  // Video engine.
  int receiveVideoPacket(Video* video, unsigned uid,
                         const media::IVideoListener::PacketInfo& packet) override;
  int receiveVideoRtcp(Video* video, unsigned uid, const uint8_t* data, uint16_t length,
                       bool flag) override;
  int setVideoListener(Video* video, media::IVideoListener* listener) override;
  int runVideoStatistics(Video* video) override;
  int startCapture(Video* video, int camera) override;
  int stopCapture(Video* video) override;
  bool isCapturing(Video* video) override;
  // Decoded frames go to the frame observer whether or not a view renders them.
  int startRender(Video* video, unsigned uid) override;
  int startLocalRender(Video*) override { return 0; }
  bool isRemoteRendering(Video* video) override;
  int stopLocalRender(Video*) override { return 0; }
  int switchCodec(Video* video, int index) override;
  int setVideoSize(Video* video, uint16_t width, uint16_t height) override;
  int setMaxBitrate(Video* video, int bps) override;
  int getTargetSendBitrate(Video*, unsigned& out) override;
  int applyCaptureProfile(Video* video, int width, int height, int frameRate, int bps) override;
  int setFrameRate(Video* video, int frameRate) override;
  int requestKeyFrame(Video* video, unsigned uid) override;
  // Only the stream the server forwards arrives; the engine decodes whichever it is.
  int switchStream(Video*, unsigned, int) override { return 0; }
  int setMinimumPlayout(Video* video, unsigned uid, int ms) override;
  int setActualSendBitrate(Video*, int, int) override { return 0; }
  int notifyNetworkType(Video* video, unsigned uid, int type) override;
  int audioVideoSync(Video* video, unsigned uid, int videoDelay, int videoMaxDelay) override;
};

}  // namespace recording
}  // namespace tavro
