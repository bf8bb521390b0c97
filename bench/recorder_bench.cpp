// Cost of recording one real user end to end, next to FFmpeg doing the same job in the same run.
//
// The recorder side: the loopback lookup and media-server stand-ins, the host program starting
// the shipped corvane, and a talker sending 60 s of 1280x720 30 fps H.264 plus Opus. What counts
// is the corvane process alone, all its threads: its user and system CPU seconds and its peak
// resident set, taken from wait4() by a thin measuring parent that the host starts in corvane's
// place (this program under the name "corvane", see measureMain()).
//
// The reference: the ffmpeg program remuxing the talker's own record of the H.264 it sent
// (`-c copy`) into an MP4 and decoding the Opus it sent to encode AAC, into the two files the
// recorder writes for the user; its CPU seconds from wait4().
//
// Rows:
//  - BM_RecordTalkerAgainstFfmpeg/live:1 and /live:0 (live and communication channel): five
//    recordings each; ratio_to_ffmpeg is the median of the five runs' ratios, printed with their
//    range and the machine's load average (aim: at most 1.5). Every run is checked: the MP4 holds
//    exactly the frames sent and the AAC the tone sent (recording_check); frames_ok and tone_ok
//    say whether all runs passed. recorder_peak_rss_mb with the peak proportional and private
//    sets beside it.
//  - BM_RecordTalkerAgainstGstreamer: the fair peer of a live recorder is a live receiver. The
//    talker's media of a recording (its own records of what it sent) is sent again at real time
//    as standard RTP over loopback to a GStreamer receive pipeline (udpsrc, rtpjitterbuffer,
//    depayloaders, h264parse into a fragmented MP4; opusdec, audioresample, avenc_aac into ADTS),
//    which writes the two files the recorder writes for the user. Recorder and GStreamer
//    alternate, five pairs in the same minutes; ratio_to_gstreamer is the median of the pairs'
//    ratios of whole-process CPU seconds, with the range (aim: at most 0.5). /same_aac_coder:0
//    runs avenc_aac as it comes (its two-loop quantiser search), /same_aac_coder:1 with the
//    recorder's cheaper constant-quantiser search, so the rest of the two receivers compare alone. Start-up (CPU in
//    the user's first 3 s) and steady state (CPU per stream-second after that) are printed apart
//    for both, with wake-ups per second per thread. GStreamer comes from scripts/bench.sh's own
//    set-up; without it the row is skipped.
//  - BM_LoadedMachineTone: the live channel recorded while every core the recorder may run on
//    spins in other processes; the tone has no gap of 30 ms or more from the user's first second
//    on (no_dropout; the whole tone's in no_dropout_at_start) and every frame is there. The talker
//    and the stand-in, which stand for the remote user's machine and the service's servers, run
//    on cores of their own that nothing spins on and the recorder may not use.
//  - BM_SilentChannel: the only user of the channel sends nothing for 60 s; the recorder's CPU
//    seconds per second (aim: at most 0.002) and wake-ups per second, all threads (aim: at most
//    20), counted as voluntary context switches from /proc.
//  - BM_EightRecorders: eight channels recorded at once on this machine; the peak proportional
//    set per recorder (aim: at most 15 MB) and the peak resident set of one.
//  - BM_MixedCompositeAgainstFfmpeg: four talkers composed 2x2 into 1280x720 at 15 fps by a
//    mixing recorder, next to ffmpeg's xstack + libx264 veryfast at the same bit rate on the
//    talkers' own records; ratio_to_ffmpeg (aim: at most 1.0) and both peak resident sets.
// Each row prints the recorder's threads: CPU seconds per second and voluntary context switches
// (wake-ups) per second, summed by thread name, over the row's measured stretch.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include "child_run.h"
#include "ratio_to_reference.h"
#include "e2e_support.h"
#include "recorder_bench_gstreamer.h"
#include "recorder_bench_measure.h"
#include "recorder_bench_recording.h"
#include "recording_check.h"

namespace recorder_bench {

// Packets of the first stream of a kind in a file (the raw H.264 demuxer parses whole access
// units); -1 when FFmpeg cannot read it.
int countPackets(const std::string& path, AVMediaType type, const char* format) {
  AVFormatContext* in = nullptr;
  const AVInputFormat* forced = format ? av_find_input_format(format) : nullptr;
  if (avformat_open_input(&in, path.c_str(), forced, nullptr) < 0) return -1;
  int count = -1;
  if (avformat_find_stream_info(in, nullptr) >= 0) {
    const int stream = av_find_best_stream(in, type, -1, -1, nullptr, 0);
    if (stream >= 0) {
      count = 0;
      AVPacket* packet = av_packet_alloc();
      while (av_read_frame(in, packet) >= 0) {
        if (packet->stream_index == stream) ++count;
        av_packet_unref(packet);
      }
      av_packet_free(&packet);
    }
  }
  avformat_close_input(&in);
  return count;
}

double cpuOf(const std::map<std::string, ThreadStat>& threads) {
  double cpu_s = 0;
  for (const auto& t : threads) cpu_s += t.second.cpu_s;
  return cpu_s;
}

}  // namespace recorder_bench

namespace {

using recorder_bench::CoreSplit;
using recorder_bench::countPackets;
using recorder_bench::cpuOf;
using recorder_bench::gstreamerReceive;
using recorder_bench::kFps;
using recorder_bench::kGstLaunch;
using recorder_bench::kStartupSeconds;
using recorder_bench::PeerRun;
using recorder_bench::Recording;
using recorder_bench::Usage;
using recorder_bench::loadAverage;
using recorder_bench::measureMain;
using recorder_bench::nowSeconds;
using recorder_bench::printThreads;
using recorder_bench::sampleMemory;
using recorder_bench::sampleThreads;
using recorder_bench::ThreadCores;
using recorder_bench::threadDelta;
using recorder_bench::ThreadStat;
using recorder_bench::ThreadTotals;

constexpr int kSeconds = 60;
constexpr char kSize[] = "1280x720";
constexpr uint32_t kTalkerUid = 2001;
constexpr double kToneHz = 440;
constexpr int kRecordingRuns = 5;

// ---------------------------------------------------------------------------------------------

// FFmpeg's reference job on what the talker sent, into the files the recorder writes for a user:
// the H.264 copied into an MP4, the Opus decoded and encoded to AAC (ADTS) as the recorder's
// encoder does it (48 kHz mono, 48 kbit/s, the constant-quantiser search).
bool ffmpegReference(const std::string& dir, const std::string& h264, const std::string& opus, Usage* usage) {
  const tavro_bench::ChildRun run = tavro_bench::RunChild(
      {TAVRO_FFMPEG_PROGRAM, "-y", "-nostdin", "-v", "error", "-f", "h264", "-framerate", std::to_string(kFps),
       "-i", h264, "-i", opus, "-map", "0:v", "-c:v", "copy", "-f", "mp4", dir + "reference.mp4", "-map",
       "1:a", "-c:a", "aac", "-aac_coder", "fast", "-b:a", "48k", "-ar", "48000", "-ac", "1", "-f", "adts",
       dir + "reference.aac"},
      dir + "ffmpeg.log");
  usage->cpu_s = run.cpu_s;
  usage->max_rss_kb = run.max_rss_kb;
  return run.ok;
}

// One shipped recorder started by the example host, with this program as its measuring parent
// in "<dir>recorder<index>/".
class MeasuredRecorder {
 public:
  bool start(const std::string& dir, int index, const std::string& lookup, const std::string& channel,
             bool live, int idle_s, std::string* error) {
    corvane_e2e::Programs programs = corvane_e2e::Programs::built();
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) return fail(error, "cannot find this program");
    self[n] = '\0';
    wrap_ = dir + "recorder" + std::to_string(index) + "/";
    if (mkdir(wrap_.c_str(), 0755) != 0 || symlink(self, (wrap_ + "corvane").c_str()) != 0 ||
        symlink((programs.corvane_dir + "/corvane").c_str(), (wrap_ + "corvane.real").c_str()) != 0) {
      return fail(error, "cannot set up the measured recorder");
    }
    programs.corvane_dir = wrap_;
    corvane_e2e::RecorderOptions host;
    host.app_id = corvane_e2e::kAppId;
    host.channel = channel;
    host.lookup = lookup;
    host.root_dir = dir + "recordings" + std::to_string(index) + "/";
    host.live = live;
    host.idle_s = idle_s;
    host.extra_args = host_args_;
    if (mkdir(host.root_dir.c_str(), 0755) != 0) return fail(error, "cannot make the recording root");
    host_ = corvane_e2e::startRecorder(programs, host, dir + "host" + std::to_string(index) + ".log", error);
    if (!host_) return false;
    folder_ = corvane_e2e::recordingFolder(*host_);
    if (folder_.empty() || !corvane_e2e::waitForRecorderJoin(folder_, channel)) {
      return fail(error, "the recorder did not join (see " + dir + "host" + std::to_string(index) + ".log)");
    }
    const std::string pid_path = wrap_ + "corvane.pid";
    if (!corvane_e2e::waitUntil([&] { return access(pid_path.c_str(), F_OK) == 0; }, 10000)) {
      return fail(error, "the measuring parent wrote no pid");
    }
    pid_ = static_cast<pid_t>(std::atol(corvane_e2e::readFile(pid_path).c_str()));
    return pid_ > 0 || fail(error, "no recorder pid");
  }

  // The host leaves; the library stops the recorder, whose measuring parent then writes what it
  // cost.
  bool stop(Usage* usage, long* pss_kb, long* private_kb, std::string* error) {
    const std::string usage_path = wrap_ + "corvane.rusage";
    host_->stop(60000);
    if (!corvane_e2e::waitUntil([&] { return access(usage_path.c_str(), F_OK) == 0; }, 10000)) {
      return fail(error, "the recorder's usage was not written");
    }
    std::istringstream text(corvane_e2e::readFile(usage_path));
    text >> usage->cpu_s >> usage->max_rss_kb >> *pss_kb >> *private_kb;
    return true;
  }

  pid_t pid() const { return pid_; }
  const std::string& folder() const { return folder_; }
  // More arguments for the host (before start).
  void setHostArgs(std::vector<std::string> args) { host_args_ = std::move(args); }

 private:
  static bool fail(std::string* error, const std::string& text) {
    *error = text;
    return false;
  }

  std::string wrap_;
  std::string folder_;
  std::vector<std::string> host_args_;
  std::unique_ptr<corvane_e2e::ChildProcess> host_;
  pid_t pid_ = 0;
};

corvane_e2e::TalkerOptions talkerOptions(const std::string& lookup, const std::string& channel, bool live,
                                         int seconds) {
  corvane_e2e::TalkerOptions talker;
  talker.app_id = corvane_e2e::kAppId;
  talker.channel = channel;
  talker.lookup = lookup;
  talker.uid = kTalkerUid;
  talker.video = "h264";
  talker.tone_hz = kToneHz;
  talker.duration_s = seconds;
  talker.live = live;
  talker.extra_args = {"--size", kSize, "--fps", std::to_string(kFps)};
  return talker;
}

Recording fail(Recording r, const std::string& error) {
  r.error = error;
  return r;
}

// The talker's 60 s through the stand-ins into the shipped recorder, started by the example host.
Recording recordTalker(const std::string& dir, bool live, const CoreSplit& cores = CoreSplit()) {
  Recording r;
  const corvane_e2e::Programs programs = corvane_e2e::Programs::built();
  std::string error;
  corvane_e2e::Standin standin(programs, dir + "standin.log");
  {
    ThreadCores remote(&cores.remote);
    if (!standin.start(&error)) return fail(r, "stand-in: " + error);
  }

  const std::string channel = "recorder-bench";
  MeasuredRecorder recorder;
  {
    ThreadCores local(&cores.recorder);
    if (!recorder.start(dir, 0, standin.lookup(), channel, live, 30, &error)) return fail(r, "host: " + error);
  }

  r.sent_h264 = dir + "sent.h264";
  r.sent_opus = dir + "sent.ogg";
  corvane_e2e::TalkerOptions talker = talkerOptions(standin.lookup(), channel, live, kSeconds);
  talker.record_video = r.sent_h264;
  talker.extra_args.push_back("--record-audio");
  talker.extra_args.push_back(r.sent_opus);
  const std::map<long, ThreadStat> before = sampleThreads(recorder.pid());
  r.before_cpu_s = recorder_bench::processCpu(recorder.pid());
  const double start = nowSeconds();
  std::unique_ptr<corvane_e2e::ChildProcess> sender;
  {
    ThreadCores remote(&cores.remote);
    sender = corvane_e2e::startTalker(programs, talker, dir + "talker.log", &error);
  }
  if (!sender) return fail(r, "talker: " + error);
  std::this_thread::sleep_for(std::chrono::seconds(kStartupSeconds));
  const std::map<long, ThreadStat> started = sampleThreads(recorder.pid());
  const double steady_start = nowSeconds();
  r.startup_cpu_s = cpuOf(threadDelta(before, started));
  // The threads are read while the user is still there: a departed user's decode thread is gone.
  std::this_thread::sleep_for(std::chrono::seconds(kSeconds - 2 - kStartupSeconds));
  const std::map<long, ThreadStat> after = sampleThreads(recorder.pid());
  const double after_cpu_s = recorder_bench::processCpu(recorder.pid());
  r.threads = threadDelta(before, after);
  r.threads_s = nowSeconds() - start;
  r.steady_threads = threadDelta(started, after);
  r.steady_s = nowSeconds() - steady_start;
  if (!sender->exitedCleanly((kSeconds + 60) * 1000)) return fail(r, "the talker failed (see " + dir + "talker.log)");

  if (!recorder.stop(&r.corvane, &r.corvane_pss_kb, &r.corvane_private_kb, &error)) return fail(r, error);
  r.tail_cpu_s = r.corvane.cpu_s - after_cpu_s;
  const std::string folder = recorder.folder();
  r.folder = folder;
  for (const std::string& name : corvane_e2e::filesIn(folder, ".mp4")) {
    const int frames = countPackets(folder + name, AVMEDIA_TYPE_VIDEO);
    if (frames > 0) r.recorded_frames += frames;
  }
  namespace rc = tavro::tools::recording_check;
  const rc::Verdict frames = rc::checkH264(folder, kTalkerUid, r.sent_h264, TAVRO_FFMPEG_PROGRAM);
  const rc::Verdict tone = rc::checkTone(folder, kTalkerUid, kToneHz, 2.0);
  r.frames_ok = frames.passed;
  r.tone_ok = tone.passed;
  r.checks = frames.line + "\n" + tone.line;
  return r;
}

void keepOnFailure(corvane_e2e::ScratchDir& dir) {
  dir.keep();
  std::fprintf(stderr, "recorder_bench: kept %s\n", dir.path().c_str());
}

// Checks a recording for a row: the talker's record readable and some video recorded (a
// recorder that wrote none would look cheap). The frames sent, or 0 with the row skipped.
int sentFramesOrSkip(benchmark::State& state, corvane_e2e::ScratchDir& dir, const Recording& r) {
  if (!r.error.empty()) {
    keepOnFailure(dir);
    state.SkipWithError(r.error.c_str());
    return 0;
  }
  const int sent_frames = countPackets(r.sent_h264, AVMEDIA_TYPE_VIDEO, "h264");
  if (sent_frames <= 0) {
    keepOnFailure(dir);
    state.SkipWithError("the talker's video record cannot be read");
    return 0;
  }
  if (r.recorded_frames <= 0) {
    keepOnFailure(dir);
    state.SkipWithError(("the recorder wrote no video of the " + std::to_string(sent_frames) + " frames sent (see " +
                         dir.path() + ")")
                            .c_str());
    return 0;
  }
  return sent_frames;
}

// Median, smallest and largest of a row's ratios, for its counters and its printed line.
void reportRatios(benchmark::State& state, const std::string& name, const std::vector<double>& ratios) {
  const double median = tavro_bench::Median(ratios);
  const auto range = std::minmax_element(ratios.begin(), ratios.end());
  std::printf("%s: median %.2f of %zu runs (%.2f to %.2f)\n", name.c_str(), median, ratios.size(), *range.first,
              *range.second);
  state.counters[name] = median;
  state.counters[name + "_min"] = *range.first;
  state.counters[name + "_max"] = *range.second;
}

// Argument: 1 for a live channel (the recorder's RTP road for H.264), 0 for a communication
// channel (its standard road in unified communication). Five recordings, each followed by
// FFmpeg's job on what the talker sent, three times (it is short, and its cost varies from one
// run to the next: the spread is printed beside the mean the run's ratio uses).
void BM_RecordTalkerAgainstFfmpeg(benchmark::State& state) {
  constexpr int kReferenceRuns = 3;
  const bool live = state.range(0) != 0;
  for (auto _ : state) {
    const double load_before = loadAverage();
    std::vector<double> ratios, recorder_cpu, ffmpeg_cpu;
    bool all_frames_ok = true;
    bool all_tones_ok = true;
    Recording last;
    int sent_frames = 0;
    for (int run = 0; run < kRecordingRuns; ++run) {
      corvane_e2e::ScratchDir dir("recorder_bench");
      if (dir.path().empty()) {
        state.SkipWithError("no scratch folder");
        return;
      }
      const Recording r = recordTalker(dir.path(), live);
      sent_frames = sentFramesOrSkip(state, dir, r);
      if (sent_frames == 0) return;
      double ffmpeg_s = 0;
      double ffmpeg_min_s = 0;
      double ffmpeg_max_s = 0;
      for (int i = 0; i < kReferenceRuns; ++i) {
        Usage u;
        if (!ffmpegReference(dir.path(), r.sent_h264, r.sent_opus, &u)) {
          keepOnFailure(dir);
          state.SkipWithError("ffmpeg failed on what the talker sent");
          return;
        }
        ffmpeg_s += u.cpu_s / kReferenceRuns;
        ffmpeg_min_s = i == 0 ? u.cpu_s : std::min(ffmpeg_min_s, u.cpu_s);
        ffmpeg_max_s = std::max(ffmpeg_max_s, u.cpu_s);
      }
      const double ratio = ffmpeg_s > 0 ? r.corvane.cpu_s / ffmpeg_s : 0;
      std::printf("%s channel, run %d: recorder %.3f CPU s, ffmpeg %.3f CPU s (%.3f to %.3f), ratio %.2f,"
                  " %d of %d frames, load %.2f\n  %s\n",
                  live ? "live" : "communication", run + 1, r.corvane.cpu_s, ffmpeg_s, ffmpeg_min_s,
                  ffmpeg_max_s, ratio, r.recorded_frames, sent_frames, loadAverage(), r.checks.c_str());
      printThreads("while the talker sent", r.threads, r.threads_s);
      if (!r.frames_ok || !r.tone_ok) keepOnFailure(dir);
      all_frames_ok = all_frames_ok && r.frames_ok;
      all_tones_ok = all_tones_ok && r.tone_ok;
      ratios.push_back(ratio);
      recorder_cpu.push_back(r.corvane.cpu_s);
      ffmpeg_cpu.push_back(ffmpeg_s);
      last = r;
    }
    const double stream_s = static_cast<double>(sent_frames) / kFps;
    reportRatios(state, "ratio_to_ffmpeg", ratios);
    // The row's time: the recorder's median CPU seconds.
    state.SetIterationTime(tavro_bench::Median(recorder_cpu));
    state.counters["stream_s"] = stream_s;
    state.counters["sent_frames"] = sent_frames;
    state.counters["recorded_frames"] = last.recorded_frames;
    state.counters["recorder_cpu_s_per_stream_s"] = tavro_bench::Median(recorder_cpu) / stream_s;
    state.counters["ffmpeg_cpu_s_per_stream_s"] = tavro_bench::Median(ffmpeg_cpu) / stream_s;
    state.counters["recorder_peak_rss_mb"] = last.corvane.max_rss_kb / 1024.0;
    state.counters["recorder_peak_pss_mb"] = last.corvane_pss_kb / 1024.0;
    state.counters["recorder_peak_private_mb"] = last.corvane_private_kb / 1024.0;
    state.counters["runs"] = kRecordingRuns;
    state.counters["frames_ok"] = all_frames_ok ? 1 : 0;
    state.counters["tone_ok"] = all_tones_ok ? 1 : 0;
    state.counters["load_1m_before"] = load_before;
    state.counters["load_1m_after"] = loadAverage();
  }
}
BENCHMARK(BM_RecordTalkerAgainstFfmpeg)->ArgName("live")->Arg(1)->Arg(0)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// ---------------------------------------------------------------------------------------------
// BM_RecordTalkerAgainstGstreamer: see the rows at the top.

// Five pairs, the order within a pair alternating. GStreamer receives the media of the latest
// recording: the talker draws every picture and tone block from its number alone, so each run
// sends the same bytes. The first pair starts with the recorder, which makes the first media.
void BM_RecordTalkerAgainstGstreamer(benchmark::State& state) {
  constexpr int kPairs = 5;
  const bool same_coder = state.range(0) == 1;
  for (auto _ : state) {
    if (access(kGstLaunch, X_OK) != 0) {
      state.SkipWithError("GStreamer is not installed (scripts/bench.sh installs it)");
      return;
    }
    const double load_before = loadAverage();
    corvane_e2e::ScratchDir media_dir("recorder_bench_gst_media");
    std::vector<double> ratios, recorder_cpu, gst_cpu, recorder_steady, gst_steady, recorder_start, gst_start;
    bool all_frames_ok = true;
    bool all_tones_ok = true;
    int sent_frames = 0;
    Recording media;  // the latest recording, whose records GStreamer receives
    PeerRun last_gst;
    Recording last_recorder;
    for (int turn = 0; turn < 2 * kPairs; ++turn) {
      const int pair = turn / 2;
      const bool recorder_first = pair % 2 == 0;
      const bool recorder_turn = (turn % 2 == 0) == recorder_first;
      corvane_e2e::ScratchDir dir(recorder_turn ? "recorder_bench_live" : "recorder_bench_gst");
      if (dir.path().empty() || media_dir.path().empty()) {
        state.SkipWithError("no scratch folder");
        return;
      }
      if (recorder_turn) {
        const Recording r = recordTalker(dir.path(), true);
        sent_frames = sentFramesOrSkip(state, dir, r);
        if (sent_frames == 0) return;
        if (!r.frames_ok || !r.tone_ok) keepOnFailure(dir);
        all_frames_ok = all_frames_ok && r.frames_ok;
        all_tones_ok = all_tones_ok && r.tone_ok;
        // The records outlive this run's folder: the next GStreamer turn sends them.
        media = r;
        media.sent_h264 = media_dir.path() + "sent.h264";
        media.sent_opus = media_dir.path() + "sent.ogg";
        if (rename(r.sent_h264.c_str(), media.sent_h264.c_str()) != 0 ||
            rename(r.sent_opus.c_str(), media.sent_opus.c_str()) != 0) {
          state.SkipWithError("cannot keep the talker's records");
          return;
        }
        std::printf("pair %d: recorder %.3f CPU s (joining %.3f, first %d s %.3f, then %.2f ms per stream-second,"
                    " last 2 s and end %.3f), %d of %d frames, load %.2f\n  %s\n",
                    pair + 1, r.corvane.cpu_s, r.before_cpu_s, kStartupSeconds, r.startup_cpu_s,
                    cpuOf(r.steady_threads) * 1e3 / r.steady_s, r.tail_cpu_s, r.recorded_frames, sent_frames,
                    loadAverage(), r.checks.c_str());
        recorder_cpu.push_back(r.corvane.cpu_s);
        recorder_start.push_back(r.startup_cpu_s);
        recorder_steady.push_back(cpuOf(r.steady_threads) / r.steady_s);
        last_recorder = r;
      } else {
        const PeerRun g = gstreamerReceive(dir.path(), media, same_coder ? "fast" : "twoloop");
        if (!g.error.empty()) {
          keepOnFailure(dir);
          state.SkipWithError(g.error.c_str());
          return;
        }
        std::printf("pair %d: gstreamer %.3f CPU s (starting %.3f, first %d s %.3f, then %.2f ms per stream-second,"
                    " end %.3f), %d of %d frames, %d AAC frames, load %.2f\n",
                    pair + 1, g.usage.cpu_s, g.before_cpu_s, kStartupSeconds, g.startup_cpu_s,
                    cpuOf(g.steady_threads) * 1e3 / g.steady_s, g.tail_cpu_s, g.frames, sent_frames,
                    g.audio_frames, loadAverage());
        gst_cpu.push_back(g.usage.cpu_s);
        gst_start.push_back(g.startup_cpu_s);
        gst_steady.push_back(cpuOf(g.steady_threads) / g.steady_s);
        last_gst = g;
      }
      if (recorder_cpu.size() == gst_cpu.size()) {
        ratios.push_back(gst_cpu.back() > 0 ? recorder_cpu.back() / gst_cpu.back() : 0);
      }
    }
    printThreads("recorder, steady state (last pair)", last_recorder.steady_threads, last_recorder.steady_s);
    printThreads("gstreamer, steady state (last pair)", last_gst.steady_threads, last_gst.steady_s);
    reportRatios(state, "ratio_to_gstreamer", ratios);
    state.SetIterationTime(tavro_bench::Median(recorder_cpu));
    state.counters["recorder_cpu_s"] = tavro_bench::Median(recorder_cpu);
    state.counters["gstreamer_cpu_s"] = tavro_bench::Median(gst_cpu);
    state.counters["recorder_startup_cpu_s"] = tavro_bench::Median(recorder_start);
    state.counters["gstreamer_startup_cpu_s"] = tavro_bench::Median(gst_start);
    state.counters["recorder_steady_ms_per_stream_s"] = tavro_bench::Median(recorder_steady) * 1e3;
    state.counters["gstreamer_steady_ms_per_stream_s"] = tavro_bench::Median(gst_steady) * 1e3;
    state.counters["recorder_peak_rss_mb"] = last_recorder.corvane.max_rss_kb / 1024.0;
    state.counters["gstreamer_peak_rss_mb"] = last_gst.usage.max_rss_kb / 1024.0;
    state.counters["sent_frames"] = sent_frames;
    state.counters["gstreamer_frames"] = last_gst.frames;
    state.counters["frames_ok"] = all_frames_ok ? 1 : 0;
    state.counters["tone_ok"] = all_tones_ok ? 1 : 0;
    state.counters["load_1m_before"] = load_before;
  }
}
BENCHMARK(BM_RecordTalkerAgainstGstreamer)->ArgName("same_aac_coder")->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// Every core the recorder may run on spins in a child of this program (ordinary priority, one
// pinned to each core) while the talker's 60 s are recorded: the recorded tone must have no
// dropout, as its audio may not depend on how punctually the recorder's threads wake. The row
// shows the longest gap in the tone (10 ms resolution; aim: none of 30 ms or more) and checks
// the frames too.
// The talker and the stand-in stand for other machines: they run on two cores of their own that
// nothing spins on. Even so a user's first packets may reach the recorder's socket in a burst now
// and then; the user's jitter buffer, which plays from the first packet and builds its delay step
// by step, cannot bridge a pause there, nor could any receiver of that stream. The aim therefore
// holds from the user's first second on; the whole tone's longest gap is shown beside it
// (no_dropout_at_start).
void BM_LoadedMachineTone(benchmark::State& state) {
  constexpr double kMaxGapMs = 30;
  constexpr double kSenderStartMs = 1000;
  constexpr int kRemoteCores = 2;
  for (auto _ : state) {
    corvane_e2e::ScratchDir dir("recorder_bench_loaded");
    if (dir.path().empty()) {
      state.SkipWithError("no scratch folder");
      return;
    }
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    // The remote side's cores: the two highest this program may not run on, else the highest one
    // it may.
    cpu_set_t mine;
    CPU_ZERO(&mine);
    if (cores < 2 || sched_getaffinity(0, sizeof(mine), &mine) != 0) {
      state.SkipWithError("needs two cores and its own core set");
      return;
    }
    CoreSplit split;
    for (long core = cores - 1; core >= 0 && CPU_COUNT(&split.remote) < kRemoteCores; --core) {
      if (!CPU_ISSET(static_cast<int>(core), &mine)) CPU_SET(static_cast<int>(core), &split.remote);
    }
    for (long core = cores - 1; core >= 0 && CPU_COUNT(&split.remote) == 0; --core) {
      if (CPU_ISSET(static_cast<int>(core), &mine)) CPU_SET(static_cast<int>(core), &split.remote);
    }
    CPU_ZERO(&split.recorder);
    for (long core = 0; core < cores; ++core) {
      const int c = static_cast<int>(core);
      if (CPU_ISSET(c, &mine) && !CPU_ISSET(c, &split.remote)) CPU_SET(c, &split.recorder);
    }
    if (CPU_COUNT(&split.recorder) == 0) {
      state.SkipWithError("no core left for the recorder beside the remote side's");
      return;
    }
    std::string remote_cores;
    std::vector<pid_t> spinners;
    for (long core = 0; core < cores; ++core) {
      if (CPU_ISSET(static_cast<int>(core), &split.remote)) {
        remote_cores += (remote_cores.empty() ? "" : ",") + std::to_string(core);
        continue;
      }
      const pid_t pid = fork();
      if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(static_cast<int>(core), &one);
        sched_setaffinity(0, sizeof(one), &one);
        volatile uint64_t spin = 0;
        for (;;) spin = spin + 1;
      }
      if (pid > 0) spinners.push_back(pid);
    }
    const double load_before = loadAverage();
    const Recording r = recordTalker(dir.path(), true, split);
    for (pid_t pid : spinners) kill(pid, SIGKILL);
    for (pid_t pid : spinners) waitpid(pid, nullptr, 0);
    if (!r.error.empty()) {
      keepOnFailure(dir);
      state.SkipWithError(r.error.c_str());
      return;
    }
    namespace rc = tavro::tools::recording_check;
    const rc::Verdict gap = rc::checkToneGap(r.folder, kTalkerUid, kToneHz, kMaxGapMs, kSenderStartMs);
    const rc::Verdict whole = rc::checkToneGap(r.folder, kTalkerUid, kToneHz, kMaxGapMs);
    std::printf("loaded machine (%zu spinning cores, %d for the recorder, cores %s for the talker and"
                " stand-in, load %.2f): %d frames recorded\n  %s\n  %s\n  the whole tone, with the"
                " talker's start: %s\n",
                spinners.size(), CPU_COUNT(&split.recorder), remote_cores.c_str(), loadAverage(),
                r.recorded_frames, r.checks.c_str(), gap.line.c_str(), whole.line.c_str());
    if (!gap.passed || !r.frames_ok || !r.tone_ok) keepOnFailure(dir);
    state.SetIterationTime(r.corvane.cpu_s);
    state.counters["spinning_cores"] = static_cast<double>(spinners.size());
    state.counters["recorder_cores"] = CPU_COUNT(&split.recorder);
    state.counters["recorded_frames"] = r.recorded_frames;
    state.counters["frames_ok"] = r.frames_ok ? 1 : 0;
    state.counters["tone_ok"] = r.tone_ok ? 1 : 0;
    state.counters["no_dropout"] = gap.passed ? 1 : 0;
    state.counters["no_dropout_at_start"] = whole.passed ? 1 : 0;
    state.counters["load_1m_before"] = load_before;
  }
}
BENCHMARK(BM_LoadedMachineTone)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The channel's only user sends nothing: what the recorder costs while it waits. The talker logs
// in without audio or video and stays 60 s; the recorder's threads are read once the user has
// been in the channel for 3 s and again 50 s later.
void BM_SilentChannel(benchmark::State& state) {
  constexpr int kSilentSeconds = 60;
  constexpr int kSettleMs = 3000;
  constexpr int kWindowMs = 50000;
  for (auto _ : state) {
    corvane_e2e::ScratchDir dir("recorder_bench_silent");
    if (dir.path().empty()) {
      state.SkipWithError("no scratch folder");
      return;
    }
    const corvane_e2e::Programs programs = corvane_e2e::Programs::built();
    std::string error;
    corvane_e2e::Standin standin(programs, dir.path() + "standin.log");
    if (!standin.start(&error)) {
      keepOnFailure(dir);
      state.SkipWithError(("stand-in: " + error).c_str());
      return;
    }
    const std::string channel = "recorder-bench-silent";
    MeasuredRecorder recorder;
    // The idle limit lies beyond the silence: the recorder stays for the whole window.
    if (!recorder.start(dir.path(), 0, standin.lookup(), channel, true, 600, &error)) {
      keepOnFailure(dir);
      state.SkipWithError(("host: " + error).c_str());
      return;
    }
    corvane_e2e::TalkerOptions talker = talkerOptions(standin.lookup(), channel, true, kSilentSeconds);
    talker.video = "none";
    talker.extra_args = {"--no-audio"};
    std::unique_ptr<corvane_e2e::ChildProcess> sender =
        corvane_e2e::startTalker(programs, talker, dir.path() + "talker.log", &error);
    if (!sender || !sender->waitForOutput("logged in")) {
      keepOnFailure(dir);
      state.SkipWithError("the silent talker did not log in");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kSettleMs));
    const double load_before = loadAverage();
    const std::map<long, ThreadStat> before = sampleThreads(recorder.pid());
    const double start = nowSeconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(kWindowMs));
    const std::map<long, ThreadStat> after = sampleThreads(recorder.pid());
    const double seconds = nowSeconds() - start;
    std::printf("silent channel, load %.2f\n", loadAverage());
    const ThreadTotals totals = printThreads("one silent user", threadDelta(before, after), seconds);
    sender->exitedCleanly((kSilentSeconds + 30) * 1000);
    Usage usage;
    long pss_kb = 0;
    long private_kb = 0;
    if (!recorder.stop(&usage, &pss_kb, &private_kb, &error)) {
      keepOnFailure(dir);
      state.SkipWithError(error.c_str());
      return;
    }
    state.SetIterationTime(totals.cpu_per_s * seconds);
    state.counters["window_s"] = seconds;
    state.counters["recorder_cpu_s_per_s"] = totals.cpu_per_s;
    state.counters["recorder_wakeups_per_s"] = totals.wakeups_per_s;
    state.counters["recorder_peak_rss_mb"] = usage.max_rss_kb / 1024.0;
    state.counters["load_1m_before"] = load_before;
  }
}
BENCHMARK(BM_SilentChannel)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// Eight channels, each with its own talker and recorder, at once: the proportional set says what
// one more channel costs a machine that already records several (shared library pages are split
// among the recorders). The sets of all eight are read together every 500 ms while the talkers
// send; the row shows the largest mean over the eight, the largest single one, and the peak
// resident set of one recorder.
void BM_EightRecorders(benchmark::State& state) {
  constexpr int kRecorders = 8;
  constexpr int kTalkSeconds = 20;
  for (auto _ : state) {
    corvane_e2e::ScratchDir dir("recorder_bench_eight");
    if (dir.path().empty()) {
      state.SkipWithError("no scratch folder");
      return;
    }
    const corvane_e2e::Programs programs = corvane_e2e::Programs::built();
    std::string error;
    corvane_e2e::Standin standin(programs, dir.path() + "standin.log");
    if (!standin.start(&error)) {
      keepOnFailure(dir);
      state.SkipWithError(("stand-in: " + error).c_str());
      return;
    }
    std::vector<std::unique_ptr<MeasuredRecorder>> recorders;
    for (int i = 0; i < kRecorders; ++i) {
      recorders.push_back(std::make_unique<MeasuredRecorder>());
      if (!recorders.back()->start(dir.path(), i, standin.lookup(), "recorder-bench-" + std::to_string(i), true,
                                   60, &error)) {
        keepOnFailure(dir);
        state.SkipWithError(("host: " + error).c_str());
        return;
      }
    }
    const double load_before = loadAverage();
    std::vector<std::unique_ptr<corvane_e2e::ChildProcess>> talkers;
    for (int i = 0; i < kRecorders; ++i) {
      talkers.push_back(corvane_e2e::startTalker(
          programs, talkerOptions(standin.lookup(), "recorder-bench-" + std::to_string(i), true, kTalkSeconds),
          dir.path() + "talker" + std::to_string(i) + ".log", &error));
      if (!talkers.back()) {
        keepOnFailure(dir);
        state.SkipWithError(("talker: " + error).c_str());
        return;
      }
    }
    double peak_mean_kb = 0;
    long peak_one_kb = 0;
    std::atomic<bool> sending{true};
    std::thread sampler([&] {
      while (sending) {
        long sum = 0;
        for (const auto& r : recorders) {
          const long pss = sampleMemory("/proc/" + std::to_string(r->pid()) + "/smaps_rollup").pss_kb;
          sum += pss;
          peak_one_kb = std::max(peak_one_kb, pss);
        }
        peak_mean_kb = std::max(peak_mean_kb, static_cast<double>(sum) / kRecorders);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
      }
    });
    bool talkers_ok = true;
    for (auto& t : talkers) talkers_ok = t->exitedCleanly((kTalkSeconds + 60) * 1000) && talkers_ok;
    sending = false;
    sampler.join();
    long max_rss_kb = 0;
    double cpu_s = 0;
    for (auto& r : recorders) {
      Usage usage;
      long pss_kb = 0;
      long private_kb = 0;
      if (!r->stop(&usage, &pss_kb, &private_kb, &error)) {
        keepOnFailure(dir);
        state.SkipWithError(error.c_str());
        return;
      }
      max_rss_kb = std::max(max_rss_kb, usage.max_rss_kb);
      cpu_s += usage.cpu_s;
    }
    if (!talkers_ok) {
      keepOnFailure(dir);
      state.SkipWithError("a talker failed");
      return;
    }
    std::printf("eight recorders, load %.2f\n", loadAverage());
    state.SetIterationTime(cpu_s);
    state.counters["recorders"] = kRecorders;
    state.counters["pss_per_recorder_mb"] = peak_mean_kb / 1024.0;
    state.counters["pss_largest_mb"] = peak_one_kb / 1024.0;
    state.counters["rss_peak_one_mb"] = max_rss_kb / 1024.0;
    state.counters["load_1m_before"] = load_before;
  }
}
BENCHMARK(BM_EightRecorders)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// ---------------------------------------------------------------------------------------------
// BM_MixedCompositeAgainstFfmpeg: a communication channel of four talkers (640x360, 15 fps
// H.264 and Opus tones) recorded in mixing mode: the recorder composes them 2x2 into 1280x720 at
// 15 fps by the host's layout, encodes the picture with x264 and the mixed audio to AAC, into one
// MP4. Its CPU seconds and peak resident set come from wait4() (the measuring parent). The
// reference in the same run: ffmpeg on the four talkers' own records, xstack 2x2 and amix,
// libx264 veryfast at the same bit rate and AAC, into one MP4. Aim: ratio_to_ffmpeg at most 1.0.
constexpr int kMixBenchSeconds = 30;
constexpr int kMixBenchFps = 15;
constexpr int kMixBenchKbps = 1200;  // inside a communication channel's range at 1280x720, 15 fps
constexpr uint32_t kMixBenchUids[4] = {2101, 2102, 2103, 2104};
constexpr double kMixBenchTones[4] = {440, 620, 830, 1010};

bool ffmpegComposite(const std::string& dir, const std::vector<std::string>& h264, const std::vector<std::string>& opus,
                     Usage* usage) {
  std::vector<std::string> argv = {TAVRO_FFMPEG_PROGRAM, "-y", "-nostdin", "-v", "error"};
  for (const std::string& v : h264) {
    for (const char* a : {"-f", "h264", "-framerate"}) argv.push_back(a);
    argv.push_back(std::to_string(kMixBenchFps));
    argv.push_back("-i");
    argv.push_back(v);
  }
  for (const std::string& a : opus) {
    argv.push_back("-i");
    argv.push_back(a);
  }
  const std::string kbps = std::to_string(kMixBenchKbps) + "k";
  for (const std::string& a :
       {std::string("-filter_complex"),
        std::string("[0:v][1:v][2:v][3:v]xstack=inputs=4:layout=0_0|w0_0|0_h0|w0_h0[v];"
                    "[4:a][5:a][6:a][7:a]amix=inputs=4[a]"),
        std::string("-map"), std::string("[v]"), std::string("-map"), std::string("[a]"), std::string("-c:v"),
        std::string("libx264"), std::string("-preset"), std::string("veryfast"), std::string("-b:v"), kbps,
        std::string("-r"), std::to_string(kMixBenchFps), std::string("-c:a"), std::string("aac"),
        std::string("-aac_coder"), std::string("fast"), std::string("-b:a"), std::string("48k"), std::string("-ar"), std::string("48000"), std::string("-ac"),
        std::string("1"), std::string("-f"), std::string("mp4"), dir + "reference-mix.mp4"}) {
    argv.push_back(a);
  }
  const tavro_bench::ChildRun run = tavro_bench::RunChild(argv, dir + "ffmpeg-mix.log");
  usage->cpu_s = run.cpu_s;
  usage->max_rss_kb = run.max_rss_kb;
  return run.ok;
}

// The size of the first video stream of a file; false when it has none.
bool videoSizeOf(const std::string& path, int* width, int* height) {
  AVFormatContext* in = nullptr;
  if (avformat_open_input(&in, path.c_str(), nullptr, nullptr) < 0) return false;
  bool found = false;
  if (avformat_find_stream_info(in, nullptr) >= 0) {
    const int stream = av_find_best_stream(in, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (stream >= 0) {
      *width = in->streams[stream]->codecpar->width;
      *height = in->streams[stream]->codecpar->height;
      found = true;
    }
  }
  avformat_close_input(&in);
  return found;
}

void BM_MixedCompositeAgainstFfmpeg(benchmark::State& state) {
  for (auto _ : state) {
    const double load_before = loadAverage();
    corvane_e2e::ScratchDir scratch("recorder_bench_mix");
    if (scratch.path().empty()) {
      state.SkipWithError("no scratch folder");
      return;
    }
    const std::string dir = scratch.path();
    const corvane_e2e::Programs programs = corvane_e2e::Programs::built();
    std::string error;
    corvane_e2e::Standin standin(programs, dir + "standin.log");
    if (!standin.start(&error)) {
      state.SkipWithError(("stand-in: " + error).c_str());
      return;
    }
    const std::string channel = "recorder-bench-mix";
    std::string layout;
    for (int i = 0; i < 4; ++i) {
      layout += (i ? ";" : "") + std::to_string(kMixBenchUids[i]) + ":" + (i % 2 ? "0.5" : "0") + "," +
                (i / 2 ? "0.5" : "0") + ",0.5,0.5";
    }
    MeasuredRecorder recorder;
    recorder.setHostArgs({"--isMixingEnabled", "1", "--mixResolution",
                          "1280,720," + std::to_string(kMixBenchFps) + "," + std::to_string(kMixBenchKbps),
                          "--mixedVideoAudio", "1", "--layout", layout});
    if (!recorder.start(dir, 0, standin.lookup(), channel, false, 30, &error)) {
      keepOnFailure(scratch);
      state.SkipWithError(("host: " + error).c_str());
      return;
    }
    std::vector<std::unique_ptr<corvane_e2e::ChildProcess>> talkers;
    std::vector<std::string> sent_h264, sent_opus;
    for (int i = 0; i < 4; ++i) {
      corvane_e2e::TalkerOptions t;
      t.app_id = corvane_e2e::kAppId;
      t.channel = channel;
      t.lookup = standin.lookup();
      t.uid = kMixBenchUids[i];
      t.tone_hz = kMixBenchTones[i];
      t.duration_s = kMixBenchSeconds;
      sent_h264.push_back(dir + "sent-" + std::to_string(t.uid) + ".h264");
      sent_opus.push_back(dir + "sent-" + std::to_string(t.uid) + ".ogg");
      t.record_video = sent_h264.back();
      t.extra_args = {"--size", "640x360", "--fps", std::to_string(kMixBenchFps), "--record-audio", sent_opus.back()};
      talkers.push_back(corvane_e2e::startTalker(programs, t, dir + "talker-" + std::to_string(t.uid) + ".log", &error));
      if (!talkers.back()) {
        keepOnFailure(scratch);
        state.SkipWithError(("talker: " + error).c_str());
        return;
      }
    }
    for (auto& t : talkers) {
      if (!t->exitedCleanly((kMixBenchSeconds + 60) * 1000)) {
        keepOnFailure(scratch);
        state.SkipWithError("a talker failed");
        return;
      }
    }
    Usage corvane;
    long pss_kb = 0, private_kb = 0;
    if (!recorder.stop(&corvane, &pss_kb, &private_kb, &error)) {
      keepOnFailure(scratch);
      state.SkipWithError(error.c_str());
      return;
    }
    // A recorder that composed no picture would look cheap.
    int mixed_frames = 0, width = 0, height = 0;
    for (const std::string& name : corvane_e2e::filesIn(recorder.folder(), ".mp4")) {
      const int frames = countPackets(recorder.folder() + name, AVMEDIA_TYPE_VIDEO);
      if (frames > 0) mixed_frames += frames;
      videoSizeOf(recorder.folder() + name, &width, &height);
    }
    if (mixed_frames <= 0) {
      keepOnFailure(scratch);
      state.SkipWithError(("the recorder wrote no composed video (see " + dir + ")").c_str());
      return;
    }
    // Nor would a smaller picture than the one asked.
    if (width != 1280 || height != 720) {
      keepOnFailure(scratch);
      state.SkipWithError(("the recorder composed " + std::to_string(width) + "x" + std::to_string(height) +
                           ", not the 1280x720 asked (see " + dir + ")").c_str());
      return;
    }
    Usage reference;
    if (!ffmpegComposite(dir, sent_h264, sent_opus, &reference)) {
      keepOnFailure(scratch);
      state.SkipWithError("ffmpeg failed on what the talkers sent");
      return;
    }
    const double ratio = reference.cpu_s > 0 ? corvane.cpu_s / reference.cpu_s : 0;
    std::printf("mixed 2x2 1280x720 %d fps: recorder %.3f CPU s (%d frames), ffmpeg %.3f CPU s, ratio %.2f,"
                " recorder peak RSS %.1f MB, ffmpeg %.1f MB, load %.2f\n",
                kMixBenchFps, corvane.cpu_s, mixed_frames, reference.cpu_s, ratio, corvane.max_rss_kb / 1024.0,
                reference.max_rss_kb / 1024.0, loadAverage());
    state.SetIterationTime(corvane.cpu_s);
    state.counters["mixed_frames"] = mixed_frames;
    state.counters["recorder_cpu_s_per_s"] = corvane.cpu_s / kMixBenchSeconds;
    state.counters["ffmpeg_cpu_s_per_s"] = reference.cpu_s / kMixBenchSeconds;
    state.counters["ratio_to_ffmpeg"] = ratio;
    state.counters["recorder_peak_rss_mb"] = corvane.max_rss_kb / 1024.0;
    state.counters["ffmpeg_peak_rss_mb"] = reference.max_rss_kb / 1024.0;
    state.counters["load_1m_before"] = load_before;
  }
}
BENCHMARK(BM_MixedCompositeAgainstFfmpeg)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  const char* name = std::strrchr(argv[0], '/');
  if (std::strcmp(name != nullptr ? name + 1 : argv[0], "corvane") == 0) return measureMain(argc, argv);
  av_log_set_level(AV_LOG_ERROR);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
