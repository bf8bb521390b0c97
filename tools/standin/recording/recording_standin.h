// Loopback recording service: the directory and the recording server on one HTTP listener.
// The directory (/tavro/recording/getRecordingServerAndPublicKey) answers
// {"serverAddr":"127.0.0.1:P","publicKey":"<PEM>"} with this stand-in's port and the public half
// of an RSA-2048 key made at start; start and stop (/tavro/recording/start/..., /stop/...) answer
// 200, status (/tavro/recording/status/...) answers a set decimal body. The private half opens what
// clients seal to the key (decrypt).
//
// Hooks (any thread): silence of the directory, a status code per kind of request, a redirect of
// the directory to itself, and "localhost:P" as serverAddr.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "http_common/http_standin.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace tavro {
namespace standin {

class RecordingStandin : public HttpStandin {
 public:
  enum Kind { kDirectory = 0, kStart, kStop, kStatus, kKinds };

  explicit RecordingStandin(uint16_t port, const std::string& logPath = std::string());
  ~RecordingStandin() override;

  // Makes the key, then listens; 0 or -1.
  int startWithKey();
  const std::string& publicKeyPem() const { return publicKeyPem_; }
  // Opens one sealed value as the client sends it in a query (percent-decoded already): Base64
  // (line breaks allowed) of a PKCS#1 v1.5 block. False when it does not open.
  bool decrypt(const std::string& base64, std::string& plain) const;

  void setDirectorySilent(bool on) { directorySilent_ = on; }
  void setStatusCode(Kind kind, int code) { codes_[kind] = code; }  // 0: answer normally
  void setDirectoryRedirect(bool on) { redirect_ = on; }
  void setLocalhostAddress(bool on) { localhost_ = on; }
  // What the directory answers as its key: the real one, none at all, or text that is no key.
  enum class KeyAnswer { kReal, kMissing, kUnusable };
  void setKeyAnswer(KeyAnswer answer) { keyAnswer_ = answer; }
  void setStatusBody(const std::string& body) {
    std::lock_guard<std::mutex> g(bodyLock_);
    statusBody_ = body;
  }

 private:
  void answer(evhttp_request* request, const std::string& uri) override;

  EVP_PKEY* key_ = nullptr;
  std::string publicKeyPem_;
  std::atomic<bool> directorySilent_{false};
  std::atomic<int> codes_[kKinds] = {{0}, {0}, {0}, {0}};
  std::atomic<bool> redirect_{false};
  std::atomic<bool> localhost_{false};
  std::atomic<KeyAnswer> keyAnswer_{KeyAnswer::kReal};
  std::mutex bodyLock_;  // guards statusBody_ only
  std::string statusBody_ = "0";
};

}  // namespace standin
}  // namespace tavro
