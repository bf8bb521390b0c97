// record_channel: the smallest useful host of the recording library.
//
//   record_channel --appId ID --channel NAME [options]
//
// Builds a RecordingConfig from the command line, joins the channel, prints
// every callback, and leaves on SIGINT/SIGTERM or after --duration seconds.
#include <getopt.h>
#include <signal.h>
#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ITavroRecordingEngine.h"

namespace {

using namespace tavro::recording;

// Set by the signal handler and polled by the loop in main; nothing sets it back to false, so a
// signal that comes before the loop starts still ends the run.
std::atomic<bool> g_stop{false};

// Just stores the flag. Printing, leaving and releasing wait for main, because stdio, locks and
// engine calls must not be used inside a signal handler.
void on_signal(int) { g_stop = true; }

// Held over the text, its newline and the flush, so that messages printed from different threads
// do not mix within a line.
std::mutex g_print_mutex;

// Declared separately because the attribute belongs on a declaration rather than on the
// definition's header. It makes the compiler check the arguments against the format (parameter 1,
// values from parameter 2 on).
void print(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void print(const char* fmt, ...) {
  std::lock_guard<std::mutex> guard(g_print_mutex);
  va_list args;
  va_start(args, fmt);
  std::vprintf(fmt, args);
  va_end(args);
  std::fputc('\n', stdout);
  // Without the flush, output to a pipe or a file would sit in the stdio buffer and callbacks
  // would show up late.
  std::fflush(stdout);
}

const int kConnectionLost = 14008;

// Callbacks only print: they keep no pointer to a frame or text after they return, and they do not
// touch g_stop, so neither an error nor a leave ends the program.
class printing_handler : public IRecordingEngineEventHandler {
 public:
  void onError(int error, STAT_CODE_TYPE stat_code) override {
    // 14008: the recorder lost its media servers and keeps looking for one; 3 with poll bits as
    // the stat code: the recorder is gone.
    print("onError: error %d%s, stat code %d", error,
          error == kConnectionLost ? " (connection lost)" : "", static_cast<int>(stat_code));
  }
  void onWarning(int warn) override { print("onWarning: %d", warn); }
  // The recorder is in the channel again after a lost connection.
  void onJoinChannelSuccess(const char* channelId, uid_t uid) override {
    print("onJoinChannelSuccess: channel %s, uid %u", channelId, uid);
  }
  // Nothing records any more: the recorder left by itself (the cause bits), or it ended without
  // a leave (0). This host goes on until it is stopped.
  void onLeaveChannel(LEAVE_PATH_CODE code) override {
    print("onLeaveChannel: code %d", static_cast<int>(code));
  }
  void onUserJoined(uid_t uid, UserJoinInfos& infos) override {
    // A null folder is replaced by a text, since passing null to %s is undefined.
    print("onUserJoined: uid %u, recording folder %s", uid,
          infos.recordingDir != nullptr ? infos.recordingDir : "(none)");
  }
  void onUserOffline(uid_t uid, USER_OFFLINE_REASON_TYPE reason) override {
    print("onUserOffline: uid %u, reason %d", uid, static_cast<int>(reason));
  }
  void audioFrameReceived(unsigned int uid, const AudioFrame* frame) override {
    // The type tells which pointer in frame->frame may be read, so it is tested before either is
    // touched. Whatever is not raw PCM is read as AAC.
    if (frame->type == AUDIO_FRAME_RAW_PCM) {
      const AudioPcmFrame* f = frame->frame.pcm;
      print("audioFrameReceived: uid %u, PCM %u ms, %u Hz, %u samples, %u bytes", uid,
            f->frame_ms_, f->sample_rates_, f->samples_, f->pcmBufSize_);
    } else {
      const AudioAacFrame* f = frame->frame.aac;
      print("audioFrameReceived: uid %u, AAC %u ms, %u bytes", uid, f->frame_ms_,
            f->aacBufSize_);
    }
  }
  void videoFrameReceived(unsigned int uid, const VideoFrame* frame) override {
    // As with audio, the type selects the valid pointer. There is no default case, so a frame of
    // another type prints nothing.
    switch (frame->type) {
      case VIDEO_FRAME_RAW_YUV: {
        const VideoYuvFrame* f = frame->frame.yuv;
        print("videoFrameReceived: uid %u, YUV %u ms, %ux%u, strides %u/%u/%u, rotation %d, "
              "%u bytes",
              uid, f->frame_ms_, f->width_, f->height_, f->ystride_, f->ustride_, f->vstride_,
              frame->rotation, f->bufSize_);
        break;
      }
      case VIDEO_FRAME_H264: {
        const VideoH264Frame* f = frame->frame.h264;
        print("videoFrameReceived: uid %u, H.264 %u ms, frame %u, rotation %d, %u bytes", uid,
              f->frame_ms, f->frame_num, frame->rotation, f->bufSize_);
        break;
      }
      case VIDEO_FRAME_JPG: {
        const VideoJpgFrame* f = frame->frame.jpg;
        print("videoFrameReceived: uid %u, JPEG %u ms, rotation %d, %u bytes", uid, f->frame_ms,
              frame->rotation, f->bufSize_);
        break;
      }
    }
  }
};

void usage(const char* program) {
  std::fprintf(
      stderr,
      "usage: %s --appId ID --channel NAME [options]\n"
      "  --uid N                 our uid in the channel (0: any)\n"
      "  --appliteDir DIR        folder of the recorder program (default: search PATH)\n"
      "  --recordFileRootDir DIR root of the recordings (or TAVRO_FILE_ROOT, or .)\n"
      "  --cfgFilePath FILE      JSON file whose \"Recording_Dir\" is the recording folder\n"
      "  --isAudioOnly 0|1  --isVideoOnly 0|1  --isMixingEnabled 0|1  --mixedVideoAudio 0|1\n"
      "  --mixResolution W,H,FPS,KBPS\n"
      "  --decryptionMode MODE   decrypt the media; the secret comes from TAVRO_ENCRYPT_SECRET\n"
      "  --decodeVideo N         0 files, 1 H.264, 2 YUV, 3 JPEG frames, 4 JPEG files\n"
      "  --decodeAudio N         0 files, 1 AAC, 2 PCM frames\n"
      "  --lowUdpPort N --highUdpPort N\n"
      "  --idle SEC              leave after SEC seconds without users (default 300)\n"
      "  --captureInterval SEC   seconds between JPEG snapshots (default 5)\n"
      "  --channelProfile N      0 communication, 1 live broadcasting\n"
      "  --streamType N          0 high, 1 low video stream\n"
      "  --duration SEC          leave after SEC seconds (default: until SIGINT)\n"
      "  --lookup ADDRESS:PORT   the channel lookup server the recorder asks (default: the\n"
      "                          service's own); e.g. a loopback stand-in\n"
      "  --parameters JSON       engine parameters the recorder applies before its join (a JSON\n"
      "                          object; with --lookup, both are applied)\n"
      "  --layout [SEC@]REGIONS  in mixing mode, the layout to compose by, sent SEC seconds after\n"
      "                          the join (default 0: at once); repeat for later layouts. REGIONS:\n"
      "                          UID:X,Y,W,H[;UID:X,Y,W,H...], relative to the canvas (0..1),\n"
      "                          drawn in the order given\n"
      "The channel key is read from TAVRO_CHANNEL_KEY (default: the app ID). Secrets are\n"
      "taken from the environment because a command line is readable by every local user.\n",
      program);
}

// Strict decimal parse: the whole text must be used and the value must fit 32 bits. "12" gives 12,
// while "12x" and a text without digits fail. On failure *out keeps its old value, so callers must
// test the result.
bool to_int(const char* text, int* out) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  // end == text means that no digit was read; a character left at *end means trailing text. Where
  // long has 64 bits, strtol's clamped result for a huge number also falls outside the int range
  // and is refused.
  if (end == text || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
  *out = static_cast<int>(v);
  return true;
}

// "A:P" as the recorder's engine parameters naming one lookup server. The address is limited to
// the characters of an IPv4 address or a host name, so it cannot leave its JSON string.
bool lookup_parameters(const char* text, std::string* parameters) {
  // Splits at the last colon and requires something before it. "a:80" gives
  // {"rtc.vocs_list":["a"],"rtc.vocs_port":80}. An address with colons of its own is refused by
  // the character test below.
  const char* colon = std::strrchr(text, ':');
  if (colon == nullptr || colon == text) return false;
  int port = 0;
  if (!to_int(colon + 1, &port) || port <= 0 || port > 65535) return false;
  std::string host(text, static_cast<size_t>(colon - text));
  for (char c : host) {
    // The cast is needed because isalnum is undefined for negative char values, which bytes above
    // 127 can be.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') return false;
  }
  *parameters = "{\"rtc.vocs_list\":[\"" + host + "\"],\"rtc.vocs_port\":" +
                std::to_string(port) + "}";
  return true;
}

// A layout for the mixing recorder and when to send it.
struct timed_layout {
  // Seconds after the join; stays 0 when the option has no "SEC@" part.
  double at_s = 0;
  std::vector<VideoMixingLayout::Region> regions;
};

// "[SEC@]UID:X,Y,W,H[;UID:X,Y,W,H...]"; regions inside the canvas, each later one above.
bool parse_layout(const char* text, timed_layout* layout) {
  // For "2.5@7:0,0,0.5,1;8:0.5,0,0.5,1" the result is at_s 2.5 with uid 7 on the left half (zOrder
  // 1) and uid 8 on the right half (zOrder 2). On failure *layout may be partly filled, so the
  // caller must discard it.
  std::string rest = text;
  const size_t at = rest.find('@');
  if (at != std::string::npos) {
    char* end = nullptr;
    layout->at_s = std::strtod(rest.c_str(), &end);
    // The number must end exactly at the '@', so "2x@" fails, while nothing before the '@' counts
    // as 0. Writing the range as a negated test also refuses NaN, for which both comparisons are
    // false. The limit of 86400 seconds is one day.
    if (end != rest.c_str() + at || !(layout->at_s >= 0 && layout->at_s <= 86400)) return false;
    rest = rest.substr(at + 1);
  }
  if (rest.empty() || rest.back() == ';') return false;
  size_t from = 0;
  // The last item ends at rest.size(), which makes from one larger than the size and stops the
  // loop. An empty item between two semicolons is still visited, and refused below.
  while (from <= rest.size()) {
    size_t semi = rest.find(';', from);
    if (semi == std::string::npos) semi = rest.size();
    const std::string item = rest.substr(from, semi - from);
    VideoMixingLayout::Region r;
    unsigned long uid = 0;
    char tail = 0;
    // The first character must be a digit because %lu would also accept blanks and a minus sign,
    // turning "-1" into a huge uid. Exactly five conversions must succeed: a sixth means that %c
    // found text after the height. The 1e-9 allows for rounding when a position and a size are
    // added, and the negated range test refuses NaN too.
    if (item.empty() || !std::isdigit(static_cast<unsigned char>(item[0])) ||
        std::sscanf(item.c_str(), "%lu:%lf,%lf,%lf,%lf%c", &uid, &r.x, &r.y, &r.width, &r.height,
                    &tail) != 5 ||
        uid > 0xFFFFFFFFul || !(r.x >= 0 && r.y >= 0 && r.width > 0 && r.height > 0 &&
                                r.x + r.width <= 1.0 + 1e-9 && r.y + r.height <= 1.0 + 1e-9)) {
      return false;
    }
    r.uid = static_cast<uint32_t>(uid);
    // Numbered from 1 in the order given, so a later region gets a higher value.
    r.zOrder = static_cast<int>(layout->regions.size()) + 1;
    layout->regions.push_back(r);
    from = semi + 1;
  }
  return !layout->regions.empty();
}

// A relative path made absolute, so that it keeps its meaning after the host moves to its
// private working directory.
std::string absolute(const std::string& path) {
  // An empty path stays empty, so that an option not given still becomes a null pointer in the
  // configuration. Otherwise "rec" under /srv becomes "/srv/rec". If the working directory can't
  // be read, the path is returned unchanged.
  if (path.empty() || path[0] == '/') return path;
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof(cwd)) == nullptr) return path;
  return std::string(cwd) + "/" + path;
}

// The recorder runs in the host's working directory, and its RTC stack applies the file
// "tavrosdk.json" found there when the call starts, before the channel is looked up: parameters
// given later through the library reach the recorder only after its join. So the host moves to a
// private directory (mode 0700) holding that file, removed again when the host ends.
class engine_config_dir {
 public:
  engine_config_dir() = default;
  // Not copyable: two objects with the same dir_ would both try to remove the directory.
  engine_config_dir(const engine_config_dir&) = delete;
  engine_config_dir& operator=(const engine_config_dir&) = delete;
  ~engine_config_dir() {
    // An empty dir_ means that no directory was made. The file has to go first, because rmdir
    // removes only an empty directory; if anything else was written there, the directory stays.
    if (dir_.empty()) return;
    unlink((dir_ + "/tavrosdk.json").c_str());
    rmdir(dir_.c_str());
  }

  // Makes the directory, writes the file, then changes into it. The move affects the whole
  // process, so relative paths must be resolved before this call. On failure *error holds the
  // message and the working directory is unchanged.
  bool enter(const std::string& parameters, std::string* error) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                          "/record_channel.XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so pattern holds the real path afterwards.
    if (mkdtemp(&pattern[0]) == nullptr) {
      *error = std::string("cannot make a working directory: ") + std::strerror(errno);
      return false;
    }
    // Stored before the file is written, so the destructor also cleans up when a later step fails.
    dir_ = pattern;
    std::ofstream out(dir_ + "/tavrosdk.json", std::ios::out | std::ios::trunc);
    out << parameters << "\n";
    // Closed before the test because buffered data may reach the disk only here. The one test then
    // covers a failed open, write or close.
    out.close();
    if (!out) {
      *error = "cannot write " + dir_ + "/tavrosdk.json";
      return false;
    }
    if (chdir(dir_.c_str()) != 0) {
      *error = "cannot enter " + dir_ + ": " + std::strerror(errno);
      return false;
    }
    return true;
  }

 private:
  std::string dir_;
};

}  // namespace

// Parses the options, prepares the working directory if engine parameters are given, joins, then
// loops until a signal or the deadline. Exit codes: 2 for a bad command line, 1 when the
// directory, the engine or the join fails, 0 after a run or --help.
int main(int argc, char** argv) {
  std::string app_id, channel, channel_key, applite_dir, root_dir, cfg_path, mix_resolution;
  std::string decryption_mode, secret, lookup, parameters;
  bool have_decryption = false;
  int uid = 0;
  int duration = 0;
  RecordingConfig config;
  std::vector<timed_layout> layouts;

  // Starting at 1000 keeps the values clear of '?', which getopt_long returns for a bad option.
  // The order matters: the numeric test below takes values from kUid on as numbers, so kAppId and
  // kChannel must stay in front.
  enum {
    kAppId = 1000, kChannel, kUid, kAppliteDir, kRootDir, kCfgPath, kAudioOnly,
    kVideoOnly, kMixing, kMixedAV, kMixResolution, kDecryptionMode, kDecodeVideo,
    kDecodeAudio, kLowPort, kHighPort, kIdle, kCaptureInterval, kChannelProfile, kStreamType,
    kDuration, kLookup, kParameters, kLayout, kHelp
  };
  static const option options[] = {
      {"appId", required_argument, nullptr, kAppId},
      {"channel", required_argument, nullptr, kChannel},
      {"uid", required_argument, nullptr, kUid},
      {"appliteDir", required_argument, nullptr, kAppliteDir},
      {"recordFileRootDir", required_argument, nullptr, kRootDir},
      {"cfgFilePath", required_argument, nullptr, kCfgPath},
      {"isAudioOnly", required_argument, nullptr, kAudioOnly},
      {"isVideoOnly", required_argument, nullptr, kVideoOnly},
      {"isMixingEnabled", required_argument, nullptr, kMixing},
      {"mixedVideoAudio", required_argument, nullptr, kMixedAV},
      {"mixResolution", required_argument, nullptr, kMixResolution},
      {"decryptionMode", required_argument, nullptr, kDecryptionMode},
      {"decodeVideo", required_argument, nullptr, kDecodeVideo},
      {"decodeAudio", required_argument, nullptr, kDecodeAudio},
      {"lowUdpPort", required_argument, nullptr, kLowPort},
      {"highUdpPort", required_argument, nullptr, kHighPort},
      {"idle", required_argument, nullptr, kIdle},
      {"captureInterval", required_argument, nullptr, kCaptureInterval},
      {"channelProfile", required_argument, nullptr, kChannelProfile},
      {"streamType", required_argument, nullptr, kStreamType},
      {"duration", required_argument, nullptr, kDuration},
      {"lookup", required_argument, nullptr, kLookup},
      {"parameters", required_argument, nullptr, kParameters},
      {"layout", required_argument, nullptr, kLayout},
      {"help", no_argument, nullptr, kHelp},
      {nullptr, 0, nullptr, 0},
  };
  int opt;
  while ((opt = getopt_long(argc, argv, "", options, nullptr)) != -1) {
    int n = 0;
    // An option added after kUid counts as numeric unless it is excluded here; a text option left
    // out would have its argument refused as not a number. kHelp has to be excluded because it has
    // no argument and optarg would be null.
    bool numeric = opt >= kUid && opt != kAppliteDir && opt != kRootDir && opt != kCfgPath &&
                   opt != kMixResolution && opt != kDecryptionMode && opt != kLookup && opt != kParameters &&
                   opt != kLayout && opt != kHelp;
    if (numeric && !to_int(optarg, &n)) {
      std::fprintf(stderr, "%s: not a number: %s\n", argv[0], optarg);
      return 2;
    }
    switch (opt) {
      case kAppId: app_id = optarg; break;
      case kChannel: channel = optarg; break;
      case kUid: uid = n; break;
      case kAppliteDir: applite_dir = optarg; break;
      case kRootDir: root_dir = optarg; break;
      case kCfgPath: cfg_path = optarg; break;
      case kAudioOnly: config.isAudioOnly = n != 0; break;
      case kVideoOnly: config.isVideoOnly = n != 0; break;
      case kMixing: config.isMixingEnabled = n != 0; break;
      case kMixedAV: config.mixedVideoAudio = n != 0; break;
      case kMixResolution: mix_resolution = optarg; break;
      case kDecryptionMode: decryption_mode = optarg; have_decryption = true; break;
      case kDecodeVideo: config.decodeVideo = static_cast<VIDEO_FORMAT_TYPE>(n); break;
      case kDecodeAudio: config.decodeAudio = static_cast<AUDIO_FORMAT_TYPE>(n); break;
      case kLowPort: config.lowUdpPort = n; break;
      case kHighPort: config.highUdpPort = n; break;
      case kIdle: config.idleLimitSec = n; break;
      case kCaptureInterval: config.captureInterval = n; break;
      case kChannelProfile: config.channelProfile = static_cast<CHANNEL_PROFILE_TYPE>(n); break;
      case kStreamType: config.streamType = static_cast<REMOTE_VIDEO_STREAM_TYPE>(n); break;
      case kDuration: duration = n; break;
      case kParameters:
        parameters = optarg;
        // Checks only the outer braces, not the JSON inside. The merge with --lookup relies on
        // them, as it cuts off the last character and adds members in its place. The size test
        // comes first because front() and back() need a non-empty string.
        if (parameters.size() < 2 || parameters.front() != '{' || parameters.back() != '}') {
          std::fprintf(stderr, "%s: --parameters takes a JSON object\n", argv[0]);
          return 2;
        }
        break;
      case kLookup:
        if (!lookup_parameters(optarg, &lookup)) {
          std::fprintf(stderr, "%s: not ADDRESS:PORT: %s\n", argv[0], optarg);
          return 2;
        }
        break;
      case kLayout: {
        timed_layout layout;
        if (!parse_layout(optarg, &layout)) {
          std::fprintf(stderr, "%s: not a layout: %s\n", argv[0], optarg);
          return 2;
        }
        // Each --layout adds one entry, and command-line order is kept for sending.
        layouts.push_back(layout);
        break;
      }
      case kHelp: usage(argv[0]); return 0;
      default: usage(argv[0]); return 2;
    }
  }
  // Arguments left over after the options are refused too, so a stray word isn't silently ignored.
  if (optind < argc || app_id.empty() || channel.empty()) {
    usage(argv[0]);
    return 2;
  }
  // Both values are copied into strings of our own, since a later setenv may invalidate what
  // getenv returned.
  if (const char* key = std::getenv("TAVRO_CHANNEL_KEY")) channel_key = key;
  if (const char* value = std::getenv("TAVRO_ENCRYPT_SECRET")) secret = value;
  // Engine parameters the recorder's stack must have before its join (the lookup server first).
  if (!lookup.empty()) {
    // One object of both: the lookup's members after the given ones.
    const bool empty_object = parameters.find_first_not_of(" \t\n", 1) == parameters.size() - 1;
    parameters = parameters.empty() ? lookup
                 : parameters.substr(0, parameters.size() - 1) + (empty_object ? "" : ",") +
                       lookup.substr(1);
  }
  // Declared outside the block so that the directory lasts until main returns, after the engine
  // has been released.
  engine_config_dir config_dir;
  if (!parameters.empty()) {
    // These must run before enter(): afterwards a relative path would be resolved against the
    // private directory. Without engine parameters the host doesn't move, and paths stay as given.
    applite_dir = absolute(applite_dir);
    root_dir = absolute(root_dir);
    cfg_path = absolute(cfg_path);
    const char* file_root = std::getenv("TAVRO_FILE_ROOT");
    if (file_root != nullptr && *file_root != '\0') {
      // The variable is rewritten in the environment because this program doesn't pass it on
      // through the configuration. It happens before the engine exists, as setenv is unsafe while
      // other threads read the environment.
      setenv("TAVRO_FILE_ROOT", absolute(file_root).c_str(), 1);
    }
    std::string error;
    if (!config_dir.enter(parameters, &error)) {
      std::fprintf(stderr, "%s: %s\n", argv[0], error.c_str());
      return 1;
    }
  }

  // The configuration borrows these texts; they outlive the join.
  auto text = [](std::string& s) { return s.empty() ? nullptr : &s[0]; };
  config.appliteDir = text(applite_dir);
  config.recordFileRootDir = text(root_dir);
  config.cfgFilePath = text(cfg_path);
  config.mixResolution = text(mix_resolution);
  // Mode and secret are set together; without --decryptionMode both fields keep their defaults,
  // even if the secret's variable is set.
  if (have_decryption) {
    config.decryptionMode = &decryption_mode[0];
    config.secret = &secret[0];
  }

  // Installed before the engine is created, so a signal during the join is remembered: the loop is
  // then skipped and the channel is left in the normal way.
  struct sigaction sa;
  std::memset(&sa, 0, sizeof(sa));
  sa.sa_handler = on_signal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  // The engine is given this object's address, so it must outlive the engine; each return after a
  // successful creation comes after release().
  printing_handler handler;
  IRecordingEngine* engine = IRecordingEngine::createTavroRecordingEngine(app_id.c_str(), &handler);
  if (engine == nullptr) {
    std::fprintf(stderr, "%s: could not create the recording engine\n", argv[0]);
    return 1;
  }
  int rc = engine->joinChannel(channel_key.c_str(), channel.c_str(), static_cast<uid_t>(uid),
                               config);
  print("joinChannel: %d", rc);
  if (rc != 0) {
    // The join failed, so the engine is released without leaveChannel().
    engine->release();
    return 1;
  }
  const char* folder = engine->getProperties()->recordingDir;
  print("recording folder: %s", folder != nullptr ? folder : "(none)");

  // A steady clock, so that changing the system time moves neither the deadline nor the layouts.
  const auto joined = std::chrono::steady_clock::now();
  const auto deadline = joined + std::chrono::seconds(duration);
  // One flag per layout, at the same index as in layouts, so that no layout is sent twice.
  std::vector<bool> layout_sent(layouts.size(), false);
  // The duration is tested first because with 0 the deadline equals the join time and the loop
  // would end at once. A negative duration also runs until a signal.
  while (!g_stop && (duration <= 0 || std::chrono::steady_clock::now() < deadline)) {
    // Layouts whose time has come, in the order given.
    const double since = std::chrono::duration<double>(std::chrono::steady_clock::now() - joined).count();
    for (size_t i = 0; i < layouts.size(); ++i) {
      // The list is not sorted by time: with 5@A before 2@B, B goes out at about 2 s and A at
      // about 5 s. When several are due in the same pass, the one given first goes first. A layout
      // due after the end of the run is not sent.
      if (layout_sent[i] || layouts[i].at_s > since) continue;
      // Marked before the call and whatever its result, so a refused layout is reported once and
      // not tried again.
      layout_sent[i] = true;
      VideoMixingLayout layout;
      layout.regionCount = static_cast<uint32_t>(layouts[i].regions.size());
      // Points into the stored vector without copying; layouts isn't changed after parsing, so the
      // pointer holds during the call.
      layout.regions = layouts[i].regions.data();
      const int sent = engine->setVideoMixingLayout(layout);
      print("setVideoMixingLayout: layout %zu, %u regions, at %.1f s: %d", i + 1, layout.regionCount,
            since, sent);
    }
    // The pause bounds how late a layout goes out and how long a stop can go unnoticed: about 20
    // ms with layouts, 100 ms without.
    std::this_thread::sleep_for(std::chrono::milliseconds(layouts.empty() ? 100 : 20));
  }
  print("leaving (%s)", g_stop ? "signal" : "duration reached");
  // Leave first, then release; the engine pointer must not be used after that. The handler, the
  // configuration's texts and the private directory still exist at this point, since they go away
  // only when main returns.
  engine->leaveChannel();
  engine->release();
  print("released");
  return 0;
}
