// The engine's client of the hosted recording service: start, stop and status of the channel's
// recording over plain HTTP GET. A directory endpoint names the recording server and its RSA
// public key; with media encryption on, the start request carries the encryption mode and secret
// sealed to that key (PKCS#1 v1.5, Base64, percent-encoded).
//
// The recording key is percent-encoded in every path (a key with control characters is refused),
// URLs are logged with the key and the sealed values masked, and the directory and start requests
// follow no redirect: a redirect ends them with code 1, so the sealed secret reaches only the
// server that the directory named.
//
// Threads: "RtcEngineThread" only (parameter calls, HTTP answers, DNS answers, timers); made and
// destroyed by the call context. Destruction drops every request and timer without reporting.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "call_engine/call_services.h"
#include "common/ip.h"

namespace tavro {
namespace commons {
class dns_parser;
class http_client_base;
class timer_base;
}  // namespace commons

namespace rtc {

class CallContext;
namespace crypto {
struct crypto_func_t;
}  // namespace crypto

class RecordingService : public IRecordingService {
 public:
  enum : int { kSuccess = 0, kFailed = 1, kNotReady = 3, kNotInitialized = 7, kTimedOut = 10 };
  static constexpr unsigned long kRequestTimeoutMs = 10000;
  static constexpr const char kStartApi[] = "rtc.api.start_recording_service";
  static constexpr const char kStopApi[] = "rtc.api.stop_recording_service";
  static constexpr const char kQueryApi[] = "rtc.api.query_recording_service_status";

  explicit RecordingService(CallContext& call);
  ~RecordingService() override;
  RecordingService(const RecordingService&) = delete;
  RecordingService& operator=(const RecordingService&) = delete;

  int startRecording(const std::string& key) override;
  int stopRecording(const std::string& key) override;
  int queryStatus() override;

  bool initialized() const { return initialized_; }
  const std::string& serverAddress() const { return serverAddress_; }

  // Percent-encoding as libevent's evhttp_encode_uri does it (letters, digits, "-._~" kept).
  static std::string percentEncode(const std::string& text);
  // The directory's answer: "serverAddr" and "publicKey" of a JSON object (missing: empty). False
  // when the body is not a JSON object.
  static bool readDirectoryAnswer(const std::string& body, std::string& address, std::string& publicKey);
  // "serverAddr" split at every ':'.
  static std::vector<std::string> splitServerAddress(const std::string& address);
  // The status answer's leading decimal number, 0 when it does not begin with one, held to int.
  static int statusNumber(const std::string& body);

 private:
  enum Pending { kNone = 0, kStart, kStop };
  enum Slot { kDirectorySlot = 0, kStartSlot, kStopSlot, kStatusSlot, kSlots };

  int request(const std::string& key, Pending action);
  int initializeServer();
  void onParsedDns(int error, const std::vector<std::string>& addresses);
  std::string convertIpAddress() const;
  void onRecordingServerAddressData(int code);
  void onParsedRecordingDns(int error, const std::vector<std::string>& addresses);
  void executeRequest();
  void handleInitError(int code);
  void makeStartRecordingRequest();
  void makeStopRecordingRequest();
  void makeQueryRecordingRequest();
  // The encryption suffix and its form for the log (sealed values masked).
  // The query that carries the channel's encryption mode and secret sealed to the directory's key
  // (empty for a channel without encryption), and its logged form. False when the channel is
  // encrypted but its secret cannot be sealed: no key, an unusable key, no crypto functions.
  bool getEncryptUrlSuffix(std::string& suffix, std::string& masked);
  // The directory's public key read as an RSA key (the caller frees it); null when it is unusable.
  void* createPublicRSA();
  bool encodeEcryptString(const std::string& text, const void* rsa, std::string& out);
  void onStartRecordingData(int code);
  void onStopRecordingData(int code);
  void onQueryStatusData(int code);
  void onInitTimer();
  void onStartTimer();
  void onStopTimer();
  void onQueryTimer();
  void requestTimedOut(Slot slot, const char* api);
  // Makes and starts a GET in the slot; false (logged, dropped) when it does not start.
  bool startGet(Slot slot, const std::string& url, const std::string& host, bool followRedirects,
                void (RecordingService::*handler)(int));
  void startTimer(Slot slot, void (RecordingService::*onTimeout)());
  void stopTimer(Slot slot);
  std::string readBody(Slot slot);
  void report(const char* api, int code);
  void clearPending();

  CallContext& call_;
  // A copy: the plugin's own table ends with the plugin manager, which may go first.
  std::unique_ptr<crypto::crypto_func_t> crypto_;
  std::string host_;
  commons::ip::sockaddr_t directory_;
  uint16_t directoryPort_;
  std::string serverAddress_;
  std::vector<std::string> serverParts_;
  std::string key_;
  std::string publicKey_;
  bool initialized_ = false;
  Pending pending_ = kNone;
  bool statusPending_ = false;
  std::unique_ptr<commons::http_client_base> requests_[kSlots];
  std::unique_ptr<commons::timer_base> timers_[kSlots];
  std::unique_ptr<commons::dns_parser> directoryDns_;
  std::unique_ptr<commons::dns_parser> serverDns_;
};

}  // namespace rtc
}  // namespace tavro
