// NetEq's packet stores: the main PacketBuffer, ordered by timestamp, and the LbrStream that
// keeps the low-bit-rate stream (payload types with bit 7 set). Both own what they hold and
// flush themselves whole when full (the insertion then succeeds with kFlushed).
// Used only under NetEqImpl's lock.
#pragma once

#include <cstdint>

#include "modules/audio_coding/neteq/packet.h"

namespace TavroRTC {

class DecoderDatabase;

class PacketBuffer {
 public:
  enum BufferReturnCodes {
    kOK = 0,
    kFlushed = 1,
    kNotFound = 2,
    kBufferEmpty = 3,
    kInvalidPacket = 4,
    kInvalidPointer = 5,
  };

  explicit PacketBuffer(int max_number_of_packets);
  virtual ~PacketBuffer();

  PacketBuffer(const PacketBuffer&) = delete;
  PacketBuffer& operator=(const PacketBuffer&) = delete;

  virtual void Flush();
  virtual bool Empty() const { return buffer_.empty(); }
  // Takes the packet in every case.
  virtual int InsertPacket(Packet* packet);
  // Takes the list's packets; flushes on a change of speech or comfort-noise payload type.
  virtual int InsertPacketList(PacketList* packet_list, const DecoderDatabase& decoder_database,
                               uint8_t* current_rtp_payload_type,
                               uint8_t* current_cng_rtp_payload_type);
  virtual int NextTimestamp(uint32_t* next_timestamp) const;
  virtual int GetTimestampRange(uint32_t* newest, uint32_t* oldest) const;
  virtual int NextHigherTimestamp(uint32_t timestamp, uint32_t* next_timestamp) const;
  virtual const RTPHeader* NextRtpHeader() const;
  virtual const RTPHeader* LastRtpHeader() const;
  // The caller owns the result; the duplicates of its timestamp are discarded and counted.
  virtual Packet* GetNextPacket(int* discard_count);
  // A copy of the first packet at or after the copy cursor (wrap-aware); the cursor then moves
  // step past it.
  virtual Packet* GetNextPacketWoDelete(int step);
  virtual void RewindCopyCursor();
  virtual int DiscardNextPacket();
  virtual int DiscardOldPackets(uint32_t timestamp_limit);
  virtual int NumPacketsInBuffer() const { return static_cast<int>(buffer_.size()); }
  // Every primary or sync packet counts as one frame of last_decoded_length samples.
  virtual int NumSamplesInBuffer(DecoderDatabase* decoder_database, int last_decoded_length);
  // Counts output blocks; a stored packet's waiting time is the count since its insertion.
  virtual void IncrementWaitingTimes(int inc = 1);
  virtual void BufferStat(int* num_packets, int* max_num_packets) const;
  // The waiting time of a packet this store holds.
  int WaitingTime(const Packet& packet) const {
    return static_cast<int>(steps_ - packet.arrival_step);
  }

  static bool DeleteFirstPacket(PacketList* packet_list);
  static void DeleteAllPackets(PacketList* packet_list);

 private:
  void ReduceCache(const Packet* packet);

  const int max_number_of_packets_;
  PacketList buffer_;
  int cached_packet_length_ = 0;
  int cached_sample_count_ = 0;
  uint32_t copy_cursor_ = 0;
  int64_t steps_ = 0;  // output blocks counted by IncrementWaitingTimes
};

class LbrStream {
 public:
  explicit LbrStream(int max_number_of_packets);
  virtual ~LbrStream();

  LbrStream(const LbrStream&) = delete;
  LbrStream& operator=(const LbrStream&) = delete;

  virtual void Flush();
  virtual bool Empty() const { return buffer_.empty(); }
  // A packet whose timestamp is already stored is dropped (0).
  virtual int InsertPacket(Packet* packet);
  virtual int InsertPacketList(PacketList* packet_list);
  virtual const RTPHeader* NextRtpHeader() const;
  virtual Packet* GetNextPacket(int* discard_count);
  virtual int DiscardNextPacket();
  virtual int DiscardOldPackets(uint32_t timestamp_limit);
  virtual void IncrementWaitingTimes(int inc = 1);

  int NumPacketsInBuffer() const { return static_cast<int>(buffer_.size()); }
  int WaitingTime(const Packet& packet) const {
    return static_cast<int>(steps_ - packet.arrival_step);
  }

 private:
  const int max_number_of_packets_;
  PacketList buffer_;
  int64_t steps_ = 0;
};

}  // namespace TavroRTC
