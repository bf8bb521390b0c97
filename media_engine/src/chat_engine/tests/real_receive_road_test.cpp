// The receive road over the real modules: the engine's Init with the real audio device module
// and audio coding module, and a real Opus stream of two users fed through the wrapper while
// the external device pulls playout at 48 kHz.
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
#include "silent_audio_engine_observer.h"
#include "real_receive_road_test_fixture.h"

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


// The second delay figure is the span of timestamps waiting in the jitter buffer (newest -
// oldest), not the buffer delay.
TEST_F(RealModulesTest, SecondDelayIsTheSpanOfBufferedTimestamps) {
  struct Row {
    const char* name;
    std::vector<uint32_t> timestamps;
    int span;
  };
  const Row rows[] = {
      {"empty", {}, 0},
      {"one packet", {1000}, 0},
      {"three packets", {1000, 1160, 1320}, 320},
      {"a gap", {1000, 1160, 1800}, 800},
      {"across the wrap", {0xFFFFFF60u, 0u, 160u}, 320},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::unique_ptr<che::CodingModule> coding(che::CreateRealCodingModule(&context_, 1));
    ASSERT_EQ(coding->InitializeReceiver(), 0);
    che::CodecInst l16;
    l16.pltype = 108;
    std::strcpy(l16.plname, "L16");
    l16.plfreq = 16000;
    l16.pacsize = 160;
    l16.channels = 1;
    l16.rate = 256000;
    ASSERT_EQ(coding->RegisterReceiveCodec(l16), 0);
    const std::vector<uint8_t> payload(320, 0x10);
    uint16_t sequence = 7;
    for (uint32_t ts : row.timestamps) {
      ASSERT_GE(coding->IncomingPayload(payload.data(), 320, 108, ts, sequence++, 0), 0);
    }
    int span = -1;
    ASSERT_EQ(coding->SecondDelay(&span), 0);
    EXPECT_EQ(span, row.span);
  }
}

// A player that goes while its jitter buffer still holds audio (the host leaves right after
// the user's last packets) plays that audio into the user's file before the file is stopped:
// what the buffer holds, no more. A packet far in the future does not make it write seconds of
// concealment, and held packets beyond the timestamp wrap are written too.
TEST_F(RealModulesTest, APlayerThatGoesWritesTheAudioItsBufferStillHeld) {
  struct Row {
    const char* name;
    uint32_t first_ts;
    bool far_future;  // a comfort-noise SID, then one more packet 5 s ahead of the others
  };
  const Row rows[] = {{"held audio", 0, false},
                      {"then comfort noise and a packet 5 s ahead", 0, true},
                      {"across the timestamp wrap", 0u - 6 * 160, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RealFactoryWithRecording factory;
    test::RecordingFileObserver files;
    tavro::media::setFileObserver(&files);
    ManualClock clock(1000000);
    const int kPackets = 12;  // 10 ms of L16 at 16 kHz each, a constant 4096
    {
      AudioPlayer player(&context_, 7, &clock);
      std::vector<uint8_t> payload(320);
      for (size_t i = 0; i < payload.size(); i += 2) payload[i] = 0x10;
      for (int i = 0; i < kPackets; ++i) {
        ASSERT_GE(player.PushPacket(payload.data(), 320, 108,
                                    row.first_ts + static_cast<uint32_t>(i * 160),
                                    static_cast<uint16_t>(i), 0),
                  0);
      }
      if (row.far_future) {
        const uint8_t sid[] = {40, 10, 20, 30, 40};
        ASSERT_GE(player.PushPacket(sid, sizeof(sid), 98,
                                    row.first_ts + static_cast<uint32_t>(kPackets * 160),
                                    static_cast<uint16_t>(kPackets), 0),
                  0);
        ASSERT_GE(player.PushPacket(payload.data(), 320, 108,
                                    row.first_ts + static_cast<uint32_t>(kPackets * 160 + 80000),
                                    static_cast<uint16_t>(kPackets + 1), 0),
                  0);
      }
      AudioFrame frame;
      frame.sample_rate_hz_ = 16000;
      int state = 0;
      ASSERT_EQ(player.GetAudioFrame(frame, state), 0);
      ASSERT_EQ(files.files[7]->writes.size(), 1u);
    }
    tavro::media::setFileObserver(nullptr);
    test::RecordingFile& file = *files.files[7];
    EXPECT_EQ(file.stops, 1);
    int tone = 0;
    for (size_t i = 0; i < file.writes.size(); ++i) {
      EXPECT_EQ(file.writes[i], 320) << i;
      tone += file.firstSamples[i] == 4096;
    }
    // Every held 10 ms, give or take what the buffer's time stretching took or added.
    EXPECT_GE(tone, kPackets - 3);
    EXPECT_LE(file.writes.size(), static_cast<size_t>(kPackets + (row.far_future ? 4 : 2)));
  }
}

// The jitter reports a player hands to the RTC layer, kept in order.
class JitterReports : public tavro::media::IJitterStatistics {
 public:
  int GetJitterStatistics(int, JitterStatistics* s) override {
    reports.push_back(*s);
    return 0;
  }
  int GetRecapStatistics(unsigned char*, int) override { return 0; }
  int GetJitterStatisticsByPkt(int, long*, unsigned short*) override { return 0; }
  int GetSpeakersReport(SpeakerInfo*, int, int) override { return 0; }
  int GetActiveSpeakerUid(unsigned int) override { return 0; }
  std::vector<JitterStatistics> reports;
};

// A user's jitter report carries the real jitter buffer's figures of its window. The stream's
// first 160 ms come at once (the buffer starts too deep, so it accelerates), then it comes in
// bursts of 40 ms and loses one packet in ten: each window has a mean delay, a loss rate near
// 10 % and the packets' waiting times; the first has an accelerate rate. The coding module has
// no expand figure (the field stays 0 as the one before it), and the last two fields are 0.
TEST_F(RealModulesTest, JitterReportCarriesTheBuffersLossDelayAndWaitingTimes) {
  ManualClock clock(1000000);
  JitterReports reports;
  AudioPlayer player(&context_, 9, &clock);
  player.SetJitterStatisticsCallback(&reports);
  const int kHead = 16;  // packets of 10 ms that are there at the first pull
  const int kBurst = 4;  // then a burst of this many every kBurst pulls
  const int kSteps = 3 * AudioPlayer::kReportFrames;
  std::vector<uint8_t> payload(320);
  int next = 0;  // the next packet to arrive
  AudioFrame frame;
  int state = 0;
  for (int step = 0; step < kSteps; ++step) {
    const int arrived = step == 0 ? kHead : step % kBurst == 0 ? kHead + step : next;
    for (; next < arrived; ++next) {
      if (next % 10 == 7) continue;  // lost
      // L16 at 16 kHz, big-endian: a 500 Hz tone.
      for (int k = 0; k < 160; ++k) {
        const double t = (next * 160 + k) / 16000.0;
        const uint16_t v =
            static_cast<uint16_t>(static_cast<int16_t>(8000 * std::sin(2 * M_PI * 500 * t)));
        payload[2 * k] = static_cast<uint8_t>(v >> 8);
        payload[2 * k + 1] = static_cast<uint8_t>(v);
      }
      ASSERT_GE(player.PushPacket(payload.data(), 320, 108, static_cast<uint32_t>(next) * 160,
                                  static_cast<uint16_t>(next), 0),
                0);
    }
    frame.sample_rate_hz_ = 16000;
    player.GetAudioFrame(frame, state);
    clock.AdvanceMs(10);
  }
  ASSERT_EQ(reports.reports.size(), 3u);
  for (size_t i = 0; i < reports.reports.size(); ++i) {
    SCOPED_TRACE(i);
    const tavro::media::IJitterStatistics::JitterStatistics& r = reports.reports[i];
    EXPECT_GT(r.j16, 0);  // mean delay, ms
    EXPECT_GE(r.j17, 5);  // loss, per cent
    EXPECT_LE(r.j17, 15);
    EXPECT_EQ(r.j18, r.j7);
    EXPECT_LE(r.j19, 100);
    if (i == 0) EXPECT_GT(r.j20, 0);  // accelerate, per cent
    EXPECT_LE(r.j20, 100);
    // Waiting times: mean, median, minimum, maximum (ms); every packet waits at least the
    // 10 ms of its burst.
    EXPECT_GT(r.j23, 0);
    EXPECT_LE(r.j23, r.j22);
    EXPECT_LE(r.j22, r.j24);
    EXPECT_LE(r.j23, r.j21);
    EXPECT_LE(r.j21, r.j24);
    EXPECT_EQ(r.j25, 0);
    EXPECT_EQ(r.j26, 0);
  }
}

// A sender decides the timestamps its packets carry: one packet far ahead of its stream keeps
// the span of buffered timestamps near 2^31 samples for the whole window. The window's mean
// delay is still the mean of those spans (here within 200 packets of the far one's lead), not
// a sum that has run over.
TEST_F(RealModulesTest, FarAheadPacketKeepsTheWindowsMeanDelayInRange) {
  ManualClock clock(1000000);
  JitterReports reports;
  AudioPlayer player(&context_, 9, &clock);
  player.SetJitterStatisticsCallback(&reports);
  const uint32_t kLead = 0x70000000u;
  std::vector<uint8_t> payload(320, 0x10);
  auto push = [&](uint32_t timestamp, uint16_t sequence) {
    return player.PushPacket(payload.data(), 320, 108, timestamp, sequence, 0);
  };
  // The stream's first packet sets the playout time; the stream then stays one packet ahead of
  // the pulls, so that each pull leaves its next packet and the far one buffered.
  ASSERT_GE(push(0, 0), 0);
  ASSERT_GE(push(kLead, 60000), 0);
  AudioFrame frame;
  int state = 0;
  for (int step = 0; step < AudioPlayer::kReportFrames; ++step) {
    ASSERT_GE(push(static_cast<uint32_t>(step + 1) * 160, static_cast<uint16_t>(step + 1)), 0);
    frame.sample_rate_hz_ = 16000;
    player.GetAudioFrame(frame, state);
    clock.AdvanceMs(10);
  }
  ASSERT_EQ(reports.reports.size(), 1u);
  const tavro::media::IJitterStatistics::JitterStatistics& r = reports.reports[0];
  // kLead samples at 16 kHz, in ms; every span lies within 201 packets of it.
  const double leadMs = kLead / 16.0;
  EXPECT_GT(r.j3, leadMs * 0.99);
  EXPECT_LE(r.j3, leadMs * 1.01);
  EXPECT_GT(r.j16, leadMs * 0.99);
  EXPECT_LE(r.j16, r.j3);
}

// The real device module behind the engine, kept at hand so that its external device can speak.
class RealDeviceFactory : public RealFactoryWithRecording {
 public:
  che::DeviceModule* CreateDeviceModule(tavro::media::MediaEngineContext* c, int id,
                                        int layer) override {
    device = AudioDeviceModuleImpl::Create(c, id, static_cast<AudioLayer>(layer));
    return device ? che::AdaptDeviceModule(device) : nullptr;
  }
  AudioDeviceModuleImpl* device = nullptr;
};

class DeviceReportObserver : public test::SilentAudioEngineObserver {
 public:
  void OnEngineError(int code) override { add("error", code); }
  void OnEngineWarning(int code) override { add("warning", code); }
  std::vector<std::pair<std::string, int>> Reports() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_;
  }

 private:
  void add(const char* kind, int code) {
    std::lock_guard<std::mutex> lock(mutex_);
    reports_.push_back({kind, code});
  }
  std::mutex mutex_;
  std::vector<std::pair<std::string, int>> reports_;
};

TEST_F(RealModulesTest, ExternalDeviceWarningsAndErrorsReachTheEngineObserver) {
  RealDeviceFactory factory;
  ASSERT_EQ(Set("{\"che.audio.external_device\":true}"), 0);
  AudioEngine* engine = AudioEngine::Create(&context_);
  ChEBase* base = ChEBase::GetInterface(engine);
  DeviceReportObserver observer;
  ASSERT_EQ(base->RegisterAudioEngineObserver(observer), 0);
  ASSERT_EQ(base->Init(), 0);
  ASSERT_NE(factory.device, nullptr);
  factory.device->external_device()->ReportDeviceWarning(1040);
  factory.device->external_device()->ReportDeviceError(1115);
  typedef std::vector<std::pair<std::string, int>> Reports;
  EXPECT_EQ(observer.Reports(), (Reports{{"warning", 1040}, {"error", 1115}}));
  EXPECT_EQ(base->Terminate(), 0);
  // The engine deregistered from the device: a late report goes nowhere.
  factory.device->external_device()->ReportDeviceError(1);
  EXPECT_EQ(observer.Reports().size(), 2u);
  base->DeRegisterAudioEngineObserver();
  base->Release();
  AudioEngine::Delete(engine);
}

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


// What every user's file holds after a call on the real modules, judged against the reference:
// every pull of the device gave the user one frame, to the observer and to the file, for at
// least the 2 pulls per packet sent; and after the first 0.5 s the decoded audio is libopus's
// own, delayed by the jitter buffer. Each 100 ms window is aligned on its own and must match
// exactly in at least `matching` of the windows: all of them when every packet came in time (a
// moved clock), a quarter when late packets on a loaded machine may make the jitter buffer
// stretch, compress or conceal, which rightly changes the waveform of the windows it touches.
enum class Matching { kAll, kQuarter };
void ExpectUsersGotTheStream(Recorder& recorder, const OpusChirp& stream,
                             const std::vector<unsigned>& uids, Matching matching = Matching::kQuarter) {
  std::lock_guard<std::mutex> lock(recorder.mutex);
  EXPECT_EQ(recorder.badUserFrames, 0);
  for (unsigned uid : uids) {
    ASSERT_TRUE(recorder.files.count(uid)) << uid;
    Recorder::File& file = *recorder.files[uid];
    EXPECT_EQ(file.enables, 1) << uid;
    EXPECT_EQ(static_cast<size_t>(recorder.userFrames[uid]), file.sizes.size()) << uid;
    EXPECT_GE(file.sizes.size(), 2 * stream.packets.size()) << uid;
    EXPECT_TRUE(std::all_of(file.sizes.begin(), file.sizes.end(), [](int b) { return b == 960; }))
        << uid;
    const std::vector<int16_t>& reference = stream.reference;
    int good = 0, windows = 0;
    for (size_t from = 24000; from + 4800 <= reference.size() - 4800; from += 4800) {
      ++windows;
      if (AlignedCorrelation(reference, file.pcm, from, from + 4800, 48000 / 4) >= 0.99) ++good;
    }
    if (matching == Matching::kAll) {
      EXPECT_EQ(good, windows) << "uid " << uid << ": " << good << " of " << windows;
    } else {
      EXPECT_GE(good * 4, windows) << "uid " << uid << ": " << good << " of " << windows;
    }
    std::printf("uid %u: %d of %d windows correlate at 0.99 or more over %zu frames\n", uid, good,
                windows, file.sizes.size());
  }
}

// Two users' Opus streams through the wrapper's receive entry while the external device pulls
// 48 kHz mono: each pull reaches the observer and each user's file, the playout counter counts
// one block per two pulls, the decoded audio matches libopus's own decode, and the playback tap
// runs in the recorder's render format.
TEST_F(RealModulesTest, OpusStreamsOfTwoUsersReachTheRecorder) {
  const OpusChirp stream = EncodeOpusChirp();
  ASSERT_FALSE(HasFailure());
  MovedClock clock;
  Recorder recorder;
  RecorderCall call(configEngine_.get(), &recorder);
  call.Start(&context_);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(clock.Attach());

  const size_t pullsBefore = call.Pulls();
  const int blocksBefore = call.PlayoutBlocks();
  call.SendOnMovedClock(stream, {1u, 2u}, &clock);
  ASSERT_FALSE(HasFatalFailure());
  call.Stop();
  const size_t pulls = call.Pulls() - pullsBefore;
  // The counter of the engine's words counts one block per two pulls.
  EXPECT_NEAR(call.PlayoutBlocks() - blocksBefore, static_cast<double>(pulls) / 2, 1.0);

  {
    std::lock_guard<std::mutex> lock(recorder.mutex);
    ASSERT_FALSE(recorder.playback.empty());
    for (const Recorder::Format& f : recorder.playback) {
      ASSERT_EQ(f.rate, 48000);
      ASSERT_EQ(f.channels, 1);
      ASSERT_EQ(f.samples, 480);
    }
  }
  ExpectUsersGotTheStream(recorder, stream, {1u, 2u}, Matching::kAll);
}

// A recorder's call on the real modules, with every setting the recorder makes, from start to
// end: what a recording engine does not have (a capture side, a loudspeaker, a conversation file
// or a file playing out) is no error, so no line of the trace is at the error level and a real
// error stands out. The call's send codec registers with its encoder.
TEST_F(RealModulesTest, RecorderCallTracesNoError) {
  const OpusChirp stream = EncodeOpusChirp();
  ASSERT_FALSE(HasFailure());
  tavro::test::TraceCollector traces;
  MovedClock clock;
  Recorder recorder;
  RecorderCall call(configEngine_.get(), &recorder);
  call.Start(&context_);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(clock.Attach());
  // Taken by the capture side, as the recorder sets it on the running engine.
  EXPECT_EQ(Set("{\"che.audio.set_capture_raw_audio_format\":{\"sampleRate\":48000,"
                "\"channelCnt\":1,\"mode\":1,\"samplesPerCall\":480}}"),
            0);
  call.SendOnMovedClock(stream, {1u}, &clock);
  ASSERT_FALSE(HasFatalFailure());
  call.Stop();
  EXPECT_EQ(traces.Lines("ERROR"), "");
  EXPECT_EQ(traces.Count("Cannot Create the codec"), 0);
  ExpectUsersGotTheStream(recorder, stream, {1u}, Matching::kAll);
}

// A step of the wall clock during playout changes nothing: the device pulls no burst of blocks
// (never more than its 10 ms grid holds since the call began), keeps pulling, and the user's
// audio plays on as before.
TEST_F(RealModulesTest, WallClockStepNeitherBurstsNorStallsPlayout) {
  const OpusChirp stream = EncodeOpusChirp();
  ASSERT_FALSE(HasFailure());
  test::SteppedWallClock wall;
  Recorder recorder;
  RecorderCall call(configEngine_.get(), &recorder);
  const int64_t start = test::MonotonicMs();
  call.Start(&context_);
  ASSERT_FALSE(HasFatalFailure());
  const size_t third = stream.packets.size() / 3;
  call.Send(stream, {1u}, [&](size_t i) {
    if (i == third) wall.Step(10000);
    if (i == 2 * third) wall.Step(-20000);
  });
  ASSERT_FALSE(HasFatalFailure());
  call.Stop();
  const int64_t elapsed = test::MonotonicMs() - start;
  EXPECT_LE(static_cast<int64_t>(call.Pulls()), elapsed / 10 + 2) << "elapsed " << elapsed;
  ExpectUsersGotTheStream(recorder, stream, {1u});
}

// The engine's device selection by name, volume and mute calls on the real device module with
// the external device: each reaches the device and carries its answer (the external device has
// a fixed 0..255 speaker and microphone range, takes a speaker volume, refuses a microphone
// volume and both mutes, and reports no mute), as the operations of the engine's fake device do.
TEST_F(RealModulesTest, EngineVolumeMuteAndSelectionReachTheRealDevice) {
  RealDeviceFactory factory;
  ASSERT_EQ(Set("{\"che.audio.external_device\":true}"), 0);
  AudioEngine* engine = AudioEngine::Create(&context_);
  ChEBase* base = ChEBase::GetInterface(engine);
  ChEHardware* hardware = ChEHardware::GetInterface(engine);
  ChEVolumeControl* volume = ChEVolumeControl::GetInterface(engine);
  ASSERT_EQ(base->Init(), 0);
  ASSERT_NE(factory.device, nullptr);
  AudioDeviceModuleImpl* adm = factory.device;
  unsigned int level = 0;
  bool flag = true;
  uint32_t raw = 0;
  int type = -5;
  struct Row {
    const char* call;
    std::function<int()> run;
    int result;
    int lastError;  // -1: not checked
  };
  const Row rows[] = {
      {"SetPlayoutDevice(name)", [&] { return hardware->SetPlayoutDevice("External Audio Output Device"); }, 0, -1},
      {"SetRecordingDevice(name)", [&] { return hardware->SetRecordingDevice("External Audio Input Device"); }, 0, -1},
      {"GetCurrentPlayoutDeviceType", [&] { return hardware->GetCurrentPlayoutDeviceType(&type); }, 0, -1},
      {"GetCurrentRecordingDeviceType", [&] { return hardware->GetCurrentRecordingDeviceType(&type); }, 0, -1},
      {"volume SetSpeakerVolume(128)", [&] { return volume->SetSpeakerVolume(128); }, 0, -1},
      {"volume GetSpeakerVolume", [&] { return volume->GetSpeakerVolume(level); }, 0, -1},
      {"volume GetMicVolume", [&] { return volume->GetMicVolume(level); }, 0, -1},
      {"volume SetMicVolume(255) at the maximum", [&] { return volume->SetMicVolume(255); }, 0, -1},
      {"volume SetMicVolume(100)", [&] { return volume->SetMicVolume(100); }, -1, kChEVolumeSetFailed},
      {"volume GetSystemOutputMute", [&] { return volume->GetSystemOutputMute(flag); }, 0, -1},
      {"volume SetSystemOutputMute", [&] { return volume->SetSystemOutputMute(true); }, -1, kChEVolumeOrMuteFailed},
      {"volume GetSystemInputMute", [&] { return volume->GetSystemInputMute(flag); }, 0, -1},
      {"volume SetSystemInputMute", [&] { return volume->SetSystemInputMute(true); }, -1, kChEVolumeOrMuteFailed},
      {"hardware GetSpeakerVolume", [&] { return hardware->GetSpeakerVolume(raw); }, 0, -1},
      {"hardware SetSpeakerVolume", [&] { return hardware->SetSpeakerVolume(200); }, 0, -1},
      {"hardware GetSpeakerMute", [&] { return hardware->GetSpeakerMute(flag); }, 0, -1},
      {"hardware GetMicrophoneMute", [&] { return hardware->GetMicrophoneMute(flag); }, 0, -1},
      {"hardware SetSpeakerMute", [&] { return hardware->SetSpeakerMute(true); }, -1, -1},
      {"hardware SetMicrophoneMute", [&] { return hardware->SetMicrophoneMute(true); }, -1, -1},
      {"hardware SetAudioMode", [&] { return hardware->SetAudioMode(1); }, 0, -1},
      {"hardware GetAudioMode", [&] { return hardware->GetAudioMode(); }, 0, -1},
      {"hardware PassDeviceFlagA", [&] { return hardware->PassDeviceFlagA(true); }, -1, -1},
      {"hardware PassDeviceValueB", [&] { return hardware->PassDeviceValueB(3); }, -1, -1},
  };
  for (const Row& row : rows) {
    static_cast<AudioEngineImpl*>(engine)->statistics().SetLastError(0);
    EXPECT_EQ(row.run(), row.result) << row.call;
    if (row.lastError >= 0) EXPECT_EQ(base->LastError(), row.lastError) << row.call;
  }
  // The values are the device's: its range is 0..255 and it reports no mute.
  EXPECT_EQ(volume->GetSpeakerVolume(level), 0);
  EXPECT_EQ(level, 255u);
  EXPECT_EQ(volume->GetSystemOutputMute(flag), 0);
  EXPECT_FALSE(flag);
  EXPECT_EQ(type, 0);
  // Selection by name chose index 0 of each side.
  EXPECT_EQ(adm->GetNumOfPlayoutDevices(), 0);
  EXPECT_EQ(adm->GetNumOfRecordingDevices(), 0);
  EXPECT_TRUE(adm->IsSpeakerPrepared());

  EXPECT_EQ(base->Terminate(), 0);
  volume->Release();
  hardware->Release();
  base->Release();
  AudioEngine::Delete(engine);
}

}  // namespace
}  // namespace TavroRTC
