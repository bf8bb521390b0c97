// The recorder's one long-lived object: it drives the RTC engine, answers its
// channel events, talks to the library through the pipe router, carries
// packets from the media threads to the main thread through its queue, and
// hands the media engine a recording sink per user.
//
// Threads: construction, run (the loop with the router, the queue consumer
// and the 500 ms timer) and destruction on the main thread; the engine's
// events on "RtcEngineNotificationThread"; getFile, the sinks and OnCapture on
// media threads. Everything sent to the library goes through `queue`, except
// the error packets written before the loop runs.
// Lock order: peer_streams_lock -> a stream's audio_lock / video_lock.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "ICMFile.h"
#include "IRtcEngine.h"
#include "base/event_loop.h"
#include "base/event_queue.h"
#include "base/log.h"
#include "base/packer.h"
#include "base/pipe_router.h"
#include "corvane/codec/av_capturer.h"
#include "corvane/codec/av_io.h"
#include "corvane/file_writer.h"
#include "corvane/recorder_options.h"
#include "corvane/rtmp_renderer.h"

namespace tavro {
namespace recording {

class timer_listener {
 public:
  virtual ~timer_listener() = default;
  virtual void on_timer() = 0;
};

class event_handler
    : public tavro::rtc::IRtcEngineEventHandlerEx,
      public tavro::Ostrel2::AVCapturerHandler,
      private tavro::base::router_listener,
      private tavro::base::async_event_handler<std::unique_ptr<tavro::base::packet>>,
      private timer_listener,
      private TavroRTC::ICMFileObserver {
 public:
  class PeerStream;
  using packet_ptr = std::unique_ptr<tavro::base::packet>;

  static constexpr size_t kQueueCapacity = 2048;
  static constexpr int32_t kTimerMs = 500;

  // Takes over `router` and starts it on the options' two descriptors.
  event_handler(uint32_t uid, std::string app_id, const std::string& channel_key,
                const std::string& channel_id, const std::string& recording_dir,
                const std::string& encrypt_mode, const std::string& encrypt_secret, bool live,
                const recorder_options& options, tavro::base::router* router);
  ~event_handler() override;
  event_handler(const event_handler&) = delete;
  event_handler& operator=(const event_handler&) = delete;

  void set_mix_resolution(int32_t width, int32_t height, int32_t fps, int32_t kbps);
  void set_idle_limit(uint32_t seconds);
  // Writes a recorder_error3 straight to the router; for use while the loop
  // does not run.
  void send_error_packet(uint32_t stat_code, int32_t error_code, const std::string& reason);
  // 0 after a normal stop, -1 without an engine, -2 when the join failed.
  int32_t run();

  // Engine events (notification thread; onLogPrint from the media engine's log thread).
  void onJoinChannelSuccess(const char* channel, tavro::rtc::uid_t uid, int elapsed) override;
  void onRejoinChannelSuccess(const char* channel, tavro::rtc::uid_t uid, int elapsed) override;
  void onWarning(int warn, const char* msg) override;
  void onError(int err, const char* msg) override;
  // The recorder's link to its media servers is lost (interrupted), or stays lost for the
  // lost-connection period: the host hears the first of the two as an engine error (14008) while
  // the engine goes on looking for a server; once the engine is in the channel again
  // (onRejoinChannelSuccess, or onJoinChannelSuccess when the loss came before the first join)
  // the host hears that too (a channel_rejoined packet). One loss and one return per outage.
  void onConnectionInterrupted() override;
  void onConnectionLost() override;
  void onRtcStats(const tavro::rtc::RtcStats& stats) override;
  void onFirstRemoteVideoDecoded(tavro::rtc::uid_t uid, int width, int height,
                                 int elapsed) override;
  void onUserJoined(tavro::rtc::uid_t uid, int elapsed) override;
  void onUserOffline(tavro::rtc::uid_t uid, tavro::rtc::USER_OFFLINE_REASON_TYPE reason) override;
  void onUserMuteVideo(tavro::rtc::uid_t uid, bool muted) override;
  void onUserEnableVideo(tavro::rtc::uid_t uid, bool enabled) override;
  void onUserEnableLocalVideo(tavro::rtc::uid_t uid, bool enabled) override;
  void onAudioTransportQuality(tavro::rtc::uid_t uid, unsigned int bitrate, unsigned short delay,
                               unsigned short lost) override;
  void onVideoTransportQuality(tavro::rtc::uid_t uid, unsigned int bitrate, unsigned short delay,
                               unsigned short lost) override;
  void onLogPrint(int level, const char* message, int length) override;

  // Pipe, queue and timer (main thread).
  bool on_receive_packet(tavro::base::unpacker& pkr, uint16_t uri) override;
  bool on_error(int events) override;
  void OnCapture(uint32_t uid, const uint8_t* data, int length, int width, int height) override;
  void on_async_event(packet_ptr& packet) override;
  void on_timer() override;

  // Recording sinks (media threads).
  TavroRTC::ICMFile* getFile(unsigned int uid) override;
  int onRawAudioPacket(unsigned int uid, const uint8_t* data, uint16_t length, int payloadType,
                       uint32_t timestamp, uint16_t sequence) override;

  // True when a stream other than the mixed output (uid 0) exists.
  bool has_user_streams();

  // A user's file was cut by a failed write (a media thread, under that stream's locks). The
  // first cut of the recording is sent to the library as a recorder_error3 {system error
  // number, reason, STAT_ERR_WRITE_FILE}; later ones are only logged by their media file.
  void on_file_cut(uint32_t uid, const std::string& name, int error);

 private:
  friend struct event_handler_test_peer;

  // Process-wide: the signal handler writes them.
  static std::atomic<bool> term_sig;
  static std::atomic<bool> leave_notified;
  static std::atomic<uint32_t> leave_path_code;

  // One parameter object of the engine, released when it goes.
  struct parameter_release {
    void operator()(tavro::rtc::IRtcEngineParameter* p) const {
      if (p != nullptr) p->release();
    }
  };
  using parameter_ptr = std::unique_ptr<tavro::rtc::IRtcEngineParameter, parameter_release>;

  parameter_ptr query_parameters();
  void apply_settings(tavro::rtc::IRtcEngineParameter* a, tavro::rtc::IRtcEngineParameter* b);
  void create_jpeg_nodes();
  void cleanup();
  // Once (main thread): the leave-path counter and log, then cleanup(). The recorder's own leave
  // runs it before its leave packet is queued, so that what closing the files finds reaches the
  // library first; otherwise it runs when the loop has ended.
  void leave_and_close();
  // Under peer_streams_lock.
  PeerStream& get_or_create_stream(uint32_t uid);
  enum video_switch { kMuteVideo, kEnableVideo, kEnableLocalVideo };
  void on_video_switch(uint32_t uid, bool value, video_switch which);
  void report_per_user_counters();
  // Notification thread: the first loss of an outage goes to the library, and the join or
  // rejoin that ends an outage the library heard of.
  void report_connection_loss();
  void report_connection_return(const char* channel, uint32_t u);
  void report_counters(const int* ids, const int* values, int count, uint32_t uid);

  void engine_log(int level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
  // A line of the recorder's log that is also passed to engine_log.
  void mirrored_log(int engine_level, tavro::base::log_levels level, const char* file, int line,
                    const char* fmt, ...) __attribute__((format(printf, 6, 7)));
  int set_parameters_fmt(tavro::rtc::IRtcEngineParameter* p, const char* fmt, ...)
      __attribute__((format(printf, 3, 4)));
  int set_object_fmt(tavro::rtc::IRtcEngineParameter* p, const char* key, const char* fmt, ...)
      __attribute__((format(printf, 4, 5)));

  static void timer_callback(int fd, void* context);
  static void signal_handler(int sig);

  // Destroyed last: the queue and the router unregister from it.
  tavro::base::event_loop loop;
  uint32_t uid;
  std::string app_id;
  std::string channel_key;
  std::string channel_id;
  std::string recording_dir;
  std::string encrypt_mode;
  std::string encrypt_secret;
  bool live;
  recorder_options options;
  std::string log_dir;
  std::atomic<bool> joined_{false};
  bool left_ = false;  // main thread: leave_and_close() ran
  std::atomic<bool> file_cut_reported_{false};
  // A loss of the connection has been reported to the library and its return not yet.
  std::atomic<bool> connection_loss_reported_{false};
  tavro::base::event_queue<packet_ptr> queue;
  std::atomic<uint64_t> last_active_seconds{0};  // tick_seconds when others were last here
  uint64_t idle_limit = 0;
  rtmp_renderer renderer;
  int32_t mix_width = 0;
  int32_t mix_height = 0;
  int32_t mix_fps = 0;
  int32_t mix_kbps = 0;
  // The users' file writes, off the engine's threads; outlives the streams and their lanes.
  file_writer writer;
  std::mutex peer_streams_lock;
  std::unordered_map<uint32_t, std::unique_ptr<PeerStream>> peer_streams;
  std::set<uint32_t> requested_users;
  // Read by the notification thread's handlers while the main thread ends it.
  std::atomic<tavro::rtc::IRtcEngineEx*> engine{nullptr};
  tavro::base::timer_event* timer = nullptr;
  uint32_t tick_count = 0;
  tavro::base::router* router;
  uint64_t event_count = 0;
  uint64_t audio_packets = 0;
  uint64_t mix_audio_packets = 0;
  uint64_t yuv_packets = 0;
  uint64_t h264_packets = 0;
  int32_t layout_count = 0;
  std::vector<tavro::Ostrel2::AVIOHandle*> decoders;
  // Monotonic clock of the media paths (the per-user streams and the
  // snapshot packets) and wall clock of the snapshot file names; the system's
  // clocks unless a test sets its own before the streams and nodes are made.
  uint64_t (*media_clock)() = &tavro::base::tick_ms;
  uint64_t (*snapshot_wall_clock)() = nullptr;
  parameter_ptr params_a;
  parameter_ptr params_b;
};

}  // namespace recording
}  // namespace tavro
