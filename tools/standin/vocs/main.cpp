// The loopback lookup server as a program, for demos and end-to-end runs. It listens on
// loopback only and runs until SIGINT or SIGTERM. The ticket key is made fresh at each start and
// never leaves the process.
#include <getopt.h>
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "vocs/vocs_standin.h"

namespace {

void usage(const char* program) {
  std::fprintf(stderr,
               "usage: %s [--address 127.0.0.1] [--port N] [--log FILE] [--vos IP:PORT]... [--code N]\n"
               "          [--without-vos] [--silent-udp] [--silent-tcp] [--second-port] [--no-public-address]\n",
               program);
}

// Accepts 0 to 65535 and refuses trailing characters, so "70000" and "80x" both fail. The port is
// written only on success.
bool parsePort(const char* text, uint16_t& port) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (!end || *end != '\0' || v < 0 || v > 65535) return false;
  port = static_cast<uint16_t>(v);
  return true;
}

// "a.b.c.d:port" or "[v6]:port".
bool parseEndpoint(const std::string& text, tavro::standin::VosEndpoint& out) {
  // The last colon separates the port, so the colons inside an IPv6 address stay with the host:
  // "[::1]:4002" gives the host "[::1]", then "::1" without its brackets, and the port 4002.
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  std::string host = text.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // Port 0 passes parsePort but names no server a client could reach, so it is refused here.
  // out.port may already have changed when this fails; the caller drops the whole value.
  if (!parsePort(text.c_str() + colon + 1, out.port) || out.port == 0) return false;
  out.ip = host;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  tavro::standin::VocsStandinConfig config;
  bool vosGiven = false;
  // Each option maps to a letter that is used only as a key for the switch. The short option
  // string given to getopt_long is empty, so "-p" is not accepted in place of "--port".
  static const option kOptions[] = {
      {"address", required_argument, nullptr, 'a'},   {"port", required_argument, nullptr, 'p'},
      {"log", required_argument, nullptr, 'l'},       {"vos", required_argument, nullptr, 'v'},
      {"code", required_argument, nullptr, 'c'},      {"without-vos", no_argument, nullptr, 'w'},
      {"silent-udp", no_argument, nullptr, 'u'},      {"silent-tcp", no_argument, nullptr, 't'},
      {"second-port", no_argument, nullptr, 's'},     {"no-public-address", no_argument, nullptr, 'n'},
      {"help", no_argument, nullptr, 'h'},            {nullptr, 0, nullptr, 0}};
  int opt;
  while ((opt = getopt_long(argc, argv, "", kOptions, nullptr)) != -1) {
    switch (opt) {
      case 'a':
        config.address = optarg;
        break;
      case 'p':
        if (!parsePort(optarg, config.port)) {
          std::fprintf(stderr, "bad port: %s\n", optarg);
          return 2;
        }
        break;
      case 'l':
        config.logPath = optarg;
        break;
      case 'v': {
        tavro::standin::VosEndpoint e;
        if (!parseEndpoint(optarg, e)) {
          std::fprintf(stderr, "bad media server (IP:PORT): %s\n", optarg);
          return 2;
        }
        // The first --vos replaces the list the configuration starts with, and later ones add to
        // it.
        if (!vosGiven) config.vos.clear();
        vosGiven = true;
        config.vos.push_back(e);
        break;
      }
      case 'c': {
        char* end = nullptr;
        unsigned long v = std::strtoul(optarg, &end, 10);
        // The value has to fit 32 bits. Where unsigned long has 64, 4294967296 is refused here
        // instead of being cut to 0 by the cast.
        if (!end || *end != '\0' || v > 0xFFFFFFFFul) {
          std::fprintf(stderr, "bad code: %s\n", optarg);
          return 2;
        }
        config.hooks.answerCode = static_cast<uint32_t>(v);
        break;
      }
      case 'w':
        config.hooks.withoutVos = true;
        break;
      case 'u':
        config.hooks.silentUdp = true;
        break;
      case 't':
        config.hooks.silentTcp = true;
        break;
      case 's':
        config.hooks.answerFromSecondPort = true;
        break;
      case 'n':
        config.reportPublicAddress = false;
        break;
      case 'h':
        usage(argv[0]);
        return 0;
      // An unknown option or a missing argument ends here, after getopt_long has printed its own
      // message. Errors on the command line return 2, a failed start returns 1.
      default:
        usage(argv[0]);
        return 2;
    }
  }
  // Words left over after the options are refused rather than ignored.
  if (optind != argc) {
    usage(argv[0]);
    return 2;
  }

  // The signals are taken synchronously below; every thread inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // This has to come before start(): a thread created earlier would not have the signals blocked,
  // and SIGTERM could then end the process before stop() runs.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  tavro::standin::VocsStandin standin(config);
  std::string error;
  if (standin.start(&error) != 0) {
    std::fprintf(stderr, "vocs_standin: %s\n", error.c_str());
    return 1;
  }
  int received = 0;
  // Main sleeps here until a signal arrives. Since sigwait returns in normal code and not in a
  // signal handler, stop() is free to lock and to wait for threads.
  sigwait(&stopSignals, &received);
  standin.stop();
  return 0;
}
