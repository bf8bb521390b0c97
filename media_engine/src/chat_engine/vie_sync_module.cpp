#include "chat_engine/vie_sync_module.h"

#include <algorithm>
#include <cstdlib>

#include "audio_engine.h"
#include "modules/video_coding/main/interface/video_coding_defines.h"
#include "modules/video_render/include/video_render_defines.h"
#include "system_wrappers/interface/clock.h"
#include "system_wrappers/interface/critical_section_wrapper.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {

namespace {
const int kTicksPerMs = 90;
// Zero jitter readings that are passed over before they count.
const int kIgnoredZeroReadings = 2;
const int kStandardLimitReading = 4;
const int kEvpZeroReading = 5;
}  // namespace

StreamSynchronization::StreamSynchronization(int audioChannelId, int videoChannelId)
    : audio_channel_id_(audioChannelId), video_channel_id_(videoChannelId) {}

bool StreamSynchronization::ComputeRelativeDelay(const Measurements& audio, const Measurements& video,
                                                 int* relativeDelayMs) {
  if (audio.rtcp.size() < 2 || video.rtcp.size() < 2) return false;
  int64_t audioCapture = 0, videoCapture = 0;
  if (!synchronization::RtpToNtpMs(audio.latest_timestamp, audio.rtcp, &audioCapture)) return false;
  if (!synchronization::RtpToNtpMs(video.latest_timestamp, video.rtcp, &videoCapture)) return false;
  if (videoCapture < 0) return false;
  const int64_t relative = (video.latest_receive_time_ms - audio.latest_receive_time_ms) -
                           (videoCapture - audioCapture);
  if (relative > kMaxRelativeDelayMs || relative < -kMaxRelativeDelayMs) return false;
  *relativeDelayMs = static_cast<int>(relative);
  return true;
}

bool StreamSynchronization::ComputeDelays(int relativeDelayMs, int currentAudioDelayMs,
                                          int* totalAudioDelayTargetMs, int* totalVideoDelayTargetMs) {
  const int diff = *totalVideoDelayTargetMs - currentAudioDelayMs + relativeDelayMs;
  avg_diff_ms_ = (3 * avg_diff_ms_ + diff) / 4;
  if (std::abs(avg_diff_ms_) < kMinDeltaMs) return false;
  int step = avg_diff_ms_ / 2;
  step = std::max(-kMaxStepMs, std::min(kMaxStepMs, step));
  avg_diff_ms_ = 0;
  if (step > 0) {
    // Video is behind: less extra video delay, or more audio delay.
    if (extra_video_delay_ms_ > base_target_delay_ms_) {
      extra_video_delay_ms_ -= step;
      extra_audio_delay_ms_ = base_target_delay_ms_;
    } else {
      extra_audio_delay_ms_ += step;
      extra_video_delay_ms_ = base_target_delay_ms_;
    }
  } else {
    if (extra_audio_delay_ms_ > base_target_delay_ms_) {
      extra_audio_delay_ms_ += step;
      extra_video_delay_ms_ = base_target_delay_ms_;
    } else {
      extra_video_delay_ms_ -= step;
      extra_audio_delay_ms_ = base_target_delay_ms_;
    }
  }
  extra_video_delay_ms_ = std::max(extra_video_delay_ms_, base_target_delay_ms_);
  int video = extra_video_delay_ms_ > base_target_delay_ms_ ? extra_video_delay_ms_ : last_video_delay_ms_;
  video = std::max(video, extra_video_delay_ms_);
  video = std::min(video, base_target_delay_ms_ + kMaxTargetAboveBaseMs);
  int audio = extra_audio_delay_ms_ > base_target_delay_ms_ ? extra_audio_delay_ms_ : last_audio_delay_ms_;
  audio = std::max(audio, extra_audio_delay_ms_);
  audio = std::min(audio, base_target_delay_ms_ + kMaxTargetAboveBaseMs);
  last_video_delay_ms_ = video;
  last_audio_delay_ms_ = audio;
  *totalVideoDelayTargetMs = video;
  *totalAudioDelayTargetMs = audio;
  return true;
}

void StreamSynchronization::SetTargetBufferingDelay(int targetDelayMs) {
  const int shift = targetDelayMs - base_target_delay_ms_;
  extra_video_delay_ms_ += shift;
  last_video_delay_ms_ += shift;
  extra_audio_delay_ms_ += shift;
  last_audio_delay_ms_ += shift;
  base_target_delay_ms_ = targetDelayMs;
}

bool StreamSynchronization::UpdateMeasurements(Measurements* stream, uint32_t ntpSecs,
                                               uint32_t ntpFrac, uint32_t rtpTimestamp) {
  for (const synchronization::RtcpMeasurement& m : stream->rtcp) {
    if (m.ntp_secs == ntpSecs && m.ntp_frac == ntpFrac) return false;
  }
  stream->rtcp.push_front(synchronization::RtcpMeasurement(ntpSecs, ntpFrac, rtpTimestamp));
  while (stream->rtcp.size() > 2) stream->rtcp.pop_back();
  return true;
}

ViESyncModule::ViESyncModule(VideoCodingModule* vcm, ViEUnpacker* unpacker, ViESyncCallback* callback,
                             VoEVideoSync* audioSync, Clock* clock)
    : lock_(CriticalSectionWrapper::Create()),
      vcm_(vcm),
      unpacker_(unpacker),
      clock_(clock ? clock : RenderClock()),
      audio_sync_(audioSync),
      last_process_time_(clock_->NowMs()),
      callback_(callback) {}

ViESyncModule::~ViESyncModule() = default;

int ViESyncModule::SetEnabled(bool enabled) {
  CriticalSectionScoped lock(lock_.get());
  enabled_ = enabled;
  return 0;
}

ViESyncModule::UserSync* ViESyncModule::FindLocked(uint32_t uid) {
  for (UserSync& user : users_) {
    if (user.uid == uid) return &user;
  }
  return nullptr;
}

int ViESyncModule::ConfigureSync(uint32_t uid, VoEVideoSync* audioSync) {
  CriticalSectionScoped lock(lock_.get());
  audio_sync_ = audioSync;
  audio_channel_ = audioSync ? static_cast<int>(uid) : -1;
  if (!FindLocked(uid)) {
    UserSync user;
    user.uid = uid;
    users_.push_back(user);
  }
  sync_.reset(new StreamSynchronization(static_cast<int>(uid), static_cast<int>(uid)));
  return 0;
}

int ViESyncModule::RemoveUser(uint32_t uid) {
  CriticalSectionScoped lock(lock_.get());
  users_.remove_if([uid](const UserSync& user) { return user.uid == uid; });
  return 0;
}

int ViESyncModule::SetTargetBufferingDelay(int targetDelayMs) {
  VoEVideoSync* audio = nullptr;
  int channel = 0;
  {
    CriticalSectionScoped lock(lock_.get());
    if (!audio_sync_) return -1;
    if (sync_) sync_->SetTargetBufferingDelay(targetDelayMs);
    audio = audio_sync_;
    channel = audio_channel_;
  }
  audio->SetMinimumPlayoutDelay(static_cast<unsigned int>(channel), targetDelayMs);
  return 0;
}

int32_t ViESyncModule::TimeUntilNextProcess() {
  CriticalSectionScoped lock(lock_.get());
  return static_cast<int32_t>(kProcessIntervalMs - (clock_->NowMs() - last_process_time_));
}

int32_t ViESyncModule::Process() {
  {
    CriticalSectionScoped lock(lock_.get());
    last_process_time_ = clock_->NowMs();
    if (!audio_sync_ || !callback_) {
      Trace::Add(kTraceError, kTraceVideo, 0,
                 "Sync module process alive but sync interface or callback not registered");
      return 0;
    }
  }
  std::deque<uint32_t> uids;
  callback_->SyncUserList(&uids);
  std::deque<uint32_t> all;
  {
    CriticalSectionScoped lock(lock_.get());
    for (uint32_t uid : uids) {
      if (!FindLocked(uid)) {
        UserSync user;
        user.uid = uid;
        users_.push_back(user);
      }
    }
    // Users that left stay until RemoveUser.
    for (const UserSync& user : users_) all.push_back(user.uid);
  }
  for (uint32_t uid : all) ProcessOneUserSync(uid);
  return 0;
}

void ViESyncModule::ProcessOneUserSync(uint32_t uid) {
  const bool evp = VideoFecFrameMode();
  VoEVideoSync* audio = nullptr;
  bool enabled = true;
  {
    CriticalSectionScoped lock(lock_.get());
    enabled = enabled_;
    audio = audio_sync_;
  }
  if (!enabled) {
    if (evp) callback_->SetVideoMinimumDelay(uid, 0, true);
    return;
  }
  if (!audio) return;
  const int current = callback_->SyncCurrentVideoDelay(uid);
  int jitter = 0, playout = 0;
  if (audio->GetDelayEstimate(uid, &jitter, &playout) != 0) {
    Trace::Add(kTraceStream, kTraceVideo, static_cast<int>(uid), "%s: VE_GetDelayEstimate error for user %d",
               "ProcessOneUserSync", uid);
    return;
  }
  enum class Action { kNone, kLimit, kMinimum } action = Action::kNone;
  int value = 0;
  {
    CriticalSectionScoped lock(lock_.get());
    UserSync* user = FindLocked(uid);
    if (!user) return;
    if (jitter != 0) {
      user->zero_delay_count = 0;
    } else {
      user->zero_delay_count += 1;
      if (user->zero_delay_count <= kIgnoredZeroReadings) return;
      if (!evp) {
        if (user->zero_delay_count != kStandardLimitReading) return;
        action = Action::kLimit;
        value = kStandardDelayLimitMs;
      } else if (user->zero_delay_count >= kEvpZeroReading) {
        jitter = 0;
        playout = 0;
      }
    }
    if (action == Action::kNone) {
      last_playout_delay_ = playout;
      const int total = jitter + playout;
      if (evp) {
        user->smoothed_total_delay =
            total > user->smoothed_total_delay
                ? static_cast<int>(0.3 * total + 0.7 * user->smoothed_total_delay)
                : static_cast<int>(0.2 * total + 0.8 * user->smoothed_total_delay);
        user->target_delay = jitter > user->target_delay
                                 ? static_cast<int>(0.3 * jitter + 0.7 * user->target_delay)
                                 : static_cast<int>(0.2 * jitter + 0.8 * user->target_delay);
        action = Action::kMinimum;
        value = user->smoothed_total_delay;
      } else {
        const int next = current - (current - total) / 8;
        if (next != -1) {
          user->last_set_delay = next;
          action = Action::kMinimum;
          value = next;
        }
      }
    }
  }
  if (action == Action::kLimit) callback_->SyncSetVideoDelayLimit(uid, value);
  if (action == Action::kMinimum) callback_->SetVideoMinimumDelay(uid, value, true);
}

int64_t ViESyncModule::RenderTimeMs(uint32_t uid, uint32_t timestamp) {
  CriticalSectionScoped lock(lock_.get());
  const int64_t now = clock_->NowMs();
  if (!VideoFecFrameMode()) return now - last_playout_delay_;
  UserSync* user = FindLocked(uid);
  if (!user) return now;
  // The frame interval as a signed RTP difference: a step back (sender restart, a stream with
  // another timestamp base) or a jump of more than kMaxFrameIntervalMs restarts the user's
  // timing as for a first frame, rather than putting its render times hours ahead for good.
  const int32_t step = static_cast<int32_t>(timestamp - user->last_timestamp);
  if (user->last_render_time == -1 || step < 0 || step / kTicksPerMs > kMaxFrameIntervalMs) {
    user->last_timestamp = timestamp;
    user->last_render_time = now;
    user->current_extra_delay = 0;
    return now;
  }
  int current = user->current_extra_delay;
  const int target = user->target_delay;
  current = current < target ? std::min(current + kExtraDelayUpStepMs, target)
                             : std::max(current - kExtraDelayDownStepMs, target);
  const int64_t interval = std::max<int64_t>(step / kTicksPerMs, kMinFrameIntervalMs);
  int64_t result = now + current;
  if (result < user->last_render_time + interval - kIntervalSlackMs) {
    result = user->last_render_time + interval - kIntervalSlackMs;
    current = static_cast<int>(result - now);
  }
  user->current_extra_delay = std::max(current, 0);
  user->last_timestamp = timestamp;
  user->last_render_time = result;
  return result;
}

int ViESyncModule::TargetDelay(uint32_t uid) {
  CriticalSectionScoped lock(lock_.get());
  UserSync* user = FindLocked(uid);
  return user ? user->target_delay : -1;
}

size_t ViESyncModule::UserCount() {
  CriticalSectionScoped lock(lock_.get());
  return users_.size();
}

}  // namespace TavroRTC
