// The receive and playout road: the packet parse of ReceivedRawPacket, the output mixer with
// its players (over scripted coding modules and a summing conference mixer), and the raw
// playback tap, driven by a hand-ticked device that calls NeedMorePlayData.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "chat_engine/audio_engine.h"
#include "chat_engine/audio_engine_impl.h"
#include "chat_engine/che_errors.h"
#include "chat_engine/media_engine_context.h"
#include "chat_engine/media_engine_globals.h"
#include "chat_engine/media_engine_parameter_collection.h"
#include "chat_engine/output_mixer.h"
#include "chat_engine_api.h"
#include "main/rtc_parameters.h"
#include "parameter_context_test.h"
#include "playout_fakes.h"
#include "system_wrappers/interface/clock.h"
#include "system_wrappers/interface/tick_util.h"
#include "trace_collector.h"

namespace TavroRTC {
namespace {

using test::PlayoutFactory;
using test::RecordingFileObserver;
using test::RecordingFrameObserver;

class JitterRecorder : public tavro::media::IJitterStatistics {
 public:
  int GetJitterStatistics(int, JitterStatistics*) override { return 0; }
  int GetRecapStatistics(unsigned char*, int) override { return 0; }
  int GetJitterStatisticsByPkt(int, long*, unsigned short*) override { return 0; }
  int GetSpeakersReport(SpeakerInfo*, int count, int) override {
    speakerReports.push_back(calls);
    lastCount = count;
    return 0;
  }
  int GetActiveSpeakerUid(unsigned int uid) override {
    active.push_back({uid, calls});
    return 0;
  }
  int calls = 0;  // set by the test before each mixing call
  std::vector<int> speakerReports;
  int lastCount = 0;
  std::vector<std::pair<unsigned, int>> active;
};

class ReceivePlayoutTest : public test::ParameterContextTest {
 protected:
  void SetUp() override {
    ParameterContextTest::SetUp();
    if (HasFatalFailure()) return;
    tavro::media::setFileObserver(&files_);
  }
  void TearDown() override {
    if (network_) network_->Release();
    if (base_) base_->Release();
    if (engine_) AudioEngine::Delete(engine_);
    tavro::media::setAudioFrameObserver(nullptr);
    tavro::media::setFileObserver(nullptr);
    ParameterContextTest::TearDown();
    tavro::media::engineEventData().clear();
  }
  // An initialised engine whose mixer uses the manual monotonic clock.
  void Make() {
    engine_ = AudioEngine::Create(&context_);
    ASSERT_NE(engine_, nullptr);
    base_ = ChEBase::GetInterface(engine_);
    network_ = ChENetwork::GetInterface(engine_);
    ASSERT_EQ(base_->Init(), 0);
    mixer()->SetClock(&clock_);
  }
  OutputMixer* mixer() {
    return static_cast<OutputMixer*>(static_cast<ChEBaseImpl*>(
        static_cast<AudioEngineImpl*>(engine_))->outputMixer());
  }
  // One packet of one frame (byte 2 = 0x10) with the level byte.
  int Send(unsigned uid, uint8_t level = 0, int payloadType = 108, uint32_t ts = 0) {
    const uint8_t packet[6] = {0, level, 0x10, 1, 2, 3};
    return network_->ReceivedRawPacket(uid, packet, sizeof(packet), payloadType, ts, 0);
  }
  // One 10 ms pull of the hand-ticked device: mono 16-bit at rate.
  int Tick(int rate = 16000, int channels = 1) {
    block_.assign(static_cast<size_t>(rate / 100 * channels), 0x5555);
    uint32_t out = 0;
    return engine()->NeedMorePlayData(static_cast<uint32_t>(rate / 100), 2 * channels,
                                      static_cast<uint8_t>(channels), rate, block_.data(), out);
  }
  che::AudioTransport* engine() { return static_cast<AudioEngineImpl*>(engine_); }

  tavro::test::TraceCollector trace_;
  PlayoutFactory factory_;
  RecordingFileObserver files_;
  ManualClock clock_{1000000};
  AudioEngine* engine_ = nullptr;
  ChEBase* base_ = nullptr;
  ChENetwork* network_ = nullptr;
  std::vector<int16_t> block_;
};

// The packet parse: frames, time stamps, the frame length cache and the refusals.
TEST_F(ReceivePlayoutTest, PacketParseTable) {
  Make();
  // Rows 108 and 109 of the engine's codec table as L16 at 160 and 320 samples per packet.
  for (che::CodecInst& row : factory_.coding->table) {
    if (row.pltype == 108) row.pacsize = 160;
    if (row.pltype == 109) row.pacsize = 320;
  }
  const uint8_t three[] = {0, 7, 0x30, 2, 0xA, 0xB, 1, 0xC, 3, 0xD, 0xE, 0xF};
  struct Row {
    int payloadType;
    uint32_t second, third;
  };
  for (const Row& row : {Row{108, 1160, 1320}, Row{109, 1320, 1640}}) {
    const unsigned uid = static_cast<unsigned>(row.payloadType);
    EXPECT_EQ(network_->ReceivedRawPacket(uid, three, sizeof(three), row.payloadType, 1000, 5), 0);
    test::ScriptedCoding* player = factory_.players[uid];
    ASSERT_NE(player, nullptr);
    ASSERT_EQ(player->pushes.size(), 3u);
    EXPECT_EQ(player->pushes[0].timestamp, 1000u);
    EXPECT_EQ(player->pushes[1].timestamp, row.second);
    EXPECT_EQ(player->pushes[2].timestamp, row.third);
    EXPECT_EQ(player->pushes[1].payload, (std::vector<uint8_t>{0xC}));
    EXPECT_EQ(player->pushes[2].payload, (std::vector<uint8_t>{0xD, 0xE, 0xF}));
  }

  // A second length byte past the end: the first frame is delivered, then -1.
  const uint8_t cut[] = {0, 0, 0x30, 1, 0xA, 9, 0xB};
  EXPECT_EQ(network_->ReceivedRawPacket(7, cut, sizeof(cut), 108, 0, 0), -1);
  EXPECT_EQ(factory_.players[7]->pushes.size(), 1u);
  EXPECT_EQ(trace_.Count("ReceivedRawPacket() :Incomplete payload"), 1);

  // Refusals before the mixer.
  EXPECT_EQ(network_->ReceivedRawPacket(8, cut, 2, 108, 0, 0), -1);
  EXPECT_EQ(base_->LastError(), kChEInvalidPacketLength);
  EXPECT_EQ(network_->ReceivedRawPacket(8, nullptr, 10, 108, 0, 0), -1);
  EXPECT_EQ(base_->LastError(), kChEInvalidArgument);
  // No frames: answered 1, nothing delivered (no player is made).
  const uint8_t none[] = {0, 0, 0x00, 1};
  EXPECT_EQ(network_->ReceivedRawPacket(8, none, sizeof(none), 108, 0, 0), 1);
  EXPECT_EQ(factory_.playersMade.count(8), 0u);

  // Type 0x7F (RED): the payload's first byte names the codec (109 here).
  const uint8_t inBand[] = {1, 0, 109, 4, 4};
  EXPECT_EQ(network_->ReceivedRawPacket(9, inBand, sizeof(inBand), 0x7F, 0, 0), 0);
  ASSERT_EQ(factory_.players[9]->receiveRegistrations.size(), 1u);
  EXPECT_EQ(factory_.players[9]->receiveRegistrations[0].pltype, 109);
  EXPECT_EQ(factory_.players[9]->pushes[0].marker, 1);  // the file-audio bit
  EXPECT_EQ(factory_.players[9]->pushes[0].payloadType, 0x7F);

  // A comfort-noise type keeps the cached length (320 from the last 109 packet).
  const uint8_t cn[] = {0, 0, 0x20, 1, 1, 1, 2};
  EXPECT_EQ(network_->ReceivedRawPacket(10, cn, sizeof(cn), 13, 500, 0), 0);
  EXPECT_EQ(factory_.players[10]->pushes[1].timestamp, 820u);
}

TEST_F(ReceivePlayoutTest, ChangingPayloadTypesRegisterTheReceiveCodecEachTime) {
  Make();
  EXPECT_EQ(Send(1, 0, 108), 0);
  EXPECT_EQ(Send(1, 0, 108), 0);
  EXPECT_EQ(Send(1, 0, 109), 0);
  EXPECT_EQ(Send(1, 0, 108), 0);
  std::vector<int> types;
  for (const che::CodecInst& c : factory_.players[1]->receiveRegistrations) types.push_back(c.pltype);
  EXPECT_EQ(types, (std::vector<int>{108, 109, 108}));
  // A type the table does not know drops the packet.
  EXPECT_EQ(Send(1, 0, 60), -1);
  EXPECT_EQ(factory_.players[1]->pushes.size(), 4u);
}

// Per-user frames reach the observer and the user's file in uid order before the mix; the
// user's volume scales the observer's copy and the mix but not the file.
TEST_F(ReceivePlayoutTest, UserFramesReachObserverFileAndMixWithTheUsersVolume) {
  RecordingFrameObserver observer;
  tavro::media::setAudioFrameObserver(&observer);
  factory_.sampleValue = -3;
  Make();
  ASSERT_EQ(Set("{\"che.audio.audioSampleRate\":16000}"), 0);
  Send(2);
  Send(1);
  EXPECT_EQ(files_.gets[1], 1);
  EXPECT_EQ(files_.files[1]->enables, 1);
  EXPECT_EQ(mixer()->SetUserVolume(1, 50), 0);
  EXPECT_EQ(mixer()->SetUserVolume(99, 50), -1);
  factory_.players[2]->sampleValue = 0;

  ASSERT_EQ(Tick(), 0);
  ASSERT_EQ(observer.users.size(), 2u);
  EXPECT_EQ(observer.users[0].uid, 1u);
  EXPECT_EQ(observer.users[1].uid, 2u);
  EXPECT_EQ(observer.users[0].rate, 16000);
  EXPECT_EQ(observer.users[0].samples, 160);
  EXPECT_EQ(observer.users[0].data[0], -1);  // -3 x 0.5 toward zero
  EXPECT_EQ(files_.files[1]->writes, (std::vector<int>{320}));
  EXPECT_EQ(files_.files[1]->firstSamples[0], -3);
  EXPECT_EQ(block_[0], -1);
  EXPECT_EQ(block_[159], -1);
  EXPECT_EQ(mixer()->mixCount(), 1);
  // The playback tap's default format is the mix's own.
  ASSERT_EQ(observer.playback.size(), 1u);
  EXPECT_EQ(observer.playback[0].rate, 16000);
  EXPECT_EQ(observer.playback[0].samples, 160);
}

TEST_F(ReceivePlayoutTest, WithoutPlayersOrObserverTheDeviceGetsSilenceAndNothingCounts) {
  Make();
  ASSERT_EQ(Tick(48000), 0);
  EXPECT_TRUE(std::all_of(block_.begin(), block_.end(), [](int16_t s) { return s == 0; }));
  EXPECT_EQ(mixer()->mixCount(), 0);
  EXPECT_EQ(tavro::media::engineEventData().load(tavro::media::ChatEngineEventData::kPlayoutBlocks),
            0);
  Tick(48000);
  EXPECT_EQ(tavro::media::engineEventData().load(tavro::media::ChatEngineEventData::kPlayoutBlocks),
            1);
}

// The 15 s timeout runs on the monotonic clock: a wall-clock jump removes no player; 15 s of
// silence removes it at the next mix and a later packet makes a new one.
TEST_F(ReceivePlayoutTest, SilentUserLosesItsPlayerOnlyOnTheMonotonicClock) {
  Make();
  Send(5);
  TickTime::UseFakeClock(1000);
  TickTime::AdvanceFakeClock(3600 * 1000);
  Tick();
  TickTime::use_fake_clock_ = false;
  EXPECT_EQ(mixer()->playerCount(), 1u);
  EXPECT_EQ(files_.files[5]->stops, 0);

  clock_.AdvanceMs(15000);
  Tick();
  EXPECT_EQ(mixer()->playerCount(), 1u);  // exactly 15 s is still live
  clock_.AdvanceMs(1);
  Tick();
  EXPECT_EQ(mixer()->playerCount(), 0u);
  EXPECT_EQ(files_.files[5]->stops, 1);
  EXPECT_EQ(factory_.conference->removed, (std::vector<int32_t>{5}));
  Tick();
  EXPECT_EQ(files_.files[5]->stops, 1);

  Send(5);
  EXPECT_EQ(factory_.playersMade[5], 2);
  EXPECT_EQ(files_.gets[5], 2);
  EXPECT_EQ(files_.files[5]->enables, 2);
}

TEST_F(ReceivePlayoutTest, ActiveSpeakerAndVolumeReportPeriods) {
  Make();
  JitterRecorder jitter;
  base_->registerJitterStatisticsCallBack(jitter);
  base_->Terminate();
  ASSERT_EQ(base_->Init(), 0);  // the callback reaches the mixer at Init
  Send(4);
  factory_.conference->loudest = 4;
  factory_.conference->levels = {{4, 150}};
  ASSERT_EQ(mixer()->SetVolumeReportEnable(200, 3), 0);
  for (int call = 1; call <= 70; ++call) {
    jitter.calls = call;
    Tick();
  }
  ASSERT_EQ(jitter.active.size(), 1u);
  EXPECT_EQ(jitter.active[0], (std::pair<unsigned, int>{4, 61}));
  ASSERT_GE(jitter.speakerReports.size(), 3u);
  EXPECT_EQ(jitter.speakerReports[0], 21);
  EXPECT_EQ(jitter.speakerReports[1], 42);
  EXPECT_EQ(jitter.speakerReports[2], 63);
  EXPECT_EQ(mixer()->activeSpeaker(), 4);
  base_->deRegisterJitterStatisticsCallBack();
  base_->Terminate();
}

TEST_F(ReceivePlayoutTest, ManyUsersSwitchFiresOnceWithAudioConfig) {
  Make();
  ASSERT_EQ(Set("{\"che.audio.config\":2}"), 0);
  for (unsigned uid = 1; uid <= 4; ++uid) Send(uid);
  Tick();
  for (unsigned uid = 1; uid <= 4; ++uid) EXPECT_TRUE(factory_.players[uid]->vadCngOff) << uid;
  Send(6);
  for (int i = 0; i < 100; ++i) Tick();
  EXPECT_FALSE(factory_.players[6]->vadCngOff);
}

TEST_F(ReceivePlayoutTest, PerEngineDefaultsReachNewPlayers) {
  Make();
  EXPECT_EQ(base_->SetNetEQMinimumPlayoutDelay(0, 120), 0);
  EXPECT_EQ(base_->SetNetEQMaximumPlayoutDelay(0, 700), 0);
  EXPECT_EQ(base_->SetDtxMode(1), 0);
  EXPECT_EQ(base_->SetNetEQMinimumPlayoutDelay(77, 10), -1);
  EXPECT_EQ(base_->LastError(), kChEModuleOperationFailed);
  Send(3);
  test::ScriptedCoding* player = factory_.players[3];
  EXPECT_EQ(player->minDelay, 120);
  EXPECT_EQ(player->maxDelay, 700);
  EXPECT_EQ(player->dtx, 1);
  EXPECT_EQ(player->routing, 1);
  // The first packet's layout comes before its player; later ones reach the module once.
  EXPECT_TRUE(player->layouts.empty());
  Send(3);
  Send(3);
  EXPECT_EQ(player->layouts, (std::vector<std::vector<int>>{{320, 1, 0}}));
}

TEST_F(ReceivePlayoutTest, RawFormatSettersRefuseWhatTheTapCannotServe) {
  Make();
  EXPECT_EQ(base_->SetRenderRawAudioInterval(79), -1);
  EXPECT_EQ(base_->SetRenderRawAudioInterval(3841), -1);
  EXPECT_EQ(base_->SetRenderRawAudioInterval(3840), 0);
  EXPECT_EQ(base_->SetMixedRawAudioFormat(22050, 441), -1);
  EXPECT_EQ(base_->SetMixedRawAudioFormat(48000, 3841), -1);
  EXPECT_EQ(base_->SetMixedRawAudioFormat(48000, 480), 0);
  EXPECT_EQ(base_->SetRenderRawAudioFormat(22050, 1, 0), -1);
  EXPECT_EQ(base_->SetRenderRawAudioFormat(48000, 3, 0), -1);
  EXPECT_EQ(base_->SetRenderRawAudioFormat(48000, 1, 3), -1);
  EXPECT_EQ(base_->SetRenderRawAudioFormat(48000, 1, 0), 0);
}

// Samples per call below one 10 ms block of the tap's format: the call ends with a silent
// device buffer, result 0, and the mix is not counted.
TEST_F(ReceivePlayoutTest, RefusedTapFormatGivesASilentDeviceBuffer) {
  RecordingFrameObserver observer;
  tavro::media::setAudioFrameObserver(&observer);
  Make();
  ASSERT_EQ(Set("{\"che.audio.audioSampleRate\":48000}"), 0);
  Send(1);
  ASSERT_EQ(base_->SetRenderRawAudioFormat(48000, 2, 0), 0);
  ASSERT_EQ(base_->SetRenderRawAudioInterval(480), 0);  // per 10 ms the tap needs 960
  ASSERT_EQ(Tick(48000), 0);
  EXPECT_TRUE(std::all_of(block_.begin(), block_.end(), [](int16_t s) { return s == 0; }));
  EXPECT_EQ(mixer()->mixCount(), 0);
  EXPECT_TRUE(observer.playback.empty());
  EXPECT_EQ(trace_.Count("The required raw format is not supported"), 1);
}

// The three use modes of the playback tap at 48 kHz mono with 960 samples per call.
TEST_F(ReceivePlayoutTest, PlaybackTapModes) {
  RecordingFrameObserver observer;
  tavro::media::setAudioFrameObserver(&observer);
  factory_.sampleValue = 100;
  Make();
  ASSERT_EQ(Set("{\"che.audio.audioSampleRate\":48000}"), 0);
  Send(1);
  struct Row {
    int mode;
    bool answer;
    int16_t write;
    std::vector<int16_t> firstSamples;  // of the device block, per tick
    size_t calls;
  };
  const Row rows[] = {
      // Read only: the host hears every 20 ms, the device plays the mix.
      {0, true, 7, {100, 100, 100, 100}, 2},
      // Write only: the host writes two blocks per call.
      {1, true, 7, {7, 7, 7, 7}, 2},
      // Write only, refused: the mix plays on.
      {1, false, 7, {100, 100, 100, 100}, 4},
      // Read and write: silence until the first call, then what the host left.
      {2, true, 7, {0, 7, 7, 7}, 2},
  };
  for (const Row& row : rows) {
    // A fresh tap for each row: a new engine.
    network_->Release();
    base_->Release();
    AudioEngine::Delete(engine_);
    network_ = nullptr;
    base_ = nullptr;
    Make();
    Send(1);
    ASSERT_EQ(base_->SetRenderRawAudioFormat(48000, 1, row.mode), 0);
    ASSERT_EQ(base_->SetRenderRawAudioInterval(960), 0);
    observer.playback.clear();
    observer.playbackAnswer = row.answer;
    observer.writeValue = row.write;
    std::vector<int16_t> firsts;
    for (int i = 0; i < 4; ++i) {
      ASSERT_EQ(Tick(48000), 0);
      firsts.push_back(block_[0]);
    }
    EXPECT_EQ(firsts, row.firstSamples) << "mode " << row.mode << " answer " << row.answer;
    EXPECT_EQ(observer.playback.size(), row.calls) << "mode " << row.mode;
    if (!observer.playback.empty()) {
      EXPECT_EQ(observer.playback[0].samples, 960);
      EXPECT_EQ(observer.playback[0].rate, 48000);
    }
  }
}

TEST_F(ReceivePlayoutTest, MuteOutputAndFourChannelDevices) {
  factory_.sampleValue = 321;
  Make();
  ASSERT_EQ(Set("{\"che.audio.audioSampleRate\":16000}"), 0);
  Send(1);
  ASSERT_EQ(Tick(16000, 4), 0);
  EXPECT_EQ(block_[0], 321);
  EXPECT_EQ(block_[639], 321);
  base_->SetMuteOutput(true);
  ASSERT_EQ(Tick(16000, 4), 0);
  EXPECT_TRUE(std::all_of(block_.begin(), block_.end(), [](int16_t s) { return s == 0; }));
}

TEST_F(ReceivePlayoutTest, MixAtAnotherRateIsResampledToTheDevice) {
  factory_.sampleValue = 8000;
  Make();
  ASSERT_EQ(Set("{\"che.audio.audioSampleRate\":16000}"), 0);
  Send(1);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(Tick(48000), 0);
  // After the resampler's start-up the constant comes through at the device's rate.
  EXPECT_NEAR(block_[240], 8000, 80);
  EXPECT_EQ(block_.size(), 480u);
}

TEST_F(ReceivePlayoutTest, NetEqPlayoutModeMapsBothWays) {
  Make();
  EXPECT_EQ(base_->SetNetEQPlayoutMode(1), -1);  // the fake module has no playout mode
  EXPECT_EQ(base_->LastError(), kChEModuleOperationFailed);
  base_->Terminate();
  EXPECT_EQ(base_->SetNetEQPlayoutMode(1), -1);
  EXPECT_EQ(base_->LastError(), kChENotInitialized);
}

TEST(PlayerGain, Table) {
  struct Row {
    int percent;
    float gain;
  };
  ManualClock clock(0);
  PlayoutFactory factory;
  AudioPlayer player(nullptr, 1, &clock);
  for (const Row& row : {Row{150, 1.0f}, Row{50, 0.5f}, Row{-5, 0.0f}, Row{0, 0.0f}}) {
    player.SetGain(row.percent);
    EXPECT_FLOAT_EQ(player.gain(), row.gain) << row.percent;
  }
  OutputMixer* mixer = nullptr;
  OutputMixer::Create(mixer, 1, nullptr);
  EXPECT_EQ(mixer->SetPlayoutVolumeScale(500), 0);
  OutputMixer::Destroy(mixer);
  EXPECT_EQ(mixer, nullptr);
}

}  // namespace
}  // namespace TavroRTC
