/*
 * Turns child processes into something a test can question: it spawns programs, gathers what they
 * print, and reads ports, folders, uids and memory figures from that output, from log files and
 * from /proc. ChildProcess is the base: a reader thread drains one pipe into output_, while
 * callers sleep on grew_ under lock_ or poll reap(). Standin learns its ports from a printed line,
 * so it must start before lookup() is given to a talker or recorder. A recorder's start runs in
 * steps: launch the host, read its folder line, then poll the log in that folder. MemoryWatch
 * works alone, with its own thread and lock, from a pid.
 */
#include "e2e_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <utility>

// POSIX leaves this declaration to the program; start() reads it to build the child's environment.
extern char** environ;

namespace corvane_e2e {

// A namespace-scope const array is local to its source file by default; the extern declaration in
// the header is what lets other files link to this one.
const char kAppId[] = "0123456789abcdef0123456789abcdef";

// ---- ChildProcess ----

std::unique_ptr<ChildProcess> ChildProcess::start(const std::vector<std::string>& argv,
                                                  const std::string& log_path,
                                                  const std::vector<std::string>& extra_env,
                                                  std::string* error) {
  // args[0] is dereferenced further down, so an empty list has to be turned away here.
  if (argv.empty()) {
    *error = "no program";
    return nullptr;
  }
  // Checked before anything is opened, so this failure has nothing to undo. posix_spawn does not
  // search PATH, so argv[0] must be a path, absolute or relative to the working directory.
  if (access(argv[0].c_str(), X_OK) != 0) {
    *error = argv[0] + ": " + std::strerror(errno);
    return nullptr;
  }
  int fds[2];
  // Close-on-exec keeps both ends out of other programs started meanwhile; one that inherited the
  // write end would hold off the end of this pipe. The copies made on 1 and 2 by dup2 do not carry
  // the flag, so the child keeps those.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    return nullptr;
  }
  // The constructor is private, which rules out std::make_unique. On the error returns below pid_
  // is still -1, so the destructor signals nothing and just closes the log.
  std::unique_ptr<ChildProcess> child(new ChildProcess());
  const size_t slash = argv[0].rfind('/');
  child->name_ = slash == std::string::npos ? argv[0] : argv[0].substr(slash + 1);
  if (!log_path.empty()) {
    // Append mode lets a restarted program continue the same log. A failed open leaves log_fd_ at
    // -1 and the run goes on with the output in memory only.
    child->log_fd_ = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }

  std::vector<char*> args;
  // These pointers borrow argv's strings, which outlive the spawn call. The cast only fits the
  // signature that posix_spawn asks for.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_text;
  // "A=b=c" gives "A"; an entry without '=' is its own name, because substr then takes the whole
  // string.
  auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    // Names are compared whole, so an extra "PATH=x" replaces PATH but leaves PATHEXT alone.
    // Dropping the old entry matters: with two entries of one name, which one the child sees
    // depends on how it looks them up.
    for (const std::string& x : extra_env) replaced = replaced || nameOf(x) == nameOf(entry);
    if (!replaced) env_text.push_back(entry);
  }
  for (const std::string& e : extra_env) env_text.push_back(e);
  std::vector<char*> env;
  // Taken only once env_text is complete: a later push_back could reallocate the vector and leave
  // these pointers dangling.
  for (std::string& e : env_text) env.push_back(&e[0]);
  env.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A program that reads standard input gets end of file at once instead of waiting on the
  // terminal of the test run.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group of its own: the recorder the host starts goes with the host.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETSIGDEF);
  // Group 0 means a new group whose id is the child's own pid. killGroup() depends on this when it
  // signals -pid_.
  posix_spawnattr_setpgroup(&attr, 0);
  // Blocked and ignored signals are inherited across a spawn. Clearing the mask and restoring the
  // defaults makes sure that the SIGTERM from stop() is not blocked or ignored merely because it
  // was so in the test process.
  sigset_t none, defaults;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  pid_t pid = -1;
  // posix_spawn returns the error number itself, so the message below is built from rc and not
  // from errno.
  const int rc = posix_spawn(&pid, args[0], &actions, &attr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent's write end has to go, or the reader would never see the end of the pipe even after
  // the child and its group are gone.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    *error = argv[0] + ": " + std::strerror(rc);
    return nullptr;
  }
  // Set only after a successful spawn; a positive pid_ is what tells the destructor, stop() and
  // kill() that there is something to signal.
  child->pid_ = pid;
  const int read_fd = fds[0];
  // The raw pointer stays valid when the unique_ptr is moved to the caller, and the destructor
  // joins the reader before the object goes.
  ChildProcess* self = child.get();
  child->reader_ = std::thread([self, read_fd] { self->readOutput(read_fd); });
  return child;
}

// The order matters: stopping the program and killing its group closes the write ends they hold,
// which lets the reader finish. The join comes next, and log_fd_ is closed last because the reader
// writes to it.
ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    stop(5000);
    // Whatever the group still holds (a recorder its host left behind) goes too.
    killGroup();
  }
  if (reader_.joinable()) reader_.join();
  if (log_fd_ >= 0) close(log_fd_);
}

void ChildProcess::readOutput(int fd) {
  char buffer[4096];
  // Reads to the end of the pipe, which comes when the last holder of its write end has gone;
  // after the program has ended, a holder that lingers (outside the group) is given 2 s.
  std::chrono::steady_clock::time_point ended_at{};
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The 100 ms limit brings the loop back regularly to look at reaped_ even when nothing is
    // written. At the end of the pipe poll reports an event too, and the read then returns 0.
    const int n = poll(&p, 1, 100);
    if (n > 0) {
      const ssize_t got = read(fd, buffer, sizeof(buffer));
      if (got > 0) {
        // The lock covers the log write as well, so whoever sees text in output() knows that its
        // write to the log has already been tried.
        std::lock_guard<std::mutex> guard(lock_);
        output_.append(buffer, static_cast<size_t>(got));
        if (log_fd_ >= 0) {
          ssize_t ignored = write(log_fd_, buffer, static_cast<size_t>(got));
          (void)ignored;
        }
        grew_.notify_all();
        continue;
      }
      // Zero is the end of the pipe. An interrupted or momentarily empty read is tried again;
      // another error ends the reading.
      if (got == 0 || (errno != EINTR && errno != EAGAIN)) break;
      continue;
    }
    bool ended;
    {
      std::lock_guard<std::mutex> guard(lock_);
      // reaped_ changes only in reap(), so the 2 s begin when the owner has collected the program
      // and a quiet poll has noticed it, not at the exit itself.
      ended = reaped_;
    }
    if (ended) {
      const auto now = std::chrono::steady_clock::now();
      // Set once and not moved by later output. A lingering holder that keeps writing is still
      // read; the first quiet poll more than 2 s after this moment ends the loop.
      if (ended_at == std::chrono::steady_clock::time_point{}) ended_at = now;
      if (now - ended_at > std::chrono::seconds(2)) break;
    }
  }
  close(fd);
  // No more output: a wait for text that never came ends now.
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Set under the lock, so a waiter cannot test its condition just before the change and then
    // sleep through the notification.
    output_ended_ = true;
  }
  grew_.notify_all();
}

std::string ChildProcess::output() const {
  std::lock_guard<std::mutex> guard(lock_);
  return output_;
}

// The wait also ends when the output does, so the text is searched for once more to tell success
// from a stream that closed without it. Text that had already come before the call counts.
bool ChildProcess::waitForOutput(const std::string& text, int timeout_ms) const {
  std::unique_lock<std::mutex> guard(lock_);
  grew_.wait_for(guard, std::chrono::milliseconds(timeout_ms),
                 [&] { return output_ended_ || output_.find(text) != std::string::npos; });
  return output_.find(text) != std::string::npos;
}

std::string ChildProcess::waitForLine(const std::string& text, int timeout_ms) const {
  std::unique_lock<std::mutex> guard(lock_);
  std::string line;
  grew_.wait_for(guard, std::chrono::milliseconds(timeout_ms), [&] {
    // Once the output has ended, the line stays empty unless the text came whole.
    size_t at = output_.find(text);
    if (at == std::string::npos) return output_ended_;
    // For the output "a\nlookup x\n" and the text "lookup ", at is 2, end is 10 and the newline
    // before is at 1, so from is 2 and the line is "lookup x". A line still being written is
    // waited for, since its tail may hold the value the caller wants.
    const size_t end = output_.find('\n', at);
    if (end == std::string::npos) return output_ended_;  // not whole yet
    const size_t begin = output_.rfind('\n', at);
    const size_t from = begin == std::string::npos ? 0 : begin + 1;
    line = output_.substr(from, end - from);
    return true;
  });
  return line;
}

// Collects the exit status once and remembers it: a pid is free for reuse after waitpid, so a
// second call must not ask the system again. Without block, a running program gives false at once.
bool ChildProcess::reap(bool block) {
  std::lock_guard<std::mutex> guard(lock_);
  if (reaped_) return true;
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  // ECHILD means there is no such child left to collect. It counts as ended, so waiting loops
  // finish, but the status is unknown and stays -1.
  if (r == pid_ || (r < 0 && errno == ECHILD)) {
    reaped_ = true;
    status_ = r == pid_ ? status : -1;
    return true;
  }
  return false;
}

// Polls with the non-blocking reap(), since waitpid has no time limit. On a timeout the program is
// left running and may be waited for again.
int ChildProcess::wait(int timeout_ms) {
  if (!waitUntil([this] { return reap(false); }, timeout_ms)) return -1;
  awaitOutputEnd();
  std::lock_guard<std::mutex> guard(lock_);
  return status_;
}

void ChildProcess::awaitOutputEnd() const {
  std::unique_lock<std::mutex> guard(lock_);
  // Five seconds leave room for the 2 s that readOutput() grants a lingering holder, plus its
  // polls. The result is ignored: on a timeout the caller goes on with what has been read.
  grew_.wait_for(guard, std::chrono::milliseconds(kOutputEndWaitMs), [this] { return output_ended_; });
}

bool ChildProcess::exitedWithZero(int status) {
  // The -1 of a timeout is excluded first, because the wait macros are meaningful only for a
  // status that waitpid delivered.
  return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string ChildProcess::statusText(int status) {
  // Negative values are caught before the macros. A raw status is not the exit code: on Linux 256
  // reads as "exit 1", while 9 reads as "signal 9".
  if (status < 0) return "still running";
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

bool ChildProcess::exitedCleanly(int timeout_ms) { return exitedWithZero(wait(timeout_ms)); }

void ChildProcess::killGroup() {
  // The group id is the leader's pid; it outlives the leader while members remain.
  if (pid_ > 0) ::kill(-pid_, SIGKILL);
}

// SIGTERM goes to the program alone, so it can shut down what it started; the group is killed only
// when the grace time runs out. Unlike wait() and kill(), this does not wait for the last output
// to be read.
int ChildProcess::stop(int grace_ms) {
  if (pid_ <= 0) return -1;
  if (!reap(false)) {
    ::kill(pid_, SIGTERM);
    if (!waitUntil([this] { return reap(false); }, grace_ms)) {
      killGroup();
      // Blocking is acceptable here because SIGKILL cannot be caught or ignored.
      reap(true);
    }
  }
  std::lock_guard<std::mutex> guard(lock_);
  return status_;
}

// Kills before it blocks in reap(), then lets the reader catch up. Calling it again returns the
// remembered status.
int ChildProcess::kill() {
  if (pid_ <= 0) return -1;
  killGroup();
  reap(true);
  awaitOutputEnd();
  std::lock_guard<std::mutex> guard(lock_);
  return status_;
}

// ---- Programs ----

Programs Programs::built() {
  // A path whose macro is not defined stays empty. An empty program path then fails the access
  // check in ChildProcess::start, which reports it as an error.
  Programs p;
#ifdef CORVANE_E2E_STANDIN
  p.standin = CORVANE_E2E_STANDIN;
#endif
#ifdef CORVANE_E2E_TALKER
  p.talker = CORVANE_E2E_TALKER;
#endif
#ifdef CORVANE_E2E_RECORD_CHANNEL
  p.record_channel = CORVANE_E2E_RECORD_CHANNEL;
#endif
#ifdef CORVANE_E2E_CORVANE_DIR
  p.corvane_dir = CORVANE_E2E_CORVANE_DIR;
#endif
  return p;
}

// ---- Standin ----

Standin::Standin(const Programs& programs, const std::string& log_path,
                 std::vector<std::string> extra_args)
    : programs_(programs), log_path_(log_path), extra_args_(std::move(extra_args)) {}

namespace {

// "lookup A:P media A:Q" -> host, P, Q.
bool parseStandinLine(const std::string& line, std::string* host, int* lookup, int* media) {
  // One byte more than the 127 characters sscanf may store, for the terminating zero.
  char lookup_text[128] = {0};
  char media_text[128] = {0};
  if (std::sscanf(line.c_str(), "lookup %127s media %127s", lookup_text, media_text) != 2) {
    return false;
  }
  auto split = [](const std::string& text, std::string* h, int* port) {
    // The last colon separates the port, so earlier colons stay in the host part.
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    *h = text.substr(0, colon);
    char* end = nullptr;
    // The whole rest must be a number from 1 to 65535: "80x" fails on the leftover character and
    // an empty port fails as 0.
    const long v = std::strtol(text.c_str() + colon + 1, &end, 10);
    if (end == nullptr || *end != '\0' || v <= 0 || v > 65535) return false;
    *port = static_cast<int>(v);
    return true;
  };
  std::string media_host;
  return split(lookup_text, host, lookup) && split(media_text, &media_host, media);
}

}  // namespace

// Shared by the first start, which passes 0 for both ports, and by restart(), which passes the
// known ones. On success the members hold the ports the server printed, whatever was asked for.
bool Standin::launch(int lookup_port, int media_port, std::string* error) {
  std::vector<std::string> argv = {programs_.standin, "--address", "127.0.0.1", "--vocs-port",
                                   std::to_string(lookup_port), "--vos-port",
                                   std::to_string(media_port)};
  // The servers' own lines go to a file of their own, so standard output holds only the ports.
  if (!log_path_.empty()) {
    argv.push_back("--log");
    argv.push_back(log_path_ + ".servers");
  }
  argv.insert(argv.end(), extra_args_.begin(), extra_args_.end());
  process_ = ChildProcess::start(argv, log_path_, {}, error);
  if (!process_) return false;
  // The new ChildProcess begins with empty output, so a line printed by an earlier start cannot be
  // found here.
  const std::string line = process_->waitForLine("lookup ");
  // A restart appends to the same output file; the ports read are this start's.
  if (line.empty() || !parseStandinLine(line, &host_, &lookup_port_, &media_port_)) {
    *error = "the stand-in did not say its ports: " + process_->output();
    // Comes after the error text is built, since resetting destroys the output. It also stops the
    // server, so a failed launch leaves none running.
    process_.reset();
    return false;
  }
  return true;
}

bool Standin::start(std::string* error) { return launch(0, 0, error); }

std::string Standin::memberAddress(uint32_t uid) const {
  // "[vos-standin] login cid C uid U from A:P: accepted (0)"
  const std::string log = readFile(log_path_ + ".servers");
  // The spaces and " from " enclose the number, so uid 7 does not match inside 17 or 71.
  const std::string key = " uid " + std::to_string(uid) + " from ";
  for (size_t at = log.find(key); at != std::string::npos; at = log.find(key, at + 1)) {
    const size_t from = at + key.size();
    const size_t end = log.find(": accepted", from);
    const size_t line_end = log.find('\n', from);
    // The ": accepted" must lie on the same line; otherwise the search moves on to the next login
    // of this uid. On an unfinished last line line_end is npos, the largest value, and the test
    // still works.
    if (end != std::string::npos && end < line_end) return log.substr(from, end - from);
  }
  return std::string();
}

void Standin::kill() {
  // The ended process object is kept, so its output can still be read through process().
  if (process_) process_->kill();
}

bool Standin::restart(std::string* error) {
  // kill() returns after the old server is collected, so the new one does not compete with a
  // living process for the ports.
  if (process_) process_->kill();
  process_.reset();
  // The ports were ours a moment ago; a socket of the killed server may take a moment to go.
  bool started = false;
  // Each failed try cleans up after itself in launch(), so trying again for up to 10 s is
  // possible. *error may still hold the text of an earlier try after a success; the return value
  // decides.
  waitUntil([&] {
    started = launch(lookup_port_, media_port_, error);
    return started;
  }, 10000);
  return started;
}

// ---- Talker and recorder ----

std::unique_ptr<ChildProcess> startTalker(const Programs& programs, const TalkerOptions& o,
                                          const std::string& log_path, std::string* error) {
  // Streams print 5.0 as "5" and 0.5 as "0.5", where std::to_string would give "5.000000".
  std::ostringstream duration;
  duration << o.duration_s;
  std::ostringstream tone;
  tone << o.tone_hz;
  std::vector<std::string> argv = {programs.talker, "--app-id", o.app_id, "--channel", o.channel,
                                   "--lookup", o.lookup, "--video", o.video, "--tone", tone.str(),
                                   "--duration", duration.str()};
  if (o.uid != 0) {
    argv.push_back("--uid");
    argv.push_back(std::to_string(o.uid));
  }
  if (o.live) argv.push_back("--live");
  // live wins: unified defaults to true, yet is passed on only for a talker that is not live.
  if (!o.live && o.unified) argv.push_back("--unified");
  if (!o.record_video.empty()) {
    argv.push_back("--record-video");
    argv.push_back(o.record_video);
  }
  argv.insert(argv.end(), o.extra_args.begin(), o.extra_args.end());
  return ChildProcess::start(argv, log_path, {}, error);
}

std::unique_ptr<ChildProcess> startRecorder(const Programs& programs, const RecorderOptions& o,
                                            const std::string& log_path, std::string* error) {
  std::vector<std::string> argv = {programs.record_channel, "--appId", o.app_id, "--channel",
                                   o.channel, "--uid", "0", "--appliteDir", programs.corvane_dir,
                                   "--recordFileRootDir", o.root_dir, "--idle",
                                   std::to_string(o.idle_s), "--channelProfile",
                                   o.live ? "1" : "0"};
  if (!o.lookup.empty()) {
    argv.push_back("--lookup");
    argv.push_back(o.lookup);
  }
  if (!o.parameters.empty()) {
    argv.push_back("--parameters");
    argv.push_back(o.parameters);
  }
  if (o.duration_s > 0) {
    argv.push_back("--duration");
    argv.push_back(std::to_string(o.duration_s));
  }
  // Extra arguments come last, after the ones built from the options.
  argv.insert(argv.end(), o.extra_args.begin(), o.extra_args.end());
  return ChildProcess::start(argv, log_path, o.env, error);
}

std::string recordingFolder(const ChildProcess& recorder, int timeout_ms) {
  const std::string key = "recording folder: ";
  const std::string line = recorder.waitForLine(key, timeout_ms);
  const size_t at = line.find(key);
  if (at == std::string::npos) return std::string();
  // The key may stand anywhere in the line, for instance after a log prefix; the folder is what
  // follows it. A '/' is added when absent, because other helpers append file names directly:
  // "/tmp/r" becomes "/tmp/r/".
  std::string folder = line.substr(at + key.size());
  if (folder == "(none)") return std::string();
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder;
}

std::string readFile(const std::string& path) {
  std::string text;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), f)) > 0) text.append(buffer, n);
    std::fclose(f);
  }
  return text;
}

std::string recorderLog(const std::string& folder) { return readFile(folder + "recording_sys.log"); }

// Looks at the first such line only. The outputs are meaningful only on true: sscanf may have
// stored the first number before the rest failed to match.
bool recorderReadWindow(const std::string& folder, long* granted_bytes, int* window_ms) {
  const std::string log = readFile(folder + "recording_0.log");
  const size_t at = log.find("] receive buffer ");
  return at != std::string::npos &&
         std::sscanf(log.c_str() + at, "] receive buffer %ld bytes: the socket is read at most every %d ms",
                     granted_bytes, window_ms) == 2;
}

bool startJoinedRecorder(const Programs& programs, const Standin& standin, const std::string& scratch_dir,
                         const std::string& channel, std::unique_ptr<ChildProcess>* host, std::string* folder,
                         std::string* error) {
  // Idle time, duration and profile keep the defaults of RecorderOptions.
  RecorderOptions r;
  r.app_id = kAppId;
  r.channel = channel;
  r.lookup = standin.lookup();
  r.root_dir = scratch_dir + "recordings";
  *host = startRecorder(programs, r, scratch_dir + "host.log", error);
  if (!*host) return false;
  *folder = recordingFolder(**host);
  if (folder->empty()) {
    *error = "no recording folder: " + (*host)->output();
    return false;
  }
  if (!waitForRecorderJoin(*folder, channel)) {
    *error = "the recorder never joined";
    return false;
  }
  return true;
}

bool waitForRecorderJoin(const std::string& folder, const std::string& channel, int timeout_ms) {
  // "User <uid> join channel <channel> success, elapsed: <ms> ms"
  const std::string text = " join channel " + channel + " success";
  // The whole log is read again at each poll. A log that does not exist yet reads as empty, which
  // simply means not joined yet.
  return waitUntil([&] { return recorderLog(folder).find(text) != std::string::npos; },
                   timeout_ms);
}

uint32_t recorderUid(const std::string& folder, const std::string& channel) {
  // "User <uid> join channel <channel> success"
  const std::string log = recorderLog(folder);
  const size_t at = log.find(" join channel " + channel + " success");
  if (at == std::string::npos) return 0;
  // Searches backwards from the join text to the nearest "User " and skips its 5 characters. In
  // "User 42 join channel x success" strtoul starts at "42" and stops at the space.
  const size_t user = log.rfind("User ", at);
  if (user == std::string::npos) return 0;
  return static_cast<uint32_t>(std::strtoul(log.c_str() + user + 5, nullptr, 10));
}

pid_t recorderPid(const std::string& folder) {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return 0;
  pid_t found = 0;
  while (dirent* entry = readdir(proc)) {
    // Entries of /proc that are not processes, such as "self", turn into 0 here and are skipped.
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    // A process may end between readdir and this read: its command line is empty then.
    const std::string cmdline = readFile("/proc/" + std::string(entry->d_name) + "/cmdline");
    std::vector<std::string> args;
    // The arguments in cmdline are separated by zero bytes: "a\0bc\0" is cut into "a" and "bc". A
    // last piece without its zero byte is taken too.
    for (size_t from = 0; from < cmdline.size();) {
      size_t end = cmdline.find('\0', from);
      if (end == std::string::npos) end = cmdline.size();
      args.push_back(cmdline.substr(from, end - from));
      from = end + 1;
    }
    if (args.empty()) continue;
    const size_t slash = args[0].rfind('/');
    // The file name of the program must match exactly, which leaves out the host, whose command
    // line may name related folders.
    if (args[0].substr(slash == std::string::npos ? 0 : slash + 1) != "corvane") continue;
    auto bare = [](std::string path) {
      while (path.size() > 1 && path.back() == '/') path.pop_back();
      return path;
    };
    for (const std::string& a : args) {
      // Compared without trailing slashes, since recordingFolder() adds one that the command line
      // may lack. If several processes match, the last one read is returned.
      if (bare(a) == bare(folder)) found = pid;
    }
  }
  closedir(proc);
  return found;
}

// ---- MemoryWatch ----

constexpr int MemoryWatch::kSampleMs;

MemoryWatch::MemoryWatch(pid_t pid, long kill_above_kb, std::string end_marker)
    : pid_(pid), kill_above_kb_(kill_above_kb), end_marker_(std::move(end_marker)) {
  // Started in the body, when the members that sample() uses are initialised.
  thread_ = std::thread([this] { sample(); });
}

MemoryWatch::~MemoryWatch() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Ends the watching only; the watched process is left as it is.
    stop_ = true;
  }
  ended_cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

namespace {

// The value in kB of a "Name:   N kB" line of a status text; -1 when there is none.
long statusKb(const std::string& status, const char* name) {
  // The leading newline ties the name to the start of a line. The 2 added below accounts for that
  // newline and the colon: for "VmRSS" the number is read from 7 characters on, and strtol skips
  // the blanks and stops before "kB".
  const size_t at = status.find(std::string("\n") + name + ":");
  if (at == std::string::npos) return -1;
  return std::strtol(status.c_str() + at + std::strlen(name) + 2, nullptr, 10);
}

}  // namespace

void MemoryWatch::sample() {
  const std::string path = "/proc/" + std::to_string(pid_) + "/status";
  const auto start = std::chrono::steady_clock::now();
  int next_history_s = 5;
  std::unique_lock<std::mutex> guard(lock_);
  while (!stop_) {
    // File reads and the kill happen without the lock, so the getters are not held up by them.
    guard.unlock();
    // Checked before the reading: a reading taken while the marker is absent holds nothing of the
    // process's exit.
    struct stat marker;
    const bool counts = end_marker_.empty() || ::stat(end_marker_.c_str(), &marker) != 0;
    const std::string status = readFile(path);
    // Gone, or a zombie: a process whose memory is released has no VmHWM line.
    const long hwm = statusKb(status, "VmHWM");
    const long rss = statusKb(status, "VmRSS");
    bool killed = false;
    // A limit of 0 or less turns killing off. The current size is compared, not the peak, and only
    // while the process still has memory to report.
    if (hwm >= 0 && kill_above_kb_ > 0 && rss > kill_above_kb_) {
      ::kill(pid_, SIGKILL);
      killed = true;
    }
    guard.lock();
    // The peak, the history and the kill reading keep their last values after the end; only the
    // current size drops to 0.
    if (hwm < 0) {
      ended_ = true;
      current_kb_ = 0;
      ended_cv_.notify_all();
      return;
    }
    // VmHWM is the kernel's own running peak, so a spike between two samples is not lost, provided
    // a counted reading follows it.
    if (counts) peak_kb_ = std::max(peak_kb_, hwm);
    current_kb_ = rss;
    const auto elapsed_s =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    if (elapsed_s.count() >= next_history_s) {
      history_ += (history_.empty() ? "" : ", ") + std::to_string(elapsed_s.count()) +
                  " s: " + std::to_string(rss) + " kB";
      // Counted from this entry and not from a fixed grid: an entry made late at 7 s puts the next
      // one at 12 s.
      next_history_s = static_cast<int>(elapsed_s.count()) + 5;
    }
    // Keeps the first reading above the limit, as the process may still be visible for a few
    // samples after the signal.
    if (killed && killed_at_kb_ == 0) killed_at_kb_ = rss;
    // Sleeps between samples but wakes at once when the destructor sets stop_.
    ended_cv_.wait_for(guard, std::chrono::milliseconds(kSampleMs), [this] { return stop_; });
  }
}

bool MemoryWatch::waitForEnd(int timeout_ms) {
  std::unique_lock<std::mutex> guard(lock_);
  return ended_cv_.wait_for(guard, std::chrono::milliseconds(timeout_ms),
                            [this] { return ended_; });
}

long MemoryWatch::peakKb() const {
  std::lock_guard<std::mutex> guard(lock_);
  return peak_kb_;
}

long MemoryWatch::killedAtKb() const {
  std::lock_guard<std::mutex> guard(lock_);
  return killed_at_kb_;
}

long MemoryWatch::currentKb() const {
  std::lock_guard<std::mutex> guard(lock_);
  return current_kb_;
}

std::string MemoryWatch::history() const {
  std::lock_guard<std::mutex> guard(lock_);
  return history_;
}

std::vector<std::string> filesIn(const std::string& dir, const std::string& extension) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // An empty extension matches each name. The length is tested first because the subtraction
    // would wrap around for a shorter name.
    if (name.size() >= extension.size() &&
        name.compare(name.size() - extension.size(), extension.size(), extension) == 0) {
      names.push_back(name);
    }
  }
  closedir(d);
  // readdir gives no particular order; sorting makes results comparable between runs.
  std::sort(names.begin(), names.end());
  return names;
}

// ---- ScratchDir ----

ScratchDir::ScratchDir(const std::string& prefix) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + prefix +
                        "-XXXXXX";
  // mkdtemp replaces the six X in place, so pattern then holds the real name. On failure path_
  // stays empty, which callers can test and the destructor skips.
  if (mkdtemp(&pattern[0]) != nullptr) path_ = pattern + "/";
}

ScratchDir::~ScratchDir() {
  if (path_.empty() || keep_ || std::getenv("CORVANE_E2E_KEEP") != nullptr) return;
  // FTW_DEPTH visits the contents before their folder, which must be empty to be removed. FTW_PHYS
  // does not follow symbolic links, so a link is removed and its target stays. A failed remove
  // returns nonzero, which ends the walk.
  nftw(path_.c_str(), [](const char* p, const struct stat*, int, FTW*) { return ::remove(p); }, 16,
       FTW_DEPTH | FTW_PHYS);
}

}  // namespace corvane_e2e
