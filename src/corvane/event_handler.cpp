/*
 * Drives one channel recording from engine start to closed files. run configures the RTC engine,
 * joins the channel and serves the event loop; engine callbacks update per-user streams and queue
 * packets, which on_async_event writes to the router, while on_receive_packet handles the host's
 * commands and confirmations. A signal or an idle channel sets term_sig and a leave code: on_timer
 * closes the files and queues the leave packet, and on_async_event stops the loop once that is
 * written. peer_streams_lock guards the stream map, and the engine pointer becomes null in
 * cleanup, after which the logging and counter helpers skip the engine.
 */
#include "corvane/event_handler.h"

#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "ITavroRecordingEngine.h"
#include "base/log.h"
#include "chat_engine_api.h"
#include "corvane/media_file.h"
#include "corvane/peer_stream.h"
#include "protocol/ipc_protocol.h"

namespace tavro {
namespace recording {

using tavro::base::ERROR_LOG;
using tavro::base::FATAL_LOG;
using tavro::base::INFO_LOG;
using tavro::base::WARN_LOG;

// A log line of the recorder that also goes into the engine's own log.
#define MIRRORED_LOG_AT(engine_level, level, fmt, ...) \
  mirrored_log((engine_level), (level), __FILE__, __LINE__, fmt, ##__VA_ARGS__)
// Uses engine level 1. Both macros expand to a call of the member mirrored_log, so they work only
// inside member functions of event_handler.
#define MIRRORED_LOG(level, fmt, ...) MIRRORED_LOG_AT(1, level, fmt, ##__VA_ARGS__)

// Static because a signal handler gets no object to work on. They are therefore shared by the
// whole process, and run clears them before it installs the handlers.
std::atomic<bool> event_handler::term_sig{false};
std::atomic<bool> event_handler::leave_notified{false};
std::atomic<uint32_t> event_handler::leave_path_code{0};

// Takes over `router_`, which the destructor releases and deletes. With a null router the object
// still records, but packets are only counted and not written. The router is started here already,
// before run creates the engine.
event_handler::event_handler(uint32_t uid_, std::string app_id_, const std::string& channel_key_,
                             const std::string& channel_id_, const std::string& recording_dir_,
                             const std::string& encrypt_mode_, const std::string& encrypt_secret_,
                             bool live_, const recorder_options& options_,
                             tavro::base::router* router_)
    : uid(uid_),
      app_id(std::move(app_id_)),
      channel_key(channel_key_),
      channel_id(channel_id_),
      recording_dir(recording_dir_),
      encrypt_mode(encrypt_mode_),
      encrypt_secret(encrypt_secret_),
      live(live_),
      options(options_),
      log_dir(recording_dir_),
      queue(&loop, this, kQueueCapacity),
      renderer(&queue, log_dir),
      router(router_) {
  if (router == nullptr) return;
  router->register_listener(this);
  router->set_logdir(log_dir);
  // A slow host costs the oldest media frames, never a control packet.
  router->set_media_uris(tavro::protocol::media_frame_uris());
  // The router takes the descriptors as unsigned decimal texts, read one first.
  const std::string read_text = std::to_string(static_cast<uint32_t>(options.read_fd));
  const std::string write_text = std::to_string(static_cast<uint32_t>(options.write_fd));
  // The array holds pointers into the two strings above, so both must stay in scope across the
  // call of start.
  std::vector<const char*> args{read_text.c_str(), write_text.c_str()};
  router->start(args, &loop);
}

// The engine is still set here when run returned -2 after a failed join; cleanup then leaves and
// releases it. After a complete run cleanup has already set the pointer to null and is not
// repeated.
event_handler::~event_handler() {
  if (engine.load() != nullptr) cleanup();
  params_a.reset();
  params_b.reset();
  if (router != nullptr) {
    router->release();
    delete router;
    router = nullptr;
  }
  if (timer != nullptr) {
    loop.remove_timer(timer);
    timer = nullptr;
    TAVRO_LOG_DIR(log_dir.c_str(), INFO_LOG, "event handler delete timer");
  }
  // These handles still own their decoder nodes and delete them here. The outputs behind the
  // decoders went earlier, when cleanup closed them.
  for (tavro::Ostrel2::AVIOHandle* d : decoders) delete d;
  decoders.clear();
  requested_users.clear();
  std::lock_guard<std::mutex> guard(peer_streams_lock);
  peer_streams.clear();
}

// To be called before run: the size goes into the renderer's canvas there, and apply_settings
// passes all four values to the engine's video profile.
void event_handler::set_mix_resolution(int32_t width, int32_t height, int32_t fps, int32_t kbps) {
  mix_width = width;
  mix_height = height;
  mix_fps = fps;
  mix_kbps = kbps;
}

void event_handler::set_idle_limit(uint32_t seconds) { idle_limit = seconds; }

// Writes straight to the router and not through the queue. run needs this for a failed join,
// because it returns without ever starting the loop.
void event_handler::send_error_packet(uint32_t stat_code, int32_t error_code,
                                      const std::string& reason) {
  if (router == nullptr) return;
  tavro::protocol::recorder_error3 packet;
  packet.error_code = error_code;
  packet.reason = reason;
  packet.stat_code = stat_code;
  router->write_packet(packet);
}

// Formats the line once and sends it to both logs. The file log gets at most 1023 characters and
// the engine at most 255, since engine_log has a smaller buffer. The finished text is passed on
// behind "%s", so a percent sign in a channel name or an engine message is not read as a format
// again.
void event_handler::mirrored_log(int engine_level, tavro::base::log_levels level,
                                 const char* file, int line, const char* fmt, ...) {
  char text[1024];
  va_list args;
  va_start(args, fmt);
  vsnprintf(text, sizeof(text), fmt, args);
  va_end(args);
  tavro::base::log_dir(log_dir.c_str(), level, "(%d) %s:%d: %s", static_cast<int>(getpid()), file,
                       line, text);
  engine_log(engine_level, "%s", text);
}

// Does nothing without an engine, that is before run has stored it and after cleanup has cleared
// it. The pointer is loaded once, so the check and the call see the same value.
void event_handler::engine_log(int level, const char* fmt, ...) {
  tavro::rtc::IRtcEngineEx* e = engine.load();
  if (e == nullptr) return;
  char text[256];
  va_list args;
  va_start(args, fmt);
  vsnprintf(text, sizeof(text), fmt, args);
  va_end(args);
  e->printLog(level, text);
}

// Returns -7 without a parameter object, otherwise the engine's own result. The finished JSON has
// to fit into 511 characters: vsnprintf cuts off the rest, including the closing braces.
int event_handler::set_parameters_fmt(tavro::rtc::IRtcEngineParameter* p, const char* fmt, ...) {
  if (p == nullptr) return -7;
  char text[512];
  va_list args;
  va_start(args, fmt);
  vsnprintf(text, sizeof(text), fmt, args);
  va_end(args);
  return p->setParameters(text);
}

// Has the same -7 and the same 511-character limit as set_parameters_fmt, but the formatted text
// becomes the value of `key` alone.
int event_handler::set_object_fmt(tavro::rtc::IRtcEngineParameter* p, const char* key,
                                  const char* fmt, ...) {
  if (p == nullptr) return -7;
  char text[512];
  va_list args;
  va_start(args, fmt);
  vsnprintf(text, sizeof(text), fmt, args);
  va_end(args);
  return p->setObject(key, text);
}

// Asks the engine anew on each call. The result is empty when there is no engine or the query
// fails, so callers have to test it before use.
event_handler::parameter_ptr event_handler::query_parameters() {
  tavro::rtc::IRtcEngineEx* e = engine.load();
  if (e == nullptr) return parameter_ptr();
  void* object = nullptr;
  if (e->queryInterface(tavro::rtc::INTERFACE_ID_RTC_ENGINE_PARAMETER, &object) != 0) {
    return parameter_ptr();
  }
  return parameter_ptr(static_cast<tavro::rtc::IRtcEngineParameter*>(object));
}

// User 0 does not count as a user; getFile makes that entry in mixing mode. Keys are unique, so
// two entries include at least one real user: {0} gives false, {7} and {0, 7} give true.
bool event_handler::has_user_streams() {
  std::lock_guard<std::mutex> guard(peer_streams_lock);
  if (peer_streams.size() >= 2) return true;
  return peer_streams.size() == 1 && peer_streams.begin()->first != 0;
}

// Touches atomics and nothing else, because logging, locking or allocating is not permitted in a
// signal handler. The next on_timer sees the flag and does the real work. fetch_or keeps the bits
// of other leave reasons.
void event_handler::signal_handler(int) {
  term_sig.store(true);
  leave_path_code.fetch_or(LEAVE_CODE_SIG);
}

// `context` is the event_handler pointer that run gave to add_timer. It has to be cast back to
// that same type first: going from void* directly to the base class could give a wrong address
// when there are several bases.
void event_handler::timer_callback(int, void* context) {
  static_cast<timer_listener*>(static_cast<event_handler*>(context))->on_timer();
}

// Blocks for the whole recording. Returns 0 after the loop has ended and the files are closed, -1
// when no usable engine could be made, and -2 when the join request was refused. After -2 the
// engine stays set and the destructor cleans it up.
int32_t event_handler::run() {
  requested_users.clear();

  tavro::rtc::IRtcEngine* created = createTavroRtcEngine();
  tavro::rtc::IRtcEngineEx* ex =
      created != nullptr ? dynamic_cast<tavro::rtc::IRtcEngineEx*>(created) : nullptr;
  if (ex == nullptr) {
    TAVRO_LOG_DIR(log_dir.c_str(), FATAL_LOG, "Failed to create an Tavro Rtc Engine!");
    // This object was not stored in `engine`, so cleanup would not find it and it must be released
    // here.
    if (created != nullptr) created->release(false);
    return -1;
  }
  // From here on the mirrored log lines, query_parameters and report_counters reach the engine;
  // before this they skip it.
  engine.store(ex);

  const char* sdk_version = ex->getSourceVersion();
  const char* chat_engine_version = getChatEngineSourceVersion();
  MIRRORED_LOG(INFO_LOG, "SDK version: %s; chat engine: %s", sdk_version, chat_engine_version);

  // These settings come before the registration, because afterwards getFile may be asked for a
  // stream at once.
  MediaFile::setRecordingDir(recording_dir);
  MediaFile::setMixedVideoAudio(options.mixedVideoAudio);
  RegisterICMFileObserver(this);

  TAVRO_LOG_DIR(log_dir.c_str(), INFO_LOG, "decode_video:%u,decode_audio:%u", options.decode_video,
                options.decode_audio);

  // The renderer gets its modes, canvas and composition before it is registered as an observer, so
  // that no frame callback finds it half set up.
  renderer.decode_video_mode = options.decode_video;
  renderer.mixing = options.mix;
  renderer.decode_audio_mode = options.decode_audio;
  renderer.set_canvas_size(static_cast<uint32_t>(mix_width), static_cast<uint32_t>(mix_height));
  renderer.set_composition_mode(3);
  registerAudioFrameObserver(static_cast<tavro::media::IAudioFrameObserver*>(&renderer));
  registerVideoFrameObserver(&renderer);

  tavro::rtc::RtcEngineContextEx context;
  context.eventHandler = this;
  context.isExHandler = true;
  context.engineType = 0;
  // Only a pointer is handed over here. It points into the member app_id, which lives as long as
  // this object.
  context.appId = app_id.c_str();
  context.context = nullptr;
  context.dataDir = log_dir;
  ex->initializeEx(context);
  ex->setLogCallback(true);

  // The settings need the initialized engine and have to be in place before joinChannel, since
  // they choose the channel profile, the ports and the encryption.
  params_a = query_parameters();
  params_b = query_parameters();
  apply_settings(params_a.get(), params_b.get());

  // Idle time counts from this moment. Starting from 0 instead, a machine whose tick stands at
  // 5000 seconds would exceed an idle limit of 300 at the first statistics report. The flags are
  // cleared before the handlers are installed; clearing them afterwards could lose a signal that
  // has just arrived.
  last_active_seconds.store(tavro::base::tick_seconds());
  term_sig.store(false);
  leave_notified.store(false);
  leave_path_code.store(0);

  ::signal(SIGPIPE, SIG_IGN);
  // With SIGPIPE ignored above, a write to a closed pipe fails with EPIPE instead of ending the
  // process. SA_RESTART lets many interrupted system calls resume, so the handler's flag is picked
  // up by the timer and not through failing calls.
  struct sigaction action;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  action.sa_handler = &event_handler::signal_handler;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  // A negative result means that the request itself was refused. Success of the join is reported
  // later through onJoinChannelSuccess.
  if (ex->joinChannel(channel_key.c_str(), channel_id.c_str(), nullptr, uid) < 0) {
    TAVRO_LOG_DIR(log_dir.c_str(), ERROR_LOG, "Failed to create the channel %s",
                  channel_id.c_str());
    // In qev_debug mode nothing is written to the router; on_async_event keeps the same rule.
    if (router != nullptr && !options.qev_debug) {
      send_error_packet(STAT_ERR_QEV_JOIN_CHANNEL, ERR_FAILED, "Failed to create the channel");
    }
    params_a.reset();
    params_b.reset();
    return -2;
  }

  if (params_a) params_a->setInt("che.audio.audioSampleRate", 48000);

  const uint32_t facility = tavro::base::log_config::getFacility();
  MIRRORED_LOG(INFO_LOG,
               "Channel counters: mix mode:%d , min port:%d , max port:%d ,decode audio:%d , "
               "decode_video:%d , is live:%d , idle:%d , is audio only:%d ,syslog facility:%d , "
               "mix mode height:%d , mix mode width:%d , mix mode fps:%d , mix mode kbps:%d ",
               options.mix ? 1 : 0, options.min_port, options.max_port,
               static_cast<int>(options.decode_audio), static_cast<int>(options.decode_video),
               live ? 1 : 0, static_cast<int>(idle_limit), options.audio_only ? 1 : 0,
               static_cast<int>(facility), mix_height, mix_width, mix_fps, mix_kbps);
  // Ids and values belong together by position, so both arrays must change together: 3221 is the
  // mix height, 3222 the width, and 3226 the last entry, mixedVideoAudio. 3225 is left out because
  // on_receive_packet reports the layout count under it.
  const int channel_ids[14] = {3212, 3213, 3214, 3215, 3216, 3217, 3218,
                               3219, 3220, 3221, 3222, 3223, 3224, 3226};
  const int channel_values[14] = {options.mix ? 1 : 0,
                                  options.min_port,
                                  options.max_port,
                                  static_cast<int>(options.decode_audio),
                                  static_cast<int>(options.decode_video),
                                  live ? 1 : 0,
                                  static_cast<int>(idle_limit),
                                  options.audio_only ? 1 : 0,
                                  static_cast<int>(facility),
                                  mix_height,
                                  mix_width,
                                  mix_fps,
                                  mix_kbps,
                                  options.mixedVideoAudio ? 1 : 0};
  report_counters(channel_ids, channel_values, 14, 0);

  loop.update_logdir_before_run(log_dir);
  timer = loop.add_timer(kTimerMs, &event_handler::timer_callback, this);
  // Returns after loop.stop, which is called for a leave command, a pipe error, or a leave packet
  // that has been handled.
  loop.run(options.qev_debug);

  // If on_timer began the end, this was already done and returns at once. After a leave command or
  // a pipe error the channel is left and the files are closed here.
  leave_and_close();
  params_a.reset();
  params_b.reset();
  return 0;
}

// Runs once; the flag left_ turns later calls into no-ops, which on_timer relies on when it
// retries the leave packet. The leave code is reported before cleanup, because report_counters
// does nothing once the engine is gone.
void event_handler::leave_and_close() {
  if (left_) return;
  left_ = true;
  const int leave_id = 3211;
  const int leave_value = static_cast<int>(leave_path_code.load());
  report_counters(&leave_id, &leave_value, 1, 0);
  const int saved_errno = errno;
  MIRRORED_LOG_AT(2, WARN_LOG,
                  "Before cleanup cnt %d, errno %d %d, joined_ %d, term_sig %d, leave path code %d",
                  static_cast<int>(requested_users.size()), saved_errno, 4, joined_.load() ? 1 : 0,
                  term_sig.load() ? 1 : 0, leave_value);
  cleanup();
}

// Needs a stored engine, as `e` is used without a check. Either parameter object may be null: its
// settings are then skipped while the direct engine calls still take place.
void event_handler::apply_settings(tavro::rtc::IRtcEngineParameter* a,
                                   tavro::rtc::IRtcEngineParameter* b) {
  tavro::rtc::IRtcEngineEx* e = engine.load();
  e->setParameters("{\"rtc.client_type\": 3}");
  // Equal ports, both 0 for example, mean that no range is set and the engine chooses. With 40000
  // and 40100 the text becomes {"rtc.udp_port_range":[40000,40100]}.
  if (options.min_port != options.max_port) {
    char text[96];
    snprintf(text, sizeof(text), "{\"rtc.udp_port_range\":[%d,%d]}", options.min_port,
             options.max_port);
    e->setParameters(text);
    MIRRORED_LOG(INFO_LOG, "config specific lowUdpPort:%d, highUdpPort:%d ", options.min_port,
                 options.max_port);
  } else {
    MIRRORED_LOG(INFO_LOG, "Using random lowUdpPort & highUdpPort");
  }
  // In a live channel the recorder joins as audience. The communication profile gets no role.
  if (live) {
    e->setChannelProfile(tavro::rtc::CHANNEL_PROFILE_LIVE_BROADCASTING);
    e->setClientRole(tavro::rtc::CLIENT_ROLE_AUDIENCE, nullptr);
  } else {
    e->setChannelProfile(tavro::rtc::CHANNEL_PROFILE_COMMUNICATION);
  }
  const uint32_t decode_video = options.decode_video;
  if (a != nullptr) {
    a->setBool("che.audio.external_device", true);
    a->setInt("che.audio.audioSampleRate", 48000);
    // Outside mixing mode only each user's own audio is recorded: the engine need not mix.
    a->setBool("che.audio.per_user_only", !options.mix);
    // Video recording is switched on for modes 0, 1, 3 and 4 and off for mode 2. Other values
    // leave the engine's setting as it is.
    if (decode_video == 0 || decode_video == 1 || decode_video == 3 || decode_video == 4) {
      a->setBool("che.video.recording", true);
    } else if (decode_video == 2) {
      a->setBool("che.video.recording", false);
    }
  }
  // The nodes have to exist before the first user stream, because get_or_create_stream hands the
  // decoder list to each new PeerStream.
  if (decode_video == 3 || decode_video == 4) create_jpeg_nodes();
  if (a != nullptr) a->setBool("che.audienceMode", true);
  if (b != nullptr) {
    // The capture call below fills this in as
    // {"sampleRate":48000,"channelCnt":1,"mode":1,"samplesPerCall":480}. At 48000 Hz and one
    // channel, 480 samples are 10 ms of audio.
    static const char kRawFormat[] =
        "{\"sampleRate\":%d,\"channelCnt\":%d,\"mode\":%d,\"samplesPerCall\":%d}";
    set_object_fmt(b, "che.audio.set_capture_raw_audio_format", kRawFormat, 48000, 1, 1, 480);
    set_object_fmt(b, "che.audio.set_render_raw_audio_format", kRawFormat, 48000, 1, 0, 480);
    // No separator is added, so recording_dir has to end with a slash: "/rec/" gives
    // "/rec/recording_0.log".
    b->setString("rtc.log_file", (recording_dir + "recording_0.log").c_str());
    // The recorder takes part silently: its own audio is muted and its own video is neither
    // unmuted nor sent.
    set_parameters_fmt(b, "{\"rtc.audio.mute_me\":%s,\"che.audio.mute_me\":%s}", "true", "true");
    set_parameters_fmt(b, "{\"rtc.video.mute_me\":%s,\"che.video.local.send\":%s}", "true",
                       "false");
    if (options.video_only) b->setBool("rtc.audio.mute_peers", true);
    if (options.audio_only) b->setBool("rtc.video.mute_peers", true);
    // Any stream type other than 0 is passed as 1 here. onUserJoined later requests the type for
    // each user separately.
    b->setInt("rtc.video.set_remote_default_video_stream_type", options.streamType != 0 ? 1 : 0);
  }
  // The secret decides: when it is empty, neither mode nor secret is set, whatever encrypt_mode
  // holds.
  if (!encrypt_secret.empty()) {
    // The secret itself never reaches a log: only that one is set.
    TAVRO_LOG_DIR(log_dir.c_str(), ERROR_LOG, "Encryption mode %s, key set (%zu characters)",
                  encrypt_mode.c_str(), encrypt_secret.size());
    engine_log(4, "Encryption mode %s, key set (%zu characters)", encrypt_mode.c_str(),
               encrypt_secret.size());
    e->setEncryptionMode(encrypt_mode.c_str());
    e->setEncryptionSecret(encrypt_secret.c_str());
  }
  // The profile takes the values of set_mix_resolution even when the recording is not mixed. An
  // audio-only recording leaves video disabled.
  if (!options.audio_only) {
    e->setVideoProfileEx(mix_width, mix_height, mix_fps, mix_kbps);
    e->enableVideo();
    if (a != nullptr) a->setInt("che.video.local.camera_index", 1024);
  }
}

// Builds decoder -> capturer for modes 3 and 4: in mode 3 the images come back through OnCapture,
// in mode 4 they are written into log_dir. The capturer keeps the pointer from log_dir.c_str(), so
// log_dir must not change while the node exists. codec_logdir is set first because the nodes log
// through it.
void event_handler::create_jpeg_nodes() {
  tavro::Ostrel2::codec_logdir = log_dir;
  tavro::Ostrel2::AVIOHandle* decoder = new tavro::Ostrel2::AVIOHandle();
  // The capturer belongs to the decoder once added; its handle only makes it.
  std::unique_ptr<tavro::Ostrel2::AVIOHandle> capturer(
      options.decode_video == 3
          ? new tavro::Ostrel2::AVIOHandle(static_cast<tavro::Ostrel2::AVCapturerHandler*>(this),
                                           "jpg", options.capture_interval)
          : new tavro::Ostrel2::AVIOHandle(log_dir.c_str(), "jpg", options.capture_interval));
  // The cast is valid because both constructors used above make an AVCapturer. The node is null
  // when its allocation failed.
  if (snapshot_wall_clock != nullptr && capturer->node() != nullptr) {
    static_cast<tavro::Ostrel2::AVCapturer*>(capturer->node())->SetWallClock(snapshot_wall_clock);
  }
  decoders.push_back(decoder);
  // Must come before decoder->Start, since a started node takes no more outputs. The capturer's
  // handle can still start its node afterwards, and its deletion at the end of this function then
  // leaves the node to the decoder.
  decoder->AddOutput(*capturer);
  decoder->Start();
  capturer->Start();
}

// The order matters. The first log line still reaches the engine; then the channel is left and the
// engine released, so that no callback feeds the nodes or streams while they are taken apart.
void event_handler::cleanup() {
  MIRRORED_LOG(INFO_LOG, "Leaving channel and ready to cleanup");
  tavro::rtc::IRtcEngineEx* e = engine.load();
  if (e != nullptr) {
    e->leaveChannel();
    // No more mirrored lines into an engine that is going away.
    engine.store(nullptr);
    e->release(false);
  }
  // This releases the capturers, but the decoder nodes stay until the destructor. A stream that
  // still holds a decoder's pointer therefore pushes into a live node without outputs.
  for (tavro::Ostrel2::AVIOHandle* d : decoders) d->Close();
  // The engine no longer calls the streams: close every user's files now, so
  // that they are complete (MP4 index written) before main writes the done
  // marker. Closing runs outside the lock; nothing else takes it any more.
  std::unordered_map<uint32_t, std::unique_ptr<PeerStream>> closing;
  {
    std::lock_guard<std::mutex> guard(peer_streams_lock);
    closing.swap(peer_streams);
  }
  TAVRO_LOG_DIR(log_dir.c_str(), INFO_LOG, "closing the files of %zu user streams",
                closing.size());
  closing.clear();
}

// `ids` and `values` are read in pairs and must both have `count` entries. User 0 is passed for
// counters of the recording as a whole. Without an engine the report is dropped.
void event_handler::report_counters(const int* ids, const int* values, int count, uint32_t u) {
  tavro::rtc::IRtcEngineEx* e = engine.load();
  if (e != nullptr) e->reportWexilCounters(ids, values, count, u);
}

// The caller must hold peer_streams_lock. The stream lives on the heap, so the returned reference
// survives a rehash of the map and stays good until cleanup takes the streams away.
event_handler::PeerStream& event_handler::get_or_create_stream(uint32_t u) {
  std::unique_ptr<PeerStream>& slot = peer_streams[u];
  if (!slot) slot.reset(new PeerStream(this, u, log_dir, decoders, media_clock));
  return *slot;
}

// ---- Engine events ----

void event_handler::onJoinChannelSuccess(const char* channel, tavro::rtc::uid_t u, int elapsed) {
  joined_.store(true);
  MIRRORED_LOG(INFO_LOG, "User %u join channel %s success, elapsed: %d ms", u,
               channel != nullptr ? channel : "", elapsed);
  // A first join slower than the lost-connection period comes after the host heard of the loss:
  // it is the return, and the next outage is heard again.
  report_connection_return(channel, u);
  // Mixing mode changes settings after the join: it names the audio codec and turns
  // che.audienceMode, which apply_settings had set to true, back to false.
  if (!options.mix) return;
  parameter_ptr p = query_parameters();
  if (!p) return;
  p->setString("che.audio.specify.codec", "AACLC");
  p->setBool("che.audienceMode", false);
  if (!options.audio_only) p->setBool("che.video.server_mode", true);
}

void event_handler::onRejoinChannelSuccess(const char* channel, tavro::rtc::uid_t u,
                                           int elapsed) {
  MIRRORED_LOG(INFO_LOG, "%u rejoin to channel: %s,  time offset %d ms", u,
               channel != nullptr ? channel : "", elapsed);
  report_connection_return(channel, u);
}

// The exchange tests and clears the flag in one step, so a loss gives at most one channel_rejoined
// packet, whether a join or a rejoin reports it. A null channel name is replaced by the configured
// channel_id.
void event_handler::report_connection_return(const char* channel, uint32_t u) {
  // The host heard of the loss: it hears of the return.
  if (!connection_loss_reported_.exchange(false)) return;
  std::unique_ptr<tavro::protocol::channel_rejoined> packet(new tavro::protocol::channel_rejoined);
  packet->uid = u;
  packet->channel = channel != nullptr ? channel : channel_id;
  queue.push(std::move(packet));
}

void event_handler::onWarning(int warn, const char* msg) {
  TAVRO_LOG_DIR(log_dir.c_str(), WARN_LOG, "code: %d, %s ", warn, msg != nullptr ? msg : "");
}

// The host gets the engine's code with a fixed reason text, while the engine's own message goes to
// the logs alone. An error does not stop the recording.
void event_handler::onError(int err, const char* msg) {
  MIRRORED_LOG(INFO_LOG, "Error in mediasdk: %d, %s", err, msg != nullptr ? msg : "");
  std::unique_ptr<tavro::protocol::recorder_error3> packet(new tavro::protocol::recorder_error3);
  packet->error_code = err;
  packet->reason = "Error occured in media SDK";
  packet->stat_code = STAT_ERR_FROM_ENGINE;
  queue.push(std::move(packet));
}

// Tells the host of the first failure and ignores later ones, whichever user they concern, because
// the flag is not cleared again. `error` is an errno value: ENOSPC for "a.mp4" gives "Failed to
// write a.mp4: No space left on device".
void event_handler::on_file_cut(uint32_t user, const std::string& name, int error) {
  if (file_cut_reported_.exchange(true)) return;
  const std::string reason = "Failed to write " + name + ": " + strerror(error);
  TAVRO_LOG_DIR(log_dir.c_str(), ERROR_LOG,
                "A recording file of uid %u could not be written (%s); the host is told once", user,
                reason.c_str());
  std::unique_ptr<tavro::protocol::recorder_error3> packet(new tavro::protocol::recorder_error3);
  packet->error_code = error;
  packet->reason = reason;
  packet->stat_code = STAT_ERR_WRITE_FILE;
  queue.push(std::move(packet));
}

void event_handler::onConnectionInterrupted() {
  MIRRORED_LOG(WARN_LOG, "Lost the connection to the media servers; looking for one");
  report_connection_loss();
}

void event_handler::onConnectionLost() {
  MIRRORED_LOG(WARN_LOG, "Lost the connection to the media servers for the lost-connection period");
  report_connection_loss();
}

// Sets the flag that report_connection_return clears. An interruption followed by a loss and a
// rejoin gives one error packet, nothing for the second event, and then one channel_rejoined
// packet; the next outage starts over.
void event_handler::report_connection_loss() {
  // Heard once per outage: at the interruption, or at the lost-connection
  // period when no interruption came first.
  if (connection_loss_reported_.exchange(true)) return;
  std::unique_ptr<tavro::protocol::recorder_error3> packet(new tavro::protocol::recorder_error3);
  packet->error_code = tavro::rtc::RTC_EVENT_CONNECTION_LOST;
  packet->reason = "Lost the connection to the media servers";
  packet->stat_code = STAT_ERR_FROM_ENGINE;
  // Not heard after all (a full queue): a later report may try again.
  if (!queue.push(std::move(packet))) connection_loss_reported_.store(false);
}

// Two or more users restart the idle time. Otherwise the limit has to be exceeded, not just
// reached: with a limit of 300 and the last activity at 1000, second 1300 does nothing and second
// 1301 asks for the end. The loop is not stopped here; on_timer acts on term_sig.
void event_handler::onRtcStats(const tavro::rtc::RtcStats& stats) {
  // Monotonic: a wall-clock step must neither end nor prolong the idle time.
  const uint64_t now = tavro::base::tick_seconds();
  if (stats.users >= 2) {
    last_active_seconds.store(now);
    return;
  }
  if (now - last_active_seconds.load() > idle_limit) {
    term_sig.store(true);
    // fetch_or returns the value from before the change, so the new bit is added once more for the
    // log line.
    const uint32_t code = leave_path_code.fetch_or(LEAVE_CODE_NO_USERS) | LEAVE_CODE_NO_USERS;
    MIRRORED_LOG_AT(2, WARN_LOG, "No users in channel for %d seconds, aborting, leave_code:%d.",
                    static_cast<int>(idle_limit), static_cast<int>(code));
  }
}

void event_handler::onFirstRemoteVideoDecoded(tavro::rtc::uid_t u, int, int, int) {
  TAVRO_LOG_DIR(log_dir.c_str(), INFO_LOG, "onFirstRemoteVideoDecoded User %u", u);
  engine_log(1, "onFirstRemoteVideoDecoded User %d", static_cast<int>(u));
}

// May run several times for one user, as after a drop and a return. The same stream is then used
// again: joined_count goes on counting, while the frame number and the disorder total start from
// 0. The lock is released before the renderer, the engine and the queue are called.
void event_handler::onUserJoined(tavro::rtc::uid_t u, int elapsed) {
  MIRRORED_LOG(INFO_LOG, "offset %dms: %u joined the channel", elapsed, u);
  {
    std::lock_guard<std::mutex> guard(peer_streams_lock);
    PeerStream& stream = get_or_create_stream(u);
    stream.media_file.UpdateUserOfflineStatePerJoin(false);
    stream.joined_count.fetch_add(1);
    stream.last_frame_number.store(0);
    stream.disorder_total.store(0);
  }
  renderer.on_user_joined(u);
  // insert succeeds once per stay, since onUserOffline removes the user again. A repeated join
  // report therefore sends no second stream request.
  if (requested_users.insert(u).second) {
    parameter_ptr p = query_parameters();
    if (p) {
      const int stream_type = static_cast<int>(options.streamType);
      // For user 7 and stream type 1 both keys get the object {"uid":7,"stream":1}.
      set_parameters_fmt(p.get(),
                         "{\"rtc.video.set_remote_video_stream\":{\"uid\":%u,\"stream\":%d}, "
                         "\"che.video.setstream\":{\"uid\":%u,\"stream\":%d}}",
                         u, stream_type, u, stream_type);
    }
    MIRRORED_LOG(INFO_LOG, "User %u request %u stream", u, options.streamType);
  }
  std::unique_ptr<tavro::protocol::user_joined> packet(new tavro::protocol::user_joined);
  packet->uid = u;
  packet->attachment = recording_dir;
  queue.push(std::move(packet));
}

// The stream stays in the map, so a returning user goes on with it and its files are closed in
// cleanup. A user not seen before gets a stream here too.
void event_handler::onUserOffline(tavro::rtc::uid_t u,
                                  tavro::rtc::USER_OFFLINE_REASON_TYPE reason) {
  MIRRORED_LOG(INFO_LOG, "User %u %s", u,
               reason == tavro::rtc::USER_OFFLINE_QUIT ? "quit" : "dropped");
  requested_users.erase(u);
  renderer.on_user_offline(u);
  {
    std::lock_guard<std::mutex> guard(peer_streams_lock);
    PeerStream& stream = get_or_create_stream(u);
    stream.media_file.UpdateUserOfflineStatePerJoin(true);
    stream.offline_count.fetch_add(1);
    // Sent and confirmed counts are reset together, so that comparing them after a return starts
    // from 0 on both sides. The join and drop counts are kept.
    for (std::atomic<uint32_t>* count :
         {&stream.pcm_count, &stream.pcm_confirm_count, &stream.yuv_count,
          &stream.yuv_confirm_count, &stream.h264_count, &stream.h264_confirm_count,
          &stream.jpg_count, &stream.jpg_confirm_count}) {
      count->store(0);
    }
  }
  std::unique_ptr<tavro::protocol::user_dropped> packet(new tavro::protocol::user_dropped);
  packet->uid = u;
  queue.push(std::move(packet));
}

// Outside live mode the event is logged and nothing more. In live mode the matching flag is stored
// as received, so true means no video for kMuteVideo but video for the two enable switches, and
// update_video_state has to bring them together.
void event_handler::on_video_switch(uint32_t u, bool value, video_switch which) {
  const unsigned shown = value ? 1 : 0;
  switch (which) {
    case kMuteVideo:
      MIRRORED_LOG(INFO_LOG, "User %u mute video %u", u, shown);
      break;
    case kEnableVideo:
      MIRRORED_LOG(INFO_LOG, "User %u enabled video %u", u, shown);
      break;
    case kEnableLocalVideo:
      MIRRORED_LOG(INFO_LOG, "User %u enabled local video %u", u, shown);
      break;
  }
  if (!live) return;
  std::lock_guard<std::mutex> guard(peer_streams_lock);
  PeerStream& stream = get_or_create_stream(u);
  bool& flag = which == kMuteVideo     ? stream.mute_video
               : which == kEnableVideo ? stream.enabled_video
                                       : stream.enabled_local_video;
  // A repeated report of the same value changes nothing, so update_video_state runs on real
  // changes only.
  if (flag == value) return;
  flag = value;
  stream.update_video_state();
}

void event_handler::onUserMuteVideo(tavro::rtc::uid_t u, bool muted) {
  on_video_switch(u, muted, kMuteVideo);
}

void event_handler::onUserEnableVideo(tavro::rtc::uid_t u, bool enabled) {
  on_video_switch(u, enabled, kEnableVideo);
}

void event_handler::onUserEnableLocalVideo(tavro::rtc::uid_t u, bool enabled) {
  on_video_switch(u, enabled, kEnableLocalVideo);
}

void event_handler::onAudioTransportQuality(tavro::rtc::uid_t, unsigned int, unsigned short,
                                            unsigned short) {}

void event_handler::onVideoTransportQuality(tavro::rtc::uid_t, unsigned int, unsigned short,
                                            unsigned short) {}

// `length` limits the output, so the message need not end with a null byte. A negative length
// becomes 0 and prints no text; printf would ignore a negative precision and read on to a
// terminator.
void event_handler::onLogPrint(int level, const char* message, int length) {
  if (message == nullptr) return;
  // The engine's own trace line: not mirrored back into the engine.
  TAVRO_LOG_DIR(log_dir.c_str(), INFO_LOG, "level %d: %.*s", level, length < 0 ? 0 : length,
                message);
}

// ---- Pipe, queue and timer ----

namespace {

using stream_map = std::unordered_map<uint32_t, std::unique_ptr<event_handler::PeerStream>>;
using confirm_count = std::atomic<uint32_t> event_handler::PeerStream::*;

// Takes one count list of a confirm packet as the listed users' `field`: a
// list shorter than the uids leaves the other users as they are, and a uid
// without a stream is skipped. Under peer_streams_lock.
void store_confirmed(stream_map& streams, const std::vector<uint32_t>& uids,
                     const std::vector<uint32_t>& counts, confirm_count field) {
  // For the uids {5, 7, 9} and the counts {10, 20}, user 5 gets 10, user 7 gets 20 and user 9
  // keeps its value.
  for (size_t i = 0; i < uids.size() && i < counts.size(); ++i) {
    auto it = streams.find(uids[i]);
    if (it != streams.end()) ((*it->second).*field).store(counts[i]);
  }
}

}  // namespace

// Returns true in every case, also for a uri it does not know. Confirmations look users up with
// find and not with get_or_create_stream, so a late one for an unknown user makes no stream.
bool event_handler::on_receive_packet(tavro::base::unpacker& pkr, uint16_t uri) {
  using namespace tavro::protocol;
  switch (uri) {
    case LEAVE_URI: {
      leave_packet packet;
      packet.unmarshall(pkr);
      // The host asked for the end itself, so no leave packet is sent back. Stopping the loop lets
      // run go on to leave_and_close.
      leave_path_code.fetch_or(LEAVE_CODE_CLIENT_LEAVE);
      MIRRORED_LOG(INFO_LOG, "event_loop Required to stop :%d", static_cast<int>(packet.reason));
      loop.stop();
      break;
    }
    case SET_PARAMETERS_URI: {
      parameters_packet packet;
      packet.unmarshall(pkr);
      tavro::rtc::IRtcEngineEx* e = engine.load();
      // An empty text is skipped, as is a command that arrives after cleanup has cleared the
      // engine.
      if (!packet.parameters.empty() && e != nullptr) e->setParameters(packet.parameters.c_str());
      break;
    }
    case SET_VIDEO_MIXING_LAYOUT_URI: {
      video_mixing_layout_packet packet;
      packet.unmarshall(pkr);
      MIRRORED_LOG(INFO_LOG, "SET_VIDEO_MIXING_LAYOUT_URI");
      if (!packet.data.empty()) renderer.update_layout(packet.data);
      // Counts the commands, including those with an empty layout that the renderer does not get.
      // The report below carries the running total.
      ++layout_count;
      MIRRORED_LOG(INFO_LOG, "set mixing video layout count: %d", layout_count);
      const int id = 3225;
      report_counters(&id, &layout_count, 1, 0);
      break;
    }
    case USER_JOIN_CONFIRM: {
      user_join_confirm_packet packet;
      packet.unmarshall(pkr);
      std::lock_guard<std::mutex> guard(peer_streams_lock);
      auto it = peer_streams.find(packet.uid);
      if (it != peer_streams.end()) it->second->join_confirm_count.fetch_add(1);
      break;
    }
    case USER_DROP_CONFIRM: {
      user_drop_confirm_packet packet;
      packet.unmarshall(pkr);
      std::lock_guard<std::mutex> guard(peer_streams_lock);
      auto it = peer_streams.find(packet.uid);
      if (it != peer_streams.end()) it->second->drop_confirm_count.fetch_add(1);
      break;
    }
    // The three frame confirmations carry totals that replace the stored values, unlike the join
    // and drop confirmations above, which add 1. This one has lists for all four formats; the next
    // two have the audio or the video part.
    case MEDIA_FRAME_CONFIRM: {
      media_frame_confirm_packet packet;
      packet.unmarshall(pkr);
      std::lock_guard<std::mutex> guard(peer_streams_lock);
      store_confirmed(peer_streams, packet.uids, packet.pcmCnts, &PeerStream::pcm_confirm_count);
      store_confirmed(peer_streams, packet.uids, packet.yuvCnts, &PeerStream::yuv_confirm_count);
      store_confirmed(peer_streams, packet.uids, packet.h264Cnts, &PeerStream::h264_confirm_count);
      store_confirmed(peer_streams, packet.uids, packet.jpgCnts, &PeerStream::jpg_confirm_count);
      break;
    }
    case AUDIO_FRAME_CONFIRM: {
      audio_frame_confirm_packet packet;
      packet.unmarshall(pkr);
      std::lock_guard<std::mutex> guard(peer_streams_lock);
      store_confirmed(peer_streams, packet.uids, packet.pcmCnts, &PeerStream::pcm_confirm_count);
      break;
    }
    case VIDEO_FRAME_CONFIRM: {
      video_frame_confirm_packet packet;
      packet.unmarshall(pkr);
      std::lock_guard<std::mutex> guard(peer_streams_lock);
      store_confirmed(peer_streams, packet.uids, packet.yuvCnts, &PeerStream::yuv_confirm_count);
      store_confirmed(peer_streams, packet.uids, packet.h264Cnts, &PeerStream::h264_confirm_count);
      store_confirmed(peer_streams, packet.uids, packet.jpgCnts, &PeerStream::jpg_confirm_count);
      break;
    }
    default:
      break;
  }
  return true;
}

// A pipe error ends the recording like a leave command, but adds no bit to the leave code.
bool event_handler::on_error(int) {
  loop.stop();
  return true;
}

// Called by the capturer in mode 3 on the pushing media thread. The bytes are copied into the
// packet because the capturer frees them after the return. An empty image is still queued, with
// empty data. frame_ms keeps the low 32 bits of the clock, which at one step per millisecond start
// over after about 49.7 days.
void event_handler::OnCapture(uint32_t u, const uint8_t* data, int length, int, int) {
  std::unique_ptr<tavro::protocol::jpg_frame> packet(new tavro::protocol::jpg_frame);
  packet->rotation = 0;
  packet->uid = u;
  packet->frame_ms = static_cast<uint32_t>(media_clock());
  if (data != nullptr && length > 0) {
    packet->data.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
  }
  queue.push(std::move(packet));
}

// Takes the packets from the queue. They are counted first, so the figures that on_timer logs stay
// right without a router and in qev_debug mode, where nothing is written.
void event_handler::on_async_event(packet_ptr& packet) {
  if (!packet) return;
  ++event_count;
  switch (packet->uri) {
    case tavro::protocol::PCM_FRAME_URI: {
      ++audio_packets;
      const auto* pcm = dynamic_cast<const tavro::protocol::pcm_frame*>(packet.get());
      // PCM frames of user 0 are the mixed audio and count in both figures.
      if (pcm != nullptr && pcm->uid == 0) ++mix_audio_packets;
      break;
    }
    case tavro::protocol::YUV_FRAME2_URI:
      ++yuv_packets;
      break;
    case tavro::protocol::H264_FRAME2_URI:
      ++h264_packets;
      break;
    default:
      break;
  }
  if (router == nullptr) return;
  if (!options.qev_debug) router->write_packet(*packet);
  if (packet->uri == tavro::protocol::LEAVE_URI) {
    // Lets the library read the leave before the pipes close.
    usleep(500 * 1000);
    loop.stop();
  }
}

// Ends the recording when term_sig is set and otherwise does the periodic work, all derived from
// one tick counter. A tick is half a second, so 30 ticks make the 15 seconds named in the log
// line.
void event_handler::on_timer() {
  if (term_sig.load() && !leave_notified.load()) {
    const uint32_t code =
        leave_path_code.fetch_or(LEAVE_CODE_TIMER_CATCH) | LEAVE_CODE_TIMER_CATCH;
    // The files close before the leave goes out: a cut found while they close (the last flush,
    // fragment or cues) is queued ahead of the leave, so the host hears it while it still
    // listens.
    leave_and_close();
    std::unique_ptr<tavro::protocol::leave_packet> packet(new tavro::protocol::leave_packet);
    packet->reason = code;
    // leave_notified is set only after the packet is queued. On a retry leave_and_close returns at
    // once, so only the packet is tried again.
    if (queue.push(std::move(packet))) {
      leave_notified.store(true);
      MIRRORED_LOG(INFO_LOG, "QEV push leave pkt to queue inform wrapper");
    } else {
      // A full queue must not swallow the only leave: try again next tick.
      TAVRO_LOG_DIR(log_dir.c_str(), WARN_LOG,
                    "QEV leave pkt not queued, retrying on the next tick");
    }
    // Debug mode stops the loop right away and does not wait for the leave packet to reach
    // on_async_event.
    if (options.qev_debug) loop.stop();
  }

  // The audio dump goes on at tick 1200 and off at 1260, then on at 2400 and off at 2460: 30
  // seconds in every 10 minutes. The test n > 60 keeps the unsigned subtraction from wrapping and
  // skips tick 60, before which no dump was switched on.
  const uint32_t n = ++tick_count;
  const bool dump_on = n % 1200 == 0;
  const bool dump_off = !dump_on && n > 60 && (n - 60) % 1200 == 0;
  if (dump_on || dump_off) {
    parameter_ptr p = query_parameters();
    if (p) p->setBool("che.audio.dump", dump_on);
  }

  // The malloc arenas of the media threads keep the pages of what they freed; a recorder runs
  // for hours next to hundreds of others, so every 10 s those pages go back to the system.
  if (n % 20 == 0) malloc_trim(0);

  if (n % 30 == 0) {
    MIRRORED_LOG(INFO_LOG,
                 "[QEV/15s]event cnts:%lu, audio pkts:%lu, mix audio pkts:%lu, yuv video "
                 "pkts:%lu, h264 video pkts:%lu",
                 static_cast<unsigned long>(event_count), static_cast<unsigned long>(audio_packets),
                 static_cast<unsigned long>(mix_audio_packets),
                 static_cast<unsigned long>(yuv_packets), static_cast<unsigned long>(h264_packets));
    // Reset after logging, so that each line shows the last 15 seconds and not the total.
    event_count = audio_packets = mix_audio_packets = yuv_packets = h264_packets = 0;
  }
  if (n % 10 == 0) report_per_user_counters();
}

// Copies the numbers under the lock and reports them after releasing it, so that the engine calls
// and log writes do not hold up threads that need the streams.
void event_handler::report_per_user_counters() {
  std::vector<std::pair<uint32_t, std::array<int, 13>>> rows;
  {
    std::lock_guard<std::mutex> guard(peer_streams_lock);
    rows.reserve(peer_streams.size());
    for (const auto& entry : peer_streams) {
      const PeerStream& s = *entry.second;
      rows.emplace_back(entry.first,
                        std::array<int, 13>{{static_cast<int>(s.disorder_total.load()),
                                             static_cast<int>(s.joined_count.load()),
                                             static_cast<int>(s.join_confirm_count.load()),
                                             static_cast<int>(s.offline_count.load()),
                                             static_cast<int>(s.drop_confirm_count.load()),
                                             static_cast<int>(s.pcm_count.load()),
                                             static_cast<int>(s.pcm_confirm_count.load()),
                                             static_cast<int>(s.yuv_count.load()),
                                             static_cast<int>(s.yuv_confirm_count.load()),
                                             static_cast<int>(s.h264_count.load()),
                                             static_cast<int>(s.h264_confirm_count.load()),
                                             static_cast<int>(s.jpg_count.load()),
                                             static_cast<int>(s.jpg_confirm_count.load())}});
    }
  }
  // The ids follow the order of the row above: 3200 is the disorder total and 3210 the confirmed
  // H.264 count. The two JPEG columns at the end carry id 0. Both log lines show columns 1 to 10,
  // so the disorder total and the JPEG counts do not appear there.
  static const int kIds[13] = {3200, 3201, 3202, 3203, 3204, 3205, 3206,
                               3207, 3208, 3209, 3210, 0,    0};
  for (const auto& row : rows) {
    const std::array<int, 13>& v = row.second;
    report_counters(kIds, v.data(), 13, row.first);
    TAVRO_LOG_DIR(log_dir.c_str(), INFO_LOG,
                  "user: %d ,join Count: %d ,joinConfirm count: %d ,drop count: %d ,dropConfirm "
                  "count: %d, pcm frame count: %d ,pcm frame confirm count: %d ,yuv frame count: "
                  "%d ,yuv frame confirm count: %d ,h264 frame count: %d ,h264 frame confirm "
                  "count: %d",
                  static_cast<int>(row.first), v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9],
                  v[10]);
    engine_log(1,
               "user: %d ,join Count: %d ,joinConfirm count: %d ,drop count: %d ,dropConfirm "
               "count: %d ,pcm frame count: %d ,pcm frame confirm count: %d ,yuv frame count: %d "
               ",yuv frame confirm count: %d ,h264 frame count: %d ,h264 frame confirm count: %d ",
               static_cast<int>(row.first), v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9],
               v[10]);
  }
}

// Gives out the stream that takes this user's media, making it at the first request. In mixing
// mode user 0 gets one as well. The handler keeps the ownership, and the pointer stays valid until
// cleanup, which releases the engine before it destroys the streams.
TavroRTC::ICMFile* event_handler::getFile(unsigned int u) {
  // Outside mixing mode nothing records the local send streams.
  if (!options.mix && u == 0) return nullptr;
  std::lock_guard<std::mutex> guard(peer_streams_lock);
  return &get_or_create_stream(u);
}

int event_handler::onRawAudioPacket(unsigned int, const uint8_t*, uint16_t, int, uint32_t,
                                    uint16_t) {
  return 0;
}

}  // namespace recording
}  // namespace tavro
