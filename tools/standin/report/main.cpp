// report_standin: loopback report server, report load balancer and log upload sink.
// Prints one "report_standin ready ..." line with the bound ports on standard output once it
// serves, and runs until SIGINT or SIGTERM.
#include <arpa/inet.h>
#include <getopt.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "report/report_standin.h"

namespace {

using tavro::standin::ReportStandin;
using tavro::standin::ReportStandinConfig;

void usage(FILE* out) {
  std::fprintf(out,
               "usage: report_standin [options]\n"
               "  --report_port N     report server UDP port (default 8000; 0 = any free port)\n"
               "  --lbs_port N        load balancer UDP port (default 9700; 0 = any free port)\n"
               "  --upload_port N     upload sink HTTP port (default 8080; 0 = any free port)\n"
               "  --log_file PATH     log lines go here (default: standard output)\n"
               "  --upload_dir DIR    where uploads are kept (default: .)\n"
               "  --ack_mode MODE     all | none | copies (default all)\n"
               "  --ack_copies N      copies mode: acknowledge from the N-th copy of a sequence on\n"
               "  --lbs_servers LIST  answer these report servers: ip[:port],... (default: this\n"
               "                      stand-in's report server)\n"
               "  --lbs_code N        answer code N without servers\n"
               "  --lbs_empty         answer code 0 without servers\n"
               "  --lbs_silent        do not answer\n");
}

// Accepts a whole decimal number between min and max, both included. On failure out keeps its old
// value, so callers start it at 0.
bool parseNumber(const char* text, long min, long max, long& out) {
  if (!text || !*text) return false;
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an old error would
  // otherwise be taken for a new one.
  errno = 0;
  long v = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || v < min || v > max) return false;
  out = v;
  return true;
}

// One "ip", "ip:port", "[v6]" or "[v6]:port" entry.
bool parseServer(const std::string& text, tavro::commons::address_info_v2& out) {
  // Without brackets or a colon the whole text is the host and the port stays empty.
  std::string host = text;
  std::string port;
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    if (close == std::string::npos) return false;
    // For "[::1]:9000" the bracket closes at index 4, so the host is the 3 characters "::1" and
    // the port is the text from index 6, "9000".
    host = text.substr(1, close - 1);
    if (close + 1 < text.size()) {
      if (text[close + 1] != ':') return false;
      port = text.substr(close + 2);
      if (port.empty()) return false;
    }
  } else {
    // An IPv6 address without brackets is refused: "::1" splits at its first colon into an empty
    // host, which inet_pton rejects below.
    size_t colon = text.find(':');
    if (colon != std::string::npos) {
      host = text.substr(0, colon);
      port = text.substr(colon + 1);
      if (port.empty()) return false;
    }
  }
  // Sixteen bytes hold an IPv6 address, the larger of the two. The result is thrown away, since
  // the call serves to check that host is a numeric address; names are not looked up.
  unsigned char probe[16];
  if (inet_pton(AF_INET, host.c_str(), probe) != 1 && inet_pton(AF_INET6, host.c_str(), probe) != 1) return false;
  out.ip = host;
  out.ports.clear();
  if (!port.empty()) {
    long p = 0;
    if (!parseNumber(port.c_str(), 0, 65535, p)) return false;
    out.ports.push_back(static_cast<uint16_t>(p));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  ReportStandinConfig config;
  // Counts the options that choose how the load balancer answers, so a conflict can be refused
  // after the loop. Repeating the same option counts as well.
  int lbsModes = 0;
  enum {
    // The values start above the character range, so they cannot clash with the '?' that
    // getopt_long returns for an unknown option. Their order must match the rows of options[],
    // because the error message finds an option's name by index: kLbsServers is 1007, and row 7 is
    // "lbs_servers".
    kReportPort = 1000,
    kLbsPort,
    kUploadPort,
    kLogFile,
    kUploadDir,
    kAckMode,
    kAckCopies,
    kLbsServers,
    kLbsCode,
    kLbsEmpty,
    kLbsSilent,
    kHelp,
  };
  static const option options[] = {
      {"report_port", required_argument, nullptr, kReportPort},
      {"lbs_port", required_argument, nullptr, kLbsPort},
      {"upload_port", required_argument, nullptr, kUploadPort},
      {"log_file", required_argument, nullptr, kLogFile},
      {"upload_dir", required_argument, nullptr, kUploadDir},
      {"ack_mode", required_argument, nullptr, kAckMode},
      {"ack_copies", required_argument, nullptr, kAckCopies},
      {"lbs_servers", required_argument, nullptr, kLbsServers},
      {"lbs_code", required_argument, nullptr, kLbsCode},
      {"lbs_empty", no_argument, nullptr, kLbsEmpty},
      {"lbs_silent", no_argument, nullptr, kLbsSilent},
      {"help", no_argument, nullptr, kHelp},
      {nullptr, 0, nullptr, 0},
  };
  int c;
  while ((c = getopt_long(argc, argv, "", options, nullptr)) != -1) {
    long v = 0;
    // Cases clear ok on a bad value, and the check after the switch reports it in one place.
    bool ok = true;
    switch (c) {
      case kReportPort:
      case kLbsPort:
      case kUploadPort:
        // A refused number leaves v at 0 and that 0 is still stored, but the program exits below
        // before config is used. The same holds for the other numeric options.
        ok = parseNumber(optarg, 0, 65535, v);
        if (c == kReportPort) config.reportPort = static_cast<uint16_t>(v);
        if (c == kLbsPort) config.lbsPort = static_cast<uint16_t>(v);
        if (c == kUploadPort) config.uploadPort = static_cast<uint16_t>(v);
        break;
      case kLogFile:
        config.logPath = optarg;
        break;
      case kUploadDir:
        config.uploadDir = optarg;
        ok = !config.uploadDir.empty();
        break;
      case kAckMode:
        if (std::strcmp(optarg, "all") == 0) {
          config.ackMode = ReportStandinConfig::AckMode::kAll;
        } else if (std::strcmp(optarg, "none") == 0) {
          config.ackMode = ReportStandinConfig::AckMode::kNone;
        } else if (std::strcmp(optarg, "copies") == 0) {
          config.ackMode = ReportStandinConfig::AckMode::kAfterCopies;
        } else {
          ok = false;
        }
        break;
      case kAckCopies:
        // Copies are counted from 1, so 0 is refused. The number is stored whatever the mode is,
        // so --ack_copies may stand before or after --ack_mode.
        ok = parseNumber(optarg, 1, 1000000, v);
        config.ackAfterCopies = static_cast<uint32_t>(v);
        break;
      case kLbsServers: {
        ++lbsModes;
        config.lbsMode = ReportStandinConfig::LbsMode::kServers;
        std::string list = optarg;
        size_t start = 0;
        // The test uses <= so that an empty entry after a trailing comma is still looked at and
        // refused by parseServer, as is an empty list.
        while (ok && start <= list.size()) {
          size_t comma = list.find(',', start);
          tavro::commons::address_info_v2 server;
          ok = parseServer(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start), server);
          config.lbsServers.push_back(server);
          if (comma == std::string::npos) break;
          start = comma + 1;
        }
        break;
      }
      case kLbsCode:
        ++lbsModes;
        config.lbsMode = ReportStandinConfig::LbsMode::kCode;
        // long can be wider than 32 bits, so the limits keep the cast below from changing the
        // value. Negative codes are allowed.
        ok = parseNumber(optarg, INT32_MIN, INT32_MAX, v);
        config.lbsCode = static_cast<int32_t>(v);
        break;
      case kLbsEmpty:
        ++lbsModes;
        config.lbsMode = ReportStandinConfig::LbsMode::kEmpty;
        break;
      case kLbsSilent:
        ++lbsModes;
        config.lbsMode = ReportStandinConfig::LbsMode::kSilent;
        break;
      case kHelp:
        usage(stdout);
        return 0;
      default:
        usage(stderr);
        return 2;
    }
    if (!ok) {
      std::fprintf(stderr, "report_standin: bad value for --%s: %s\n", options[c - kReportPort].name,
                   optarg ? optarg : "");
      return 2;
    }
  }
  // After the loop optind is the index of the first argument that is not an option; stray words
  // end the program and are not silently ignored.
  if (optind < argc) {
    std::fprintf(stderr, "report_standin: unexpected argument %s\n", argv[optind]);
    usage(stderr);
    return 2;
  }
  // Each of these options overwrites lbsMode, so without this check the last one given would win
  // without notice.
  if (lbsModes > 1) {
    std::fprintf(stderr, "report_standin: give at most one of --lbs_servers, --lbs_code, --lbs_empty, --lbs_silent\n");
    return 2;
  }

  // The serving thread inherits this mask, so the signals reach sigwait below only.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  ReportStandin standin(config);
  std::string error;
  // start() fills error with the reason, which goes to standard error so that standard output
  // carries no ready line on failure.
  if (standin.start(&error) != 0) {
    std::fprintf(stderr, "report_standin: %s\n", error.c_str());
    return 1;
  }
  std::printf("report_standin ready report=%u lbs=%u upload=%u\n", standin.reportPort(), standin.lbsPort(),
              standin.uploadPort());
  // A caller that reads the line through a pipe needs it now, because the next step blocks until a
  // signal arrives.
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stopSignals, &signal);
  standin.stop();
  return 0;
}
