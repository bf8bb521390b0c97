// The chat-engine bridge's calls on the media engine's audio engine wrapper and video engine,
// made on the real classes. The recorder program links the media engine and installs this
// binding at start-up, so the RTC stack itself reaches the media engine only through its public
// headers.
//
// Capture, send size, rate and bitrate reach the engine (the recorder's mixing mode encodes its
// composed picture through them). A capture that cannot start is traced and answered with
// success: a recorder that enables video to receive it must not fail its call start on a camera
// it does not have; isCapturing tells the truth. The local preview has no view in a recorder and
// answers success. The uplink statistics reach the wrapper, whose AAC rate follows them.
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
  void uplinkStatistics(Audio* audio, int bandwidth, int jitter95, int jitter100, int lost400,
                        int lost800, int lost, int delay) override;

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
  // The recorder has no local view: a preview the engine cannot show is traced and answered 0.
  int startLocalRender(Video* video) override;
  bool isRemoteRendering(Video* video) override;
  int stopLocalRender(Video* video) override;
  int switchCodec(Video* video, int index) override;
  int setVideoSize(Video* video, uint16_t width, uint16_t height) override;
  int setMaxBitrate(Video* video, int bps) override;
  int getTargetSendBitrate(Video*, unsigned& out) override;
  int applyCaptureProfile(Video* video, int width, int height, int frameRate, int bps) override;
  int setFrameRate(Video* video, int frameRate) override;
  int requestKeyFrame(Video* video, unsigned uid) override;
  // The stream a remote user asks of the local sender (0 high, else low).
  int switchStream(Video* video, unsigned uid, int type) override;
  int setMinimumPlayout(Video* video, unsigned uid, int ms) override;
  int setActualSendBitrate(Video* video, int a, int b) override;
  int notifyNetworkType(Video* video, unsigned uid, int type) override;
  int audioVideoSync(Video* video, unsigned uid, int videoDelay, int videoMaxDelay) override;

  // The video engine's period report as the call's record. The local block goes value for value
  // in its order, with the interval (field 27) as value 21, the main and low stream bytes as
  // bitrates (bytes * 8 / interval, kbit/s; values 4 and 11) and the main frames, main packets,
  // low frames and low packets as rates ((count + 1) * 1000 / interval; values 5, 7, 12, 14);
  // the flags go to value 32, the capture state and status to 33 and 34. Each remote record
  // becomes one entry: uid, received bytes, received bitrate, decoded, rendered, packet and
  // render-incoming rates (values 4, 5, 12, 13), size (6, 7), flags (10: bit 0 for the high
  // stream) and the rest of the record; the stream type is value 27. Rates and bitrates are 0
  // for an interval below 1 ms.
  bool readVideoStats(const media::IVideoListener::LocalVideoStat& local,
                      const media::IVideoListener::RemoteVideoStat* remote, int count,
                      tavro::rtc::protocol::PVideoStats& out) override;
};

}  // namespace recording
}  // namespace tavro
