// A frame that carries only a reference to a native picture (a texture) with
// its size and time stamps. It has no pixel planes: every pixel operation
// traces "Not reached" and fails.
#pragma once

#include "common_video/interface/i420_video_frame.h"
#include "common_video/interface/native_handle.h"

namespace TavroRTC {

class TextureVideoFrame : public I420VideoFrame {
 public:
  // Takes a reference on handle (may be null).
  TextureVideoFrame(NativeHandle* handle, int width, int height, uint32_t timestamp,
                    int64_t render_time_ms);
  // Gives the reference back.
  ~TextureVideoFrame() override;

  int CreateEmptyFrame(int width, int height, int stride_y, int stride_u,
                       int stride_v) override;
  int CreateFrame(int size_y, const uint8_t* buffer_y, int size_u, const uint8_t* buffer_u,
                  int size_v, const uint8_t* buffer_v, int width, int height, int stride_y,
                  int stride_u, int stride_v) override;
  int CopyFrame(const I420VideoFrame& src) override;
  void SwapFrame(I420VideoFrame* other) override;
  uint8_t* buffer(PlaneType type) override;
  const uint8_t* buffer(PlaneType type) const override;
  int allocated_size(PlaneType type) const override;
  int stride(PlaneType type) const override;
  bool IsZeroSize() const override;
  void ResetSize() override;
  void* native_handle() const override;

 protected:
  int CheckDimensions(int width, int height, int stride_y, int stride_u, int stride_v) override;

 private:
  NativeHandle* handle_;
};

}  // namespace TavroRTC
