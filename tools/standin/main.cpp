// The loopback lookup server and media server in one process, for demos and end-to-end runs:
// the lookup answers name the media server, and the media server checks the lookup's tickets
// with the key both share. The key is made fresh at each start and never leaves the process.
// Listens on loopback only and runs until SIGINT or SIGTERM.
#include <getopt.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "vocs/vocs_standin.h"
#include "vos/vos_standin.h"

namespace {

void usage(const char* program) {
  std::fprintf(stderr,
               "usage: %s [--address 127.0.0.1] [--vocs-port N] [--vos-port N] [--log FILE]\n"
               "          [--vos-silent] [--vos-refuse CODE] [--vocs-code CODE]\n",
               program);
}

bool parseNumber(const char* text, unsigned long max, unsigned long& out) {
  char* end = nullptr;
  unsigned long v = std::strtoul(text, &end, 10);
  if (!end || *end != '\0' || v > max) return false;
  out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string address = "127.0.0.1";
  std::string logPath;
  unsigned long vocsPort = 0, vosPort = 0, vosRefuse = 0, vocsCode = 0;
  bool vosSilent = false;
  static const option kOptions[] = {{"address", required_argument, nullptr, 'a'},
                                    {"vocs-port", required_argument, nullptr, 'p'},
                                    {"vos-port", required_argument, nullptr, 'v'},
                                    {"log", required_argument, nullptr, 'l'},
                                    {"vos-silent", no_argument, nullptr, 's'},
                                    {"vos-refuse", required_argument, nullptr, 'r'},
                                    {"vocs-code", required_argument, nullptr, 'c'},
                                    {"help", no_argument, nullptr, 'h'},
                                    {nullptr, 0, nullptr, 0}};
  int opt;
  while ((opt = getopt_long(argc, argv, "", kOptions, nullptr)) != -1) {
    bool ok = true;
    switch (opt) {
      case 'a':
        address = optarg;
        break;
      case 'p':
        ok = parseNumber(optarg, 65535, vocsPort);
        break;
      case 'v':
        ok = parseNumber(optarg, 65535, vosPort);
        break;
      case 'l':
        logPath = optarg;
        break;
      case 's':
        vosSilent = true;
        break;
      case 'r':
        ok = parseNumber(optarg, 0xFFFFFFFFul, vosRefuse);
        break;
      case 'c':
        ok = parseNumber(optarg, 0xFFFFFFFFul, vocsCode);
        break;
      default:
        usage(argv[0]);
        return opt == 'h' ? 0 : 2;
    }
    if (!ok) {
      std::fprintf(stderr, "bad number: %s\n", optarg);
      return 2;
    }
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Blocked before any thread starts, so only sigwait below takes them.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  tavro::standin::TicketKey key = tavro::standin::TicketKey::generate();
  tavro::standin::VosStandinConfig vosConfig;
  vosConfig.address = address;
  vosConfig.port = static_cast<uint16_t>(vosPort);
  vosConfig.logPath = logPath;
  vosConfig.ticketKey = key;
  vosConfig.hooks.silent = vosSilent;
  vosConfig.hooks.refuseCode = static_cast<uint32_t>(vosRefuse);
  tavro::standin::VosStandin vos(vosConfig);
  std::string error;
  if (vos.start(&error) != 0) {
    std::fprintf(stderr, "media server: %s\n", error.c_str());
    return 1;
  }

  tavro::standin::VocsStandinConfig vocsConfig;
  vocsConfig.address = address;
  vocsConfig.port = static_cast<uint16_t>(vocsPort);
  vocsConfig.logPath = logPath;
  vocsConfig.ticketKey = key;
  vocsConfig.vos = {{address, vos.port()}};
  vocsConfig.hooks.answerCode = static_cast<uint32_t>(vocsCode);
  tavro::standin::VocsStandin vocs(vocsConfig);
  if (vocs.start(&error) != 0) {
    std::fprintf(stderr, "lookup server: %s\n", error.c_str());
    return 1;
  }
  std::printf("lookup %s:%u media %s:%u\n", address.c_str(), vocs.port(), address.c_str(), vos.port());
  std::fflush(stdout);

  int received = 0;
  sigwait(&signals, &received);
  vocs.stop();
  vos.stop();
  return 0;
}
