/*
 * Link-time fake of the video engine: the factory and the VideoEngine members are defined here,
 * and each adds a text line to one shared FakeEngines record, while the results they return come
 * from fields a test sets there beforehand.
 */
#include "fake_media_engines.h"

#include <algorithm>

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

// Assigns into the same static object, so references taken earlier stay valid but see an empty log
// and default answers.
void resetFakeEngines() { fakeEngines() = FakeEngines(); }

namespace {
void note(const std::string& call) { fakeEngines().calls.push_back(call); }
}  // namespace

}  // namespace test

namespace media {

using test::fakeEngines;
using test::note;


namespace {
class FakeVideoEngine : public VideoEngine {};
}  // namespace

VideoEngine* createVideoEngine(MediaEngineContext* context, IChatEngineObserver* observer,
                               TavroRTC::VoEVideoSync* videoSync) {
  (void)observer;
  (void)videoSync;
  note(context ? "video.create" : "video.create(no context)");
  // The request is logged before this check, so a refused creation still counts as a call.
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
int VideoEngine::notifyWebPeerJoined(bool joined) {
  note(joined ? "video.webPeerJoined" : "video.webPeerLeft");
  return 0;
}
void VideoEngine::notifyPeerCount(int count) { note("video.peerCount " + std::to_string(count)); }
int VideoEngine::setClientRole(int mode, bool videoEnabled) {
  // A call with mode 3 and video on logs "video.role 3 video"; count() compares whole strings, so
  // tests must spell out the arguments.
  note("video.role " + std::to_string(mode) + (videoEnabled ? " video" : " novideo"));
  return fakeEngines().clientRoleResult;
}

}  // namespace media
}  // namespace tavro
