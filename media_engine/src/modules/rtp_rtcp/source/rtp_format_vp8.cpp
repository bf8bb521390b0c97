/*
 * Splits an encoded VP8 frame into RTP payloads and parses the VP8 payload descriptor of received
 * ones. On the sending side, the first NextPacket call plans the packets as a queue of offsets and
 * sizes, and each call then writes one descriptor and copies its slice of the frame, so the
 * frame's memory must stay valid until the queue is drained. In the balanced partition mode the
 * plan comes from Vp8PartitionAggregator, which searches a binary tree of PartitionTreeNode
 * objects for packets of similar size. On the receiving side, ParseVp8PayloadDescriptor is a free
 * function whose one piece of shared state is the gate that limits its error line.
 */
#include "modules/rtp_rtcp/source/rtp_format_vp8.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "system_wrappers/interface/checks.h"
#include "system_wrappers/interface/drop_counter.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {

namespace {
// Any sender can send empty VP8 payloads: the error is written once per burst.
BurstLineGate short_descriptor_lines;
}  // namespace

namespace {

const size_t kVp8FixedDescriptorBytes = 1;
// Highest partition index a VP8 frame can have: the first partition plus at most eight token
// partitions gives indexes 0 to 8.
const int kVp8MaxPartitionId = 8;
// A key frame's header: 3-byte frame tag, 3-byte start code, two 16-bit sizes.
const size_t kVp8KeyFrameHeaderBytes = 10;

}  // namespace

namespace {

// Aggregation, balance and separate-first settings of each packetiser mode.
const int kVp8AggrModes[kNumModes] = {0, 1, 2};  // none, partitions, fragments
const bool kVp8BalanceModes[kNumModes] = {true, true, true};
const bool kVp8SeparateFirstModes[kNumModes] = {true, false, false};

}  // namespace

// Without fragmentation info the whole frame counts as one partition, so each packet carries
// partition index 0 and the first one alone has the start bit.
RtpFormatVp8::RtpFormatVp8(const uint8_t* payload_data, size_t payload_size,
                           const RTPVideoHeaderVP8& hdr_info, size_t max_payload_len)
    : payload_data_(payload_data),
      payload_size_(payload_size),
      vp8_fixed_payload_descriptor_bytes_(kVp8FixedDescriptorBytes),
      aggr_mode_(static_cast<AggregationMode>(kVp8AggrModes[kEqualSize])),
      balance_(kVp8BalanceModes[kEqualSize]),
      separate_first_(kVp8SeparateFirstModes[kEqualSize]),
      hdr_info_(hdr_info),
      num_partitions_(1),
      max_payload_len_(max_payload_len),
      packets_calculated_(false) {
  // Allocates the offset and length arrays, so it must come before the two writes to element 0.
  part_info_.VerifyAndAllocateFragmentationHeader(1);
  part_info_.fragmentationOffset[0] = 0;
  part_info_.fragmentationLength[0] = static_cast<uint32_t>(payload_size);
  // The layer sync bit shares a byte with the temporal index and is written just when that index
  // is present, so a sync flag without an index could not be sent.
  TAVRO_CHECK(!hdr_info_.layerSync || hdr_info_.temporalIdx != kNoTemporalIdx)
      << "(hdr_info_.layerSync == false) || (hdr_info_.temporalIdx != kNoTemporalIdx)";
  // The temporal index gets two bits in the descriptor, so a value above 3 would be shifted out of
  // the byte.
  TAVRO_CHECK(!TIDFieldPresent() || hdr_info_.temporalIdx <= 3)
      << "hdr_info_.temporalIdx >= 0 && hdr_info_.temporalIdx <= 3";
}

RtpFormatVp8::RtpFormatVp8(const uint8_t* payload_data, size_t payload_size,
                           const RTPVideoHeaderVP8& hdr_info, size_t max_payload_len,
                           const RTPFragmentationHeader& fragmentation, VP8PacketizerMode mode)
    : payload_data_(payload_data),
      payload_size_(payload_size),
      vp8_fixed_payload_descriptor_bytes_(kVp8FixedDescriptorBytes),
      aggr_mode_(static_cast<AggregationMode>(kVp8AggrModes[mode])),
      balance_(kVp8BalanceModes[mode]),
      separate_first_(kVp8SeparateFirstModes[mode]),
      hdr_info_(hdr_info),
      num_partitions_(fragmentation.fragmentationVectorSize),
      max_payload_len_(max_payload_len),
      packets_calculated_(false) {
  TAVRO_CHECK(mode >= kStrict && mode < kNumModes);
  TAVRO_CHECK(!hdr_info_.layerSync || hdr_info_.temporalIdx != kNoTemporalIdx)
      << "(hdr_info_.layerSync == false) || (hdr_info_.temporalIdx != kNoTemporalIdx)";
  TAVRO_CHECK(!TIDFieldPresent() || hdr_info_.temporalIdx <= 3)
      << "hdr_info_.temporalIdx >= 0 && hdr_info_.temporalIdx <= 3";
  // The search over packings grows with 2^partitions: VP8 never has more than 9.
  TAVRO_CHECK(num_partitions_ >= 1 && num_partitions_ <= kVp8MaxPartitions);
  // Partitions must follow each other without gaps and fill the payload exactly, because the
  // planners find positions from a running byte count. Lengths 300 and 700 need offsets 0 and 300
  // and a payload of 1000 bytes.
  size_t expected_offset = 0;
  for (int i = 0; i < num_partitions_; ++i) {
    TAVRO_CHECK(fragmentation.fragmentationOffset[i] == expected_offset);
    TAVRO_CHECK(fragmentation.fragmentationLength[i] > 0);
    expected_offset += fragmentation.fragmentationLength[i];
  }
  TAVRO_CHECK(expected_offset == payload_size_);
  part_info_.CopyFrom(fragmentation);
}

RtpFormatVp8::~RtpFormatVp8() {}

// Returns the index of the packet's first partition, or a negative value when planning or writing
// fails or no packet is left. The buffer must hold max_payload_len_ bytes, since that is the limit
// passed to the writer. remaining_packets may be null; otherwise it gets the count after this
// packet.
int RtpFormatVp8::NextPacket(uint8_t* buffer, size_t* bytes_to_send, bool* last_packet,
                             int* remaining_packets) {
  // The plan is made once. A failed plan leaves the flag false, so a later call plans again.
  if (!packets_calculated_) {
    const int ret = (aggr_mode_ == kAggrPartitions && balance_)
                        ? GeneratePacketsBalancedAggregates()
                        : GeneratePackets();
    if (ret < 0) return ret;
  }
  if (packets_.empty()) return -1;
  const InfoStruct packet_info = packets_.front();
  packets_.pop();
  if (remaining_packets != nullptr) *remaining_packets = static_cast<int>(packets_.size());
  const int bytes = WriteHeaderAndPayload(packet_info, buffer, max_payload_len_);
  if (bytes < 0) return -1;
  *bytes_to_send = static_cast<size_t>(bytes);
  *last_packet = packets_.empty();
  return packet_info.first_partition_ix;
}

// Returns how many bytes of the current partition go into the packet next; 0 tells GeneratePackets
// that the packet is finished. When splitting is not allowed, the rest of the partition goes in
// whole or not at all.
size_t RtpFormatVp8::CalcNextSize(size_t max_payload_len, size_t remaining_bytes,
                                  bool split_payload) const {
  if (max_payload_len == 0 || remaining_bytes == 0) return 0;
  if (!split_payload) return remaining_bytes <= max_payload_len ? remaining_bytes : 0;
  if (!balance_) return std::min(max_payload_len, remaining_bytes);
  // Balanced: as many packets as the rest needs, of equal size.
  const size_t num_frags = remaining_bytes / max_payload_len + 1;
  // The + 1 in num_frags keeps the rounded share within max_payload_len. With 2500 bytes left and
  // room for 1000, num_frags is 3 and the share 833; the next calls see 1667 and 833 bytes and
  // return 834 and 833.
  return static_cast<size_t>(static_cast<double>(remaining_bytes) / num_frags + 0.5);
}

// Records a position and size within the frame; the bytes themselves are copied when NextPacket
// reaches this entry.
void RtpFormatVp8::QueuePacket(size_t start_pos, size_t packet_size,
                               int first_partition_in_packet, bool start_on_new_fragment) {
  packets_.push(InfoStruct{start_pos, packet_size, start_on_new_fragment,
                           first_partition_in_packet});
}

// Plans packets front to back, one per turn of the outer loop. Example with fragment aggregation,
// room for 800 bytes and partitions of 300 and 1000: the first packet takes 300 bytes, then a
// third of the second partition (333) because 500 bytes of room are left. The second packet takes
// the remaining 667.
int RtpFormatVp8::GeneratePackets() {
  const size_t overhead = vp8_fixed_payload_descriptor_bytes_ + PayloadDescriptorExtraLength();
  // Each packet needs room for the descriptor and at least one payload byte; otherwise the loop
  // below could make no progress.
  if (max_payload_len_ < overhead + 1) return -1;
  size_t total_bytes_processed = 0;
  bool start_on_new_fragment = true;
  bool beginning = true;
  int part_ix = 0;
  while (total_bytes_processed < payload_size_) {
    size_t packet_bytes = 0;
    bool split_payload = true;  // splitting a partition is allowed at first
    // The offset plus length is the partition's end in the frame, so this also works when earlier
    // packets have already taken part of it.
    size_t remaining_in_partition =
        part_info_.fragmentationOffset[part_ix] + part_info_.fragmentationLength[part_ix] -
        total_bytes_processed;
    size_t rem_payload_len = max_payload_len_ - overhead;
    const int first_partition_in_packet = part_ix;
    while (size_t next_size =
               CalcNextSize(rem_payload_len, remaining_in_partition, split_payload)) {
      packet_bytes += next_size;
      rem_payload_len -= next_size;
      remaining_in_partition -= next_size;
      // In a separate-first mode the first packet stops at the end of its partition:
      // remaining_in_partition stays 0, CalcNextSize returns 0 and the inner loop ends.
      if (remaining_in_partition == 0 && !(beginning && separate_first_)) {
        // On to the next partition when fragments may be aggregated, or whole partitions and
        // this packet started with one.
        if (part_ix + 1 < num_partitions_ &&
            (aggr_mode_ == kAggrFragments ||
             (aggr_mode_ == kAggrPartitions && start_on_new_fragment))) {
          remaining_in_partition = part_info_.fragmentationLength[++part_ix];
          // Once a packet holds whole partitions, a further one may join only if it fits entirely,
          // unless fragments may be aggregated.
          split_payload = aggr_mode_ == kAggrFragments;
        }
      } else if (balance_ && remaining_in_partition > 0) {
        // A balanced share leaves room unused on purpose. Without this break the loop would fill
        // that room with another piece of the same partition and undo the balance.
        break;
      }
    }
    // Needed when the inner loop finished a partition without moving on. If it did move on,
    // part_ix already names the next partition, whose bytes are still counted as remaining.
    if (remaining_in_partition == 0) ++part_ix;
    TAVRO_CHECK(packet_bytes > 0) << "packet_bytes > 0";
    QueuePacket(total_bytes_processed, packet_bytes, first_partition_in_packet,
                start_on_new_fragment);
    total_bytes_processed += packet_bytes;
    start_on_new_fragment = remaining_in_partition == 0;
    beginning = false;
  }
  packets_calculated_ = true;
  TAVRO_CHECK(total_bytes_processed == payload_size_) << "total_bytes_processed == payload_size_";
  return 0;
}

// Plans packets from the decisions of AggregateSmallPartitions: neighbours with the same index
// share a packet, and -1 marks a partition to be cut up. With room for 1000 bytes, a 1-byte
// overhead and partitions of 300, 400, 2000 and 100, the decisions are 0, 0, -1, 1. The packets
// are then 700, 667, 667, 666 and 100 bytes.
int RtpFormatVp8::GeneratePacketsBalancedAggregates() {
  const size_t overhead = vp8_fixed_payload_descriptor_bytes_ + PayloadDescriptorExtraLength();
  // Also guards the subtraction in AggregateSmallPartitions, which repeats it on unsigned values
  // without a check of its own.
  if (max_payload_len_ < overhead + 1) return -1;
  const int max_payload_len = static_cast<int>(max_payload_len_ - overhead);
  std::vector<int> partition_decision;
  int min_size, max_size;
  AggregateSmallPartitions(&partition_decision, &min_size, &max_size);
  const size_t num_partitions = static_cast<size_t>(num_partitions_);
  size_t total_bytes_processed = 0;
  size_t part_ix = 0;
  while (part_ix < num_partitions) {
    if (partition_decision[part_ix] == -1) {
      // Too large to aggregate: cut into fragments close to the aggregates' sizes.
      int remaining_partition = static_cast<int>(part_info_.fragmentationLength[part_ix]);
      const int num_fragments = Vp8PartitionAggregator::CalcNumberOfFragments(
          remaining_partition, max_payload_len, static_cast<int>(overhead), min_size, max_size);
      // Rounded up, so that num_fragments pieces cover the partition; the std::min below gives the
      // last bytes to a shorter piece.
      const int packet_bytes = (remaining_partition + num_fragments - 1) / num_fragments;
      for (int n = 0; n < num_fragments; ++n) {
        const int this_packet_bytes = std::min(packet_bytes, remaining_partition);
        QueuePacket(total_bytes_processed, this_packet_bytes, static_cast<int>(part_ix), n == 0);
        remaining_partition -= this_packet_bytes;
        total_bytes_processed += this_packet_bytes;
        // Widens the size range so that later large partitions are cut with these fragments in
        // mind. If no aggregate exists, min_size is -1 and stays so, as no packet size is below
        // it, and CalcNumberOfFragments keeps returning its smallest count.
        if (this_packet_bytes < min_size) min_size = this_packet_bytes;
        if (this_packet_bytes > max_size) max_size = this_packet_bytes;
      }
      TAVRO_CHECK(remaining_partition == 0);
      ++part_ix;
    } else {
      size_t this_packet_bytes = 0;
      const size_t first_partition_in_packet = part_ix;
      const int aggregation_index = partition_decision[part_ix];
      // aggregation_index is not negative here, so the run also ends at a partition marked -1.
      while (part_ix < num_partitions && partition_decision[part_ix] == aggregation_index) {
        this_packet_bytes += part_info_.fragmentationLength[part_ix];
        ++part_ix;
      }
      QueuePacket(total_bytes_processed, this_packet_bytes,
                  static_cast<int>(first_partition_in_packet), true);
      total_bytes_processed += this_packet_bytes;
    }
  }
  packets_calculated_ = true;
  TAVRO_CHECK(total_bytes_processed == payload_size_) << "total_bytes_processed == payload_size_";
  return 0;
}

// Fills partition_vec with a packet index for each small partition and -1 for the others. The
// sizes come back as the smallest and largest aggregate, or -1 for both if there is none. Indexes
// rise across runs, so two runs do not share a packet.
void RtpFormatVp8::AggregateSmallPartitions(std::vector<int>* partition_vec, int* min_size,
                                            int* max_size) {
  *min_size = -1;
  *max_size = -1;
  const int num_partitions = num_partitions_;
  partition_vec->assign(num_partitions, -1);
  const size_t overhead = vp8_fixed_payload_descriptor_bytes_ + PayloadDescriptorExtraLength();
  const size_t max_payload_len = max_payload_len_ - overhead;
  int first_in_set = 0;
  int num_aggregate_packets = 0;
  // Runs of partitions that each fit a packet.
  while (first_in_set < num_partitions) {
    if (part_info_.fragmentationLength[first_in_set] < max_payload_len) {
      int last_in_set = first_in_set;
      while (last_in_set + 1 < num_partitions &&
             part_info_.fragmentationLength[last_in_set + 1] < max_payload_len) {
        ++last_in_set;
      }
      Vp8PartitionAggregator aggregator(part_info_, first_in_set, last_in_set);
      // Passes on the range of the earlier runs, so that this run's packets are chosen to resemble
      // those as well.
      if (*min_size >= 0 && *max_size >= 0) aggregator.SetPriorMinMax(*min_size, *max_size);
      const Vp8PartitionAggregator::ConfigVec optimal_config = aggregator.FindOptimalConfiguration(
          static_cast<int>(max_payload_len), static_cast<int>(overhead));
      aggregator.CalcMinMax(optimal_config, min_size, max_size);
      for (int i = first_in_set, j = 0; i <= last_in_set; ++i, ++j) {
        (*partition_vec)[i] = num_aggregate_packets + static_cast<int>(optimal_config[j]);
      }
      // The last entry is the highest index of this run, so adding one gives the first free index
      // for the next run.
      num_aggregate_packets += static_cast<int>(optimal_config.back()) + 1;
      // The partition after last_in_set is too large or does not exist, so the increment below
      // steps onto it and the outer loop passes over it.
      first_in_set = last_in_set;
    }
    ++first_in_set;
  }
}

// Writes the descriptor and the payload slice and returns their total length, or -1 if they exceed
// buffer_length. The length is tested before the copy, as the extension's size is known only once
// it is written.
int RtpFormatVp8::WriteHeaderAndPayload(const InfoStruct& packet_info, uint8_t* buffer,
                                        size_t buffer_length) const {
  //    0 1 2 3 4 5 6 7
  //   +-+-+-+-+-+-+-+-+
  //   |X|R|N|S| PartID|
  //   +-+-+-+-+-+-+-+-+
  TAVRO_CHECK(packet_info.size > 0) << "packet_info.size > 0";
  // The flags are ORed in, so old buffer contents must be cleared first. The first packet of a
  // reference frame with extension fields starts with 0x90: X, S and partition 0.
  buffer[0] = 0;
  if (XFieldPresent()) buffer[0] |= 0x80;
  if (hdr_info_.nonReference) buffer[0] |= 0x20;
  if (packet_info.first_fragment) buffer[0] |= 0x10;
  buffer[0] |= static_cast<uint8_t>(packet_info.first_partition_ix & 0x0F);
  const int extension_length = WriteExtensionFields(buffer, buffer_length);
  if (extension_length < 0) return -1;
  const size_t header_length = vp8_fixed_payload_descriptor_bytes_ + extension_length;
  if (header_length + packet_info.size > buffer_length) return -1;
  memcpy(buffer + header_length, payload_data_ + packet_info.payload_start_pos, packet_info.size);
  return static_cast<int>(header_length + packet_info.size);
}

// Writes the optional fields in the order in which ParseVp8PayloadDescriptor reads them: picture
// id, TL0 index, then the shared temporal and key index byte. Returns the bytes written, 0 without
// extension, or -1 if the buffer is too short.
int RtpFormatVp8::WriteExtensionFields(uint8_t* buffer, size_t buffer_length) const {
  if (!XFieldPresent()) return 0;
  size_t position = vp8_fixed_payload_descriptor_bytes_;
  if (position + 1 > buffer_length) return -1;
  // The pointer stays on the flag byte while position moves on, so each field can set its presence
  // bit as it is written.
  uint8_t* x_field = buffer + position++;
  *x_field = 0;
  if (PictureIdPresent()) {
    *x_field |= 0x80;
    const size_t length = PictureIdLength();
    if (position + length > buffer_length) return -1;
    const uint16_t picture_id = static_cast<uint16_t>(hdr_info_.pictureId) & 0x7FFF;
    if (length == 2) {
      // The top bit marks the two-byte form. Picture id 300 (0x012C) is written as 0x81, 0x2C, and
      // the parser turns that back into 300.
      buffer[position++] = static_cast<uint8_t>((picture_id >> 8) | 0x80);
      buffer[position++] = static_cast<uint8_t>(picture_id & 0xFF);
    } else {
      buffer[position++] = static_cast<uint8_t>(picture_id & 0x7F);
    }
  }
  if (TL0PicIdxFieldPresent()) {
    *x_field |= 0x40;
    if (position + 1 > buffer_length) return -1;
    buffer[position++] = static_cast<uint8_t>(hdr_info_.tl0PicIdx);
  }
  if (TIDFieldPresent() || KeyIdxFieldPresent()) {
    if (position + 1 > buffer_length) return -1;
    uint8_t tk = 0;
    if (TIDFieldPresent()) {
      *x_field |= 0x20;
      // The byte holds two bits of temporal index, the sync bit and five bits of key index.
      // Temporal index 2 with sync and key index 5 gives 0xA5.
      tk = static_cast<uint8_t>(hdr_info_.temporalIdx << 6);
      if (hdr_info_.layerSync) tk |= 0x20;
    }
    if (KeyIdxFieldPresent()) {
      *x_field |= 0x10;
      tk |= static_cast<uint8_t>(hdr_info_.keyIdx & 0x1F);
    }
    buffer[position++] = tk;
  }
  const int extension_length = static_cast<int>(position - vp8_fixed_payload_descriptor_bytes_);
  // The planners sized the packets with PayloadDescriptorExtraLength, so any difference from the
  // bytes really written would break the size limit. A new field must be added in both places.
  TAVRO_CHECK(static_cast<size_t>(extension_length) == PayloadDescriptorExtraLength())
      << "extension_length == PayloadDescriptorExtraLength()";
  return extension_length;
}

// Counts the extension bytes without writing them. Picture id 300 with a TL0 index and a temporal
// index needs 2 + 1 + 1 bytes plus the flag byte, so 5.
size_t RtpFormatVp8::PayloadDescriptorExtraLength() const {
  size_t length = PictureIdLength();
  if (TL0PicIdxFieldPresent()) ++length;
  if (TIDFieldPresent() || KeyIdxFieldPresent()) ++length;
  if (length > 0) ++length;  // the extension byte itself
  return length;
}

size_t RtpFormatVp8::PictureIdLength() const {
  if (!PictureIdPresent()) return 0;
  // Seven bits fit in the one-byte form; from 128 on the two-byte form is needed.
  return hdr_info_.pictureId < 128 ? 1 : 2;
}

bool RtpFormatVp8::XFieldPresent() const {
  return TIDFieldPresent() || TL0PicIdxFieldPresent() || PictureIdPresent() || KeyIdxFieldPresent();
}

bool RtpFormatVp8::TIDFieldPresent() const { return hdr_info_.temporalIdx != kNoTemporalIdx; }

// A node stands for the decision on one partition: this_size is the size of the packet being
// filled, and size_vector points at the partitions still to be placed. The vector is borrowed and
// must outlive the tree. The starting extremes 0 and INT_MAX give way to the first real size in
// std::max and std::min.
PartitionTreeNode::PartitionTreeNode(PartitionTreeNode* parent, const size_t* size_vector,
                                     int num_partitions, int this_size)
    : parent_(parent),
      size_vector_(size_vector),
      num_partitions_(num_partitions),
      this_size_(this_size),
      max_parent_size_(0),
      min_parent_size_(INT_MAX),
      packet_start_(false) {
  TAVRO_CHECK(num_partitions >= 0);
}

PartitionTreeNode::~PartitionTreeNode() {}

// The first partition necessarily opens the first packet, so it becomes the root and the rest is
// left to the children. The caller owns the returned node.
PartitionTreeNode* PartitionTreeNode::CreateRootNode(const size_t* size_vector,
                                                     int num_partitions) {
  PartitionTreeNode* root = new PartitionTreeNode(nullptr, &size_vector[1], num_partitions - 1,
                                                  static_cast<int>(size_vector[0]));
  root->packet_start_ = true;
  return root;
}

// Cost is the spread between the largest and smallest packet plus a penalty for each packet. With
// partitions left, the open packet may still grow, so its size is left out of the minimum. This
// makes the value a lower bound for the solutions below the node, on which the pruning in
// GetOptimalNode relies.
int PartitionTreeNode::Cost(int penalty) {
  TAVRO_CHECK(penalty >= 0) << "penalty >= 0";
  int cost;
  if (num_partitions_ == 0) {
    cost = std::max(max_parent_size_, this_size_) - std::min(min_parent_size_, this_size_);
  } else {
    cost = std::max(max_parent_size_, this_size_) - min_parent_size_;
  }
  return cost + NumPackets() * penalty;
}

bool PartitionTreeNode::CreateChildren(int max_size) {
  bool children_created = false;
  if (num_partitions_ > 0) {
    const int next = static_cast<int>(size_vector_[0]);
    if (this_size_ + next <= max_size) {
      // Left: the next partition joins this packet.
      children_[kLeftChild].reset(
          new PartitionTreeNode(this, &size_vector_[1], num_partitions_ - 1, this_size_ + next));
      children_[kLeftChild]->max_parent_size_ = max_parent_size_;
      children_[kLeftChild]->min_parent_size_ = min_parent_size_;
      children_[kLeftChild]->packet_start_ = false;
      children_created = true;
    }
    if (this_size_ > 0) {
      // Right: the next partition starts a new packet.
      children_[kRightChild].reset(
          new PartitionTreeNode(this, &size_vector_[1], num_partitions_ - 1, next));
      // The current packet is closed here, so its size enters the extremes that the child
      // inherits. The left child leaves them alone because its packet is still open.
      children_[kRightChild]->max_parent_size_ = std::max(max_parent_size_, this_size_);
      children_[kRightChild]->min_parent_size_ = std::min(min_parent_size_, this_size_);
      children_[kRightChild]->packet_start_ = true;
      children_created = true;
    }
  }
  return children_created;
}

// Walks up to the root: a left child shares its parent's packet, a right child adds one. A node
// must therefore be stored in its parent's children_ before Cost is called on it.
int PartitionTreeNode::NumPackets() {
  if (parent_ == nullptr) return 1;  // the root starts a packet
  if (parent_->children_[kLeftChild].get() == this) return parent_->NumPackets();
  return 1 + parent_->NumPackets();
}

// Depth-first branch and bound that returns the cheapest leaf below this node, creating children
// as it goes. The child with the lower estimate is searched first, so that a good solution can
// rule out the other branch early. On equal cost the solution found first is kept.
PartitionTreeNode* PartitionTreeNode::GetOptimalNode(int max_size, int penalty) {
  CreateChildren(max_size);
  PartitionTreeNode* left = children_[kLeftChild].get();
  PartitionTreeNode* right = children_[kRightChild].get();
  if (left == nullptr && right == nullptr) return this;  // a solution
  if (left == nullptr) return right->GetOptimalNode(max_size, penalty);
  if (right == nullptr) return left->GetOptimalNode(max_size, penalty);
  PartitionTreeNode* first = left;
  PartitionTreeNode* second = right;
  if (left->Cost(penalty) > right->Cost(penalty)) std::swap(first, second);
  first = first->GetOptimalNode(max_size, penalty);
  // The other branch only when its estimate can beat the solution found.
  if (second->Cost(penalty) <= first->Cost(penalty)) {
    second = second->GetOptimalNode(max_size, penalty);
    if (second->Cost(penalty) < first->Cost(penalty)) return second;
  }
  return first;
}

Vp8PartitionAggregator::Vp8PartitionAggregator(const RTPFragmentationHeader& fragmentation,
                                               size_t first_partition_idx,
                                               size_t last_partition_idx)
    : size_vector_(last_partition_idx - first_partition_idx + 1),
      num_partitions_(size_vector_.size()),
      largest_partition_size_(0) {
  TAVRO_CHECK(last_partition_idx >= first_partition_idx);
  TAVRO_CHECK(last_partition_idx < fragmentation.fragmentationVectorSize);
  for (size_t i = 0; i < num_partitions_; ++i) {
    size_vector_[i] = fragmentation.fragmentationLength[i + first_partition_idx];
    largest_partition_size_ = std::max(largest_partition_size_, size_vector_[i]);
  }
  // The tree keeps a pointer into size_vector_, so that vector must not be resized while root_
  // exists.
  root_.reset(PartitionTreeNode::CreateRootNode(size_vector_.data(),
                                                static_cast<int>(num_partitions_)));
}

Vp8PartitionAggregator::~Vp8PartitionAggregator() {}

// Makes the root act as if packets of these sizes had already been closed, so the search also
// weighs the spread against them. Must be called before FindOptimalConfiguration, as children copy
// the values when they are created.
void Vp8PartitionAggregator::SetPriorMinMax(int min_size, int max_size) {
  TAVRO_CHECK(root_ != nullptr) << "root_";
  TAVRO_CHECK(min_size >= 0) << "min_size >= 0";
  TAVRO_CHECK(max_size >= min_size) << "max_size >= min_size";
  root_->set_min_parent_size(min_size);
  root_->set_max_parent_size(max_size);
}

Vp8PartitionAggregator::ConfigVec Vp8PartitionAggregator::FindOptimalConfiguration(int max_size,
                                                                                   int penalty) {
  TAVRO_CHECK(root_ != nullptr) << "root_";
  // With each partition fitting a packet by itself, starting a new packet is a way forward at each
  // level, so the search reaches a leaf that places the last partition.
  TAVRO_CHECK(max_size >= static_cast<int>(largest_partition_size_))
      << "max_size >= largest_partition_size_";
  PartitionTreeNode* opt = root_->GetOptimalNode(max_size, penalty);
  ConfigVec config_vector(num_partitions_, 0);
  PartitionTreeNode* node = opt;
  int packet_index = opt->NumPackets() - 1;
  // The tree has one level per partition, so walking from the leaf to the root visits them last to
  // first. The index drops after a node that opened its packet: for three partitions where the
  // last one opens a new packet, the result is 0, 0, 1.
  for (int i = static_cast<int>(num_partitions_) - 1; i >= 0; --i) {
    TAVRO_CHECK(packet_index >= 0 && node != nullptr);
    config_vector[i] = static_cast<size_t>(packet_index);
    if (node->packet_start()) --packet_index;
    node = node->parent();
  }
  return config_vector;
}

// Adds up each run of equal packet indexes and widens the given range with the sums. A negative
// input means no range yet and is replaced by a starting value that the first sum overrides.
void Vp8PartitionAggregator::CalcMinMax(const ConfigVec& config, int* min_size,
                                        int* max_size) const {
  if (*min_size < 0) *min_size = INT_MAX;
  if (*max_size < 0) *max_size = 0;
  size_t i = 0;
  while (i < config.size()) {
    int this_size = 0;
    size_t j = 0;
    while (i + j < config.size() && config[i] == config[i + j]) {
      this_size += static_cast<int>(size_vector_[i + j]);
      ++j;
    }
    i += j;
    *min_size = std::min(*min_size, this_size);
    *max_size = std::max(*max_size, this_size);
  }
}

// Picks the fragment count whose piece size lies closest to the range min_size to max_size, at a
// cost of penalty per fragment. For 2000 bytes, a limit of 1000, penalty 1 and a range of 100 to
// 700, two pieces of 1000 cost 302, three of 667 cost 3 and four of 500 cost 4, so the result is
// 3.
int Vp8PartitionAggregator::CalcNumberOfFragments(int large_partition_size,
                                                  int max_payload_size, int penalty,
                                                  int min_size, int max_size) {
  TAVRO_CHECK(max_size <= max_payload_size) << "max_size <= max_payload_size";
  TAVRO_CHECK(min_size <= max_size) << "min_size <= max_size";
  TAVRO_CHECK(max_payload_size > 0) << "max_payload_size > 0";
  const int min_number_of_fragments =
      (large_partition_size + max_payload_size - 1) / max_payload_size;
  // No aggregates yet: no sizes to come close to.
  if (min_size < 0 || max_size < 0) return min_number_of_fragments;
  // More pieces than this would only fall further below min_size. As min_size is at most
  // max_payload_size, the bound is not below the minimum count and the loop runs at least once.
  const int max_number_of_fragments = (large_partition_size + min_size - 1) / min_size;
  int num_fragments = -1;
  int best_cost = INT_MAX;
  for (int n = min_number_of_fragments; n <= max_number_of_fragments; ++n) {
    const int fragment_size = (large_partition_size + n - 1) / n;
    int cost;
    if (fragment_size < min_size) {
      cost = min_size - fragment_size + n * penalty;
    } else if (fragment_size > max_size) {
      cost = fragment_size - max_size + n * penalty;
    } else {
      cost = n * penalty;
    }
    if (fragment_size <= max_payload_size && cost < best_cost) {
      num_fragments = n;
      best_cost = cost;
    }
  }
  TAVRO_CHECK(num_fragments > 0) << "num_fragments > 0";
  return num_fragments;
}

// Fills parsed from one RTP payload. On success the payload pointer refers into data, so the
// packet buffer must outlive it. Fields are written while parsing, so after false the contents of
// parsed must not be used.
bool ParseVp8PayloadDescriptor(const uint8_t* data, size_t length,
                               RtpDepacketizer::ParsedPayload* parsed) {
  if (length == 0) return false;
  RTPVideoHeader& video = parsed->type.Video;
  RTPVideoHeaderVP8& vp8 = video.codecHeader.VP8;
  // Resets the fields first, so that those absent from the descriptor keep their initial values
  // instead of a previous packet's.
  vp8.InitRTPVideoHeaderVP8();

  const bool extension = (data[0] & 0x80) != 0;
  vp8.nonReference = (data[0] & 0x20) != 0;
  const bool beginning_of_partition = (data[0] & 0x10) != 0;
  vp8.beginningOfPartition = beginning_of_partition;
  vp8.partitionId = data[0] & 0x0F;
  if (vp8.partitionId > kVp8MaxPartitionId) return false;
  size_t position = 1;

  if (extension) {
    if (position >= length) return false;
    const uint8_t x_field = data[position++];
    const bool has_picture_id = (x_field & 0x80) != 0;
    const bool has_tl0 = (x_field & 0x40) != 0;
    const bool has_tid = (x_field & 0x20) != 0;
    const bool has_key_idx = (x_field & 0x10) != 0;
    if (has_picture_id) {
      if (position >= length) return false;
      vp8.pictureId = data[position] & 0x7F;
      if (data[position] & 0x80) {  // 15-bit picture id
        if (position + 1 >= length) return false;
        vp8.pictureId = static_cast<int16_t>((vp8.pictureId << 8) | data[position + 1]);
        ++position;
      }
      ++position;
    }
    if (has_tl0) {
      if (position >= length) return false;
      vp8.tl0PicIdx = data[position++];
    }
    if (has_tid || has_key_idx) {
      if (position >= length) return false;
      if (has_tid) {
        vp8.temporalIdx = static_cast<uint8_t>((data[position] >> 6) & 0x03);
        vp8.layerSync = (data[position] & 0x20) != 0;
      }
      if (has_key_idx) vp8.keyIdx = data[position] & 0x1F;
      ++position;
    }
  }
  // A descriptor must be followed by at least one payload byte; the read of payload[0] below
  // depends on it.
  if (position >= length) {
    if (short_descriptor_lines.Due(DropCounter::MonotonicMs())) {
      Trace::Add(kTraceError, kTraceRtpRtcp, -1,
                 "Error parsing VP8 payload descriptor; payload too short");
    }
    return false;
  }

  const uint8_t* payload = data + position;
  const size_t payload_length = length - position;
  // Bit 0 of the frame tag is 0 for a key frame, which starts partition 0.
  const bool key_frame = beginning_of_partition && vp8.partitionId == 0 && (payload[0] & 0x01) == 0;
  video.codec = kRtpVideoVp8;
  // True for the packet that opens the frame, not for packets that open a later partition.
  video.isFirstPacket = beginning_of_partition && vp8.partitionId == 0;
  video.width = 0;
  video.height = 0;
  if (key_frame) {
    // The sizes sit in bytes 6 to 9, so a key frame's first packet must carry the full header.
    if (payload_length < kVp8KeyFrameHeaderBytes) return false;
    // Little-endian with the size in the low 14 bits; the mask removes the two scaling bits. Bytes
    // 0x80, 0x02 give 640.
    video.width = static_cast<uint16_t>((payload[6] | (payload[7] << 8)) & 0x3FFF);
    video.height = static_cast<uint16_t>((payload[8] | (payload[9] << 8)) & 0x3FFF);
  }
  // The key frame test needs the start of partition 0, so later packets of a key frame are
  // reported as delta, with width and height 0.
  parsed->frame_type = key_frame ? kVideoFrameKey : kVideoFrameDelta;
  parsed->payload = payload;
  parsed->payload_length = payload_length;
  return true;
}

}  // namespace TavroRTC
