// The check of a video send profile behind the exported validateVideoParameters: sizes, frame
// rate and the bitrate range that the size and rate allow. Kept here, as a pure function, so that
// the RTC stack checks an explicit profile the same way when it runs without the media engine.
#pragma once

#include <cmath>
#include <cstdint>

namespace tavro {
namespace media {

namespace video_limits {

// The long side, the short side and the smallest side; the highest frame rate.
constexpr uint32_t kMaxLongSide = 4096;
constexpr uint32_t kMaxShortSide = 2160;
constexpr uint32_t kMinSide = 64;
constexpr uint32_t kMaxFrameRate = 60;
// Correction bits.
constexpr int kWidthLowered = 0x01;
constexpr int kWidthRaised = 0x02;
constexpr int kHeightLowered = 0x04;
constexpr int kHeightRaised = 0x08;
constexpr int kFrameRateLowered = 0x10;
constexpr int kFrameRateRaised = 0x20;
constexpr int kBitrateLowered = 0x40;
constexpr int kBitrateRaised = 0x80;
// Reference of the bitrate range: 200 kbit/s at 640 x 360 and 15 fps.
constexpr double kReferenceBitrate = 200000.0;
constexpr double kReferenceWidth = 640.0;
constexpr double kReferenceHeight = 360.0;
constexpr double kReferenceFrameRate = 15.0;

// Rounds up to a multiple of 4 and clamps; the comparison is unsigned, so a negative side
// counts as very large.
inline uint32_t clampSide(int value, uint32_t maximum, int loweredBit, int raisedBit, int& bits) {
  const uint32_t side = static_cast<uint32_t>(value);
  if (side > maximum) {
    bits |= loweredBit;
    return maximum;
  }
  const uint32_t rounded = (side + 3u) & ~3u;
  if (rounded < kMinSide) {
    bits |= raisedBit;
    return kMinSide;
  }
  return rounded;
}

}  // namespace video_limits

// Clamps the four values in place (width and height also rounded up to a multiple of 4; the
// bitrate in bit/s) and returns the correction bits of video_limits, 0 when nothing changed.
// lowBitrate selects the communication range (base to 3 x base, else 2 x base to 6 x base).
inline int checkVideoParameters(int& width, int& height, int& frameRate, int& bitrate,
                                bool lowBitrate) {
  namespace vl = video_limits;
  int bits = 0;
  const bool landscape = width > height;
  const uint32_t maxWidth = landscape ? vl::kMaxLongSide : vl::kMaxShortSide;
  const uint32_t maxHeight = landscape ? vl::kMaxShortSide : vl::kMaxLongSide;
  const uint32_t newWidth =
      vl::clampSide(width, maxWidth, vl::kWidthLowered, vl::kWidthRaised, bits);
  const uint32_t newHeight =
      vl::clampSide(height, maxHeight, vl::kHeightLowered, vl::kHeightRaised, bits);

  double rateFactor;
  uint32_t newFrameRate = static_cast<uint32_t>(frameRate);
  if (newFrameRate > vl::kMaxFrameRate) {
    newFrameRate = vl::kMaxFrameRate;
    bits |= vl::kFrameRateLowered;
    rateFactor = vl::kMaxFrameRate / vl::kReferenceFrameRate;
  } else if (newFrameRate == 0) {
    newFrameRate = 1;
    bits |= vl::kFrameRateRaised;
    rateFactor = 1.0 / vl::kReferenceFrameRate;
  } else {
    rateFactor = newFrameRate / vl::kReferenceFrameRate;
  }

  const int32_t area = static_cast<int32_t>(newWidth * newHeight);
  const uint32_t base =
      static_cast<uint32_t>(std::pow(rateFactor, 0.6) * vl::kReferenceBitrate *
                            std::pow(area / vl::kReferenceWidth / vl::kReferenceHeight, 0.75));
  const uint32_t lower = lowBitrate ? base : 2 * base;
  const uint32_t upper = lowBitrate ? 3 * base : 6 * base;
  uint32_t newBitrate = static_cast<uint32_t>(bitrate);
  if (newBitrate > upper) {
    newBitrate = upper;
    bits |= vl::kBitrateLowered;
  } else if (newBitrate < lower) {
    newBitrate = lower;
    bits |= vl::kBitrateRaised;
  }

  width = static_cast<int>(newWidth);
  height = static_cast<int>(newHeight);
  frameRate = static_cast<int>(newFrameRate);
  bitrate = static_cast<int>(newBitrate);
  return bits;
}

}  // namespace media
}  // namespace tavro
