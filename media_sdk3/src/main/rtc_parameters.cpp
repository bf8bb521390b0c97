#include "main/rtc_parameters.h"

#include <cjson/cJSON.h>
#include <strings.h>

#include <cstring>
#include <memory>
#include <vector>

#include "common/log.h"
#include "main/config_parameter_helper.h"
#include "main/rtc_context.h"
#include "main/rtc_engine_notification.h"

namespace tavro {
namespace rtc {

using commons::cjson::JsonWrapper;

namespace {

// Both tables start with room for 10 entries at a load factor of 1.
constexpr size_t kInitialBuckets = 10;

// The keys a remote set (a policy document) may reach: numbers and switches that tune quality,
// timers and codecs. Nothing else is applied: no key that names a file or path, a server, a
// port or an ICE list, the channel mode, profile or peer-to-peer, a mute, a pause or an
// enable, retransmission, the client role or type, encryption, the recorder's own media-engine
// settings, or a key that starts or stops a recording, a dump, a file or a device.
constexpr const char* kRemoteAllowedKeys[] = {
    // Call-level audio and video coding.
    "rtc.audio.codec", "rtc.audio.dtx", "rtc.audio.frames_per_packet", "rtc.audio.interleaves_per_packet",
    "rtc.audio.high.quality.mode", "rtc.audio.network_optimized", "rtc.video.bitrate_limit", "rtc.video.profile",
    "rtc.video.codec", "rtc.video.prefer_frame_rate", "rtc.video.web_h264_interop_enable", "rtc.dual_stream_mode",
    // Timers, playout delay and what is indicated or reported.
    "rtc.connection_lost_period", "rtc.peer.offline_period", "rtc.min_playout_delay",
    "rtc.audio_quality_indication", "rtc.transport_quality_indication", "rtc.report_level",
    "rtc.compatible_mode",
    // Media-engine audio processing and coding.
    "che.audio.enable.aec", "che.audio.enable.ns", "che.audio.agcOn", "che.audio.bssOn", "che.audio.agc_gain",
    "che.audio.aec_delay_offset", "che.audio.enable.howling_control", "che.audio.enable.livehc",
    "che.audio.hard.limiter.mixing", "che.audio.transient_status", "che.audio.intelligibility_status",
    "che.audio.bwe_status", "che.audio.codec.bitrate", "che.audio.codec.hq", "che.audio.codec.name",
    "che.audio.frame.number", "che.audio.interleave.number", "che.audio.fullband.codec", "che.audio.stereo.codec",
    "che.audio.quality.streaming", "che.audio.profile", "che.audio.scenario",
    // Media-engine video coding.
    "che.video.keyFrameInterval", "che.video.maxVideoFrameRate", "che.video.startVideoBitRate",
    "che.video.local.max_bitrate", "che.video.maxBitRateSupported", "che.video.h264Profile", "che.video.rcMethod",
    "che.video.fec.mode", "che.video.moreFecSchemeEnable", "che.video.enableLowBitRateStream",
    "che.video.lowBitRateStreamParameter", "che.video.live.default_min_delay", "che.video.standardVP8",
    "che.video.videoCodecIndex", "che.video.enableAutoVideoResize", "che.video.prefer_frame_rate",
    "che.video.web_h264_interop_enable",
};

// At most this many refused key names are remembered to log each once; later ones are counted.
constexpr size_t kRefusedNamesLogged = 64;

// Values never written to the log: the media encryption key, a renewed channel key, the
// client role's permission key and the recording keys.
constexpr const char* kSecretKeys[] = {"rtc.encryption.master_key", "rtc.renew_channel_key", "rtc.client_role",
                                       // The recording key opens the channel's recording.
                                       "rtc.api.start_recording_service", "rtc.api.stop_recording_service"};
constexpr const char kHiddenValue[] = "***";

bool equalsIgnoreCase(const char* a, const char* b) { return strcasecmp(a, b) == 0; }
bool startsWithIgnoreCase(const char* text, const char* prefix) {
  return strncasecmp(text, prefix, std::strlen(prefix)) == 0;
}

// Byte comparison over the prefix's length.
bool startsWith(const char* text, const std::string& prefix) {
  return std::strncmp(text, prefix.c_str(), prefix.size()) == 0;
}

// Keeps the notification's report suppression at the caller's wish for one request and puts
// the previous state back on every way out.
class SuppressionScope {
 public:
  SuppressionScope(RtcEngineNotification* notification, bool suppress) : notification_(notification) {
    if (notification_) previous_ = notification_->suppressApiEvents(suppress);
  }
  ~SuppressionScope() {
    if (notification_) notification_->suppressApiEvents(previous_);
  }
  SuppressionScope(const SuppressionScope&) = delete;
  SuppressionScope& operator=(const SuppressionScope&) = delete;

 private:
  RtcEngineNotification* notification_;
  bool previous_ = false;
};

template <template <typename> class Kind>
IRtcParameter* makeParameter(RtcParameters& registry, const char* name, config::AnyValue::Type type) {
  switch (type) {
    case config::AnyValue::TYPE_INT:
      return new Kind<int>(registry, name);
    case config::AnyValue::TYPE_UINT:
      return new Kind<unsigned int>(registry, name);
    case config::AnyValue::TYPE_BOOL:
      return new Kind<bool>(registry, name);
    case config::AnyValue::TYPE_DOUBLE:
      return new Kind<double>(registry, name);
    case config::AnyValue::TYPE_STRING:
      return new Kind<std::string>(registry, name);
    case config::AnyValue::TYPE_JSON:
      return new Kind<JsonWrapper>(registry, name);
  }
  return nullptr;
}

}  // namespace

bool defaultRemoteParameterFilter(const char* key) {
  if (!key) return false;
  for (const char* allowed : kRemoteAllowedKeys) {
    if (equalsIgnoreCase(key, allowed)) return true;
  }
  return false;
}

bool isSecretParameter(const char* key) {
  if (!key) return false;
  for (const char* secret : kSecretKeys) {
    if (equalsIgnoreCase(key, secret)) return true;
  }
  return false;
}

std::string parameterLogText(const JsonWrapper& parameters, bool formatted) {
  const cJSON* object = parameters.node();
  bool hasSecret = false;
  if (cJSON_IsObject(object)) {
    for (const cJSON* m = object->child; m && !hasSecret; m = m->next) hasSecret = isSecretParameter(m->string);
  }
  if (!hasSecret) return parameters.toString(formatted);
  JsonWrapper copy(parameters.duplicate(), true);
  for (cJSON* m = copy.node()->child; m; m = m->next) {
    if (!isSecretParameter(m->string)) continue;
    cJSON* hidden = cJSON_CreateString(kHiddenValue);
    if (!hidden) return std::string();
    // The replacement takes over the member's name and place; the walk goes on from it.
    hidden->string = m->string;
    hidden->type |= m->type & cJSON_StringIsConst;
    m->string = nullptr;
    cJSON_ReplaceItemViaPointer(copy.node(), m, hidden);
    m = hidden;
  }
  return copy.toString(formatted);
}

RtcParameters::RtcParameters(RtcContext* context, RtcEngineNotification* notification)
    : context_(context),
      notification_(context ? &context->notification() : notification),
      handlers_(kInitialBuckets),
      prefixHandlers_(kInitialBuckets) {
  handlers_.max_load_factor(1.0f);
  prefixHandlers_.max_load_factor(1.0f);
  pending_.setObjectType();
}

RtcParameters::~RtcParameters() = default;

RtcParameters* createConfigEngine() { return new RtcParameters(nullptr); }

// ---- Handler tables ----------------------------------------------------------------------------

bool RtcParameters::registerHandler(const char* key, IRtcParameter* handler) {
  if (!key || !*key || !handler) return false;
  if (!handlers_.emplace(key, handler).second) return false;
  queryParameters(key, handler, true);
  return true;
}

bool RtcParameters::registerHandler2(const char* prefix, IRtcParameter* handler) {
  if (!prefix || !*prefix || !handler) return false;
  if (!prefixHandlers_.emplace(prefix, handler).second) return false;
  queryParameters(prefix, handler, false);
  return true;
}

bool RtcParameters::unregisterHandler(const char* key) { return key && handlers_.erase(key) > 0; }

bool RtcParameters::unregisterHandler2(const char* prefix) { return prefix && prefixHandlers_.erase(prefix) > 0; }

bool RtcParameters::setDefaultHandler(IRtcParameter* handler) {
  defaultHandler_ = handler;
  return true;
}

IRtcParameter* RtcParameters::findHandler(const char* key) const {
  if (!key) return nullptr;
  auto it = handlers_.find(key);
  return it == handlers_.end() ? nullptr : it->second;
}

IRtcParameter* RtcParameters::findHandler2(const char* name) const {
  if (!name) return nullptr;
  for (const auto& entry : prefixHandlers_) {
    if (startsWith(name, entry.first)) return entry.second;
  }
  return nullptr;
}

// ---- Pending values ----------------------------------------------------------------------------

void RtcParameters::queryParameters(const char* keyOrPrefix, IRtcParameter* handler, bool exact) {
  if (!keyOrPrefix || !handler || !pending_.isValid()) return;
  cJSON* store = pending_.node();
  // The values leave the store before the handler runs: it may set parameters itself and so
  // change the store. A refused value goes back unless a newer one for its key came meanwhile.
  std::vector<cJSON*> taken;
  if (exact) {
    cJSON* member = cJSON_GetObjectItem(store, keyOrPrefix);
    if (member) taken.push_back(cJSON_DetachItemViaPointer(store, member));
  } else {
    std::string prefix(keyOrPrefix);
    for (cJSON* member = store->child; member;) {
      cJSON* next = member->next;
      if (member->string && startsWith(member->string, prefix)) taken.push_back(cJSON_DetachItemViaPointer(store, member));
      member = next;
    }
  }
  for (cJSON* member : taken) {
    if (handler->onSetParameter(member->string, member) != 0 && !cJSON_GetObjectItem(pending_.node(), member->string)) {
      cJSON_AddItemToArray(pending_.node(), member);
    } else {
      cJSON_Delete(member);
    }
  }
}

int RtcParameters::setParameters(const char* name, const cJSON* node) {
  if (name && node && std::strchr(name, '.')) {
    cJSON* copy = cJSON_Duplicate(node, 1);
    if (copy) {
      // The latest spelling of the key replaces an earlier value of any case.
      cJSON_DeleteItemFromObject(pending_.node(), name);
      cJSON_AddItemToObject(pending_.node(), name, copy);
    }
  }
  return kPending;
}

// ---- Sets ----------------------------------------------------------------------------------------

int RtcParameters::onSetParameters(JsonWrapper& object, bool cacheUnknown, bool suppressReport,
                                   bool keepAsOriginal) {
  return applyObject(object, cacheUnknown, suppressReport, keepAsOriginal, nullptr);
}

int RtcParameters::onSetParameters(const char* text, bool cacheUnknown, bool suppressReport) {
  JsonWrapper object(text);
  if (!object.isValid()) return kInvalidJson;
  return applyObject(object, cacheUnknown, suppressReport, false, nullptr);
}

int RtcParameters::onSetRemoteParameters(JsonWrapper& object, const RemoteParameterFilter& filter,
                                         bool cacheUnknown, bool suppressReport) {
  return applyObject(object, cacheUnknown, suppressReport, false, &filter);
}

int RtcParameters::onSetRemoteParameters(const char* text, const RemoteParameterFilter& filter, bool cacheUnknown,
                                         bool suppressReport) {
  JsonWrapper object(text);
  if (!object.isValid()) return kInvalidJson;
  return applyObject(object, cacheUnknown, suppressReport, false, &filter);
}

int RtcParameters::applyObject(JsonWrapper& object, bool cacheUnknown, bool suppressReport, bool keepAsOriginal,
                               const RemoteParameterFilter* filter) {
  if (!object.isObject()) return kInvalidJson;
  SuppressionScope suppression(notification_, suppressReport);
  // A remote object may carry anything under any key: its values stay out of the log.
  if (!suppressReport && !filter) commons::log(commons::log_info, "[rp] %s", parameterLogText(object).c_str());

  int result = kEmptyObject;
  cJSON* member = object.node()->child;
  while (member) {
    // A handler may change the object it is applied from no more than any caller would; the
    // next member is taken first all the same.
    cJSON* next = member->next;
    const char* name = member->string ? member->string : "";
    int r = applyMember(name, member, keepAsOriginal, filter);
    // A remote set keeps a value nobody handles yet only for a key of the tuning allowlist (the
    // media engine's keys exist only while it does), never an unknown key: a kept value reaches
    // whatever handler registers under its name later.
    const bool keep = cacheUnknown && (!filter || defaultRemoteParameterFilter(name));
    if (r == kPending || (r == kNoHandler && keep)) {
      r = setParameters(name, member);
    } else {
      report(name, r);
    }
    result = r;
    member = next;
  }
  return result;
}

int RtcParameters::applyMember(const char* name, cJSON* value, bool keepAsOriginal,
                               const RemoteParameterFilter* filter) {
  if (!*name) return kNoHandler;
  if (filter && !(*filter && (*filter)(name))) {
    logRefused(name);
    return kRefused;
  }
  std::string key(name);
  int r = kNoHandler;
  // Exact handler, then the default handler, then a prefix; each passes on only with -4.
  IRtcParameter* candidates[] = {findHandler(name), defaultHandler_, findHandler2(name)};
  for (IRtcParameter* handler : candidates) {
    if (!handler) continue;
    r = handler->onSetParameter(key, value);
    if (r == 0 && keepAsOriginal) handler->setOriginalValue(value);
    if (r != kNoHandler) return r;
  }
  return r;
}

// The name only (the value may be anything a sender chose), once per name: a policy is applied
// again on every refresh.
void RtcParameters::logRefused(const char* name) {
  if (refusedLogged_.count(name)) return;
  if (refusedLogged_.size() < kRefusedNamesLogged) {
    refusedLogged_.insert(name);
    commons::log(commons::log_warning, "[rp] refused remote parameter '%s'", name);
    return;
  }
  if (refusedUnlogged_++ == 0) {
    commons::log(commons::log_warning, "[rp] refused remote parameters past %zu names are no longer logged",
                 kRefusedNamesLogged);
  }
}

void RtcParameters::report(const char* name, int result) {
  if (notification_) notification_->onApiCallExecuted(name, result);
}

// ---- Gets --------------------------------------------------------------------------------------

int RtcParameters::onGetParameters(const char* text, JsonWrapper& out) {
  JsonWrapper request(text);
  if (!request.isArray()) return kInvalidJson;
  commons::log(commons::log_info, "[rp] %s", request.toString(false).c_str());
  out.setObjectType();
  for (const cJSON* item = request.node()->child; item; item = item->next) {
    if (!cJSON_IsString(item) || !item->valuestring || !*item->valuestring) continue;
    std::string key(item->valuestring);
    const char* args = nullptr;
    std::string argsText;
    size_t colon = key.find(':');
    if (colon != std::string::npos) {
      argsText = key.substr(colon + 1);
      key.resize(colon);
      if (!argsText.empty()) args = argsText.c_str();
    }
    IRtcParameter* handler = findHandler(key.c_str());
    if (!handler) handler = findHandler2(key.c_str());
    if (!handler) handler = defaultHandler_;
    if (!handler) continue;
    JsonWrapper value;
    if (handler->onGetParameter(key, args, value) != 0 || !value.isValid()) continue;
    out.setObjectValue(key.c_str(), value);
  }
  return 0;
}

// ---- IConfigEngine -----------------------------------------------------------------------------

config::IParameter* RtcParameters::createParameter(const char* name, config::AnyValue::Type type,
                                                   PARAMETER_TYPE kind) {
  if (!name || !*name || findHandler(name)) return nullptr;
  if (type < config::AnyValue::TYPE_INT || type > config::AnyValue::TYPE_JSON) return nullptr;
  switch (kind) {
    case PARAMETER_PLAIN:
      return makeParameter<ParameterHelper>(*this, name, type);
    case PARAMETER_EXTERNAL_FILTER:
      return makeParameter<ParameterHelperWithExternalFilter>(*this, name, type);
    case PARAMETER_EXTERNAL_OBSERVER:
      return makeParameter<ParameterHelperWithExternalObserver>(*this, name, type);
    case PARAMETER_TRIGGER_EXTERNAL_OBSERVER:
      return makeParameter<TriggerParameterHelperWithExternalObserver>(*this, name, type);
    case PARAMETER_ORIGINAL_VALUE:
      return makeParameter<ParameterHelperWithOriginalValue>(*this, name, type);
  }
  return nullptr;
}

config::IParameter* RtcParameters::getParameter(const char* name) {
  IRtcParameter* handler = findHandler(name);
  if (!handler) commons::log(commons::log_warning, "cannot find parameter, key='%s'", name ? name : "");
  return handler;
}

int RtcParameters::setParameters(const char* json) {
  if (!json) return kInvalidJson;
  return onSetParameters(json, false, true);
}

}  // namespace rtc
}  // namespace tavro
