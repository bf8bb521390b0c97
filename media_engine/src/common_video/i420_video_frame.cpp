/*
 * Keeps a three-plane 4:2:0 picture whose visible size, strides and buffer sizes must agree.
 * CreateEmptyFrame and CreateFrame do all their validation before they touch a plane or a field,
 * so a rejected call leaves the frame as it was. CopyFrame passes the source's planes through
 * CreateFrame and adds the remaining fields only on success. The size setters move width_ and
 * height_ within the strides and bytes the planes already have, so they depend on an earlier
 * create, copy or swap. Access by plane type goes through GetPlane.
 */
#include "common_video/interface/i420_video_frame.h"

#include <climits>
#include <cstring>
#include <utility>

#include "system_wrappers/interface/checks.h"

namespace TavroRTC {
namespace {

const int kStrideAlignment = 16;

// Strides off the 16-byte grid are rounded up; chroma then takes half of luma.
void RoundStrides(int* stride_y, int* stride_u, int* stride_v) {
  // Only the luma stride decides: when it is a multiple of 16, the chroma strides stay as given,
  // even off the grid. Otherwise a luma stride of 100 becomes 115 / 16 * 16 = 112 and both chroma
  // strides become 56, replacing what was passed in.
  if (*stride_y % kStrideAlignment == 0) return;
  *stride_y = (*stride_y + kStrideAlignment - 1) / kStrideAlignment * kStrideAlignment;
  *stride_u = *stride_y / 2;
  *stride_v = *stride_y / 2;
}

// Each plane's byte count must fit the int the plane keeps it in; a larger one would wrap and
// leave the frame claiming a size its buffers do not have.
bool PlanesFit(int height, int stride_y, int stride_u, int stride_v) {
  // Widened before the addition, so that a height of INT_MAX does not overflow. The products below
  // are 64-bit for the same reason.
  const int64_t half_height = (static_cast<int64_t>(height) + 1) / 2;
  return static_cast<int64_t>(height) * stride_y <= INT_MAX &&
         half_height * stride_u <= INT_MAX && half_height * stride_v <= INT_MAX;
}

// In a 4x4 matrix stored as 16 floats the diagonal is at 0, 5, 10 and 15, the multiples of 5.
void SetIdentity(float* matrix) {
  for (int i = 0; i < 16; ++i) matrix[i] = (i % 5 == 0) ? 1.0f : 0.0f;
}

}  // namespace

I420VideoFrame::I420VideoFrame()
    : local_time_ms_(0),
      width_(0),
      height_(0),
      timestamp_(0),
      render_time_ms_(0),
      rotation_(0),
      frame_kind_(0),
      stream_index_(-1),
      aux1_(0),
      aux2_(11),
      aux3_(0) {
  SetIdentity(matrix_);
}

I420VideoFrame::~I420VideoFrame() {}

int I420VideoFrame::CheckDimensions(int width, int height, int stride_y, int stride_u,
                                    int stride_v) {
  // Rounded up so that an odd width keeps its last chroma sample: width 5 needs chroma strides of
  // at least 3.
  const int half_width = (width + 1) / 2;
  if (width <= 0 || height <= 0 || stride_y < width || stride_u < half_width ||
      stride_v < half_width) {
    return -1;
  }
  return 0;
}

int I420VideoFrame::CreateEmptyFrame(int width, int height, int stride_y, int stride_u,
                                     int stride_v) {
  // Rounding comes before the checks, so they judge the strides the planes will really get.
  RoundStrides(&stride_y, &stride_u, &stride_v);
  if (CheckDimensions(width, height, stride_y, stride_u, stride_v) < 0 ||
      !PlanesFit(height, stride_y, stride_u, stride_v)) {
    return -1;
  }
  width_ = width;
  height_ = height;
  const int half_height = (height + 1) / 2;
  // These int products cannot overflow, because PlanesFit has bounded each of them by INT_MAX.
  y_plane_.CreateEmptyPlane(height * stride_y, stride_y, height * stride_y);
  u_plane_.CreateEmptyPlane(stride_u * half_height, stride_u, stride_u * half_height);
  v_plane_.CreateEmptyPlane(stride_v * half_height, stride_v, stride_v * half_height);
  timestamp_ = 0;
  render_time_ms_ = 0;
  local_time_ms_ = 0;
  return 0;
}

int I420VideoFrame::CreateFrame(int size_y, const uint8_t* buffer_y, int size_u,
                                const uint8_t* buffer_u, int size_v, const uint8_t* buffer_v,
                                int width, int height, int stride_y, int stride_u,
                                int stride_v) {
  if (size_y <= 0 || size_u <= 0 || size_v <= 0 || buffer_y == nullptr ||
      buffer_u == nullptr || buffer_v == nullptr) {
    return -1;
  }
  if (CheckDimensions(width, height, stride_y, stride_u, stride_v) < 0) return -1;
  // Every row must lie inside its plane, whatever pitch the caller laid it out at.
  const int half_width = (width + 1) / 2;
  const int half_height = (height + 1) / 2;
  // The last row needs only its picture bytes, not its padding: 6 x 4 luma at stride 16 needs 16 *
  // 3 + 6 = 54 bytes, not 64. The sum is 64-bit because PlanesFit has not run yet and the strides
  // are still arbitrary.
  const int64_t need_y = static_cast<int64_t>(stride_y) * (height - 1) + width;
  const int64_t need_u = static_cast<int64_t>(stride_u) * (half_height - 1) + half_width;
  const int64_t need_v = static_cast<int64_t>(stride_v) * (half_height - 1) + half_width;
  if (size_y < need_y || size_u < need_u || size_v < need_v) return -1;
  // RoundStrides overwrites the strides in place, while the source rows still lie at the old
  // pitch, so the repacking below needs both values.
  const int given_y = stride_y, given_u = stride_u, given_v = stride_v;
  RoundStrides(&stride_y, &stride_u, &stride_v);
  if (!PlanesFit(height, stride_y, stride_u, stride_v)) return -1;
  if (stride_y == given_y && stride_u == given_u && stride_v == given_v) {
    y_plane_.Copy(size_y, stride_y, buffer_y);
    u_plane_.Copy(size_u, stride_u, buffer_u);
    v_plane_.Copy(size_v, stride_v, buffer_v);
  } else {
    // The frame's strides are rounded up: lay the caller's rows out again at the new pitch, or
    // every row after the first would be read from the wrong place.
    struct {
      Plane* plane;
      const uint8_t* source;
      int given, stride, rows, row_bytes;
    } planes[] = {{&y_plane_, buffer_y, given_y, stride_y, height, width},
                  {&u_plane_, buffer_u, given_u, stride_u, half_height, half_width},
                  {&v_plane_, buffer_v, given_v, stride_v, half_height, half_width}};
    for (const auto& p : planes) {
      const int size = p.stride * p.rows;
      p.plane->CreateEmptyPlane(size, p.stride, size);
      for (int r = 0; r < p.rows; ++r) {
        // Copies picture bytes only. The padding up to the new stride is not filled here;
        // ExtendRowsToStride does that on request.
        memcpy(p.plane->buffer() + r * p.stride, p.source + r * p.given, p.row_bytes);
      }
    }
  }
  width_ = width;
  height_ = height;
  return 0;
}

int I420VideoFrame::CopyFrame(const I420VideoFrame& src) {
  // A source plane with a null buffer or an allocated size of 0 makes this fail, so an unfilled
  // frame cannot be copied.
  const int result = CreateFrame(
      src.allocated_size(kYPlane), src.buffer(kYPlane), src.allocated_size(kUPlane),
      src.buffer(kUPlane), src.allocated_size(kVPlane), src.buffer(kVPlane), src.width(),
      src.height(), src.stride(kYPlane), src.stride(kUPlane), src.stride(kVPlane));
  if (result != 0) return result;
  timestamp_ = src.timestamp_;
  render_time_ms_ = src.render_time_ms_;
  local_time_ms_ = src.local_time_ms_;
  frame_kind_ = src.frame_kind_;
  rotation_ = src.rotation_;
  aux1_ = src.aux1_;
  aux2_ = src.aux2_;
  aux3_ = src.aux3_;
  memcpy(matrix_, src.matrix_, sizeof(matrix_));
  return 0;
}

// Unlike CopyFrame, this moves the stream index as well. other must not be null.
void I420VideoFrame::SwapFrame(I420VideoFrame* other) {
  y_plane_.Swap(other->y_plane_);
  u_plane_.Swap(other->u_plane_);
  v_plane_.Swap(other->v_plane_);
  std::swap(width_, other->width_);
  std::swap(height_, other->height_);
  std::swap(timestamp_, other->timestamp_);
  std::swap(render_time_ms_, other->render_time_ms_);
  std::swap(local_time_ms_, other->local_time_ms_);
  std::swap(frame_kind_, other->frame_kind_);
  std::swap(stream_index_, other->stream_index_);
  std::swap(rotation_, other->rotation_);
  std::swap(aux1_, other->aux1_);
  std::swap(aux2_, other->aux2_);
  std::swap(aux3_, other->aux3_);
  std::swap(matrix_, other->matrix_);
}

void I420VideoFrame::ExtendRowsToStride() {
  const int stride_y = stride(kYPlane);
  // A width of 0 or less has no last pixel to repeat; line[width_ - 1] would lie before the row.
  if (width_ == stride_y || width_ <= 0) return;
  uint8_t* y = buffer(kYPlane);
  for (int row = 0; row < height_; ++row) {
    uint8_t* line = y + row * stride_y;
    memset(line + width_, line[width_ - 1], stride_y - width_);
  }
  // Chroma covers ceil(width / 2) samples of ceil(height / 2) rows: an odd
  // width's last sample is picture, not padding.
  const int half_width = (width_ + 1) / 2;
  const int half_height = (height_ + 1) / 2;
  for (PlaneType type : {kUPlane, kVPlane}) {
    uint8_t* plane = buffer(type);
    const int stride_c = stride(type);
    // Keeps the memset length positive; a negative difference would turn into a huge size_t. With
    // width 5 and a chroma stride of 8, sample 2 is repeated into the 5 bytes after it.
    if (stride_c <= half_width) continue;
    for (int row = 0; row < half_height; ++row) {
      uint8_t* line = plane + row * stride_c;
      memset(line + half_width, line[half_width - 1], stride_c - half_width);
    }
  }
}

Plane* I420VideoFrame::GetPlane(PlaneType type) {
  switch (type) {
    case kYPlane:
      return &y_plane_;
    case kUPlane:
      return &u_plane_;
    case kVPlane:
      return &v_plane_;
    // kNumOfPlanes ends up here too, since it is a count and not a plane.
    default:
      TAVRO_CHECK(false) << "plane type " << static_cast<int>(type);
      return nullptr;
  }
}

const Plane* I420VideoFrame::GetPlane(PlaneType type) const {
  // Casting const away is harmless here: the other overload only picks an address, and the result
  // is const again.
  return const_cast<I420VideoFrame*>(this)->GetPlane(type);
}

uint8_t* I420VideoFrame::buffer(PlaneType type) { return GetPlane(type)->buffer(); }

const uint8_t* I420VideoFrame::buffer(PlaneType type) const { return GetPlane(type)->buffer(); }

int I420VideoFrame::allocated_size(PlaneType type) const {
  return GetPlane(type)->allocated_size();
}

int I420VideoFrame::stride(PlaneType type) const { return GetPlane(type)->stride(); }

int I420VideoFrame::set_width(int width) {
  // The new width is tested against the current height, so a default-constructed frame, whose
  // height is 0, is refused. When both dimensions change, the intermediate size must fit as well.
  if (CheckDimensions(width, height_, y_plane_.stride(), u_plane_.stride(), v_plane_.stride()) <
          0 ||
      !PlanesHold(width, height_)) {
    return -1;
  }
  width_ = width;
  return 0;
}

int I420VideoFrame::set_height(int height) {
  if (CheckDimensions(width_, height, y_plane_.stride(), u_plane_.stride(), v_plane_.stride()) <
          0 ||
      !PlanesHold(width_, height)) {
    return -1;
  }
  height_ = height;
  return 0;
}

bool I420VideoFrame::PlanesHold(int width, int height) const {
  // A frame without buffers (a texture frame) has nothing to read past.
  if (y_plane_.allocated_size() <= 0) return true;
  const int64_t half_width = (static_cast<int64_t>(width) + 1) / 2;
  const int64_t half_height = (static_cast<int64_t>(height) + 1) / 2;
  const auto holds = [](const Plane& plane, int64_t rows, int64_t row_bytes) {
    // Same measure as in CreateFrame, with the last row counted without padding, so a plane
    // accepted there with a short last row still passes here.
    return static_cast<int64_t>(plane.stride()) * (rows - 1) + row_bytes <= plane.allocated_size();
  };
  return holds(y_plane_, height, width) && holds(u_plane_, half_height, half_width) &&
         holds(v_plane_, half_height, half_width);
}

bool I420VideoFrame::IsZeroSize() const {
  // One plane that still has a size is enough to make the frame count as non-empty.
  return y_plane_.IsZeroSize() && u_plane_.IsZeroSize() && v_plane_.IsZeroSize();
}

// Leaves width_, height_ and the time stamps alone, so emptiness must be asked of IsZeroSize and
// not read from the dimensions.
void I420VideoFrame::ResetSize() {
  y_plane_.ResetSize();
  u_plane_.ResetSize();
  v_plane_.ResetSize();
}

}  // namespace TavroRTC
