/*
 * Rescales I420 pictures in two steps: Set checks and stores the geometry and filter, then Scale
 * sizes the destination and hands the planes of both frames to libyuv. The stored values count
 * only while set_ is true, so a successful Set must come before Scale. One configuration then
 * serves any number of frames, since no pixels are kept between calls.
 */
#include "common_video/libyuv/include/scaler.h"

#include <libyuv.h>

#include "system_wrappers/interface/checks.h"

namespace TavroRTC {

Scaler::Scaler()
    : method_(kScaleBilinear),
      src_width_(0),
      src_height_(0),
      dst_width_(0),
      dst_height_(0),
      set_(false) {}

Scaler::~Scaler() {}

int Scaler::Set(int src_width, int src_height, int dst_width, int dst_height,
                VideoType src_video_type, VideoType dst_video_type, ScaleMethod method) {
  // Cleared first, so that a rejected call also drops an earlier good configuration and Scale then
  // answers -2.
  set_ = false;
  if (src_width < 1 || src_height < 1 || dst_width < 1 || dst_height < 1) return -1;
  if (!SupportedVideoType(src_video_type, dst_video_type)) return -1;
  src_width_ = src_width;
  src_height_ = src_height;
  dst_width_ = dst_width;
  dst_height_ = dst_height;
  method_ = method;
  set_ = true;
  return 0;
}

int Scaler::Scale(const I420VideoFrame& src_frame, I420VideoFrame* dst_frame) {
  TAVRO_CHECK(dst_frame);
  if (src_frame.IsZeroSize()) return -1;
  if (!set_) return -2;
  // The source is read at the size given to Set: a smaller frame would be
  // read past its planes.
  if (src_frame.width() < src_width_ || src_frame.height() < src_height_) return -1;
  // A destination that cannot be sized would be written past its planes.
  if (dst_frame->CreateEmptyFrame(dst_width_, dst_height_, dst_width_, (dst_width_ + 1) / 2,
                                  (dst_width_ + 1) / 2) != 0) {
    return -1;
  }
  // A source larger than src_width_ x src_height_ is not shrunk whole: only its top left part of
  // that size is read. The destination strides are read back from the frame, which may have
  // rounded them up.
  return libyuv::I420Scale(
      src_frame.buffer(kYPlane), src_frame.stride(kYPlane), src_frame.buffer(kUPlane),
      src_frame.stride(kUPlane), src_frame.buffer(kVPlane), src_frame.stride(kVPlane),
      src_width_, src_height_, dst_frame->buffer(kYPlane), dst_frame->stride(kYPlane),
      dst_frame->buffer(kUPlane), dst_frame->stride(kUPlane), dst_frame->buffer(kVPlane),
      dst_frame->stride(kVPlane), dst_width_, dst_height_,
      static_cast<libyuv::FilterMode>(method_));
}

bool Scaler::SupportedVideoType(VideoType src_video_type, VideoType dst_video_type) {
  if (src_video_type != dst_video_type) return false;
  return src_video_type == kI420 || src_video_type == kIYUV || src_video_type == kYV12;
}

}  // namespace TavroRTC
