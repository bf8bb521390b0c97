// recording_check: checks a recorder's output folder against what the talkers sent, one verdict
// line per check (see recording_check.h). Exit status 0 when every check passed, 1 when one
// failed, 2 for a bad command line.
#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "recording_check.h"

namespace {

// Goes to stderr because stdout carries only the report; each caller in main then returns 2, and
// --help takes that way too.
void usage(const char* program) {
  std::fprintf(stderr,
               "usage: %s [--h264 UID=FILE]... [--vp8 UID=FILE]... [--tone UID=HZ]... [--max-gap UID=MS]...\n"
               "       [--mixed-layout L]... [--mixed-size WxH] [--mixed-fps N] [--mixed-tone UID=HZ]...\n"
               "       [--mixed-leaves UID]... [--mixed-uid N]\n"
               "       FOLDER\n"
               "  --h264 UID=FILE  the user's MP4 files hold exactly the H.264 frames of FILE (Annex-B,\n"
               "                   as the talker's --record-video writes it)\n"
               "  --vp8 UID=FILE   the user's WebM files decode with no error and hold as many frames\n"
               "                   as FILE (IVF)\n"
               "  --tone UID=HZ    the user's audio is a tone within 2 Hz of HZ\n"
               "  --max-gap UID=MS the user's tone (given with --tone) has no gap of MS ms or more\n"
               "                   between where it is first and last heard\n"
               "Mixing mode (the channel composed into the recorder's own MP4):\n"
               "  --mixed-layout L   a layout the host sent, in order: UID:X,Y,W,H[;UID:X,Y,W,H...]\n"
               "                     (relative to the canvas); each frame must show one, in order\n"
               "  --mixed-size WxH   the mix size asked      --mixed-fps N  the mix frame rate asked\n"
               "  --mixed-tone UID=HZ  the AAC track holds a peak within 2 Hz of HZ\n"
               "  --mixed-leaves UID   the user leaves during the recording: region and tone gone\n"
               "                       within a second, the others going on\n"
               "  --mixed-uid N        the recorder's uid (default 0)\n"
               "The info files are always checked: every media file listed, every listed file there.\n",
               program);
}

// The whole text must be one decimal number that fits 32 bits: 4294967295 is taken, while "12x"
// and an empty text are refused. The uid is written only on success.
bool parseUid(const std::string& text, uint32_t* uid) {
  char* end = nullptr;
  unsigned long v = std::strtoul(text.c_str(), &end, 10);
  // strtoul takes a leading minus and wraps the value round, so the sign is refused by hand. An
  // empty text would otherwise pass as 0, since end then points at the terminator.
  if (text.empty() || text[0] == '-' || *end != '\0' || v > 0xFFFFFFFFul) return false;
  *uid = static_cast<uint32_t>(v);
  return true;
}

// "UID=VALUE"
bool splitPair(const char* arg, uint32_t* uid, std::string* value) {
  std::string text = arg;
  // The first '=' splits the pair, so a file name may hold more of them: "7=a=b.264" gives uid 7
  // and "a=b.264".
  size_t eq = text.find('=');
  // Refuses "7=" here; "=x" gets through to parseUid, which turns down the empty uid. By then
  // value has been written, so callers use it only when the result is true.
  if (eq == std::string::npos || eq + 1 == text.size()) return false;
  *value = text.substr(eq + 1);
  return parseUid(text.substr(0, eq), uid);
}

// The mixed options that are not UID=VALUE.
bool parseMixedOption(int opt, const char* arg, tavro::tools::MixedRequest* mix) {
  const std::string text = arg;
  if (opt == 'L') {
    tavro::tools::MixLayout layout;
    if (!tavro::tools::recording_check::parseMixLayout(text, &layout)) return false;
    // Appending keeps the command-line order, and checkMixed expects the layouts to show in that
    // order.
    mix->layouts.push_back(layout);
    return true;
  }
  if (opt == 'S') {
    int w = 0, h = 0;
    char tail = 0;
    // Exactly two conversions may succeed. The extra %c catches trailing text: "1280x720p"
    // converts three items and "1280x" only one, so both are refused.
    if (std::sscanf(arg, "%dx%d%c", &w, &h, &tail) != 2 || w <= 0 || h <= 0 || w > 16384 || h > 16384) return false;
    mix->width = w;
    mix->height = h;
    return true;
  }
  if (opt == 'F') {
    char* end = nullptr;
    const double fps = std::strtod(arg, &end);
    // The range is tested in negated form so that NaN, which strtod accepts, fails as well. An
    // empty argument reads as 0 and is refused by the lower bound.
    if (*end != '\0' || !(fps > 0 && fps <= 240)) return false;
    mix->fps = fps;
    return true;
  }
  uint32_t uid = 0;
  // The letters left over, V and U, both carry a bare uid, so one parse serves the two.
  if (!parseUid(text, &uid)) return false;
  if (opt == 'V') {
    mix->leaving.insert(uid);
  } else {
    mix->uid = uid;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  tavro::tools::CheckRequest request;
  // Each entry gives the letter that the loop in main switches on. The help entry uses '?', which
  // getopt_long also returns for an unknown option or a lacking argument, so all of these end in
  // the usage text.
  static const option kOptions[] = {{"h264", required_argument, nullptr, 'h'},
                                    {"vp8", required_argument, nullptr, 'v'},
                                    {"tone", required_argument, nullptr, 't'},
                                    {"max-gap", required_argument, nullptr, 'g'},
                                    {"mixed-layout", required_argument, nullptr, 'L'},
                                    {"mixed-size", required_argument, nullptr, 'S'},
                                    {"mixed-fps", required_argument, nullptr, 'F'},
                                    {"mixed-tone", required_argument, nullptr, 'T'},
                                    {"mixed-leaves", required_argument, nullptr, 'V'},
                                    {"mixed-uid", required_argument, nullptr, 'U'},
                                    {"help", no_argument, nullptr, '?'},
                                    {nullptr, 0, nullptr, 0}};
  int opt;
  while ((opt = getopt_long(argc, argv, "", kOptions, nullptr)) != -1) {
    uint32_t uid = 0;
    std::string value;
    // These arguments are not UID=VALUE and must be handled before splitPair sees them. The mixed
    // tone is a UID=VALUE pair, so 'T' is left to the code below and sets request.mixed there.
    if (opt == 'L' || opt == 'S' || opt == 'F' || opt == 'V' || opt == 'U') {
      request.mixed = true;
      if (!parseMixedOption(opt, optarg, &request.mix)) {
        std::fprintf(stderr, "bad value: %s\n", optarg);
        usage(argv[0]);
        return 2;
      }
      continue;
    }
    // '?' has to be tested first: it may come with no argument, and splitPair would build a string
    // from a null optarg.
    if (opt == '?' || !splitPair(optarg, &uid, &value)) {
      if (opt != '?') std::fprintf(stderr, "bad value: %s (UID=VALUE expected)\n", optarg);
      usage(argv[0]);
      return 2;
    }
    if (opt == 'h') {
      // Values are stored by uid, so when an option is repeated for the same uid the last one
      // counts.
      request.h264[uid] = value;
    } else if (opt == 'v') {
      request.vp8[uid] = value;
    } else if (opt == 'g') {
      char* end = nullptr;
      const double ms = std::strtod(value.c_str(), &end);
      // The upper bound is one day in milliseconds (24 x 3600 x 1000); NaN fails the negated test
      // here too.
      if (*end != '\0' || !(ms > 0 && ms < 86400000)) {
        std::fprintf(stderr, "bad gap: %s\n", value.c_str());
        return 2;
      }
      request.maxToneGapMs[uid] = ms;
    } else {
      // Only 't' and 'T' get here, and both take a frequency in Hz; the letter then decides
      // whether it belongs to the per-user checks or to the mix.
      char* end = nullptr;
      double hz = std::strtod(value.c_str(), &end);
      if (*end != '\0' || !(hz > 0 && hz < 100000)) {
        std::fprintf(stderr, "bad frequency: %s\n", value.c_str());
        return 2;
      }
      if (opt == 'T') {
        request.mixed = true;
        request.mix.toneHz[uid] = hz;
      } else {
        request.toneHz[uid] = hz;
      }
    }
  }
  // After the options exactly one argument, the folder, must remain; none or two give the usage
  // text.
  if (optind + 1 != argc) {
    usage(argv[0]);
    return 2;
  }
  request.folder = argv[optind];
  std::string report;
  bool ok = tavro::tools::checkRecording(request, &report);
  std::fputs(report.c_str(), stdout);
  return ok ? 0 : 1;
}
