#include "recorder_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "base/event_loop.h"
#include "test_support.h"

extern char** environ;

namespace corvane_test {

namespace {

int64_t nowMs() { return static_cast<int64_t>(tavro::base::tick_ms()); }

// Sets the descriptor to -1, so closing the same end again, as the destructor does after
// close_library_ends, cannot hit a number reused meanwhile.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

PipePair::PipePair() {
  // The library's ends are close-on-exec; the recorder's ends are inherited.
  to_recorder_[0] = to_recorder_[1] = from_recorder_[0] = from_recorder_[1] = -1;
  if (::pipe(to_recorder_) != 0 || ::pipe(from_recorder_) != 0) return;
  // Without this flag the child would keep a writing end of its own input pipe open and would
  // never see end of file there when the test closes the library's ends.
  fcntl(to_recorder_[1], F_SETFD, FD_CLOEXEC);
  fcntl(from_recorder_[0], F_SETFD, FD_CLOEXEC);
}

PipePair::~PipePair() {
  close_recorder_ends();
  close_library_ends();
}

void PipePair::close_recorder_ends() {
  closeFd(to_recorder_[0]);
  closeFd(from_recorder_[1]);
}

void PipePair::close_library_ends() {
  closeFd(to_recorder_[1]);
  closeFd(from_recorder_[0]);
}

void PipePair::send(const tavro::base::packet& p) {
  tavro::base::packer pk;
  p.pack(pk);
  const char* data = pk.buffer();
  size_t left = pk.length();
  // A write may take only part of the data or be interrupted by a signal, so the rest goes out in
  // further rounds.
  while (left > 0) {
    const ssize_t n = ::write(to_recorder_[1], data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    left -= static_cast<size_t>(n);
  }
}

bool PipePair::read(Frame* frame, int timeout_ms) {
  const int64_t deadline = nowMs() + timeout_ms;
  for (;;) {
    // Six bytes are the length and the uri, and the length counts them too. With 14 bytes buffered
    // and a length of 10, the first 10 become the frame and 4 stay for the next call.
    if (buffer_.size() >= 6) {
      uint32_t length = 0;
      std::memcpy(&length, buffer_.data(), 4);  // little-endian host
      if (length < 6) return false;
      if (buffer_.size() >= length) {
        frame->bytes = buffer_.substr(0, length);
        std::memcpy(&frame->uri, buffer_.data() + 4, 2);
        buffer_.erase(0, length);
        return true;
      }
    }
    if (closed_ || from_recorder_[0] < 0) return false;
    const int64_t left = deadline - nowMs();
    if (left <= 0) return false;
    pollfd p{from_recorder_[0], POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char chunk[65536];
    const ssize_t n = ::read(from_recorder_[0], chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The flag outlasts this call, which is how wait_closed learns that the pipe has ended.
      closed_ = true;
      continue;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

bool PipePair::read_uri(uint16_t uri, Frame* frame, int timeout_ms) {
  const int64_t deadline = nowMs() + timeout_ms;
  for (;;) {
    const int64_t left = deadline - nowMs();
    if (left <= 0) return false;
    if (!read(frame, static_cast<int>(left))) return false;
    if (frame->uri == uri) return true;
  }
}

bool PipePair::wait_closed(int timeout_ms) {
  const int64_t deadline = nowMs() + timeout_ms;
  Frame frame;
  for (;;) {
    if (closed_) return true;
    const int64_t left = deadline - nowMs();
    if (left <= 0) return false;
    read(&frame, static_cast<int>(left));
  }
}

RecorderProcess::RecorderProcess(const std::vector<std::string>& args,
                                 const std::vector<std::string>& env, PipePair* pipes,
                                 const std::string& cwd) {
  std::vector<std::string> argv{CORVANE_STANDIN_PROGRAM};
  argv.insert(argv.end(), args.begin(), args.end());
  if (pipes != nullptr) {
    argv.push_back("--read");
    argv.push_back(std::to_string(pipes->recorder_read_fd()));
    argv.push_back("--write");
    argv.push_back(std::to_string(pipes->recorder_write_fd()));
  }
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    if (entry.rfind("CORVANE_STANDIN_", 0) != 0) envs.push_back(entry);
  }
  envs.insert(envs.end(), env.begin(), env.end());
  std::vector<char*> argp;
  // The pointers lead into the strings of argv and envs, which must not change before execve.
  for (std::string& a : argv) argp.push_back(&a[0]);
  argp.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : envs) envp.push_back(&e[0]);
  envp.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ == 0) {
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
    }
    if (::chdir(cwd.c_str()) != 0) _exit(126);
    ::execve(argp[0], argp.data(), envp.data());
    _exit(127);
  }
  // The test sees end of file from the recorder only when no writing copy is left, this process's
  // own included.
  if (pipes != nullptr) pipes->close_recorder_ends();
}

RecorderProcess::~RecorderProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

void RecorderProcess::signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

int RecorderProcess::wait_exit(int timeout_ms) {
  if (pid_ <= 0) return -1;
  const int64_t deadline = nowMs() + timeout_ms;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Forgetting the pid once it is reaped keeps signal and the destructor from hitting an
      // unrelated process that got the same number.
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (r < 0 && errno != EINTR) return -1;
    if (nowMs() >= deadline) {
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
      return -2;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::vector<std::string> recorderArgs(const std::string& dir,
                                      const std::vector<std::string>& extra) {
  std::vector<std::string> args{"--app_id", kAppId, "--channel_id", "c1", "--recording_file_dir",
                                dir};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

std::vector<std::string> linesStartingWith(const std::string& path, const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& line : readLines(path)) {
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
  }
  return out;
}

}  // namespace corvane_test
