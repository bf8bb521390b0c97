// The whole audio receive path per 10 ms tick for N users: each user's due libopus packet
// (20 ms of espeak-ng speech) through its audio coding module's IncomingPayload, one
// PlayoutData10Ms(48000) per user (NetEq, decoding and any resampling inside), then the
// conference mixer's push of every user's frame, Process and GetMixedFrame. The reference is
// opus_decode alone on the same packets at 48 kHz, in the same run, alternating per second of
// audio (ratio_to_opus_decode; aim: <= 1.25 at N = 3 without loss). Also reported: p99 of our
// tick cost, with 10 % of the packets lost (the reference decodes only what arrives), and with
// 16 kHz Opus decoded at 16 kHz and resampled to 48 kHz; BM_LargestUsersUnder10ms looks for the
// largest N whose p99 tick stays under 10 ms on one core.
#include <benchmark/benchmark.h>
#include <opus/opus.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "modules/audio_coding/main/acm2/interface/audio_coding_module.h"
#include "modules/audio_conference_mixer/interface/audio_conference_mixer.h"
#include "speech_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;
using TavroRTC::AudioCodingModule;
using TavroRTC::AudioFrame;

const int kTicksPerIteration = 100;  // one second

struct Stream {
  int rate;  // 48000 or 16000
  std::vector<std::vector<uint8_t>> packets;
};

// 20 ms packets of a minute of the speech fixture at the given rate, peaks at -6 dBFS.
const Stream& Packets(int rate) {
  static Stream streams[2] = {{48000, {}}, {16000, {}}};
  Stream& s = streams[rate == 48000 ? 0 : 1];
  if (!s.packets.empty()) return s;
  std::vector<int16_t> speech = tavro_test::LoadSpeech(16000);
  if (speech.empty()) abort();
  speech.resize(std::min<size_t>(speech.size(), 60 * 16000));
  int peak = 1;
  for (int16_t v : speech) peak = std::max(peak, std::abs(static_cast<int>(v)));
  std::vector<int16_t> pcm;
  const int factor = rate / 16000;
  for (int16_t v : speech) {
    // Sample-and-hold up to 48 kHz is enough to give the encoder real 48 kHz input.
    for (int i = 0; i < factor; ++i) pcm.push_back(static_cast<int16_t>(v * 16384 / peak));
  }
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(rate, 1, OPUS_APPLICATION_VOIP, &err);
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(32000));
  const int frame = rate / 50;
  unsigned char buf[1500];
  for (size_t pos = 0; pos + frame <= pcm.size(); pos += frame) {
    const int bytes = opus_encode(enc, &pcm[pos], frame, buf, sizeof(buf));
    if (bytes <= 0) abort();
    s.packets.emplace_back(buf, buf + bytes);
  }
  opus_encoder_destroy(enc);
  return s;
}

// Deterministic loss pattern: packet k is lost with the given percentage.
bool Lost(uint32_t k, int loss_percent) {
  uint32_t h = k * 2654435761u;
  h ^= h >> 15;
  return static_cast<int>(h % 100) < loss_percent;
}

class ReceivePath {
 public:
  ReceivePath(int users, int rate, int loss_percent)
      : stream_(Packets(rate)), loss_percent_(loss_percent),
        mixer_(TavroRTC::AudioConferenceMixer::Create(nullptr, 1)) {
    TavroRTC::CodecInst codec;
    AudioCodingModule::Codec(rate == 48000 ? "OPUSFB" : "OPUS", &codec, rate, 1, -1);
    payload_type_ = static_cast<uint8_t>(codec.pltype);
    for (int u = 0; u < users; ++u) {
      modules_.emplace_back(AudioCodingModule::Create(nullptr, u + 1));
      if (modules_.back()->RegisterReceiveCodec(codec) != 0) abort();
      int err = 0;
      decoders_.push_back(opus_decoder_create(48000, 1, &err));
    }
  }
  ~ReceivePath() {
    for (OpusDecoder* d : decoders_) opus_decoder_destroy(d);
  }

  // Packet index of user u at packet time k: users start at different places in the speech.
  const std::vector<uint8_t>& PacketOf(size_t u, uint32_t k) const {
    return stream_.packets[(k + u * 977) % stream_.packets.size()];
  }

  void OurTick() {
    const bool due = tick_ % 2 == 0;
    const uint32_t k = tick_ / 2;
    const uint32_t step = static_cast<uint32_t>(stream_.rate / 50);
    for (size_t u = 0; u < modules_.size(); ++u) {
      if (due && !Lost(k * 31 + u, loss_percent_)) {
        const std::vector<uint8_t>& p = PacketOf(u, k);
        modules_[u]->IncomingPayload(p.data(), static_cast<int32_t>(p.size()), payload_type_,
                                     k * step, static_cast<uint16_t>(k), false);
      }
      int flag = 0;
      modules_[u]->PlayoutData10Ms(48000, &frame_, flag);
      frame_.id_ = static_cast<int>(u) + 1;
      frame_.mix_level_ = 1.0f;
      mixer_->PushParticipantFrame(static_cast<int>(u) + 1, frame_);
    }
    mixer_->Process();
    mixer_->GetMixedFrame(&mixed_);
    benchmark::DoNotOptimize(mixed_.data_);
    ++tick_;
  }

  void ReferenceTick() {
    if (ref_tick_ % 2 == 0) {
      const uint32_t k = ref_tick_ / 2;
      for (size_t u = 0; u < decoders_.size(); ++u) {
        if (Lost(k * 31 + u, loss_percent_)) continue;
        const std::vector<uint8_t>& p = PacketOf(u, k);
        opus_decode(decoders_[u], p.data(), static_cast<int32_t>(p.size()), pcm_, 960, 0);
      }
      benchmark::DoNotOptimize(pcm_);
    }
    ++ref_tick_;
  }

 private:
  const Stream& stream_;
  const int loss_percent_;
  uint8_t payload_type_ = 0;
  std::vector<std::unique_ptr<AudioCodingModule>> modules_;
  std::vector<OpusDecoder*> decoders_;
  std::unique_ptr<TavroRTC::AudioConferenceMixer> mixer_;
  AudioFrame frame_, mixed_;
  int16_t pcm_[960];
  uint32_t tick_ = 0, ref_tick_ = 0;
};

double P99(std::vector<double> v) {
  if (v.empty()) return 0;
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(v.size() * 0.99));
  std::nth_element(v.begin(), v.begin() + i, v.end());
  return v[i];
}

void Run(benchmark::State& state, int rate, int loss_percent) {
  const int users = static_cast<int>(state.range(0));
  ReceivePath path(users, rate, loss_percent);
  for (int t = 0; t < 50; ++t) {  // settle the jitter buffers
    path.OurTick();
    path.ReferenceTick();
  }
  std::vector<double> ticks;
  double ours = 0, reference = 0;
  for (auto _ : state) {
    double iteration = 0;
    for (int t = 0; t < kTicksPerIteration; ++t) {
      const Clock::time_point a = Clock::now();
      path.OurTick();
      const double s = std::chrono::duration<double>(Clock::now() - a).count();
      ticks.push_back(s);
      iteration += s;
    }
    const Clock::time_point b = Clock::now();
    for (int t = 0; t < kTicksPerIteration; ++t) path.ReferenceTick();
    reference += std::chrono::duration<double>(Clock::now() - b).count();
    ours += iteration;
    state.SetIterationTime(iteration);
  }
  if (reference > 0) state.counters["ratio_to_opus_decode"] = ours / reference;
  state.counters["opus_decode_us_per_tick"] = reference / ticks.size() * 1e6;
  state.counters["tick_us"] = ours / ticks.size() * 1e6;
  state.counters["p99_tick_us"] = P99(ticks) * 1e6;
}

void BM_ReceivePath48k(benchmark::State& state) { Run(state, 48000, 0); }
void BM_ReceivePath48kLoss10(benchmark::State& state) { Run(state, 48000, 10); }
void BM_ReceivePath16kResampled(benchmark::State& state) { Run(state, 16000, 0); }
BENCHMARK(BM_ReceivePath48k)->Arg(1)->Arg(3)->Arg(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReceivePath48kLoss10)->Arg(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReceivePath16kResampled)->Arg(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// Doubles N, then bisects, until the p99 of 200 ticks is just under 10 ms.
void BM_LargestUsersUnder10ms(benchmark::State& state) {
  auto p99_ms = [](int users) {
    ReceivePath path(users, 48000, 0);
    for (int t = 0; t < 20; ++t) path.OurTick();
    std::vector<double> ticks;
    for (int t = 0; t < 200; ++t) {
      const Clock::time_point a = Clock::now();
      path.OurTick();
      ticks.push_back(std::chrono::duration<double>(Clock::now() - a).count());
    }
    return P99(ticks) * 1e3;
  };
  int largest = 0;
  for (auto _ : state) {
    int lo = 1, hi = 8;
    while (p99_ms(hi) < 10.0 && hi < 4096) {
      lo = hi;
      hi *= 2;
    }
    while (hi - lo > std::max(1, lo / 16)) {
      const int mid = (lo + hi) / 2;
      (p99_ms(mid) < 10.0 ? lo : hi) = mid;
    }
    largest = lo;
  }
  state.counters["largest_users_p99_under_10ms"] = largest;
}
BENCHMARK(BM_LargestUsersUnder10ms)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
