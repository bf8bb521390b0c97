// The video engine's hub for the feedback between a video receiver and the remote sender in
// the custom codec mode: it sends key-frame requests, good/bad frame reports and the FEC
// decoders' loss reports through the RTP video sender, keeps one state per remote user, takes
// the users' incoming feedback messages, routes decode results, and on the sending side records
// every encoded frame and answers the FEC redundancy level and the send target bitrate.
//
// Threads: the encoder thread, the decoding threads, the FEC decoders' "videoDecodeThread"s and
// the unpacker's receive thread all call in. Locks, in the order they may be taken:
//   decoder_call_lock_ -> (an FecDecoder's own lock) -> sender_lock_
//   state_lock_ is never held while another lock is taken.
// decoder_call_lock_ is held while a decode result is passed to an FEC decoder, so that
// DetachFecDecoder returns only once no call into that decoder is running. No message is sent
// with state_lock_ held.
//
// The manager publishes the process-wide network condition (modules/interface/
// network_condition.h) from the loss reports it takes: written under state_lock_, read lock-free
// by the audio side. Destroying the manager publishes "unknown" again.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "modules/vbfec/interface/feedback_message.h"
#include "modules/vbfec/interface/vbfec_interfaces.h"
#include "system_wrappers/interface/drop_counter.h"

namespace TavroRTC {

class Clock;
class CriticalSectionWrapper;
class FecDecoder;

// The network condition one loss figure gives, as the manager publishes it.
//
// The rule: p is the loss fraction a peer reports for our stream (clamped to 0..1), and the
// redundancy level L is the one the manager gives the FEC encoder. At level L > 0 one parity
// packet protects a group of G media packets (the encoder's table), so the FEC restores up to
// 1 / (G + 1) of a frame's packets; what it cannot restore is the residual r = p - 1 / (G + 1)
// (r = p at level 0 or a level outside the table).
//   class 3 (bad)  when r >= 10 %, or p >= 30 % whatever the FEC does (audio has no video FEC);
//   class 1 (good) when p < 2 %;
//   class 2 (fair) otherwise.
//   quality 100 while p <= 1 % (what speech concealment hides), then one point less per 0.2 %
//   above that, down to 0: quality 79, where the audio codec switch turns robust, is 5.2 %.
struct NetworkConditionValues {
  int condition_class;
  int quality;
};
NetworkConditionValues ClassifyNetworkCondition(double loss_fraction, int32_t redundancy_level);

// Send statistics of the last period (every value reset once read).
struct BcSendStatistics {
  int32_t max_average_feedback_delay_ms = 0;
  int32_t reserved = 0;
  int32_t average_target_kbps = 0;
  int32_t average_user_bitrate_kbps = 0;
  int32_t level_active = 0;
  int32_t count = 0;
  int32_t duration_ms = 0;
};

// What the manager knows of one remote user's feedback to us (a copy).
struct RemoteUserFeedback {
  bool active = false;
  int32_t final_flag = 0;
  uint32_t start_frame_number = 0;
  std::vector<int32_t> statuses;  // one per frame from start_frame_number on: 1 good, 0 bad
  int64_t last_confirmed_frame = -1;
  bool key_frame_requested = false;
  bool has_loss_report = false;
  LossReport loss_report;  // the last one received, delay change as the sender measured it
};

class BcManager {
 public:
  // Good/bad statuses a user state keeps of incoming reports.
  static constexpr int kReceivedTableSize = 1024;
  // Frames a live-profile report window spans at most.
  static constexpr int kReportWindow = 64;
  // A user's loss report counts for the network condition this long (peers report about once a
  // second); the worst fresh report of all users decides.
  static constexpr int64_t kConditionReportMaxAgeMs = 5000;
  // User states at most: as many users as the channel's peer table admits. Feedback arrives for
  // uids the peer table does not know too, so a message that would create one more state is
  // refused and counted (FeedbackUsersRefused) instead of growing the table without end.
  static constexpr size_t kMaxUsers = 256;

  // engine and clock are borrowed and must outlive the manager; a null clock is the system
  // clock.
  BcManager(const VideoEngineView* engine, Clock* clock);
  ~BcManager();

  BcManager(const BcManager&) = delete;
  BcManager& operator=(const BcManager&) = delete;

  // Level 0, statistics and the send-time table cleared, every user's received and reported
  // good/bad state cleared.
  void Reset();

  // Remote users. A state is created on first need (inactive when created here).
  int32_t AddRemoteUser(uint32_t uid, int32_t small_stream_attribute);
  int32_t AttachFecDecoder(uint32_t uid, FecDecoder* decoder);
  // Forgets the decoder if it is still the user's; waits for a decode result being passed to it.
  void DetachFecDecoder(uint32_t uid, const FecDecoder* decoder);
  int32_t RemoveRemoteUser(uint32_t uid);
  int32_t SetRemoteUserAttribute(uint32_t uid, int32_t value);

  // Feedback.
  void SetRtpSenderVideo(FeedbackSender* sender);
  // The registered sender (null without one): an owner that detaches it for a while (the video
  // engine between terminate and init, which keeps its RTP module) gives it back later.
  FeedbackSender* RtpSenderVideo();
  // 0 without a sender (nothing sent), -1 for a null message, else the sender's result.
  int32_t SendFeedback(const FeedbackMessage* message, uint32_t uid);
  // Not sent (0) for a user with a non-zero small-stream attribute.
  int32_t RequestKeyFrame(uint32_t uid);
  // 1 when the message was taken, 0 when it is refused (wrong marker, unknown type, a body too
  // short for its type, a new user past kMaxUsers); a refused message creates no user state.
  int32_t IncomingFeedbackPacket(uint32_t uid, const uint8_t* bytes, uint32_t length,
                                 int32_t final_flag);
  // After each decode attempt of the video coding module (error 0 = success).
  void OnDecodingResult(uint32_t uid, bool key_frame, int32_t error, uint32_t frame_number);
  bool FeedbackEnabled() const;
  // Messages refused because they would have created a user state past kMaxUsers.
  uint64_t FeedbackUsersRefused() const;
  void SetModeParameters(bool enabled, int32_t min_frames, int32_t min_ms);

  // Sending side.
  void OnEncodedFrame(uint32_t bitrate, uint32_t frame_number, bool delta_frame, int32_t mode);
  int32_t GetRedundancyLevel() const;
  int32_t GetSendTargetBitrate();
  void GetSendStatistics(BcSendStatistics* statistics);
  void SetMultiStreamMode(int32_t mode);
  void SetActualSendBitrate(int32_t a, int32_t b);
  void SetStreamConfig(int32_t value);
  // The send bitrate in kbps configured by the video coding module.
  void SetSendBitrateKbps(int32_t kbps);
  void ClearFrameStatusTable();
  // The send time recorded for frame_number (its slot of the 256-entry table), 0 when none.
  int64_t SendTimeMs(uint32_t frame_number) const;
  void ClearReferenceMode();

  // A copy of what the user's incoming feedback told; false for an unknown user.
  bool GetRemoteUserFeedback(uint32_t uid, RemoteUserFeedback* feedback) const;

 private:
  struct UserState;

  UserState* FindUser(uint32_t uid) const;
  UserState* FindOrCreateUser(uint32_t uid, bool active);
  void ResetReceived(UserState* u);
  void ResetReporting(UserState* u);
  void OnDecodingResult2(uint32_t uid, uint32_t frame_number, bool key_frame, int32_t error);
  void OnMessage(UserState* u, uint8_t type, const uint8_t* body, size_t body_length);
  void OnGoodBadInfo(UserState* u, const uint8_t* body, size_t body_length, int64_t now);
  void MergeHistory(UserState* u, const uint8_t* body, size_t body_length, uint32_t first,
                    int count);
  void TakeDelaySample(UserState* u, uint32_t frame_number, int64_t now);
  // Under state_lock_: the condition of the users' fresh loss reports, or unknown without one.
  void PublishNetworkCondition(int64_t now);
  // Lines about what a peer sent: any peer can make every message carry the same fault, so
  // each line is written once per burst.
  enum PeerLine {
    kLossRateTagLine,
    kLossBurstTagLine,
    kBandwidthTagLine,
    kGapLine,
    kPreviousFramesLine,
    kStaleResetLine,
    kHistoryBelowZeroLine,
    kOffsetLine,
    kPositionLine,
    kSpanLine,
    kPeerLineCount
  };
  bool PeerLineDue(PeerLine line);
  bool LiveProfile() const;

  const VideoEngineView* engine_;
  Clock* clock_;
  std::unique_ptr<CriticalSectionWrapper> state_lock_;
  std::unique_ptr<CriticalSectionWrapper> sender_lock_;
  std::unique_ptr<CriticalSectionWrapper> decoder_call_lock_;

  FeedbackSender* sender_;  // sender_lock_

  // Feedback mode parameters.
  bool enabled_;
  int32_t min_frames_;
  int32_t min_ms_;

  std::map<uint32_t, std::unique_ptr<UserState>> users_;
  DropCounter refused_users_;  // state_lock_
  BurstLineGate peer_lines_[kPeerLineCount];  // lock-free

  // Sending side.
  int32_t level_;
  int32_t send_bitrate_kbps_;
  int32_t largest_user_target_;
  int32_t fallback_target_;
  int32_t actual_send_bitrate_[2];
  bool multi_stream_;
  int32_t stream_config_;
  int64_t stream_config_time_;
  int64_t send_time_ms_[256];
  uint8_t delta_flag_[256];
  int64_t frame_count_;
  int64_t target_sum_;
  int64_t user_bitrate_sum_;
  int32_t level_active_;
  int32_t max_average_delay_ms_;
  int32_t last_mode_;
  bool last_delta_;
  uint32_t last_frame_number_;
  int64_t last_key_frame_ms_;
  bool first_after_key_pending_;
  uint32_t first_after_key_;
};

}  // namespace TavroRTC
