// The audio receive road per 10 ms playout block, with 1, 4 and 17 users sending 20 ms Opus
// packets (OPUSFB, 48 kHz mono): ReceivedRawPacket of every packet due in the block (one per
// user every second block) and then NeedMorePlayData at 48 kHz mono, through the real players,
// audio coding modules, jitter buffers, conference mixer and output mixer. The reference, timed
// alternately with it, decodes the same packets with libopus and sums the users' 10 ms with
// saturation (ratio_to_opus_sum; target <= 1.35 at 4 users). p99_block_us is the 99th
// percentile of our block time (target under 10 ms at 17 users).
//
// BM_ReceiveWhilePlayout: 17 users' packets at real-time pace while another thread pulls
// playout every 10 ms, as the device does; p99_receive_us and max_receive_us are the times of
// single ReceivedRawPacket calls, which share the output mixer's lock with the playout pull.
#include <benchmark/benchmark.h>
#include <opus/opus.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include "chat_engine/audio_engine.h"
#include "chat_engine/audio_engine_impl.h"
#include "chat_engine/media_engine_context.h"
#include "chat_engine/media_engine_parameter_collection.h"
#include "chat_engine/output_mixer.h"
#include "chat_engine/real_audio_modules.h"
#include "chat_engine_api.h"
#include "main/rtc_parameters.h"
#include "ratio_to_reference.h"
#include "chat_engine/processing_module_adapter.h"

namespace {

using namespace TavroRTC;

// A device that never ticks by itself: the benchmark pulls playout.
class HandDevice : public che::DeviceModule {
 public:
  int32_t AddRef() override { return ++refs_; }
  int32_t Release() override {
    const int left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  int32_t TimeUntilNextProcess() override { return 1000; }
  int32_t Process() override { return 0; }
  int32_t RegisterEventObserver(che::DeviceEventCallback*) override { return 0; }
  int32_t RegisterAudioCallback(che::AudioTransport*) override { return 0; }
  int32_t SelectExternalDevice(bool) override { return 0; }
  int32_t Init() override { return 0; }
  int32_t Terminate() override { return 0; }
  int32_t InitPlayout() override { return 0; }
  int32_t StartPlayout() override { return 0; }
  int32_t StopPlayout() override { return 0; }

 private:
  std::atomic<int> refs_{0};
};

class BenchFactory : public che::AudioEngineModuleFactory {
 public:
  BenchFactory() { che::SetAudioEngineModuleFactory(this); }
  ~BenchFactory() override { che::SetAudioEngineModuleFactory(nullptr); }
  che::DeviceModule* CreateDeviceModule(tavro::media::MediaEngineContext*, int, int) override {
    return new HandDevice();
  }
  che::CodingModule* CreateCodingModule(tavro::media::MediaEngineContext* c, int id) override {
    return che::CreateRealCodingModule(c, id);
  }
  che::ProcessingModule* CreateProcessing(tavro::media::MediaEngineContext* c, int id) override {
    return che::CreateProcessingModule(c, id);
  }
  che::OutputMixer* CreateOutputMixer(int id, tavro::media::MediaEngineContext* c) override {
    OutputMixer* mixer = nullptr;
    OutputMixer::Create(mixer, static_cast<uint32_t>(id), c);
    return mixer;
  }
};

// 3 s of a chirp (200 Hz to 8 kHz) as 150 Opus packets behind the one-frame audio header.
const std::vector<std::vector<uint8_t>>& Packets() {
  static const std::vector<std::vector<uint8_t>> packets = [] {
    std::vector<std::vector<uint8_t>> out;
    const int rate = 48000;
    std::vector<int16_t> chirp(3 * rate);
    for (size_t i = 0; i < chirp.size(); ++i) {
      const double t = static_cast<double>(i) / rate;
      chirp[i] = static_cast<int16_t>(
          16000.0 * std::sin(2.0 * M_PI * (200.0 * t + 7800.0 * t * t / 6.0)));
    }
    int error = 0;
    OpusEncoder* encoder = opus_encoder_create(rate, 1, OPUS_APPLICATION_AUDIO, &error);
    opus_encoder_ctl(encoder, OPUS_SET_BITRATE(64000));
    for (size_t at = 0; at + 960 <= chirp.size(); at += 960) {
      uint8_t bytes[1500];
      const int n = opus_encode(encoder, chirp.data() + at, 960, bytes, sizeof(bytes));
      std::vector<uint8_t> packet = {0, 0, 0x10};
      packet.insert(packet.end(), bytes, bytes + (n > 0 ? n : 0));
      out.push_back(packet);
    }
    opus_encoder_destroy(encoder);
    return out;
  }();
  return packets;
}

// One engine with the recorder's playout settings.
struct Road {
  BenchFactory factory;
  std::unique_ptr<tavro::rtc::RtcParameters> config{tavro::rtc::createConfigEngine()};
  tavro::media::MediaEngineParameterCollection* collection = nullptr;
  tavro::media::MediaEngineContext context;
  AudioEngine* engine = nullptr;
  ChEBase* base = nullptr;
  ChENetwork* network = nullptr;

  Road() {
    collection = createParameterCollection(config.get());
    context.parameters = collection;
    config->setParameters("{\"che.audio.audioSampleRate\":48000}");
    config->setParameters("{\"che.audienceMode\":true}");
    engine = AudioEngine::Create(&context);
    base = ChEBase::GetInterface(engine);
    network = ChENetwork::GetInterface(engine);
    base->Init();
    base->StartPlayout();
  }
  ~Road() {
    network->Release();
    base->Terminate();
    base->Release();
    AudioEngine::Delete(engine);
    collection->release();
  }
  che::AudioTransport* transport() { return static_cast<AudioEngineImpl*>(engine); }
  int Pull(int16_t* block) {
    uint32_t out = 0;
    return transport()->NeedMorePlayData(480, 2, 1, 48000, block, out);
  }
};

int16_t Saturate(int32_t v) {
  return static_cast<int16_t>(std::min(32767, std::max(-32768, v)));
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// The reference of both road benchmarks: each user's packets decoded with libopus (past the
// 3-byte audio header) and the users' 10 ms summed with saturation, one block per call.
class OpusSumReference {
 public:
  OpusSumReference(int users, const std::vector<std::vector<uint8_t>>& packets)
      : users_(users), packets_(packets),
        decoded_(static_cast<size_t>(users), std::vector<int16_t>(960)) {
    for (int u = 0; u < users; ++u) {
      int error = 0;
      decoders_.push_back(opus_decoder_create(48000, 1, &error));
    }
  }
  ~OpusSumReference() {
    for (OpusDecoder* d : decoders_) opus_decoder_destroy(d);
  }
  OpusSumReference(const OpusSumReference&) = delete;
  OpusSumReference& operator=(const OpusSumReference&) = delete;

  void operator()() {
    const size_t half = block_ % 2;
    if (half == 0) {
      const auto& p = packets_[(block_ / 2) % packets_.size()];
      for (int u = 0; u < users_; ++u) {
        opus_decode(decoders_[static_cast<size_t>(u)], p.data() + 3,
                    static_cast<int>(p.size() - 3), decoded_[static_cast<size_t>(u)].data(), 960,
                    0);
      }
    }
    for (int i = 0; i < 480; ++i) {
      int32_t sum = 0;
      for (int u = 0; u < users_; ++u) sum += decoded_[static_cast<size_t>(u)][half * 480 + i];
      mix_[i] = Saturate(sum);
    }
    ++block_;
    benchmark::DoNotOptimize(mix_);
  }

 private:
  const int users_;
  const std::vector<std::vector<uint8_t>>& packets_;
  std::vector<OpusDecoder*> decoders_;
  std::vector<std::vector<int16_t>> decoded_;
  int16_t mix_[480];
  uint64_t block_ = 0;
};

void BM_ReceiveRoad(benchmark::State& state) {
  const int users = static_cast<int>(state.range(0));
  const auto& packets = Packets();
  Road road;
  int16_t block[480];
  uint64_t ourBlock = 0;
  std::vector<double> blockUs;
  blockUs.reserve(200000);

  auto ours = [&] {
    const auto start = std::chrono::steady_clock::now();
    if (ourBlock % 2 == 0) {
      const uint64_t n = ourBlock / 2;
      const auto& p = packets[n % packets.size()];
      for (int u = 0; u < users; ++u) {
        road.network->ReceivedRawPacket(static_cast<unsigned>(u + 1), p.data(),
                                        static_cast<uint16_t>(p.size()), 122,
                                        static_cast<uint32_t>(960 * n), static_cast<uint16_t>(n));
      }
    }
    road.Pull(block);
    ++ourBlock;
    blockUs.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
    benchmark::DoNotOptimize(block);
  };
  OpusSumReference opusSum(users, packets);
  auto reference = [&opusSum] { opusSum(); };
  // The jitter buffers fill during the first second.
  for (int i = 0; i < 100; ++i) ours();
  for (int i = 0; i < 100; ++i) reference();
  blockUs.clear();
  tavro_bench::RunAgainstReference(state, "opus_sum", ours, reference);
  state.counters["p99_block_us"] = Percentile(blockUs, 0.99);
  state.counters["users"] = users;
}
BENCHMARK(BM_ReceiveRoad)->Arg(1)->Arg(4)->Arg(17)->UseManualTime()->MinTime(2.0);

// The jitter-buffer path alone for comparison: each user's real audio coding module fed and
// pulled directly (no parse, players, conference mixer or output mixer), plus the same plain
// saturating sum, against the same reference.
void BM_CodingModulesOnly(benchmark::State& state) {
  const int users = static_cast<int>(state.range(0));
  const auto& packets = Packets();
  BenchFactory factory;
  std::vector<std::unique_ptr<che::CodingModule>> modules;
  for (int u = 0; u < users; ++u) {
    modules.emplace_back(che::CreateRealCodingModule(nullptr, u + 1));
    for (int i = 0; i < modules.back()->NumberOfCodecs(); ++i) {
      che::CodecInst c;
      if (modules.back()->Codec(i, &c) == 0 && c.pltype == 122) {
        modules.back()->RegisterReceiveCodec(c);
        break;
      }
    }
  }
  AudioFrame frame;
  int16_t mix[480];
  uint64_t ourBlock = 0;
  auto ours = [&] {
    if (ourBlock % 2 == 0) {
      const uint64_t n = ourBlock / 2;
      const auto& p = packets[n % packets.size()];
      for (auto& m : modules) {
        m->IncomingPayload(p.data() + 3, static_cast<uint16_t>(p.size() - 3), 122,
                           static_cast<uint32_t>(960 * n), static_cast<uint16_t>(n), 0);
      }
    }
    int32_t sum[480] = {};
    for (auto& m : modules) {
      frame.sample_rate_hz_ = 48000;
      int st = 0;
      m->PlayoutData10Ms(&frame, &st);
      for (int i = 0; i < 480; ++i) sum[i] += frame.data_[i];
    }
    for (int i = 0; i < 480; ++i) mix[i] = Saturate(sum[i]);
    ++ourBlock;
    benchmark::DoNotOptimize(mix);
  };
  OpusSumReference opusSum(users, packets);
  auto reference = [&opusSum] { opusSum(); };
  for (int i = 0; i < 100; ++i) ours();
  for (int i = 0; i < 100; ++i) reference();
  tavro_bench::RunAgainstReference(state, "opus_sum", ours, reference);
}
BENCHMARK(BM_CodingModulesOnly)->Arg(4)->UseManualTime()->MinTime(2.0);

void BM_ReceiveWhilePlayout(benchmark::State& state) {
  const int users = 17;
  const auto& packets = Packets();
  std::vector<double> receiveUs;
  for (auto _ : state) {
    Road road;
    std::atomic<bool> running{true};
    std::thread playout([&] {
      int16_t block[480];
      auto next = std::chrono::steady_clock::now();
      while (running.load()) {
        road.Pull(block);
        next += std::chrono::milliseconds(10);
        std::this_thread::sleep_until(next);
      }
    });
    const auto start = std::chrono::steady_clock::now();
    for (size_t n = 0; n < 100; ++n) {
      std::this_thread::sleep_until(start + std::chrono::milliseconds(20 * n));
      const auto& p = packets[n % packets.size()];
      for (int u = 0; u < users; ++u) {
        const auto t0 = std::chrono::steady_clock::now();
        road.network->ReceivedRawPacket(static_cast<unsigned>(u + 1), p.data(),
                                        static_cast<uint16_t>(p.size()), 122,
                                        static_cast<uint32_t>(960 * n), static_cast<uint16_t>(n));
        receiveUs.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                .count());
      }
    }
    running.store(false);
    playout.join();
  }
  state.counters["p99_receive_us"] = Percentile(receiveUs, 0.99);
  state.counters["max_receive_us"] = Percentile(receiveUs, 1.0);
  state.counters["median_receive_us"] = Percentile(receiveUs, 0.5);
}
BENCHMARK(BM_ReceiveWhilePlayout)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
