// Test-only RTP streams: a sender that packetises H.264 access units (H.264 RTP format or
// the one-byte generic format) and VP8 frames, optionally protected by ProducerFec as
// RED/ULPFEC; a receive chain wired as the video engine's unpacker wires the standard
// road (parser, receive statistics, registry, ULPFEC receiver, RTP receiver); and a frame
// assembler that stands in for the jitter buffer when judging what comes out.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "modules/rtp_rtcp/interface/fec_receiver.h"
#include "modules/rtp_rtcp/interface/receive_statistics.h"
#include "modules/rtp_rtcp/interface/rtp_header_parser.h"
#include "modules/rtp_rtcp/interface/rtp_payload_registry.h"
#include "modules/rtp_rtcp/interface/rtp_receiver.h"
#include "modules/rtp_rtcp/source/forward_error_correction.h"
#include "modules/rtp_rtcp/source/producer_fec.h"

namespace TavroRTC {

class Clock;

namespace test {

const uint8_t kH264PayloadType = 107;
const uint8_t kVp8PayloadType = 100;
const uint8_t kRedPayloadType = 116;
const uint8_t kUlpfecPayloadType = 117;
const uint8_t kRotationExtensionId = 4;

// One packet as it travels, with the descriptor the media server sends beside it.
struct WirePacket {
  std::vector<uint8_t> bytes;
  uint16_t seq = 0;
  uint32_t timestamp = 0;
  uint32_t frame_number = 0;
  uint8_t packet_index = 0;  // within its frame, FEC packets counted after the media
  bool is_fec = false;
  int group = 0;  // the FEC group (one frame per group here)
};

struct SenderConfig {
  uint8_t format_version = 10;  // above 9: the H.264 RTP format; else the generic one
  size_t max_payload = 1200;
  uint16_t first_seq = 65000;
  uint32_t ssrc = 0x5EED5EED;
  uint8_t payload_type = kH264PayloadType;
  bool fec = true;
  int fec_rate = 86;
  int fps = 30;
};

class StreamSender {
 public:
  explicit StreamSender(const SenderConfig& config);
  ~StreamSender();

  // Appends the packets of one Annex-B access unit (and its FEC packets) to out.
  void SendH264(const std::vector<uint8_t>& access_unit, bool key, std::vector<WirePacket>* out);
  // Appends the packets of one VP8 frame with the given picture id.
  void SendVp8(const std::vector<uint8_t>& frame, int16_t picture_id, std::vector<WirePacket>* out);

  uint32_t media_packets() const { return media_packets_; }

 private:
  void SendMedia(const std::vector<std::vector<uint8_t>>& payloads, std::vector<WirePacket>* out);

  const SenderConfig config_;
  ForwardErrorCorrection fec_;
  ProducerFec producer_;
  uint16_t next_seq_;
  uint32_t timestamp_;
  uint32_t frame_number_;
  uint32_t media_packets_;
  int group_;
};

// The network between sender and receiver: reorders within windows of 8 and drops one
// packet of an FEC group now and then, about 5 % of the packets in all; returns the number
// dropped. Loss goes only into groups the decoder keeps whole in its 48-packet history
// (at most 32 media packets), so that all of it can be repaired. The first window and
// the last packet keep their places: the receiver starts its counts over when it sets the
// decoder up for the first packet, so a report counts from the second one on.
int DropAndReorder(std::vector<WirePacket>* wire, uint32_t seed);

// What leaves the chain: each payload with its header, as the jitter buffer gets it.
class PayloadSink {
 public:
  virtual void OnPayload(const uint8_t* payload, size_t length, const TavroRtcRTPHeader& header) = 0;
  virtual ~PayloadSink() {}
};

// The unpacker's standard road for one stream. The clock is borrowed.
class ReceiveChain : public RtpData, public RtpFeedback {
 public:
  ReceiveChain(Clock* clock, PayloadSink* sink, RtpVideoCodecTypes codec, uint8_t payload_type);
  ~ReceiveChain() override;

  // One packet with its descriptor; false when the chain dropped it.
  bool ReceivePacket(const uint8_t* packet, size_t length, uint32_t frame_number,
                     uint8_t packet_index, uint8_t format_version);

  ReceiveStatistics* statistics() { return statistics_.get(); }
  RtpHeaderParser* parser() { return parser_.get(); }
  RTPPayloadRegistry* registry() { return registry_.get(); }
  int recovered_packets() const { return recovered_packets_; }

  // RtpData
  int32_t OnPayloadData(const uint8_t* payload, uint16_t payload_length,
                        const TavroRtcRTPHeader* rtp_header) override;
  bool OnRecovered(const uint8_t* packet, int packet_length) override;
  // RtpFeedback
  int32_t OnDecoderInit(int32_t, int8_t, const char[kRtpPayloadNameSize], int, uint8_t,
                        uint32_t) override {
    return 0;
  }
  void OnSsrcChanged(int32_t, uint32_t) override {}
  void OnCsrcChanged(int32_t, uint32_t, bool) override {}
  void OnResetStatistics(uint32_t ssrc) override;

 private:
  bool ReceiveParsed(const uint8_t* packet, size_t length, const RTPHeader& header, bool in_order);
  bool InOrder(const RTPHeader& header) const;

  Clock* const clock_;
  PayloadSink* const sink_;
  std::unique_ptr<RtpHeaderParser> parser_;
  std::unique_ptr<RTPPayloadRegistry> registry_;
  std::unique_ptr<ReceiveStatistics> statistics_;
  std::unique_ptr<RtpReceiver> receiver_;
  std::unique_ptr<FecReceiver> fec_receiver_;
  uint8_t format_version_;
  uint32_t current_frame_number_;
  uint16_t frame_first_sequence_;
  bool no_frame_number_yet_;
  int recovered_packets_;
};

// Stands in for the jitter buffer when judging the chain: collects the payloads of each
// timestamp and gives out whole frames in sending order. A frame is whole when every media
// sequence number the sender used for it has arrived; duplicates must be equal.
class FrameAssembler : public PayloadSink {
 public:
  enum class Format { kH264RtpFormat, kConcatenate };

  explicit FrameAssembler(Format format);

  // The media packets of each frame, from the sender's side: count numbers from first_seq.
  void ExpectFrame(uint32_t timestamp, uint16_t first_seq, int count);
  void OnPayload(const uint8_t* payload, size_t length, const TavroRtcRTPHeader& header) override;

  // Frames given out so far, in order.
  const std::vector<std::vector<uint8_t>>& frames() const { return frames_; }
  const std::vector<TavroRtcRTPHeader>& first_headers() const { return first_headers_; }
  int duplicates() const { return duplicates_; }
  int mismatched_duplicates() const { return mismatched_duplicates_; }
  // Payloads of frames already given out: originals that came after their rebuilt copy.
  int late() const { return late_; }
  int unexpected() const { return unexpected_; }

 private:
  struct Piece {
    std::vector<uint8_t> bytes;
    TavroRtcRTPHeader header;
  };
  struct Pending {
    uint16_t first_seq = 0;
    int count = 0;
    std::map<int, Piece> pieces;  // by distance from first_seq
  };

  void Release();
  std::vector<uint8_t> Assemble(const Pending& pending) const;

  const Format format_;
  std::vector<uint32_t> order_;  // timestamps in sending order
  size_t next_ = 0;
  std::map<uint32_t, Pending> pending_;
  std::vector<std::vector<uint8_t>> frames_;
  std::vector<TavroRtcRTPHeader> first_headers_;
  int duplicates_ = 0;
  int mismatched_duplicates_ = 0;
  int late_ = 0;
  int unexpected_ = 0;
  std::set<uint32_t> released_;
};

}  // namespace test
}  // namespace TavroRTC
