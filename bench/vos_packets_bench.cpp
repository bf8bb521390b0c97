// Media-server packets and the SEI layout:
// - decoding a PAudioData_v2 datagram (100-byte payload) and a PVideoData3 datagram (1,100-byte
//   payload) into the media packet records, against copying the same datagram bytes into an
//   owned std::string (ratio_to_copy, target <= 1.5), the two in alternating batches;
// - SeiEncoder::encode of a 9-region layout against the recording library's encodeMixingLayout
//   of the same layout (ratio_to_librec, target <= 1.2). The library's per-region info lines
//   are filtered out of the run (each still costs it a getpid() call); as a stricter reference
//   the same layout's bare Thrift write into a memory buffer (ratio_to_thrift_write).
// Each figure is measured with its reference in alternating batches within one benchmark.
#include <benchmark/benchmark.h>

#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "call_engine/rtc_packet.h"
#include "call_engine/sei_encoder.h"
#include "call_engine/vos_protocol.h"
#include "rec_engine/layout_encoder.h"

namespace {

using namespace tavro::rtc;
using namespace tavro::rtc::protocol;
using Clock = std::chrono::steady_clock;

constexpr size_t kAudioPayload = 100;
constexpr size_t kVideoPayload = 1100;
constexpr int kRegions = 9;

// Ours and the reference in alternating batches within one benchmark, so that the load of a
// shared machine falls on both alike; the ratio is of their summed times.
constexpr int kBatch = 256;

template <typename Ours, typename Reference>
void interleaved(benchmark::State& state, Ours ours, Reference reference) {
  Clock::duration oursTime{}, referenceTime{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) ours();
    auto t1 = Clock::now();
    for (int i = 0; i < kBatch; ++i) reference();
    auto t2 = Clock::now();
    oursTime += t1 - t0;
    referenceTime += t2 - t1;
  }
  double n = static_cast<double>(state.iterations()) * kBatch;
  double oursNs = std::chrono::duration<double, std::nano>(oursTime).count() / n;
  double referenceNs = std::chrono::duration<double, std::nano>(referenceTime).count() / n;
  state.counters["ns_per_datagram"] = oursNs;
  state.counters["copy_ns_per_datagram"] = referenceNs;
  state.counters["ratio_to_copy"] = oursNs / referenceNs;
}

std::string frameOf(const tavro::commons::packet& p) {
  tavro::commons::packer k;
  p.pack(k);
  return std::string(k.buffer(), k.length());
}

std::string audioDatagram() {
  audio_packet_t r;
  r.seq = 1234;
  r.sentTs = 5678;
  r.codec = 9;
  r.timestamp = 960;
  r.setPayload(std::string(kAudioPayload, 'a'));
  PAudioData_v2 p;
  fromRecord(1, 2, r, p);
  return frameOf(p);
}

std::string videoDatagram() {
  video_packet_t r;
  r.seq = 77;
  r.frameNumber = 0x123456;
  r.frameType = 2;
  r.codec = 1;
  r.setPayload(std::string(kVideoPayload, 'v'));
  PVideoData3 p;
  fromRecord(1, 2, r, p);
  return frameOf(p);
}

// The receive path of the link for these uris: an unpacker after the length word, decoded
// straight into the record.
template <typename R, typename Decode>
bool decodeInto(const std::string& datagram, R& record, Decode decode) {
  tavro::commons::unpacker u(datagram.data(), static_cast<uint16_t>(datagram.size()), 2);
  return decode(u, 1000, 0, record);
}

void BM_DecodeAudioData_v2(benchmark::State& state) {
  std::string datagram = audioDatagram();
  interleaved(
      state,
      [&] {
        audio_packet_t record;
        bool ok = decodeInto(datagram, record, decodeAudioRecord);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(record.payload.data());
      },
      [&] {
        std::string owned(datagram.data(), datagram.size());
        benchmark::DoNotOptimize(owned.data());
      });
}
BENCHMARK(BM_DecodeAudioData_v2);

void BM_DecodeVideoData3(benchmark::State& state) {
  std::string datagram = videoDatagram();
  interleaved(
      state,
      [&] {
        video_packet_t record;
        bool ok = decodeInto(datagram, record, decodeVideoRecord);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(record.payload.data());
      },
      [&] {
        std::string owned(datagram.data(), datagram.size());
        benchmark::DoNotOptimize(owned.data());
      });
}
BENCHMARK(BM_DecodeVideoData3);

// One layout in both forms: the host's and the engine's command.
struct NineRegions {
  tavro::recording::VideoMixingLayout::Region host[kRegions];
  tavro::recording::VideoMixingLayout hostLayout;
  CmdSeiLayout cmd;

  NineRegions() {
    for (int i = 0; i < kRegions; ++i) {
      auto& r = host[i];
      r.uid = 1000u + static_cast<unsigned>(i);
      r.x = (i % 3) / 3.0;
      r.y = (i / 3) / 3.0;
      r.width = 1 / 3.0;
      r.height = 1 / 3.0;
      r.zOrder = i;
      r.alpha = i % 2 ? 0.5 : 1.0;
      r.renderMode = 1;
      PSeiRegion s;
      s.uid = r.uid;
      s.x = r.x;
      s.y = r.y;
      s.width = r.width;
      s.height = r.height;
      s.zOrder = r.zOrder;
      s.alpha = r.alpha;
      s.renderMode = r.renderMode;
      cmd.regions.push_back(s);
    }
    hostLayout.canvasWidth = cmd.canvasWidth = 1280;
    hostLayout.canvasHeight = cmd.canvasHeight = 720;
    hostLayout.backgroundColor = "#102030";
    cmd.backgroundColor = "#102030";
    hostLayout.regionCount = kRegions;
    hostLayout.regions = host;
  }
};

void BM_SeiEncoderEncode(benchmark::State& state) {
  // Only the encoding is measured: the library's per-region info lines are dropped.
  int level = tavro::base::log_config::enabled_level;
  uint32_t cancel = tavro::base::log_config::drop_cancel;
  tavro::base::log_config::enabled_level = tavro::base::WARN_LOG;
  tavro::base::log_config::set_drop_cannel(0);

  NineRegions layout;
  SeiEncoder encoder;
  encoder.setSeiInfo(layout.cmd);
  std::vector<uint8_t> ours, theirs;
  std::string logdir;
  encoder.encode(ours);
  SeiEncoder::Layout decoded;
  SeiEncoder::decode(ours.data(), ours.size(), decoded);

  Clock::duration oursTime{}, librecTime{}, thriftTime{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(encoder.encode(ours));
    auto t1 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      benchmark::DoNotOptimize(
          tavro::recording::encodeMixingLayout(layout.hostLayout, theirs, logdir));
    }
    auto t2 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>(1024);
      apache::thrift::protocol::TCompactProtocolT<apache::thrift::transport::TMemoryBuffer>
          protocol(buffer);
      benchmark::DoNotOptimize(decoded.write(&protocol));
    }
    auto t3 = Clock::now();
    oursTime += t1 - t0;
    librecTime += t2 - t1;
    thriftTime += t3 - t2;
  }
  tavro::base::log_config::enabled_level = level;
  tavro::base::log_config::set_drop_cannel(cancel);

  double n = static_cast<double>(state.iterations()) * kBatch;
  auto ns = [n](Clock::duration d) {
    return std::chrono::duration<double, std::nano>(d).count() / n;
  };
  state.counters["ns_per_layout"] = ns(oursTime);
  state.counters["librec_ns_per_layout"] = ns(librecTime);
  state.counters["thrift_write_ns"] = ns(thriftTime);
  state.counters["ratio_to_librec"] = ns(oursTime) / ns(librecTime);
  state.counters["ratio_to_thrift_write"] = ns(oursTime) / ns(thriftTime);
  state.counters["bytes"] = static_cast<double>(ours.size());
  state.counters["librec_bytes"] = static_cast<double>(theirs.size());
}
BENCHMARK(BM_SeiEncoderEncode);

}  // namespace

BENCHMARK_MAIN();
