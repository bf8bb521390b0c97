// The media engine's JSON node and the "che.*" handlers that read JSON documents from outside
// (setParameters of the host or the media server): the first input byte picks the reader, the
// rest is the document.
//   0: every typed, array and object read of JsonNode on the members a handler would look up;
//   1: the engine-mode, codec-quality and audio-profile handlers of the parameter collection,
//      over the RTC stack's configuration engine, through setParameters and directly.
//   'v': the video engine's JSON-valued "che.video.*" handlers, on one real initialised engine.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "chat_engine/json_node.h"
#include "chat_engine/media_engine_parameter_collection.h"
#include "chat_engine_api.h"
#include "common/log.h"
#include "main/rtc_parameters.h"
// The video engine's JSON-valued "che.video.*" handlers ('v').
#include "chat_engine/media_engine_context.h"
#include "chat_engine/video_engine_impl.h"

using tavro::media::JsonNode;
using tavro::media::MediaEngineParameterCollection;

std::vector<std::string> tavroFuzzSeeds() {
  return {
      std::string(1, '\0') + "{\"mode\":3,\"videoEnabled\":true,\"list\":[1,\"a\",2.5],\"o\":{\"k\":1}}",
      std::string(1, '\0') + "[{\"Rate\":5},-1,null,true]",
      std::string(1, '\1') + "{\"mode\":2,\"videoEnabled\":true}",
      std::string(1, '\1') + "{\"fullband\":true,\"stereo\":false,\"fullBitrate\":true}",
      std::string(1, '\1') + "{\"config\":5,\"scenario\":3}",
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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) return 0;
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
