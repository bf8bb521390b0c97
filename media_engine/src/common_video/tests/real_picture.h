// Real pictures and an independent reference for the picture tests of the
// media engine: textured test scenes, encoded by x264 and decoded by FFmpeg,
// and libswscale conversions to compare against.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common_video/interface/i420_video_frame.h"
#include "system_wrappers/tests/test_helpers.h"  // TempDir

namespace TavroRTC {
namespace test {

// A textured scene (gradients, bars, a disc, fine noise), shifted by `phase`.
void DrawScene(int width, int height, int phase, I420VideoFrame* frame);

// The scene encoded by x264 and decoded by FFmpeg's H.264 decoder: a real
// camera-like picture with coding artefacts. False when either library fails.
bool DecodedPicture(int width, int height, I420VideoFrame* frame);

// A 32-bit picture in libyuv's ARGB layout (bytes B, G, R, A).
std::vector<uint8_t> ArgbScene(int width, int height);

// libswscale: ARGB (B, G, R, A bytes) to I420, BT.601 limited range.
bool SwsArgbToI420(const uint8_t* argb, int width, int height, I420VideoFrame* out);
// libswscale: I420 to I420 at another size with the given SWS_* flags.
bool SwsScaleI420(const I420VideoFrame& in, int dst_width, int dst_height, int flags,
                  I420VideoFrame* out);

// Runs the ffmpeg program (no shell) with the arguments; true on exit status 0.
bool RunFfmpeg(const std::vector<std::string>& args);
std::string FfmpegPath();

// Writes / reads raw rows without padding (ExtractBuffer layout).
bool WriteI420(const std::string& path, const I420VideoFrame& frame);
bool ReadI420(const std::string& path, int width, int height, I420VideoFrame* frame);

}  // namespace test
}  // namespace TavroRTC
