// Packet-loss concealment of the jitter buffer next to the codec's own, on real libopus packets
// (48 kHz mono speech, 20 ms) with 10 % random loss. For every lost packet ours runs Expand
// until 20 ms are concealed (and Merge on the packet that ends the loss); the reference is
// libopus's concealment, opus_decode with no data, for the same packets. Decoding the received
// packets is not counted on either side. ratio_to_reference: our time over libopus's (aim
// <= 1.0); us_per_10ms: our cost per concealed 10 ms.
#include <benchmark/benchmark.h>
#include <opus/opus.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

#include "modules/audio_coding/codecs/test_support/speech_fixture.h"
#include "modules/audio_coding/neteq/background_noise.h"
#include "modules/audio_coding/neteq/expand.h"
#include "modules/audio_coding/neteq/merge.h"
#include "modules/audio_coding/neteq/post_decode_vad.h"
#include "modules/audio_coding/neteq/random_vector.h"
#include "modules/audio_coding/neteq/sync_buffer.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRate = 48000;
constexpr int kFrame = 960;  // 20 ms

struct Stream {
  std::vector<std::vector<uint8_t>> packets;
  std::vector<bool> lost;
  int lost_count = 0;
};

std::vector<int16_t> Speech() {
  const std::vector<int16_t> s = codec_test::LoadSpeech(kRate, 21.0);
  if (s.size() < 20u * kRate) throw std::runtime_error("speech fixture missing");
  return std::vector<int16_t>(s.begin() + kRate, s.begin() + 21 * kRate);  // 20 s
}

const Stream& MakeStream() {
  static const Stream stream = [] {
    Stream s;
    const std::vector<int16_t> pcm = Speech();
    int err = 0;
    OpusEncoder* enc = opus_encoder_create(kRate, 1, OPUS_APPLICATION_VOIP, &err);
    if (enc == nullptr) throw std::runtime_error("opus encoder");
    std::mt19937 rng(40);
    std::bernoulli_distribution loss(0.10);
    for (size_t pos = 0; pos + kFrame <= pcm.size(); pos += kFrame) {
      std::vector<uint8_t> p(1500);
      const int n = opus_encode(enc, &pcm[pos], kFrame, p.data(), 1500);
      if (n <= 0) throw std::runtime_error("opus encode");
      p.resize(static_cast<size_t>(n));
      s.packets.push_back(p);
      // The first packets are always received: concealment needs a history.
      const bool lost = s.packets.size() > 5 && loss(rng);
      s.lost.push_back(lost);
      s.lost_count += lost ? 1 : 0;
    }
    opus_encoder_destroy(enc);
    return s;
  }();
  return stream;
}

double Since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// One pass over the stream; returns the seconds spent concealing by ours and by libopus.
void Pass(const Stream& s, double* ours_s, double* reference_s) {
  using namespace TavroRTC;
  int err = 0;
  OpusDecoder* ours_decoder = opus_decoder_create(kRate, 1, &err);
  OpusDecoder* reference = opus_decoder_create(kRate, 1, &err);
  BackgroundNoise bgn(1);
  PostDecodeVad vad;
  SyncBuffer sync(1, 4800);
  RandomVector random;
  std::unique_ptr<Expand> expand(ExpandFactory().Create(&bgn, &sync, &random, kRate, 1));
  Merge merge(kRate, 1, expand.get(), &sync);
  std::vector<int16_t> pcm(kFrame), ref_pcm(kFrame);
  AudioMultiVector block(1), out(1);
  block.AssertSize(4 * kFrame);
  out.AssertSize(4 * kFrame);
  int16_t mute[1] = {16384};
  bool previous_lost = false;
  for (size_t i = 0; i < s.packets.size(); ++i) {
    if (!s.lost[i]) {
      const auto& p = s.packets[i];
      if (opus_decode(ours_decoder, p.data(), static_cast<int>(p.size()), pcm.data(), kFrame, 0) !=
              kFrame ||
          opus_decode(reference, p.data(), static_cast<int>(p.size()), ref_pcm.data(), kFrame,
                      0) != kFrame) {
        throw std::runtime_error("opus packet refused");
      }
      if (previous_lost) {
        const Clock::time_point start = Clock::now();
        sync.set_next_index(sync.Size() - expand->overlap_length());
        out.Clear();
        merge.Process(pcm.data(), kFrame, mute, &out);
        sync.PushBack(out);
        expand->Reset();
        *ours_s += Since(start);
      } else {
        block.Clear();
        block.PushBackInterleaved(pcm.data(), kFrame);
        sync.PushBack(block);
        bgn.Estimate(sync, vad);
      }
      previous_lost = false;
      continue;
    }
    Clock::time_point start = Clock::now();
    size_t produced = 0;
    while (produced < static_cast<size_t>(kFrame)) {
      out.Clear();
      expand->Process(&out);
      sync.PushBack(out);
      produced += out.Size();
    }
    *ours_s += Since(start);
    start = Clock::now();
    if (opus_decode(reference, nullptr, 0, ref_pcm.data(), kFrame, 0) != kFrame) {
      throw std::runtime_error("opus concealment");
    }
    *reference_s += Since(start);
    // Keep our decoder's state in step without counting it.
    if (opus_decode(ours_decoder, nullptr, 0, pcm.data(), kFrame, 0) != kFrame) {
      throw std::runtime_error("opus concealment");
    }
    previous_lost = true;
  }
  opus_decoder_destroy(ours_decoder);
  opus_decoder_destroy(reference);
}

void BM_ConcealmentVsOpusPlc(benchmark::State& state) {
  const Stream& s = MakeStream();
  if (s.lost_count == 0) throw std::runtime_error("no loss");
  double ours_s = 0.0, reference_s = 0.0;
  int iterations = 0;
  for (auto _ : state) {
    double ours = 0.0, reference = 0.0;
    Pass(s, &ours, &reference);
    state.SetIterationTime(ours);
    ours_s += ours;
    reference_s += reference;
    ++iterations;
  }
  const double concealed_10ms = 2.0 * s.lost_count * iterations;
  state.counters["lost_packets"] = s.lost_count;
  state.counters["us_per_10ms"] = ours_s / concealed_10ms * 1e6;
  state.counters["reference_us_per_10ms"] = reference_s / concealed_10ms * 1e6;
  state.counters["ratio_to_reference"] = ours_s / reference_s;
}
BENCHMARK(BM_ConcealmentVsOpusPlc)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
