// The chat-engine object's read-only queries (getParameter, getParameters) over the real
// collection, audio engine wrapper and audio engine; the coding module is the real one, the
// device module a double with two devices of each kind, or the real external device.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "IChatEngine.h"
#include "IConfigEngine.h"
#include "IString.h"
#include "chat_engine/audio_engine_wrapper.h"
#include "chat_engine/chat_engine_parameter_helper.h"
#include "chat_engine/media_engine_parameter_collection.h"
#include "chat_engine/real_audio_modules.h"
#include "chat_engine/video_engine.h"
#include "chat_engine_api.h"
#include "fake_audio_modules.h"
#include "fake_media_engines.h"
#include "main/rtc_parameters.h"
#include "trace_collector.h"

namespace tavro {
namespace {

using media::ChatEngineParameterHelper;
using media::IChatEngine;
using media::MediaEngineParameterCollection;

// Two playout and two recording devices; the current ones are whatever the test says.
class TwoDeviceModule : public TavroRTC::test::FakeDevice {
 public:
  int16_t PlayoutDevices() override { return 2; }
  int16_t RecordingDevices() override { return 2; }
  int32_t PlayoutDeviceName(uint16_t index, char* name, char* id) override {
    return namesFail ? -1 : nameOf("Speaker", index, name, id);
  }
  int32_t RecordingDeviceName(uint16_t index, char* name, char* id) override {
    return namesFail ? -1 : nameOf("Mic", index, name, id);
  }
  int32_t GetCurrentPlayoutDevice(char* id) override {
    std::snprintf(id, 128, "%s", currentPlayout.c_str());
    return 0;
  }
  int32_t GetCurrentRecordingDevice(char* id) override {
    std::snprintf(id, 128, "%s", currentRecording.c_str());
    return 0;
  }
  std::string currentPlayout = "speaker-id-0";
  std::string currentRecording = "mic-id-1";
  bool namesFail = false;

 private:
  static int32_t nameOf(const char* kind, uint16_t index, char* name, char* id) {
    if (index > 1) return -1;
    std::snprintf(name, 128, "%s %c", kind, 'A' + index);
    std::string lower = kind[0] == 'S' ? "speaker" : "mic";
    std::snprintf(id, 128, "%s-id-%d", lower.c_str(), index);
    return 0;
  }
};

// The doubles of the fake factory, but the real coding module and either the two-device double
// or the real device module.
class HelperModuleFactory : public TavroRTC::test::FakeModuleFactory {
 public:
  TavroRTC::che::DeviceModule* CreateDeviceModule(media::MediaEngineContext* c, int id,
                                                  int layer) override {
    if (realDevice) return TavroRTC::che::CreateRealDeviceModule(c, id, layer);
    devices = new TwoDeviceModule();
    devices->layer = layer;
    return devices;
  }
  TavroRTC::che::CodingModule* CreateCodingModule(media::MediaEngineContext* c, int id) override {
    return TavroRTC::che::CreateRealCodingModule(c, id);
  }
  bool realDevice = false;
  TwoDeviceModule* devices = nullptr;
};

class ParameterHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::resetFakeEngines();
    configEngine_.reset(rtc::createConfigEngine());
    collection_ = createParameterCollection(configEngine_.get());
    ASSERT_NE(collection_, nullptr);
  }
  void TearDown() override {
    delete engine_;
    collection_->release();
  }
  IChatEngine* start(bool realDevice = false) {
    modules_.realDevice = realDevice;
    if (realDevice)
      EXPECT_EQ(configEngine_->setParameters("{\"che.audio.external_device\":true}"), 0);
    engine_ = createChatEngine(collection_, 0, nullptr);
    EXPECT_EQ(engine_->initialize(nullptr), 0);
    return engine_;
  }
  // The text answer of getParameter, or "-22" style codes as text.
  std::string get(const char* key, const char* args = nullptr) {
    util::IString* result = nullptr;
    const int code = engine_->getParameter(key, args, &result);
    if (code != 0) {
      EXPECT_EQ(result, nullptr);
      return std::to_string(code);
    }
    std::string text = result->c_str();
    result->release();
    return text;
  }
  // The whole answer of getParameters with a buffer large enough.
  std::string query(const std::string& request) {
    std::vector<char> buffer(8192, '#');
    size_t length = buffer.size();
    const int code = engine_->getParameters(request.c_str(), buffer.data(), &length);
    if (code != 0) return std::to_string(code);
    EXPECT_EQ(std::strlen(buffer.data()) + 1, length);
    return buffer.data();
  }
  void storeText(config::IParameter* parameter, const char* text) {
    config::AnyValue value;
    value.setString(text);
    ASSERT_TRUE(parameter->setValue(value, true));
  }
  std::string storedText(config::IParameter* parameter) {
    std::string text;
    EXPECT_TRUE(MediaEngineParameterCollection::readString(parameter, text));
    return text;
  }

  HelperModuleFactory modules_;
  test::TraceCollector traces_;
  std::unique_ptr<rtc::RtcParameters> configEngine_;
  MediaEngineParameterCollection* collection_ = nullptr;
  IChatEngine* engine_ = nullptr;
};

// The coding module's table, as "codecs" prints it.
const char* const kHelperCodecLines[] = {
    "L16 Freq:8000 Rate:128000",
    "L16 Freq:16000 Rate:256000",
    "L16 Freq:32000 Rate:512000",
    "G722 Freq:16000 Rate:64000",
    "G722_2ch Freq:16000 Rate:64000",
    "G7221c Freq:32000 Rate:48000",
    "G7221c Freq:32000 Rate:32000",
    "G7221c Freq:32000 Rate:24000",
    "OPUS Freq:16000 Rate:16000",
    "OPUSSWB Freq:32000 Rate:25000",
    "OPUSFB Freq:48000 Rate:64000",
    "CN Freq:8000 Rate:0",
    "CN Freq:16000 Rate:0",
    "CN Freq:32000 Rate:0",
    "red Freq:8000 Rate:0",
    "SILK Freq:8000 Rate:8000",
    "SILKWB Freq:16000 Rate:16000",
    "HALC Freq:16000 Rate:9600",
    "PESK Freq:32000 Rate:18000",
    "HELP Freq:8000 Rate:2000",
    "HELP Freq:8000 Rate:4000",
    "HEAAC Freq:32000 Rate:24000",
    "HEAAC_2ch Freq:48000 Rate:32000",
    "HWAAC Freq:32000 Rate:32000",
    "AACLC Freq:48000 Rate:96000",
    "AACLC_2ch Freq:48000 Rate:192000",
};

// On the real external device: the codec count and table of the real coding module, "muteStatus"
// and unknown names add nothing; the external device counts no devices (so lists none), though
// it names its index 0.
TEST_F(ParameterHelperTest, AudioQueryOnTheRealExternalDevice) {
  start(true);
  EXPECT_EQ(query("{\"audioEngine\":[\"codecCount\",\"muteStatus\"]}"),
            "{\"audioEngine\":{\"codecCount\":26}}");
  std::string expected = "{\"audioEngine\":{\"codecs\":[";
  for (const char* line : kHelperCodecLines) expected += std::string("\"") + line + "\",";
  expected.back() = ']';
  expected += "}}";
  EXPECT_EQ(query("{\"audioEngine\":[\"codecs\",\"noSuchQuery\",7,{}]}"), expected);
  EXPECT_EQ(query("{\"audioEngine\":[\"playoutDeviceCount\",\"playoutDevices\","
                  "[\"playoutDeviceName\",0]]}"),
            "{\"audioEngine\":{\"playoutDeviceCount\":0,\"playoutDeviceName\":[0,\"\","
            "\"External Audio Output Device\"]}}");
  EXPECT_EQ(get("che.audio.enum_playback"), "-22");
  EXPECT_EQ(get("che.audio.enum_recording"), "-22");
  EXPECT_EQ(get("che.audio.get_playback_device_count"), "0");
}

// The size protocol: a null buffer or a short one learns the size and gets nothing; a buffer of
// exactly that size gets the text and its terminator.
TEST_F(ParameterHelperTest, AnswerSizeProtocol) {
  start();
  const char* request = "{\"audioEngine\":[\"codecCount\"]}";
  const std::string answer = "{\"audioEngine\":{\"codecCount\":26}}";
  size_t length = 0;
  EXPECT_EQ(engine_->getParameters(request, nullptr, &length), 0);
  EXPECT_EQ(length, answer.size() + 1);

  std::vector<char> shortBuffer(answer.size(), '#');
  length = shortBuffer.size();
  EXPECT_EQ(engine_->getParameters(request, shortBuffer.data(), &length), 0);
  EXPECT_EQ(length, answer.size() + 1);
  EXPECT_EQ(std::string(shortBuffer.begin(), shortBuffer.end()), std::string(answer.size(), '#'));

  std::vector<char> exact(answer.size() + 2, '#');
  length = answer.size() + 1;
  EXPECT_EQ(engine_->getParameters(request, exact.data(), &length), 0);
  EXPECT_EQ(std::string(exact.data()), answer);
  EXPECT_EQ(exact.back(), '#');
}

// "jitterBufferMaxMetric" answers the maximum delay of the latest jitter report that the
// players handed to the wrapper (with or without an RTC-layer callback), and nothing before one.
TEST_F(ParameterHelperTest, JitterBufferMaxMetricFollowsTheLatestReport) {
  start();
  const char* request = "{\"audioEngine\":[\"jitterBufferMaxMetric\",\"codecCount\"]}";
  EXPECT_EQ(query(request), "{\"audioEngine\":{\"codecCount\":26}}");
  media::AudioEngineWrapper* wrapper = engine_->getAudioEngine();
  ASSERT_NE(wrapper, nullptr);
  media::IJitterStatistics::JitterStatistics report{};
  report.j3 = 180;
  wrapper->GetJitterStatistics(7, &report);
  EXPECT_EQ(query(request), "{\"audioEngine\":{\"jitterBufferMaxMetric\":180,\"codecCount\":26}}");
  report.j3 = 40;
  wrapper->GetJitterStatistics(9, &report);
  EXPECT_EQ(query("{\"audioEngine\":[\"jitterBufferMaxMetric\"]}"),
            "{\"audioEngine\":{\"jitterBufferMaxMetric\":40}}");
}

// A query without an "audioEngine" array sets the size to 0, answers -1 and logs once; null
// arguments answer -1 and leave the size alone.
TEST_F(ParameterHelperTest, InvalidQueries) {
  start();
  const char* const invalid[] = {"",
                                 "not json",
                                 "[]",
                                 "[\"audioEngine\"]",
                                 "{}",
                                 "{\"audioEngine\":\"codecCount\"}",
                                 "{\"audioEngine\":{}}",
                                 "{\"videoEngine\":[\"codecCount\"]}"};
  for (const char* request : invalid) {
    SCOPED_TRACE(request);
    char buffer[8] = "#######";
    size_t length = sizeof(buffer);
    const int before = traces_.Count("getParameters(): Invalid parameters");
    EXPECT_EQ(engine_->getParameters(request, buffer, &length), -1);
    EXPECT_EQ(length, 0u);
    EXPECT_STREQ(buffer, "#######");
    EXPECT_EQ(traces_.Count("getParameters(): Invalid parameters"), before + 1);
  }
  size_t length = 5;
  char buffer[8] = {};
  EXPECT_EQ(engine_->getParameters(nullptr, buffer, &length), -1);
  EXPECT_EQ(length, 5u);
  EXPECT_EQ(engine_->getParameters("{\"audioEngine\":[]}", buffer, nullptr), -1);
  // An empty list is a valid query with an empty answer.
  EXPECT_EQ(query("{\"audioEngine\":[]}"), "{\"audioEngine\":{}}");
}

// Device lists, names and counts of two devices, entries as [index, id, name]; a repeated query
// name is answered once.
TEST_F(ParameterHelperTest, DevicesOfTheHardware) {
  start();
  EXPECT_EQ(get("che.audio.enum_playback"),
            "[[0,\"speaker-id-0\",\"Speaker A\"],[1,\"speaker-id-1\",\"Speaker B\"]]");
  EXPECT_EQ(get("che.audio.enum_recording"),
            "[[0,\"mic-id-0\",\"Mic A\"],[1,\"mic-id-1\",\"Mic B\"]]");
  EXPECT_EQ(get("che.audio.get_recording_device_count"), "2");
  EXPECT_EQ(get("che.audio.get_playback_device_name", "[1]"), "[1,\"speaker-id-1\",\"Speaker B\"]");
  EXPECT_EQ(get("che.audio.get_recording_device_name", "[0,9]"), "[0,\"mic-id-0\",\"Mic A\"]");
  for (const char* args : {"[-1]", "[2]", "[]", "nothing", "{\"index\":1}"}) {
    SCOPED_TRACE(args);
    EXPECT_EQ(get("che.audio.get_playback_device_name", args), "-22");
  }
  EXPECT_EQ(get("che.audio.get_playback_device_name", nullptr), "-22");
  EXPECT_EQ(query("{\"audioEngine\":[\"recordingDeviceCount\",\"recordingDevices\","
                  "[\"playoutDeviceName\",1],[\"recordingDeviceName\",-1],"
                  "[\"recordingDeviceName\"],[\"playoutDeviceName\",0],\"recordingDeviceCount\"]}"),
            "{\"audioEngine\":{\"recordingDeviceCount\":2,\"recordingDevices\":[[0,\"mic-id-0\","
            "\"Mic A\"],[1,\"mic-id-1\",\"Mic B\"]],\"playoutDeviceName\":[1,\"speaker-id-1\","
            "\"Speaker B\"]}}");
}

// Devices are counted but none can be named: the lists are empty arrays, not failures; the
// getParameters device lists leave their member out.
TEST_F(ParameterHelperTest, CountedDevicesWithoutNamesListEmpty) {
  start();
  modules_.devices->namesFail = true;
  EXPECT_EQ(get("che.audio.enum_playback"), "[]");
  EXPECT_EQ(get("che.audio.enum_recording"), "[]");
  EXPECT_EQ(get("che.audio.get_playback_device_name", "[0]"), "-22");
  EXPECT_EQ(query("{\"audioEngine\":[\"playoutDeviceCount\",\"playoutDevices\"]}"),
            "{\"audioEngine\":{\"playoutDeviceCount\":2}}");
}

// A device chosen by id is answered once; then the hardware's current device. The read empties
// the stored choice.
TEST_F(ParameterHelperTest, ChosenDeviceIsAnsweredOnce) {
  start();
  config::IParameter* playout = collection_->audio_set_playback_device.parameter;
  config::IParameter* recording = collection_->audio_set_recording_device.parameter;
  storeText(playout, "speaker-id-1");
  EXPECT_EQ(get("che.audio.get_playback_device"), "\"speaker-id-1\"");
  EXPECT_EQ(storedText(playout), "");
  EXPECT_EQ(get("che.audio.get_playback_device"), "\"speaker-id-0\"");
  modules_.devices->currentPlayout = "speaker-id-1";
  EXPECT_EQ(get("che.audio.get_playback_device"), "\"speaker-id-1\"");

  storeText(recording, "mic-id-0");
  EXPECT_EQ(get("che.audio.get_recording_device"), "\"mic-id-0\"");
  EXPECT_EQ(get("che.audio.get_recording_device"), "\"mic-id-1\"");

  // Through the key's handler: the second device chosen by its name is answered by its id once.
  modules_.devices->currentPlayout = "speaker-id-0";
  configEngine_->setParameters("{\"che.audio.set_playback_device\":\"Speaker B\"}");
  EXPECT_EQ(get("che.audio.get_playback_device"), "\"speaker-id-1\"");
  EXPECT_EQ(get("che.audio.get_playback_device"), "\"speaker-id-0\"");
}

// Keys compare whole; the volumes, the effects and file reads; the camera keys of an engine
// without a capture module; no engine, no answer.
TEST_F(ParameterHelperTest, KeysAndEnginesMissing) {
  // Before initialize there is no wrapper: every audio key is -22.
  engine_ = createChatEngine(collection_, 0, nullptr);
  EXPECT_EQ(get("che.audio.output.volume"), "-22");
  EXPECT_EQ(get("che.audio.get_playback_device"), "-22");
  EXPECT_EQ(get("che.video.camera.torch_supported"), "-22");
  {
    char buffer[4] = {};
    size_t length = sizeof(buffer);
    EXPECT_EQ(engine_->getParameters("{\"audioEngine\":[{\"video\":{\"getCameraParameter\":"
                                     "{\"iso\":1}}}]}",
                                     buffer, &length),
              -19);
    EXPECT_EQ(query("{\"audioEngine\":[\"codecCount\",\"playoutDevices\"]}"),
              "{\"audioEngine\":{}}");
  }
  ASSERT_EQ(engine_->initialize(nullptr), 0);
  modules_.devices->speakerVolume = 15;
  modules_.devices->micVolume = 7;
  struct Row {
    const char* key;
    const char* answer;
  };
  const Row rows[] = {
      {"che.audio.output.volume", "15"},
      {"che.audio.input.volume", "7"},
      {"che.audio.output.volume ", "-22"},
      {"che.audio.output.volum", "-22"},
      {"che.audio.enum_playbackx", "-22"},
      {"che.audio.codec.name", "-22"},
      {"", "-22"},
      {"che.audio.game_get_effects_volume", "100"},
      {"che.audio.get_mixing_file_played_ms", "0"},
      {"che.audio.get_file_as_playout_volume", "100"},
      // No file plays: its remaining time is negative.
      {"che.audio.get_mixing_file_position", "-22"},
      {"che.audio.game.sound.cancellation", "false"},
      // The video engine exists only after initVideo.
      {"che.video.local.get_camera_count", "-22"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.key);
    EXPECT_EQ(get(row.key), row.answer);
  }
  EXPECT_EQ(get(nullptr), "-22");

  ASSERT_EQ(engine_->initVideo(), 0);
  const Row video[] = {
      {"che.video.local.enum_camera", "-22"},
      {"che.video.local.get_camera_count", "0"},
      {"che.video.local.get_camera_id", "-22"},
      {"che.video.camera.get_max_zoom", "-1"},
      {"che.video.camera.torch_supported", "false"},
      {"che.video.camera.focus_supported", "false"},
      {"che.video.camera.zoom_supported", "false"},
      {"che.video.camera.face_focus_supported", "false"},
      {"che.video.user.params", "-22"},
  };
  for (const Row& row : video) {
    SCOPED_TRACE(row.key);
    EXPECT_EQ(get(row.key), row.answer);
  }
  EXPECT_EQ(get("che.video.local.get_camera_name", "[0]"), "-22");
  // The host's choice of camera is the answer, and the read keeps it.
  storeText(collection_->video_local_camera_id.parameter, "cam-7");
  EXPECT_EQ(get("che.video.local.get_camera_id"), "\"cam-7\"");
  EXPECT_EQ(get("che.video.local.get_camera_id"), "\"cam-7\"");
  // A camera query of an engine that answers no text: nothing copied, size 0.
  char buffer[4] = "abc";
  size_t length = sizeof(buffer);
  EXPECT_EQ(engine_->getParameters("{\"audioEngine\":[{\"video\":{\"getCameraParameter\":"
                                   "{\"iso\":1}}}]}",
                                   buffer, &length),
            0);
  EXPECT_EQ(length, 0u);
  EXPECT_STREQ(buffer, "abc");
}

// A video engine with cameras: entries as [index, id, name] with names cut at 512 bytes, the
// current camera, the capabilities, and the camera query's text copied without terminator and
// never past the caller's size.
class TwoCameraEngine : public media::IVideoEngine {
 public:
  int init() override { return 0; }
  int terminate() override { return 0; }
  int numberOfCaptureDevices() override { return 3; }
  int getCaptureDevice(int index, char* name, int nameSize, char* id, int idSize) override {
    if (index == 1) return -1;  // a camera that cannot be read is left out
    if (index > 2) return -1;
    const std::string longName(600, 'n');
    std::snprintf(name, nameSize, "%s", index == 0 ? "Front" : longName.c_str());
    std::snprintf(id, idSize, "cam-%d", index);
    return 0;
  }
  bool getCaptureDeviceName(std::string& id) override {
    id = "cam-2";
    return true;
  }
  float cameraMaxZoom() override { return 4.5f; }
  int cameraTorchSupported() override { return 1; }
  int cameraFaceFocusSupported() override { return 0; }
  int getCameraParameter(const char* name, std::string& text) override {
    text = std::string("value of ") + name;
    return 0;
  }
};

TEST_F(ParameterHelperTest, CameraAnswersOfAnEngineWithCameras) {
  TwoCameraEngine cameras;
  ChatEngineParameterHelper helper(nullptr, &cameras, collection_);
  std::string answer;
  ASSERT_EQ(helper.getParameter("che.video.local.enum_camera", nullptr, answer), 0);
  EXPECT_EQ(answer, "[[0,\"cam-0\",\"Front\"],[2,\"cam-2\",\"" + std::string(511, 'n') + "\"]]");
  ASSERT_EQ(helper.getParameter("che.video.local.get_camera_name", "[0]", answer), 0);
  EXPECT_EQ(answer, "[0,\"cam-0\",\"Front\"]");
  EXPECT_EQ(helper.getParameter("che.video.local.get_camera_name", "[1]", answer), -22);
  ASSERT_EQ(helper.getParameter("che.video.local.get_camera_id", nullptr, answer), 0);
  EXPECT_EQ(answer, "\"cam-2\"");
  ASSERT_EQ(helper.getParameter("che.video.camera.get_max_zoom", nullptr, answer), 0);
  EXPECT_EQ(answer, "4.5");
  ASSERT_EQ(helper.getParameter("che.video.camera.torch_supported", nullptr, answer), 0);
  EXPECT_EQ(answer, "true");
  ASSERT_EQ(helper.getParameter("che.video.camera.face_focus_supported", nullptr, answer), 0);
  EXPECT_EQ(answer, "false");
  // Audio keys need the wrapper.
  EXPECT_EQ(helper.getParameter("che.audio.input.volume", nullptr, answer), -22);

  const char* request = "{\"audioEngine\":[{\"video\":{\"getCameraParameter\":{\"iso\":1}}}]}";
  char buffer[8] = "#######";
  size_t length = 4;
  EXPECT_EQ(helper.getParameters(request, buffer, &length), 0);
  EXPECT_EQ(length, std::strlen("value of iso"));
  EXPECT_STREQ(buffer, "valu###");
  length = 0;
  EXPECT_EQ(helper.getParameters(request, nullptr, &length), 0);
  EXPECT_EQ(length, std::strlen("value of iso"));
  // Without "getCameraParameter" nothing is asked.
  length = 3;
  EXPECT_EQ(helper.getParameters("{\"audioEngine\":[{\"video\":{}}]}", buffer, &length), 0);
  EXPECT_EQ(length, 3u);
}

}  // namespace
}  // namespace tavro
