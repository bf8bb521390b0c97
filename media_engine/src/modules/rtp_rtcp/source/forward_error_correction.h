// Generic forward error correction for RTP (ULPFEC, RFC 5109): XOR parity packets over
// groups of up to 48 media packets, and the decoder that rebuilds a lost media packet from
// a parity packet that misses exactly it. Not locked: the encoder is used under the RTP
// video sender's lock, the decoder under the ULPFEC receiver's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <vector>

#include "modules/rtp_rtcp/interface/rtp_rtcp_defines.h"

namespace TavroRTC {

enum FecMaskType {
  kFecMaskRandom = 0,
  kFecMaskBursty = 1,
};

struct FecProtectionParams {
  int fec_rate = 0;  // FEC packets per media packet in 1/256, 0..255
  bool use_uep_protection = false;
  int max_fec_frames = 0;
  FecMaskType fec_mask_type = kFecMaskRandom;
};

class ForwardErrorCorrection {
 public:
  static const unsigned int kMaxMediaPackets = 48;
  static const unsigned int kMaxFecPackets = 48;
  // Room of every packet buffer.
  static const size_t kMaxPacketLength = 1400;
  static const size_t kFecHeaderSize = 10;
  static const size_t kUlpHeaderSizeLBitSet = 2 + 6;
  static const size_t kUlpHeaderSizeLBitClear = 2 + 2;
  static const size_t kMaskSizeLBitSet = 6;
  static const size_t kMaskSizeLBitClear = 2;
  // IPv4 and UDP headers: a media packet plus FEC overhead plus these must fit the buffer.
  static const size_t kTransportOverhead = 28;

  class PacketPool;

  // One packet's bytes, reference counted. Packets of the decoder come from its pool and
  // go back to it when the last reference is released; others are deleted.
  class Packet {
   public:
    Packet();
    virtual ~Packet() {}
    int32_t AddRef();
    int32_t Release();

    uint16_t length;
    uint8_t data[kMaxPacketLength];

   private:
    friend class PacketPool;
    int32_t ref_count_;
    PacketPool* pool_;
  };

  // Ordered by sequence number in 16-bit wrap order.
  class SortablePacket {
   public:
    static bool LessThan(const SortablePacket* first, const SortablePacket* second);
    uint16_t seq_num = 0;
  };

  // A packet handed to the decoder: a media packet or an FEC packet.
  class ReceivedPacket : public SortablePacket {
   public:
    uint32_t ssrc = 0;
    bool is_fec = false;
    bool handed_on = false;  // a media packet already offered to the receiver's callback
    Packet* pkt = nullptr;   // holds a reference
  };

  // A media packet seen or rebuilt by the decoder.
  class RecoveredPacket : public SortablePacket {
   public:
    bool was_recovered = false;
    bool returned = false;  // handed on to the receiver's callback
    uint8_t length_recovery[2] = {0, 0};
    Packet* pkt = nullptr;  // holds a reference
  };

  typedef std::list<Packet*> PacketList;
  typedef std::vector<ReceivedPacket> ReceivedPacketList;
  // In sequence order; owned by the caller, objects freed through ResetState.
  typedef std::vector<RecoveredPacket*> RecoveredPacketList;

  explicit ForwardErrorCorrection(int32_t id);
  virtual ~ForwardErrorCorrection();

  ForwardErrorCorrection(const ForwardErrorCorrection&) = delete;
  ForwardErrorCorrection& operator=(const ForwardErrorCorrection&) = delete;

  // Writes into fec_packet_list pointers to this object's own packets, valid until the
  // next call. 0 or -1.
  int32_t GenerateFEC(const PacketList& media_packet_list, uint8_t protection_factor,
                      int num_important_packets, bool use_unequal_protection,
                      FecMaskType fec_mask_type, PacketList* fec_packet_list);

  // Takes every packet of received_packet_list (which ends up empty), and adds recovered
  // media packets to recovered_packet_list. Malformed FEC packets are dropped. 0.
  int32_t DecodeFEC(ReceivedPacketList* received_packet_list,
                    RecoveredPacketList* recovered_packet_list);

  // (media * factor + 128) >> 8, at least 1 for a factor above 0.
  int GetNumberOfFecPackets(int num_media_packets, int protection_factor);
  // FEC header + the long ULP level header.
  static size_t PacketOverhead();
  // Frees every recovered packet and every held FEC packet.
  void ResetState(RecoveredPacketList* recovered_packet_list);

  // A packet of length 0 from the decoder's pool, with one reference. zeroed fills its
  // bytes with 0.
  Packet* NewPacket(bool zeroed);
  // Whether DecodeFEC rebuilt a packet since the last call; clears the mark.
  bool TakeRecoveredMark() {
    const bool recovered = recovered_mark_;
    recovered_mark_ = false;
    return recovered;
  }
  void MarkRecovered() { recovered_mark_ = true; }
  // Fills the decoder's pools with as many packets and records as a full history holds,
  // so that a running stream allocates nothing.
  void ReserveDecoderPools();

 private:
  struct ProtectedPacket {
    uint16_t seq_num;
    Packet* pkt;  // null while missing; holds a reference otherwise
  };

  struct FecPacket {
    std::vector<ProtectedPacket> protected_pkt_list;
    uint16_t seq_num = 0;
    uint32_t ssrc = 0;
    Packet* pkt = nullptr;
    // Set when it arrives or one of its protected packets turns up: only then can the
    // number it misses have changed since recovery last looked at it.
    bool changed = true;
  };
  typedef std::vector<FecPacket*> FecPacketList;

  void GenerateFecUlpHeaders(const PacketList& media_packet_list, const uint8_t* packet_mask,
                             bool l_bit, int num_fec_packets);
  void GenerateFecBitStrings(const PacketList& media_packet_list, const uint8_t* packet_mask,
                             int num_fec_packets, bool l_bit);
  // Inserts zero columns for sequence gaps; returns the new column count, or -1.
  int InsertZerosInBitMasks(const PacketList& media_packets, uint8_t* packet_mask,
                            int num_mask_bytes, int num_fec_packets);

  void InsertPackets(ReceivedPacketList* received_packet_list,
                     RecoveredPacketList* recovered_packet_list);
  void InsertMediaPacket(ReceivedPacket* rx_packet, RecoveredPacketList* recovered_packet_list);
  void InsertFECPacket(ReceivedPacket* rx_packet, const RecoveredPacketList* recovered_packet_list);
  void UpdateCoveringFECPackets(RecoveredPacket* packet);
  void AttemptRecover(RecoveredPacketList* recovered_packet_list);
  // False when the FEC packet cannot describe a packet that fits a buffer.
  bool RecoverPacket(const FecPacket* fec_packet, RecoveredPacket* rec_packet_to_insert);
  static int NumCoveredPacketsMissing(const FecPacket* fec_packet);
  static void InsertRecovered(RecoveredPacket* packet, RecoveredPacketList* list);
  // The recovered packet with this sequence number, or null.
  static RecoveredPacket* FindRecovered(const RecoveredPacketList& list, uint16_t seq_num);
  void DiscardOldRecoveredPackets(RecoveredPacketList* recovered_packet_list);
  void DiscardFECPacket(FecPacket* fec_packet);
  void FreeRecoveredPacket(RecoveredPacket* packet);

  RecoveredPacket* NewRecoveredPacket();
  FecPacket* NewFecPacket();

  const int32_t id_;
  std::vector<Packet> generated_fec_packets_;
  FecPacketList fec_packet_list_;
  bool fec_packet_received_;
  bool recovered_mark_ = false;
  PacketPool* packet_pool_;
  std::vector<RecoveredPacket*> free_recovered_;
  std::vector<FecPacket*> free_fec_;
};

}  // namespace TavroRTC
