// recording_standin: loopback directory and recording server of the recording service.
// Usage: recording_standin --port N [--log_file PATH] [--status_body TEXT]
// Prints "recording_standin ready port=P" and the public key once it serves; runs until SIGINT or
// SIGTERM.
#include <getopt.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "recording/recording_standin.h"

int main(int argc, char** argv) {
  long port = -1;
  std::string logFile;
  std::string statusBody = "0";
  static const option kOptions[] = {{"port", required_argument, nullptr, 'p'},
                                    {"log_file", required_argument, nullptr, 'l'},
                                    {"status_body", required_argument, nullptr, 's'},
                                    {nullptr, 0, nullptr, 0}};
  int c;
  while ((c = getopt_long(argc, argv, "", kOptions, nullptr)) != -1) {
    switch (c) {
      case 'p': {
        char* end = nullptr;
        port = std::strtol(optarg, &end, 10);
        // -1 marks a missing or refused port and leads to the usage message below; 0 is accepted
        // and leaves the choice of a free port to the system.
        if (!end || *end || port < 0 || port > 65535) port = -1;
        break;
      }
      case 'l':
        logFile = optarg;
        break;
      case 's':
        statusBody = optarg;
        break;
      default:
        port = -1;
        break;
    }
  }
  if (port < 0) {
    std::fprintf(stderr, "usage: recording_standin --port N [--log_file PATH] [--status_body TEXT]\n");
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Blocked before the server starts, so that threads created later inherit the mask and the
  // signals stay pending for sigwait.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  tavro::standin::RecordingStandin standin(static_cast<uint16_t>(port), logFile);
  // Set before the start, so even the first status request gets the given text.
  standin.setStatusBody(statusBody);
  if (standin.startWithKey() != 0) {
    std::fprintf(stderr, "recording_standin: cannot start on 127.0.0.1:%ld\n", port);
    return 1;
  }
  // The key follows on the lines after the ready line. The PEM text ends with its own newline, so
  // the format adds none.
  std::printf("recording_standin ready port=%u\n%s", static_cast<unsigned>(standin.port()), standin.publicKeyPem().c_str());
  // Without the flush a reader on a pipe would get neither port nor key while sigwait blocks.
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
