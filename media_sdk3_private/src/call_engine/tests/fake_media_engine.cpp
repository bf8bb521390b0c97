/*
 * Stands in for the media engine behind the C exports at the end: calls land in one process-wide
 * FakeMediaEngine, where tests set switches and hooks beforehand and read the records afterwards.
 * createParameterCollection attaches a recorder to each watched parameter, then createChatEngine
 * returns the chat engine object, whose destructor detaches them again. Audio and video packets
 * are copied together with the name of the delivering thread. The switches and records are guarded
 * by one mutex, and hooks run outside it. State outlives a test, so reset() has to come before the
 * next one.
 */
#include "fake_media_engine.h"

#include <algorithm>
#include <dirent.h>
#include <pthread.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "IParameterCollection.h"
#include "IString.h"
#include <cjson/cJSON.h>
#include "chat_engine_api.h"

namespace tavro {
namespace rtc {
namespace testing {

namespace {

// Opaque engine objects: the bridge hands them back to the binding and never looks inside.
char g_audioToken;
char g_videoToken;
// The collection the bridge releases when it goes; the fake's parameters end with its chat
// engine object instead.
class FakeCollection final : public media::IParameterCollection {
 public:
  void release() override {}
};
FakeCollection g_collectionToken;

// Must be made with new, because release() deletes the object. Whoever receives it ends its life
// that way, and pointers from c_str() or data() end with it.
class FakeString final : public util::IString {
 public:
  explicit FakeString(std::string text) : text_(std::move(text)) {}
  bool empty() const override { return text_.empty(); }
  const char* c_str() override { return text_.c_str(); }
  const char* data() override { return text_.data(); }
  size_t length() override { return text_.size(); }
  void release() override { delete this; }

 private:
  std::string text_;
};

class FakeChatEngine final : public media::IChatEngine {
 public:
  FakeChatEngine() { e().note("create"); }
  // Ends the parameters made for this engine, so their IParameter objects must still be valid at
  // this point.
  ~FakeChatEngine() override {
    e().note("release");
    e().releaseParameters();
  }
  int initialize(media::IChatEngineObserver* observer) override {
    // note() comes before the lock here and throughout the file; code that already holds the mutex
    // updates calls directly instead.
    e().note("initialize");
    std::lock_guard<std::mutex> g(e().lock());
    e().observer = observer;
    return e().switches().initializeResult;
  }
  int initVideo() override {
    e().note("initVideo");
    std::lock_guard<std::mutex> g(e().lock());
    // A failing result leaves video_ as it was, so after a first failed initVideo getVideoEngine()
    // still returns null.
    if (e().switches().initVideoResult != 0) return e().switches().initVideoResult;
    video_ = true;
    return 0;
  }
  int terminate() override {
    e().note("terminate");
    // Runs without the mutex, so the hook may itself take lock() or call methods that do.
    if (e().terminateHook) e().terminateHook();
    return 0;
  }
  int startCall() override {
    e().note("startCall");
    std::lock_guard<std::mutex> g(e().lock());
    int r = e().switches().startCallResult;
    // A nonzero startCallResult leaves calling untouched, so isCalling() does not report a call
    // that was refused.
    if (r == 0) e().calling = true;
    return r;
  }
  int stopCall() override {
    e().note("stopCall");
    std::lock_guard<std::mutex> g(e().lock());
    e().calling = false;
    return 0;
  }
  bool isCalling() override {
    std::lock_guard<std::mutex> g(e().lock());
    return e().calling;
  }
  int reservedOperation() override { return -1; }
  int getParameters(const char*, char*, size_t*) override { return -22; }
  media::AudioEngineWrapper* getAudioEngine() override {
    return reinterpret_cast<media::AudioEngineWrapper*>(&g_audioToken);
  }
  media::VideoEngine* getVideoEngine() override {
    return video_ ? reinterpret_cast<media::VideoEngine*>(&g_videoToken) : nullptr;
  }
  int getEngineEvents(media::ChatEngineEventData& out) override {
    std::memset(&out, 0, sizeof(out));
    out.sentPackets = 5;
    return 0;
  }
  // The direct setters refuse and record nothing; values are seen through the ParameterRecorder
  // observers instead.
  int setBoolParameter(const char*, bool) override { return -22; }
  int setIntParameter(const char*, int) override { return -22; }
  int setNumberParameter(const char*, double) override { return -22; }
  int setStringParameter(const char*, const char*) override { return -22; }
  int setObjectParameter(const char*, const char*) override { return -22; }
  // Gives the same parameterAnswer for any key; the key itself shows up only in the note. The
  // caller owns the returned string and must release it.
  int getParameter(const char* key, const char*, util::IString** result) override {
    e().note(std::string("getParameter:") + key);
    std::lock_guard<std::mutex> g(e().lock());
    *result = new FakeString(e().switches().parameterAnswer);
    return 0;
  }
  void notifyWebPeerJoined(bool) override { e().note("notifyWebPeerJoined"); }
  void notifyPeerCount(int count) override {
    std::lock_guard<std::mutex> g(e().lock());
    e().peerCount = count;
  }

 private:
  static FakeMediaEngine& e() { return FakeMediaEngine::instance(); }
  bool video_ = false;
};

}  // namespace

// Writes down every value one parameter of the chat engine takes.
class ParameterRecorder final : public config::IObserver {
 public:
  explicit ParameterRecorder(std::string key) : key_(std::move(key)) {}
  // Turns the value into text and appends "key=text". For example, che.engine_mode with {"mode":2}
  // adds 2 to engineModes and then che.engine_mode={"mode":2} to parameters. A null string or JSON
  // value, or a type without a case, gives an empty text after the "=".
  bool onValueChanged(const config::AnyValue& v) override {
    FakeMediaEngine& e = FakeMediaEngine::instance();
    std::string text;
    switch (v.type) {
      case config::AnyValue::TYPE_INT: text = std::to_string(v.value.intValue); break;
      case config::AnyValue::TYPE_UINT: text = std::to_string(v.value.uintValue); break;
      case config::AnyValue::TYPE_BOOL: text = v.value.boolValue ? "true" : "false"; break;
      case config::AnyValue::TYPE_STRING: text = v.value.stringValue ? v.value.stringValue : ""; break;
      case config::AnyValue::TYPE_JSON: {
        if (char* printed = v.value.jsonValue ? cJSON_PrintUnformatted(v.value.jsonValue) : nullptr) {
          text = printed;
          // The printed text is allocated by cJSON and has to go back through its own free
          // function.
          cJSON_free(printed);
        }
        if (key_ == "che.engine_mode" && v.value.jsonValue) {
          const cJSON* mode = cJSON_GetObjectItemCaseSensitive(v.value.jsonValue, "mode");
          if (cJSON_IsNumber(mode)) {
            // This guard must end with its block: the same mutex is locked again below, and it is
            // not recursive.
            std::lock_guard<std::mutex> g(e.lock());
            e.engineModes.push_back(mode->valueint);
          }
        }
        break;
      }
      default: break;
    }
    std::lock_guard<std::mutex> g(e.lock());
    e.parameters.push_back(key_ + "=" + text);
    return true;
  }

 private:
  std::string key_;
};

namespace {

struct FakeKey {
  const char* name;
  config::AnyValue::Type type;
};
// Only these keys get a recorder; a value set under another key leaves no entry in parameters.
constexpr FakeKey kFakeKeys[] = {
    {"che.engine_mode", config::AnyValue::TYPE_JSON},
    {"che.video.peer.stop_render", config::AnyValue::TYPE_UINT},
    {"che.video.peer.stop_all_renders", config::AnyValue::TYPE_BOOL},
    {"che.audio.codec.name", config::AnyValue::TYPE_STRING},
    {"che.video.local.adjust.frame_rate", config::AnyValue::TYPE_INT},
    {"che.video.set_send_fec_level", config::AnyValue::TYPE_INT},
    {"che.video.enableAutoVideoResize", config::AnyValue::TYPE_BOOL},
    {"che.video.enableLowBitRateStream", config::AnyValue::TYPE_INT},
};

}  // namespace

// Drops the earlier set first, so a second call does not leave two recorders on one key. A null
// engine therefore just clears. Neither this nor releaseParameters() takes lock_ for made_ and
// observers_, so the two must not run concurrently.
void FakeMediaEngine::makeParameters(config::IConfigEngine* engine) {
  releaseParameters();
  if (!engine) return;
  for (const FakeKey& k : kFakeKeys) {
    config::IParameter* p = engine->createParameter(k.name, k.type, config::IConfigEngine::PARAMETER_EXTERNAL_OBSERVER);
    if (!p) continue;
    auto observer = std::make_unique<ParameterRecorder>(k.name);
    // The parameter gets a raw pointer; observers_ keeps the recorder alive until it is
    // disconnected.
    p->connectExternalObserver(observer.get(), false);
    made_.push_back(p);
    observers_.push_back(std::move(observer));
  }
}

// The order matters: disconnect while the parameter still exists, release it, and destroy the
// recorders last, when nothing points to them. A repeated call finds empty lists and does nothing.
void FakeMediaEngine::releaseParameters() {
  for (config::IParameter* p : made_) {
    p->disconnectExternalObserver();
    p->release();
  }
  made_.clear();
  observers_.clear();
}

FakeMediaEngine::~FakeMediaEngine() = default;

FakeMediaEngine& FakeMediaEngine::instance() {
  static FakeMediaEngine engine;
  return engine;
}

// Wakes the audio call parked in receiveAudioPacket(). Calling it before a packet is parked has no
// lasting effect, since that call sets held_ itself.
void FakeMediaEngine::releaseHeldAudio() {
  std::lock_guard<std::mutex> g(lock_);
  held_ = false;
  heldCv_.notify_all();
}

// Call it while no engine call is running: receiveAudioPacket() reads audioEntryHook without the
// lock, and a parked packet is not released here. The parameter recorders stay attached, as they
// belong to the chat engine object.
void FakeMediaEngine::reset() {
  std::lock_guard<std::mutex> g(lock_);
  switches_ = Switches();
  calls.clear();
  audio.clear();
  video.clear();
  codecSwitches.clear();
  captureProfiles.clear();
  maxBitrates.clear();
  actualSendBitrates.clear();
  calling = capturing = remoteRendering = false;
  // -1 means no count was reported yet, which keeps it apart from a reported 0.
  peerCount = -1;
  parameters.clear();
  engineModes.clear();
  audioEntryHook = nullptr;
  terminateHook = nullptr;
  lightAudio = false;
  audioCount = 0;
  observer = nullptr;
  transport = nullptr;
  listener = nullptr;
  jitter = nullptr;
}

int FakeMediaEngine::setAudioTransport(Audio*, media::IAudioTransport* t) {
  std::lock_guard<std::mutex> g(lock_);
  transport = t;
  return 0;
}

int FakeMediaEngine::registerJitterStatistics(Audio*, media::IJitterStatistics* s) {
  std::lock_guard<std::mutex> g(lock_);
  jitter = s;
  return 0;
}

int FakeMediaEngine::receiveAudioPacket(Audio*, unsigned uid, const uint8_t* data, uint16_t length, int codec,
                                        uint32_t timestamp, uint16_t seq) {
  if (audioEntryHook) audioEntryHook();
  // The light path only counts: no lock, no copy, no record. It also comes before the hold, so a
  // pending holdNextAudio stays pending.
  if (lightAudio.load(std::memory_order_relaxed)) {
    audioCount.fetch_add(1, std::memory_order_relaxed);
    return 17;
  }
  {
    std::unique_lock<std::mutex> g(lock_);
    // One-shot: the switch is cleared first, so only this packet is parked and later ones pass.
    if (switches_.holdNextAudio) {
      switches_.holdNextAudio = false;
      held_ = true;
      holding = true;
      // Waiting gives up lock_, so other threads can record packets and releaseHeldAudio() can get
      // in. A held packet is therefore listed after those that arrived meanwhile. The 60 seconds
      // bound the wait if nobody releases it.
      heldCv_.wait_for(g, std::chrono::seconds(60), [this] { return !held_; });
      held_ = false;
      holding = false;
    }
  }
  FakeAudioPacket p;
  p.uid = uid;
  p.payload.assign(reinterpret_cast<const char*>(data), length);
  p.codec = codec;
  p.timestamp = timestamp;
  p.seq = seq;
  p.thread = currentThreadName();
  std::lock_guard<std::mutex> g(lock_);
  audio.push_back(p);
  ++calls["receiveAudioPacket"];
  return switches_.audioReceiveResult;
}

int FakeMediaEngine::setDtxMode(Audio*, int) {
  note("setDtxMode");
  return 0;
}
int FakeMediaEngine::setPacketization(Audio*, int, int) {
  note("setPacketization");
  return 0;
}
int FakeMediaEngine::setMinPlayoutDelay(Audio*, int) {
  note("setMinPlayoutDelay");
  return 0;
}
int FakeMediaEngine::setMaxPlayoutDelay(Audio*, int) {
  note("setMaxPlayoutDelay");
  return 0;
}

// Copies the payload and descriptors before locking, which keeps the locked part short. Unlike
// audio, it has no hold or light path and always succeeds.
int FakeMediaEngine::receiveVideoPacket(Video*, unsigned uid, const media::IVideoListener::PacketInfo& info) {
  FakeVideoPacket p;
  p.uid = uid;
  p.payload.assign(reinterpret_cast<const char*>(info.payload), info.length);
  p.frameNumber = info.frameNumber;
  p.desc1 = info.desc1;
  p.desc2 = info.desc2;
  p.codec = info.codec;
  p.frameType = info.frameType;
  p.streamType = info.streamType;
  p.desc4 = info.desc4;
  p.desc5 = info.desc5;
  p.thread = currentThreadName();
  std::lock_guard<std::mutex> g(lock_);
  video.push_back(p);
  ++calls["receiveVideoPacket"];
  return 0;
}

int FakeMediaEngine::receiveVideoRtcp(Video*, unsigned, const uint8_t*, uint16_t, bool) {
  note("receiveVideoRtcp");
  return 0;
}

int FakeMediaEngine::setVideoListener(Video*, media::IVideoListener* l) {
  std::lock_guard<std::mutex> g(lock_);
  listener = l;
  return 0;
}

int FakeMediaEngine::runVideoStatistics(Video*) {
  note("runVideoStatistics");
  return 0;
}

int FakeMediaEngine::startCapture(Video*, int) {
  note("startCapture");
  std::lock_guard<std::mutex> g(lock_);
  // A failing switch leaves capturing unchanged, so isCapturing() follows what the caller was
  // told.
  if (switches_.startCaptureResult == 0) capturing = true;
  return switches_.startCaptureResult;
}

int FakeMediaEngine::stopCapture(Video*) {
  note("stopCapture");
  std::lock_guard<std::mutex> g(lock_);
  capturing = false;
  return 0;
}

bool FakeMediaEngine::isCapturing(Video*) {
  std::lock_guard<std::mutex> g(lock_);
  return capturing;
}

int FakeMediaEngine::startRender(Video*, unsigned) {
  note("startRender");
  std::lock_guard<std::mutex> g(lock_);
  remoteRendering = true;
  return 0;
}

int FakeMediaEngine::startLocalRender(Video*) {
  note("startLocalRender");
  return 0;
}

bool FakeMediaEngine::isRemoteRendering(Video*) {
  std::lock_guard<std::mutex> g(lock_);
  return remoteRendering;
}

int FakeMediaEngine::stopLocalRender(Video*) {
  note("stopLocalRender");
  return 0;
}

// The index is recorded even when refused. Indexes above 7 fail whatever the switch says: 8 gives
// -1, while 7 gives switchCodecResult.
int FakeMediaEngine::switchCodec(Video*, int index) {
  std::lock_guard<std::mutex> g(lock_);
  codecSwitches.push_back(index);
  return index > 7 ? -1 : switches_.switchCodecResult;
}

int FakeMediaEngine::setVideoSize(Video*, uint16_t, uint16_t) {
  note("setVideoSize");
  return 0;
}
int FakeMediaEngine::setMaxBitrate(Video*, int bps) {
  note("setMaxBitrate");
  std::lock_guard<std::mutex> g(lock_);
  maxBitrates.push_back(bps);
  return 0;
}
int FakeMediaEngine::setActualSendBitrate(Video*, int a, int b) {
  note("setActualSendBitrate");
  std::lock_guard<std::mutex> g(lock_);
  actualSendBitrates.push_back({a, b});
  return 0;
}
int FakeMediaEngine::applyCaptureProfile(Video*, int w, int h, int fps, int bps) {
  std::lock_guard<std::mutex> g(lock_);
  captureProfiles.push_back({w, h, fps, bps});
  return 0;
}
int FakeMediaEngine::setFrameRate(Video*, int) {
  note("setFrameRate");
  return 0;
}
int FakeMediaEngine::notifyNetworkType(Video*, unsigned, int) {
  note("notifyNetworkType");
  return 0;
}

std::string currentThreadName() {
  // Linux thread names hold at most 15 characters plus the terminator, so 32 is ample;
  // "RtcEngineThread" just fits. The zeroed buffer yields an empty string if the lookup fails.
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

// Linux lists one directory per live thread under /proc/self/task, with the name in its comm file.
// An unreadable directory gives an empty list.
std::vector<std::string> processThreadNames() {
  std::vector<std::string> names;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return names;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream in(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    // A thread can end between the listing and the read; it is then left out.
    if (std::getline(in, name)) names.push_back(name);
  }
  closedir(dir);
  return names;
}

// Compares with a snapshot of whole names. Linux keeps only 15 characters, so a longer name never
// matches.
bool hasThread(const std::string& name) {
  std::vector<std::string> names = processThreadNames();
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace testing
}  // namespace rtc
}  // namespace tavro

// ---- The exports the loader binds ------------------------------------------------------------------

using tavro::rtc::testing::FakeMediaEngine;

extern "C" {

// Returns the token even when creation is set to fail, so the failure surfaces in
// createChatEngine(). The guard ends before makeParameters() because recorders lock the same
// mutex.
tavro::media::MediaEngineParameterCollection* createParameterCollection(tavro::config::IConfigEngine* engine) {
  FakeMediaEngine& e = FakeMediaEngine::instance();
  e.note("createParameterCollection");
  bool made = false;
  {
    std::lock_guard<std::mutex> g(e.lock());
    made = !e.switches().createReturnsNull;
  }
  // The parameters end with the chat engine object; without one they are not made.
  if (made) e.makeParameters(engine);
  return reinterpret_cast<tavro::media::MediaEngineParameterCollection*>(&tavro::rtc::testing::g_collectionToken);
}

tavro::media::IChatEngine* createChatEngine(tavro::media::MediaEngineParameterCollection*, unsigned int,
                                            tavro::rtc::che::chat_engine_context_t*) {
  FakeMediaEngine& e = FakeMediaEngine::instance();
  {
    std::lock_guard<std::mutex> g(e.lock());
    // The switch should not change between the two create calls: parameters made for an engine
    // then refused would have no destructor to release them.
    if (e.switches().createReturnsNull) return nullptr;
  }
  return new tavro::rtc::testing::FakeChatEngine();
}

// The remaining exports give fixed answers and leave no record, so tests cannot observe calls to
// them.
tavro::media::ITraceService* createTraceService() { return nullptr; }
const char* findChatEngineProfile(const char*) { return nullptr; }
const char* getChatEngineVersionEx(int* build) {
  if (build) *build = 1;
  return "fake";
}
const char* getChatEngineSourceVersion() { return "0000000000000000000000000000000000000000"; }
int validateVideoParameters(int&, int&, int&, int&, bool) { return 0; }
int registerAudioFrameObserver(tavro::media::IAudioFrameObserver*) { return 0; }
int pushAudioFrame(tavro::media::MEDIA_SOURCE_TYPE, tavro::media::IAudioFrameObserver::AudioFrame*, bool) { return 0; }
int registerVideoFrameObserver(tavro::media::IVideoFrameObserver*) { return 0; }
int registerVideoRenderFactory(tavro::media::IExternalVideoRenderFactory*) { return 0; }
void userManagerPendingView(void*, int64_t, uint32_t) {}
void userManagerBindUserView(uint32_t, int64_t, int, void*) {}
void userManagerClearUserViews(void*) {}
}
