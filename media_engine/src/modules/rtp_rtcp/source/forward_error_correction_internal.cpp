// The mask tables. A few entries are fixed by what peers have always sent for small
// groups; every other entry follows one rule:
// - random table: FEC row i protects the media packets j with j mod n == i (each packet
//   is protected exactly once, and with n <= m every row protects at least one packet);
// - bursty table: with slot(j) = j mod n, row 0 protects slot 0 and row k > 0 protects
//   slots k - 1 and k, so neighbouring packets lean on different rows and every packet is
//   covered once or twice.
// Receivers read the masks from the FEC packets, so the tables only shape what this side
// sends.
#include "modules/rtp_rtcp/source/forward_error_correction_internal.h"

#include <cstring>

#include "system_wrappers/interface/checks.h"

namespace TavroRTC {
namespace internal {

namespace {

struct FixedEntry {
  int media;
  int fec;
  uint8_t rows[6 * 4];  // fec rows of MaskBytes(media) bytes
};

const FixedEntry kRandomFixed[] = {
    {1, 1, {0x80, 0x00}},
    {2, 2, {0xc0, 0x00, 0x80, 0x00}},
    {3, 2, {0xc0, 0x00, 0xa0, 0x00}},
    {4, 4, {0xc0, 0x00, 0xa0, 0x00, 0x30, 0x00, 0x50, 0x00}},
    {12, 2, {0xec, 0xc0, 0x93, 0xb0}},
    {48, 1, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
};

const FixedEntry kBurstyFixed[] = {
    {2, 2, {0x80, 0x00, 0xc0, 0x00}},
    {4, 3, {0xc0, 0x00, 0x60, 0x00, 0x90, 0x00}},
};

const int kMaxBurstyMediaPackets = 12;

void SetBit(uint8_t* row, int bit) { row[bit >> 3] |= static_cast<uint8_t>(0x80 >> (bit & 7)); }

bool FindFixed(const FixedEntry* table, size_t count, int m, int n, uint8_t* rows) {
  for (size_t i = 0; i < count; ++i) {
    if (table[i].media == m && table[i].fec == n) {
      memcpy(rows, table[i].rows, static_cast<size_t>(n * MaskBytes(m)));
      return true;
    }
  }
  return false;
}

}  // namespace

int MaskBytes(int num_media_packets) {
  return num_media_packets > 16 ? static_cast<int>(ForwardErrorCorrection::kMaskSizeLBitSet)
                                : static_cast<int>(ForwardErrorCorrection::kMaskSizeLBitClear);
}

PacketMaskTable::PacketMaskTable(FecMaskType fec_mask_type, int num_media_packets) {
  TAVRO_CHECK(fec_mask_type == kFecMaskRandom || fec_mask_type == kFecMaskBursty);
  TAVRO_CHECK(num_media_packets <= static_cast<int>(ForwardErrorCorrection::kMaxMediaPackets))
      << "num_media_packets <= static_cast<int>(sizeof(kPacketMaskRandomTbl) / "
         "sizeof(*kPacketMaskRandomTbl))";
  fec_mask_type_ = (fec_mask_type == kFecMaskBursty && num_media_packets <= kMaxBurstyMediaPackets)
                       ? kFecMaskBursty
                       : kFecMaskRandom;
}

void PacketMaskTable::Entry(int m, int n, uint8_t* rows) const {
  TAVRO_CHECK(m > 0 && m <= static_cast<int>(ForwardErrorCorrection::kMaxMediaPackets));
  TAVRO_CHECK(n > 0 && n <= m);
  const int mask_bytes = MaskBytes(m);
  memset(rows, 0, static_cast<size_t>(n * mask_bytes));
  if (fec_mask_type_ == kFecMaskBursty) {
    if (FindFixed(kBurstyFixed, sizeof(kBurstyFixed) / sizeof(kBurstyFixed[0]), m, n, rows)) return;
    for (int j = 0; j < m; ++j) {
      const int slot = j % n;
      SetBit(rows + slot * mask_bytes, j);
      if (slot + 1 < n) SetBit(rows + (slot + 1) * mask_bytes, j);
    }
    return;
  }
  if (FindFixed(kRandomFixed, sizeof(kRandomFixed) / sizeof(kRandomFixed[0]), m, n, rows)) return;
  for (int j = 0; j < m; ++j) SetBit(rows + (j % n) * mask_bytes, j);
}

void GeneratePacketMasks(int num_media_packets, int num_fec_packets, int num_imp_packets,
                         bool use_unequal_protection, const PacketMaskTable& mask_table,
                         uint8_t* packet_mask) {
  TAVRO_CHECK(num_media_packets > 0) << "num_media_packets > 0";
  TAVRO_CHECK(num_fec_packets <= num_media_packets && num_fec_packets > 0)
      << "num_fec_packets <= num_media_packets && num_fec_packets > 0";
  TAVRO_CHECK(num_imp_packets <= num_media_packets && num_imp_packets >= 0)
      << "num_imp_packets <= num_media_packets && num_imp_packets >= 0";
  const int mask_bytes = MaskBytes(num_media_packets);
  if (!use_unequal_protection || num_imp_packets == 0) {
    mask_table.Entry(num_media_packets, num_fec_packets, packet_mask);
    return;
  }
  // Unequal protection: the first rows protect only the important packets, the rest the
  // whole group.
  int num_fec_for_imp = static_cast<int>(num_fec_packets * 0.5);
  if (num_imp_packets < num_fec_for_imp) num_fec_for_imp = num_imp_packets;
  if (num_fec_packets == 1 && num_media_packets > 2 * num_imp_packets) num_fec_for_imp = 0;
  memset(packet_mask, 0, static_cast<size_t>(num_fec_packets * mask_bytes));
  if (num_fec_for_imp > 0) {
    uint8_t imp_rows[ForwardErrorCorrection::kMaxFecPackets * ForwardErrorCorrection::kMaskSizeLBitSet];
    mask_table.Entry(num_imp_packets, num_fec_for_imp, imp_rows);
    const int imp_bytes = MaskBytes(num_imp_packets);
    for (int row = 0; row < num_fec_for_imp; ++row) {
      memcpy(packet_mask + row * mask_bytes, imp_rows + row * imp_bytes,
             static_cast<size_t>(imp_bytes < mask_bytes ? imp_bytes : mask_bytes));
    }
  }
  const int num_fec_remaining = num_fec_packets - num_fec_for_imp;
  if (num_fec_remaining > 0) {
    mask_table.Entry(num_media_packets, num_fec_remaining,
                     packet_mask + num_fec_for_imp * mask_bytes);
  }
}

}  // namespace internal
}  // namespace TavroRTC
