/*
 * Plays both halves of the recording service on one port: the directory hands out this server's
 * own address and a fresh public key, and the recording paths answer with fixed replies.
 * startWithKey() has to be used to start, since it makes the key that the directory publishes and
 * decrypt() needs. answer() sorts each request into a kind by its path and applies the hooks
 * before the normal reply.
 */
#include "recording/recording_standin.h"

#include <event2/http.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstring>
#include <vector>

#include "common/json_wrapper.h"
#include "common/sys_utils.h"

namespace tavro {
namespace standin {

namespace {

constexpr const char kDirectoryPath[] = "/tavro/recording/getRecordingServerAndPublicKey";
constexpr const char kStartPath[] = "/tavro/recording/start/";
constexpr const char kStopPath[] = "/tavro/recording/stop/";
constexpr const char kStatusPath[] = "/tavro/recording/status/";

bool startsWith(const std::string& text, const char* prefix) { return text.compare(0, std::strlen(prefix), prefix) == 0; }

}  // namespace

RecordingStandin::RecordingStandin(uint16_t port, const std::string& logPath)
    : HttpStandin(port, logPath, "recording_standin") {}

// Serving stops before the key is freed and before the members that answer() reads are destroyed.
RecordingStandin::~RecordingStandin() {
  stop();
  if (key_) EVP_PKEY_free(key_);
}

// The PEM text is complete before start() is called, so no request can meet a half-made key and
// publicKeyPem_ needs no lock while serving.
int RecordingStandin::startWithKey() {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
  if (!ctx) return -1;
  const bool made = EVP_PKEY_keygen_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 2048) > 0 &&
                    EVP_PKEY_keygen(ctx, &key_) > 0;
  EVP_PKEY_CTX_free(ctx);
  if (!made) return -1;
  BIO* out = BIO_new(BIO_s_mem());
  if (!out) return -1;
  if (PEM_write_bio_PUBKEY(out, key_) == 1) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(out, &data);
    // The data pointer refers to memory owned by the BIO, so the text is copied before BIO_free.
    if (n > 0 && data) publicKeyPem_.assign(data, static_cast<size_t>(n));
  }
  BIO_free(out);
  if (publicKeyPem_.empty()) return -1;
  return start();
}

bool RecordingStandin::decrypt(const std::string& base64, std::string& plain) const {
  if (!key_) return false;
  int count = 0;
  const std::string sealed = commons::ZBase64::Decode(base64.data(), static_cast<int>(base64.size()), count);
  if (sealed.empty()) return false;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key_, nullptr);
  if (!ctx) return false;
  bool opened = false;
  size_t length = 0;
  // The first decrypt call has no output buffer and reports the largest possible size, 256 bytes
  // for a 2048-bit key. The second call writes the plain text and lowers length to its real size,
  // which is why assign uses length and not out.size().
  if (EVP_PKEY_decrypt_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 &&
      EVP_PKEY_decrypt(ctx, nullptr, &length, reinterpret_cast<const unsigned char*>(sealed.data()), sealed.size()) > 0) {
    std::vector<unsigned char> out(length);
    if (EVP_PKEY_decrypt(ctx, out.data(), &length, reinterpret_cast<const unsigned char*>(sealed.data()),
                         sealed.size()) > 0) {
      plain.assign(reinterpret_cast<const char*>(out.data()), length);
      opened = true;
    }
  }
  EVP_PKEY_CTX_free(ctx);
  return opened;
}

void RecordingStandin::answer(evhttp_request* request, const std::string& uri) {
  const std::string path = uri.substr(0, uri.find('?'));
  Kind kind;
  // The directory path must match in full, while start, stop and status match by prefix because
  // more path follows them.
  if (path == kDirectoryPath) {
    kind = kDirectory;
  } else if (startsWith(path, kStartPath)) {
    kind = kStart;
  } else if (startsWith(path, kStopPath)) {
    kind = kStop;
  } else if (startsWith(path, kStatusPath)) {
    kind = kStatus;
  } else {
    reply(request, 404, std::string());
    return;
  }
  // Silence comes before the status code, so a silent directory stays silent even with a code set.
  if (kind == kDirectory && directorySilent_) return;
  if (codes_[kind] != 0) {
    reply(request, codes_[kind], std::string());
    return;
  }
  if (kind == kDirectory) {
    if (redirect_) {
      // The target is this same path with its query, so a client that follows it gets the 302
      // again for as long as the hook is on.
      const std::string to = "http://127.0.0.1:" + std::to_string(port()) + uri;
      evhttp_add_header(evhttp_request_get_output_headers(request), "Location", to.c_str());
      reply(request, 302, std::string());
      return;
    }
    commons::cjson::JsonWrapper answer;
    answer.setObjectType();
    const std::string address = (localhost_ ? "localhost:" : "127.0.0.1:") + std::to_string(port());
    answer.setStringValue("serverAddr", address.c_str());
    // With kMissing neither line runs and the answer has no publicKey field at all.
    if (keyAnswer_ == KeyAnswer::kReal) answer.setStringValue("publicKey", publicKeyPem_.c_str());
    if (keyAnswer_ == KeyAnswer::kUnusable) answer.setStringValue("publicKey", "-----BEGIN PUBLIC KEY-----\nAAAA\n");
    reply(request, 200, answer.toString(false), "application/json");
    return;
  }
  if (kind == kStatus) {
    std::string body;
    {
      // The lock covers the copy alone, so setStatusBody is not held up while the reply is sent.
      std::lock_guard<std::mutex> g(bodyLock_);
      body = statusBody_;
    }
    reply(request, 200, body, "text/plain");
    return;
  }
  reply(request, 200, std::string());
}

}  // namespace standin
}  // namespace tavro
