// The packet channel between the library and one recorder process: two
// anonymous pipes, one per direction. The master (library) creates them and
// starts the recorder; the slave (recorder) takes the descriptors it was given.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "base/async_pipe.h"
#include "base/event_loop.h"
#include "base/packer.h"
#include "base/process.h"

namespace tavro {
namespace base {

class router_listener {
 public:
  // One complete frame; the unpacker stands at the uri. A decoding failure
  // (std::exception) thrown from here is logged and the frame dropped.
  virtual bool on_receive_packet(unpacker& pkr, uint16_t uri) = 0;
  // Poll event bits of a pipe end, kIllegalPacketSize or kPipeNoReader;
  // reported once per pipe end.
  virtual bool on_error(int events) = 0;

 protected:
  ~router_listener() = default;
};

class router {
 public:
  router() : listener_(nullptr) {}
  virtual ~router() = default;
  router(const router&) = delete;
  router& operator=(const router&) = delete;

  virtual int start(std::vector<const char*>& args, event_loop* loop) = 0;
  virtual int release() = 0;
  virtual int write_packet(const packet& p) = 0;

  int register_listener(router_listener* listener) {
    listener_ = listener;
    return 0;
  }
  int set_logdir(const std::string& dir) {
    logdir_ = dir;
    return 0;
  }
  // "NAME=value" entries added to the child's environment on the next start,
  // replacing inherited entries of the same name. Secrets travel this way:
  // a command line is readable by every local user, an environment is not.
  // Variables named in `withheld` are never inherited from this process: the
  // child has them only when `entries` sets them.
  void set_child_environment(std::vector<std::string> entries,
                             std::vector<std::string> withheld = {}) {
    child_environment_ = std::move(entries);
    withheld_environment_ = std::move(withheld);
  }
  // Uris of media frames, which the writer may drop when the other side
  // reads too slowly (async_pipe_writer); takes effect at the next start.
  void set_media_uris(std::set<uint16_t> uris) { media_uris_ = std::move(uris); }

 protected:
  router_listener* listener_;
  std::string logdir_;
  std::vector<std::string> child_environment_;
  std::vector<std::string> withheld_environment_;
  std::set<uint16_t> media_uris_;
};

class pipe_router : public router, public pipe_read_listener, public pipe_write_listener {
 public:
  static const int kDefaultStopTimeoutMs = 10000;

  explicit pipe_router(bool master);
  ~pipe_router() override;

  // Master: args is the recorder's argv (program first); "--write" <fd>
  // "--read" <fd> and a null pointer are appended, the texts valid until
  // start returns. Slave: args holds the read and the write descriptor as
  // decimal texts. Returns 0, -errno, or -1 for a slave without two texts.
  int start(std::vector<const char*>& args, event_loop* loop) override;
  // Master: closes the pipes, then SIGTERM, and SIGKILL when the child has
  // not ended within the stop timeout; reaps it.
  int release() override;
  int write_packet(const packet& p) override;

  bool on_receive_packet(async_pipe_reader* reader, unpacker& pkr, uint16_t uri) override;
  bool on_error(async_pipe_reader* reader, int events) override;
  bool on_error(async_pipe_writer* writer, int events) override;

  void set_stop_timeout_ms(int ms) { stop_timeout_ms_ = ms; }
  const process& child() const { return process_; }
  // Null before start and after release.
  const async_pipe_writer* writer() const { return writer_; }

 private:
  struct exec_failure_frames;
  static void error_callback(int error, void* context);
  static void prepare_exec_failure_frames(exec_failure_frames* frames, int fd);

  void init_fd(int& fd, int value) { fd = value; }
  void close_fd(int& fd);

  int reader_fds[2];
  int writer_fds[2];
  async_pipe_reader* reader_;
  async_pipe_writer* writer_;
  process process_;
  bool master_;
  bool reader_reported_;
  bool writer_reported_;
  int stop_timeout_ms_;
};

}  // namespace base
}  // namespace tavro
