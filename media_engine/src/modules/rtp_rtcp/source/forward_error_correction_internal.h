// ULPFEC packet masks: which media packets of a group each FEC packet protects.
#pragma once

#include <cstdint>

#include "modules/rtp_rtcp/source/forward_error_correction.h"

namespace TavroRTC {
namespace internal {

// The mask table of one group: bursty for bursty loss and up to 12 media packets,
// otherwise random.
class PacketMaskTable {
 public:
  PacketMaskTable(FecMaskType fec_mask_type, int num_media_packets);

  FecMaskType fec_mask_type() const { return fec_mask_type_; }
  // The table's entry for m media and n FEC packets: n rows of 2 bytes (m <= 16) or 6.
  void Entry(int num_media_packets, int num_fec_packets, uint8_t* rows) const;

 private:
  FecMaskType fec_mask_type_;
};

// Mask bytes per row for a group of num_media_packets (or columns).
int MaskBytes(int num_media_packets);

// Writes num_fec_packets rows of MaskBytes(num_media_packets) bytes into packet_mask.
void GeneratePacketMasks(int num_media_packets, int num_fec_packets, int num_imp_packets,
                         bool use_unequal_protection, const PacketMaskTable& mask_table,
                         uint8_t* packet_mask);

}  // namespace internal
}  // namespace TavroRTC
