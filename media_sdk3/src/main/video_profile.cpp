/*
 * Looks up and edits the table that turns a video profile number into a size, frame rate and
 * bitrate. A lookup copies the matching row into the caller's options; the setter rewrites the
 * custom row, which later lookups of -1 then return.
 */
#include "main/video_profile.h"

namespace tavro {
namespace rtc {

namespace {

// The 16-bit columns hold the table's largest value, 13500, and can take nothing above 32767.
struct VideoProfileRow {
  int32_t profile;
  int16_t width;
  int16_t height;
  int16_t frameRate;
  int16_t bitrate;  // kbps
};

// Row 0 must stay the custom profile, because getSlotByProfile returns its index as a constant. A
// new row needs a higher kRows, as surplus initializers do not compile.
VideoProfileRow g_profiles[VideoProfile::kRows] = {
    {-1, 0, 0, 0, 0},          {0, 160, 120, 15, 65},      {2, 120, 120, 15, 50},
    {10, 320, 180, 15, 140},   {12, 180, 180, 15, 100},    {13, 240, 180, 15, 120},
    {20, 320, 240, 15, 200},   {22, 240, 240, 15, 140},    {23, 424, 240, 15, 220},
    {30, 640, 360, 15, 400},   {32, 360, 360, 15, 260},    {33, 640, 360, 30, 600},
    {35, 360, 360, 30, 400},   {36, 480, 360, 15, 320},    {37, 480, 360, 30, 490},
    {38, 640, 360, 15, 800},   {39, 640, 360, 24, 800},    {100, 640, 360, 24, 1000},
    {40, 640, 480, 15, 500},   {42, 480, 480, 15, 400},    {43, 640, 480, 30, 750},
    {45, 480, 480, 30, 600},   {47, 848, 480, 15, 610},    {48, 848, 480, 30, 930},
    {49, 640, 480, 10, 400},   {50, 1280, 720, 15, 1130},  {52, 1280, 720, 30, 1710},
    {54, 960, 720, 15, 910},   {55, 960, 720, 30, 1380},   {60, 1920, 1080, 15, 2080},
    {62, 1920, 1080, 30, 3150}, {64, 1920, 1080, 60, 4780}, {66, 2560, 1440, 30, 4850},
    {67, 2560, 1440, 60, 7350}, {70, 3840, 2160, 30, 8190}, {72, 3840, 2160, 60, 13500},
};

}  // namespace

int VideoProfile::getSlotByProfile(int profile) { return profile == kCustomProfile ? 0 : -1; }

bool VideoProfile::getVideoOptionsByProfile(int profile, bool swap, VideoNetOptions& options) {
  // Scans in order because the numbers are not sorted: 100 sits between 39 and 40. With swap,
  // profile 30 gives 360x640. The custom row yields zeros, still with a true result, until
  // setVideoProfile fills it.
  for (const VideoProfileRow& row : g_profiles) {
    if (row.profile != profile) continue;
    options.width = swap ? row.height : row.width;
    options.height = swap ? row.width : row.height;
    options.frameRate = row.frameRate;
    options.bitrate = row.bitrate;
    return true;
  }
  return false;
}

int VideoProfile::setVideoProfile(int profile, int width, int height, int frameRate, int bitrate) {
  int slot = getSlotByProfile(profile);
  if (slot < 0) return -2;
  VideoProfileRow& row = g_profiles[slot];
  row.width = static_cast<int16_t>(width);
  row.height = static_cast<int16_t>(height);
  row.frameRate = static_cast<int16_t>(frameRate);
  row.bitrate = static_cast<int16_t>(bitrate);
  return 0;
}

}  // namespace rtc
}  // namespace tavro
