/*
 * Downloads policy files over HTTP, merges four documents into one and applies the result to the
 * engine's parameters. A poll starts four requests at once; the device index answer can then lead
 * to a fifth, for the device-type file. Handlers put their text into documents_ under a priority,
 * and the merge runs once all four priorities are filled. The merged text is cached first and
 * applied second, because applying reads the cached expiry to set the next timer. The same apply
 * step serves cached policies at start-up and on timer ticks.
 */
#include "call_engine/policy_service.h"

#include <cJSON.h>

#include "IRtcEngine.h"
#include "call_engine/call_context.h"
#include "call_engine/policy_document.h"
#include "call_engine/service_address.h"
#include "common/city_hash.h"
#include "common/event_dns_parser.h"
#include "common/http_client.h"
#include "common/io_engine.h"
#include "common/json_wrapper.h"
#include "common/log.h"
#include "main/network_monitor.h"
#include "main/rtc_config.h"
#include "main/rtc_context.h"

namespace tavro {
namespace rtc {

using commons::log;
using commons::log_info;
using commons::log_warning;

namespace {

// The labels go into log lines only.
constexpr const char kIndexLabel[] = "deviceIndexRequest";
constexpr const char kGlobalLabel[] = "globalPolicyRequest";
constexpr const char kDeviceTypeLabel[] = "deviceTyepPolicyRequest";
constexpr const char kVendorLabel[] = "vendorPolicyRequest";
constexpr const char kVersionLabel[] = "versionPolicyRequest";
// Reaches the handlers as their error value. It counts as an answer, an empty document, whereas
// other errors leave the priority unfilled.
constexpr int kNotFound = 404;
// Must equal the number of priorities in the header's enum: with a larger value the merge would
// never run.
constexpr int kAllPriorities = 4;

// Signed, so that an expiry in the past minus the current time gives a negative remainder instead
// of wrapping around.
int64_t nowSecondsSigned() { return static_cast<int64_t>(cache::nowSeconds()); }

}  // namespace

// The name is a 64-bit hash of the app ID in decimal. The seed is part of the naming: another one
// would ask the server for a different file.
std::string PolicyService::vendorFileName(const std::string& appId) {
  return std::to_string(commons::CityHash64WithSeed(appId.data(), appId.size(), 7)) + ".apf";
}

bool PolicyService::convertThrfitToPolicyDoc(cache::PolicyDocument& doc, const std::string& body) {
  return policy::readPolicyFile(body, doc);
}

bool PolicyService::convertPolicyDocToJsonString(std::string& json, const std::string& params) {
  return policy::decodePolicyParams(params, json);
}

bool PolicyService::convertJsonStringToPolicyDoc(cache::PolicyDocument& doc, const std::string& json) {
  return policy::encodePolicyParams(json, doc);
}

PolicyService::PolicyService(CallContext& call, bool localConfig) : call_(call), localConfig_(localConfig) {
  const endpoints::ServiceEndpoints& e = endpoints::serviceEndpoints();
  host_ = e.policyHost;
  port_ = e.policyPort;
  // The configured address is in place before the lookup starts: a lookup can answer from its
  // cache inside queryDns, and assigning the fallback afterwards would overwrite that answer.
  server_ = commons::ip::to_address(e.policyAddress, port_);
  dns_ = call_.rtcContext().queryDns(
      this, host_, [this](int error, const std::vector<std::string>& addresses) { onParsedDns(error, addresses); },
      true);
  checkCachedPolicy();
}

// The timer, the clients and the lookup hold callbacks that capture this, so they are dropped here
// while the members their handlers use still exist.
PolicyService::~PolicyService() {
  documents_.clear();
  timer_.reset();
  for (auto& client : clients_) client.reset();
  dns_.reset();
}

// A failed or empty lookup keeps the current server_. push_front reverses the order of the answer:
// for A, B the list starts with B, and B is the address used.
void PolicyService::onParsedDns(int error, const std::vector<std::string>& addresses) {
  if (error != 0 || addresses.empty()) return;
  for (const std::string& a : addresses) addresses_.push_front(a);
  server_ = commons::ip::to_address(addresses_.front(), port_);
}

std::string PolicyService::convertIpAddress() const { return serviceAddressText(server_, call_.ipv6Only()); }

void PolicyService::checkCachedPolicy() {
  cache::CacheDocument& doc = call_.rtcContext().cacheManager().document();
  if (doc.__isset.policy) {
    // An expired policy is still applied, which keeps something in force until the download
    // finishes; an unexpired one also saves the poll.
    if (doc.policy.__isset.params && !localConfig_) applyPolicy(doc.policy.params);
    if (!cache::isExpired(doc.policy, cache::nowSeconds())) return;
  }
  pollPolicy();
}

// Replaces the running timer, so at most one exists, and remembers the interval for
// timerIntervalMs.
void PolicyService::setTimer(unsigned long ms) {
  timer_ = call_.rtcContext().createTimer([this] { onTimer(); }, ms);
  timerMs_ = ms;
}

void PolicyService::pollPolicy() {
  log(log_info, "[ps] starting");
  // Set before the requests, so that a poll whose answers fail still gets a later tick.
  // applyPolicy can lengthen the interval once a policy is in the cache.
  setTimer(kPollIntervalMs);
  startRequest(kIndexSlot, "/profile/policy/deviceType/index.apf", &PolicyService::onDeviceIndexData);
  startRequest(kGlobalSlot, "/profile/policy/global/default.apf", &PolicyService::onGlobalPolicyData);
  startRequest(kVendorSlot, "/profile/policy/vendor/" + vendorFileName(call_.appId()), &PolicyService::onVendorPolicyData);
  startRequest(kVersionSlot, std::string("/profile/policy/version/") + IRtcEngineEx::getSdkVersion(nullptr) + ".apf",
               &PolicyService::onSdkVersionPolicyData);
}

void PolicyService::startRequest(Slot slot, const std::string& path, Handler handler) {
  commons::io_engine_factory* factory = call_.ioFactory();
  if (!factory || !factory->make_http_client) return;
  const std::string url = "http://" + convertIpAddress() + path;
  clients_[slot].reset(factory->make_http_client(call_.ioEngine(), url, host_));
  if (!clients_[slot]) return;
  // The callback is set before initialize, so that no completion can arrive without a handler. A
  // client that fails to initialize is dropped, and the handler is not called from here.
  clients_[slot]->set_request_callback([this, handler](int error) { (this->*handler)(error); });
  if (clients_[slot]->initialize() != 0) {
    log(log_info, "[ps] http failed to init");
    clients_[slot].reset();
  }
}

std::string PolicyService::getDataFromRequest(Slot slot, const char* label, int error) {
  std::string body;
  // Taking the client out empties the slot on every path, the error path included; the client
  // itself is destroyed on return.
  std::unique_ptr<commons::http_client_base> client = std::move(clients_[slot]);
  if (error != 0) {
    log(log_info, "[ps] error received, %s, err %d", label, error);
    return body;
  }
  log(log_info, "[ps] received ok, %s", label);
  if (!client) return body;
  char piece[256];
  int n;
  // The client holds at most its body limit; the same bound holds here for any other client.
  while ((n = client->get_data(piece, sizeof(piece))) > 0) {
    // Checked before the append, so body never exceeds the limit. The empty result then reads as
    // no document, and updatePolicy leaves the priority unfilled.
    if (body.size() + static_cast<size_t>(n) > commons::libevent::kHttpMaxBodySize) {
      log(log_warning, "[ps] %s: body over %zu bytes dropped", label, commons::libevent::kHttpMaxBodySize);
      return std::string();
    }
    body.append(piece, static_cast<size_t>(n));
  }
  return body;
}

void PolicyService::storeEmpty(int priority) {
  // Keeps a text already stored under this priority, so a 404 on a later poll does not erase a
  // document that is still waiting for the merge.
  if (documents_.find(priority) == documents_.end()) documents_[priority] = "{}";
}

void PolicyService::onDeviceIndexData(int error) {
  const std::string body = getDataFromRequest(kIndexSlot, kIndexLabel, error);
  if (error == kNotFound) {
    storeEmpty(kDeviceType);
    updatePolicy(std::string(), kDeviceType);
    return;
  }
  // Other failures store nothing: the device-type priority stays as it was, and if it is still
  // open the merge waits for a later poll.
  if (error != 0) return;
  cache::PolicyDocument doc;
  std::string json;
  if (!convertThrfitToPolicyDoc(doc, body) || !convertPolicyDocToJsonString(json, doc.params)) return;
  if (!commons::cjson::JsonWrapper(json.c_str()).isValid()) return;
  const std::string file = policy::chooseDeviceTypeFile(json, call_.rtcContext().deviceId());
  if (!file.empty()) {
    // The name goes into the path as a path segment: the index cannot point outside its folder.
    if (file.find('/') != std::string::npos || file.find("..") != std::string::npos) {
      log(log_warning, "[ps] device index names an unusable file");
    } else {
      startRequest(kDeviceTypeSlot, "/profile/policy/deviceType/" + file, &PolicyService::onDeviceTypePolicyData);
      return;
    }
  }
  // No usable file for this device counts as an empty document. updatePolicy stores nothing for an
  // empty body; it is called because this may have been the last open priority.
  storeEmpty(kDeviceType);
  updatePolicy(std::string(), kDeviceType);
}

void PolicyService::onGlobalPolicyData(int error) { onPolicyData(kGlobalSlot, kGlobalLabel, kGlobal, error); }

void PolicyService::onDeviceTypePolicyData(int error) {
  onPolicyData(kDeviceTypeSlot, kDeviceTypeLabel, kDeviceType, error);
}

void PolicyService::onVendorPolicyData(int error) { onPolicyData(kVendorSlot, kVendorLabel, kVendor, error); }

void PolicyService::onSdkVersionPolicyData(int error) {
  onPolicyData(kVersionSlot, kVersionLabel, kSdkVersion, error);
}

void PolicyService::onPolicyData(Slot slot, const char* label, int priority, int error) {
  const std::string body = getDataFromRequest(slot, label, error);
  // Stored before updatePolicy runs, since that counts the priorities held.
  if (error == kNotFound) storeEmpty(priority);
  updatePolicy(body, priority);
}

void PolicyService::updatePolicy(const std::string& body, int priority) {
  log(log_info, "[ps] udpate priority: %d", priority);
  // A document whose text is no JSON still fills its priority (the merge skips it): one broken
  // document must not hold the other three back.
  cache::PolicyDocument doc;
  std::string json;
  if (!body.empty() && convertThrfitToPolicyDoc(doc, body) && convertPolicyDocToJsonString(json, doc.params) &&
      documents_.find(priority) == documents_.end()) {
    documents_[priority] = json;
  }
  // Documents can gather over several polls: if three arrive and one request fails, the three stay
  // and a later poll has to supply just the missing one.
  if (documents_.size() < kAllPriorities) return;

  commons::cjson::JsonWrapper combined;
  combined.setObjectType();
  std::string version;
  for (auto& entry : documents_) {
    commons::cjson::JsonWrapper object(entry.second.c_str());
    if (!object.isValid()) continue;
    // JSON that is no object has version 0 and merges nothing into the combined object.
    version += std::to_string(object.getIntValue("configVersion", 0)) + ".";
    combined.merge(object);
  }
  if (!version.empty()) version.pop_back();
  commons::cjson::JsonWrapper stamp;
  stamp.setObjectType();
  stamp.setStringValue("policyVersion", version.c_str());
  // Merged last, so that the combined version takes precedence over a "policyVersion" inside one
  // of the documents.
  combined.merge(stamp);

  cache::PolicyDocument merged;
  const bool encoded = convertJsonStringToPolicyDoc(merged, combined.toString(false));
  // Cleared whether or not the encoding worked, so the next poll starts a new round with fresh
  // documents.
  documents_.clear();
  if (!encoded) return;
  cachePolicy(merged.params);
  applyPolicy(merged.params);
}

void PolicyService::cachePolicy(const std::string& params) {
  cache::Policy p;
  p.__set_expired(nowSecondsSigned() + cache::kCacheLifetimeSeconds);
  // The params stay in their masked, deflated form, which applyPolicy decodes on each use.
  p.__set_params(params);
  CacheManager& cache = call_.rtcContext().cacheManager();
  cache.document().__set_policy(p);
  cache.flush();
}

bool PolicyService::applyPolicy(const std::string& params) {
  log(log_info, "[ps] start to apply");
  // A refusal during a call leaves the timer as it is; the policy is in the cache by then and can
  // be applied on a later tick.
  if (call_.callState() == CallContext::Config::kInCall) return false;
  std::string json;
  if (!convertPolicyDocToJsonString(json, params) || localConfig_) return false;
  commons::cjson::JsonWrapper object(json.c_str());
  // An unparsable text has the empty version; parsed text without a version string is "0.0.0.0".
  std::string version;
  if (object.isValid() && !(object.isObject() && object.tryGetStringValue("policyVersion", version))) {
    version = "0.0.0.0";
  }
  // The comparison keeps repeated ticks from setting the same parameters again.
  if (version != appliedVersion_) {
    // The document travels as plain HTTP behind a one-byte mask: it is outside input. Only the
    // allowlisted tuning keys are applied; those of the media engine wait for it to exist. Text
    // that is no object sets nothing, but its version still replaces the remembered one.
    if (object.isValid() && object.isObject()) {
      call_.rtcContext().parameters().onSetRemoteParameters(object, defaultRemoteParameterFilter, true, true);
    }
    appliedVersion_ = version;
    log(log_info, "[ps] applied");
  }
  cache::CacheDocument& doc = call_.rtcContext().cacheManager().document();
  if (doc.__isset.policy) {
    const int64_t left = doc.policy.expired - nowSecondsSigned();
    // The timer aims at the expiry, but not below five minutes: 299 seconds left give 300000 ms,
    // 3600 seconds give 3600000 ms. With no time left the current timer stays.
    if (left > 0) setTimer(left < 300 ? kPollIntervalMs : static_cast<unsigned long>(left) * 1000);
  }
  return true;
}

void PolicyService::onTimer() {
  NetworkMonitor* monitor = call_.rtcContext().networkMonitor();
  const int type = monitor ? monitor->networkInfo().network_type : 0;
  // On other networks the tick does nothing at all: neither a download nor an apply from the
  // cache.
  if (type != commons::network::kNetworkLan && type != commons::network::kNetworkWifi) return;
  cache::CacheDocument& doc = call_.rtcContext().cacheManager().document();
  if (!doc.__isset.policy || cache::isExpired(doc.policy, cache::nowSeconds())) {
    pollPolicy();
  } else if (doc.policy.__isset.params) {
    applyPolicy(doc.policy.params);
  }
}

}  // namespace rtc
}  // namespace tavro
