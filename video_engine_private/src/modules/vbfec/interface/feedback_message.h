// Feedback messages between a video receiver and the remote sender in the custom codec mode,
// carried outside RTCP:
//
//   0-1  marker 0xAAAA
//   2    type: bits 0-6 the message type; the loss report is sent as 0x84, the others with
//        bit 7 clear
//   3-4  body length, little-endian
//   5-   body
//
// Type 3, key-frame request: empty body.
// Type 4, loss report, 18 bytes (big-endian fields): bandwidth (2), tag 11, loss rate Q15 (2),
//   tag 13, longest burst, most frequent burst length, its count (1 each), tag 14, drift in
//   percent + 2^31 (4), delay change in ms + 2^31 (4).
// Type 8, good/bad information: count c (1), first frame number (4), then c status bits (1 =
//   received and decoded) for frames first..first+c-1 and 7 history bits (the statuses last
//   reported before this window, newest first), most significant bit first, zero-padded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace TavroRTC {

const uint8_t kFeedbackMarkerByte = 0xAA;
const int kFeedbackHeaderLength = 5;

enum FeedbackMessageType : uint8_t {
  kFeedbackKeyFrameRequest = 3,
  kFeedbackLossReport = 4,
  kFeedbackGoodBadInfo = 8,
};

// Type byte of a loss report on the wire.
const uint8_t kFeedbackLossReportTypeByte = 0x84;
const int kLossReportBodyLength = 18;
// Element tags of the loss report; the tag shifted right by one names the element.
const uint8_t kPacketLossRateTag = 11;
const uint8_t kPacketLossBurstTag = 13;
const uint8_t kBandwidthIndicateTag = 14;
const int kPacketLossRate = 5;
const int kPacketLossBurst = 6;
const int kBandwidthIndicate = 7;

// History statuses carried behind the window of a good/bad report.
const int kGoodBadHistoryLength = 7;

// Body length of a good/bad report of c frames.
inline size_t GoodBadBodyLength(int count) {
  return 5 + (static_cast<size_t>(count) + kGoodBadHistoryLength + 7) / 8;
}

// One message: its 5-byte header as it goes on the wire (marker, type byte, body length)
// and the body. The builders below fill both; Serialize copies the header as it stands and
// appends the body.
struct FeedbackMessage {
  uint8_t header[kFeedbackHeaderLength] = {};
  std::vector<uint8_t> body;

  // Writes the header of a message of this type byte for the body as it now is.
  void SetHeader(uint8_t type_byte);
  std::vector<uint8_t> Serialize() const;
};

struct LossReport {
  uint32_t bandwidth = 0;  // low 16 bits are sent
  double loss_rate = 0.0;  // 0..1; anything else is sent as 0
  int longest_burst = 0;
  int frequent_burst = 0;
  int frequent_burst_count = 0;
  int64_t drift_percent = 0;
  int64_t delay_change_ms = 0;
};

FeedbackMessage BuildKeyFrameRequest();
FeedbackMessage BuildLossReport(const LossReport& report);
// statuses: count entries (non-zero = good), history: kGoodBadHistoryLength entries, newest
// first. count must be 0..255.
FeedbackMessage BuildGoodBadInfo(uint32_t first_frame, const uint8_t* statuses, int count,
                                 const uint8_t* history);

}  // namespace TavroRTC
