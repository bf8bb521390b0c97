/*
 * Checks how one audio block moves from an interleaved frame into per-channel and per-band storage
 * and back, and how a 48 kHz signal survives a three-band split. Each block follows the same path:
 * DeinterleaveFrom loads the frame, filters or mixing work on the buffer's pointers, and
 * InterleaveTo writes the result back. Most buffer cases feed a ramp, so an expected value is
 * simply the interleaved index of the sample. The splitter tests feed long tones block by block
 * through one buffer and one splitter, because the filters carry state from block to block.
 */
#include "modules/audio_processing/audio_buffer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "common_audio/signal_processing/include/signal_processing_library.h"
#include "modules/audio_processing/three_band_splitter.h"

#include "tone_fit.h"

namespace {

using TavroRTC::AudioBuffer;
using TavroRTC::AudioFrame;

// A frame of the given shape whose interleaved sample k is base + k (channel c of sample i is
// base + i * channels + c).
void FillAudioBufferTestFrame(AudioFrame* frame, int channels, int samples_per_channel,
                              int base = 0) {
  frame->num_channels_ = channels;
  frame->samples_per_channel_ = samples_per_channel;
  // Blocks last 10 ms, so the rate follows from the length: 160 samples give 16000 Hz, 480 give
  // 48000 Hz.
  frame->sample_rate_hz_ = samples_per_channel * 100;
  // Nonzero, so the block does not count as muted; the reference case overwrites this with 0 and
  // expects is_muted() to turn true.
  frame->energy_ = 0xffffffff;
  frame->vad_activity_ = AudioFrame::kVadPassive;
  for (int k = 0; k < channels * samples_per_channel; ++k) {
    frame->data_[k] = static_cast<int16_t>(base + k);
  }
}

// The name goes into the failure trace. Each run builds its own buffer and frame, so no case
// depends on another.
struct AudioBufferCase {
  std::string name;
  std::function<void()> run;
};

TEST(AudioBuffer, BlocksBandsMixesAndReference) {
  const AudioBufferCase cases[] = {
      {"a mono block works in the frame's storage with a null high band",
       [] {
         AudioBuffer buffer(1, 160);
         AudioFrame frame;
         FillAudioBufferTestFrame(&frame, 1, 160);
         buffer.DeinterleaveFrom(&frame);
         // Pointer equality, not equal contents: a mono block is not copied, so writes through the
         // buffer land in the frame at once and the frame must outlive that use.
         EXPECT_EQ(buffer.data(0), frame.data_);
         EXPECT_EQ(buffer.low_pass_split_data(0), frame.data_);
         EXPECT_EQ(buffer.extra_pass_split_data(0), frame.data_);
         EXPECT_EQ(buffer.high_pass_split_data(0), nullptr);
         EXPECT_EQ(buffer.samples_per_split_channel(), 160);
         EXPECT_EQ(buffer.activity(), AudioFrame::kVadPassive);
         EXPECT_FALSE(buffer.is_muted());
         buffer.data(0)[5] = -7;
         buffer.InterleaveTo(&frame, true);
         EXPECT_EQ(frame.data_[5], -7);
       }},
      {"stereo 32 kHz splits into two 160-sample bands and leaves the extra band at zero",
       [] {
         AudioBuffer buffer(2, 320);
         AudioFrame frame;
         FillAudioBufferTestFrame(&frame, 2, 320);
         buffer.DeinterleaveFrom(&frame);
         EXPECT_EQ(buffer.samples_per_split_channel(), 160);
         EXPECT_EQ(buffer.data(1)[3], 7) << "sample 3 of channel 1 is interleaved sample 7";
         for (int c = 0; c < 2; ++c) {
           // Turns 320 full-band samples into 160 low and 160 high ones. The filter states belong
           // to the buffer, one pair per channel, so channels must not share them.
           TavroRtcSpl_AnalysisQMF(buffer.data(c), buffer.low_pass_split_data(c),
                                   buffer.high_pass_split_data(c), buffer.analysis_filter_state1(c),
                                   buffer.analysis_filter_state2(c));
           const int16_t* extra = buffer.extra_pass_split_data(c);
           // In the mono 160-sample case this pointer equals data(0). Here it must be storage of
           // its own, or the zero check below would be reading another band.
           EXPECT_NE(extra, buffer.low_pass_split_data(c));
           EXPECT_NE(extra, buffer.high_pass_split_data(c));
           EXPECT_NE(extra, buffer.data(c));
           for (int i = 0; i < 160; ++i) ASSERT_EQ(extra[i], 0) << i;
         }
         EXPECT_NE(buffer.low_pass_split_data(0)[100], 0) << "the ramp reached the low band";
         buffer.ClearHighPassSplitData();
         for (int i = 0; i < 160; ++i) ASSERT_EQ(buffer.high_pass_split_data(1)[i], 0);
       }},
      {"a 480-sample frame into a 320-sample buffer gives the first 320 of each channel",
       [] {
         AudioBuffer buffer(2, 320);
         AudioFrame frame;
         FillAudioBufferTestFrame(&frame, 2, 480);
         buffer.DeinterleaveFrom(&frame);
         EXPECT_EQ(buffer.samples_per_channel(), 320);
         // 319 * 2 + 0 = 638 and, for channel 1, 319 * 2 + 1 = 639: the tail of the frame is
         // dropped, with no resampling.
         EXPECT_EQ(buffer.data(0)[319], 638);
         EXPECT_EQ(buffer.data(1)[319], 639);
       }},
      {"Mix halves the sum with an arithmetic shift",
       [] {
         AudioBuffer buffer(2, 80);
         AudioFrame frame;
         FillAudioBufferTestFrame(&frame, 2, 80);
         // 30000 + 30001 = 60001 does not fit in 16 bits, so the sum must be wider; 60001 >> 1 =
         // 30000. The second pair tells a shift from a division: -3 >> 1 = -2, while -3 / 2 = -1.
         frame.data_[0] = 30000;
         frame.data_[1] = 30001;
         frame.data_[2] = -3;
         frame.data_[3] = 0;
         buffer.DeinterleaveFrom(&frame);
         buffer.CopyAndMix(1);
         EXPECT_EQ(buffer.mixed_data(0)[0], 30000);
         EXPECT_EQ(buffer.mixed_data(0)[1], -2);
         EXPECT_EQ(buffer.num_channels(), 2) << "CopyAndMix leaves the channels";
         buffer.Mix(1);
         EXPECT_EQ(buffer.num_channels(), 1);
         // The buffer holds one channel after Mix, so the frame's count is brought into line
         // before the data goes back.
         frame.num_channels_ = 1;
         buffer.InterleaveTo(&frame, true);
         EXPECT_EQ(frame.data_[0], 30000);
         EXPECT_EQ(frame.data_[1], -2);
       }},
      {"InterleaveTo without changed data writes only the activity",
       [] {
         AudioBuffer buffer(2, 160);
         AudioFrame frame;
         FillAudioBufferTestFrame(&frame, 2, 160);
         buffer.DeinterleaveFrom(&frame);
         // Stereo samples live apart from the frame, so this edit stays invisible there until
         // InterleaveTo is told that the data changed.
         buffer.data(0)[0] = 1234;
         buffer.set_activity(AudioFrame::kVadActive);
         buffer.InterleaveTo(&frame, false);
         EXPECT_EQ(frame.data_[0], 0);
         EXPECT_EQ(frame.vad_activity_, AudioFrame::kVadActive);
         buffer.InterleaveTo(&frame, true);
         EXPECT_EQ(frame.data_[0], 1234);
         EXPECT_EQ(frame.data_[3], 3);
       }},
      {"the low-band reference is null until copied, and again in the next block",
       [] {
         AudioBuffer buffer(1, 320);
         AudioFrame frame;
         FillAudioBufferTestFrame(&frame, 1, 320);
         frame.energy_ = 0;
         buffer.DeinterleaveFrom(&frame);
         EXPECT_TRUE(buffer.is_muted());
         EXPECT_EQ(buffer.low_pass_reference(0), nullptr);
         buffer.low_pass_split_data(0)[9] = 99;
         buffer.CopyLowPassToReference();
         ASSERT_NE(buffer.low_pass_reference(0), nullptr);
         EXPECT_EQ(buffer.low_pass_reference(0)[9], 99);
         // Loading a block drops the reference, so CopyLowPassToReference is needed again for each
         // block that wants one.
         buffer.DeinterleaveFrom(&frame);
         EXPECT_EQ(buffer.low_pass_reference(0), nullptr);
       }},
  };
  for (const AudioBufferCase& c : cases) {
    // A failing ASSERT inside a case returns only from its lambda; the remaining cases still run,
    // and the trace names the one that failed.
    SCOPED_TRACE(c.name);
    c.run();
  }
}

TEST(AudioBuffer, ShapesThatDoNotFitEndTheProcess) {
  AudioBuffer buffer(1, 160);
  AudioFrame frame;
  FillAudioBufferTestFrame(&frame, 2, 160);
  // The statement runs in a child process, so the buffer here stays usable. The text is matched
  // against the child's error output, which ties these tests to the wording of the checks.
  EXPECT_DEATH(buffer.DeinterleaveFrom(&frame), "max_num_channels_");
  FillAudioBufferTestFrame(&frame, 1, 320);
  EXPECT_DEATH(buffer.DeinterleaveFrom(&frame), "samples_per_channel_");
  // A valid mono block comes first, so the checks below fail on the accessor or on Mix and not on
  // the load. A 160-sample buffer has no split channels, hence no filter state.
  FillAudioBufferTestFrame(&frame, 1, 160);
  buffer.DeinterleaveFrom(&frame);
  EXPECT_DEATH(buffer.data(1), "channel < num_channels_");
  EXPECT_DEATH(buffer.analysis_filter_state1(0), "split_channels_ != nullptr");
  EXPECT_DEATH(buffer.Mix(1), "num_channels_ == 2");
}

// RMS of each of the three bands that ThreeBandSplitter makes of a 48 kHz tone, after the
// filters have settled.
std::vector<double> SplitterBandRms(double frequency) {
  AudioBuffer buffer(1, 480);
  TavroRTC::ThreeBandSplitter splitter(1);
  AudioFrame frame;
  std::vector<double> energy(3, 0.0);
  int counted = 0;
  for (int block = 0; block < 50; ++block) {
    FillAudioBufferTestFrame(&frame, 1, 480);
    for (int i = 0; i < 480; ++i) {
      // The phase counts from the first block, so the tone has no jump at block joins that would
      // spread energy into other bands.
      frame.data_[i] = static_cast<int16_t>(std::lround(
          16000 * std::sin(2 * tavro_test::kPi * frequency * (block * 480 + i) / 48000)));
    }
    buffer.DeinterleaveFrom(&frame);
    splitter.Analysis(&buffer);
    // The first 5 blocks still pass through the splitter but are not measured; the other 45 give
    // 45 * 160 = 7200 samples per band.
    if (block < 5) continue;
    const int16_t* bands[3] = {buffer.low_pass_split_data(0), buffer.high_pass_split_data(0),
                               buffer.extra_pass_split_data(0)};
    for (int b = 0; b < 3; ++b) {
      for (int i = 0; i < 160; ++i) energy[b] += static_cast<double>(bands[b][i]) * bands[b][i];
    }
    counted += 160;
  }
  for (double& e : energy) e = std::sqrt(e / counted);
  return energy;
}

TEST(ThreeBandSplitter, TonesLandInTheirBand) {
  const struct {
    double frequency;
    // Index in the order low, high, extra. The 24 kHz below half the rate divide into 8 kHz bands,
    // so 6000 Hz belongs to 0, 10000 Hz to 1 and 19000 Hz to 2.
    int band;
  } cases[] = {{1000, 0}, {6000, 0}, {10000, 1}, {14000, 1}, {19000, 2}, {22000, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frequency);
    const std::vector<double> rms = SplitterBandRms(c.frequency);
    for (int b = 0; b < 3; ++b) {
      if (b == c.band) continue;
      // Measured against the tone's own band, so a gain common to all bands cancels out.
      EXPECT_LT(tavro_test::Db(rms[b] / rms[c.band]), -30.0) << "band " << b;
    }
  }
}

TEST(ThreeBandSplitter, SynthesisRestoresTheFullBand) {
  // Tones well inside the low and the middle band through analysis and synthesis: back at
  // their frequency and amplitude (close to a band edge the bank aliases, about -23 dB).
  AudioBuffer buffer(2, 480);
  TavroRTC::ThreeBandSplitter splitter(1);  // the second channel's bank is added on demand
  AudioFrame frame;
  std::vector<int16_t> left, right;
  for (int block = 0; block < 40; ++block) {
    FillAudioBufferTestFrame(&frame, 2, 480);
    for (int i = 0; i < 480; ++i) {
      const double t = (block * 480 + i) / 48000.0;
      // Each channel gets its own tone, so a mix-up of the two channels' filter states or bands
      // would show up in the fits.
      frame.data_[2 * i] =
          static_cast<int16_t>(std::lround(12000 * std::sin(2 * tavro_test::kPi * 3000 * t)));
      frame.data_[2 * i + 1] =
          static_cast<int16_t>(std::lround(6000 * std::sin(2 * tavro_test::kPi * 12000 * t)));
    }
    buffer.DeinterleaveFrom(&frame);
    splitter.Analysis(&buffer);
    // Needs the bands that Analysis has just made of this block; InterleaveTo then returns the
    // rebuilt full band.
    splitter.Synthesis(&buffer);
    buffer.InterleaveTo(&frame, true);
    for (int i = 0; i < 480; ++i) {
      left.push_back(frame.data_[2 * i]);
      right.push_back(frame.data_[2 * i + 1]);
    }
  }
  const tavro_test::Fit fit_left = tavro_test::FitTones(left, 4800, {3000.0}, 48000);
  const tavro_test::Fit fit_right = tavro_test::FitTones(right, 4800, {12000.0}, 48000);
  // 0.5 dB is about 6 percent, so the left amplitude may lie between roughly 11330 and 12710.
  EXPECT_NEAR(tavro_test::Db(fit_left.amplitude[0] / 12000), 0.0, 0.5);
  EXPECT_NEAR(tavro_test::Db(fit_right.amplitude[0] / 6000), 0.0, 0.5);
  // A sine's RMS is its amplitude over the square root of 2, here about 8485; 40 dB below that
  // leaves a residual of at most about 85.
  EXPECT_LT(tavro_test::Db(fit_left.residual_rms / (12000 / std::sqrt(2.0))), -40.0);
  EXPECT_LT(tavro_test::Db(fit_right.residual_rms / (6000 / std::sqrt(2.0))), -40.0);
}

}  // namespace
