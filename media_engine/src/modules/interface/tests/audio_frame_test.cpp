/*
 * Checks AudioFrame's defaults, copy, shift, scale and sum, including the frames on which they
 * abort. A frame uses the first samples_per_channel_ * num_channels_ values of a fixed-size array,
 * and several tests plant different values behind that region to show that an operation stops
 * there. Summing has two sides: it adds samples and it merges the voice activity, speech type and
 * energy marks, and a shape mismatch must block both. Fill prepares shape and samples but leaves
 * the marks alone, so tests set those separately.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "modules/interface/module_common_types.h"

namespace TavroRTC {
namespace {

// A frame of n samples per channel, every sample set to value.
void Fill(AudioFrame* frame, int samples_per_channel, int channels, int16_t value) {
  frame->samples_per_channel_ = samples_per_channel;
  frame->num_channels_ = channels;
  // Values behind the used region keep what they held. Nothing here checks the bound, so
  // samples_per_channel * channels must not exceed kMaxDataSizeSamples.
  for (int i = 0; i < samples_per_channel * channels; ++i) frame->data_[i] = value;
}

TEST(AudioFrame, DefaultsAreTheDocumentedOnes) {
  AudioFrame frame;
  EXPECT_EQ(frame.id_, -1);
  EXPECT_EQ(frame.timestamp_, 0u);
  EXPECT_EQ(frame.samples_per_channel_, 0);
  EXPECT_EQ(frame.sample_rate_hz_, 0);
  EXPECT_EQ(frame.num_channels_, 1);
  EXPECT_EQ(frame.speech_type_, AudioFrame::kUndefined);
  EXPECT_EQ(frame.vad_activity_, AudioFrame::kVadUnknown);
  // This is also the value a sum puts back into energy_, in place of the left frame's old figure.
  EXPECT_EQ(frame.energy_, 0xFFFFFFFFu);
  EXPECT_EQ(frame.mix_level_, 0.0f);
  for (int i = 0; i < AudioFrame::kMaxDataSizeSamples; ++i) ASSERT_EQ(frame.data_[i], 0) << i;
}

TEST(AudioFrame, CopyFromCopiesFieldsAndExactlyTheUsedSamples) {
  AudioFrame src;
  Fill(&src, 480, 2, 7);
  src.id_ = 3;
  src.timestamp_ = 1234;
  src.sample_rate_hz_ = 48000;
  src.speech_type_ = AudioFrame::kCNG;
  src.vad_activity_ = AudioFrame::kVadPassive;
  src.energy_ = 99;
  src.mix_level_ = 0.25f;
  // The used region is 480 * 2 = 960 values. With 1 behind it in the source and -5 in the
  // destination, a copied tail would read 1, a cleared one 0, and an untouched one -5.
  for (int i = 960; i < AudioFrame::kMaxDataSizeSamples; ++i) src.data_[i] = 1;

  AudioFrame dst;
  for (int i = 0; i < AudioFrame::kMaxDataSizeSamples; ++i) dst.data_[i] = -5;
  dst.CopyFrom(src);
  EXPECT_EQ(dst.id_, 3);
  EXPECT_EQ(dst.timestamp_, 1234u);
  EXPECT_EQ(dst.samples_per_channel_, 480);
  EXPECT_EQ(dst.num_channels_, 2);
  EXPECT_EQ(dst.sample_rate_hz_, 48000);
  EXPECT_EQ(dst.speech_type_, AudioFrame::kCNG);
  EXPECT_EQ(dst.vad_activity_, AudioFrame::kVadPassive);
  EXPECT_EQ(dst.energy_, 99u);
  EXPECT_EQ(dst.mix_level_, 0.25f);
  for (int i = 0; i < 960; ++i) ASSERT_EQ(dst.data_[i], 7) << i;
  for (int i = 960; i < AudioFrame::kMaxDataSizeSamples; ++i) ASSERT_EQ(dst.data_[i], -5) << i;

  dst.CopyFrom(dst);  // onto itself: unchanged
  EXPECT_EQ(dst.samples_per_channel_, 480);
  EXPECT_EQ(dst.data_[0], 7);
  EXPECT_EQ(dst.data_[960], -5);
}

TEST(AudioFrame, CopyFromOfAnOverlongFrameIsFatal) {
  // The threadsafe style runs the death statement in a freshly started test process instead of a
  // bare fork, so threads already running here cannot upset it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  AudioFrame src;
  // 1921 * 2 = 3842 values, more than the array holds; the abort has to come before the samples
  // are copied.
  src.samples_per_channel_ = 1921;
  src.num_channels_ = 2;
  AudioFrame dst;
  EXPECT_DEATH(dst.CopyFrom(src), "length <= kMaxDataSizeSamples && length >= 0");
}

TEST(AudioFrame, ShiftIsArithmeticAndScaleTruncatesTowardZero) {
  AudioFrame frame;
  Fill(&frame, 2, 2, -3);
  frame.data_[1] = 5;
  // Shifting rounds down: -3 becomes -2 and 5 becomes 2. The scaling below turns the same -3 into
  // -1.5 and then -1, so the two are not interchangeable for negative samples.
  frame >>= 1;
  EXPECT_EQ(frame.data_[0], -2);
  EXPECT_EQ(frame.data_[1], 2);

  // The shift changed the samples, so they are set again to give the scaling the same input.
  Fill(&frame, 2, 2, -3);
  frame.data_[1] = 5;
  frame.data_[4] = -3;  // beyond the frame: untouched
  frame *= 0.5f;
  EXPECT_EQ(frame.data_[0], -1);
  EXPECT_EQ(frame.data_[1], 2);
  EXPECT_EQ(frame.data_[4], -3);
}

TEST(AudioFrame, ChannelCountOutsideOneAndTwoIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  AudioFrame frame;
  frame.num_channels_ = 3;
  // The pattern is a regular expression, hence the escaped parentheses, and it matches the text of
  // the failed condition, so rewording that check breaks this test. The statement runs in a child
  // process, which leaves frame usable for the next check.
  EXPECT_DEATH(frame >>= 1, "\\(num_channels_ > 0\\) && \\(num_channels_ < 3\\)");
  EXPECT_DEATH(frame *= 0.5f, "\\(num_channels_ > 0\\) && \\(num_channels_ < 3\\)");
  AudioFrame other;
  // The shapes differ as well (3 channels against 1), yet this must abort and not return quietly
  // as other mismatches do: the channel check comes first.
  EXPECT_DEATH(frame += other, "\\(num_channels_ > 0\\) && \\(num_channels_ < 3\\)");
}

TEST(AudioFrame, SumSaturatesAndMergesMarks) {
  AudioFrame a;
  Fill(&a, 160, 1, 30000);
  a.data_[1] = -30000;
  a.data_[2] = 100;
  a.id_ = 4;
  a.timestamp_ = 77;
  a.sample_rate_hz_ = 16000;
  a.mix_level_ = 0.5f;
  a.energy_ = 12;
  a.speech_type_ = AudioFrame::kNormalSpeech;
  a.vad_activity_ = AudioFrame::kVadPassive;
  AudioFrame b;
  Fill(&b, 160, 1, 10000);
  b.data_[1] = -10000;
  b.data_[2] = -300;
  b.speech_type_ = AudioFrame::kPLC;
  b.vad_activity_ = AudioFrame::kVadPassive;

  // The first three samples give 40000, clamped to 32767; -40000, clamped to -32768; and 100 - 300
  // = -200, which needs no clamping. Identity, time, rate and mix level stay those of the left
  // frame.
  a += b;
  EXPECT_EQ(a.data_[0], 32767);
  EXPECT_EQ(a.data_[1], -32768);
  EXPECT_EQ(a.data_[2], -200);
  // The two speech types differ, so neither is kept.
  EXPECT_EQ(a.speech_type_, AudioFrame::kUndefined);
  EXPECT_EQ(a.vad_activity_, AudioFrame::kVadPassive);
  EXPECT_EQ(a.energy_, 0xFFFFFFFFu);
  EXPECT_EQ(a.id_, 4);
  EXPECT_EQ(a.timestamp_, 77u);
  EXPECT_EQ(a.sample_rate_hz_, 16000);
  EXPECT_EQ(a.mix_level_, 0.5f);
}

TEST(AudioFrame, SumVoiceActivityTable) {
  using V = AudioFrame::VADActivity;
  // In these rows active beats both other values and unknown beats passive; passive remains only
  // when both sides are passive.
  struct Case {
    V lhs, rhs, result;
  } cases[] = {
      {AudioFrame::kVadPassive, AudioFrame::kVadPassive, AudioFrame::kVadPassive},
      {AudioFrame::kVadPassive, AudioFrame::kVadUnknown, AudioFrame::kVadUnknown},
      {AudioFrame::kVadUnknown, AudioFrame::kVadPassive, AudioFrame::kVadUnknown},
      {AudioFrame::kVadActive, AudioFrame::kVadUnknown, AudioFrame::kVadActive},
      {AudioFrame::kVadPassive, AudioFrame::kVadActive, AudioFrame::kVadActive},
      {AudioFrame::kVadActive, AudioFrame::kVadPassive, AudioFrame::kVadActive},
  };
  for (const Case& c : cases) {
    AudioFrame a, b;
    // Both frames need the same shape, since a mismatched sum would skip the merge.
    Fill(&a, 80, 1, 1);
    Fill(&b, 80, 1, 1);
    a.vad_activity_ = c.lhs;
    b.vad_activity_ = c.rhs;
    a += b;
    EXPECT_EQ(a.vad_activity_, c.result) << c.lhs << " + " << c.rhs;
  }
}

TEST(AudioFrame, SumOfMismatchedFramesChangesNothingUnlessThisOneIsEmpty) {
  // Stereo into mono: nothing at all, not even the marks.
  AudioFrame mono;
  Fill(&mono, 160, 1, 5);
  // These marks are chosen so that a merge would show: activity would become active, speech type
  // undefined and energy 0xFFFFFFFF.
  mono.vad_activity_ = AudioFrame::kVadPassive;
  mono.speech_type_ = AudioFrame::kNormalSpeech;
  mono.energy_ = 3;
  AudioFrame stereo;
  Fill(&stereo, 160, 2, 9);
  stereo.vad_activity_ = AudioFrame::kVadActive;
  stereo.speech_type_ = AudioFrame::kCNG;
  mono += stereo;
  EXPECT_EQ(mono.data_[0], 5);
  EXPECT_EQ(mono.vad_activity_, AudioFrame::kVadPassive);
  EXPECT_EQ(mono.speech_type_, AudioFrame::kNormalSpeech);
  EXPECT_EQ(mono.energy_, 3u);

  // 160 samples into 320: nothing.
  AudioFrame longer;
  Fill(&longer, 320, 1, 5);
  AudioFrame shorter;
  Fill(&shorter, 160, 1, 9);
  longer += shorter;
  EXPECT_EQ(longer.samples_per_channel_, 320);
  EXPECT_EQ(longer.data_[0], 5);

  // 160 samples into an empty frame: copied, not added to what data_ held.
  AudioFrame empty;
  // Leftover samples in a frame of length 0 must not count: adding would give 1009 instead of 9.
  // The 1000 at index 160 shows that the copy ends with the source.
  for (int i = 0; i < 400; ++i) empty.data_[i] = 1000;
  shorter.data_[159] = -7;
  empty += shorter;
  EXPECT_EQ(empty.samples_per_channel_, 160);
  EXPECT_EQ(empty.data_[0], 9);
  EXPECT_EQ(empty.data_[159], -7);
  EXPECT_EQ(empty.data_[160], 1000);
}

}  // namespace
}  // namespace TavroRTC
