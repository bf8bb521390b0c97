/*
 * Wraps libyuv for I420 frames and adds the size and window checks made before a conversion.
 * RequiredSampleSize is the shared source of byte counts: CalcBufferSize, ExtractBuffer and
 * ConvertToI420 all rely on it. ForEachPictureRow is the shared walk over the visible rows, with a
 * sink that either copies them or writes them to a file. The converters translate type and
 * rotation through ConvertVideoType and ConvertRotationMode, then pass planes and strides straight
 * to libyuv. No state is kept between calls.
 */
#include "common_video/libyuv/include/tavrortc_libyuv.h"

#include <libyuv.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "system_wrappers/interface/checks.h"

namespace TavroRTC {
namespace {

const double kPerfectPSNR = 48.0;

// Rows of one plane without their padding, or false at the first short write.
template <typename Sink>
bool ForEachPictureRow(const I420VideoFrame& frame, Sink sink) {
  const int width = frame.width();
  const int height = frame.height();
  // Rounded up so that an odd last column or row keeps its chroma: a 5 x 3 picture has 3 x 2
  // samples in U and in V.
  const int half_width = (width + 1) / 2;
  const int half_height = (height + 1) / 2;
  const struct {
    PlaneType type;
    int width;
    int height;
  } planes[] = {{kYPlane, width, height},
                {kUPlane, half_width, half_height},
                {kVPlane, half_width, half_height}};
  for (const auto& plane : planes) {
    const uint8_t* row = frame.buffer(plane.type);
    const int stride = frame.stride(plane.type);
    // Advancing by stride while handing over only plane.width bytes is what drops the padding.
    for (int y = 0; y < plane.height; ++y, row += stride) {
      if (!sink(row, plane.width)) return false;
    }
  }
  return true;
}

// Bytes a sample of the type needs, or 0 when its size tells nothing (MJPG). Counted in 64 bits:
// the sizes may come from outside, and an int count would wrap into a plausible small one.
size_t RequiredSampleSize(VideoType type, int width, int height) {
  // Both factors are widened before multiplying: 65536 x 65536 gives 4294967296 here, where a
  // 32-bit product would be 0.
  const uint64_t pixels = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
  switch (type) {
    case kUnknown:
    case kMJPG:
      // Zero lets any sample_size through the comparison in ConvertToI420, because the length of
      // compressed data does not follow from the picture size.
      return 0;
    case kI420:
    case kIYUV:
    case kYV12:
    case kNV12:
    case kNV21:
      // For 5 x 3 this is 15 + 2 * 3 * 2 = 27 bytes, the same total that ForEachPictureRow hands
      // out row by row.
      return static_cast<size_t>(pixels + 2 * ((static_cast<uint64_t>(width) + 1) / 2) *
                                              ((static_cast<uint64_t>(height) + 1) / 2));
    case kRGB24:
      return static_cast<size_t>(pixels * 3);
    case kABGR:
    case kRGBA:
    case kARGB:
    case kBGRA:
      return static_cast<size_t>(pixels * 4);
    case kARGB4444:
    case kRGB565:
    case kARGB1555:
    case kYUY2:
    case kUYVY:
      return static_cast<size_t>(pixels * 2);
  }
  // The switch names every enumerator and has no default, so only a value outside VideoType gets
  // here.
  TAVRO_CHECK(false) << "no sample size for video type " << static_cast<int>(type);
  return 0;
}

}  // namespace

int CalcBufferSize(VideoType type, int width, int height) {
  switch (type) {
    case kUnknown:
    case kMJPG:
    case kABGR:
    case kRGBA:
      // These four types have no answer here, but ConvertToI420 asks RequiredSampleSize directly
      // and so is not stopped by this check.
      TAVRO_CHECK(false) << "no buffer size for video type " << static_cast<int>(type);
      return -1;
    default:
      // The int the callers take (sizes far past any picture wrap as an int product would).
      return static_cast<int>(RequiredSampleSize(type, width, height));
  }
}

int ExtractBuffer(const I420VideoFrame& frame, int size, uint8_t* buffer) {
  TAVRO_CHECK(buffer);
  if (frame.IsZeroSize()) return -1;
  // Counted in 64 bits: a frame near the int limit per plane holds more than an int in all.
  const size_t length = RequiredSampleSize(kI420, frame.width(), frame.height());
  // The sign is tested before the cast, since a negative size would turn into a huge size_t and
  // pass. The INT_MAX limit keeps the returned length representable.
  if (size < 0 || static_cast<size_t>(size) < length || length > INT_MAX) return -1;
  uint8_t* out = buffer;
  // The sink captures out by reference so that each row lands right behind the previous one. It
  // never fails, so the result of the walk needs no test.
  ForEachPictureRow(frame, [&out](const uint8_t* row, int bytes) {
    memcpy(out, row, bytes);
    out += bytes;
    return true;
  });
  return static_cast<int>(length);
}

int PrintI420VideoFrame(const I420VideoFrame& frame, FILE* file) {
  if (file == nullptr || frame.IsZeroSize()) return -1;
  // With an item size of 1, fwrite returns a byte count that can be compared with the row length.
  // After a short write the earlier rows stay in the file.
  const bool written = ForEachPictureRow(frame, [file](const uint8_t* row, int bytes) {
    return fwrite(row, 1, bytes, file) == static_cast<size_t>(bytes);
  });
  return written ? 0 : -1;
}

int AlignInt(int value, int alignment) {
  TAVRO_CHECK(alignment > 0);
  // A power of two shares no bit with the number below it: 16 & 15 is 0, while 12 & 11 is 8 and
  // stops. The mask in the return line works only for such values.
  TAVRO_CHECK(!((alignment - 1) & alignment));
  // For 18 and 16 this is 33 with the low four bits cleared, so 32; a value of 32 gives 47 and
  // stays 32.
  return (value + alignment - 1) & ~(alignment - 1);
}

// Each stride is rounded on its own, so chroma need not be half of luma: width 641 gives 656 for
// Y, and its 321 chroma samples give 336.
void Calc16ByteAlignedStride(int width, int* stride_y, int* stride_uv) {
  *stride_y = AlignInt(width, 16);
  *stride_uv = AlignInt((width + 1) / 2, 16);
}

int ConvertVideoType(VideoType type) {
  switch (type) {
    case kUnknown:
      // The converters below cast this to uint32_t, which makes 0xFFFFFFFF, a code that names no
      // libyuv format.
      return -1;
    case kI420:
      return libyuv::FOURCC_I420;
    case kIYUV:  // same as kYV12
    case kYV12:
      return libyuv::FOURCC_YV12;
    case kRGB24:
      // In libyuv this code means bytes in the order B, G, R in memory.
      return libyuv::FOURCC_24BG;
    case kABGR:
      return libyuv::FOURCC_ABGR;
    case kARGB:
      return libyuv::FOURCC_ARGB;
    case kARGB4444:
      return libyuv::FOURCC_R444;
    case kRGB565:
      return libyuv::FOURCC_RGBP;
    case kARGB1555:
      return libyuv::FOURCC_RGBO;
    case kYUY2:
      return libyuv::FOURCC_YUY2;
    case kUYVY:
      return libyuv::FOURCC_UYVY;
    case kMJPG:
      return libyuv::FOURCC_MJPG;
    case kNV21:
      return libyuv::FOURCC_NV21;
    case kNV12:
      return libyuv::FOURCC_NV12;
    case kBGRA:
      return libyuv::FOURCC_BGRA;
    case kRGBA:
      return libyuv::FOURCC_RGBA;
  }
  TAVRO_CHECK(false) << "no FourCC for video type " << static_cast<int>(type);
  return -1;
}

int ConvertRotationMode(VideoRotationMode rotation) {
  switch (rotation) {
    case kRotateNone:
      return libyuv::kRotate0;
    case kRotate90:
      return libyuv::kRotate90;
    case kRotate180:
      return libyuv::kRotate180;
    case kRotate270:
      return libyuv::kRotate270;
  }
  TAVRO_CHECK(false) << "rotation " << static_cast<int>(rotation);
  return libyuv::kRotate0;
}

// The two enums number the formats differently, so a cast would not do: kVideoYV12 is 1 while
// kYV12 is 10, and kVideoI420 has the value of kUnknown.
VideoType RawVideoTypeToCommonVideoVideoType(RawVideoType type) {
  switch (type) {
    case kVideoI420:
      return kI420;
    case kVideoYV12:
      return kYV12;
    case kVideoYUY2:
      return kYUY2;
    case kVideoUYVY:
      return kUYVY;
    case kVideoIYUV:
      return kIYUV;
    case kVideoARGB:
      return kARGB;
    case kVideoRGB24:
      return kRGB24;
    case kVideoRGB565:
      return kRGB565;
    case kVideoARGB4444:
      return kARGB4444;
    case kVideoARGB1555:
      return kARGB1555;
    case kVideoMJPEG:
      return kMJPG;
    case kVideoNV12:
      return kNV12;
    case kVideoNV21:
      return kNV21;
    case kVideoBGRA:
      return kBGRA;
  }
  TAVRO_CHECK(false) << "raw video type " << static_cast<int>(type);
  return kUnknown;
}

// Works backwards from the destination: its size, turned back by the rotation, is the window that
// has to lie inside the sample. Only after the window and the byte count pass are the planes given
// to libyuv. dst_frame must not be null, as its size is read first.
int ConvertToI420(VideoType src_video_type, const uint8_t* src_frame, int crop_x, int crop_y,
                  int src_width, int src_height, size_t sample_size,
                  VideoRotationMode rotation, I420VideoFrame* dst_frame) {
  int dst_width = dst_frame->width();
  int dst_height = dst_frame->height();
  // Cropping is measured before rotation: a 480 x 640 destination with kRotate90 takes a 640 x 480
  // window.
  if (rotation == kRotate90 || rotation == kRotate270) {
    dst_width = dst_frame->height();
    dst_height = dst_frame->width();
  }
  // libyuv trusts the sample and the window; both may come from outside.
  const int abs_src_height = std::abs(src_height);
  // A negative src_height asks libyuv for a vertical flip, so the checks use its magnitude and the
  // signed value is passed on. The window sums are 64-bit because a large crop offset could
  // overflow an int. With src_width 640 and a 540 wide window, crop_x may be at most 100.
  if (src_frame == nullptr || dst_frame->IsZeroSize() || src_width <= 0 ||
      abs_src_height == 0 || crop_x < 0 || crop_y < 0 ||
      static_cast<int64_t>(crop_x) + dst_width > src_width ||
      static_cast<int64_t>(crop_y) + dst_height > abs_src_height) {
    return -1;
  }
  // This is a lower bound, so trailing bytes are accepted. A 640 x 480 kYUY2 sample needs 614400
  // bytes.
  if (sample_size < RequiredSampleSize(src_video_type, src_width, abs_src_height)) return -1;
  return libyuv::ConvertToI420(
      src_frame, sample_size, dst_frame->buffer(kYPlane), dst_frame->stride(kYPlane),
      dst_frame->buffer(kUPlane), dst_frame->stride(kUPlane), dst_frame->buffer(kVPlane),
      dst_frame->stride(kVPlane), crop_x, crop_y, src_width, src_height, dst_width, dst_height,
      static_cast<libyuv::RotationMode>(ConvertRotationMode(rotation)),
      static_cast<uint32_t>(ConvertVideoType(src_video_type)));
}

// The length of dst_frame is not a parameter, so the caller must have allocated room for the whole
// converted picture at the chosen stride.
int ConvertFromI420(const I420VideoFrame& src_frame, VideoType dst_video_type,
                    int dst_sample_size, uint8_t* dst_frame) {
  return libyuv::ConvertFromI420(
      src_frame.buffer(kYPlane), src_frame.stride(kYPlane), src_frame.buffer(kUPlane),
      src_frame.stride(kUPlane), src_frame.buffer(kVPlane), src_frame.stride(kVPlane),
      dst_frame, dst_sample_size, src_frame.width(), src_frame.height(),
      static_cast<uint32_t>(ConvertVideoType(dst_video_type)));
}

int ConvertFromYV12(const I420VideoFrame& src_frame, VideoType dst_video_type,
                    int dst_sample_size, uint8_t* dst_frame) {
  // The V plane goes where libyuv expects U and the reverse, each with its own stride, so the
  // exchange costs no copying.
  return libyuv::ConvertFromI420(
      src_frame.buffer(kYPlane), src_frame.stride(kYPlane), src_frame.buffer(kVPlane),
      src_frame.stride(kVPlane), src_frame.buffer(kUPlane), src_frame.stride(kUPlane),
      dst_frame, dst_sample_size, src_frame.width(), src_frame.height(),
      static_cast<uint32_t>(ConvertVideoType(dst_video_type)));
}

int ConvertNV12ToRGB565(const uint8_t* src_frame, uint8_t* dst_frame, int width, int height) {
  // A negative height makes libyuv flip the picture, but the chroma still starts after all luma
  // rows, so its offset needs the magnitude. For width 5 and height -4 it starts at byte 20, and
  // each chroma row has 6 bytes.
  const int abs_height = std::abs(height);
  // Strides are in bytes: the interleaved chroma row holds ceil(width / 2)
  // pairs, and an RGB565 pixel takes two bytes.
  const uint8_t* uv = src_frame + width * abs_height;
  return libyuv::NV12ToRGB565(src_frame, width, uv, 2 * ((width + 1) / 2), dst_frame, 2 * width,
                              width, height);
}

int ConvertRGB24ToARGB(const uint8_t* src_frame, uint8_t* dst_frame, int width, int height,
                       int dst_stride) {
  if (dst_stride == 0) dst_stride = 4 * width;
  // Source rows must be packed: at width 640 they are 1920 bytes apart, and the default
  // destination stride is 2560.
  return libyuv::RGB24ToARGB(src_frame, 3 * width, dst_frame, dst_stride, width, height);
}

int MirrorI420LeftRight(const I420VideoFrame& src_frame, I420VideoFrame* dst_frame) {
  // libyuv gets a single size for both frames, so a smaller destination would be written past its
  // planes. Strides may differ, because each frame passes its own.
  if (src_frame.width() != dst_frame->width() || src_frame.height() != dst_frame->height()) {
    return -1;
  }
  return libyuv::I420Mirror(src_frame.buffer(kYPlane), src_frame.stride(kYPlane),
                            src_frame.buffer(kUPlane), src_frame.stride(kUPlane),
                            src_frame.buffer(kVPlane), src_frame.stride(kVPlane),
                            dst_frame->buffer(kYPlane), dst_frame->stride(kYPlane),
                            dst_frame->buffer(kUPlane), dst_frame->stride(kUPlane),
                            dst_frame->buffer(kVPlane), dst_frame->stride(kVPlane),
                            src_frame.width(), src_frame.height());
}

int MirrorI420UpDown(const I420VideoFrame& src_frame, I420VideoFrame* dst_frame) {
  if (src_frame.width() != dst_frame->width() || src_frame.height() != dst_frame->height()) {
    return -1;
  }
  // A negative height makes libyuv walk the source bottom up.
  return libyuv::I420Copy(src_frame.buffer(kYPlane), src_frame.stride(kYPlane),
                          src_frame.buffer(kUPlane), src_frame.stride(kUPlane),
                          src_frame.buffer(kVPlane), src_frame.stride(kVPlane),
                          dst_frame->buffer(kYPlane), dst_frame->stride(kYPlane),
                          dst_frame->buffer(kUPlane), dst_frame->stride(kUPlane),
                          dst_frame->buffer(kVPlane), dst_frame->stride(kVPlane),
                          src_frame.width(), -src_frame.height());
}

namespace {
// Null is ruled out before any width is read. Strides are not compared, since padding takes no
// part in the metrics.
bool ComparableFrames(const I420VideoFrame* a, const I420VideoFrame* b) {
  return a != nullptr && b != nullptr && a->width() == b->width() &&
         a->height() == b->height() && a->width() >= 0 && a->height() >= 0;
}
}  // namespace

double I420PSNR(const I420VideoFrame* ref_frame, const I420VideoFrame* test_frame) {
  if (!ComparableFrames(ref_frame, test_frame)) return -1;
  // The figure covers all three planes together and rises as the pictures get closer.
  const double psnr = libyuv::I420Psnr(
      ref_frame->buffer(kYPlane), ref_frame->stride(kYPlane), ref_frame->buffer(kUPlane),
      ref_frame->stride(kUPlane), ref_frame->buffer(kVPlane), ref_frame->stride(kVPlane),
      test_frame->buffer(kYPlane), test_frame->stride(kYPlane), test_frame->buffer(kUPlane),
      test_frame->stride(kUPlane), test_frame->buffer(kVPlane), test_frame->stride(kVPlane),
      test_frame->width(), test_frame->height());
  // libyuv answers 128 for identical pictures.
  return psnr > kPerfectPSNR ? kPerfectPSNR : psnr;
}

double I420SSIM(const I420VideoFrame* ref_frame, const I420VideoFrame* test_frame) {
  if (!ComparableFrames(ref_frame, test_frame)) return -1;
  // Identical pictures give 1, so no cap is needed as for PSNR.
  return libyuv::I420Ssim(
      ref_frame->buffer(kYPlane), ref_frame->stride(kYPlane), ref_frame->buffer(kUPlane),
      ref_frame->stride(kUPlane), ref_frame->buffer(kVPlane), ref_frame->stride(kVPlane),
      test_frame->buffer(kYPlane), test_frame->stride(kYPlane), test_frame->buffer(kUPlane),
      test_frame->stride(kUPlane), test_frame->buffer(kVPlane), test_frame->stride(kVPlane),
      test_frame->width(), test_frame->height());
}

}  // namespace TavroRTC
