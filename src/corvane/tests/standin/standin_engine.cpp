// The RTC engine of the stand-in: every call is recorded; joinChannel starts
// the script; release stops it and the media threads before the engine goes.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "IRtcEngine.h"
#include "standin_control.h"
#include "standin_script.h"

namespace corvane_standin {
namespace {

using namespace tavro::rtc;

// The attribute sits on a separate declaration because GCC rejects it on a definition. It lets the
// compiler check each call's arguments against its format string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  // The measuring pass uses up its va_list, so it works on a copy and leaves args intact for the
  // pass that writes.
  va_list copy;
  va_copy(copy, args);
  // With a null buffer of size 0, vsnprintf writes nothing and returns the length needed: "p%d"
  // with 12 gives 3. An error gives a negative number, which ends as an empty string.
  const int n = vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  // The extra byte is for the terminating zero, which lands on the string's own terminator.
  if (n > 0) vsnprintf(&text[0], text.size() + 1, fmt, args);
  va_end(args);
  return text;
}

// Passing a null pointer to %s is undefined, so optional strings go through here first. In the
// call list a null pointer and the text "null" look the same.
const char* text_or_null(const char* s) { return s != nullptr ? s : "null"; }

// A parameter object that logs and keeps no values: setters return 0, getters return -1, so a key
// that was just set still can't be read back. The engine's queryInterface creates it on the heap
// and the caller ends its life with release().
class standin_parameter final : public IRtcEngineParameter {
 public:
  explicit standin_parameter(int id) : name_("p" + std::to_string(id)) {}

  void release() override {
    // The line has to be recorded before the delete, since call() reads name_.
    call("release()");
    delete this;
  }
  int setBool(const char* key, bool value) override {
    return call(format("setBool(%s, %s)", text_or_null(key), value ? "true" : "false"));
  }
  int setInt(const char* key, int value) override {
    return call(format("setInt(%s, %d)", text_or_null(key), value));
  }
  int setUInt(const char* key, unsigned int value) override {
    return call(format("setUInt(%s, %u)", text_or_null(key), value));
  }
  int setNumber(const char* key, double value) override {
    // %g keeps six significant digits, so 0.5 is logged as 0.5 but 1234567 as 1.23457e+06.
    // Expected lines in tests have to use that form.
    return call(format("setNumber(%s, %g)", text_or_null(key), value));
  }
  int setString(const char* key, const char* value) override {
    return call(format("setString(%s, %s)", text_or_null(key), text_or_null(value)));
  }
  int setObject(const char* key, const char* value) override {
    return call(format("setObject(%s, %s)", text_or_null(key), text_or_null(value)));
  }
  // The output argument is left unnamed and untouched, here and in the getters below, so the
  // caller's variable keeps the value it had.
  int getBool(const char* key, bool&) override { return get(key); }
  int getInt(const char* key, int&) override { return get(key); }
  int getUInt(const char* key, unsigned int&) override { return get(key); }
  int getNumber(const char* key, double&) override { return get(key); }
  int getString(const char* key, tavro::util::AutoPtr<tavro::util::IString>&) override {
    return get(key);
  }
  int getObject(const char* key, tavro::util::AutoPtr<tavro::util::IString>&) override {
    return get(key);
  }
  int getArray(const char* key, tavro::util::AutoPtr<tavro::util::IString>&) override {
    return get(key);
  }
  int setParameters(const char* parameters) override {
    return call(format("setParameters(%s)", text_or_null(parameters)));
  }
  int setProfile(const char* profile, bool merge) override {
    return call(format("setProfile(%s, %d)", text_or_null(profile), merge ? 1 : 0));
  }
  int convertPath(const char* path, tavro::util::AutoPtr<tavro::util::IString>&) override {
    return call(format("convertPath(%s)", text_or_null(path)));
  }

 private:
  // Private, so that release() is the one way to destroy the object; a local variable or an
  // outside delete won't compile.
  ~standin_parameter() = default;
  // Puts the object's name in front, which tells the lines of several parameter objects apart:
  // setInt("k", 5) on the second one reads "p2.setInt(k, 5)".
  int call(const std::string& text) {
    record(name_ + "." + text);
    return 0;
  }
  // Nothing is known to the stand-in's registry.
  int get(const char* key) {
    // The getters share this line format, so the list shows which key was asked for but not as
    // which type.
    record(name_ + ".get(" + text_or_null(key) + ")");
    return -1;
  }

  std::string name_;
};

// Until initializeEx succeeds, methods that answer through simple() return -7, but their lines are
// recorded all the same. The object lives on the heap and deletes itself in release(), so no
// pointer to it may be used afterwards.
class standin_engine final : public IRtcEngineEx {
 public:
  standin_engine() = default;
  ~standin_engine() override = default;

  void release(bool sync) override {
    record(format("release(%d)", sync ? 1 : 0));
    // The runner holds the address of trace_enabled_, so it has to go while the engine's members
    // still exist.
    runner_.reset();
    delete this;
  }
  // Forwards only the handler and the app id; the other fields keep the defaults of
  // RtcEngineContextEx. The call list therefore shows an initializeEx line and none for
  // initialize.
  int initialize(const RtcEngineContext& context) override {
    RtcEngineContextEx ex;
    ex.eventHandler = context.eventHandler;
    ex.appId = context.appId;
    return initializeEx(ex);
  }
  int queryInterface(INTERFACE_ID_TYPE iid, void** inter) override {
    // Initialization is checked before the id, so an unsupported id gives -7 on a new engine and
    // -2 on an initialized one. Both paths leave *inter unwritten.
    if (!initialized_) return call(format("queryInterface(%d) -> -7", static_cast<int>(iid)), -7);
    if (iid != INTERFACE_ID_RTC_ENGINE_PARAMETER) {
      return call(format("queryInterface(%d) -> -2", static_cast<int>(iid)), -2);
    }
    // Counting starts at p1 for each engine and a number isn't reused after release(), so a name
    // in the call list stays unambiguous within one engine.
    const int id = ++parameter_count_;
    record(format("queryInterface(3) -> p%d", id));
    *inter = static_cast<IRtcEngineParameter*>(new standin_parameter(id));
    return 0;
  }
  const char* getVersion(int* build) override {
    record("getVersion()");
    if (build != nullptr) *build = 210;
    return "2.0.0";
  }
  const char* getErrorDescription(int code) override {
    record(format("getErrorDescription(%d)", code));
    return "";
  }
  int joinChannel(const char* channelKey, const char* channelName, const char* info,
                  uid_t uid) override {
    // The key is a secret: only its presence and length reach the call list.
    const std::string key =
        channelKey == nullptr ? "null" : format("<%zu-char key>", strlen(channelKey));
    // The name is checked before recording so that the line can carry the result. A refused join
    // is listed too, and leaves the runner of an earlier join in place.
    const int result = check_channel_name(channelName);
    record(format("joinChannel(%s, %s, %s, %u) -> %d", key.c_str(), text_or_null(channelName),
                  text_or_null(info), uid, result));
    if (result != 0) return result;
    // The runner gets the address of the trace flag, not its value, so a setLogCallback made after
    // the join can still take effect. On a second join the new runner is constructed first, then
    // the old one is destroyed, and only then does the new one start.
    runner_.reset(
        new script_runner(handler_, ex_handler_, &trace_enabled_, channelName, uid, data_dir_));
    // The script is looked up at each join, so set_script has to be called before joinChannel to
    // count.
    runner_->start(script_text());
    return 0;
  }
  // Only recorded: runner_ is left alone, and goes with release() or the next accepted join.
  int leaveChannel() override { return simple("leaveChannel()"); }
  int renewChannelKey(const char* key) override {
    return simple(format("renewChannelKey(<%zu-char key>)", key != nullptr ? strlen(key) : 0));
  }
  int setChannelProfile(CHANNEL_PROFILE_TYPE profile) override {
    const int p = static_cast<int>(profile);
    // Here the missing initialization outranks a bad argument: profile 3 gives -7 before
    // initializeEx and -2 after it.
    return call(format("setChannelProfile(%d)", p), !initialized_ ? -7 : (p > 2 ? -2 : 0));
  }
  int setClientRole(CLIENT_ROLE_TYPE role, const char* permissionKey) override {
    const int r = static_cast<int>(role);
    // The reverse order of setChannelProfile: the role is checked first, so role 3 gives -2 even
    // on an uninitialized engine, while role 1 gives -7 there.
    return call(format("setClientRole(%d, %s)", r, permissionKey != nullptr ? "<key>" : "null"),
                r != 1 && r != 2 ? -2 : (!initialized_ ? -7 : 0));
  }
  int startEchoTest() override { return simple("startEchoTest()"); }
  int stopEchoTest() override { return simple("stopEchoTest()"); }
  int enableLastmileTest() override { return simple("enableLastmileTest()"); }
  int disableLastmileTest() override { return simple("disableLastmileTest()"); }
  int enableVideo() override { return simple("enableVideo()"); }
  int disableVideo() override { return simple("disableVideo()"); }
  int startPreview() override { return simple("startPreview()"); }
  int stopPreview() override { return simple("stopPreview()"); }
  int setVideoProfile(VIDEO_PROFILE_TYPE profile, bool swap) override {
    return simple(format("setVideoProfile(%d, %d)", static_cast<int>(profile), swap ? 1 : 0));
  }
  int setupRemoteVideo(const VideoCanvas& canvas) override {
    return simple(format("setupRemoteVideo(%u)", canvas.uid));
  }
  int setupLocalVideo(const VideoCanvas&) override { return simple("setupLocalVideo()"); }
  int enableAudio() override { return simple("enableAudio()"); }
  int disableAudio() override { return simple("disableAudio()"); }
  int setAudioProfile(AUDIO_PROFILE_TYPE profile, AUDIO_SCENARIO_TYPE scenario) override {
    return simple(format("setAudioProfile(%d, %d)", static_cast<int>(profile),
                         static_cast<int>(scenario)));
  }
  int getCallId(tavro::util::AutoPtr<tavro::util::IString>&) override {
    return simple("getCallId()");
  }
  int rate(const char* callId, int rating, const char*) override {
    return simple(format("rate(%s, %d)", text_or_null(callId), rating));
  }
  int complain(const char* callId, const char*) override {
    return simple(format("complain(%s)", text_or_null(callId)));
  }
  int registerPacketObserver(IPacketObserver* observer) override {
    return simple(format("registerPacketObserver(%s)", observer != nullptr ? "set" : "null"));
  }
  int setEncryptionMode(const char* mode) override {
    return simple(format("setEncryptionMode(%s)", text_or_null(mode)));
  }
  int setEncryptionSecret(const char* secret) override {
    // The full text goes to the shared state, where a test reads it back with encryption_secret().
    // It is stored even if the call then returns -7, and null is stored as an empty string.
    set_encryption_secret(secret != nullptr ? secret : "");
    return simple(format("setEncryptionSecret(<%zu chars>)", secret != nullptr ? strlen(secret) : 0));
  }
  int createDataStream(int*, bool reliable, bool ordered) override {
    return simple(format("createDataStream(%d, %d)", reliable ? 1 : 0, ordered ? 1 : 0));
  }
  int sendStreamMessage(int streamId, const char*, size_t length) override {
    return simple(format("sendStreamMessage(%d, %zu bytes)", streamId, length));
  }
  int setVideoCompositingLayout(const VideoCompositingLayout&) override {
    return simple("setVideoCompositingLayout()");
  }
  int clearVideoCompositingLayout() override { return simple("clearVideoCompositingLayout()"); }
  int setVideoProfileEx(int width, int height, int frameRate, int bitrate) override {
    // The profile is shared state outside the engine, so it outlives release(). A call on an
    // uninitialized engine leaves the earlier profile in place.
    if (initialized_) set_video_profile(video_profile{width, height, frameRate});
    return call(format("setVideoProfileEx(%d, %d, %d, %d)", width, height, frameRate, bitrate),
                !initialized_ ? -7
                              : (width < 1 || height < 1 || frameRate < 1 || bitrate < 1 ? -2 : 0));
  }
  int initializeEx(const RtcEngineContextEx& c) override {
    const size_t app_len = c.appId != nullptr ? strlen(c.appId) : 0;
    int result = 0;
    // The app id is judged before the handler: a 31-character id together with a null handler
    // gives -101, not -2.
    if (c.appId == nullptr || app_len != 32) {
      result = -101;
    } else if (c.eventHandler == nullptr) {
      result = -2;
    }
    // Written ahead of the early return, so failed and repeated initializations appear in the call
    // list as well.
    record(format("initializeEx(appId=%s, handler=%s, isExHandler=%d, engineType=%d, "
                  "context=%s, deviceId=%s, configDir=%s, dataDir=%s, pluginDir=%s) -> %d",
                  text_or_null(c.appId), c.eventHandler != nullptr ? "set" : "null",
                  c.isExHandler ? 1 : 0, static_cast<int>(c.engineType),
                  c.context != nullptr ? "set" : "null", c.deviceId.c_str(), c.configDir.c_str(),
                  c.dataDir.c_str(), c.pluginDir.c_str(), result));
    // A second valid call returns 0 but changes nothing: handler, handler kind and data folder
    // stay those of the first. A failed first call leaves the engine uninitialized, so it can be
    // tried again.
    if (result != 0 || initialized_) return result;
    handler_ = c.eventHandler;
    ex_handler_ = c.isExHandler;
    data_dir_ = c.dataDir;
    initialized_ = true;
    return 0;
  }
  int setVideoCanvas(const VideoCanvas& canvas) override {
    return simple(format("setVideoCanvas(%u)", canvas.uid));
  }
  int setParameters(const char* parameters) override {
    return call(format("setParameters(%s)", text_or_null(parameters)),
                !initialized_ ? -7 : (parameters == nullptr ? -2 : 0));
  }
  int getParameters(const char* parameters, tavro::commons::cjson::JsonWrapper&) override {
    // Always -110, initialized or not, and the JSON wrapper is left untouched.
    return call(format("getParameters(%s)", text_or_null(parameters)), -110);
  }
  int setProfile(const char* profile, bool merge) override {
    return simple(format("setProfile(%s, %d)", text_or_null(profile), merge ? 1 : 0));
  }
  int getProfile(tavro::commons::cjson::JsonWrapper&) override {
    return call("getProfile()", -110);
  }
  int notifyNetworkChange(tavro::commons::network::network_info_t&&) override {
    return simple("notifyNetworkChange()");
  }
  int sendReportMessage(const char*, size_t length, int type) override {
    return simple(format("sendReportMessage(%zu bytes, %d)", length, type));
  }
  int getOptionsByVideoProfile(int profile, VideoNetOptions&) override {
    return call(format("getOptionsByVideoProfile(%d)", profile), -2);
  }
  RtcContext* getRtcContext() override {
    record("getRtcContext()");
    return nullptr;
  }
  int setLogCallback(bool enabled) override {
    // Turning the log on needs an extended handler, as onLogPrint is delivered through it; turning
    // it off needs only an initialized engine. A refused call leaves the flag as it was.
    const int result = !initialized_ ? -7 : (enabled && !ex_handler_ ? -2 : 0);
    if (result == 0) trace_enabled_.store(enabled);
    return call(format("setLogCallback(%d)", enabled ? 1 : 0), result);
  }
  int makeQualityReportUrl(const char* channelName, uid_t listener, uid_t speaker,
                           QUALITY_REPORT_FORMAT_TYPE reportFormat,
                           tavro::util::AutoPtr<tavro::util::IString>&) override {
    return simple(format("makeQualityReportUrl(%s, %u, %u, %d)", text_or_null(channelName),
                         listener, speaker, static_cast<int>(reportFormat)));
  }
  const char* getSourceVersion() const override {
    record("getSourceVersion()");
    return "standin";
  }
  int reportWebAgentVideoStats(const WebAgentVideoStats& stats) override {
    return simple(format("reportWebAgentVideoStats(%u)", stats.uid));
  }
  int printLog(int level, const char* message) override {
    // Exactly one of these values must be given; a combination such as 3 is refused with -2.
    // Initialization plays no part here.
    const bool level_ok = level == 1 || level == 2 || level == 4 || level == 8 || level == 2048 ||
                          level == 0x8000;
    return call(format("printLog(%d, %s)", level, text_or_null(message)),
                message == nullptr || !level_ok ? -2 : 0);
  }
  int runOnWorkerThread(std::function<void()>&& f) override {
    // Runs at once on the calling thread, so whatever f records comes before this call's own line.
    // Calling an empty std::function would throw, hence the test.
    if (initialized_ && f) f();
    return simple("runOnWorkerThread()");
  }
  int reportWexilCounters(const int* ids, const int* values, int count, uid_t uid) override {
    // The arrays are checked before the loop reads them, so bad arguments give -2 even on an
    // uninitialized engine.
    if (ids == nullptr || values == nullptr || count < 1) {
      return call(format("reportWexilCounters(uid=%u, count=%d)", uid, count), -2);
    }
    std::string text = format("reportWexilCounters(uid=%u", uid);
    // Ids 5 and 9 with values 1 and 0 for uid 7 read "reportWexilCounters(uid=7, 5=1, 9=0)".
    for (int i = 0; i < count; ++i) text += format(", %d=%d", ids[i], values[i]);
    text += ")";
    return simple(text);
  }
  int setVideoCompositingLayout2(protocol::CmdSeiLayout&) override {
    return simple("setVideoCompositingLayout2()");
  }
  int setApiCallMode(int mode) override { return call(format("setApiCallMode(%d)", mode), 0); }
  int panic(void*) override { return simple("panic()"); }

 private:
  // Part of the real engine's name check, so a join can be refused.
  static int check_channel_name(const char* name) {
    // Null has to be ruled out before strlen reads the name.
    if (name == nullptr) return -102;
    const size_t n = strlen(name);
    // 64 characters pass and 65 don't. The literal name "null" is refused as well.
    if (n < 1 || n > 64 || strcmp(name, "null") == 0) return -102;
    for (size_t i = 0; i < n; ++i) {
      // As unsigned values, the bytes of non-ASCII UTF-8 characters lie above 0x7e and are
      // refused. A space, 0x20, is allowed.
      const unsigned char c = static_cast<unsigned char>(name[i]);
      if (c < 0x20 || c > 0x7e || c == '"' || c == '\'' || c == '*' || c == '/' || c == '\\') {
        return -102;
      }
    }
    return 0;
  }
  // The result is returned but not added to the line; methods whose result should show put it in
  // the text themselves.
  int call(const std::string& text, int result) const {
    record(text);
    return result;
  }
  int simple(const std::string& text) const { return call(text, initialized_ ? 0 : -7); }

  bool initialized_ = false;
  IRtcEngineEventHandler* handler_ = nullptr;
  bool ex_handler_ = false;
  std::string data_dir_;
  // Atomic because the runner gets its address and may read it on the script's thread while the
  // application calls setLogCallback.
  std::atomic<bool> trace_enabled_{false};
  int parameter_count_ = 0;
  // Null until the first accepted join.
  std::unique_ptr<script_runner> runner_;
};

}  // namespace
}  // namespace corvane_standin

extern "C" {

// The caller owns the engine and must end it with release(). It still needs initialize or
// initializeEx before most calls succeed.
tavro::rtc::IRtcEngine* createTavroRtcEngine() {
  corvane_standin::record("createTavroRtcEngine()");
  return new corvane_standin::standin_engine();
}

// Gives the same version and build as the engine's getVersion, but leaves no line in the call
// list.
const char* getTavroRtcEngineVersion(int* build) {
  if (build != nullptr) *build = 210;
  return "2.0.0";
}

const char* getTavroRtcEngineErrorDescription(int) { return ""; }

int setTavroRtcEngineExternalSymbolLoader(void* (*)(const char*)) { return 0; }

}  // extern "C"
