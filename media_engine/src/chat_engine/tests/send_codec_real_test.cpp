// The recorder's send-codec choices on the real collection, wrapper, engine and sending coding
// module: the settings the recorder makes at start, a call, then the mixing mode's settings at
// join, and the keys that a server-sent policy may set afterwards.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "chat_engine/audio_engine_modules.h"
#include "chat_engine/audio_engine_wrapper.h"
#include "chat_engine/media_engine_globals.h"
#include "parameter_context_test.h"
#include "send_keeping_module_factory.h"
#include "silent_chat_observer.h"
#include "trace_collector.h"

namespace TavroRTC {
namespace {

class SendCodecRealTest : public test::ParameterContextTest {
 protected:
  std::string sendCodec(int* payloadType = nullptr) {
    che::CodecInst codec;
    if (!factory_.sending || factory_.sending->SendCodec(&codec) != 0) return std::string();
    if (payloadType) *payloadType = codec.pltype;
    return codec.plname;
  }
  int intKey(tavro::config::IParameter* p) {
    int v = 0;
    EXPECT_TRUE(tavro::media::MediaEngineParameterCollection::readInt(p, v));
    return v;
  }

  test::SendKeepingModuleFactory factory_;
  tavro::test::TraceCollector traces_;
  test::SilentChatObserver observer_;
};

TEST_F(SendCodecRealTest, RecorderMixingModeSendsAacLcAndPolicyKeysFollow) {
  tavro::media::engineEventData().clear();
  // The recorder's start in a communication channel: the external device at 48000 Hz, raw
  // formats, muted.
  ASSERT_EQ(Set(R"({"che.audio.external_device":true})"), 0);
  ASSERT_EQ(Set(R"({"che.audio.audioSampleRate":48000})"), 0);
  ASSERT_EQ(Set(R"({"che.audio.per_user_only":false})"), 0);
  ASSERT_EQ(Set(R"({"che.audienceMode":true})"), 0);
  std::unique_ptr<tavro::media::AudioEngineWrapper> wrapper(
      tavro::media::AudioEngineWrapper::Create(&context_, &observer_));
  ASSERT_NE(wrapper, nullptr);
  ASSERT_EQ(wrapper->init(), 0);
  ASSERT_EQ(Set(R"({"che.audio.set_capture_raw_audio_format":{"sampleRate":48000,)"
                R"("channelCnt":1,"mode":1,"samplesPerCall":480}})"),
            0);
  ASSERT_EQ(Set(R"({"che.audio.mute_me":true})"), 0);
  ASSERT_EQ(wrapper->setupCall(), 0);
  ASSERT_EQ(wrapper->startCall(), 0);

  // The mixing mode's settings at join.
  ASSERT_EQ(Set(R"({"che.audio.specify.codec":"AACLC"})"), 0);
  ASSERT_EQ(Set(R"({"che.audienceMode":false})"), 0);
  EXPECT_EQ(traces_.Count("enforced setCodec, set by specifyCodec"), 1);
  int payloadType = 0;
  EXPECT_EQ(sendCodec(&payloadType), "AACLC");
  EXPECT_EQ(payloadType, 75);
  // The codec table as the wrapper describes it, within the caller's size.
  EXPECT_EQ(wrapper->codecCount(), 26);
  const int aacIndex = wrapper->codecControl()->codecIndexByName("AACLC");
  char text[64];
  ASSERT_EQ(wrapper->codecDescription(aacIndex, text, sizeof(text)), 0);
  EXPECT_STREQ(text, "AACLC Freq:48000 Rate:96000");
  ASSERT_EQ(wrapper->codecDescription(aacIndex, text, 6), 0);
  EXPECT_STREQ(text, "AACLC");
  EXPECT_EQ(wrapper->codecDescription(26, text, sizeof(text)), -1);

  // A later name does not displace the specified codec.
  ASSERT_EQ(Set(R"({"che.audio.codec.name":"HALC"})"), 0);
  EXPECT_EQ(traces_.Count("bypass setCodec, override state is in force"), 1);
  EXPECT_EQ(sendCodec(), "AACLC");

  // Cleared: PESK, and neither flag.
  ASSERT_EQ(Set(R"({"che.audio.specify.codec":""})"), 0);
  EXPECT_EQ(sendCodec(), "PESK");
  EXPECT_FALSE(collection_->codecSpecified);
  EXPECT_FALSE(collection_->codecOverride);

  // Audio config 5: stereo AAC-LC at 192000 bit/s, stored without running the key's handler.
  ASSERT_EQ(Set(R"({"che.audio.config":5})"), 0);
  ASSERT_EQ(Set(R"({"che.audio.codec.name":"PESK"})"), 0);
  EXPECT_EQ(sendCodec(), "AACLC_2ch");
  EXPECT_EQ(intKey(collection_->audio_codec_bitrate.parameter), 192000);

  // The next call in a live channel: its default codec is AAC, HE-AAC for mono below 48000
  // bit/s, which has no encoder here and ends on AAC-LC, said once.
  EXPECT_EQ(wrapper->stopCall(), 0);
  EXPECT_EQ(wrapper->restoreCodec(), 0);
  ASSERT_EQ(Set(R"({"che.audio.config":0})"), 0);
  ASSERT_EQ(Set(R"({"che.audio.stereo.codec":false,"che.audio.codec.bitrate":32000})"), 0);
  collection_->applicationMode = tavro::media::MediaEngineParameterCollection::kApplicationModeLive;
  ASSERT_EQ(wrapper->setupCall(), 0);
  EXPECT_EQ(traces_.Count("Set Application Mode in RTC Engine to No. 4"), 1);
  EXPECT_EQ(sendCodec(), "AACLC");
  EXPECT_EQ(traces_.Count("HEAAC cannot be encoded here, sending AACLC at the same bitrate"), 1);
  ASSERT_EQ(wrapper->startCall(), 0);
  EXPECT_EQ(sendCodec(), "AACLC");
  EXPECT_EQ(wrapper->stopCall(), 0);
  wrapper.reset();
}

}  // namespace
}  // namespace TavroRTC
