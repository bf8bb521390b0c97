// Real encoded media from synthetic input, for the talker and for the tests that need real
// streams: x264 H.264 access units, libvpx VP8 frames, a continuous sine tone, and a picture
// that carries its own frame number as blocks, readable back after a lossy round trip.
//
// Each source is used by one thread at a time. Encoder failures throw std::runtime_error: these
// are tools, and a source that cannot encode has nothing sensible to hand out.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace tavro {
namespace media_sources {

struct AccessUnit {
  std::vector<uint8_t> bytes;
  int frame_type = 0;  // 2 key frame, 0 other
};

// x264 with the system sender's structure: no B-frames, one reference, Annex-B access units
// that carry SPS and PPS in front of every key frame.
struct H264SourceConfig {
  int width = 640;
  int height = 360;
  int keyint = 30;
  int fps = 30;
  int bitrate_kbps = 0;  // 0: constant rate factor
  int refs = 1;          // reference frames; other senders' encoders use more
};

class H264Source {
 public:
  explicit H264Source(const H264SourceConfig& config);
  H264Source(int width, int height, int keyint = 30);
  ~H264Source();
  H264Source(const H264Source&) = delete;
  H264Source& operator=(const H264Source&) = delete;

  // Encodes the next picture of a built-in moving pattern.
  AccessUnit next();
  // Encodes the given picture of the source's size; an empty unit when the encoder gave
  // nothing for it. force_key: an IDR picture, as a sender makes one for a receiver's request.
  AccessUnit encode(const uint8_t* y, int y_stride, const uint8_t* u, int u_stride, const uint8_t* v,
                    int v_stride, bool force_key = false);

 private:
  struct Impl;
  AccessUnit encodeCurrent(bool force_key = false);
  std::unique_ptr<Impl> impl_;
};

// libvpx VP8, real-time, one thread.
struct Vp8SourceConfig {
  int width = 640;
  int height = 360;
  int fps = 30;
  int bitrate_kbps = 400;
  int keyint = 0;  // 0: key frames only when asked for
};

class Vp8Source {
 public:
  explicit Vp8Source(const Vp8SourceConfig& config);
  Vp8Source(int width, int height);
  ~Vp8Source();
  Vp8Source(const Vp8Source&) = delete;
  Vp8Source& operator=(const Vp8Source&) = delete;

  // Encodes the next picture of a built-in moving pattern.
  AccessUnit next(bool force_key = false);
  // Encodes the given picture of the source's size.
  AccessUnit encode(const uint8_t* y, int y_stride, const uint8_t* u, int u_stride, const uint8_t* v,
                    int v_stride, bool force_key = false);

 private:
  struct Impl;
  AccessUnit encodeCurrent(bool force_key);
  std::unique_ptr<Impl> impl_;
};

// A mono sine at the given rate, continuing from one block to the next.
class SineSource {
 public:
  explicit SineSource(double frequency, double amplitude = 12000.0, int sample_rate = 48000)
      : frequency_(frequency), amplitude_(amplitude), sample_rate_(sample_rate) {}
  // The next samples (10 ms at 48 kHz by default).
  std::vector<int16_t> next(int samples = 480);

 private:
  double frequency_;
  double amplitude_;
  int sample_rate_;
  uint64_t position_ = 0;
};

// An I420 picture whose frame number is drawn as a grid of black and white blocks, with a
// check nibble, over a gently moving background. Blocks are at least 1/8 of the width by 1/4
// of the height, so the number survives ordinary compression.
class FrameNumberPicture {
 public:
  static constexpr int kNumberBits = 20;  // frame numbers wrap at 2^20
  // width and height even, at least 64 x 32.
  FrameNumberPicture(int width, int height);

  void Draw(uint32_t frame_number);

  int width() const { return width_; }
  int height() const { return height_; }
  const uint8_t* y() const { return planes_[0].data(); }
  const uint8_t* u() const { return planes_[1].data(); }
  const uint8_t* v() const { return planes_[2].data(); }
  int y_stride() const { return width_; }
  int uv_stride() const { return width_ / 2; }

  // The frame number drawn in a (decoded) luma plane of the given size; -1 when the blocks do
  // not read as a number with a matching check nibble.
  static int64_t Read(const uint8_t* y, int stride, int width, int height);

 private:
  int width_;
  int height_;
  std::vector<uint8_t> planes_[3];
};

}  // namespace media_sources
}  // namespace tavro
