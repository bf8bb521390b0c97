/*
 * Starts, stops and queries a server-side recording with plain HTTP GET requests. The first call
 * asks a directory for the recording server's address and public key; until the answer comes, the
 * wanted action waits in pending_ or statusPending_, and executeRequest then sends it. Once the
 * server is known, calls go to it directly. Each kind of request has its own slot with a client
 * and a timer; the start, stop and query slots are emptied before their outcome is reported, so
 * that they can be used again. A start on an encrypted channel carries the mode and the secret
 * sealed with the directory's key.
 */
#include "call_engine/recording_service.h"

#include <cstdio>
#include <cctype>
#include <cstdlib>

#include "call_engine/call_context.h"
#include "call_engine/service_address.h"
#include "common/city_hash.h"
#include "common/event_dns_parser.h"
#include "common/http_client.h"
#include "common/io_engine.h"
#include "common/json_wrapper.h"
#include "common/log.h"
#include "common/sys_utils.h"
#include "main/rtc_config.h"
#include "main/rtc_context.h"
#include "plugin_manager/plugin_encryption.h"
#include "plugin_manager/plugin_manager.h"

namespace tavro {
namespace rtc {

using commons::log;
using commons::log_debug;
using commons::log_error;
using commons::log_info;
using commons::log_warning;

namespace {

constexpr int kInvalidArgument = -2;
constexpr int kNotJoined = -3;
// Means that the call was accepted and its outcome comes later through a notification, not that it
// succeeded.
constexpr int kPendingResult = -20;
constexpr int kPkcs1Padding = 1;  // RSA_PKCS1_PADDING
// Takes the place of the key and of the sealed values in logged URLs.
constexpr const char kMasked[] = "***";

using BioNewMemBuf = void* (*)(const void*, int);
using PemReadBioRsaPubkey = void* (*)(void*, void**, void*, void*);
using RsaSize = int (*)(const void*);
using RsaPublicEncrypt = int (*)(int, const unsigned char*, unsigned char*, void*, int);
using BioFree = int (*)(void*);
using RsaFree = void (*)(void*);

// A host and at most a port of 1 to 65535 in decimal.
bool usableServerAddress(const std::vector<std::string>& parts) {
  // The parts come from splitting at every colon, so "host:80:1" has three and is refused, as is
  // the text of an IPv6 address.
  if (parts.empty() || parts.size() > 2 || parts[0].empty()) return false;
  for (char c : parts[0]) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') return false;
  }
  if (parts.size() == 1) return true;
  const std::string& port = parts[1];
  // Five digits at most keep the value well inside a long, so strtol cannot overflow. "99999"
  // passes this check and fails the range check below; "00080" passes both as 80.
  if (port.empty() || port.size() > 5) return false;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  const long value = std::strtol(port.c_str(), nullptr, 10);
  return value >= 1 && value <= 65535;
}

// Works on unsigned bytes, so the bytes of multi-byte UTF-8 characters, 0x80 and above, are not
// mistaken for control characters.
bool hasControlCharacters(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

// Definitions for the constants declared in the class: before C++17 a static constexpr member
// needs one as soon as its address is used.
constexpr const char RecordingService::kStartApi[];
constexpr const char RecordingService::kStopApi[];
constexpr const char RecordingService::kQueryApi[];

// Keeps the unreserved URL characters and writes every other byte as %XX, so "a/b c" becomes
// "a%2Fb%20c" and stays a single path segment.
std::string RecordingService::percentEncode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Room for the worst case, in which each byte becomes three characters.
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // The unsigned loop variable keeps both table indexes within 0 to 15: the byte 0xE9 gives 14
      // and 9, hence "%E9".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

// Reads the leading decimal digits and stops at the first other character: "12abc" gives 12, while
// an empty text or "-5" gives 0.
int RecordingService::statusNumber(const std::string& body) {
  long long value = 0;
  for (char c : body) {
    if (c < '0' || c > '9') break;
    value = value * 10 + (c - '0');
    // Capping on each digit keeps the next multiplication inside long long and the final cast
    // inside int, however long the body is.
    if (value > 0x7fffffff) return 0x7fffffff;
  }
  return static_cast<int>(value);
}

// Both outputs are cleared first, so a key from an earlier answer cannot outlive a broken one.
// True means that the body is a JSON object; either field may still be empty, which is why the
// caller tests the address itself.
bool RecordingService::readDirectoryAnswer(const std::string& body, std::string& address, std::string& publicKey) {
  address.clear();
  publicKey.clear();
  commons::cjson::JsonWrapper answer(body.c_str());
  if (!answer.isValid() || !answer.isObject()) return false;
  answer.tryGetStringValue("serverAddr", address);
  answer.tryGetStringValue("publicKey", publicKey);
  return true;
}

// Always returns at least one part: "" gives one empty part, "host" gives one, and "host:" gives
// "host" and an empty port, which usableServerAddress refuses.
std::vector<std::string> RecordingService::splitServerAddress(const std::string& address) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t colon = address.find(':', start);
    parts.push_back(address.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return parts;
}

RecordingService::RecordingService(CallContext& call) : call_(call) {
  const endpoints::ServiceEndpoints& e = endpoints::serviceEndpoints();
  host_ = e.recordingHost;
  directoryPort_ = e.recordingPort;
  // The configured address must be set before queryDns: a cached lookup can run onParsedDns inside
  // that call, and a later assignment would undo its result.
  directory_ = commons::ip::to_address(e.recordingAddress, directoryPort_);
  directoryDns_ = call_.rtcContext().queryDns(
      this, host_, [this](int error, const std::vector<std::string>& addresses) { onParsedDns(error, addresses); },
      true);
}

// The callbacks of timers, clients and lookups capture this, so they are released here, before the
// members they work on go away.
RecordingService::~RecordingService() {
  for (auto& t : timers_) t.reset();
  for (auto& r : requests_) r.reset();
  directoryDns_.reset();
  serverDns_.reset();
}

void RecordingService::onParsedDns(int error, const std::vector<std::string>& addresses) {
  // A failed lookup keeps the address set so far, at first the configured one.
  if (error != 0 || addresses.empty()) return;
  const std::string& first = addresses.front();
  if (first.find(':') != std::string::npos) {
    directory_ = commons::ip::to_address(first, directoryPort_);
  } else if (commons::ipv4_2::is_dotted_quad(first)) {
    directory_ = commons::ip::to_address(first, directoryPort_);
  } else {
    // An answer that is neither IPv6 nor a dotted quad replaces the directory address with an
    // empty one instead of keeping the old.
    directory_ = commons::ip::sockaddr_t();
  }
}

std::string RecordingService::convertIpAddress() const { return serviceAddressText(directory_, call_.ipv6Only()); }

void RecordingService::report(const char* api, int code) { call_.rtcContext().notification().onApiCallExecuted(api, code); }

void RecordingService::clearPending() {
  pending_ = kNone;
  statusPending_ = false;
}

// Common path of start and stop. A negative argument or join error is final and sends nothing;
// kPendingResult promises no more than that the request was taken up.
int RecordingService::request(const std::string& key, Pending action) {
  log(log_info, action == kStart ? "[rec-s] start" : "[rec-s] stopping");
  if (key.empty()) {
    log(log_error, "[rec-s]: invalid parameter, empty key");
    return kInvalidArgument;
  }
  // The key goes into a URL path: one with control characters is refused before anything is sent.
  if (hasControlCharacters(key)) {
    log(log_error, "[rec-s]: invalid parameter, key with control characters");
    return kInvalidArgument;
  }
  // Kept in a member because the URL may be built much later, when the directory has answered. A
  // later call's key replaces an earlier one that is still waiting.
  key_ = key;
  if (call_.uid() == 0) return kNotJoined;
  if (initialized_) {
    if (action == kStart) {
      makeStartRecordingRequest();
    } else {
      makeStopRecordingRequest();
    }
  } else {
    initializeServer();
    // Holds one action: a stop asked for while a start still waits for the directory takes its
    // place.
    pending_ = action;
  }
  return kPendingResult;
}

int RecordingService::startRecording(const std::string& key) { return request(key, kStart); }

int RecordingService::stopRecording(const std::string& key) { return request(key, kStop); }

int RecordingService::queryStatus() {
  log(log_info, "[rec-s] status querying");
  if (call_.uid() == 0) return kNotJoined;
  if (initialized_) {
    makeQueryRecordingRequest();
  } else {
    initializeServer();
    // A flag of its own, so that a query can wait beside a start or a stop.
    statusPending_ = true;
  }
  return kPendingResult;
}

// Leaves the slot either with a running client or empty. The callers start the slot's timer
// whatever the result, so a request that could not be started is reported as timed out when that
// timer fires.
bool RecordingService::startGet(Slot slot, const std::string& url, const std::string& host, bool followRedirects,
                                void (RecordingService::*handler)(int)) {
  commons::io_engine_factory* factory = call_.ioFactory();
  requests_[slot].reset(factory && factory->make_http_client ? factory->make_http_client(call_.ioEngine(), url, host)
                                                             : nullptr);
  if (requests_[slot]) {
    requests_[slot]->set_follow_redirects(followRedirects);
    // Set before initialize, so that a completion cannot arrive without a handler.
    requests_[slot]->set_request_callback([this, handler](int code) { (this->*handler)(code); });
    if (requests_[slot]->initialize() == 0) return true;
  }
  log(log_info, "[rec-s] http failed to init");
  requests_[slot].reset();
  return false;
}

void RecordingService::startTimer(Slot slot, void (RecordingService::*onTimeout)()) {
  // A running timer is kept, so a repeated attempt does not push back the deadline of the first
  // one.
  if (timers_[slot]) return;
  timers_[slot] = call_.rtcContext().createTimer([this, onTimeout] { (this->*onTimeout)(); }, kRequestTimeoutMs);
}

void RecordingService::stopTimer(Slot slot) { timers_[slot].reset(); }

int RecordingService::initializeServer() {
  log(log_info, "[rec-s] init");
  // One directory request serves every waiting action, so a second call while it runs just joins
  // it.
  if (requests_[kDirectorySlot]) {
    log(log_info, "[rec-s] init request is not null");
    return kPendingResult;
  }
  const std::string& appId = call_.appId();
  // The directory is given a hash of the app ID in decimal, not the ID itself. The seed is part of
  // the lookup key and differs from the one used for the vendor policy file.
  const std::string keyText = std::to_string(commons::CityHash64WithSeed(appId.data(), appId.size(), 17));
  const std::string channel = percentEncode(call_.channelName());
  const std::string url = "http://" + convertIpAddress() + "/tavro/recording/getRecordingServerAndPublicKey?key=" +
                          keyText + "&channelname=" + channel;
  log(log_debug, "[rec-s] recordingAddressUrl: %s", url.c_str());
  // The directory hands out the key that the secret is sealed to: it is asked, never a server it
  // redirects to.
  startGet(kDirectorySlot, url, host_, false, &RecordingService::onRecordingServerAddressData);
  startTimer(kDirectorySlot, &RecordingService::onInitTimer);
  return 0;
}

// Leaves the client in its slot, so it has to run before the slot is reset. A missing client and a
// body over the limit both give an empty text, never a truncated one.
std::string RecordingService::readBody(Slot slot) {
  std::string body;
  if (!requests_[slot]) return body;
  char piece[256];
  int n;
  while ((n = requests_[slot]->get_data(piece, sizeof(piece))) > 0) {
    if (body.size() + static_cast<size_t>(n) > commons::libevent::kHttpMaxBodySize) return std::string();
    body.append(piece, static_cast<size_t>(n));
  }
  return body;
}

void RecordingService::onRecordingServerAddressData(int code) {
  log(log_info, "[rec-s] get address code: %d", code);
  // Stays false when the outcome is settled inside this call. Only a host name that needs a lookup
  // sets it, because the waiting actions must then survive until onParsedRecordingDns.
  bool resolving = false;
  std::string address;
  if (code != 0 || !requests_[kDirectorySlot]) {
    handleInitError(kFailed);
  } else if (readDirectoryAnswer(readBody(kDirectorySlot), address, publicKey_), address.empty()) {
    // The condition above first fills address and publicKey_ and then tests the address, so
    // unreadable JSON and an answer without "serverAddr" both end up here.
    log(log_info, "[rec-s] empty response for the service, error: not initialized");
    handleInitError(kNotInitialized);
  } else if (serverParts_ = splitServerAddress(address), !usableServerAddress(serverParts_)) {
    // Whatever follows the host becomes part of the URL: only a host name and a decimal port may.
    log(log_warning, "[rec-s] unusable server address in the answer");
    handleInitError(kNotInitialized);
  } else if (commons::ipv4_2::is_valid(serverParts_[0])) {
    // A numeric host needs no lookup. Without a port it gets ":80"; with one, the answer's text is
    // already in host:port form.
    serverAddress_ = serverParts_.size() == 1 ? serverParts_[0] + ":80" : address;
    executeRequest();
  } else {
    resolving = true;
    serverDns_ = call_.rtcContext().queryDns(
        this, serverParts_[0],
        [this](int error, const std::vector<std::string>& addresses) { onParsedRecordingDns(error, addresses); }, true);
  }
  // The directory exchange ends here on every path, which lets a later call ask again if no server
  // was found.
  stopTimer(kDirectorySlot);
  requests_[kDirectorySlot].reset();
  // A lookup answered from the cache has already run onParsedRecordingDns and cleared them.
  if (!resolving) clearPending();
}

void RecordingService::onParsedRecordingDns(int error, const std::vector<std::string>& addresses) {
  if (error == 0 && !addresses.empty()) {
    const std::string& first = addresses.front();
    const std::string port = serverParts_.size() > 1 ? serverParts_[1] : "80";
    // A colon marks an IPv6 answer, which needs brackets to keep its own colons apart from the
    // port: answer A with port 8080 becomes "[A]:8080".
    serverAddress_ = (first.find(':') != std::string::npos ? "[" + first + "]" : first) + ":" + port;
    executeRequest();
  }
  // Cleared after executeRequest, which still reads the pending fields to know what to send.
  clearPending();
}

void RecordingService::executeRequest() {
  if (serverAddress_.empty()) return;
  log(log_info, "[rec-s] result: %s", serverAddress_.c_str());
  stopTimer(kDirectorySlot);
  // Must be set before the calls below, because each of them refuses to send while it is false.
  // The pending fields are left to the callers to clear.
  initialized_ = true;
  if (pending_ == kStart) makeStartRecordingRequest();
  if (pending_ == kStop) makeStopRecordingRequest();
  if (statusPending_) makeQueryRecordingRequest();
}

// Reports to each action that is waiting, and to no other. The callers clear the pending fields
// afterwards; cleared earlier, nothing would be reported.
void RecordingService::handleInitError(int code) {
  if (pending_ == kStart) report(kStartApi, code);
  if (pending_ == kStop) report(kStopApi, code);
  if (statusPending_) report(kQueryApi, code);
}

void RecordingService::onInitTimer() {
  log(log_info, "[rec-s] init request timeout");
  stopTimer(kDirectorySlot);
  // Dropping the client ends the exchange and reopens the way for a new directory request, which
  // initializeServer refuses while the slot is filled.
  requests_[kDirectorySlot].reset();
  handleInitError(kTimedOut);
  clearPending();
}

// The slot and its timer are cleared before the report, so a new request made in response to it
// does not run into the "repeated request" check.
void RecordingService::requestTimedOut(Slot slot, const char* api) {
  requests_[slot].reset();
  stopTimer(slot);
  report(api, kTimedOut);
}

void RecordingService::onStartTimer() {
  log(log_info, "[rec-s] start request timeout");
  requestTimedOut(kStartSlot, kStartApi);
}

void RecordingService::onStopTimer() {
  log(log_info, "[rec-s] stop request timeout");
  requestTimedOut(kStopSlot, kStopApi);
}

void RecordingService::onQueryTimer() {
  log(log_info, "[rec-s] query request timeout");
  requestTimedOut(kStatusSlot, kQueryApi);
}

// The URL ends in channel, uid and key, followed by the optional query. A second URL is built in
// parallel for the log, with the key and sealed values masked; a change to one has to be made in
// both.
void RecordingService::makeStartRecordingRequest() {
  log(log_info, "[rec-s] starting");
  if (!initialized_ || call_.uid() == 0) {
    log(log_error, "[rec-s] not initialized yet.");
    return;
  }
  // The slot is filled from sending until the answer or the timeout, so at most one start is under
  // way.
  if (requests_[kStartSlot]) {
    log(log_error, "[rec-s] repeated request.");
    return;
  }
  const std::string base = "http://" + serverAddress_ + "/tavro/recording/start/" + percentEncode(call_.channelName()) +
                           "/" + std::to_string(call_.uid()) + "/";
  std::string maskedSuffix;
  std::string suffix;
  if (!getEncryptUrlSuffix(suffix, maskedSuffix)) {
    // Started without the secret, the recording server could not open the channel's media.
    log(log_error, "[rec-s] start refused: the channel's secret cannot be sealed to the directory's key");
    // startRecording does not pass on a refusal made here, so the failure reaches the host through
    // the notification.
    report(kStartApi, kFailed);
    return;
  }
  std::string live;
  // The separator depends on what came before: "?live=1" on a channel without encryption,
  // "&live=1" after the sealed values.
  if (call_.channelProfile() == CallContext::kProfileLiveBroadcasting) live = suffix.empty() ? "?live=1" : "&live=1";
  const std::string url = base + percentEncode(key_) + suffix + live;
  const std::string logged = base + kMasked + maskedSuffix + live;
  log(log_debug, "[rec-s] startRecordingUrl: %s", logged.c_str());
  // The start request may carry the sealed secret: it goes to the named server only.
  startGet(kStartSlot, url, std::string(), false, &RecordingService::onStartRecordingData);
  // One timer covers the whole request; onStartRecordingData stops it when the answer arrives
  // first.
  startTimer(kStartSlot, &RecordingService::onStartTimer);
}

void RecordingService::makeStopRecordingRequest() {
  log(log_info, "[rec-s] request stop");
  if (!initialized_ || call_.uid() == 0) {
    log(log_error, "[rec-s] not initialized yet.");
    return;
  }
  if (requests_[kStopSlot]) {
    log(log_error, "[rec-s] repeated request.");
    return;
  }
  const std::string base = "http://" + serverAddress_ + "/tavro/recording/stop/" + percentEncode(call_.channelName()) +
                           "/" + std::to_string(call_.uid()) + "/";
  log(log_debug, "[rec-s] stopStatusUrl: %s%s", base.c_str(), kMasked);
  // Unlike the start, this URL carries no sealed values, and redirects are followed.
  startGet(kStopSlot, base + percentEncode(key_), std::string(), true, &RecordingService::onStopRecordingData);
  startTimer(kStopSlot, &RecordingService::onStopTimer);
}

void RecordingService::makeQueryRecordingRequest() {
  log(log_info, "[rec-s] request query");
  if (!initialized_ || call_.uid() == 0) {
    log(log_error, "[rec-s] not initialized yet.");
    return;
  }
  if (requests_[kStatusSlot]) {
    log(log_error, "[rec-s] repeated request.");
    return;
  }
  // This path has no key at its end, which is why the whole URL can be logged.
  const std::string url = "http://" + serverAddress_ + "/tavro/recording/status/" +
                          percentEncode(call_.channelName()) + "/" + std::to_string(call_.uid());
  log(log_debug, "[rec-s] queryRecordingUrl: %s", url.c_str());
  startGet(kStatusSlot, url, std::string(), true, &RecordingService::onQueryStatusData);
  startTimer(kStatusSlot, &RecordingService::onQueryTimer);
}

// True with both strings empty means that the channel is not encrypted and the start goes out
// plain. False means that it is encrypted but the values could not be sealed, and the caller must
// not send.
bool RecordingService::getEncryptUrlSuffix(std::string& suffix, std::string& masked) {
  suffix.clear();
  masked.clear();
  const std::string& mode = call_.parameters().misc.encryptionMode.value;
  const std::string& secret = call_.parameters().misc.encryptionMasterKey.value;
  if (mode.empty() || secret.empty()) return true;
  if (publicKey_.empty()) {
    log(log_warning, "[rec-s] the directory sent no public key");
    return false;
  }
  // The function table is copied once and kept for later starts. While the plugin is absent or
  // disabled crypto_ stays null, so the next start looks again.
  if (!crypto_) {
    PluginManager* plugins = call_.rtcContext().pluginManager();
    plugin::PluginEncryption* encryption = plugins ? plugins->getEncryptionPlugin() : nullptr;
    // Both release functions have to be present, since the key and the buffer it is read from are
    // freed through them.
    if (encryption && encryption->enabled() && encryption->functions().BIO_free && encryption->functions().RSA_free) {
      crypto_ = std::make_unique<crypto::crypto_func_t>(encryption->functions());
    }
  }
  if (!crypto_) {
    log(log_error, "[rec-s] cannot find crypto functions");
    return false;
  }
  void* rsa = createPublicRSA();
  if (!rsa) {
    log(log_warning, "[rec-s] the public key is not usable");
    return false;
  }
  std::string sealedMode;
  std::string sealedSecret;
  // A mode that cannot be sealed ends the work at once, and the secret is not tried.
  const bool sealed = encodeEcryptString(mode, rsa, sealedMode) && encodeEcryptString(secret, rsa, sealedSecret);
  // Freed before the result is examined, so that the failure path does not leak the key.
  reinterpret_cast<RsaFree>(crypto_->RSA_free)(rsa);
  if (!sealed) {
    // A value too long for the key: nothing half-sealed goes out.
    log(log_warning, "[rec-s] encryption values cannot be sealed to the key");
    return false;
  }
  masked = std::string("?type=") + kMasked + "&secret=" + kMasked;
  suffix = "?type=" + sealedMode + "&secret=" + sealedSecret;
  return true;
}

// Parses publicKey_ as a PEM public key and returns an RSA object that the caller must release
// with RSA_free, or null. The table's entries are cast to the signatures declared at the top,
// which therefore have to match the OpenSSL functions.
void* RecordingService::createPublicRSA() {
  void* bio = reinterpret_cast<BioNewMemBuf>(crypto_->BIO_new_mem_buf)(publicKey_.data(),
                                                                       static_cast<int>(publicKey_.size()));
  if (!bio) {
    std::printf("Failed to create key BIO\n");
    return nullptr;
  }
  void* rsa = reinterpret_cast<PemReadBioRsaPubkey>(crypto_->PEM_read_bio_RSA_PUBKEY)(bio, nullptr, nullptr, nullptr);
  // The buffer object only reads publicKey_ in place, and the parsed key does not depend on it, so
  // it is released whether or not parsing worked.
  reinterpret_cast<BioFree>(crypto_->BIO_free)(bio);
  if (!rsa) std::printf("Failed to create RSA\n");
  return rsa;
}

// Encrypts the text as a single RSA block and makes it fit for a URL query. PKCS#1 v1.5 padding
// takes at least 11 bytes, so a 2048-bit key with 256-byte blocks seals up to 245 bytes; a longer
// text fails and out stays as it was.
bool RecordingService::encodeEcryptString(const std::string& text, const void* rsa, std::string& out) {
  const int size = reinterpret_cast<RsaSize>(crypto_->RSA_size)(rsa);
  if (size <= 0) return false;
  std::vector<unsigned char> sealed(static_cast<size_t>(size));
  const int n = reinterpret_cast<RsaPublicEncrypt>(crypto_->RSA_public_encrypt)(
      static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()), sealed.data(),
      const_cast<void*>(rsa), kPkcs1Padding);
  if (n <= 0) return false;
  // A successful encryption fills the whole block, so size is also the length to encode.
  // Percent-encoding keeps Base64 characters such as "+" or "=" from being read as query syntax.
  out = percentEncode(commons::ZBase64::Encode(sealed.data(), size));
  return true;
}

// A zero code alone counts as success; the body of the answer is not read.
void RecordingService::onStartRecordingData(int code) {
  log(log_info, "[rec-s] starting code: %d", code);
  stopTimer(kStartSlot);
  requests_[kStartSlot].reset();
  report(kStartApi, code == 0 ? kSuccess : kFailed);
}

// Handles its answer as the start does, on its own slot, so a start and a stop can be under way
// together.
void RecordingService::onStopRecordingData(int code) {
  log(log_info, "[rec-s] stopping code: %d", code);
  stopTimer(kStopSlot);
  requests_[kStopSlot].reset();
  report(kStopApi, code == 0 ? kSuccess : kFailed);
}

void RecordingService::onQueryStatusData(int code) {
  log(log_info, "[rec-s] query status code: %d", code);
  std::string body;
  if (code == 0) {
    // Read before the slot is reset below, because the body comes out of the client.
    body = readBody(kStatusSlot);
    log(log_info, "[rec-s] status: %s", body.c_str());
  }
  stopTimer(kStatusSlot);
  requests_[kStatusSlot].reset();
  if (code == 0) {
    // A successful query is delivered as a status number through its own notification, not through
    // report; a body without leading digits arrives as 0.
    call_.rtcContext().notification().onRefreshRecordingServiceStatus(statusNumber(body));
  } else {
    report(kQueryApi, kFailed);
  }
}

}  // namespace rtc
}  // namespace tavro
