#include "fake_media_engines.h"

#include <algorithm>

#include "chat_engine/audio_engine_wrapper.h"
#include "chat_engine/video_engine.h"

namespace tavro {
namespace test {

int FakeEngines::count(const std::string& call) const {
  return static_cast<int>(std::count(calls.begin(), calls.end(), call));
}

FakeEngines& fakeEngines() {
  static FakeEngines state;
  return state;
}

void resetFakeEngines() { fakeEngines() = FakeEngines(); }

namespace {
void note(const std::string& call) { fakeEngines().calls.push_back(call); }
}  // namespace

}  // namespace test

namespace media {

using test::fakeEngines;
using test::note;

AudioEngineWrapper* AudioEngineWrapper::Create(MediaEngineContext* context,
                                               IChatEngineObserver* observer) {
  (void)observer;
  note(context ? "wrapper.create" : "wrapper.create(no context)");
  if (fakeEngines().wrapperCreateFails) return nullptr;
  return new AudioEngineWrapper();
}
AudioEngineWrapper::~AudioEngineWrapper() { note("wrapper.delete"); }
int AudioEngineWrapper::init() {
  note("wrapper.init");
  return fakeEngines().wrapperInitResult;
}
int AudioEngineWrapper::terminate() {
  note("wrapper.terminate");
  return 0;
}
int AudioEngineWrapper::registerTransport(IAudioTransport* transport) {
  fakeEngines().transport = transport;
  return 0;
}
int AudioEngineWrapper::registerJitterStatistics(IJitterStatistics* statistics) {
  fakeEngines().jitterStatistics = statistics;
  return 0;
}
int AudioEngineWrapper::setupCall() {
  note("wrapper.setupCall");
  return 0;
}
int AudioEngineWrapper::startCall() {
  note("wrapper.startCall");
  return 0;
}
int AudioEngineWrapper::stopCall() {
  note("wrapper.stopCall");
  return 0;
}
void AudioEngineWrapper::restoreCodec() { note("wrapper.restoreCodec"); }
bool AudioEngineWrapper::isCalling() { return fakeEngines().calling; }
void AudioEngineWrapper::setVideoPresent(bool present) {
  note(present ? "wrapper.videoPresent" : "wrapper.videoAbsent");
}
void AudioEngineWrapper::onWebPeerJoined(bool joined) {
  note(joined ? "wrapper.webPeerJoined" : "wrapper.webPeerLeft");
}
void AudioEngineWrapper::onPeerCount(int count) {
  note("wrapper.peerCount " + std::to_string(count));
}
int AudioEngineWrapper::overrideAudioProcessing(AudioProcessingComponent component, bool enable) {
  note("wrapper.override " + std::to_string(component) + (enable ? " on" : " off"));
  return 0;
}
int AudioEngineWrapper::switchMediaEngineMode(int mode) {
  note("wrapper.mode " + std::to_string(mode));
  return fakeEngines().modeSwitchResult;
}
TavroRTC::VoEVideoSync* AudioEngineWrapper::videoSync() { return nullptr; }

namespace {
class FakeVideoEngine : public VideoEngine {};
}  // namespace

VideoEngine* createVideoEngine(MediaEngineContext* context, IChatEngineObserver* observer,
                               TavroRTC::VoEVideoSync* videoSync) {
  (void)observer;
  (void)videoSync;
  note(context ? "video.create" : "video.create(no context)");
  if (fakeEngines().videoCreateFails) return nullptr;
  return new FakeVideoEngine();
}
VideoEngine::~VideoEngine() { note("video.delete"); }
int VideoEngine::init() {
  note("video.init");
  return fakeEngines().videoInitResult;
}
int VideoEngine::terminate() {
  note("video.terminate");
  return 0;
}
void VideoEngine::notifyWebPeerJoined(bool joined) {
  note(joined ? "video.webPeerJoined" : "video.webPeerLeft");
}
void VideoEngine::notifyPeerCount(int count) { note("video.peerCount " + std::to_string(count)); }
int VideoEngine::setClientRole(int mode, bool videoEnabled) {
  note("video.role " + std::to_string(mode) + (videoEnabled ? " video" : " novideo"));
  return fakeEngines().clientRoleResult;
}

}  // namespace media
}  // namespace tavro
