// The sending RTCP half of the RTP/RTCP module. It keeps every setting an RTCP report would
// carry and the timing of the next report, but builds and sends nothing: SendRTCP answers 0
// for every request, as this system has no RTCP on the wire.
//
// Threads: the module's callers, the video engine's threads and the process thread.
// Locks: critical_section_transport_ guards transport_; critical_section_rtcp_sender_ guards
// every other member. The sender never calls out holding a lock. Destroyed by the module.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "modules/rtp_rtcp/interface/rtcp_defines.h"
#include "modules/rtp_rtcp/interface/rtp_sender_transport.h"
#include "modules/rtp_rtcp/source/tmmbr_help.h"

namespace TavroRTC {

class Clock;
class CriticalSectionWrapper;
class ReceiveStatistics;

const int kRtcpCnameSize = 256;         // with its terminator
const int kRtcpMaxMixedCnames = 15;
const int kRtcpMaxReportBlocks = 31;

class RTCPSender {
 public:
  // What a report would be built from; unused since nothing is built.
  struct FeedbackState {
    uint8_t send_payload_type = 0;
    uint32_t frequency_hz = 0;
    uint32_t packet_count_sent = 0;
    uint32_t byte_count_sent = 0;
    bool has_last_xr_rr = false;
  };

  // clock and receive_statistics are borrowed.
  RTCPSender(int32_t id, bool audio, Clock* clock, ReceiveStatistics* receive_statistics);
  ~RTCPSender();

  RTCPSender(const RTCPSender&) = delete;
  RTCPSender& operator=(const RTCPSender&) = delete;

  int32_t RegisterSendTransport(Transport* outgoing_transport);

  RTCPMethod Status() const;
  int32_t SetRTCPStatus(RTCPMethod method);
  bool Sending() const;
  int32_t SetSendingStatus(const FeedbackState& feedback_state, bool sending);

  void SetSSRC(uint32_t ssrc);
  void SetRemoteSSRC(uint32_t ssrc);
  void SetStartTimestamp(uint32_t start_timestamp);
  void SetCSRCStatus(bool include);
  void SetLastRtpTime(uint32_t rtp_timestamp, int64_t capture_time_ms);
  int32_t SetCameraDelay(int32_t delay_ms);

  int32_t CNAME(char c_name[kRtcpCnameSize]);
  int32_t SetCNAME(const char* c_name);
  int32_t AddMixedCNAME(uint32_t ssrc, const char* c_name);
  int32_t RemoveMixedCNAME(uint32_t ssrc);

  int32_t AddExternalReportBlock(uint32_t ssrc, const RTCPReportBlock* report_block);
  int32_t RemoveExternalReportBlock(uint32_t ssrc);
  int32_t SetCSRCs(const uint32_t* csrcs, uint8_t count);

  bool REMB() const;
  int32_t SetREMBStatus(bool enable);
  int32_t SetREMBData(uint32_t bitrate, uint8_t count, const uint32_t* ssrcs);
  bool TMMBR() const;
  int32_t SetTMMBRStatus(bool enable);
  bool IJ() const;
  int32_t SetIJStatus(bool enable);
  void SetTargetBitrate(unsigned int target_bitrate);
  int32_t SetTMMBN(const TMMBRSet* bounding_set, uint32_t max_bitrate_kbit);

  int32_t SetApplicationSpecificData(uint8_t sub_type, uint32_t name, const uint8_t* data,
                                     uint16_t length);
  int32_t SetRTCPVoIPMetrics(const RTCPVoIPMetric* voip_metric);

  bool TimeToSendRTCPReport(bool send_keyframe_before_rtp = false) const;
  int64_t SendTimeOfSendReport(uint32_t send_report);
  // Sends nothing and answers 0: there is no RTCP on the wire in this system.
  int32_t SendRTCP(const FeedbackState& feedback_state, uint32_t packet_type_flags,
                   int32_t nack_size = 0, const uint16_t* nack_list = nullptr,
                   bool repeat = false, uint64_t picture_id = 0);

  // Read-back of the stored settings, for the module's getters and for tests.
  int32_t CameraDelay() const;
  uint32_t TargetBitrateKbit() const;
  size_t MixedCnameCount() const;
  bool SendsTmmbn() const;
  bool SendsApp() const;
  int64_t NextTimeToSendRtcpMs() const;

 private:
  const int32_t id_;
  const bool audio_;
  Clock* const clock_;
  RTCPMethod method_;

  std::unique_ptr<CriticalSectionWrapper> critical_section_transport_;
  Transport* cbTransport_;

  std::unique_ptr<CriticalSectionWrapper> critical_section_rtcp_sender_;
  bool sending_;
  bool send_tmmbn_;
  bool remb_enabled_;
  bool send_remb_;
  bool tmmbr_enabled_;
  bool ij_enabled_;
  int64_t next_time_to_send_rtcp_;
  uint32_t start_timestamp_;
  uint32_t last_rtp_timestamp_;
  int64_t last_frame_capture_time_ms_;
  uint32_t ssrc_;
  uint32_t remote_ssrc_;
  char cname_[kRtcpCnameSize];
  ReceiveStatistics* receive_statistics_;
  std::map<uint32_t, RTCPReportBlock> external_report_blocks_;
  std::map<uint32_t, std::string> csrc_cnames_;
  int32_t camera_delay_ms_;
  uint8_t csrcs_count_;
  uint32_t csrcs_[kRtpCsrcSize];
  bool include_csrcs_;
  std::vector<uint32_t> remb_ssrcs_;
  uint32_t remb_bitrate_;
  TMMBRHelp tmmbr_help_;
  uint32_t tmmbr_send_;
  bool app_send_;
  uint8_t app_sub_type_;
  uint32_t app_name_;
  std::vector<uint8_t> app_data_;
  bool xr_send_voip_metric_;
  RTCPVoIPMetric xr_voip_metric_;
};

}  // namespace TavroRTC
