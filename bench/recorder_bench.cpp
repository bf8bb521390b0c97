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
// Counters: recorder_cpu_s_per_stream_s, ffmpeg_cpu_s_per_stream_s, ratio_to_ffmpeg (aim: at
// most 1.5), recorder_peak_rss_mb with the peak proportional and private sets beside it (aim:
// under 30 per channel), and sent/recorded frame counts so that a run
// in which the recorder missed frames is seen as such.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include "child_run.h"
#include "e2e_support.h"

namespace {

constexpr int kSeconds = 60;
constexpr int kFps = 30;
constexpr char kSize[] = "1280x720";

// ---------------------------------------------------------------------------------------------
// The measuring parent. The host starts "<dir>/corvane"; that is this program, which runs
// "<dir>/corvane.real" (a link to the shipped recorder) as its only child with the same
// arguments and environment, hands every stopping signal on to it, and when it ends writes
// "<user s> <system s> <peak RSS kB>" to "<dir>/corvane.rusage" and ends the same way.

volatile sig_atomic_t g_child = 0;

void forwardSignal(int signal_no) {
  if (g_child > 0) kill(static_cast<pid_t>(g_child), signal_no);
}

struct MemorySample {
  long pss_kb = 0;
  long private_kb = 0;  // private clean + private dirty
};

MemorySample sampleMemory(const std::string& rollup) {
  MemorySample sample;
  std::ifstream in(rollup);
  std::string line;
  while (std::getline(in, line)) {
    char key[64];
    long kb = 0;
    if (std::sscanf(line.c_str(), "%63s %ld", key, &kb) != 2) continue;
    if (std::strcmp(key, "Pss:") == 0) sample.pss_kb = kb;
    if (std::strcmp(key, "Private_Clean:") == 0 || std::strcmp(key, "Private_Dirty:") == 0) {
      sample.private_kb += kb;
    }
  }
  return sample;
}

int measureMain(int argc, char** argv) {
  std::string dir(argv[0]);
  dir.erase(dir.find_last_of('/') + 1);
  const std::string real = dir + "corvane.real";
  const std::string out = dir + "corvane.rusage";
  (void)argc;

  struct sigaction action;
  std::memset(&action, 0, sizeof(action));
  action.sa_handler = forwardSignal;
  sigemptyset(&action.sa_mask);
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2}) sigaction(s, &action, nullptr);

  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) return 127;
  if (pid == 0) {
    // The recorder never outlives its measuring parent (the host may kill it outright).
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2}) signal(s, SIG_DFL);
    argv[0] = const_cast<char*>(real.c_str());
    execv(real.c_str(), argv);
    _exit(127);
  }
  g_child = pid;
  // The descriptors the host gave are the recorder's alone: an end of a pipe kept open here
  // would hide the recorder's end from the host.
  const long max_fd = sysconf(_SC_OPEN_MAX);
  for (int fd = 3; fd < (max_fd > 0 ? max_fd : 1024) && fd < 65536; ++fd) close(fd);
  int status = 0;
  struct rusage usage;
  std::memset(&usage, 0, sizeof(usage));
  // Peak resident set alone counts every shared library page in full, as if each channel's
  // recorder had its own copy; the proportional and private sets, sampled while it runs, say
  // what one more channel costs.
  const std::string rollup = "/proc/" + std::to_string(pid) + "/smaps_rollup";
  MemorySample peak;
  for (;;) {
    const pid_t done = wait4(pid, &status, WNOHANG, &usage);
    if (done == pid || (done < 0 && errno != EINTR)) break;
    const MemorySample now = sampleMemory(rollup);
    peak.pss_kb = std::max(peak.pss_kb, now.pss_kb);
    peak.private_kb = std::max(peak.private_kb, now.private_kb);
    usleep(100 * 1000);
  }
  const std::string tmp = out + ".tmp";
  if (FILE* f = std::fopen(tmp.c_str(), "w")) {
    std::fprintf(f, "%.6f %ld %ld %ld\n", tavro_bench::CpuSeconds(usage), usage.ru_maxrss, peak.pss_kb,
                 peak.private_kb);
    std::fclose(f);
    std::rename(tmp.c_str(), out.c_str());
  }
  if (WIFSIGNALED(status)) {
    signal(WTERMSIG(status), SIG_DFL);
    raise(WTERMSIG(status));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// ---------------------------------------------------------------------------------------------

struct Usage {
  double cpu_s = 0;  // user + system
  long max_rss_kb = 0;
};

// Packets of the first stream of a kind in a file (the raw H.264 demuxer parses whole access
// units); -1 when FFmpeg cannot read it.
int countPackets(const std::string& path, AVMediaType type, const char* format = nullptr) {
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

// FFmpeg's reference job on what the talker sent, into the files the recorder writes for a user:
// the H.264 copied into an MP4, the Opus decoded and encoded to AAC (ADTS) as the recorder's
// encoder does it (48 kHz mono, 48 kbit/s).
bool ffmpegReference(const std::string& dir, const std::string& h264, const std::string& opus, Usage* usage) {
  const tavro_bench::ChildRun run = tavro_bench::RunChild(
      {TAVRO_FFMPEG_PROGRAM, "-y", "-nostdin", "-v", "error", "-f", "h264", "-framerate", std::to_string(kFps),
       "-i", h264, "-i", opus, "-map", "0:v", "-c:v", "copy", "-f", "mp4", dir + "reference.mp4", "-map",
       "1:a", "-c:a", "aac", "-b:a", "48k", "-ar", "48000", "-ac", "1", "-f", "adts", dir + "reference.aac"},
      dir + "ffmpeg.log");
  usage->cpu_s = run.cpu_s;
  usage->max_rss_kb = run.max_rss_kb;
  return run.ok;
}

// What one recording of the talker cost the recorder, and what it was given.
struct Recording {
  Usage corvane;
  std::string sent_h264;
  std::string sent_opus;
  long corvane_pss_kb = 0;      // peak proportional set
  long corvane_private_kb = 0;  // peak private set
  int recorded_frames = 0;
  std::string error;  // empty when the run worked
};

Recording fail(Recording r, const std::string& error) {
  r.error = error;
  return r;
}

// The talker's 60 s through the stand-ins into the shipped recorder, started by the example host.
Recording recordTalker(const std::string& dir, bool live) {
  Recording r;
  corvane_e2e::Programs programs = corvane_e2e::Programs::built();

  // This program takes the recorder's place, as its measuring parent.
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return fail(r, "cannot find this program");
  self[n] = '\0';
  const std::string wrap = dir + "recorder/";
  if (mkdir(wrap.c_str(), 0755) != 0 || symlink(self, (wrap + "corvane").c_str()) != 0 ||
      symlink((programs.corvane_dir + "/corvane").c_str(), (wrap + "corvane.real").c_str()) != 0) {
    return fail(r, "cannot set up the measured recorder");
  }
  programs.corvane_dir = wrap;

  std::string error;
  corvane_e2e::Standin standin(programs, dir + "standin.log");
  if (!standin.start(&error)) return fail(r, "stand-in: " + error);

  const std::string channel = "recorder-bench";
  corvane_e2e::RecorderOptions host;
  host.app_id = corvane_e2e::kAppId;
  host.channel = channel;
  host.lookup = standin.lookup();
  host.root_dir = dir + "recordings/";
  host.live = live;
  if (mkdir(host.root_dir.c_str(), 0755) != 0) return fail(r, "cannot make the recording root");
  std::unique_ptr<corvane_e2e::ChildProcess> recorder =
      corvane_e2e::startRecorder(programs, host, dir + "host.log", &error);
  if (!recorder) return fail(r, "host: " + error);
  const std::string folder = corvane_e2e::recordingFolder(*recorder);
  if (folder.empty() || !corvane_e2e::waitForRecorderJoin(folder, channel)) {
    return fail(r, "the recorder did not join (see " + dir + "host.log)");
  }

  r.sent_h264 = dir + "sent.h264";
  r.sent_opus = dir + "sent.ogg";
  corvane_e2e::TalkerOptions talker;
  talker.app_id = corvane_e2e::kAppId;
  talker.channel = channel;
  talker.lookup = standin.lookup();
  talker.video = "h264";
  talker.duration_s = kSeconds;
  talker.live = live;
  talker.record_video = r.sent_h264;
  talker.extra_args = {"--size", kSize, "--fps", std::to_string(kFps), "--record-audio", r.sent_opus};
  std::unique_ptr<corvane_e2e::ChildProcess> sender =
      corvane_e2e::startTalker(programs, talker, dir + "talker.log", &error);
  if (!sender) return fail(r, "talker: " + error);
  if (!sender->exitedCleanly((kSeconds + 60) * 1000)) return fail(r, "the talker failed (see " + dir + "talker.log)");

  // The host leaves; the library stops the recorder, whose measuring parent then writes its usage.
  const std::string usage_path = wrap + "corvane.rusage";
  recorder->stop(60000);
  if (!corvane_e2e::waitUntil([&] { return access(usage_path.c_str(), F_OK) == 0; }, 10000)) {
    return fail(r, "the recorder's usage was not written");
  }
  std::istringstream usage(corvane_e2e::readFile(usage_path));
  usage >> r.corvane.cpu_s >> r.corvane.max_rss_kb >> r.corvane_pss_kb >> r.corvane_private_kb;

  for (const std::string& name : corvane_e2e::filesIn(folder, ".mp4")) {
    const int frames = countPackets(folder + name, AVMEDIA_TYPE_VIDEO);
    if (frames > 0) r.recorded_frames += frames;
  }
  return r;
}

// Argument: 1 for a live channel (the recorder's RTP road for H.264), 0 for a communication
// channel (its FEC road). One iteration: the recording, then FFmpeg's job on what the talker sent, three times (it is
// short, and noise on one run would sway the ratio).
void BM_RecordTalkerAgainstFfmpeg(benchmark::State& state) {
  constexpr int kReferenceRuns = 3;
  for (auto _ : state) {
    corvane_e2e::ScratchDir dir("recorder_bench");
    if (dir.path().empty()) {
      state.SkipWithError("no scratch folder");
      return;
    }
    // A failed run's logs stay (as every run's do with CORVANE_E2E_KEEP set).
    auto keep = [&dir] {
      dir.keep();
      std::fprintf(stderr, "recorder_bench: kept %s\n", dir.path().c_str());
    };
    const Recording r = recordTalker(dir.path(), state.range(0) != 0);
    if (!r.error.empty()) {
      keep();
      state.SkipWithError(r.error.c_str());
      return;
    }
    const int sent_frames = countPackets(r.sent_h264, AVMEDIA_TYPE_VIDEO, "h264");
    if (sent_frames <= 0) {
      keep();
      state.SkipWithError("the talker's video record cannot be read");
      return;
    }
    // A recorder that wrote no video would look cheap.
    if (r.recorded_frames <= 0) {
      keep();
      state.SkipWithError(("the recorder wrote no video of the " + std::to_string(sent_frames) +
                           " frames sent (see " + dir.path() + ")").c_str());
      return;
    }
    double ffmpeg_s = 0;
    for (int i = 0; i < kReferenceRuns; ++i) {
      Usage u;
      if (!ffmpegReference(dir.path(), r.sent_h264, r.sent_opus, &u)) {
        keep();
        state.SkipWithError("ffmpeg failed on what the talker sent");
        return;
      }
      ffmpeg_s += u.cpu_s / kReferenceRuns;
    }
    const double stream_s = static_cast<double>(sent_frames) / kFps;
    state.SetIterationTime(r.corvane.cpu_s);
    state.counters["stream_s"] = stream_s;
    state.counters["sent_frames"] = sent_frames;
    state.counters["recorded_frames"] = r.recorded_frames;
    state.counters["recorder_cpu_s_per_stream_s"] = r.corvane.cpu_s / stream_s;
    state.counters["ffmpeg_cpu_s_per_stream_s"] = ffmpeg_s / stream_s;
    state.counters["ratio_to_ffmpeg"] = ffmpeg_s > 0 ? r.corvane.cpu_s / ffmpeg_s : 0;
    state.counters["recorder_peak_rss_mb"] = r.corvane.max_rss_kb / 1024.0;
    state.counters["recorder_peak_pss_mb"] = r.corvane_pss_kb / 1024.0;
    state.counters["recorder_peak_private_mb"] = r.corvane_private_kb / 1024.0;
  }
}
BENCHMARK(BM_RecordTalkerAgainstFfmpeg)->ArgName("live")->Arg(1)->Arg(0)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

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
