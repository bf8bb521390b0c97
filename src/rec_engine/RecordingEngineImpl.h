// The recording engine behind IRecordingEngine: validates and keeps the
// host's configuration, makes the recording folder, starts the recorder
// through a master pipe router and runs one engine thread that turns the
// recorder's packets into host callbacks.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ITavroRecordingEngine.h"
#include "base/event_loop.h"
#include "base/event_queue.h"
#include "base/packer.h"
#include "base/pipe_router.h"
#include "protocol/ipc_protocol.h"

namespace tavro {
namespace recording {

// The engine's own copy of RecordingConfig; strings are owned.
struct RecordingConfigEx {
  CHANNEL_PROFILE_TYPE channelProfile;
  bool isAudioOnly;
  bool isMixingEnabled;
  bool mixedVideoAudio;
  uint32_t decodeAudio;
  uint32_t decodeVideo;
  uint32_t streamType;
  int lowUdpPort;
  int highUdpPort;
  int idleLimitSec;
  int captureInterval;
  std::string mixResolution;
  std::string decryptionMode;
  std::string secret;
  std::string appliteDir;
  std::string recordFileRootDir;
  std::string cfgFilePath;

  RecordingConfigEx();
  RecordingConfigEx& operator=(const RecordingConfig& config);
};

struct PacketStats {
  uint32_t totalPackets;
  uint32_t pcmPackets;
  uint32_t pcmTotalPackets;
  uint32_t aacPackets;
  uint32_t yuvPackets;
  uint32_t h264Packets;
  uint32_t yuvF2Packets;
  uint32_t h264F2Packets;
  uint32_t jpgPackets;
  uint32_t errPackets;
  uint32_t otherPackets;

  PacketStats() { clean(); }
  void clean();
};

struct mediaFrameCnt {
  uint32_t yuvCnt = 0;
  uint32_t h264Cnt = 0;
  uint32_t jpgCnt = 0;
  uint32_t pcmCnt = 0;
};

typedef std::map<uid_t, std::unique_ptr<mediaFrameCnt>> mapUidToFrameCnt;

class RecordingEngineImpl : public IRecordingEngine, public base::router_listener {
 public:
  // Takes ownership of router (may be null: then nothing is ever written).
  RecordingEngineImpl(const char* appId, IRecordingEngineEventHandler* handler,
                      base::router* router);

  int joinChannel(const char* channelKey, const char* channelId, uid_t uid,
                  const RecordingConfig& config) override;
  int setVideoMixingLayout(const VideoMixingLayout& layout) override;
  int leaveChannel() override;
  int release() override;
  const RecordingEngineProperties* getProperties() override;
  virtual int setParameters(const char* parameters);

  // Router callbacks, on the engine thread.
  bool on_receive_packet(base::unpacker& pkr, uint16_t uri) override;
  bool on_error(int events) override;

  int joinChannelValidationCheck(const char* channelKey, const char* channelId, uid_t uid,
                                 const RecordingConfig& config);
  // 1 when a folder was chosen and exists, -1 when it cannot be had.
  int setup_recording_folder(const RecordingConfigEx& config, std::string& folder_name);
  // Appends "<YYYYMMDD>/<cname>_<HHMMSS>/" (UTC) to the root and creates
  // every missing level; 0 when the final folder exists, -1 otherwise.
  static int set_record_folder(std::string& recording_folder, const std::string& cname,
                               const char* logdir = nullptr);
  // Same with a given clock reading (seconds since the epoch); a failure's
  // reason also goes to *why when given.
  static int set_record_folder_at(std::string& recording_folder, const std::string& cname,
                                  time_t now, const char* logdir, std::string* why = nullptr);
  static std::string get_val_from_cfg(const std::string& cfgFilePath, const char* key,
                                      const char* logdir = nullptr, std::string* why = nullptr);

  // Engine thread: one 500 ms tick.
  void on_timer();

  // Read-only views for diagnostics and tests; engine thread only while it runs.
  const PacketStats& packet_stats() const { return pkStats; }
  const mediaFrameCnt* frame_counts(uid_t uid) const;
  uint32_t loop_count() const { return loopCnt_; }
  // The kept configuration; change it only before the engine thread runs.
  RecordingConfigEx& config() { return config_; }

 protected:
  ~RecordingEngineImpl() override;

 private:
  // Host packets queued for the engine thread, which alone uses the writer.
  class outbox_handler : public base::async_event_handler<std::unique_ptr<base::packet>> {
   public:
    explicit outbox_handler(RecordingEngineImpl* engine) : engine_(engine) {}
    void on_async_event(std::unique_ptr<base::packet>& p) override;

   private:
    RecordingEngineImpl* engine_;
  };
  typedef base::event_queue<std::unique_ptr<base::packet>> outbox_queue;

  // joinChannel's work; joinChannel adds the host's line of a refusal.
  int join(const char* channelKey, const char* channelId, uid_t uid, const RecordingConfig& config);
  int pushParamsToQEV(const char* channelKey, const char* channelId, uid_t uid,
                      const RecordingConfig& config, std::vector<const char*>& args,
                      std::string& program);
  bool post_to_engine(std::unique_ptr<base::packet> p);
  bool on_engine_thread() const;
  void write_packet(const base::packet& p);
  void send_leave_and_stop();
  void stop_engine_thread();

  void run_internal();
  static void timer_callback(int fd, void* context);
  void report_counts();
  void report_media_count();
  void report_video_count();
  void report_audio_count();

  void on_user_joined(uid_t uid, UserJoinInfos& infos);
  void on_user_dropped(uid_t uid);
  void on_audio_frame(protocol::pcm_frame& f);
  void on_audio_frame(protocol::aac_frame& f);
  void on_video_frame(protocol::yuv_frame& f);
  void on_video_frame(protocol::h264_frame& f);
  void on_video_frame(protocol::yuv_frame2& f);
  void on_video_frame(protocol::h264_frame2& f);
  void on_video_frame(protocol::jpg_frame& f);
  void on_recorder_error(int32_t error_code, uint32_t stat_code);
  // The one onError of a recorder whose pipes broke, then onLeaveChannel(0):
  // the recording has ended.
  void report_pipe_gone(int events);
  // Hands one YUV picture to the host, raising *count (when given) first;
  // false when the planes overrun the data, and then nothing is counted.
  bool deliver_yuv(uint32_t uid, uint32_t frame_ms, uint16_t width, uint16_t height,
                   uint16_t ystride, uint16_t ustride, uint16_t vstride, std::string& data,
                   int rotation, uint32_t* count);
  void deliver_h264(uint32_t uid, uint32_t frame_ms, uint32_t frame_num, std::string& data,
                    int rotation);
  mediaFrameCnt* find_peer(uid_t uid);

  const char* RECORDING_DIR;
  std::thread thread_;
  base::event_loop loop_;
  base::timer_event* timer_;
  std::atomic<bool> stopped_;
  IRecordingEngineEventHandler* m_handler;
  PacketStats pkStats;
  uint32_t loopCnt_;
  std::string channelId_;
  std::string m_appId;
  std::string logdir_;
  RecordingEngineProperties properties_;
  mapUidToFrameCnt peers_;
  RecordingConfigEx config_;
  base::router* router_;

  outbox_handler outbox_handler_;
  // Created at the join, before the thread runs; destroyed after it ended.
  std::unique_ptr<outbox_queue> outbox_;
  std::atomic<std::thread::id> engine_thread_id_;
  // Engine thread only.
  bool leave_sent_;
  bool pipe_gone_reported_;
  // The recorder sent its own leave (idle channel, signal): it ends next, and
  // the hang-up of its pipes that follows is no error.
  bool recorder_left_;
  // A write found the recorder's pipe closed while its last frames (a leave
  // among them, perhaps) may still wait to be read: the reader's hang-up,
  // which comes after those frames, decides; failing that, the tick
  // kWriteSideGraceTicks after this one reports it.
  bool write_side_deferred_;
  int write_side_events_;
  uint32_t write_side_tick_;
  // Set by release() called inside a callback: the thread deletes the engine
  // once its loop has returned.
  bool delete_on_exit_;
  // The reason of the last refused join (host's thread, inside joinChannel).
  std::string refusal_;
};

}  // namespace recording
}  // namespace tavro
