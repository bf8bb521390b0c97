/*
 * Stores the settings for outgoing RTCP and works out when the next report would be due. Setters
 * copy their arguments into members under the sender lock, some after a range or null check, so
 * callers may free their buffers afterwards. REMB, TMMBN, APP and VoIP-metric data also raise a
 * flag when stored, and nothing here lowers it again. The due time is set by SetRTCPStatus, moved
 * by SetSSRC and read by TimeToSendRTCPReport. The transport pointer has a lock of its own.
 */
#include "modules/rtp_rtcp/source/rtcp_sender.h"

#include <algorithm>
#include <cstring>

#include "system_wrappers/interface/checks.h"
#include "system_wrappers/interface/clock.h"
#include "system_wrappers/interface/critical_section_wrapper.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {

namespace {
// First report after RTCP is switched on.
const int64_t kFirstReportAudioMs = 2500;
const int64_t kFirstReportVideoMs = 500;
// A changed SSRC is announced soon.
const int64_t kReportAfterSsrcChangeMs = 100;
// A key frame is due: report that much earlier.
const int64_t kKeyFrameLeadMs = 100;
const int32_t kMaxCameraDelayMs = 1000;

// strncpy fills the rest with zeros when src is short but writes no terminator when src has 255
// characters or more, so the last byte is set by hand. A 300-character name is kept as its first
// 255. src must not be null; the callers see to that.
void CopyCname(char dst[kRtcpCnameSize], const char* src) {
  strncpy(dst, src, kRtcpCnameSize - 1);
  dst[kRtcpCnameSize - 1] = 0;
}
}  // namespace

// Starts with RTCP off, so TimeToSendRTCPReport answers false until SetRTCPStatus picks a mode.
// The clock is read again by later calls and must outlive the sender. A capture time of -1 means
// no frame has been seen.
RTCPSender::RTCPSender(int32_t id, bool audio, Clock* clock,
                       ReceiveStatistics* receive_statistics)
    : id_(id),
      audio_(audio),
      clock_(clock),
      method_(kRtcpOff),
      critical_section_transport_(CriticalSectionWrapper::Create()),
      cbTransport_(nullptr),
      critical_section_rtcp_sender_(CriticalSectionWrapper::Create()),
      sending_(false),
      send_tmmbn_(false),
      remb_enabled_(false),
      send_remb_(false),
      tmmbr_enabled_(false),
      ij_enabled_(false),
      next_time_to_send_rtcp_(0),
      start_timestamp_(0),
      last_rtp_timestamp_(0),
      last_frame_capture_time_ms_(-1),
      ssrc_(0),
      remote_ssrc_(0),
      cname_(),
      receive_statistics_(receive_statistics),
      camera_delay_ms_(0),
      csrcs_count_(0),
      csrcs_(),
      include_csrcs_(true),
      remb_bitrate_(0),
      tmmbr_send_(0),
      app_send_(false),
      app_sub_type_(0),
      app_name_(0),
      xr_send_voip_metric_(false) {
  (void)receive_statistics_;
  Trace::Add(kTraceMemory, kTraceRtpRtcp, id_, "%s created", "RTCPSender");
}

RTCPSender::~RTCPSender() {
  Trace::Add(kTraceMemory, kTraceRtpRtcp, id_, "%s deleted", "~RTCPSender");
}

int32_t RTCPSender::RegisterSendTransport(Transport* outgoing_transport) {
  CriticalSectionScoped lock(critical_section_transport_.get());
  // Replaces any earlier transport; null detaches it.
  cbTransport_ = outgoing_transport;
  return 0;
}

RTCPMethod RTCPSender::Status() const {
  CriticalSectionScoped lock(critical_section_rtcp_sender_.get());
  return method_;
}

int32_t RTCPSender::SetRTCPStatus(RTCPMethod method) {
  CriticalSectionScoped lock(critical_section_rtcp_sender_.get());
  // Each call with an active mode restarts the wait, even when the mode is unchanged: at 10000 ms
  // a video sender is next due at 10500 and an audio sender at 12500. Switching off leaves the old
  // time in place, which does no harm because TimeToSendRTCPReport tests the mode first.
  if (method != kRtcpOff) {
    next_time_to_send_rtcp_ =
        clock_->NowMs() + (audio_ ? kFirstReportAudioMs : kFirstReportVideoMs);
  }
  method_ = method;
  return 0;
}

bool RTCPSender::Sending() const {
  CriticalSectionScoped lock(critical_section_rtcp_sender_.get());
  return sending_;
}

int32_t RTCPSender::SetSendingStatus(const FeedbackState& /*feedback_state*/, bool sending) {
  CriticalSectionScoped lock(critical_section_rtcp_sender_.get());
  sending_ = sending;
  return 0;
}

void RTCPSender::SetSSRC(uint32_t ssrc) {
  CriticalSectionScoped lock(critical_section_rtcp_sender_.get());
  // The first SSRC, set while ssrc_ is still 0, leaves the schedule alone. A later call moves the
  // next report to 100 ms from now, even if the value is the same, and that can be sooner or later
  // than what was planned.
  if (ssrc_ != 0) next_time_to_send_rtcp_ = clock_->NowMs() + kReportAfterSsrcChangeMs;
  ssrc_ = ssrc;
}

void RTCPSender::SetRemoteSSRC(uint32_t ssrc) {
  CriticalSectionScoped lock(critical_section_rtcp_sender_.get());
  remote_ssrc_ = ssrc;
}

void RTCPSender::SetStartTimestamp(uint32_t start_timestamp) {
  CriticalSectionScoped lock(critical_section_rtcp_sender_.get());
  start_timestamp_ = start_timestamp;
}

void RTCPSender::SetCSRCStatus(bool include) {
  CriticalSectionScoped lock(critical_section_rtcp_sender_.get());
  include_csrcs_ = include;
}

void RTCPSender::SetLastRtpTime(uint32_t rtp_timestamp, int64_t capture_time_ms) {
  CriticalSectionScoped lock(critical_section_rtcp_sender_.get());
  last_rtp_timestamp_ = rtp_timestamp;
  // A negative capture time means the caller does not know it, so the current time is stored
  // instead.
  last_frame_capture_time_ms_ = capture_time_ms < 0 ? clock_->NowMs() : capture_time_ms;
}

int32_t RTCPSender::SetCameraDelay(int32_t delay_ms) {
  CriticalSectionScoped lock(critical_section_rtcp_sender_.get());
  // Both limits are inclusive: 1000 and -1000 are accepted, 1001 is not. A refused value leaves
  // the earlier delay in force.
  if (delay_ms > kMaxCameraDelayMs || delay_ms < -kMaxCameraDelayMs) {
    Trace::Add(kTraceError, kTraceRtpRtcp, id_,
               "%s invalid argument, delay can't be larger than 1 sec", "SetCameraDelay");
    return -1;
  }
  camera_delay_ms_ = delay_ms;
  return 0;
}

int32_t RTCPSender::CameraDelay() const {
  CriticalSectionScoped lock(critical_section_rtcp_sender_.get());
  return camera_delay_ms_;
}

int32_t RTCPSender::CNAME(char c_name[kRtcpCnameSize]) {
  // The buffer must have kRtcpCnameSize bytes, since CopyCname writes all of them however short
  // the name is.
  TAVRO_CHECK(c_name != nullptr) << "cName";
  CriticalSectionScoped lock(critical_section_rtcp_sender_.get());
  CopyCname(c_name, cname_);
  return 0;
}

int32_t RTCPSender::SetCNAME(const char* c_name) {
  if (c_name == nullptr) return -1;
  CriticalSectionScoped lock(critical_section_rtcp_sender_.get());
  CopyCname(cname_, c_name);
  return 0;
}

int32_t RTCPSender::AddMixedCNAME(uint32_t ssrc, const char* c_name) {
  TAVRO_CHECK(c_name != nullptr) << "cName";
  CriticalSectionScoped lock(critical_section_rtcp_sender_.get());
  // The bound is tested before the key is looked up, so with 15 names held even a known ssrc is
  // refused until one is removed.
  if (csrc_cnames_.size() >= static_cast<size_t>(kRtcpMaxMixedCnames)) return -1;
  char copy[kRtcpCnameSize];
  CopyCname(copy, c_name);
  csrc_cnames_[ssrc] = copy;
  return 0;
}

int32_t RTCPSender::RemoveMixedCNAME(uint32_t ssrc) {
  CriticalSectionScoped lock(critical_section_rtcp_sender_.get());
  // erase answers how many entries went, so -1 tells the caller that this ssrc was not held.
  return csrc_cnames_.erase(ssrc) == 0 ? -1 : 0;
}

size_t RTCPSender::MixedCnameCount() const {
  CriticalSectionScoped lock(critical_section_rtcp_sender_.get());
  return csrc_cnames_.size();
}

int32_t RTCPSender::AddExternalReportBlock(uint32_t ssrc, const RTCPReportBlock* report_block) {
  CriticalSectionScoped lock(critical_section_rtcp_sender_.get());
  // As with the mixed names, a full map refuses a known ssrc too. Below the bound, a second block
  // for the same ssrc replaces the first.
  if (report_block == nullptr ||
      external_report_blocks_.size() >= static_cast<size_t>(kRtcpMaxReportBlocks)) {
    Trace::Add(kTraceError, kTraceRtpRtcp, id_, "%s invalid argument", "AddReportBlock");
    return -1;
  }
  external_report_blocks_[ssrc] = *report_block;
  return 0;
}

int32_t RTCPSender::RemoveExternalReportBlock(uint32_t ssrc) {
  CriticalSectionScoped lock(critical_section_rtcp_sender_.get());
  return external_report_blocks_.erase(ssrc) == 0 ? -1 : 0;
}

int32_t RTCPSender::SetCSRCs(const uint32_t* csrcs, uint8_t count) {
  CriticalSectionScoped lock(critical_section_rtcp_sender_.get());
  if (count > kRtpCsrcSize) {
    // A caller error: only the first 15 are kept.
    Trace::Add(kTraceError, kTraceRtpRtcp, id_, "%s invalid argument", "SetCSRCs");
    // The clamp has to come before the copy loop, because csrcs_ has kRtpCsrcSize places. The call
    // still returns 0.
    count = kRtpCsrcSize;
  }
  // A null list clears the CSRCs whatever count says.
  if (csrcs == nullptr) count = 0;
  for (uint8_t i = 0; i < count; ++i) csrcs_[i] = csrcs[i];
  csrcs_count_ = count;
  return 0;
}

bool RTCPSender::REMB() const {
  CriticalSectionScoped lock(critical_section_rtcp_sender_.get());
  return remb_enabled_;
}

int32_t RTCPSender::SetREMBStatus(bool enable) {
  CriticalSectionScoped lock(critical_section_rtcp_sender_.get());
  remb_enabled_ = enable;
  return 0;
}

int32_t RTCPSender::SetREMBData(uint32_t bitrate, uint8_t count, const uint32_t* ssrcs) {
  CriticalSectionScoped lock(critical_section_rtcp_sender_.get());
  remb_bitrate_ = bitrate;
  // count is zeroed before assign, so a null pointer is never advanced and the stored list becomes
  // empty. The bitrate is kept in either case, whether or not REMB is enabled.
  if (ssrcs == nullptr) count = 0;
  remb_ssrcs_.assign(ssrcs, ssrcs + count);
  send_remb_ = true;
  return 0;
}

bool RTCPSender::TMMBR() const {
  CriticalSectionScoped lock(critical_section_rtcp_sender_.get());
  return tmmbr_enabled_;
}

int32_t RTCPSender::SetTMMBRStatus(bool enable) {
  CriticalSectionScoped lock(critical_section_rtcp_sender_.get());
  tmmbr_enabled_ = enable;
  return 0;
}

bool RTCPSender::IJ() const {
  CriticalSectionScoped lock(critical_section_rtcp_sender_.get());
  return ij_enabled_;
}

int32_t RTCPSender::SetIJStatus(bool enable) {
  CriticalSectionScoped lock(critical_section_rtcp_sender_.get());
  ij_enabled_ = enable;
  return 0;
}

void RTCPSender::SetTargetBitrate(unsigned int target_bitrate) {
  CriticalSectionScoped lock(critical_section_rtcp_sender_.get());
  // Kept in whole kbit/s, rounded down: 1999 bit/s becomes 1 and anything under 1000 becomes 0.
  tmmbr_send_ = target_bitrate / 1000;
}

uint32_t RTCPSender::TargetBitrateKbit() const {
  CriticalSectionScoped lock(critical_section_rtcp_sender_.get());
  return tmmbr_send_;
}

int32_t RTCPSender::SetTMMBN(const TMMBRSet* bounding_set, uint32_t max_bitrate_kbit) {
  CriticalSectionScoped lock(critical_section_rtcp_sender_.get());
  // The flag is raised only once the helper has accepted the set, so a refusal leaves the flag as
  // it was.
  if (tmmbr_help_.SetTMMBRBoundingSetToSend(bounding_set, max_bitrate_kbit) != 0) return -1;
  send_tmmbn_ = true;
  return 0;
}

bool RTCPSender::SendsTmmbn() const {
  CriticalSectionScoped lock(critical_section_rtcp_sender_.get());
  return send_tmmbn_;
}

int32_t RTCPSender::SetApplicationSpecificData(uint8_t sub_type, uint32_t name,
                                               const uint8_t* data, uint16_t length) {
  // APP data has to fill whole 32-bit words: 8 bytes pass, 6 do not. Null is allowed only with
  // length 0, which stores an APP packet without data. A refused call changes nothing.
  if (length % 4 != 0 || (data == nullptr && length != 0)) {
    Trace::Add(kTraceError, kTraceRtpRtcp, id_, "%s invalid argument",
               "SetApplicationSpecificData");
    return -1;
  }
  CriticalSectionScoped lock(critical_section_rtcp_sender_.get());
  app_data_.assign(data, data + length);
  app_sub_type_ = sub_type;
  app_name_ = name;
  app_send_ = true;
  return 0;
}

bool RTCPSender::SendsApp() const {
  CriticalSectionScoped lock(critical_section_rtcp_sender_.get());
  return app_send_;
}

int32_t RTCPSender::SetRTCPVoIPMetrics(const RTCPVoIPMetric* voip_metric) {
  if (voip_metric == nullptr) return -1;
  CriticalSectionScoped lock(critical_section_rtcp_sender_.get());
  xr_voip_metric_ = *voip_metric;
  xr_send_voip_metric_ = true;
  return 0;
}

// A video key frame brings the test forward by 100 ms. With the next report due at 5000 and the
// clock at 4950, the plain call answers false, while the key-frame call compares 5050 and answers
// true. Asking does not move the due time, so the answer stays true until something reschedules.
bool RTCPSender::TimeToSendRTCPReport(bool send_keyframe_before_rtp) const {
  int64_t now = clock_->NowMs();
  CriticalSectionScoped lock(critical_section_rtcp_sender_.get());
  if (method_ == kRtcpOff) return false;
  if (!audio_ && send_keyframe_before_rtp) now += kKeyFrameLeadMs;
  // The comparison is strict: at exactly the due time the report is not yet due. The test after it
  // covers a clock that restarted near zero while the due time is still close to the 32-bit limit:
  // with now at 200 and the due time at 4294967000 the report counts as due.
  if (now > next_time_to_send_rtcp_) return true;
  // A wrapped clock.
  return now <= 0xFFFE && next_time_to_send_rtcp_ > 0xFFFF0000LL;
}

int64_t RTCPSender::NextTimeToSendRtcpMs() const {
  CriticalSectionScoped lock(critical_section_rtcp_sender_.get());
  return next_time_to_send_rtcp_;
}

int64_t RTCPSender::SendTimeOfSendReport(uint32_t /*send_report*/) {
  // 0 is the value the receiver's module interface defines as unknown.
  return 0;  // no sender report is ever sent
}

int32_t RTCPSender::SendRTCP(const FeedbackState& /*feedback_state*/,
                             uint32_t /*packet_type_flags*/, int32_t /*nack_size*/,
                             const uint16_t* /*nack_list*/, bool /*repeat*/,
                             uint64_t /*picture_id*/) {
  // Callers read 0 as success, so the result cannot tell them whether anything went out.
  return 0;
}

}  // namespace TavroRTC
