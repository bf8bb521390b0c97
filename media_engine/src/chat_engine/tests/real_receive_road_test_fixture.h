// The real receive road suites' shared pieces (real_receive_road_test.cpp,
// real_receive_timing_test.cpp): the real modules with the coding module's registrations
// recorded, the recorder's observer and files, the Opus chirp and its reference, and a
// recorder's call on the real modules on a clock the test moves. Internal linkage, as in the
// suites' own files: a unity batch puts them beside other suites' helpers.
#pragma once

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

}  // namespace
}  // namespace TavroRTC
