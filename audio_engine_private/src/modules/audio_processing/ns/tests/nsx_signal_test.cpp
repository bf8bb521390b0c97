// The noise suppressor on the speech fixture with white and pink noise at every rate and policy.
#include <stdio.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "common_audio/signal_processing/include/signal_processing_library.h"
#include "common_audio/tests/speech_fixture.h"
#include "gtest/gtest.h"
#include "modules/audio_processing/ns/noise_suppression_x.h"
#include "modules/audio_processing/ns/nsx_core.h"

namespace {

constexpr int kNsxSigSeconds = 30;
// At 10 ms a frame this is 2 seconds, which Measure leaves out of all its sums.
constexpr int kNsxSigSettleFrames = 200;  // the start-up estimation

enum class NoiseKind { kWhite, kPink };

// Gaussian noise of unit power, white or pink (-3 dB per octave, Kellet's filter).
std::vector<double> MakeNoise(NoiseKind kind, size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> g(0.0, 1.0);
  std::vector<double> v(n);
  double b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;
  for (size_t i = 0; i < n; ++i) {
    // One draw per sample for either kind, so equal seeds give white and pink noise built from the
    // same sequence.
    const double w = g(rng);
    if (kind == NoiseKind::kWhite) {
      v[i] = w;
      continue;
    }
    // Six one-pole filters with different time constants run on the same white sample; their sum
    // approximates the falling slope.
    b0 = 0.99886 * b0 + w * 0.0555179;
    b1 = 0.99332 * b1 + w * 0.0750759;
    b2 = 0.96900 * b2 + w * 0.1538520;
    b3 = 0.86650 * b3 + w * 0.3104856;
    b4 = 0.55000 * b4 + w * 0.5329522;
    b5 = -0.7616 * b5 - w * 0.0168980;
    v[i] = b0 + b1 + b2 + b3 + b4 + b5 + b6 + w * 0.5362;
    // Updated after the sum, so b6 contributes the white sample of the previous step.
    b6 = w * 0.115926;
  }
  double p = 0;
  for (double x : v) p += x * x;
  p /= static_cast<double>(n);
  // Dividing by the RMS gives a power of 1 for this very sequence, not just on average, so the
  // gain in AddNoise alone sets the SNR.
  for (double& x : v) x /= std::sqrt(p);
  return v;
}

double Power(const std::vector<int16_t>& v) {
  double p = 0;
  for (int16_t x : v) p += static_cast<double>(x) * x;
  return p / static_cast<double>(v.size());
}

std::vector<int16_t> AddNoise(const std::vector<int16_t>& clean, const std::vector<double>& noise,
                              double snr_db) {
  // The noise power is the clean power divided by 10^(snr / 10): a tenth of it at 10 dB, about
  // 0.316 of it at 5 dB. The clean power is taken over the whole signal, pauses included.
  const double gain = std::sqrt(Power(clean) / std::pow(10.0, snr_db / 10.0));
  std::vector<int16_t> out(clean.size());
  for (size_t i = 0; i < clean.size(); ++i) {
    const double v = clean[i] + gain * noise[i];
    // Clamped before the cast, because converting a double outside the int16_t range is undefined.
    out[i] = static_cast<int16_t>(std::max(-32768.0, std::min(32767.0, std::round(v))));
  }
  return out;
}

std::vector<int16_t> Upsample2(const std::vector<int16_t>& in) {
  std::vector<int16_t> out(in.size() * 2);
  int32_t state[8] = {0};
  TavroRtcSpl_UpsampleBy2(in.data(), static_cast<int>(in.size()), out.data(), state);
  return out;
}

std::vector<int16_t> Resample16To48(const std::vector<int16_t>& in) {
  // Works in blocks of 160 in and 480 out. The division comes first, so samples after the last
  // full block are dropped.
  std::vector<int16_t> out(in.size() / 160 * 480);
  // Carried from block to block so that the filters run on without a seam; the scratch array needs
  // no such life.
  int32_t state[TAVRO_SPL_RESAMPLE_16TO48_STATE] = {0};
  int32_t scratch[TAVRO_SPL_RESAMPLE_16TO48_SCRATCH];
  for (size_t f = 0; f < in.size() / 160; ++f) {
    TavroRtcSpl_Resample16To48(&in[f * 160], &out[f * 480], state, scratch);
  }
  return out;
}

std::vector<int16_t> Resample48To16(const std::vector<int16_t>& in) {
  std::vector<int16_t> out(in.size() / 480 * 160);
  int32_t state[TAVRO_SPL_RESAMPLE_48TO16_STATE] = {0};
  int32_t scratch[TAVRO_SPL_RESAMPLE_48TO16_SCRATCH];
  for (size_t f = 0; f < in.size() / 480; ++f) {
    TavroRtcSpl_Resample48To16(&in[f * 480], &out[f * 160], state, scratch);
  }
  return out;
}

// Splits 32 kHz into the two 16 kHz-wide bands, 320 samples at a time.
void SplitBands(const std::vector<int16_t>& in, std::vector<int16_t>* low,
                std::vector<int16_t>* high) {
  low->assign(in.size() / 2, 0);
  high->assign(in.size() / 2, 0);
  // One filter state per QMF branch, kept over all blocks. Starting them anew for each block would
  // put a discontinuity every 320 samples.
  int32_t s1[6] = {0}, s2[6] = {0};
  for (size_t f = 0; f < in.size() / 320; ++f) {
    TavroRtcSpl_AnalysisQMF(&in[f * 320], &(*low)[f * 160], &(*high)[f * 160], s1, s2);
  }
}

struct NsxRun {
  std::vector<int16_t> out;
  int lastFrameIndex = 0;
};

NsxRun Suppress(uint32_t rate, int policy, const std::vector<int16_t>& low,
                const std::vector<int16_t>* high) {
  NsxHandle* h = nullptr;
  EXPECT_EQ(0, TavroRtcNsx_Create(&h));
  EXPECT_EQ(0, TavroRtcNsx_Init(h, rate));
  EXPECT_EQ(0, TavroRtcNsx_SetPolicy(h, policy));
  // 10 ms of the band the core works on: 80 samples at 8 kHz and 160 at the other rates, where
  // that band is sampled at 16 kHz.
  const size_t block = rate == 8000 ? 80 : 160;
  NsxRun run;
  run.out.resize(low.size());
  std::vector<int16_t> hbOut(block);
  // Only full blocks are processed; a shorter remainder would stay zero in the output.
  for (size_t f = 0; f + block <= low.size(); f += block) {
    // The keep flag is 1, since 0 would replace the policy under test by policy 1. The upper-band
    // output is overwritten by each block and not measured.
    EXPECT_EQ(0, TavroRtcNsx_Process(h, &low[f], high ? &(*high)[f] : nullptr, &run.out[f],
                                     hbOut.data(), 0, 0, 1));
  }
  run.lastFrameIndex = h->frameIndex;
  TavroRtcNsx_Free(h);
  return run;
}

struct Measures {
  double pauseAttenuationDb;
  double speechLevelDb;
  double segSnrDb;
};

// Frames are classified on the clean signal; the output lags it by the overlap of the analysis.
Measures Measure(const std::vector<int16_t>& clean, const std::vector<int16_t>& noisy,
                 const std::vector<int16_t>& out, int block, int delay) {
  double peak = 0;
  // Leaves out the delay so that out[n + delay] stays in range for the last frame. The clean
  // signal must be at least that long, as the subtraction is unsigned.
  const size_t frames = (clean.size() - delay) / block;
  std::vector<double> energy(frames);
  for (size_t f = 0; f < frames; ++f) {
    double e = 0;
    for (int i = 0; i < block; ++i) e += static_cast<double>(clean[f * block + i]) * clean[f * block + i];
    energy[f] = e;
    peak = std::max(peak, e);
  }
  double pauseIn = 0, pauseOut = 0, speechOut = 0, speechClean = 0, seg = 0;
  int segFrames = 0;
  for (size_t f = kNsxSigSettleFrames; f < frames; ++f) {
    double in = 0, o = 0, err = 0;
    for (int i = 0; i < block; ++i) {
      const size_t n = f * block + i;
      const double y = out[n + delay];
      in += static_cast<double>(noisy[n]) * noisy[n];
      o += y * y;
      err += (y - clean[n]) * (y - clean[n]);
    }
    // The limits are relative to the loudest clean frame: a pause lies 60 dB or more below it,
    // loud speech within 20 dB, and the segmental SNR takes frames within 50 dB. A frame between
    // 50 and 60 dB down enters no sum.
    if (energy[f] < peak * 1e-6) {
      pauseIn += in;
      pauseOut += o;
      continue;
    }
    if (energy[f] > peak * 1e-2) {
      speechOut += o;
      speechClean += energy[f];
    }
    // Every frame with speech in it, its quiet parts too, counts for the segmental SNR.
    if (energy[f] > peak * 1e-5) {
      // The 1 avoids a division by zero for a perfect match, and the clamp to -10 to 35 dB keeps
      // single frames from dominating the mean.
      seg += std::max(-10.0, std::min(35.0, 10 * std::log10(energy[f] / (err + 1.0))));
      ++segFrames;
    }
  }
  Measures m;
  m.pauseAttenuationDb = 10 * std::log10(pauseIn / (pauseOut + 1.0));
  // 0 dB means the level is kept. The output sum includes whatever noise is left under the speech.
  m.speechLevelDb = 10 * std::log10(speechOut / speechClean);
  m.segSnrDb = seg / std::max(segFrames, 1);
  return m;
}

struct NsxSignalCase {
  uint32_t rate;
  NoiseKind noise;
  double snrDb;
};

class NsxSignal : public ::testing::TestWithParam<NsxSignalCase> {};

TEST_P(NsxSignal, SuppressesNoiseMoreWithEachPolicyAndKeepsSpeech) {
  const NsxSignalCase c = GetParam();
  const int base = c.rate == 8000 ? 8000 : 16000;
  std::vector<int16_t> speech = tavro_test::LoadSpeech(base);
  ASSERT_FALSE(speech.empty());
  speech.resize(std::min<size_t>(speech.size(), static_cast<size_t>(kNsxSigSeconds) * base));
  // A multiple of 160 gives whole blocks at each rate: 160 samples become 320 for SplitBands or
  // 480 for the 48 kHz path.
  speech.resize(speech.size() / 160 * 160);

  // The band the core sees: clean and noisy, at its own rate.
  std::vector<int16_t> clean, noisy, high;
  bool withHigh = false;
  // Varies with rate and noise kind but not with the SNR, so the 5 and 10 dB cases of a pair get
  // the same noise at different gains; 16 kHz pink uses 17001.
  const uint32_t seed = 1000 + c.rate + (c.noise == NoiseKind::kPink ? 1 : 0);
  if (c.rate == 8000 || c.rate == 16000) {
    clean = speech;
    noisy = AddNoise(clean, MakeNoise(c.noise, clean.size(), seed), c.snrDb);
  } else if (c.rate == 32000) {
    const std::vector<int16_t> full = Upsample2(speech);
    // Noise is added at the full rate, before the split, so that it reaches the upper band too.
    // The clean signal takes the same filters, which keeps both aligned for Measure.
    const std::vector<int16_t> fullNoisy = AddNoise(full, MakeNoise(c.noise, full.size(), seed), c.snrDb);
    std::vector<int16_t> unused;
    SplitBands(full, &clean, &unused);
    SplitBands(fullNoisy, &noisy, &high);
    withHigh = true;
  } else {
    const std::vector<int16_t> full = Resample16To48(speech);
    const std::vector<int16_t> fullNoisy = AddNoise(full, MakeNoise(c.noise, full.size(), seed), c.snrDb);
    // Going up and back down looks redundant, but it gives the clean reference the same filtering
    // and delay as the noisy signal.
    clean = Resample48To16(full);
    noisy = Resample48To16(fullNoisy);
  }

  const int block = c.rate == 8000 ? 80 : 160;
  const int delay = c.rate == 8000 ? 128 - 80 : 256 - 160;
  // The noisy signal stands in for the output, with no delay, which yields the segmental SNR
  // before suppression.
  const Measures input = Measure(clean, noisy, noisy, block, 0);
  Measures m[4];
  for (int policy = 0; policy < 4; ++policy) {
    const NsxRun run = Suppress(c.rate, policy, noisy, withHigh ? &high : nullptr);
    m[policy] = Measure(clean, noisy, run.out, block, delay);
    if (c.rate == 48000) {
      // The 48 kHz instance works on the lowest band exactly as a 16 kHz one.
      const NsxRun ref = Suppress(16000, policy, noisy, nullptr);
      EXPECT_EQ(ref.out, run.out) << "policy " << policy;
      EXPECT_EQ(ref.lastFrameIndex, run.lastFrameIndex);
    }
    printf("rate %5u %s %4.1f dB  policy %d: pause attenuation %5.1f dB, speech level %+5.1f dB, "
           "segmental SNR %5.1f dB (input %5.1f dB)\n",
           c.rate, c.noise == NoiseKind::kPink ? "pink " : "white", c.snrDb, policy,
           m[policy].pauseAttenuationDb, m[policy].speechLevelDb, m[policy].segSnrDb,
           input.segSnrDb);
  }
  EXPECT_GT(m[0].pauseAttenuationDb, 1.0);
  for (int policy = 1; policy < 4; ++policy) {
    // Each policy is compared with the one below it, so the attenuation must rise strictly from 0
    // to 3.
    EXPECT_GT(m[policy].pauseAttenuationDb, m[policy - 1].pauseAttenuationDb) << policy;
    EXPECT_GT(m[policy].segSnrDb, input.segSnrDb) << policy;
  }
  for (int policy = 0; policy < 4; ++policy) {
    EXPECT_LT(std::fabs(m[policy].speechLevelDb), 3.0) << policy;
  }
}

// Builds names such as Rate16000Pink5dB. GoogleTest accepts only letters, digits and underscores
// here and needs unique names, so the SNR is cut to an integer; two values with the same integer
// part would clash.
std::string NsxSignalName(const ::testing::TestParamInfo<NsxSignalCase>& info) {
  return "Rate" + std::to_string(info.param.rate) +
         (info.param.noise == NoiseKind::kPink ? "Pink" : "White") +
         std::to_string(static_cast<int>(info.param.snrDb)) + "dB";
}

// Four rates, two noises and two SNRs make 16 cases.
std::vector<NsxSignalCase> AllNsxSignalCases() {
  std::vector<NsxSignalCase> cases;
  for (uint32_t rate : {8000u, 16000u, 32000u, 48000u}) {
    for (NoiseKind noise : {NoiseKind::kWhite, NoiseKind::kPink}) {
      for (double snr : {5.0, 10.0}) cases.push_back({rate, noise, snr});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(RatesNoisesSnrs, NsxSignal, ::testing::ValuesIn(AllNsxSignalCases()),
                         NsxSignalName);

}  // namespace
