/*
 * Checks a single-channel sample vector for its growth, its edits at both ends and in the middle,
 * and its cross-fade. FillRamp loads 0, 1, 2, ... so that a sample's value tells where it came
 * from, and Contents reads the vector back through its index operator for whole-sequence
 * comparison. Two tests are tables whose cases run on fresh vectors, so cases can be added or
 * reordered freely. Positions and pop counts beyond the size are expected to be clamped, whereas a
 * cross-fade longer than either vector must end the process.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "modules/audio_coding/neteq/audio_vector.h"

namespace TavroRTC {
namespace {

std::vector<int16_t> Contents(const AudioVector& v) {
  std::vector<int16_t> out;
  for (size_t i = 0; i < v.Size(); ++i) out.push_back(v[i]);
  return out;
}

// A vector holding 0, 1, ..., n - 1.
void FillRamp(AudioVector* v, size_t n) {
  std::vector<int16_t> ramp(n);
  for (size_t i = 0; i < n; ++i) ramp[i] = static_cast<int16_t>(i);
  // Clearing first lets a test refill a vector it has already used and still start from exactly n
  // samples.
  v->Clear();
  v->PushBack(ramp.data(), n);
}

TEST(AudioVector, GrowsToExactlyTheSizeNeeded) {
  AudioVector v;
  EXPECT_EQ(v.Size(), 0u);
  EXPECT_TRUE(v.Empty());
  EXPECT_EQ(v.capacity(), 10u);
  // Eleven samples are one more than the initial capacity of 10, and the array is expected to grow
  // to 11, not to double.
  FillRamp(&v, 11);
  EXPECT_EQ(v.capacity(), 11u);
  v.PopBack(5);
  // Six samples are left after the pop, and three zeros make 9, which still fits in 11.
  v.Extend(3);
  EXPECT_EQ(v.capacity(), 11u) << "room left: no allocation";
  EXPECT_EQ(Contents(v), (std::vector<int16_t>{0, 1, 2, 3, 4, 5, 0, 0, 0}));

  AudioVector sized(480);
  EXPECT_EQ(sized.Size(), 480u);
  EXPECT_EQ(sized.capacity(), 480u);
  EXPECT_EQ(sized[479], 0);
}

TEST(AudioVector, PopsRemoveAtBothEnds) {
  AudioVector v;
  FillRamp(&v, 6);
  v.PopFront(2);
  EXPECT_EQ(Contents(v), (std::vector<int16_t>{2, 3, 4, 5}));
  v.PopFront(4);
  EXPECT_TRUE(v.Empty());
  FillRamp(&v, 6);
  // Asking for more than the 6 samples held empties the vector and is not an error.
  v.PopFront(9);
  EXPECT_TRUE(v.Empty());
  FillRamp(&v, 6);
  v.PopBack(2);
  EXPECT_EQ(Contents(v), (std::vector<int16_t>{0, 1, 2, 3}));
  v.PopBack(100);
  EXPECT_TRUE(v.Empty());
}

TEST(AudioVector, InsertsAndOverwritesTable) {
  const int16_t data[] = {-1, -2, -3, -4, -5};
  struct Case {
    const char* name;
    // The lambdas in the table capture nothing, so they convert to this plain function pointer;
    // the sample data has to come in as an argument.
    void (*op)(AudioVector*, const int16_t*);
    std::vector<int16_t> expected;
  } cases[] = {
      {"InsertAt 2",
       [](AudioVector* v, const int16_t* d) { v->InsertAt(d, 2, 2); },
       {0, 1, -1, -2, 2, 3}},
      {"InsertAt beyond the end appends",
       [](AudioVector* v, const int16_t* d) { v->InsertAt(d, 2, 40); },
       {0, 1, 2, 3, -1, -2}},
      {"InsertZerosAt 1",
       [](AudioVector* v, const int16_t*) { v->InsertZerosAt(2, 1); },
       {0, 0, 0, 1, 2, 3}},
      {"InsertZerosAt beyond the end appends",
       [](AudioVector* v, const int16_t*) { v->InsertZerosAt(1, 9); },
       {0, 1, 2, 3, 0}},
      {"PushFront samples",
       [](AudioVector* v, const int16_t* d) { v->PushFront(d, 3); },
       {-1, -2, -3, 0, 1, 2, 3}},
      {"OverwriteAt inside",
       [](AudioVector* v, const int16_t* d) { v->OverwriteAt(d, 2, 1); },
       {0, -1, -2, 3}},
      {"OverwriteAt past the end grows",
       [](AudioVector* v, const int16_t* d) { v->OverwriteAt(d, 3, 2); },
       {0, 1, -1, -2, -3}},
      {"OverwriteAt beyond the size writes at the end",
       [](AudioVector* v, const int16_t* d) { v->OverwriteAt(d, 2, 20); },
       {0, 1, 2, 3, -1, -2}},
  };
  for (const Case& c : cases) {
    AudioVector v;
    FillRamp(&v, 4);
    c.op(&v, data);
    EXPECT_EQ(Contents(v), c.expected) << c.name;
  }

  // Sizes after OverwriteAt: 5 samples at 8 of 10 leave 13; at 20 they go to index 10.
  AudioVector v;
  FillRamp(&v, 10);
  // Positions 8 and 9 are replaced and three samples are appended, which gives 8 + 5 = 13.
  v.OverwriteAt(data, 5, 8);
  EXPECT_EQ(v.Size(), 13u);
  FillRamp(&v, 10);
  v.OverwriteAt(data, 5, 20);
  EXPECT_EQ(v.Size(), 15u);
  EXPECT_EQ(v[10], -1);
}

TEST(AudioVector, PushesOtherVectorsAndItself) {
  AudioVector a, b;
  FillRamp(&a, 3);
  FillRamp(&b, 2);
  a.PushFront(b);
  EXPECT_EQ(Contents(a), (std::vector<int16_t>{0, 1, 0, 1, 2}));
  a.PushBack(b);
  EXPECT_EQ(Contents(a), (std::vector<int16_t>{0, 1, 0, 1, 2, 0, 1}));
  // Appending a vector to itself must read the samples before the array grows.
  FillRamp(&a, 10);
  a.PushBack(a);
  EXPECT_EQ(a.Size(), 20u);
  EXPECT_EQ(a[19], 9);
  // The 20 samples are put in front of themselves in their own order, so the result starts with 0
  // and still ends with 9.
  a.PushFront(a);
  EXPECT_EQ(a.Size(), 40u);
  EXPECT_EQ(a[0], 0);
  EXPECT_EQ(a[39], 9);

  AudioVector copy;
  a.CopyFrom(&copy);
  EXPECT_EQ(Contents(copy), Contents(a));
  // A null destination is accepted; there is nothing to compare, and returning normally is the
  // whole check.
  a.CopyFrom(nullptr);
}

TEST(AudioVector, CrossFadeTable) {
  struct Case {
    std::vector<int16_t> old_samples, new_samples;
    size_t fade;
    std::vector<int16_t> expected;
  } cases[] = {
      // Fade 0 is a plain append.
      {{100, 200}, {1, 2, 3}, 0, {100, 200, 1, 2, 3}},
      // Fade 1: (8192 x old + 8192 x new + 8192) >> 14.
      {{100, 1000}, {3000, 7}, 1, {100, 2000, 7}},
      // Fade 3: the new signal's weight rises by 16384 / 4 per sample: 1/4, 2/4, 3/4.
      {{0, 0, 0}, {16384, 16384, 16384, 5}, 3, {4096, 8192, 12288, 5}},
      // The whole new vector overlapped (weights 10923 and 5462 for the old): nothing appended.
      {{10, 10}, {20, 20}, 2, {13, 17}},
  };
  // Weights are in units of 1/16384 and the old and new weights add up to 16384. For fade 2 the
  // first sample is (10923 x 10 + 5461 x 20 + 8192) >> 14 = 226642 >> 14 = 13, and the second is
  // (5462 x 10 + 10922 x 20 + 8192) >> 14 = 17. Adding 8192, half a unit, before the shift rounds
  // to nearest.
  for (const Case& c : cases) {
    AudioVector v, w;
    v.PushBack(c.old_samples.data(), c.old_samples.size());
    w.PushBack(c.new_samples.data(), c.new_samples.size());
    v.CrossFade(w, c.fade);
    EXPECT_EQ(Contents(v), c.expected) << "fade " << c.fade;
    // Overlapped samples count once: 3 + 4 samples with fade 3 leave 4.
    EXPECT_EQ(v.Size(), c.old_samples.size() + c.new_samples.size() - c.fade);
  }
}

TEST(AudioVector, CrossFadeLongerThanEitherVectorIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  AudioVector v, w;
  FillRamp(&v, 3);
  FillRamp(&w, 5);
  // With sizes 3 and 5, a fade of 4 fits only one of the two vectors, so swapping the roles makes
  // each precondition fail on its own.
  EXPECT_DEATH(v.CrossFade(w, 4), "fade_length <= Size\\(\\)");
  EXPECT_DEATH(w.CrossFade(v, 4), "fade_length <= append_this.Size\\(\\)");
}

}  // namespace
}  // namespace TavroRTC
