// Small recorder stand-in for the router tests: a slave pipe_router that says
// hello (uri 100 with its pid), then echoes every frame back unchanged.
//   --mode echo         echo until the parent hangs up (default)
//   --mode stall        say hello, then read nothing until SIGUSR1
//   --mode exit         say hello and exit at once
//   --mode ignore-term  echo, ignore SIGTERM, never leave on a hang-up
//   --mode bad-length   say hello, send a frame length of 6, then a valid frame
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "base/event_loop.h"
#include "base/opt_parser.h"
#include "base/packer.h"
#include "base/pipe_router.h"

namespace {

using namespace tavro::base;

const uint16_t kHelloUri = 100;

struct hello_packet : packet {
  hello_packet() : packet(kHelloUri) {}
  uint32_t pid = 0;
  void marshall(packer& p) const override { p << uri << pid; }
};

// Writes back the uri and the bytes after it exactly as they came.
struct raw_packet : packet {
  std::string body;
  void marshall(packer& p) const override {
    p << uri;
    for (char c : body) p.push(static_cast<uint8_t>(c));
  }
};

class child : public router_listener {
 public:
  child(event_loop* loop, pipe_router* router, bool leave_on_error)
      : loop_(loop), router_(router), leave_on_error_(leave_on_error) {}

  bool on_receive_packet(unpacker& pkr, uint16_t uri) override {
    raw_packet echo;
    echo.uri = uri;
    echo.body.assign(pkr.buffer() + 6, pkr.length() - 6);
    router_->write_packet(echo);
    return true;
  }
  bool on_error(int) override {
    if (leave_on_error_) loop_->stop();
    return true;
  }

 private:
  event_loop* loop_;
  pipe_router* router_;
  bool leave_on_error_;
};

void idle_tick(int, void*) {}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  std::string mode = "echo";
  std::string read_fd;
  std::string write_fd;
  opt_parser opts;
  opts.add_long_opt("mode", &mode, "behaviour", opt_parser::require_argu);
  opts.add_long_opt("read", &read_fd, "read descriptor", opt_parser::require_argu);
  opts.add_long_opt("write", &write_fd, "write descriptor", opt_parser::require_argu);
  if (!opts.parse_opts(argc, argv) || read_fd.empty() || write_fd.empty()) {
    opts.print_usage(argv[0], std::cerr);
    return 2;
  }
  if (mode == "ignore-term") signal(SIGTERM, SIG_IGN);
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  if (mode == "stall") sigprocmask(SIG_BLOCK, &usr1, nullptr);

  event_loop loop;
  pipe_router router(false);
  child listener(&loop, &router, mode != "ignore-term");
  router.register_listener(&listener);
  std::vector<const char*> args = {read_fd.c_str(), write_fd.c_str()};
  if (router.start(args, &loop) != 0) return 3;

  hello_packet hello;
  hello.pid = static_cast<uint32_t>(getpid());
  router.write_packet(hello);

  if (mode == "exit") {
    router.release();
    return 0;
  }
  if (mode == "bad-length") {
    const unsigned char bad[] = {6, 0, 0, 0, 1, 0};
    if (write(atoi(write_fd.c_str()), bad, sizeof(bad)) != sizeof(bad)) return 4;
    hello_packet after;
    router.write_packet(after);
  }
  if (mode == "stall") {
    int sig = 0;
    sigwait(&usr1, &sig);
  }

  timer_event* tick = loop.add_timer(100, &idle_tick, nullptr);
  int rc = loop.run(false);
  loop.remove_timer(tick);
  router.release();
  return rc == 0 ? 0 : 5;
}
