// The talker program: joins a channel through the loopback lookup and media-server stand-ins as a
// second client and sends a tone and a numbered picture at real-time pace (see talker.h).
//
// The channel key is a secret and is never taken from the command line: it is read from the file
// named by --channel-key-file, else from the environment variable TAVRO_TALKER_CHANNEL_KEY, else
// the app ID stands for it (as a client without a token does).
#include <getopt.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "talker.h"
#include "talker_engine_audio.h"
#include "talker_engine_video.h"

namespace {

tavro::talker::Talker* g_talker = nullptr;

void onSignal(int) {
  if (g_talker) g_talker->stop();
}

void usage(const char* program) {
  std::fprintf(stderr,
               "usage: %s --app-id ID --channel NAME --lookup ADDRESS:PORT [options]\n"
               "  --uid N                 the user id to ask for (default: assigned by the lookup)\n"
               "  --channel-key-file F    read the channel key from F (else $TAVRO_TALKER_CHANNEL_KEY,\n"
               "                          else the app ID)\n"
               "  --live                  a live channel, as broadcaster (default: communication)\n"
               "  --video h264|vp8|none   video codec (default h264)\n"
               "  --web-interop           live H.264 in the H.264 RTP format (default: generic)\n"
               "  --unified               communication channel in unified-communication mode: video\n"
               "                          on the standard road, which receivers switched by the media\n"
               "                          server expect (default: the custom road)\n"
               "  --size WxH              picture size (default 640x360)\n"
               "  --fps N                 frame rate (default 15)\n"
               "  --bitrate KBPS          video bitrate (default 600)\n"
               "  --fec-level N           communication channel FEC redundancy 0..9 (default 2)\n"
               "  --keyint SECONDS        seconds between periodic key frames 1..600 (default 2); a\n"
               "                          receiver's key-frame request is answered with one at once\n"
               "  --tone HZ               the audio tone (default 440)\n"
               "  --end-tone HZ           the audio from 100 ms before the end of the duration on\n"
               "                          carries this tone instead: the last audio before the leave\n"
               "  --audio-codec opus|pesk the tone's codec: Opus, or PESK at 18000 bit/s (default opus)\n"
               "  --no-audio              send no audio (with --video none: a member that stays for the\n"
               "                          duration and sends nothing)\n"
               "  --duration SECONDS      how long to send media (default 10)\n"
               "  --data-stream KIND      also send scripted data-stream messages: reliable, ordered\n"
               "                          or unreliable (default: none)\n"
               "  --data-stream-number N  the data stream's number 1..5 (default 1)\n"
               "  --data-count N          messages 1..N (default 10)\n"
               "  --data-interval MS      one message every MS ms, 0: all at once (default 100)\n"
               "  --data-skip N[,N...]    message numbers counted but never sent\n"
               "  --hostile               send hand-made hostile datagrams instead of media (random\n"
               "                          datagrams, lying records, 64 data streams, never-completed\n"
               "                          key frames, a 16383x16383 VP8 key frame, 6000-byte stereo\n"
               "                          G.722, far-ahead FEC frame numbers); prints what it sent\n"
               "  --hostile-target A:P    with --hostile: random datagrams also straight to A:P\n"
               "  --hostile-seed N        with --hostile: the seed of its random bytes (default 1)\n"
               "  --record-video FILE     write the video exactly as sent (H.264 Annex-B, VP8 IVF)\n"
               "  --record-audio FILE     write the Opus packets exactly as sent (Ogg Opus)\n"
               "  --engine-audio          send the tone through the media engine's send path (Opus)\n"
               "  --engine-video          send the pictures through the media engine's packer (not with\n"
               "                          --web-interop; the engine chooses its own FEC level)\n"
               "  --audio-ts-jump-back N  the audio RTP timestamps go back by N once, halfway through\n"
               "                          the media (as an encoder that restarted), 1..4294967295\n"
               "  --quiet                 no progress lines\n"
               "Long options are taken by their full names only.\n",
               program);
}

bool parseInt(const char* text, long min, long max, long& out) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < min || v > max) return false;
  out = v;
  return true;
}

bool parseDouble(const char* text, double& out) {
  char* end = nullptr;
  double v = std::strtod(text, &end);
  if (end == text || *end != '\0') return false;
  out = v;
  return true;
}

// Long options are taken by their full names only. getopt_long would accept any unique
// abbreviation, so "--channel-key secret" would be read as --channel-key-file and the secret tried
// as a file name and shown in the error; and its own messages repeat the argument whole. So every
// long option is checked here first, and what is refused is named without its value.
bool checkLongOptions(int argc, char** argv, const option* options) {
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "--") == 0) break;
    if (std::strncmp(arg, "--", 2) != 0) continue;
    const char* name = arg + 2;
    const char* equals = std::strchr(name, '=');
    const std::string given = equals ? std::string(name, static_cast<size_t>(equals - name)) : std::string(name);
    const option* match = nullptr;
    for (const option* o = options; o->name != nullptr; ++o) {
      if (given == o->name) match = o;
    }
    if (given == "channel-key") {
      std::fprintf(stderr,
                   "talker: --channel-key is refused: the channel key is never taken from the command line; "
                   "use --channel-key-file or $TAVRO_TALKER_CHANNEL_KEY\n");
      return false;
    }
    if (match == nullptr) {
      // The name may be a mistyped option whose value follows: print neither.
      std::fprintf(stderr, "talker: unknown option (long options are taken by their full names only)\n");
      return false;
    }
    if (match->has_arg == required_argument && equals == nullptr) ++i;  // its value
  }
  return true;
}

bool readKeyFile(const std::string& path, std::string& key) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  key = text.str();
  while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  tavro::talker::setEngineAudioFactory(&tavro::talker::makeMediaEngineAudioSender);
  tavro::talker::setEngineVideoFactory(&tavro::talker::makeMediaEngineVideoSender);
  using tavro::talker::TalkerConfig;
  using tavro::talker::TalkerVideo;
  TalkerConfig config;
  config.logProgress = true;
  std::string keyFile;
  static const option kOptions[] = {{"app-id", required_argument, nullptr, 'a'},
                                    {"channel", required_argument, nullptr, 'c'},
                                    {"uid", required_argument, nullptr, 'u'},
                                    {"lookup", required_argument, nullptr, 'l'},
                                    {"channel-key-file", required_argument, nullptr, 'k'},
                                    {"live", no_argument, nullptr, 'L'},
                                    {"video", required_argument, nullptr, 'v'},
                                    {"web-interop", no_argument, nullptr, 'w'},
                                    {"unified", no_argument, nullptr, 'U'},
                                    {"size", required_argument, nullptr, 's'},
                                    {"fps", required_argument, nullptr, 'f'},
                                    {"bitrate", required_argument, nullptr, 'b'},
                                    {"fec-level", required_argument, nullptr, 'F'},
                                    {"keyint", required_argument, nullptr, 'K'},
                                    {"tone", required_argument, nullptr, 't'},
                                    {"end-tone", required_argument, nullptr, 'Z'},
                                    {"audio-codec", required_argument, nullptr, 'A'},
                                    {"no-audio", no_argument, nullptr, 'n'},
                                    {"duration", required_argument, nullptr, 'd'},
                                    {"data-stream", required_argument, nullptr, 'D'},
                                    {"data-stream-number", required_argument, nullptr, 'N'},
                                    {"data-count", required_argument, nullptr, 'C'},
                                    {"data-interval", required_argument, nullptr, 'I'},
                                    {"data-skip", required_argument, nullptr, 'S'},
                                    {"hostile", no_argument, nullptr, 'H'},
                                    {"hostile-target", required_argument, nullptr, 'T'},
                                    {"hostile-seed", required_argument, nullptr, 'E'},
                                    {"record-video", required_argument, nullptr, 'r'},
                                    {"record-audio", required_argument, nullptr, 'R'},
                                    {"engine-audio", no_argument, nullptr, 'G'},
                                    {"engine-video", no_argument, nullptr, 'X'},
                                    {"audio-ts-jump-back", required_argument, nullptr, 'J'},
                                    {"quiet", no_argument, nullptr, 'q'},
                                    {"help", no_argument, nullptr, 'h'},
                                    {nullptr, 0, nullptr, 0}};
  if (!checkLongOptions(argc, argv, kOptions)) {
    usage(argv[0]);
    return 2;
  }
  opterr = 0;  // getopt's own messages would repeat the arguments
  int opt;
  while ((opt = getopt_long(argc, argv, "", kOptions, nullptr)) != -1) {
    bool ok = true;
    long n = 0;
    switch (opt) {
      case 'a':
        config.appId = optarg;
        break;
      case 'c':
        config.channelName = optarg;
        break;
      case 'u':
        ok = parseInt(optarg, 0, 0xFFFFFFFFl, n);
        config.uid = static_cast<uint32_t>(n);
        break;
      case 'l': {
        const char* colon = std::strrchr(optarg, ':');
        ok = colon != nullptr && parseInt(colon + 1, 1, 65535, n);
        if (ok) {
          config.lookupAddress.assign(optarg, static_cast<size_t>(colon - optarg));
          config.lookupPort = static_cast<uint16_t>(n);
        }
        break;
      }
      case 'k':
        keyFile = optarg;
        break;
      case 'L':
        config.live = true;
        break;
      case 'v':
        if (std::strcmp(optarg, "h264") == 0) {
          config.video = TalkerVideo::kH264;
        } else if (std::strcmp(optarg, "vp8") == 0) {
          config.video = TalkerVideo::kVp8;
        } else if (std::strcmp(optarg, "none") == 0) {
          config.video = TalkerVideo::kNone;
        } else {
          ok = false;
        }
        break;
      case 'U':
        config.unifiedCommunication = true;
        break;
      case 'w':
        config.webInterop = true;
        break;
      case 's': {
        const char* x = std::strchr(optarg, 'x');
        long w = 0, h = 0;
        ok = x != nullptr && parseInt(std::string(optarg, static_cast<size_t>(x - optarg)).c_str(), 1, 100000, w) &&
             parseInt(x + 1, 1, 100000, h);
        config.width = static_cast<int>(w);
        config.height = static_cast<int>(h);
        break;
      }
      case 'f':
        ok = parseInt(optarg, 1, 1000, n);
        config.fps = static_cast<int>(n);
        break;
      case 'b':
        ok = parseInt(optarg, 1, 1000000, n);
        config.bitrateKbps = static_cast<int>(n);
        break;
      case 'F':
        ok = parseInt(optarg, 0, 100, n);
        config.fecLevel = static_cast<int>(n);
        break;
      case 'K':
        ok = parseInt(optarg, 1, 600, n);
        config.keyFrameIntervalS = static_cast<int>(n);
        break;
      case 't':
        ok = parseDouble(optarg, config.toneHz);
        break;
      case 'Z':
        ok = parseDouble(optarg, config.endToneHz);
        break;
      case 'A':
        if (std::strcmp(optarg, "opus") == 0) {
          config.audioCodec = tavro::talker::TalkerAudioCodec::kOpus;
        } else if (std::strcmp(optarg, "pesk") == 0) {
          config.audioCodec = tavro::talker::TalkerAudioCodec::kPesk;
        } else {
          ok = false;
        }
        break;
      case 'n':
        config.audio = false;
        break;
      case 'd': {
        double seconds = 0;
        ok = parseDouble(optarg, seconds) && seconds >= 0 && seconds <= 86400;
        config.durationMs = static_cast<int>(seconds * 1000);
        break;
      }
      case 'D':
        if (std::strcmp(optarg, "reliable") == 0) {
          config.dataStream = tavro::talker::TalkerDataStream::kReliable;
        } else if (std::strcmp(optarg, "ordered") == 0) {
          config.dataStream = tavro::talker::TalkerDataStream::kOrdered;
        } else if (std::strcmp(optarg, "unreliable") == 0) {
          config.dataStream = tavro::talker::TalkerDataStream::kUnreliable;
        } else {
          ok = false;
        }
        break;
      case 'N':
        ok = parseInt(optarg, 1, 5, n);
        config.dataStreamNumber = static_cast<int>(n);
        break;
      case 'C':
        ok = parseInt(optarg, 1, 1000000, n);
        config.dataCount = static_cast<int>(n);
        break;
      case 'I':
        ok = parseInt(optarg, 0, 60000, n);
        config.dataIntervalMs = static_cast<int>(n);
        break;
      case 'S': {
        std::string list = optarg;
        size_t start = 0;
        while (ok && start <= list.size()) {
          size_t comma = list.find(',', start);
          if (comma == std::string::npos) comma = list.size();
          ok = parseInt(list.substr(start, comma - start).c_str(), 1, 0xFFFFFFFFl, n);
          if (ok) config.dataSkip.insert(static_cast<uint32_t>(n));
          start = comma + 1;
        }
        break;
      }
      case 'H':
        config.hostile = true;
        break;
      case 'T': {
        const char* colon = std::strrchr(optarg, ':');
        ok = colon != nullptr && parseInt(colon + 1, 1, 65535, n);
        if (ok) {
          config.hostileTargetAddress.assign(optarg, static_cast<size_t>(colon - optarg));
          config.hostileTargetPort = static_cast<uint16_t>(n);
        }
        break;
      }
      case 'E':
        ok = parseInt(optarg, 0, 0x7FFFFFFFl, n);
        config.hostileSeed = static_cast<uint64_t>(n);
        break;
      case 'r':
        config.recordVideoPath = optarg;
        break;
      case 'G':
        config.engineAudio = true;
        break;
      case 'X':
        config.engineVideo = true;
        break;
      case 'R':
        config.recordAudioPath = optarg;
        break;
      case 'J':
        ok = parseInt(optarg, 1, 0xFFFFFFFFl, n);
        config.audioTimestampJumpBack = static_cast<uint32_t>(n);
        break;
      case 'q':
        config.logProgress = false;
        break;
      case 'h':
        usage(argv[0]);
        return 0;
      default:
        std::fprintf(stderr, "talker: an unknown option, or an option without its value\n");
        usage(argv[0]);
        return 2;
    }
    if (!ok) {
      const char* name = "?";
      for (const option* o = kOptions; o->name != nullptr; ++o) {
        if (o->val == opt) name = o->name;
      }
      std::fprintf(stderr, "talker: bad value for --%s: %s\n", name, optarg);
      return 2;
    }
  }
  if (optind < argc) {
    std::fprintf(stderr, "talker: unexpected argument: %s\n", argv[optind]);
    usage(argv[0]);
    return 2;
  }

  if (!keyFile.empty()) {
    if (!readKeyFile(keyFile, config.channelKey)) {
      std::fprintf(stderr, "talker: cannot read the channel key file %s\n", keyFile.c_str());
      return 2;
    }
  } else if (const char* env = std::getenv("TAVRO_TALKER_CHANNEL_KEY")) {
    config.channelKey = env;
  } else {
    config.channelKey = config.appId;
  }

  std::string problem = tavro::talker::Talker::validate(config);
  if (!problem.empty()) {
    std::fprintf(stderr, "talker: %s\n", problem.c_str());
    return 2;
  }
  tavro::talker::Talker talker(config);
  g_talker = &talker;
  struct sigaction action;
  std::memset(&action, 0, sizeof(action));
  action.sa_handler = onSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
  int r = talker.run();
  g_talker = nullptr;
  if (config.hostile) std::printf("%s\n", talker.hostileSummary().c_str());
  if (r != 0) {
    std::fprintf(stderr, "talker: %s\n", talker.error().c_str());
    return 1;
  }
  return 0;
}
