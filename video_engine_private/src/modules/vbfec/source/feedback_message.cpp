/*
 * Builds feedback messages as a short header plus a body of bytes. Each builder fills the body
 * first and calls SetHeader last, because the header records the body's size at that moment.
 * Serialize then joins the two into one buffer.
 */
#include "modules/vbfec/interface/feedback_message.h"

#include "system_wrappers/interface/checks.h"

namespace TavroRTC {

namespace {

void Put16(std::vector<uint8_t>* out, uint32_t v) {
  out->push_back(static_cast<uint8_t>(v >> 8));
  out->push_back(static_cast<uint8_t>(v));
}

void Put32(std::vector<uint8_t>* out, uint32_t v) {
  Put16(out, v >> 16);
  Put16(out, v & 0xFFFF);
}

// Signed values travel offset by 2^31; the offset value wraps like the sender's.
uint32_t Offset31(int64_t v) { return static_cast<uint32_t>(static_cast<uint64_t>(v) + 0x80000000u); }

}  // namespace

// The length goes low byte first, unlike the numbers in the bodies: 300 bytes give 0x2C, 0x01.
void FeedbackMessage::SetHeader(uint8_t type_byte) {
  header[0] = kFeedbackMarkerByte;
  header[1] = kFeedbackMarkerByte;
  header[2] = type_byte;
  header[3] = static_cast<uint8_t>(body.size());
  header[4] = static_cast<uint8_t>(body.size() >> 8);
}

std::vector<uint8_t> FeedbackMessage::Serialize() const {
  std::vector<uint8_t> out;
  out.reserve(kFeedbackHeaderLength + body.size());
  out.insert(out.end(), header, header + kFeedbackHeaderLength);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

FeedbackMessage BuildKeyFrameRequest() {
  FeedbackMessage m;
  m.SetHeader(kFeedbackKeyFrameRequest);
  return m;
}

FeedbackMessage BuildLossReport(const LossReport& report) {
  FeedbackMessage m;
  std::vector<uint8_t>& b = m.body;
  b.reserve(kLossReportBodyLength);
  Put16(&b, report.bandwidth & 0xFFFF);
  b.push_back(kPacketLossRateTag);
  const double rate = report.loss_rate;
  // Fixed point with 32768 as one: 0.25 becomes 8192. A rate outside 0 to 1, or NaN, fails the
  // comparisons and is sent as 0.
  Put16(&b, rate >= 0.0 && rate <= 1.0 ? static_cast<uint32_t>(rate * 32768.0) : 0);
  b.push_back(kPacketLossBurstTag);
  b.push_back(static_cast<uint8_t>(report.longest_burst));
  b.push_back(static_cast<uint8_t>(report.frequent_burst));
  b.push_back(static_cast<uint8_t>(report.frequent_burst_count));
  b.push_back(kBandwidthIndicateTag);
  // A drift of -5 travels as 0x7FFFFFFB and zero as 0x80000000.
  Put32(&b, Offset31(report.drift_percent));
  Put32(&b, Offset31(report.delay_change_ms));
  m.SetHeader(kFeedbackLossReportTypeByte);
  return m;
}

FeedbackMessage BuildGoodBadInfo(uint32_t first_frame, const uint8_t* statuses, int count,
                                 const uint8_t* history) {
  // The count is sent in a single byte, hence the 255 limit.
  TAVRO_CHECK(count >= 0 && count <= 255) << "count " << count;
  FeedbackMessage m;
  std::vector<uint8_t>& b = m.body;
  b.assign(GoodBadBodyLength(count), 0);
  b[0] = static_cast<uint8_t>(count);
  b[1] = static_cast<uint8_t>(first_frame >> 24);
  b[2] = static_cast<uint8_t>(first_frame >> 16);
  b[3] = static_cast<uint8_t>(first_frame >> 8);
  b[4] = static_cast<uint8_t>(first_frame);
  // Statuses and history form one continuous bit string, highest bit first, with no padding
  // between them. With count 10, history[0] is bit 10, which lands in b[6] under mask 0x20. Bits
  // left over in the last byte stay zero from the assign.
  for (int i = 0; i < count + kGoodBadHistoryLength; ++i) {
    const bool bit = i < count ? statuses[i] != 0 : history[i - count] != 0;
    if (bit) b[5 + i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
  }
  m.SetHeader(kFeedbackGoodBadInfo);
  return m;
}

}  // namespace TavroRTC
