// The send path over fake modules: the packets the engine transport receives for each layout
// (one frame, several frames, RED), the capture raw settings, and the capture tap in write-only
// mode, where the host's samples are what reaches the encoder.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "IChatEngine.h"
#include "IMediaFrameObserver.h"
#include "chat_engine/audio_engine.h"
#include "chat_engine/audio_engine_impl.h"
#include "chat_engine/che_base_test_impl.h"
#include "chat_engine/che_errors.h"
#include "chat_engine/hrir_table.h"
#include "chat_engine/output_mixer_effect.h"
#include "chat_engine/processing_module_adapter.h"
#include "chat_engine/media_engine_context.h"
#include "chat_engine/media_engine_globals.h"
#include "chat_engine/media_engine_parameter_collection.h"
#include "chat_engine_api.h"
#include "fake_audio_modules.h"
#include "modules/audio_device/audio_buffer_ex.h"
#include "main/rtc_parameters.h"
#include "modules/interface/module_common_types.h"
#include "silent_audio_engine_observer.h"
#include "trace_collector.h"
#include "common_audio/tests/tone_fit.h"
#include "modules/audio_processing/ed/ed_core_internal.h"
#include "modules/audio_processing/interface/audio_processing.h"
#include "modules/audio_processing/interface/echo_cancellation.h"
#include "modules/audio_processing/interface/exception_detection.h"
#include "modules/audio_processing/interface/gain_control.h"

namespace TavroRTC {
namespace {

struct SentPacket {
  std::vector<uint8_t> data;
  int payloadFlags;
  int packetKind;
  uint32_t timestamp;
  uint16_t sequence;
};

class SendPathTransport : public tavro::media::IAudioTransport {
 public:
  int sendAudioPacket(const uint8_t* data, uint16_t length, int payloadFlags, int packetKind,
                      uint32_t timestamp, uint16_t sequence) override {
    packets.push_back({std::vector<uint8_t>(data, data + length), payloadFlags, packetKind,
                       timestamp, sequence});
    return 0;
  }
  std::vector<SentPacket> packets;
};

// Writes a 1 kHz tone into every recorded frame, continuing its phase across calls.
class ToneWritingObserver : public tavro::media::IAudioFrameObserver {
 public:
  bool deliverRecordedFrame(AudioFrame& frame) override {
    ++calls;
    lastSamples = frame.samples;
    lastChannels = frame.channels;
    lastRate = frame.samplesPerSec;
    int16_t* out = static_cast<int16_t*>(frame.buffer);
    for (int i = 0; i < frame.samples; ++i) {
      const int16_t v = ToneAt(written++, frame.samplesPerSec);
      for (int c = 0; c < frame.channels; ++c) out[i * frame.channels + c] = v;
    }
    return answer;
  }
  bool deliverPlaybackFrame(AudioFrame&) override { return true; }
  bool deliverMixedFrame(AudioFrame& frame) override {
    ++mixedCalls;
    mixedSamples = frame.samples;
    mixedRate = frame.samplesPerSec;
    mixedChannels = frame.channels;
    return true;
  }
  bool deliverUserPlaybackFrame(unsigned int, AudioFrame&) override { return true; }
  static int16_t ToneAt(long n, int rate) {
    return static_cast<int16_t>(8000.0 * std::sin(2.0 * M_PI * 1000.0 * n / rate));
  }
  int calls = 0;
  int lastSamples = 0;
  int lastChannels = 0;
  int lastRate = 0;
  long written = 0;
  bool answer = true;
  int mixedCalls = 0;
  int mixedSamples = 0;
  int mixedRate = 0;
  int mixedChannels = 0;
};

class SendPathTest : public ::testing::Test {
 public:
  void SetUp() override {
    configEngine_.reset(tavro::rtc::createConfigEngine());
    collection_ = createParameterCollection(configEngine_.get());
    ASSERT_NE(collection_, nullptr);
    context_.parameters = collection_;
    engine_ = AudioEngine::Create(&context_);
    ASSERT_NE(engine_, nullptr);
    base_ = ChEBase::GetInterface(engine_);
    network_ = ChENetwork::GetInterface(engine_);
    ASSERT_EQ(base_->Init(), 0);
    ASSERT_EQ(network_->RegisterChETransport(transport_), 0);
  }
  void TearDown() override {
    tavro::media::setAudioFrameObserver(nullptr);
    network_->Release();
    base_->Release();
    AudioEngine::Delete(engine_);
    collection_->release();
  }
  che::EncodedAudioCallback* Encoded() { return factory_.coding->transport; }
  void SendCodec(int rate, int channels) {
    che::CodecInst c = factory_.coding->table[0];
    c.plfreq = rate;
    c.channels = channels;
    factory_.coding->sendRegistrations.push_back(c);
  }
  // One 10 ms block at rate (mono silence) from the device.
  // One playout request of the device: 10 ms at 48 kHz mono.
  void Pull() {
    int16_t block[480];
    uint32_t out = 0;
    factory_.device->transport->NeedMorePlayData(480, 2, 1, 48000, block, out);
  }
  void Push(int rate) {
    std::vector<int16_t> block(static_cast<size_t>(rate / 100), 0);
    uint32_t level = 0;
    ASSERT_EQ(factory_.device->transport->PushRecordedData(block.data(), block.size(), 2, 1,
                                                           rate, 0, 0, 0, false, level),
              0);
  }

  tavro::test::TraceCollector trace_;
  test::FakeModuleFactory factory_;
  std::unique_ptr<tavro::rtc::RtcParameters> configEngine_;
  tavro::media::MediaEngineParameterCollection* collection_ = nullptr;
  tavro::media::MediaEngineContext context_;
  AudioEngine* engine_ = nullptr;
  ChEBase* base_ = nullptr;
  ChENetwork* network_ = nullptr;
  SendPathTransport transport_;
};

TEST_F(SendPathTest, PacketLayoutsAndKinds) {
  std::vector<uint8_t> frame(40);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i + 1);
  ASSERT_EQ(Encoded()->SendData(kAudioFrameSpeech, 104, 960, frame.data(), 40, nullptr), 0);
  ASSERT_EQ(transport_.packets.size(), 1u);
  const SentPacket& one = transport_.packets[0];
  EXPECT_EQ(one.data.size(), 43u);
  EXPECT_EQ(one.data[2], 0x10);
  EXPECT_EQ(std::vector<uint8_t>(one.data.begin() + 3, one.data.end()), frame);
  EXPECT_EQ(one.payloadFlags, 104);
  EXPECT_EQ(one.packetKind, 1);
  EXPECT_EQ(one.timestamp, 960u);
  EXPECT_EQ(one.sequence, 0);

  // DTX frames: type 9 is a refresh (kind 2), type 8 silence (kind 0).
  ASSERT_EQ(Encoded()->SendData(kAudioFrameDtxRefresh, 104, 1280, frame.data(), 5, nullptr), 0);
  ASSERT_EQ(Encoded()->SendData(kAudioFrameDtxSilence, 104, 1600, frame.data(), 0, nullptr), 0);
  ASSERT_EQ(transport_.packets.size(), 3u);
  EXPECT_EQ(transport_.packets[1].packetKind, 2);
  EXPECT_EQ(transport_.packets[2].packetKind, 0);
  EXPECT_EQ(transport_.packets[2].data.size(), 3u);

  // RED: the redundant block (20 bytes, 320 earlier) goes first, behind the RFC 2198 header.
  std::vector<uint8_t> red(50);
  for (size_t i = 0; i < red.size(); ++i) red[i] = static_cast<uint8_t>(200 - i);
  RTPFragmentationHeader fragmentation;
  fragmentation.VerifyAndAllocateFragmentationHeader(2);
  fragmentation.fragmentationOffset[0] = 0;
  fragmentation.fragmentationLength[0] = 30;
  fragmentation.fragmentationTimeDiff[0] = 0;
  fragmentation.fragmentationPlType[0] = 104;
  fragmentation.fragmentationOffset[1] = 30;
  fragmentation.fragmentationLength[1] = 20;
  fragmentation.fragmentationTimeDiff[1] = 320;
  fragmentation.fragmentationPlType[1] = 103;
  ASSERT_EQ(Encoded()->SendData(kAudioFrameSpeech, 127, 1920, red.data(), 50, &fragmentation), 0);
  ASSERT_EQ(transport_.packets.size(), 4u);
  const SentPacket& r = transport_.packets[3];
  ASSERT_EQ(r.data.size(), 57u);
  EXPECT_EQ(r.data[2], 0x80 + 103);
  EXPECT_EQ(r.data[3], 0x05);
  EXPECT_EQ(r.data[4], 0x00);
  EXPECT_EQ(r.data[5], 0x14);
  EXPECT_EQ(r.data[6], 104);
  EXPECT_EQ(std::vector<uint8_t>(r.data.begin() + 7, r.data.begin() + 27),
            std::vector<uint8_t>(red.begin() + 30, red.end()));
  EXPECT_EQ(std::vector<uint8_t>(r.data.begin() + 27, r.data.end()),
            std::vector<uint8_t>(red.begin(), red.begin() + 30));
  EXPECT_EQ(r.payloadFlags, 127);
  EXPECT_EQ(r.packetKind, 1);
  EXPECT_EQ(r.sequence, 1);

  // A block outside the payload is refused, not copied.
  fragmentation.fragmentationLength[1] = 40;
  EXPECT_EQ(Encoded()->SendData(kAudioFrameSpeech, 127, 2240, red.data(), 50, &fragmentation), -1);
  EXPECT_EQ(transport_.packets.size(), 4u);
}

// Three frames a packet, one repeated: each packet parses back through the receive entry to
// the frames and timestamps that went in.
TEST_F(SendPathTest, InterleavedPacketsParseBackToTheirFrames) {
  EXPECT_EQ(base_->SetPacketInterleave(3, 3), -1);
  EXPECT_EQ(base_->SetPacketInterleave(16, 0), -1);
  EXPECT_EQ(base_->SetPacketInterleave(0, 0), -1);
  ASSERT_EQ(base_->SetPacketInterleave(3, 1), 0);
  std::vector<std::vector<uint8_t>> frames;
  for (int i = 0; i < 7; ++i) {
    frames.push_back(std::vector<uint8_t>(static_cast<size_t>(10 + i), static_cast<uint8_t>(i)));
    ASSERT_GE(Encoded()->SendData(kAudioFrameSpeech, 104, 320u * i, frames.back().data(),
                                  static_cast<uint16_t>(frames.back().size()), nullptr),
              0);
  }
  ASSERT_FALSE(transport_.packets.empty());
  for (const SentPacket& p : transport_.packets) {
    EXPECT_EQ(p.data[2], 0x31);
    factory_.mixer->packets.clear();
    ASSERT_EQ(network_->ReceivedRawPacket(7, p.data.data(), static_cast<uint16_t>(p.data.size()),
                                          p.payloadFlags, p.timestamp, 1),
              0);
    ASSERT_EQ(factory_.mixer->packets.size(), 3u);
    for (const auto& got : factory_.mixer->packets) {
      const size_t index = got.timestamp / 320;
      ASSERT_LT(index, frames.size());
      EXPECT_EQ(got.timestamp, 320u * index);
      EXPECT_EQ(got.data, frames[index]);
    }
  }
}

// Fifteen 200-byte frames cannot share one packet: the send fails, packing returns to one frame
// a packet, and the next frame leaves on its own.
TEST_F(SendPathTest, PackingFailureReturnsToOneFramePerPacket) {
  ASSERT_EQ(base_->SetPacketInterleave(15, 0), 0);
  const std::vector<uint8_t> big(200, 0x5A);
  for (int i = 0; i < 14; ++i) {
    ASSERT_EQ(Encoded()->SendData(kAudioFrameSpeech, 104, 320u * i, big.data(), 200, nullptr), 0);
  }
  EXPECT_EQ(Encoded()->SendData(kAudioFrameSpeech, 104, 320u * 14, big.data(), 200, nullptr), -1);
  EXPECT_TRUE(transport_.packets.empty());
  const std::vector<uint8_t> small(40, 0x11);
  ASSERT_EQ(Encoded()->SendData(kAudioFrameSpeech, 104, 320u * 15, small.data(), 40, nullptr), 0);
  ASSERT_EQ(transport_.packets.size(), 1u);
  EXPECT_EQ(transport_.packets[0].data.size(), 43u);
  EXPECT_EQ(transport_.packets[0].data[2], 0x10);
  EXPECT_EQ(transport_.packets[0].timestamp, 320u * 15);
}

TEST_F(SendPathTest, CaptureRawSettingsAndTransportRegistration) {
  struct Case {
    const char* name;
    int result;
    int (*call)(ChEBase*);
  };
  const Case cases[] = {
      {"rate 22050", -1, [](ChEBase* b) { return b->SetCaptureRawAudioFormat(22050, 1, 0); }},
      {"3 channels", -1, [](ChEBase* b) { return b->SetCaptureRawAudioFormat(16000, 3, 0); }},
      {"mode 3", -1, [](ChEBase* b) { return b->SetCaptureRawAudioFormat(16000, 1, 3); }},
      {"interval 79", -1, [](ChEBase* b) { return b->SetCaptureRawAudioInterval(79); }},
      {"interval 3841", -1, [](ChEBase* b) { return b->SetCaptureRawAudioInterval(3841); }},
      {"interval 3840", 0, [](ChEBase* b) { return b->SetCaptureRawAudioInterval(3840); }},
      {"48000 stereo read", 0, [](ChEBase* b) { return b->SetCaptureRawAudioFormat(48000, 2, 0); }},
  };
  for (const Case& c : cases) EXPECT_EQ(c.call(base_), c.result) << c.name;
  EXPECT_EQ(trace_.Count("Tavro Engine does NOT support raw sample rate = 22050"), 1);
  EXPECT_EQ(trace_.Count("Tavro Engine does NOT support raw report interval = 3841"), 1);

  SendPathTransport second;
  EXPECT_EQ(network_->RegisterChETransport(second), -1);
  EXPECT_EQ(base_->LastError(), kChEAlreadySet);
}

// 480 samples a call cannot carry one 10 ms block of 48 kHz stereo (960): every block is
// dropped with its trace, and nothing is encoded.
TEST_F(SendPathTest, RawFormatShorterThanABlockDropsEveryBlock) {
  SendCodec(48000, 1);
  ToneWritingObserver observer;
  tavro::media::setAudioFrameObserver(&observer);
  ASSERT_EQ(base_->SetCaptureRawAudioFormat(48000, 2, 1), 0);
  ASSERT_EQ(base_->SetCaptureRawAudioInterval(480), 0);
  for (int i = 0; i < 3; ++i) Push(48000);
  EXPECT_EQ(observer.calls, 0);
  EXPECT_TRUE(factory_.coding->encodedBlocks.empty());
  EXPECT_EQ(trace_.Count("The required raw format is not supported, required samples = 480"), 3);
}

// With the tap before processing, the first block finds the record frame still empty: it goes on
// to processing all the same, and from the next block on the host gets every processed block.
TEST_F(SendPathTest, TapBeforeProcessingStartsFromAnEmptyFrame) {
  ASSERT_EQ(configEngine_->setParameters(R"({"che.audio.external.to.apm":true})"), 0);
  SendCodec(48000, 1);
  ToneWritingObserver observer;
  tavro::media::setAudioFrameObserver(&observer);
  for (int i = 0; i < 3; ++i) Push(48000);
  EXPECT_EQ(factory_.coding->encodedBlocks.size(), 3u);
  EXPECT_EQ(observer.calls, 2);
  EXPECT_EQ(trace_.Count("CaptureRaw ProcessRawAudioData err1"), 0);
}

// Write-only tap: the host's samples replace the captured block and are what the encoder gets,
// sample for sample, with the send timestamp advancing by a block each time. A host that
// refuses drops the block.
TEST_F(SendPathTest, WriteOnlyTapFeedsTheHostSamplesToTheEncoder) {
  SendCodec(48000, 1);
  ToneWritingObserver observer;
  tavro::media::setAudioFrameObserver(&observer);
  ASSERT_EQ(base_->SetCaptureRawAudioFormat(48000, 1, 1), 0);
  ASSERT_EQ(base_->SetCaptureRawAudioInterval(480), 0);
  for (int i = 0; i < 5; ++i) Push(48000);
  ASSERT_EQ(observer.calls, 5);
  EXPECT_EQ(observer.lastSamples, 480);
  EXPECT_EQ(observer.lastChannels, 1);
  EXPECT_EQ(observer.lastRate, 48000);
  const auto& blocks = factory_.coding->encodedBlocks;
  ASSERT_EQ(blocks.size(), 5u);
  long n = 0;
  for (size_t b = 0; b < blocks.size(); ++b) {
    EXPECT_EQ(blocks[b].rate, 48000);
    EXPECT_EQ(blocks[b].timestamp, 480u * b);
    ASSERT_EQ(blocks[b].samples.size(), 480u);
    for (int16_t s : blocks[b].samples) ASSERT_EQ(s, ToneWritingObserver::ToneAt(n++, 48000));
  }
  observer.answer = false;
  Push(48000);
  EXPECT_EQ(blocks.size(), 5u);
  EXPECT_EQ(trace_.Count("CaptureRaw ProcessRawAudioData err2, useMode = 1 err = 1"), 1);
}

// A device block of more than two channels reaches the encoder with every channel in it: a
// tone carried only by the later channels is still sent.
TEST_F(SendPathTest, EveryCaptureChannelReachesTheMonoBlock) {
  struct Case {
    int channels;
    int sendChannels;
    std::vector<int> toneChannels;
  };
  for (const Case& c : {Case{4, 1, {2, 3}}, Case{4, 2, {2, 3}}, Case{3, 1, {1, 2}},
                        Case{6, 1, {5}}}) {
    SCOPED_TRACE(testing::Message() << c.channels << " channels, send " << c.sendChannels);
    SendCodec(48000, c.sendChannels);
    factory_.coding->encodedBlocks.clear();
    long n = 0;
    for (int b = 0; b < 10; ++b) {
      std::vector<int16_t> block(480u * c.channels, 0);
      for (int i = 0; i < 480; ++i, ++n) {
        for (int ch : c.toneChannels) block[i * c.channels + ch] = ToneWritingObserver::ToneAt(n, 48000);
      }
      uint32_t level = 0;
      ASSERT_EQ(factory_.device->transport->PushRecordedData(
                    block.data(), 480, static_cast<uint8_t>(2 * c.channels),
                    static_cast<uint8_t>(c.channels), 48000, 0, 0, 0, false, level),
                0);
    }
    const auto& blocks = factory_.coding->encodedBlocks;
    ASSERT_EQ(blocks.size(), 10u);
    double energy = 0;
    for (int16_t s : blocks.back().samples) energy += static_cast<double>(s) * s;
    // The tone (8000 peak) mixed down over the channels, well above anything from silence.
    EXPECT_GT(std::sqrt(energy / blocks.back().samples.size()), 300.0);
  }
}

// The device counts a block per channel: a stereo block of 10 ms at 48 kHz is encoded whole,
// one 480-sample block per call with the send timestamp advancing by 480, and once the
// processing has settled every sample of the block follows the tone.
TEST_F(SendPathTest, StereoDeviceBlockIsEncodedWhole) {
  SendCodec(48000, 1);
  factory_.coding->encodedBlocks.clear();
  long n = 0;
  for (int b = 0; b < 3; ++b) {
    std::vector<int16_t> block(960);
    for (int i = 0; i < 480; ++i, ++n) {
      block[2 * i] = block[2 * i + 1] = ToneWritingObserver::ToneAt(n, 48000);
    }
    uint32_t level = 0;
    ASSERT_EQ(factory_.device->transport->PushRecordedData(block.data(), 480, 4, 2, 48000, 0, 0,
                                                           0, false, level),
              0);
  }
  const auto& blocks = factory_.coding->encodedBlocks;
  ASSERT_EQ(blocks.size(), 3u);
  for (size_t b = 0; b < blocks.size(); ++b) {
    EXPECT_EQ(blocks[b].timestamp, 480u * b);
    ASSERT_EQ(blocks[b].samples.size(), 480u);
    if (b == 0) continue;
    for (int i = 0; i < 480; ++i) {
      const int tone = ToneWritingObserver::ToneAt(static_cast<long>(480 * b + i), 48000);
      ASSERT_NEAR(blocks[b].samples[i], tone, 600) << "block " << b << " sample " << i;
    }
  }
}

// In audience mode nothing is encoded, whatever the host wants.
TEST_F(SendPathTest, AudienceModeEncodesNothing) {
  ASSERT_EQ(configEngine_->setParameters(R"({"che.audienceMode":true})"), 0);
  SendCodec(48000, 1);
  ToneWritingObserver observer;
  tavro::media::setAudioFrameObserver(&observer);
  for (int i = 0; i < 3; ++i) Push(48000);
  EXPECT_EQ(observer.calls, 0);
  EXPECT_TRUE(factory_.coding->encodedBlocks.empty());
}

// With the host's own capture device, a block of more channels than the record frame carries
// is not described: it is dropped as an invalid frame, and the engine goes on.
TEST_F(SendPathTest, ExternalDeviceBlockOfFourChannelsIsDropped) {
  ASSERT_EQ(configEngine_->setParameters(R"({"che.audio.external_device":true})"), 0);
  SendCodec(48000, 1);
  std::vector<int16_t> block(480u * 4, 1000);
  uint32_t level = 7;
  ASSERT_EQ(factory_.device->transport->PushRecordedData(block.data(), block.size(), 2, 4, 48000,
                                                         0, 0, 0, false, level),
            0);
  EXPECT_EQ(level, 0u);
  EXPECT_TRUE(factory_.coding->encodedBlocks.empty());
  EXPECT_EQ(trace_.Count("EncodeAndSend() invalid audio frame"), 1);
  // A later block the frame can carry is encoded as before.
  std::vector<int16_t> mono(480, 1000);
  ASSERT_EQ(factory_.device->transport->PushRecordedData(mono.data(), mono.size(), 2, 1, 48000, 0,
                                                         0, 0, false, level),
            0);
  EXPECT_EQ(factory_.coding->encodedBlocks.size(), 1u);
}

bool ConversationFileExists(const std::string& name) {
  return access(name.c_str(), F_OK) == 0;
}

std::string ConversationProbe(const std::string& path) {
  const std::string cmd = "ffprobe -v error -show_entries stream=codec_name,sample_rate,channels,"
                          "duration -of default=nw=1 '" + path + "' 2>&1";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[256];
    while (fgets(buf, sizeof(buf), p)) out += buf;
    pclose(p);
  }
  return out;
}

uint32_t ConversationLe32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

using ConversationRecordingTest = SendPathTest;

// In audience mode the near side is silence: the conversation file is the played-out mix of
// two users' tones, resampled to 32 kHz mono, one 10 ms block per playout request.
TEST_F(ConversationRecordingTest, AudienceModeRecordsThePlayout) {
  ASSERT_EQ(configEngine_->setParameters(R"({"che.audienceMode":true})"), 0);
  factory_.mixer->playoutSource = tavro_test::Tones({{440.0, 6000.0}, {1000.0, 6000.0}}, 48000, 48000);
  // Names from outside: nothing outside the working directory, and an AAC name records nothing.
  const struct {
    const char* name;
    int result;
  } refused[] = {{"/tmp/conv_abs.wav", -1}, {"../conv_up.wav", -1}, {"a/../conv.wav", -1},
                 {"conv_refused.AAC", 0}, {nullptr, -1}};
  for (const auto& r : refused) {
    EXPECT_EQ(base_->StartAudioRecording(r.name, 1), r.result) << (r.name ? r.name : "null");
  }
  EXPECT_FALSE(ConversationFileExists("/tmp/conv_abs.wav"));
  EXPECT_FALSE(ConversationFileExists("../conv_up.wav"));
  EXPECT_FALSE(ConversationFileExists("conv_refused.aac"));
  EXPECT_FALSE(ConversationFileExists("conv_refused.AAC"));

  const std::string name = "conv_" + std::to_string(getpid()) + ".WAV";
  const std::string file = "conv_" + std::to_string(getpid()) + ".wav";
  ASSERT_EQ(base_->StartAudioRecording(name.c_str(), 7), 0);
  for (int i = 0; i < 150; ++i) Pull();
  ASSERT_EQ(base_->StopAudioRecording(), 0);
  for (int i = 0; i < 5; ++i) Pull();  // stopped: nothing more is written

  const std::string probe = ConversationProbe(file);
  EXPECT_NE(probe.find("codec_name=pcm_s16le"), std::string::npos) << probe;
  EXPECT_NE(probe.find("sample_rate=32000"), std::string::npos) << probe;
  EXPECT_NE(probe.find("channels=1"), std::string::npos) << probe;
  const size_t at = probe.find("duration=");
  ASSERT_NE(at, std::string::npos) << probe;
  EXPECT_NEAR(std::stod(probe.substr(at + 9)), 1.5, 0.02) << probe;

  std::ifstream in(file, std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(bytes.size(), 44u);
  const uint32_t data = static_cast<uint32_t>(bytes.size() - 44);
  EXPECT_EQ(ConversationLe32(bytes, 40), data);
  EXPECT_EQ(ConversationLe32(bytes, 4), data + 36);
  std::vector<int16_t> pcm(data / 2);
  std::memcpy(pcm.data(), bytes.data() + 44, data);
  const tavro_test::Fit fit = tavro_test::FitTones(pcm, 3200, {440.0, 1000.0}, 32000);
  EXPECT_NEAR(fit.amplitude[0], 6000.0, 600.0);
  EXPECT_NEAR(fit.amplitude[1], 6000.0, 600.0);
  EXPECT_LT(fit.residual_rms, 300.0);
  std::remove(file.c_str());
}

// A mixed tap of 16 kHz at 320 samples a call: one 20 ms frame every second pump block.
TEST_F(ConversationRecordingTest, MixedTapDeliversTwentyMillisecondFrames) {
  ASSERT_EQ(configEngine_->setParameters(R"({"che.audienceMode":true})"), 0);
  factory_.mixer->playoutSource = tavro_test::Tones({{440.0, 6000.0}}, 48000, 48000);
  ToneWritingObserver observer;
  tavro::media::setAudioFrameObserver(&observer);
  ASSERT_EQ(base_->SetMixedRawAudioFormat(16000, 320), 0);
  const std::string file = "mixed_" + std::to_string(getpid()) + ".wav";
  ASSERT_EQ(base_->StartAudioRecording(file.c_str(), 1), 0);
  for (int i = 1; i <= 10; ++i) {
    Pull();
    EXPECT_EQ(observer.mixedCalls, i / 2) << "block " << i;
  }
  EXPECT_EQ(observer.mixedSamples, 320);
  EXPECT_EQ(observer.mixedRate, 16000);
  EXPECT_EQ(observer.mixedChannels, 1);
  ASSERT_EQ(base_->StopAudioRecording(), 0);
  std::remove(file.c_str());
}

// 100 writes of 160 samples at 16 kHz: a second of audio that ffprobe reads, with the sizes in
// the header; a file in a missing directory is not opened.
TEST(WavFileWriter, SizesInTheHeaderAndAMissingDirectory) {
  const std::string path = ::testing::TempDir() + "wav_writer_" + std::to_string(getpid()) + ".wav";
  WavFileWriter writer;
  ASSERT_TRUE(writer.Open(path.c_str(), 16000, 1, 0));
  const std::vector<int16_t> block = tavro_test::Tones({{500.0, 3000.0}}, 16000, 160);
  for (int i = 0; i < 100; ++i) writer.Write(block.data());
  writer.Close();
  std::ifstream in(path, std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(bytes.size(), 44u + 32000u);
  EXPECT_EQ(ConversationLe32(bytes, 40), 32000u);
  EXPECT_EQ(ConversationLe32(bytes, 4), 32036u);
  const std::string probe = ConversationProbe(path);
  EXPECT_NE(probe.find("sample_rate=16000"), std::string::npos) << probe;
  EXPECT_NE(probe.find("duration=1.0"), std::string::npos) << probe;
  std::remove(path.c_str());

  WavFileWriter missing;
  const std::string nowhere = ::testing::TempDir() + "no_such_dir_" + std::to_string(getpid()) + "/x.wav";
  EXPECT_FALSE(missing.Open(nowhere.c_str(), 16000, 1, 0));
  EXPECT_FALSE(ConversationFileExists(nowhere));
}

// The filter table: the measured front rows, and each left row the mirror of a right row in
// delay and level.
TEST(HrirTable, FrontRowsAndMirroredSides) {
  const int16_t front[2][12] = {
      {-38, 67, -82, 164, -428, 308, 1867, -3325, 301, 14393, -4435, -13507},
      {-30, 51, -52, 118, -378, 219, 2179, -3987, 822, 15459, -7131, -11791}};
  for (int r = 0; r < 2; ++r) {
    for (int k = 0; k < 12; ++k) EXPECT_EQ(kHrirTable[r][k], front[r][k]) << r << " " << k;
  }
  auto energy = [](const int16_t* row) {
    double e = 0;
    for (int k = 0; k < kHrirFilterTaps; ++k) e += static_cast<double>(row[k]) * row[k];
    return e;
  };
  // Where a row's energy sits: its delay against the front row.
  auto centre = [](const int16_t* row) {
    double e = 0, m = 0;
    for (int k = 0; k < kHrirTaps; ++k) {
      e += static_cast<double>(row[k]) * row[k];
      m += k * static_cast<double>(row[k]) * row[k];
    }
    return m / e;
  };
  const double leftFront = energy(kHrirTable[0]);
  const double rightFront = energy(kHrirTable[1]);
  for (int a = 1; a < 360; a += 7) {
    const int16_t* left = kHrirTable[2 * a];
    const int16_t* right = kHrirTable[2 * ((360 - a) % 360) + 1];
    EXPECT_NEAR(energy(left) / leftFront, energy(right) / rightFront, 0.05) << a;
    EXPECT_NEAR(centre(left) - centre(kHrirTable[0]), centre(right) - centre(kHrirTable[1]), 0.3)
        << a;
  }
  // The ear facing the source hears more of it.
  EXPECT_GT(energy(kHrirTable[2 * 90]), 2 * energy(kHrirTable[2 * 90 + 1]));
}

// An impulse through the head-related filter comes out as the row of the pan's azimuth: pan -1
// is azimuth 90 (rows 180, 181), pan 1 azimuth 270 (rows 540, 541); near the centre the input
// passes unchanged. Amplitude panning at 0.5 halves the left side.
TEST(BinauralFilter, PanSelectsTheAzimuthRows) {
  const struct {
    float pan;
    int row;  // -1: unchanged
  } cases[] = {{-1.0f, 180}, {1.0f, 540}, {0.5f, 630}, {0.005f, -1}, {-0.01f, -1}};
  for (const auto& c : cases) {
    EffectPanningObject effect;
    effect.effectPan = c.pan;
    std::vector<int16_t> src(160, 0);
    src[0] = 32767;
    src[100] = 1000;
    std::vector<int16_t> dst(320, 0);
    OutputMixer::MixBinauralEffectOnFarend(dst.data(), src.data(), 160, effect);
    for (int k = 0; k < kHrirFilterTaps; ++k) {
      if (c.row < 0) {
        EXPECT_EQ(dst[2 * k], src[k]) << c.pan;
        EXPECT_EQ(dst[2 * k + 1], src[k]) << c.pan;
      } else {
        EXPECT_NEAR(dst[2 * k], kHrirTable[c.row][k], 2) << c.pan << " tap " << k;
        EXPECT_NEAR(dst[2 * k + 1], kHrirTable[c.row + 1][k], 2) << c.pan << " tap " << k;
      }
    }
  }
  EffectPanningObject plain;
  plain.binaural_mode = 0;
  plain.effectPan = 0.5f;
  const int16_t src[2] = {1000, -2001};
  int16_t dst[4] = {0, 0, 0, 0};
  OutputMixer::MixBinauralEffectOnFarend(dst, src, 2, plain);
  EXPECT_EQ(dst[0], 500);
  EXPECT_EQ(dst[1], 1000);
  EXPECT_EQ(dst[2], -1000);
  EXPECT_EQ(dst[3], -2001);
}

// A full-scale input that follows the signs of the loudest left row (pan -1, row 180) sums past
// 2^31 in the filter: the peak stays at the top of the scale instead of flipping sign.
TEST(BinauralFilter, FullScaleInputAlongTheTapsSaturates) {
  const int16_t* h = kHrirTable[180];
  std::vector<int16_t> src(160, 0);
  const int k = kHrirFilterTaps - 1;
  for (int j = 0; j < kHrirFilterTaps; ++j) src[k - j] = h[j] >= 0 ? 32767 : -32768;
  EffectPanningObject effect;
  effect.effectPan = -1.0f;
  std::vector<int16_t> dst(320, 0);
  OutputMixer::MixBinauralEffectOnFarend(dst.data(), src.data(), 160, effect);
  EXPECT_EQ(dst[2 * k], 32767);
}

class FarendErrorObserver : public test::SilentAudioEngineObserver {
 public:
  void OnEngineError(int code) override { errors.push_back(code); }
  std::vector<int> errors;
};

// No file decoder: a far-end file (a URL here) and an unloaded effect fail, each with its
// trace, last error and the observer's 701.
TEST_F(SendPathTest, FarendFileAndEffectsFailWithoutADecoder) {
  FarendErrorObserver observer;
  ASSERT_EQ(base_->RegisterAudioEngineObserver(observer), 0);
  EXPECT_EQ(base_->StartRenderFarendAudioFile("HTTPS://x", 1, false, false), -1);
  EXPECT_EQ(trace_.Count("StartRenderFarendAudioFile() failed to start the message mixing, err = -1"), 1);
  EXPECT_EQ(base_->PlayEffect(7, "e.wav", false, 3.7f, 0.0f, 1.0f), -1);
  EXPECT_EQ(base_->LastError(), kChEVolumeReportFailed);
  EXPECT_EQ(base_->PreloadEffect(7, "e.wav"), -1);
  EXPECT_EQ(observer.errors, (std::vector<int>{701, 701, 701}));
  EXPECT_EQ(base_->StopEffect(7), 0);
  EXPECT_EQ(base_->EnableCaptureFileSource(true), 0);  // accepted; nothing replaces the capture
  base_->DeRegisterAudioEngineObserver();
}

class LevelReports : public tavro::media::IJitterStatistics {
 public:
  int GetJitterStatistics(int, JitterStatistics*) override { return 0; }
  int GetRecapStatistics(unsigned char*, int) override { return 0; }
  int GetJitterStatisticsByPkt(int, long*, unsigned short*) override { return 0; }
  int GetSpeakersReport(SpeakerInfo* speakers, int count, int) override {
    reports.push_back(block);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(speakers[0].uid, 0u);
    return 0;
  }
  int GetActiveSpeakerUid(unsigned int) override { return 0; }
  std::vector<int> reports;
  int block = 0;
};

// The test bench: an unavailable speaker is logged and the set-up goes on; the captured level
// is reported every interval + 1 blocks; playout needs a known rate and, here, a file player.
TEST_F(SendPathTest, DeviceTestBench) {
  factory_.device->speakerCheckResult = 0;
  factory_.device->speakerAvailable = false;
  EXPECT_EQ(base_->InitTestADM(true), 0);
  EXPECT_EQ(base_->LastError(), kChESpeakerProblem);

  LevelReports jitter;
  ASSERT_EQ(base_->registerJitterStatisticsCallBack(jitter), 0);
  ASSERT_EQ(base_->StartTestSend(20), 0);
  EXPECT_TRUE(factory_.device->recording);
  std::vector<int16_t> block = tavro_test::Tones({{500.0, 8000.0}}, 16000, 160);
  for (jitter.block = 1; jitter.block <= 10; ++jitter.block) {
    uint32_t level = 0;
    factory_.device->transport->PushRecordedData(block.data(), 160, 2, 1, 16000, 0, 0, 0, false,
                                                 level);
  }
  EXPECT_EQ(jitter.reports, (std::vector<int>{3, 6, 9}));
  ASSERT_EQ(base_->StopTestSend(), 0);
  EXPECT_FALSE(factory_.device->recording);
  // Recording the device already has set up belongs to whoever set it up: the test send leaves
  // it to them rather than starting it again.
  ASSERT_EQ(factory_.device->InitRecording(), 0);
  ASSERT_EQ(base_->StartTestSend(20), 0);
  EXPECT_FALSE(factory_.device->recording);
  ASSERT_EQ(base_->StopTestSend(), 0);

  EXPECT_EQ(base_->StartTestPlayout("any.wav", -1), -1);
  EXPECT_EQ(base_->StartTestPlayout("any.wav", 44100), -1);
  EXPECT_EQ(base_->StartTestPlayout("any.wav", 32000), -1);
  EXPECT_EQ(base_->StopTestPlayout(false), 0);
  EXPECT_EQ(base_->StartTestTransportRecording("t.wav", 8000, 1000), -1);
  EXPECT_EQ(base_->StopTestTransportRecording(), 0);
  base_->deRegisterJitterStatisticsCallBack();
}

// The engine's warnings, in order.
class WarningObserver : public test::SilentAudioEngineObserver {
 public:
  void OnEngineWarning(int code) override { warnings.push_back(code); }
  std::vector<int> warnings;
};

// The near-end processing instance is the real module: these read it straight.
AudioProcessing* NearEndModule(test::FakeModuleFactory& factory) {
  return static_cast<che::ProcessingModuleAdapter*>(factory.nearEnd())->processing();
}

int32_t Word(tavro::media::ChatEngineEventData::Word word) {
  return tavro::media::engineEventData().load(word);
}

// A scripted 16 kHz capture: the far end (noise) is played and comes back as echo 30 ms later;
// the local talker (a 300 Hz tone) is quiet for the first half, where the gain control raises a
// low microphone, and loud for the second, where it lowers it. The device takes each new microphone level it is given. Every status word of the block and the new
// level must be the module's own figures after that block.
TEST_F(SendPathTest, NearendProcessingCarriesTheModuleFigures) {
  SendCodec(16000, 1);
  using W = tavro::media::ChatEngineEventData;
  AudioProcessing* apm = NearEndModule(factory_);
  che::ProcessingModule* nearEnd = factory_.nearEnd();
  std::vector<int16_t> block(160, 0);
  uint32_t newLevel = 7;
  // The canceller off (as Init leaves it): its words are -1.
  ASSERT_EQ(factory_.device->transport->PushRecordedData(block.data(), 160, 2, 1, 16000, 40, 0, 0,
                                                         false, newLevel),
            0);
  for (W::Word w : {W::kEchoValue, W::kEchoMetric1, W::kEchoMetric2, W::kEchoMetricsState,
                    W::kEchoMetric4, W::kEchoMetric5}) {
    EXPECT_EQ(Word(w), -1) << w;
  }
  EXPECT_EQ(Word(W::kProcessingDelay), 240);
  EXPECT_EQ(newLevel, 0u);

  ASSERT_EQ(nearEnd->Configure(che::kApmEchoEnable, 1, 0), 0);
  ASSERT_EQ(nearEnd->Configure(che::kApmEchoMetrics, 1, 0), 0);
  ASSERT_EQ(nearEnd->Configure(che::kApmEchoDelayLogging, 1, 0), 0);
  ASSERT_EQ(nearEnd->Configure(che::kApmGainEnable, 1, 0), 0);
  factory_.device->maxVolume = 1000;
  uint32_t mic = 40;
  std::vector<std::vector<int16_t>> played;
  uint32_t seed = 12345;
  int raised = 0, lowered = 0, answered = 0, nlpMismatches = 0, echoBlocks = 0;
  const int kBlocks = 800;
  for (int b = 0; b < kBlocks; ++b) {
    AudioFrame far;
    far.sample_rate_hz_ = 16000;
    far.num_channels_ = 1;
    far.samples_per_channel_ = 160;
    for (int i = 0; i < 160; ++i) {
      seed = seed * 1103515245u + 12345u;
      far.data_[i] = static_cast<int16_t>((static_cast<int32_t>((seed >> 16) & 0x7FFF) - 16384) / 8);
    }
    played.emplace_back(far.data_, far.data_ + 160);
    ASSERT_EQ(nearEnd->AnalyzeReverseStream(far), 0);
    const double talker = b < kBlocks / 2 ? 300.0 : 20000.0;
    for (int i = 0; i < 160; ++i) {
      const long n = static_cast<long>(b) * 160 + i;
      const double echo = b >= 3 ? 0.3 * played[static_cast<size_t>(b - 3)][static_cast<size_t>(i)] : 0.0;
      block[static_cast<size_t>(i)] =
          static_cast<int16_t>(echo + talker * std::sin(2.0 * M_PI * 300.0 * n / 16000.0));
    }
    newLevel = 0;
    ASSERT_EQ(factory_.device->transport->PushRecordedData(block.data(), 160, 2, 1, 16000, 30, 0,
                                                           mic, false, newLevel),
              0);
    EXPECT_EQ(Word(W::kProcessingDelay), apm->stream_delay_ms() + 200);
    EXPECT_EQ(Word(W::kEchoValue), apm->echo_cancellation()->stream_has_echo() ? 1 : 0);
    echoBlocks += Word(W::kEchoValue);
    int f[6] = {-10, -10, -10, -10, -1, -1};
    if (apm->echo_cancellation()->GetEchoQuality(&f[0], &f[1], &f[2], &f[3], &f[4], &f[5]) == 0) {
      ++answered;
    }
    EXPECT_EQ(Word(W::kEchoMetric1), f[0]) << b;
    EXPECT_EQ(Word(W::kEchoMetric2), f[1]) << b;
    EXPECT_EQ(Word(W::kEchoMetricsState), 0);
    EXPECT_EQ(Word(W::kEchoMetric4), f[3]) << b;
    // The NLP average is refreshed by whichever read first passes its period.
    if (Word(W::kEchoMetric5) != f[4]) ++nlpMismatches;
    const int proposed = apm->gain_control()->stream_analog_level();
    if (newLevel != 0) {
      EXPECT_EQ(newLevel, static_cast<uint32_t>((proposed * 1000 + 127) / 255)) << b;
      if (newLevel > mic) ++raised;
      if (newLevel < mic && b >= kBlocks / 2) ++lowered;
      mic = newLevel;
    }
  }
  EXPECT_GT(answered, kBlocks / 2);
  EXPECT_LE(nlpMismatches, 1);
  EXPECT_GT(echoBlocks, 0);
  EXPECT_GT(raised, 0);
  EXPECT_GT(lowered, 0);
}

// A near-end processing that takes every setting until it is told to refuse the block's channel
// count and rate and to fail the block itself.
class RefusingNearEnd : public che::ProcessingModule {
 public:
  int Configure(che::ProcessingSetting setting, int, int) override {
    return refusing && (setting == che::kApmChannels || setting == che::kApmSampleRate) ? -1 : 0;
  }
  int ProcessCaptureStream(AudioFrame&) override { return refusing ? -11 : 0; }
  bool refusing = false;
};

class RefusingNearEndFactory : public test::FakeModuleFactory {
 public:
  che::ProcessingModule* CreateProcessing(tavro::media::MediaEngineContext*, int) override {
    processings.push_back(new RefusingNearEnd());
    return processings.back();
  }
};

// The near end's refusals of a captured block go through the log stream (marked with their
// place in the source) and the block is encoded all the same.
TEST(SendPath, NearEndRefusalsAreLoggedAndTheBlockStillEncoded) {
  tavro::test::TraceCollector trace;
  RefusingNearEndFactory factory;
  tavro::media::MediaEngineContext context;
  AudioEngine* engine = AudioEngine::Create(&context);
  ASSERT_NE(engine, nullptr);
  ChEBase* base = ChEBase::GetInterface(engine);
  ASSERT_EQ(base->Init(), 0);
  che::CodecInst codec = factory.coding->table[0];
  codec.plfreq = 16000;
  codec.channels = 1;
  factory.coding->sendRegistrations.push_back(codec);
  static_cast<RefusingNearEnd*>(factory.nearEnd())->refusing = true;
  std::vector<int16_t> block(160, 0);
  uint32_t level = 0;
  ASSERT_EQ(factory.device->transport->PushRecordedData(block.data(), 160, 2, 1, 16000, 0, 0, 0,
                                                        false, level),
            0);
  EXPECT_EQ(factory.coding->encodedBlocks.size(), 1u);
  for (const char* line :
       {"): set_num_channels failed: _recordFrame.num_channels_=1, _recordFrame.num_channels_=1",
        "): set_sample_rate_hz failed: _recordFrame.sample_rate_hz_=16000",
        "): ProcessStream() error: -11"}) {
    EXPECT_EQ(trace.Count(line), 1) << line << "\n" << trace.Lines("failed");
  }
  EXPECT_EQ(trace.Count("(che_base_impl_send.cpp:"), 3) << trace.Lines("che_base_impl_send");
  base->Release();
  AudioEngine::Delete(engine);
}

// Warning 1051 comes when the exception detector's value rises above 1024 - howling with frames
// suppressed - once per rise, and word 21 carries the value of each block.
TEST_F(SendPathTest, ExceptionDetectorWarnsOnItsRise) {
  SendCodec(16000, 1);
  using W = tavro::media::ChatEngineEventData;
  WarningObserver observer;
  ASSERT_EQ(base_->RegisterAudioEngineObserver(observer), 0);
  ASSERT_EQ(factory_.nearEnd()->Configure(che::kApmHowlingControl, 1, 0), 0);
  EdCore* core = NearEndModule(factory_)->exception_detection()->ed_core();
  ASSERT_NE(core, nullptr);
  std::vector<int16_t> tone = tavro_test::Tones({{1000.0, 20000.0}}, 16000, 160 * 400);
  auto push = [&](int b) {
    uint32_t level = 0;
    factory_.device->transport->PushRecordedData(tone.data() + 160 * b, 160, 2, 1, 16000, 30, 0,
                                                 0, false, level);
  };
  int b = 0;
  // A steady loud tone is howling: the state alone (1024) is no rise above 1024.
  while (b < 390) {
    push(b++);
    if (core->howling_state == 1) break;
    EXPECT_EQ(Word(W::kExceptionLevel), 0);
  }
  ASSERT_EQ(core->howling_state, 1);
  EXPECT_EQ(Word(W::kExceptionLevel), 1024);
  EXPECT_TRUE(observer.warnings.empty());
  // Frames the detector suppressed while howling lift the value above 1024: one warning a rise.
  core->suppressed_frames += 2;
  push(b++);
  EXPECT_EQ(Word(W::kExceptionLevel), 1026);
  EXPECT_EQ(observer.warnings, (std::vector<int>{1051}));
  core->suppressed_frames += 1;
  push(b++);
  EXPECT_EQ(Word(W::kExceptionLevel), 1025);
  EXPECT_EQ(observer.warnings.size(), 1u);
  push(b++);
  EXPECT_EQ(Word(W::kExceptionLevel), 1024);
  core->suppressed_frames += 3;
  push(b++);
  EXPECT_EQ(observer.warnings, (std::vector<int>{1051, 1051}));
  base_->DeRegisterAudioEngineObserver();
}

// The external transport behind the engine's Transport view; the send path's encoded packets
// never reach it.
class PacketTransport : public che::Transport {
 public:
  int SendPacket(int channel, const che::RtpPacket& packet) override {
    packets.emplace_back(packet.data, packet.data + packet.length);
    channels.push_back(channel);
    return answer;
  }
  int SendRTCPPacket(int channel, const void* data, size_t length) override {
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    rtcp.emplace_back(bytes, bytes + length);
    channels.push_back(channel);
    return answer;
  }
  std::vector<std::vector<uint8_t>> packets;
  std::vector<std::vector<uint8_t>> rtcp;
  std::vector<int> channels;
  int answer = 0;
};

TEST_F(SendPathTest, EncodedPacketsStayWithTheEngineTransportBesideAnExternalOne) {
  PacketTransport external;
  std::vector<uint8_t> frame(40, 0x5A);
  auto send = [&]() { return Encoded()->SendData(1, 96, 160, frame.data(), 40, nullptr); };
  auto* view = static_cast<che::Transport*>(static_cast<AudioEngineImpl*>(engine_));
  const uint8_t rtcp[8] = {0x80, 200, 0, 1};

  // Without one, the engine's Transport view has nowhere to send.
  EXPECT_EQ(view->SendPacket(0, che::RtpPacket{frame.data(), frame.size()}), -1);
  EXPECT_EQ(trace_.Count("SendPacket() failed to send RTP packet due to invalid transport object"),
            1);
  EXPECT_EQ(view->SendRTCPPacket(0, rtcp, sizeof(rtcp)), -1);
  ASSERT_EQ(send(), 0);
  ASSERT_EQ(transport_.packets.size(), 1u);

  ASSERT_EQ(network_->SetExternalTransport(external), 0);
  PacketTransport second;
  EXPECT_EQ(network_->SetExternalTransport(second), -1);
  EXPECT_EQ(base_->LastError(), kChEAlreadySet);
  // The engine transport still receives every encoded packet; the external one none.
  ASSERT_EQ(send(), 0);
  ASSERT_EQ(send(), 0);
  ASSERT_EQ(transport_.packets.size(), 3u);
  EXPECT_EQ(transport_.packets[2].data, transport_.packets[0].data);
  EXPECT_TRUE(external.packets.empty());
  EXPECT_TRUE(second.packets.empty());
  // A failing external transport does not touch the send path.
  external.answer = -5;
  EXPECT_EQ(send(), 0);
  EXPECT_EQ(transport_.packets.size(), 4u);
  // The Transport view forwards to the external transport, negative results as -1.
  EXPECT_EQ(view->SendPacket(0, che::RtpPacket{frame.data(), frame.size()}), -1);
  external.answer = 0;
  EXPECT_EQ(view->SendPacket(2, che::RtpPacket{frame.data(), frame.size()}), 0);
  ASSERT_EQ(external.packets.size(), 2u);
  EXPECT_EQ(external.packets[1], frame);
  EXPECT_EQ(view->SendRTCPPacket(3, rtcp, sizeof(rtcp)), 0);
  ASSERT_EQ(external.rtcp.size(), 1u);
  EXPECT_EQ(external.channels.back(), 3);

  ASSERT_EQ(network_->DeRegisterExternalTransport(), 0);
  // Deregistering again answers 0 with 8088.
  EXPECT_EQ(network_->DeRegisterExternalTransport(), 0);
  EXPECT_EQ(base_->LastError(), kChEAlreadySet);
  EXPECT_EQ(view->SendPacket(0, che::RtpPacket{frame.data(), frame.size()}), -1);
  // The second transport may now take the place.
  EXPECT_EQ(network_->SetExternalTransport(second), 0);
  EXPECT_EQ(network_->DeRegisterExternalTransport(), 0);
}

}  // namespace
}  // namespace TavroRTC

namespace TavroRTC {
namespace {

// Each start of sending counts the capture blocks afresh, and audio the host pushed before the
// start (external capture with a raw tap) is cut to its newest 100 ms.
TEST_F(SendPathTest, StartSendRestartsTheCaptureCountsAndTrimsPushedAudio) {
  using Words = tavro::media::ChatEngineEventData;
  auto& words = tavro::media::engineEventData();
  words.clear();
  SendCodec(48000, 1);
  ASSERT_EQ(base_->StartSend(), 0);
  for (int i = 0; i < 6; ++i) Push(48000);
  EXPECT_EQ(words.load(Words::kCaptureBlocks), 3);
  EXPECT_EQ(words.load(Words::kEncodedFrames), 0);
  ASSERT_EQ(Encoded()->SendData(kAudioFrameSpeech, 104, 960, std::vector<uint8_t>(10).data(), 10,
                                nullptr),
            0);
  ASSERT_EQ(base_->StopSend(), 0);
  ASSERT_EQ(base_->StartSend(), 0);
  for (int i = 0; i < 2; ++i) Push(48000);
  EXPECT_EQ(words.load(Words::kCaptureBlocks), 1);
  EXPECT_EQ(words.load(Words::kEncodedFrames), 0);
  ASSERT_EQ(base_->StopSend(), 0);

  CAudioBufferEx buffer;
  buffer.setCapacity(CAudioBufferEx::kDefaultCapacity);
  ASSERT_EQ(buffer.setFormat(1, 48000), 0);
  std::vector<int16_t> samples(2500, 7);
  tavro::media::IAudioFrameObserver::AudioFrame frame{};
  frame.samples = 2500;
  frame.bytesPerSample = 2;
  frame.channels = 1;
  frame.samplesPerSec = 48000;
  frame.buffer = samples.data();
  for (int i = 0; i < 10; ++i) ASSERT_EQ(buffer.pushAudioFrame(frame, false), 0);
  ASSERT_EQ(buffer.available(), 50000u);
  tavro::media::setRecordingAudioBuffer(&buffer);
  // Without the capture tap the pushed audio is left alone.
  ASSERT_EQ(configEngine_->setParameters(R"({"che.audio.external_capture":true})"), 0);
  ASSERT_EQ(base_->StartSend(), 0);
  EXPECT_EQ(buffer.available(), 50000u);
  ASSERT_EQ(base_->StopSend(), 0);
  ASSERT_EQ(base_->SetCaptureRawAudioFormat(48000, 1, 0), 0);
  ASSERT_EQ(base_->StartSend(), 0);
  EXPECT_EQ(buffer.available(), 9600u);
  ASSERT_EQ(base_->StopSend(), 0);
  tavro::media::setRecordingAudioBuffer(nullptr);
}

}  // namespace
}  // namespace TavroRTC
