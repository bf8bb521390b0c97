// Loadable extensions of the RTC engine: general plugins (files "libapm-*.so" of the plugin
// directory, each given the engine on load and unload) and the encryption plugin. Also decides
// where OpenSSL functions come from: a process-wide external symbol loader when installed (the
// recorder installs get_symbol_address, the program's own OpenSSL, at start-up), else the
// plugin library itself.
//
// The plugin directory must be writable only by its owner: every candidate in it is loaded and
// runs code in the process. With no directory given, the engine uses the program's own.
//
// Threads: built and destroyed on "RtcEngineThread" (the RTC context's service start and stop).
// The external loader is set once before engines run and only read afterwards.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <string>

namespace tavro {
namespace rtc {

class IRtcEngine;
namespace plugin {
class PluginEncryption;
}  // namespace plugin

// One general plugin. Destroying it calls its unload entry (when set) and closes its library.
class PluginItem {
 public:
  using Entry = int (*)(IRtcEngine*);
  PluginItem(IRtcEngine* engine, const std::string& path);
  ~PluginItem();
  PluginItem(const PluginItem&) = delete;
  PluginItem& operator=(const PluginItem&) = delete;
  bool isValid() const { return handle_ != nullptr && load_ != nullptr; }

 private:
  void* handle_ = nullptr;
  IRtcEngine* engine_;
  Entry load_ = nullptr;
  Entry unload_ = nullptr;
};

class PluginManager {
 public:
  using SymbolLoader = void* (*)(const char* name);

  PluginManager(IRtcEngine* engine, const std::string& pluginDir);
  // The encryption plugin first, then the general plugins in load order.
  ~PluginManager();
  PluginManager(const PluginManager&) = delete;
  PluginManager& operator=(const PluginManager&) = delete;

  // The encryption plugin, or null; a failed plugin is tried once more, then never again.
  plugin::PluginEncryption* getEncryptionPlugin();
  size_t pluginCount() const { return plugins_.size(); }

  static void setExternalSymbolLoader(SymbolLoader loader);
  static bool hasExternalSymbolLoader();
  static std::string getDefaultPluginDir();
  static void* loadLibrary(const char* path);
  static int unloadLibrary(void* handle);
  // Through the external loader when installed (the handle is ignored), else dlsym on handle.
  static void* getSymbolAddress(void* handle, const char* name);
  // The platform layer: dlopen (RTLD_LAZY) and dlsym, without logging or the external loader.
  static void* plat_loadLibrary(const char* path);
  static void* plat_getSymbolAddress(void* handle, const char* name);
  static int plat_getModuleFileName(char* buffer, size_t size);

 private:
  std::string encryptionLibraryPath() const;

  static std::atomic<SymbolLoader> s_getSymbolAddress;

  std::list<std::unique_ptr<PluginItem>> plugins_;
  plugin::PluginEncryption* encryption_ = nullptr;
  bool encryptionEnabled_ = true;
  std::string pluginDir_;
};

}  // namespace rtc
}  // namespace tavro

// The program's own OpenSSL functions by name (19 names); null for any other name.
extern "C" void* get_symbol_address(const char* name);
