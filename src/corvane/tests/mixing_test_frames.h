// I420 frames for the mixing tests: planes held in vectors (chroma rounded
// up, as the media engine's frames hold them), handed out as the media
// engine's VideoFrame or as a borrowing i420_picture.
#pragma once

#include <cstdint>
#include <vector>

#include "IMediaFrameObserver.h"
#include "corvane/i420_picture.h"

namespace corvane_test {

struct TestFrame {
  TestFrame(int w, int h, uint8_t y = 0, uint8_t u = 128, uint8_t v = 128, int stride_pad = 0)
      : width(w),
        height(h),
        strides{w + stride_pad, (w + 1) / 2 + stride_pad, (w + 1) / 2 + stride_pad} {
    const uint8_t values[3] = {y, u, v};
    for (int p = 0; p < 3; ++p) {
      planes[p].assign(static_cast<size_t>(strides[p]) * rows(p), values[p]);
    }
  }

  int rows(int p) const { return p == 0 ? height : (height + 1) / 2; }
  int columns(int p) const { return p == 0 ? width : (width + 1) / 2; }
  uint8_t at(int p, int x, int y) const {
    return planes[p][static_cast<size_t>(y) * strides[p] + x];
  }
  void set(int p, int x, int y, uint8_t value) {
    planes[p][static_cast<size_t>(y) * strides[p] + x] = value;
  }
  // Sets plane p of the rectangle (in that plane's coordinates).
  void fill(int p, int x, int y, int w, int h, uint8_t value) {
    for (int r = y; r < y + h; ++r) {
      for (int c = x; c < x + w; ++c) set(p, c, r, value);
    }
  }
  // Number of samples of plane p in the rectangle that differ from value.
  int differing(int p, int x, int y, int w, int h, uint8_t value) const {
    int n = 0;
    for (int r = y; r < y + h; ++r) {
      for (int c = x; c < x + w; ++c) n += at(p, c, r) != value ? 1 : 0;
    }
    return n;
  }

  tavro::media::IVideoFrameObserver::VideoFrame frame(int rotation = 0) {
    return tavro::media::IVideoFrameObserver::VideoFrame{0,
                                                         width,
                                                         height,
                                                         strides[0],
                                                         strides[1],
                                                         strides[2],
                                                         planes[0].data(),
                                                         planes[1].data(),
                                                         planes[2].data(),
                                                         rotation,
                                                         0};
  }
  // A picture that borrows the planes.
  void borrow(tavro::recording::i420_picture* picture, int rotation = 0) {
    picture->set_planes(rotation, static_cast<uint32_t>(width), static_cast<uint32_t>(height),
                        strides[0], strides[1], strides[2], planes[0].data(), planes[1].data(),
                        planes[2].data(), tavro::recording::i420_picture::kBorrowed);
  }

  int width;
  int height;
  int strides[3];
  std::vector<uint8_t> planes[3];
};

// Sample of plane p of a picture.
inline uint8_t sample(const tavro::recording::i420_picture& pic, int p, int x, int y) {
  const uint8_t* plane = p == 0 ? pic.y : (p == 1 ? pic.u : pic.v);
  const int32_t stride = p == 0 ? pic.y_stride : (p == 1 ? pic.u_stride : pic.v_stride);
  return plane[static_cast<size_t>(y) * stride + x];
}

}  // namespace corvane_test
