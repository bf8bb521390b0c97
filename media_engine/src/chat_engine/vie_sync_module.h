// Lip sync of the video engine: once a second each user's video delay is steered toward the
// delay of the user's audio (read from the audio side), and every decoded remote frame gets its
// render time. StreamSynchronization is the RTCP-based relative-delay calculator the module
// owns; nothing here feeds it measurements yet.
//
// Threads: Process runs on "VideoProcessThread", RenderTimeMs on decode threads, ConfigureSync
// and RemoveUser on the engine's API thread. The module's recursive lock guards the users, the
// interfaces and the measurements. The engine's callbacks and the audio side are called with
// the lock released: they reach decode modules whose threads call RenderTimeMs while holding
// their own locks.
// Who may destroy: the video engine, after deregistering it from the process thread.
#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <memory>

#include "modules/remote_bitrate_estimator/interface/rtp_to_ntp.h"
#include "system_wrappers/interface/module.h"

namespace TavroRTC {

class Clock;
class CriticalSectionWrapper;
class VoEVideoSync;
class ViEUnpacker;
class VideoCodingModule;

// Implemented by the video engine.
class ViESyncCallback {
 public:
  virtual int SyncCurrentVideoDelay(uint32_t uid) = 0;
  virtual int SetVideoMinimumDelay(uint32_t uid, int delayMs, bool fromSync) = 0;
  virtual void SyncSetVideoDelayLimit(uint32_t uid, int delayMs) = 0;
  virtual void SyncUserList(std::deque<uint32_t>* uids) = 0;

 protected:
  virtual ~ViESyncCallback() {}
};

class StreamSynchronization {
 public:
  struct Measurements {
    synchronization::RtcpList rtcp;  // newest first, at most two
    int64_t latest_receive_time_ms = 0;
    uint32_t latest_timestamp = 0;
  };

  // A relative delay beyond this is not believed.
  static constexpr int kMaxRelativeDelayMs = 10000;
  static constexpr int kMaxStepMs = 80;
  static constexpr int kMinDeltaMs = 30;
  static constexpr int kMaxTargetAboveBaseMs = 10000;

  StreamSynchronization(int audioChannelId, int videoChannelId);

  static bool ComputeRelativeDelay(const Measurements& audio, const Measurements& video,
                                   int* relativeDelayMs);
  bool ComputeDelays(int relativeDelayMs, int currentAudioDelayMs, int* totalAudioDelayTargetMs,
                     int* totalVideoDelayTargetMs);
  void SetTargetBufferingDelay(int targetDelayMs);
  // Adds an RTCP measurement: a repeated NTP time is ignored, the oldest goes beyond two.
  static bool UpdateMeasurements(Measurements* stream, uint32_t ntpSecs, uint32_t ntpFrac,
                                 uint32_t rtpTimestamp);

  int extraVideoDelay() const { return extra_video_delay_ms_; }
  int extraAudioDelay() const { return extra_audio_delay_ms_; }
  int averageDifference() const { return avg_diff_ms_; }

 private:
  int extra_video_delay_ms_ = 0;
  int last_video_delay_ms_ = 0;
  int extra_audio_delay_ms_ = 0;
  int last_audio_delay_ms_ = 0;
  int network_delay_ = 120;
  const int audio_channel_id_;
  const int video_channel_id_;
  int base_target_delay_ms_ = 0;
  int avg_diff_ms_ = 0;
};

class ViESyncModule : public Module {
 public:
  static constexpr int kProcessIntervalMs = 1000;
  // A user's render time advances by at least this over its frame interval.
  static constexpr int kMinFrameIntervalMs = 25;
  static constexpr int kIntervalSlackMs = 20;
  static constexpr int kExtraDelayUpStepMs = 100;
  static constexpr int kExtraDelayDownStepMs = 20;
  // A step between two frames' RTP times beyond this restarts the user's timing.
  static constexpr int kMaxFrameIntervalMs = 10000;
  static constexpr int kStandardDelayLimitMs = 10000;

  // clock: null for the render clock (monotonic).
  ViESyncModule(VideoCodingModule* vcm, ViEUnpacker* unpacker, ViESyncCallback* callback,
                VoEVideoSync* audioSync, Clock* clock = nullptr);
  ~ViESyncModule() override;

  int SetEnabled(bool enabled);
  int ConfigureSync(uint32_t uid, VoEVideoSync* audioSync);
  int RemoveUser(uint32_t uid);
  int SetTargetBufferingDelay(int targetDelayMs);
  int64_t RenderTimeMs(uint32_t uid, uint32_t timestamp);

  int32_t ChangeId(const int32_t) override { return 0; }
  int32_t TimeUntilNextProcess() override;
  int32_t Process() override;

  // For tests: the user's target delay (-1 without the user).
  int TargetDelay(uint32_t uid);
  size_t UserCount();

 private:
  struct UserSync {
    uint32_t uid = 0;
    int smoothed_total_delay = 0;
    int last_set_delay = 0;
    int zero_delay_count = 0;
    int target_delay = 0;
    int current_extra_delay = 0;
    uint32_t last_timestamp = 0;
    int64_t last_render_time = -1;
  };
  UserSync* FindLocked(uint32_t uid);
  void ProcessOneUserSync(uint32_t uid);

  std::unique_ptr<CriticalSectionWrapper> lock_;
  // Sources of the RTCP measurements, which nothing feeds yet.
  [[maybe_unused]] VideoCodingModule* const vcm_;
  [[maybe_unused]] ViEUnpacker* const unpacker_;
  Clock* const clock_;
  int audio_channel_ = 0;
  std::list<UserSync> users_;
  VoEVideoSync* audio_sync_;
  int64_t last_process_time_;
  std::unique_ptr<StreamSynchronization> sync_;
  StreamSynchronization::Measurements audio_measurement_;
  StreamSynchronization::Measurements video_measurement_;
  ViESyncCallback* const callback_;
  bool enabled_ = true;
  int last_playout_delay_ = 0;
};

}  // namespace TavroRTC
