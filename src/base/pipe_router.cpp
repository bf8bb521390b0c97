#include "base/pipe_router.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <exception>
#include <new>

#include "base/log.h"

namespace tavro {
namespace base {

namespace {

// The child reports a failed exec with the protocol's recorder_error3 frame:
// uri 7, i32 error_code, string reason, u32 stat_code 3 (process not created).
const uint16_t kRecorderError3Uri = 7;
const uint32_t kStatErrCreateProcess = 3;

// Plain byte stores only: also used in the child between fork and exec.
size_t encode_error3(char* out, size_t cap, int error, const char* reason, size_t reason_len) {
  size_t total = 4 + 2 + 4 + 4 + reason_len + 4;
  if (total > cap) return 0;
  unsigned char* p = reinterpret_cast<unsigned char*>(out);
  auto put = [&p](uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) *p++ = static_cast<unsigned char>(v >> (8 * i));
  };
  put(total, 4);
  put(kRecorderError3Uri, 2);
  put(static_cast<uint32_t>(error), 4);
  put(reason_len, 4);
  for (size_t i = 0; i < reason_len; ++i) *p++ = static_cast<unsigned char>(reason[i]);
  put(kStatErrCreateProcess, 4);
  return total;
}

}  // namespace

// Frames for every errno value, encoded before fork into the starting
// thread's stack, which the child shares until it execs.
struct pipe_router::exec_failure_frames {
  static const int kCount = 134;  // errno values 0 .. 133 on Linux
  int fd;
  uint32_t offsets[kCount + 1];
  char bytes[8192];
};

void pipe_router::prepare_exec_failure_frames(exec_failure_frames* frames, int fd) {
  frames->fd = fd;
  uint32_t used = 0;
  for (int e = 0; e < exec_failure_frames::kCount; ++e) {
    frames->offsets[e] = used;
    char tmp[128];
    const char* text = e > 0 ? strerror_r(e, tmp, sizeof(tmp)) : "";
    used += static_cast<uint32_t>(
        encode_error3(frames->bytes + used, sizeof(frames->bytes) - used, e, text, strlen(text)));
  }
  frames->offsets[exec_failure_frames::kCount] = used;
}

void pipe_router::error_callback(int error, void* context) {
  // Runs in the child after execvp failed: async-signal-safe calls only, so
  // no logging here; the library reports the frame.
  const exec_failure_frames* frames = static_cast<const exec_failure_frames*>(context);
  if (error > 0 && error < exec_failure_frames::kCount) {
    uint32_t begin = frames->offsets[error];
    uint32_t end = frames->offsets[error + 1];
    if (end > begin) {
      ssize_t n = ::write(frames->fd, frames->bytes + begin, end - begin);
      (void)n;
      return;
    }
  }
  // An errno beyond the table: "Unknown error N", as strerror words it.
  char reason[40] = "Unknown error ";
  size_t len = strlen(reason);
  char digits[12];
  int nd = 0;
  unsigned int v = error < 0 ? static_cast<unsigned int>(-static_cast<long>(error)) : error;
  do {
    digits[nd++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0 && nd < 11);
  if (error < 0) reason[len++] = '-';
  while (nd > 0) reason[len++] = digits[--nd];
  char frame[80];
  size_t size = encode_error3(frame, sizeof(frame), error, reason, len);
  if (size > 0) {
    ssize_t n = ::write(frames->fd, frame, size);
    (void)n;
  }
}

pipe_router::pipe_router(bool master)
    : reader_(nullptr),
      writer_(nullptr),
      master_(master),
      reader_reported_(false),
      writer_reported_(false),
      stop_timeout_ms_(kDefaultStopTimeoutMs) {
  reader_fds[0] = reader_fds[1] = -1;
  writer_fds[0] = writer_fds[1] = -1;
}

pipe_router::~pipe_router() {
  delete reader_;
  delete writer_;
}

void pipe_router::close_fd(int& fd) {
  if (fd != -1) {
    ::close(fd);
    fd = -1;
  }
}

namespace {

// Whether the environment entry "NAME=value" (or a bare "NAME") is named `name`.
bool has_name(const char* entry, size_t name_len, const std::string& name) {
  return name.size() == name_len && name.compare(0, name_len, entry, name_len) == 0;
}

// The parent's environment without the withheld names, with the given entries
// put in place of any entry of the same name; the pointers stay valid while
// environ and entries do.
std::vector<const char*> merged_environment(const std::vector<std::string>& entries,
                                            const std::vector<std::string>& withheld) {
  std::vector<const char*> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const char* eq = strchr(*e, '=');
    size_t name_len = eq != nullptr ? static_cast<size_t>(eq - *e) : strlen(*e);
    bool dropped = false;
    for (const std::string& name : withheld) {
      if (has_name(*e, name_len, name)) dropped = true;
    }
    for (const std::string& entry : entries) {
      if (entry.size() > name_len && entry[name_len] == '=' &&
          entry.compare(0, name_len, *e, name_len) == 0) {
        dropped = true;
      }
    }
    if (!dropped) out.push_back(*e);
  }
  for (const std::string& entry : entries) out.push_back(entry.c_str());
  out.push_back(nullptr);
  return out;
}

// Moves pipe ends that landed on descriptors 0..2 (a host without standard
// streams) above them: the child puts /dev/null on 0..2, which would replace
// its pipe ends there. 0, or -1 with errno set.
int move_above_standard_streams(int fds[2]) {
  for (int i = 0; i < 2; ++i) {
    if (fds[i] > 2) continue;
    const int moved = ::fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return -1;
    ::close(fds[i]);
    fds[i] = moved;
  }
  return 0;
}

}  // namespace

int pipe_router::start(std::vector<const char*>& args, event_loop* loop) {
  reader_reported_ = false;
  writer_reported_ = false;
  if (master_) {
    // Close-on-exec, so other programs the host starts do not hold our pipe
    // ends open; the recorder's two ends are kept explicitly.
    if (::pipe2(reader_fds, O_CLOEXEC) != 0) {
      int err = errno;
      TAVRO_SAFE_LOG(logdir_.c_str(), ERROR_LOG)
          << "Failed to create a pipe for read: " << strerror(err);
      reader_fds[0] = reader_fds[1] = -1;
      return -err;
    }
    if (::pipe2(writer_fds, O_CLOEXEC) != 0) {
      int err = errno;
      TAVRO_SAFE_LOG(logdir_.c_str(), ERROR_LOG)
          << "Failed to create a pipe for write: " << strerror(err);
      writer_fds[0] = writer_fds[1] = -1;
      close_fd(reader_fds[0]);
      close_fd(reader_fds[1]);
      return -err;
    }
    const bool read_moved = move_above_standard_streams(reader_fds) == 0;
    if (!read_moved || move_above_standard_streams(writer_fds) != 0) {
      const int err = errno;
      TAVRO_SAFE_LOG(logdir_.c_str(), ERROR_LOG)
          << (read_moved ? "Failed to create a pipe for write: "
                         : "Failed to create a pipe for read: ")
          << strerror(err);
      for (int* fd : {&reader_fds[0], &reader_fds[1], &writer_fds[0], &writer_fds[1]})
        close_fd(*fd);
      return -err;
    }
    if (!args.empty() && args.back() == nullptr) args.pop_back();
    char write_text[16];
    char read_text[16];
    snprintf(write_text, sizeof(write_text), "%d", reader_fds[1]);
    snprintf(read_text, sizeof(read_text), "%d", writer_fds[0]);
    args.push_back("--write");
    args.push_back(write_text);
    args.push_back("--read");
    args.push_back(read_text);
    args.push_back(nullptr);

    exec_failure_frames frames;
    prepare_exec_failure_frames(&frames, reader_fds[1]);
    int keep[2] = {writer_fds[0], reader_fds[1]};
    std::vector<const char*> envp;
    if (!child_environment_.empty() || !withheld_environment_.empty()) {
      envp = merged_environment(child_environment_, withheld_environment_);
    }
    process child(logdir_.c_str());
    if (!child.start(args.data(), false, keep, 2, &pipe_router::error_callback, &frames,
                     envp.empty() ? nullptr : envp.data())) {
      int err = errno != 0 ? errno : EINVAL;
      close_fd(reader_fds[0]);
      close_fd(writer_fds[0]);
      close_fd(reader_fds[1]);
      close_fd(writer_fds[1]);
      return -err;
    }
    close_fd(writer_fds[0]);
    close_fd(reader_fds[1]);
    process_.swap(child);
    TAVRO_SAFE_LOG(logdir_.c_str(), INFO_LOG)
        << "The QEV created. Reading pipe: " << reader_fds[0] << ", writing pipe: " << writer_fds[1]
        << ", pid: " << process_.pid();
  } else {
    if (args.size() < 2 || args[0] == nullptr || args[1] == nullptr) return -1;
    init_fd(reader_fds[0], atoi(args[0]));
    init_fd(writer_fds[1], atoi(args[1]));
  }
  reader_ = new (std::nothrow) async_pipe_reader(loop, reader_fds[0], this);
  writer_ = new (std::nothrow) async_pipe_writer(loop, writer_fds[1], this);
  if (writer_ != nullptr) writer_->set_media_uris(media_uris_);
  return 0;
}

int pipe_router::write_packet(const packet& p) {
  if (writer_ != nullptr) writer_->write_packet(p);
  return 0;
}

int pipe_router::release() {
  delete reader_;
  reader_ = nullptr;
  delete writer_;
  writer_ = nullptr;
  if (master_) {
    close_fd(reader_fds[0]);
    close_fd(writer_fds[0]);
    close_fd(reader_fds[1]);
    close_fd(writer_fds[1]);
    // A recorder that ignores SIGTERM must not hold the host for ever.
    process_.stop_and_reap(stop_timeout_ms_);
  }
  return 0;
}

bool pipe_router::on_receive_packet(async_pipe_reader*, unpacker& pkr, uint16_t uri) {
  if (listener_ == nullptr) return true;
  try {
    return listener_->on_receive_packet(pkr, uri);
  } catch (const std::exception& e) {
    // A malformed frame costs only itself.
    TAVRO_SAFE_LOG(logdir_.c_str(), ERROR_LOG) << "Dropped a malformed packet, uri: " << uri
                                               << ", length: " << pkr.length() << ", " << e.what();
    return false;
  }
}

// A hang-up stays pending on every poll pass: each pipe end is reported once
// and then no longer watched.
bool pipe_router::on_error(async_pipe_reader* reader, int events) {
  if (reader_reported_) return true;
  reader_reported_ = true;
  if (reader != nullptr) reader->remove_callback();
  if (listener_ == nullptr) return true;
  TAVRO_SAFE_LOG(logdir_.c_str(), ERROR_LOG)
      << "Broken reading pipe! event:" << events << " with error" << 3;
  return listener_->on_error(events);
}

bool pipe_router::on_error(async_pipe_writer* writer, int events) {
  if (writer_reported_) return true;
  writer_reported_ = true;
  if (writer != nullptr) writer->remove_callback();
  if (listener_ == nullptr) return true;
  TAVRO_SAFE_LOG(logdir_.c_str(), ERROR_LOG)
      << "Broken writing pipe! event:" << events << " with error" << 3;
  return listener_->on_error(events);
}

}  // namespace base
}  // namespace tavro
