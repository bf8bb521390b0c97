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
  che::CodingModule* CreatePlayerCodingModule(tavro::media::MediaEngineContext* c, unsigned uid,
                                              Clock* clock) override {
    return che::CreateRealCodingModule(c, static_cast<int>(uid), clock);
  }
  che::ProcessingModule* CreateProcessing(tavro::media::MediaEngineContext* c, int id) override {
    return che::CreateProcessingModule(c, id);
  }
  che::OutputMixer* CreateOutputMixer(int, tavro::media::MediaEngineContext*) override {
    return nullptr;
  }
  RecordingCoding* coding = nullptr;
};

using RealModulesTest = test::ParameterContextTest;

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

class DeviceReportObserver : public AudioEngineObserver {
 public:
  void OnEngineEvent(int, int) override {}
  void OnEngineError(int code) override { add("error", code); }
  void OnEngineWarning(int code) override { add("warning", code); }
  void OnDeviceStateChange(const char*, int, int) override {}
  void OnCurrentDeviceChange(const char*, const char*, int) override {}
  void OnDeviceStatus(int) override {}
  void OnAudioInterrupted(bool, int) override {}
  void OnEngineStatus(int, int) override {}
  void OnDeviceNotification(int, int) override {}
  void OnEffectFinished(int) override {}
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


// Per-user and mixed frames as the recorder gets them, from the device thread.
class Recorder : public tavro::media::IAudioFrameObserver, public ICMFileObserver {
 public:
  class File : public test::AudioOnlyFile {
   public:
    explicit File(Recorder* owner) : owner_(owner) {}
    int32_t writeAudioFrame(uint32_t, int, int channels, const int16_t* data,
                            int bytes) override {
      std::lock_guard<std::mutex> lock(owner_->mutex);
      sizes.push_back(bytes);
      pcm.insert(pcm.end(), data, data + bytes / 2 / (channels > 0 ? channels : 1));
      return 0;
    }
    int32_t writeAudioFrameAt(int64_t stepMs, uint32_t timestamp, int channels,
                              const int16_t* data, int bytes) override {
      {
        std::lock_guard<std::mutex> lock(owner_->mutex);
        steps.push_back(stepMs);
      }
      return writeAudioFrame(timestamp, 0, channels, data, bytes);
    }
    int32_t writeSentAudioFrame(uint32_t, int, int, const int16_t*, int) override { return 0; }
    int32_t enableAudio() override {
      std::lock_guard<std::mutex> lock(owner_->mutex);
      return ++enables;
    }
    int32_t enableVideo() override { return 0; }
    int32_t stopAudio() override { return 0; }
    int32_t stopVideo() override { return 0; }
    int32_t setRotation(int) override { return 0; }
    std::vector<int> sizes;
    std::vector<int16_t> pcm;
    std::vector<int64_t> steps;  // the playout step of each block, ms
    int enables = 0;

   private:
    Recorder* owner_;
  };

  ICMFile* getFile(unsigned int uid) override {
    std::lock_guard<std::mutex> lock(mutex);
    std::unique_ptr<File>& f = files[uid];
    if (!f) f.reset(new File(this));
    return f.get();
  }
  int onRawAudioPacket(unsigned int, const uint8_t*, uint16_t, int, uint32_t, uint16_t) override {
    return 0;
  }
  bool deliverRecordedFrame(AudioFrame&) override { return true; }
  bool deliverPlaybackFrame(AudioFrame& frame) override {
    std::lock_guard<std::mutex> lock(mutex);
    playback.push_back({frame.samplesPerSec, frame.channels, frame.samples});
    return true;
  }
  bool deliverMixedFrame(AudioFrame&) override { return true; }
  bool deliverUserPlaybackFrame(unsigned int uid, AudioFrame& frame) override {
    std::lock_guard<std::mutex> lock(mutex);
    userFrames[uid] += 1;
    if (frame.samplesPerSec != 48000 || frame.samples != 480 || frame.channels != 1) ++badUserFrames;
    return true;
  }

  struct Format {
    int rate, channels, samples;
  };
  std::mutex mutex;
  std::map<unsigned, std::unique_ptr<File>> files;
  std::vector<Format> playback;
  std::map<unsigned, int> userFrames;
  int badUserFrames = 0;
};

using NullChatObserver = TavroRTC::test::SilentChatObserver;

// 3 s chirp from 200 Hz to 8 kHz at 48 kHz, half scale.
std::vector<int16_t> Chirp() {
  const int rate = 48000;
  const double seconds = 3.0;
  const double f0 = 200.0, f1 = 8000.0;
  std::vector<int16_t> out(static_cast<size_t>(rate * seconds));
  for (size_t i = 0; i < out.size(); ++i) {
    const double t = static_cast<double>(i) / rate;
    const double phase = 2.0 * M_PI * (f0 * t + (f1 - f0) * t * t / (2.0 * seconds));
    out[i] = static_cast<int16_t>(16000.0 * std::sin(phase));
  }
  return out;
}

double Correlation(const std::vector<int16_t>& reference, const std::vector<int16_t>& got,
                   size_t from, size_t to, size_t delay, size_t step) {
  double xy = 0, xx = 0, yy = 0;
  for (size_t i = from; i < to; i += step) {
    const double x = reference[i];
    const double y = got[i + delay];
    xy += x * y;
    xx += x * x;
    yy += y * y;
  }
  return xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : -1.0;
}

// The best normalised correlation of got against reference[from, to) over delays 0..maxDelay:
// a coarse search on every 8th sample, then every delay near the best one.
double AlignedCorrelation(const std::vector<int16_t>& reference, const std::vector<int16_t>& got,
                          size_t from, size_t to, size_t maxDelay) {
  size_t bestDelay = 0;
  double best = -1.0;
  for (size_t d = 0; d <= maxDelay && to + d <= got.size(); ++d) {
    const double c = Correlation(reference, got, from, to, d, 8);
    if (c > best) {
      best = c;
      bestDelay = d;
    }
  }
  best = -1.0;
  for (size_t d = bestDelay > 16 ? bestDelay - 16 : 0; d <= bestDelay + 16; ++d) {
    if (to + d > got.size()) break;
    best = std::max(best, Correlation(reference, got, from, to, d, 1));
  }
  return best;
}

// The mixer of the engine, the real one, kept where the test can reach it.
class RealFactoryKeepingMixer : public RealFactoryWithRecording {
 public:
  che::OutputMixer* CreateOutputMixer(int id, tavro::media::MediaEngineContext* c) override {
    OutputMixer* made = nullptr;
    OutputMixer::Create(made, static_cast<uint32_t>(id), c);
    mixer = made;
    return made;
  }
  OutputMixer* mixer = nullptr;
};

// The mixer's clock read from the device's moved clock, so that arrivals and steps share it.
class SleeperTimeClock : public Clock {
 public:
  explicit SleeperTimeClock(test::FakeClockSleeper* sleeper) : sleeper_(sleeper) {}
  int64_t NowMs() override { return sleeper_->NowUs() / 1000; }
  int64_t NowUs() override { return sleeper_->NowUs(); }
  void NowNtp(uint32_t& s, uint32_t& f) override { Clock::GetSystemClock()->NowNtp(s, f); }
  int64_t NowNtpMs() override { return Clock::GetSystemClock()->NowNtpMs(); }

 private:
  test::FakeClockSleeper* sleeper_;
};

// The real modules as the engine makes them (the coding module unwrapped), the mixer kept.
class RealModulesKeepingMixer : public RealFactoryKeepingMixer {
 public:
  che::CodingModule* CreateCodingModule(tavro::media::MediaEngineContext* c, int id) override {
    return che::CreateRealCodingModule(c, id);
  }
};

// A call whose device clock the test moves: the sleeper is installed from construction on, and
// once the call runs the mixer reads the same clock. Made before the call, ended after it.
struct MovedClock {
  MovedClock() : sleeper(std::make_shared<test::FakeClockSleeper>(1000000000)), mixerClock(sleeper.get()) {
    SetAudioClockSleeperForTesting(sleeper);
  }
  ~MovedClock() { SetAudioClockSleeperForTesting(nullptr); }
  // After the call started: the mixer on the moved clock, the device asleep until it moves.
  bool Attach() {
    if (!factory.mixer) return false;
    factory.mixer->SetClock(&mixerClock);
    return sleeper->WaitSettled();
  }
  // The clock moves by ms, one device step at a time, each run before the next.
  void Move(int ms) {
    for (int i = 0; i < ms / 10; ++i) {
      sleeper->Advance(10000);
      ASSERT_TRUE(sleeper->WaitSettled());
    }
  }
  std::shared_ptr<test::FakeClockSleeper> sleeper;
  RealModulesKeepingMixer factory;
  SleeperTimeClock mixerClock;
};

// The chirp as Opus packets of 20 ms behind the engine's 3-byte header, and libopus's own decode
// of them, the reference.
struct OpusChirp {
  std::vector<std::vector<uint8_t>> packets;
  std::vector<int16_t> reference;
};

OpusChirp EncodeOpusChirp() {
  OpusChirp out;
  const std::vector<int16_t> chirp = Chirp();
  int error = 0;
  OpusEncoder* encoder = opus_encoder_create(48000, 1, OPUS_APPLICATION_AUDIO, &error);
  EXPECT_EQ(error, OPUS_OK);
  if (!encoder) return out;
  opus_encoder_ctl(encoder, OPUS_SET_BITRATE(64000));
  for (size_t at = 0; at + 960 <= chirp.size(); at += 960) {
    uint8_t bytes[1500];
    const int n = opus_encode(encoder, chirp.data() + at, 960, bytes, sizeof(bytes));
    EXPECT_GT(n, 0);
    if (n <= 0) break;
    std::vector<uint8_t> packet = {0, 0, 0x10};
    packet.insert(packet.end(), bytes, bytes + n);
    out.packets.push_back(packet);
  }
  opus_encoder_destroy(encoder);
  OpusDecoder* decoder = opus_decoder_create(48000, 1, &error);
  EXPECT_EQ(error, OPUS_OK);
  if (!decoder) return out;
  for (const auto& packet : out.packets) {
    int16_t pcm[960];
    const int n = opus_decode(decoder, packet.data() + 3, static_cast<int>(packet.size() - 3),
                              pcm, 960, 0);
    EXPECT_EQ(n, 960);
    if (n > 0) out.reference.insert(out.reference.end(), pcm, pcm + n);
  }
  opus_decoder_destroy(decoder);
  return out;
}

// A recorder's call on the real modules: the wrapper with the external device pulling 48 kHz
// mono, the playback tap in the recorder's render format, the frames going to `recorder`.
class RecorderCall {
 public:
  RecorderCall(tavro::rtc::RtcParameters* config, Recorder* recorder)
      : config_(config), recorder_(recorder) {}
  ~RecorderCall() {
    if (wrapper_) {
      wrapper_->stopCall();
      wrapper_->terminate();
    }
    tavro::media::setFileObserver(nullptr);
    tavro::media::setAudioFrameObserver(nullptr);
  }

  // Gtest assertions inside: the caller checks HasFatalFailure.
  void Start(tavro::media::MediaEngineContext* context) {
    tavro::media::setFileObserver(recorder_);
    tavro::media::setAudioFrameObserver(recorder_);
    tavro::media::engineEventData().clear();
    ASSERT_EQ(Set("{\"che.audio.external_device\":true}"), 0);
    ASSERT_EQ(Set("{\"che.audio.audioSampleRate\":48000}"), 0);
    ASSERT_EQ(Set("{\"che.audienceMode\":true}"), 0);
    ASSERT_EQ(Set("{\"che.audio.set_render_raw_audio_format\":{\"sampleRate\":48000,"
                  "\"channelCnt\":1,\"mode\":0,\"samplesPerCall\":480}}"),
              0);
    wrapper_.reset(tavro::media::AudioEngineWrapper::Create(context, &chatObserver_));
    ASSERT_NE(wrapper_, nullptr);
    ASSERT_EQ(wrapper_->init(), 0);
    // The wrapper's binding of "che.audio.external_device" at init stores 32000 Hz; the
    // recorder's own rate comes after it, as when the recorder sets its keys on a running engine.
    ASSERT_EQ(Set("{\"che.audio.audioSampleRate\":48000}"), 0);
    ASSERT_EQ(wrapper_->startCall(), 0);
  }

  // The device's pulls so far: one playback frame each.
  size_t Pulls() const {
    std::lock_guard<std::mutex> lock(recorder_->mutex);
    return recorder_->playback.size();
  }
  int PlayoutBlocks() const {
    return tavro::media::engineEventData().load(tavro::media::ChatEngineEventData::kPlayoutBlocks);
  }

  // Each packet goes to every user when the device's clock has pulled its way to the packet
  // before it: the device sets the pace, as a sender's real-time clock would. (Paced by this
  // thread's own sleeps, a late wake-up on a loaded machine sent a burst of overdue packets, and
  // the jitter buffers rightly time-compressed the backlog, which changed most windows'
  // waveform.) Before packet i goes, before(i) runs. Then the jitter buffers play out.
  void Send(const OpusChirp& stream, const std::vector<unsigned>& uids,
            const std::function<void(size_t)>& before = nullptr) {
    const size_t pullsBefore = Pulls();
    constexpr size_t kLeadPackets = 1;
    for (size_t i = 0; i < stream.packets.size(); ++i) {
      if (i > kLeadPackets) {
        ASSERT_TRUE(test::WaitUntil([&] { return Pulls() - pullsBefore >= 2 * (i - kLeadPackets); }))
            << "packet " << i;
      }
      if (before) before(i);
      for (unsigned uid : uids) {
        const auto& p = stream.packets[i];
        EXPECT_GE(wrapper_->receivePacket(uid, p.data(), static_cast<uint16_t>(p.size()), 122,
                                          static_cast<uint32_t>(960 * i), static_cast<uint16_t>(i)),
                  0);
      }
    }
    ASSERT_TRUE(test::WaitUntil([&] { return Pulls() - pullsBefore >= 2 * stream.packets.size() + 40; }));
  }

  // Each packet goes to every user, then the moved clock runs the device's two steps of it: every
  // packet is there before the device needs it, whatever the machine's load. Then the jitter
  // buffers play out.
  void SendOnMovedClock(const OpusChirp& stream, const std::vector<unsigned>& uids, MovedClock* clock) {
    for (size_t i = 0; i < stream.packets.size(); ++i) {
      for (unsigned uid : uids) {
        const auto& p = stream.packets[i];
        EXPECT_GE(wrapper_->receivePacket(uid, p.data(), static_cast<uint16_t>(p.size()), 122,
                                          static_cast<uint32_t>(960 * i), static_cast<uint16_t>(i)),
                  0);
      }
      clock->Move(20);
      if (::testing::Test::HasFatalFailure()) return;
    }
    clock->Move(400);
  }

  int SetParameters(const std::string& json) { return Set(json); }
  int Receive(unsigned uid, const std::vector<uint8_t>& packet, uint32_t ts, uint16_t seq) {
    return wrapper_->receivePacket(uid, packet.data(), static_cast<uint16_t>(packet.size()), 122,
                                   ts, seq);
  }

  void Stop() {
    wrapper_->stopCall();
    wrapper_->terminate();
    wrapper_.reset();
  }

 private:
  int Set(const std::string& json) { return config_->setParameters(json.c_str()); }

  tavro::rtc::RtcParameters* config_;
  Recorder* recorder_;
  NullChatObserver chatObserver_;
  std::unique_ptr<tavro::media::AudioEngineWrapper> wrapper_;
};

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
