// The receive and playout road: the packet parse of ReceivedRawPacket, the output mixer with
// its players (over scripted coding modules and a summing conference mixer), and the raw
// playback tap, driven by a hand-ticked device that calls NeedMorePlayData.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <limits>
#include <vector>

#include "chat_engine/audio_engine.h"
#include "chat_engine/audio_engine_impl.h"
#include "chat_engine/che_errors.h"
#include "chat_engine/media_engine_context.h"
#include "chat_engine/media_engine_globals.h"
#include "chat_engine/media_engine_parameter_collection.h"
#include "chat_engine/output_mixer.h"
#include "chat_engine_api.h"
#include "common_audio/tests/tone_fit.h"
#include "main/rtc_parameters.h"
#include "parameter_context_test.h"
#include "playout_fakes.h"
#include "system_wrappers/interface/clock.h"
#include "system_wrappers/interface/drop_counter.h"
#include "system_wrappers/interface/tick_util.h"
#include "trace_collector.h"
#include "chat_engine/processing_module_adapter.h"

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

// A sender's flood of refused packets costs one line for each check, while every refusal
// still sets the error and answers -1.
TEST_F(ReceivePlayoutTest, FloodsOfRefusedPacketsGiveOneLineForEachCheck) {
  Make();
  const uint8_t cut[] = {0, 0, 0x30, 1, 0xA, 9, 0xB};  // the second frame runs past the end
  const std::vector<uint8_t> bytes(20, 0x80);
  const int flood = 300;
  const int64_t start = DropCounter::MonotonicMs();
  for (int i = 0; i < flood; ++i) {
    EXPECT_EQ(network_->ReceivedRawPacket(8, cut, 2, 108, 0, 0), -1);
    EXPECT_EQ(base_->LastError(), kChEInvalidPacketLength);
    EXPECT_EQ(network_->ReceivedRawPacket(7, cut, sizeof(cut), 108, 0, 0), -1);
    EXPECT_EQ(network_->ReceivedRTPPacket(bytes.data(), 11), -1);
    EXPECT_EQ(base_->LastError(), kChEInvalidPacketLength);
    EXPECT_EQ(network_->ReceivedRTCPPacket(bytes.data(), 3), -1);
    EXPECT_EQ(base_->LastError(), kChEInvalidPacketLength);
  }
  // One line for each check, and one more for each full period a loaded machine took.
  const int allowed =
      1 + static_cast<int>((DropCounter::MonotonicMs() - start) / DropCounter::kLineMs);
  for (const char* line :
       {"ReceivedRawPacket() invalid packet length", "ReceivedRawPacket() :Incomplete payload",
        "Invalid packet length: 11", "ReceivedRTCPPacket() invalid packet length"}) {
    SCOPED_TRACE(line);
    EXPECT_GE(trace_.Count(line), 1);
    EXPECT_LE(trace_.Count(line), allowed);
    EXPECT_EQ(trace_.Count(std::string(line) + "; 1 dropped since the last line, 1 in all"), 1);
  }
  // The first frame of each cut packet still played.
  EXPECT_EQ(factory_.players[7]->pushes.size(), static_cast<size_t>(flood));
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

// A packet the user's coding module refuses is recorded in the engine's error record; a sender
// whose every packet is refused costs one line per burst.
TEST_F(ReceivePlayoutTest, RefusedPacketSetsTheModuleError) {
  Make();
  ASSERT_EQ(Send(1), 0);
  factory_.players[1]->pushResult = -1;
  for (int i = 0; i < 50; ++i) Send(1);
  EXPECT_EQ(base_->LastError(), kChEModuleOperationFailed);
  EXPECT_EQ(trace_.Count("AudioPlayer::PushPacket unable to push packet to the ACM"), 1);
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

// A player that times out leaves the conference mixer in either mixing mode: the mode may have
// changed since its participant was made.
TEST_F(ReceivePlayoutTest, TimedOutPlayerLeavesTheConferenceMixerInEitherMode) {
  Make();
  Send(5);
  Send(6);
  Tick();  // conference mixing: both become participants
  ASSERT_EQ(factory_.conference->frames.size(), 0u);  // the summing double clears its frames
  ASSERT_EQ(mixer()->SetBinauralMode(true), 0);
  clock_.AdvanceMs(10000);
  Send(6);
  clock_.AdvanceMs(5001);
  Tick();
  EXPECT_EQ(mixer()->playerCount(), 1u);
  EXPECT_EQ(factory_.conference->removed, (std::vector<int32_t>{5}));
  ASSERT_EQ(mixer()->SetBinauralMode(false), 0);
  clock_.AdvanceMs(15001);
  Tick();
  EXPECT_EQ(mixer()->playerCount(), 0u);
  EXPECT_EQ(factory_.conference->removed, (std::vector<int32_t>{5, 6}));
}

// Binaural mixing of users whose decoders run at 16 and 48 kHz: both are in the mix, each at
// its own pitch and level.
TEST_F(ReceivePlayoutTest, BinauralMixHearsUsersOfEveryRateAtTheirPitch) {
  Make();
  // A desired rate of 0: each player answers at its decoder's own rate.
  ASSERT_EQ(Set("{\"che.audio.audioSampleRate\":0}"), 0);
  ASSERT_EQ(mixer()->SetBinauralMode(true), 0);
  struct User {
    unsigned uid;
    int rate;
    double hz;
  };
  const User users[] = {{1, 16000, 440}, {2, 48000, 1000}};
  const double kAmplitude = 4000;
  for (const User& u : users) {
    Send(u.uid);
    test::ScriptedCoding* player = factory_.players[u.uid];
    player->ownRate = u.rate;
    player->toneHz = u.hz;
    player->sampleValue = static_cast<int16_t>(kAmplitude);
  }
  std::vector<double> left, right;
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(Tick(48000, 2), 0);
    for (size_t k = 0; k + 1 < block_.size(); k += 2) {
      left.push_back(block_[k]);
      right.push_back(block_[k + 1]);
    }
  }
  // Past the resamplers' start-up each side is the two tones and nothing else: a user at a
  // wrong pitch would neither fit its tone nor leave a small residual.
  for (const std::vector<double>* side : {&left, &right}) {
    const tavro_test::Fit fit = tavro_test::FitTones(*side, 10 * 480, {440, 1000}, 48000);
    for (size_t k = 0; k < 2; ++k) {
      EXPECT_NEAR(fit.amplitude[k], kAmplitude, 0.05 * kAmplitude) << users[k].rate;
    }
    EXPECT_LT(fit.residual_rms, 0.02 * kAmplitude);
  }
  // The pitch itself, measured: each tone's best-fitting frequency.
  const tavro_test::Fit measured =
      tavro_test::FitTonesAndFrequencies(left, 18 * 480, {440, 1000}, 48000, 1);
  for (size_t k = 0; k < 2; ++k) EXPECT_NEAR(measured.frequency[k], users[k].hz, 0.05);
}

// Binaural positions: a 48 kHz user is panned by amplitude (pan 0.5: half on the left, whole on
// the right) and stays so; a position far outside -1..1 is clamped and playout goes on.
TEST_F(ReceivePlayoutTest, BinauralPositionsPanUsersAndClampOutsidePositions) {
  Make();
  ASSERT_EQ(Set("{\"che.audio.audioSampleRate\":0}"), 0);
  ASSERT_EQ(mixer()->SetBinauralMode(true), 0);
  const double kAmplitude = 4000;
  const struct {
    unsigned uid;
    int rate;
    double hz;
  } users[] = {{1, 16000, 440}, {2, 48000, 1000}};
  for (const auto& u : users) {
    Send(u.uid);
    test::ScriptedCoding* player = factory_.players[u.uid];
    player->ownRate = u.rate;
    player->toneHz = u.hz;
    player->sampleValue = static_cast<int16_t>(kAmplitude);
  }
  ASSERT_EQ(base_->SetRemoteVoicePosition(1, 3.0f, 1.0f), 0);
  ASSERT_EQ(base_->SetRemoteVoicePosition(2, 0.5f, 1.0f), 0);
  ASSERT_NE(mixer()->userPan(1), nullptr);
  EXPECT_EQ(mixer()->userPan(1)->effectPan, 1.0f);
  ASSERT_EQ(base_->SetRemoteVoicePosition(3, std::numeric_limits<float>::quiet_NaN(), 1.0f), 0);
  EXPECT_EQ(mixer()->userPan(3)->effectPan, 0.0f);
  std::vector<double> left, right;
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(Tick(48000, 2), 0);
    for (size_t k = 0; k + 1 < block_.size(); k += 2) {
      left.push_back(block_[k]);
      right.push_back(block_[k + 1]);
    }
  }
  // Both are mixed at the call's highest rate, 48 kHz: amplitude panning for good.
  EXPECT_EQ(mixer()->userPan(2)->binaural_mode, 0);
  EXPECT_EQ(mixer()->userPan(1)->binaural_mode, 0);
  const tavro_test::Fit l = tavro_test::FitTones(left, 10 * 480, {440, 1000}, 48000);
  const tavro_test::Fit r = tavro_test::FitTones(right, 10 * 480, {440, 1000}, 48000);
  EXPECT_NEAR(l.amplitude[1], 0.5 * kAmplitude, 0.05 * kAmplitude);
  EXPECT_NEAR(r.amplitude[1], kAmplitude, 0.05 * kAmplitude);
  // Clamped to fully right.
  EXPECT_LT(l.amplitude[0], 0.05 * kAmplitude);
  EXPECT_NEAR(r.amplitude[0], kAmplitude, 0.05 * kAmplitude);
}

// A position's gain is the caller's: one far beyond any sample range, or no number at all,
// still plays (as whatever its product's low 16 bits give) and never stops the playout.
TEST_F(ReceivePlayoutTest, BinauralGainsOutOfRangeKeepPlayoutGoing) {
  Make();
  ASSERT_EQ(mixer()->SetBinauralMode(true), 0);
  for (unsigned uid : {1u, 2u}) {
    Send(uid);
    factory_.players[uid]->toneHz = 440;
    factory_.players[uid]->sampleValue = 4000;
  }
  ASSERT_EQ(base_->SetRemoteVoicePosition(1, 0.5f, 1e12f), 0);
  ASSERT_EQ(base_->SetRemoteVoicePosition(2, -0.5f, std::numeric_limits<float>::quiet_NaN()), 0);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(Tick(48000, 2), 0);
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

// Mixing before the callback exists scores nobody: a callback registered later still hears the
// active speaker, after the usual 61 calls.
TEST_F(ReceivePlayoutTest, ActiveSpeakerReachesACallbackRegisteredLater) {
  Make();
  Send(4);
  factory_.conference->loudest = 4;
  for (int call = 1; call <= 70; ++call) Tick();
  EXPECT_EQ(mixer()->activeSpeaker(), -1);
  JitterRecorder jitter;
  ASSERT_EQ(mixer()->SetJitterStatisticsCallback(&jitter), 0);
  for (int call = 1; call <= 70; ++call) {
    jitter.calls = call;
    Tick();
  }
  ASSERT_EQ(jitter.active.size(), 1u);
  EXPECT_EQ(jitter.active[0], (std::pair<unsigned, int>{4, 61}));
  ASSERT_EQ(mixer()->SetJitterStatisticsCallback(nullptr), 0);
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

// The RTP and RTCP entries: their checks, and the playout timestamp bookkeeping of RTCP (the
// engine coding module's timestamp less the device's delay at the codec's clock).
TEST_F(ReceivePlayoutTest, RtpAndRtcpEntries) {
  std::vector<uint8_t> bytes(1300, 0x80);
  engine_ = AudioEngine::Create(&context_);
  ASSERT_NE(engine_, nullptr);
  network_ = ChENetwork::GetInterface(engine_);
  EXPECT_EQ(network_->ReceivedRTPPacket(bytes.data(), 100), -1);
  EXPECT_EQ(network_->ReceivedRTCPPacket(bytes.data(), 100), -1);
  base_ = ChEBase::GetInterface(engine_);
  EXPECT_EQ(base_->LastError(), kChENotInitialized);
  ASSERT_EQ(base_->Init(), 0);
  ChEBaseImpl* impl = static_cast<AudioEngineImpl*>(engine_);

  struct Check {
    bool rtcp;
    bool data;
    size_t length;
    int result;
    int error;  // 0: not checked
  };
  const Check checks[] = {
      {false, true, 11, -1, kChEInvalidPacketLength},  {false, true, 1293, -1, kChEInvalidPacketLength},
      {false, true, 12, 0, 0},                          {false, true, 1292, 0, 0},
      {false, false, 20, -1, kChEInvalidArgument},      {true, true, 3, -1, kChEInvalidPacketLength},
      {true, false, 4, -1, kChEInvalidArgument},
  };
  for (const Check& c : checks) {
    SCOPED_TRACE(testing::Message() << (c.rtcp ? "RTCP " : "RTP ") << c.length
                                    << (c.data ? "" : " null"));
    const void* data = c.data ? bytes.data() : nullptr;
    const int r = c.rtcp ? network_->ReceivedRTCPPacket(data, c.length)
                         : network_->ReceivedRTPPacket(data, c.length);
    EXPECT_EQ(r, c.result);
    if (c.error) {
      EXPECT_EQ(base_->LastError(), c.error);
    }
  }
  // Each entry's refusals are logged once per burst: its first one gives the line.
  EXPECT_EQ(trace_.Count("Invalid packet length: 11; 1 dropped since the last line, 1 in all"), 1);
  EXPECT_EQ(trace_.Count("Invalid packet length"), 1);
  // A log-stream line: it names where it was raised.
  EXPECT_EQ(trace_.Count("(che_base_impl_transport.cpp:"), 1) << trace_.Lines("Invalid packet length");
  EXPECT_EQ(trace_.Count("ReceivedRTCPPacket() invalid packet length; 1 dropped since the last "
                         "line, 1 in all"),
            1);
  // A valid RTP packet is not used: no player, no timestamp.
  EXPECT_TRUE(factory_.playersMade.empty());
  EXPECT_EQ(impl->rtcpPlayoutTimestamp(), 0u);

  test::FakeCoding* coding = factory_.coding;
  test::FakeDevice* device = factory_.device;
  struct Row {
    const char* codec;  // "" : no receive codec
    int frequency;
    uint32_t timestamp;
    uint16_t delayMs;
    uint32_t expected;
  };
  const Row rows[] = {
      {"opus", 16000, 96000, 20, 96000 - 20 * 48},
      {"G722", 16000, 16000, 20, 16000 - 20 * 8},
      {"L16", 32000, 5000, 10, 5000 - 10 * 32},
      {"", 16000, 100, 10, 100u - 160u},  // wraps as RTP time stamps do
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.codec);
    std::strcpy(coding->receiveCodec.plname, row.codec);
    coding->playoutFrequency = row.frequency;
    coding->playoutTimestamp = row.timestamp;
    device->playoutDelayMs = row.delayMs;
    EXPECT_EQ(network_->ReceivedRTCPPacket(bytes.data(), 4), 0);
    EXPECT_EQ(impl->rtcpPlayoutTimestamp(), row.expected);
    EXPECT_EQ(impl->playoutDelayMs(), row.delayMs);
    EXPECT_EQ(impl->playoutTimestamp(), 0u);  // the non-RTCP figure is another one
  }

  // Either read failing records 9033 and keeps the previous figures; RTCP still answers 0.
  const uint32_t kept = impl->rtcpPlayoutTimestamp();
  coding->playoutTimestamp = 777;
  coding->playoutTimestampResult = -1;
  EXPECT_EQ(network_->ReceivedRTCPPacket(bytes.data(), 4), 0);
  EXPECT_EQ(base_->LastError(), kChEPlayoutTimestampUnavailable);
  EXPECT_EQ(trace_.Count("UpdatePlayoutTimestamp() failed to read playout timestamp from the ACM"),
            1);
  coding->playoutTimestampResult = 0;
  device->playoutDelayResult = -1;
  device->playoutDelayMs = 1;
  EXPECT_EQ(network_->ReceivedRTCPPacket(bytes.data(), 4), 0);
  EXPECT_EQ(base_->LastError(), kChEPlayoutTimestampUnavailable);
  EXPECT_EQ(trace_.Count("UpdatePlayoutTimestamp() failed to read playout delay from the ADM"), 1);
  EXPECT_EQ(impl->rtcpPlayoutTimestamp(), kept);
  EXPECT_EQ(impl->playoutDelayMs(), 10);
}

// A processing module that records what the playout road hands it; settings go to a real module.
class FarendProbe : public che::ProcessingModule {
 public:
  int Configure(che::ProcessingSetting s, int v, int v2) override {
    return inner_->Configure(s, v, v2);
  }
  int ConfigureFloat(che::ProcessingSetting s, float v) override {
    return inner_->ConfigureFloat(s, v);
  }
  int Read(che::ProcessingSetting s, int* v, int* v2) const override {
    return inner_->Read(s, v, v2);
  }
  int ReadFloat(che::ProcessingSetting s, float* v) const override { return inner_->ReadFloat(s, v); }
  int AnalyzeReverseStream(const AudioFrame& f) override {
    analysed.push_back({f.sample_rate_hz_, static_cast<int>(f.samples_per_channel_)});
    return 0;
  }
  void RecordFarendFrame(const AudioFrame& f) override {
    recorded.push_back({f.sample_rate_hz_, f.data_[f.samples_per_channel_ / 2]});
  }
  void MeasureFarendLevel(const AudioFrame&) override { ++measured; }
  void SetFarendFrameCount(int n) override { frameCounts.push_back(n); }
  int Loudness(LoudnessPoint point) const override { return point == kFarIn ? farIn : -1; }
  void SetFarendFileAudio(uint8_t bit) override { fileAudioBits.push_back(bit); }

  std::vector<std::pair<int, int>> analysed;  // rate, samples per channel
  std::vector<std::pair<int, int>> recorded;  // rate, a middle sample
  int measured = 0;
  std::vector<int> frameCounts;
  std::vector<int> fileAudioBits;
  int farIn = 0;

 private:
  std::unique_ptr<che::ProcessingModule> inner_{che::CreateProcessingModule(nullptr, 0)};
};

class ProbeFactory : public PlayoutFactory {
 public:
  che::ProcessingModule* CreateProcessing(tavro::media::MediaEngineContext*, int) override {
    probes.push_back(new FarendProbe());
    return probes.back();
  }
  FarendProbe* nearEnd() const { return probes[probes.size() - 2]; }
  std::vector<FarendProbe*> probes;  // owned by the engine
};

class FarendTest : public ReceivePlayoutTest {
 protected:
  ProbeFactory probeFactory_;  // installed after the fixture's own factory: this one is used
};

// Every played mix goes to the near-end module: analysed (at its processing rate) only while the
// near end may send and echo control runs, but always kept and measured; with nobody playing
// the far-end balance is reset instead. Received frames give it their file-audio bit.
TEST_F(FarendTest, PlayedFramesReachFarendAnalysis) {
  probeFactory_.sampleValue = 1000;
  Make();
  FarendProbe* probe = probeFactory_.nearEnd();
  ASSERT_EQ(Set("{\"che.audio.audioSampleRate\":16000}"), 0);

  ASSERT_EQ(Tick(), 0);
  EXPECT_EQ(probe->frameCounts, (std::vector<int>{0}));
  EXPECT_TRUE(probe->recorded.empty());

  // Three frames behind length bytes, file-audio bit set, from a user whose frames are 1000.
  const uint8_t three[] = {1, 0, 0x30, 1, 0xA, 1, 0xB, 1, 0xC};
  ASSERT_EQ(network_->ReceivedRawPacket(1, three, sizeof(three), 108, 0, 0), 0);
  EXPECT_EQ(probe->fileAudioBits, (std::vector<int>{1, 1, 1}));

  struct Row {
    const char* name;
    int echo;
    int processingRate;
    const char* json;  // set before the tick, or null
    int analysedRate;  // 0: not analysed
  };
  const Row rows[] = {
      {"echo off", 0, 16000, nullptr, 0},
      {"echo on, same rate", 1, 16000, nullptr, 16000},
      {"echo on, processing at 32 kHz", 1, 32000, nullptr, 32000},
      {"audience mode", 1, 16000, "{\"che.audienceMode\":true}", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(probe->Configure(che::kApmEchoEnable, row.echo, 0), 0);
    ASSERT_EQ(probe->Configure(che::kApmSampleRate, row.processingRate, 0), 0);
    if (row.json) {
      ASSERT_EQ(Set(row.json), 0);
    }
    probe->analysed.clear();
    probe->recorded.clear();
    probe->measured = 0;
    ASSERT_EQ(Tick(), 0);
    ASSERT_EQ(probe->recorded.size(), 1u);
    EXPECT_EQ(probe->recorded[0], std::make_pair(16000, 1000));
    EXPECT_EQ(probe->measured, 1);
    if (row.analysedRate == 0) {
      EXPECT_TRUE(probe->analysed.empty());
    } else {
      ASSERT_EQ(probe->analysed.size(), 1u);
      EXPECT_EQ(probe->analysed[0], std::make_pair(row.analysedRate, row.analysedRate / 100));
    }
  }
  EXPECT_EQ(probe->frameCounts, (std::vector<int>{0}));
}

// The playout statistics' far-in loudness is the near-end module's measurement at the far input,
// read by a pass that runs past the 400th block at most once per 6 s of the tick clock (the
// injected one here), the first 6 s counted from the engine's construction when the device
// plays without StartPlayout; every 600th block's pass is logged.
TEST_F(FarendTest, FarInLoudnessComesFromTheProcessingModule) {
  TickTime::UseFakeClock(1000000);
  std::shared_ptr<void> realTicks(nullptr, [](void*) { TickTime::use_fake_clock_ = false; });
  Make();
  const auto farIn = [] {
    return tavro::media::engineEventData().load(tavro::media::ChatEngineEventData::kFarInLoudness);
  };
  probeFactory_.nearEnd()->farIn = 37;
  for (int i = 0; i < 597; ++i) ASSERT_EQ(Tick(), 0);
  EXPECT_EQ(farIn(), 0);  // 597 blocks, but no time since construction: no pass yet
  TickTime::AdvanceFakeClock(6000);
  ASSERT_EQ(Tick(), 0);
  EXPECT_EQ(farIn(), 37);  // the 598th block's pass
  probeFactory_.nearEnd()->farIn = 38;
  TickTime::AdvanceFakeClock(5999);
  ASSERT_EQ(Tick(), 0);
  EXPECT_EQ(farIn(), 37);
  TickTime::AdvanceFakeClock(1);
  ASSERT_EQ(Tick(), 0);
  EXPECT_EQ(farIn(), 38);
  EXPECT_EQ(trace_.Count("signal level: far_in = 38"), 1);
  EXPECT_EQ(trace_.Count("signal level: far_in"), 1);
}

// The engine-wide delays reach the players there are and those made later, and answer 0.
TEST_F(ReceivePlayoutTest, EngineWideDelaysReachEveryPlayerAndNewOnes) {
  Make();
  Send(3);
  EXPECT_EQ(mixer()->SetMinimumPlayoutDelay(150), 0);
  EXPECT_EQ(mixer()->SetMaximumPlayoutDelay(900), 0);
  EXPECT_EQ(factory_.players[3]->minDelay, 150);
  EXPECT_EQ(factory_.players[3]->maxDelay, 900);
  Send(4);
  EXPECT_EQ(factory_.players[4]->minDelay, 150);
  EXPECT_EQ(factory_.players[4]->maxDelay, 900);
}

// What the mixer tells a timer-driven device: outside per-user mode the plain plan (one step,
// the block and the capture used, never idle); in per-user mode neither is used, a batch spans
// up to 40 % of the lowest minimum delay (one user's own lower delay counts), and the device
// may sleep exactly while there is no player.
TEST_F(ReceivePlayoutTest, PlayoutPlanFollowsModeDelayAndUsers) {
  Make();
  std::shared_ptr<PlayoutWake> none;
  PlayoutPlan plan = mixer()->PlanPlayout(none);
  EXPECT_EQ(plan.stepsPerWake, 1);
  EXPECT_TRUE(plan.playoutUsed);
  EXPECT_TRUE(plan.captureUsed);
  EXPECT_FALSE(plan.idle);

  ASSERT_EQ(Set("{\"che.audio.per_user_only\":true}"), 0);
  struct Row {
    int delayMs;
    int steps;
  };
  for (const Row& row : {Row{0, 1}, Row{40, 1}, Row{100, 4}, Row{249, 9}, Row{400, 16}, Row{1249, 49}, Row{1250, 50}, Row{3000, 50}}) {
    mixer()->SetMinimumPlayoutDelay(0u, row.delayMs);
    plan = mixer()->PlanPlayout(none);
    EXPECT_EQ(plan.stepsPerWake, row.steps) << row.delayMs;
    EXPECT_FALSE(plan.playoutUsed);
    EXPECT_FALSE(plan.captureUsed);
    EXPECT_TRUE(plan.idle) << "no player";
  }
  Send(5);
  Tick();
  EXPECT_EQ(mixer()->SetMinimumPlayoutDelay(5u, 60), 0);
  plan = mixer()->PlanPlayout(none);
  EXPECT_FALSE(plan.idle);
  EXPECT_EQ(plan.stepsPerWake, 2) << "the user's own 60 ms";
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
