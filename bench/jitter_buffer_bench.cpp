// The video packet road: a 1280x720 2 Mbit/s 30 fps x264 stream cut into RTP H.264 packets
// (up to 1200 bytes), reordered within windows of three frames, through
// VCMReceiver::InsertPacket until each frame is handed out by FrameForDecoding, next to a
// memcpy of the same payload bytes into one buffer per frame in the same run. Each iteration
// runs the stream once both ways; the figure is the counter "ratio" = our time / the copy's
// time (target <= 10), with "packets_per_s" through the receiver. Times are the thread's CPU
// time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <random>
#include <vector>

#include "modules/video_coding/main/interface/event_factory.h"
#include "modules/video_coding/main/source/encoded_frame.h"
#include "modules/video_coding/main/source/receiver.h"
#include "modules/video_coding/main/source/timing.h"
#include "modules/video_coding/main/tests/h264_packets_testing.h"
#include "system_wrappers/interface/clock.h"
#include "test_support/x264_clip.h"

namespace {

using TavroRTC::test::TestPacket;

double ThreadCpuSeconds() {
  timespec now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

const int kFrames = 300;

struct Stream {
  std::vector<TestPacket> packets;  // in arrival order
  std::vector<size_t> frame_bytes;  // payload bytes per frame, by frame index
  std::vector<int> frame_of_packet;
  size_t payload_bytes = 0;
};

const Stream& Stream720p() {
  static Stream* stream = [] {
    Stream* s = new Stream;
    TavroRTC::test::X264Config config;
    config.width = 1280;
    config.height = 720;
    config.bitrate_kbps = 2000;
    config.keyint = 60;
    const std::vector<TavroRTC::test::EncodedUnit> units = TavroRTC::test::EncodeClip(config, kFrames);
    uint16_t seq = 65000;
    std::mt19937 rng(3);
    std::vector<std::pair<int, TestPacket>> window;
    for (int i = 0; i < kFrames; ++i) {
      std::vector<TestPacket> packets =
          TavroRTC::test::PacketizeH264(units[i].bytes, 90000 + 3000 * i, i, &seq);
      size_t bytes = 0;
      for (TestPacket& packet : packets) {
        bytes += packet.payload.size();
        window.emplace_back(i, packet);
      }
      s->frame_bytes.push_back(bytes);
      s->payload_bytes += bytes;
      if (i % 3 == 2 || i + 1 == kFrames) {
        std::shuffle(window.begin(), window.end(), rng);
        for (auto& entry : window) {
          s->frame_of_packet.push_back(entry.first);
          s->packets.push_back(entry.second);
        }
        window.clear();
      }
    }
    return s;
  }();
  return *stream;
}

void BM_ReceiverPacketRoad(benchmark::State& state) {
  const Stream& stream = Stream720p();
  TavroRTC::ManualClock clock(1000000000);
  TavroRTC::VCMTiming timing(&clock);
  TavroRTC::EventFactoryImpl events;
  TavroRTC::VCMReceiver receiver(&timing, &clock, &events, 0, 1, true);
  std::vector<std::vector<uint8_t>> copies(stream.frame_bytes.size());
  for (size_t i = 0; i < copies.size(); ++i) copies[i].resize(stream.frame_bytes[i]);
  std::vector<size_t> offsets(copies.size());

  double ours = 0;
  double reference = 0;
  int64_t frames_out = 0;
  receiver.Initialize();
  uint32_t round = 0;
  for (auto _ : state) {
    // Ours: insert every packet, hand out every frame that is ready. Each round continues
    // the stream where the last one ended, in timestamps and sequence numbers.
    const uint32_t timestamp_offset = round * kFrames * 3000;
    const uint16_t seq_offset = static_cast<uint16_t>(round * stream.packets.size());
    ++round;
    double start = ThreadCpuSeconds();
    for (const TestPacket& packet : stream.packets) {
      TavroRTC::VCMPacket vcm = packet.ToVcmPacket();
      vcm.timestamp += timestamp_offset;
      vcm.seqNum = static_cast<uint16_t>(vcm.seqNum + seq_offset);
      receiver.InsertPacket(vcm, 1280, 720);
      int64_t render_ms = 0;
      while (TavroRTC::VCMEncodedFrame* frame = receiver.FrameForDecoding(0, render_ms, true)) {
        benchmark::DoNotOptimize(frame->Buffer());
        receiver.ReleaseFrame(frame);
        ++frames_out;
      }
      clock.AdvanceMs(4);  // about the stream's own pace
    }
    ours += ThreadCpuSeconds() - start;

    // The reference: the same payload bytes copied into one buffer per frame.
    start = ThreadCpuSeconds();
    std::fill(offsets.begin(), offsets.end(), 0);
    for (size_t i = 0; i < stream.packets.size(); ++i) {
      const TestPacket& packet = stream.packets[i];
      const int frame = stream.frame_of_packet[i];
      memcpy(copies[frame].data() + offsets[frame], packet.payload.data(), packet.payload.size());
      offsets[frame] += packet.payload.size();
    }
    benchmark::DoNotOptimize(copies.data());
    benchmark::ClobberMemory();
    reference += ThreadCpuSeconds() - start;
  }
  state.counters["ratio"] = reference > 0 ? ours / reference : 0;
  state.counters["packets_per_s"] =
      ours > 0 ? static_cast<double>(stream.packets.size()) * state.iterations() / ours : 0;
  state.counters["frames_per_iteration"] =
      static_cast<double>(frames_out) / static_cast<double>(state.iterations());
  state.counters["packets"] = static_cast<double>(stream.packets.size());
}
BENCHMARK(BM_ReceiverPacketRoad)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
