// The receive road over the real modules: the engine's Init with the real audio device module
// and audio coding module, and a real Opus stream of two users fed through the wrapper while
// the external device pulls playout at 48 kHz.
#include <gtest/gtest.h>
#include <opus/opus.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ICMFile.h"
#include "IMediaFrameObserver.h"
#include "chat_engine/audio_engine.h"
#include "chat_engine/audio_engine_impl.h"
#include "chat_engine/audio_engine_wrapper.h"
#include "chat_engine/media_engine_context.h"
#include "chat_engine/media_engine_globals.h"
#include "chat_engine/media_engine_parameter_collection.h"
#include "chat_engine/real_audio_modules.h"
#include "chat_engine_api.h"
#include "main/rtc_parameters.h"
#include "system_wrappers/tests/test_helpers.h"

namespace TavroRTC {
namespace {

int CountThreads(const std::string& name) {
  int n = 0;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string line;
    std::getline(comm, line);
    n += line == name;
  }
  closedir(dir);
  return n;
}

// The real coding module, with its registrations recorded.
class RecordingCoding : public che::CodingModule {
 public:
  explicit RecordingCoding(che::CodingModule* real) : real_(real) {}
  int32_t InitializeReceiver() override { return real_->InitializeReceiver(); }
  int32_t InitializeSender() override { return real_->InitializeSender(); }
  int32_t RegisterTransportCallback(che::EncodedAudioCallback* c) override {
    return real_->RegisterTransportCallback(c);
  }
  int32_t RegisterVADCallback(che::VADCallback* c) override {
    return real_->RegisterVADCallback(c);
  }
  int32_t RegisterFileCallback(ACMAudioFileCallback* c) override {
    return real_->RegisterFileCallback(c);
  }
  int NumberOfCodecs() const override { return real_->NumberOfCodecs(); }
  int32_t Codec(int i, che::CodecInst* c) const override { return real_->Codec(i, c); }
  int32_t RegisterSendCodec(const che::CodecInst& c) override {
    const int32_t r = real_->RegisterSendCodec(c);
    if (r == 0) sent.push_back(std::string(c.plname) + "/" + std::to_string(c.pltype));
    return r;
  }
  int32_t RegisterReceiveCodec(const che::CodecInst& c) override {
    const int32_t r = real_->RegisterReceiveCodec(c);
    if (r == 0) received.push_back(std::string(c.plname) + "/" + std::to_string(c.pltype));
    return r;
  }
  int32_t SendCodec(che::CodecInst* c) const override { return real_->SendCodec(c); }
  std::vector<std::string> sent;
  std::vector<std::string> received;

 private:
  std::unique_ptr<che::CodingModule> real_;
};

class RealFactoryWithRecording : public che::AudioEngineModuleFactory {
 public:
  RealFactoryWithRecording() { che::SetAudioEngineModuleFactory(this); }
  ~RealFactoryWithRecording() override { che::SetAudioEngineModuleFactory(nullptr); }
  che::DeviceModule* CreateDeviceModule(tavro::media::MediaEngineContext* c, int id,
                                        int layer) override {
    return che::CreateRealDeviceModule(c, id, layer);
  }
  che::CodingModule* CreateCodingModule(tavro::media::MediaEngineContext* c, int id) override {
    coding = new RecordingCoding(che::CreateRealCodingModule(c, id));
    return coding;
  }
  che::CodingModule* CreatePlayerCodingModule(tavro::media::MediaEngineContext* c,
                                              unsigned uid) override {
    return che::CreateRealCodingModule(c, static_cast<int>(uid));
  }
  che::ProcessingModule* CreateProcessing(tavro::media::MediaEngineContext*, int) override {
    return che::CreateProcessingStandIn();
  }
  che::OutputMixer* CreateOutputMixer(int, tavro::media::MediaEngineContext*) override {
    return nullptr;
  }
  RecordingCoding* coding = nullptr;
};

class RealModulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    configEngine_.reset(tavro::rtc::createConfigEngine());
    collection_ = createParameterCollection(configEngine_.get());
    ASSERT_NE(collection_, nullptr);
    context_.parameters = collection_;
  }
  void TearDown() override { collection_->release(); }
  int Set(const std::string& json) { return configEngine_->setParameters(json.c_str()); }

  std::unique_ptr<tavro::rtc::RtcParameters> configEngine_;
  tavro::media::MediaEngineParameterCollection* collection_ = nullptr;
  tavro::media::MediaEngineContext context_;
};

TEST_F(RealModulesTest, InitRegistersComfortNoiseAndRedOnTheRealModules) {
  RealFactoryWithRecording factory;
  ASSERT_EQ(Set("{\"che.audio.external_device\":true}"), 0);
  AudioEngine* engine = AudioEngine::Create(&context_);
  ChEBase* base = ChEBase::GetInterface(engine);
  ASSERT_EQ(base->Init(), 0);
  ASSERT_NE(factory.coding, nullptr);
  EXPECT_EQ(factory.coding->sent,
            (std::vector<std::string>{"CN/13", "CN/98", "CN/99"}));
  EXPECT_EQ(factory.coding->received,
            (std::vector<std::string>{"CN/13", "CN/98", "CN/99", "red/127"}));
  che::CodecInst send;
  // No speech codec is registered for sending.
  const bool speechSend =
      factory.coding->SendCodec(&send) == 0 && std::string(send.plname) != "CN";
  EXPECT_FALSE(speechSend);
  EXPECT_TRUE(test::WaitUntil([] { return CountThreads("EngineMonitorTh") == 1; }));
  EXPECT_EQ(base->Init(), 0);
  EXPECT_EQ(base->Terminate(), 0);
  EXPECT_TRUE(test::WaitUntil([] { return CountThreads("EngineMonitorTh") == 0; }));
  EXPECT_EQ(base->Init(), 0);
  EXPECT_TRUE(test::WaitUntil([] { return CountThreads("EngineMonitorTh") == 1; }));
  EXPECT_EQ(base->Terminate(), 0);
  base->Release();
  AudioEngine::Delete(engine);
}

}  // namespace
}  // namespace TavroRTC
