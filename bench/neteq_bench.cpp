// The whole jitter buffer per 10 ms on real libopus packets (48 kHz mono speech, 20 ms):
// InsertPacket of each arriving packet and one GetAudio per 10 ms, decoding included, next to
// opus_decode of the same packets in the same run. ratio_to_reference: our time over libopus's
// (aim <= 1.15 at 0 % loss); p99_us: 99th percentile of one 10 ms cycle; allocs_per_cycle:
// operator new calls per steady-state cycle (packets and list nodes only are expected).
#include <benchmark/benchmark.h>
#include <opus/opus.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>
#include <random>
#include <stdexcept>
#include <vector>

#include "modules/audio_coding/codecs/test_support/speech_fixture.h"
#include "modules/audio_coding/neteq/neteq.h"
#include "system_wrappers/interface/clock.h"
#include "allocation_counter.h"


namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr int kRate = 48000;
constexpr int kFrame = 960;

// The encoded packets are built on the first call and kept in a function-local static, so the
// encoder runs once and both loss settings, and both decoders, work on identical bytes.
const std::vector<std::vector<uint8_t>>& Packets() {
  static const std::vector<std::vector<uint8_t>> packets = [] {
    const std::vector<int16_t> s = codec_test::LoadSpeech(kRate, 21.0);
    if (s.size() < 20u * kRate) throw std::runtime_error("speech fixture missing");
    int err = 0;
    OpusEncoder* enc = opus_encoder_create(kRate, 1, OPUS_APPLICATION_VOIP, &err);
    opus_encoder_ctl(enc, OPUS_SET_BITRATE(32000));
    std::vector<std::vector<uint8_t>> out;
    // Encoding starts one second into the fixture and stops at 21 s, which gives 20 s / 20 ms =
    // 1000 packets.
    for (size_t pos = kRate; pos + kFrame <= 21u * kRate; pos += kFrame) {
      uint8_t buf[1500];
      const int n = opus_encode(enc, &s[pos], kFrame, buf, sizeof(buf));
      // An encoder error becomes an empty packet instead of a negative range, so a packet's index
      // still gives its place in time.
      out.emplace_back(buf, buf + std::max(n, 0));
    }
    opus_encoder_destroy(enc);
    return out;
  }();
  return packets;
}

// Each iteration plays the whole stream through a new NetEq, then through a new Opus decoder. The
// loss pattern is drawn once, before the loop, so both sides miss the same packets in each
// iteration.
void BM_NetEqVsOpusDecode(benchmark::State& state) {
  const double loss = state.range(0) / 100.0;
  const auto& packets = Packets();
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<bool> lost(packets.size());
  // Packets 0 to 10 are never dropped, so both sides have real audio before the first gap. The
  // fixed seed repeats the pattern from run to run.
  for (size_t i = 0; i < lost.size(); ++i) lost[i] = i > 10 && u(rng) < loss;
  std::vector<double> cycle_us;
  double ours_s = 0, reference_s = 0;
  size_t steady_allocs = 0, steady_cycles = 0, steady_inserts = 0;
  std::vector<int16_t> out(5760);
  for (auto _ : state) {
    // Time is simulated: the clock starts at 0 and moves 10 ms after each GetAudio, however long
    // the call really took.
    TavroRTC::ManualClock clock(0);
    TavroRTC::NetEq::Config config;
    config.sample_rate_hz = kRate;
    config.clock = &clock;
    std::unique_ptr<TavroRTC::NetEq> neteq(TavroRTC::NetEq::Create(config));
    neteq->RegisterPayloadType(TavroRTC::kDecoderOpusFB, 111);
    const auto start = SteadyClock::now();
    for (size_t block = 0; block < packets.size() * 2; ++block) {
      const auto c0 = SteadyClock::now();
      const size_t allocs0 = tavro_bench::g_allocations.load();
      bool inserted = false;
      // A packet holds 20 ms and a cycle plays 10 ms, so only even blocks insert. Block 6 delivers
      // packet 3, with sequence number 3 and timestamp 2880, and a receive time of 6 * 480 = 2880
      // as well. A lost packet leaves a gap in the numbering.
      if (block % 2 == 0 && !lost[block / 2]) {
        TavroRTC::TavroRtcRTPHeader h;
        h.header.payloadType = 111;
        h.header.sequenceNumber = static_cast<uint16_t>(block / 2);
        h.header.timestamp = static_cast<uint32_t>(block / 2 * kFrame);
        neteq->InsertPacket(h, packets[block / 2].data(),
                            static_cast<int>(packets[block / 2].size()),
                            static_cast<uint32_t>(block * 480), false);
        inserted = true;
      }
      int samples = 0, channels = 0, change = 0;
      TavroRTC::NetEqOutputType type;
      neteq->GetAudio(out.size(), out.data(), &samples, &channels, &type, change);
      clock.AdvanceMs(10);
      // The first 201 cycles, about two seconds, are left out of the allocation counts as warm-up.
      if (block > 200) {
        steady_allocs += tavro_bench::g_allocations.load() - allocs0;
        ++steady_cycles;
        steady_inserts += inserted;
      }
      // The elapsed time is computed before push_back runs, and the allocations were read earlier,
      // so growth of this vector enters neither figure of the cycle.
      cycle_us.push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - c0).count());
    }
    ours_s += std::chrono::duration<double>(SteadyClock::now() - start).count();

    int err = 0;
    OpusDecoder* dec = opus_decoder_create(kRate, 1, &err);
    const auto r0 = SteadyClock::now();
    for (size_t i = 0; i < packets.size(); ++i) {
      if (lost[i]) {
        // With no data, the frame size tells libopus how much audio to conceal, so it must be the
        // lost 20 ms and not the 5760-sample capacity used below.
        opus_decode(dec, nullptr, 0, out.data(), kFrame, 0);
      } else {
        opus_decode(dec, packets[i].data(), static_cast<int>(packets[i].size()), out.data(),
                    5760, 0);
      }
    }
    reference_s += std::chrono::duration<double>(SteadyClock::now() - r0).count();
    opus_decoder_destroy(dec);
    state.SetIterationTime(std::chrono::duration<double>(SteadyClock::now() - start).count());
  }
  std::sort(cycle_us.begin(), cycle_us.end());
  state.counters["ratio_to_reference"] = ours_s / reference_s;
  // Three iterations of 2000 cycles give 6000 sorted values, and the index is 5940.
  state.counters["p99_us"] = cycle_us[cycle_us.size() * 99 / 100];
  state.counters["allocs_per_cycle"] =
      steady_cycles ? static_cast<double>(steady_allocs) / steady_cycles : 0;
  state.counters["allocs_per_insert"] =
      steady_inserts ? static_cast<double>(steady_allocs) / steady_inserts : 0;
}
BENCHMARK(BM_NetEqVsOpusDecode)->Arg(0)->Arg(10)->UseManualTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
