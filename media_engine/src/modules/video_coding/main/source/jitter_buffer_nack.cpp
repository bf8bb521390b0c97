// The jitter buffer's list of missing sequence numbers: what is asked for again, when the list
// has grown too large or too old and frames are recycled up to a key frame, and whether the
// receiver waits for retransmissions at the current round-trip time.
#include "modules/video_coding/main/source/jitter_buffer.h"

#include <algorithm>

#include "modules/video_coding/main/source/frame_buffer.h"
#include "system_wrappers/interface/checks.h"
#include "system_wrappers/interface/critical_section_wrapper.h"
#include "system_wrappers/interface/logging.h"

namespace TavroRTC {

// The checks allow three shapes of thresholds, where -1 means not set: both unset (-1, -1), only
// the low one set (20, -1), or both set in order (20, 100). A pair such as (-1, 100) or (100, 20)
// fails. The thresholds have to be stored before WaitForRetransmissions() is asked at the end,
// because it reads the high one.
void VCMJitterBuffer::SetNackMode(VCMNackMode mode, int lowRttNackThresholdMs,
                                  int highRttNackThresholdMs) {
  CriticalSectionScoped lock(crit_sect_);
  nack_mode_ = mode;
  if (mode == kNoNack) missing_sequence_numbers_.clear();
  TAVRO_CHECK(lowRttNackThresholdMs >= -1 && highRttNackThresholdMs >= -1)
      << "low_rtt_nack_threshold_ms >= -1 && high_rtt_nack_threshold_ms >= -1";
  TAVRO_CHECK(highRttNackThresholdMs == -1 || lowRttNackThresholdMs <= highRttNackThresholdMs)
      << "high_rtt_nack_threshold_ms == -1 || low_rtt_nack_threshold_ms <= "
         "high_rtt_nack_threshold_ms";
  TAVRO_CHECK(lowRttNackThresholdMs > -1 || highRttNackThresholdMs == -1)
      << "low_rtt_nack_threshold_ms > -1 || high_rtt_nack_threshold_ms == -1";
  low_rtt_nack_threshold_ms_ = lowRttNackThresholdMs;
  high_rtt_nack_threshold_ms_ = highRttNackThresholdMs;
  // Without an RTT measurement, assume it is low when thresholds decide.
  if (rtt_ms_ == kDefaultRttMs && high_rtt_nack_threshold_ms_ != -1) rtt_ms_ = 0;
  // When the receiver does not wait for retransmissions, the count of NACKed frames is cleared, so
  // the estimator stops adding the round-trip time to its jitter estimate.
  if (!WaitForRetransmissions()) jitter_estimate_.ResetNackCount();
}

// A maxIncompleteTimeMs of 0 turns off the duration check in GetNackList(). The output array is
// sized here, and GetNackList() still enlarges it if the list needs more room.
void VCMJitterBuffer::SetNackSettings(size_t maxNackListSize, int maxPacketAgeToNack,
                                      int maxIncompleteTimeMs) {
  CriticalSectionScoped lock(crit_sect_);
  TAVRO_CHECK(maxPacketAgeToNack >= 0) << "max_packet_age_to_nack >= 0";
  TAVRO_CHECK(maxIncompleteTimeMs >= 0) << "max_incomplete_time_ms_ >= 0";
  max_nack_list_size_ = maxNackListSize;
  max_packet_age_to_nack_ = maxPacketAgeToNack;
  max_incomplete_time_ms_ = maxIncompleteTimeMs;
  nack_seq_nums_.resize(max_nack_list_size_);
}

VCMNackMode VCMJitterBuffer::nack_mode() const {
  CriticalSectionScoped lock(crit_sect_);
  return nack_mode_;
}

uint16_t VCMJitterBuffer::EstimatedLowSequenceNumber(const VCMFrameBuffer& frame) const {
  return EstimatedLowSequenceNumberLocked(frame);
}

// Needs a frame with a non-negative low sequence number. If the lowest packet seen is 100 and the
// first packet is missing, the result is 99; for 0 the cast wraps to 65535.
uint16_t VCMJitterBuffer::EstimatedLowSequenceNumberLocked(const VCMFrameBuffer& frame) const {
  TAVRO_CHECK(frame.GetLowSeqNum() >= 0) << "frame.GetLowSeqNum() >= 0";
  if (frame.HaveFirstPacket()) return static_cast<uint16_t>(frame.GetLowSeqNum());
  // The first packet is missing, so one before the lowest seen is missing too.
  return static_cast<uint16_t>(frame.GetLowSeqNum() - 1);
}

// A null result means that NACK is off or that a key frame has to come first; requestKeyFrame
// tells whether to ask for one. Otherwise the result points into nack_seq_nums_, which the buffer
// owns: the next call overwrites it, and a resize may move it, so the caller must be done with it
// before then.
uint16_t* VCMJitterBuffer::GetNackList(uint16_t* nackListSize, bool* requestKeyFrame) {
  CriticalSectionScoped lock(crit_sect_);
  *requestKeyFrame = false;
  if (nack_mode_ == kNoNack) {
    *nackListSize = 0;
    return nullptr;
  }
  // Before anything has been decoded, decoding can only start at a key frame whose first packet is
  // here. If the next frame is not one, frames are recycled up to a key frame instead of asking
  // for packets that could not help.
  if (last_decoded_state_.in_initial_state()) {
    VCMFrameBuffer* nextFrame = nullptr;
    if (!decodable_frames_.empty()) {
      nextFrame = decodable_frames_.Front();
    } else if (!incomplete_frames_.empty()) {
      nextFrame = incomplete_frames_.Front();
    }
    const bool firstFrameIsKey = nextFrame != nullptr &&
                                 nextFrame->FrameTypeOf() == kVideoFrameKey &&
                                 nextFrame->HaveFirstPacket();
    if (!firstFrameIsKey) {
      bool haveNonEmptyFrame = false;
      for (const auto& entry : decodable_frames_) {
        haveNonEmptyFrame = haveNonEmptyFrame || entry.second->GetState() != kStateEmpty;
      }
      for (const auto& entry : incomplete_frames_) {
        haveNonEmptyFrame = haveNonEmptyFrame || entry.second->GetState() != kStateEmpty;
      }
      if (haveNonEmptyFrame) {
        TAVRO_LOG(LS_TERSE) << "GetNackList: First frame is not key; Recycling.";
      }
      const bool foundKeyFrame = RecycleFramesUntilKeyFrame();
      // A key frame is requested only if some frame held data before the recycling; with nothing
      // but empty frames, the call returns null without a request.
      if (!foundKeyFrame) {
        *requestKeyFrame = haveNonEmptyFrame;
        *nackListSize = 0;
        return nullptr;
      }
    }
  }
  if (TooLargeNackList()) *requestKeyFrame = !HandleTooLargeNackList();
  if (max_incomplete_time_ms_ > 0) {
    const int nonContinuousIncompleteDuration = NonContinuousOrIncompleteDuration();
    // The duration is compared with 90 times the limit in milliseconds, so a limit of 500 allows
    // 45000.
    if (nonContinuousIncompleteDuration > 90 * max_incomplete_time_ms_) {
      TAVRO_LOG(LS_TERSE) << "GetNackList: Too long non-decodable duration: "
                            << nonContinuousIncompleteDuration << " > "
                            << 90 * max_incomplete_time_ms_;
      // The search runs backwards to find the newest incomplete key frame, which skips the most
      // undecodable frames. Without one, the only way on is a new key frame from the sender.
      FrameList::reverse_iterator rit = incomplete_frames_.rbegin();
      for (; rit != incomplete_frames_.rend(); ++rit) {
        if (rit->second->FrameTypeOf() == kVideoFrameKey) break;
      }
      if (rit == incomplete_frames_.rend()) {
        *requestKeyFrame = true;
        *nackListSize = 0;
        return nullptr;
      }
      last_decoded_state_.Reset();
      DropPacketsFromNackList(EstimatedLowSequenceNumberLocked(*rit->second));
    }
  }
  size_t i = 0;
  // At least one entry: the storage of an empty list is never none, which tells the caller NACK
  // is off or a key frame is needed (a list of size 0 has no storage of its own).
  const size_t storage = std::max<size_t>(missing_sequence_numbers_.size(), 1);
  if (nack_seq_nums_.size() < storage) nack_seq_nums_.resize(storage);
  for (uint16_t sequenceNumber : missing_sequence_numbers_) nack_seq_nums_[i++] = sequenceNumber;
  *nackListSize = static_cast<uint16_t>(i);
  return nack_seq_nums_.data();
}

// Returns false when the list had to be cut down and the last recycling found no key frame, so the
// caller has to get one.
bool VCMJitterBuffer::UpdateNackList(uint16_t sequenceNumber) {
  if (nack_mode_ == kNoNack) return true;
  // Starting no earlier than the last decoded packet keeps numbers that decoding has already
  // passed from being listed as missing.
  if (!last_decoded_state_.in_initial_state()) {
    latest_received_sequence_number_ =
        LatestSequenceNumber(latest_received_sequence_number_, last_decoded_state_.sequence_num());
  }
  if (IsNewerSequenceNumber(sequenceNumber, latest_received_sequence_number_)) {
    // With 10 as the latest number, the arrival of 14 adds 11, 12 and 13. The 16-bit counter wraps
    // from 65535 to 0, and the end hint fits because the new numbers are the newest in the set.
    for (uint16_t i = latest_received_sequence_number_ + 1;
         IsNewerSequenceNumber(sequenceNumber, i); ++i) {
      missing_sequence_numbers_.insert(missing_sequence_numbers_.end(), i);
    }
    if (TooLargeNackList() && !HandleTooLargeNackList()) return false;
    if (MissingTooOldPacket(sequenceNumber) && !HandleTooOldPackets(sequenceNumber)) return false;
  } else {
    // A number that is not newer is a retransmitted or reordered packet, so it is no longer
    // missing.
    missing_sequence_numbers_.erase(sequenceNumber);
  }
  return true;
}

bool VCMJitterBuffer::TooLargeNackList() const {
  return missing_sequence_numbers_.size() > max_nack_list_size_;
}

// Call only while the list is too large, otherwise the loop does not run and the result is false.
// The loop relies on each recycling to shrink the list, and the result is that of the last one.
bool VCMJitterBuffer::HandleTooLargeNackList() {
  TAVRO_LOG(LS_TERSE) << "HandleTooLargeNackList: NACK list has grown too large: "
                        << missing_sequence_numbers_.size() << " > " << max_nack_list_size_;
  bool keyFrameFound = false;
  while (TooLargeNackList()) keyFrameFound = RecycleFramesUntilKeyFrame();
  return keyFrameFound;
}

bool VCMJitterBuffer::MissingTooOldPacket(uint16_t latestSequenceNumber) const {
  if (missing_sequence_numbers_.empty()) return false;
  // The set is ordered oldest first, and the 16-bit subtraction survives a wrap: latest 3 and
  // oldest 65530 give an age of 9.
  const uint16_t age = latestSequenceNumber - *missing_sequence_numbers_.begin();
  return age > max_packet_age_to_nack_;
}

// The list must not be empty, since its first entry is read at once; UpdateNackList() ensures this
// by calling MissingTooOldPacket() first.
bool VCMJitterBuffer::HandleTooOldPackets(uint16_t latestSequenceNumber) {
  bool keyFrameFound = false;
  const uint16_t age = latestSequenceNumber - *missing_sequence_numbers_.begin();
  TAVRO_LOG(LS_TERSE) << "HandleTooOldPackets: NACK list contains too old sequence numbers: "
                        << age << " > " << max_packet_age_to_nack_;
  while (MissingTooOldPacket(latestSequenceNumber)) {
    keyFrameFound = RecycleFramesUntilKeyFrame();
  }
  return keyFrameFound;
}

// Drops everything up to and including the given number, because upper_bound points just past it.
void VCMJitterBuffer::DropPacketsFromNackList(uint16_t lastDecodedSequenceNumber) {
  missing_sequence_numbers_.erase(missing_sequence_numbers_.begin(),
                                  missing_sequence_numbers_.upper_bound(lastDecodedSequenceNumber));
}

bool VCMJitterBuffer::WaitForRetransmissions() {
  if (nack_mode_ == kNoNack) return false;
  // The test for a negative threshold must come first, as -1 cast to unsigned would be a huge
  // value. With a threshold of 100, an RTT of 99 still waits and 100 does not; with -1, NACK mode
  // waits at any RTT.
  if (high_rtt_nack_threshold_ms_ >= 0 &&
      rtt_ms_ >= static_cast<uint32_t>(high_rtt_nack_threshold_ms_)) {
    return false;
  }
  return true;
}

}  // namespace TavroRTC
