/*
 * Checks the sample queue in its two modes: a ring whose content may wrap, and a linear buffer
 * whose content stays contiguous for Data. Samples go in with Append, which grows the storage when
 * needed, and leave through Read or Consume, which must not ask for more than is stored. Fixed
 * cases pin the capacities after growth, and a long random run compares the ring with a deque.
 * Consecutive sample values make a lost, repeated or misplaced sample visible.
 */
#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <vector>

#include "common_audio/int16_ring_buffer.h"

namespace TavroRTC {
namespace {

std::vector<int16_t> Ramp(int16_t first, size_t count) {
  std::vector<int16_t> v(count);
  for (size_t i = 0; i < count; ++i) v[i] = static_cast<int16_t>(first + i);
  return v;
}

TEST(Int16RingBuffer, RingGrowthTable) {
  const struct {
    uint32_t capacity, stored, append, expected_capacity;
  } cases[] = {
      {100, 0, 150, 1110},      // doubling (200) is less than the need plus 960
      {2048, 2000, 100, 4096},  // doubling is enough
      {2048, 0, 2048, 2048},    // exactly full: no growth
      {0, 0, 1, 961},
  };
  for (const auto& c : cases) {
    Int16RingBuffer buffer(c.capacity, true);
    const std::vector<int16_t> first = Ramp(1, c.stored);
    // Continues where the first ramp stops, so the two appends must read back as one unbroken
    // ramp.
    const std::vector<int16_t> second = Ramp(static_cast<int16_t>(1 + c.stored), c.append);
    buffer.Append(first.data(), c.stored);
    buffer.Append(second.data(), c.append);
    // Growth takes the larger of twice the capacity and the need plus 960. For 2048 with 2000 +
    // 100 samples, 4096 beats 3060; for an empty buffer of capacity 0, 1 + 960 = 961 wins.
    EXPECT_EQ(buffer.capacity(), c.expected_capacity) << c.capacity << "+" << c.append;
    ASSERT_EQ(buffer.size(), c.stored + c.append);
    std::vector<int16_t> out(buffer.size());
    buffer.Read(out.data(), static_cast<int>(out.size()));
    EXPECT_EQ(out, Ramp(1, c.stored + c.append));
  }
}

TEST(Int16RingBuffer, GrowthKeepsWrappedSamplesInOrder) {
  // 2000 samples stored starting near the end of a 2048 ring, then 100 more.
  Int16RingBuffer buffer(2048, true);
  std::vector<int16_t> skip(2000);
  buffer.Append(skip.data(), 2000);
  buffer.Consume(2000);  // read position 2000
  const std::vector<int16_t> stored = Ramp(-1000, 2000);
  buffer.Append(stored.data(), 2000);  // wraps after 48 samples
  const std::vector<int16_t> more = Ramp(1000, 100);
  // 2100 samples exceed 2048, so the ring grows while its oldest 48 samples sit at the end of the
  // storage and the other 1952 at its start. Copying the storage as it lies would put them out of
  // order.
  buffer.Append(more.data(), 100);
  EXPECT_EQ(buffer.capacity(), 4096u);
  std::vector<int16_t> out(2100);
  ASSERT_TRUE(buffer.HasAtLeast(2100));
  EXPECT_FALSE(buffer.HasAtLeast(2101));
  buffer.Read(out.data(), 2100);
  EXPECT_EQ(std::vector<int16_t>(out.begin(), out.begin() + 2000), stored);
  EXPECT_EQ(std::vector<int16_t>(out.begin() + 2000, out.end()), more);
}

TEST(Int16RingBuffer, LinearModeKeepsSamplesAtTheStartOfTheStorage) {
  Int16RingBuffer buffer(32, false);
  const int16_t* start = buffer.Data();
  const std::vector<int16_t> a = Ramp(1, 10);
  const std::vector<int16_t> b = Ramp(11, 10);
  buffer.Append(a.data(), 10);
  buffer.Consume(4);
  EXPECT_EQ(buffer.Data(), start + 4);
  // The 6 samples left at offset 4 and the 10 new ones would end at 20, well within 32. The move
  // to the start therefore happens even when room remains behind the content.
  buffer.Append(b.data(), 10);
  ASSERT_EQ(buffer.size(), 16u);
  EXPECT_EQ(buffer.Data(), start) << "compacted to the start";
  EXPECT_EQ(std::vector<int16_t>(buffer.Data(), buffer.Data() + 16), Ramp(5, 16));

  // Growing a linear buffer: twice what is needed, content kept.
  const std::vector<int16_t> c = Ramp(21, 20);
  // 16 + 20 = 36 samples no longer fit in 32, and twice the need is 72. The linear mode does not
  // add the ring's 960.
  buffer.Append(c.data(), 20);
  EXPECT_EQ(buffer.capacity(), 72u);
  EXPECT_EQ(std::vector<int16_t>(buffer.Data(), buffer.Data() + 36), Ramp(5, 36));
}

TEST(Int16RingBuffer, ClearAndHasAtLeast) {
  Int16RingBuffer buffer(8, true);
  EXPECT_TRUE(buffer.HasAtLeast(0));
  const std::vector<int16_t> a = Ramp(1, 6);
  buffer.Append(a.data(), 6);
  buffer.Clear();
  EXPECT_TRUE(buffer.HasAtLeast(0));
  EXPECT_FALSE(buffer.HasAtLeast(1));
  EXPECT_EQ(buffer.capacity(), 8u);
  // 6 more samples fit into 8 only because Clear dropped the first 6; the capacity itself is kept.
  buffer.Append(a.data(), 6);
  int16_t out[6];
  buffer.Read(out, 6);
  EXPECT_EQ(out[5], 6);
}

TEST(Int16RingBuffer, ReadingMoreThanStoredIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Int16RingBuffer buffer(8, true);
  const std::vector<int16_t> a = Ramp(1, 3);
  buffer.Append(a.data(), 3);
  int16_t out[8];
  // 4 samples would fit the capacity of 8, but only 3 are stored, so the limit is the size. The
  // failing call runs in a child process, which leaves this buffer intact for the next check.
  EXPECT_DEATH(buffer.Read(out, 4), "n <= size_");
  EXPECT_DEATH(buffer.Consume(4), "count <= size_");
}

TEST(Int16RingBuffer, RingModeMatchesADequeModel) {
  Int16RingBuffer buffer(2048, true);
  std::deque<int16_t> model;
  std::mt19937 rng(42);
  int16_t next = 0;
  std::vector<int16_t> scratch;
  for (int step = 0; step < 100000; ++step) {
    const int op = std::uniform_int_distribution<int>(0, 9)(rng);
    if (op < 4) {  // append blocks of the sizes the codec adapters use, and odd ones
      const uint32_t n = std::uniform_int_distribution<uint32_t>(0, 1500)(rng);
      scratch.resize(n);
      // The values count on across appends and start over after 65536 samples, so neighbouring
      // samples always differ.
      for (int16_t& v : scratch) v = next++;
      buffer.Append(scratch.data(), n);
      model.insert(model.end(), scratch.begin(), scratch.end());
    } else if (op < 8) {  // read what is there, as the callers do after HasAtLeast
      const uint32_t n = std::uniform_int_distribution<uint32_t>(0, 1500)(rng);
      ASSERT_EQ(buffer.HasAtLeast(n), model.size() >= n) << step;
      // Reading more than is stored would end the process. Nothing has changed in this step, so
      // the size checks below can be skipped.
      if (!buffer.HasAtLeast(n)) continue;
      scratch.resize(n);
      buffer.Read(scratch.data(), static_cast<int>(n));
      for (uint32_t i = 0; i < n; ++i) {
        ASSERT_EQ(scratch[i], model.front()) << step << " " << i;
        model.pop_front();
      }
    } else if (op == 8) {
      const uint32_t n = std::uniform_int_distribution<uint32_t>(0, 200)(rng);
      if (model.size() < n) continue;
      buffer.Consume(n);
      model.erase(model.begin(), model.begin() + n);
    } else if (rng() % 50 == 0) {
      buffer.Clear();
      model.clear();
    }
    // Checked after each step that can change the content, so a failure names the step that caused
    // it.
    ASSERT_EQ(buffer.size(), model.size()) << step;
    ASSERT_LE(buffer.size(), buffer.capacity());
  }
}

}  // namespace
}  // namespace TavroRTC
