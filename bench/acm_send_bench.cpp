// The audio coding module's send path per 10 ms block (Add10MsData + Process, with the
// transport callback receiving each payload) next to the bare encoder doing the same work in
// the same run:
//   - OPUSFB on 48 kHz speech against opus_encode of the same 20 ms frames (aim: ratio <= 1.05);
//   - AACLC on the same blocks against FFmpeg's aac encoder fed 1024-sample units, each access
//     unit written behind its 7-byte ADTS header (aim: ratio <= 1.10).
// Each iteration sends one second (100 blocks); the figures are ours_ms_per_frame,
// bare_ms_per_frame and ratio, a frame being one 10 ms block.
#include <benchmark/benchmark.h>
#include <opus/opus.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include "bare_aac.h"
#include "modules/audio_coding/codecs/test_support/speech_fixture.h"
#include "modules/audio_coding/main/acm2/interface/audio_coding_module.h"
#include "ratio_to_reference.h"

namespace {

const int kRate = 48000;
const int kBlock = 480;
const size_t kBlocksPerRun = 100;

class CountingTransport : public TavroRTC::ACMSendCallback {
 public:
  int32_t SendData(TavroRTC::FrameType, uint8_t, uint32_t, const uint8_t*, uint16_t size,
                   const TavroRTC::RTPFragmentationHeader*) override {
    bytes += size;
    return 0;
  }
  size_t bytes = 0;
};

std::vector<int16_t> OneSecondOfSpeech() {
  std::vector<int16_t> speech = codec_test::LoadSpeech(kRate, 1.0);
  speech.resize(kRate);
  return speech;
}

// Our side: a module with the codec registered, fed the second block by block.
struct Ours {
  explicit Ours(const char* name) : acm(TavroRTC::AudioCodingModule::Create(nullptr, 1)) {
    TavroRTC::CodecInst codec;
    TavroRTC::AudioCodingModule::Codec(name, &codec, kRate, 1, -1);
    ok = acm->RegisterSendCodec(codec) == 0 && acm->RegisterTransportCallback(&transport) == 0;
  }
  tavro_bench::TimedRun Run(const std::vector<int16_t>& pcm) {
    TavroRTC::AudioFrame frame;
    frame.sample_rate_hz_ = kRate;
    frame.samples_per_channel_ = kBlock;
    frame.num_channels_ = 1;
    const double s = tavro_bench::Seconds([&] {
      for (size_t b = 0; b < kBlocksPerRun; ++b) {
        memcpy(frame.data_, &pcm[b * kBlock], sizeof(int16_t) * kBlock);
        frame.timestamp_ = timestamp;
        timestamp += kBlock;
        if (acm->Add10MsData(frame) != 0 || acm->Process() < 0) failed = true;
      }
    });
    return {s, failed ? "send path failed" : nullptr};
  }
  std::unique_ptr<TavroRTC::AudioCodingModule> acm;
  CountingTransport transport;
  uint32_t timestamp = 0;
  bool ok = false;
  bool failed = false;
};

void BM_OpusFbSend(benchmark::State& state) {
  const std::vector<int16_t> pcm = OneSecondOfSpeech();
  Ours ours("OPUSFB");
  int error = 0;
  OpusEncoder* bare = opus_encoder_create(kRate, 1, OPUS_APPLICATION_VOIP, &error);
  if (!ours.ok || error != OPUS_OK) {
    state.SkipWithError("cannot set up the encoders");
    if (bare) opus_encoder_destroy(bare);
    return;
  }
  opus_encoder_ctl(bare, OPUS_SET_BITRATE(64000));
  std::vector<uint8_t> out(7680);
  tavro_bench::RunAlternately(
      state, kBlocksPerRun, [&] { return ours.Run(pcm); },
      [&] {
        bool failed = false;
        const double s = tavro_bench::Seconds([&] {
          for (size_t f = 0; f < kBlocksPerRun / 2; ++f) {
            if (opus_encode(bare, &pcm[f * 2 * kBlock], 2 * kBlock, out.data(),
                            static_cast<opus_int32>(out.size())) < 0) {
              failed = true;
            }
          }
        });
        return tavro_bench::TimedRun{s, failed ? "opus_encode failed" : nullptr};
      });
  opus_encoder_destroy(bare);
}
BENCHMARK(BM_OpusFbSend)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_AacLcSend(benchmark::State& state) {
  const std::vector<int16_t> pcm = OneSecondOfSpeech();
  Ours ours("AACLC");
  tavro_bench::BareAac bare;
  if (!ours.ok || !bare.ok()) {
    state.SkipWithError("cannot set up the encoders");
    return;
  }
  tavro_bench::RunAlternately(
      state, kBlocksPerRun, [&] { return ours.Run(pcm); },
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
BENCHMARK(BM_AacLcSend)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
