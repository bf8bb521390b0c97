#include "modules/audio_processing/bss/bss_core.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "common_audio/tests/speech_fixture.h"

namespace {

struct BssTestInstance {
  BssInst* inst = nullptr;
  explicit BssTestInstance(bool init = true) {
    EXPECT_EQ(TavroRtcBss_Create(&inst), 0);
    if (init) EXPECT_EQ(TavroRtcBss_Init(inst), 0);
  }
  ~BssTestInstance() { EXPECT_EQ(TavroRtcBss_Free(inst), 0); }
  std::vector<int16_t> Run(const std::vector<int16_t>& m0, const std::vector<int16_t>& m1) {
    std::vector<int16_t> out(m0.size() / 160 * 160);
    for (size_t k = 0; k + 160 <= m0.size(); k += 160) {
      EXPECT_EQ(TavroRtcBss_Process(inst, &m0[k], nullptr, &m1[k], nullptr, &out[k], nullptr), 0);
    }
    return out;
  }
};

TEST(BssCore, SettersRangeAndUninitialisedInstance) {
  BssTestInstance raw(false);
  std::vector<int16_t> in(160, 1000), out(160, 1234);
  EXPECT_EQ(
      TavroRtcBss_Process(raw.inst, in.data(), nullptr, in.data(), nullptr, out.data(), nullptr),
      -1);
  for (int16_t v : out) ASSERT_EQ(v, 1234);
  EXPECT_EQ(
      TavroRtcBss_Process(nullptr, in.data(), nullptr, in.data(), nullptr, out.data(), nullptr),
      -1);
  EXPECT_EQ(TavroRtcBss_Init(nullptr), -1);

  BssTestInstance b;
  struct Case {
    float value;
    int spacing_result;
    int angle_result;
  } cases[] = {{3.0f, -1, 0},    {30.0f, 0, 0},   {30.1f, -1, 0}, {13.0f, 0, 0},
               {180.5f, -1, -1}, {-1.0f, -1, -1}, {NAN, -1, -1},  {180.0f, -1, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(TavroRtcBss_SetMicSpacing(b.inst, c.value), c.spacing_result) << c.value;
    EXPECT_EQ(TavroRtcBss_SetTargetAngle(b.inst, c.value), c.angle_result) << c.value;
  }
  EXPECT_EQ(TavroRtcBss_SetTrackingMode(b.inst, 1), 0);
  // Init again resets what the setters changed.
  EXPECT_EQ(TavroRtcBss_Init(b.inst), 0);
  EXPECT_EQ(TavroRtcBss_TargetAngle(b.inst), 90.0f);
}

TEST(BssCore, OutputLagsByNinetySixSamples) {
  BssTestInstance b;
  std::vector<int16_t> m(160 * 6);
  // 2 and 3 kHz: a windowed frame of them has almost no DC, which the output leaves out.
  for (size_t i = 0; i < m.size(); ++i) {
    m[i] = static_cast<int16_t>(500.0 * std::sin(0.785 * i) + 200.0 * std::sin(1.18 * i));
  }
  const std::vector<int16_t> out = b.Run(m, m);
  // Only leakage of the bins the output leaves empty (0, 127, 128) reaches the first 96.
  for (int i = 0; i < 96; ++i) ASSERT_LE(std::abs(out[i]), 84) << i;  // 2% of 6 x 700
  // With identical microphones the output is microphone 0 times 6 (the identity demixing
  // passes it; any adaptation cancels nothing because the blocked signal is zero).
  for (size_t i = 96 + 160; i < out.size(); ++i) {
    EXPECT_NEAR(out[i], 6.0 * m[i - 96], 6.0 * 0.02 * 700 + 2) << i;
  }
  EXPECT_EQ(TavroRtcBss_LastAngle(b.inst), 90.0f);
  EXPECT_EQ(TavroRtcBss_Aligned(b.inst), 1);
}

TEST(BssCore, SilentFramesKeepGainAndFlushTail) {
  BssTestInstance b;
  std::vector<int16_t> loud(160 * 5), quiet(160 * 4, 0);
  for (size_t i = 0; i < loud.size(); ++i) {
    loud[i] = static_cast<int16_t>(3000.0 * std::sin(0.05 * i));
  }
  b.Run(loud, loud);
  // The first zero frame still sees the loud frame's last 96 samples in its window.
  b.Run(std::vector<int16_t>(160, 0), std::vector<int16_t>(160, 0));
  const float g = TavroRtcBss_GetGain(b.inst);
  const std::vector<int16_t> out = b.Run(quiet, quiet);
  EXPECT_EQ(TavroRtcBss_GetGain(b.inst), g);
  // The first silent call still emits the overlap tail; later ones zeros.
  bool tail = false;
  for (int i = 0; i < 96; ++i) tail |= out[i] != 0;
  EXPECT_TRUE(tail);
  for (size_t i = 160; i < out.size(); ++i) ASSERT_EQ(out[i], 0) << i;
}

// Delays x by d samples (fractional) with a Hann-windowed sinc of 33 taps.
std::vector<double> BssTestDelay(const std::vector<double>& x, double d) {
  std::vector<double> y(x.size(), 0.0);
  const int half = 16;
  for (size_t n = 0; n < x.size(); ++n) {
    double sum = 0.0;
    for (int k = static_cast<int>(std::floor(d)) - half; k <= static_cast<int>(std::ceil(d)) + half;
         ++k) {
      const double t = k - d;
      if (std::fabs(t) > half) continue;
      const double sinc = t == 0.0 ? 1.0 : std::sin(M_PI * t) / (M_PI * t);
      const double w = 0.5 + 0.5 * std::cos(M_PI * t / half);
      const long idx = static_cast<long>(n) - k;
      if (idx >= 0 && idx < static_cast<long>(x.size())) sum += x[idx] * sinc * w;
    }
    y[n] = sum;
  }
  return y;
}

// Energy of what remains of `out` after taking out its best scaled copy of `ref`, per block,
// over the energy of that copy: the interference-to-target ratio in dB.
double BssTestItr(const std::vector<double>& out, const std::vector<double>& ref, size_t from) {
  const size_t block = 8000;
  double target = 0.0, rest = 0.0;
  for (size_t start = from; start + block <= out.size(); start += block) {
    double xy = 0.0, yy = 1e-9;
    for (size_t i = start; i < start + block; ++i) {
      xy += out[i] * ref[i];
      yy += ref[i] * ref[i];
    }
    const double a = xy / yy;
    for (size_t i = start; i < start + block; ++i) {
      const double t = a * ref[i];
      target += t * t;
      rest += (out[i] - t) * (out[i] - t);
    }
  }
  return 10.0 * std::log10(rest / target);
}

TEST(BssCore, SeparatesInterfererFromTarget) {
  const std::vector<int16_t> speech = tavro_test::LoadSpeech(16000);
  const size_t len = 16000 * 30;
  ASSERT_GT(speech.size(), 2 * len);
  // The broadside target reaches both microphones at once; the second scene steers at 60
  // degrees, where the direction finder and the blocking matrix must agree on the angle.
  struct Scene {
    float target_deg;
    double interferer_deg;
    double margin_db;  // first run: 9.9 and 10.1 dB
  } scenes[] = {{90.0f, 30.0, 6.0}, {60.0f, 150.0, 6.0}};
  for (const Scene& sc : scenes) {
    std::vector<double> target(len), interferer(len);
    for (size_t i = 0; i < len; ++i) {
      target[i] = 0.12 * speech[i];
      interferer[i] = 0.12 * speech[speech.size() - len + i];
    }
    // d = 0.13 m: microphone 1 hears a source at angle a d cos(a) / c later.
    auto lateness = [](double deg) {
      return 0.13 * std::cos(deg * M_PI / 180.0) / 343.0 * 16000.0;
    };
    const std::vector<double> target1 = BssTestDelay(target, lateness(sc.target_deg));
    const std::vector<double> interferer1 = BssTestDelay(interferer, lateness(sc.interferer_deg));
    std::vector<int16_t> m0(len), m1(len);
    for (size_t i = 0; i < len; ++i) {
      m0[i] = static_cast<int16_t>(std::lrint(target[i] + interferer[i]));
      m1[i] = static_cast<int16_t>(std::lrint(target1[i] + interferer1[i]));
    }
    BssTestInstance b;
    // The alignment test takes the angle at once; the blocking matrices take the measured
    // angle at the first retarget (626 aligned frames).
    ASSERT_EQ(TavroRtcBss_SetTargetAngle(b.inst, sc.target_deg), 0);
    const std::vector<int16_t> out = b.Run(m0, m1);
    // Compare after adaptation, with the output moved back by its 96-sample lag and divided by
    // the block's fixed gain of 6.
    std::vector<double> aligned(len, 0.0), mic0(len);
    for (size_t i = 0; i + 96 < out.size(); ++i) aligned[i] = out[i + 96] / 6.0;
    for (size_t i = 0; i < len; ++i) mic0[i] = m0[i];
    const size_t from = 16000 * 5;
    const double itr_in = BssTestItr(mic0, target, from);
    const double itr_out = BssTestItr(aligned, target, from);
    printf(
        "target %.0f, interferer %.0f: interference to target %.2f dB at microphone 0, "
        "%.2f dB out\n",
        sc.target_deg, sc.interferer_deg, itr_in, itr_out);
    EXPECT_LT(itr_out, itr_in - sc.margin_db) << sc.target_deg;
  }
}

}  // namespace

namespace {

TEST(BssCore, DirectionOfArrival) {
  const std::vector<int16_t> speech = tavro_test::LoadSpeech(16000);
  ASSERT_GT(speech.size(), 16000u * 4);
  std::vector<double> src(16000 * 3);
  for (size_t i = 0; i < src.size(); ++i) src[i] = 0.5 * speech[16000 + i];
  // The angle convention is the blocking matrix's: a source at angle a reaches microphone 1
  // d cos(a) / c after microphone 0, and the estimate must read a, not 180 - a.
  struct Case {
    float spacing_cm;
    float target_deg;
    double source_deg;
    int aligned;
  } cases[] = {{13.0f, 90.0f, 90.0, 1},  {3.5f, 90.0f, 90.0, 1},   {30.0f, 90.0f, 90.0, 1},
               {13.0f, 90.0f, 30.0, 0},  {30.0f, 90.0f, 120.0, 0}, {13.0f, 60.0f, 60.0, 1},
               {30.0f, 130.0f, 130.0, 1}};
  for (const Case& c : cases) {
    // Microphone 1 hears the source d cos(angle) / c after microphone 0.
    const double delay =
        c.spacing_cm / 100.0 * std::cos(c.source_deg * M_PI / 180.0) / 343.0 * 16000.0;
    const std::vector<double> late = BssTestDelay(src, delay + 24.0);
    std::vector<int16_t> m0(src.size()), m1(src.size());
    for (size_t i = 0; i + 24 < src.size(); ++i) {
      m0[i] = static_cast<int16_t>(std::lrint(src[i]));
      m1[i] = static_cast<int16_t>(std::lrint(late[i + 24]));
    }
    BssTestInstance b;
    ASSERT_EQ(TavroRtcBss_SetMicSpacing(b.inst, c.spacing_cm), 0);
    ASSERT_EQ(TavroRtcBss_SetTargetAngle(b.inst, c.target_deg), 0);
    b.Run(m0, m1);
    // The 4x interpolated lag grid is coarse at small spacings: one step of 1/4 sample is
    // about 8 degrees at 13 cm.
    EXPECT_NEAR(TavroRtcBss_LastAngle(b.inst), c.source_deg, 12.0)
        << c.spacing_cm << " cm, " << c.source_deg << " deg";
    EXPECT_EQ(TavroRtcBss_Aligned(b.inst), c.aligned) << c.spacing_cm << " " << c.source_deg;
  }
}

}  // namespace
