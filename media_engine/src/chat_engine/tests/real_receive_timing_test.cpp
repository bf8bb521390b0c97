// The receive road's step timing over the real modules: the recorded audio depends on the
// packets' arrival times alone, whatever the batch sizes, wake-ups and hand-on times, and the
// device clock sleeps without audio users.
#include <gtest/gtest.h>
#include <opus/opus.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ICMFile.h"
#include "IMediaFrameObserver.h"
#include "chat_engine/audio_engine.h"
#include "chat_engine/audio_engine_impl.h"
#include "chat_engine/audio_engine_wrapper.h"
#include "chat_engine/che_errors.h"
#include "chat_engine/audio_player.h"
#include "chat_engine/media_engine_context.h"
#include "chat_engine/media_engine_globals.h"
#include "chat_engine/media_engine_parameter_collection.h"
#include "chat_engine/output_mixer.h"
#include "chat_engine/real_audio_modules.h"
#include "chat_engine_api.h"
#include "main/rtc_parameters.h"
#include "modules/audio_device/audio_device_impl.h"
#include "modules/audio_device/tests/fake_clock_sleeper.h"
#include "parameter_context_test.h"
#include "playout_fakes.h"
#include "system_wrappers/interface/clock.h"
#include "system_wrappers/tests/test_helpers.h"
#include "trace_collector.h"
#include "chat_engine/processing_module_adapter.h"
#include "chat_engine/tests/silent_chat_observer.h"
#include "real_receive_road_test_fixture.h"

namespace TavroRTC {
namespace {

// ---- Step timing: the recorded audio depends on the packets' arrival times alone ----

// A captured trace of one user's 20 ms Opus packets (6 s): arrival times with jitter up to
// 70 ms and a few spikes of 250 ms (so packets arrive out of order), 4 % single losses and a
// burst of five lost packets. Fixed by its seed.
struct TraceEntry {
  int64_t arrivalUs;
  uint32_t index;
};

std::vector<TraceEntry> CapturedLossyTrace() {
  std::mt19937 rng(20261215);
  std::vector<TraceEntry> trace;
  for (uint32_t i = 0; i < 300; ++i) {
    if (i >= 120 && i < 125) continue;  // the burst
    if (rng() % 100 < 4) continue;
    int64_t jitter = static_cast<int64_t>(rng() % 70000);
    if (rng() % 50 == 0) jitter += 250000;
    trace.push_back({static_cast<int64_t>(i) * 20000 + jitter, i});
  }
  std::stable_sort(trace.begin(), trace.end(),
                   [](const TraceEntry& a, const TraceEntry& b) { return a.arrivalUs < b.arrivalUs; });
  return trace;
}

constexpr size_t kTracePullsPlayed = 1000;  // 10 s

struct TraceRun {
  int stepsPerWake = 1;
  bool perUserOnly = true;
  // The device's clock moves in irregular jumps up to this long, as wake-ups that come late on
  // a loaded machine (0: it moves 1 ms at a time and the device wakes on time).
  int64_t maxJumpUs = 0;
  // The packets reach the engine as from a receiver that reads its socket once per window of
  // this length: all that arrived within a window together, at its end (0: each at its arrival).
  int64_t receiveBatchUs = 0;
  // Each packet is handed in with its hand-on time (its arrival plus kTraceHandOnLagUs, the
  // bound such a receiver promises), or without (false).
  bool stampHandOn = false;
  // The device's thread is held up for stallUs from stallAtUs into the trace (a stalled but
  // running clock) while the packets go on arriving; -1: never.
  int64_t stallAtUs = -1;
  int64_t stallUs = 0;
};

constexpr int64_t kTraceHandOnLagUs = 220000;  // the link's longest window and its 20 ms margin

// The user's PCM as its file receives it when the engine plays the trace, and into *steps the
// playout step each block came with.
std::vector<int16_t> PlayTrace(tavro::media::MediaEngineContext* context,
                               tavro::rtc::RtcParameters* config, const OpusChirp& stream,
                               const std::vector<TraceEntry>& trace, const TraceRun& run,
                               std::vector<int64_t>* steps = nullptr) {
  auto sleeper = std::make_shared<test::FakeClockSleeper>(1000000000);
  SetAudioClockSleeperForTesting(sleeper);
  RealFactoryKeepingMixer factory;
  SleeperTimeClock mixerClock(sleeper.get());
  Recorder recorder;
  std::vector<int16_t> pcm;
  {
    RecorderCall call(config, &recorder);
    EXPECT_EQ(call.SetParameters(run.perUserOnly ? "{\"che.audio.per_user_only\":true}"
                                                 : "{\"che.audio.per_user_only\":false}"),
              0);
    call.Start(context);
    if (::testing::Test::HasFatalFailure() || !factory.mixer) {
      SetAudioClockSleeperForTesting(nullptr);
      ADD_FAILURE() << "no call";
      return pcm;
    }
    factory.mixer->SetClock(&mixerClock);
    factory.mixer->SetMinimumPlayoutDelay(0, 3000);  // the recorder's
    factory.mixer->SetStepsPerWake(run.stepsPerWake);
    EXPECT_TRUE(sleeper->WaitSettled());
    std::mt19937 rng(7);
    const int64_t base = sleeper->NowUs();
    int64_t sinceSettled = 0;
    bool held = false;
    bool stalled = false;
    auto moveTo = [&](int64_t target) {
      if (held) {
        if (sleeper->NowUs() < target) sleeper->Advance(target - sleeper->NowUs());
        return;
      }
      while (sleeper->NowUs() < target) {
        int64_t jump = run.maxJumpUs > 0 ? 1 + static_cast<int64_t>(rng() % run.maxJumpUs) : 1000;
        jump = std::min(jump, target - sleeper->NowUs());
        sleeper->Advance(jump);
        sinceSettled += jump;
        if (run.maxJumpUs == 0 || sinceSettled > 400000) {
          EXPECT_TRUE(sleeper->WaitSettled());
          sinceSettled = 0;
        }
      }
    };
    auto endStall = [&] {
      moveTo(base + run.stallAtUs + run.stallUs);
      sleeper->Hold(false);
      held = false;
      EXPECT_TRUE(sleeper->WaitSettled());
    };
    for (const TraceEntry& e : trace) {
      if (run.stallAtUs >= 0 && !stalled && e.arrivalUs >= run.stallAtUs) {
        moveTo(base + run.stallAtUs);
        sleeper->Hold(true);
        held = stalled = true;
      }
      if (held && e.arrivalUs >= run.stallAtUs + run.stallUs) endStall();
      const int64_t window = run.receiveBatchUs;
      moveTo(base + (window > 0 ? (e.arrivalUs / window + 1) * window : e.arrivalUs));
      OutputMixer::HandOnScope handOn(run.stampHandOn ? base + e.arrivalUs + kTraceHandOnLagUs : 0);
      EXPECT_GE(call.Receive(7, stream.packets[e.index % stream.packets.size()], 960 * e.index,
                             static_cast<uint16_t>(e.index)),
                0);
    }
    if (held) endStall();
    // The jitter buffer's 3 s play out, to the same count of pulls in every run (a multiple of
    // every batch size, so that no run ends within a batch).
    auto frames = [&] {
      std::lock_guard<std::mutex> lock(recorder.mutex);
      return recorder.files.count(7) ? recorder.files[7]->sizes.size() : 0u;
    };
    while (frames() < kTracePullsPlayed) {
      sleeper->Advance(1000);
      EXPECT_TRUE(sleeper->WaitSettled());
    }
    // A late wake-up that caught up may end past it by less than a batch.
    EXPECT_EQ(factory.mixer->droppedPackets(), 0u);
    call.Stop();
    std::lock_guard<std::mutex> lock(recorder.mutex);
    if (recorder.files.count(7)) {
      pcm = recorder.files[7]->pcm;
      if (steps != nullptr) *steps = recorder.files[7]->steps;
    }
  }
  if (pcm.size() > kTracePullsPlayed * 480) pcm.resize(kTracePullsPlayed * 480);
  if (steps != nullptr && steps->size() > kTracePullsPlayed) steps->resize(kTracePullsPlayed);
  SetAudioClockSleeperForTesting(nullptr);
  return pcm;
}

uint64_t HashPcm(const std::vector<int16_t>& pcm) {
  uint64_t h = 1469598103934665603ull;
  for (int16_t s : pcm) {
    h = (h ^ static_cast<uint16_t>(s)) * 1099511628211ull;
  }
  return h;
}

// The per-user PCM of a lossy, jittery trace is the same, sample for sample, whether the device
// runs one step or four per wake-up, whether it wakes on time or late in irregular jumps, and
// whether the engine mixes everything (as before per-user mode) or only pulls the users. Each
// block reaches the file with the time of its own playout step, 10 ms after the one before,
// however many steps a wake-up ran.
TEST_F(RealModulesTest, TraceGivesTheSamePcmForEveryBatchSizeAndWakeUp) {
  const OpusChirp stream = EncodeOpusChirp();
  ASSERT_FALSE(HasFailure());
  const std::vector<TraceEntry> trace = CapturedLossyTrace();
  TraceRun one;
  one.stepsPerWake = 1;
  std::vector<int64_t> referenceSteps;
  const std::vector<int16_t> reference =
      PlayTrace(&context_, configEngine_.get(), stream, trace, one, &referenceSteps);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(referenceSteps.size(), kTracePullsPlayed);
  for (size_t i = 1; i < referenceSteps.size(); ++i) {
    ASSERT_EQ(referenceSteps[i] - referenceSteps[i - 1], 10) << "block " << i;
  }
  // 6 s of the user and the 3 s buffer behind it, no less.
  ASSERT_GE(reference.size(), 48000u * 8);
  size_t loud = 0;
  for (int16_t v : reference) loud += std::abs(v) > 1000;
  EXPECT_GT(loud, 48000u * 3) << "the chirp is heard";

  struct Row {
    const char* name;
    TraceRun run;
  };
  TraceRun four;
  four.stepsPerWake = 4;
  TraceRun ten = four;
  ten.stepsPerWake = 10;
  TraceRun twentyFive = four;
  twentyFive.stepsPerWake = 25;
  TraceRun fifty = four;
  fifty.stepsPerWake = 50;
  TraceRun fourLate = four;
  fourLate.maxJumpUs = 150000;
  TraceRun oneLate = one;
  oneLate.maxJumpUs = 150000;
  TraceRun mixing = one;
  mixing.perUserOnly = false;
  const Row rows[] = {{"4 steps per wake-up", four},
                      {"10 steps per wake-up", ten},
                      {"25 steps per wake-up", twentyFive},
                      {"50 steps per wake-up", fifty},
                      {"4 steps, late wake-ups", fourLate},
                      {"1 step, late wake-ups", oneLate},
                      {"the whole mix, 1 step", mixing}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<int64_t> steps;
    const std::vector<int16_t> pcm =
        PlayTrace(&context_, configEngine_.get(), stream, trace, row.run, &steps);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(steps, referenceSteps);
    EXPECT_EQ(pcm.size(), reference.size());
    EXPECT_EQ(HashPcm(pcm), HashPcm(reference));
    size_t first = 0;
    while (first < pcm.size() && first < reference.size() && pcm[first] == reference[first]) ++first;
    EXPECT_EQ(first, std::min(pcm.size(), reference.size())) << "first differing sample";

  }
}

// A device thread held up while packets go on arriving (a loaded machine, a slow call on its
// thread) is late, not stopped: the packets wait for their steps, the steps it catches up take
// each its own, and the PCM is that of the punctual run, sample for sample, however long the
// stall.
TEST_F(RealModulesTest, AStalledClockGivesThePcmOfThePunctualRun) {
  const OpusChirp stream = EncodeOpusChirp();
  ASSERT_FALSE(HasFailure());
  const std::vector<TraceEntry> trace = CapturedLossyTrace();
  TraceRun punctual;
  const std::vector<int16_t> reference =
      PlayTrace(&context_, configEngine_.get(), stream, trace, punctual);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_GE(reference.size(), 48000u * 8);
  for (int64_t stallMs : {300, 900, 1500, 3000}) {
    SCOPED_TRACE(testing::Message() << "stall of " << stallMs << " ms at 2 s");
    TraceRun stalled = punctual;
    stalled.stallAtUs = 2000000;
    stalled.stallUs = stallMs * 1000;
    const std::vector<int16_t> pcm =
        PlayTrace(&context_, configEngine_.get(), stream, trace, stalled);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(pcm.size(), reference.size());
    size_t differing = 0;
    for (size_t i = 0; i < std::min(pcm.size(), reference.size()); ++i) {
      differing += pcm[i] != reference[i];
    }
    EXPECT_EQ(differing, 0u);
  }
}

// A user still talking when the call ends: its last packets arrive within one wake-up of a
// device that runs ten steps per wake-up, so they still wait for their steps when playout
// stops. They reach the user's file all the same, after the quiet before them.
TEST_F(RealModulesTest, TheLastPacketsBeforeTheEndReachTheUsersFile) {
  // 2 s of quiet, then 100 ms of a loud 1 kHz tone, in 20 ms Opus packets.
  std::vector<int16_t> talk(48000 * 2 + 4800, 0);
  for (size_t i = 96000; i < talk.size(); ++i) {
    talk[i] = static_cast<int16_t>(16000.0 * std::sin(2.0 * M_PI * 1000.0 * (i - 96000) / 48000));
  }
  int error = 0;
  OpusEncoder* encoder = opus_encoder_create(48000, 1, OPUS_APPLICATION_AUDIO, &error);
  ASSERT_NE(encoder, nullptr);
  std::vector<std::vector<uint8_t>> packets;
  for (size_t at = 0; at + 960 <= talk.size(); at += 960) {
    uint8_t bytes[1500];
    const int n = opus_encode(encoder, talk.data() + at, 960, bytes, sizeof(bytes));
    ASSERT_GT(n, 0);
    std::vector<uint8_t> packet = {0, 0, 0x10};
    packet.insert(packet.end(), bytes, bytes + n);
    packets.push_back(packet);
  }
  opus_encoder_destroy(encoder);
  ASSERT_EQ(packets.size(), 105u);
  // libopus's own decode of the packets, the oracle.
  OpusDecoder* decoder = opus_decoder_create(48000, 1, &error);
  ASSERT_NE(decoder, nullptr);
  std::vector<int16_t> reference;
  for (const auto& packet : packets) {
    int16_t pcm[960];
    const int n = opus_decode(decoder, packet.data() + 3, static_cast<int>(packet.size() - 3),
                              pcm, 960, 0);
    if (n > 0) reference.insert(reference.end(), pcm, pcm + n);
  }
  opus_decoder_destroy(decoder);
  ASSERT_EQ(reference.size(), talk.size());

  auto sleeper = std::make_shared<test::FakeClockSleeper>(1000000000);
  SetAudioClockSleeperForTesting(sleeper);
  RealFactoryKeepingMixer factory;
  SleeperTimeClock mixerClock(sleeper.get());
  Recorder recorder;
  {
    RecorderCall call(configEngine_.get(), &recorder);
    ASSERT_EQ(call.SetParameters("{\"che.audio.per_user_only\":true}"), 0);
    call.Start(&context_);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_NE(factory.mixer, nullptr);
    factory.mixer->SetClock(&mixerClock);
    factory.mixer->SetMinimumPlayoutDelay(0, 3000);  // the recorder's
    factory.mixer->SetStepsPerWake(10);
    ASSERT_TRUE(sleeper->WaitSettled());
    for (size_t i = 0; i < packets.size(); ++i) {
      // The first 100 packets at their time with the device's wake-ups between them; the loud
      // five within 100 ms, before the device's next wake-up.
      if (i > 0 && i < 100) {
        sleeper->Advance(20000);
        ASSERT_TRUE(sleeper->WaitSettled());
      } else if (i >= 100) {
        sleeper->Advance(i == 100 ? 1000 : 20000);
      }
      EXPECT_GE(call.Receive(7, packets[i], static_cast<uint32_t>(960 * i),
                             static_cast<uint16_t>(i)),
                0);
    }
    EXPECT_GT(factory.mixer->pendingPackets(), 0u) << "the loud packets wait for their steps";
    call.Stop();
  }
  SetAudioClockSleeperForTesting(nullptr);
  std::lock_guard<std::mutex> lock(recorder.mutex);
  ASSERT_TRUE(recorder.files.count(7));
  const std::vector<int16_t>& pcm = recorder.files[7]->pcm;
  // The blocks the drain wrote at the end go on the steps' grid, 10 ms apart, as the steps that
  // did not come would have played them.
  const std::vector<int64_t>& steps = recorder.files[7]->steps;
  ASSERT_EQ(steps.size() * 480, pcm.size());
  for (size_t i = 1; i < steps.size(); ++i) {
    ASSERT_EQ(steps[i] - steps[i - 1], 10) << "block " << i << " of " << steps.size();
  }
  // The whole loud 100 ms is in the file as libopus decodes it (it follows the 3 s of delay
  // the buffer had; a file that ends early cannot match it).
  size_t loud = 0;
  for (int16_t v : pcm) loud += std::abs(v) > 1000;
  EXPECT_GT(loud, 4000u) << "in " << pcm.size() << " samples";
  EXPECT_GE(AlignedCorrelation(reference, pcm, 96000, 100800, 48000 / 4), 0.99);
}

// Packets read from the socket in batches (every 20, 40, 100 or 200 ms - the media link's windows
// are 40 to 200 ms - so up to 200 ms after they arrived) and handed in with their hand-on time give the PCM of packets
// handed in one by one as they arrive, whatever the batch window and the steps per wake-up. Without the hand-on time the
// batches would move the audio (the last row shows the test sees them).
TEST_F(RealModulesTest, ReceiveBatchesWithHandOnTimesGiveThePcmOfPacketsReadAsTheyArrive) {
  const OpusChirp stream = EncodeOpusChirp();
  ASSERT_FALSE(HasFailure());
  const std::vector<TraceEntry> trace = CapturedLossyTrace();
  TraceRun asTheyArrive;
  asTheyArrive.stampHandOn = true;
  const std::vector<int16_t> reference =
      PlayTrace(&context_, configEngine_.get(), stream, trace, asTheyArrive);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_GE(reference.size(), 48000u * 8);

  TraceRun batch20 = asTheyArrive;
  batch20.receiveBatchUs = 20000;
  TraceRun batch40 = asTheyArrive;
  batch40.receiveBatchUs = 40000;
  TraceRun batch40Four = batch40;
  batch40Four.stepsPerWake = 4;
  TraceRun batch100Ten = asTheyArrive;
  batch100Ten.receiveBatchUs = 100000;
  batch100Ten.stepsPerWake = 10;
  TraceRun batch100TwentyFive = batch100Ten;
  batch100TwentyFive.stepsPerWake = 25;
  TraceRun batch200TwentyFive = batch100TwentyFive;
  batch200TwentyFive.receiveBatchUs = 200000;
  TraceRun batch200Fifty = batch200TwentyFive;
  batch200Fifty.stepsPerWake = 50;
  TraceRun unstamped = batch40;
  unstamped.stampHandOn = false;
  const struct {
    const char* name;
    TraceRun run;
    bool same;
  } rows[] = {{"20 ms batches", batch20, true},
              {"40 ms batches", batch40, true},
              {"40 ms batches, 4 steps per wake-up", batch40Four, true},
              {"100 ms batches, 10 steps per wake-up", batch100Ten, true},
              {"100 ms batches, 25 steps per wake-up", batch100TwentyFive, true},
              {"200 ms batches, 25 steps per wake-up", batch200TwentyFive, true},
              {"200 ms batches, 50 steps per wake-up", batch200Fifty, true},
              {"40 ms batches without hand-on times", unstamped, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<int16_t> pcm = PlayTrace(&context_, configEngine_.get(), stream, trace, row.run);
    ASSERT_FALSE(HasFatalFailure());
    if (row.same) {
      EXPECT_EQ(pcm.size(), reference.size());
      EXPECT_EQ(HashPcm(pcm), HashPcm(reference));
    } else {
      EXPECT_NE(HashPcm(pcm), HashPcm(reference));
    }
  }
}

// Per-user mode with no user sending audio: the device's clock does not wake at all (not even
// to mix silence), starts with the first packet, and stops again once the user's player has
// timed out; the next packet starts it again with a new player. Counted on the moved clock.
TEST_F(RealModulesTest, ClockSleepsWithoutAudioUsersAndWakesWithTheFirstPacket) {
  const OpusChirp stream = EncodeOpusChirp();
  ASSERT_FALSE(HasFailure());
  auto sleeper = std::make_shared<test::FakeClockSleeper>(1000000000);
  SetAudioClockSleeperForTesting(sleeper);
  std::shared_ptr<void> restore(nullptr, [](void*) { SetAudioClockSleeperForTesting(nullptr); });
  RealFactoryKeepingMixer factory;
  SleeperTimeClock mixerClock(sleeper.get());
  Recorder recorder;
  RecorderCall call(configEngine_.get(), &recorder);
  ASSERT_EQ(call.SetParameters("{\"che.audio.per_user_only\":true}"), 0);
  call.Start(&context_);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_NE(factory.mixer, nullptr);
  factory.mixer->SetClock(&mixerClock);
  factory.mixer->SetMinimumPlayoutDelay(0, 3000);
  ASSERT_TRUE(sleeper->WaitSettled());

  auto idleHour = [&] {
    const int before = sleeper->wakeups();
    const int mixes = factory.mixer->mixCount();
    for (int minute = 0; minute < 60; ++minute) {
      sleeper->Advance(60LL * 1000000);
      ASSERT_TRUE(sleeper->WaitSettled());
    }
    EXPECT_EQ(sleeper->wakeups(), before) << "the clock woke without work";
    EXPECT_EQ(sleeper->deadline(), AudioClockSleeper::kForever);
    EXPECT_EQ(factory.mixer->mixCount(), mixes) << "nothing was mixed";
  };
  auto talk = [&](uint32_t first, int packets) {
    for (int i = 0; i < packets; ++i) {
      const uint32_t n = first + static_cast<uint32_t>(i);
      EXPECT_EQ(call.Receive(9, stream.packets[n % stream.packets.size()], 960 * n,
                             static_cast<uint16_t>(n)),
                0);
      for (int ms = 0; ms < 20; ++ms) {
        sleeper->Advance(1000);
        ASSERT_TRUE(sleeper->WaitSettled());
      }
    }
  };
  auto fileFrames = [&] {
    std::lock_guard<std::mutex> lock(recorder.mutex);
    return recorder.files.count(9) ? recorder.files[9]->sizes.size() : 0u;
  };

  idleHour();
  if (HasFatalFailure()) return;
  const int beforeTalk = sleeper->wakeups();
  talk(0, 50);  // one second
  if (HasFatalFailure()) return;
  EXPECT_GT(sleeper->wakeups(), beforeTalk);
  EXPECT_NE(sleeper->deadline(), AudioClockSleeper::kForever);
  // Pulled from the step after the first packet on: 10 ms per 10 ms.
  EXPECT_NEAR(static_cast<double>(fileFrames()), 100.0, 2.0);

  // Silent for the player's 15 s: the clock still pulls (the user's file gets them), then the
  // player goes and the clock stops.
  for (int s = 0; s < 16; ++s) {
    sleeper->Advance(1000000);
    ASSERT_TRUE(sleeper->WaitSettled());
  }
  EXPECT_EQ(factory.mixer->playerCount(), 0u);
  EXPECT_NEAR(static_cast<double>(fileFrames()), 1600.0, 10.0);
  idleHour();
  if (HasFatalFailure()) return;

  // Long enough for the clock, woken by the first packet, to run a whole batch of steps.
  talk(50, 30);
  if (HasFatalFailure()) return;
  EXPECT_EQ(factory.mixer->playerCount(), 1u);
  std::lock_guard<std::mutex> lock(recorder.mutex);
  EXPECT_EQ(recorder.files[9]->enables, 2) << "a new player for the returning user";
}

}  // namespace
}  // namespace TavroRTC
