#include <gtest/gtest.h>

#include <vector>

#include "modules/audio_coding/codecs/cng/interface/cng.h"
#include "modules/audio_coding/codecs/test_support/speech_fixture.h"
#include "modules/audio_coding/neteq/background_noise.h"
#include "modules/audio_coding/neteq/comfort_noise.h"
#include "modules/audio_coding/neteq/decoder_database.h"
#include "modules/audio_coding/neteq/post_decode_vad.h"
#include "modules/audio_coding/neteq/tests/dsp_test_util.h"
#include "modules/audio_coding/neteq/tests/neteq_test_util.h"

namespace TavroRTC {
namespace {

using test::Power;
using test::Samples;
using test::SidFor;

// Slope of the band levels in dB per band from 0.5 to 7.5 kHz.
double TiltDb(const std::vector<int16_t>& x) {
  const std::vector<double> bands =
      test::BandPowers(x, 16000, {500, 1500, 2500, 3500, 4500, 5500, 6500, 7500});
  const size_t n = bands.size();
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (size_t i = 0; i < n; ++i) {
    const double y = test::Db(bands[i]);
    sx += i, sy += y, sxx += static_cast<double>(i) * i, sxy += i * y;
  }
  return (n * sxy - sx * sy) / (n * sxx - sx * sx);
}

TEST(ComfortNoise, ReproducesLevelAndTiltOfWhiteAndPinkNoise) {
  struct Case {
    const char* name;
    std::vector<int16_t> input;
  };
  // Pink above 100 Hz: the codec's order-8 model leaves the level of noise dominated by the
  // lowest tens of Hz about 5 dB low.
  const Case cases[] = {{"white", test::WhiteNoise(32000, 1000.0)},
                        {"pink", test::PinkNoise(32000, 1000.0, 2, 100)}};
  for (const Case& c : cases) {
    const std::vector<uint8_t> sid = SidFor(c.input);
    ASSERT_FALSE(sid.empty()) << c.name;
    DecoderDatabase database;
    ASSERT_EQ(DecoderDatabase::kOK, database.RegisterPayload(98, kDecoderCNG16kHz));
    SyncBuffer sync(1, 1000);
    ComfortNoise cng(16000, &database, &sync);
    EXPECT_EQ(ComfortNoise::kCngOk, cng.UpdateParameters(test::MakePacket(98, 1, 0, sid)));
    std::vector<int16_t> noise;
    for (int i = 0; i < 300; ++i) {
      AudioMultiVector out(1);
      ASSERT_EQ(ComfortNoise::kCngOk, cng.Generate(160, &out)) << c.name;
      ASSERT_EQ(160u, out.Size());
      const std::vector<int16_t> block = Samples(out[0]);
      noise.insert(noise.end(), block.begin(), block.end());
    }
    // Leave out the first second: the decoder glides towards the parameters.
    const std::vector<int16_t> settled(noise.begin() + 16000, noise.end());
    EXPECT_NEAR(0.0, test::Db(Power(settled) / Power(c.input)), 3.0) << c.name;
    const double tilt_in = TiltDb(c.input);
    const double tilt_out = TiltDb(settled);
    if (std::fabs(tilt_in) < 0.3) {
      EXPECT_LT(std::fabs(tilt_out), 1.0) << c.name << " " << tilt_in << " " << tilt_out;
    } else {
      EXPECT_GT(tilt_in * tilt_out, 0.0) << c.name << " " << tilt_in << " " << tilt_out;
    }
  }
}

TEST(ComfortNoise, FirstBlockOverlapsTheSyncBufferAndErrorsAreReported) {
  DecoderDatabase database;
  SyncBuffer sync(1, 1000);
  test::FillHistory(&sync, std::vector<int16_t>(1000, 8000));
  ComfortNoise cng(16000, &database, &sync);

  AudioMultiVector stereo(2);
  EXPECT_EQ(ComfortNoise::kCngMultiChannel, cng.Generate(160, &stereo));
  AudioMultiVector out(1);
  EXPECT_EQ(ComfortNoise::kCngUnknownPayloadType, cng.Generate(160, &out));
  // Unknown payload types are freed (the leak checker would see otherwise).
  EXPECT_EQ(ComfortNoise::kCngUnknownPayloadType,
            cng.UpdateParameters(test::MakePacket(99, 1, 0, {40, 0})));

  ASSERT_EQ(DecoderDatabase::kOK, database.RegisterPayload(98, kDecoderCNG16kHz));
  EXPECT_EQ(ComfortNoise::kCngOk,
            cng.UpdateParameters(test::MakePacket(98, 1, 0, {60, 128, 128, 128})));
  out.Clear();
  EXPECT_EQ(ComfortNoise::kCngOk, cng.Generate(160, &out));
  EXPECT_EQ(160u, out.Size());
  // The last 10 samples (fs / 1600) of the sync buffer fade from 8000 towards the noise.
  EXPECT_LT(sync[0][999], 8000 / 4);
  EXPECT_GT(sync[0][990], 8000 * 3 / 4);
  EXPECT_EQ(8000, sync[0][989]);
  // Later blocks do not touch the sync buffer.
  const int16_t kept = sync[0][995];
  out.Clear();
  EXPECT_EQ(ComfortNoise::kCngOk, cng.Generate(160, &out));
  EXPECT_EQ(kept, sync[0][995]);
  // The generator refuses more than 640 samples: zeros of the requested length.
  out.Clear();
  EXPECT_EQ(ComfortNoise::kCngInternalError, cng.Generate(700, &out));
  EXPECT_EQ(700u, out.Size());
  EXPECT_EQ(0.0, Power(Samples(out[0])));
}

TEST(BackgroundNoise, EstimateSettlesOnTheNoiseBetweenSpeechBursts) {
  const std::vector<int16_t> speech = codec_test::LoadSpeech(16000, 12.0);
  ASSERT_GE(speech.size(), 16000u * 12);
  const std::vector<int16_t> noise = test::WhiteNoise(16000 * 12, 150.0, 5);
  // Alternating seconds of noise and noise with speech.
  std::vector<int16_t> mix(noise);
  for (size_t i = 0; i < mix.size(); ++i) {
    if ((i / 16000) % 2 == 1) mix[i] = test::Clip16(mix[i] + speech[i]);
  }
  for (bool with_vad : {true, false}) {
    BackgroundNoise bgn(1);
    PostDecodeVad vad;
    if (with_vad) vad.Enable();
    vad.Start(16000);
    SyncBuffer sync(1, 480);
    for (size_t pos = 0; pos + 160 <= mix.size(); pos += 160) {
      AudioMultiVector block(1);
      block[0].PushBack(&mix[pos], 160);
      sync.PushBack(block);
      vad.Classify(&mix[pos], 160, 0, false, 16000);
      bgn.Estimate(sync, vad);
    }
    ASSERT_TRUE(bgn.initialized());
    EXPECT_NEAR(0.0, test::Db(bgn.Energy(0) / Power(noise)), 3.0) << with_vad;
  }
}

TEST(BackgroundNoise, ThresholdRisesOnLoudBlocksAndSilenceStopsTheUpdate) {
  PostDecodeVad vad;  // not running
  SyncBuffer sync(1, 256);
  BackgroundNoise bgn(2);
  EXPECT_EQ(2500, bgn.Energy(1));
  EXPECT_EQ(24, bgn.ScaleShift(0));
  // Loud: the threshold grows by 0.35 % per block instead of the model changing.
  test::FillHistory(&sync, test::WhiteNoise(256, 3000.0));
  SyncBuffer stereo(2, 256);
  test::FillHistory(&stereo, test::WhiteNoise(256, 3000.0));
  for (int i = 0; i < 10; ++i) bgn.Estimate(stereo, vad);
  EXPECT_FALSE(bgn.initialized());
  // Quiet: the model is saved and the threshold drops to its energy.
  SyncBuffer quiet(2, 256);
  test::FillHistory(&quiet, test::WhiteNoise(256, 100.0));
  bgn.Estimate(quiet, vad);
  EXPECT_TRUE(bgn.initialized());
  EXPECT_NEAR(10000, bgn.Energy(0), 3000);
  EXPECT_NEAR(10000, bgn.Energy(1), 3000);

  // A silent channel 0 ends the update before channel 1 is looked at.
  BackgroundNoise fresh(2);
  SyncBuffer half(2, 256);
  AudioMultiVector v(2);
  const std::vector<int16_t> n = test::WhiteNoise(256, 100.0);
  v[0].PushBack(std::vector<int16_t>(256, 0).data(), 256);
  v[1].PushBack(n.data(), 256);
  half.PushBack(v);
  fresh.Estimate(half, vad);
  EXPECT_FALSE(fresh.initialized());
  EXPECT_EQ(2500, fresh.Energy(1));

  int16_t state[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  fresh.SetFilterState(0, state, 10);
  EXPECT_EQ(8, fresh.FilterState(0)[7]);
  fresh.SetMuteFactor(1, 77);
  EXPECT_EQ(77, fresh.MuteFactor(1));
}

TEST(PostDecodeVad, MarksSpeechActiveAndNoisePassive) {
  const std::vector<int16_t> speech = codec_test::LoadSpeech(16000, 20.0);
  ASSERT_FALSE(speech.empty());
  const std::vector<int16_t> noise = test::PinkNoise(16000 * 5, 300.0);
  PostDecodeVad vad;
  vad.Enable();
  vad.Start(16000);
  ASSERT_TRUE(vad.running());
  int active = 0, loud = 0;
  for (size_t pos = 0; pos + 320 <= speech.size(); pos += 320) {
    if (Power(speech, pos, pos + 320) < 1e6) continue;  // pauses
    ++loud;
    vad.Classify(&speech[pos], 320, 0, false, 16000);
    active += vad.active_speech() ? 1 : 0;
  }
  EXPECT_GE(active, loud * 9 / 10);
  int passive = 0, blocks = 0;
  for (size_t pos = 0; pos + 320 <= noise.size(); pos += 320) {
    vad.Classify(&noise[pos], 320, 0, false, 16000);
    if (pos < 16000) continue;  // the detector's hangover and adaptation
    ++blocks;
    passive += (!vad.active_speech() && vad.signal_class() == 2) ? 1 : 0;
  }
  EXPECT_GE(passive, blocks * 9 / 10);
}

TEST(PostDecodeVad, DisabledOrEmptyBlocks) {
  PostDecodeVad vad;
  const std::vector<int16_t> noise = test::WhiteNoise(480, 3000.0);
  // Without the detector nothing changes.
  vad.Classify(noise.data(), 480, 0, false, 16000);
  EXPECT_FALSE(vad.running());
  EXPECT_TRUE(vad.active_speech());
  EXPECT_EQ(0, vad.signal_class());

  vad.Enable();
  vad.Start(16000);
  EXPECT_TRUE(vad.enabled());
  EXPECT_TRUE(vad.running());
  for (int i = 0; i < 100; ++i) vad.Classify(std::vector<int16_t>(480, 0).data(), 480, 0, false, 16000);
  EXPECT_FALSE(vad.active_speech());
  EXPECT_EQ(2, vad.signal_class());
  // Comfort noise counts as speech; a block of length 0 sets class 0 even for SID frames.
  vad.Classify(noise.data(), 0, 2, true, 16000);
  EXPECT_TRUE(vad.active_speech());
  EXPECT_EQ(0, vad.signal_class());

  vad.Disable();
  EXPECT_FALSE(vad.running());
  vad.Classify(noise.data(), 480, 0, false, 16000);
  EXPECT_EQ(0, vad.signal_class());
}

}  // namespace
}  // namespace TavroRTC
