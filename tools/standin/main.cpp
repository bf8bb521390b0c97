// The loopback lookup server and media server in one process, for demos and end-to-end runs:
// the lookup answers name the media server, and the media server checks the lookup's tickets
// with the key both share. The key is made fresh at each start and never leaves the process.
// Listens on loopback only and runs until SIGINT or SIGTERM. Both sockets can be bound again on
// the same ports at once after the process was killed (a fail-over test restarts it so).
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
               "          [--vos-silent] [--vos-refuse CODE] [--vocs-code CODE]\n"
               "          [--vos-reorder N] [--vos-jitter-ms N] [--vos-loss-percent P] [--seed S]\n"
               "          [--vos-drop-video-frame-at-ms MS]\n"
               "\n"
               "Ports 0 (the default) take free ports. Once both servers listen, one line goes to\n"
               "standard output at once (flushed, for a harness reading a pipe):\n"
               "  lookup ADDRESS:LOOKUP_PORT media ADDRESS:MEDIA_PORT\n"
               "Without --log the servers' own log lines go to standard output as well.\n"
               "The media server's relay of audio and video can be impaired, from one generator\n"
               "seeded by --seed (default 1): --vos-loss-percent loses that share of packets,\n"
               "--vos-reorder releases each receiver's packets in shuffled windows of N, and\n"
               "--vos-jitter-ms holds each packet a further random 0..N ms.\n"
               "--vos-drop-video-frame-at-ms drops, of each sender's video stream, the whole frame\n"
               "that starts MS ms or more into the stream, for good (no retransmission repairs it).\n",
               program);
}

// The limit is inclusive: with 65535 as max, "65535" passes and "65536" fails. Trailing text such
// as "80x" fails too, and on failure out keeps its old value.
bool parseNumber(const char* text, unsigned long max, unsigned long& out) {
  char* end = nullptr;
  unsigned long v = std::strtoul(text, &end, 10);
  if (!end || *end != '\0' || v > max) return false;
  out = v;
  return true;
}

// The range test is written as a negation so that it also refuses "nan", which strtod accepts:
// each comparison with NaN is false. Fractions such as "2.5" are allowed, and text without a
// number is caught by end == text.
bool parsePercent(const char* text, double& out) {
  char* end = nullptr;
  double v = std::strtod(text, &end);
  if (!end || end == text || *end != '\0' || !(v >= 0 && v <= 100)) return false;
  out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string address = "127.0.0.1";
  std::string logPath;
  unsigned long vocsPort = 0, vosPort = 0, vosRefuse = 0, vocsCode = 0;
  unsigned long vosReorder = 0, vosJitterMs = 0, seed = 1, vosDropFrameAtMs = 0;
  double vosLossPercent = 0;
  bool vosSilent = false;
  // The letters are only return values for the switch below. The short option string passed to
  // getopt_long is empty, so "-a" is not accepted.
  static const option kOptions[] = {{"address", required_argument, nullptr, 'a'},
                                    {"vocs-port", required_argument, nullptr, 'p'},
                                    {"vos-port", required_argument, nullptr, 'v'},
                                    {"log", required_argument, nullptr, 'l'},
                                    {"vos-silent", no_argument, nullptr, 's'},
                                    {"vos-refuse", required_argument, nullptr, 'r'},
                                    {"vocs-code", required_argument, nullptr, 'c'},
                                    {"vos-reorder", required_argument, nullptr, 'o'},
                                    {"vos-jitter-ms", required_argument, nullptr, 'j'},
                                    {"vos-loss-percent", required_argument, nullptr, 'x'},
                                    {"seed", required_argument, nullptr, 'e'},
                                    {"vos-drop-video-frame-at-ms", required_argument, nullptr, 'd'},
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
        // Bounded to 16 bits here, so the later cast to uint16_t cannot change the port.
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
      case 'o':
        ok = parseNumber(optarg, 1000, vosReorder);
        break;
      case 'j':
        ok = parseNumber(optarg, 60000, vosJitterMs);
        break;
      case 'x':
        ok = parsePercent(optarg, vosLossPercent);
        break;
      case 'e':
        ok = parseNumber(optarg, 0xFFFFFFFFul, seed);
        break;
      case 'd':
        // The upper bound is one hour in milliseconds.
        ok = parseNumber(optarg, 3600000, vosDropFrameAtMs);
        break;
      // Reached by --help and by the '?' that getopt_long returns for an unknown option or a
      // lacking argument. Both print the usage on standard error, but only help ends with status
      // 0.
      default:
        usage(argv[0]);
        return opt == 'h' ? 0 : 2;
    }
    // Only options with a required argument can clear ok, so optarg points at the refused text.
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

  // Made once and put in both configs below; the two must stay equal, or the media server could
  // not check what the lookup server issues.
  tavro::standin::TicketKey key = tavro::standin::TicketKey::generate();
  tavro::standin::VosStandinConfig vosConfig;
  vosConfig.address = address;
  vosConfig.port = static_cast<uint16_t>(vosPort);
  vosConfig.logPath = logPath;
  vosConfig.ticketKey = key;
  vosConfig.hooks.silent = vosSilent;
  // The casts to 32 bits lose nothing, because parseNumber has bounded each of these values.
  vosConfig.hooks.refuseCode = static_cast<uint32_t>(vosRefuse);
  vosConfig.hooks.reorderWindow = static_cast<uint32_t>(vosReorder);
  vosConfig.hooks.jitterMs = static_cast<uint32_t>(vosJitterMs);
  vosConfig.hooks.lossPercent = vosLossPercent;
  vosConfig.hooks.seed = seed;
  vosConfig.hooks.dropVideoFrameAtMs = static_cast<uint32_t>(vosDropFrameAtMs);
  tavro::standin::VosStandin vos(vosConfig);
  std::string error;
  // The media server has to start first: with port 0 its real port is known only afterwards, and
  // the lookup server's config needs it.
  if (vos.start(&error) != 0) {
    std::fprintf(stderr, "media server: %s\n", error.c_str());
    return 1;
  }

  tavro::standin::VocsStandinConfig vocsConfig;
  vocsConfig.address = address;
  vocsConfig.port = static_cast<uint16_t>(vocsPort);
  vocsConfig.logPath = logPath;
  vocsConfig.ticketKey = key;
  // Takes the port from the running server and not from vosPort, which is still 0 when a free port
  // was asked for.
  vocsConfig.vos = {{address, vos.port()}};
  vocsConfig.hooks.answerCode = static_cast<uint32_t>(vocsCode);
  tavro::standin::VocsStandin vocs(vocsConfig);
  // The ready line is printed only after this succeeds, so a harness that has read it can use both
  // servers at once.
  if (vocs.start(&error) != 0) {
    std::fprintf(stderr, "lookup server: %s\n", error.c_str());
    return 1;
  }
  // Both ports are asked of the servers, so the line shows the ones really taken: with the
  // defaults it never prints the 0 from the command line.
  std::printf("lookup %s:%u media %s:%u\n", address.c_str(), vocs.port(), address.c_str(), vos.port());
  // A pipe makes standard output fully buffered, and the program prints nothing more here that
  // would push the line out.
  std::fflush(stdout);

  int received = 0;
  // The main thread sleeps here while the servers work. A signal that came during startup is still
  // pending and ends the wait at once; which of the two it was makes no difference.
  sigwait(&signals, &received);
  // The lookup server stops first, so it does not name a media server that is already gone.
  vocs.stop();
  vos.stop();
  return 0;
}
