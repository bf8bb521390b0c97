// The engine's fixed tables: error texts, video profiles, the plugin folder scan and the
// built-in OpenSSL symbol table.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "IRtcEngine.h"
#include "common/log.h"
#include "log_capture.h"
#include "main/video_profile.h"
#include "plugin_manager/plugin_encryption.h"
#include "plugin_manager/plugin_manager.h"
#include "temp_dir.h"

namespace tavro {
namespace rtc {
namespace {

using commons::testing::log_capture;
using commons::testing::temp_dir;

// An unknown code gives an empty string and not null, so the text can be printed without a check.
// Codes match exactly: -7 is not taken for 7.
TEST(getTavroRtcEngineErrorDescription, KnownCodesHaveTextsOthersAreEmpty) {
  const struct {
    int code;
    const char* text;
  } cases[] = {
      {0, "no error"},
      {7, "not initialized"},
      {1115, "audio device works abnormally"},
      {110, ""},
      {-7, ""},
  };
  for (const auto& c : cases) {
    const char* text = getTavroRtcEngineErrorDescription(c.code);
    ASSERT_NE(nullptr, text) << c.code;
    EXPECT_STREQ(c.text, text) << c.code;
  }
}

// The table is shared by the whole process through static functions. The test relies on the custom
// row, profile -1, being all zeros at the start, so it has to leave it that way.
TEST(VideoProfile, LooksUpRowsAndOnlyTheCustomRowIsWritable) {
  // Swapping exchanges width and height and nothing else: profile 30 turns from 640x360 into
  // 360x640 and keeps 15 frames and bitrate 400.
  const struct {
    int profile;
    bool swap;
    int width, height, frameRate, bitrate;
  } cases[] = {
      {30, false, 640, 360, 15, 400},
      {30, true, 360, 640, 15, 400},
      {100, false, 640, 360, 24, 1000},
      {72, false, 3840, 2160, 60, 13500},
  };
  for (const auto& c : cases) {
    VideoNetOptions o;
    ASSERT_TRUE(VideoProfile::getVideoOptionsByProfile(c.profile, c.swap, o)) << c.profile;
    EXPECT_EQ(c.width, o.width) << c.profile;
    EXPECT_EQ(c.height, o.height) << c.profile;
    EXPECT_EQ(c.frameRate, o.frameRate) << c.profile;
    EXPECT_EQ(c.bitrate, o.bitrate) << c.profile;
    EXPECT_EQ(-1, o.codec) << "the lookup leaves the codec alone";
  }

  // The 11 is a marker: a failed lookup must not write to the caller's options.
  VideoNetOptions untouched;
  untouched.width = 11;
  EXPECT_FALSE(VideoProfile::getVideoOptionsByProfile(1, false, untouched));
  EXPECT_EQ(11, untouched.width);

  VideoNetOptions custom;
  ASSERT_TRUE(VideoProfile::getVideoOptionsByProfile(-1, false, custom));
  EXPECT_EQ(0, custom.width);
  EXPECT_EQ(0, custom.bitrate);
  // Had these ones been stored, the lookup of row 30 below would read a width of 1 instead of 640.
  EXPECT_EQ(-2, VideoProfile::setVideoProfile(30, 1, 1, 1, 1));
  ASSERT_EQ(0, VideoProfile::setVideoProfile(-1, 1280, 720, 24, 1500));
  ASSERT_TRUE(VideoProfile::getVideoOptionsByProfile(-1, false, custom));
  EXPECT_EQ(1280, custom.width);
  EXPECT_EQ(720, custom.height);
  EXPECT_EQ(24, custom.frameRate);
  EXPECT_EQ(1500, custom.bitrate);
  VideoNetOptions row30;
  ASSERT_TRUE(VideoProfile::getVideoOptionsByProfile(30, false, row30));
  EXPECT_EQ(640, row30.width) << "a refused write changes nothing";
  // Back to zeros, or the zero checks above would fail when the tests are repeated in one process.
  ASSERT_EQ(0, VideoProfile::setVideoProfile(-1, 0, 0, 0, 0));
}

TEST(get_symbol_address, MapsTheTableNamesOnly) {
  EXPECT_NE(nullptr, get_symbol_address("RSA_size"));
  EXPECT_NE(nullptr, get_symbol_address("EVP_cleanup"));
  EXPECT_NE(nullptr, get_symbol_address("EVP_CIPHER_CTX_init"));
  // Names are compared whole and with case, so a lower-case spelling or one extra letter finds
  // nothing.
  EXPECT_EQ(nullptr, get_symbol_address("evp_cleanup"));
  EXPECT_EQ(nullptr, get_symbol_address("EVP_cleanupX"));
  EXPECT_EQ(nullptr, get_symbol_address(nullptr));
  // Installed at program start, so every plugin lookup goes through the table.
  EXPECT_EQ(get_symbol_address("RSA_size"), PluginManager::getSymbolAddress(nullptr, "RSA_size"));
}

// What the plugin and the encryption teardown did, in order.
std::mutex g_eventsLock;
std::vector<std::string> g_events;
void* g_engineSeen = nullptr;

void recordPlugin(const char* event, void* engine) {
  std::lock_guard<std::mutex> lock(g_eventsLock);
  g_events.push_back(std::string("plugin ") + event);
  g_engineSeen = engine;
}
// Stands in for EVP_cleanup, which also takes and returns nothing, and leaves an event instead of
// cleaning anything up.
void recordCleanup() {
  std::lock_guard<std::mutex> lock(g_eventsLock);
  g_events.push_back("EVP_cleanup");
}
// Swaps one function and passes other names on to the built-in table, so the encryption plugin
// still finds its full set. The null check comes first because strcmp needs a real string.
void* recordingLoader(const char* name) {
  if (name && std::strcmp(name, "EVP_cleanup") == 0) return reinterpret_cast<void*>(&recordCleanup);
  return get_symbol_address(name);
}

// Of the four names, libapm-b.so.2 fails at the ending, libAPM-c.so at the case and other.so at
// the prefix, which leaves a plugin count of 1.
TEST(PluginManager, LoadsOnlyLibapmSoCandidatesAndUnloadsThemAfterTheEncryptionTeardown) {
  log_capture capture;
  commons::log_config::set_log_filters(0x0F | commons::log_debug);
  temp_dir dir;
  const char* names[] = {"libapm-a.so", "libapm-b.so.2", "libAPM-c.so", "other.so"};
  for (const char* name : names) {
    // The same working plugin goes under each name, so a copy that is not loaded was turned down
    // for its name and not for its content.
    std::filesystem::copy_file(APM_TEST_PLUGIN_PATH, dir.file(name));
  }
  // Held open by the test too, so the recorder can be set before the manager loads it.
  void* self = dlopen(dir.file("libapm-a.so").c_str(), RTLD_NOW);
  ASSERT_NE(nullptr, self) << dlerror();
  // A library opened twice by one path is a single instance with a reference count, so the
  // recorder set here is the one the manager's load and unload reach. Only this copy gets it; a
  // load of another copy would have to show in the count or the log.
  auto setRecorder = reinterpret_cast<void (*)(void (*)(const char*, void*))>(dlsym(self, "apm_test_set_recorder"));
  ASSERT_NE(nullptr, setRecorder);
  setRecorder(&recordPlugin);
  g_events.clear();

  // A process-wide setting: it goes in before the manager is built and is put back after the
  // manager has ended, so that the teardown reaches recordCleanup.
  PluginManager::setExternalSymbolLoader(&recordingLoader);
  auto* engine = reinterpret_cast<IRtcEngine*>(&g_events);  // only passed through
  {
    PluginManager manager(engine, dir.path());
    EXPECT_EQ(1u, manager.pluginCount());
    EXPECT_NE(nullptr, manager.getEncryptionPlugin()) << "the built-in table serves every cipher function";
    EXPECT_EQ(engine, g_engineSeen);
    for (const char* name : names) {
      EXPECT_TRUE(capture.contains(std::string("[pm] checking candidate: '") + name + "'")) << name;
    }
    EXPECT_TRUE(capture.contains("plugin " + dir.file("libapm-a.so") + " has been loaded successfully"));
    EXPECT_FALSE(capture.contains("libapm-b.so.2 has been loaded"));
    EXPECT_FALSE(capture.contains("loaded lib '" + dir.file("libAPM-c.so")));
    EXPECT_FALSE(capture.contains("libtavro-crypto.so")) << "no crypto library is opened";
  }
  PluginManager::setExternalSymbolLoader(&get_symbol_address);
  // Compared after the manager's scope, since its end produces the last two events: the cleanup
  // runs while the plugin is still loaded.
  EXPECT_EQ((std::vector<std::string>{"plugin load", "EVP_cleanup", "plugin unload"}), g_events);
  EXPECT_EQ(engine, g_engineSeen);
  // The test's own handle keeps the library mapped after the manager's unload, so this pointer is
  // still valid until dlclose.
  setRecorder(nullptr);
  dlclose(self);
}

// The program's table without one name: the two library set-up functions may be missing, the
// cipher functions may not.
const char* g_withheld = nullptr;
void* withholdingLoader(const char* name) {
  if (name && g_withheld && std::strcmp(name, g_withheld) == 0) return nullptr;
  return get_symbol_address(name);
}

TEST(PluginEncryption, OnlyTheLibrarySetUpFunctionsMayBeMissing) {
  const struct {
    const char* withheld;
    bool enabled;
  } cases[] = {{"OPENSSL_config", true},
               {"OPENSSL_add_all_algorithms_noconf", true},
               {"EVP_cleanup", false},
               {"RSA_public_encrypt", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.withheld);
    log_capture capture;
    g_withheld = c.withheld;
    // Symbols are looked up while the plugin is constructed, so the withheld name and the loader
    // must both be set before that.
    PluginManager::setExternalSymbolLoader(&withholdingLoader);
    {
      plugin::PluginEncryption plugin("");
      EXPECT_EQ(c.enabled, plugin.enabled());
      EXPECT_EQ(c.enabled, plugin.functions().isValid());
    }
    PluginManager::setExternalSymbolLoader(&get_symbol_address);
    // A missing name is logged whether or not it is tolerated; enabled() and the closing message
    // tell the two cases apart.
    EXPECT_TRUE(capture.contains(std::string("failed to find symbol '") + c.withheld + "'"));
    EXPECT_EQ(c.enabled, capture.contains("built-in encryption is enabled"));
    EXPECT_EQ(!c.enabled,
              capture.contains("built-in encryption is not enabled due to failing to find symbols from openssl"));
  }
  g_withheld = nullptr;
}

// Tearing the plugin down cleans OpenSSL up once, whether the owner asks first or only the
// destructor runs, and leaves no cipher function to be reached afterwards.
TEST(PluginEncryption, UninitializingCleansUpOnceAndDisablesThePlugin) {
  {
    // The lock has its own scope because recordCleanup takes the same non-recursive mutex during
    // teardown; holding it that long would deadlock.
    std::lock_guard<std::mutex> lock(g_eventsLock);
    g_events.clear();
  }
  PluginManager::setExternalSymbolLoader(&recordingLoader);
  {
    plugin::PluginEncryption plugin("");
    ASSERT_TRUE(plugin.enabled());
    std::vector<uint8_t> key;
    std::vector<uint8_t> iv;
    // A real cipher is fetched while the plugin works, so the null context after the teardown
    // cannot be blamed on a null argument.
    const void* cipher = plugin.generateKeyAndIv("aes-128-xts", "secret", key, iv);
    ASSERT_NE(nullptr, cipher);

    plugin.uninitializeLibrary();
    EXPECT_FALSE(plugin.enabled());
    EXPECT_FALSE(plugin.functions().isValid());
    EXPECT_EQ(nullptr, plugin.createCipherContext(cipher)) << "no function of the torn-down library is called";
    // With the first call and the destructor this makes three teardowns, which must leave one
    // event.
    plugin.uninitializeLibrary();
  }
  PluginManager::setExternalSymbolLoader(&get_symbol_address);
  std::lock_guard<std::mutex> lock(g_eventsLock);
  EXPECT_EQ((std::vector<std::string>{"EVP_cleanup"}), g_events);
  g_events.clear();
}

}  // namespace
}  // namespace rtc
}  // namespace tavro
