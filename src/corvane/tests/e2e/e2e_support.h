// End-to-end runs of the shipped programs on one machine: the loopback lookup and media-server
// stand-in, talkers, and the example host program that starts the shipped recorder through the
// recording library. Every program is started from an argument array (no shell), its output is
// read through a pipe, and everything started is stopped when its owner goes, so a failed test
// leaves no process behind.
//
// Threads: a ChildProcess is owned by one thread; only its output reader runs beside it, and the
// output is read under a lock.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"

namespace corvane_e2e {

// Generous by default: the machines that run these are loaded and may have two cores.
constexpr int kDefaultWaitMs = 20000;

// Polls `done` until it holds or `timeout_ms` has passed; true when it held.
inline bool waitUntil(const std::function<bool()>& done, int timeout_ms = kDefaultWaitMs) {
  return tavro::commons::testing::eventually(done, timeout_ms);
}

// One program in a process group of its own (so programs it starts go with it). Standard output
// and error are read through one pipe into memory and, when a log path is given, into that file.
// The destructor stops the program (SIGTERM, then SIGKILL to the whole group) and reaps it.
class ChildProcess {
 public:
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // Starts argv[0] with the given arguments; extra_env entries ("NAME=value") are added to this
  // process's environment, each in place of a variable of the same name. Null with *error set
  // when the program cannot be started.
  static std::unique_ptr<ChildProcess> start(const std::vector<std::string>& argv,
                                             const std::string& log_path,
                                             const std::vector<std::string>& extra_env,
                                             std::string* error);

  const std::string& name() const { return name_; }
  // Everything the program wrote so far.
  std::string output() const;
  // Waits for `text` in the output; true when it came.
  bool waitForOutput(const std::string& text, int timeout_ms = kDefaultWaitMs) const;
  // The first whole output line that holds `text`, waiting for it; empty when it never came.
  std::string waitForLine(const std::string& text, int timeout_ms = kDefaultWaitMs) const;

  // Waits for the program's end; its wait status, or -1 when it is still running at the deadline.
  // Once it has ended, output() holds all it wrote (see awaitOutputEnd), as after kill().
  int wait(int timeout_ms = kDefaultWaitMs);
  // True when it ended by exit(0).
  bool exitedCleanly(int timeout_ms = kDefaultWaitMs);
  // True for the wait status of an exit(0).
  static bool exitedWithZero(int status);
  // A wait status in words ("exit 0", "signal 9", "still running" for -1), for failure messages.
  static std::string statusText(int status);
  // SIGTERM to the program, up to grace_ms for its end, then SIGKILL to its whole group.
  // Returns the wait status.
  int stop(int grace_ms = 10000);
  // SIGKILL to the whole group, at once; output() then holds all it wrote.
  int kill();

 private:
  ChildProcess() = default;
  void readOutput(int fd);
  // The program has ended, but what it wrote last may still be in the pipe: waits until the
  // reader has read it to its end (at most kOutputEndWaitMs; see readOutput).
  void awaitOutputEnd() const;
  static constexpr int kOutputEndWaitMs = 5000;
  bool reap(bool block);
  void killGroup();

  std::string name_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  bool output_ended_ = false;  // the reader has read the pipe to its end
  int status_ = -1;
  std::thread reader_;
  mutable std::mutex lock_;
  mutable std::condition_variable grew_;
  std::string output_;
  int log_fd_ = -1;
};

// Where the programs are; by default the ones this build made (see CMakeLists.txt).
struct Programs {
  std::string standin;
  std::string talker;
  std::string record_channel;
  std::string corvane_dir;  // the folder of the shipped recorder, for --appliteDir
  static Programs built();
};

// The loopback lookup and media-server stand-in. The first start takes free ports; restart()
// comes back on the same ones.
class Standin {
 public:
  // extra_args: e.g. {"--vos-reorder", "5", "--vos-jitter-ms", "40"}.
  Standin(const Programs& programs, const std::string& log_path,
          std::vector<std::string> extra_args = {});
  bool start(std::string* error);
  // SIGKILL: a server that is simply gone.
  void kill();
  // Starts again on the ports of the first start.
  bool restart(std::string* error);
  // "127.0.0.1:P" of the lookup server.
  std::string lookup() const { return host_ + ":" + std::to_string(lookup_port_); }
  // "A:P" the media server saw the member with this uid log in from (its own log says so);
  // empty when it has not.
  std::string memberAddress(uint32_t uid) const;
  ChildProcess* process() { return process_.get(); }

 private:
  bool launch(int lookup_port, int media_port, std::string* error);

  Programs programs_;
  std::string log_path_;
  std::vector<std::string> extra_args_;
  std::string host_;
  int lookup_port_ = 0;
  int media_port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

struct TalkerOptions {
  std::string app_id;
  std::string channel;
  std::string lookup;  // "A:P"
  uint32_t uid = 0;
  std::string video = "h264";  // h264, vp8 or none
  double tone_hz = 440;
  double duration_s = 5;
  bool live = false;
  // A communication channel's video on the standard road: the recorder, switched to unified
  // communication by the media server's first video packet, takes no other.
  bool unified = true;
  std::string record_video;  // the exact video bytes sent, when set
  std::vector<std::string> extra_args;
};
std::unique_ptr<ChildProcess> startTalker(const Programs& programs, const TalkerOptions& options,
                                          const std::string& log_path, std::string* error);

// The example host: links the recording library, which starts the shipped recorder.
struct RecorderOptions {
  std::string app_id;
  std::string channel;
  std::string lookup;  // "A:P" of the lookup server the recorder's stack asks
  std::string parameters;  // more engine parameters for the recorder (a JSON object), or empty
  std::string root_dir;
  int idle_s = 30;
  int duration_s = 0;  // 0: until stopped
  bool live = false;
  std::vector<std::string> extra_args;
  // Environment entries ("NAME=value") for the host, and so the recorder it starts.
  std::vector<std::string> env;
};
std::unique_ptr<ChildProcess> startRecorder(const Programs& programs, const RecorderOptions& options,
                                            const std::string& log_path, std::string* error);

// The recording folder the host printed ("recording folder: X"), waiting for it; empty if none.
std::string recordingFolder(const ChildProcess& recorder, int timeout_ms = kDefaultWaitMs);
// Waits until the recorder writing into `folder` has joined its channel (its log says so: the
// library tells its host of no join of the recorder's own).
bool waitForRecorderJoin(const std::string& folder, const std::string& channel,
                         int timeout_ms = kDefaultWaitMs);
// Starts the host with a recorder of `channel` against `standin` (recordings below
// scratch_dir + "recordings", the host's output in scratch_dir + "host.log") and waits until the
// recorder has joined. *host and *folder hold what was reached, also on failure, so that a failed
// run's dump finds them; the error says which step failed.
bool startJoinedRecorder(const Programs& programs, const Standin& standin, const std::string& scratch_dir,
                         const std::string& channel, std::unique_ptr<ChildProcess>* host, std::string* folder,
                         std::string* error);
// The uid the recorder writing into `folder` joined `channel` with (its log's join line); 0 when
// it has not joined.
uint32_t recorderUid(const std::string& folder, const std::string& channel);
// The pid of the shipped recorder whose command line names `folder`; 0 when there is none.
pid_t recorderPid(const std::string& folder);

// Watches the memory of a running process through /proc/<pid>/status until it ends: the peak
// resident set (VmHWM, as last read before the end) is what the process held at most. A process
// whose resident set passes kill_above_kb is killed at once, so that a runaway program does not
// take the machine's memory; the watch says so.
//
// Threads: one sampling thread beside its owner; lock_ guards the readings and the end and stop
// flags. The owner destroys it, which stops and joins the sampling thread (never under lock_).
class MemoryWatch {
 public:
  static constexpr int kSampleMs = 100;
  // With `end_marker`, the peak counts only until that file exists: the recorder writes its
  // done marker once its files are closed, and what a sanitizer does while the process exits
  // (LeakSanitizer's scan of the whole heap) is not the recorder's.
  MemoryWatch(pid_t pid, long kill_above_kb, std::string end_marker = std::string());
  ~MemoryWatch();
  MemoryWatch(const MemoryWatch&) = delete;
  MemoryWatch& operator=(const MemoryWatch&) = delete;

  // Waits until the process has ended (gone, or a zombie whose memory is released).
  bool waitForEnd(int timeout_ms = kDefaultWaitMs);
  long peakKb() const;
  // The resident set at which the process was killed; 0 when it was not.
  long killedAtKb() const;
  // The resident set now (the last reading), in kB; 0 once the process has ended.
  long currentKb() const;
  // The resident set every 5 s of the watch, "5 s: 74000 kB, 10 s: ...", for a failure's message.
  std::string history() const;

 private:
  void sample();

  const pid_t pid_;
  const long kill_above_kb_;
  const std::string end_marker_;
  mutable std::mutex lock_;
  std::condition_variable ended_cv_;
  bool ended_ = false;
  bool stop_ = false;
  long peak_kb_ = 0;
  long current_kb_ = 0;
  long killed_at_kb_ = 0;
  std::string history_;
  std::thread thread_;
};

// A whole file; empty when it cannot be read.
std::string readFile(const std::string& path);
// The recorder's log in its recording folder.
std::string recorderLog(const std::string& folder);
// The media link's read window in the engine's log of a recording folder ("receive buffer N bytes:
// the socket is read at most every W ms"): false when the line is missing.
bool recorderReadWindow(const std::string& folder, long* granted_bytes, int* window_ms);

// Files of the folder (names only, sorted) whose names end in `extension` ("" for all).
std::vector<std::string> filesIn(const std::string& dir, const std::string& extension = "");

// A scratch folder for one run; removed at the end unless CORVANE_E2E_KEEP is set.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& prefix);
  ~ScratchDir();
  const std::string& path() const { return path_; }  // ends with '/'
  // Leaves the folder in place (a failed run's evidence).
  void keep() { keep_ = true; }

 private:
  std::string path_;
  bool keep_ = false;
};

// A 32-character app ID, as the service hands out.
extern const char kAppId[];

}  // namespace corvane_e2e
