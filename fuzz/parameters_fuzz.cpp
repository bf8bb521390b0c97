// Parameter JSON: the set and get paths of the parameter registry, which take documents from the
// host, from downloaded policies and from the media server. The first input byte picks the
// caller (engine API set, remote set through the default key filter, configuration-engine set,
// engine profile kept as original, get request), the rest is the JSON text. The registry holds
// the call's 53 keys with filters like the call context's, the configuration-engine kinds over
// every value type with an observer and a filter that read what they are given, and a prefix
// handler that takes kept values afterwards. Every answer must be a JSON object whose log text
// can be made.
#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "main/call_parameter_collection.h"
#include "main/config_parameter_helper.h"
#include "main/rtc_engine_notification.h"
#include "main/rtc_parameters.h"

namespace {

using namespace tavro::rtc;
using tavro::config::AnyValue;
using tavro::config::IConfigEngine;
using tavro::config::IParameter;

// Reads every byte it is shown, so that a dangling value pointer is seen by AddressSanitizer.
size_t touch(const AnyValue& v) {
  switch (v.type) {
    case AnyValue::TYPE_STRING:
      return v.value.stringValue ? std::strlen(v.value.stringValue) : 0;
    case AnyValue::TYPE_JSON: {
      if (!v.value.jsonValue) return 0;
      char* text = cJSON_PrintUnformatted(v.value.jsonValue);
      size_t n = text ? std::strlen(text) : 0;
      cJSON_free(text);
      return n;
    }
    default:
      return static_cast<size_t>(v.value.intValue & 1);
  }
}

class Watcher : public tavro::config::IObserver, public tavro::config::IFilter {
 public:
  size_t seen = 0;
  bool onValueChanged(const AnyValue& v) override {
    seen += touch(v);
    return true;
  }
  bool onFilterValue(const AnyValue& v) override {
    seen += touch(v);
    return (seen & 3) != 0;
  }
};

// Takes every kept value of its prefix and answers it back.
class PrefixTaker : public IRtcParameter {
 public:
  int onSetParameter(const std::string&, cJSON* const& value) override { return value->type & 1 ? 0 : -2; }
  int onGetParameter(const std::string&, const char*, JsonWrapper& out) override {
    out.setIntValue(1);
    return 0;
  }
};

const char* const kCheKeys[] = {"che.int", "che.uint", "che.bool", "che.double", "che.string", "che.json"};

void run(uint8_t caller, const char* text) {
  RtcEngineNotification notification(nullptr, false);
  RtcParameters registry(nullptr, &notification);
  CallParameterCollection call(registry);
  ParameterHasSlots owner;
  // Filters shaped like the call context's.
  call.network.udpPortRange.connect(&owner, [](int& low, int& high) {
    return low > 0 && high <= 65535 && low < high ? 0 : -2;
  });
  call.misc.encryptionMode.connect(&owner, [](std::string& mode) {
    for (char& c : mode) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return mode.empty() || mode == "aes-128-xts" || mode == "aes-256-xts" || mode == "aes-128-ecb" ? 0 : -2;
  });
  call.network.proxyServer.connect(&owner, [](int& type, std::string& address, int& port) {
    return type == 0 && !address.empty() && port > 0 ? 0 : -2;
  });
  size_t observed = 0;
  call.audio.mutePeer.connect(&owner, [&observed](const JsonWrapper& v) { observed += v.toString(false).size(); });
  call.network.renewChannelKey.connect(&owner, [&observed](const std::string& key) { observed += key.size(); });

  Watcher watcher;
  std::vector<IParameter*> made;
  for (int kind = 0; kind <= 4; ++kind) {
    for (int type = 0; type <= 5; ++type) {
      // One kind per type and round; the names repeat, so later rounds find them taken.
      IParameter* p = registry.createParameter(kCheKeys[type], static_cast<AnyValue::Type>(type),
                                               static_cast<IConfigEngine::PARAMETER_TYPE>((kind + type) % 5));
      if (!p) continue;
      p->connectExternalObserver(&watcher, true);
      p->connectExternalFilter(&watcher, true);
      made.push_back(p);
    }
  }

  switch (caller % 5) {
    case 0:
      registry.onSetParameters(text, true, false);
      break;
    case 1:
      registry.onSetRemoteParameters(text, defaultRemoteParameterFilter, false, false);
      break;
    case 2:
      registry.setParameters(text);
      break;
    case 3: {
      JsonWrapper profile(text);
      registry.onSetParameters(profile, true, true, true);
      break;
    }
    default:
      break;
  }

  PrefixTaker taker;
  registry.registerHandler2("x.", &taker);
  std::string request = caller % 5 == 4 ? std::string(text) : std::string("[\"rtc.vos_list\",\"che.json:a\"]");
  JsonWrapper answer;
  if (registry.onGetParameters(request.c_str(), answer) == 0) {
    if (!answer.isObject()) std::abort();
    parameterLogText(answer);
  }
  for (IParameter* p : made) {
    std::string copy;
    p->copyString(copy);
    p->copyJsonText(copy);
    AnyValue v;
    if (p->getValue(v)) touch(v);
    if (p->getOriginalValue(v)) touch(v);
  }
  parameterLogText(registry.pendingParameters());
  registry.unregisterHandler2("x.");
  for (auto it = made.rbegin(); it != made.rend(); ++it) (*it)->release();
}

}  // namespace

std::vector<std::string> tavroFuzzSeeds() {
  const std::vector<std::pair<int, std::string>> docs = {
      {0, "{\"rtc.vos_port\":5000,\"rtc.audio.enabled\":true,\"rtc.video.profile\":1}"},
      {0, "{\"rtc.vocs_list\":[\"10.0.0.1\",5,\"10.0.0.2\"],\"rtc.udp_port_range\":[40000,41000]}"},
      {0, "{\"rtc.proxy_server\":[0,\"10.1.1.1\",1080],\"rtc.encryption.mode\":\"AES-256-XTS\"}"},
      {0, "{\"x.later\":{\"a\":[1,2]},\"nodot\":1,\"\":2,\"rtc.renew_channel_key\":\"k\"}"},
      {0, "{\"rtc.audio.mute_peer\":{\"uid\":3,\"mute\":true},\"rtc.client_role\":[1,\"perm\"]}"},
      {1, "{\"rtc.log_file\":\"/tmp/x\",\"rtc.vos_port\":5000,\"RTC.API.X\":1}"},
      {1, "{\"rtc.encryption.master_key\":\"secret\",\"che.json\":{\"k\":[true]}}"},
      {2, "{\"che.int\":2.9,\"che.uint\":-1,\"che.bool\":true,\"che.double\":0.5}"},
      {2, "{\"che.string\":\"text\",\"che.json\":null}"},
      {3, "{\"che.string\":\"studio\",\"che.int\":4}"},
      {4, "[\"rtc.video.profile\",5,\"\",\"k:\",\"che.int:abc\",\"rtc.netob\"]"},
      {4, "[\"x.later\",\"rtc.encryption.master_key\"]"},
  };
  std::vector<std::string> seeds;
  for (const auto& d : docs) seeds.push_back(std::string(1, static_cast<char>(d.first)) + d.second);
  return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  // The registry reads zero-terminated text: an exact copy with its terminator.
  std::vector<char> text(data + 1, data + size);
  text.push_back('\0');
  run(data[0], text.data());
  return 0;
}
