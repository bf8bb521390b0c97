#include "common_audio/resampler/push_sinc_resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "tone_fit.h"

namespace {

using tavro_test::Db;
using TavroRTC::PushSincResampler;

struct Case {
  int source_frames;
  int destination_frames;
};

// Each call takes one 10 ms block and gives one; a second input request within a call would end
// the process on the resampler's own check, so running the blocks through shows it asks once.
TEST(PushSincResampler, EveryBlockGivesOneBlockAndKeepsTheTone) {
  const Case cases[] = {{441, 480}, {160, 480}, {480, 160}, {160, 160}, {80, 160}, {220, 160}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.source_frames << " -> " << c.destination_frames);
    const double in_rate = c.source_frames * 100.0, out_rate = c.destination_frames * 100.0;
    const int blocks = 40;
    const std::vector<int16_t> in =
        tavro_test::Tones({{500.0, 10000.0}}, in_rate, static_cast<size_t>(c.source_frames) * blocks);
    PushSincResampler resampler(c.source_frames, c.destination_frames);
    std::vector<int16_t> out;
    std::vector<int16_t> block(c.destination_frames + 7, 0x5A5A);
    for (int b = 0; b < blocks; ++b) {
      ASSERT_EQ(resampler.Resample(&in[b * c.source_frames], c.source_frames, block.data(),
                                   static_cast<int>(block.size())),
                c.destination_frames);
      EXPECT_EQ(block[c.destination_frames], 0x5A5A) << "written past the block";
      out.insert(out.end(), block.begin(), block.begin() + c.destination_frames);
    }
    // The priming block of silence delays the tone; judge the second half.
    const tavro_test::Fit fit = tavro_test::FitTones(out, out.size() / 2, {500.0}, out_rate);
    EXPECT_NEAR(Db(fit.amplitude[0] / 10000.0), 0.0, 0.1);
    EXPECT_LT(Db(fit.residual_rms / 10000.0), -50.0);
  }
}

// A block of another length than the resampler asks for, or too small a destination, ends the
// process with the check that names it.
TEST(PushSincResampler, WrongBlockSizesAreFatalChecks) {
  PushSincResampler resampler(160, 480);
  std::vector<int16_t> in(160), out(480);
  EXPECT_DEATH(resampler.Resample(in.data(), 159, out.data(), 480),
               "source_length == resampler_->request_frames\\(\\)");
  EXPECT_DEATH(resampler.Resample(in.data(), 160, out.data(), 479),
               "destination_capacity >= destination_frames_");
  // The input callback hands over the caller's block, which exists only inside Resample.
  std::vector<float> floats(160);
  EXPECT_DEATH(resampler.Run(160, floats.data()), "source_ptr_ != __null");
}

// Full-scale steps make the sinc kernel ring past the int16 range; the conversion saturates
// instead of wrapping, so no sample right after a rising step turns negative.
TEST(PushSincResampler, OvershootSaturates) {
  const int frames = 160;
  PushSincResampler resampler(frames, frames);
  std::vector<int16_t> in(frames), out(frames);
  int saturated_high = 0, saturated_low = 0;
  for (int b = 0; b < 20; ++b) {
    for (int i = 0; i < frames; ++i) in[i] = (i / 20) % 2 ? 32767 : -32768;
    resampler.Resample(in.data(), frames, out.data(), frames);
    if (b < 2) continue;
    for (int i = 0; i < frames; ++i) {
      saturated_high += out[i] == 32767;
      saturated_low += out[i] == -32768;
    }
    // Wrapped samples would show up as sign flips in the middle of a half-period.
    int flips = 0;
    for (int i = 1; i < frames; ++i) flips += (out[i] > 0) != (out[i - 1] > 0);
    EXPECT_LE(flips, 9);
  }
  EXPECT_GT(saturated_high, 0);
  EXPECT_GT(saturated_low, 0);
}

}  // namespace
