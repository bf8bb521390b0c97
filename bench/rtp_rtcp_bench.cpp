// Cost of the RTP receive road per second of stream, next to FFmpeg's H.264 parser
// splitting the same access units in the same run.
//
// The stream is 10 s of x264 1280x720 at 2 Mbit/s and 30 fps (IDR every 2 s), sent in the
// H.264 RTP format (1200-byte payloads) under ULPFEC at rate 86 wrapped in RED. Ours is
// the whole road: header parse -> receive statistics -> payload registry -> ULPFEC
// receiver -> RTP receiver -> a payload callback that does nothing; once with every packet,
// once with about 5 % lost (repaired by ULPFEC) and reordered within windows of 8.
// FFmpeg's is av_parser_parse2 over the Annex-B byte stream in 1200-byte pieces, finding
// the access-unit boundaries. Both are timed in thread CPU time. Counters: "ratio" = our time / FFmpeg's time per stream
// second (target <= 1.0), "allocs_per_packet" = heap allocations per packet from the third
// second on (steady state; target 0).
#include <benchmark/benchmark.h>

#include <atomic>
#include <ctime>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "modules/remote_bitrate_estimator/interface/remote_bitrate_estimator.h"
#include "modules/rtp_rtcp/interface/rtp_header_parser.h"
#include "modules/rtp_rtcp/source/rtp_sender.h"
#include "modules/rtp_rtcp/source/rtp_sender_video.h"
#include "modules/vbfec/interface/bc_manager.h"
#include "rtp_sender_testing.h"
#include "rtp_stream_testing.h"
#include "system_wrappers/interface/clock.h"
#include "test_support/x264_clip.h"

namespace {

std::atomic<bool> g_counting{false};
std::atomic<int64_t> g_allocations{0};

}  // namespace

// Counting replacements of the global allocation functions; every form ends in malloc/free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

// CPU time of this thread: on a shared machine a pass preempted by other work would
// otherwise count the other work.
double ThreadSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}
using TavroRTC::test::WirePacket;

const int kFps = 30;
const int kFrames = 10 * kFps;
const double kStreamSeconds = kFrames / static_cast<double>(kFps);
const size_t kChunk = 1200;

// The packets in arrival order, back to back in one buffer as a capture holds them, so
// that both sides read their input from contiguous memory.
struct Capture {
  struct Packet {
    size_t offset;
    size_t length;
    uint32_t frame_number;
    uint8_t packet_index;
  };
  std::vector<uint8_t> bytes;
  std::vector<Packet> packets;
  size_t steady_from = 0;  // first packet of the third second
};

struct Stream {
  std::vector<uint8_t> annexb;  // every access unit back to back
  Capture clean;
  Capture lossy;
};

Capture MakeCapture(const std::vector<WirePacket>& wire) {
  Capture capture;
  for (const WirePacket& packet : wire) {
    capture.packets.push_back(
        Capture::Packet{capture.bytes.size(), packet.bytes.size(), packet.frame_number, packet.packet_index});
    capture.bytes.insert(capture.bytes.end(), packet.bytes.begin(), packet.bytes.end());
  }
  capture.steady_from = capture.packets.size();
  for (size_t i = 0; i < capture.packets.size(); ++i) {
    if (capture.packets[i].frame_number >= 2 * kFps) {
      capture.steady_from = i;
      break;
    }
  }
  return capture;
}

const Stream& GetStream() {
  static Stream* stream = [] {
    Stream* s = new Stream;
    TavroRTC::test::X264Config config;
    config.width = 1280;
    config.height = 720;
    config.keyint = 60;
    config.fps = kFps;
    config.bitrate_kbps = 2000;
    TavroRTC::test::SenderConfig sender_config;
    TavroRTC::test::StreamSender sender(sender_config);
    std::vector<WirePacket> wire;
    for (const TavroRTC::test::EncodedUnit& unit : TavroRTC::test::EncodeClip(config, kFrames)) {
      s->annexb.insert(s->annexb.end(), unit.bytes.begin(), unit.bytes.end());
      sender.SendH264(unit.bytes, unit.type == TavroRTC::test::PictureType::kIdr, &wire);
    }
    s->clean = MakeCapture(wire);
    TavroRTC::test::DropAndReorder(&wire, 5);
    s->lossy = MakeCapture(wire);
    return s;
  }();
  return *stream;
}

// FFmpeg's H.264 parser with its codec context.
class FfmpegParser {
 public:
  FfmpegParser()
      : parser_(av_parser_init(AV_CODEC_ID_H264)),
        context_(avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_H264))) {}
  ~FfmpegParser() {
    av_parser_close(parser_);
    avcodec_free_context(&context_);
  }

  // One pass of the Annex-B stream; returns the access units found.
  int Split(const std::vector<uint8_t>& annexb) {
    int units = 0;
    size_t offset = 0;
    while (offset < annexb.size()) {
      const int chunk = static_cast<int>(std::min(kChunk, annexb.size() - offset));
      uint8_t* out = nullptr;
      int out_size = 0;
      const int used = av_parser_parse2(parser_, context_, &out, &out_size, annexb.data() + offset,
                                        chunk, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
      if (out_size > 0) ++units;
      offset += used > 0 ? static_cast<size_t>(used) : static_cast<size_t>(chunk);
    }
    uint8_t* out = nullptr;
    int out_size = 0;
    av_parser_parse2(parser_, context_, &out, &out_size, nullptr, 0, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    if (out_size > 0) ++units;
    return units;
  }

 private:
  AVCodecParserContext* parser_;
  AVCodecContext* context_;
};

// One pass of the packets through a fresh receive road; counts the allocations from
// steady_from on.
void ReceivePass(const Capture& capture, TavroRTC::test::ReceiveChain* chain,
                 TavroRTC::ManualClock* clock) {
  for (size_t i = 0; i < capture.packets.size(); ++i) {
    if (i == capture.steady_from) g_counting.store(true, std::memory_order_relaxed);
    const Capture::Packet& packet = capture.packets[i];
    benchmark::DoNotOptimize(chain->ReceivePacket(capture.bytes.data() + packet.offset, packet.length,
                                                  packet.frame_number, packet.packet_index, 10));
    clock->AdvanceMs(3);
  }
  g_counting.store(false, std::memory_order_relaxed);
}

void Run(benchmark::State& state, bool lossy) {
  const Stream& stream = GetStream();
  const Capture& capture = lossy ? stream.lossy : stream.clean;
  double ours_s = 0;
  double ffmpeg_s = 0;
  int64_t passes = 0;
  g_allocations = 0;
  for (auto _ : state) {
    // The road of one stream is set up once and lives as long as the stream: its set-up
    // is not a cost per second of stream.
    TavroRTC::ManualClock clock(1000000);
    std::unique_ptr<TavroRTC::test::ReceiveChain> chain(new TavroRTC::test::ReceiveChain(
        &clock, nullptr, TavroRTC::kRtpVideoH264, TavroRTC::test::kH264PayloadType));
    double start = ThreadSeconds();
    ReceivePass(capture, chain.get(), &clock);
    const double ours = ThreadSeconds() - start;
    chain.reset();
    // Likewise FFmpeg's parser is set up before its pass.
    std::unique_ptr<FfmpegParser> ffmpeg(new FfmpegParser);
    start = ThreadSeconds();
    benchmark::DoNotOptimize(ffmpeg->Split(stream.annexb));
    const double theirs = ThreadSeconds() - start;
    ours_s += ours;
    ffmpeg_s += theirs;
    ++passes;
    state.SetIterationTime(ours);
  }
  state.counters["ours_ms_per_stream_s"] = ours_s * 1e3 / passes / kStreamSeconds;
  state.counters["ffmpeg_ms_per_stream_s"] = ffmpeg_s * 1e3 / passes / kStreamSeconds;
  state.counters["ratio"] = ours_s / ffmpeg_s;
  state.counters["packets"] = static_cast<double>(capture.packets.size());
  state.counters["allocs_per_packet"] = static_cast<double>(g_allocations.load()) / passes /
                                        static_cast<double>(capture.packets.size() - capture.steady_from);
}

void BM_ReceiveRoad_720p_2Mbps_Clean(benchmark::State& state) { Run(state, false); }
void BM_ReceiveRoad_720p_2Mbps_Loss5(benchmark::State& state) { Run(state, true); }

BENCHMARK(BM_ReceiveRoad_720p_2Mbps_Clean)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReceiveRoad_720p_2Mbps_Loss5)->UseManualTime()->Unit(benchmark::kMillisecond);

// Remote bitrate estimation on the receive road: IncomingPacket per packet over 60 s of the
// same stream (six laps of the 10 s capture, timestamps and arrival times moved on each lap),
// next to RtpHeaderParser::Parse of the same packets in the same run (the estimator runs on
// every received packet of the standard road, right after the parse). Counters: "ratio" =
// estimator time / parse time (target <= 1.0).
class NullRemoteBitrateObserver : public TavroRTC::RemoteBitrateObserver {
 public:
  void OnReceiveBitrateChanged(const std::vector<unsigned int>&, unsigned int bitrate) override {
    benchmark::DoNotOptimize(bitrate);
  }
};

void BM_RemoteBitrateEstimator_720p_2Mbps_60s(benchmark::State& state) {
  const Capture& capture = GetStream().clean;
  const int kLaps = 6;
  std::unique_ptr<TavroRTC::RtpHeaderParser> parser(TavroRTC::RtpHeaderParser::Create());
  std::vector<TavroRTC::RTPHeader> headers(capture.packets.size());
  // Arrival times of the first lap: each frame's packets 1 ms apart from the frame's time on.
  std::vector<int64_t> arrivals;
  for (const Capture::Packet& packet : capture.packets) {
    arrivals.push_back(1000 + packet.frame_number * 1000 / kFps + packet.packet_index);
  }
  double estimator_s = 0;
  double parse_s = 0;
  int64_t passes = 0;
  for (auto _ : state) {
    TavroRTC::ManualClock clock(1000000);
    NullRemoteBitrateObserver observer;
    std::unique_ptr<TavroRTC::RemoteBitrateEstimator> estimator(
        TavroRTC::RemoteBitrateEstimatorFactory::Create(&observer, &clock));
    double ours = 0;
    double parse = 0;
    for (int lap = 0; lap < kLaps; ++lap) {
      double start = ThreadSeconds();
      for (size_t i = 0; i < capture.packets.size(); ++i) {
        const Capture::Packet& packet = capture.packets[i];
        benchmark::DoNotOptimize(parser->Parse(capture.bytes.data() + packet.offset,
                                               static_cast<int>(packet.length), &headers[i]));
      }
      parse += ThreadSeconds() - start;
      const int64_t lap_ms = static_cast<int64_t>(kStreamSeconds * 1000) * lap;
      const uint32_t lap_ticks = static_cast<uint32_t>(lap_ms * 90);
      for (TavroRTC::RTPHeader& header : headers) header.timestamp += lap_ticks;
      // The process thread's run once a second of arrivals.
      int64_t next_process = clock.NowMs() + 1000;
      start = ThreadSeconds();
      for (size_t i = 0; i < capture.packets.size(); ++i) {
        const int64_t arrival = arrivals[i] + lap_ms;
        estimator->IncomingPacket(
            arrival, static_cast<int>(capture.packets[i].length - headers[i].headerLength),
            headers[i]);
        if (arrival >= next_process) {
          clock.AdvanceMs(arrival - clock.NowMs());
          estimator->Process();
          next_process = arrival + 1000;
        }
      }
      ours += ThreadSeconds() - start;
    }
    estimator_s += ours;
    parse_s += parse;
    ++passes;
    state.SetIterationTime(ours);
  }
  const double packets = static_cast<double>(capture.packets.size()) * kLaps;
  state.counters["estimator_ns_per_packet"] = estimator_s * 1e9 / passes / packets;
  state.counters["parse_ns_per_packet"] = parse_s * 1e9 / passes / packets;
  state.counters["ratio"] = estimator_s / parse_s;
  state.counters["packets"] = packets;
}

BENCHMARK(BM_RemoteBitrateEstimator_720p_2Mbps_60s)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------------------------
// Send side: SendVideo per frame over 60 s of x264 1280x720 at 2 Mbit/s and 30 fps, in the
// standard mode (H.264 RTP format, history on, pacing off, a transport that drops everything),
// next to FFmpeg's "rtp" muxer packetising the same access units into a null I/O context; and
// the custom codec path (video FEC at level 1) next to a memcpy of the frames. Counters: "ratio"
// = our time / the reference's (target for the standard mode <= 1.5).

const int kSendStreamSeconds = 60;

struct SendStream {
  std::vector<std::vector<uint8_t>> units;
  std::vector<bool> keys;
  size_t bytes = 0;
};

const SendStream& GetSendStream() {
  static SendStream* stream = [] {
    SendStream* s = new SendStream;
    TavroRTC::test::X264Config config;
    config.width = 1280;
    config.height = 720;
    config.bitrate_kbps = 2000;
    config.keyint = 60;
    for (const TavroRTC::test::EncodedUnit& u :
         TavroRTC::test::EncodeClip(config, kSendStreamSeconds * 30)) {
      s->units.push_back(u.bytes);
      s->keys.push_back(u.type == TavroRTC::test::PictureType::kIdr);
      s->bytes += u.bytes.size();
    }
    return s;
  }();
  return *stream;
}

class NullTransport : public TavroRTC::Transport {
 public:
  int SendPacket(int, const TavroRTC::RtpPacketDescriptor& packet) override {
    bytes_ += packet.length;
    return packet.length;
  }
  int SendMessage(uint32_t, const uint8_t*, uint16_t length) override { return length; }
  size_t bytes_ = 0;
};

int NullWrite(void*, const uint8_t*, int size) { return size; }
#if LIBAVFORMAT_VERSION_MAJOR >= 61
int NullWriteConst(void* opaque, const uint8_t* buf, int size) { return NullWrite(opaque, buf, size); }
#else
int NullWriteConst(void* opaque, uint8_t* buf, int size) { return NullWrite(opaque, buf, size); }
#endif

// FFmpeg's RTP muxer over the same units; its context is set up before the timed pass.
double FfmpegRtpPass(const SendStream& stream) {
  AVFormatContext* oc = nullptr;
  avformat_alloc_output_context2(&oc, nullptr, "rtp", nullptr);
  const int kIoBuffer = 1500;
  uint8_t* io_buffer = static_cast<uint8_t*>(av_malloc(kIoBuffer));
  oc->pb = avio_alloc_context(io_buffer, kIoBuffer, 1, nullptr, nullptr, NullWriteConst, nullptr);
  oc->pb->max_packet_size = 1200;
  oc->packet_size = 1200;
  AVStream* st = avformat_new_stream(oc, nullptr);
  st->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
  st->codecpar->codec_id = AV_CODEC_ID_H264;
  st->codecpar->width = 1280;
  st->codecpar->height = 720;
  st->time_base = AVRational{1, 90000};
  if (avformat_write_header(oc, nullptr) < 0) abort();
  AVPacket* pkt = av_packet_alloc();
  const double start = ThreadSeconds();
  for (size_t i = 0; i < stream.units.size(); ++i) {
    pkt->data = const_cast<uint8_t*>(stream.units[i].data());
    pkt->size = static_cast<int>(stream.units[i].size());
    pkt->stream_index = 0;
    pkt->pts = pkt->dts = static_cast<int64_t>(i) * 3000;
    pkt->flags = stream.keys[i] ? AV_PKT_FLAG_KEY : 0;
    av_write_frame(oc, pkt);
  }
  const double seconds = ThreadSeconds() - start;
  av_write_trailer(oc);
  av_packet_free(&pkt);
  av_freep(&oc->pb->buffer);
  avio_context_free(&oc->pb);
  avformat_free_context(oc);
  return seconds;
}

void BM_SendVideo_Standard_720p_2Mbps(benchmark::State& state) {
  const SendStream& stream = GetSendStream();
  std::vector<std::unique_ptr<TavroRTC::RTPFragmentationHeader>> fragmentations;
  for (const std::vector<uint8_t>& unit : stream.units) {
    const std::vector<TavroRTC::test::NalUnitSpan> nals =
        TavroRTC::test::FindNalUnits(unit.data(), unit.size());
    fragmentations.emplace_back(new TavroRTC::RTPFragmentationHeader);
    fragmentations.back()->VerifyAndAllocateFragmentationHeader(static_cast<uint16_t>(nals.size()));
    for (size_t i = 0; i < nals.size(); ++i) {
      fragmentations.back()->fragmentationOffset[i] = nals[i].offset;
      fragmentations.back()->fragmentationLength[i] = nals[i].length;
    }
  }
  double ours_s = 0, ffmpeg_s = 0;
  int64_t passes = 0;
  for (auto _ : state) {
    TavroRTC::ManualClock clock(1000000);
    NullTransport transport;
    TavroRTC::RTPSender sender(0, false, &clock, &transport, nullptr, nullptr, nullptr);
    sender.video_sender()->SetCustomCodecMode(false);
    sender.video_sender()->SetH264WebInterop(true);
    sender.SetStorePacketsStatus(true, 600);
    sender.RegisterPayload("H264", 107, 90000, 0, 0);
    const double start = ThreadSeconds();
    for (size_t i = 0; i < stream.units.size(); ++i) {
      sender.SendOutgoingData(stream.keys[i] ? TavroRTC::kVideoFrameKey : TavroRTC::kVideoFrameDelta,
                              107, static_cast<uint32_t>(i * 3000), clock.NowMs(),
                              stream.units[i].data(), static_cast<uint32_t>(stream.units[i].size()),
                              fragmentations[i].get(), nullptr, nullptr, static_cast<uint32_t>(i), 0);
      clock.AdvanceMs(33);
    }
    const double ours = ThreadSeconds() - start;
    benchmark::DoNotOptimize(transport.bytes_);
    const double theirs = FfmpegRtpPass(stream);
    ours_s += ours;
    ffmpeg_s += theirs;
    ++passes;
    state.SetIterationTime(ours);
  }
  state.counters["ours_us_per_frame"] = ours_s * 1e6 / passes / stream.units.size();
  state.counters["ffmpeg_us_per_frame"] = ffmpeg_s * 1e6 / passes / stream.units.size();
  state.counters["ratio"] = ours_s / ffmpeg_s;
}

void BM_SendVideo_Custom_720p_2Mbps(benchmark::State& state) {
  const SendStream& stream = GetSendStream();
  double ours_s = 0, memcpy_s = 0;
  int64_t passes = 0;
  std::vector<uint8_t> copy(1 << 20);
  for (auto _ : state) {
    TavroRTC::ManualClock clock(1000000);
    NullTransport transport;
    TavroRTC::BcManager manager(nullptr, &clock);
    TavroRTC::RTPSender sender(0, false, &clock, &transport, nullptr, nullptr, &manager);
    sender.RegisterPayload("H264", 107, 90000, 0, 0);
    const double start = ThreadSeconds();
    for (size_t i = 0; i < stream.units.size(); ++i) {
      manager.OnEncodedFrame(2000, static_cast<uint32_t>(i), !stream.keys[i], 0);
      sender.SendOutgoingData(stream.keys[i] ? TavroRTC::kVideoFrameKey : TavroRTC::kVideoFrameDelta,
                              107, static_cast<uint32_t>(i * 3000), clock.NowMs(),
                              stream.units[i].data(), static_cast<uint32_t>(stream.units[i].size()),
                              nullptr, nullptr, nullptr, static_cast<uint32_t>(i), 0);
      clock.AdvanceMs(33);
    }
    const double ours = ThreadSeconds() - start;
    const double copy_start = ThreadSeconds();
    for (const std::vector<uint8_t>& unit : stream.units) {
      memcpy(copy.data(), unit.data(), std::min(unit.size(), copy.size()));
      benchmark::ClobberMemory();
    }
    const double theirs = ThreadSeconds() - copy_start;
    ours_s += ours;
    memcpy_s += theirs;
    ++passes;
    state.SetIterationTime(ours);
  }
  state.counters["ours_us_per_frame"] = ours_s * 1e6 / passes / stream.units.size();
  state.counters["memcpy_us_per_frame"] = memcpy_s * 1e6 / passes / stream.units.size();
  state.counters["ratio"] = ours_s / memcpy_s;
}

BENCHMARK(BM_SendVideo_Standard_720p_2Mbps)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SendVideo_Custom_720p_2Mbps)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
