// The wrapper's send-codec control on the real engine and collection. The coding module is the
// fake one with the coding module's names, payload types and rates for the codecs the control
// chooses between, so that a registration can be refused and the AAC rate asked for is seen as
// asked; the suite on the real coding module is send_codec_real_test.cpp.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ICMFile.h"
#include "chat_engine/audio_engine_wrapper.h"
#include "chat_engine/media_engine_globals.h"
#include "chat_engine/send_codec_control.h"
#include "fake_audio_modules.h"
#include "parameter_context_test.h"
#include "silent_chat_observer.h"
#include "system_wrappers/interface/clock.h"
#include "trace_collector.h"

namespace tavro {
namespace media {
namespace {

using CodecKeyReads = MediaEngineParameterCollection;

TavroRTC::che::CodecInst CodecRow(int pltype, const char* name, int freq, int pacsize,
                                  int channels, int rate) {
  TavroRTC::che::CodecInst c;
  c.pltype = pltype;
  std::snprintf(c.plname, sizeof(c.plname), "%s", name);
  c.plfreq = freq;
  c.pacsize = pacsize;
  c.channels = channels;
  c.rate = rate;
  return c;
}

// The uid-0 sink a call start and stop reach.
class CodecCallSink : public TavroRTC::ICMFileObserver, public TavroRTC::ICMFile {
 public:
  TavroRTC::ICMFile* getFile(unsigned int) override { return this; }
  int onRawAudioPacket(unsigned int, const uint8_t*, uint16_t, int, uint32_t, uint16_t) override {
    return 0;
  }
  int32_t writeVideoFrame(uint32_t, uint8_t, const uint8_t*, int,
                          TavroRTC::VideoFileFrameInfo) override {
    return 0;
  }
  int32_t writeSentVideoFrame(uint32_t, uint8_t, const uint8_t*, int,
                              TavroRTC::VideoFileFrameInfo) override {
    return 0;
  }
  int32_t flushVideo() override { return 0; }
  int32_t writeAudioFrame(uint32_t, int, int, const int16_t*, int) override { return 0; }
  int32_t writeSentAudioFrame(uint32_t, int, int, const int16_t*, int) override { return 0; }
  int32_t enableAudio() override { return ++starts; }
  int32_t enableVideo() override { return 0; }
  int32_t stopAudio() override { return 0; }
  int32_t stopVideo() override { return 0; }
  int32_t setRotation(int) override { return 0; }
  int starts = 0;
};

class SendCodecControlTest : public TavroRTC::test::ParameterContextTest {
 protected:
  void SetUp() override {
    ParameterContextTest::SetUp();
    setFileObserver(&sink_);
  }
  void TearDown() override {
    wrapper_.reset();
    setFileObserver(nullptr);
    ParameterContextTest::TearDown();
  }
  // A wrapper over an initialised engine whose coding module knows the chosen codecs.
  void makeWrapper() {
    wrapper_.reset(AudioEngineWrapper::Create(&context_, &observer_));
    ASSERT_NE(wrapper_, nullptr);
    wrapper_->setClock(&clock_);
    ASSERT_EQ(wrapper_->init(), 0);
    modules_.coding->table = {
        CodecRow(82, "HALC", 16000, 320, 1, 9600),       CodecRow(85, "PESK", 32000, 640, 1, 18000),
        CodecRow(83, "SILKWB", 16000, 320, 1, 16000),    CodecRow(120, "OPUS", 16000, 320, 1, 16000),
        CodecRow(79, "HEAAC", 32000, 1920, 1, 24000),    CodecRow(78, "HEAAC_2ch", 48000, 1920, 2, 32000),
        CodecRow(77, "HWAAC", 32000, 960, 1, 32000),     CodecRow(75, "AACLC", 48000, 960, 1, 96000),
        CodecRow(74, "AACLC_2ch", 48000, 960, 2, 192000),
    };
  }
  std::string sending() {
    const auto& r = modules_.coding->sendRegistrations;
    return r.empty() ? std::string() : std::string(r.back().plname);
  }
  int index(const char* name) { return wrapper_->codecControl()->codecIndexByName(name); }
  void packetization(int& frames, int& interleave) {
    int dtx = 0;
    wrapper_->codecControl()->inForce(frames, interleave, dtx);
  }
  int readIntKey(config::IParameter* p) {
    int v = 0;
    EXPECT_TRUE(CodecKeyReads::readInt(p, v));
    return v;
  }
  // A report of the media server: loss figures and jitter, the rest quiet.
  static AudioUplinkReport uplink(int lost, int lost800, int jitter100 = 0, int lost400 = 0,
                                  int delay = 0) {
    AudioUplinkReport r;
    r.bandwidth = 100;
    r.jitter95 = 0;
    r.jitter100 = jitter100;
    r.lost400 = lost400;
    r.lost800 = lost800;
    r.lost = lost;
    r.delay = delay;
    return r;
  }

  TavroRTC::test::FakeModuleFactory modules_;
  test::TraceCollector traces_;
  TavroRTC::test::SilentChatObserver observer_;
  CodecCallSink sink_;
  TavroRTC::ManualClock clock_{5000000};
  std::unique_ptr<AudioEngineWrapper> wrapper_;
};

// A send codec the coding module refuses is no send codec: the AAC rate keeps following the
// codec that still sends, and never one that does not.
TEST_F(SendCodecControlTest, RefusedSendCodecReportsFailureAndKeepsTheAacFlag) {
  ASSERT_EQ(Set(R"({"che.audio.codec.bitrate":64000})"), 0);
  makeWrapper();
  modules_.coding->refusedSendCodecs = {"AACLC"};
  const std::string before = sending();
  EXPECT_EQ(wrapper_->setCodecByIndex(index("AACLC")), -1);
  EXPECT_EQ(sending(), before);
  wrapper_->onUplinkReport(uplink(12, 20));
  EXPECT_TRUE(modules_.coding->sendRates.empty());

  modules_.coding->refusedSendCodecs = {"PESK"};
  ASSERT_EQ(wrapper_->setCodecByIndex(index("AACLC")), 0);
  EXPECT_EQ(wrapper_->setCodecByIndex(index("PESK")), -1);
  EXPECT_EQ(sending(), "AACLC");
  wrapper_->onUplinkReport(uplink(12, 20));
  EXPECT_EQ(modules_.coding->sendRates, (std::vector<int>{41000}));
}

}  // namespace
}  // namespace media
}  // namespace tavro
