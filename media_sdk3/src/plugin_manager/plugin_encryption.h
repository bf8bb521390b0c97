// The cipher side of the encryption plugin as far as the plugin manager builds and tears it
// down: the OpenSSL functions it needs, looked up by name through the plugin manager (the
// external symbol loader when one is installed, else the plugin library at path). The plugin is
// enabled only when every function was found. Teardown runs EVP_cleanup, then closes a library
// it opened.
//
// The cipher operations below serve the channel's shared packet encryption (packet_encryption.h):
// key and IV derived with EVP_BytesToKey, one context per packet direction, re-initialised for
// every buffer. Each context is used by one thread at a time; the plugin itself holds no state
// that they change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tavro {
namespace rtc {
namespace crypto {

// The OpenSSL functions of the encryption plugin, by name.
struct crypto_func_t {
  // Optional: library set-up, called once when present.
  void* OPENSSL_add_all_algorithms_noconf = nullptr;
  void* OPENSSL_config = nullptr;
  void* EVP_cleanup = nullptr;
  void* EVP_get_cipherbyname = nullptr;
  void* EVP_get_digestbyname = nullptr;
  void* EVP_BytesToKey = nullptr;
  void* EVP_CIPHER_CTX_new = nullptr;
  void* EVP_CIPHER_CTX_init = nullptr;
  void* EVP_CIPHER_CTX_free = nullptr;
  void* EVP_EncryptInit_ex = nullptr;
  void* EVP_EncryptUpdate = nullptr;
  void* EVP_EncryptFinal_ex = nullptr;
  void* EVP_DecryptInit_ex = nullptr;
  void* EVP_DecryptUpdate = nullptr;
  void* EVP_DecryptFinal_ex = nullptr;
  // The RSA entries serve the recording service client; packet encryption does not use them.
  void* BIO_new_mem_buf = nullptr;
  void* PEM_read_bio_RSA_PUBKEY = nullptr;
  void* RSA_size = nullptr;
  void* RSA_public_encrypt = nullptr;
  // Releases of what BIO_new_mem_buf and PEM_read_bio_RSA_PUBKEY make; looked up besides the
  // table above and not needed for the plugin to be enabled (only the sealing of the recording
  // service client uses them, and it seals nothing without them).
  void* BIO_free = nullptr;
  void* RSA_free = nullptr;

  // Everything but the two library set-up functions is present.
  bool isValid() const;
};

}  // namespace crypto

namespace plugin {

// One cipher context and the cipher it was made for.
struct EncryptionContext {
  void* ctx = nullptr;           // EVP_CIPHER_CTX*
  const void* cipher = nullptr;  // const EVP_CIPHER*
};

class PluginEncryption {
 public:
  explicit PluginEncryption(const std::string& libraryPath);
  ~PluginEncryption();
  PluginEncryption(const PluginEncryption&) = delete;
  PluginEncryption& operator=(const PluginEncryption&) = delete;

  bool enabled() const { return enabled_; }
  const crypto::crypto_func_t& functions() const { return fn_; }
  // Runs EVP_cleanup, then closes a library it opened. The table is emptied and the plugin
  // disabled, so no function of a closed library can be reached; a second call does nothing.
  // The destructor calls it.
  void uninitializeLibrary();

  // Null when cipher is null or the table lacks EVP_CIPHER_CTX_new.
  EncryptionContext* createCipherContext(const void* cipher);
  // Frees the OpenSSL context and the record; null is ignored.
  void destroyCipherContext(EncryptionContext* context);
  // Init, Update and Final over length bytes of in; the bytes written to out, or 0 when any step
  // failed. out must hold length + one cipher block.
  int encryptBuffer(EncryptionContext* context, uint8_t* out, const uint8_t* in, int length, const uint8_t* key,
                    const uint8_t* iv);
  int decryptBuffer(EncryptionContext* context, uint8_t* out, const uint8_t* in, int length, const uint8_t* key,
                    const uint8_t* iv);
  // The cipher of name with key and IV derived from secret (MD5 for "aes-128-ecb", SHA-1 for the
  // other modes; no salt, one round). key and iv grow to the cipher's lengths, never shrink.
  // Null, logged, when the cipher or the digest is unknown.
  const void* generateKeyAndIv(const std::string& name, const std::string& secret, std::vector<uint8_t>& key,
                               std::vector<uint8_t>& iv);

 private:
  // Fills the table; 0 when every required function was found, else -4 (logged).
  int initializeLibrary(const std::string& libraryPath);

  bool enabled_ = false;
  void* library_ = nullptr;  // null when the external symbol loader serves the lookups
  crypto::crypto_func_t fn_;
};

}  // namespace plugin
}  // namespace rtc
}  // namespace tavro
