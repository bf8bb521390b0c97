// The recorder bench's live peer: GStreamer's receive pipeline fed the talker's media at real time
// as standard RTP over loopback, the fair peer of a live recorder (a file-to-file job pays no
// real-time costs).
#pragma once

#include <map>
#include <string>

#include "recorder_bench_measure.h"
#include "recorder_bench_recording.h"

namespace recorder_bench {

constexpr char kGstLaunch[] = "/usr/bin/gst-launch-1.0";

// What one live receive of the talker's media cost GStreamer's receiver.
struct PeerRun {
  Usage usage;
  double startup_cpu_s = 0;
  std::map<std::string, ThreadStat> steady_threads;
  double steady_s = 0;
  double before_cpu_s = 0;  // the pipeline's start, before the media came
  double tail_cpu_s = 0;    // from the media's end to the receiver's end
  int frames = 0;        // video frames in the receiver's MP4
  int audio_frames = 0;  // AAC frames in its ADTS file
  std::string error;
};

// Sends what the talker sent (sent.sent_h264, sent.sent_opus) at real time as RTP to a GStreamer
// receive pipeline (udpsrc, rtpjitterbuffer, rtph264depay, h264parse, fragmented mp4mux; the Opus
// through opusdec, audioresample and avenc_aac into ADTS) writing into `dir`, and measures the
// receiver from its start to its end: start-up (the first kStartupSeconds) and steady state apart.
// `aac_coder` is avenc_aac's quantiser search: "twoloop" (its default) or "fast" (the recorder's).
PeerRun gstreamerReceive(const std::string& dir, const Recording& sent, const std::string& aac_coder);

}  // namespace recorder_bench
