// Recovery of one video FEC frame by the engine's block erasure decoder, next to ISA-L
// recovering the same shape in the same run: the same lost media packets restored from the
// same number of surviving packets, ISA-L inverting its matrix and running ec_encode_data.
// The figure is the counter "ratio" = our time / ISA-L's time per frame (target <= 50).
// The Reed-Solomon column decoder the block decoder falls back to is timed beside them.
//
// A second benchmark feeds 10 s of 720p H.264 at 2 Mbit/s with 5 % random loss through the
// whole FEC decoder (receive path and decode thread) and reports the process CPU time spent
// per second of stream: "core_share".
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

extern "C" {
#include <isa-l/erasure_code.h>
}

#include "modules/vbfec/interface/fec_decoder.h"
#include "modules/vbfec/interface/fec_encoder.h"
#include "modules/vbfec/interface/fec_packet.h"
#include "modules/vbfec/interface/reed_solomon.h"
#include "system_wrappers/interface/clock.h"
#include "test_support/x264_clip.h"

namespace {

using Steady = std::chrono::steady_clock;
using TavroRTC::kRsCodewordLength;

const int kPayload = 1364;

double Ns(Steady::time_point from) {
  return std::chrono::duration<double, std::nano>(Steady::now() - from).count();
}

// One frame's packets as Reed-Solomon rows: media i in row i, parity j in row 255 - n + j.
struct Frame {
  Frame(int k, int n) : k(k), n(n), storage(static_cast<size_t>(kRsCodewordLength) * kPayload, 0) {
    std::mt19937 rng(k * 1000 + n);
    for (int i = 0; i < k; ++i) {
      for (int c = 0; c < kPayload; ++c) Row(i)[c] = static_cast<uint8_t>(rng());
    }
    TavroRTC::RsGenerator generator;
    TavroRTC::rs_build_generator(n, &generator);
    uint8_t data[kRsCodewordLength];
    uint8_t parity[kRsCodewordLength];
    for (int c = 0; c < kPayload; ++c) {
      for (int i = 0; i < k; ++i) data[i] = Row(i)[c];
      TavroRTC::rs_encode_shortened(data, k, parity, n, generator);
      for (int j = 0; j < n; ++j) Row(kRsCodewordLength - n + j)[c] = parity[j];
    }
    original = storage;
    for (int i = 0; i < kRsCodewordLength; ++i) {
      rows[i] = (i < k || i >= kRsCodewordLength - n) ? Row(i) : nullptr;
    }
  }
  uint8_t* Row(int i) { return storage.data() + static_cast<size_t>(i) * kPayload; }

  int k, n;
  std::vector<uint8_t> storage;
  std::vector<uint8_t> original;
  uint8_t* rows[kRsCodewordLength];
};

// ISA-L's side: a Cauchy code of the same k and n over the same frame data, recovering the
// same erased media packets from the first k survivors.
class IsalRecovery {
 public:
  IsalRecovery(Frame* frame, const std::vector<int>& erased)
      : k_(frame->k), n_(frame->n), erased_(erased) {
    encode_.resize(static_cast<size_t>(k_ + n_) * k_);
    gf_gen_cauchy1_matrix(encode_.data(), k_ + n_, k_);
    blocks_.assign(static_cast<size_t>(k_ + n_) * kPayload, 0);
    for (int i = 0; i < k_; ++i) memcpy(Block(i), frame->Row(i), kPayload);
    std::vector<uint8_t> tables(32 * static_cast<size_t>(k_) * n_);
    ec_init_tables(k_, n_, encode_.data() + static_cast<size_t>(k_) * k_, tables.data());
    std::vector<uint8_t*> data, coding;
    for (int i = 0; i < k_; ++i) data.push_back(Block(i));
    for (int j = 0; j < n_; ++j) coding.push_back(Block(k_ + j));
    ec_encode_data(kPayload, k_, n_, tables.data(), data.data(), coding.data());
    original_ = blocks_;
    for (int i = 0, taken = 0; i < k_ + n_ && taken < k_; ++i) {
      if (std::find(erased_.begin(), erased_.end(), i) != erased_.end()) continue;
      survivors_.push_back(i);
      ++taken;
    }
    for (int e : erased_) out_.push_back(Block(e));
    for (int s : survivors_) in_.push_back(Block(s));
    tables_.resize(32 * static_cast<size_t>(k_) * erased_.size());
  }

  // The whole recovery of one frame: invert, make the tables, restore.
  void Recover() {
    const int e = static_cast<int>(erased_.size());
    std::vector<uint8_t> b(static_cast<size_t>(k_) * k_), inverse(b.size()), decode(static_cast<size_t>(e) * k_);
    for (int r = 0; r < k_; ++r) {
      memcpy(&b[static_cast<size_t>(r) * k_], &encode_[static_cast<size_t>(survivors_[r]) * k_], k_);
    }
    if (gf_invert_matrix(b.data(), inverse.data(), k_) != 0) abort();
    for (int i = 0; i < e; ++i) {
      memcpy(&decode[static_cast<size_t>(i) * k_], &inverse[static_cast<size_t>(erased_[i]) * k_], k_);
    }
    ec_init_tables(k_, e, decode.data(), tables_.data());
    Restore();
  }
  // ec_encode_data alone, with the tables of the last Recover.
  void Restore() {
    ec_encode_data(kPayload, k_, static_cast<int>(erased_.size()), tables_.data(), in_.data(),
                   out_.data());
  }
  void Erase() {
    for (int e : erased_) memset(Block(e), 0, kPayload);
  }
  bool Restored() const { return blocks_ == original_; }

 private:
  uint8_t* Block(int i) { return blocks_.data() + static_cast<size_t>(i) * kPayload; }

  int k_, n_;
  std::vector<int> erased_;
  std::vector<uint8_t> encode_;
  std::vector<uint8_t> blocks_;
  std::vector<uint8_t> original_;
  std::vector<int> survivors_;
  std::vector<uint8_t*> in_, out_;
  std::vector<uint8_t> tables_;
};

void RunRecovery(benchmark::State& state, int k, int n, int erasures) {
  Frame frame(k, n);
  std::vector<int> erased;
  for (int i = 0; i < erasures; ++i) erased.push_back(i * k / erasures);
  IsalRecovery isal(&frame, erased);
  TavroRTC::RsErasureBlockDecoder decoder;

  // Both restore the frame exactly.
  for (int e : erased) memset(frame.Row(e), 0, kPayload);
  decoder.Prepare(erased.data(), erasures, n, frame.rows);
  decoder.Decode(frame.rows, kPayload, true);
  isal.Erase();
  isal.Recover();
  if (frame.storage != frame.original || !isal.Restored()) {
    state.SkipWithError("recovery is not exact");
    return;
  }

  double ours_ns = 0, isal_ns = 0, isal_encode_ns = 0, column_ns = 0;
  int64_t frames = 0;
  for (auto _ : state) {
    for (int e : erased) memset(frame.Row(e), 0, kPayload);
    Steady::time_point start = Steady::now();
    decoder.Prepare(erased.data(), erasures, n, frame.rows);
    decoder.Decode(frame.rows, kPayload, true);
    const double ours = Ns(start);
    benchmark::DoNotOptimize(frame.storage.data());

    isal.Erase();
    start = Steady::now();
    isal.Recover();
    isal_ns += Ns(start);
    isal.Erase();
    start = Steady::now();
    isal.Restore();
    isal_encode_ns += Ns(start);

    // The column decoder over the same frame (every column through rs_decode_erasures).
    if (frames < 20) {
      for (int e : erased) memset(frame.Row(e), 0, kPayload);
      start = Steady::now();
      uint8_t codeword[kRsCodewordLength];
      for (int c = 0; c < kPayload; ++c) {
        for (int p = 0; p < kRsCodewordLength; ++p) codeword[p] = frame.rows[p] ? frame.rows[p][c] : 0;
        TavroRTC::rs_decode_erasures(codeword, erased.data(), erasures, n);
        for (int e : erased) frame.rows[e][c] = codeword[e];
      }
      column_ns += Ns(start);
    }
    ours_ns += ours;
    state.SetIterationTime(ours * 1e-9);
    ++frames;
  }
  state.counters["ours_us"] = ours_ns / frames / 1000;
  state.counters["isal_us"] = isal_ns / frames / 1000;
  state.counters["ratio"] = ours_ns / isal_ns;
  state.counters["ratio_encode_only"] = ours_ns / isal_encode_ns;
  state.counters["column_decoder_us"] = column_ns / std::min<int64_t>(frames, 20) / 1000;
}

void BM_Recover_k20_n5_5erased(benchmark::State& s) { RunRecovery(s, 20, 5, 5); }
void BM_Recover_k204_n51_51erased(benchmark::State& s) { RunRecovery(s, 204, 51, 51); }
BENCHMARK(BM_Recover_k20_n5_5erased)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Recover_k204_n51_51erased)->UseManualTime()->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------------------------------------
// Share of a core

class FakeClock : public TavroRTC::Clock {
 public:
  int64_t NowMs() override { return now_ms_.load(); }
  int64_t NowUs() override { return now_ms_.load() * 1000; }
  void NowNtp(uint32_t& seconds, uint32_t& fractions) override {
    seconds = static_cast<uint32_t>(NowMs() / 1000);
    fractions = 0;
  }
  int64_t NowNtpMs() override { return NowMs(); }
  void AdvanceMs(int64_t ms) { now_ms_ += ms; }

 private:
  std::atomic<int64_t> now_ms_{1000};
};

class CountingSink : public TavroRTC::FecFrameSink {
 public:
  int32_t DeliverUserPayload(uint32_t, const uint8_t*, uint32_t, const TavroRTC::TavroRtcRTPHeader&,
                             int32_t) override {
    ++frames;
    return 0;
  }
  std::atomic<int> frames{0};
};

double ProcessCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

void RunCoreShare(benchmark::State& state, int level) {
  const int kFrames = 300;  // 10 s at 30 frames a second
  static std::vector<TavroRTC::test::EncodedUnit> clip;
  if (clip.empty()) {
    TavroRTC::test::X264Config config;
    config.width = 1280;
    config.height = 720;
    config.bitrate_kbps = 2000;
    clip = TavroRTC::test::EncodeClip(config, kFrames);
  }
  // Packets as the sender makes them, 5 % lost at random.
  TavroRTC::FecEncoder encoder;
  encoder.Init(nullptr);
  std::mt19937 rng(5);
  std::vector<std::vector<std::vector<uint8_t>>> frames;
  int64_t stream_bytes = 0;
  for (int f = 0; f < kFrames; ++f) {
    int32_t k = 0;
    const std::vector<uint8_t>& unit = clip[f].bytes;
    stream_bytes += static_cast<int64_t>(unit.size());
    const int total = encoder.EncodeFrame(unit.data(), static_cast<uint32_t>(unit.size()), f * 3000,
                                          &k, f, level);
    std::vector<std::vector<uint8_t>> packets;
    for (int i = 0; i < total; ++i) {
      if (std::uniform_real_distribution<double>(0, 1)(rng) < 0.05) continue;
      std::vector<uint8_t> p(TavroRTC::kFecMaxPacketLength);
      p.resize(encoder.GetPacket(p.data(), i));
      p[1] = static_cast<uint8_t>((p[1] & 0x80) | TavroRTC::kFecCodeH264);
      packets.push_back(p);
    }
    frames.push_back(packets);
  }

  double cpu = 0;
  int delivered = 0;
  for (auto _ : state) {
    FakeClock clock;
    CountingSink sink;
    const double start = ProcessCpuSeconds();
    {
      TavroRTC::FecDecoder decoder(1, &clock);
      decoder.SetUnpacker(&sink);
      for (const auto& packets : frames) {
        for (const auto& p : packets) {
          decoder.IncomingPacket(p.data(), static_cast<int32_t>(p.size()), true);
        }
        clock.AdvanceMs(33);
      }
      // Until the decode thread has handed over what it can (a lost frame is given up).
      const Steady::time_point deadline = Steady::now() + std::chrono::seconds(30);
      int last = -1;
      while (sink.frames != last && Steady::now() < deadline) {
        last = sink.frames;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    const double used = ProcessCpuSeconds() - start;
    cpu += used;
    delivered = sink.frames;
    state.SetIterationTime(used);
  }
  state.counters["core_share"] = cpu / state.iterations() / (kFrames / 30.0);
  state.counters["stream_kbps"] = stream_bytes * 8 / 10.0 / 1000;
  state.counters["frames_delivered"] = delivered;
}

// Level 1 is what the feedback manager chooses after a key frame outside live broadcasting;
// level 3 a lighter protection.
void BM_DecoderCoreShare_720p_2Mbps_5pctLoss_Level1(benchmark::State& s) { RunCoreShare(s, 1); }
void BM_DecoderCoreShare_720p_2Mbps_5pctLoss_Level3(benchmark::State& s) { RunCoreShare(s, 3); }
BENCHMARK(BM_DecoderCoreShare_720p_2Mbps_5pctLoss_Level1)->UseManualTime()->Iterations(3);
BENCHMARK(BM_DecoderCoreShare_720p_2Mbps_5pctLoss_Level3)->UseManualTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
