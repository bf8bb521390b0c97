/*
 * Checks how a stream fed in fixed chunks is cut into windowed, overlapping blocks, and how those
 * blocks become spectra. Recording callbacks copy what Blocker and LappedTransform hand them, and
 * the tests compare the copies with blocks cut directly from the same stream. Both classes are
 * used for analysis only, so the output arrays must come back unchanged. The last tests cover
 * set-ups that end the process and the shared storage behind ChannelBuffer's two views.
 */
#include <gtest/gtest.h>

#include <complex>
#include <memory>
#include <random>
#include <vector>

#include "common_audio/blocker.h"
#include "common_audio/channel_buffer.h"
#include "common_audio/lapped_transform.h"
#include "common_audio/real_fourier.h"
#include "common_audio/window_generator.h"

namespace TavroRTC {
namespace {

// The chunk is not a multiple of the shift, so the number of blocks per chunk varies. The pattern
// repeats after 640 frames, which is 4 chunks or 5 shifts.
const size_t kBlkChunk = 160;
const size_t kBlkBlock = 256;
const size_t kBlkShift = 128;

// Keeps every block it is handed.
class RecordingBlockCallback : public BlockerCallback {
 public:
  void OnBlock(const float* const* input, size_t num_frames, size_t num_input_channels,
               size_t num_output_channels, float* const* output) override {
    EXPECT_EQ(1u, num_input_channels);
    EXPECT_EQ(1u, num_output_channels);
    EXPECT_NE(nullptr, output);
    // Copies the block, so that it can be compared after later chunks have been fed.
    blocks.emplace_back(input[0], input[0] + num_frames);
  }
  std::vector<std::vector<float>> blocks;
};

class RecordingSpectrumCallback : public SpectrumCallback {
 public:
  void OnSpectrum(const std::complex<float>* const* in_block, size_t num_in_channels,
                  size_t num_frequencies, size_t num_out_channels,
                  std::complex<float>* const* out_block) override {
    EXPECT_EQ(1u, num_in_channels);
    EXPECT_EQ(1u, num_out_channels);
    EXPECT_NE(nullptr, out_block);
    spectra.emplace_back(in_block[0], in_block[0] + num_frequencies);
  }
  std::vector<std::vector<std::complex<float>>> spectra;
};

std::vector<float> BlkStream(size_t n) {
  // The fixed seed gives the same stream on each run, so a failure can be repeated.
  std::mt19937 rng(129);
  std::uniform_real_distribution<float> u(-1000.f, 1000.f);
  std::vector<float> s(n);
  for (float& v : s) v = u(rng);
  return s;
}

// The blocks a 224-frame silent lead-in and a 128 hop cut out of the stream, windowed.
std::vector<float> BlkExpectedBlock(const std::vector<float>& stream, const std::vector<float>& w,
                                    size_t k) {
  std::vector<float> b(kBlkBlock);
  for (size_t i = 0; i < kBlkBlock; ++i) {
    // The cast must come before the subtraction: in size_t, positions inside the lead-in would
    // wrap to huge values instead of going negative. Block 0 meets the stream's first sample at i
    // = 224, block 1 at i = 96. The stream must reach past the block's end, as position is not
    // checked against its size.
    const long pos = static_cast<long>(k * kBlkShift + i) - 224;
    b[i] = (pos < 0 ? 0.f : stream[pos]) * w[i];
  }
  return b;
}

TEST(Blocker, OverlappingBlocksFollowTheChunkPattern) {
  std::vector<float> window(kBlkBlock);
  WindowGenerator::KaiserBesselDerived(1.5f, kBlkBlock, window.data());
  RecordingBlockCallback cb;
  Blocker blocker(kBlkChunk, kBlkBlock, 1, 1, window.data(), kBlkShift, &cb);
  // 224 is the block length less the greatest common divisor of chunk and shift, 256 - 32.
  EXPECT_EQ(224u, blocker.initial_delay());

  const std::vector<float> stream = BlkStream(kBlkChunk * 8);
  const size_t expected_calls[4] = {2, 1, 1, 1};
  // Where the next block starts, counted from the next chunk. In the first chunk blocks start at 0
  // and 128, and the next start, 256, lies 96 into the second chunk. Then 96 + 128 - 160 = 64, and
  // likewise 32 and 0, after which the pattern starts over.
  const size_t expected_offsets[4] = {96, 64, 32, 0};
  float out_storage[kBlkChunk];
  for (size_t c = 0; c < 8; ++c) {
    // Refilled before each chunk, so that a write to the output shows up whichever chunk causes
    // it.
    std::fill(out_storage, out_storage + kBlkChunk, 7.f);
    const float* in[1] = {&stream[c * kBlkChunk]};
    float* out[1] = {out_storage};
    const size_t before = cb.blocks.size();
    blocker.FeedChunk(in, kBlkChunk, 1, 1, out);
    EXPECT_EQ(expected_calls[c % 4], cb.blocks.size() - before) << "chunk " << c;
    EXPECT_EQ(expected_offsets[c % 4], blocker.frame_offset()) << "chunk " << c;
    for (float v : out_storage) ASSERT_EQ(7.f, v) << "output arrays are not written";
  }
  ASSERT_EQ(10u, cb.blocks.size());
  for (size_t i = 0; i < 224; ++i) ASSERT_EQ(0.f, cb.blocks[0][i]) << i;
  for (size_t k = 0; k < cb.blocks.size(); ++k) {
    const std::vector<float> want = BlkExpectedBlock(stream, window, k);
    for (size_t i = 0; i < kBlkBlock; ++i) ASSERT_FLOAT_EQ(want[i], cb.blocks[k][i]) << k << " " << i;
  }
}

TEST(Blocker, ShiftOfABlockGivesDisjointBlocks) {
  // With a window of ones the blocks must equal the stream exactly, so plain equality will do
  // below.
  std::vector<float> window(64, 1.f);
  RecordingBlockCallback cb;
  Blocker blocker(64, 64, 1, 1, window.data(), 64, &cb);
  EXPECT_EQ(0u, blocker.initial_delay());
  const std::vector<float> stream = BlkStream(64 * 3);
  float scratch[64];
  for (size_t c = 0; c < 3; ++c) {
    const float* in[1] = {&stream[c * 64]};
    float* out[1] = {scratch};
    blocker.FeedChunk(in, 64, 1, 1, out);
  }
  ASSERT_EQ(3u, cb.blocks.size());
  for (size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(std::vector<float>(stream.begin() + k * 64, stream.begin() + (k + 1) * 64),
              cb.blocks[k]);
  }
}

TEST(LappedTransform, SpectraAreTheForwardTransformsOfTheWindowedBlocks) {
  std::vector<float> window(kBlkBlock);
  WindowGenerator::KaiserBesselDerived(1.5f, kBlkBlock, window.data());
  RecordingSpectrumCallback cb;
  LappedTransform transform(1, 1, kBlkChunk, window.data(), kBlkBlock, kBlkShift, &cb);
  EXPECT_EQ(129u, transform.spectrum_length());

  const std::vector<float> stream = BlkStream(kBlkChunk * 4);
  std::vector<float> passthrough(stream);
  for (size_t c = 0; c < 4; ++c) {
    const float* in[1] = {&passthrough[c * kBlkChunk]};
    // Input and output are the same array, so a write to the output would spoil the stream
    // compared below.
    float* out[1] = {&passthrough[c * kBlkChunk]};
    transform.FeedChunk(in, out);
  }
  EXPECT_EQ(stream, passthrough) << "analysis only";
  ASSERT_EQ(5u, cb.spectra.size());

  // The order is the base-2 logarithm of the length: 8 stands for 256 samples, which give 256 / 2
  // + 1 = 129 frequencies.
  std::unique_ptr<RealFourier> fft = RealFourier::Create(8);
  RealFourier::fft_real_scoper real = RealFourier::AllocRealBuffer(kBlkBlock);
  RealFourier::fft_cplx_scoper cplx = RealFourier::AllocCplxBuffer(129);
  for (size_t k = 0; k < cb.spectra.size(); ++k) {
    ASSERT_EQ(129u, cb.spectra[k].size());
    const std::vector<float> block = BlkExpectedBlock(stream, window, k);
    std::copy(block.begin(), block.end(), real.get());
    fft->Forward(real.get(), cplx.get());
    for (size_t i = 0; i < 129; ++i) {
      EXPECT_NEAR(cplx[i].real(), cb.spectra[k][i].real(), 1e-2f) << k << " " << i;
      EXPECT_NEAR(cplx[i].imag(), cb.spectra[k][i].imag(), 1e-2f) << k << " " << i;
    }
  }
}

TEST(LappedTransform, BadSetUpsAreFatal) {
  // Runs the death tests in a freshly started process instead of a bare fork. The expected texts
  // are regular expressions, hence the escaped parentheses.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::vector<float> window(256, 1.f);
  RecordingSpectrumCallback cb;
  // 200 is not a power of two: 200 & 199 is 192, not 0.
  EXPECT_DEATH(LappedTransform(1, 1, 160, window.data(), 200, 100, &cb),
               "0u == block_length_ & \\(block_length_ - 1\\)");
  EXPECT_DEATH(LappedTransform(1, 1, 160, window.data(), 256, 128, nullptr),
               "Check failed: block_processor_");
  RecordingBlockCallback block_cb;
  EXPECT_DEATH(Blocker(160, 256, 1, 2, window.data(), 128, &block_cb),
               "num_output_channels_ <= num_input_channels_");
  // A shift of 300 would skip 44 frames between blocks of 256.
  EXPECT_DEATH(Blocker(160, 256, 1, 1, window.data(), 300, &block_cb),
               "shift_amount_ <= block_size_");
}

TEST(ChannelBuffer, PerChannelAndPerBandViewsShareTheSamples) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // 2 channels of 8 frames in 2 bands of 4: channel c's band b starts at c x 8 + b x 4.
  ChannelBuffer<float> buffer(8, 2, 2);
  for (size_t c = 0; c < 2; ++c) {
    for (size_t b = 0; b < 2; ++b) {
      EXPECT_EQ(buffer.channels(b)[c], buffer.bands(c)[b]);
      for (size_t i = 0; i < 4; ++i) EXPECT_EQ(0.f, buffer.bands(c)[b][i]);
    }
  }
  // Channel 1, band 0, frame 3 is sample 8 + 0 + 3 = 11, which the other view reaches with the
  // indices swapped.
  buffer.bands(1)[0][3] = 5.f;
  EXPECT_EQ(5.f, buffer.channels(0)[1][3]);
  EXPECT_EQ(buffer.channels(0)[1] + 4, buffer.channels(1)[1]);
  // Each view is checked against its own index: bands takes a channel, channels takes a band, and
  // 2 is one past the end for both.
  EXPECT_DEATH(buffer.bands(2), "channel < num_channels_");
  EXPECT_DEATH(buffer.channels(2), "band < num_bands_");
}

}  // namespace
}  // namespace TavroRTC
