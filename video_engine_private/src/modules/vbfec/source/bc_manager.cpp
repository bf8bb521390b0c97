/*
 * Tracks, per remote user, the feedback that flows in both directions of a video call protected by
 * FEC. Incoming messages are checked for length and type, then parsed under the state lock into
 * that user's record; a loss report also republishes the process-wide network condition. Local
 * decode results travel the other way: in the live profile they gather in a window that is sent as
 * a good/bad report, otherwise they go straight to the user's FEC decoder. The encoder side adds
 * send times and bitrate sums, which feed the delay samples and the statistics. Where both are
 * needed, decoder_call_lock_ is taken before state_lock_, and state_lock_ is released before a
 * message is sent under sender_lock_.
 */
#include "modules/vbfec/interface/bc_manager.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "modules/interface/network_condition.h"
#include "modules/vbfec/interface/fec_decoder.h"
#include "modules/vbfec/interface/fec_encoder.h"
#include "system_wrappers/interface/clock.h"
#include "system_wrappers/interface/critical_section_wrapper.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {

namespace {

// Number of delay samples averaged per user; no average is formed until the ring is full.
const int kDelayRing = 16;
// A report this far behind the last confirmed frame means the peer restarted its reporting.
const int64_t kStaleReportFrames = 45;
// History bits read behind a good/bad window (the 7 sent, and padding).
const int kHistoryReadBits = 24;

// Each byte is widened before its shift, because a promoted int shifted by 24 could run into the
// sign bit. The caller guarantees four readable bytes.
uint32_t ReadBe32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

uint16_t ReadBe16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Bits are numbered from the most significant bit of the first byte: index 10 is mask 0x20 of byte
// 1. The caller keeps the index inside the body.
bool BitAt(const uint8_t* bits, int index) { return (bits[index / 8] & (0x80 >> (index % 8))) != 0; }

// The network condition rule's thresholds (see ClassifyNetworkCondition).
const double kBadResidualLoss = 0.10;
const double kBadLoss = 0.30;
const double kGoodLoss = 0.02;
// Quality stays at its best up to 10 permille of loss, then drops one point for each full 2
// permille: 11 permille still costs nothing, 12 costs one point.
const long kQualityFullUpToPermille = 10;
const long kPermillePerQualityPoint = 2;

}  // namespace

// Rates the uplink by the loss that parity cannot repair as well as by the raw loss. At level 5
// one packet in 6 is parity, so about 0.167 counts as repairable: a loss of 0.25 leaves a residual
// of about 0.083 and is fair, while 0.28 leaves about 0.113 and is bad. The quality ignores the
// level and follows the raw loss.
NetworkConditionValues ClassifyNetworkCondition(double loss_fraction, int32_t redundancy_level) {
  double p = loss_fraction;
  if (!(p > 0.0)) p = 0.0;  // also a NaN
  if (p > 1.0) p = 1.0;
  double repairable = 0.0;
  // Level 0 must stay out of the formula: its group size of 0 would give 1 / (0 + 1) and count
  // every loss as repairable.
  if (redundancy_level > 0 && redundancy_level < kFecRedundancyLevels) {
    repairable = 1.0 / (kFecGroupSize[redundancy_level] + 1);
  }
  const double residual = p > repairable ? p - repairable : 0.0;
  NetworkConditionValues v;
  // The second test holds at any level. At level 1 half of the packets are repairable, so a loss
  // of 0.35 leaves no residual but is still bad.
  if (residual >= kBadResidualLoss || p >= kBadLoss) {
    v.condition_class = kNetworkConditionBad;
  } else if (p < kGoodLoss) {
    v.condition_class = kNetworkConditionGood;
  } else {
    v.condition_class = kNetworkConditionFair;
  }
  const long permille = std::lround(p * 1000.0);
  const long lost_points =
      permille > kQualityFullUpToPermille
          ? (permille - kQualityFullUpToPermille) / kPermillePerQualityPoint
          : 0;
  v.quality = static_cast<int>(std::max(0L, kNetworkQualityBest - lost_points));
  return v;
}

// Everything held about one remote user, read and changed under state_lock_. The record owns none
// of what it points to: the decoder belongs to whoever attached it and must be detached before it
// is destroyed.
struct BcManager::UserState {
  explicit UserState(uint32_t id, bool is_active) : uid(id), active(is_active) {
    memset(received, 0, sizeof(received));
    memset(window, 0, sizeof(window));
    memset(history, 0, sizeof(history));
    memset(delays, 0, sizeof(delays));
  }

  uint32_t uid;
  bool active;
  // Taken from the latest accepted packet. Non-zero closes the current run of good/bad statuses
  // once that packet's report has been handled.
  int32_t final_flag = 0;
  FecDecoder* decoder = nullptr;
  int32_t small_stream = 0;
  int32_t attribute = 0;
  bool report_enabled = true;

  // Good/bad information received from this user.
  uint32_t start_frame_number_send = 0;
  // Number of entries in use in received; entry i is the status of frame start_frame_number_send +
  // i. Zero means that no run is open and the next report may set a new start.
  int position_in_good_bad_info_send = 0;
  int32_t received[kReceivedTableSize];
  int64_t last_confirmed = -1;  // none
  int64_t last_update_ms = 0;

  // Good/bad reporting to this user (live profile).
  // The frame before the current window: the last reported frame, or where a window that is
  // still waiting for its report started (-1 and window_open false: none yet).
  int64_t last_reported = -1;
  bool window_open = false;
  // Entry i is the status of frame last_reported + 1 + i. A frame without a decode result keeps
  // its 0 and is therefore reported as bad.
  uint8_t window[kReportWindow];
  uint8_t history[kGoodBadHistoryLength];  // newest first
  bool reported = false;
  int64_t last_report_ms = 0;

  // Feedback delays of bad frames.
  int32_t delays[kDelayRing];
  // Sum of the samples now in the ring, kept up to date so that an average needs no loop.
  // delay_index is the next slot to write, which is the oldest sample once the ring is full.
  int64_t delay_sum = 0;
  int delay_count = 0;
  int delay_index = 0;

  bool has_loss_report = false;
  LossReport loss_report;
  int64_t loss_report_ms = 0;
  bool key_frame_requested = false;
  int32_t target = -1;
};

BcManager::BcManager(const VideoEngineView* engine, Clock* clock)
    : engine_(engine),
      clock_(clock != nullptr ? clock : Clock::GetSystemClock()),
      state_lock_(CriticalSectionWrapper::Create()),
      sender_lock_(CriticalSectionWrapper::Create()),
      decoder_call_lock_(CriticalSectionWrapper::Create()),
      sender_(nullptr),
      enabled_(true),
      min_frames_(1),
      min_ms_(0),
      level_(0),
      send_bitrate_kbps_(0),
      largest_user_target_(-1),
      fallback_target_(0),
      actual_send_bitrate_{0, 0},
      multi_stream_(false),
      stream_config_(0),
      stream_config_time_(-1),
      frame_count_(0),
      target_sum_(0),
      user_bitrate_sum_(0),
      level_active_(0),
      max_average_delay_ms_(0),
      last_mode_(0),
      last_delta_(true),
      last_frame_number_(0),
      last_key_frame_ms_(-1),
      first_after_key_pending_(false),
      first_after_key_(0) {
  memset(send_time_ms_, 0, sizeof(send_time_ms_));
  memset(delta_flag_, 1, sizeof(delta_flag_));
  Reset();
  Trace::Add(kTraceMemory, kTraceVideo, -1, "%s created", "BcManager");
}

BcManager::~BcManager() {
  {
    // The published condition outlives this object, so it is set back to unknown here: with the
    // users gone, PublishNetworkCondition finds no report to rate.
    CriticalSectionScoped cs(state_lock_.get());
    users_.clear();
    PublishNetworkCondition(clock_->NowMs());
  }
  Trace::Add(kTraceMemory, kTraceVideo, -1, "%s deleted", "BcManager");
}

// Clears counters, send times and the good/bad state but keeps the users, their decoders and their
// loss reports. The published network condition stays as it was until the next publish.
void BcManager::Reset() {
  CriticalSectionScoped cs(state_lock_.get());
  level_ = 0;
  frame_count_ = 0;
  target_sum_ = 0;
  user_bitrate_sum_ = 0;
  level_active_ = 0;
  max_average_delay_ms_ = 0;
  memset(send_time_ms_, 0, sizeof(send_time_ms_));
  memset(delta_flag_, 1, sizeof(delta_flag_));
  for (auto& entry : users_) {
    UserState* u = entry.second.get();
    ResetReceived(u);
    // The old samples may stay in the array: with the count at 0, each slot is overwritten before
    // its value is next subtracted from the sum.
    u->delay_sum = 0;
    u->delay_count = 0;
    u->delay_index = 0;
    ResetReporting(u);
  }
}

// The caller must hold state_lock_ and may use the returned pointer only while holding it, since a
// removal destroys the record. Null for an unknown user.
BcManager::UserState* BcManager::FindUser(uint32_t uid) const {
  auto it = users_.find(uid);
  return it == users_.end() ? nullptr : it->second.get();
}

// The active argument applies only to a record created here; an existing user keeps its flag. That
// flag decides whether OnEncodedFrame and GetSendTargetBitrate count the user.
BcManager::UserState* BcManager::FindOrCreateUser(uint32_t uid, bool active) {
  UserState* u = FindUser(uid);
  if (u != nullptr) return u;
  std::unique_ptr<UserState> created(new UserState(uid, active));
  u = created.get();
  users_[uid] = std::move(created);
  return u;
}

void BcManager::ResetReceived(UserState* u) {
  u->start_frame_number_send = 0;
  u->position_in_good_bad_info_send = 0;
  memset(u->received, 0, sizeof(u->received));
  u->last_confirmed = -1;
}

void BcManager::ResetReporting(UserState* u) {
  u->last_reported = -1;
  u->window_open = false;
  memset(u->window, 0, sizeof(u->window));
  memset(u->history, 0, sizeof(u->history));
}

int32_t BcManager::AddRemoteUser(uint32_t uid, int32_t small_stream_attribute) {
  CriticalSectionScoped cs(state_lock_.get());
  FindOrCreateUser(uid, false)->small_stream = small_stream_attribute;
  return 0;
}

int32_t BcManager::AttachFecDecoder(uint32_t uid, FecDecoder* decoder) {
  CriticalSectionScoped cs(state_lock_.get());
  FindOrCreateUser(uid, false)->decoder = decoder;
  return 0;
}

// Taking the call lock first makes this wait for an OnDecodeResult call in progress, so once it
// returns the manager no longer uses this decoder for the user. A decoder that has since been
// replaced by another is left attached.
void BcManager::DetachFecDecoder(uint32_t uid, const FecDecoder* decoder) {
  CriticalSectionScoped call(decoder_call_lock_.get());
  CriticalSectionScoped cs(state_lock_.get());
  UserState* u = FindUser(uid);
  if (u != nullptr && u->decoder == decoder) u->decoder = nullptr;
}

int32_t BcManager::RemoveRemoteUser(uint32_t uid) {
  CriticalSectionScoped call(decoder_call_lock_.get());
  CriticalSectionScoped cs(state_lock_.get());
  // The removed user may have been the one with the worst loss, so the condition is rated again
  // from those that remain. Removing an unknown user changes nothing and also returns 0.
  if (users_.erase(uid) != 0) PublishNetworkCondition(clock_->NowMs());
  return 0;
}

int32_t BcManager::SetRemoteUserAttribute(uint32_t uid, int32_t value) {
  CriticalSectionScoped cs(state_lock_.get());
  UserState* u = FindUser(uid);
  if (u == nullptr) return -1;
  u->attribute = value;
  return 0;
}

void BcManager::SetRtpSenderVideo(FeedbackSender* sender) {
  CriticalSectionScoped cs(sender_lock_.get());
  sender_ = sender;
}

FeedbackSender* BcManager::RtpSenderVideo() {
  CriticalSectionScoped cs(sender_lock_.get());
  return sender_;
}

// The sender lock is held across the call, so SetRtpSenderVideo cannot swap the sender while it is
// in use. Without a sender the message is dropped and 0 is returned, even for a null message.
int32_t BcManager::SendFeedback(const FeedbackMessage* message, uint32_t uid) {
  CriticalSectionScoped cs(sender_lock_.get());
  if (sender_ == nullptr) return 0;
  if (message == nullptr) return -1;
  const std::vector<uint8_t> bytes = message->Serialize();
  // The cast loses nothing for the messages built here: the longest good/bad report, with 255
  // statuses, takes 5 header bytes, 5 fixed body bytes and 33 bytes of bits, 43 in all.
  return sender_->SendFeedbackMessage(uid, bytes.data(), static_cast<uint16_t>(bytes.size()));
}

int32_t BcManager::RequestKeyFrame(uint32_t uid) {
  {
    // The lookup has its own scope so that the state lock is free again before sending. A user
    // without a record still gets the request; one with a small-stream attribute does not.
    CriticalSectionScoped cs(state_lock_.get());
    const UserState* u = FindUser(uid);
    if (u != nullptr && u->small_stream != 0) return 0;
  }
  const FeedbackMessage request = BuildKeyFrameRequest();
  return SendFeedback(&request, uid);
}

// Returns 1 when the message was applied and 0 when it was refused. All length checks come before
// the lock and before a record is created, so a malformed packet leaves no user behind and the
// parsers can read at fixed offsets.
int32_t BcManager::IncomingFeedbackPacket(uint32_t uid, const uint8_t* bytes, uint32_t length,
                                          int32_t final_flag) {
  if (bytes == nullptr || length < static_cast<uint32_t>(kFeedbackHeaderLength)) return 0;
  if (bytes[0] != kFeedbackMarkerByte || bytes[1] != kFeedbackMarkerByte) return 0;
  const uint8_t type = bytes[2] & 0x7F;
  // The body is what follows the header; its length field is not trusted. A body too short
  // for its type is refused rather than read past its end.
  const uint8_t* body = bytes + kFeedbackHeaderLength;
  const size_t body_length = length - kFeedbackHeaderLength;
  switch (type) {
    case kFeedbackKeyFrameRequest:
      break;
    case kFeedbackLossReport:
      if (body_length < static_cast<size_t>(kLossReportBodyLength)) return 0;
      break;
    case kFeedbackGoodBadInfo:
      // The first test makes sure that the count byte exists before it is used. A count of 20
      // needs 5 + (20 + 14) / 8 = 9 body bytes, which cover the statuses and the 7 history bits.
      if (body_length < 5 || body_length < GoodBadBodyLength(body[0])) return 0;
      break;
    default:
      return 0;
  }
  CriticalSectionScoped cs(state_lock_.get());
  // Any user id in a packet would otherwise create a record, so the table stops growing here at
  // kMaxUsers. Users already known are still served when it is full.
  if (FindUser(uid) == nullptr && users_.size() >= kMaxUsers) {
    if (refused_users_.Count(DropCounter::MonotonicMs())) {
      Trace::Add(kTraceWarning, kTraceVideo, -1,
                 "%s : feedback of %llu new users refused (%llu in all), %u users held",
                 "IncomingFeedbackPacket",
                 static_cast<unsigned long long>(refused_users_.SinceLastLine()),
                 static_cast<unsigned long long>(refused_users_.Total()),
                 static_cast<unsigned>(users_.size()));
    }
    return 0;
  }
  UserState* u = FindOrCreateUser(uid, true);
  // Must be set before OnMessage, which reads it to decide whether this report closes the run.
  u->final_flag = final_flag;
  OnMessage(u, type, body, body_length);
  return 1;
}

// Runs with state_lock_ held, on a body whose length has already been checked for its type.
void BcManager::OnMessage(UserState* u, uint8_t type, const uint8_t* body, size_t body_length) {
  const int64_t now = clock_->NowMs();
  u->last_update_ms = now;
  switch (type) {
    case kFeedbackKeyFrameRequest:
      u->key_frame_requested = true;
      break;
    case kFeedbackLossReport: {
      LossReport r;
      r.bandwidth = ReadBe16(body);
      // A wrong tag is only traced; the fields are still read from their fixed places. The
      // throttle is asked after the mismatch is found, so correct reports do not use up its turn.
      if ((body[2] >> 1) != kPacketLossRate && PeerLineDue(kLossRateTagLine)) {
        Trace::Add(kTraceWarning, kTraceVideo, -1,
                   "Should be kPacketLossRate here. Seems something is wrong.");
      }
      // Q15 fraction: 16384 is a loss of 0.5. The field can hold values of nearly 2, which
      // ClassifyNetworkCondition later limits to 1.
      r.loss_rate = ReadBe16(body + 3) / 32768.0;
      if ((body[5] >> 1) != kPacketLossBurst && PeerLineDue(kLossBurstTagLine)) {
        Trace::Add(kTraceWarning, kTraceVideo, -1,
                   "Should be kPacketLossBurst here. Seems something is wrong.");
      }
      r.longest_burst = body[6];
      r.frequent_burst = body[7];
      r.frequent_burst_count = body[8];
      if ((body[9] >> 1) != kBandwidthIndicate && PeerLineDue(kBandwidthTagLine)) {
        Trace::Add(kTraceWarning, kTraceVideo, -1,
                   "Should be kBandwidthIndicate here. Seems something is wrong.");
      }
      // The sender adds 2^31 to keep the field unsigned: 0x80000005 on the wire is a drift of 5
      // percent.
      r.drift_percent = static_cast<int64_t>(ReadBe32(body + 10)) - 0x80000000LL;
      // Kept negated, as the sending side's delay measure counts the other way.
      r.delay_change_ms = 0x80000000LL - static_cast<int64_t>(ReadBe32(body + 14));
      u->loss_report = r;
      u->has_loss_report = true;
      // The time must be stored before publishing, which skips reports that are too old.
      u->loss_report_ms = now;
      PublishNetworkCondition(now);
      break;
    }
    case kFeedbackGoodBadInfo:
      OnGoodBadInfo(u, body, body_length, now);
      break;
    default:
      break;
  }
}

// Files a report into the user's status table. With a run open, the report has to continue it or
// leave a gap; with none open, it starts a new run unless it lies before the last confirmed frame.
// With start 100 and 10 entries held, a report from 110 continues, one from 113 marks 110 to 112
// bad first, and one from 105 is ignored.
void BcManager::OnGoodBadInfo(UserState* u, const uint8_t* body, size_t body_length, int64_t now) {
  const int count = body[0];
  const uint32_t first = ReadBe32(body + 1);
  const int64_t relative =
      static_cast<int64_t>(first) - static_cast<int64_t>(u->start_frame_number_send);
  const int position = u->position_in_good_bad_info_send;
  bool take = false;
  if (position > 0) {
    if (relative == position) {
      take = true;
    } else if (relative > position) {
      // A gap: the frames in between were never reported and count as bad.
      if (relative - position > kReceivedTableSize || relative > kReceivedTableSize) {
        if (PeerLineDue(kGapLine)) {
          Trace::Add(kTraceError, kTraceVideo, -1,
                     "%s :start_frame_number_local is too big compared with "
                     "start_frame_number_send_ (%u/%u)",
                     "OnMessage", first, u->start_frame_number_send);
        }
        // The run is given up together with its confirmed frame, and this report is not filed; the
        // next one starts a new run.
        ResetReceived(u);
      } else {
        for (int64_t i = position; i < relative; ++i) u->received[i] = 0;
        u->position_in_good_bad_info_send = static_cast<int>(relative);
        take = true;
      }
    }
    // Otherwise the report overlaps what is known: ignored.
  } else if (u->last_confirmed >= 0 && static_cast<int64_t>(first) < u->last_confirmed) {
    // Both lines name the confirmed frame the report fell behind, not the reset state.
    const uint32_t confirmed = static_cast<uint32_t>(u->last_confirmed);
    if (PeerLineDue(kPreviousFramesLine)) {
      Trace::Add(kTraceWarning, kTraceVideo, -1,
                 "%s :Received good bad info for previous frames (%u/%u)", "OnMessage", confirmed,
                 first);
    }
    // With frame 200 confirmed, a report from 160 is 40 behind and just ignored, while one from
    // 150 is 50 behind and clears the state. That report is not filed either, but the next one is
    // accepted as a fresh start.
    if (u->last_confirmed - first > kStaleReportFrames) {
      ResetReceived(u);
      if (PeerLineDue(kStaleResetLine)) {
        Trace::Add(kTraceInfo, kTraceVideo, -1,
                   "%s :Received good bad info for previous frames (%u/%u), to reset BcManager",
                   "OnMessage", confirmed, first);
      }
    }
  } else {
    u->start_frame_number_send = first;
    u->position_in_good_bad_info_send = 0;
    take = true;
  }

  if (take) {
    MergeHistory(u, body, body_length, first, count);
    // Read only now, because MergeHistory may have moved the table and raised the position to make
    // room for older frames.
    const int p = u->position_in_good_bad_info_send;
    // Statuses that do not fit are dropped as a whole, and the position stays where it was.
    if (p + count <= kReceivedTableSize) {
      const uint8_t* bits = body + 5;
      int last_bad = -1;
      for (int i = 0; i < count; ++i) {
        const bool good = BitAt(bits, i);
        u->received[p + i] = good ? 1 : 0;
        if (!good) last_bad = i;
      }
      u->position_in_good_bad_info_send = p + count;
      // One sample per closing report, taken from its latest bad frame.
      if (u->final_flag != 0 && last_bad >= 0) {
        TakeDelaySample(u, first + static_cast<uint32_t>(last_bad), now);
      }
    }
  }

  u->last_update_ms = now;
  if (u->final_flag != 0) {
    // The frame just past the run: start 100 with 10 entries gives 110, so frame 109 becomes the
    // last confirmed one. Position 0 then lets the next report choose a new start.
    const int64_t end =
        static_cast<int64_t>(u->start_frame_number_send) + u->position_in_good_bad_info_send;
    if (end != 0) u->last_confirmed = end - 1;
    u->position_in_good_bad_info_send = 0;
  }
}

// Uses the history bits behind a report to repair statuses lost with earlier reports. It must run
// before the report's own statuses are written, as it may move the start of the table down and
// shift its entries up.
void BcManager::MergeHistory(UserState* u, const uint8_t* body, size_t body_length,
                             uint32_t first, int count) {
  const uint8_t* bits = body + 5;
  const int64_t total_bits = static_cast<int64_t>(body_length - 5) * 8;
  if (count >= total_bits) return;
  int significant = 0;  // history frames up to the last set bit
  // Clear bits at the end look the same as padding, so the history counts only up to its last set
  // bit. Bits 1011000 give 4: frames first-1, first-3 and first-4 are good, and first-2 is left as
  // it is.
  for (int j = 0; j < kHistoryReadBits && count + j < total_bits; ++j) {
    if (BitAt(bits, count + j)) significant = j + 1;
  }
  if (significant == 0) return;
  // The history would reach below frame 0, so none of it is used.
  if (static_cast<int64_t>(first) < significant) {
    if (PeerLineDue(kHistoryBelowZeroLine)) {
      Trace::Add(kTraceError, kTraceVideo, -1,
                 "%s : start_frame_number_local < redundant_num (%u/%u)", "BcmFecDecode", first,
                 static_cast<uint32_t>(significant));
    }
    return;
  }
  // History bit j is the status of frame first - 1 - j; only frames after the last confirmed
  // one are merged.
  int64_t low = static_cast<int64_t>(first) - significant;
  // With first 50 and 4 history frames, low is 46; if frame 47 is already confirmed it becomes 48,
  // and only frames 48 and 49 are merged.
  if (u->last_confirmed >= 0 && low <= u->last_confirmed) low = u->last_confirmed + 1;
  if (low >= static_cast<int64_t>(first)) return;

  int64_t start = u->start_frame_number_send;
  int position = u->position_in_good_bad_info_send;
  if (low < start) {
    // The table has to start earlier. For a new run at 50 with low 48, two zero entries go in
    // front and the position becomes 2, so the report's own statuses follow from entry 2.
    const int64_t offset = start - low;
    if (offset > kReceivedTableSize - 1) {
      if (PeerLineDue(kOffsetLine)) {
        Trace::Add(kTraceError, kTraceVideo, -1, "%s : offset too big (%u/%u)", "BcmFecDecode",
                   static_cast<uint32_t>(offset), static_cast<uint32_t>(start));
      }
      return;
    }
    const int shift = static_cast<int>(offset);
    // Runs from the top down because source and destination overlap; upwards, an entry would be
    // overwritten before it was moved. The minimum leaves out entries that would land past the
    // end.
    for (int i = std::min(position, kReceivedTableSize - shift) - 1; i >= 0; --i) {
      u->received[i + shift] = u->received[i];
    }
    for (int i = 0; i < shift; ++i) u->received[i] = 0;
    position += shift;
    // The position counts entries: a full table (1024) is still exact, so only a count past
    // it is clamped. Clamping a full table too would file the next report's statuses one
    // frame early.
    if (position > kReceivedTableSize) {
      if (PeerLineDue(kPositionLine)) {
        Trace::Add(kTraceError, kTraceVideo, -1,
                   "%s : position_in_good_bad_info_send_ too big (%d)", "BcmFecDecode", position);
      }
      position = kReceivedTableSize;
    }
    start = low;
    u->start_frame_number_send = static_cast<uint32_t>(start);
    u->position_in_good_bad_info_send = position;
  }
  // Keeps the index of every history frame, and of first itself, inside the table.
  if (static_cast<int64_t>(first) - start > kReceivedTableSize - 1) {
    if (PeerLineDue(kSpanLine)) {
      Trace::Add(kTraceError, kTraceVideo, -1, "%s : curr_frn + redundant_num too big (%u/%u)",
                 "BcmFecDecode", first, static_cast<uint32_t>(significant));
    }
    return;
  }
  for (int j = 0; j < significant; ++j) {
    const int64_t frame = static_cast<int64_t>(first) - 1 - j;
    if (frame < low) break;
    // A set bit marks its frame good; a clear one never takes a good status back.
    if (BitAt(bits, count + j)) u->received[frame - start] = 1;
  }
}

// Measures the time from encoding a frame to the report that calls it bad. Send times are held in
// 256 slots by frame number, and 0 means that none is recorded.
void BcManager::TakeDelaySample(UserState* u, uint32_t frame_number, int64_t now) {
  const int64_t sent = send_time_ms_[frame_number % 256];
  if (sent == 0) return;
  int64_t delay = now - sent;
  if (delay < 0) delay = 0;
  if (delay > INT32_MAX) delay = INT32_MAX;
  // The oldest sample has to leave the sum before its slot is overwritten. A full ring with sum
  // 1600 that replaces 60 by 220 ends at 1760, an average of 110 ms.
  if (u->delay_count == kDelayRing) u->delay_sum -= u->delays[u->delay_index];
  u->delays[u->delay_index] = static_cast<int32_t>(delay);
  u->delay_sum += delay;
  u->delay_index = (u->delay_index + 1) % kDelayRing;
  if (u->delay_count < kDelayRing) ++u->delay_count;
  if (u->delay_count == kDelayRing) {
    const int32_t average = static_cast<int32_t>(u->delay_sum / kDelayRing);
    // Only the largest average over all users is kept, until GetSendStatistics or Reset clears it.
    if (average > max_average_delay_ms_) max_average_delay_ms_ = average;
  }
}

// The caller holds state_lock_. Nothing here runs on a timer: an old report drops out at the next
// call, which comes with a new loss report, a removal or the destructor.
void BcManager::PublishNetworkCondition(int64_t now) {
  // Our one uplink serves every receiver, so the worst of them decides.
  bool any = false;
  double worst = 0.0;
  for (const auto& entry : users_) {
    const UserState* u = entry.second.get();
    if (!u->has_loss_report || now - u->loss_report_ms > kConditionReportMaxAgeMs) continue;
    if (!any || u->loss_report.loss_rate > worst) worst = u->loss_report.loss_rate;
    any = true;
  }
  NetworkCondition& published = ProcessNetworkCondition();
  if (!any) {
    published.conditionClass.store(kNetworkConditionUnknown, std::memory_order_relaxed);
    published.quality.store(kNetworkQualityUnknown, std::memory_order_relaxed);
    return;
  }
  const NetworkConditionValues v = ClassifyNetworkCondition(worst, level_);
  // The two values are stored separately with relaxed order, so a reader can briefly see a new
  // class beside an old quality and must not rely on them as a pair.
  published.conditionClass.store(v.condition_class, std::memory_order_relaxed);
  published.quality.store(v.quality, std::memory_order_relaxed);
}

// One throttle per kind of line, shared by all users, so a peer that repeats a bad message cannot
// flood the trace. Called with state_lock_ held.
bool BcManager::PeerLineDue(PeerLine line) {
  return peer_lines_[line].Due(DropCounter::MonotonicMs());
}

bool BcManager::LiveProfile() const {
  return engine_ != nullptr && engine_->ChannelProfile() == kChannelProfileLiveBroadcasting;
}

void BcManager::OnDecodingResult(uint32_t uid, bool key_frame, int32_t error,
                                 uint32_t frame_number) {
  if (LiveProfile()) {
    OnDecodingResult2(uid, frame_number, key_frame, error);
    return;
  }
  // The call lock keeps the decoder attached during its callback, while the state lock is released
  // first so that the callback can use methods that take it.
  CriticalSectionScoped call(decoder_call_lock_.get());
  FecDecoder* decoder = nullptr;
  {
    CriticalSectionScoped cs(state_lock_.get());
    const UserState* u = FindUser(uid);
    if (u != nullptr) decoder = u->decoder;
  }
  if (decoder != nullptr) decoder->OnDecodeResult(key_frame, error);
}

// Collects live decode results and sends a report once enough frames and enough time have passed.
// With min_frames_ at 3 and no time limit, results for frames 30, 31 and 32 fill three entries,
// and the third sends the report for 30 to 32. The next window then starts at 33.
void BcManager::OnDecodingResult2(uint32_t uid, uint32_t frame_number, bool key_frame,
                                  int32_t error) {
  FeedbackMessage message;
  {
    CriticalSectionScoped cs(state_lock_.get());
    if (!enabled_) return;
    UserState* u = FindUser(uid);
    if (u == nullptr || !u->report_enabled || u->small_stream > 0) return;
    const int64_t frame = frame_number;
    int64_t d = u->window_open ? u->last_reported : frame - 1;
    if (frame - d > kReportWindow || frame <= d) {
      // Too far from the last report, or behind it: a new window without history.
      d = frame - 1;
      memset(u->history, 0, sizeof(u->history));
      memset(u->window, 0, sizeof(u->window));
    }
    // The window starts here for the results that follow as well: with more than one frame
    // per report they would otherwise each start a window of one frame again, and no report
    // would ever be due.
    u->last_reported = d;
    u->window_open = true;
    const int count = static_cast<int>(frame - d);
    u->window[count - 1] = error == 0 ? 1 : 0;
    const int64_t now = clock_->NowMs();
    if (count < min_frames_) return;
    // The first report does not wait for the interval. While it holds back later ones the window
    // keeps growing, and past kReportWindow frames it is started anew without the unsent statuses.
    if (u->reported && now - u->last_report_ms < min_ms_) return;
    u->reported = true;
    u->last_report_ms = now;
    uint8_t statuses[kReportWindow];
    // A copy is needed because the window is cleared for the next frames while these statuses
    // still have to go into the report and the history.
    memcpy(statuses, u->window, count);
    memset(u->window, 0, sizeof(u->window));
    // Built before the history is updated: the report must carry the statuses from before this
    // window, not those it already holds as its own.
    message = BuildGoodBadInfo(static_cast<uint32_t>(d + 1), statuses, count, u->history);
    u->last_reported = frame;
    const int pushed = std::min(kGoodBadHistoryLength, count);
    uint8_t history[kGoodBadHistoryLength];
    for (int i = 0; i < kGoodBadHistoryLength; ++i) {
      // The newest status comes first. After statuses 1, 1, 0 the history begins 0, 1, 1, followed
      // by the four newest old entries.
      history[i] = i < pushed ? statuses[count - 1 - i] : u->history[i - pushed];
    }
    memcpy(u->history, history, sizeof(history));
  }
  SendFeedback(&message, uid);
  // A report completed by a key frame goes out twice, so losing one copy still leaves the peer
  // with the other.
  if (key_frame) SendFeedback(&message, uid);
}

bool BcManager::FeedbackEnabled() const {
  CriticalSectionScoped cs(state_lock_.get());
  return enabled_;
}

uint64_t BcManager::FeedbackUsersRefused() const {
  CriticalSectionScoped cs(state_lock_.get());
  return refused_users_.Total();
}

// Both limits must be met before a report is sent. A min_frames above kReportWindow would stop
// reporting altogether, since a window holds no more frames than that.
void BcManager::SetModeParameters(bool enabled, int32_t min_frames, int32_t min_ms) {
  CriticalSectionScoped cs(state_lock_.get());
  enabled_ = enabled;
  min_frames_ = min_frames;
  min_ms_ = min_ms;
}

void BcManager::OnEncodedFrame(uint32_t /*bitrate*/, uint32_t frame_number, bool delta_frame,
                               int32_t mode) {
  const int64_t now = clock_->NowMs();
  // Asked before the lock is taken, so the engine is not called with state_lock_ held.
  const bool live = LiveProfile();
  CriticalSectionScoped cs(state_lock_.get());
  ++frame_count_;
  int32_t largest_bitrate = 0;
  bool any_active = false;
  int32_t largest_target = -1;
  for (const auto& entry : users_) {
    const UserState* u = entry.second.get();
    if (!u->active) continue;
    any_active = true;
    if (u->has_loss_report) {
      largest_bitrate = std::max(largest_bitrate, static_cast<int32_t>(u->loss_report.bandwidth));
    }
    largest_target = std::max(largest_target, u->target);
  }
  // With no active user the last known target stays in force.
  if (any_active) largest_user_target_ = largest_target;
  user_bitrate_sum_ += largest_bitrate;
  if (live) {
    target_sum_ += largest_user_target_ > 0 ? largest_user_target_ : fallback_target_;
  } else if (delta_frame && mode == 1) {
    target_sum_ += largest_user_target_;
  } else {
    // Level 1 sends one parity packet per media packet. It applies outside the live profile to key
    // frames and to frames in any mode but 1, and nothing in this method lowers it again; Reset
    // does.
    level_ = 1;
    level_active_ = 1;
  }
  last_mode_ = mode;
  last_delta_ = delta_frame;
  last_frame_number_ = frame_number;
  if (!delta_frame) {
    last_key_frame_ms_ = now;
    // Keeps the number of the first key frame only; later ones do not replace it until
    // ClearReferenceMode releases it.
    if (!first_after_key_pending_) {
      first_after_key_ = frame_number;
      first_after_key_pending_ = true;
    }
  }
  send_time_ms_[frame_number % 256] = now;
  delta_flag_[frame_number % 256] = delta_frame ? 1 : 0;
}

int32_t BcManager::GetRedundancyLevel() const {
  CriticalSectionScoped cs(state_lock_.get());
  return level_;
}

// Not const, because it refreshes largest_user_target_ on the way. The result is negative while
// the active users have no target.
int32_t BcManager::GetSendTargetBitrate() {
  CriticalSectionScoped cs(state_lock_.get());
  bool any_active = false;
  int32_t largest = -1;
  for (const auto& entry : users_) {
    if (!entry.second->active) continue;
    any_active = true;
    largest = std::max(largest, entry.second->target);
  }
  if (any_active) largest_user_target_ = largest;
  return std::min(send_bitrate_kbps_, largest_user_target_);
}

// Reports averages per encoded frame since the last call and starts a new period: targets of 300,
// 300 and 600 give 400. With no frames the averages are 0, and a null pointer leaves the period
// running.
void BcManager::GetSendStatistics(BcSendStatistics* statistics) {
  if (statistics == nullptr) return;
  CriticalSectionScoped cs(state_lock_.get());
  BcSendStatistics s;
  s.max_average_feedback_delay_ms = max_average_delay_ms_;
  s.average_target_kbps = frame_count_ > 0 ? static_cast<int32_t>(target_sum_ / frame_count_) : 0;
  s.average_user_bitrate_kbps =
      frame_count_ > 0 ? static_cast<int32_t>(user_bitrate_sum_ / frame_count_) : 0;
  s.level_active = level_active_;
  *statistics = s;
  frame_count_ = 0;
  target_sum_ = 0;
  user_bitrate_sum_ = 0;
  level_active_ = 0;
  max_average_delay_ms_ = 0;
}

void BcManager::SetMultiStreamMode(int32_t mode) {
  CriticalSectionScoped cs(state_lock_.get());
  multi_stream_ = mode == 1;
}

void BcManager::SetActualSendBitrate(int32_t a, int32_t b) {
  CriticalSectionScoped cs(state_lock_.get());
  // A negative argument leaves its value unchanged, so either one can be set alone.
  if (a >= 0) actual_send_bitrate_[0] = a;
  if (b >= 0) actual_send_bitrate_[1] = b;
}

void BcManager::SetStreamConfig(int32_t value) {
  CriticalSectionScoped cs(state_lock_.get());
  if (value != stream_config_) stream_config_time_ = -1;
  stream_config_ = value;
}

void BcManager::SetSendBitrateKbps(int32_t kbps) {
  CriticalSectionScoped cs(state_lock_.get());
  send_bitrate_kbps_ = kbps;
}

void BcManager::ClearFrameStatusTable() {
  CriticalSectionScoped cs(state_lock_.get());
  // Zero means no send time, so frames encoded before this call give no more delay samples.
  memset(send_time_ms_, 0, sizeof(send_time_ms_));
}

int64_t BcManager::SendTimeMs(uint32_t frame_number) const {
  CriticalSectionScoped cs(state_lock_.get());
  // Frames 256 apart share a slot: after frame 300 is encoded, asking for frame 44 returns the
  // time of frame 300.
  return send_time_ms_[frame_number % 256];
}

void BcManager::ClearReferenceMode() {
  CriticalSectionScoped cs(state_lock_.get());
  if (last_mode_ != 0) {
    last_mode_ = 0;
    first_after_key_pending_ = false;
    first_after_key_ = 0;
  }
}

// Copies the record under the lock, so the caller keeps nothing that a later removal could
// invalidate. The output is untouched when false is returned.
bool BcManager::GetRemoteUserFeedback(uint32_t uid, RemoteUserFeedback* feedback) const {
  if (feedback == nullptr) return false;
  CriticalSectionScoped cs(state_lock_.get());
  const UserState* u = FindUser(uid);
  if (u == nullptr) return false;
  RemoteUserFeedback f;
  f.active = u->active;
  f.final_flag = u->final_flag;
  f.start_frame_number = u->start_frame_number_send;
  // Covers the open run only; after a closing report the position is 0 and the list is empty,
  // while last_confirmed_frame tells how far the reports reached.
  f.statuses.assign(u->received, u->received + u->position_in_good_bad_info_send);
  f.last_confirmed_frame = u->last_confirmed;
  f.key_frame_requested = u->key_frame_requested;
  f.has_loss_report = u->has_loss_report;
  f.loss_report = u->loss_report;
  *feedback = f;
  return true;
}

}  // namespace TavroRTC
