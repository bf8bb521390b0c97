// The wrapper's file, effect, test-device, volume and device keys.
#include "audio_engine_wrapper_fixture.h"

namespace tavro {
namespace media {
namespace {

using namespace wrapper_test;

// Two devices on each side, by name and id; the defaults (-1, -2) are "default-out" /
// "default-in".
class TwoDeviceHardware : public TavroRTC::ChEHardware {
 public:
  ~TwoDeviceHardware() override {}
  // One entry serves both the recording and the playout side, so a name or id means the same
  // device on either.
  struct Device {
    const char* name;
    const char* id;
  };
  Device devices[2] = {{"Speakers", "dev-a"}, {"Headset", "dev-b"}};
  // Stays "none" until the first selection, so a query made earlier is recognisable.
  std::string currentOut = "none";
  std::string currentIn = "none";
  // A log of the selections in order, each as side, index or id, then the remaining arguments. The
  // second word shows which overload was used: a number for an index, text for an id.
  std::vector<std::string> calls;
  // What every selection returns. Setting it to -1 makes selections fail while they are still
  // logged and still change the current device.
  int setResult = 0;

  int Release() override { return 0; }
  int GetNumOfRecordingDevices(int& n) override {
    n = 2;
    return 0;
  }
  int GetNumOfPlayoutDevices(int& n) override {
    n = 2;
    return 0;
  }
  // Serves both sides. The caller's buffers hold 128 bytes, the bound used here, and an index
  // other than 0 or 1 answers -1 with the buffers untouched.
  int name(int index, char* name, char* id) {
    if (index < 0 || index > 1) return -1;
    std::snprintf(name, 128, "%s", devices[index].name);
    std::snprintf(id, 128, "%s", devices[index].id);
    return 0;
  }
  int GetRecordingDeviceName(int index, char name[128], char id[128]) override {
    // this-> is needed because the parameter called name hides the method of the same name.
    return this->name(index, name, id);
  }
  int GetPlayoutDeviceName(int index, char name[128], char id[128]) override {
    return this->name(index, name, id);
  }
  // The comma expression sets the output to true and then returns 0.
  int GetRecordingDeviceStatus(bool& a) override { return a = true, 0; }
  int GetPlayoutDeviceStatus(bool& a) override { return a = true, 0; }
  // The two bools are logged as 0 or 1, so a call with default index -2, two channels and both off
  // reads "in -2 2 0 0".
  int SetRecordingDevice(int index, int channel, bool restart, bool skip) override {
    calls.push_back("in " + std::to_string(index) + " " + std::to_string(channel) + " " +
                    std::to_string(restart) + " " + std::to_string(skip));
    // Any negative index means a default device. Others go straight into the two-entry array, so
    // tests may pass only 0 or 1.
    currentIn = index < 0 ? "default-in" : devices[index].id;
    return setResult;
  }
  int SetRecordingDevice(const char* id, int channel, bool restart, bool skip) override {
    calls.push_back(std::string("in ") + id + " " + std::to_string(channel) + " " +
                    std::to_string(restart) + " " + std::to_string(skip));
    // Updated whatever setResult says, so a failed selection still shows up as the current device.
    currentIn = id;
    return setResult;
  }
  int SetPlayoutDevice(int index, bool skip) override {
    calls.push_back("out " + std::to_string(index) + " " + std::to_string(skip));
    currentOut = index < 0 ? "default-out" : devices[index].id;
    return setResult;
  }
  // Stores the id without comparing it with the table; telling known ids from unknown ones is left
  // to the wrapper.
  int SetPlayoutDevice(const char* id, bool skip) override {
    calls.push_back(std::string("out ") + id + " " + std::to_string(skip));
    currentOut = id;
    return setResult;
  }
  int GetCurrentRecordingDevice(char* id) override {
    std::snprintf(id, 128, "%s", currentIn.c_str());
    return 0;
  }
  int GetCurrentPlayoutDevice(char* id) override {
    std::snprintf(id, 128, "%s", currentOut.c_str());
    return 0;
  }
  // The overrides from here on exist to complete the interface. They report success, or false for
  // the echo canceller queries, and leave their output arguments untouched.
  int GetCurrentRecordingDeviceType(int*) override { return 0; }
  int GetCurrentPlayoutDeviceType(int*) override { return 0; }
  int SetAudioDeviceLayer(int) override { return 0; }
  int GetAudioDeviceLayer(int&) override { return 0; }
  int PassDeviceFlagA(bool) override { return 0; }
  int PassDeviceFlagB(bool) override { return 0; }
  int PassDeviceValueA(int) override { return 0; }
  int PassDeviceValueB(int) override { return 0; }
  int SelectExternalDevice(bool) override { return 0; }
  int GetSpeakerVolume(uint32_t&) override { return 0; }
  int GetMicrophoneVolume(uint32_t&) override { return 0; }
  int SetSpeakerVolume(uint32_t) override { return 0; }
  int SetMicrophoneVolume(uint32_t) override { return 0; }
  int GetSpeakerMute(bool&) override { return 0; }
  int GetMicrophoneMute(bool&) override { return 0; }
  int SetSpeakerMute(bool) override { return 0; }
  int SetMicrophoneMute(bool) override { return 0; }
  int GetCPULoad(int&) override { return 0; }
  int ResetAudioDevice() override { return 0; }
  int AudioDeviceControl(unsigned, unsigned, unsigned) override { return 0; }
  int SetLoudspeakerStatus(bool) override { return 0; }
  int GetLoudspeakerStatus(bool&) override { return 0; }
  int SetRecordingSampleRate(unsigned) override { return 0; }
  int RecordingSampleRate(unsigned*) override { return 0; }
  int SetPlayoutSampleRate(unsigned) override { return 0; }
  int PlayoutSampleRate(unsigned*) override { return 0; }
  bool BuiltInAECIsAvailable() override { return false; }
  int EnableBuiltInAEC(bool) override { return 0; }
  bool BuiltInAECIsEnabled() override { return false; }
  int SetAudioMode(int) override { return 0; }
  int GetAudioMode() override { return 0; }
};

// Reads the text now stored under a key, which shows what the wrapper wrote back after a
// selection.
std::string deviceKeyText(config::IParameter* key) {
  std::string text;
  // An EXPECT and not an ASSERT, because a fatal assertion cannot be used in a function that
  // returns a value.
  EXPECT_TRUE(MediaEngineParameterCollection::readString(key, text));
  return text;
}

// Every key of the table answers as its row says; the bool triggers refuse false before
// anything is called.
TEST_F(AudioEngineWrapperTest, OperationKeysAnswerAsTheirRows) {
  makeInitialised();
  const char* const refusingFalse[] = {
      "che.audio.recap.start_play",          "che.audio.stop_recording",
      "che.audio.stop_nearend_recording",    "che.audio.stop_farend_recording",
      "che.audio.stop_debug_recording",      "che.audio.stop_file_as_playout",
      "che.audio.stop_record_intro",         "che.audio.stop_playout_intro",
      "che.audio.test.stop_playback_device", "che.audio.test.stop_recording_device",
      "che.audio.restart",                   "che.audio.game_stop_all_effects",
      "che.audio.game_pause_all_effects",    "che.audio.game_resume_all_effects",
  };
  for (const char* key : refusingFalse) {
    // Each key is a trigger, so false has no meaning and is refused with -22.
    EXPECT_EQ(set(std::string("{\"") + key + "\":false}"), -22) << key;
  }
  // A JSON text and the answer the configuration engine has to pass back for it.
  struct Row {
    const char* json;
    int result;
  };
  // The rows share one wrapper and run in order. A missing or empty path is refused with -22,
  // negative volumes give -1, and a file with a loop count of 0 is accepted with 0 because there
  // is nothing to play.
  const Row rows[] = {
      {"{\"che.audio.enable.builtin.aec\":true}", -1},
      {"{\"che.audio.headset.monitoring.parameter\":5}", -1},
      {"{\"che.audio.keep.audiosession\":true}", 0},
      {"{\"che.audio.switch.recording.mic\":true}", 0},
      {"{\"che.audio.loopback.recording\":true}", 0},
      {"{\"che.audio.bssOn\":true}", -1},  // no call runs
      {"{\"che.audio.record.signal.volume\":-1}", -1},
      {"{\"che.audio.playout.signal.volume\":-2}", -1},
      {"{\"che.audio.output.volume\":-3}", -1},
      {"{\"che.audio.input.volume\":-3}", -1},
      {"{\"che.audio.start_file_as_playout\":{\"filePath\":\"\"}}", -22},
      {"{\"che.audio.start_file_as_playout\":{\"cycle\":2}}", -22},
      {"{\"che.audio.start_file_as_record\":{\"file\":\"in.wav\",\"loop\":0}}", 0},
      {"{\"che.audio.start_file_as_record\":{\"loop\":3}}", -22},
      {"{\"che.audio.test.start_recording_device\":-1}", -1},
      {"{\"che.audio.stop_recording\":true}", 0},
      {"{\"che.audio.game_stop_effect\":3}", 0},
      {"{\"che.audio.game_preload_effect\":{\"soundId\":3,\"filePath\":\"a.wav\"}}", -1},
  };
  for (const Row& row : rows) EXPECT_EQ(set(row.json), row.result) << row.json;
  // Kept out of the table because its trace line is checked as well as its result.
  EXPECT_EQ(set("{\"che.audio.mute_output\":true}"), 0);
  EXPECT_EQ(traces_.Count("setMuteOutput, muted: true"), 1);
}

TEST_F(AudioEngineWrapperTest, OperationKeysReachTheEngine) {
  makeInitialised();
  // Microphone sensitivity: out of range leaves the AGC alone; 5 steps are 10 dB.
  const int compression = nearEndValue(TavroRTC::che::kApmGainCompression);
  EXPECT_EQ(set("{\"che.audio.microphone.sensitivity\":11}"), -1);
  EXPECT_EQ(traces_.Count("setMicSensitivity failed, legal values are between [0, 10]"), 2)
      << "one at binding (the default -1), one now";
  // The rejected value 11 left the gain exactly as it was before the call.
  EXPECT_EQ(nearEndValue(TavroRTC::che::kApmGainCompression), compression);
  EXPECT_EQ(set("{\"che.audio.microphone.sensitivity\":5}"), 0);
  EXPECT_EQ(nearEndValue(TavroRTC::che::kApmGainCompression), 10);
  EXPECT_EQ(traces_.Count("setMicSensitivity, Gain = 10 dB"), 1);

  // Effects volume in percent, clamped, as a gain.
  const struct {
    // Percent goes in and gain comes out: 150 is held at 100 and gives 1.0, -5 is held at 0, and
    // 40 becomes 0.4.
    double percent;
    float gain;
  } volumes[] = {{150, 1.0f}, {-5, 0.0f}, {40, 0.4f}};
  for (const auto& v : volumes) {
    // to_string writes the double with six decimals, such as 40.000000, which is still a valid
    // JSON number.
    EXPECT_EQ(set("{\"che.audio.game_set_effects_volume\":" + std::to_string(v.percent) + "}"), 0);
    EXPECT_FLOAT_EQ(modules_.mixer->effectsVolume, v.gain) << v.percent;
    EXPECT_FLOAT_EQ(wrapper_->getEffectsVolume(), v.gain);
  }

  // A file with a loop count of 0 answers 0 and starts nothing; with one it reaches the engine,
  // which has no file decoder and reports the failure.
  EXPECT_EQ(set("{\"che.audio.start_file_as_playout\":{\"filePath\":\"music.mp3\",\"cycle\":0}}"),
            0);
  // No error was reported, which separates a request that asked for nothing from one the engine
  // tried and failed.
  EXPECT_TRUE(observer_.errors.empty());
  EXPECT_EQ(set("{\"che.audio.start_file_as_playout\":{\"filePath\":\"music.mp3\"}}"), -1);
  // Leaving out the cycle does not count as 0: the request went through to the engine, whose
  // failure arrives at the observer once.
  EXPECT_EQ(observer_.errors.size(), 1u);

  // Per-user volume: a negative volume changes nothing.
  EXPECT_EQ(set("{\"che.audio.playout.uid.volume\":{\"uid\":7,\"volume\":40}}"), 0);
  EXPECT_EQ(set("{\"che.audio.playout.uid.volume\":{\"uid\":7,\"volume\":-1}}"), -1);
  // The mixer still holds the 40 from the first call, so the refused -1 never reached it.
  EXPECT_EQ(modules_.mixer->userVolumes[7], 40);

  // Volumes set through their keys are read back through the keys' getters.
  EXPECT_EQ(set("{\"che.audio.output.volume\":30,\"che.audio.input.volume\":60}"), 0);
  EXPECT_EQ(modules_.device->speakerVolume, 30u);
  // queryValue asks the key for its current value, so the 60 set above has to come back through
  // the getter.
  config::AnyValue answer;
  ASSERT_TRUE(collection_->audio_input_volume.queryValue(answer));
  EXPECT_EQ(answer.value.intValue, 60);

  // Headset monitoring does not exist here: -1, but the flag is kept.
  EXPECT_EQ(set("{\"che.audio.headset.monitoring\":true}"), -1);
  EXPECT_TRUE(wrapper_->headsetMonitoring());

  // A test device starts only while no call runs.
  ASSERT_EQ(wrapper_->startCall(), 0);
  // The number of device starts so far. Comparing against it shows whether a refused test touched
  // the device in use.
  const int initCalls = modules_.device->initCalls;
  EXPECT_EQ(set("{\"che.audio.test.start_recording_device\":0}"), -1);
  EXPECT_EQ(set("{\"che.audio.start_playout_intro\":\"intro.wav\"}"), -1);
  EXPECT_EQ(modules_.device->initCalls, initCalls);
  // Ending the call lifts the refusal: the same request now succeeds and starts the device exactly
  // once more.
  ASSERT_EQ(wrapper_->stopCall(), 0);
  EXPECT_EQ(set("{\"che.audio.test.start_recording_device\":0}"), 0);
  EXPECT_EQ(modules_.device->initCalls, initCalls + 1);
  EXPECT_EQ(set("{\"che.audio.test.stop_recording_device\":true}"), 0);
}

TEST_F(AudioEngineWrapperTest, OperationsWithoutTheEngine) {
  // The wrapper exists but its engine was not initialised. Each operation below has to notice that
  // and answer -1 without reaching for an interface it does not have.
  make();
  char text[128] = {};
  int n = 0;
  EXPECT_EQ(wrapper_->startFileAsPlayout("a.mp3", 1, true, false), -1);
  EXPECT_EQ(wrapper_->setSpeakerVolume(5), -1);
  EXPECT_EQ(wrapper_->getPlayoutDeviceCount(n), -1);
  EXPECT_EQ(wrapper_->getCurrentRecordingDevice(text), -1);
  EXPECT_EQ(wrapper_->setPlayoutDevice("dev-a", false), -1);
  EXPECT_EQ(wrapper_->startRecordingDeviceTest(0), -1);
  EXPECT_EQ(wrapper_->setLocalPitchShift(3), -1);
  EXPECT_EQ(wrapper_->startDebugRecording("d.pcm"), -1);
  // The getter returns a gain, so -1.0 lies outside the valid range of 0 to 1 and cannot be
  // mistaken for a volume.
  EXPECT_FLOAT_EQ(wrapper_->getEffectsVolume(), -1.0f);
}

// Selection by name or id through a device interface of two devices.
TEST_F(AudioEngineWrapperTest, DeviceSelectionByIdStoresTheId) {
  TwoDeviceHardware hardware;
  makeInitialised();
  // From here the wrapper's device calls land in this object, whose log is compared after each
  // step.
  wrapper_->setHardware(&hardware);
  // The parameters behind the two keys, kept at hand to read the stored device text after each
  // selection.
  config::IParameter* out = collection_->audio_set_playback_device.parameter;
  config::IParameter* in = collection_->audio_set_recording_device.parameter;

  // The second device's name selects it by its id, and the id is stored.
  EXPECT_EQ(set("{\"che.audio.set_playback_device\":\"Headset\"}"), 0);
  // Although a name was given, the hardware is called with the id that belongs to it.
  EXPECT_EQ(hardware.calls, (std::vector<std::string>{"out dev-b 0"}));
  EXPECT_EQ(deviceKeyText(out), "dev-b");
  EXPECT_EQ(traces_.Count("setPlayoutDevice : trying to set device ID = Headset, name = Headset"),
            1);
  // Recording: both channels, the dual-microphone value only with BSS.
  ASSERT_EQ(set("{\"che.audio.use.dualmic\":true}"), 0);
  // Empties the log so that the next comparison covers recording calls alone.
  hardware.calls.clear();
  EXPECT_EQ(set("{\"che.audio.set_recording_device\":\"dev-b\"}"), 0);
  // Answers -1 because no call runs, but the flag is kept all the same: the next selection passes
  // 1 as its dual-microphone value.
  ASSERT_EQ(set("{\"che.audio.bssOn\":true}"), -1);
  EXPECT_EQ(set("{\"che.audio.set_recording_device\":\"dev-a\"}"), 0);
  // The same request before and after BSS was switched on. The 2 stands for both channels, and
  // only the value after it changes, from 0 to 1.
  EXPECT_EQ(hardware.calls, (std::vector<std::string>{"in dev-b 2 0 0", "in dev-a 2 1 0"}));
  EXPECT_EQ(deviceKeyText(in), "dev-a");

  // "-1" selects by index and stores what the hardware reports as current; "" and "-2" take
  // the other default.
  hardware.calls.clear();
  hardware.setResult = -1;  // a failing set still records the device in use
  EXPECT_EQ(set("{\"che.audio.set_playback_device\":\"-1\"}"), -1);
  // The request text was "-1", but the key now holds the name the hardware reports, even though
  // the call itself failed.
  EXPECT_EQ(deviceKeyText(out), "default-out");
  hardware.setResult = 0;
  EXPECT_EQ(set("{\"che.audio.set_recording_device\":\"\"}"), 0);
  // The empty text became index -2 on the recording side. The 1 is still there because both
  // microphone flags remain on.
  EXPECT_EQ(hardware.calls, (std::vector<std::string>{"out -1 0", "in -2 2 1 0"}));
  EXPECT_EQ(deviceKeyText(in), "default-in");

  // An unknown id: WARN, -1, nothing selected, the key keeps the id it held.
  hardware.calls.clear();
  // Puts a known id into the key first, so the checks below can show that it survives the failed
  // selections.
  ASSERT_EQ(set("{\"che.audio.set_playback_device\":\"Speakers\"}"), 0);
  EXPECT_EQ(set("{\"che.audio.set_playback_device\":\"dev-c\"}"), -1);
  // Just the valid selection was logged, so the unknown id was turned away before the hardware was
  // called.
  EXPECT_EQ(hardware.calls, (std::vector<std::string>{"out dev-a 0"}));
  EXPECT_EQ(deviceKeyText(out), "dev-a");
  EXPECT_EQ(traces_.Count("setPlayoutDevice : trying to set an invalid device ID = dev-c"), 1);
  // A name that only starts like a device's is no match.
  EXPECT_EQ(set("{\"che.audio.set_playback_device\":\"dev-a1\"}"), -1);
  // Ids are compared in full: "dev-a1" does not match "dev-a", and the stored id stays.
  EXPECT_EQ(deviceKeyText(out), "dev-a");

  // The wrapper's queries answer through the same interface.
  char name[128] = {};
  char id[128] = {};
  // Starts at 0 so that the 2 can only have come from the hardware.
  int count = 0;
  EXPECT_EQ(wrapper_->getPlayoutDeviceCount(count), 0);
  EXPECT_EQ(count, 2);
  // Index 1 is the second device, the headset.
  EXPECT_EQ(wrapper_->getRecordingDeviceName(1, name, id), 0);
  EXPECT_STREQ(name, "Headset");
  EXPECT_STREQ(id, "dev-b");
  EXPECT_EQ(wrapper_->getCurrentPlayoutDevice(id), 0);
  // The last successful selection is still current; the two refused ones changed nothing in the
  // hardware either.
  EXPECT_STREQ(id, "dev-a");
}

// The recorder's own device module (the external device) has no devices to list or select.
TEST_F(AudioEngineWrapperTest, ExternalDeviceHasNoDevicesToSelect) {
  // Takes the fakes away before the engine is made, so it builds its own modules, among them the
  // external device.
  TavroRTC::che::SetAudioEngineModuleFactory(nullptr);
  ASSERT_EQ(set("{\"che.audio.external_device\":true}"), 0);
  makeInitialised();
  // Starts at -1, so the 0 expected below must have been written by the call.
  int count = -1;
  EXPECT_EQ(wrapper_->getPlayoutDeviceCount(count), 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(wrapper_->getRecordingDeviceCount(count), 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(set("{\"che.audio.set_playback_device\":\"Speakers\"}"), -1);
  EXPECT_EQ(traces_.Count("setPlayoutDevice : trying to set an invalid device ID = Speakers"), 1);
  // With nothing to match, the selection fails and no text is stored under the key.
  EXPECT_EQ(deviceKeyText(collection_->audio_set_playback_device.parameter), "");
  // The wrapper goes first, so the engine made without the fakes is gone by the time the fixture's
  // factory is put back.
  wrapper_.reset();
  TavroRTC::che::SetAudioEngineModuleFactory(&modules_);
}

}  // namespace
}  // namespace media
}  // namespace tavro
