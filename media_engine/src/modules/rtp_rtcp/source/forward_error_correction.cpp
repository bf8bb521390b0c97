/*
 * Builds ULPFEC packets for a frame's media packets and, on the receive side, rebuilds lost media
 * packets from them. GenerateFEC chooses a mask row for each FEC packet, widens the mask over
 * sequence gaps, XORs the covered packets together and then writes the headers. DecodeFEC files
 * received packets into a media history owned by the caller and an FEC list held here, and
 * AttemptRecover then rebuilds what it can. Both lists share reference-counted packets that go
 * back to a pool. The object takes no lock of its own, so its callers must serialise their calls.
 */
#include "modules/rtp_rtcp/source/forward_error_correction.h"

#include <algorithm>
#include <cstring>

#include "modules/rtp_rtcp/source/forward_error_correction_internal.h"
#include "modules/rtp_rtcp/source/rtp_utility.h"
#include "system_wrappers/interface/checks.h"
#include "system_wrappers/interface/drop_counter.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {

namespace {
// Any sender can send FEC packets without a mask, or too short for their headers: each
// warning is written once per burst.
BurstLineGate zero_mask_lines;
BurstLineGate malformed_fec_lines;
}  // namespace

namespace {

// Packets, recovered records and FEC records kept for reuse by one decoder; beyond this
// they are freed.
const size_t kMaxPooledObjects = 256;

// Reads bytes 2 and 3 of the RTP header, so the packet must hold a complete header.
uint16_t SequenceNumberOf(const ForwardErrorCorrection::Packet* packet) {
  return RtpUtility::BufferToUWord16(packet->data + 2);
}

// The two sizes differ only in the mask, which the L bit lengthens; the FEC payload starts right
// behind it.
size_t UlpHeaderSize(bool l_bit) {
  return l_bit ? ForwardErrorCorrection::kUlpHeaderSizeLBitSet
               : ForwardErrorCorrection::kUlpHeaderSizeLBitClear;
}

// dst[i] ^= src[i] for count bytes, a word at a time.
void XorBytes(uint8_t* dst, const uint8_t* src, size_t count) {
  // memcpy keeps the word accesses legal at any alignment, as payloads start at offsets such as 12
  // that need not be multiples of 8. For 20 bytes the first loop does two words and the second the
  // last four bytes.
  size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    uint64_t a;
    uint64_t b;
    memcpy(&a, dst + i, 8);
    memcpy(&b, src + i, 8);
    a ^= b;
    memcpy(dst + i, &a, 8);
  }
  for (; i < count; ++i) dst[i] ^= src[i];
}

// a comes before b in 16-bit wrap order.
bool IsOlder(uint16_t a, uint16_t b) { return a != b && static_cast<int16_t>(b - a) >= 0; }

}  // namespace

// Keeps released decoder packets for reuse, so that a steady stream allocates nothing.
class ForwardErrorCorrection::PacketPool {
 public:
  // Frees only the packets that are back in the pool. A packet still referenced elsewhere would
  // keep a dangling pool_, so references must be released before the pool goes.
  ~PacketPool() {
    for (Packet* packet : free_) delete packet;
  }

  // The caller receives the one reference. The data bytes of a reused packet are left as its last
  // user wrote them; only the length is reset.
  Packet* Get() {
    Packet* packet;
    if (free_.empty()) {
      packet = new Packet;
      packet->pool_ = this;
    } else {
      packet = free_.back();
      free_.pop_back();
    }
    packet->length = 0;
    packet->ref_count_ = 1;
    return packet;
  }

  void Put(Packet* packet) {
    if (free_.size() >= kMaxPooledObjects) {
      delete packet;
      return;
    }
    free_.push_back(packet);
  }

  // Reserving room for the maximum up front means that Put never has to grow the vector, whatever
  // the count asked for here.
  void Reserve(size_t count) {
    free_.reserve(kMaxPooledObjects);
    while (free_.size() < count) {
      Packet* packet = new Packet;
      packet->pool_ = this;
      free_.push_back(packet);
    }
  }

 private:
  std::vector<Packet*> free_;
};

// A packet built outside the pool starts with no reference and no pool. The members of
// generated_fec_packets_ are of this kind: the vector owns them, so they must not be released like
// decoder packets.
ForwardErrorCorrection::Packet::Packet() : length(0), ref_count_(0), pool_(nullptr) {
  memset(data, 0, sizeof(data));
}

int32_t ForwardErrorCorrection::Packet::AddRef() { return ++ref_count_; }

// The last release recycles or deletes the packet, so the caller must not touch it afterwards. The
// pool is asked first because a pooled packet deleted directly would defeat the reuse.
int32_t ForwardErrorCorrection::Packet::Release() {
  const int32_t ref_count = --ref_count_;
  if (ref_count == 0) {
    if (pool_ != nullptr) {
      pool_->Put(this);
    } else {
      delete this;
    }
  }
  return ref_count;
}

// Compares in 16-bit wrap order: 65535 comes before 0, as 0 - 65535 is 1 in 16 bits. Two numbers
// exactly 32768 apart are not less than each other either way, so a sorted list must span less
// than half the number range.
bool ForwardErrorCorrection::SortablePacket::LessThan(const SortablePacket* first,
                                                      const SortablePacket* second) {
  return first->seq_num != second->seq_num &&
         static_cast<int16_t>(second->seq_num - first->seq_num) >= 0;
}

ForwardErrorCorrection::ForwardErrorCorrection(int32_t id)
    : id_(id),
      generated_fec_packets_(kMaxMediaPackets),
      fec_packet_received_(false),
      packet_pool_(new PacketPool) {
  fec_packet_list_.reserve(kMaxFecPackets + 1);
}

// The recovered list belongs to the caller, who must empty it through ResetState first, because
// its packets point into the pool deleted here. The pool goes last since DiscardFECPacket still
// returns packets to it.
ForwardErrorCorrection::~ForwardErrorCorrection() {
  for (FecPacket* fec_packet : fec_packet_list_) DiscardFECPacket(fec_packet);
  fec_packet_list_.clear();
  for (RecoveredPacket* packet : free_recovered_) delete packet;
  for (FecPacket* packet : free_fec_) delete packet;
  delete packet_pool_;
}

// With zeroed false the buffer may hold bytes of an earlier packet, so the caller must write
// everything up to the length it sets. The caller owns the returned reference.
ForwardErrorCorrection::Packet* ForwardErrorCorrection::NewPacket(bool zeroed) {
  Packet* packet = packet_pool_->Get();
  if (zeroed) memset(packet->data, 0, sizeof(packet->data));
  return packet;
}

// Fills the free lists before the first packet arrives, so that decoding need not allocate while
// it runs. An object that only generates FEC has no need of this call.
void ForwardErrorCorrection::ReserveDecoderPools() {
  // A full history: 48 recovered and 48 FEC packets, and the few being received.
  const size_t kHistory = kMaxMediaPackets + kMaxFecPackets + 8;
  packet_pool_->Reserve(kHistory);
  free_recovered_.reserve(kMaxPooledObjects);
  while (free_recovered_.size() < kMaxMediaPackets + 2) free_recovered_.push_back(new RecoveredPacket);
  free_fec_.reserve(kMaxPooledObjects);
  while (free_fec_.size() < kMaxFecPackets + 2) {
    FecPacket* packet = new FecPacket;
    packet->protected_pkt_list.reserve(kMaxMediaPackets);
    free_fec_.push_back(packet);
  }
}

// A reused record is reset to its defaults, so no flag or packet pointer of its previous use
// survives.
ForwardErrorCorrection::RecoveredPacket* ForwardErrorCorrection::NewRecoveredPacket() {
  if (free_recovered_.empty()) return new RecoveredPacket;
  RecoveredPacket* packet = free_recovered_.back();
  free_recovered_.pop_back();
  *packet = RecoveredPacket();
  return packet;
}

// A reused record keeps the capacity of its protected list, which is why the fields are reset one
// by one. changed starts as true so that AttemptRecover looks at a new FEC packet at least once.
ForwardErrorCorrection::FecPacket* ForwardErrorCorrection::NewFecPacket() {
  FecPacket* packet;
  if (free_fec_.empty()) {
    packet = new FecPacket;
    packet->protected_pkt_list.reserve(kMaxMediaPackets);
  } else {
    packet = free_fec_.back();
    free_fec_.pop_back();
  }
  packet->protected_pkt_list.clear();
  packet->ssrc = 0;
  packet->seq_num = 0;
  packet->pkt = nullptr;
  packet->changed = true;
  return packet;
}

// Drops the history's reference only. FEC packets that cover this packet hold references of their
// own, so its bytes can outlive the record. A null packet is accepted, as after a failed rebuild.
void ForwardErrorCorrection::FreeRecoveredPacket(RecoveredPacket* packet) {
  if (packet->pkt != nullptr) packet->pkt->Release();
  packet->pkt = nullptr;
  if (free_recovered_.size() >= kMaxPooledObjects) {
    delete packet;
  } else {
    free_recovered_.push_back(packet);
  }
}

// Releases the FEC packet and each media packet it points at. The caller must also take the record
// out of fec_packet_list_, since it may be handed out again by NewFecPacket.
void ForwardErrorCorrection::DiscardFECPacket(FecPacket* fec_packet) {
  for (ProtectedPacket& protected_packet : fec_packet->protected_pkt_list) {
    if (protected_packet.pkt != nullptr) protected_packet.pkt->Release();
  }
  fec_packet->protected_pkt_list.clear();
  if (fec_packet->pkt != nullptr) fec_packet->pkt->Release();
  fec_packet->pkt = nullptr;
  if (free_fec_.size() >= kMaxPooledObjects) {
    delete fec_packet;
  } else {
    free_fec_.push_back(fec_packet);
  }
}

// protection_factor is in 1/256 of the media packets. Ten packets at 77 give (770 + 128) >> 8 = 3.
int ForwardErrorCorrection::GetNumberOfFecPackets(int num_media_packets, int protection_factor) {
  // Rounded to the nearest, and at least one packet when protection is asked for.
  int num_fec_packets = (num_media_packets * protection_factor + (1 << 7)) >> 8;
  // Two packets at factor 50 give (100 + 128) >> 8 = 0, which is raised to 1 here.
  if (protection_factor > 0 && num_fec_packets == 0) num_fec_packets = 1;
  // Holds for factors up to 255: 48 packets at 255 give (12240 + 128) >> 8 = 48, exactly the
  // limit.
  TAVRO_CHECK(num_fec_packets <= num_media_packets);
  return num_fec_packets;
}

// Counts the longer ULP header, because GenerateFEC checks packet sizes before it knows whether
// sequence gaps will force the long mask.
size_t ForwardErrorCorrection::PacketOverhead() { return kFecHeaderSize + kUlpHeaderSizeLBitSet; }

// The list must be in sending order, with rising sequence numbers. The results are pointers into
// generated_fec_packets_, so they stay owned by this object and the next successful call
// overwrites them. A factor of 0 returns 0 with an empty list; an error returns -1 and adds
// nothing to the list.
int32_t ForwardErrorCorrection::GenerateFEC(const PacketList& media_packet_list,
                                            uint8_t protection_factor, int num_important_packets,
                                            bool use_unequal_protection, FecMaskType fec_mask_type,
                                            PacketList* fec_packet_list) {
  const uint16_t num_media_packets = static_cast<uint16_t>(media_packet_list.size());
  if (num_media_packets == 0) {
    Trace::Add(kTraceError, kTraceRtpRtcp, id_, "%s media packet list is empty", "GenerateFEC");
    return -1;
  }
  if (!fec_packet_list->empty()) {
    Trace::Add(kTraceError, kTraceRtpRtcp, id_, "%s FEC packet list is not empty", "GenerateFEC");
    return -1;
  }
  if (num_media_packets > kMaxMediaPackets) {
    Trace::Add(kTraceError, kTraceRtpRtcp, id_, "%s can only protect %d media packets per frame; %d requested",
               "GenerateFEC", kMaxMediaPackets, num_media_packets);
    return -1;
  }
  // This first choice depends on the number of packets alone and fixes the row width of the mask
  // generated below. It is made again once gaps in the sequence numbers are known.
  bool l_bit = num_media_packets > 8 * kMaskSizeLBitClear;
  int num_mask_bytes = l_bit ? kMaskSizeLBitSet : kMaskSizeLBitClear;
  if (num_important_packets > num_media_packets) {
    Trace::Add(kTraceError, kTraceRtpRtcp, id_,
               "Number of important packets (%d) greater than number of media packets (%d)",
               num_important_packets, num_media_packets);
    return -1;
  }
  if (num_important_packets < 0) {
    Trace::Add(kTraceError, kTraceRtpRtcp, id_, "Number of important packets (%d) less than zero",
               num_important_packets);
    return -1;
  }
  for (const Packet* media_packet : media_packet_list) {
    if (media_packet->length < kRtpHeaderSize) {
      Trace::Add(kTraceError, kTraceRtpRtcp, id_, "%s media packet (%d bytes) is smaller than RTP header",
                 "GenerateFEC", media_packet->length);
      return -1;
    }
    // The FEC packet carries the media packet's bytes behind its 12-byte header.
    if (media_packet->length + PacketOverhead() + kTransportOverhead > kMaxPacketLength) {
      Trace::Add(kTraceError, kTraceRtpRtcp, id_,
                 "%s media packet (%d bytes) with overhead is larger than MTU(%d)", "GenerateFEC",
                 media_packet->length, static_cast<int>(kMaxPacketLength));
      return -1;
    }
  }

  const int num_fec_packets = GetNumberOfFecPackets(num_media_packets, protection_factor);
  if (num_fec_packets == 0) return 0;
  for (int i = 0; i < num_fec_packets; ++i) {
    // The XOR in GenerateFecBitStrings accumulates into these buffers, so bytes left from the
    // previous frame would spoil the result.
    memset(generated_fec_packets_[i].data, 0, kMaxPacketLength);
    generated_fec_packets_[i].length = 0;  // nothing written yet
    fec_packet_list->push_back(&generated_fec_packets_[i]);
  }

  const internal::PacketMaskTable mask_table(fec_mask_type, num_media_packets);
  // Sized for the longest rows, as InsertZerosInBitMasks may widen the rows in place.
  uint8_t packet_mask[kMaxFecPackets * kMaskSizeLBitSet];
  memset(packet_mask, 0, sizeof(packet_mask));
  // Gives one row per FEC packet, with one bit per media packet in list order. Those bits are not
  // yet tied to sequence numbers; the next call does that.
  internal::GeneratePacketMasks(num_media_packets, num_fec_packets, num_important_packets,
                                use_unequal_protection, mask_table, packet_mask);
  const int num_columns =
      InsertZerosInBitMasks(media_packet_list, packet_mask, num_mask_bytes, num_fec_packets);
  if (num_columns < 0) {
    // The packets were put in the list before the mask was known to be usable, so they are taken
    // out again.
    fec_packet_list->clear();
    return -1;
  }
  // Gaps can push the columns past 16 although the packets are fewer: 10 packets spread over 20
  // sequence numbers need the long mask.
  l_bit = num_columns > static_cast<int>(8 * kMaskSizeLBitClear);
  // The strings must come before the headers: the header step derives the protection length from
  // the length set here and overwrites header bits that the XOR has left behind.
  GenerateFecBitStrings(media_packet_list, packet_mask, num_fec_packets, l_bit);
  GenerateFecUlpHeaders(media_packet_list, packet_mask, l_bit, num_fec_packets);
  return 0;
}

// Moves each packet's mask column to its distance from the first sequence number, since the
// receiver reads a mask bit as SN base plus its position. For numbers 10, 11 and 13 the old
// columns 0, 1, 2 become 0, 1, 3, and column 2 stays zero. Returns the number of columns, or -1
// when they do not fit or the packets are out of order.
int ForwardErrorCorrection::InsertZerosInBitMasks(const PacketList& media_packets,
                                                  uint8_t* packet_mask, int num_mask_bytes,
                                                  int num_fec_packets) {
  const int num_media_packets = static_cast<int>(media_packets.size());
  const uint16_t first_seq = SequenceNumberOf(media_packets.front());
  const uint16_t last_seq = SequenceNumberOf(media_packets.back());
  // The 16-bit difference survives the wrap: from 65534 to 1 it is 3, so the span is 4.
  const int span = static_cast<uint16_t>(last_seq - first_seq) + 1;
  // Without gaps the columns already match the sequence numbers and the mask stays as it is.
  if (num_media_packets <= 1 || span == num_media_packets) return num_media_packets;
  // The columns follow sequence numbers, one per number from the first to the last.
  if (span > static_cast<int>(kMaxMediaPackets)) return -1;
  const int new_mask_bytes = internal::MaskBytes(span);
  // Built apart from the old mask because the rows may become wider; writing in place would
  // overwrite old rows before they are read.
  uint8_t new_mask[kMaxFecPackets * kMaskSizeLBitSet];
  memset(new_mask, 0, sizeof(new_mask));
  int old_column = 0;
  uint16_t prev_seq = first_seq;
  for (const Packet* packet : media_packets) {
    const uint16_t seq = SequenceNumberOf(packet);
    const int new_column = static_cast<uint16_t>(seq - first_seq);
    // Packets must come in rising order within the span.
    if (old_column > 0 && (static_cast<uint16_t>(seq - prev_seq) == 0 ||
                           static_cast<uint16_t>(seq - prev_seq) >= 0x8000 || new_column >= span)) {
      return -1;
    }
    // The column is copied for all rows together. Columns of missing numbers are never visited and
    // stay zero, so no FEC packet claims to protect them.
    for (int row = 0; row < num_fec_packets; ++row) {
      const uint8_t old_bit =
          (packet_mask[row * num_mask_bytes + (old_column >> 3)] >> (7 - (old_column & 7))) & 1;
      if (old_bit) {
        new_mask[row * new_mask_bytes + (new_column >> 3)] |=
            static_cast<uint8_t>(0x80 >> (new_column & 7));
      }
    }
    prev_seq = seq;
    ++old_column;
  }
  memcpy(packet_mask, new_mask, static_cast<size_t>(num_fec_packets * new_mask_bytes));
  return span;
}

// Each FEC packet becomes the XOR of the media packets whose bits are set in its row. Payloads of
// different lengths count as padded with zeros, so the FEC packet is as long as the longest of
// them needs.
void ForwardErrorCorrection::GenerateFecBitStrings(const PacketList& media_packet_list,
                                                   const uint8_t* packet_mask, int num_fec_packets,
                                                   bool l_bit) {
  const int num_mask_bytes = l_bit ? kMaskSizeLBitSet : kMaskSizeLBitClear;
  const size_t fec_header_size = kFecHeaderSize + UlpHeaderSize(l_bit);
  const uint16_t seq_base = SequenceNumberOf(media_packet_list.front());
  for (int i = 0; i < num_fec_packets; ++i) {
    Packet& fec = generated_fec_packets_[i];
    const uint8_t* row = packet_mask + i * num_mask_bytes;
    for (const Packet* media : media_packet_list) {
      // The column is the distance from the first sequence number, not the index in the list, to
      // match the mask after gaps were inserted.
      const int column = static_cast<uint16_t>(SequenceNumberOf(media) - seq_base);
      if (((row[column >> 3] >> (7 - (column & 7))) & 1) == 0) continue;
      const uint16_t payload_length = static_cast<uint16_t>(media->length - kRtpHeaderSize);
      // The FEC packets start zeroed, so the first packet XORed in is copied.
      fec.data[0] ^= media->data[0];
      fec.data[1] ^= media->data[1];
      // Bytes 4 to 7 are the timestamp. The sequence number and SSRC are not XORed: the receiver
      // takes them from the mask and from the RTP header of the FEC packet.
      for (int k = 4; k < 8; ++k) fec.data[k] ^= media->data[k];
      // The payload length takes the place where a media packet has its SSRC. It lets the receiver
      // cut the rebuilt packet to its true size.
      fec.data[8] ^= static_cast<uint8_t>(payload_length >> 8);
      fec.data[9] ^= static_cast<uint8_t>(payload_length);
      XorBytes(fec.data + fec_header_size, media->data + kRtpHeaderSize, payload_length);
      const size_t fec_length = fec_header_size + payload_length;
      if (fec_length > fec.length) fec.length = static_cast<uint16_t>(fec_length);
    }
    // A row without any bit would leave the length at 0, and the header step would then underflow
    // when it subtracts the header sizes.
    TAVRO_CHECK(generated_fec_packets_[i].length);
  }
}

void ForwardErrorCorrection::GenerateFecUlpHeaders(const PacketList& media_packet_list,
                                                   const uint8_t* packet_mask, bool l_bit,
                                                   int num_fec_packets) {
  //  0                   1                   2                   3
  //  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
  // +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
  // |E|L|P|X|  CC   |M| PT recovery |            SN base            |
  // |                          TS recovery                          |
  // |        length recovery        |       Protection Length       |
  // |             mask              |    mask cont. (L bit set)     |
  const int num_mask_bytes = l_bit ? kMaskSizeLBitSet : kMaskSizeLBitClear;
  const size_t ulp_header_size = UlpHeaderSize(l_bit);
  const uint16_t seq_base = SequenceNumberOf(media_packet_list.front());
  for (int i = 0; i < num_fec_packets; ++i) {
    Packet& fec = generated_fec_packets_[i];
    // The two top bits hold the XOR of the RTP version bits at this point. They are replaced by E
    // and L, and RecoverPacket puts the version back.
    fec.data[0] &= 0x7F;  // E bit 0
    if (l_bit) {
      fec.data[0] |= 0x40;
    } else {
      fec.data[0] &= 0xBF;
    }
    RtpUtility::AssignUWord16ToBuffer(fec.data + 2, seq_base);
    // The protection length counts only the XORed payload behind both headers, which is the
    // longest payload this packet covers.
    RtpUtility::AssignUWord16ToBuffer(fec.data + 10,
                                      static_cast<uint16_t>(fec.length - kFecHeaderSize - ulp_header_size));
    memcpy(fec.data + 12, packet_mask + i * num_mask_bytes, static_cast<size_t>(num_mask_bytes));
  }
}

// Empties the media history and the FEC list together, as the numbers in one mean nothing against
// a new stretch of the other. Packets still waiting in a received list are not touched.
void ForwardErrorCorrection::ResetState(RecoveredPacketList* recovered_packet_list) {
  fec_packet_received_ = false;
  for (RecoveredPacket* packet : *recovered_packet_list) FreeRecoveredPacket(packet);
  recovered_packet_list->clear();
  for (FecPacket* fec_packet : fec_packet_list_) DiscardFECPacket(fec_packet);
  fec_packet_list_.clear();
}

void ForwardErrorCorrection::InsertRecovered(RecoveredPacket* packet, RecoveredPacketList* list) {
  // Mostly the newest: search from the back.
  auto it = list->end();
  while (it != list->begin() && SortablePacket::LessThan(packet, *(it - 1))) --it;
  // Keeps the list in rising wrap order, which FindRecovered and the removal of the oldest from
  // the front depend on.
  list->insert(it, packet);
}

// In a list of 65534, 65535 and 1, a search for 0 passes 65535 as older, stops at 1 and returns
// null because the numbers differ. The result stays owned by the list.
ForwardErrorCorrection::RecoveredPacket* ForwardErrorCorrection::FindRecovered(
    const RecoveredPacketList& list, uint16_t seq_num) {
  // The list is in sequence order: a binary search in wrap order.
  size_t low = 0;
  size_t high = list.size();
  while (low < high) {
    const size_t middle = (low + high) / 2;
    if (IsOlder(list[middle]->seq_num, seq_num)) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low < list.size() && list[low]->seq_num == seq_num ? list[low] : nullptr;
}

// Called for each packet that joins the history, whether received or rebuilt, so that the FEC
// packets waiting for it learn of it. front and back are valid here because InsertFECPacket keeps
// no FEC packet with an empty protected list.
void ForwardErrorCorrection::UpdateCoveringFECPackets(RecoveredPacket* packet) {
  for (FecPacket* fec_packet : fec_packet_list_) {
    std::vector<ProtectedPacket>& protected_list = fec_packet->protected_pkt_list;
    // The protected numbers rise from the first; skip packets that cannot cover this one.
    if (IsOlder(packet->seq_num, protected_list.front().seq_num) ||
        IsOlder(protected_list.back().seq_num, packet->seq_num)) {
      continue;
    }
    for (ProtectedPacket& protected_packet : protected_list) {
      if (protected_packet.seq_num == packet->seq_num) {
        if (protected_packet.pkt == nullptr) {
          protected_packet.pkt = packet->pkt;
          // The FEC packet takes its own reference, as the history may drop the packet before the
          // FEC packet has been used.
          protected_packet.pkt->AddRef();
          // One packet fewer is missing now, so AttemptRecover has to count again.
          fec_packet->changed = true;
        }
        break;
      }
    }
  }
}

void ForwardErrorCorrection::InsertMediaPacket(ReceivedPacket* rx_packet,
                                               RecoveredPacketList* recovered_packet_list) {
  // This also catches a packet that arrives late, after it was rebuilt: the rebuilt copy stays and
  // the late one is released.
  if (FindRecovered(*recovered_packet_list, rx_packet->seq_num) != nullptr) {
    rx_packet->pkt->Release();  // a duplicate
    rx_packet->pkt = nullptr;
    return;
  }
  RecoveredPacket* recovered = NewRecoveredPacket();
  recovered->was_recovered = false;
  // Keeps ProcessReceivedFec from delivering it a second time when it searches for rebuilt
  // packets.
  recovered->returned = true;  // the media packet was handed on when it arrived
  recovered->seq_num = rx_packet->seq_num;
  recovered->pkt = rx_packet->pkt;  // the reference moves
  rx_packet->pkt = nullptr;
  InsertRecovered(recovered, recovered_packet_list);
  UpdateCoveringFECPackets(recovered);
}

// Takes over the reference in rx_packet and leaves its pointer null on each path: the packet is
// either filed or released.
void ForwardErrorCorrection::InsertFECPacket(ReceivedPacket* rx_packet,
                                             const RecoveredPacketList* recovered_packet_list) {
  fec_packet_received_ = true;
  for (const FecPacket* fec_packet : fec_packet_list_) {
    if (fec_packet->seq_num == rx_packet->seq_num) {
      rx_packet->pkt->Release();  // a duplicate
      rx_packet->pkt = nullptr;
      return;
    }
  }
  Packet* pkt = rx_packet->pkt;
  // A packet too short for its headers, or whose protection length reaches past its end,
  // cannot be used.
  bool valid = pkt->length >= kFecHeaderSize + kUlpHeaderSizeLBitClear;
  // The flag is read only after the minimum size is confirmed, and the longer header is then
  // checked on its own.
  const bool l_bit = valid && (pkt->data[0] & 0x40) != 0;
  const size_t ulp_header_size = UlpHeaderSize(l_bit);
  // RecoverPacket copies as many bytes as the protection length says without checking again. With
  // the short mask the headers take 14 bytes, so a 50-byte packet may claim at most 36.
  valid = valid && pkt->length >= kFecHeaderSize + ulp_header_size &&
          RtpUtility::BufferToUWord16(pkt->data + 10) <= pkt->length - kFecHeaderSize - ulp_header_size;
  if (!valid) {
    if (malformed_fec_lines.Due(DropCounter::MonotonicMs())) {
      Trace::Add(kTraceWarning, kTraceRtpRtcp, id_, "FEC packet %u is malformed; dropped.",
                 rx_packet->seq_num);
    }
    pkt->Release();
    rx_packet->pkt = nullptr;
    return;
  }

  FecPacket* fec_packet = NewFecPacket();
  fec_packet->pkt = pkt;  // the reference moves
  rx_packet->pkt = nullptr;
  fec_packet->seq_num = rx_packet->seq_num;
  fec_packet->ssrc = rx_packet->ssrc;
  const uint16_t seq_num_base = RtpUtility::BufferToUWord16(pkt->data + 2);
  const size_t mask_size = l_bit ? kMaskSizeLBitSet : kMaskSizeLBitClear;
  // The highest bit of the first byte stands for SN base itself. With base 100, a set 0x20 in the
  // second byte means 100 + 8 + 2 = 110. Reading in this order makes the protected numbers rise,
  // which UpdateCoveringFECPackets uses to skip packets.
  for (size_t byte_idx = 0; byte_idx < mask_size; ++byte_idx) {
    const uint8_t mask_byte = pkt->data[12 + byte_idx];
    for (int bit_idx = 0; bit_idx < 8; ++bit_idx) {
      if (mask_byte & (0x80 >> bit_idx)) {
        fec_packet->protected_pkt_list.push_back(ProtectedPacket{
            static_cast<uint16_t>(seq_num_base + (byte_idx << 3) + bit_idx), nullptr});
      }
    }
  }
  if (fec_packet->protected_pkt_list.empty()) {
    if (zero_mask_lines.Due(DropCounter::MonotonicMs())) {
      Trace::Add(kTraceWarning, kTraceRtpRtcp, id_, "FEC packet %u has an all-zero packet mask.",
                 fec_packet->seq_num);
    }
    // The record already owns the packet, so discarding it releases both.
    DiscardFECPacket(fec_packet);
    return;
  }
  // Point at what has already arrived or been rebuilt.
  for (ProtectedPacket& protected_packet : fec_packet->protected_pkt_list) {
    // A number not found keeps a null pointer, which is how a missing packet is marked until
    // UpdateCoveringFECPackets fills it in.
    const RecoveredPacket* recovered = FindRecovered(*recovered_packet_list, protected_packet.seq_num);
    if (recovered != nullptr) {
      protected_packet.pkt = recovered->pkt;
      protected_packet.pkt->AddRef();
    }
  }
  SortablePacket key;
  key.seq_num = fec_packet->seq_num;
  // Searches from the back, as a new FEC packet is mostly the newest.
  auto it = fec_packet_list_.end();
  while (it != fec_packet_list_.begin()) {
    SortablePacket previous;
    previous.seq_num = (*(it - 1))->seq_num;
    if (!SortablePacket::LessThan(&key, &previous)) break;
    --it;
  }
  fec_packet_list_.insert(it, fec_packet);
  if (fec_packet_list_.size() > kMaxFecPackets) {
    // The front is the oldest in sequence order. That can be the packet just inserted, if it
    // arrived later than all the newer ones held.
    DiscardFECPacket(fec_packet_list_.front());
    fec_packet_list_.erase(fec_packet_list_.begin());
  }
}

// Trims from the front, so the lowest sequence numbers go first, whatever order they arrived in.
void ForwardErrorCorrection::DiscardOldRecoveredPackets(RecoveredPacketList* recovered_packet_list) {
  while (recovered_packet_list->size() > kMaxMediaPackets) {
    FreeRecoveredPacket(recovered_packet_list->front());
    recovered_packet_list->erase(recovered_packet_list->begin());
  }
}

void ForwardErrorCorrection::InsertPackets(ReceivedPacketList* received_packet_list,
                                           RecoveredPacketList* recovered_packet_list) {
  for (ReceivedPacket& rx_packet : *received_packet_list) {
    if (rx_packet.pkt == nullptr) continue;
    if (rx_packet.is_fec) {
      InsertFECPacket(&rx_packet, recovered_packet_list);
    } else {
      InsertMediaPacket(&rx_packet, recovered_packet_list);
    }
    // Trimming comes after the FEC list was updated, because it may free the record just inserted.
    // FEC packets that cover a trimmed packet keep their references.
    DiscardOldRecoveredPackets(recovered_packet_list);
  }
  // The entries can be dropped without a release: the references have moved to the lists or were
  // released on the way.
  received_packet_list->clear();
}

// Returns 0, 1 or 2, where 2 means two or more; the exact number beyond one makes no difference to
// AttemptRecover.
int ForwardErrorCorrection::NumCoveredPacketsMissing(const FecPacket* fec_packet) {
  int packets_missing = 0;
  for (const ProtectedPacket& protected_packet : fec_packet->protected_pkt_list) {
    if (protected_packet.pkt == nullptr && ++packets_missing > 1) break;
  }
  return packets_missing;
}

// Exactly one protected packet must be missing: the XOR of the FEC packet and all the others is
// then the missing one. Returns false without taking a buffer when the recovered length is
// impossible.
bool ForwardErrorCorrection::RecoverPacket(const FecPacket* fec_packet,
                                           RecoveredPacket* recovered) {
  const Packet* fec = fec_packet->pkt;
  const bool l_bit = (fec->data[0] & 0x40) != 0;
  const size_t ulp_header_size = UlpHeaderSize(l_bit);
  const uint16_t protection_length = RtpUtility::BufferToUWord16(fec->data + 10);

  // The length of the missing packet: the FEC packet's length recovery XOR the payload
  // lengths of the others. A packet that would not fit a buffer is not rebuilt.
  uint16_t length_recovery = RtpUtility::BufferToUWord16(fec->data + 8);
  uint16_t missing_seq_num = 0;
  size_t longest = 0;
  for (const ProtectedPacket& protected_packet : fec_packet->protected_pkt_list) {
    if (protected_packet.pkt == nullptr) {
      missing_seq_num = protected_packet.seq_num;
    } else {
      // With payloads of 100 and 60 bytes the sender wrote 100 ^ 60 = 88. If the 60-byte packet
      // arrived, 88 ^ 60 gives back 100.
      length_recovery ^= static_cast<uint16_t>(protected_packet.pkt->length - kRtpHeaderSize);
      longest = std::max<size_t>(longest, protected_packet.pkt->length);
    }
  }
  if (static_cast<size_t>(length_recovery) + kRtpHeaderSize > kMaxPacketLength) return false;

  Packet* pkt = NewPacket(false);
  recovered->pkt = pkt;
  // Fits both buffers, as InsertFECPacket has checked the protection length against the end of the
  // FEC packet, whose headers are longer than the RTP header written here.
  memcpy(pkt->data + kRtpHeaderSize, fec->data + kFecHeaderSize + ulp_header_size, protection_length);
  // What the FEC payload does not cover reads as zeros (only a broken sender leaves any).
  const size_t covered = kRtpHeaderSize + protection_length;
  // The pooled buffer may hold old bytes, so the zeros must reach as far as the rebuilt packet and
  // the longest packet XORed in below.
  const size_t needed = std::max<size_t>(longest, length_recovery + kRtpHeaderSize);
  if (needed > covered) memset(pkt->data + covered, 0, needed - covered);
  recovered->length_recovery[0] = static_cast<uint8_t>(length_recovery >> 8);
  recovered->length_recovery[1] = static_cast<uint8_t>(length_recovery);
  pkt->data[0] = fec->data[0];
  pkt->data[1] = fec->data[1];
  memcpy(pkt->data + 4, fec->data + 4, 4);  // timestamp recovery
  // The SSRC is not part of the XOR; it comes from the RTP packet that carried the FEC data.
  RtpUtility::AssignUWord32ToBuffer(pkt->data + 8, fec_packet->ssrc);
  for (const ProtectedPacket& protected_packet : fec_packet->protected_pkt_list) {
    const Packet* media = protected_packet.pkt;
    if (media == nullptr) continue;
    pkt->data[0] ^= media->data[0];
    pkt->data[1] ^= media->data[1];
    for (int k = 4; k < 8; ++k) pkt->data[k] ^= media->data[k];
    if (media->length > kRtpHeaderSize) {
      XorBytes(pkt->data + kRtpHeaderSize, media->data + kRtpHeaderSize, media->length - kRtpHeaderSize);
    }
  }
  // The top bits of the FEC packet were E and L, so their XOR is meaningless and the RTP version
  // is set outright.
  pkt->data[0] |= 0x80;  // version 2
  pkt->data[0] &= 0xBF;
  RtpUtility::AssignUWord16ToBuffer(pkt->data + 2, missing_seq_num);
  pkt->length = static_cast<uint16_t>(length_recovery + kRtpHeaderSize);
  recovered->seq_num = missing_seq_num;
  recovered->was_recovered = true;
  // Marks the packet for ProcessReceivedFec, which hands on those not yet returned.
  recovered->returned = false;
  return true;
}

// Rebuilding can cascade. If one FEC packet covers 1 and 2, another covers 2 and 3, and only 3
// arrived, the second rebuilds 2, after which the first can rebuild 1. The loop ends because each
// restart has removed an FEC packet.
void ForwardErrorCorrection::AttemptRecover(RecoveredPacketList* recovered_packet_list) {
  size_t i = 0;
  while (i < fec_packet_list_.size()) {
    FecPacket* fec_packet = fec_packet_list_[i];
    // Still missing two or more, as when last looked at.
    if (!fec_packet->changed) {
      ++i;
      continue;
    }
    // Cleared before counting; only a newly filled pointer sets it again.
    fec_packet->changed = false;
    const int packets_missing = NumCoveredPacketsMissing(fec_packet);
    if (packets_missing == 1) {
      RecoveredPacket* recovered = NewRecoveredPacket();
      const bool rebuilt = RecoverPacket(fec_packet, recovered);
      // The FEC packet has done its work, or cannot do any.
      DiscardFECPacket(fec_packet);
      fec_packet_list_.erase(fec_packet_list_.begin() + i);
      if (!rebuilt) {
        FreeRecoveredPacket(recovered);
        continue;
      }
      InsertRecovered(recovered, recovered_packet_list);
      // Tells ProcessReceivedFec through TakeRecoveredMark that the history holds something to
      // deliver.
      recovered_mark_ = true;
      UpdateCoveringFECPackets(recovered);
      DiscardOldRecoveredPackets(recovered_packet_list);
      // A new packet may complete an earlier FEC packet: start over.
      i = 0;
    } else if (packets_missing == 0) {
      // All covered packets are present, so this FEC packet has nothing left to rebuild.
      DiscardFECPacket(fec_packet);
      fec_packet_list_.erase(fec_packet_list_.begin() + i);
    } else {
      ++i;
    }
  }
}

// Empties the received list and leaves rebuilt packets in the recovered list with returned false.
// The caller keeps the recovered list between calls, as it is the history that later FEC packets
// are matched against.
int32_t ForwardErrorCorrection::DecodeFEC(ReceivedPacketList* received_packet_list,
                                          RecoveredPacketList* recovered_packet_list) {
  // A jump far beyond the held packets (a new stream, a long gap) starts over. The
  // distance counts in 16-bit wrap order, so the wrap of the sequence numbers is no jump.
  if (recovered_packet_list->size() == kMaxMediaPackets && !received_packet_list->empty()) {
    const uint16_t first_received = received_packet_list->front().seq_num;
    const uint16_t last_recovered = recovered_packet_list->back()->seq_num;
    // From 65530 to 10 the distance is 16 and the history stays; from 1000 to 1049 it is 49, more
    // than the 48 held, and the history is dropped.
    const int distance = static_cast<int16_t>(static_cast<uint16_t>(first_received - last_recovered));
    if (distance > static_cast<int>(kMaxMediaPackets) || distance < -static_cast<int>(kMaxMediaPackets)) {
      ResetState(recovered_packet_list);
    }
  }
  // All received packets are filed before any rebuilding, so a packet that sits later in the same
  // batch is not rebuilt needlessly.
  InsertPackets(received_packet_list, recovered_packet_list);
  AttemptRecover(recovered_packet_list);
  return 0;
}

}  // namespace TavroRTC
