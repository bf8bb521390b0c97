// The cipher side of the encryption plugin as far as the plugin manager builds and tears it
// down: the OpenSSL functions it needs, looked up by name through the plugin manager (the
// external symbol loader when one is installed, else the plugin library at path). The plugin is
// enabled only when every function was found. Teardown runs EVP_cleanup, then closes a library
// it opened.
#pragma once

#include <string>

namespace tavro {
namespace rtc {
namespace plugin {

struct CryptoFunctions {
  void* OPENSSL_config = nullptr;
  void* OPENSSL_add_all_algorithms_noconf = nullptr;
  void* EVP_get_cipherbyname = nullptr;
  void* EVP_get_digestbyname = nullptr;
  void* EVP_CIPHER_CTX_new = nullptr;
  void* EVP_CIPHER_CTX_init = nullptr;
  void* EVP_CIPHER_CTX_free = nullptr;
  void* EVP_cleanup = nullptr;
  void* EVP_BytesToKey = nullptr;
  void* EVP_EncryptInit_ex = nullptr;
  void* EVP_EncryptUpdate = nullptr;
  void* EVP_EncryptFinal_ex = nullptr;
  void* EVP_DecryptInit_ex = nullptr;
  void* EVP_DecryptUpdate = nullptr;
  void* EVP_DecryptFinal_ex = nullptr;
  void* BIO_new_mem_buf = nullptr;
  void* PEM_read_bio_RSA_PUBKEY = nullptr;
  void* RSA_size = nullptr;
  void* RSA_public_encrypt = nullptr;
};

class PluginEncryption {
 public:
  explicit PluginEncryption(const std::string& libraryPath);
  ~PluginEncryption();
  PluginEncryption(const PluginEncryption&) = delete;
  PluginEncryption& operator=(const PluginEncryption&) = delete;

  bool enabled() const { return enabled_; }
  const CryptoFunctions& functions() const { return fn_; }

 private:
  void* library_ = nullptr;
  bool enabled_ = false;
  CryptoFunctions fn_;
};

}  // namespace plugin
}  // namespace rtc
}  // namespace tavro
