// The chat-engine bridge's calls on the media engine's audio engine wrapper and video engine,
// made on the real classes. The recorder program links the media engine and installs this
// binding at start-up, so the RTC stack itself reaches the media engine only through its public
// headers.
//
// The recorder only receives: the engine has no capture, local render or send-rate control, and
// the operations of those places answer as the engine's own places for them do: success, and
// false for the questions (a recorder that enables video to receive it must not fail its call
// start on a camera it does not have). The uplink statistics have no input in this media engine
// and are dropped.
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
  int startCapture(Video*, int) override { return 0; }
  int stopCapture(Video*) override { return 0; }
  bool isCapturing(Video*) override { return false; }
  // Decoded frames go to the frame observer whether or not a view renders them.
  int startRender(Video* video, unsigned uid) override;
  int startLocalRender(Video*) override { return 0; }
  bool isRemoteRendering(Video* video) override;
  int stopLocalRender(Video*) override { return 0; }
  int switchCodec(Video* video, int index) override;
  int setVideoSize(Video*, uint16_t, uint16_t) override { return 0; }
  int setMaxBitrate(Video*, int) override { return 0; }
  int getTargetSendBitrate(Video*, unsigned& out) override;
  int applyCaptureProfile(Video*, int, int, int, int) override { return 0; }
  int setFrameRate(Video*, int) override { return 0; }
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
