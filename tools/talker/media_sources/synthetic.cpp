#include <cmath>
#include <stdexcept>

#include "media_sources/media_sources.h"

namespace tavro {
namespace media_sources {

std::vector<int16_t> SineSource::next(int samples) {
  std::vector<int16_t> block(static_cast<size_t>(samples));
  for (int i = 0; i < samples; ++i) {
    const double t = static_cast<double>(position_++) / sample_rate_;
    block[static_cast<size_t>(i)] = static_cast<int16_t>(std::lround(amplitude_ * std::sin(2 * M_PI * frequency_ * t)));
  }
  return block;
}

namespace {

// The number's grid: 8 columns by 3 rows of cells in the upper three quarters of the picture,
// the number's bits first (least significant first), then the check nibble.
constexpr int kColumns = 8;
constexpr int kRows = 3;
constexpr int kCheckBits = 4;
static_assert(FrameNumberPicture::kNumberBits + kCheckBits == kColumns * kRows, "grid holds number and check");
constexpr uint8_t kOne = 220;
constexpr uint8_t kZero = 35;
// A cell reads as a bit only when its mean is this far from mid-grey.
constexpr double kMargin = 40.0;

uint32_t checkNibble(uint32_t n) {
  // Never 0 for frame 0, so a black or flat picture does not read as a number.
  return ((n ^ (n >> 4) ^ (n >> 8) ^ (n >> 12) ^ (n >> 16)) & 0xFu) ^ 0xAu;
}

}  // namespace

FrameNumberPicture::FrameNumberPicture(int width, int height) : width_(width), height_(height) {
  if (width < 64 || height < 32 || (width & 1) || (height & 1)) {
    throw std::invalid_argument("frame number picture: width and height must be even, at least 64 x 32");
  }
  planes_[0].assign(static_cast<size_t>(width) * height, 0);
  planes_[1].assign(static_cast<size_t>(width / 2) * (height / 2), 128);
  planes_[2].assign(static_cast<size_t>(width / 2) * (height / 2), 128);
}

void FrameNumberPicture::Draw(uint32_t frame_number) {
  const uint32_t n = frame_number & ((1u << kNumberBits) - 1);
  const uint32_t word = n | (checkNibble(n) << kNumberBits);
  const int cell_w = width_ / kColumns;
  const int cell_h = height_ / 4;
  uint8_t* y = planes_[0].data();
  for (int row = 0; row < height_; ++row) {
    for (int col = 0; col < width_; ++col) {
      const int cx = col / cell_w;
      const int cy = row / cell_h;
      uint8_t value;
      if (cy < kRows && cx < kColumns) {
        value = ((word >> (cy * kColumns + cx)) & 1u) ? kOne : kZero;
      } else {
        // A slow diagonal drift below the grid, so predicted pictures carry some motion.
        value = static_cast<uint8_t>(64 + ((col + row + static_cast<int>(frame_number) * 2) & 127));
      }
      y[static_cast<size_t>(row) * width_ + col] = value;
    }
  }
  const int cw = width_ / 2;
  for (int row = 0; row < height_ / 2; ++row) {
    for (int col = 0; col < cw; ++col) {
      const bool below = row * 2 >= kRows * cell_h;
      planes_[1][static_cast<size_t>(row) * cw + col] =
          below ? static_cast<uint8_t>(112 + ((col + static_cast<int>(frame_number)) & 31)) : 128;
      planes_[2][static_cast<size_t>(row) * cw + col] = 128;
    }
  }
}

int64_t FrameNumberPicture::Read(const uint8_t* y, int stride, int width, int height) {
  if (y == nullptr || width < 64 || height < 32 || stride < width) return -1;
  const int cell_w = width / kColumns;
  const int cell_h = height / 4;
  uint32_t word = 0;
  for (int cy = 0; cy < kRows; ++cy) {
    for (int cx = 0; cx < kColumns; ++cx) {
      // The central half of the cell: edges blur under compression and scaling.
      const int x0 = cx * cell_w + cell_w / 4;
      const int y0 = cy * cell_h + cell_h / 4;
      const int w = cell_w / 2;
      const int h = cell_h / 2;
      uint64_t sum = 0;
      for (int row = y0; row < y0 + h; ++row) {
        for (int col = x0; col < x0 + w; ++col) sum += y[static_cast<size_t>(row) * stride + col];
      }
      const double mean = static_cast<double>(sum) / (static_cast<double>(w) * h);
      if (std::fabs(mean - 128.0) < kMargin) return -1;
      if (mean > 128.0) word |= 1u << (cy * kColumns + cx);
    }
  }
  const uint32_t n = word & ((1u << kNumberBits) - 1);
  if ((word >> kNumberBits) != checkNibble(n)) return -1;
  return n;
}

}  // namespace media_sources
}  // namespace tavro
