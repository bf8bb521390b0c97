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
class CodecCallSink : public TavroRTC::ICMFileObserver, public TavroRTC::test::SilentFile {
 public:
  TavroRTC::ICMFile* getFile(unsigned int) override { return this; }
  int onRawAudioPacket(unsigned int, const uint8_t*, uint16_t, int, uint32_t, uint16_t) override {
    return 0;
  }
  int32_t enableAudio() override { return ++starts; }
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
    networkCondition().conditionClass = 0;
    networkCondition().quality = -1;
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

TEST_F(SendCodecControlTest, DtxAndPacketizationRules) {
  makeWrapper();
  EXPECT_EQ(wrapper_->setDtxMode(1), -1);
  EXPECT_EQ(traces_.Count("Setting invalid dtx mode: 1"), 1);
  EXPECT_EQ(wrapper_->setDtxMode(3), -1);
  EXPECT_EQ(wrapper_->setDtxMode(-2), -1);
  EXPECT_EQ(wrapper_->setDtxMode(2), 0);
  EXPECT_EQ(wrapper_->dtxMode(), 2);
  EXPECT_EQ(modules_.coding->dtxMode, 2);
  // Live mode sends no DTX unless the call is a communication carried over live.
  collection_->applicationMode = MediaEngineParameterCollection::kApplicationModeLive;
  EXPECT_EQ(wrapper_->setDtxMode(2), 0);
  EXPECT_EQ(wrapper_->dtxMode(), 0);
  EXPECT_EQ(traces_.Count("Setting dtx mode to 0"), 1);
  ASSERT_EQ(Set(R"({"che.audio.live_for_comm":true})"), 0);
  EXPECT_EQ(wrapper_->setDtxMode(2), 0);
  EXPECT_EQ(wrapper_->dtxMode(), 2);

  struct Row {
    int frames, interleave, result, wantFrames, wantInterleave;
  } rows[] = {
      {4, 4, -1, 1, 0},   // frames must exceed the interleave
      {3, 1, 0, 3, 1},
      {16, 0, 0, 3, 0},   // out of range: the frame count in force stays
      {2, 9, 0, 2, 0},    // out of range: the interleave in force stays
      {-1, 3, -1, 2, 0},  // the kept count 2 is not above 3
  };
  for (const Row& row : rows) {
    EXPECT_EQ(wrapper_->setPacketization(row.frames, row.interleave), row.result)
        << row.frames << "," << row.interleave;
    int frames = 0, interleave = 0;
    packetization(frames, interleave);
    EXPECT_EQ(frames, row.wantFrames) << row.frames << "," << row.interleave;
    EXPECT_EQ(interleave, row.wantInterleave) << row.frames << "," << row.interleave;
    EXPECT_EQ(wrapper_->framesPerPacket(), row.wantFrames);
  }
  // The two keys each set one of the pair.
  ASSERT_EQ(Set(R"({"che.audio.frame.number":6})"), 0);
  ASSERT_EQ(Set(R"({"che.audio.interleave.number":2})"), 0);
  EXPECT_EQ(wrapper_->framesPerPacket(), 6);
  EXPECT_EQ(wrapper_->interleave(), 2);
}

// The AAC rate follows the uplink reports the RTC layer hands over, on an injected clock.
TEST_F(SendCodecControlTest, AacRateFollowsUplinkReports) {
  ASSERT_EQ(Set(R"({"che.audio.codec.bitrate":64000})"), 0);
  makeWrapper();
  std::vector<int>& rates = modules_.coding->sendRates;
  // No AAC sends: reports and rates change nothing.
  wrapper_->onUplinkReport(uplink(12, 20));
  ASSERT_EQ(Set(R"({"che.audio.codec.bitrate":80000})"), 0);
  EXPECT_TRUE(rates.empty());
  ASSERT_EQ(Set(R"({"che.audio.codec.bitrate":64000})"), 0);
  ASSERT_EQ(wrapper_->setCodecByIndex(index("AACLC")), 0);
  // The same kbit/s: nothing.
  ASSERT_EQ(Set(R"({"che.audio.codec.bitrate":64500})"), 0);
  EXPECT_TRUE(rates.empty());

  // Loss of 12 % (the late loss well above it): 64000 x 0.65 in whole kbit/s.
  wrapper_->onUplinkReport(uplink(12, 20));
  EXPECT_EQ(rates, (std::vector<int>{41000}));
  // A clean report asks for 4000 more, but only after the hold of 1 s since the decrease.
  clock_.AdvanceMs(500);
  wrapper_->onUplinkReport(uplink(0, 0));
  EXPECT_EQ(rates.size(), 1u);
  clock_.AdvanceMs(600);
  wrapper_->onUplinkReport(uplink(0, 0));
  EXPECT_EQ(rates.back(), 45000);
  // Rising jitter holds the rate.
  clock_.AdvanceMs(2000);
  wrapper_->onUplinkReport(uplink(0, 0, 200));
  EXPECT_EQ(rates.size(), 2u);

  // Two bad reports in a row (loss close to the late loss): the lowest rate and larger packets.
  wrapper_->onUplinkReport(uplink(12, 14, 200));
  EXPECT_EQ(rates.back(), 29000);
  wrapper_->onUplinkReport(uplink(12, 14, 200));
  EXPECT_EQ(rates.back(), 0);
  int frames = 0, interleave = 0;
  packetization(frames, interleave);
  EXPECT_EQ(frames, 3);
  EXPECT_EQ(interleave, 2);
  // Two clean reports later the packets are single frames again.
  wrapper_->onUplinkReport(uplink(0, 0, 200));
  wrapper_->onUplinkReport(uplink(0, 0, 200));
  packetization(frames, interleave);
  EXPECT_EQ(frames, 1);
  EXPECT_EQ(interleave, 0);
}

// The policy's choices on the codec names, in the order its rules apply.
TEST_F(SendCodecControlTest, PolicyChoosesByKeysAndMode) {
  makeWrapper();
  ASSERT_EQ(Set(R"({"che.audio.codec.name":"SILKWB"})"), 0);
  // Not specified, no audio config: the default of communication mode.
  EXPECT_EQ(sending(), "PESK");
  ASSERT_EQ(Set(R"({"che.audio.codec.name":"HALC"})"), 0);
  EXPECT_EQ(sending(), "HALC");
  // HALC does not suit a live (music) call: the default codec, HE-AAC below 48000 bit/s, which
  // the coding module refuses here as it does without an SBR encoder.
  collection_->applicationMode = MediaEngineParameterCollection::kApplicationModeLive;
  collection_->audioApplicationMode = 4;
  ASSERT_EQ(Set(R"({"che.audio.codec.bitrate":32000})"), 0);
  modules_.coding->refusedSendCodecs = {"HEAAC", "HEAAC_2ch"};
  ASSERT_EQ(Set(R"({"che.audio.codec.name":"HALC"})"), 0);
  EXPECT_EQ(traces_.Count("use default codec, HALC is not suitable in music application"), 1);
  EXPECT_EQ(sending(), "AACLC");
  EXPECT_EQ(traces_.Count("HEAAC cannot be encoded here, sending AACLC at the same bitrate"), 1);
  ASSERT_EQ(Set(R"({"che.audio.stereo.codec":true})"), 0);
  ASSERT_EQ(Set(R"({"che.audio.codec.name":"PESK"})"), 0);
  EXPECT_EQ(sending(), "AACLC_2ch");
  ASSERT_EQ(Set(R"({"che.audio.codec.bitrate":64000,"che.audio.codec.name":"HALC"})"), 0);
  EXPECT_EQ(sending(), "AACLC_2ch");
  EXPECT_EQ(traces_.Count("cannot be encoded here"), 2);

  // OPUS is enforced and holds against later names.
  ASSERT_EQ(Set(R"({"che.audio.codec.name":"OPUS"})"), 0);
  EXPECT_EQ(sending(), "OPUS");
  EXPECT_TRUE(collection_->codecOverride);
  ASSERT_EQ(Set(R"({"che.audio.codec.name":"PESK"})"), 0);
  EXPECT_EQ(sending(), "OPUS");
  EXPECT_EQ(Set(R"({"che.audio.codec.name":"NOSUCH"})"), -1);
  // Communication carried over live sends PESK, unless a choice overrides it.
  collection_->codecOverride = false;
  ASSERT_EQ(Set(R"({"che.audio.live_for_comm":true})"), 0);
  ASSERT_EQ(Set(R"({"che.audio.codec.name":"HALC"})"), 0);
  EXPECT_EQ(sending(), "PESK");
  EXPECT_EQ(traces_.Count("setCodec to PESK in use live for comm mode"), 1);
  // A specified HE-AAC ends on AAC-LC too.
  ASSERT_EQ(Set(R"({"che.audio.live_for_comm":false})"), 0);
  ASSERT_EQ(Set(R"({"che.audio.specify.codec":"HEAAC"})"), 0);
  EXPECT_EQ(sending(), "AACLC");
  EXPECT_EQ(traces_.Count("cannot be encoded here"), 3);
}

// The alternative mode reruns the application-mode logic, then the policy for PESK: in a
// communication channel the alternative number 1 sends the default AAC of that number.
TEST_F(SendCodecControlTest, AlternativeModeChoosesAgain) {
  makeWrapper();
  ASSERT_EQ(Set(R"({"che.audio.alternative.mode":true})"), 0);
  EXPECT_EQ(traces_.Count("Set Application Mode in RTC Engine to No. 1"), 1);
  EXPECT_EQ(sending(), "HWAAC");
  ASSERT_EQ(Set(R"({"che.audio.alternative.mode":false})"), 0);
  EXPECT_EQ(traces_.Count("Set Application Mode in RTC Engine to No. 0"), 1);
  EXPECT_EQ(sending(), "PESK");
}

// The automatic switch of smooth mode holds a policy in force while the robust codec sends; its
// own way back to the normal codec and packetisation is not held by it.
TEST_F(SendCodecControlTest, AutomaticSwitchReturnsThroughThePolicy) {
  struct NullTransport : IAudioTransport {
    int sendAudioPacket(const uint8_t*, uint16_t, int, int, uint32_t, uint16_t) override {
      return 0;
    }
  } transport;
  ASSERT_EQ(Set(R"({"che.extSmoothMode":true})"), 0);
  makeWrapper();
  wrapper_->registerTransport(&transport);
  ASSERT_EQ(wrapper_->setPacketization(2, 1), 0);
  const uint8_t payload[4] = {1, 2, 3, 4};
  networkCondition().conditionClass = 2;
  networkCondition().quality = 50;
  wrapper_->sendAudioPacket(payload, 4, 0, 1, 960, 0);
  EXPECT_EQ(sending(), "HALC");
  int frames = 0, interleave = 0;
  packetization(frames, interleave);
  EXPECT_EQ(frames, 8);
  // While it holds, names and packetisations from elsewhere are bypassed.
  ASSERT_EQ(Set(R"({"che.audio.codec.name":"PESK"})"), 0);
  EXPECT_EQ(sending(), "HALC");
  EXPECT_EQ(traces_.Count("bypass setCodec, due to last policy is still effective"), 1);

  networkCondition().quality = 100;
  clock_.AdvanceMs(12001);
  wrapper_->sendAudioPacket(payload, 4, 0, 1, 960, 0);
  EXPECT_EQ(sending(), "PESK");
  packetization(frames, interleave);
  EXPECT_EQ(frames, 2);
  EXPECT_EQ(interleave, 1);
}

// "che.audio.server_mode": outside a call only the two keys change; in a call at 48000 Hz the
// call restarts with AAC-LC sending.
TEST_F(SendCodecControlTest, ServerModeSwitch) {
  makeWrapper();
  const size_t registrations = modules_.coding->sendRegistrations.size();
  ASSERT_EQ(Set(R"({"che.audio.use_raw_stream":true})"), 0);
  ASSERT_EQ(Set(R"({"che.audio.server_mode":true})"), 0);
  bool value = true;
  EXPECT_TRUE(CodecKeyReads::readBool(collection_->audio_use_raw_stream.parameter, value));
  EXPECT_FALSE(value);
  EXPECT_TRUE(CodecKeyReads::readBool(collection_->audio_external_device.parameter, value));
  EXPECT_TRUE(value);
  EXPECT_EQ(modules_.coding->sendRegistrations.size(), registrations);
  EXPECT_EQ(sink_.starts, 0);
  EXPECT_EQ(modules_.device->initCalls, 1);

  ASSERT_EQ(Set(R"({"che.audio.audioSampleRate":48000})"), 0);
  ASSERT_EQ(wrapper_->startCall(), 0);
  EXPECT_EQ(sending(), "HALC") << "the table's first row";
  ASSERT_EQ(Set(R"({"che.audio.server_mode":true})"), 0);
  EXPECT_TRUE(wrapper_->isCalling());
  EXPECT_EQ(sink_.starts, 2);
  EXPECT_EQ(modules_.device->initCalls, 2);
  EXPECT_EQ(sending(), "AACLC");
  EXPECT_EQ(traces_.Count("switchServerMode : mosaic=1"), 2);
  // Its rate follows the uplink.
  wrapper_->onUplinkReport(uplink(12, 20));
  EXPECT_EQ(modules_.coding->sendRates.size(), 1u);
}

}  // namespace
}  // namespace media
}  // namespace tavro
