/*
 * Checks a multi-channel sample buffer whose length stays fixed: whatever is pushed at the back
 * pushes the same number of samples out at the front, and the read and DTMF indices shift down
 * with the data. The first tests work through pushes, reads, insertions, replacements and resets
 * with small numbers that can be followed by hand. A random run then applies the same operations
 * to the buffer and to a simple deque model and compares their state as it goes. The last test
 * repeats push and read cycles and requires that the heap is left alone.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <random>
#include <vector>

#include "allocation_counter.h"
#include "modules/audio_coding/neteq/sync_buffer.h"

namespace TavroRTC {
namespace {

// A block of `channels` x n samples, channel c holding base + c * 1000 + i.
void FillBlock(AudioMultiVector* block, size_t n, int base) {
  std::vector<int16_t> interleaved;
  for (size_t i = 0; i < n; ++i) {
    for (size_t c = 0; c < block->Channels(); ++c) {
      interleaved.push_back(static_cast<int16_t>(base + static_cast<int>(c) * 1000 + i));
    }
  }
  // Clearing first lets a test reuse one block for different lengths, such as 30 and then 70
  // samples. The size passed on is the total over the channels, n * Channels(), not n.
  block->Clear();
  block->PushBackInterleaved(interleaved.data(), interleaved.size());
}

// A new buffer has its read index at the end, so there is nothing to read although Size() is 100.
// Pushing 30 samples moves the index from 100 to 70, and a request for 80 then yields just those
// 30.
TEST(SyncBuffer, ReadPointFollowsPushesAndReads) {
  SyncBuffer buffer(1, 100);
  EXPECT_EQ(buffer.Size(), 100u);
  EXPECT_EQ(buffer.next_index(), 100u);
  EXPECT_EQ(buffer.FutureLength(), 0u);
  int16_t out[200];
  out[0] = 77;
  EXPECT_EQ(buffer.GetNextAudioInterleaved(80, out), 0u);
  EXPECT_EQ(out[0], 77) << "nothing written";

  AudioMultiVector block(1);
  FillBlock(&block, 30, 1);
  buffer.PushBack(block);
  EXPECT_EQ(buffer.Size(), 100u);
  EXPECT_EQ(buffer.next_index(), 70u);
  EXPECT_EQ(buffer.FutureLength(), 30u);
  EXPECT_EQ(buffer.GetNextAudioInterleaved(80, out), 30u);
  EXPECT_EQ(buffer.next_index(), 100u);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[29], 30);

  // More than the past: future samples fall out of the front.
  buffer.set_next_index(60);
  // From index 60 a push of 70 would lead to -10; the index has to stop at 0 instead of wrapping
  // as an unsigned value. Ten unread samples are lost.
  FillBlock(&block, 70, 500);
  buffer.PushBack(block);
  EXPECT_EQ(buffer.next_index(), 0u);
  EXPECT_EQ(buffer.Size(), 100u);
}

TEST(SyncBuffer, InsertZerosAtIndexTable) {
  // Ten zeros go in at 50. An index of 40 lies before them and stays, 60 becomes 70, 95 would
  // become 105 and is cut to 100, and 50, exactly at the insertion point, moves as well.
  const struct { size_t next_index, expected; } cases[] = {{40, 40}, {60, 70}, {95, 100}, {50, 60}};
  for (const auto& c : cases) {
    SyncBuffer buffer(2, 100);
    AudioMultiVector block(2);
    FillBlock(&block, 100, 1);
    buffer.PushBack(block);
    buffer.set_next_index(c.next_index);
    buffer.InsertZerosAtIndex(10, 50);
    EXPECT_EQ(buffer.next_index(), c.expected) << c.next_index;
    EXPECT_EQ(buffer.Size(), 100u);
    // Sample i of channel c started as 1 + 1000 * c + i. Old sample 50 of channel 1, 1051, is now
    // at 60, and old sample 89 of channel 0, 90, is now the last one.
    EXPECT_EQ(buffer[0][49], 50);
    EXPECT_EQ(buffer[1][50], 0);
    EXPECT_EQ(buffer[1][60], 1051) << "the rest moved up";
    EXPECT_EQ(buffer[0][99], 90) << "the newest fell off the end";
  }
}

TEST(SyncBuffer, ReplaceAtIndexNeverGrows) {
  SyncBuffer buffer(1, 10);
  buffer.set_next_index(4);
  AudioMultiVector block(1);
  FillBlock(&block, 5, 100);
  buffer.ReplaceAtIndex(block, 8);  // only two fit
  EXPECT_EQ(buffer.Size(), 10u);
  EXPECT_EQ(buffer[0][8], 100);
  EXPECT_EQ(buffer[0][9], 101);
  EXPECT_EQ(buffer.next_index(), 4u);
  buffer.ReplaceAtIndex(block, 3, 50);  // position cut to the end: nothing
  EXPECT_EQ(buffer.Size(), 10u);
  // The explicit length limits the copy to 100 and 101 although the block holds five samples, so
  // index 2 keeps its zero.
  buffer.ReplaceAtIndex(block, 2, 0);
  EXPECT_EQ(buffer[0][1], 101);
  EXPECT_EQ(buffer[0][2], 0);
}

TEST(SyncBuffer, IndexSettersClampAndFlushResets) {
  SyncBuffer buffer(2, 100);
  buffer.set_next_index(1000);
  EXPECT_EQ(buffer.next_index(), 100u);
  buffer.set_dtmf_index(1000);
  EXPECT_EQ(buffer.dtmf_index(), 100u);
  buffer.set_end_timestamp(0xFFFFFFF0u);
  // 0xFFFFFFF0 + 0x20 is 0x100000010, of which 32 bits keep 0x10.
  buffer.IncreaseEndTimestamp(0x20);
  EXPECT_EQ(buffer.end_timestamp(), 0x10u) << "wraps";

  AudioMultiVector block(2);
  FillBlock(&block, 40, 7);
  buffer.PushBack(block);
  EXPECT_EQ(buffer.dtmf_index(), 60u);
  buffer.set_next_index(20);
  // The two indices reset to opposite ends: the read index goes to the end, so that nothing is
  // left to read, while the DTMF index goes to 0.
  buffer.Flush();
  EXPECT_EQ(buffer.Size(), 100u);
  EXPECT_EQ(buffer.FutureLength(), 0u);
  EXPECT_EQ(buffer.next_index(), 100u);
  EXPECT_EQ(buffer.end_timestamp(), 0u);
  EXPECT_EQ(buffer.dtmf_index(), 0u);
  for (size_t i = 0; i < 100; ++i) {
    ASSERT_EQ(buffer.Channel(0)[i], 0);
    ASSERT_EQ(buffer.Channel(1)[i], 0);
  }
}

TEST(SyncBuffer, NullOutputIsFatal) {
  // The threadsafe style runs the test binary again for the death test instead of continuing in a
  // plain fork, which matters if other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  SyncBuffer buffer(1, 10);
  EXPECT_DEATH(buffer.GetNextAudioInterleaved(5, nullptr), "output != nullptr");
}

// The buffer against a model: a deque per channel, a next index and a DTMF index, with the
// rules written in terms of the deque.
class SyncBufferModel {
 public:
  SyncBufferModel(size_t channels, size_t length)
      : samples_(channels, std::deque<int16_t>(length, 0)), next_(length) {}

  // Appending before erasing keeps this right for blocks longer than the buffer: 400 samples
  // pushed into 300 give 700, and dropping the first 400 leaves the last 300 of the block.
  void PushBack(const std::vector<std::vector<int16_t>>& block) {
    const size_t n = block[0].size();
    for (size_t c = 0; c < samples_.size(); ++c) {
      samples_[c].insert(samples_[c].end(), block[c].begin(), block[c].end());
      samples_[c].erase(samples_[c].begin(), samples_[c].begin() + n);
    }
    next_ = n <= next_ ? next_ - n : 0;
    dtmf_ -= std::min(dtmf_, n);
  }
  void InsertZeros(size_t length, size_t position) {
    // The position is clamped before the length, so size() - position cannot wrap below zero. With
    // 300 samples, 120 zeros at 290 become 10 zeros. Erasing the tail first keeps the size
    // constant, and the position is still valid afterwards.
    position = std::min(position, size());
    length = std::min(length, size() - position);
    for (auto& channel : samples_) {
      channel.erase(channel.end() - length, channel.end());
      channel.insert(channel.begin() + position, length, 0);
    }
    if (next_ >= position) next_ = std::min(next_ + length, size());
    // Unlike next_, a DTMF index of 0 stays put even when the zeros go in at position 0.
    if (dtmf_ > 0 && dtmf_ >= position) dtmf_ = std::min(dtmf_ + length, size());
  }
  // The block must hold at least `length` samples per channel; the caller draws the length from 0
  // to the block size. Neither index moves.
  void Replace(const std::vector<std::vector<int16_t>>& block, size_t length, size_t position) {
    position = std::min(position, size());
    length = std::min(length, size() - position);
    for (size_t c = 0; c < samples_.size(); ++c) {
      std::copy(block[c].begin(), block[c].begin() + length, samples_[c].begin() + position);
    }
  }
  std::vector<int16_t> Read(size_t requested) {
    // Relies on next_ never exceeding size(), which the methods here keep and the test keeps by
    // clamping when it sets next_ directly.
    const size_t n = std::min(requested, size() - next_);
    std::vector<int16_t> out;
    for (size_t i = next_; i < next_ + n; ++i) {
      for (const auto& channel : samples_) out.push_back(channel[i]);
    }
    next_ += n;
    return out;
  }
  size_t size() const { return samples_[0].size(); }

  std::vector<std::deque<int16_t>> samples_;
  size_t next_;
  size_t dtmf_ = 0;
};

TEST(SyncBuffer, MatchesADequeModelOverRandomOperations) {
  const size_t kChannels = 2, kLength = 300;
  SyncBuffer buffer(kChannels, kLength);
  SyncBufferModel model(kChannels, kLength);
  std::mt19937 rng(2024);
  // Consecutive values make a sample that is shifted or in the wrong channel show up as a
  // mismatch.
  int16_t next_value = 1;
  std::vector<int16_t> out(2 * kChannels * kLength);

  auto random_block = [&](size_t n) {
    std::vector<std::vector<int16_t>> block(kChannels, std::vector<int16_t>(n));
    for (auto& channel : block) {
      for (int16_t& v : channel) v = next_value++;
    }
    return block;
  };
  auto fill = [&](const std::vector<std::vector<int16_t>>& block, AudioMultiVector* v) {
    for (size_t c = 0; c < kChannels; ++c) (*v)[c].PushBack(block[c].data(), block[c].size());
  };

  for (int step = 0; step < 100000; ++step) {
    // Two of the six values push, so about a third of the steps do. Blocks of up to 400 samples
    // also cover pushes longer than the whole buffer.
    const int op = std::uniform_int_distribution<int>(0, 5)(rng);
    if (op <= 1) {
      const auto block = random_block(std::uniform_int_distribution<size_t>(1, 400)(rng));
      AudioMultiVector v(kChannels);
      fill(block, &v);
      buffer.PushBack(v);
      model.PushBack(block);
    } else if (op == 2) {
      const size_t length = std::uniform_int_distribution<size_t>(0, 120)(rng);
      // Positions up to 20 past the end exercise the clamping.
      const size_t position = std::uniform_int_distribution<size_t>(0, kLength + 20)(rng);
      buffer.InsertZerosAtIndex(length, position);
      model.InsertZeros(length, position);
    } else if (op == 3) {
      const auto block = random_block(std::uniform_int_distribution<size_t>(1, 100)(rng));
      const size_t length = std::uniform_int_distribution<size_t>(0, block[0].size())(rng);
      const size_t position = std::uniform_int_distribution<size_t>(0, kLength + 20)(rng);
      AudioMultiVector v(kChannels);
      fill(block, &v);
      buffer.ReplaceAtIndex(v, length, position);
      model.Replace(block, length, position);
    } else if (op == 4) {
      const size_t requested = std::uniform_int_distribution<size_t>(0, 200)(rng);
      const std::vector<int16_t> expected = model.Read(requested);
      const size_t got = buffer.GetNextAudioInterleaved(requested, out.data());
      ASSERT_EQ(got * kChannels, expected.size()) << step;
      ASSERT_TRUE(std::equal(expected.begin(), expected.end(), out.begin())) << step;
    } else {
      const size_t value = std::uniform_int_distribution<size_t>(0, kLength + 20)(rng);
      if (rng() % 2) {
        buffer.set_next_index(value);
        model.next_ = std::min(value, kLength);
      } else {
        buffer.set_dtmf_index(value);
        model.dtmf_ = std::min(value, kLength);
      }
    }
    ASSERT_EQ(buffer.Size(), kLength) << step;
    ASSERT_EQ(buffer.next_index(), model.next_) << step;
    ASSERT_EQ(buffer.dtmf_index(), model.dtmf_) << step;
    // Sizes and indices are compared after each step, but the contents, 600 samples, just on every
    // 97th to keep the run short.
    if (step % 97 == 0) {
      for (size_t c = 0; c < kChannels; ++c) {
        for (size_t i = 0; i < kLength; ++i) ASSERT_EQ(buffer[c][i], model.samples_[c][i]) << step;
      }
    }
  }
}

TEST(SyncBuffer, SteadyStateOf10msCyclesAllocatesNothing) {
  // NetEq's buffer at 48 kHz stereo, fed and read in 10 ms blocks.
  const size_t kSamples10ms = 480;
  SyncBuffer buffer(2, 11580);
  AudioMultiVector block(2, kSamples10ms);
  for (size_t i = 0; i < kSamples10ms; ++i) {
    block[0][i] = static_cast<int16_t>(i);
    block[1][i] = static_cast<int16_t>(-static_cast<int>(i));
  }
  if (!test::AllocationCounting()) GTEST_SKIP() << "allocations are not counted in this build";
  const size_t probe = test::AllocationCount();
  std::vector<int16_t> out(2 * kSamples10ms);
  // Allocating `out` must raise the counter; otherwise a count of zero at the end would prove
  // nothing.
  ASSERT_GT(test::AllocationCount(), probe) << "the counter sees allocations";

  // The first cycle grows each channel once.
  buffer.PushBack(block);
  ASSERT_EQ(buffer.GetNextAudioInterleaved(kSamples10ms, out.data()), kSamples10ms);
  const size_t before = test::AllocationCount();
  for (int cycle = 1; cycle < 10000; ++cycle) {
    buffer.PushBack(block);
    if (buffer.GetNextAudioInterleaved(kSamples10ms, out.data()) != kSamples10ms) {
      FAIL() << "cycle " << cycle;
    }
  }
  EXPECT_EQ(test::AllocationCount() - before, 0u);
  // Element 959 is the second channel of the last sample pair, which also shows that the channels
  // were interleaved in order.
  EXPECT_EQ(out[2 * 479 + 1], -479);
  EXPECT_EQ(buffer.Size(), 11580u);
}

}  // namespace
}  // namespace TavroRTC
