// Test doubles for the RTP send side: a transport that keeps every packet and message it is
// given, and a paced-sender callback that routes the pacer back into one RTP sender.
#pragma once

#include <mutex>
#include <vector>

#include "modules/pacing/interface/paced_sender.h"
#include "modules/rtp_rtcp/interface/rtp_sender_transport.h"
#include "modules/rtp_rtcp/source/rtp_sender.h"

namespace TavroRTC {
namespace test {

struct CapturedPacket {
  std::vector<uint8_t> bytes;
  RtpPacketMetadata metadata;
};

struct CapturedMessage {
  uint32_t uid;
  std::vector<uint8_t> bytes;
};

class CapturingTransport : public Transport {
 public:
  int SendPacket(int /*channel*/, const RtpPacketDescriptor& packet) override {
    CapturedPacket copy;
    copy.bytes.assign(packet.packet, packet.packet + packet.length);
    copy.metadata.frame_type = packet.frame_type;
    copy.metadata.frame_number = packet.frame_number;
    copy.metadata.packet_count = packet.packet_count;
    copy.metadata.packet_index = packet.packet_index;
    copy.metadata.stream_index = packet.stream_index;
    copy.metadata.fec_count = packet.fec_count;
    std::lock_guard<std::mutex> lock(mutex_);
    packets_.push_back(std::move(copy));
    return packet.length;
  }
  int SendMessage(uint32_t uid, const uint8_t* data, uint16_t length) override {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back({uid, std::vector<uint8_t>(data, data + length)});
    return length;
  }
  std::vector<CapturedPacket> Packets() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return packets_;
  }
  std::vector<CapturedMessage> Messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }
  size_t PacketCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return packets_.size();
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    packets_.clear();
    messages_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<CapturedPacket> packets_;
  std::vector<CapturedMessage> messages_;
};

// What the video engine's encoder does with the pacer's calls: hands them to the module.
class PacerToSender : public PacedSender::Callback {
 public:
  void Bind(RTPSender* sender) { sender_ = sender; }
  bool TimeToSendPacket(uint32_t /*ssrc*/, uint16_t sequence_number,
                        int64_t capture_time_ms) override {
    return sender_ == nullptr || sender_->TimeToSendPacket(sequence_number, capture_time_ms);
  }
  int TimeToSendPadding(int bytes) override {
    return sender_ == nullptr ? 0 : sender_->TimeToSendPadding(bytes);
  }

 private:
  RTPSender* sender_ = nullptr;
};

}  // namespace test
}  // namespace TavroRTC
