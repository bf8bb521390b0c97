// The engine's send path per 10 ms block at 48 kHz mono, as the recorder's mixing mode runs it:
// PushRecordedData with the raw capture tap in write-only mode (the observer writes the block),
// the record frame built, and AAC-LC encoding through the real coding module with the packets
// handed to the engine transport; next to FFmpeg's aac encoder fed the same blocks in the same
// run (1024-sample units, each access unit behind its 7-byte ADTS header). Each iteration sends
// one second (100 blocks); the figures are ours_ms_per_frame, bare_ms_per_frame and ratio (aim:
// ratio <= 1.2).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include "bare_aac.h"
#include "IChatEngine.h"
#include "IMediaFrameObserver.h"
#include "chat_engine/audio_engine.h"
#include "chat_engine/audio_engine_impl.h"
#include "chat_engine/media_engine_context.h"
#include "chat_engine/media_engine_globals.h"
#include "modules/audio_coding/codecs/test_support/speech_fixture.h"
#include "ratio_to_reference.h"

namespace {

const int kRate = 48000;
const int kBlock = 480;
const size_t kBlocksPerRun = 100;

// The host of the write-only tap: writes the next block of the second into each capture.
class BlockWriter : public tavro::media::IAudioFrameObserver {
 public:
  explicit BlockWriter(const std::vector<int16_t>& pcm) : pcm_(pcm) {}
  bool deliverRecordedFrame(AudioFrame& frame) override {
    const size_t n = static_cast<size_t>(frame.samples * frame.channels);
    if (at_ + n > pcm_.size()) at_ = 0;
    std::memcpy(frame.buffer, &pcm_[at_], n * sizeof(int16_t));
    at_ += n;
    return true;
  }
  bool deliverPlaybackFrame(AudioFrame&) override { return true; }
  bool deliverMixedFrame(AudioFrame&) override { return true; }
  bool deliverUserPlaybackFrame(unsigned int, AudioFrame&) override { return true; }

 private:
  const std::vector<int16_t>& pcm_;
  size_t at_ = 0;
};

class CountingSink : public tavro::media::IAudioTransport {
 public:
  int sendAudioPacket(const uint8_t*, uint16_t length, int, int, uint32_t, uint16_t) override {
    bytes += length;
    ++packets;
    return 0;
  }
  size_t bytes = 0;
  size_t packets = 0;
};

// The engine with its real modules, AAC-LC as send codec, the tap in write-only mode.
struct EngineSide {
  explicit EngineSide(const std::vector<int16_t>& pcm) : writer(pcm) {
    engine = TavroRTC::AudioEngine::Create(&context);
    if (!engine) return;
    base = TavroRTC::ChEBase::GetInterface(engine);
    codec = TavroRTC::ChECodec::GetInterface(engine);
    network = TavroRTC::ChENetwork::GetInterface(engine);
    if (base->Init() != 0 || network->RegisterChETransport(sink) != 0) return;
    bool found = false;
    for (int i = 0; i < codec->NumOfCodecs() && !found; ++i) {
      TavroRTC::ChECodec::CodecInst c;
      if (codec->GetCodec(i, c) == 0 && std::strcmp(c.plname, "AACLC") == 0) {
        found = codec->SetSendCodec(c) == 0;
      }
    }
    tavro::media::setAudioFrameObserver(&writer);
    ok = found && base->SetCaptureRawAudioFormat(kRate, 1, 1) == 0 &&
         base->SetCaptureRawAudioInterval(kBlock) == 0;
  }
  ~EngineSide() {
    tavro::media::setAudioFrameObserver(nullptr);
    if (network) network->Release();
    if (codec) codec->Release();
    if (base) base->Release();
    if (engine) TavroRTC::AudioEngine::Delete(engine);
  }
  tavro_bench::TimedRun Run() {
    TavroRTC::che::AudioTransport* device = static_cast<TavroRTC::AudioEngineImpl*>(engine);
    int16_t captured[kBlock] = {};
    const size_t before = sink.packets;
    const double s = tavro_bench::Seconds([&] {
      for (size_t b = 0; b < kBlocksPerRun; ++b) {
        uint32_t level = 0;
        device->PushRecordedData(captured, kBlock, 2, 1, kRate, 0, 0, 0, false, level);
      }
    });
    return {s, sink.packets == before ? "no packet was sent" : nullptr};
  }
  tavro::media::MediaEngineContext context;  // no parameters: not in audience mode
  BlockWriter writer;
  CountingSink sink;
  TavroRTC::AudioEngine* engine = nullptr;
  TavroRTC::ChEBase* base = nullptr;
  TavroRTC::ChECodec* codec = nullptr;
  TavroRTC::ChENetwork* network = nullptr;
  bool ok = false;
};

void BM_EngineAacLcSend(benchmark::State& state) {
  std::vector<int16_t> pcm = codec_test::LoadSpeech(kRate, 1.0);
  pcm.resize(kRate);
  EngineSide ours(pcm);
  tavro_bench::BareAac bare;
  if (!ours.ok || !bare.ok()) {
    state.SkipWithError("cannot set up the encoders");
    return;
  }
  tavro_bench::RunAlternately(
      state, kBlocksPerRun, [&] { return ours.Run(); },
      [&] {
        bool failed = false;
        const double s = tavro_bench::Seconds([&] {
          for (size_t b = 0; b < kBlocksPerRun; ++b) {
            if (!bare.Encode(&pcm[b * kBlock], kBlock)) failed = true;
          }
        });
        return tavro_bench::TimedRun{s, failed ? "aac encode failed" : nullptr};
      });
}
BENCHMARK(BM_EngineAacLcSend)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
