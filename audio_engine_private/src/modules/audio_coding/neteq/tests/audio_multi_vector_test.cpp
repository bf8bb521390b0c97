/*
 * Checks a multi-channel sample buffer through its public calls, with small signals whose right
 * channel is the negated left, so a mixed-up channel shows as a wrong sign. FillStereo resets a
 * vector to a known state through the interleaved push, and the tests then read single samples by
 * channel and index. The channel-wise test is one running sequence: its expected sizes and values
 * depend on the operations before them. Broken preconditions are checked last, in death tests that
 * match the text of the failed condition.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "modules/audio_coding/neteq/audio_multi_vector.h"

namespace TavroRTC {
namespace {

// Two channels: left 1, 2, 3, ... and right -1, -2, -3, ... of n samples.
void FillStereo(AudioMultiVector* v, size_t n) {
  std::vector<int16_t> interleaved;
  for (size_t i = 1; i <= n; ++i) {
    interleaved.push_back(static_cast<int16_t>(i));
    // The negation is done in int and then narrowed, so pair i is (i, -i) exactly for i up to
    // 32767.
    interleaved.push_back(static_cast<int16_t>(-static_cast<int>(i)));
  }
  v->Clear();
  v->PushBackInterleaved(interleaved.data(), interleaved.size());
}

TEST(AudioMultiVector, ConstructionSizes) {
  AudioMultiVector empty(3);
  EXPECT_EQ(empty.Channels(), 3u);
  EXPECT_EQ(empty.Size(), 0u);
  EXPECT_TRUE(empty.Empty());
  EXPECT_EQ(empty[2].capacity(), 10u);
  AudioMultiVector sized(2, 160);
  EXPECT_EQ(sized.Size(), 160u);
  EXPECT_EQ(sized[1][159], 0);
}

TEST(AudioMultiVector, InterleavedPushDeinterleavesIntoChannels) {
  AudioMultiVector v(2);
  const int16_t in[] = {11, 21, 12, 22};
  v.PushBackInterleaved(in, 4);
  EXPECT_EQ(v.Size(), 2u);
  EXPECT_EQ(v[0][0], 11);
  EXPECT_EQ(v[0][1], 12);
  EXPECT_EQ(v[1][0], 21);
  EXPECT_EQ(v[1][1], 22);

  AudioMultiVector mono(1);
  // With one channel an odd length is allowed and the input order is kept, so index 2 holds the
  // third value, 12.
  mono.PushBackInterleaved(in, 3);
  EXPECT_EQ(mono.Size(), 3u);
  EXPECT_EQ(mono[0][2], 12);
}

TEST(AudioMultiVector, InterleavedReadsTable) {
  AudioMultiVector v(2);
  FillStereo(&v, 5);
  struct Case {
    const char* name;
    size_t (*read)(const AudioMultiVector&, int16_t*);
    std::vector<int16_t> expected;
  } cases[] = {
      {"ReadInterleaved 2",
       [](const AudioMultiVector& m, int16_t* d) { return m.ReadInterleaved(2, d); },
       {1, -1, 2, -2}},
      {"from index 3, cut at the end",
       [](const AudioMultiVector& m, int16_t* d) { return m.ReadInterleavedFromIndex(3, 9, d); },
       {4, -4, 5, -5}},
      {"from index Size()",
       [](const AudioMultiVector& m, int16_t* d) { return m.ReadInterleavedFromIndex(5, 2, d); },
       {}},
      {"from the end, 2",
       [](const AudioMultiVector& m, int16_t* d) { return m.ReadInterleavedFromEnd(2, d); },
       {4, -4, 5, -5}},
      {"from the end, more than there is",
       [](const AudioMultiVector& m, int16_t* d) { return m.ReadInterleavedFromEnd(50, d); },
       {1, -1, 2, -2, 3, -3, 4, -4, 5, -5}},
  };
  for (const Case& c : cases) {
    // The buffer is prefilled with 99 so that a write past the reported count is noticed at
    // out[written]. An expected list must therefore stay below 32 entries and the source must not
    // contain 99.
    std::vector<int16_t> out(32, 99);
    const size_t written = c.read(v, out.data());
    // The count is in interleaved values, not per channel: two samples of two channels give 4.
    ASSERT_EQ(written, c.expected.size()) << c.name;
    EXPECT_EQ(std::vector<int16_t>(out.begin(), out.begin() + written), c.expected) << c.name;
    EXPECT_EQ(out[written], 99) << c.name;
  }
  EXPECT_EQ(v.ReadInterleaved(2, nullptr), 0u);
}

TEST(AudioMultiVector, ChannelWiseOperations) {
  AudioMultiVector v(2), w(2);
  FillStereo(&v, 4);
  FillStereo(&w, 3);

  v.PushBackFromIndex(w, 1);  // appends samples 2 and 3 of w
  EXPECT_EQ(v.Size(), 6u);
  EXPECT_EQ(v[0][4], 2);
  EXPECT_EQ(v[1][5], -3);

  // Length 2 at position 5 of 6 replaces the last sample and appends one, so the left channel
  // becomes 1, 2, 3, 4, 2, 1, 2.
  v.OverwriteAt(w, 2, 5);  // grows by one
  EXPECT_EQ(v.Size(), 7u);
  EXPECT_EQ(v[0][5], 1);
  EXPECT_EQ(v[1][6], -2);

  // Taking two from the front and one from the back leaves 3, 4, 2, 1 on the left.
  v.PopFront(2);
  v.PopBack(1);
  EXPECT_EQ(v.Size(), 4u);
  EXPECT_EQ(v[0][0], 3);

  AudioMultiVector copy(3);
  v.CopyFrom(&copy);
  EXPECT_EQ(copy[1].Size(), 4u);
  EXPECT_EQ(copy[1][0], -3);
  EXPECT_TRUE(copy[2].Empty()) << "channels beyond the source's are left alone";

  v.AssertSize(3);
  EXPECT_EQ(v.Size(), 4u) << "not above the size: nothing";
  v.AssertSize(6);
  EXPECT_EQ(v.Size(), 6u);
  EXPECT_EQ(v[1][5], 0);

  // Unlike AssertSize, Zeros also shrinks: six samples become exactly three.
  v.Zeros(3);
  EXPECT_EQ(v.Size(), 3u);
  EXPECT_EQ(v[0][0], 0);

  AudioMultiVector a(2), b(2);
  FillStereo(&a, 2);
  FillStereo(&b, 2);
  // One sample overlaps, so 2 + 2 - 1 = 3 remain, and the last is the untouched second sample of
  // b.
  a.CrossFade(b, 1);
  EXPECT_EQ(a.Size(), 3u);
  EXPECT_EQ(a[1][2], -2);
}

TEST(AudioMultiVector, BrokenPreconditionsAreFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  AudioMultiVector stereo(2), mono(1);
  FillStereo(&stereo, 3);
  const int16_t odd[] = {1, 2, 3};
  EXPECT_DEATH(stereo.PushBackInterleaved(odd, 3), "length % num_channels_ == 0u");
  EXPECT_DEATH(stereo.PushBack(mono), "num_channels_ == append_this.num_channels_");
  // An index equal to the size is already fatal here, while ReadInterleavedFromIndex accepts it
  // and returns 0. The parentheses are escaped because the expected text is a regular expression.
  EXPECT_DEATH(stereo.PushBackFromIndex(stereo, 3), "index < append_this.Size\\(\\)");
  int16_t out[8];
  EXPECT_DEATH(stereo.ReadInterleavedFromIndex(4, 1, out), "start_index <= Size\\(\\)");
  EXPECT_DEATH(AudioMultiVector(0), "N > 0u");
}

}  // namespace
}  // namespace TavroRTC
