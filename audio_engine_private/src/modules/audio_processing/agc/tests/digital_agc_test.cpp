// The digital gain stage, its gain table and its activity measure.
#include "modules/audio_processing/agc/legacy/digital_agc.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "common_audio/signal_processing/include/signal_processing_library.h"
#include "common_audio/tests/speech_fixture.h"
#include "gtest/gtest.h"
#include "modules/audio_processing/agc/legacy/digital_agc_tables.h"

namespace {

std::vector<int16_t> AgcTone(int rate, double freq, double amplitude, size_t n) {
  std::vector<int16_t> v(n);
  for (size_t i = 0; i < n; ++i) {
    v[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * M_PI * freq * i / rate)));
  }
  return v;
}

// Frame energy of the activity measure's view, as dB of the clean fixture: speech or pause.
struct AgcSpeechFrames {
  std::vector<int16_t> samples;
  std::vector<double> energy;  // per 10 ms frame
  double peak = 0;
};

AgcSpeechFrames LoadAgcSpeech(int rate, int seconds, double target_rms_dbfs) {
  AgcSpeechFrames s;
  s.samples = tavro_test::LoadSpeech(rate);
  s.samples.resize(std::min<size_t>(s.samples.size(), static_cast<size_t>(seconds) * rate));
  const size_t block = rate / 100;
  s.samples.resize(s.samples.size() / block * block);
  if (target_rms_dbfs < 0) {
    // Scale so that the frames with speech in them have the wanted RMS.
    double e = 0;
    size_t active = 0;
    std::vector<double> fe(s.samples.size() / block);
    double peak = 0;
    for (size_t f = 0; f < fe.size(); ++f) {
      for (size_t i = 0; i < block; ++i) fe[f] += double(s.samples[f * block + i]) * s.samples[f * block + i];
      peak = std::max(peak, fe[f]);
    }
    for (double x : fe) {
      if (x > peak * 1e-3) {
        e += x;
        active += block;
      }
    }
    const double gain = 32768.0 * std::pow(10.0, target_rms_dbfs / 20) / std::sqrt(e / active);
    for (auto& x : s.samples) x = static_cast<int16_t>(std::lround(x * gain));
  }
  s.energy.assign(s.samples.size() / block, 0);
  for (size_t f = 0; f < s.energy.size(); ++f) {
    for (size_t i = 0; i < block; ++i) s.energy[f] += double(s.samples[f * block + i]) * s.samples[f * block + i];
    s.peak = std::max(s.peak, s.energy[f]);
  }
  return s;
}

TEST(AgcVad, SilenceToneAndSpeech) {
  // An all-zero frame measures dB = -32768: the short-term mean moves from 15.0 by 1/16 of the
  // way there.
  AgcVad vad;
  TavroRtcAgc_InitVad(&vad);
  const int16_t zeros[160] = {0};
  TavroRtcAgc_ProcessVad(&vad, zeros, 160);
  EXPECT_EQ((15360 * 15 - 32768) >> 4, vad.meanShortTerm);
  EXPECT_EQ(4, vad.counter);

  // A constant tone: the long-term statistics settle on its level and the ratio goes to 0.
  for (int rate : {8000, 16000}) {
    TavroRtcAgc_InitVad(&vad);
    const int block = rate / 100;
    const auto tone = AgcTone(rate, 440.0, 8000.0, static_cast<size_t>(block) * 400);
    for (int f = 0; f < 400; ++f) {
      TavroRtcAgc_ProcessVad(&vad, &tone[f * block], static_cast<int16_t>(block));
    }
    EXPECT_LT(std::abs(vad.logRatio), 50) << rate;
    EXPECT_EQ(250, vad.counter);
  }

  // The speech fixture: higher over speech than over its pauses.
  for (int rate : {8000, 16000}) {
    const AgcSpeechFrames s = LoadAgcSpeech(rate, 30, 0);
    ASSERT_FALSE(s.samples.empty());
    TavroRtcAgc_InitVad(&vad);
    const int block = rate / 100;
    double speechSum = 0, pauseSum = 0;
    int speechN = 0, pauseN = 0;
    for (size_t f = 0; f < s.energy.size(); ++f) {
      const int16_t r = TavroRtcAgc_ProcessVad(&vad, &s.samples[f * block], static_cast<int16_t>(block));
      if (f < 100) continue;
      if (s.energy[f] > s.peak * 1e-2) {
        speechSum += r;
        ++speechN;
      } else if (s.energy[f] < s.peak * 1e-5) {
        pauseSum += r;
        ++pauseN;
      }
    }
    ASSERT_GT(speechN, 100);
    ASSERT_GT(pauseN, 100);
    printf("rate %d: mean logRatio %.0f over speech, %.0f over pauses\n", rate,
           speechSum / speechN, pauseSum / pauseN);
    EXPECT_GT(speechSum / speechN, pauseSum / pauseN + 256) << rate;
  }
}

TEST(AgcGainTable, GeneratingFunctionHoldsItsRuleAndListedValues) {
  EXPECT_EQ(256, kGenFunc[0]);
  EXPECT_EQ(485, kGenFunc[1]);
  EXPECT_EQ(786, kGenFunc[2]);
  EXPECT_EQ(1126, kGenFunc[3]);
  EXPECT_EQ(1484, kGenFunc[4]);
  EXPECT_EQ(46905, kGenFunc[127]);
  for (int i = 0; i < TAVRO_AGC_GEN_FUNC_ENTRIES; ++i) {
    EXPECT_EQ(std::lround(256 * std::log2(1 + std::exp(static_cast<double>(i)))), kGenFunc[i]) << i;
  }
}

TEST(AgcGainTable, RefusesGainsOutsideItsRangeAndBuildsTheLargestOnes) {
  int32_t table[32];
  for (int i = 0; i < 32; ++i) table[i] = 1000 + i;
  // diffGain -1 and 128.
  for (int16_t gain : {int16_t{-2}, int16_t{192}, int16_t{500}}) {
    EXPECT_EQ(-1, TavroRtcAgc_CalculateGainTable(table, gain, 3, 1, 0)) << gain;
    for (int i = 0; i < 32; ++i) ASSERT_EQ(1000 + i, table[i]);
  }
  // diffGain 125..127 interpolate up to kGenFunc[130].
  for (int16_t gain : {int16_t{187}, int16_t{189}, int16_t{190}, int16_t{191}}) {
    for (uint8_t limiter : {0, 1}) {
      EXPECT_EQ(0, TavroRtcAgc_CalculateGainTable(table, gain, 3, limiter, 0)) << gain;
      for (int i = 0; i < 32; ++i) EXPECT_GE(table[i], 0) << gain << " " << i;
    }
  }
}

TEST(AgcGainTable, CompressorCurveRisesTowardsQuietInputAndTheLimiterFollowsItsLine) {
  struct Config {
    int16_t compression;
    int16_t target;
    int16_t analogTarget;
  };
  const Config configs[] = {{9, 3, 0}, {0, 0, 0}, {20, 10, 0}, {30, 3, 5}, {90, 31, 0}};
  for (const Config& c : configs) {
    int32_t table[32];
    ASSERT_EQ(0, TavroRtcAgc_CalculateGainTable(table, c.compression, c.target, 0, c.analogTarget));
    // Entry i is the gain at i leading zeros of the level: louder input, smaller gain.
    // (The plateau of quiet levels ripples by a few units of rounding.)
    for (int i = 1; i < 32; ++i) {
      EXPECT_GE(table[i], table[i - 1] - table[i - 1] / 1000)
          << c.compression << "/" << c.target << " at " << i;
    }
    // The quietest entries approach the largest gain of the curve.
    const int maxGain = std::max(
        c.analogTarget - c.target +
            TavroRtcSpl_DivW32W16ResW16((c.compression - c.analogTarget) * 2 + 1, 3),
        c.analogTarget - c.target);
    EXPECT_NEAR(maxGain, 20 * std::log10(table[31] / 65536.0), 1.0)
        << c.compression << "/" << c.target;

    int32_t limited[32];
    ASSERT_EQ(0, TavroRtcAgc_CalculateGainTable(limited, c.compression, c.target, 1, c.analogTarget));
    const int limiterIdx = 2 + TavroRtcSpl_DivW32W16ResW16(c.analogTarget * 8192, 24660);
    for (int i = 0; i < limiterIdx; ++i) {
      // (i - 1) 10 log10(2) / 20 - target / 20 in dB/20 units: a gain that puts the level of
      // entry i at the target.
      const double db = (i - 1) * 10 * std::log10(2.0) - c.target;
      EXPECT_NEAR(std::pow(10.0, db / 20), limited[i] / 65536.0, 0.03 * std::pow(10.0, db / 20))
          << i;
    }
    for (int i = limiterIdx; i < 32; ++i) EXPECT_EQ(table[i], limited[i]) << i;
  }
}

DigitalAgc MakeAgc(int16_t mode, const int32_t* table) {
  DigitalAgc agc;
  memset(&agc, 0, sizeof(agc));
  memcpy(agc.gainTable, table, sizeof(agc.gainTable));
  TavroRtcAgc_InitDigital(&agc, mode);
  return agc;
}

TEST(AgcDigital, InitialisationAndRefusedRates) {
  int32_t table[32];
  for (int i = 0; i < 32; ++i) table[i] = 65536;
  EXPECT_EQ(0, MakeAgc(3, table).slowEnvelope);
  EXPECT_EQ(134217728, MakeAgc(2, table).slowEnvelope);
  DigitalAgc agc = MakeAgc(2, table);
  EXPECT_EQ(65536, agc.gain);
  EXPECT_EQ(3, agc.nearVad.counter);
  EXPECT_EQ(table[5], agc.gainTable[5]);
  int16_t frame[160];
  for (int i = 0; i < 160; ++i) frame[i] = static_cast<int16_t>(i * 100);
  int16_t out[160];
  memset(out, 0x55, sizeof(out));
  const DigitalAgc before = agc;
  for (uint32_t rate : {0u, 11025u, 22050u, 44100u}) {
    EXPECT_EQ(-1, TavroRtcAgc_ProcessDigital(&agc, frame, nullptr, out, nullptr, rate, 0)) << rate;
  }
  EXPECT_EQ(0, memcmp(&before, &agc, sizeof(agc)));
  EXPECT_EQ(0x5555, static_cast<uint16_t>(out[0]));
}

TEST(AgcDigital, UnityGainPassesSamplesAndUpperBands) {
  int32_t table[32];
  for (int i = 0; i < 32; ++i) table[i] = 65536;
  for (uint32_t rate : {8000u, 16000u, 32000u, 48000u}) {
    for (int16_t mode : {int16_t{1}, int16_t{3}}) {
      DigitalAgc agc = MakeAgc(mode, table);
      const int n = rate == 8000 ? 80 : 160;
      std::mt19937 rng(rate + mode);
      std::uniform_int_distribution<int> d(-30000, 30000);
      for (int f = 0; f < 700; ++f) {
        std::vector<int16_t> in(n), hb(n), out(n), outHb(n, 0);
        for (auto& x : in) x = static_cast<int16_t>(f % 50 < 25 ? d(rng) : d(rng) / 300);
        for (auto& x : hb) x = static_cast<int16_t>(d(rng));
        ASSERT_EQ(0, TavroRtcAgc_ProcessDigital(&agc, in.data(), hb.data(), out.data(),
                                                outHb.data(), rate, 0));
        ASSERT_EQ(in, out) << "rate " << rate << " mode " << mode << " frame " << f;
        if (rate >= 32000) {
          ASSERT_EQ(hb, outHb);
        } else {
          ASSERT_EQ(std::vector<int16_t>(n, 0), outHb);
        }
      }
    }
  }
}

TEST(AgcDigital, FirstSubFrameSaturatesWhatAGainAboveUnityWouldWrap) {
  int32_t table[32];
  for (int i = 0; i < 32; ++i) table[i] = 65537;
  DigitalAgc agc = MakeAgc(3, table);
  agc.gain = 65537;
  agc.frameCount = 500;  // past the start-up cap
  struct Case {
    int16_t in;
    int16_t out;
  };
  const Case cases[] = {{32765, 32767}, {32767, 32767}, {-32765, -32768}, {-32768, -32768},
                        {32764, 32764}, {-32764, -32765}};
  for (const Case& c : cases) {
    int16_t frame[160] = {0};
    frame[0] = c.in;
    agc.gain = 65537;
    ASSERT_EQ(0, TavroRtcAgc_ProcessDigital(&agc, frame, nullptr, frame, nullptr, 16000, 0));
    EXPECT_EQ(c.out, frame[0]) << c.in;
  }
}

TEST(AgcDigital, LimiterHoldsHugeGainsOnFullScalePeaks) {
  // Gains near 2^30 (Q16) on a full-scale frame: the limiter's load does not fit 32 bits, and a
  // threshold that even gain 0 exceeds must end the search rather than loop.
  for (int32_t gain : {1 << 30, 1 << 26, 47453133}) {
    int32_t table[32];
    for (int i = 0; i < 32; ++i) table[i] = gain;
    DigitalAgc agc = MakeAgc(3, table);
    agc.gain = gain;
    agc.frameCount = 500;
    for (int f = 0; f < 3; ++f) {
      int16_t in[160], out[160];
      for (int i = 0; i < 160; ++i) in[i] = static_cast<int16_t>(i % 2 ? 32767 : -32768);
      ASSERT_EQ(0, TavroRtcAgc_ProcessDigital(&agc, in, nullptr, out, nullptr, 16000, 0));
      // No sample turns to the other sign (a wrapped gain or product).
      for (int i = 16; i < 160; ++i) {
        ASSERT_TRUE(out[i] == 0 || (out[i] > 0) == (in[i] > 0)) << gain << " " << f << " " << i;
      }
    }
    EXPECT_LT(agc.gain, 2 * 65536) << gain;
  }
}

TEST(AgcDigital, FrameCountSaturatesPastTheStartUpCap) {
  int32_t table[32];
  for (int i = 0; i < 32; ++i) table[i] = 2 * 65536;
  DigitalAgc agc = MakeAgc(2, table);
  agc.gain = 2 * 65536;
  agc.frameCount = INT32_MAX - 1;
  for (int f = 0; f < 3; ++f) {
    int16_t frame[160];
    for (int i = 0; i < 160; ++i) frame[i] = 1000;
    ASSERT_EQ(0, TavroRtcAgc_ProcessDigital(&agc, frame, nullptr, frame, nullptr, 16000, 0));
    // No cap: the full gain of 2 applies.
    EXPECT_EQ(2000, frame[80]) << f;
  }
  EXPECT_EQ(INT32_MAX, agc.frameCount);
}

// Gain (dB) the table gives to a steady level of peak^2 = level.
double TableGainDb(const int32_t* table, int32_t level) {
  const int z = level == 0 ? 31 : TavroRtcSpl_NormU32(static_cast<uint32_t>(level));
  const int32_t frac = static_cast<int32_t>((static_cast<uint32_t>(level) << z) & 0x7FFFFFFF) >> 19;
  const double g = table[z] + (static_cast<double>(table[z - 1] - table[z]) * frac) / 4096.0;
  return 20 * std::log10(g / 65536.0);
}

TEST(AgcDigital, QuietSpeechIsCappedAtStartThenRaisedToTheTablesLevel) {
  int32_t table[32];
  ASSERT_EQ(0, TavroRtcAgc_CalculateGainTable(table, 9, 3, 1, 0));
  const int rate = 16000;
  const AgcSpeechFrames s = LoadAgcSpeech(rate, 40, -30.0);
  ASSERT_FALSE(s.samples.empty());
  DigitalAgc agc = MakeAgc(2, table);
  std::vector<int16_t> out(s.samples.size());
  double inLate = 0, outLate = 0;
  std::vector<int32_t> peaks;
  for (size_t f = 0; f < s.energy.size(); ++f) {
    const int16_t* in = &s.samples[f * 160];
    ASSERT_EQ(0, TavroRtcAgc_ProcessDigital(&agc, in, nullptr, &out[f * 160], nullptr, rate, 0));
    double ein = 0, eout = 0;
    int32_t peak = 0;
    for (int i = 0; i < 160; ++i) {
      ein += double(in[i]) * in[i];
      eout += double(out[f * 160 + i]) * out[f * 160 + i];
      peak = std::max(peak, in[i] * in[i]);
    }
    if (f < 200) {
      // At most unity in the first 2 s (rounding may take one unit).
      for (int i = 0; i < 160; ++i) ASSERT_LE(std::abs(out[f * 160 + i]), std::abs(in[i]) + 1) << f;
    } else if (f >= 600 && s.energy[f] > s.peak * 1e-2) {
      inLate += ein;
      outLate += eout;
      peaks.push_back(peak);
    }
  }
  ASSERT_GT(peaks.size(), 200u);
  std::sort(peaks.begin(), peaks.end());
  const double predicted = TableGainDb(table, peaks[peaks.size() / 2]);
  const double measured = 10 * std::log10(outLate / inLate);
  printf("-30 dBFS speech: gain %.1f dB, table predicts %.1f dB at the median speech peak\n",
         measured, predicted);
  EXPECT_GT(measured, 1.0);
  EXPECT_NEAR(measured, predicted, 3.0);
}

TEST(AgcDigital, ToneSixDecibelsOverFullScaleAfterGainNeverClipsWithTheLimiter) {
  // The compressor tables aim below full scale; a flat 12 dB table on a -6 dBFS tone asks for
  // +6 dBFS, which only the limiter of the stage can keep from clipping.
  int32_t table[32];
  for (int i = 0; i < 32; ++i) table[i] = 4 * 65536;
  const double amplitude = 16384;
  for (uint32_t rate : {8000u, 16000u}) {
    const int n = rate / 100;
    DigitalAgc agc = MakeAgc(2, table);
    const auto tone = AgcTone(static_cast<int>(rate), 1000.0, amplitude, static_cast<size_t>(n) * 900);
    int16_t maxOut = 0;
    for (int f = 0; f < 900; ++f) {
      std::vector<int16_t> out(n);
      ASSERT_EQ(0, TavroRtcAgc_ProcessDigital(&agc, &tone[f * n], nullptr, out.data(), nullptr,
                                              rate, 0));
      for (int i = 0; i < n; ++i) {
        ASSERT_LT(out[i], 32767) << "frame " << f;
        ASSERT_GT(out[i], -32768) << "frame " << f;
        // Never of the opposite sign: no wrap-around.
        if (tone[f * n + i] > 1000) ASSERT_GT(out[i], 0);
        if (tone[f * n + i] < -1000) ASSERT_LT(out[i], 0);
        maxOut = std::max<int16_t>(maxOut, out[i]);
      }
    }
    // The limiter holds the peak just under full scale rather than far below it.
    EXPECT_GT(maxOut, 20000) << rate;
  }
}

}  // namespace
