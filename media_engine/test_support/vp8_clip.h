// Test-only VP8 clips: the synthetic moving pictures of x264_clip.h encoded by libvpx, one
// frame per picture, and libvpx's own decode of them as per-picture MD5s. The default
// configuration is the system sender's: error resilience on (no probabilities carried from
// frame to frame), real-time, one thread, a key frame every 30 pictures.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "test_support/ffmpeg_md5.h"

namespace TavroRTC {
namespace test {

struct Vp8Config {
  int width = 640;
  int height = 360;
  int fps = 30;
  int keyint = 30;  // a key frame every keyint pictures
  int bitrate_kbps = 800;
  bool error_resilient = true;
};

struct Vp8Frame {
  std::vector<uint8_t> bytes;
  bool key = false;
  int64_t index = 0;
};
using Vp8Unit = Vp8Frame;

// count frames of a fresh clip; throws std::runtime_error when libvpx fails.
std::vector<Vp8Frame> EncodeVp8Clip(const Vp8Config& config, int count);

// libvpx's VP8 decoder over every unit in order (no post-processing): one picture per unit
// that gave one.
std::vector<DecodedPicture> DecodeVp8All(const std::vector<Vp8Frame>& units);

}  // namespace test
}  // namespace TavroRTC
