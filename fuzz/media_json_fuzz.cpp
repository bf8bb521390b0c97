// The media engine's JSON node and the "che.*" handlers that read JSON documents from outside
// (setParameters of the host or the media server): the first input byte picks the reader, the
// rest is the document.
//   0: every typed, array and object read of JsonNode on the members a handler would look up;
//   1: the engine-mode, codec-quality and audio-profile handlers of the parameter collection,
//      over the RTC stack's configuration engine, through setParameters and directly.
//   'a': the audio engine wrapper's JSON-valued keys (effects, files, per-user volume, volume
//      indication) over a running engine of the built-in modules.
//   'Q': the chat engine's getParameters query (audio and camera forms, into a buffer of the
//      size the second byte gives) and the JSON and number arguments of getParameter.
//   'v': the video engine's JSON-valued "che.video.*" handlers, on one real initialised engine.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "chat_engine/audio_engine_wrapper.h"
#include "chat_engine/chat_engine_parameter_helper.h"
#include "chat_engine/json_node.h"
#include "chat_engine/media_engine_context.h"
#include "chat_engine/media_engine_parameter_collection.h"
#include "chat_engine/video_engine.h"
#include "chat_engine/video_engine_impl.h"
#include "chat_engine_api.h"
#include "common/log.h"
#include "main/rtc_parameters.h"

using tavro::media::JsonNode;
using tavro::media::MediaEngineParameterCollection;

std::vector<std::string> tavroFuzzSeeds() {
  return {
      std::string(1, '\0') + "{\"mode\":3,\"videoEnabled\":true,\"list\":[1,\"a\",2.5],\"o\":{\"k\":1}}",
      std::string(1, '\0') + "[{\"Rate\":5},-1,null,true]",
      std::string(1, '\1') + "{\"mode\":2,\"videoEnabled\":true}",
      std::string(1, '\1') + "{\"fullband\":true,\"stereo\":false,\"fullBitrate\":true}",
      std::string(1, '\1') + "{\"config\":5,\"scenario\":3}",
      // The audio engine wrapper's JSON keys.
      "a{\"uid\":7,\"volume\":40}",
      "a{\"soundId\":3,\"filePath\":\"e.wav\",\"loop\":1,\"pitch\":1.5,\"pan\":-0.5,\"gain\":250}",
      "a{\"uid\":4294967295,\"pan\":1e308,\"gain\":-2147483648,\"interval\":200,\"smooth\":3}",
      "a{\"filePath\":\"m.mp3\",\"cycle\":0,\"loopback\":true,\"replace\":true,\"file\":\"\",\"loop\":-1}",
      std::string("Q\x40") + "{\"audioEngine\":[\"codecCount\",\"muteStatus\",\"codecs\"]}",
      std::string("Q\x08") +
          "{\"audioEngine\":[[\"playoutDeviceName\",1],[\"recordingDeviceName\"],\"playoutDevices\"]}",
      std::string("Q\x05") + "{\"audioEngine\":[{\"video\":{\"getCameraParameter\":{\"iso\":1}}}]}",
      std::string("Q\0", 2) + "{\"audioEngine\":[{\"video\":{}}],\"x\":[1]}",
      std::string("Q\x10") + "[1,\"42\"]",
      // The video handlers' documents: each is given to every JSON-valued video key.
      "v{\"uid\":5,\"stream\":1,\"uid1\":0,\"uid2\":5,\"enabled\":true,\"mode\":1}",
      "v{\"width\":1280,\"height\":720,\"bitrate\":800000,\"frame_rate\":15}",
      "v{\"width\":65535,\"height\":65535,\"frame_rate\":255,\"interval\":-1}",
      "v{\"width\":160,\"height\":90,\"frameRate\":7,\"bitRate\":100}",
      "v{\"id\":0,\"captureFreq\":5,\"top\":0,\"left\":0,\"bottom\":-1,\"right\":9}",
      "v{\"x\":1,\"y\":2,\"preview\":true,\"orientation\":270,\"uid\":4294967295}",
  };
}

namespace {

const char* const kNames[] = {"mode", "videoEnabled", "config", "scenario", "fullband", "stereo",
                              "fullBitrate", "uid", "stream", "list", "o", "Rate", ""};

size_t readAll(JsonNode& node, int depth) {
  size_t sum = node.toString(false).size() + node.toString(true).size();
  for (const char* name : kNames) {
    int i = 0;
    unsigned u = 0;
    bool b = false;
    sum += node.tryGetIntValue(name, i) + node.tryGetUIntValue(name, u) +
           node.tryGetBooleanValue(name, b);
    sum += static_cast<size_t>(node.getIntValue(name, 1)) + node.getUIntValue(name, 2) +
           node.getBooleanValue(name, true);
    double d = node.getDoubleValue(name, 0.5);
    sum += d == d ? 1 : 0;
    const char* s = node.getStringValue(name, "");
    sum += s ? std::string(s).size() : 0;
    if (depth < 3) {
      JsonNode array;
      node.getArray(array, name);
      for (int n = -1; n < 4; ++n) {
        sum += static_cast<size_t>(array.intAt(n, 0));
        const char* e = array.stringAt(n, nullptr);
        sum += e ? std::string(e).size() : 0;
      }
      JsonNode object;
      node.getObject(object, name, depth == 0);
      sum += readAll(object, depth + 1);
    }
  }
  for (auto it = JsonNode::Iterator::begin(node); !it.atEnd(); it = it.next()) ++sum;
  return sum;
}

// ---- The video engine's JSON-valued handlers ----

// One initialised engine for the whole run, over its own configuration engine: its binder
// connects the keys once, as in a call. Never destroyed (its threads run to the end).
struct VideoJsonTarget {
  std::unique_ptr<tavro::rtc::RtcParameters> config{tavro::rtc::createConfigEngine()};
  MediaEngineParameterCollection* collection = createParameterCollection(config.get());
  tavro::media::MediaEngineContext context;
  tavro::media::VideoEngineImpl* engine = nullptr;
};

VideoJsonTarget& videoJsonTarget() {
  static VideoJsonTarget* target = [] {
    VideoJsonTarget* t = new VideoJsonTarget;
    t->context.parameters = t->collection;
    t->engine = static_cast<tavro::media::VideoEngineImpl*>(
        tavro::media::createVideoEngine(&t->context, nullptr, nullptr));
    t->engine->init();
    return t;
  }();
  return *target;
}

const char* const kVideoJsonKeys[] = {
    "che.video.start_screen_capture", "che.video.update_screen_capture_region",
    "che.video.switch_view_by_uid",   "che.video.local.resolution",
    "che.video.local.bitrate",        "che.video.peer.receive",
    "che.video.render_mode",          "che.video.view_orientation",
    "che.video.fec.mode",             "che.video.setstream",
    "che.video.codec.sei",            "che.video.lowBitRateStreamParameter",
    "che.video.camera.focus",
};

size_t setVideoJsonKeys(const std::string& text) {
  VideoJsonTarget& target = videoJsonTarget();
  size_t sum = 0;
  for (const char* key : kVideoJsonKeys) {
    const std::string document = std::string("{\"") + key + "\":" + text + "}";
    sum += static_cast<size_t>(target.config->onSetParameters(document.c_str(), false, true));
  }
  return sum;
}

}  // namespace

// ---- The audio engine wrapper's JSON-valued keys ----
namespace {

// One wrapper over a running engine for the whole run: making an engine per input would
// measure thread start-up, not the handlers.
struct AudioKeysHarness {
  AudioKeysHarness() : engine(tavro::rtc::createConfigEngine()) {
    context.parameters = createParameterCollection(engine.get());
    wrapper = tavro::media::AudioEngineWrapper::Create(&context, nullptr);
    if (wrapper) wrapper->init();
  }
  std::unique_ptr<tavro::rtc::RtcParameters> engine;
  tavro::media::MediaEngineContext context;
  tavro::media::AudioEngineWrapper* wrapper = nullptr;
};

// The conversation recording ("che.audio.start_recording") is left out: it writes files.
int fuzzAudioJsonKeys(const std::string& text) {
  static AudioKeysHarness* harness = new AudioKeysHarness();
  int sink = 0;
  for (const char* key :
       {"che.audio.playout.uid.volume", "che.audio.game_adjust_effect_volume",
        "che.audio.game_play_effect", "che.audio.game_preload_effect",
        "che.audio.game_place_sound_position", "che.audio.volume_indication",
        "che.audio.start_file_as_playout", "che.audio.start_file_as_record"}) {
    std::string document = std::string("{\"") + key + "\":" + text + "}";
    sink += harness->engine->setParameters(document.c_str());
  }
  return sink;
}

}  // namespace

// ---- The chat engine's read-only queries ('Q').
namespace {

// A video engine with two cameras, one of them unreadable, whose camera parameter is its name.
class FuzzCameraEngine : public tavro::media::IVideoEngine {
 public:
  int init() override { return 0; }
  int terminate() override { return 0; }
  int numberOfCaptureDevices() override { return 2; }
  int getCaptureDevice(int index, char* name, int nameSize, char* id, int idSize) override {
    if (index != 0) return -1;
    snprintf(name, nameSize, "camera");
    snprintf(id, idSize, "camera-id");
    return 0;
  }
  int getCameraParameter(const char* name, std::string& text) override {
    text = name;
    return 0;
  }
};

int fuzzHelperQueries(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
  std::unique_ptr<tavro::rtc::RtcParameters> engine(tavro::rtc::createConfigEngine());
  MediaEngineParameterCollection* collection = createParameterCollection(engine.get());
  FuzzCameraEngine cameras;
  volatile size_t sink = 0;
  for (tavro::media::IVideoEngine* video : {static_cast<tavro::media::IVideoEngine*>(nullptr),
                                            static_cast<tavro::media::IVideoEngine*>(&cameras)}) {
    tavro::media::ChatEngineParameterHelper helper(nullptr, video, collection);
    // A heap buffer of exactly the size given, so that a copy past it is caught.
    const size_t capacity = data[1];
    std::unique_ptr<char[]> buffer(new char[capacity + 1]);
    size_t length = capacity;
    sink = sink + helper.getParameters(text.c_str(), capacity ? buffer.get() : nullptr, &length);
    for (const char* key : {"che.audio.get_playback_device_name", "che.video.local.get_camera_name",
                            "che.video.user.params", "che.video.local.enum_camera"}) {
      std::string answer;
      sink = sink + helper.getParameter(key, text.c_str(), answer) + answer.size();
    }
  }
  collection->release();
  (void)sink;
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= 1 && size <= 65536 && data[0] == 'a') {
    tavro::commons::log_config::enabled_filters = 0;
    volatile int audioSink =
        fuzzAudioJsonKeys(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
    (void)audioSink;
    return 0;
  }
  if (size < 1 || size > 65536) return 0;
  if (data[0] == 'Q') return fuzzHelperQueries(data, size);
  tavro::commons::log_config::enabled_filters = 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  JsonNode node(text.c_str());
  volatile size_t sink = 0;
  if (data[0] == 'v') {
    sink = setVideoJsonKeys(text);
    return 0;
  }
  if (data[0] % 2 == 0) {
    sink = readAll(node, 0);
    return 0;
  }
  std::unique_ptr<tavro::rtc::RtcParameters> engine(tavro::rtc::createConfigEngine());
  MediaEngineParameterCollection* collection = createParameterCollection(engine.get());
  sink = sink + collection->applyMediaEngineMode(node.item()) +
         collection->applyCodecQuality(node.item()) + collection->applyAudioProfile(node.item());
  for (const char* key : {"che.engine_mode", "che.audio.codec.hq", "che.audio.profile",
                          "che.video.setstream"}) {
    std::string document = std::string("{\"") + key + "\":" + text + "}";
    sink = sink + engine->setParameters(document.c_str());
  }
  collection->release();
  (void)sink;
  return 0;
}
