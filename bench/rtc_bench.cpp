// The call manager's video receive path: onRecvVideoPacket of a 1200-byte packet through the
// receive chain (a peer table at priority 1, a media-engine bridge at 3, statistics counting),
// next to a memcpy of the same 1200 bytes measured in the same run. The figure is
// ratio_to_memcpy (target <= 3).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <memory>
#include <string>
#include <vector>

#include "call_engine/call_context.h"
#include "call_engine/call_manager.h"
#include "main/rtc_context.h"
#include "main/rtc_engine_impl.h"
#include "main/rtc_object_makers.h"

namespace {

using namespace tavro::rtc;

constexpr size_t kPacket = 1200;
double g_memcpy_ns = 0;  // set by BM_Memcpy1200, which runs first

class Peers : public IPeerManager {
 public:
  int onFilterAudioPacket(audio_packet_t&) override { return 0; }
  int onFilterVideoPacket(video_packet_t& p) override {
    last = p.seq;
    return 0;
  }
  int onFilterBroadcastPacket(broadcast_packet_t&) override { return 0; }
  int onFilterDataStreamPacket(data_stream_packet_t&) override { return 0; }
  int onFilterDataStreamRexferredPacket(data_stream_rexferred_packet_t&) override { return 0; }
  int getPeerCount() const override { return 1; }
  bool getPeerExpectedVideoStreamType(unsigned, int&) const override { return false; }
  void setPeerQuit(unsigned, int) override {}
  void setPeerRemoteMuteAudioState(unsigned, bool) override {}
  void setPeerRemoteMuteVideoState(unsigned, bool) override {}
  void updatePeerState(unsigned, unsigned) override {}
  void updatePeerHeartbeat(unsigned) override {}
  void getAllPeerStates(std::vector<protocol::PPeerState_v2>&) const override {}
  bool getAllPeerStreamSubscriptions(std::unordered_map<unsigned, unsigned>&) const override { return false; }
  uint32_t last = 0;
};

class Bridge : public MediaEngine {
 public:
  int onFilterAudioPacket(audio_packet_t&) override { return 0; }
  int onFilterVideoPacket(video_packet_t& p) override {
    bytes += p.payload.size();
    return 0;
  }
  void onRecvVideoRtcpPacket(unsigned, std::string&, bool) override {}
  int setAudioNetOptions(const AudioNetOptions&) override { return 0; }
  int setVideoNetOptions(const VideoNetOptions&) override { return 0; }
  void onApplicationModeChanged(bool) override {}
  void applyVideoProfile() override {}
  void notifyPeerNetworkType(unsigned, int) override {}
  bool isVideoCapturing() const override { return false; }
  uint64_t bytes = 0;
};

class Stats : public ICallStat {
 public:
  void onAudioPacket(bool, const audio_packet_t& p, int, uint64_t spent) override {
    ++packets;
    bytes += p.payload.size();
    spentMs += spent;
  }
  void onVideoPacket(bool, const video_packet_t& p, int result, uint64_t spent) override {
    ++packets;
    bytes += p.payload.size();
    stopped += result != 0;
    spentMs += spent;
  }
  uint64_t videoBytesSent() const override { return 0; }
  void cacheError(int) override {}
  uint64_t packets = 0, bytes = 0, stopped = 0, spentMs = 0;
};

void BM_Memcpy1200(benchmark::State& state) {
  std::vector<char> src(kPacket, 'v');
  std::vector<char> dst(kPacket);
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), kPacket);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  auto took = std::chrono::steady_clock::now() - start;
  g_memcpy_ns = std::chrono::duration<double, std::nano>(took).count() / static_cast<double>(state.iterations());
  state.counters["ns_per_copy"] = g_memcpy_ns;
}
BENCHMARK(BM_Memcpy1200);

void BM_RecvVideoPacket(benchmark::State& state) {
  rtcObjectMakers().peerManager = [](CallContext&, IOfflinePeerStateManager*) { return new Peers; };
  rtcObjectMakers().mediaEngine = [](CallContext&) { return new Bridge; };
  rtcObjectMakers().callStat = [](CallContext&) { return new Stats; };
  char dir[] = "/tmp/rtc_bench_XXXXXX";
  RtcEngineContextEx ctx;
  ctx.appId = "0123456789abcdef0123456789abcdef";
  ctx.dataDir = mkdtemp(dir) ? dir : "/tmp";
  RtcEngine engine;
  {
    RtcContext rtc(engine, ctx);
    auto* call = new CallContext(rtc, std::string());
    rtc.resetTaskContext(call);
    protocol::CmdJoinChannel cmd;
    cmd.channelKey = "key";
    cmd.channelName = "bench";
    cmd.uid = 7;
    call->startCall(cmd);
    CallManager* manager = call->callManager();
    video_packet_t p;
    p.uid = 9;
    p.payload.assign(kPacket, 'v');
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
      ++p.seq;
      benchmark::DoNotOptimize(manager->onRecvVideoPacket(p));
    }
    auto took = std::chrono::steady_clock::now() - start;
    double ns = std::chrono::duration<double, std::nano>(took).count() / static_cast<double>(state.iterations());
    state.counters["ns_per_packet"] = ns;
    if (g_memcpy_ns > 0) state.counters["ratio_to_memcpy"] = ns / g_memcpy_ns;
    call->stopCall();
    rtc.removeTaskContext(kCallTaskContextId);
  }
  rtcObjectMakers().peerManager = nullptr;
  rtcObjectMakers().mediaEngine = nullptr;
  rtcObjectMakers().callStat = nullptr;
  std::error_code ignored;
  std::filesystem::remove_all(ctx.dataDir, ignored);
}
BENCHMARK(BM_RecvVideoPacket);

}  // namespace

BENCHMARK_MAIN();
