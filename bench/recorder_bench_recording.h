// What the recorder bench keeps of one recording of the talker, and the small helpers its rows
// and its live peer (recorder_bench_gstreamer.*) share.
#pragma once

#include <map>
#include <string>

extern "C" {
#include <libavutil/avutil.h>
}

#include "recorder_bench_measure.h"

namespace recorder_bench {

// The talker's frame rate; the records of what it sent carry no times of their own.
constexpr int kFps = 30;
// What counts as a user's start in the rows that report start-up and steady state apart.
constexpr int kStartupSeconds = 3;

struct Usage {
  double cpu_s = 0;  // user + system
  long max_rss_kb = 0;
};

// What one recording of the talker cost the recorder, and what it was given.
struct Recording {
  Usage corvane;
  std::string sent_h264;
  std::string sent_opus;
  long corvane_pss_kb = 0;      // peak proportional set
  long corvane_private_kb = 0;  // peak private set
  int recorded_frames = 0;
  bool frames_ok = false;  // the MP4 holds exactly the frames sent
  bool tone_ok = false;    // the AAC holds the tone sent
  std::string checks;      // the checker's verdict lines
  std::string folder;      // where the recorder wrote the user's files
  std::map<std::string, ThreadStat> threads;  // while the talker sent
  double threads_s = 0;
  // The user's first seconds apart from the rest (see kStartupSeconds).
  double startup_cpu_s = 0;
  std::map<std::string, ThreadStat> steady_threads;
  double steady_s = 0;
  // The process's CPU before the user came (start and join) and from the last sample to its end
  // (the user's last seconds, its leave, the files' close and the exit).
  double before_cpu_s = 0;
  double tail_cpu_s = 0;
  std::string error;  // empty when the run worked
};

// Packets of the first stream of a kind in a file (the raw H.264 demuxer parses whole access
// units); -1 when FFmpeg cannot read it.
int countPackets(const std::string& path, AVMediaType type, const char* format = nullptr);

// CPU seconds of all the threads.
double cpuOf(const std::map<std::string, ThreadStat>& threads);

}  // namespace recorder_bench
