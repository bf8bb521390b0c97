#pragma once

#include <vector>

#include "modules/rtp_rtcp/source/rtp_format_h264.h"
#include "modules/rtp_rtcp/source/rtp_receiver_strategy.h"

namespace TavroRTC {

// Depacketises video payloads: the VP8 descriptor, the H.264 RTP format (format version
// above 9) or the one-byte generic header (H.264 up to version 9, and generic codecs).
class RTPReceiverVideo : public RTPReceiverStrategy {
 public:
  RTPReceiverVideo(int32_t id, RtpData* data_callback);
  ~RTPReceiverVideo() override;

  int32_t ParseRtp(TavroRtcRTPHeader* rtp_header, const PayloadUnion& specific_payload,
                   bool is_red, const uint8_t* payload, uint16_t payload_length,
                   int64_t timestamp_ms, bool is_first_packet) override;
  int PayloadClockRate() const override { return 90000; }
  int32_t AliveState() const override { return 0; }
  bool ReportsCsrcChanges(uint8_t /*payload_type*/) const override { return true; }
  int32_t OnNewPayloadTypeCreated(const char /*payload_name*/[kRtpPayloadNameSize],
                                  int8_t /*payload_type*/, uint32_t /*frequency*/) override {
    return 0;
  }
  int32_t InitializeDecoder(RtpFeedback* callback, int32_t id, int8_t payload_type,
                            const char payload_name[kRtpPayloadNameSize],
                            const PayloadUnion& specific_payload) const override;

  // Writes a 12-byte header and the CSRC list of rtp_header (no extension) into
  // data_buffer and returns its length.
  static int32_t BuildRTPheader(const TavroRtcRTPHeader* rtp_header, uint8_t* data_buffer);

 private:
  int32_t ReceiveGenericCodec(TavroRtcRTPHeader* rtp_header, const uint8_t* payload,
                              size_t payload_length);
  int32_t ReceiveH264Codec(TavroRtcRTPHeader* rtp_header, const uint8_t* payload,
                           size_t payload_length);
  int32_t ReceiveVp8Codec(TavroRtcRTPHeader* rtp_header, const uint8_t* payload,
                          size_t payload_length);

  const int32_t id_;
  // Stateless and reused for every H.264 packet.
  RtpDepacketizerH264 h264_depacketizer_;
  // The start fragment of a fragmented unit is parsed from here, as the depacketiser
  // rebuilds the NAL header in place and the caller's bytes are only read.
  std::vector<uint8_t> fragment_scratch_;
};

}  // namespace TavroRTC
