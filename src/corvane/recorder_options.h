// The recorder's parsed command line, as main hands it to the event handler.
#pragma once

#include <cstdint>
#include <string>

namespace tavro {
namespace recording {

struct recorder_options {
  bool audio_only = false;
  bool video_only = false;
  bool mix = false;
  bool mixedVideoAudio = false;
  int32_t read_fd = -1;
  int32_t write_fd = -1;
  int32_t min_port = -1;
  int32_t max_port = -1;
  int32_t capture_interval = 5;  // seconds between JPEG snapshots
  bool qev_debug = false;        // no library: nothing is written to a pipe
  uint32_t decode_audio = 0;     // 0 files, 1 AAC frames, 2 PCM frames
  uint32_t decode_video = 0;     // 0 files, 1 H.264, 2 YUV, 3 JPEG frames, 4 JPEG files
  uint32_t streamType = 0;       // remote stream wanted: 0 high, else low
};

}  // namespace recording
}  // namespace tavro
