// The RSA entries of the symbol table are deprecated in OpenSSL 3.0; the table keeps the 1.0.2
// interface the encryption plugin was written against.
#define OPENSSL_API_COMPAT 10002

#include "plugin_manager/plugin_manager.h"

#include <dirent.h>
#include <dlfcn.h>
#include <openssl/bio.h>
#include <openssl/conf.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstring>

#include "IRtcEngine.h"
#include "common/log.h"
#include "plugin_manager/plugin_encryption.h"

namespace tavro {
namespace rtc {

namespace {

using commons::log;
using commons::log_debug;
using commons::log_error;
using commons::log_info;
using commons::log_warning;

const char kPluginPrefix[] = "libapm-";
const char kPluginSuffix[] = ".so";
const char kCryptoLibrary[] = "/libtavro-crypto.so";
const char kLoadEntry[] = "loadTavroRtcEnginePlugin";
const char kUnloadEntry[] = "unloadTavroRtcEnginePlugin";

// Accepts "libapm-x.so" but not "libapm-x.so.1", whose last dot starts ".1". The crypto library
// fails the prefix test, so the directory scan never loads it as an ordinary plugin.
bool isCandidate(const char* name) {
  if (std::strncmp(name, kPluginPrefix, sizeof(kPluginPrefix) - 1) != 0) return false;
  const char* dot = std::strrchr(name, '.');
  return dot != nullptr && std::strcmp(dot, kPluginSuffix) == 0;
}

// OpenSSL 3.0 turned these into macros or no-ops; the table hands out functions of the same
// meaning.
void add_all_algorithms_noconf() {}
// Does nothing, yet must be in the table: crypto_func_t::isValid requires EVP_cleanup, and a null
// there would disable encryption.
void evp_cleanup() {}
int evp_cipher_ctx_init(EVP_CIPHER_CTX* ctx) { return EVP_CIPHER_CTX_reset(ctx); }
void openssl_config(const char* name) { OPENSSL_config(name); }

struct Symbol {
  const char* name;
  void* address;
};

template <typename F>
void* fn(F* f) {
  return reinterpret_cast<void*>(f);
}

// The order is a contract: initializeLibrary stores the address found for entry i in its slot i.
// Its static_assert compares only the counts, so swapping two rows here without swapping the slots
// would file functions under the wrong names unnoticed.
const Symbol kSymbols[] = {
    {"OPENSSL_config", fn(&openssl_config)},
    {"OPENSSL_add_all_algorithms_noconf", fn(&add_all_algorithms_noconf)},
    {"EVP_get_cipherbyname", fn(&EVP_get_cipherbyname)},
    {"EVP_get_digestbyname", fn(&EVP_get_digestbyname)},
    {"EVP_CIPHER_CTX_new", fn(&EVP_CIPHER_CTX_new)},
    {"EVP_CIPHER_CTX_init", fn(&evp_cipher_ctx_init)},
    {"EVP_CIPHER_CTX_free", fn(&EVP_CIPHER_CTX_free)},
    {"EVP_cleanup", fn(&evp_cleanup)},
    {"EVP_BytesToKey", fn(&EVP_BytesToKey)},
    {"EVP_EncryptInit_ex", fn(&EVP_EncryptInit_ex)},
    {"EVP_EncryptUpdate", fn(&EVP_EncryptUpdate)},
    {"EVP_EncryptFinal_ex", fn(&EVP_EncryptFinal_ex)},
    {"EVP_DecryptInit_ex", fn(&EVP_DecryptInit_ex)},
    {"EVP_DecryptUpdate", fn(&EVP_DecryptUpdate)},
    {"EVP_DecryptFinal_ex", fn(&EVP_DecryptFinal_ex)},
    {"BIO_new_mem_buf", fn(&BIO_new_mem_buf)},
    {"PEM_read_bio_RSA_PUBKEY", fn(&PEM_read_bio_RSA_PUBKEY)},
    {"RSA_size", fn(&RSA_size)},
    {"RSA_public_encrypt", fn(&RSA_public_encrypt)},
};

// Releases that the sealing of the recording service client needs; not part of the table above.
const Symbol kReleaseSymbols[] = {
    {"BIO_free", fn(&BIO_free)},
    {"RSA_free", fn(&RSA_free)},
};

// The recorder takes OpenSSL from the program itself and never opens a crypto library file.
struct InstallSymbolLoader {
  // Runs during static initialisation, so the loader is registered before main when this code is
  // linked into the program.
  InstallSymbolLoader() { setTavroRtcEngineExternalSymbolLoader(&get_symbol_address); }
} g_installSymbolLoader;

}  // namespace

// Constant initialisation sets the null before any global constructor runs, so a loader stored
// during static initialisation is not overwritten later.
std::atomic<PluginManager::SymbolLoader> PluginManager::s_getSymbolAddress{nullptr};

// Both entries stay set only when the load entry was found and returned 0. On any other outcome
// they are cleared, so the destructor does not call the unload entry of a plugin that never
// loaded, but the handle is kept and still closed there.
PluginItem::PluginItem(IRtcEngine* engine, const std::string& path) : engine_(engine) {
  handle_ = PluginManager::loadLibrary(path.c_str());
  if (!handle_) return;
  // The entries come from the plugin itself, never through the external loader.
  load_ = reinterpret_cast<Entry>(PluginManager::plat_getSymbolAddress(handle_, kLoadEntry));
  unload_ = reinterpret_cast<Entry>(PluginManager::plat_getSymbolAddress(handle_, kUnloadEntry));
  if (load_) {
    int r = load_(engine_);
    if (r == 0) {
      log(log_info, "plugin %s has been loaded successfully", path.c_str());
      return;
    }
    log(log_warning, "%s!loadTavroRtcEnginePlugin() returns %d", path.c_str(), r);
  } else {
    log(log_info, "error loading plugin %s", path.c_str());
  }
  load_ = nullptr;
  unload_ = nullptr;
}

PluginItem::~PluginItem() {
  // The unload entry is code inside the library, so it has to run before the handle is closed.
  if (unload_) unload_(engine_);
  if (handle_) PluginManager::unloadLibrary(handle_);
}

PluginManager::PluginManager(IRtcEngine* engine, const std::string& pluginDir) : pluginDir_(pluginDir) {
  log(log_info, "initialize plugin manager");
  encryption_ = new plugin::PluginEncryption(encryptionLibraryPath());
  // A failure here leaves encryptionEnabled_ alone, so getEncryptionPlugin makes one more attempt
  // when the plugin is first asked for.
  if (!encryption_->enabled()) {
    delete encryption_;
    encryption_ = nullptr;
  }

  // Only the directory scan depends on a directory; encryption has been set up above by now, which
  // with an external symbol loader needs no file at all.
  if (pluginDir_.empty()) return;
  DIR* dir = opendir(pluginDir_.c_str());
  if (!dir) return;
  while (dirent* entry = readdir(dir)) {
    log(log_debug, "[pm] checking candidate: '%s'", entry->d_name);
    if (!isCandidate(entry->d_name)) continue;
    auto item = std::make_unique<PluginItem>(engine, pluginDir_ + "/" + entry->d_name);
    // A rejected item is destroyed at the end of this pass, which closes its library again.
    if (item->isValid()) plugins_.push_back(std::move(item));
  }
  closedir(dir);
}

// Pointers handed out by getEncryptionPlugin are borrowed and dangle from here on, so their users
// must be finished first. The plugins are then unloaded from the front, in the order they were
// loaded.
PluginManager::~PluginManager() {
  delete encryption_;
  encryption_ = nullptr;
  while (!plugins_.empty()) plugins_.pop_front();
}

std::string PluginManager::encryptionLibraryPath() const { return pluginDir_ + kCryptoLibrary; }

// Returns the plugin built at construction, or tries to build it now. A failed attempt clears
// encryptionEnabled_, so later calls return null at once instead of opening the library and
// logging the errors again.
plugin::PluginEncryption* PluginManager::getEncryptionPlugin() {
  if (!encryptionEnabled_) return nullptr;
  if (encryption_) return encryption_;
  auto* p = new plugin::PluginEncryption(encryptionLibraryPath());
  if (!p->enabled()) {
    encryptionEnabled_ = false;
    delete p;
    return nullptr;
  }
  encryption_ = p;
  return encryption_;
}

// The release store pairs with the acquire loads in getSymbolAddress and hasExternalSymbolLoader.
// A new loader affects later lookups only; a plugin that has filled its table keeps the addresses
// it found.
void PluginManager::setExternalSymbolLoader(SymbolLoader loader) {
  s_getSymbolAddress.store(loader, std::memory_order_release);
}

// Cuts the module's path at its last slash: "/opt/app/lib/libx.so" gives "/opt/app/lib". A path
// without a slash, or a failed lookup, gives the empty string, with which the constructor skips
// the scan.
std::string PluginManager::getDefaultPluginDir() {
  char name[512] = {};
  if (plat_getModuleFileName(name, sizeof(name)) == 1) {
    char* slash = std::strrchr(name, '/');
    if (slash) {
      *slash = '\0';
      log(log_info, "use default plugin directory: '%s'", name);
      return name;
    }
  }
  return "";
}

bool PluginManager::hasExternalSymbolLoader() {
  return s_getSymbolAddress.load(std::memory_order_acquire) != nullptr;
}

void* PluginManager::loadLibrary(const char* path) {
  void* handle = plat_loadLibrary(path);
  if (handle) {
    log(log_info, "loaded lib '%s'", path);
  } else {
    // dlerror clears the message as it returns it, so it is read once and kept; a second call in
    // the log line could return null.
    const char* err = dlerror();
    log(log_info, "failed to load lib '%s', %s", path, err ? err : "");
  }
  return handle;
}

int PluginManager::unloadLibrary(void* handle) { return dlclose(handle); }

// An installed loader decides alone: the handle is ignored, and a name it does not know gives null
// with no second try through dlsym. Without a loader a null handle is stopped here, since dlsym
// may take it as a request to search the whole process.
void* PluginManager::getSymbolAddress(void* handle, const char* name) {
  SymbolLoader loader = s_getSymbolAddress.load(std::memory_order_acquire);
  if (loader) return loader(name);
  return handle ? plat_getSymbolAddress(handle, name) : nullptr;
}

// Lazy binding leaves a library's function references unresolved until first use, so a successful
// open does not prove that they all exist.
void* PluginManager::plat_loadLibrary(const char* path) { return dlopen(path, RTLD_LAZY); }

void* PluginManager::plat_getSymbolAddress(void* handle, const char* name) { return dlsym(handle, name); }

// Asks dladdr which module contains loadLibrary, which yields the file this code was linked into,
// be it a shared library or the program itself.
int PluginManager::plat_getModuleFileName(char* buffer, size_t size) {
  Dl_info info;
  if (size == 0 || dladdr(reinterpret_cast<void*>(&PluginManager::loadLibrary), &info) == 0 || !info.dli_fname) {
    return -1;
  }
  std::strncpy(buffer, info.dli_fname, size - 1);
  // strncpy adds no terminator when the path fills the buffer. With the 512 bytes of
  // getDefaultPluginDir, at most 511 characters are kept.
  buffer[size - 1] = '\0';
  return 1;
}

namespace crypto {

// Of the 19 entries in kSymbols, 17 are required. The RSA functions count too, so a library
// lacking just one of them disables packet encryption as well. BIO_free and RSA_free are not
// checked.
bool crypto_func_t::isValid() const {
  // OPENSSL_config and OPENSSL_add_all_algorithms_noconf are optional.
  const void* const required[] = {EVP_cleanup,        EVP_get_cipherbyname, EVP_get_digestbyname,
                                  EVP_BytesToKey,     EVP_CIPHER_CTX_new,   EVP_CIPHER_CTX_init,
                                  EVP_CIPHER_CTX_free, EVP_EncryptInit_ex,  EVP_EncryptUpdate,
                                  EVP_EncryptFinal_ex, EVP_DecryptInit_ex,  EVP_DecryptUpdate,
                                  EVP_DecryptFinal_ex, BIO_new_mem_buf,     PEM_read_bio_RSA_PUBKEY,
                                  RSA_size,           RSA_public_encrypt};
  for (const void* f : required) {
    if (!f) return false;
  }
  return true;
}

}  // namespace crypto

namespace plugin {

PluginEncryption::PluginEncryption(const std::string& libraryPath) {
  enabled_ = initializeLibrary(libraryPath) == 0;
}

int PluginEncryption::initializeLibrary(const std::string& libraryPath) {
  // With the external loader no library is opened at all.
  void* handle = nullptr;
  if (!PluginManager::hasExternalSymbolLoader()) {
    log(log_info, "loading encryption module: '%s'", libraryPath.c_str());
    handle = PluginManager::loadLibrary(libraryPath.c_str());
    if (!handle) return -4;
    // Recorded before the lookups, so that the destructor closes the library even when a missing
    // symbol makes this function return -4.
    library_ = handle;
  }
  // Must list the fields in the order of kSymbols, as both are walked with one index below.
  void** slots[] = {&fn_.OPENSSL_config,       &fn_.OPENSSL_add_all_algorithms_noconf,
                    &fn_.EVP_get_cipherbyname, &fn_.EVP_get_digestbyname,
                    &fn_.EVP_CIPHER_CTX_new,   &fn_.EVP_CIPHER_CTX_init,
                    &fn_.EVP_CIPHER_CTX_free,  &fn_.EVP_cleanup,
                    &fn_.EVP_BytesToKey,       &fn_.EVP_EncryptInit_ex,
                    &fn_.EVP_EncryptUpdate,    &fn_.EVP_EncryptFinal_ex,
                    &fn_.EVP_DecryptInit_ex,   &fn_.EVP_DecryptUpdate,
                    &fn_.EVP_DecryptFinal_ex,  &fn_.BIO_new_mem_buf,
                    &fn_.PEM_read_bio_RSA_PUBKEY, &fn_.RSA_size,
                    &fn_.RSA_public_encrypt};
  static_assert(sizeof(slots) / sizeof(slots[0]) == sizeof(kSymbols) / sizeof(kSymbols[0]),
                "one slot per table entry");
  // Goes on after a miss, so the log names every missing symbol and not just the first.
  for (size_t i = 0; i < sizeof(slots) / sizeof(slots[0]); ++i) {
    *slots[i] = PluginManager::getSymbolAddress(handle, kSymbols[i].name);
    if (!*slots[i]) log(log_error, "failed to find symbol '%s'", kSymbols[i].name);
  }
  fn_.BIO_free = PluginManager::getSymbolAddress(handle, kReleaseSymbols[0].name);
  fn_.RSA_free = PluginManager::getSymbolAddress(handle, kReleaseSymbols[1].name);
  if (!fn_.isValid()) {
    // A library that was opened stays held until destruction.
    log(log_error, "built-in encryption is not enabled due to failing to find symbols from openssl");
    return -4;
  }
  log(log_info, "built-in encryption is enabled");
  // Set-up runs only once the table is known to be complete, so a rejected library is never
  // initialised.
  if (fn_.OPENSSL_add_all_algorithms_noconf) {
    reinterpret_cast<void (*)()>(fn_.OPENSSL_add_all_algorithms_noconf)();
  }
  if (fn_.OPENSSL_config) reinterpret_cast<void (*)(const char*)>(fn_.OPENSSL_config)(nullptr);
  return 0;
}

void PluginEncryption::uninitializeLibrary() {
  if (fn_.EVP_cleanup) reinterpret_cast<void (*)()>(fn_.EVP_cleanup)();
  if (library_) PluginManager::unloadLibrary(library_);
  library_ = nullptr;
  // Emptied last, because the cleanup function above is reached through this table. The
  // destructor, following an explicit call, then finds neither a function to run nor a library to
  // close.
  fn_ = crypto::crypto_func_t();
  enabled_ = false;
}

PluginEncryption::~PluginEncryption() { uninitializeLibrary(); }

}  // namespace plugin

}  // namespace rtc
}  // namespace tavro

// The loader's lookup, by exact name. It has to search both tables: getSymbolAddress takes its
// null as final, so a release function left out here would stay null in the plugin.
extern "C" void* get_symbol_address(const char* name) {
  if (!name) return nullptr;
  for (const auto& s : tavro::rtc::kSymbols) {
    if (std::strcmp(s.name, name) == 0) return s.address;
  }
  for (const auto& s : tavro::rtc::kReleaseSymbols) {
    if (std::strcmp(s.name, name) == 0) return s.address;
  }
  return nullptr;
}
