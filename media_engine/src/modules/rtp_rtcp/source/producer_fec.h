// Send side of ULPFEC/RED: collects the media packets of one or more frames, has
// ForwardErrorCorrection generate parity packets over them and wraps media and parity
// packets as RED. No lock: the RTP video sender (and the talker) call it under their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <vector>

#include "modules/rtp_rtcp/source/forward_error_correction.h"

namespace TavroRTC {

// One RED packet in a buffer of fixed capacity.
class RedPacket {
 public:
  explicit RedPacket(size_t capacity);
  ~RedPacket();

  RedPacket(const RedPacket&) = delete;
  RedPacket& operator=(const RedPacket&) = delete;

  // Copies the RTP header with its payload type replaced by red_pl_type (marker kept),
  // then one RED header byte naming pl_type.
  void CreateHeader(const uint8_t* rtp_header, size_t header_length, int red_pl_type, int pl_type);
  void SetSeqNum(int seq);
  void AssignPayload(const uint8_t* payload, size_t length);
  void ClearMarkerBit();
  uint8_t* data() const { return data_.get(); }
  size_t length() const { return length_; }

 private:
  std::unique_ptr<uint8_t[]> data_;
  const size_t capacity_;
  size_t header_length_;
  size_t length_;  // what is written so far; the capacity once finished
};

class ProducerFec {
 public:
  // fec is borrowed.
  explicit ProducerFec(ForwardErrorCorrection* fec);
  ~ProducerFec();

  ProducerFec(const ProducerFec&) = delete;
  ProducerFec& operator=(const ProducerFec&) = delete;

  // Takes effect when the next group starts.
  void SetFecParameters(const FecProtectionParams* params, int num_first_partition);

  // The wrapped media packet; owned by the caller.
  RedPacket* BuildRedPacket(const uint8_t* data_buffer, size_t payload_length,
                            size_t rtp_header_length, int red_pl_type);

  // Adds one media packet (header and payload, at most 1400 bytes) to the group and
  // generates the FEC packets when the group is complete. The previous group's FEC
  // packets must have been taken. 0, or -1 when generation failed.
  int AddRtpPacketAndGenerateFec(const uint8_t* data_buffer, size_t payload_length,
                                 size_t rtp_header_length);

  // FEC packets for a group completed now by a frame of num_packets packets.
  int NumFecPacketsForFrame(int num_packets) const;
  bool FecAvailable() const { return !fec_packets_.empty(); }
  int NumAvailableFecPackets() const { return static_cast<int>(fec_packets_.size()); }
  // FEC packets per media packet of the current group, in 1/256.
  int Overhead() const;

  // The group's FEC packets as RED packets (owned by the caller) with sequence numbers
  // from seq, the last media packet's header without marker; ends the group.
  std::vector<RedPacket*> GetFecPackets(int red_pl_type, int fec_pl_type, uint16_t seq,
                                        size_t rtp_header_length);

 private:
  void DeletePackets();
  bool ExcessOverheadBelowMax() const;
  // Whether media packets over frames make a group worth its FEC, by the minimum of the
  // latest parameters.
  bool MinimumMediaPacketsReached(int media, int frames) const;

  ForwardErrorCorrection* const fec_;
  ForwardErrorCorrection::PacketList media_packets_fec_;
  ForwardErrorCorrection::PacketList fec_packets_;
  int num_frames_;
  bool incomplete_frame_;
  int num_first_partition_;
  int minimum_media_packets_fec_;
  FecProtectionParams params_;
  FecProtectionParams new_params_;
};

}  // namespace TavroRTC
