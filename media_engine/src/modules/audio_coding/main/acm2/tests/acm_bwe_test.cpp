#include "modules/audio_coding/main/acm2/acm_bwe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "common_audio/rdft.h"
#include "speech_fixture.h"
#include "tone_fit.h"

namespace TavroRTC {
namespace acm2 {
namespace {

using tavro_test::Db;

// Energy of x[start ..] between lo_hz and hi_hz, from Hann-windowed 50 % overlapped frames of 20 ms
// (so 50 Hz bins at either rate).
double BandEnergy(const std::vector<int16_t>& x, size_t start, int rate, double lo_hz,
                  double hi_hz) {
  const size_t n = rate == 8000 ? 256 : 512;  // zero-padded frames of rate / 50 samples
  const size_t frame = rate / 50;
  std::vector<size_t> ip(2 + 32, 0);
  std::vector<float> w(n / 2), a(n);
  double energy = 0;
  for (size_t pos = start; pos + frame <= x.size(); pos += frame / 2) {
    std::fill(a.begin(), a.end(), 0.0f);
    for (size_t i = 0; i < frame; ++i) {
      const double hann = 0.5 - 0.5 * std::cos(2 * tavro_test::kPi * i / frame);
      a[i] = static_cast<float>(x[pos + i] * hann);
    }
    TavroRtc_rdft(n, 1, a.data(), ip.data(), w.data());
    for (size_t k = 1; k < n / 2; ++k) {
      const double f = static_cast<double>(k) * rate / n;
      if (f >= lo_hz && f < hi_hz) energy += a[2 * k] * a[2 * k] + a[2 * k + 1] * a[2 * k + 1];
    }
  }
  return energy / (static_cast<double>(n) * frame);  // per sample: comparable across rates
}

struct Extended {
  std::vector<int16_t> upsampled;  // Upsample alone
  std::vector<int16_t> output;     // after the extension
};

Extended Extend(const std::vector<int16_t>& nb) {
  AcmBwe bwe;
  Extended e;
  int16_t up[160], out[160];
  for (size_t b = 0; b + 80 <= nb.size(); b += 80) {
    EXPECT_EQ(bwe.Upsample(&nb[b], 80, up), 160);
    e.upsampled.insert(e.upsampled.end(), up, up + 160);
    EXPECT_EQ(bwe.BWE_Extention8k_16k(up, 160, out), 0);
    e.output.insert(e.output.end(), out, out + 160);
  }
  return e;
}

// Narrowband speech keeps its 0-4 kHz band one block later and gains a high band of about the
// level the wideband recording of the same speech has. The fixture's sentences are not among the
// ones the network was fitted on.
TEST(AcmBwe, SpeechKeepsItsNarrowBandAndGainsAHighBand) {
  const std::vector<int16_t> nb = tavro_test::LoadSpeech(8000);
  const std::vector<int16_t> wb = tavro_test::LoadSpeech(16000);
  ASSERT_GT(nb.size(), 8000u * 5);
  ASSERT_GE(wb.size(), nb.size() * 2);
  const Extended e = Extend(nb);
  ASSERT_EQ(e.output.size(), e.upsampled.size());

  // One block of delay: output block k carries upsampled block k - 1.
  const std::vector<int16_t> delayed(e.output.begin() + 160, e.output.end());
  const size_t warm_up = 16000 / 2;
  const double in_low = BandEnergy(nb, warm_up / 2, 8000, 100, 3800);
  const double out_low = BandEnergy(delayed, warm_up, 16000, 100, 3800);
  EXPECT_NEAR(Db(std::sqrt(out_low / in_low)), 0.0, 1.0);

  const double out_high = BandEnergy(e.output, warm_up, 16000, 4500, 7800);
  const double up_high = BandEnergy(e.upsampled, warm_up, 16000, 4500, 7800);
  const double wb_low = BandEnergy(wb, warm_up, 16000, 100, 3800);
  const double wb_high = BandEnergy(wb, warm_up, 16000, 4500, 7800);
  const double out_tilt = Db(std::sqrt(out_high / out_low));
  const double wb_tilt = Db(std::sqrt(wb_high / wb_low));
  printf("high band vs 0-4 kHz: extended %.1f dB, wideband original %.1f dB, upsampled %.1f dB\n",
         out_tilt, wb_tilt, Db(std::sqrt(up_high / out_low)));
  EXPECT_GT(Db(std::sqrt(out_high / up_high)), 15.0) << "the extension adds a high band";
  EXPECT_NEAR(out_tilt, wb_tilt, 8.0) << "at about the level real wideband speech has";
}

TEST(AcmBwe, SilenceStaysSilentAndWrongLengthsAreFatal) {
  AcmBwe bwe;
  std::vector<int16_t> zeros(160, 0), out(160, 123);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(bwe.BWE_Extention8k_16k(zeros.data(), 160, out.data()), 0);
    for (int16_t s : out) ASSERT_EQ(s, 0);
  }
  EXPECT_DEATH(bwe.BWE_Extention8k_16k(zeros.data(), 80, out.data()),
               "in_len == kBweNumSamples/2");
}

}  // namespace
}  // namespace acm2
}  // namespace TavroRTC
