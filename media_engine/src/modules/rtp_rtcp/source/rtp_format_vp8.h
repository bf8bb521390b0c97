// The VP8 RTP payload format (RFC 7741 descriptor with a 4-bit partition index): the
// packetiser that cuts one frame into payloads - as a single partition of near-equal packets,
// or along the encoder's partitions in the strict or aggregate mode, where small partitions
// are packed together by Vp8PartitionAggregator - and the descriptor parse of the receiver.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <queue>
#include <vector>

#include "modules/rtp_rtcp/source/rtp_format.h"

namespace TavroRTC {

enum VP8PacketizerMode {
  kStrict = 0,     // one partition per packet at most, the first partition alone
  kAggregate = 1,  // whole small partitions packed together, balanced
  kEqualSize = 2,  // the frame as one run of fragments of nearly equal size
  kNumModes,
};

// A VP8 frame has at most 9 partitions: the first and up to 8 token partitions.
const int kVp8MaxPartitions = 9;

class RtpFormatVp8 {
 public:
  // The whole frame counts as one partition, cut into packets of nearly equal size.
  // payload_data is borrowed until the last NextPacket. max_payload_len is the room for
  // descriptor and payload in one packet.
  RtpFormatVp8(const uint8_t* payload_data, size_t payload_size, const RTPVideoHeaderVP8& hdr_info,
               size_t max_payload_len);
  // One partition per fragmentation entry (copied), packed by mode. The entries must cover the
  // payload in order, 1 to kVp8MaxPartitions of them (a caller error otherwise: fatal).
  RtpFormatVp8(const uint8_t* payload_data, size_t payload_size, const RTPVideoHeaderVP8& hdr_info,
               size_t max_payload_len, const RTPFragmentationHeader& fragmentation,
               VP8PacketizerMode mode);
  ~RtpFormatVp8();

  RtpFormatVp8(const RtpFormatVp8&) = delete;
  RtpFormatVp8& operator=(const RtpFormatVp8&) = delete;

  // Writes descriptor and payload of the next packet into buffer (max_payload_len bytes).
  // Returns the packet's first partition index, or -1 when no packet is left or the
  // maximum payload length leaves no room for payload. remaining_packets may be null.
  int NextPacket(uint8_t* buffer, size_t* bytes_to_send, bool* last_packet,
                 int* remaining_packets = nullptr);

  // Bytes of the descriptor beyond its first byte.
  size_t PayloadDescriptorExtraLength() const;

 private:
  struct InfoStruct {
    size_t payload_start_pos;
    size_t size;
    bool first_fragment;
    int first_partition_ix;
  };

  enum AggregationMode {
    kAggrNone = 0,    // no aggregation
    kAggrPartitions,  // whole partitions
    kAggrFragments,   // fragments of partitions
  };

  int GeneratePackets();
  int GeneratePacketsBalancedAggregates();
  // Packet indexes for runs of partitions smaller than the room (-1: split the partition),
  // with the smallest and largest aggregate sizes (-1 when none).
  void AggregateSmallPartitions(std::vector<int>* partition_vec, int* min_size, int* max_size);
  void QueuePacket(size_t start_pos, size_t packet_size, int first_partition_in_packet,
                   bool start_on_new_fragment);
  size_t CalcNextSize(size_t max_payload_len, size_t remaining_bytes, bool split_payload) const;
  int WriteHeaderAndPayload(const InfoStruct& packet_info, uint8_t* buffer,
                            size_t buffer_length) const;
  int WriteExtensionFields(uint8_t* buffer, size_t buffer_length) const;
  bool XFieldPresent() const;
  bool PictureIdPresent() const { return hdr_info_.pictureId >= 0; }
  bool TL0PicIdxFieldPresent() const { return hdr_info_.tl0PicIdx >= 0; }
  bool TIDFieldPresent() const;
  bool KeyIdxFieldPresent() const { return hdr_info_.keyIdx >= 0; }
  size_t PictureIdLength() const;

  const uint8_t* const payload_data_;
  const size_t payload_size_;
  // This packetiser's own copy of the partition layout (offsets and lengths).
  RTPFragmentationHeader part_info_;
  const size_t vp8_fixed_payload_descriptor_bytes_;  // byte 0 of every descriptor
  AggregationMode aggr_mode_;
  bool balance_;
  bool separate_first_;
  const RTPVideoHeaderVP8 hdr_info_;
  int num_partitions_;
  const size_t max_payload_len_;
  bool packets_calculated_;
  std::queue<InfoStruct> packets_;
};

// One node of the search over ways to pack a run of partitions into packets: the left child
// adds the next partition to this packet, the right child starts a new one with it.
class PartitionTreeNode {
 public:
  // size_vector is borrowed: the partitions not yet placed.
  PartitionTreeNode(PartitionTreeNode* parent, const size_t* size_vector, int num_partitions,
                    int this_size);
  static PartitionTreeNode* CreateRootNode(const size_t* size_vector, int num_partitions);
  ~PartitionTreeNode();

  PartitionTreeNode(const PartitionTreeNode&) = delete;
  PartitionTreeNode& operator=(const PartitionTreeNode&) = delete;

  // Spread of packet sizes on the path plus penalty per packet.
  int Cost(int penalty);
  // The cheapest solution below this node (branch and bound).
  PartitionTreeNode* GetOptimalNode(int max_size, int penalty);
  int NumPackets();

  PartitionTreeNode* parent() const { return parent_; }
  bool packet_start() const { return packet_start_; }
  void set_max_parent_size(int size) { max_parent_size_ = size; }
  void set_min_parent_size(int size) { min_parent_size_ = size; }

 private:
  enum Children { kLeftChild = 0, kRightChild = 1 };
  bool CreateChildren(int max_size);

  PartitionTreeNode* parent_;
  const size_t* size_vector_;
  int num_partitions_;
  int this_size_;
  int max_parent_size_;
  int min_parent_size_;
  bool packet_start_;
  std::unique_ptr<PartitionTreeNode> children_[2];
};

// Finds how to pack partitions first..last of a frame into packets of at most a given size so
// that the packet sizes are as even as possible, with a penalty per packet.
class Vp8PartitionAggregator {
 public:
  typedef std::vector<size_t> ConfigVec;

  Vp8PartitionAggregator(const RTPFragmentationHeader& fragmentation, size_t first_partition_idx,
                         size_t last_partition_idx);
  ~Vp8PartitionAggregator();

  Vp8PartitionAggregator(const Vp8PartitionAggregator&) = delete;
  Vp8PartitionAggregator& operator=(const Vp8PartitionAggregator&) = delete;

  // Packet sizes already chosen for other parts of the frame.
  void SetPriorMinMax(int min_size, int max_size);
  // One packet index per partition, from 0. max_size must hold the largest partition.
  ConfigVec FindOptimalConfiguration(int max_size, int penalty);
  // Lowers *min_size and raises *max_size (negative: unset) by the packets of config.
  void CalcMinMax(const ConfigVec& config, int* min_size, int* max_size) const;
  // Fragments to cut a partition too large for one packet into, given the sizes chosen so far
  // (negative: none).
  static int CalcNumberOfFragments(int large_partition_size, int max_payload_size, int penalty,
                                   int min_size, int max_size);

 private:
  std::unique_ptr<PartitionTreeNode> root_;
  std::vector<size_t> size_vector_;
  size_t num_partitions_;
  size_t largest_partition_size_;
};

// Parses the VP8 payload descriptor and, behind it, what the receiver needs of the VP8
// frame header: frame type, first-packet flag and, for a key frame, the picture size.
// Fills parsed->payload, payload_length, frame_type and type.Video (codec VP8). False for a
// partition index above 8, a missing descriptor byte, nothing behind the descriptor, or a
// key frame header shorter than 10 bytes.
bool ParseVp8PayloadDescriptor(const uint8_t* data, size_t length,
                               RtpDepacketizer::ParsedPayload* parsed);

}  // namespace TavroRTC
