// The video profile table: profile number -> resolution, frame rate and bitrate. Process-wide;
// the custom row (profile -1) is the only writable one and is shared by every engine.
//
// Threads: the custom row is written on "RtcEngineThread" and read there and on host threads,
// unguarded (a torn read gives a mix of two custom profiles, never an out-of-table value).
#pragma once

#include <cstdint>

namespace tavro {
namespace rtc {

struct VideoNetOptions {
  int32_t codec = -1;  // left unchanged by the profile lookup
  int32_t width = -1;
  int32_t height = -1;
  int32_t bitrate = -1;  // kbps
  int32_t frameRate = -1;
  int32_t more[4] = {-1, -1, -1, -1};  // media-engine options; -1 leaves each unchanged
};

class VideoProfile {
 public:
  static constexpr int kCustomProfile = -1;
  static constexpr int kRows = 36;

  // 0 for the custom profile, else -1.
  static int getSlotByProfile(int profile);
  // False (options unchanged) for a profile not in the table; swap exchanges width and height.
  static bool getVideoOptionsByProfile(int profile, bool swap, VideoNetOptions& options);
  // -2 for any profile but the custom one.
  static int setVideoProfile(int profile, int width, int height, int frameRate, int bitrate);
};

}  // namespace rtc
}  // namespace tavro
