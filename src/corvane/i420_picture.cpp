#include "corvane/i420_picture.h"

#include <libyuv/planar_functions.h>
#include <libyuv/rotate.h>
#include <libyuv/scale.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

namespace tavro {
namespace recording {

namespace {

// Chroma samples per row and rows of a plane of `n` luma samples (rounded up,
// as libyuv rounds them).
uint32_t chroma_size(uint32_t n) { return (n + 1u) / 2u; }

uint8_t* allocate(size_t bytes) { return new (std::nothrow) uint8_t[bytes == 0 ? 1 : bytes]; }

// Copies `rows` rows of `row_bytes`; one block when both strides agree, and
// never past the last row's samples.
void copy_rows(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
               uint32_t row_bytes, uint32_t rows) {
  if (src == nullptr || dst == nullptr || rows == 0 || row_bytes == 0) return;
  if (src_stride == dst_stride) {
    std::memcpy(dst, src, static_cast<size_t>(src_stride) * (rows - 1) + row_bytes);
    return;
  }
  for (uint32_t r = 0; r < rows; ++r) {
    std::memcpy(dst + static_cast<size_t>(r) * dst_stride,
                src + static_cast<size_t>(r) * src_stride, row_bytes);
  }
}

// The JFIF full-range conversion, each sum formed left to right in double
// precision and truncated.
void colour_to_yuv(int32_t colour, uint8_t* y, uint8_t* u, uint8_t* v) {
  const double r = (colour >> 16) & 0xFF;
  const double g = (colour >> 8) & 0xFF;
  const double b = colour & 0xFF;
  *y = static_cast<uint8_t>(static_cast<int>(0.299 * r + 0.587 * g + 0.114 * b));
  *u = static_cast<uint8_t>(static_cast<int>(-0.1687 * r - 0.3313 * g + 0.5 * b + 128));
  *v = static_cast<uint8_t>(static_cast<int>(0.5 * r - 0.4187 * g - 0.0813 * b + 128));
}

// Opacity above this (the single-precision 0.999) is drawn straight into the
// destination without the temporary picture.
const double kOpaqueAlpha = static_cast<double>(0.999f);

// Working memory of the translucent draws, kept per thread: a composition
// runs for every captured frame, and a fresh canvas-sized buffer per frame
// costs more in page faults than the scaling itself. Freed at thread exit.
class scratch_buffer {
 public:
  // At least `bytes`, or null when the memory is not available.
  uint8_t* get(size_t bytes) {
    if (bytes > size_) {
      data_.reset(allocate(bytes));
      size_ = data_ ? bytes : 0;
    }
    return data_.get();
  }

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t size_ = 0;
};

thread_local scratch_buffer t_scaled_planes;
thread_local scratch_buffer t_alpha_row;

}  // namespace

i420_picture::i420_picture(int32_t r) : ownership(kOwned), rotation(r) {}

i420_picture::~i420_picture() { release(); }

i420_picture::i420_picture(i420_picture&& other) noexcept
    : ownership(other.ownership),
      rotation(other.rotation),
      width(other.width),
      height(other.height),
      y(other.y),
      u(other.u),
      v(other.v),
      y_stride(other.y_stride),
      u_stride(other.u_stride),
      v_stride(other.v_stride) {
  other.ownership = kOwned;
  other.width = other.height = 0;
  other.y = other.u = other.v = nullptr;
  other.y_stride = other.u_stride = other.v_stride = 0;
}

void i420_picture::release() {
  if (ownership != kBorrowed) {
    delete[] y;
    delete[] u;
    delete[] v;
  }
  y = u = v = nullptr;
}

void i420_picture::swap(i420_picture& other) noexcept {
  if (&other == this) return;
  std::swap(ownership, other.ownership);
  std::swap(rotation, other.rotation);
  std::swap(width, other.width);
  std::swap(height, other.height);
  std::swap(y, other.y);
  std::swap(u, other.u);
  std::swap(v, other.v);
  std::swap(y_stride, other.y_stride);
  std::swap(u_stride, other.u_stride);
  std::swap(v_stride, other.v_stride);
}

bool i420_picture::create(uint32_t w, uint32_t h) {
  release();
  ownership = kOwned;
  rotation = 0;
  width = w;
  height = h;
  y_stride = aligned_stride(w);
  u_stride = v_stride = aligned_stride(chroma_size(w));
  y = allocate(static_cast<size_t>(y_stride) * h);
  u = allocate(static_cast<size_t>(u_stride) * chroma_size(h));
  v = allocate(static_cast<size_t>(v_stride) * chroma_size(h));
  if (y != nullptr && u != nullptr && v != nullptr) return true;
  release();
  return false;
}

void i420_picture::set_planes(int32_t r, uint32_t w, uint32_t h, int32_t ys, int32_t us, int32_t vs,
                              uint8_t* yp, uint8_t* up, uint8_t* vp, int32_t mode) {
  if (mode != kOwned) {
    release();
    ownership = mode;
    rotation = r;
    width = w;
    height = h;
    y = yp;
    u = up;
    v = vp;
    y_stride = ys;
    u_stride = us;
    v_stride = vs;
    return;
  }
  // Copied into a picture built apart, so `this` may itself be the source.
  i420_picture copy;
  if (copy.create(w, h)) {
    copy_rows(yp, ys, copy.y, copy.y_stride, w, h);
    copy_rows(up, us, copy.u, copy.u_stride, chroma_size(w), chroma_size(h));
    copy_rows(vp, vs, copy.v, copy.v_stride, chroma_size(w), chroma_size(h));
  }
  copy.rotation = r;
  swap(copy);
}

bool i420_picture::scale_from(const i420_picture& source) {
  if (!source.drawable() || !drawable()) return false;
  return libyuv::I420Scale(source.y, source.y_stride, source.u, source.u_stride, source.v,
                           source.v_stride, static_cast<int>(source.width),
                           static_cast<int>(source.height), y, y_stride, u, u_stride, v, v_stride,
                           static_cast<int>(width), static_cast<int>(height),
                           libyuv::kFilterBox) == 0;
}

void i420_picture::rotate_upright() {
  if (rotation != 90 && rotation != 180 && rotation != 270) return;
  if (ownership == kBorrowed || !drawable()) return;
  const uint32_t tw = rotation == 180 ? width : height;
  const uint32_t th = rotation == 180 ? height : width;
  const int32_t ys = aligned_stride(tw);
  const int32_t cs = aligned_stride(chroma_size(tw));
  std::unique_ptr<uint8_t[]> ny(allocate(static_cast<size_t>(ys) * th));
  std::unique_ptr<uint8_t[]> nu(allocate(static_cast<size_t>(cs) * chroma_size(th)));
  std::unique_ptr<uint8_t[]> nv(allocate(static_cast<size_t>(cs) * chroma_size(th)));
  if (!ny || !nu || !nv) {
    release();
    ownership = kOwned;
    rotation = 0;
    y_stride = u_stride = v_stride = 0;
    return;
  }
  const libyuv::RotationMode mode = rotation == 90    ? libyuv::kRotate90
                                    : rotation == 180 ? libyuv::kRotate180
                                                      : libyuv::kRotate270;
  libyuv::I420Rotate(y, y_stride, u, u_stride, v, v_stride, ny.get(), ys, nu.get(), cs, nv.get(),
                     cs, static_cast<int>(width), static_cast<int>(height), mode);
  release();
  ownership = kOwned;
  rotation = 0;
  width = tw;
  height = th;
  y = ny.release();
  u = nu.release();
  v = nv.release();
  y_stride = ys;
  u_stride = v_stride = cs;
}

void i420_picture::fill_rect(uint32_t left, uint32_t top, uint32_t w, uint32_t h, int32_t colour) {
  if (!drawable() || left >= width || top >= height) return;
  w = std::min(w, width - left);
  h = std::min(h, height - top);
  uint8_t cy = 0, cu = 0, cv = 0;
  colour_to_yuv(colour, &cy, &cu, &cv);
  for (uint32_t r = top; r < top + h; ++r) {
    std::memset(y + static_cast<size_t>(r) * y_stride + left, cy, w);
  }
  if (h < 2) return;
  for (uint32_t r = top / 2; r < top / 2 + h / 2; ++r) {
    std::memset(u + static_cast<size_t>(r) * u_stride + left / 2, cu, w / 2);
    std::memset(v + static_cast<size_t>(r) * v_stride + left / 2, cv, w / 2);
  }
}

void i420_picture::draw_scaled(const i420_picture& source, uint32_t left, uint32_t top, uint32_t w,
                               uint32_t h, double alpha) {
  if (!source.drawable() || !drawable() || w == 0 || h == 0) return;
  if (left >= width || w > width - left || top >= height || h > height - top) return;
  const uint32_t ws = source.width;
  const uint32_t hs = source.height;
  const double rx = static_cast<double>(w) / ws;
  const double ry = static_cast<double>(h) / hs;
  // Centre crop of the source to the rectangle's shape: a view into its
  // planes, nothing is copied.
  const uint8_t* sy = source.y;
  const uint8_t* su = source.u;
  const uint8_t* sv = source.v;
  uint32_t band_w = ws;
  uint32_t band_h = hs;
  if (rx >= ry) {
    // At least one row: a drawn rectangle is always painted whole.
    band_h = std::max(1u, std::min(hs, static_cast<uint32_t>(ry / rx * hs)));
    const uint32_t skip = hs - band_h;
    sy += static_cast<size_t>(skip / 2) * source.y_stride;
    su += static_cast<size_t>(skip / 4) * source.u_stride;
    sv += static_cast<size_t>(skip / 4) * source.v_stride;
  } else {
    band_w = std::max(1u, std::min(ws, static_cast<uint32_t>(rx / ry * ws)));
    const uint32_t skip = ws - band_w;
    sy += skip / 2;
    su += skip / 4;
    sv += skip / 4;
  }

  if (alpha > kOpaqueAlpha) {
    libyuv::I420Scale(sy, source.y_stride, su, source.u_stride, sv, source.v_stride,
                      static_cast<int>(band_w), static_cast<int>(band_h),
                      y + left + static_cast<size_t>(top) * y_stride, y_stride,
                      u + left / 2 + static_cast<size_t>(top / 2) * u_stride, u_stride,
                      v + left / 2 + static_cast<size_t>(top / 2) * v_stride, v_stride,
                      static_cast<int>(w), static_cast<int>(h), libyuv::kFilterBox);
    return;
  }
  // The temporary picture of w x h, in this thread's scratch memory.
  const int32_t ys = aligned_stride(w);
  const int32_t cs = aligned_stride(chroma_size(w));
  const size_t y_bytes = static_cast<size_t>(ys) * h;
  const size_t c_bytes = static_cast<size_t>(cs) * chroma_size(h);
  uint8_t* memory = t_scaled_planes.get(y_bytes + 2 * c_bytes);
  if (memory == nullptr) return;
  i420_picture scaled;
  scaled.set_planes(0, w, h, ys, cs, cs, memory, memory + y_bytes, memory + y_bytes + c_bytes,
                    kBorrowed);
  libyuv::I420Scale(sy, source.y_stride, su, source.u_stride, sv, source.v_stride,
                    static_cast<int>(band_w), static_cast<int>(band_h), scaled.y, scaled.y_stride,
                    scaled.u, scaled.u_stride, scaled.v, scaled.v_stride, static_cast<int>(w),
                    static_cast<int>(h), libyuv::kFilterBox);
  blend_at(left, top, scaled, alpha);
}

bool i420_picture::blend_at(uint32_t left, uint32_t top, const i420_picture& overlay,
                            double alpha) {
  if (left >= width || top >= height) return false;
  if (!overlay.drawable() || !drawable()) return true;
  const double a = alpha * 256;
  const bool opaque = a >= 255;
  // Below 1 (NaN included) the overlay has no weight at all.
  if (!opaque && !(a >= 1)) return true;
  const uint32_t cw = static_cast<uint32_t>(
      std::min<uint64_t>(width, static_cast<uint64_t>(left) + overlay.width) - left);
  const uint32_t ch = static_cast<uint32_t>(
      std::min<uint64_t>(height, static_cast<uint64_t>(top) + overlay.height) - top);
  uint8_t* dy = y + left + static_cast<size_t>(top) * y_stride;
  uint8_t* du = u + left / 2 + static_cast<size_t>(top / 2) * u_stride;
  uint8_t* dv = v + left / 2 + static_cast<size_t>(top / 2) * v_stride;

  if (opaque) {
    const uint32_t ccw = static_cast<uint32_t>(
        std::min<uint64_t>(chroma_size(width), left / 2 + chroma_size(overlay.width)) - left / 2);
    const uint32_t cch = static_cast<uint32_t>(
        std::min<uint64_t>(chroma_size(height), top / 2 + chroma_size(overlay.height)) - top / 2);
    libyuv::CopyPlane(overlay.y, overlay.y_stride, dy, y_stride, static_cast<int>(cw),
                      static_cast<int>(ch));
    libyuv::CopyPlane(overlay.u, overlay.u_stride, du, u_stride, static_cast<int>(ccw),
                      static_cast<int>(cch));
    libyuv::CopyPlane(overlay.v, overlay.v_stride, dv, v_stride, static_cast<int>(ccw),
                      static_cast<int>(cch));
    return true;
  }

  const uint8_t weight = static_cast<uint8_t>(static_cast<int>(a));
  // One row of weights serves every line (stride 0); libyuv reads one more
  // than the width when it halves an odd width for the chroma.
  const size_t row_length = std::max<size_t>(static_cast<size_t>(y_stride), cw + 2u);
  uint8_t* row = t_alpha_row.get(row_length);
  if (row == nullptr) return true;
  std::memset(row, weight, row_length);
  // The covered rectangle is the second source and the destination at once:
  // libyuv blends sample by sample, reading each before writing it, so no
  // copy of it is needed.
  libyuv::I420Blend(overlay.y, overlay.y_stride, overlay.u, overlay.u_stride, overlay.v,
                    overlay.v_stride, dy, y_stride, du, u_stride, dv, v_stride, row, 0, dy,
                    y_stride, du, u_stride, dv, v_stride, static_cast<int>(cw),
                    static_cast<int>(ch));
  return true;
}

}  // namespace recording
}  // namespace tavro
