// The call manager's video receive path: onRecvVideoPacket of a 1200-byte packet through the
// receive chain (a peer table at priority 1, a media-engine bridge at 3, statistics counting),
// next to a memcpy of the same 1200 bytes measured in the same run. The figure is
// ratio_to_memcpy (target <= 3).
//
// The channel's packet encryption: one send and one receive of a 200-byte audio and a 1200-byte
// video payload in each mode, next to OpenSSL's own EVP encrypt and decrypt of the same padded
// bytes with reused contexts, in the same run. The figure is ratio_to_evp (target <= 1.3).
//
// The media-server link's paced video retransmissions: 1,000 answers of 1,100 payload bytes
// through request handling (PVideoRexferReq4 datagrams of 200 numbers each), the pacer's 20 ms
// steps and the paced sends to a loopback socket, next to packing and sending the same answers
// straight from the cache to that socket, in the same run. The figure is the ratio (target
// <= 1.25). The link's own video, which keeps its rate estimate up, is sent outside the timing.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <memory>
#include <string>
#include <vector>

#include "call_engine/call_context.h"
#include "call_engine/call_manager.h"
#include "call_engine/sent_packet_caches.h"
#include "call_engine/tests/fake_vos_call_context.h"
#include "call_engine/vos_client.h"
#include "common/log.h"
#include "common/packer.h"
#include "common/tests/loop_runner.h"
#include "main/rtc_context.h"
#include "main/rtc_engine_impl.h"
#include "main/rtc_object_makers.h"
#include "plugin_manager/packet_encryption.h"
#include "plugin_manager/plugin_encryption.h"
#include "ratio_to_reference.h"

namespace {

using namespace tavro::rtc;

// The receive benchmark and the copy it is compared with both use this size.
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
  int getPeerExpectedVideoStreamType(unsigned, int&) const override { return 0; }
  void setPeerQuit(unsigned, int) override {}
  int setPeerRemoteMuteAudioState(unsigned, bool) override { return 0; }
  int setPeerRemoteMuteVideoState(unsigned, bool) override { return 0; }
  void updatePeerState(unsigned, unsigned) override {}
  void updatePeerHeartbeat(unsigned) override {}
  int getAllPeerStates(std::vector<protocol::PPeerState_v2>&) const override { return 1; }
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
  int applyVideoProfile() override { return 0; }
  void notifyPeerNetworkType(unsigned, int) override {}
  bool isVideoCapturing() const override { return false; }
  uint64_t bytes = 0;
};

// Counts packets, bytes and time spent for audio and video alike.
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
    // The comparison adds 1 for a non-zero filter result and 0 otherwise.
    stopped += result != 0;
    spentMs += spent;
  }
  uint64_t videoBytesSent() const override { return 0; }
  void cacheError(int) override {}
  uint64_t packets = 0, bytes = 0, stopped = 0, spentMs = 0;
};

// Registered first, so it runs before the receive benchmark that divides by its result.
void BM_Memcpy1200(benchmark::State& state) {
  std::vector<char> src(kPacket, 'v');
  std::vector<char> dst(kPacket);
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), kPacket);
    // These two calls make the compiler treat the copied bytes as used; without them it could drop
    // the copy.
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  auto took = std::chrono::steady_clock::now() - start;
  // The library may call this function several times with growing iteration counts; the last
  // call's mean is the one that stays.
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
    // The inner block ends the context's life before the makers are cleared and the data directory
    // is removed.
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
    // The payload is built once, outside the timing, and the same packet object is passed in again
    // on each pass.
    p.payload.assign(kPacket, 'v');
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
      ++p.seq;
      benchmark::DoNotOptimize(manager->onRecvVideoPacket(p));
    }
    auto took = std::chrono::steady_clock::now() - start;
    // The mean over the whole loop: 3,000,000 ns for 10,000 iterations gives 300 ns per packet.
    double ns = std::chrono::duration<double, std::nano>(took).count() / static_cast<double>(state.iterations());
    state.counters["ns_per_packet"] = ns;
    // When a filter leaves out the copy benchmark, g_memcpy_ns is still 0 and the ratio is not
    // reported.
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

// ---- Packet encryption ---------------------------------------------------------------------------

class BenchEncryptionContext : public PacketEncryption::Context {
 public:
  // Keeps both pointers without owning them, so the plugin and the mode string must outlive this
  // context. The modes come from the constant table kModes.
  BenchEncryptionContext(plugin::PluginEncryption* plugin, const char* mode) : plugin_(plugin), mode_(mode) {}
  plugin::PluginEncryption* encryptionPlugin() override { return plugin_; }
  std::string appId() const override { return "0123456789abcdef0123456789abcdef"; }
  std::string channelName() const override { return "bench"; }
  std::string masterKey() const override { return "master key"; }
  std::string encryptionMode() const override { return mode_; }
  void serverTime(uint64_t* serverMs, uint64_t* localMs) const override {
    *serverMs = 1700000000000ull;
    *localMs = 1000;
  }
  void onError(int) override {}

 private:
  plugin::PluginEncryption* plugin_;
  const char* mode_;
};

// OpenSSL alone: encrypt and decrypt the padded payload with contexts made once, re-initialised
// with the same key and IV for every packet as the filter does.
class EvpReference {
 public:
  // The extra 32 bytes are for ECB's padding and the cipher's block handling: 208 bytes in become
  // 224 encrypted, and decrypting those may ask for 224 + 16 = 240 bytes of room, which is 208 +
  // 32.
  EvpReference(const char* mode, size_t padded) : padded_(padded), plain_(padded, 'a'), cipher_(padded + 32), out_(padded + 32) {
    const EVP_CIPHER* c = EVP_get_cipherbyname(mode);
    const EVP_MD* md = EVP_get_digestbyname(std::string(mode) == "aes-128-ecb" ? "md5" : "sha1");
    // The same text as BenchEncryptionContext's app id, channel name and master key joined in that
    // order.
    const std::string secret = "0123456789abcdef0123456789abcdefbenchmaster key";
    EVP_BytesToKey(c, md, nullptr, reinterpret_cast<const unsigned char*>(secret.data()), static_cast<int>(secret.size()), 1,
                   key_, iv_);
    cipherType_ = c;
    enc_ = EVP_CIPHER_CTX_new();
    dec_ = EVP_CIPHER_CTX_new();
  }
  ~EvpReference() {
    EVP_CIPHER_CTX_free(enc_);
    EVP_CIPHER_CTX_free(dec_);
  }
  // Encrypts and then decrypts one packet, the counterpart of one send and one receive through the
  // filters.
  void run() {
    int n = 0, t = 0;
    // Initialising again resets the context's state from the last packet without a new allocation.
    EVP_EncryptInit_ex(enc_, cipherType_, nullptr, key_, iv_);
    EVP_EncryptUpdate(enc_, cipher_.data(), &n, plain_.data(), static_cast<int>(padded_));
    EVP_EncryptFinal_ex(enc_, cipher_.data() + n, &t);
    // Update and Final each report what they wrote, and the decryption needs the sum of the two as
    // its input length.
    int c = n + t;
    EVP_DecryptInit_ex(dec_, cipherType_, nullptr, key_, iv_);
    EVP_DecryptUpdate(dec_, out_.data(), &n, cipher_.data(), c);
    EVP_DecryptFinal_ex(dec_, out_.data() + n, &t);
    benchmark::DoNotOptimize(out_.data());
  }

 private:
  size_t padded_;
  std::vector<unsigned char> plain_, cipher_, out_;
  // Sized for the largest key in use: XTS takes two keys, so aes-256-xts needs 64 bytes.
  unsigned char key_[64] = {};
  unsigned char iv_[16] = {};
  const EVP_CIPHER* cipherType_ = nullptr;
  EVP_CIPHER_CTX* enc_ = nullptr;
  EVP_CIPHER_CTX* dec_ = nullptr;
};

// The benchmark's first argument is an index into this table, so its argument list must match the
// number of entries.
const char* const kModes[] = {"aes-128-xts", "aes-256-xts", "aes-128-ecb"};
constexpr int kPacketsPerRound = 64;

// Sends packets through one filter and straight into a second one with the same settings, and
// compares that with EvpReference over the same number of packets.
void BM_PacketEncryption(benchmark::State& state) {
  const char* mode = kModes[state.range(0)];
  const size_t size = static_cast<size_t>(state.range(1));
  // The size picks the kind: 200 bytes run as audio, 1200 as video.
  const bool audio = size < 1000;
  // Declared before the two filters, so it is destroyed after them; their contexts hold a plain
  // pointer to it.
  plugin::PluginEncryption plugin("");
  PacketEncryption sender(std::make_unique<BenchEncryptionContext>(&plugin, mode));
  PacketEncryption receiver(std::make_unique<BenchEncryptionContext>(&plugin, mode));
  if (!sender.isInitialized()) {
    state.SkipWithError("no cipher");
    return;
  }
  const std::string plain(size, 'a');
  // Rounds up to a multiple of 16: 200 becomes 208, while 1200 is already 75 blocks and stays.
  EvpReference reference(mode, (size + 15) & ~size_t(15));
  audio_packet_t a;
  a.media = 1;
  video_packet_t v;
  int failures = 0;
  tavro_bench::RunAgainstReference(
      state, "evp",
      [&] {
        for (int i = 0; i < kPacketsPerRound; ++i) {
          rtc_packet_t& p = audio ? static_cast<rtc_packet_t&>(a) : static_cast<rtc_packet_t&>(v);
          p.uid = 0;
          p.seq = static_cast<uint32_t>(i);
          // The filters change the payload in place, so the plain text is put back for every
          // packet. That copy is part of the time measured.
          p.payload.assign(plain);
          int r = audio ? static_cast<AudioPacketFilter&>(sender).onFilterAudioPacket(a)
                        : static_cast<VideoPacketFilter&>(sender).onFilterVideoPacket(v);
          p.uid = 9;
          // Combining the results means that a packet which fails on both ways still counts as one
          // failure.
          r |= audio ? static_cast<AudioPacketFilter&>(receiver).onFilterAudioPacket(a)
                     : static_cast<VideoPacketFilter&>(receiver).onFilterVideoPacket(v);
          failures += r != 0;
        }
      },
      [&] {
        for (int i = 0; i < kPacketsPerRound; ++i) reference.run();
      });
  // Checked after the timing, so one bad packet marks the whole run as failed.
  if (failures) state.SkipWithError("a packet failed");
  state.SetLabel(std::string(mode) + (audio ? " audio " : " video ") + std::to_string(size));
}
// Six runs: three modes times two sizes. The time comes from the code's own measurement, not from
// the library's clock.
BENCHMARK(BM_PacketEncryption)
    ->ArgsProduct({{0, 1, 2}, {200, 1200}})
    ->UseManualTime();

}  // namespace

// ---- Paced video retransmissions -----------------------------------------------------------------

constexpr size_t kRexferAnswers = 1000;
constexpr size_t kRexferPayload = 1100;
// 1000 answers at 200 numbers per request make five requests. The total must stay a multiple of
// this, as the division that counts the requests drops any remainder.
constexpr size_t kRexferPerRequest = 200;

// The call with the pacing tick left to the benchmark.
class RexferBenchCall : public testing::FakeVosCallContext {
 public:
  std::unique_ptr<tavro::commons::timer_base> createTimer(std::function<void()>&& fn, uint64_t ms) override {
    // The timer is recognised by its period alone, so any other timer asked for with the same
    // period would be left out too.
    if (ms == VosClient::kRexferTickMs) return nullptr;
    return FakeVosCallContext::createTimer(std::move(fn), ms);
  }
};

// Binds to port 0 and reads the port the kernel chose back into `bound`. A result of -1 means
// there is no usable socket.
int rexferBenchSocket(tavro::commons::ip::sockaddr_t& bound) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  tavro::commons::ip::sockaddr_t a = tavro::commons::ip::to_address("127.0.0.1", 0);
  if (fd < 0 || ::bind(fd, &a.sa, a.length()) != 0) return -1;
  socklen_t len = sizeof(bound);
  ::getsockname(fd, &bound.sa, &len);
  // 8 << 20 is 8 MiB, asked for so that a burst of answers can wait in the socket until it is
  // drained.
  int size = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  return fd;
}

// Relies on the socket being non-blocking: recv returns -1 once nothing is left, which ends the
// loop. The datagrams' contents are thrown away.
size_t rexferBenchDrain(int fd) {
  char buffer[2048];
  size_t n = 0;
  while (::recv(fd, buffer, sizeof(buffer), 0) > 0) ++n;
  return n;
}

// Joins a real VosClient to a loopback socket that plays the server, then runs `ours`, the paced
// road, in turn with `reference`, the direct one. Both answer the same numbers from the same
// cache, and simulated time moves only where the code below advances it.
void BM_PacedVideoAnswers(benchmark::State& state) {
  using tavro::commons::ip::sockaddr_t;
  tavro::commons::log_config::set_log_filters(0);
  RexferBenchCall ctx;
  ctx.state = 1;
  ctx.cfg.channelProfile = 1;
  VideoPacketCache cache;
  // Two streams of 300 packets, numbered 0 to 299 in each; the requests below must stay within
  // that range.
  for (int stream = 0; stream < 2; ++stream) {
    for (uint16_t seq = 0; seq < 300; ++seq) {
      video_packet_t v;
      v.seq = seq;
      v.streamType = static_cast<video_packet_t::VIDEO_STREAM_TYPE>(stream);
      v.desc1 = 4;
      v.setPayload(std::string(kRexferPayload, 'v'));
      cache.onFilterVideoPacket(v);
    }
  }
  ctx.manager.videoCache = &cache;
  sockaddr_t serverAddress;
  sockaddr_t directAddress;
  // `server` receives the traffic of both sides; `direct` is the socket the reference sends from.
  int server = rexferBenchSocket(serverAddress);
  int direct = rexferBenchSocket(directAddress);
  if (server < 0 || direct < 0) {
    state.SkipWithError("no loopback socket");
    return;
  }
  int64_t now = 1;
  VosClient client(ctx, ctx.controller, 0);
  // The client reads `now` by reference. It is declared later than `now` and is therefore
  // destroyed first.
  client.setRexferClock([&now] { return now; });
  client.join(serverAddress, "ticket", 2);
  {
    tavro::commons::packer k;
    protocol::PPong1_v5 pong;
    // The pong packed by hand here is the server's answer to the join; it carries the call's own
    // version value and goes to the client's port on loopback.
    pong.sync = ctx.version;
    pong.pack(k);
    sockaddr_t to = tavro::commons::ip::to_address("127.0.0.1", client.localAddress().port());
    ::sendto(server, k.buffer(), k.length(), 0, &to.sa, to.length());
  }
  // The reply is taken in by the engine's loop, so the loop has to run until the client reports
  // the join.
  if (!tavro::commons::testing::run_until(ctx.engine, [&] { return client.joined(); }, 10000)) {
    state.SkipWithError("link did not join");
    return;
  }
  rexferBenchDrain(server);

  // Five requests of 200 numbers, alternating the streams.
  std::vector<std::string> requests;
  // The same numbers in one flat list, in request order, for the reference to walk through.
  std::vector<std::pair<uint8_t, uint16_t>> answers;
  for (size_t r = 0; r < kRexferAnswers / kRexferPerRequest; ++r) {
    protocol::PVideoRexferReq4 req;
    req.stream = static_cast<uint8_t>(r % 2);
    // Each pair of requests starts 50 numbers later than the pair before. Requests 0 and 1 cover 0
    // to 199, 2 and 3 cover 50 to 249, and request 4 covers 100 to 299, the last number in the
    // cache.
    uint16_t first = static_cast<uint16_t>((r / 2) * 50);
    for (uint16_t s = 0; s < kRexferPerRequest; ++s) {
      req.seqs.insert(static_cast<uint16_t>(first + s));
      answers.push_back({req.stream, static_cast<uint16_t>(first + s)});
    }
    tavro::commons::packer k;
    req.pack(k);
    requests.push_back(std::string(k.buffer(), k.length()));
  }
  video_packet_t media;
  // Fifty of these per simulated second are 62,500 bytes, or 500 kbit.
  media.setPayload(std::string(1250, 'm'));
  // Kept outside the lambda because `now` also runs on from one round to the next.
  uint64_t lastMediaSecond = 0;

  auto ours = [&]() -> tavro_bench::TimedRun {
    double seconds = 0;
    for (const std::string& frame : requests) {
      seconds += tavro_bench::Seconds([&] {
        tavro::commons::unpacker u(frame.data(), static_cast<uint16_t>(frame.size()), 2);
        // The request is handed over by a direct call, so reading it from a socket is not part of
        // the time.
        client.onPacket(nullptr, serverAddress, u, 1, protocol::PVideoRexferReq4::URI);
      });
      // A shorter queue would mean less work than the reference does, so the run stops with an
      // error text in place of a time.
      if (client.pendingCount() != kRexferPerRequest) return {0, "request not queued whole"};
      while (client.pendingCount() > 0) {
        // One pacing step of 20 ms in simulated time; nothing sleeps, so the figure holds work and
        // no waiting.
        now += 20;
        // The link's own video of that second (about 500 kbit/s), outside the timing.
        if (static_cast<uint64_t>(now) / 1000 != lastMediaSecond) {
          lastMediaSecond = static_cast<uint64_t>(now) / 1000;
          for (int i = 0; i < 50; ++i) client.sendVideoPacket(media);
        }
        seconds += tavro_bench::Seconds([&] { client.onRexfer(); });
      }
      rexferBenchDrain(server);
    }
    return {seconds, nullptr};
  };
  auto reference = [&]() -> tavro_bench::TimedRun {
    double seconds = tavro_bench::Seconds([&] {
      for (size_t i = 0; i < answers.size(); ++i) {
        video_packet_t record;
        record.streamType = static_cast<video_packet_t::VIDEO_STREAM_TYPE>(answers[i].first);
        // A number that is not found is skipped without an answer.
        if (!cache.find(answers[i].second, record)) continue;
        protocol::PVideoRexferRes4 res;
        res.cid = ctx.cidValue;
        res.uid = ctx.uidValue;
        res.seq = static_cast<uint16_t>(record.seq);
        res.send_ts = static_cast<uint16_t>(record.sentTs);
        res.frame_word = record.frameNumber;
        // The frame type sits above the low four bits and the stream in them: type 3 on stream 1
        // gives 0x31.
        res.kind = static_cast<uint8_t>((record.frameType << 4) | answers[i].first);
        res.payload = std::move(record.payload);
        tavro::commons::packer k;
        res.pack(k);
        ::sendto(direct, k.buffer(), k.length(), 0, &serverAddress.sa, serverAddress.length());
        if (i % kRexferPerRequest == kRexferPerRequest - 1) rexferBenchDrain(server);
      }
    });
    rexferBenchDrain(server);
    return {seconds, nullptr};
  };
  tavro_bench::RunAlternately(state, kRexferAnswers, ours, reference);
  // An estimate from the client's byte counter, at 1100 + 56 = 1156 bytes per answer: 1,156,000
  // bytes show as 1000.
  state.counters["answers_sent"] = static_cast<double>(client.rexferBytes() / (kRexferPayload + 56));
  ::close(server);
  ::close(direct);
}
// The iteration count is fixed at five, so the library does not search for one by itself.
BENCHMARK(BM_PacedVideoAnswers)->UseManualTime()->Iterations(5);

BENCHMARK_MAIN();
