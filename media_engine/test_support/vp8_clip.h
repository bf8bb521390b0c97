// Test-only VP8 clips: the synthetic moving pictures of x264_clip.h encoded by libvpx,
// one encoded frame per picture.
#pragma once

#include <cstdint>
#include <vector>

namespace TavroRTC {
namespace test {

struct Vp8Config {
  int width = 640;
  int height = 360;
  int fps = 30;
  int keyint = 30;  // a key frame every keyint pictures
  int bitrate_kbps = 800;
};

struct Vp8Frame {
  std::vector<uint8_t> bytes;
  bool key = false;
  int64_t index = 0;
};

// count frames of a fresh clip; throws std::runtime_error when libvpx fails.
std::vector<Vp8Frame> EncodeVp8Clip(const Vp8Config& config, int count);

}  // namespace test
}  // namespace TavroRTC
