// corvane: records one channel for the recording library, which starts it
// with the whole configuration on the command line and two pipe descriptors.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

extern "C" {
#include <libavutil/log.h>
}

#include "ITavroRecordingEngine.h"
#include "base/log.h"
#include "base/opt_parser.h"
#include "base/pipe_router.h"
#include "chat_engine_api.h"
#include "corvane/event_handler.h"
#include "corvane/recorder_options.h"
#if defined(CORVANE_REAL_STACK)
#include "corvane/stack/rtc_stack.h"
#endif
#include "protocol/ipc_protocol.h"

#ifndef TAVRO_SOURCE_REVISION
// Used when the build defines no revision; main puts it in a startup log line.
#define TAVRO_SOURCE_REVISION "0000000000000000000000000000000000000000"
#endif

using tavro::base::ERROR_LOG;
using tavro::base::INFO_LOG;
using tavro::base::WARN_LOG;
using tavro::base::opt_parser;

namespace {

// Exit status when the recording could not be made; 255 is a refused
// command line.
const int kExitRecordingFailed = 1;

// Option values as the parser leaves them. The initialisers are the defaults that hold for options
// not given, and define_options hands out the address of each field.
struct command_line {
  std::string app_id;
  std::string channel_key;
  std::string channel_id;
  uint32_t uid = 0;
  bool live = false;
  std::string encrypt_mode;
  // Pipe descriptors; -1 stands for not given, and main refuses values of 0 or below unless
  // qev_debug is set.
  int32_t write = -1;
  int32_t read = -1;
  bool audio_only = false;
  bool video_only = false;
  bool mix = false;
  std::string encrypt_secret;
  uint32_t idle = 30;
  std::string recording_file_dir = ".";
  // Width, height, frames per second and kilobits per second, in the order parse_mix_resolution
  // reads them.
  std::string mix_resolution = "360,640,15,500";
  bool mixedVideoAudio = false;
  int32_t min_port = -1;
  int32_t max_port = -1;
  bool qev_debug = false;
  uint32_t decode_audio = 0;
  uint32_t decode_video = 0;
  uint32_t syslog_fclt = tavro::base::log_config::getFacility();
  uint32_t capture_interval = 5;
  uint32_t streamType = 0;
};

// Ties each long option to a field of c by address, so c must stay in place until parse_opts has
// run. The field's type selects how the argument is stored, which means changing a type here also
// changes what the parser is asked to read.
void define_options(opt_parser& p, command_line& c) {
  p.add_long_opt("app_id", &c.app_id, "App Id/must", opt_parser::require_argu);
  p.add_long_opt("channel_key", &c.channel_key, "channelKey/option", opt_parser::opt_argu);
  p.add_long_opt("channel_id", &c.channel_id, "Channel Id/must", opt_parser::require_argu);
  p.add_long_opt("uid", &c.uid, "User Id default is 0/must", opt_parser::require_argu);
  p.add_long_opt("live", &c.live, "(0:COMMUNICATION),(1:broadcast) default is 0/option",
                 opt_parser::opt_argu);
  p.add_long_opt("encrypt_mode", &c.encrypt_mode, "decryption Mode, default is NULL/option",
                 opt_parser::opt_argu);
  p.add_long_opt("write", &c.write, "QEV write to wrapper", opt_parser::opt_argu);
  p.add_long_opt("read", &c.read, "QEV read from warpper", opt_parser::opt_argu);
  p.add_long_opt("audio_only", &c.audio_only, "Default 0:A/V, 1:AudioOnly (0:1)/option",
                 opt_parser::opt_argu);
  p.add_long_opt("video_only", &c.video_only, "Default 0:A/V, 1:VideoOnly (0:1)/option",
                 opt_parser::opt_argu);
  p.add_long_opt("mix", &c.mix, "Mixing Enable? (0:1)/option", opt_parser::opt_argu);
  p.add_long_opt("encrypt_secret", &c.encrypt_secret,
                 "input secret when enable decryptionMode/option", opt_parser::opt_argu);
  p.add_long_opt("idle", &c.idle, "Default 30s/option", opt_parser::opt_argu);
  p.add_long_opt("recording_file_dir", &c.recording_file_dir, "recording file dir/option",
                 opt_parser::opt_argu);
  p.add_long_opt("mix_resolution", &c.mix_resolution, "change default resolution",
                 opt_parser::opt_argu);
  p.add_long_opt("mixedVideoAudio", &c.mixedVideoAudio,
                 "mixVideoAudio:(0:seperated Audio,Video) (1:mixed Audio & Video), default is 0 "
                 "/option",
                 opt_parser::opt_argu);
  p.add_long_opt("min_port", &c.min_port, "random value by default/option", opt_parser::opt_argu);
  p.add_long_opt("max_port", &c.max_port, "random value by default/option", opt_parser::opt_argu);
  p.add_long_opt("qev_debug", &c.qev_debug, "Default 0 disable:QEV debug (0:1)/option",
                 opt_parser::opt_argu);
  p.add_long_opt("decode_audio", &c.decode_audio,
                 "default 0 (0:save as file, 1:get AAC audio frame, 2:get PCM audio frame)/option",
                 opt_parser::opt_argu);
  p.add_long_opt("decode_video", &c.decode_video,
                 "default 0 (0:save as file, 1:get videoFrameBuffer)/option",
                 opt_parser::opt_argu);
  p.add_long_opt("syslog_fclt", &c.syslog_fclt, "syslog facility config /option",
                 opt_parser::opt_argu);
  p.add_long_opt("capture_interval", &c.capture_interval,
                 "Video snapshot interval(second), default 1", opt_parser::opt_argu);
  p.add_long_opt("streamType", &c.streamType,
                 "remote video stream type(0:STREAM_HIGH,1:STREAM_LOW), default is 0/option",
                 opt_parser::opt_argu);
}

// Replaces the metadata of an earlier run in the same directory. The name is joined directly to
// dir, so "/rec/" gives "/rec/metadata.txt".
void write_metadata(const std::string& dir, const std::string& channel) {
  std::ofstream out(dir + "metadata.txt", std::ios::out | std::ios::trunc);
  out << "<version>" << "2.0" << "</version>\n"
      << "<tag>" << "</tag>\n"
      << "<channel name>" << channel << "</channel name>\n";
}

// Creates the marker empty, or empties an existing one; the result is false when the file could
// not be opened.
bool write_done_marker(const std::string& dir) {
  std::ofstream out(dir + "recording2-done.txt", std::ios::out | std::ios::trunc);
  return static_cast<bool>(out);
}

// Picture settings for the mixed video. These defaults equal the default text in command_line and
// reach the handler unchanged when main skips the parsing.
struct mix_resolution {
  int width = 360;
  int height = 640;
  int fps = 15;
  int kbps = 500;
};

// 0 when the text holds four numbers the media engine accepts as they are;
// validation rounds the sizes up to a multiple of 4 in place.
int parse_mix_resolution(const std::string& text, bool live, mix_resolution* r) {
  // Fields are stored as they are read: "640,480" replaces width and height, leaves 15 and 500,
  // and is refused because only two numbers were found.
  if (sscanf(text.c_str(), "%d,%d,%d,%d", &r->width, &r->height, &r->fps, &r->kbps) < 4) {
    return -1;
  }
  // The product is formed in 64 bits and then clamped: 3000000 kbps would be 3000000000 bits, past
  // the 32-bit limit, and becomes 2147483647.
  int64_t bits = static_cast<int64_t>(r->kbps) * 1000;
  if (bits > INT32_MAX) bits = INT32_MAX;
  if (bits < INT32_MIN) bits = INT32_MIN;
  // A local copy, so whatever validation does to the bit rate does not reach r->kbps.
  int bitrate = static_cast<int>(bits);
  return validateVideoParameters(r->width, r->height, r->fps, bitrate, !live);
}

}  // namespace

// The library hands the channel key and the encryption secret over in the
// environment rather than on the command line; an option given by hand wins.
// The variables are cleared so nothing started later inherits them.
static void take_secrets_from_environment(command_line& c) {
  // The value is copied into the string before unsetenv below, since the pointer refers to the
  // environment's own storage.
  const char* key = getenv(tavro::protocol::kChannelKeyEnv);
  if (c.channel_key.empty() && key != nullptr) c.channel_key = key;
  const char* secret = getenv(tavro::protocol::kEncryptSecretEnv);
  if (c.encrypt_secret.empty() && secret != nullptr) c.encrypt_secret = secret;
  // Cleared even when the option on the command line was preferred or the variable was not used.
  unsetenv(tavro::protocol::kChannelKeyEnv);
  unsetenv(tavro::protocol::kEncryptSecretEnv);
}

// Parses and checks the options, builds the handler, runs the recording and leaves the done
// marker. Returning -1 shows as exit status 255 and is used for refused settings; a recording that
// fails ends with kExitRecordingFailed.
int main(int argc, char* argv[]) {
  av_log_set_level(AV_LOG_ERROR);

  command_line c;
  opt_parser parser;
  define_options(parser, c);
  const bool parsed = parser.parse_opts(argc, argv);
  std::ostringstream usage;
  // Built before the result is looked at, because the later checks for descriptors and ids print
  // the same text.
  parser.print_usage(argv[0], usage);
  // Points into the string's own buffer, so it is taken after parsing and recording_file_dir must
  // not change afterwards.
  const char* dir = c.recording_file_dir.c_str();
  if (!parsed) {
    TAVRO_LOG_DIR(dir, ERROR_LOG, "%s", usage.str().c_str());
    return -1;
  }

  // Comes after parsing, so that an option already given is seen and kept, and before the handler
  // is built from these fields.
  take_secrets_from_environment(c);
  // Keeps the facility bits and drops the three low bits, where syslog holds the priority: 13
  // becomes 8.
  tavro::base::log_config::setFacility(c.syslog_fclt & 0x3F8);
  TAVRO_LOG_DIR(dir, INFO_LOG,
                "video recording wrapper:%d, idle:%d write:%d, read:%d, live:%d,channelid:%s ",
                static_cast<int>(c.syslog_fclt), static_cast<int>(c.idle), c.write, c.read,
                c.live ? 1 : 0, c.channel_id.c_str());

  // Descriptor 0 is refused as well as the -1 default. With qev_debug the program may run without
  // pipes.
  if (!c.qev_debug && (c.read <= 0 || c.write <= 0)) {
    TAVRO_LOG_DIR(dir, ERROR_LOG, "No pipe fd designated! %s", usage.str().c_str());
    return -1;
  }
  if (c.app_id.empty() || c.channel_id.empty()) {
    TAVRO_LOG_DIR(dir, ERROR_LOG, "%s", usage.str().c_str());
    return -1;
  }

  TAVRO_LOG_DIR(dir, INFO_LOG, "[QEV version] %s", TAVRO_SOURCE_REVISION);
  TAVRO_LOG_DIR(dir, INFO_LOG, "uid %u from vendor %s is joining channel %s", c.uid,
                c.app_id.c_str(), c.channel_id.c_str());

#if defined(CORVANE_REAL_STACK)
  // The client stack's makers and the media engine's binding go in before the handler makes
  // the engine (the tests' stand-in stack needs none).
  if (tavro::recording::install_rtc_stack() != 0) {
    TAVRO_LOG_DIR(dir, ERROR_LOG, "the media engine is missing from this program");
    return kExitRecordingFailed;
  }
#endif

  // Written only after the command line has passed the checks above, so a run refused there leaves
  // existing metadata untouched.
  write_metadata(c.recording_file_dir, c.channel_id);

  tavro::recording::recorder_options options;
  options.audio_only = c.audio_only;
  options.video_only = c.video_only;
  options.mix = c.mix;
  options.mixedVideoAudio = c.mixedVideoAudio;
  options.read_fd = c.read;
  options.write_fd = c.write;
  options.min_port = c.min_port;
  options.max_port = c.max_port;
  options.capture_interval = static_cast<int32_t>(c.capture_interval);
  options.qev_debug = c.qev_debug;
  options.decode_audio = c.decode_audio;
  options.decode_video = c.decode_video;
  options.streamType = c.streamType;

  tavro::base::pipe_router* router = new tavro::base::pipe_router(false);
  tavro::recording::event_handler* handler = new tavro::recording::event_handler(
      c.uid, c.app_id, c.channel_key, c.channel_id, c.recording_file_dir, c.encrypt_mode,
      c.encrypt_secret, c.live, options, router);

  mix_resolution mix;
  // An audio-only recording has no picture to mix, so its resolution text is not even parsed.
  if (c.mix && !c.audio_only) {
    const int ret = parse_mix_resolution(c.mix_resolution, c.live, &mix);
    if (ret != 0) {
      TAVRO_LOG_DIR(dir, ERROR_LOG,
                    "video mix mode resolution is illegal:ret=0x%x, setting:(%d,%d,%d,%d), mode:%s",
                    static_cast<unsigned>(ret), mix.width, mix.height, mix.fps, mix.kbps,
                    c.live ? "live" : "com");
      // The library learns of the refusal through this packet. The half-second pause lies between
      // sending it and destroying the handler; run is not entered on this path and no done marker
      // is written.
      handler->send_error_packet(tavro::recording::STAT_ERR_MIXED_INVALID_VIDEO_PARAM,
                                 tavro::recording::ERR_INVALID_ARGUMENT,
                                 "video mix mode resolution is illegal");
      usleep(500 * 1000);
      delete handler;
      return -1;
    }
  }
  // Set in every mode, before run. After parsing, width and height are the validated sizes, for
  // example 358 rounded up to 360, while kbps is the number from the text, without the clamping.
  handler->set_mix_resolution(mix.width, mix.height, mix.fps, mix.kbps);
  handler->set_idle_limit(c.idle);

  // A recording that never started (no engine, a refused join) is a failure
  // for whoever watches the process, not only for the library that got the
  // error packet.
  const int32_t result = handler->run();

  // Written whatever run returned, so the marker tells that recording has ended, not that it
  // succeeded. Failing to create it is logged and leaves the exit status alone. It exists before
  // the handler is destroyed.
  if (!write_done_marker(c.recording_file_dir)) {
    TAVRO_LOG_DIR(dir, WARN_LOG, "recording done,but create recording2-done file failed.");
  }
  delete handler;
  // Every nonzero result becomes one status. Returned directly, 256 would reach the parent as 0,
  // since only the low eight bits are passed on, and -1 would look like a refused command line.
  return result == 0 ? 0 : kExitRecordingFailed;
}
