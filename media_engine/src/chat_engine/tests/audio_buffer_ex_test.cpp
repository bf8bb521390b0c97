/*
 * Tests the byte ring buffer behind the external audio source, first as an object of its own and
 * at the end through the exported push function. Pushes carry rising sample values, so a read
 * shows exactly which samples survived an overwrite, a trim or a refusal. Sizes are given in
 * samples but checked in bytes, two per 16-bit sample and channel.
 */
#include "modules/audio_device/audio_buffer_ex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "chat_engine_api.h"

namespace TavroRTC {
namespace {

using Frame = CAudioBufferEx::Frame;

// Samples counting up from start, so that order and loss show.
std::vector<int16_t> Ramp(int count, int start) {
  std::vector<int16_t> out(count);
  for (int i = 0; i < count; ++i) out[i] = static_cast<int16_t>(start + i);
  return out;
}

// samples is a copy that lives only for this call, so the buffer must have taken the data by the
// time it returns. The frame says 48000 even when a test set the buffer to 16000, and those pushes
// are still expected to succeed.
int Push(CAudioBufferEx& buffer, std::vector<int16_t> samples, int channels, bool noOverwrite) {
  Frame frame{0, static_cast<int>(samples.size()) / channels, 2, channels, 48000, samples.data(),
              0};
  return buffer.pushAudioFrame(frame, noOverwrite);
}

std::vector<int16_t> Read(CAudioBufferEx& buffer, int channels, int perChannel, int* result) {
  // The -7 filling shows whether a read wrote to the frame: untouched samples keep it, silence
  // replaces it with 0.
  std::vector<int16_t> samples(static_cast<size_t>(channels) * perChannel, -7);
  Frame frame{0, perChannel, 2, channels, 48000, samples.data(), 0};
  *result = buffer.getAudioFrame(frame);
  return samples;
}

TEST(CAudioBufferEx, UnconfiguredBufferRefusesPushes) {
  CAudioBufferEx buffer;
  buffer.setCapacity(4096);
  // A capacity alone is not enough. The refused format below must also leave the buffer
  // unconfigured, so the same -10 comes back.
  EXPECT_EQ(Push(buffer, Ramp(160, 0), 1, false), -10);
  EXPECT_EQ(buffer.setFormat(3, 48000), -1);
  EXPECT_EQ(Push(buffer, Ramp(160, 0), 1, false), -10);
  EXPECT_EQ(buffer.setFormat(1, -1), -1);
  EXPECT_EQ(buffer.setFormat(2, 48000), 0);
}

TEST(CAudioBufferEx, StereoPushWritesFourBytesPerSample) {
  CAudioBufferEx buffer;
  buffer.setCapacity(CAudioBufferEx::kDefaultCapacity);
  ASSERT_EQ(buffer.setFormat(2, 48000), 0);
  ASSERT_EQ(Push(buffer, Ramp(960, 0), 2, false), 0);
  // 960 values are 480 samples per channel, at four bytes each.
  EXPECT_EQ(buffer.totalWritten(), 1920u);
  EXPECT_EQ(buffer.available(), 1920u);
}

// Frames not in the buffer's format are refused before anything is resized or read.
TEST(CAudioBufferEx, FramesOutsideTheFormatAreRefused) {
  CAudioBufferEx buffer;
  buffer.setCapacity(1024);
  ASSERT_EQ(buffer.setFormat(1, 16000), 0);
  // Large enough for the biggest frame in the table, so a missing length check would show as a
  // wrong result and not as a read past the end.
  std::vector<int16_t> samples(2 * 3841);
  const struct {
    const char* name;
    Frame frame;
  } cases[] = {
      {"channels", Frame{0, 160, 2, 2, 16000, samples.data(), 0}},
      {"bytes per sample", Frame{0, 160, 4, 1, 16000, samples.data(), 0}},
      {"too many samples", Frame{0, 3841, 2, 1, 16000, samples.data(), 0}},
      {"no samples", Frame{0, 0, 2, 1, 16000, samples.data(), 0}},
      {"negative samples", Frame{0, -5, 2, 1, 16000, samples.data(), 0}},
      {"no buffer", Frame{0, 160, 2, 1, 16000, nullptr, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(buffer.pushAudioFrame(c.frame, false), -1) << c.name;
  }
  EXPECT_EQ(buffer.capacity(), 1024u);
  EXPECT_EQ(buffer.totalWritten(), 0u);
  // 3840 samples are the most a frame may hold. Its 7680 bytes exceed the capacity of 1024, which
  // grows to twice the frame.
  Frame largest{0, 3840, 2, 1, 16000, samples.data(), 0};
  EXPECT_EQ(buffer.pushAudioFrame(largest, false), 0);
  EXPECT_EQ(buffer.capacity(), 2u * 7680u);
}

TEST(CAudioBufferEx, ShortReadFailsAndLeavesTheFrame) {
  CAudioBufferEx buffer;
  buffer.setCapacity(4096);
  ASSERT_EQ(buffer.setFormat(1, 16000), 0);
  ASSERT_EQ(Push(buffer, Ramp(150, 0), 1, false), 0);  // 300 bytes
  int result = 0;
  // 160 samples need 320 bytes and only 300 are there. The read must be all or nothing: no partial
  // copy, and the 300 bytes stay available.
  std::vector<int16_t> out = Read(buffer, 1, 160, &result);
  EXPECT_EQ(result, -1);
  EXPECT_EQ(out, std::vector<int16_t>(160, -7));
  EXPECT_EQ(buffer.available(), 300u);
}

TEST(CAudioBufferEx, FirstReadKeepsOnlyTheNewestHundredMilliseconds) {
  CAudioBufferEx buffer;
  buffer.setCapacity(CAudioBufferEx::kDefaultCapacity);
  ASSERT_EQ(buffer.setFormat(1, 48000), 0);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(Push(buffer, Ramp(2500, 2500 * i), 1, false), 0);
  ASSERT_EQ(buffer.available(), 50000u);
  int result = 0;
  std::vector<int16_t> out = Read(buffer, 1, 480, &result);
  ASSERT_EQ(result, 0);
  // 9600 bytes = the newest 4800 samples of 25000.
  EXPECT_EQ(out, Ramp(480, 25000 - 4800));
  EXPECT_EQ(buffer.available(), 9600u - 960u);
  // Only the first read trims.
  ASSERT_EQ(Push(buffer, Ramp(2500, 25000), 1, false), 0);
  // The 13640 bytes now held are more than the 9600 of the first trim, so a second trim would show
  // in the count after the next read.
  EXPECT_EQ(buffer.available(), 9600u - 960u + 5000u);
  Read(buffer, 1, 480, &result);
  EXPECT_EQ(buffer.available(), 9600u - 1920u + 5000u);
}

TEST(CAudioBufferEx, NoOverwriteRefusesWhenFull) {
  CAudioBufferEx buffer;
  buffer.setCapacity(1000);
  ASSERT_EQ(buffer.setFormat(1, 48000), 0);
  ASSERT_EQ(Push(buffer, Ramp(400, 0), 1, true), 0);
  // 800 bytes held plus 400 exceed 1000, and the refused push must store nothing. The 200 bytes
  // below fill the buffer to the last byte, so no byte is reserved to tell full from empty.
  EXPECT_EQ(Push(buffer, Ramp(200, 400), 1, true), -1);
  EXPECT_EQ(buffer.available(), 800u);
  ASSERT_EQ(Push(buffer, Ramp(100, 400), 1, true), 0);
  EXPECT_EQ(buffer.available(), 1000u);
}

// Overwrites keep the newest capacity bytes in order, whether the write wraps or not.
TEST(CAudioBufferEx, OverwriteKeepsTheNewestBytesInOrder) {
  const struct {
    const char* name;
    int capacity;
    std::vector<int> steps;  // > 0: push that many samples (counting up); < 0: read that many
  } cases[] = {
      // Read at 800, write at 100 after a wrap; the last push runs from 100 to 900 bytes and
      // passes the read position without reaching the end.
      {"passes read without wrapping", 1000, {450, -400, 100, 400}},
      {"wraps past read", 1000, {450, 200}},
      {"exactly full", 1000, {250, 250}},
      {"several overwrites", 600, {200, 200, -100, 200, 200}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CAudioBufferEx buffer;
    buffer.setCapacity(c.capacity);
    ASSERT_EQ(buffer.setFormat(1, 48000), 0);
    int next = 0;
    int consumed = 0;
    for (int step : c.steps) {
      if (step > 0) {
        ASSERT_EQ(Push(buffer, Ramp(step, next), 1, false), 0);
        next += step;
        // Models the loss: only capacity / 2 samples fit, so older ones count as consumed. In
        // "wraps past read" 650 samples are pushed, 500 fit, and reading has to resume at sample
        // 150.
        consumed = std::max(consumed, next - c.capacity / 2);
      } else {
        int result = 0;
        EXPECT_EQ(Read(buffer, 1, -step, &result), Ramp(-step, consumed));
        ASSERT_EQ(result, 0);
        consumed += -step;
      }
    }
    const int kept = next - consumed;
    EXPECT_EQ(buffer.available(), static_cast<uint32_t>(kept * 2));
    // Overwritten bytes must leave this difference too. In "wraps past read" 1300 bytes are pushed
    // and 1000 remain, although nothing has been read yet.
    EXPECT_EQ(buffer.totalWritten() - buffer.totalRead(), buffer.available());
    int result = 0;
    EXPECT_EQ(Read(buffer, 1, kept, &result), Ramp(kept, consumed));
    EXPECT_EQ(result, 0);
    EXPECT_EQ(buffer.available(), 0u);
    Read(buffer, 1, 1, &result);
    EXPECT_EQ(result, -1);
  }
}

TEST(CAudioBufferEx, ReadLargerThanTheCapacityGrowsItAndGivesSilence) {
  CAudioBufferEx buffer;
  buffer.setCapacity(100);
  ASSERT_EQ(buffer.setFormat(1, 48000), 0);
  // The ramp starts at 1 so that stored data cannot pass for silence. The read wants 120 bytes
  // from a capacity of 100: the capacity becomes 240, the 80 stored bytes are dropped, and the
  // frame is zeroed although the result is -1.
  ASSERT_EQ(Push(buffer, Ramp(40, 1), 1, false), 0);
  int result = 0;
  EXPECT_EQ(Read(buffer, 1, 60, &result), std::vector<int16_t>(60, 0));
  EXPECT_EQ(result, -1);
  EXPECT_EQ(buffer.capacity(), 240u);
  EXPECT_EQ(buffer.available(), 0u);
}

// The export creates the playout-side buffer on the first frame and deletes it on null; a
// reader that holds it keeps it alive across the delete.
TEST(CAudioBufferEx, PlayoutBufferDeletedWhileAnotherThreadReads) {
  int16_t samples[320] = {};
  tavro::media::IAudioFrameObserver::AudioFrame frame{0, 160, 2, 2, 48000, samples, 0};
  // Null before any frame succeeds and creates nothing.
  EXPECT_EQ(pushAudioFrame(tavro::media::AUDIO_PLAYOUT_SOURCE, nullptr, false), 0);
  EXPECT_EQ(PlayoutAudioBufferEx(), nullptr);
  // No format is ever given to the playout side: pushes answer -10.
  EXPECT_EQ(pushAudioFrame(tavro::media::AUDIO_PLAYOUT_SOURCE, &frame, false), -10);
  ASSERT_NE(PlayoutAudioBufferEx(), nullptr);
  EXPECT_EQ(PlayoutAudioBufferEx()->capacity(), CAudioBufferEx::kDefaultCapacity);

  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    int16_t out[320];
    while (!stop.load()) {
      // The shared pointer is held for the whole turn, so the main thread may delete the export's
      // buffer meanwhile. Results are ignored because they depend on which thread came first.
      if (std::shared_ptr<CAudioBufferEx> buffer = PlayoutAudioBufferEx()) {
        Frame f{0, 160, 2, 2, 48000, out, 0};
        buffer->getAudioFrame(f);
        buffer->setFormat(2, 48000);
        buffer->pushAudioFrame(f, false);
      }
      // Counts turns that found no buffer as well, so the total shows only that the reader kept
      // running.
      reads.fetch_add(1);
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Even turns push a frame and create the buffer if there is none, odd turns delete it. The
  // deadline, shared with the wait below, keeps a slow machine from hanging.
  for (int i = 0; i < 2000 && std::chrono::steady_clock::now() < deadline; ++i) {
    pushAudioFrame(tavro::media::AUDIO_PLAYOUT_SOURCE, (i % 2) ? nullptr : &frame, false);
  }
  // The loop above may finish before the reader was scheduled often enough, so it gets time to
  // reach 100 turns.
  while (reads.load() < 100 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  stop.store(true);
  // Joined before the test ends because the thread uses this function's locals by reference.
  reader.join();
  EXPECT_GE(reads.load(), 100);
  // The deadline can end the loop right after a create, so this delete makes sure that no buffer
  // outlives the test.
  EXPECT_EQ(pushAudioFrame(tavro::media::AUDIO_PLAYOUT_SOURCE, nullptr, false), 0);
  EXPECT_EQ(PlayoutAudioBufferEx(), nullptr);
}

}  // namespace
}  // namespace TavroRTC
