// ice_standin: the loopback ICE server as a program, for demos and end-to-end runs. It listens on
// the four ICE ports (3000 to 3003) of one loopback address, prints one ready line on standard
// output once it serves, and runs until SIGINT or SIGTERM. With --hold-quit-replies the replies to
// quits wait for a SIGUSR1, which sends the ones held so far (a late reply, on demand).
#include <arpa/inet.h>
#include <getopt.h>
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ice/ice_standin.h"

namespace {

void usage(FILE* out) {
  std::fprintf(out,
               "usage: ice_standin [options]\n"
               "  --address IP          loopback IPv4 address to listen on (default 127.0.0.1)\n"
               "  --rtt N               delay limit (ms) in the brokering answers (default 200)\n"
               "  --option KEY=VALUE    an option of the brokering answers; the first replaces the\n"
               "                        default {1: \"0\"}, a repeated key keeps its first value\n"
               "  --join-reply-code N   answer joins with code N and register nobody\n"
               "  --silent              answer nothing\n"
               "  --hold-quit-replies   keep quit replies until SIGUSR1\n"
               "Once it listens, one line goes to standard output (flushed):\n"
               "  ice_standin ready ADDRESS ports 3000-3003\n");
}

// A leading minus is refused first, because strtoul would accept it and wrap the value to a large
// one. On failure out keeps its old value.
bool parseUnsigned(const char* text, unsigned long max, unsigned long& out) {
  if (!text || !*text || *text == '-') return false;
  char* end = nullptr;
  // strtoul reports overflow only through errno and does not clear it on success, so an older
  // error would otherwise look like one of its own.
  errno = 0;
  unsigned long v = std::strtoul(text, &end, 10);
  if (errno != 0 || *end != '\0' || v > max) return false;
  out = v;
  return true;
}

bool isLoopbackV4(const std::string& text) {
  in_addr a{};
  return inet_pton(AF_INET, text.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

}  // namespace

int main(int argc, char** argv) {
  std::string address = "127.0.0.1";
  tavro::standin::IceHooks hooks;
  bool optionGiven = false;
  // The values start above the range of characters, clear of the '?' that getopt_long returns for
  // an error. Their order must match kOptions, since c - kAddress is the index used to name the
  // option in the error message.
  enum { kAddress = 1000, kRtt, kOption, kJoinReplyCode, kSilent, kHoldQuitReplies, kHelp };
  static const option kOptions[] = {
      {"address", required_argument, nullptr, kAddress},
      {"rtt", required_argument, nullptr, kRtt},
      {"option", required_argument, nullptr, kOption},
      {"join-reply-code", required_argument, nullptr, kJoinReplyCode},
      {"silent", no_argument, nullptr, kSilent},
      {"hold-quit-replies", no_argument, nullptr, kHoldQuitReplies},
      {"help", no_argument, nullptr, kHelp},
      {nullptr, 0, nullptr, 0},
  };
  int c;
  while ((c = getopt_long(argc, argv, "", kOptions, nullptr)) != -1) {
    unsigned long v = 0;
    bool ok = true;
    switch (c) {
      case kAddress:
        address = optarg;
        ok = isLoopbackV4(address);
        break;
      case kRtt:
        ok = parseUnsigned(optarg, 0xFFFFFFFFul, v);
        hooks.rtt = static_cast<uint32_t>(v);
        break;
      case kOption: {
        const char* eq = std::strchr(optarg, '=');
        // Splits at the first '=': "1=3" gives key 1 and value "3", and "1=a=b" gives the value
        // "a=b". An empty value is accepted, an empty key is not.
        ok = eq != nullptr && parseUnsigned(std::string(optarg, static_cast<size_t>(eq - optarg)).c_str(), 0xFFFFFFFFul, v);
        if (ok) {
          // The default is cleared once, at the first valid option; emplace then leaves a key that
          // is already present as it is.
          if (!optionGiven) hooks.options.clear();
          optionGiven = true;
          hooks.options.emplace(static_cast<uint32_t>(v), std::string(eq + 1));
        }
        break;
      }
      case kJoinReplyCode:
        // Zero is refused because the responder reads it as no configured code.
        ok = parseUnsigned(optarg, 0xFFFFFFFFul, v) && v != 0;
        hooks.joinReplyCode = static_cast<uint32_t>(v);
        break;
      case kSilent:
        hooks.silent = true;
        break;
      case kHoldQuitReplies:
        hooks.holdQuitReplies = true;
        break;
      case kHelp:
        usage(stdout);
        return 0;
      default:
        usage(stderr);
        return 2;
    }
    // Only options that take an argument can clear ok, so optarg is set here.
    if (!ok) {
      std::fprintf(stderr, "ice_standin: bad value for --%s: %s\n", kOptions[c - kAddress].name, optarg);
      return 2;
    }
  }
  if (optind < argc) {
    std::fprintf(stderr, "ice_standin: unexpected argument %s\n", argv[optind]);
    usage(stderr);
    return 2;
  }

  // The serving thread inherits this mask, so the signals reach sigwait below only.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
  // Blocking also keeps SIGUSR1 from ending the process by its default action. A signal that
  // arrives early stays pending until sigwait takes it.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  tavro::standin::IceStandin standin(address);
  standin.setHooks(hooks);
  if (standin.start() != 0) {
    std::fprintf(stderr, "ice_standin: cannot listen on %s ports 3000-3003: %s\n", address.c_str(),
                 std::strerror(errno));
    return 1;
  }
  std::printf("ice_standin ready %s ports 3000-3003\n", address.c_str());
  // Standard output to a pipe is fully buffered, so without the flush a reader would wait for this
  // line in vain.
  std::fflush(stdout);

  for (;;) {
    int received = 0;
    if (sigwait(&signals, &received) != 0) continue;
    // Without held replies this sends nothing, and the program keeps serving.
    if (received == SIGUSR1) {
      standin.releaseQuitReplies();
      continue;
    }
    break;
  }
  // Joins the serving thread and closes the ports before main returns.
  standin.stop();
  return 0;
}
