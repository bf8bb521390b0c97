// The cipher operations of the encryption plugin, through the OpenSSL functions of its table.
#include "plugin_manager/plugin_encryption.h"

#include <openssl/evp.h>

#include "common/log.h"

namespace tavro {
namespace rtc {
namespace plugin {

namespace {

using commons::log;
using commons::log_error;

// The table keeps each function as a bare void*, so every call casts the address back to its real
// type first. The compiler cannot check that an alias below matches the function stored in the
// slot; a wrong pairing would be undefined behaviour at the call.
template <typename F>
F as(void* address) {
  return reinterpret_cast<F>(address);
}

using CipherByName = decltype(&EVP_get_cipherbyname);
using DigestByName = decltype(&EVP_get_digestbyname);
using BytesToKey = decltype(&EVP_BytesToKey);
using CtxNew = decltype(&EVP_CIPHER_CTX_new);
using CtxFree = decltype(&EVP_CIPHER_CTX_free);
using CryptInit = int (*)(EVP_CIPHER_CTX*, const EVP_CIPHER*, ENGINE*, const unsigned char*, const unsigned char*);
using CryptUpdate = int (*)(EVP_CIPHER_CTX*, unsigned char*, int*, const unsigned char*, int);
using CryptFinal = int (*)(EVP_CIPHER_CTX*, unsigned char*, int*);

// Encryption and decryption share this sequence because their OpenSSL functions have the same
// signatures. With padding on, 32 bytes encrypt to 32 from Update plus 16 from Final, so 48 is
// returned; in XTS mode Final adds nothing and the result is 32.
int runCipher(void* init, void* update, void* final, EncryptionContext* context, uint8_t* out, const uint8_t* in,
              int length, const uint8_t* key, const uint8_t* iv) {
  // context->ctx can be null here, because createCipherContext returns its record even when
  // OpenSSL gave it no context.
  if (!context || !context->ctx || !init || !update || !final || length < 0) return 0;
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(context->ctx);
  auto* cipher = static_cast<const EVP_CIPHER*>(context->cipher);
  // Passing cipher, key and IV each time restarts the context, so nothing carries over from the
  // previous buffer, even one that failed halfway.
  if (as<CryptInit>(init)(ctx, cipher, nullptr, key, iv) != 1) return 0;
  int written = 0;
  if (as<CryptUpdate>(update)(ctx, out, &written, in, length) != 1) return 0;
  int tail = 0;
  // Final writes behind Update's output. When decrypting a padded mode it fails on malformed
  // padding, and by then out already holds bytes from Update, so callers must go by the return
  // value.
  if (as<CryptFinal>(final)(ctx, out + written, &tail) != 1) return 0;
  return written + tail;
}

}  // namespace

EncryptionContext* PluginEncryption::createCipherContext(const void* cipher) {
  if (!cipher || !fn_.EVP_CIPHER_CTX_new) return nullptr;
  auto* context = new EncryptionContext;
  context->ctx = as<CtxNew>(fn_.EVP_CIPHER_CTX_new)();
  context->cipher = cipher;
  return context;
}

void PluginEncryption::destroyCipherContext(EncryptionContext* context) {
  if (!context) return;
  // Contexts have to be destroyed while the table is still filled: uninitializeLibrary empties it,
  // and after that only the record could be deleted.
  if (context->ctx && fn_.EVP_CIPHER_CTX_free) {
    as<CtxFree>(fn_.EVP_CIPHER_CTX_free)(static_cast<EVP_CIPHER_CTX*>(context->ctx));
  }
  delete context;
}

int PluginEncryption::encryptBuffer(EncryptionContext* context, uint8_t* out, const uint8_t* in, int length,
                                    const uint8_t* key, const uint8_t* iv) {
  return runCipher(fn_.EVP_EncryptInit_ex, fn_.EVP_EncryptUpdate, fn_.EVP_EncryptFinal_ex, context, out, in, length,
                   key, iv);
}

int PluginEncryption::decryptBuffer(EncryptionContext* context, uint8_t* out, const uint8_t* in, int length,
                                    const uint8_t* key, const uint8_t* iv) {
  return runCipher(fn_.EVP_DecryptInit_ex, fn_.EVP_DecryptUpdate, fn_.EVP_DecryptFinal_ex, context, out, in, length,
                   key, iv);
}

const void* PluginEncryption::generateKeyAndIv(const std::string& name, const std::string& secret,
                                               std::vector<uint8_t>& key, std::vector<uint8_t>& iv) {
  if (!fn_.EVP_get_cipherbyname || !fn_.EVP_get_digestbyname || !fn_.EVP_BytesToKey) return nullptr;
  const EVP_CIPHER* cipher = as<CipherByName>(fn_.EVP_get_cipherbyname)(name.c_str());
  if (!cipher) {
    log(log_error, "cannot find cipher '%s'", name.c_str());
    return nullptr;
  }
  const char* digest = name == "aes-128-ecb" ? "md5" : "sha1";
  const EVP_MD* md = as<DigestByName>(fn_.EVP_get_digestbyname)(digest);
  if (!md) {
    log(log_error, "cannot find digest '%s'", digest);
    return nullptr;
  }
  // The lengths are properties of the cipher, read from the program's own OpenSSL.
  size_t keyLength = static_cast<size_t>(EVP_CIPHER_key_length(cipher));
  // The length is 0 for ECB, which has no IV, so an empty iv stays empty and is passed below as
  // null. AES-128-XTS reports a 32-byte key, two AES keys in one, and a 16-byte IV.
  size_t ivLength = static_cast<size_t>(EVP_CIPHER_iv_length(cipher));
  if (key.size() < keyLength) key.resize(keyLength);
  if (iv.size() < ivLength) iv.resize(ivLength);
  as<BytesToKey>(fn_.EVP_BytesToKey)(cipher, md, nullptr, reinterpret_cast<const unsigned char*>(secret.data()),
                                     static_cast<int>(secret.size()), 1, key.data(),
                                     iv.empty() ? nullptr : iv.data());
  return cipher;
}

}  // namespace plugin
}  // namespace rtc
}  // namespace tavro
