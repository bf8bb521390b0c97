#include "modules/video_coding/codecs/avc_encoder/denoiser.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace TavroRTC {
namespace {

// Centre of a table: the entry of difference 0.
const int kHqdn3dCentre = 255 * 16;

inline uint32_t Hqdn3dLowpass(int previous, int current, const int16_t* coefficients) {
  // Differences in 1/256 pixel; the table steps in 1/16 pixel over +-255 pixels. The
  // temporal history is primed half a step above the pixel (x 256 + 127), so a full swing
  // against it reaches a few steps past the table's end: those take its last entry.
  const int d = std::max(-kHqdn3dCentre, std::min(kHqdn3dCentre, (previous - current) >> 4));
  return static_cast<uint32_t>(current + coefficients[kHqdn3dCentre + d]);
}

}  // namespace

bool Hqdn3dDenoiser::Init(int width, int height) {
  width_ = height_ = 0;
  if (width <= 0 || height <= 0) return false;
  // Called through the encoder's C functions: a failed allocation must come back as false
  // with nothing held, never as an exception.
  try {
    line_.assign(static_cast<size_t>(width), 0);
    const size_t luma = static_cast<size_t>(width) * height;
    previous_[0].assign(luma, 0);
    const size_t chroma = static_cast<size_t>((width + 1) / 2) * ((height + 1) / 2);
    previous_[1].assign(chroma, 0);
    previous_[2].assign(chroma, 0);
    // The tables too, so that setting the strengths allocates nothing.
    for (Table& table : tables_) {
      table.used = false;
      table.coefficients.assign(kTableSize, 0);
    }
  } catch (const std::bad_alloc&) {
    FreeBuffers();
    return false;
  }
  width_ = width;
  height_ = height;
  primed_[0] = primed_[1] = primed_[2] = false;
  return true;
}

void Hqdn3dDenoiser::FreeBuffers() {
  std::vector<uint16_t>().swap(line_);
  for (std::vector<uint16_t>& previous : previous_) std::vector<uint16_t>().swap(previous);
  for (Table& table : tables_) {
    table.used = false;
    std::vector<int16_t>().swap(table.coefficients);
  }
}

void Hqdn3dDenoiser::Precalculate(Table* table, double strength) {
  table->used = strength != 0.0;
  table->coefficients.assign(kTableSize, 0);
  if (!table->used) return;
  const double gamma = std::log(0.25) / std::log(0.99999 - std::min(strength, 252.0) / 255.0);
  for (int i = -kHqdn3dCentre; i <= kHqdn3dCentre; ++i) {
    const double d = i / 16.0;
    const double similarity = std::max(0.0, 1.0 - std::fabs(d) / 255.0);
    table->coefficients[kHqdn3dCentre + i] =
        static_cast<int16_t>(std::lround(256.0 * d * std::pow(similarity, gamma)));
  }
}

void Hqdn3dDenoiser::SetStrength(double luma_spatial, double luma_temporal,
                                 double chroma_spatial, double chroma_temporal) {
  Precalculate(&tables_[0], luma_spatial);
  Precalculate(&tables_[1], luma_temporal);
  Precalculate(&tables_[2], chroma_spatial);
  Precalculate(&tables_[3], chroma_temporal);
}

void Hqdn3dDenoiser::Denoise(int plane, const uint8_t* source, uint8_t* destination,
                             int source_stride, int destination_stride) {
  if (width_ <= 0 || plane < 0 || plane > 2) return;
  const int w = plane == 0 ? width_ : (width_ + 1) / 2;
  const int h = plane == 0 ? height_ : (height_ + 1) / 2;
  const Table& spatial = tables_[plane == 0 ? 0 : 2];
  const Table& temporal = tables_[plane == 0 ? 1 : 3];
  if (!spatial.used && !temporal.used) {
    if (source != destination) {
      for (int y = 0; y < h; ++y) {
        std::copy(source + y * source_stride, source + y * source_stride + w,
                  destination + y * destination_stride);
      }
    }
    return;
  }
  std::vector<uint16_t>& previous = previous_[plane];
  if (!primed_[plane]) {
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) previous[y * w + x] = source[y * source_stride + x] * 256 + 127;
    }
    primed_[plane] = true;
  }
  const int16_t* tc = temporal.coefficients.data();
  if (!spatial.used) {
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        uint32_t t = Hqdn3dLowpass(previous[y * w + x], source[y * source_stride + x] << 8, tc);
        previous[y * w + x] = static_cast<uint16_t>(t);
        destination[y * destination_stride + x] = static_cast<uint8_t>((t + 0x7F) >> 8);
      }
    }
    return;
  }
  const int16_t* sc = spatial.coefficients.data();
  for (int y = 0; y < h; ++y) {
    const uint8_t* src = source + y * source_stride;
    uint8_t* dst = destination + y * destination_stride;
    uint32_t pixel = static_cast<uint32_t>(src[0]) << 8;
    for (int x = 0; x < w; ++x) {
      // Horizontal pass along the row, then vertical against the row above.
      pixel = Hqdn3dLowpass(static_cast<int>(pixel), src[x] << 8, sc);
      uint32_t t = y == 0 ? pixel : Hqdn3dLowpass(line_[x], static_cast<int>(pixel), sc);
      line_[x] = static_cast<uint16_t>(t);
      if (temporal.used) {
        t = Hqdn3dLowpass(previous[y * w + x], static_cast<int>(t), tc);
        previous[y * w + x] = static_cast<uint16_t>(t);
      }
      dst[x] = static_cast<uint8_t>(std::min<uint32_t>(255, (t + 0x7F) >> 8));
    }
  }
}

}  // namespace TavroRTC
