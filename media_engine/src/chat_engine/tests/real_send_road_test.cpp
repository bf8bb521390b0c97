// The mixing road on the real modules: with the recorder's settings the external device's
// thread captures every 10 ms, the observer writes the mix into the capture block (write-only
// raw tap), the sending coding module hands each block to the local sink and encodes AAC-LC,
// and the wrapper keeps the network muted while it counts the packets.
#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ICMFile.h"
#include "IChatEngine.h"
#include "IMediaFrameObserver.h"
#include "chat_engine/audio_engine_modules.h"
#include "chat_engine/audio_engine_wrapper.h"
#include "chat_engine/media_engine_globals.h"
#include "parameter_context_test.h"
#include "playout_fakes.h"
#include "system_wrappers/tests/test_helpers.h"
#include "chat_engine/tests/send_keeping_module_factory.h"
#include "chat_engine/tests/silent_chat_observer.h"

namespace TavroRTC {
namespace {

int16_t SendRoadTone(long n) {
  return static_cast<int16_t>(8000.0 * std::sin(2.0 * M_PI * 1000.0 * n / 48000.0));
}

// The recorder's side: writes a 1 kHz tone into each captured block and keeps the local sink's
// blocks; counts the playback pulls (a clock for the test) and where the captures come from.
class MixingHost : public tavro::media::IAudioFrameObserver,
                   public ICMFileObserver,
                   public test::AudioOnlyFile {
 public:
  bool deliverRecordedFrame(AudioFrame& frame) override {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    std::lock_guard<std::mutex> lock(mutex);
    // The kernel keeps 15 characters of "external_audio_module_thread".
    if (std::string(name) != std::string("external_audio_module_thread").substr(0, 15)) {
      ++foreignThreadCalls;
    }
    captureTimes.push_back(std::chrono::steady_clock::now());
    int16_t* out = static_cast<int16_t*>(frame.buffer);
    for (int i = 0; i < frame.samples * frame.channels; ++i) out[i] = SendRoadTone(written++);
    return true;
  }
  bool deliverPlaybackFrame(AudioFrame&) override {
    std::lock_guard<std::mutex> lock(mutex);
    ++pulls;
    return true;
  }
  bool deliverMixedFrame(AudioFrame&) override { return true; }
  bool deliverUserPlaybackFrame(unsigned int, AudioFrame&) override { return true; }

  ICMFile* getFile(unsigned int uid) override { return uid == 0 ? this : nullptr; }
  int onRawAudioPacket(unsigned int, const uint8_t*, uint16_t, int, uint32_t, uint16_t) override {
    return 0;
  }
  int32_t writeAudioFrame(uint32_t, int, int, const int16_t*, int) override { return 0; }
  int32_t writeSentAudioFrame(uint32_t, int, int channels, const int16_t* samples,
                              int bytes) override {
    std::lock_guard<std::mutex> lock(mutex);
    sent.emplace_back(samples, samples + bytes / 2);
    sentChannels = channels;
    return 0;
  }
  int32_t enableAudio() override { return 0; }
  int32_t enableVideo() override { return 0; }
  int32_t stopAudio() override { return 0; }
  int32_t stopVideo() override { return 0; }
  int32_t setRotation(int) override { return 0; }

  template <typename T>
  T Read(T MixingHost::*member) {
    std::lock_guard<std::mutex> lock(mutex);
    return this->*member;
  }
  size_t SentBlocks() {
    std::lock_guard<std::mutex> lock(mutex);
    return sent.size();
  }
  size_t Captures() {
    std::lock_guard<std::mutex> lock(mutex);
    return captureTimes.size();
  }

  std::mutex mutex;
  long written = 0;
  int pulls = 0;
  int foreignThreadCalls = 0;
  int sentChannels = 0;
  std::vector<std::chrono::steady_clock::time_point> captureTimes;
  std::vector<std::vector<int16_t>> sent;
};

// The RTC layer's side of the wrapper.
class NetworkSide : public tavro::media::IAudioTransport {
 public:
  int sendAudioPacket(const uint8_t* data, uint16_t length, int payloadFlags, int,
                      uint32_t, uint16_t) override {
    std::lock_guard<std::mutex> lock(mutex);
    packets.emplace_back(data, data + length);
    flags = payloadFlags;
    return 0;
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return packets.size();
  }
  std::mutex mutex;
  std::vector<std::vector<uint8_t>> packets;
  int flags = -1;
};

using TavroRTC::test::SilentChatObserver;

std::string SendRoadProbe(const std::string& path) {
  const std::string cmd = "ffprobe -v error -select_streams a:0 -show_entries "
                          "stream=codec_name,profile,sample_rate,channels -of default=nw=1 '" +
                          path + "' 2>&1";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[256];
    while (fgets(buf, sizeof(buf), p)) out += buf;
    pclose(p);
  }
  return out;
}

using RealSendRoadTest = test::ParameterContextTest;

TEST_F(RealSendRoadTest, MixingRoadCarriesTheObserversToneToTheLocalSinkAndTheEncoder) {
  test::SendKeepingModuleFactory factory;
  MixingHost host;
  NetworkSide network;
  SilentChatObserver chatObserver;
  tavro::media::setFileObserver(&host);
  tavro::media::setAudioFrameObserver(&host);
  tavro::media::engineEventData().clear();
  // The recorder's settings, then the send side of the mixing mode.
  ASSERT_EQ(Set(R"({"che.audio.external_device":true})"), 0);
  ASSERT_EQ(Set(R"({"che.audio.audioSampleRate":48000})"), 0);
  ASSERT_EQ(Set(R"({"che.audio.per_user_only":false})"), 0);
  ASSERT_EQ(Set(R"({"che.audienceMode":true})"), 0);
  std::unique_ptr<tavro::media::AudioEngineWrapper> wrapper(
      tavro::media::AudioEngineWrapper::Create(&context_, &chatObserver));
  ASSERT_NE(wrapper, nullptr);
  ASSERT_EQ(wrapper->init(), 0);
  ASSERT_EQ(Set(R"({"che.audio.audioSampleRate":48000})"), 0);
  ASSERT_EQ(Set(R"({"che.audio.set_capture_raw_audio_format":{"sampleRate":48000,)"
                R"("channelCnt":1,"mode":1,"samplesPerCall":480}})"),
            0);
  ASSERT_EQ(Set(R"({"che.audio.set_render_raw_audio_format":{"sampleRate":48000,)"
                R"("channelCnt":1,"mode":0,"samplesPerCall":480}})"),
            0);
  ASSERT_EQ(Set(R"({"che.audio.mute_me":true})"), 0);
  ASSERT_EQ(Set(R"({"che.audienceMode":false})"), 0);
  ASSERT_EQ(wrapper->registerTransport(&network), 0);
  // The mixing mode's codec, chosen before the call starts so that every block is AAC-LC's.
  ASSERT_EQ(Set(R"({"che.audio.specify.codec":"AACLC"})"), 0);
  ASSERT_EQ(wrapper->startCall(), 0);
  ASSERT_NE(factory.sending, nullptr);
  che::CodecInst aac;
  ASSERT_EQ(factory.sending->SendCodec(&aac), 0);
  ASSERT_STREQ(aac.plname, "AACLC");

  // 100 captures a second on the device's thread.
  ASSERT_TRUE(test::WaitUntil([&] { return host.Captures() >= 400; }));
  {
    std::lock_guard<std::mutex> lock(host.mutex);
    const auto& t = host.captureTimes;
    const double seconds =
        std::chrono::duration<double>(t[399] - t[99]).count();
    EXPECT_NEAR(300.0 / seconds, 100.0, 2.0);
    EXPECT_EQ(host.foreignThreadCalls, 0);
  }
  // The sink's blocks are the tone, sample for sample, from where the AAC codec took over.
  {
    std::lock_guard<std::mutex> lock(host.mutex);
    ASSERT_GE(host.sent.size(), 100u);
    EXPECT_EQ(host.sentChannels, 1);
    // Find the block's place in the tone from its first samples, then compare all of them.
    std::vector<int16_t> all;
    for (const auto& b : host.sent) {
      EXPECT_EQ(b.size(), 480u);
      all.insert(all.end(), b.begin(), b.end());
    }
    long offset = -1;
    for (long o = 0; o < 48000 / 1000 && offset < 0; ++o) {
      bool match = true;
      for (int i = 0; i < 48 && match; ++i) match = all[i] == SendRoadTone(o + i);
      if (match) offset = o;
    }
    ASSERT_GE(offset, 0);
    for (size_t i = 0; i < all.size(); ++i) {
      ASSERT_EQ(all[i], SendRoadTone(offset + static_cast<long>(i))) << "sample " << i;
    }
  }
  // Muted: nothing reaches the network while the packets are counted.
  const int32_t counted =
      tavro::media::engineEventData().load(tavro::media::ChatEngineEventData::kSentPackets);
  EXPECT_GT(counted, 0);
  EXPECT_EQ(network.Count(), 0u);

  // Unmuted: one AAC-LC frame a packet, ADTS framed, 48 kHz mono.
  ASSERT_EQ(Set(R"({"che.audio.mute_me":false})"), 0);
  ASSERT_TRUE(test::WaitUntil([&] { return network.Count() >= 100; }));
  const std::string path = ::testing::TempDir() + "send_road_" + std::to_string(getpid()) + ".aac";
  {
    std::lock_guard<std::mutex> lock(network.mutex);
    std::ofstream out(path, std::ios::binary);
    // The encoder's first calls, while it fills its look-ahead, give empty frames.
    size_t frames = 0;
    for (const auto& p : network.packets) {
      ASSERT_GE(p.size(), 3u);
      EXPECT_EQ(p[2], 0x10);
      frames += p.size() > 3;
      out.write(reinterpret_cast<const char*>(p.data() + 3), static_cast<std::streamsize>(p.size() - 3));
    }
    EXPECT_GE(frames, 90u);
  }
  const std::string probe = SendRoadProbe(path);
  EXPECT_NE(probe.find("codec_name=aac"), std::string::npos) << probe;
  EXPECT_NE(probe.find("profile=LC"), std::string::npos) << probe;
  EXPECT_NE(probe.find("sample_rate=48000"), std::string::npos) << probe;
  EXPECT_NE(probe.find("channels=1"), std::string::npos) << probe;
  std::remove(path.c_str());

  // Audience mode: the device keeps pulling, nothing more is captured or encoded.
  ASSERT_EQ(Set(R"({"che.audienceMode":true})"), 0);
  const int pullsThen = host.Read(&MixingHost::pulls);
  ASSERT_TRUE(test::WaitUntil([&] { return host.Read(&MixingHost::pulls) >= pullsThen + 5; }));
  const size_t sentThen = host.SentBlocks();
  ASSERT_TRUE(test::WaitUntil([&] { return host.Read(&MixingHost::pulls) >= pullsThen + 30; }));
  EXPECT_EQ(host.SentBlocks(), sentThen);

  wrapper->stopCall();
  wrapper->terminate();
  wrapper.reset();
  tavro::media::setFileObserver(nullptr);
  tavro::media::setAudioFrameObserver(nullptr);
}

}  // namespace
}  // namespace TavroRTC
