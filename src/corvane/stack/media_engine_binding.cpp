#include "corvane/stack/media_engine_binding.h"

#include "chat_engine/audio_engine_wrapper.h"
#include "chat_engine/output_mixer.h"
#include "chat_engine/video_engine.h"
#include "system_wrappers/interface/trace.h"

namespace tavro {
namespace recording {

namespace {

// The codec indices the bridge passes: 0..5 standard framing, 6 and 7 the engine's own.
constexpr int kHighestCodecIndex = 7;

}  // namespace

int media_engine_binding::setAudioTransport(Audio* audio, media::IAudioTransport* transport) {
  if (!audio) return -1;
  return transport ? audio->registerTransport(transport) : audio->deregisterTransport();
}

int media_engine_binding::registerJitterStatistics(Audio* audio,
                                                   media::IJitterStatistics* statistics) {
  if (!audio) return -1;
  return statistics ? audio->registerJitterStatistics(statistics)
                    : audio->deregisterJitterStatistics();
}

int media_engine_binding::receiveAudioPacket(Audio* audio, unsigned uid, const uint8_t* data,
                                             uint16_t length, int codec, uint32_t timestamp,
                                             uint16_t seq) {
  if (!audio) return -1;
  return audio->receivePacket(uid, data, length, codec, timestamp, seq);
}

int media_engine_binding::receiveAudioPacketAt(Audio* audio, unsigned uid, const uint8_t* data,
                                               uint16_t length, int codec, uint32_t timestamp,
                                               uint16_t seq, int64_t handOnUs) {
  if (!audio) return -1;
  // The mixer reads it on this thread, within the call.
  TavroRTC::OutputMixer::HandOnScope handOn(handOnUs);
  return audio->receivePacket(uid, data, length, codec, timestamp, seq);
}

int media_engine_binding::setDtxMode(Audio* audio, int mode) {
  return audio ? audio->setDtxMode(mode) : -1;
}

int media_engine_binding::setPacketization(Audio* audio, int framesPerPacket, int interleave) {
  return audio ? audio->setPacketization(framesPerPacket, interleave) : -1;
}

int media_engine_binding::setMinPlayoutDelay(Audio* audio, int ms) {
  return audio ? audio->setNetEQMinimumPlayoutDelay(ms) : -1;
}

int media_engine_binding::setMaxPlayoutDelay(Audio* audio, int ms) {
  return audio ? audio->setNetEQMaximumPlayoutDelay(ms) : -1;
}

// The user's audio delay, raised to its video delay while video arrives, so that a user's sound
// does not run ahead of its pictures.
void media_engine_binding::audioVideoSync(Audio* audio, unsigned uid, int audioDelay,
                                          int videoDelay, bool videoRecent) {
  if (audio) audio->setExternalJitterInfo(uid, audioDelay, videoDelay, videoRecent);
}

int media_engine_binding::receiveVideoPacket(Video* video, unsigned uid,
                                             const media::IVideoListener::PacketInfo& packet) {
  return video ? video->receiveNetPacket(uid, packet) : -1;
}

int media_engine_binding::receiveVideoRtcp(Video* video, unsigned uid, const uint8_t* data,
                                           uint16_t length, bool flag) {
  if (!video || !data) return -1;
  return video->receiveFeedbackPacket(uid, data, length, flag ? 1 : 0);
}

int media_engine_binding::setVideoListener(Video* video, media::IVideoListener* listener) {
  if (!video) return -1;
  return listener ? video->registerVideoListener(listener) : video->deregisterVideoListener();
}

int media_engine_binding::runVideoStatistics(Video* video) {
  if (!video) return -1;
  video->onTimer();
  return 0;
}

// Local capture and the send codec's settings.
int media_engine_binding::startCapture(Video* video, int camera) {
  (void)camera;
  if (!video) return -1;
  const int result = video->startCapture(nullptr);
  if (result != 0) {
    TavroRTC::Trace::Add(TavroRTC::kTraceWarning, TavroRTC::kTraceVideo, 0, "%s: capture did not start (%d)",
                         "startCapture", result);
  }
  return 0;
}

int media_engine_binding::stopCapture(Video* video) {
  if (!video) return -1;
  video->stopCapture();
  return 0;
}

bool media_engine_binding::isCapturing(Video* video) { return video && video->isCapturing(); }

int media_engine_binding::setVideoSize(Video* video, uint16_t width, uint16_t height) {
  return video ? video->setCodecResolution(width, height) : -1;
}

int media_engine_binding::setMaxBitrate(Video* video, int bps) {
  return video ? video->setMaxVideoBitrate(bps) : -1;
}

int media_engine_binding::applyCaptureProfile(Video* video, int width, int height, int frameRate,
                                              int bps) {
  if (!video) return -1;
  return video->setVideoParameters(width, height, frameRate, bps) < 0 ? -1 : 0;
}

int media_engine_binding::setFrameRate(Video* video, int frameRate) {
  return video ? video->setCodecRates(0, frameRate) : -1;
}

int media_engine_binding::startRender(Video* video, unsigned uid) {
  // The local preview belongs to the capture side, which the recorder does not have.
  if (!video || uid == 0) return -1;
  return video->startRemoteRender(uid);
}

bool media_engine_binding::isRemoteRendering(Video* video) {
  return video && video->isRemoteRendering();
}

int media_engine_binding::switchCodec(Video* video, int index) {
  if (!video || index < 0 || index > kHighestCodecIndex) return -1;
  return video->setCodec(index);
}

int media_engine_binding::getTargetSendBitrate(Video* video, unsigned& out) {
  out = 0;
  return video ? 0 : -1;
}

int media_engine_binding::requestKeyFrame(Video* video, unsigned uid) {
  return video ? video->requestRemoteKeyFrame(uid) : -1;
}

int media_engine_binding::setMinimumPlayout(Video* video, unsigned uid, int ms) {
  return video ? video->SetVideoMinimumDelay(uid, ms) : -1;
}

int media_engine_binding::notifyNetworkType(Video* video, unsigned uid, int type) {
  return video ? video->notifyNetworkType(uid, type) : -1;
}

int media_engine_binding::audioVideoSync(Video* video, unsigned uid, int videoDelay,
                                         int videoMaxDelay) {
  return video ? video->updateRemoteTiming(uid, videoDelay, videoMaxDelay) : -1;
}

}  // namespace recording
}  // namespace tavro
