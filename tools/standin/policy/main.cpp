// policy_standin: loopback configuration server of the policy service.
// Usage: policy_standin --port N --root DIR [--log_file PATH]
// Prints "policy_standin ready port=P" once it serves and runs until SIGINT or SIGTERM.
#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "policy/policy_standin.h"

int main(int argc, char** argv) {
  long port = -1;
  std::string root;
  std::string logFile;
  static const option kOptions[] = {{"port", required_argument, nullptr, 'p'},
                                    {"root", required_argument, nullptr, 'r'},
                                    {"log_file", required_argument, nullptr, 'l'},
                                    {nullptr, 0, nullptr, 0}};
  int c;
  while ((c = getopt_long(argc, argv, "", kOptions, nullptr)) != -1) {
    switch (c) {
      case 'p': {
        char* end = nullptr;
        port = std::strtol(optarg, &end, 10);
        // Text left after the digits or a value outside 0 to 65535 puts port back to -1, which the
        // check after the loop turns into the usage message and exit code 2. "80x" stops at the
        // "x" and is refused.
        if (!end || *end || port < 0 || port > 65535) port = -1;
        break;
      }
      case 'r':
        root = optarg;
        break;
      case 'l':
        logFile = optarg;
        break;
      default:
        std::fprintf(stderr, "usage: policy_standin --port N --root DIR [--log_file PATH]\n");
        return 2;
    }
  }
  if (port < 0 || root.empty()) {
    std::fprintf(stderr, "usage: policy_standin --port N --root DIR [--log_file PATH]\n");
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // A thread started after this inherits the blocked mask, and sigwait needs the signals blocked.
  // Left unblocked, SIGTERM would end the process by its default action before the destructor of
  // standin runs.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  tavro::standin::PolicyStandin standin(static_cast<uint16_t>(port), root, logFile);
  if (standin.start() != 0) {
    std::fprintf(stderr, "policy_standin: cannot listen on 127.0.0.1:%ld\n", port);
    return 1;
  }
  std::printf("policy_standin ready port=%u\n", static_cast<unsigned>(standin.port()));
  // On a pipe stdout is fully buffered, so without the flush a parent would not see the ready line
  // while sigwait blocks.
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
