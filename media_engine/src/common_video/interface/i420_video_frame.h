// The media engine's one raw picture: planar YUV 4:2:0 with time stamps, a
// rotation and a few carried fields. A frame has no lock: it belongs to one
// thread at a time and crosses threads by CopyFrame or SwapFrame.
//
// Strides that are not multiples of 16 are rounded up (chroma strides then
// become half the luma stride), so rows stay aligned for the SIMD code that
// works on them. Buffers only grow; ResetSize marks a frame empty without
// freeing them.
#pragma once

#include <cstdint>

#include "common_video/interface/plane.h"

namespace TavroRTC {

enum PlaneType {
  kYPlane = 0,
  kUPlane = 1,
  kVPlane = 2,
  kNumOfPlanes = 3,
};

class I420VideoFrame {
 public:
  I420VideoFrame();
  virtual ~I420VideoFrame();
  I420VideoFrame(const I420VideoFrame&) = delete;
  I420VideoFrame& operator=(const I420VideoFrame&) = delete;

  // Frames are not reference counted: both answer -1.
  virtual int32_t AddRef() { return -1; }
  virtual int32_t Release() { return -1; }

  // Sizes the planes for width x height (chroma: ceil(h / 2) rows). -1 with the
  // frame unchanged when the dimensions or strides do not fit. Resets the time
  // stamps and the local time; keeps rotation and the carried fields.
  virtual int CreateEmptyFrame(int width, int height, int stride_y, int stride_u,
                               int stride_v);
  // Copies size_* bytes of each plane. Time stamps are kept.
  virtual int CreateFrame(int size_y, const uint8_t* buffer_y, int size_u,
                          const uint8_t* buffer_u, int size_v, const uint8_t* buffer_v,
                          int width, int height, int stride_y, int stride_u, int stride_v);
  // Deep copy of pixels, time stamps, kind, rotation, carried fields and matrix;
  // the stream index stays this frame's own.
  virtual int CopyFrame(const I420VideoFrame& src);
  // Exchanges everything, buffers included, without copying pixels.
  virtual void SwapFrame(I420VideoFrame* other);
  // Repeats each row's last picture byte into its stride padding.
  virtual void ExtendRowsToStride();

  // Null when the plane has no buffer. An unknown plane type stops the process.
  virtual uint8_t* buffer(PlaneType type);
  virtual const uint8_t* buffer(PlaneType type) const;
  virtual int allocated_size(PlaneType type) const;
  virtual int stride(PlaneType type) const;

  // -1 when the new value does not fit the current strides or the rows the planes hold.
  virtual int set_width(int width);
  virtual int set_height(int height);
  virtual int width() const { return width_; }
  virtual int height() const { return height_; }

  virtual void set_timestamp(uint32_t timestamp) { timestamp_ = timestamp; }
  virtual uint32_t timestamp() const { return timestamp_; }
  virtual void set_render_time_ms(int64_t render_time_ms) { render_time_ms_ = render_time_ms; }
  virtual int64_t render_time_ms() const { return render_time_ms_; }
  virtual void set_rotation(int rotation) { rotation_ = rotation; }
  virtual int rotation() const { return rotation_; }

  virtual bool IsZeroSize() const;
  virtual void ResetSize();

  // Null for a frame with pixel planes.
  virtual void* native_handle() const { return nullptr; }

  // Carried fields (see the .cpp for the defaults).
  void set_local_time_ms(int64_t ms) { local_time_ms_ = ms; }
  int64_t local_time_ms() const { return local_time_ms_; }
  void set_frame_kind(int kind) { frame_kind_ = kind; }
  int frame_kind() const { return frame_kind_; }
  void set_stream_index(int index) { stream_index_ = index; }
  int stream_index() const { return stream_index_; }
  void set_aux1(int v) { aux1_ = v; }
  int aux1() const { return aux1_; }
  void set_aux2(int v) { aux2_ = v; }
  int aux2() const { return aux2_; }
  void set_aux3(int64_t v) { aux3_ = v; }
  int64_t aux3() const { return aux3_; }
  float* matrix() { return matrix_; }
  const float* matrix() const { return matrix_; }

 protected:
  // 0 when width and height are positive and every stride covers its row.
  virtual int CheckDimensions(int width, int height, int stride_y, int stride_u, int stride_v);

 private:
  // Whether every plane holds the rows a reader walks for width x height at its stride.
  bool PlanesHold(int width, int height) const;
  Plane* GetPlane(PlaneType type);
  const Plane* GetPlane(PlaneType type) const;

  int64_t local_time_ms_;
  Plane y_plane_;
  Plane u_plane_;
  Plane v_plane_;
  int width_;
  int height_;
  uint32_t timestamp_;
  int64_t render_time_ms_;
  int rotation_;
  int frame_kind_;
  int stream_index_;
  int aux1_;
  int aux2_;
  int64_t aux3_;
  float matrix_[16];
};

}  // namespace TavroRTC
