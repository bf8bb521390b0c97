// Pixel-format helpers of the media engine: buffer sizes, format codes, and
// conversions, mirroring and quality metrics of I420 frames through libyuv.
// Type codes outside the tables below are programming errors and stop the
// process; everything else reports failure by its return value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "common_video/interface/i420_video_frame.h"

namespace TavroRTC {

enum VideoType {
  kUnknown = 0,
  kI420 = 1,
  kIYUV = 2,
  kRGB24 = 3,
  kABGR = 4,
  kARGB = 5,
  kARGB4444 = 6,
  kRGB565 = 7,
  kARGB1555 = 8,
  kYUY2 = 9,
  kYV12 = 10,
  kUYVY = 11,
  kMJPG = 12,
  kNV21 = 13,
  kNV12 = 14,
  kBGRA = 15,
  kRGBA = 16,
};

// The capture side's names for the same formats.
enum RawVideoType {
  kVideoI420 = 0,
  kVideoYV12 = 1,
  kVideoYUY2 = 2,
  kVideoUYVY = 3,
  kVideoIYUV = 4,
  kVideoARGB = 5,
  kVideoRGB24 = 6,
  kVideoRGB565 = 7,
  kVideoARGB4444 = 8,
  kVideoARGB1555 = 9,
  kVideoMJPEG = 10,
  kVideoNV12 = 11,
  kVideoNV21 = 12,
  kVideoBGRA = 13,
};

// Clockwise degrees.
enum VideoRotationMode {
  kRotateNone = 0,
  kRotate90 = 90,
  kRotate180 = 180,
  kRotate270 = 270,
};

// Bytes of a width x height picture of the type (I420-like: with rounded-up chroma).
int CalcBufferSize(VideoType type, int width, int height);

// Copies the picture rows without their stride padding (Y, then U, then V).
// The I420 size, or -1 for an empty frame or a buffer smaller than that.
int ExtractBuffer(const I420VideoFrame& frame, int size, uint8_t* buffer);

// Writes the same bytes as ExtractBuffer; -1 for a null file, an empty frame
// or a short write.
int PrintI420VideoFrame(const I420VideoFrame& frame, FILE* file);

// value rounded up to a multiple of alignment, a power of two.
int AlignInt(int value, int alignment);
void Calc16ByteAlignedStride(int width, int* stride_y, int* stride_uv);

// libyuv's FourCC of the type; -1 for kUnknown.
int ConvertVideoType(VideoType type);
// libyuv's rotation value for the degrees.
int ConvertRotationMode(VideoRotationMode rotation);
VideoType RawVideoTypeToCommonVideoVideoType(RawVideoType type);

// Converts (and crops, and rotates) a sample of src_width x src_height pixels
// into dst, which the caller has sized: the picture taken from the sample at
// (crop_x, crop_y) is dst's size, width and height exchanged for 90 and 270.
// The sample may come from outside (capture devices, pushed frames): -1 when
// sample_size is too small for the picture or the window leaves it.
// Otherwise libyuv's result: 0 on success.
int ConvertToI420(VideoType src_video_type, const uint8_t* src_frame, int crop_x, int crop_y,
                  int src_width, int src_height, size_t sample_size,
                  VideoRotationMode rotation, I420VideoFrame* dst_frame);
// dst_sample_size is the destination row stride in bytes (0: packed rows).
int ConvertFromI420(const I420VideoFrame& src_frame, VideoType dst_video_type,
                    int dst_sample_size, uint8_t* dst_frame);
// As ConvertFromI420 for a frame whose U and V planes hold V and U.
int ConvertFromYV12(const I420VideoFrame& src_frame, VideoType dst_video_type,
                    int dst_sample_size, uint8_t* dst_frame);
// NV12 with its Y plane at src and the interleaved chroma right after it.
int ConvertNV12ToRGB565(const uint8_t* src_frame, uint8_t* dst_frame, int width, int height);
// dst_stride in bytes; 0 means width * 4.
int ConvertRGB24ToARGB(const uint8_t* src_frame, uint8_t* dst_frame, int width, int height,
                       int dst_stride);

// dst must already have src's width and height; -1 otherwise.
int MirrorI420LeftRight(const I420VideoFrame& src_frame, I420VideoFrame* dst_frame);
int MirrorI420UpDown(const I420VideoFrame& src_frame, I420VideoFrame* dst_frame);

// -1 for a null frame or differing sizes. PSNR is capped at 48 dB, which
// stands for identical pictures.
double I420PSNR(const I420VideoFrame* ref_frame, const I420VideoFrame* test_frame);
double I420SSIM(const I420VideoFrame* ref_frame, const I420VideoFrame* test_frame);

}  // namespace TavroRTC
