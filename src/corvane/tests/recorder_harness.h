// Drives a recorder from the library's side in tests: the two pipes with their
// framed packets, and the stand-in recorder program as a child process.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/packer.h"

namespace corvane_test {

// One frame read from a recorder: u32 length, u16 uri, fields.
struct Frame {
  uint16_t uri = 0;
  std::string bytes;  // the whole frame

  // Decodes into a packet of the matching class.
  template <typename P>
  P as() const {
    tavro::base::unpacker u(bytes.data(), bytes.size(), false);
    u.rewind();
    P p;
    p.unmarshall(u);
    return p;
  }
};

// The library's ends of the two pipes; the recorder's ends are handed over by
// descriptor number (kept open across exec).
class PipePair {
 public:
  PipePair();
  ~PipePair();
  PipePair(const PipePair&) = delete;
  PipePair& operator=(const PipePair&) = delete;

  int recorder_read_fd() const { return to_recorder_[0]; }
  int recorder_write_fd() const { return from_recorder_[1]; }
  // After a fork: the parent no longer holds the recorder's ends.
  void close_recorder_ends();
  // Closes the library's ends, as a crashed library would.
  void close_library_ends();

  void send(const tavro::base::packet& p);
  // The next frame, or false when none came within timeout_ms or the pipe closed.
  bool read(Frame* frame, int timeout_ms);
  // Skips frames until one with `uri` arrives.
  bool read_uri(uint16_t uri, Frame* frame, int timeout_ms);
  // True when the recorder closed its writing end within timeout_ms (frames
  // still buffered are read and dropped).
  bool wait_closed(int timeout_ms);

 private:
  int to_recorder_[2];
  int from_recorder_[2];
  std::string buffer_;
  bool closed_ = false;
};

// The stand-in recorder program ("corvane") as a child process.
class RecorderProcess {
 public:
  // args: the options after the program name; env: extra "KEY=value" entries.
  // With pipes, "--read"/"--write" and the recorder's pipe ends are appended.
  // The process runs in cwd, so files of a relative recording folder stay there.
  RecorderProcess(const std::vector<std::string>& args, const std::vector<std::string>& env,
                  PipePair* pipes, const std::string& cwd);
  // Kills the process if it still runs.
  ~RecorderProcess();
  RecorderProcess(const RecorderProcess&) = delete;
  RecorderProcess& operator=(const RecorderProcess&) = delete;

  bool started() const { return pid_ > 0; }
  void signal(int sig);
  // Exit status, -2 on time-out (the process is then killed), -1 when killed
  // by a signal.
  int wait_exit(int timeout_ms);

 private:
  pid_t pid_ = -1;
};

// The command line the library gives a recorder of channel "c1" writing into
// `dir`, followed by `extra`.
std::vector<std::string> recorderArgs(const std::string& dir,
                                      const std::vector<std::string>& extra = {});

// Lines of a file that start with prefix.
std::vector<std::string> linesStartingWith(const std::string& path, const std::string& prefix);

}  // namespace corvane_test
