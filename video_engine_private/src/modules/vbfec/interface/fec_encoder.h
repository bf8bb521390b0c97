// Send side of the video FEC: cuts one encoded frame into equal video FEC packets and adds
// Reed-Solomon parity packets by a redundancy level. One per sent stream; used by one thread
// at a time (the encoder thread).
#pragma once

#include <cstdint>
#include <random>

namespace TavroRTC {

class BcManager;

// Redundancy levels 0..9: one parity packet per group of this many media packets (level 0: no
// parity). No other level exists; EncodeFrame refuses one.
const int kFecRedundancyLevels = 10;
const int kFecGroupSize[kFecRedundancyLevels] = {0, 1, 2, 3, 4, 5, 6, 8, 10, 20};

class FecEncoder {
 public:
  FecEncoder();
  ~FecEncoder();  // releases the packet block

  FecEncoder(const FecEncoder&) = delete;
  FecEncoder& operator=(const FecEncoder&) = delete;

  // Binds the manager (kept, not used here), draws the SSRC and the first sequence number from
  // this encoder's own random source, allocates the packet block and builds the Reed-Solomon
  // tables. 0, or -1 when the block cannot be allocated.
  int32_t Init(BcManager* manager);

  // Packs one frame. Returns the number of packets (media plus parity), which are then in slots
  // 0..total-1, and reports the media count k; 0 (k = 0, nothing to send) for an empty frame,
  // a frame needing more than 255 packets, or an encoder without its block; -1 (k = 0, nothing
  // packed) for a level outside 0..9. The sequence number advances by the total.
  int32_t EncodeFrame(const uint8_t* frame, uint32_t frame_size, uint32_t timestamp,
                      int32_t* media_count, uint32_t frame_number, int32_t level);

  // Copies packet index of the current frame to destination (room for kFecMaxPacketLength
  // bytes) and returns its length; -1 for an index outside the current frame.
  int32_t GetPacket(uint8_t* destination, int32_t index) const;

  // Frees the packet block; the encoder then packs nothing until the next Init.
  void Release();

  uint32_t ssrc() const { return ssrc_; }
  uint16_t next_sequence_number() const { return next_sequence_number_; }
  BcManager* manager() const { return manager_; }

 private:
  uint8_t* Slot(int index) const;

  BcManager* manager_;
  uint8_t* block_;  // 255 slots of kFecMaxPacketLength bytes
  std::mt19937 random_;
  uint32_t ssrc_;
  uint16_t next_sequence_number_;
  int32_t packet_length_;
  int32_t packet_count_;
  // The last level refused, so that a caller stuck on one is traced once, not per frame.
  int32_t refused_level_;
};

}  // namespace TavroRTC
