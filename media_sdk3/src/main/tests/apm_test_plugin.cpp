// A general plugin for the plugin manager's tests: records the engine pointer of each entry
// through a recorder the test installs. The entries take the engine as the loader calls them.
namespace tavro {
namespace rtc {
class IRtcEngine;
}
}  // namespace tavro

extern "C" {

typedef void (*apm_test_recorder)(const char* event, void* engine);

static apm_test_recorder g_recorder = nullptr;

__attribute__((visibility("default"))) void apm_test_set_recorder(apm_test_recorder recorder) {
  g_recorder = recorder;
}

__attribute__((visibility("default"))) int loadTavroRtcEnginePlugin(tavro::rtc::IRtcEngine* engine) {
  if (g_recorder) g_recorder("load", engine);
  return 0;
}

__attribute__((visibility("default"))) int unloadTavroRtcEnginePlugin(tavro::rtc::IRtcEngine* engine) {
  if (g_recorder) g_recorder("unload", engine);
  return 0;
}

}  // extern "C"
