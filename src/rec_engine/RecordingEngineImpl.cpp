/*
 * Runs the recorder as a child process for a host program and passes packets between the two. A
 * join checks the host's settings, makes the recording folder, turns the settings into the child's
 * arguments and environment, starts the child through the router and then starts the engine
 * thread, which runs loop_. Calls from other threads put their packets into outbox_, so that the
 * router is written to on the engine thread, while a 500 ms timer reports frame counts and carries
 * out a pending stop. Leaving sets stopped_, sends one leave packet and ends the loop. An engine
 * serves one successful join, and release deletes it, from whichever thread it is called.
 */
#include "rec_engine/RecordingEngineImpl.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <deque>
#include <fstream>
#include <new>
#include <sstream>
#include <utility>

#include <json/json.h>

#include "base/async_pipe.h"
#include "base/log.h"
#include "rec_engine/join_checks.h"
#include "rec_engine/layout_encoder.h"

#ifndef TAVRO_SOURCE_REVISION
// The build can define this. It is only written to the log at each join.
#define TAVRO_SOURCE_REVISION "0000000000000000000000000000000000000000"
#endif

namespace tavro {
namespace recording {

using base::ERROR_LOG;
using base::INFO_LOG;
using base::WARN_LOG;

namespace {

const char kProgramName[] = "corvane";
const int32_t kTimerIntervalMs = 500;
const uint32_t kStatsTicks = 20;   // 10 s
const uint32_t kReportTicks = 4;   // 2 s
// A broken write end waits this many ticks for the read end's verdict.
const uint32_t kWriteSideGraceTicks = 2;

// Measured with strlen, so these are bytes: a name with multi-byte characters reaches the limit
// with fewer than 64 characters.
const size_t kMaxChannelIdBytes = 64;

bool is_capture_mode(uint32_t decode_video) {
  return decode_video == VIDEO_FORMAT_JPG_FRAME_TYPE || decode_video == VIDEO_FORMAT_JPG_FILE_TYPE;
}

// stat follows symbolic links, so a link to a folder counts as a folder.
bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p: every missing level, mode 0777 (the umask applies). True when
// the whole path is a directory afterwards.
bool make_dirs(const std::string& path) {
  if (path.empty()) return false;
  std::string partial;
  size_t pos = 0;
  // For "/a/b/" the prefixes are "", "/a", "/a/b" and "/a/b/". The empty one is skipped and the
  // last already exists by then. The <= lets a path without a closing slash get its last level
  // too.
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    partial = path.substr(0, slash);
    if (!partial.empty() && !is_directory(partial)) {
      // EEXIST is no failure here, since another process may have made the level in between. If a
      // plain file holds the name instead, the check at the end returns false.
      if (::mkdir(partial.c_str(), 0777) != 0 && errno != EEXIST) return false;
    }
    pos = slash + 1;
  }
  return is_directory(path);
}

// Secrets on the command line are shown by their length only.
std::string masked(const char* value) {
  return "<hidden, " + std::to_string(value != nullptr ? strlen(value) : 0) + " bytes>";
}

// The engine's address as its log lines print it with %x: the low 32 bits.
unsigned address_tag(const void* p) {
  return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p));
}

// The reason a join is refused: logged at ERROR_LOG like any line of the
// engine, and kept (when `keep` is given) for the line the host sees.
class refusal_line {
 public:
  refusal_line(std::string* keep, const char* dir, const char* file, int line)
      : keep_(keep), log_(dir, file, line, ERROR_LOG) {}
  // Runs at the end of the statement that streamed the text, so the complete reason is stored and
  // logged in one piece.
  ~refusal_line() {
    const std::string text = text_.str();
    if (keep_ != nullptr) *keep_ = text;
    log_.stream() << text;
  }
  refusal_line(const refusal_line&) = delete;
  refusal_line& operator=(const refusal_line&) = delete;
  std::ostream& stream() { return text_; }

 private:
  std::string* keep_;
  base::safe_log log_;  // emits when destroyed, after the body above
  std::ostringstream text_;
};

// The temporary lives until the semicolon, so everything streamed into it belongs to one refusal,
// logged with the file and line of the place that refused.
#define TAVRO_REFUSE(keep, dir) refusal_line((keep), (dir), __FILE__, __LINE__).stream()

void write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    // write may take only part of the text or be interrupted by a signal, so it is repeated from
    // where it stopped. Any other failure ends the attempt without a report.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

// ---- records ----

RecordingConfigEx::RecordingConfigEx()
    : channelProfile(CHANNEL_PROFILE_COMMUNICATION),
      isAudioOnly(false),
      isMixingEnabled(false),
      mixedVideoAudio(false),
      decodeAudio(0),
      decodeVideo(0),
      streamType(0),
      lowUdpPort(0),
      highUdpPort(0),
      idleLimitSec(300),
      captureInterval(5) {}

// Copies the host's texts, so its pointers need not outlive the join. A null text becomes an empty
// one, and isVideoOnly is not copied; code that needs either has to look at the host's
// RecordingConfig.
RecordingConfigEx& RecordingConfigEx::operator=(const RecordingConfig& c) {
  auto text = [](const char* s) { return s != nullptr ? std::string(s) : std::string(); };
  channelProfile = c.channelProfile;
  isAudioOnly = c.isAudioOnly;
  isMixingEnabled = c.isMixingEnabled;
  mixedVideoAudio = c.mixedVideoAudio;
  decodeAudio = static_cast<uint32_t>(c.decodeAudio);
  decodeVideo = static_cast<uint32_t>(c.decodeVideo);
  streamType = static_cast<uint32_t>(c.streamType);
  lowUdpPort = c.lowUdpPort;
  highUdpPort = c.highUdpPort;
  idleLimitSec = c.idleLimitSec;
  captureInterval = c.captureInterval;
  mixResolution = text(c.mixResolution);
  decryptionMode = text(c.decryptionMode);
  secret = text(c.secret);
  appliteDir = text(c.appliteDir);
  recordFileRootDir = text(c.recordFileRootDir);
  cfgFilePath = text(c.cfgFilePath);
  return *this;
}

void PacketStats::clean() {
  totalPackets = pcmPackets = pcmTotalPackets = aacPackets = yuvPackets = h264Packets = 0;
  yuvF2Packets = h264F2Packets = jpgPackets = errPackets = otherPackets = 0;
}

// ---- factory and construction ----

IRecordingEngine* IRecordingEngine::createTavroRecordingEngine(
    const char* appId, IRecordingEngineEventHandler* eventHandler) {
  // The checks come before anything is allocated or changed, so a refused call leaves the process
  // as it was.
  if (appId == nullptr || appId[0] == '\0') {
    TAVRO_SAFE_LOG(nullptr, ERROR_LOG) << "app id is empty";
    return nullptr;
  }
  if (eventHandler == nullptr) {
    TAVRO_SAFE_LOG(nullptr, ERROR_LOG) << "event handler is empty";
    return nullptr;
  }
  // A recorder that dies must turn our writes into EPIPE, not kill the host.
  signal(SIGPIPE, SIG_IGN);
  base::pipe_router* router = new (std::nothrow) base::pipe_router(true);
  if (router == nullptr) return nullptr;
  RecordingEngineImpl* engine = new (std::nothrow) RecordingEngineImpl(appId, eventHandler, router);
  // Once constructed, the engine owns the router and deletes it. Only when that step fails is it
  // still the factory's to free.
  if (engine == nullptr) delete router;
  return engine;
}

RecordingEngineImpl::RecordingEngineImpl(const char* appId, IRecordingEngineEventHandler* handler,
                                         base::router* router)
    : RECORDING_DIR("Recording_Dir"),
      timer_(nullptr),
      stopped_(false),
      m_handler(handler),
      loopCnt_(0),
      m_appId(appId != nullptr ? appId : ""),
      router_(router),
      outbox_handler_(this),
      engine_thread_id_(std::thread::id()),
      leave_sent_(false),
      pipe_gone_reported_(false),
      recorder_left_(false),
      write_side_deferred_(false),
      write_side_events_(0),
      write_side_tick_(0),
      delete_on_exit_(false) {
  // The default thread id in engine_thread_id_ equals no running thread, so on_engine_thread is
  // false until the loop's thread stores its own.
  pkStats.clean();
  if (router_ != nullptr) router_->register_listener(this);
  TAVRO_LOG_DIR(logdir_.c_str(), INFO_LOG, "A recorder instance created: %x", address_tag(this));
}

RecordingEngineImpl::~RecordingEngineImpl() {
  TAVRO_LOG_DIR(logdir_.c_str(), INFO_LOG, "Recorder %x is ready to be release", address_tag(this));
  // A host that releases without leaving still gets a clean stop: the thread
  // must be gone before the members it uses.
  if (thread_.joinable()) {
    // exchange lets only the first caller that stops the engine queue a leave; after a leave from
    // a callback only the join of the thread is left to do. An engine that deletes itself at the
    // end of its thread has detached it and does not come in here.
    if (!stopped_.exchange(true) && outbox_ != nullptr) {
      outbox_->push(std::unique_ptr<base::packet>(new protocol::leave_packet()));
    }
    stop_engine_thread();
  }
  // The folder name was allocated with calloc, so it goes back with free and not with delete.
  free(properties_.recordingDir);
  properties_.recordingDir = nullptr;
  peers_.clear();
  // Its watcher lives in loop_, which no longer runs.
  outbox_.reset();
  // The router was started on loop_ and reports to this object, so it is released while both still
  // exist.
  if (router_ != nullptr) {
    router_->release();
    delete router_;
    router_ = nullptr;
  }
  if (timer_ != nullptr) {
    loop_.remove_timer(timer_);
    timer_ = nullptr;
    TAVRO_LOG_DIR(logdir_.c_str(), INFO_LOG, "Recording wrapper delete timer");
  }
}

const RecordingEngineProperties* RecordingEngineImpl::getProperties() { return &properties_; }

// Returns null for an unknown uid. Otherwise the pointer leads to the peer's own entry and is good
// only while that peer stays in peers_.
const mediaFrameCnt* RecordingEngineImpl::frame_counts(uid_t uid) const {
  auto it = peers_.find(uid);
  return it != peers_.end() ? it->second.get() : nullptr;
}

mediaFrameCnt* RecordingEngineImpl::find_peer(uid_t uid) {
  auto it = peers_.find(uid);
  return it != peers_.end() ? it->second.get() : nullptr;
}

// Calls made inside a callback run on the loop's own thread, and those must neither wait for that
// thread nor go through the queue.
bool RecordingEngineImpl::on_engine_thread() const {
  return engine_thread_id_.load() == std::this_thread::get_id();
}

// ---- joining ----

int RecordingEngineImpl::joinChannel(const char* channelKey, const char* channelId, uid_t uid,
                                     const RecordingConfig& config) {
  // Cleared so that a retried join cannot report the reason of the attempt before it.
  refusal_.clear();
  const int rc = join(channelKey, channelId, uid, config);
  if (rc != 0) {
    // Before a folder exists the engine's lines reach only the system log,
    // which a host may not have: the reason also goes where the host's own
    // messages go, as one line shaped like the log's.
    const std::string why = refusal_.empty() ? "see the system log" : refusal_;
    const std::string pid = std::to_string(getpid());
    write_all(STDERR_FILENO, std::string(program_invocation_short_name) + "[" + pid + "]: (" +
                                 pid + ") " + __FILE__ + ":" + std::to_string(__LINE__) +
                                 ": joinChannel refused (" + std::to_string(rc) + "): " + why +
                                 "\n");
  }
  return rc;
}

// Does the checks first, then the steps that leave something behind: the folder, the child process
// and last the thread. A join that fails has started no thread and has not set stopped_, so the
// host may try again on the same engine.
int RecordingEngineImpl::join(const char* channelKey, const char* channelId, uid_t uid,
                              const RecordingConfig& config) {
  // joinable stays true from a successful join until the thread is joined, and stopped_ stays true
  // after a leave. A leave before the first join therefore also uses the engine up.
  if (thread_.joinable() || stopped_.load()) {
    TAVRO_REFUSE(&refusal_, logdir_.c_str())
        << "This engine has joined or left already; it serves one join";
    return -1;
  }
  int rc = joinChannelValidationCheck(channelKey, channelId, uid, config);
  if (rc != 0) return rc;
  // What would only fail once the recorder runs is refused here, before the
  // folder is made: a program that cannot run, engine parameters the
  // recorder's stack would drop without a word.
  const std::string program_path =
      recorder_program_path(config.appliteDir != nullptr ? config.appliteDir : "");
  std::string why = check_recorder_program(program_path);
  if (!why.empty()) {
    TAVRO_REFUSE(&refusal_, logdir_.c_str()) << why;
    return -2;
  }
  char cwd[PATH_MAX];
  const std::string shown =
      getcwd(cwd, sizeof(cwd)) != nullptr ? std::string(cwd) + "/" + kEngineConfigFile
                                          : std::string(kEngineConfigFile);
  why = check_engine_configuration(kEngineConfigFile, shown);
  if (!why.empty()) {
    TAVRO_REFUSE(&refusal_, logdir_.c_str()) << why;
    return -1;
  }
  // Must come before pushParamsToQEV, which takes most values from config_.
  config_ = config;
  std::vector<const char*> args;
  // pushParamsToQEV overwrites this with the full path and stores a pointer to its characters in
  // args, so the string lives here, beside args.
  std::string program(kProgramName);
  rc = pushParamsToQEV(channelKey, channelId, uid, config, args, program);
  if (rc != 0) return rc;
  // The outbox is made before the thread starts, and the thread starts last, so loop_ is
  // completely set up before it runs.
  outbox_.reset(new outbox_queue(&loop_, &outbox_handler_));
  thread_ = std::thread(&RecordingEngineImpl::run_internal, this);
  return 0;
}

// Returns 0 when the join may go on. Settings that contradict each other are refused, while some
// that can be ignored are only logged, because pushParamsToQEV leaves them out or overrides them.
int RecordingEngineImpl::joinChannelValidationCheck(const char*, const char* channelId, uid_t,
                                                    const RecordingConfig& config) {
  const char* dir = logdir_.c_str();
  std::string* why = &refusal_;
  const int low = config.lowUdpPort;
  const int high = config.highUdpPort;
  if (low < 0 || high < 0 || low > 65535) {
    TAVRO_REFUSE(why, dir) << "Invalid port range! [" << low << ", " << high << ")";
    return -2;
  }
  if (config.isVideoOnly && config.isAudioOnly) {
    TAVRO_REFUSE(why, dir) << "Can't apply both isAudioOnly & isVideoOnly at same time.";
    return -2;
  }
  // The range includes low but not high: 40000 to 40003 is three ports and passes, 40000 to 40002
  // is refused, and so is a reversed range. A port of 0 means not set, and then the width is not
  // checked.
  if (low != 0 && high != 0 && high - low <= 2) {
    TAVRO_REFUSE(why, dir) << "Udp port range should contain at least 3 ports: [" << low << ", "
                           << high << ")";
    return -2;
  }
  if (config.isMixingEnabled && (config.decodeVideo != 0 || config.decodeAudio != 0)) {
    TAVRO_REFUSE(why, dir) << "ERROR:rawdata feature wasn't supported in mix mode !!!";
    return -2;
  }
  const bool video_mix = config.isMixingEnabled && !config.isAudioOnly;
  // Only logged: pushParamsToQEV passes the resolution on under the same video mix condition, so
  // here it has no effect.
  if (config.mixResolution != nullptr && !video_mix) {
    TAVRO_SAFE_LOG(dir, ERROR_LOG) << "ERROR:mixResolution only be enabled in video mix mode!!!";
  }
  if (video_mix && config.mixResolution != nullptr) {
    int width = 0, height = 0, fps = 0, kbps = 0;
    // Four positive numbers are needed: "640,480,15,500" passes, while "640,480,15" yields only
    // three and is refused.
    if (sscanf(config.mixResolution, "%d,%d,%d,%d", &width, &height, &fps, &kbps) != 4 ||
        width <= 0 || height <= 0 || fps <= 0 || kbps <= 0) {
      TAVRO_REFUSE(why, dir) << "Illegal resolution: " << config.mixResolution;
      return -1;
    }
  }
  if (config.mixedVideoAudio && !video_mix) {
    TAVRO_REFUSE(why, dir) << "ERROR:mixedVideoAudio only be enabled in video mix mode!!!";
    return -1;
  }
  if (channelId == nullptr || channelId[0] == '\0') {
    TAVRO_REFUSE(why, dir) << "channel id is empty";
    return -2;
  }
  if (strlen(channelId) > kMaxChannelIdBytes) {
    TAVRO_REFUSE(why, dir) << "The length of channel id should not be more than 64";
    return -2;
  }
  // The channel name becomes a folder name below the root; it must stay one
  // level there. (A C string cannot carry a NUL inside.)
  if (strchr(channelId, '/') != nullptr || strcmp(channelId, ".") == 0 ||
      strcmp(channelId, "..") == 0) {
    TAVRO_REFUSE(why, dir)
        << "The channel id can't be a folder path: no '/' and not \".\" or \"..\"";
    return -2;
  }
  // A name the service refuses would name a folder before the recorder is
  // refused (and a line feed in a folder name breaks every line-based tool).
  const std::string characters = check_channel_characters(channelId);
  if (!characters.empty()) {
    TAVRO_REFUSE(why, dir) << characters;
    return -2;
  }
  if (config.idleLimitSec < 3) {
    TAVRO_REFUSE(why, dir) << "Idle limit should be more than 2 seconds";
    return -2;
  }
  if (is_capture_mode(static_cast<uint32_t>(config.decodeVideo))) {
    // These three contradictions are logged but do not stop the join, because pushParamsToQEV
    // forces --video_only in capture mode and leaves out --audio_only and --mix. The interval has
    // no such substitute and must be positive.
    if (!config.isVideoOnly) {
      TAVRO_SAFE_LOG(dir, ERROR_LOG) << "Video capture mode must be set isVideoOnly = 1";
    }
    if (config.isAudioOnly) {
      TAVRO_SAFE_LOG(dir, ERROR_LOG) << "Video capture mode must be set isAudioOnly = 0";
    }
    if (config.isMixingEnabled) {
      TAVRO_SAFE_LOG(dir, ERROR_LOG) << "Video capture mode must be set isMixingEnabled = 0";
    }
    if (config.captureInterval <= 0) {
      TAVRO_REFUSE(why, dir) << "Illegal video capture interval.";
      return -2;
    }
  }
  return 0;
}

int RecordingEngineImpl::pushParamsToQEV(const char* channelKey, const char* channelId, uid_t uid,
                                         const RecordingConfig& config,
                                         std::vector<const char*>& args, std::string& program) {
  // Texts behind the argv pointers; a deque keeps them in place while growing.
  std::deque<std::string> texts;
  // Returns a pointer into the new last element of texts, which stays valid while later numbers
  // are added. A string made on the spot would be gone before the child is started.
  auto number = [&texts](long long v) { return texts.emplace_back(std::to_string(v)).c_str(); };
  const bool capture = is_capture_mode(config_.decodeVideo);

  program = recorder_program_path(config_.appliteDir);
  args.push_back(program.c_str());
  if (!m_appId.empty()) {
    args.push_back("--app_id");
    args.push_back(m_appId.c_str());
  }
  // The channel key and the encryption secret reach the recorder through its
  // environment, never its command line, which every local user can read.
  std::vector<std::string> secrets;
  // Each entry has the form NAME=value. Without a channel key the app id is sent in its place, so
  // the variable is always set.
  secrets.push_back(std::string(protocol::kChannelKeyEnv) + "=" +
                    (channelKey != nullptr && channelKey[0] != '\0' ? channelKey : m_appId));
  // Stored before the folder is made, because setup_recording_folder takes the channel's name from
  // this member.
  channelId_ = channelId;
  args.push_back("--channel_id");
  args.push_back(channelId_.c_str());
  // For uid 0 the option is left out, so the recorder is given no uid at all.
  if (uid != 0) {
    args.push_back("--uid");
    args.push_back(number(uid));
  }
  if (config_.isAudioOnly && !capture) {
    args.push_back("--audio_only");
    args.push_back("1");
  }
  // isVideoOnly is read from the host's struct because config_ does not take it over.
  if (config.isVideoOnly || capture) {
    args.push_back("--video_only");
    args.push_back("1");
  }
  if (config_.isMixingEnabled && !capture) {
    args.push_back("--mix");
    args.push_back("1");
  }
  if (config_.mixedVideoAudio) {
    args.push_back("--mixedVideoAudio");
    args.push_back("1");
  }
  if (config_.channelProfile == CHANNEL_PROFILE_LIVE_BROADCASTING) {
    args.push_back("--live");
    args.push_back("1");
  }
  // The null test uses the host's struct, since config_ holds an empty text for null. Encryption
  // is passed on only when both mode and secret are given.
  if (config.decryptionMode != nullptr && config.secret != nullptr) {
    args.push_back("--encrypt_mode");
    args.push_back(config_.decryptionMode.c_str());
    secrets.push_back(std::string(protocol::kEncryptSecretEnv) + "=" + config_.secret);
  }
  args.push_back("--idle");
  args.push_back(number(config_.idleLimitSec));
  args.push_back("--decode_audio");
  // config_ holds these values unsigned. The cast brings a negative setting back, so -1 is passed
  // as "-1" and not as "4294967295".
  args.push_back(number(static_cast<int32_t>(config_.decodeAudio)));
  args.push_back("--decode_video");
  args.push_back(number(static_cast<int32_t>(config_.decodeVideo)));
  args.push_back("--capture_interval");
  args.push_back(number(config_.captureInterval));
  args.push_back("--syslog_fclt");
  args.push_back(number(base::log_config::getFacility()));
  args.push_back("--streamType");
  args.push_back(number(static_cast<int32_t>(config_.streamType)));

  // Refused because setup_recording_folder looks at cfgFilePath first and would ignore the root
  // folder without a word.
  if (!config_.recordFileRootDir.empty() && !config_.cfgFilePath.empty()) {
    TAVRO_REFUSE(&refusal_, logdir_.c_str())
        << "You can't set both cfgFilePath and recordFileRootDir";
    return -1;
  }
  std::string folder(".");
  // This is the first step that leaves something on disk. On failure it has already filled
  // refusal_.
  if (setup_recording_folder(config_, folder) < 0) return -1;
  texts.push_back(folder);
  args.push_back("--recording_file_dir");
  args.push_back(texts.back().c_str());
  // From here on the engine's log lines go to the recording folder. The pointer in `dir` below is
  // taken only after this assignment, which can move the text.
  logdir_ = folder;
  if (router_ != nullptr) router_->set_logdir(logdir_);

  // The extra zeroed byte is the terminator, since the memcpy below copies only the characters.
  char* copy = static_cast<char*>(calloc(folder.size() + 1, 1));
  if (copy == nullptr) {
    TAVRO_LOG(INFO_LOG, "there's no memory to malloc");
    refusal_ = "there's no memory to malloc";
    return -1;
  }
  memcpy(copy, folder.data(), folder.size());
  free(properties_.recordingDir);  // a retried join replaces an earlier folder
  properties_.recordingDir = copy;

  if (config_.isMixingEnabled && !config_.isAudioOnly && config.mixResolution != nullptr) {
    args.push_back("--mix_resolution");
    args.push_back(config_.mixResolution.c_str());
  }
  // A port of 0 leaves its option out, so one end of the range can be given alone.
  if (config_.lowUdpPort != 0) {
    args.push_back("--min_port");
    args.push_back(number(config_.lowUdpPort));
  }
  if (config_.highUdpPort != 0) {
    args.push_back("--max_port");
    args.push_back(number(config_.highUdpPort));
  }
  loop_.update_logdir_before_run(logdir_);

  const char* dir = logdir_.c_str();
  TAVRO_LOG_DIR(dir, INFO_LOG, "[Wrapper version] %s", TAVRO_SOURCE_REVISION);
  TAVRO_LOG_DIR(dir, INFO_LOG, "=======params ======");
  // The closing null pointer is added only after this loop, because each entry is printed with %s.
  for (size_t i = 0; i < args.size(); ++i) TAVRO_LOG_DIR(dir, INFO_LOG, "%s", args[i]);
  for (const std::string& entry : secrets) {
    // The first '=' ends the name, so a value may contain more of them. "NAME=abc" is logged as
    // NAME with "<hidden, 3 bytes>".
    size_t eq = entry.find('=');
    TAVRO_LOG_DIR(dir, INFO_LOG, "%s in the environment: %s", entry.substr(0, eq).c_str(),
                  masked(entry.c_str() + eq + 1).c_str());
  }

  if (router_ == nullptr) {
    TAVRO_REFUSE(&refusal_, dir) << "No router to start the recorder with";
    return -1;
  }
  args.push_back(nullptr);
  // A host's own exported key or secret must not reach the recorder: it would
  // turn decryption on for a join that did not ask for it.
  router_->set_child_environment(std::move(secrets),
                                 {protocol::kChannelKeyEnv, protocol::kEncryptSecretEnv});
  // The pointers in args lead to texts that end with this method or with join, so this call has to
  // be their last use.
  int rc = router_->start(args, &loop_);
  if (rc != 0) {
    // Nothing was started, so nothing would ever call back: say it here.
    TAVRO_REFUSE(&refusal_, dir) << "Failed to start the recorder " << program
                                 << ", error: " << rc;
    return -1;
  }
  return 0;
}

// Returns 1 with the folder in folder_name, or -1 with the reason in refusal_. A folder named by a
// config file is used as it is, with no level for date or channel, so joins with the same file
// share it.
int RecordingEngineImpl::setup_recording_folder(const RecordingConfigEx& config,
                                                std::string& folder_name) {
  const char* dir = logdir_.c_str();
  if (!config.cfgFilePath.empty()) {
    std::string why;
    folder_name = get_val_from_cfg(config.cfgFilePath, RECORDING_DIR, dir, &why);
    if (folder_name.empty()) {
      TAVRO_SAFE_LOG(dir, ERROR_LOG) << "Failed to load config file";
      refusal_ = "Failed to load config file " + config.cfgFilePath + ": " + why;
      return -1;
    }
    if (folder_name.back() != '/') folder_name += '/';
    if (make_dirs(folder_name)) return 1;
    // Saved at once, because the logging that follows may change errno.
    const int err = errno;
    TAVRO_SAFE_LOG(dir, ERROR_LOG) << "Failed to create the recording folder in config file";
    refusal_ = "Failed to create the recording folder in config file: " + folder_name + ": " +
               strerror(err);
    return -1;
  }
  const char* env_root = getenv("TAVRO_FILE_ROOT");
  // The host's root folder comes first, then TAVRO_FILE_ROOT, then the working folder.
  if (!config.recordFileRootDir.empty()) {
    folder_name = config.recordFileRootDir;
  } else if (env_root != nullptr) {
    // Set but empty: the dated folders go straight below the working folder.
    folder_name = env_root;
  } else {
    folder_name = ".";
  }
  return set_record_folder_at(folder_name, channelId_, time(nullptr), dir, &refusal_) == 0 ? 1
                                                                                         : -1;
}

// Uses the current time; set_record_folder_at does the work and takes the time as an argument, so
// its result can be predicted.
int RecordingEngineImpl::set_record_folder(std::string& recording_folder, const std::string& cname,
                                           const char* logdir) {
  return set_record_folder_at(recording_folder, cname, time(nullptr), logdir);
}

int RecordingEngineImpl::set_record_folder_at(std::string& folder, const std::string& cname,
                                              time_t now, const char* logdir, std::string* why) {
  // On success `folder` goes from the root to the finished path: "/rec" with channel "ch" at
  // 10:10:10 UTC on 1 January 2024 becomes "/rec/20240101/ch_101010/". An empty root gets no
  // slash, which would turn it into the file system's root.
  if (!folder.empty() && folder.back() != '/') folder += '/';
  TAVRO_LOG_DIR(logdir, INFO_LOG, "TAVRO_FILE_ROOT = %s", folder.c_str());
  // One clock reading for both names; gmtime_r keeps concurrent joins apart.
  struct tm utc;
  if (gmtime_r(&now, &utc) == nullptr) {
    TAVRO_REFUSE(why, logdir) << "Failed to read the clock for the recording folder";
    return -1;
  }
  char date[16];
  char clock[16];
  strftime(date, sizeof(date), "%Y%m%d/", &utc);
  strftime(clock, sizeof(clock), "_%H%M%S", &utc);
  folder += date;
  if (!make_dirs(folder)) {
    const int err = errno;
    TAVRO_REFUSE(why, logdir) << "Failed to create the recording folder " << folder << ": "
                              << strerror(err);
    return -1;
  }
  // The channel's folder is made here and nowhere else: a second join of the channel within the
  // same second finds it taken and records into "<channel>_HHMMSS_2/" (and so on), never into
  // the first one's files.
  const std::string stem = folder + cname + clock;
  constexpr int kMaxSameSecondJoins = 1000;
  for (int n = 1; n <= kMaxSameSecondJoins; ++n) {
    const std::string candidate = n == 1 ? stem : stem + "_" + std::to_string(n);
    // mkdir itself decides who gets the name. Testing first and creating afterwards would let two
    // joins take the same folder.
    if (::mkdir(candidate.c_str(), 0777) == 0) {
      folder = candidate + "/";
      return 0;
    }
    // Only a taken name leads to the next number; for any other error, further names would fail as
    // well.
    if (errno != EEXIST) {
      const int err = errno;
      TAVRO_REFUSE(why, logdir) << "Failed to create the recording folder " << candidate << "/: "
                                << strerror(err);
      return -1;
    }
  }
  TAVRO_REFUSE(why, logdir) << "Failed to create the recording folder " << stem
                            << "/: every name of this second is taken";
  return -1;
}

std::string RecordingEngineImpl::get_val_from_cfg(const std::string& cfgFilePath, const char* key,
                                                  const char* logdir, std::string* why) {
  // Returns the text stored under key, or an empty string on failure. The caller treats an empty
  // value in the file as a failure too.
  std::ifstream in(cfgFilePath);
  if (!in.is_open()) {
    TAVRO_REFUSE(why, logdir) << "ERROR:failed to open config file";
    return std::string();
  }
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  Json::Value root;
  std::string errors;
  if (!Json::parseFromStream(builder, in, &root, &errors)) {
    TAVRO_REFUSE(why, logdir) << "ERROR:failed to parser config file";
    return std::string();
  }
  std::string value;
  bool found = false;
  // isObject comes first because isMember may only be asked of an object, and the file's top level
  // could be a list or a number.
  if (root.isObject() && root.isMember(key) && !root[key].isNull()) {
    try {
      // asString also turns numbers and booleans into text and throws for objects and arrays.
      value = root[key].asString();
      found = true;
    } catch (const Json::Exception&) {
      // An object or array is no folder name.
    }
  }
  if (!found) {
    TAVRO_REFUSE(why, logdir) << "ERROR:config file does not contain recording";
  }
  return value;
}

// ---- host calls that reach the running recorder ----

bool RecordingEngineImpl::post_to_engine(std::unique_ptr<base::packet> p) {
  // A call made inside a callback already runs on the thread that writes to the router, so it
  // writes at once. Calls from other threads hand the packet over and return before it is written.
  if (on_engine_thread()) {
    write_packet(*p);
    return true;
  }
  if (outbox_ == nullptr || stopped_.load()) {
    TAVRO_SAFE_LOG(logdir_.c_str(), WARN_LOG)
        << "No running recorder, packet not sent, uri: " << p->uri;
    return false;
  }
  return outbox_->push(std::move(p));
}

void RecordingEngineImpl::outbox_handler::on_async_event(std::unique_ptr<base::packet>& p) {
  if (p == nullptr) return;
  // A leave from the queue also has to stop the loop, so it is not written like the other packets.
  if (p->uri == protocol::LEAVE_URI) {
    engine_->send_leave_and_stop();
  } else {
    engine_->write_packet(*p);
  }
}

void RecordingEngineImpl::write_packet(const base::packet& p) {
  if (router_ != nullptr) router_->write_packet(p);
}

void RecordingEngineImpl::send_leave_and_stop() {
  // The timer, the queue and a callback can all get here for the same leave; the flag keeps the
  // recorder from being sent two. Stopping the loop again is harmless.
  if (!leave_sent_) {
    leave_sent_ = true;
    protocol::leave_packet leave;
    leave.reason = 0;
    write_packet(leave);
  }
  loop_.stop();
}

void RecordingEngineImpl::stop_engine_thread() {
  // Waits until the loop has ended. Callers make sure they are not on the engine thread, which
  // cannot join itself.
  if (thread_.joinable()) thread_.join();
}

int RecordingEngineImpl::setParameters(const char* parameters) {
  if (parameters == nullptr) {
    TAVRO_SAFE_LOG(logdir_.c_str(), WARN_LOG) << "setParameters: no parameters given";
    return 0;
  }
  if (router_ == nullptr) return 0;
  std::unique_ptr<protocol::parameters_packet> p(new protocol::parameters_packet());
  p->parameters = parameters;
  // The result is not passed on: the host gets 0 even when no recorder is running, and only the
  // log tells that the packet was not sent.
  post_to_engine(std::move(p));
  return 0;
}

int RecordingEngineImpl::setVideoMixingLayout(const VideoMixingLayout& layout) {
  std::vector<uint8_t> bytes;
  // The layout is turned into bytes before the call returns, so nothing of the host's structure is
  // kept. One that cannot be encoded gives -2, and no packet is made.
  if (!encodeMixingLayout(layout, bytes, logdir_)) return -2;
  if (router_ == nullptr) return 0;
  std::unique_ptr<protocol::video_mixing_layout_packet> p(
      new protocol::video_mixing_layout_packet());
  p->data.assign(bytes.begin(), bytes.end());
  TAVRO_SAFE_LOG(logdir_.c_str(), INFO_LOG) << "write_packet: encodedlayout size: " << bytes.size();
  post_to_engine(std::move(p));
  return 0;
}

int RecordingEngineImpl::leaveChannel() {
  TAVRO_SAFE_LOG(logdir_.c_str(), INFO_LOG) << "API call to leave channel";
  if (on_engine_thread()) {
    // Inside a callback: the loop ends when the callback returns; the thread
    // is joined by release().
    stopped_.store(true);
    send_leave_and_stop();
    return 0;
  }
  // The tick would carry the leave out within 500 ms; the queued leave wakes
  // the loop at once.
  if (!stopped_.exchange(true) && outbox_ != nullptr) {
    outbox_->push(std::unique_ptr<base::packet>(new protocol::leave_packet()));
  }
  // Blocks until the engine thread has ended, including a callback still running there. On a
  // second call there is nothing left to join.
  stop_engine_thread();
  return 0;
}

int RecordingEngineImpl::release() {
  if (on_engine_thread()) {
    // Deleting here would pull the loop out from under the running callback.
    delete_on_exit_ = true;
    stopped_.store(true);
    send_leave_and_stop();
    return 0;
  }
  // The destructor stops the thread if needed. The host's pointer is invalid afterwards.
  delete this;
  return 0;
}

// ---- engine thread ----

void RecordingEngineImpl::run_internal() {
  // Stored before the loop runs, since the first callback may already ask on_engine_thread.
  engine_thread_id_.store(std::this_thread::get_id());
  timer_ = loop_.add_timer(kTimerIntervalMs, &RecordingEngineImpl::timer_callback, this);
  if (loop_.run(false) != 0) {
    TAVRO_SAFE_LOG(logdir_.c_str(), ERROR_LOG) << "The engine loop ended on a poll failure";
  }
  // Thread ids are reused: a later host thread must not pass for this one.
  engine_thread_id_.store(std::thread::id());
  if (delete_on_exit_) {
    // The thread runs inside the object it deletes. Without the detach, destroying a std::thread
    // that is still joinable would end the process. No member may be used after the delete.
    thread_.detach();
    delete this;
  }
}

// The loop takes a plain function with a context pointer; the context is the engine that
// run_internal gave to add_timer.
void RecordingEngineImpl::timer_callback(int, void* context) {
  static_cast<RecordingEngineImpl*>(context)->on_timer();
}

void RecordingEngineImpl::on_timer() {
  ++loopCnt_;
  if (loopCnt_ % kStatsTicks == 0) {
    TAVRO_SAFE_LOG(logdir_.c_str(), INFO_LOG)
        << "[Wrapper] channel id: " << channelId_ << " packet stats, total: "
        << pkStats.totalPackets
        << ", callback_->AudioFrameReceived: pcmPackets: " << pkStats.pcmPackets
        << ", pcmTotalPackets: " << pkStats.pcmTotalPackets
        << ", aacPackets: " << pkStats.aacPackets << ", yuvF2Packets: " << pkStats.yuvF2Packets
        << ", h264F2Packets: " << pkStats.h264F2Packets << ", errPackets: " << pkStats.errPackets
        << ", otherPackets: " << pkStats.otherPackets;
    // Reset after each line, so the logged numbers cover the last 10 s and not the whole
    // recording.
    pkStats.clean();
  }
  if (loopCnt_ % kReportTicks == 0) report_counts();
  // A recorder that closed only its reading end never hangs up the other.
  if (write_side_deferred_ && !leave_sent_ &&
      loopCnt_ - write_side_tick_ >= kWriteSideGraceTicks) {
    report_pipe_gone(write_side_events_);
  }
  // Comes last, so counts due on the same tick are written before the leave. It also carries out a
  // stop whose queued leave did not arrive.
  if (stopped_.load()) send_leave_and_stop();
}

void RecordingEngineImpl::report_counts() {
  // The packet follows what the host chose to decode: both kinds give the media packet, one kind
  // gives its own, and with neither nothing is sent.
  const bool video = config_.decodeVideo != 0;
  const bool audio = config_.decodeAudio != 0;
  if (video && audio) {
    report_media_count();
  } else if (video) {
    report_video_count();
  } else if (audio) {
    report_audio_count();
  }
}

void RecordingEngineImpl::report_media_count() {
  // With no peers there is nothing to confirm, so no empty packet is sent.
  if (peers_.empty()) return;
  protocol::media_frame_confirm_packet p;
  const size_t n = peers_.size();
  p.uids.reserve(n);
  p.pcmCnts.reserve(n);
  p.yuvCnts.reserve(n);
  p.h264Cnts.reserve(n);
  p.jpgCnts.reserve(n);
  // Each round adds one entry to every list, so position i means the same peer in all of them.
  // Leaving one push out would shift the counts to the wrong users.
  for (const auto& kv : peers_) {
    const mediaFrameCnt& c = *kv.second;
    p.uids.push_back(kv.first);
    p.pcmCnts.push_back(c.pcmCnt);
    p.yuvCnts.push_back(c.yuvCnt);
    p.h264Cnts.push_back(c.h264Cnt);
    p.jpgCnts.push_back(c.jpgCnt);
    TAVRO_SAFE_LOG(logdir_.c_str(), INFO_LOG)
        << "usr id: " << kv.first << " yuv frame Count: " << c.yuvCnt
        << " pcm frame count: " << c.pcmCnt << " h264 frame count: " << c.h264Cnt
        << " jpg frame count: " << c.jpgCnt;
  }
  // Written directly, without the outbox, because the timer already runs on the engine thread.
  write_packet(p);
}

void RecordingEngineImpl::report_video_count() {
  if (peers_.empty()) return;
  protocol::video_frame_confirm_packet p;
  const size_t n = peers_.size();
  p.uids.reserve(n);
  p.yuvCnts.reserve(n);
  p.h264Cnts.reserve(n);
  p.jpgCnts.reserve(n);
  // The lists stay in step as in report_media_count. The pcm count is left out, since no audio is
  // decoded in this case.
  for (const auto& kv : peers_) {
    const mediaFrameCnt& c = *kv.second;
    p.uids.push_back(kv.first);
    p.yuvCnts.push_back(c.yuvCnt);
    p.h264Cnts.push_back(c.h264Cnt);
    p.jpgCnts.push_back(c.jpgCnt);
    TAVRO_SAFE_LOG(logdir_.c_str(), INFO_LOG)
        << "usr id: " << kv.first << " yuv frame Count: " << c.yuvCnt
        << " h264 frame count: " << c.h264Cnt << " jpg frame count: " << c.jpgCnt;
  }
  write_packet(p);
}

void RecordingEngineImpl::report_audio_count() {
  if (peers_.empty()) return;
  protocol::audio_frame_confirm_packet p;
  const size_t n = peers_.size();
  p.uids.reserve(n);
  p.pcmCnts.reserve(n);
  // Only uid and pcm count are sent, one pair per peer, as only audio is decoded here.
  for (const auto& kv : peers_) {
    p.uids.push_back(kv.first);
    p.pcmCnts.push_back(kv.second->pcmCnt);
    TAVRO_SAFE_LOG(logdir_.c_str(), INFO_LOG)
        << "usr id: " << kv.first << " pcm frame count: " << kv.second->pcmCnt;
  }
  write_packet(p);
}

}  // namespace recording
}  // namespace tavro
