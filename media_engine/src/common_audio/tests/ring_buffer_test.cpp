/*
 * Tests a ring buffer of fixed-size elements, written in C style, and AudioRingBuffer, which moves
 * several float channels in step. Small scenarios pin down the indexes, the wrap, the clamping and
 * the null handling, and a long random run compares the ring buffer with a simple deque model. A
 * buffer is created, then initialised, then written and read; lap_state tells a full buffer from
 * an empty one when the two indexes are equal. The ring buffer shortens a request that does not
 * fit and returns the count, whereas AudioRingBuffer treats the same situation as fatal.
 */
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <random>
#include <vector>

#include "common_audio/audio_ring_buffer.h"
#include "common_audio/ring_buffer.h"

namespace TavroRTC {
namespace {

// Lets unique_ptr release the buffer with its matching free function, also when an ASSERT leaves a
// test early.
struct BufferDeleter {
  void operator()(RingBuffer* b) const { TavroRtc_FreeBuffer(b); }
};
using BufferPtr = std::unique_ptr<RingBuffer, BufferDeleter>;

BufferPtr NewBuffer(size_t elements, size_t element_size) {
  BufferPtr buffer(TavroRtc_CreateBuffer(elements, element_size));
  // Creation gives null for a zero size, and the caller then gets an empty pointer to test.
  if (buffer) TavroRtc_InitBuffer(buffer.get());
  return buffer;
}

TEST(TavroRtc_RingBuffer, FourElementScenario) {
  BufferPtr b = NewBuffer(4, sizeof(int));
  ASSERT_TRUE(b);
  const int data[4] = {1, 2, 3, 4};
  int out[4] = {};

  EXPECT_EQ(TavroRtc_WriteBuffer(b.get(), data, 4), 4u);
  // The index stays at 4, one past the last slot, instead of wrapping to 0 at once; the wrap
  // happens in the next write that needs room.
  EXPECT_EQ(b->write_index, 4u);
  EXPECT_EQ(b->lap_state, SAME_LAP);
  EXPECT_EQ(TavroRtc_WriteBuffer(b.get(), data, 1), 0u) << "full";

  // With a null pointer argument the elements are copied into the caller's array.
  EXPECT_EQ(TavroRtc_ReadBuffer(b.get(), nullptr, out, 4), 4u);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[3], 4);
  EXPECT_EQ(b->read_index, 4u);

  const int more[2] = {5, 6};
  // The writer starts again at slot 0 and ends at 2 while the reader is still at 4, so it is now
  // one lap ahead. Readable elements are 4 - 4 + 2 = 2.
  EXPECT_EQ(TavroRtc_WriteBuffer(b.get(), more, 2), 2u);
  EXPECT_EQ(b->write_index, 2u);
  EXPECT_EQ(b->lap_state, WRITER_LAPPED);
  EXPECT_EQ(TavroRtc_available_read(b.get()), 2u);
  EXPECT_EQ(TavroRtc_available_space(b.get()), 2u);
}

TEST(TavroRtc_RingBuffer, WrappedReadCopiesAndPointsAtTheCallersArray) {
  BufferPtr b = NewBuffer(4, sizeof(int));
  const int data[4] = {10, 11, 12, 13};
  int scratch[4];
  // Moves both indexes to 3 and leaves the buffer empty, so the next writes must cross the end of
  // the storage.
  TavroRtc_WriteBuffer(b.get(), data, 3);
  TavroRtc_ReadBuffer(b.get(), nullptr, scratch, 3);  // read_index 3
  const int more[2] = {14, 15};
  TavroRtc_WriteBuffer(b.get(), data + 3, 1);
  TavroRtc_WriteBuffer(b.get(), more, 2);  // elements 3, 0, 1 readable
  ASSERT_EQ(b->read_index, 3u);
  ASSERT_EQ(TavroRtc_available_read(b.get()), 3u);

  int out[3] = {};
  void* ptr = nullptr;
  // The three elements lie in slots 3, 0 and 1, so no single pointer into the storage can cover
  // them. They are joined in the caller's array and the pointer refers to that instead.
  EXPECT_EQ(TavroRtc_ReadBuffer(b.get(), &ptr, out, 3), 3u);
  EXPECT_EQ(ptr, static_cast<void*>(out));
  EXPECT_EQ(out[0], 13);
  EXPECT_EQ(out[1], 14);
  EXPECT_EQ(out[2], 15);
  EXPECT_EQ(b->read_index, 2u);
  // The reader has passed the end too, so both are on the same lap again.
  EXPECT_EQ(b->lap_state, SAME_LAP);
}

TEST(TavroRtc_RingBuffer, ContiguousReadHandsOutAPointerIntoTheStorage) {
  BufferPtr b = NewBuffer(8, sizeof(short));
  const short data[5] = {1, 2, 3, 4, 5};
  TavroRtc_WriteBuffer(b.get(), data, 5);
  short out[3] = {-1, -1, -1};
  void* ptr = nullptr;
  EXPECT_EQ(TavroRtc_ReadBuffer(b.get(), &ptr, out, 3), 3u);
  // Without a wrap the returned pointer refers to the buffer's own memory and the caller's array
  // stays untouched. Callers must therefore read through the pointer, not from the array they
  // passed.
  EXPECT_EQ(ptr, static_cast<void*>(b->storage));
  EXPECT_EQ(static_cast<short*>(ptr)[2], 3);
  EXPECT_EQ(out[0], -1) << "nothing copied";
}

TEST(TavroRtc_RingBuffer, MovesAreClampedToWhatIsThere) {
  BufferPtr b = NewBuffer(10, 1);
  const char data[6] = {1, 2, 3, 4, 5, 6};
  TavroRtc_WriteBuffer(b.get(), data, 6);
  EXPECT_EQ(TavroRtc_MoveReadPosition(b.get(), 8), 6) << "only the readable count";
  // The first move emptied the buffer, so all 10 slots are free and the reader can go back 10 of
  // the requested 20. That makes 10 elements readable again, including slots that were never
  // written.
  EXPECT_EQ(TavroRtc_MoveReadPosition(b.get(), -20), -10) << "only the free space";
  EXPECT_EQ(b->lap_state, WRITER_LAPPED);
  EXPECT_EQ(TavroRtc_available_read(b.get()), 10u);
  // Overlapping blocks: read 4, step back 2, read 4.
  TavroRtc_MoveReadPosition(b.get(), 4);  // back to element 0 of the data
  char out[4];
  TavroRtc_ReadBuffer(b.get(), nullptr, out, 4);
  // The first read gives 1 to 4; stepping back 2 makes the second one start at 3 and end at 6.
  TavroRtc_MoveReadPosition(b.get(), -2);
  TavroRtc_ReadBuffer(b.get(), nullptr, out, 4);
  EXPECT_EQ(out[0], 3);
  EXPECT_EQ(out[3], 6);
}

TEST(TavroRtc_RingBuffer, InitEmptiesAndZeroFills) {
  BufferPtr b = NewBuffer(4, sizeof(int));
  const int data[3] = {7, 8, 9};
  TavroRtc_WriteBuffer(b.get(), data, 3);
  ASSERT_EQ(TavroRtc_InitBuffer(b.get()), 0);
  EXPECT_EQ(TavroRtc_available_read(b.get()), 0u);
  // Moving backward in an empty buffer exposes old slots, so this shows that initialising clears
  // the data and does not merely reset the indexes.
  EXPECT_EQ(TavroRtc_MoveReadPosition(b.get(), -2), -2);
  // Starts at 1, so the zeros checked below must come from the read.
  int out[2] = {1, 1};
  EXPECT_EQ(TavroRtc_ReadBuffer(b.get(), nullptr, out, 2), 2u);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[1], 0);
}

TEST(TavroRtc_RingBuffer, NullAndZeroSizes) {
  EXPECT_EQ(TavroRtc_CreateBuffer(0, 4), nullptr);
  EXPECT_EQ(TavroRtc_CreateBuffer(4, 0), nullptr);
  EXPECT_EQ(TavroRtc_InitBuffer(nullptr), -1);
  // Has nothing to check except that freeing null returns normally.
  TavroRtc_FreeBuffer(nullptr);
  int x = 0;
  EXPECT_EQ(TavroRtc_WriteBuffer(nullptr, &x, 1), 0u);
  EXPECT_EQ(TavroRtc_ReadBuffer(nullptr, nullptr, &x, 1), 0u);
  EXPECT_EQ(TavroRtc_MoveReadPosition(nullptr, 1), 0);
  EXPECT_EQ(TavroRtc_available_read(nullptr), 0u);
  EXPECT_EQ(TavroRtc_available_space(nullptr), 0u);
  // Here the buffer is valid and only the data pointers are null; nothing is transferred.
  BufferPtr b = NewBuffer(4, sizeof(int));
  EXPECT_EQ(TavroRtc_WriteBuffer(b.get(), nullptr, 1), 0u);
  EXPECT_EQ(TavroRtc_ReadBuffer(b.get(), nullptr, nullptr, 1), 0u);
}

// The buffer against a model: a deque of readable elements and the history of consumed ones,
// whose tail is what a backward move exposes again (initially the zero fill).
TEST(TavroRtc_RingBuffer, MatchesADequeModelOverRandomOperations) {
  // An odd capacity that is not a power of two, so the wrap falls at changing places within the
  // random blocks.
  const size_t kCapacity = 37;
  BufferPtr b = NewBuffer(kCapacity, sizeof(int32_t));
  std::deque<int32_t> readable;
  std::deque<int32_t> consumed(kCapacity, 0);
  std::mt19937 rng(1234);
  int32_t next_value = 1;
  std::vector<int32_t> scratch(2 * kCapacity);

  for (int step = 0; step < 100000; ++step) {
    const int op = std::uniform_int_distribution<int>(0, 3)(rng);
    // Counts run from 0 to 42, beyond the capacity of 37, so empty and shortened requests both
    // occur.
    const int count = std::uniform_int_distribution<int>(0, kCapacity + 5)(rng);
    if (op == 0) {  // write
      std::vector<int32_t> values(count);
      // Values keep counting up even when the write is cut short, so each one is unique and a
      // stale or misplaced element cannot look right by chance.
      for (int32_t& v : values) v = next_value++;
      const size_t written = TavroRtc_WriteBuffer(b.get(), values.data(), count);
      const size_t expected = std::min<size_t>(count, kCapacity - readable.size());
      ASSERT_EQ(written, expected) << step;
      readable.insert(readable.end(), values.begin(), values.begin() + expected);
    } else if (op == 1) {  // read, with or without the pointer
      void* ptr = nullptr;
      const bool want_ptr = rng() % 2 == 0;
      const size_t n =
          TavroRtc_ReadBuffer(b.get(), want_ptr ? &ptr : nullptr, scratch.data(), count);
      ASSERT_EQ(n, std::min<size_t>(count, readable.size())) << step;
      // If a pointer was asked for, it may refer to the storage or to scratch, so the data is
      // taken through it.
      const int32_t* got = want_ptr ? static_cast<const int32_t*>(ptr) : scratch.data();
      for (size_t i = 0; i < n; ++i) {
        ASSERT_EQ(got[i], readable.front()) << step << " " << i;
        consumed.push_back(readable.front());
        readable.pop_front();
      }
    } else {  // move forward or backward
      const int move = op == 2 ? count : -count;
      const int applied = TavroRtc_MoveReadPosition(b.get(), move);
      const int free_space = static_cast<int>(kCapacity - readable.size());
      // Example: with 30 readable and 7 free, a move of -20 becomes -7 and a move of 35 becomes
      // 30.
      const int expected = std::max(std::min(move, static_cast<int>(readable.size())), -free_space);
      ASSERT_EQ(applied, expected) << step;
      for (int i = 0; i < applied; ++i) {
        consumed.push_back(readable.front());
        readable.pop_front();
      }
      // Only one of the two loops runs, depending on the sign of applied. The latest consumed
      // value returns first. A backward move never exceeds the free count, so keeping the last 37
      // consumed values is enough.
      for (int i = 0; i < -applied; ++i) {
        readable.push_front(consumed.back());
        consumed.pop_back();
      }
    }
    while (consumed.size() > kCapacity) consumed.pop_front();
    ASSERT_EQ(TavroRtc_available_read(b.get()), readable.size()) << step;
    ASSERT_EQ(TavroRtc_available_space(b.get()), kCapacity - readable.size()) << step;
  }
}

// Uses opposite signs for the two channels, so a mix-up between them would show.
TEST(AudioRingBuffer, ChannelsMoveTogether) {
  AudioRingBuffer buffer(2, 8);
  const float left[6] = {1, 2, 3, 4, 5, 6};
  const float right[6] = {-1, -2, -3, -4, -5, -6};
  const float* in[2] = {left, right};
  buffer.Write(in, 2, 6);
  EXPECT_EQ(buffer.ReadableFrames(), 6u);
  EXPECT_EQ(buffer.WritableFrames(), 2u);

  float out_l[4], out_r[4];
  float* out[2] = {out_l, out_r};
  buffer.Read(out, 2, 4);
  EXPECT_EQ(out_l[3], 4);
  EXPECT_EQ(out_r[0], -1);
  // The reader stands after frame 4; back 2 and forward 1 put it after frame 3, so the next three
  // frames are 4, 5 and 6.
  buffer.MoveReadBackward(2);
  buffer.MoveReadForward(1);
  buffer.Read(out, 2, 3);
  EXPECT_EQ(out_l[0], 4);
  EXPECT_EQ(out_r[2], -6);
  EXPECT_EQ(buffer.ReadableFrames(), 0u);
}

TEST(AudioRingBuffer, BrokenPreconditionsAreFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  AudioRingBuffer buffer(2, 4);
  const float samples[8] = {};
  const float* three[3] = {samples, samples, samples};
  // The expected text is a regular expression, so the parentheses are escaped.
  EXPECT_DEATH(buffer.Write(three, 3, 1), "buffers_.size\\(\\) == channels");
  const float* two[2] = {samples, samples};
  EXPECT_DEATH(buffer.Write(two, 2, 5), "written == frames");
  float out[8];
  float* outs[2] = {out, out};
  // The failing calls above ran in child processes, so this buffer is still empty and reading one
  // frame fails.
  EXPECT_DEATH(buffer.Read(outs, 2, 1), "read == frames");
  EXPECT_DEATH(buffer.MoveReadForward(1), "moved == frames");
  // One of four frames is now used, leaving three free, so moving back by four fails.
  buffer.Write(two, 2, 1);
  EXPECT_DEATH(buffer.MoveReadBackward(4), "moved == frames");
}

}  // namespace
}  // namespace TavroRTC
